#pragma once

#include "app/common_visuals/vmr_dialog.h"
#include "core/data/eng_conf.h"
#include "forms/script_output_form/script_output_form.h"

namespace velmora {

// The code export choices: data platforms, code templates, the schedule, the export name and
// the options, on the code export form. The worksheet tab reads the answers from ui after
// exec. This is the least the export needs: the engine and notebook preselected, the schedule
// fields filled; the schedule's cron check comes with the dialog's own work.
class CodeExportDialog : public VMRDialog {
    Q_OBJECT
public:
    static inline const QString JUPYTER = QStringLiteral("JUPYTER");
    static inline const QString PYTHON_LIB = QStringLiteral("PYTHON_LIB");
    static inline const QString AIRFLOW = QStringLiteral("AIRFLOW");

    // The preset intervals offered in schedule_interval_combo.
    static QStringList preset_intervals();

    CodeExportDialog(QWidget *parent, const QString &export_name,
                     velmoracore::VMREng default_engine = velmoracore::VMREng::PANDAS);

    Ui_ScriptOutputForm ui;

    // The schedule's start as POSIX seconds.
    double get_selected_schedule_start_date_ts() const;
    // The interval's text: a preset or a cron expression.
    QString get_selected_schedule_interval() const;
};

} // namespace velmora
