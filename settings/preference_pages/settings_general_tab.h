/*
 * A Settings tab around the general page; its constructor builds the page and on_save() stores it.
 */
#pragma once

#include "settings/preference_pages/settings_tab.h"
#include "settings/preference_panels/settings_general_widget.h"

namespace velmora {

class SettingsGeneralTab : public SettingsTab {
    Q_OBJECT
public:
    SettingsGeneralTab(QWidget *parent, UiChanged on_ui_changed);

    bool verify() override;
    void on_save() override;

    UiChanged on_ui_changed;
    QVBoxLayout *main_vertical_layout = nullptr;
    // A Qt child of the tab, so it is not deleted by hand.
    SettingsGeneralWidget *settings_general_widget = nullptr;

private:
    void _create_widgets();
};

} // namespace velmora
