#include "settings/preference_panels/settings_mlflow_widget.h"

#include "core/base/core_conf.h"

namespace velmora {

SettingsMlflowWidget::SettingsMlflowWidget(QWidget *parent)
    : SettingsWidget(parent), ui(std::make_unique<Ui_TrackingServerForm>())
{
    ui->setupUi(this);
    refresh_ui();
}

SettingsMlflowWidget::~SettingsMlflowWidget() = default;

void SettingsMlflowWidget::refresh_ui()
{
    // A setting without a value leaves its field as it is (the placeholder shows).
    // The connection string is a secret: it comes from the secret store through a task.
    delete db_conn_str_loader;
    db_conn_str_loader = new SecretFieldLoader(this, *core_conf, core_conf->mlflow__db_conn_str, {ui->db_connection_str_line_edit});
    const QString uri = core_conf->mlflow__artifacts_uri;
    if (!uri.isNull())
        ui->s3_uri_line_edit->setText(uri);
}

void SettingsMlflowWidget::save()
{
    if (db_conn_str_loader->may_save())
        core_conf->mlflow__db_conn_str = ui->db_connection_str_line_edit->text();
    core_conf->mlflow__artifacts_uri = ui->s3_uri_line_edit->text();
}

} // namespace velmora
