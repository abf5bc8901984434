/*
 * Turns a column, a condition and a value into one clause of filter text and appends it to the
 * expression editor. Choosing a column fixes its type, which decides the conditions offered and
 * whether the line edit, the date-time field or neither takes the value. A value reaches the line
 * edit from the clicked cell, the picker or typing, and m_value_kind travels with it so that
 * _on_add knows whether to quote it. OK adds the row's clause itself only while the editor is
 * empty; otherwise the editor's text stands as it is.
 */
#include "worksheet/prep_prompts/filter_dialog.h"

#include "app/alerts/msg_box.h"
#include "app/bounded_text/text_bounds.h"
#include "app/common_visuals/place_keeper.h"
#include "app/common_visuals/vmr_highlighter.h"
#include "app/glyph_library/icon_manager.h"
#include "core/base/uncaught.h"
#include "core/data/col_stats.h"
#include "core/data/expr/expr_parser.h"
#include "core/data/value_format.h"

#include <QDateTime>
#include <QListWidget>
#include <QTimeZone>

#include <cmath>

namespace velmora {

using velmoracore::run_ui_guarded;

namespace {

// Matched as prefixes of the condition's text. A condition found here disables the value fields
// when it is chosen, and _on_add then builds its clause without reading them.
const QStringList NO_VALUE_CONDITIONS = {"Is True", "Is False", "Is Blank", "Is Not Blank"};
const QStringList LIST_CONDITIONS = {"Is in List", "Is not in List"};
const QString BLANK = QStringLiteral("BLANK");

bool begins_with_any(const QString &text, const QStringList &prefixes)
{
    for (const QString &p : prefixes)
        if (text.startsWith(p))
            return true;
    return false;
}

// One condition's share of a clause, which _on_add joins as column, op, value and closing. "Starts
// With" on column A with abc typed gives the reference to A, then .startswith(, the quoted abc and
// the closing bracket; "Is Blank" gives the reference and == BLANK with no value.
struct OperatorRow {
    const char *prefix;
    const char *op;
    bool takes_value;
    const char *closing;
};

// Tried in order: ">=" and "<=" before ">" and "<".
constexpr OperatorRow OPERATORS[] = {
    {"==", " == ", true, ""},           {"!=", " != ", true, ""},
    {">=", " >= ", true, ""},           {"<=", " <= ", true, ""},
    {">", " > ", true, ""},             {"<", " < ", true, ""},
    {"Is True", " == True", false, ""}, {"Is False", " == False", false, ""},
    {"Is Blank", " == BLANK", false, ""}, {"Is Not Blank", " != BLANK", false, ""},
    {"Is in List", " == ", true, ""},   {"Is not in List", " != ", true, ""},
    {"Starts With", ".startswith(", true, ")"}, {"Ends With", ".endswith(", true, ")"},
    {"Contains", ".contains(", true, ")"},
};

// Nanoseconds since the epoch for the two date-time types a cell may hold. A QDateTime counts
// milliseconds, so 5 ms becomes 5000000 ns. An empty result is how callers learn that the value is
// no date-time and must be treated as something else.
std::optional<std::int64_t> ns_of_datetime(const QVariant &v)
{
    if (v.metaType() == QMetaType::fromType<velmoracore::DateTimeNs>())
        return v.value<velmoracore::DateTimeNs>().ns;
    if (v.typeId() == QMetaType::QDateTime && v.toDateTime().isValid())
        return v.toDateTime().toMSecsSinceEpoch() * 1000000;
    return std::nullopt;
}

} // namespace

FilterDialog::FilterDialog(QWidget *parent, UniqueValueProvider provider, const QString &column,
                           const std::optional<QVariant> &cell_value, const QStringList &column_list,
                           const QStringList &col_type_list)
    : VMRDialog(parent)
{
    ui.setupUi(this);
    setWindowIcon(icons().filter_column_icon());
    unique_value_provider = std::move(provider);
    arr_column = column_list;
    arr_type = col_type_list;
    connect(ui.tipPushButton, &QPushButton::clicked, this, [this] { run_ui_guarded([&] { _on_tip_button(); }); });
    ui.filterValueDateTimeEdit->hide();
    // Must run before the condition box is connected below: it fills and empties that box to
    // measure it, and a connected handler would answer those passing entries as if the user had
    // chosen them.
    _keep_the_row_in_place();
    ui.columnNameComboBox->addItem(SELECT_COLUMN);
    ui.columnNameComboBox->addItems(arr_column);
    // Connected after the placeholder and the columns are in the box, so filling it does not run
    // the handler. Item 0 is the placeholder, which puts column k of arr_column at index k + 1.
    connect(ui.columnNameComboBox, &QComboBox::currentIndexChanged, this,
            [this] { run_ui_guarded([&] { _on_column_name_changed(); }); });
    connect(ui.filterConditionComboBox, &QComboBox::currentIndexChanged, this,
            [this] { run_ui_guarded([&] { _on_filter_condition_changed(); }); });
    connect(ui.pickValueToolButton, &QToolButton::clicked, this, [this] { run_ui_guarded([&] { _on_pick_value(); }); });
    connect(ui.addPushButton, &QPushButton::clicked, this, [this] { run_ui_guarded([&] { _on_add(); }); });
    // Typing makes the field the user's own text again.
    connect(ui.filterValueLineEdit, &QLineEdit::textEdited, this, [this] { m_value_kind = ValueKind::Typed; });
    selected_column = column;
    selected_column_type.clear();
    // Set before the column is pre-selected below, because _on_column_name_changed reads it to
    // fill the date-time field.
    selected_cell_value = cell_value;
    if (!selected_column.isEmpty()) {
        // Item 0 is the placeholder, so a column named like it can still be pre-selected.
        for (int i = 1; i < ui.columnNameComboBox->count(); ++i)
            if (ui.columnNameComboBox->itemText(i) == selected_column) {
                // Runs _on_column_name_changed before it returns. That handler sets the column's
                // type and empties the value field, so the cell's own text can only be written
                // after this loop.
                ui.columnNameComboBox->setCurrentIndex(i);
                break;
            }
    }
    if (cell_value) {
        if (cell_value->isNull() || PickUniqueValueDialog::is_missing(*cell_value)) {
            set_value_text(BLANK, ValueKind::Blank);
            if (is_date_type()) { // the keyword, not a date, is what an empty cell filters on
                ui.filterValueDateTimeEdit->hide();
                ui.filterValueLineEdit->show();
            }
        } else {
            const QString text = value_text(*cell_value);
            if (!text.isEmpty())
                set_value_text(text, ValueKind::Typed);
        }
    }
    highlighter = new VMRHighlighter(ui.filterTextEdit->document(), false);
}

void FilterDialog::_keep_the_row_in_place()
{
    // The conditions come with the chosen column, often after the dialog shows: the box is as wide
    // as the widest of any column's from the start, so no column moves the row, and OK, under the
    // pointer.
    QComboBox *conditions = ui.filterConditionComboBox;
    // One type for each of the three lists conditions_for_type can return, so the box holds every
    // possible entry while its width is taken.
    for (const char *type : {"object", "int64", "bool"})
        conditions->addItems(conditions_for_type(QLatin1String(type)));
    conditions->setMinimumWidth(std::min(conditions->maximumWidth(), PlaceKeeper::width_for_entries(conditions)));
    conditions->clear();
    // The value's line and its date-time field take turns in one place, and the pick button keeps
    // its room when a column takes no value.
    PlaceKeeper::take_turns({ui.filterValueLineEdit, ui.filterValueDateTimeEdit});
    PlaceKeeper::keep_room_when_hidden(ui.pickValueToolButton);
}

QStringList FilterDialog::conditions_for_type(const QString &type_name)
{
    // Types are told apart by prefix, and whatever is neither bool nor object, dates and an empty
    // type name included, gets the ordering conditions at the end. The wording matters: _on_add
    // finds the operator by the start of these texts.
    if (type_name.startsWith(QLatin1String("bool")))
        return {"Is True", "Is False", "Is Blank", "Is Not Blank"};
    if (type_name.startsWith(QLatin1String("object")))
        return {"== Equals", "!= Does Not Equal", "Starts With", "Ends With", "Contains",
                "Is Blank", "Is Not Blank", "Is in List", "Is not in List"};
    return {"== Equals", "!= Does Not Equal", ">  Greater Than", "<  Less Than", ">= Greater Than and Equal",
            "<= Less Than and Equal", "Is Blank", "Is Not Blank", "Is in List", "Is not in List"};
}

QString FilterDialog::value_text(const QVariant &v)
{
    // Date-times are formatted from nanoseconds, which keeps a fraction finer than the
    // milliseconds of a QDateTime; everything else reads as it does in the picker, so a pre-filled
    // value and a picked one look alike.
    if (const auto ns = ns_of_datetime(v))
        return QString::fromStdString(velmoracore::format_datetime_ns(*ns));
    return PickUniqueValueDialog::value_text(v);
}

void FilterDialog::set_value_text(const QString &text, ValueKind kind)
{
    // A value from the data is kept whole, however long: the field shows a start of it.
    TextBounds::set_text(ui.filterValueLineEdit, text);
    // Stays until the user types in the field: textEdited is sent for user edits and not for text
    // set from code. Text and kind must change together, or _on_add would quote by the rule of the
    // former value.
    m_value_kind = kind;
}

void FilterDialog::_on_tip_button()
{
    alerts->information(QStringLiteral(
        "Filter Tips:\nYou can use the top section to add filters\n\nOr, you can manually type in the filter box  \n\n"
        "Complex filters can be created with\n( ) and or not * / - +   such as:\n\n"
        "(col[A] > col[B] or col[C] == 1) and col[D] < 2 \n\n2 * col[A] < col[B] / 3\n\nnot col[A] < 1\n\n"));
}

void FilterDialog::_on_column_name_changed()
{
    // Emptying the box fires the condition handler with an empty text, which matches no condition
    // and only enables the value fields.
    ui.filterConditionComboBox->clear();
    set_value_text(QString(), ValueKind::Typed);
    ui.filterValueDateTimeEdit->clear();
    ui.filterValueLineEdit->setEnabled(true);
    ui.filterValueDateTimeEdit->setEnabled(true);
    ui.filterValueLineEdit->show();
    ui.filterValueDateTimeEdit->hide();
    ui.pickValueToolButton->show();
    ui.pickValueToolButton->setEnabled(true);
    const int index = ui.columnNameComboBox->currentIndex();
    if (index <= 0)
        return; // the placeholder keeps the column chosen before
    selected_column = ui.columnNameComboBox->currentText();
    // The type sits one place before the combo index because of the placeholder. A column beyond
    // the end of arr_type gets an empty type: it is offered the ordering conditions and its values
    // are written unquoted.
    selected_column_type = index - 1 < arr_type.size() ? arr_type.at(index - 1) : QString();
    // Filling the empty box selects its first entry and so runs _on_filter_condition_changed. For
    // a bool column that is "Is True", which disables the value fields, so this has to follow the
    // enabling above.
    ui.filterConditionComboBox->addItems(conditions_for_type(selected_column_type));
    if (selected_column_type.startsWith(QLatin1String("bool"))) {
        ui.filterValueLineEdit->hide();
        ui.pickValueToolButton->hide();
    } else if (is_date_type()) {
        ui.filterValueLineEdit->hide();
        ui.filterValueDateTimeEdit->show();
        // Wall-clock parts, no time-zone conversion: the text shown is the text written.
        const std::optional<std::int64_t> ns =
            selected_cell_value ? ns_of_datetime(*selected_cell_value) : std::nullopt;
        if (ns) {
            // Rounds down to whole milliseconds on both sides of 1970, where plain division would
            // round negative values towards zero. 1500000 ns gives 1 ms; -1500000 ns gives
            // -(2499999 / 1000000) = -2 ms, the millisecond it lies in.
            const std::int64_t ms = *ns >= 0 ? *ns / 1000000 : -((-*ns + 999999) / 1000000);
            const QDateTime utc = QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc());
            ui.filterValueDateTimeEdit->setDate(utc.date());
            ui.filterValueDateTimeEdit->setTime(QTime(utc.time().hour(), utc.time().minute(), utc.time().second()));
        } else {
            const QDateTime now = QDateTime::currentDateTime();
            ui.filterValueDateTimeEdit->setDate(now.date());
            ui.filterValueDateTimeEdit->setTime(now.time());
        }
    }
}

void FilterDialog::_on_filter_condition_changed()
{
    ui.filterValueLineEdit->setEnabled(true);
    ui.filterValueDateTimeEdit->setEnabled(true);
    ui.pickValueToolButton->setEnabled(true);
    const QString condition = ui.filterConditionComboBox->currentText();
    // The value is emptied as well as disabled, so a text left from an earlier condition does not
    // return when a condition with a value is chosen next.
    if (begins_with_any(condition, NO_VALUE_CONDITIONS)) {
        ui.filterValueLineEdit->setEnabled(false);
        set_value_text(QString(), ValueKind::Typed);
        ui.filterValueDateTimeEdit->setEnabled(false);
        ui.pickValueToolButton->setEnabled(false);
    } else if (begins_with_any(condition, LIST_CONDITIONS)) {
        // Choosing a list condition opens the picker at once. When it is cancelled the condition
        // stays chosen and the value field keeps its text.
        _on_pick_value();
    }
}

void FilterDialog::_on_pick_value()
{
    if (selected_column.isEmpty()) {
        alerts->error(QStringLiteral("Please select a column to pick values."), {.user_error = true});
        return;
    }
    std::unique_ptr<PickUniqueValueDialog> picker;
    try {
        picker = std::make_unique<PickUniqueValueDialog>(this, unique_value_provider, selected_column);
    } catch (...) {
        // The provider failed: reported, the picker is not shown, the row stays as it was.
        velmoracore::report_uncaught_ui_error(std::current_exception());
        return;
    }
    if (picker->exec() != QDialog::Accepted)
        return;
    // Text and missing mark are read together: a cell whose text happens to be the keyword is
    // still told apart from a missing one.
    struct Picked {
        QString text;
        bool missing;
    };
    QList<Picked> picked;
    const int n = picker->ui.listWidget->count();
    // Starts at 1, so the list's first row is not taken as a value even when it is checked.
    for (int row = 1; row < n; ++row) {
        const QListWidgetItem *item = picker->ui.listWidget->item(row);
        if (item->checkState() == Qt::Checked)
            picked.append({item->text(), item->data(PickUniqueValueDialog::MISSING_ROLE).toBool()});
    }
    if (picked.isEmpty())
        return;
    const bool quoted = is_text_type() || is_date_type();
    // A single pick goes into the field as plain text and its kind makes _on_add quote it. In a
    // list each item is quoted here, since the brackets and commas around the items must stay
    // bare, and the PickedList kind keeps _on_add from quoting it again.
    if (picked.size() == 1) {
        if (picked.first().missing)
            set_value_text(BLANK, ValueKind::Blank);
        else
            set_value_text(picked.first().text, ValueKind::PickedSingle);
        if (is_date_type()) { // the pick must reach the clause, so the line edit stands in
            ui.filterValueDateTimeEdit->hide();
            ui.filterValueLineEdit->show();
        }
        return;
    }
    QStringList items;
    for (const Picked &p : std::as_const(picked))
        items << (p.missing ? BLANK : quoted ? velmoracore::expr::quote_text_literal(p.text) : p.text);
    ui.filterValueDateTimeEdit->hide();
    ui.filterValueLineEdit->show();
    set_value_text(QLatin1Char('[') + items.join(QStringLiteral(", ")) + QLatin1Char(']'), ValueKind::PickedList);
}

bool FilterDialog::_on_add()
{
    if (ui.columnNameComboBox->currentIndex() <= 0) {
        alerts->error(QStringLiteral("Please select a column to filter."), {.user_error = true});
        return false;
    }
    const QString condition = ui.filterConditionComboBox->currentText();
    QString value;
    ValueKind kind = ValueKind::Typed;
    const bool takes_value = !begins_with_any(condition, NO_VALUE_CONDITIONS);
    if (takes_value) {
        // isHidden tells which of the two fields has its turn, whether or not the dialog is on
        // screen. After a pick or a missing cell the line edit stands in for the date-time field
        // and its text is the one to use.
        if (is_date_type() && !ui.filterValueDateTimeEdit->isHidden()) {
            value = ui.filterValueDateTimeEdit->text();
        } else {
            value = ui.filterValueLineEdit->text();
            // Read before the field is emptied in the next step, which sets the kind back to
            // Typed.
            kind = m_value_kind;
            set_value_text(QString(), ValueKind::Typed);
        }
        if (value.isEmpty()) {
            alerts->error(QStringLiteral("Please enter values to filter on,\nor select them using the ... button."),
                          {.user_error = true});
            return false;
        }
    }
    const QString before = TextBounds::text_of(ui.filterTextEdit);
    const QString column_part = velmoracore::expr::col_ref(ui.columnNameComboBox->currentText());
    QString joined;
    if (before.isEmpty()) {
        joined = column_part;
    } else {
        const QString trimmed = before.trimmed();
        // A connector the user typed at the end is used instead of adding a second one: "col[A] >
        // 1 or" continues with a space and the column, while "col[A] > 1" first gets "and" and a
        // line break.
        if (trimmed.endsWith(QLatin1String(" and")) || trimmed.endsWith(QLatin1String(" or")))
            joined = before + QLatin1Char(' ') + column_part;
        else
            joined = before + QStringLiteral(" and\n") + column_part;
    }
    QString op, closing;
    // The first matching prefix wins, so the table's order is part of the lookup: ">= Greater Than
    // and Equal" also starts with ">" and would get the wrong operator if that row came first.
    for (const OperatorRow &row : OPERATORS)
        if (condition.startsWith(QLatin1String(row.prefix))) {
            op = QLatin1String(row.op);
            closing = QLatin1String(row.closing);
            break;
        }
    QString value_part;
    if (takes_value) {
        const bool quoted_type = is_text_type() || is_date_type();
        switch (kind) {
        case ValueKind::Blank:
        case ValueKind::PickedList:
            value_part = value;
            break;
        case ValueKind::PickedSingle:
            value_part = quoted_type ? velmoracore::expr::quote_text_literal(value) : value;
            break;
        case ValueKind::Typed:
            // A text typed with an opening bracket is taken as a list and left bare, so the user
            // quotes its items. Any other typed text for a text or date column is quoted, which
            // makes a typed BLANK an ordinary text and not the keyword.
            value_part = quoted_type && !value.startsWith(QLatin1Char('['))
                             ? velmoracore::expr::quote_text_literal(value)
                             : value;
            break;
        }
    }
    // Plain text: a value that looks like markup must stay the text it is. A filter on a long
    // value is held whole.
    TextBounds::set_box_text(ui.filterTextEdit, joined + op + value_part + closing);
    return true;
}

void FilterDialog::_on_ok()
{
    if (TextBounds::text_of(ui.filterTextEdit).isEmpty() && !_on_add())
        return; // refused: the message was shown and the dialog stays open
    // Names the base class on purpose: this class's accept() calls _on_ok, so calling it here
    // would never end.
    QDialog::accept();
}

void FilterDialog::accept()
{
    run_ui_guarded([&] { _on_ok(); });
}

} // namespace velmora
