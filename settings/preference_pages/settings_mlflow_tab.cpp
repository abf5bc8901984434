/*
 * Hosts the MLflow page in a tab: the constructor creates and places it, and on_save() hands over
 * to it.
 */
#include "settings/preference_pages/settings_mlflow_tab.h"

#include "app/alerts/msg_box.h"

namespace velmora {

SettingsMlflowTab::SettingsMlflowTab(QWidget *parent, UiChanged on_ui_changed) : SettingsTab(parent), on_ui_changed(std::move(on_ui_changed))
{
    _create_widgets();
    alerts = std::make_unique<MsgBox>(this);
}

void SettingsMlflowTab::_create_widgets()
{
    mlflow_conf_widget = new SettingsMlflowWidget(this);
    main_vertical_layout = place_page(mlflow_conf_widget, QStringLiteral("settings_mlflow_tab"));
}

// Entries are not examined here, so the answer does not depend on what the page shows.
bool SettingsMlflowTab::verify()
{
    return true;
}

void SettingsMlflowTab::on_save()
{
    mlflow_conf_widget->save();
}

} // namespace velmora
