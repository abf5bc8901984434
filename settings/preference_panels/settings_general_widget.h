#pragma once

#include "forms/basic_preferences_form/basic_preferences_form.h"
#include "settings/preference_panels/settings_widget.h"

#include <memory>

namespace velmora {

// The "Other" page: the unsaved-files warning and the core library's logging switches.
class SettingsGeneralWidget : public SettingsWidget {
    Q_OBJECT
public:
    explicit SettingsGeneralWidget(QWidget *parent);
    ~SettingsGeneralWidget() override;

    void refresh_ui();
    // Either verbose switch or a traffic amount above 0 stores debug mode on.
    void save();

    std::unique_ptr<Ui_BasicPreferencesForm> ui;
};

} // namespace velmora
