/*
 * Fills each row's column and order combos, pre-selects from the grid's selection, and on OK reads
 * the rows back from top to bottom. The constructor uses arr_selected_col_name as input for the
 * pre-selection, so until OK that list holds the selection and not a result. _on_ok empties it
 * together with arr_asc, and handle_column_combo appends to both, so entry i of one belongs to
 * entry i of the other.
 */
#include "worksheet/prep_prompts/sort_dialog.h"

#include "app/glyph_library/icon_manager.h"
#include "core/base/uncaught.h"

#include <QPushButton>

namespace velmora {

namespace {
const QString SELECT_COLUMN = QStringLiteral("Select column");
}

SortDialog::SortDialog(QWidget *parent, const QStringList &all_names, const QStringList &selected)
    : VMRDialog(parent)
{
    ui.setupUi(this);
    setWindowIcon(icons().sort_column_icon());
    connect(ui.buttonBox, &QDialogButtonBox::accepted, this, [this] { velmoracore::run_ui_guarded([&] { _on_ok(); }); });
    arr_all_column_names = all_names;
    arr_selected_col_name = selected;
    arr_asc = QList<bool>(5, true);
    const auto all_rows = rows();
    for (const auto &row : all_rows)
        populate_column_combo(row.first);
    // Stops at the shorter of the two: a sixth selected column gets no row, and rows past the
    // selection keep the placeholder.
    for (int i = 0; i < arr_selected_col_name.size() && i < all_rows.size(); ++i)
        pre_populate_combo(all_rows.at(i).first, arr_selected_col_name.at(i), all_rows.at(i).second);
}

QList<QPair<QComboBox *, QComboBox *>> SortDialog::rows() const
{
    return {{ui.columnComboBox_1, ui.sortOrderComboBox_1}, {ui.columnComboBox_2, ui.sortOrderComboBox_2},
            {ui.columnComboBox_3, ui.sortOrderComboBox_3}, {ui.columnComboBox_4, ui.sortOrderComboBox_4},
            {ui.columnComboBox_5, ui.sortOrderComboBox_5}};
}

void SortDialog::pre_populate_combo(QComboBox *column_combo, const QString &selected_col_name, QComboBox *sort_order_combo)
{
    // Item 0 is the placeholder, so a column named like it can still be chosen.
    for (int i = 1; i < column_combo->count(); ++i)
        if (column_combo->itemText(i) == selected_col_name) {
            column_combo->setCurrentIndex(i);
            break;
        }
    sort_order_combo->setCurrentText(QStringLiteral("Sort A to Z"));
}

void SortDialog::populate_column_combo(QComboBox *column_combo)
{
    column_combo->addItem(SELECT_COLUMN);
    column_combo->addItems(arr_all_column_names);
}

void SortDialog::handle_column_combo(QComboBox *column_combo, QComboBox *sort_order_combo)
{
    // The placeholder (0) or no current item (-1) adds nothing, so gaps close up: columns chosen
    // in rows 1 and 3 give two entries.
    if (column_combo->currentIndex() <= 0)
        return;
    arr_selected_col_name.append(column_combo->currentText());
    // Any order text other than "Sort Z to A" counts as ascending.
    arr_asc.append(sort_order_combo->currentText() != QLatin1String("Sort Z to A"));
}

void SortDialog::_on_ok()
{
    arr_selected_col_name.clear();
    arr_asc.clear();
    for (const auto &row : rows())
        handle_column_combo(row.first, row.second);
}

} // namespace velmora
