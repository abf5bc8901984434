#pragma once

#include "settings/preference_pages/settings_tab.h"
#include "settings/preference_panels/settings_aws_user_widget.h"

#include <QSpacerItem>

namespace velmora {

// The AWS tab: the AWS cloud users page at the top; the dialog refits when a user was added.
class SettingsAWSTab : public SettingsTab {
    Q_OBJECT
public:
    SettingsAWSTab(QWidget *parent, UiChanged on_ui_changed);

    bool verify() override;
    void on_save() override;
    void _cloud_user_list_changed();

    UiChanged on_ui_changed;
    QVBoxLayout *main_vertical_layout = nullptr;
    SettingsAWSUserWidget *cloud_user_widget = nullptr;
    QSpacerItem *spacer = nullptr;

private:
    void _create_widgets();
};

} // namespace velmora
