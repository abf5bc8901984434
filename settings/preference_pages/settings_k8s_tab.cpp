/*
 * Switches the Cloud page between four ways of running workers. Each radio button leads to
 * _on_cloud_type_changed(), which sets fonts, panels and buttons from the one chosen option and
 * then has the page refresh its cluster list. The constructor makes the first switch itself, after
 * the widgets and fonts it relies on are ready.
 */
#include "settings/preference_pages/settings_k8s_tab.h"

#include "app/alerts/msg_box.h"
#include "core/base/core_def.h"

#include <QDesktopServices>
#include <QUrl>

namespace velmora {

SettingsK8sTab::SettingsK8sTab(QWidget *parent, UiChanged on_ui_changed_)
    : SettingsTab(parent), on_ui_changed(std::move(on_ui_changed_))
{
    _create_widgets();
    _set_option_fonts();
    _create_event_handlers();
    _current_cloud_option = VMR_CLOUD;
    // The radio buttons report only clicks, so the starting state is applied by hand. A new tab
    // starts on VMR_CLOUD whatever was chosen in an earlier one.
    _on_cloud_type_changed(VMR_CLOUD);
    alerts = std::make_unique<MsgBox>(this);
}

void SettingsK8sTab::_create_widgets()
{
    k8s_conf_widget = new SettingsK8sWidget(this);
    main_vertical_layout = place_page(k8s_conf_widget, QStringLiteral("settings_k8s_tab"));
}

void SettingsK8sTab::_set_option_fonts()
{
    // Both fonts are copied before any option is enlarged; read after a switch, the regular font
    // could come out bold. A 9 point font gives a 10 point bold one for the chosen option.
    _regular_option_font = k8s_conf_widget->ui->enterprise_license_radio->font();
    _large_option_font = k8s_conf_widget->ui->enterprise_license_radio->font();
    _large_option_font.setPointSize(_large_option_font.pointSize() + 1);
    _large_option_font.setBold(true);
}

void SettingsK8sTab::_create_event_handlers()
{
    auto &ui = *k8s_conf_widget->ui;
    connect(ui.vmr_cloud_radio, &QRadioButton::clicked, this, [this]() { _on_cloud_type_changed(VMR_CLOUD); });
    connect(ui.enterprise_license_radio, &QRadioButton::clicked, this, [this]() { _on_cloud_type_changed(ENT_CLOUD); });
    connect(ui.aws_mp_radio, &QRadioButton::clicked, this, [this]() { _on_cloud_type_changed(AWS_CLOUD); });
    connect(ui.local_radio, &QRadioButton::clicked, this, [this]() { _on_cloud_type_changed(LOCAL_CLOUD); });
    connect(ui.ent_cloud_button, &QPushButton::clicked, this, []() { on_ent_cloud(); });
}

// Expects one of the four constants. Any other string would leave all four options in the regular
// font with their header panels hidden.
void SettingsK8sTab::_on_cloud_type_changed(const QString &new_selection)
{
    _current_cloud_option = new_selection;
    const bool vmr = new_selection == VMR_CLOUD;
    const bool ent = new_selection == ENT_CLOUD;
    const bool aws = new_selection == AWS_CLOUD;
    const bool local = new_selection == LOCAL_CLOUD;
    auto &ui = *k8s_conf_widget->ui;
    ui.vmr_cloud_radio->setFont(vmr ? _large_option_font : _regular_option_font);
    ui.enterprise_license_radio->setFont(ent ? _large_option_font : _regular_option_font);
    ui.aws_mp_radio->setFont(aws ? _large_option_font : _regular_option_font);
    ui.local_radio->setFont(local ? _large_option_font : _regular_option_font);
    ui.vmr_cloud_header_widget->setVisible(vmr);
    ui.enterprise_license_header_widget->setVisible(ent);
    ui.aws_mp_header_widget->setVisible(aws);
    ui.local_header_widget->setVisible(local);
    ui.next_steps_widget->setVisible(!vmr);
    ui.ent_cloud_button->setVisible(ent);
    ui.aws_button->setVisible(aws);
    ui.container_button->setVisible(local);
    // Both flags are set before the refresh so that it runs with the new choice. They differ for
    // AWS_CLOUD and LOCAL_CLOUD: default_to_vmr_cloud is true there while option_is_vmr_cloud is
    // false.
    k8s_conf_widget->default_to_vmr_cloud = !ent;
    k8s_conf_widget->option_is_vmr_cloud = vmr;
    k8s_conf_widget->refresh_cluster_list_widget();
    ui.k8s_groupbox->setVisible(vmr || ent);
}

void SettingsK8sTab::on_ent_cloud() { QDesktopServices::openUrl(QUrl(velmoracore::CoreDef::CONTACT_US_PAGE_URL())); }

bool SettingsK8sTab::verify() { return true; }

void SettingsK8sTab::on_save() { k8s_conf_widget->save(); }

} // namespace velmora
