/*
 * Shows the general page as a dialog tab and leaves storing the entries to that page.
 */
#include "settings/preference_pages/settings_general_tab.h"

#include "app/alerts/msg_box.h"

namespace velmora {

SettingsGeneralTab::SettingsGeneralTab(QWidget *parent, UiChanged on_ui_changed) : SettingsTab(parent), on_ui_changed(std::move(on_ui_changed))
{
    _create_widgets();
    // The assignment frees any MsgBox the base class held before.
    alerts = std::make_unique<MsgBox>(this);
}

void SettingsGeneralTab::_create_widgets()
{
    settings_general_widget = new SettingsGeneralWidget(this);
    main_vertical_layout = place_page(settings_general_widget, QStringLiteral("settings_general_tab"));
}

// Nothing is checked at this level, so this tab does not stop a save.
bool SettingsGeneralTab::verify()
{
    return true;
}

void SettingsGeneralTab::on_save()
{
    settings_general_widget->save();
}

} // namespace velmora
