#include "settings/preference_pages/settings_network_tab.h"

#include "app/alerts/msg_box.h"

namespace velmora {

SettingsNetworkTab::SettingsNetworkTab(QWidget *parent, UiChanged on_ui_changed) : SettingsTab(parent), on_ui_changed(std::move(on_ui_changed))
{
    _create_widgets();
    alerts = std::make_unique<MsgBox>(this);
}

void SettingsNetworkTab::_create_widgets()
{
    network_widget = new SettingsNetworkWidget(this);
    main_vertical_layout = place_page(network_widget, QStringLiteral("settings_network_tab"));
}

bool SettingsNetworkTab::verify()
{
    // Nothing is stored when the entries cannot be: the user is told and the dialog stays open.
    if (const auto problem = network_widget->check_entries()) {
        alerts->error(*problem, {.user_error = true});
        return false;
    }
    return true;
}

void SettingsNetworkTab::on_save()
{
    network_widget->save();
}

} // namespace velmora
