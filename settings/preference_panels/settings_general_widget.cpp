/*
 * Loads the logging switches and the unsaved-files warning into the form and writes them back on
 * save, where the logging values together decide the stored debug mode.
 */
#include "settings/preference_panels/settings_general_widget.h"

#include "app/preferences_store/app_conf.h"
#include "core/base/core_conf.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"

namespace velmora {

SettingsGeneralWidget::SettingsGeneralWidget(QWidget *parent)
    : SettingsWidget(parent), ui(std::make_unique<Ui_BasicPreferencesForm>())
{
    ui->setupUi(this);
    refresh_ui();
}

SettingsGeneralWidget::~SettingsGeneralWidget() = default;

void SettingsGeneralWidget::refresh_ui()
{
    ui->debug_mode_check_box->setChecked(core_conf->debug_mode);
    ui->verbose_logging_threading_check_box->setChecked(core_conf->verbose_logging__threading);
    ui->verbose_logging_networking_check_box->setChecked(core_conf->verbose_logging__networking);
    // Shown as a whole number, the only form save accepts back.
    ui->verbose_logging_log_websocket_traffic_kb_edit->setText(
        QString::number(int(core_conf->verbose_logging__log_websocket_traffic_kb)));
    ui->warn_for_unsaved_checkbox->setChecked(preferences_store->confirmation_settings__warn_for_unsaved_while_closing());
}

void SettingsGeneralWidget::save()
{
    const bool threading = ui->verbose_logging_threading_check_box->isChecked();
    core_conf->verbose_logging__threading = threading;
    const bool networking = ui->verbose_logging_networking_check_box->isChecked();
    core_conf->verbose_logging__networking = networking;

    // Surrounding spaces are ignored. An empty field or text such as "1.5" fails the parse, is
    // logged and ends as 0, so the remaining settings are still saved.
    int traffic_kb = 0;
    try {
        const QString text = ui->verbose_logging_log_websocket_traffic_kb_edit->text().trimmed();
        bool ok = false;
        const int value = text.toInt(&ok);
        if (!ok)
            throw velmoracore::ValueError(QStringLiteral("invalid literal for int() with base 10: '%1'").arg(text));
        traffic_kb = value;
    } catch (const velmoracore::VMRError &) {
        logger->error(QStringLiteral("Cold not get verbose_logging_log_websocket_traffic_kb"), true);
        traffic_kb = 0;
    }
    core_conf->verbose_logging__log_websocket_traffic_kb = traffic_kb;

    // With only the threading box ticked, or 10 typed as the amount, true is stored even though
    // the debug box is clear. It is set before apply_log_level so that the call finds the new
    // value.
    core_conf->debug_mode = threading || networking || traffic_kb > 0 || ui->debug_mode_check_box->isChecked();
    core_conf->apply_log_level();
    preferences_store->confirmation_settings__warn_for_unsaved_while_closing(ui->warn_for_unsaved_checkbox->isChecked());
}

} // namespace velmora
