/*
 * A Settings tab around the network page that can refuse a save when an entry is not acceptable.
 */
#pragma once

#include "settings/preference_pages/settings_tab.h"
#include "settings/preference_panels/settings_network_widget.h"

namespace velmora {

class SettingsNetworkTab : public SettingsTab {
    Q_OBJECT
public:
    SettingsNetworkTab(QWidget *parent, UiChanged on_ui_changed);

    // Shows the problem itself before returning false; on_save() does not repeat the check.
    bool verify() override;
    void on_save() override;

    UiChanged on_ui_changed;
    QVBoxLayout *main_vertical_layout = nullptr;
    SettingsNetworkWidget *network_widget = nullptr;

private:
    void _create_widgets();
};

} // namespace velmora
