#pragma once

#include "settings/preference_pages/settings_tab.h"
#include "settings/preference_panels/settings_container_widget.h"

namespace velmora {

// The Container tab; it keeps the message boxes its page base made.
class SettingsContainerTab : public SettingsTab {
    Q_OBJECT
public:
    SettingsContainerTab(QWidget *parent, UiChanged on_ui_changed);

    bool verify() override;
    void on_save() override;

    UiChanged on_ui_changed;
    QVBoxLayout *main_vertical_layout = nullptr;
    SettingsContainerWidget *container_conf_widget = nullptr;

private:
    void _create_widgets();
};

} // namespace velmora
