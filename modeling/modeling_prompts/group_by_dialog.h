#pragma once

#include "app/common_visuals/vmr_dialog.h"
#include "core/data/step.h"

#include <QList>
#include <QStringList>

class QComboBox;
class QDialogButtonBox;
class QGridLayout;

namespace velmora {

// The group-by dialog: a column of group-by drop-downs and a column of summary rows (column
// and method); a further row appears as the user fills the last one. Checks nothing itself.
class GroupByDialog : public VMRDialog {
    Q_OBJECT
public:
    GroupByDialog(QWidget *parent, const QStringList &arr_all_columns, const QStringList &arr_numeric_columns);

    // (group-by columns in row order, summarised column -> method codes in row order); a box
    // left at its placeholder counts as no choice.
    std::pair<QStringList, velmoracore::StepTableEntries> get_dialog_output() const;

    QStringList arr_all_columns;
    QStringList arr_numeric_columns;
    QList<QComboBox *> group_by_combos;
    QList<QPair<QComboBox *, QComboBox *>> summary_rows;
    QDialogButtonBox *buttonBox = nullptr;

private:
    void _add_group_by_row();
    void _add_summary_row();
    QGridLayout *m_groups = nullptr;
    QGridLayout *m_summaries = nullptr;
};

} // namespace velmora
