/*
 * Grows the group-by form while the user fills it in: each side starts with the form's own row,
 * and a change handler adds another once the last added row holds a column. The constructor fills
 * and connects the first rows, then moves both sides into a scroll area. Added selectors are kept
 * in lists in row order; get_dialog_output reads the form's row first and then those lists, so
 * their order decides the order of the answer.
 */
#include "modeling/modeling_prompts/group_by_dialog.h"

#include "app/glyph_library/icon_manager.h"
#include "appdefs/vmr_generic_util.h"

#include <QComboBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace velmora {

namespace {

constexpr int TOOLTIP_DURATION_MSEC = 5000;
// The rows the dialog has room for from the start; more scroll.
constexpr int ROWS_SHOWN = 6;

// A selector chose nothing while its placeholder (item 0) is current.
bool has_selection(const QComboBox *c)
{
    // An empty selector reports index -1, so it counts as having no choice too.
    return c->currentIndex() > 0;
}

QSizePolicy added_row_policy(const QComboBox *c)
{
    // The fixed height keeps a row from stretching when the scroll area has room to spare.
    QSizePolicy p(QSizePolicy::Preferred, QSizePolicy::Fixed);
    p.setHorizontalStretch(0);
    p.setVerticalStretch(0);
    p.setHeightForWidth(c->sizePolicy().hasHeightForWidth());
    return p;
}

} // namespace

GroupByDialog::GroupByDialog(QWidget *parent, const QStringList &all, const QStringList &numeric)
    : VMRDialog(parent)
{
    ui.setupUi(this);
    setWindowIcon(icons().groupby_columns_icon());
    change_font_size(ui.groupByHeaderLabel, {.increment_size = 1});
    change_font_size(ui.summaryHeaderLabel, {.increment_size = 1});
    arr_all_columns = all;
    arr_numeric_columns = numeric;

    // The form's own row counts as number 1, so the first added row becomes number 2.
    last_group_by_id = 1;
    ui.groupBy1ComboBox->addItems(arr_all_columns);
    connect(ui.groupBy1ComboBox, &QComboBox::currentTextChanged, this, &GroupByDialog::_on_group_by_combo_changed);
    arr_group_by_combo.clear();

    last_summary_id = 1;
    ui.summary1ComboBox->addItems(arr_numeric_columns);
    connect(ui.summary1ComboBox, &QComboBox::currentTextChanged, this, &GroupByDialog::_on_summary_combo_changed);
    // A method selector has no placeholder: it is emptied first, and the first option added
    // becomes the current one. A row therefore has a method even if the user never touches it.
    ui.summaryMethod1ComboBox->clear();
    ui.summaryMethod1ComboBox->addItems(VMRGenericUtil::get_aggregation_gui_options());
    arr_summary_combo.clear();
    arr_summary_method_combo.clear();
    // Comes last because the widths measured there depend on the items and fonts set above.
    _keep_size_as_rows_come();
}

void GroupByDialog::_keep_size_as_rows_come()
{
    // The first rows are as wide as the added ones (their placeholder is longer), so a choice
    // never widens the dialog.
    for (auto [first, items] : {std::pair{ui.groupBy1ComboBox, arr_all_columns}, std::pair{ui.summary1ComboBox, arr_numeric_columns}}) {
        // Only measured, never shown, and gone at the end of each pass. It takes the first row's
        // font so that both width hints compare like with like.
        QComboBox added;
        added.setFont(first->font());
        added.addItem(QStringLiteral("Select (optional)"));
        added.addItems(items);
        first->setMinimumWidth(std::max(first->sizeHint().width(), added.sizeHint().width()));
    }
    // The rows scroll in a room of ROWS_SHOWN rows, so added ones never push OK down.
    QLayout *rows = ui.GroupByAndSummaryHorizontalLayout;
    // Remembered before the removal, so the scroll area lands where the rows were.
    const int at = ui.verticalLayout->indexOf(rows);
    ui.verticalLayout->removeItem(rows);
    // QWidget::setLayout refuses a layout whose parent is another layout, so the parent has to be
    // cleared by now.
    rows->setParent(nullptr);
    auto *holder = new QWidget;
    holder->setObjectName(QStringLiteral("rows_widget"));
    holder->setLayout(rows);
    rows_scroll_area = new QScrollArea(this);
    rows_scroll_area->setObjectName(QStringLiteral("rows_scroll_area"));
    rows_scroll_area->setFrameShape(QFrame::NoFrame);
    rows_scroll_area->setWidgetResizable(true);
    rows_scroll_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The scroll area takes ownership of holder, which already has its layout here, as setWidget
    // expects.
    rows_scroll_area->setWidget(holder);
    ui.verticalLayout->insertWidget(at, rows_scroll_area, 1);
    // A layout may report a negative spacing, which must not shrink the room. With a selector 24
    // high, a header 16 high and a spacing of 6, a row takes 30, the header 22, and the area gets
    // at least 22 + 6 * 30 = 202.
    const int row_h = ui.groupBy1ComboBox->sizeHint().height() + std::max(0, ui.groupByLayout->spacing());
    const int header_h = ui.groupByHeaderLabel->sizeHint().height() + std::max(0, ui.groupByLayout->spacing());
    // The horizontal bar is off, so the width includes the vertical bar; without that, the bar
    // would cover part of the rows once it appears.
    rows_scroll_area->setMinimumSize(holder->sizeHint().width() + rows_scroll_area->verticalScrollBar()->sizeHint().width(),
                                     header_h + ROWS_SHOWN * row_h);
}

void GroupByDialog::_add_group_by_combo()
{
    ++last_group_by_id;
    auto *combo = new QComboBox(ui.groupByFrame);
    combo->setObjectName(QStringLiteral("group_by_combo_%1").arg(last_group_by_id));
    fix_dark_mode(combo);
    combo->setSizePolicy(added_row_policy(combo));
    combo->setEditable(false);
    // Row 3, for example, speaks of the previous 2 columns.
    combo->setToolTip(QStringLiteral("Group by this column, after grouping by with the previous %1 columns")
                          .arg(last_group_by_id - 1));
    combo->setToolTipDuration(TOOLTIP_DURATION_MSEC);
    combo->addItem(QStringLiteral("Select (optional)"));
    combo->addItems(arr_all_columns);
    // Connected only after the items are in: the first addItem changes the current text, and with
    // the list still empty the handler would add a row again, without end.
    connect(combo, &QComboBox::currentTextChanged, this, &GroupByDialog::_on_group_by_combo_changed);
    arr_group_by_combo.append(combo);
    ui.groupByLayout->addWidget(combo);
}

void GroupByDialog::_add_summary_combos()
{
    ++last_summary_id;
    auto *col = new QComboBox(ui.summaryFrame);
    col->setObjectName(QStringLiteral("summary_combo_%1").arg(last_summary_id));
    fix_dark_mode(col);
    col->setSizePolicy(added_row_policy(col));
    col->setEditable(false);
    col->setToolTip(QStringLiteral("Column to summarize (aggregate) \nOnly showing numeric columns"));
    col->setToolTipDuration(TOOLTIP_DURATION_MSEC);
    col->addItem(QStringLiteral("Select (optional)"));
    col->addItems(arr_numeric_columns);
    connect(col, &QComboBox::currentTextChanged, this, &GroupByDialog::_on_summary_combo_changed);
    arr_summary_combo.append(col);

    auto *method = new QComboBox(ui.summaryFrame);
    fix_dark_mode(method);
    method->setObjectName(QStringLiteral("summary_method_combo_%1").arg(last_summary_id));
    method->setSizePolicy(added_row_policy(method));
    method->setEditable(false);
    method->setToolTip(QStringLiteral("Summary (aggregation) method"));
    method->setToolTipDuration(TOOLTIP_DURATION_MSEC);
    method->addItems(VMRGenericUtil::get_aggregation_gui_options());
    // Index i of both lists belongs to the same row, and get_dialog_output pairs them that way, so
    // a row must be appended to both.
    arr_summary_method_combo.append(method);

    // The form's own row is grid row 0, so row n sits in grid row n - 1.
    ui.summaryGridLayout->addWidget(col, last_summary_id - 1, 0, 1, 1);
    ui.summaryGridLayout->addWidget(method, last_summary_id - 1, 1, 1, 1);
}

void GroupByDialog::_on_group_by_combo_changed()
{
    // The list is empty only until row 1 first changes. Afterwards the last row alone decides:
    // with row 3 free, a change in row 1 or 2 adds nothing, while a choice in row 3 adds row 4.
    if (arr_group_by_combo.isEmpty() || has_selection(arr_group_by_combo.last()))
        _add_group_by_combo();
}

void GroupByDialog::_on_summary_combo_changed()
{
    if (arr_summary_combo.isEmpty() || has_selection(arr_summary_combo.last()))
        _add_summary_combos();
}

std::pair<QStringList, velmoracore::StepTableEntries> GroupByDialog::get_dialog_output() const
{
    QStringList group_by;
    QList<QComboBox *> group_rows{ui.groupBy1ComboBox};
    group_rows << arr_group_by_combo;
    // Free rows in between are skipped, and a column chosen in two rows is listed twice.
    for (const QComboBox *c : group_rows)
        if (has_selection(c))
            group_by << c->currentText();

    velmoracore::StepTableEntries agg;
    QList<QPair<QComboBox *, QComboBox *>> rows{{ui.summary1ComboBox, ui.summaryMethod1ComboBox}};
    for (qsizetype i = 0; i < arr_summary_combo.size(); ++i)
        rows.append(qMakePair(arr_summary_combo.at(i), arr_summary_method_combo.at(i)));
    for (const auto &[col, method] : rows) {
        if (!has_selection(col))
            continue;
        const QString code = VMRGenericUtil::aggregation_gui_to_code_text(method->currentText());
        // A column appears once, at the place of its first row, and gathers the codes of its later
        // rows. Price with method A, Qty with B and Price with C give Price: [A, C], then Qty:
        // [B].
        auto it = std::find_if(agg.begin(), agg.end(), [&](const auto &e) { return e.first == col->currentText(); });
        if (it == agg.end()) {
            agg.append({col->currentText(), QVariantList{code}});
        } else {
            // toList returns a copy, so the longer list has to be stored back into the entry.
            QVariantList codes = it->second.toList();
            codes << code;
            it->second = codes;
        }
    }
    return {group_by, agg};
}

} // namespace velmora
