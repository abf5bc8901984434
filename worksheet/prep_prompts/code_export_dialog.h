#pragma once

#include "app/common_visuals/vmr_dialog.h"
#include "core/data/eng_conf.h"
#include "forms/script_output_form/script_output_form.h"

#include <QDateTime>
#include <QStringList>

#include <functional>
#include <optional>

namespace velmora {

// How a worksheet's steps are exported as code: exactly one data platform, exactly one code
// template, the export name and options and, for the scheduled workflow, a preset or cron
// interval with a UTC start. The worksheet tab reads the answers from ui and the two getters
// after exec; with the workflow template, OK accepts only a valid interval.
class CodeExportDialog : public VMRDialog {
    Q_OBJECT
public:
    static inline const QString JUPYTER = QStringLiteral("JUPYTER");
    static inline const QString PYTHON_LIB = QStringLiteral("PYTHON_LIB");
    static inline const QString AIRFLOW = QStringLiteral("AIRFLOW");
    static inline const QStringList SCHEDULE_INTERVALS{QStringLiteral("@once"),   QStringLiteral("@hourly"),
                                                       QStringLiteral("@daily"),  QStringLiteral("@weekly"),
                                                       QStringLiteral("@monthly"), QStringLiteral("@yearly")};
    // The interval list's first entry: a prompt, not an interval.
    static inline const QString SCHEDULE_HINT = QStringLiteral("Select interval or write your cron value.");

    // The current UTC date and time the start field proposes from; tests set it. Null: the clock.
    static inline std::function<QDateTime()> utc_clock;

    // Throws a SystemError "Unknown engine ..." for a value outside the engine kinds.
    CodeExportDialog(QWidget *parent, const QString &export_name,
                     velmoracore::VMREng default_engine = velmoracore::VMREng::PANDAS);

    Ui_ScriptOutputForm ui;

    // The start as POSIX seconds, the field read as a UTC date and time.
    double get_selected_schedule_start_date_ts() const;
    // The interval as shown: a preset or a typed cron text; none when empty or still the prompt.
    std::optional<QString> get_selected_schedule_interval() const;

    // OK: with the workflow template, an invalid interval shows why and keeps the dialog open.
    void accept() override;
    void _on_ok();

    void _on_data_engine_selection_changed(velmoracore::VMREng selected_engine);
    // Throws a SystemError "Unknown template ..." for a text other than the three constants.
    void _on_handle_data_template_selection(const QString &selected_template);
    void _show_or_hide_airflow_params(bool visible);
    void _on_schedule_interval_combo_started_editing();
    void _initialize_scheduling();
    void _initialize_schedule_interval_combo();
};

} // namespace velmora
