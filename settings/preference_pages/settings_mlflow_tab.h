/*
 * A Settings tab around the MLflow page, with the page and its layout reachable through public
 * pointers.
 */
#pragma once

#include "settings/preference_pages/settings_tab.h"
#include "settings/preference_panels/settings_mlflow_widget.h"

namespace velmora {

class SettingsMlflowTab : public SettingsTab {
    Q_OBJECT
public:
    SettingsMlflowTab(QWidget *parent, UiChanged on_ui_changed);

    bool verify() override;
    void on_save() override;

    UiChanged on_ui_changed;
    // The layout place_page() returned; the tab owns it through setLayout().
    QVBoxLayout *main_vertical_layout = nullptr;
    SettingsMlflowWidget *mlflow_conf_widget = nullptr;

private:
    void _create_widgets();
};

} // namespace velmora
