#pragma once

#include "app/common_visuals/vmr_dialog.h"
#include "app/common_visuals/vmr_highlighter.h"
#include "forms/row_sieve_form/row_sieve_form.h"
#include "worksheet/prep_prompts/pick_unique_value_dialog.h"

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>

namespace velmora {

// Writes the expression of one filter step: a column, a condition that suits its type and a
// typed, picked or date-time value become a clause in the expression editor, which the Filter
// command reads after OK.
class FilterDialog : public VMRDialog {
    Q_OBJECT
public:
    static inline const QString SELECT_COLUMN = QStringLiteral("Select column");

    // cell_value: the clicked cell's value (a null QVariant for a missing cell), or nothing.
    FilterDialog(QWidget *parent, UniqueValueProvider unique_value_provider, const QString &selected_column,
                 const std::optional<QVariant> &cell_value, const QStringList &column_list,
                 const QStringList &col_type_list);

    Ui_RowSieveForm ui;
    UniqueValueProvider unique_value_provider;
    QStringList arr_column;
    QStringList arr_type;
    QString selected_column;
    QString selected_column_type;
    std::optional<QVariant> selected_cell_value;
    QPointer<VMRHighlighter> highlighter;

    // The condition items for a column type, by its prefix.
    static QStringList conditions_for_type(const QString &type_name);
    // The text a cell value pre-fills: numbers as pandas prints them, date-times to their fraction.
    static QString value_text(const QVariant &value);

    // OK: with an empty editor the row's clause is added first; a refused row keeps the
    // dialog open as the user left it.
    void accept() override;
    void _on_ok();

private:
    // How the value field's text came about, so a value taken from the data is always quoted
    // and the missing-value keyword is written bare.
    enum class ValueKind { Typed, Blank, PickedSingle, PickedList };

    void _keep_the_row_in_place();
    void _on_tip_button();
    void _on_column_name_changed();
    void _on_filter_condition_changed();
    void _on_pick_value();
    // False when the row is refused (its message shown) and nothing was added.
    bool _on_add();

    void set_value_text(const QString &text, ValueKind kind);
    bool is_text_type() const { return selected_column_type.startsWith(QLatin1String("object")); }
    bool is_date_type() const { return selected_column_type.startsWith(QLatin1String("date")); }

    ValueKind m_value_kind = ValueKind::Typed;
};

} // namespace velmora
