#pragma once

#include "app/common_visuals/vmr_dialog.h"
#include "forms/distinct_chooser_form/distinct_chooser_form.h"

#include <QString>
#include <QVariant>
#include <QVariantList>

#include <functional>

class QListWidgetItem;

namespace velmora {

// Delivers a column's distinct values to the receiver, on the UI thread (the worksheet's
// provider calls it before returning). Arguments: column name, most values wanted, receiver.
using UniqueValueReceiver = std::function<void(const QVariantList &)>;
using UniqueValueProvider = std::function<void(const QString &, int, const UniqueValueReceiver &)>;

// The checkable list of one column's distinct values: "Select All", one "Blank" row per
// missing value, then the values in ascending order.
class PickUniqueValueDialog : public VMRDialog {
    Q_OBJECT
public:
    // Rows for missing values carry this item data (true), so the reader can write the
    // missing-value keyword instead of the row's text.
    static constexpr int MISSING_ROLE = Qt::UserRole + 1;

    // A provider that fails is not caught here: the error reaches the caller, and the dialog
    // is never shown.
    PickUniqueValueDialog(QWidget *parent, UniqueValueProvider unique_value_provider, const QString &selected_column);

    Ui_DistinctChooserForm ui;
    UniqueValueProvider unique_value_provider;
    QString selected_column;
    QVariantList unique_values;

    void _on_unique_value_received(const QVariantList &unique_values);

    // The row text of a value: "Blank" for a missing one, whole numbers in digits, floats as
    // their shortest text that reads back ("3.0"), date-times to their own fraction.
    static QString value_text(const QVariant &value);
    static bool is_missing(const QVariant &value);
    // Ascending: numbers, then texts by code point, then date-times; missing values first.
    static void sort_values(QVariantList &values);

private:
    void _on_list_widget_clicked(QListWidgetItem *item);
    bool m_click_connected = false;
};

} // namespace velmora
