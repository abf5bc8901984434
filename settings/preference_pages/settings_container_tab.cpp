/*
 * Puts the container page in a tab and passes saving on to it; verify() does not hold a save back.
 */
#include "settings/preference_pages/settings_container_tab.h"

namespace velmora {

SettingsContainerTab::SettingsContainerTab(QWidget *parent, UiChanged on_ui_changed)
    : SettingsTab(parent), on_ui_changed(std::move(on_ui_changed))
{
    _create_widgets();
}

void SettingsContainerTab::_create_widgets()
{
    container_conf_widget = new SettingsContainerWidget(this);
    // The page must exist by now, since place_page() puts it into the layout.
    main_vertical_layout = place_page(container_conf_widget, QStringLiteral("settings_container_tab"));
}

bool SettingsContainerTab::verify() { return true; }

void SettingsContainerTab::on_save() { container_conf_widget->save(); }

} // namespace velmora
