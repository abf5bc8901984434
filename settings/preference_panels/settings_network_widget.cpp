#include "settings/preference_panels/settings_network_widget.h"

#include "core/base/core_conf.h"
#include "core/base/vmr_error.h"
#include "core/cloud/cloud_lifecycle_def.h"

namespace velmora {

SettingsNetworkWidget::SettingsNetworkWidget(QWidget *parent)
    : SettingsWidget(parent), ui(std::make_unique<Ui_ProxyForm>())
{
    ui->setupUi(this);
    refresh_ui();
    connect(ui->proxy_host_edit, &QLineEdit::textChanged, this, [this]() { _on_proxy_host_edit(); });
}

SettingsNetworkWidget::~SettingsNetworkWidget() = default;

void SettingsNetworkWidget::_on_proxy_host_edit()
{
    // Deliberately empty: a proxy host never switches certificate checks off by itself.
}

void SettingsNetworkWidget::refresh_ui()
{
    auto &conf = *core_conf;
    ui->bypass_ssl_verification->setChecked(velmoracore::cloud_lifecycle_conf_glbl().network__bypass_ssl_verification);
    auto fill = [](QLineEdit *edit, const QString &value) {
        if (!value.isNull())
            edit->setText(value);
    };
    fill(ui->aws_vpc_edit, conf.network__aws_custom_vpc);
    fill(ui->aws_subnet_edit, conf.network__aws_custom_subnet);
    fill(ui->proxy_host_edit, conf.network__proxy_host);
    const int port = conf.network__proxy_port;
    if (port > 0)
        ui->proxy_port_edit->setText(QString::number(port));
    fill(ui->proxy_user_edit, conf.network__proxy_user);
    // The password comes from the secret store through a task.
    delete proxy_pwd_loader;
    proxy_pwd_loader = new SecretFieldLoader(this, conf, conf.network__proxy_pwd,
                                             {ui->proxy_password_edit, ui->proxy_password_repeat_edit});
    // The stored text has each "%" doubled; show what the user typed.
    QString ssh = conf.network__proxy_custom_ssh;
    if (!ssh.isNull())
        ui->proxy_custom_ssh_edit->setText(ssh.replace(QStringLiteral("%%"), QStringLiteral("%")));
}

std::optional<QString> SettingsNetworkWidget::check_entries() const
{
    if (ui->proxy_password_edit->text() != ui->proxy_password_repeat_edit->text())
        return PASSWORDS_DIFFER_TEXT;
    const QString port_text = ui->proxy_port_edit->text();
    if (!port_text.isEmpty()) {
        bool ok = false;
        const int port = port_text.toInt(&ok);
        const bool digits_only = std::all_of(port_text.begin(), port_text.end(), [](QChar c) { return c >= '0' && c <= '9'; });
        if (!ok || !digits_only || port < 1 || port > 65535)
            return BAD_PORT_TEXT;
    }
    return std::nullopt;
}

void SettingsNetworkWidget::save()
{
    if (const auto problem = check_entries())
        throw velmoracore::ValueError(*problem);
    auto &conf = *core_conf;
    velmoracore::cloud_lifecycle_conf_glbl().network__bypass_ssl_verification = ui->bypass_ssl_verification->isChecked();
    conf.network__aws_custom_vpc = ui->aws_vpc_edit->text();
    conf.network__aws_custom_subnet = ui->aws_subnet_edit->text();
    conf.network__proxy_host = ui->proxy_host_edit->text();
    // An empty port is stored as 0, "no port".
    conf.network__proxy_port = ui->proxy_port_edit->text().isEmpty() ? 0 : ui->proxy_port_edit->text().toInt();
    conf.network__proxy_user = ui->proxy_user_edit->text();
    if (proxy_pwd_loader->may_save())
        conf.network__proxy_pwd = ui->proxy_password_edit->text();
    QString ssh = ui->proxy_custom_ssh_edit->text();
    conf.network__proxy_custom_ssh = ssh.replace(QStringLiteral("%"), QStringLiteral("%%"));
    conf.apply_proxy_settings(true);
}

} // namespace velmora
