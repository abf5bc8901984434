#include "settings/preference_panels/settings_k8s_widget.h"

#include "app/common_visuals/font_helper.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/core_conf.h"
#include "core/base/core_def.h"
#include "settings/preference_panels/settings_k8s_login_dialog.h"

#include <QListWidget>
#include <QPushButton>

namespace velmora {

SettingsK8sWidget::SettingsK8sWidget(QWidget *parent)
    : SettingsWidget(parent), ui(std::make_unique<Ui_ClusterSetupForm>())
{
    ui->setupUi(this);
    default_to_vmr_cloud = true;
    _take_accounts();
    option_is_vmr_cloud = true;
    refresh_ui();
    _create_event_handlers();
    _adjust_fonts();
}

void SettingsK8sWidget::_take_accounts()
{
    // A copy: the page's edits reach the manager only through save. Starts the read of the
    // accounts when the manager has none loaded yet.
    ks8_config_list = fleet_control->get_k8s_config_list();
    accounts_read = fleet_control->k8s_config_list_loaded();
}

SettingsK8sWidget::~SettingsK8sWidget() = default;

int SettingsK8sWidget::_selected_cluster_index() const
{
    return ui->k8s_cluster_list_widget->currentIndex().row();
}

void SettingsK8sWidget::_create_event_handlers()
{
    connect(ui->k8s_cluster_list_widget, &QListWidget::currentItemChanged, this, [this]() { _on_selected_cluster_changed(); });
    connect(ui->k8s_add_new_button, &QPushButton::clicked, this, [this]() { on_add_new_k8s_cluster(); });
    connect(ui->change_password_button, &QPushButton::clicked, this, [this]() { _on_change_password(); });
    connect(ui->k8s_delete_button, &QPushButton::clicked, this, [this]() { _on_delete_k8s_cluster_config(); });
    connect(ui->k8s_edit_button, &QPushButton::clicked, this, [this]() { _on_edit_k8s_cluster_config(); });
    fleet_control->events->connect_k8s_config_changed(this, [this]() {
        if (accounts_read)
            return;
        _take_accounts();
        if (accounts_read)
            refresh_ui();
    });
}

void SettingsK8sWidget::_adjust_fonts()
{
    const std::pair<QWidget *, int> sizes[] = {
        {ui->cloud_header_label, 1}, {ui->ent_cloud_button, 2},      {ui->aws_button, 2},
        {ui->container_button, 2},   {ui->k8s_group_header, 1},      {ui->k8s_cluster_list_widget, 1},
        {ui->k8s_add_new_button, 1},
    };
    for (const auto &[widget, points] : sizes)
        FontHelper::change_font_size(widget, {.increment_size = points});
    for (QWidget *w : {ui->ent_cloud_button, ui->aws_button, ui->container_button})
        w->setStyleSheet(QStringLiteral("padding: 8px;"));
}

void SettingsK8sWidget::refresh_ui()
{
    refresh_cluster_list_widget();
    _on_selected_cluster_changed();
}

void SettingsK8sWidget::refresh_cluster_list_widget()
{
    ui->k8s_cluster_list_widget->clear();
    const bool accounts = !ks8_config_list.isEmpty();
    ui->k8s_add_new_button->setEnabled(accounts_read);
    if (!accounts_read) {
        ui->k8s_group_header->setText(READING_TEXT);
    } else if (accounts) {
        for (const auto &c : ks8_config_list)
            ui->k8s_cluster_list_widget->addItem(c.cluster_name + QStringLiteral(" (") + c.region_name
                                                 + QStringLiteral(") - ") + c.email);
        if (ui->k8s_cluster_list_widget->count() > 0)
            ui->k8s_cluster_list_widget->setCurrentRow(0);
        ui->k8s_group_header->setText(QStringLiteral("Velmora AI Cloud Services"));
    } else {
        ui->k8s_group_header->setText(QStringLiteral("Already have an account?"));
    }
    for (QWidget *w : {static_cast<QWidget *>(ui->k8s_cluster_list_widget), static_cast<QWidget *>(ui->change_password_button),
                       static_cast<QWidget *>(ui->k8s_edit_button), static_cast<QWidget *>(ui->k8s_delete_button),
                       static_cast<QWidget *>(ui->k8s_group_footer)})
        w->setVisible(accounts);
}

void SettingsK8sWidget::_on_selected_cluster_changed()
{
    const bool enabled = _selected_cluster_index() > -1;
    ui->change_password_button->setEnabled(enabled);
    ui->k8s_edit_button->setEnabled(enabled);
    ui->k8s_delete_button->setEnabled(enabled);
}

void SettingsK8sWidget::_put_login(const velmoracore::K8sConfig &config, int at)
{
    // A login to an account already listed replaces it, so the list never holds it twice.
    for (int i = 0; i < ks8_config_list.size(); ++i) {
        if (ks8_config_list[i].hash_key() == config.hash_key()) {
            ks8_config_list[i] = config;
            if (at >= 0 && at != i && at < ks8_config_list.size())
                ks8_config_list.removeAt(at);
            return;
        }
    }
    if (at >= 0 && at < ks8_config_list.size())
        ks8_config_list[at] = config;
    else
        ks8_config_list.append(config);
}

void SettingsK8sWidget::on_add_new_k8s_cluster()
{
    QString default_host_url;
    bool is_saas = false;
    if (default_to_vmr_cloud) {
        is_saas = true;
        default_host_url = core_conf->cloud__preview_saas ? velmoracore::CoreDef::SAAS_SERVICE_PREVIEW_URL()
                                                          : velmoracore::CoreDef::SAAS_SERVICE_URL();
    }
    SettingsK8sLoginDialog dialog(this, std::nullopt, default_host_url, false, is_saas);
    if (dialog.exec() == QDialog::Accepted && dialog.k8s_config) {
        _put_login(*dialog.k8s_config);
        refresh_ui();
    }
}

void SettingsK8sWidget::_on_edit_k8s_cluster_config()
{
    const int i = _selected_cluster_index();
    if (i < 0 || ks8_config_list.size() < i + 1)
        return;
    SettingsK8sLoginDialog dialog(this, ks8_config_list[i]);
    if (dialog.exec() == QDialog::Accepted && dialog.k8s_config) {
        _put_login(*dialog.k8s_config, _selected_cluster_index());
        refresh_ui();
    }
}

void SettingsK8sWidget::_on_change_password()
{
    const int i = _selected_cluster_index();
    if (i < 0 || ks8_config_list.size() < i + 1)
        return;
    SettingsK8sLoginDialog dialog(this, ks8_config_list[i], QString(), true);
    if (dialog.exec() == QDialog::Accepted && dialog.k8s_config) {
        _put_login(*dialog.k8s_config, _selected_cluster_index());
        refresh_ui();
    }
}

void SettingsK8sWidget::_on_delete_k8s_cluster_config()
{
    const int i = _selected_cluster_index();
    if (i > -1 && i < ks8_config_list.size()) {
        ks8_config_list.removeAt(i);
        refresh_cluster_list_widget();
    }
}

void SettingsK8sWidget::save()
{
    // Not read yet: the stored accounts stay as they are.
    if (accounts_read)
        fleet_control->set_k8s_config_list(ks8_config_list);
}

} // namespace velmora
