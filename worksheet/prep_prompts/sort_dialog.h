#pragma once

#include "app/common_visuals/vmr_dialog.h"
#include "forms/ordering_form/ordering_form.h"

#include <QList>
#include <QStringList>

class QComboBox;

namespace velmora {

// Up to five sort keys, each a column and an order; OK turns the rows into two parallel lists.
class SortDialog : public VMRDialog {
    Q_OBJECT
public:
    // The pre-selection is taken by value: the caller reads the results from the dialog.
    SortDialog(QWidget *parent, const QStringList &arr_all_column_names, const QStringList &arr_selected_col_name);

    Ui_OrderingForm ui;
    QStringList arr_all_column_names;
    QStringList arr_selected_col_name;
    QList<bool> arr_asc;

    static void pre_populate_combo(QComboBox *column_combo, const QString &selected_col_name, QComboBox *sort_order_combo);
    void populate_column_combo(QComboBox *column_combo);
    void handle_column_combo(QComboBox *column_combo, QComboBox *sort_order_combo);

private:
    void _on_ok();
    QList<QPair<QComboBox *, QComboBox *>> rows() const;
};

} // namespace velmora
