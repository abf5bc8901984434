#pragma once

#include "app/common_visuals/vmr_dialog.h"
#include "forms/period_rollup_form/period_rollup_form.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace velmora {

// The date column, summary column, method and frequency of one time sample step, and whether
// to plot the result at once. Every answer is read from the form when asked.
class TimeSampleDialog : public VMRDialog {
    Q_OBJECT
public:
    TimeSampleDialog(QWidget *parent, const QStringList &date_col_list, const QStringList &numeric_col_list,
                     const QStringList &selected_col_list, bool visualize_now_checked = true);

    Ui_TimeSampleDialog ui;

    QString date_column_name() const { return ui.date_column_combo->currentText(); }
    QString summary_column_name() const { return ui.summary_column_combo->currentText(); }
    // The method's code text, not its shown name.
    QString agg_method() const;
    // The frequency code held as item data; nothing when the list is empty.
    std::optional<QString> frequency() const;

    void _populate_resample_rule_combo();
};

} // namespace velmora
