#pragma once

#include "app/common_visuals/vmr_dialog.h"
#include "core/data/step.h"
#include "forms/aggregation_form/aggregation_form.h"

#include <QList>
#include <QStringList>

class QComboBox;
class QScrollArea;

namespace velmora {

// The group-by dialog on the group-by form: the form's first row on each side, and a further
// row below as soon as the last one gets a column, so each side ends in a free row. Checks
// nothing itself; the worksheet refuses empty answers.
class GroupByDialog : public VMRDialog {
    Q_OBJECT
public:
    GroupByDialog(QWidget *parent, const QStringList &arr_all_columns, const QStringList &arr_numeric_columns);

    // (group-by columns in row order, summarised column -> method codes in row order); a
    // selector at its placeholder (item 0) counts as no choice, so a column named "Selection"
    // can be chosen.
    std::pair<QStringList, velmoracore::StepTableEntries> get_dialog_output() const;

    Ui_AggregationForm ui;
    QStringList arr_all_columns;
    QStringList arr_numeric_columns;
    int last_group_by_id = 1;
    // The added rows (2, 3, ...); the form's first row is not in them.
    QList<QComboBox *> arr_group_by_combo;
    int last_summary_id = 1;
    QList<QComboBox *> arr_summary_combo;
    QList<QComboBox *> arr_summary_method_combo;
    // Holds both sides' rows; the dialog's size is set for ROWS_SHOWN rows and keeps it.
    QScrollArea *rows_scroll_area = nullptr;

private:
    void _keep_size_as_rows_come();
    void _add_group_by_combo();
    void _add_summary_combos();
    void _on_group_by_combo_changed();
    void _on_summary_combo_changed();
};

} // namespace velmora
