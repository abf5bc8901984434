#pragma once

#include <QWidget>

#include <memory>

namespace velmoracore {
class CoreConf;
class Logger;
}

namespace velmora {

class AppConf;
class AppState;
class CloudAppManager;
class IconManager;
class MsgBox;

// The base of every settings page and settings tab: handles on the shared services, taken
// once at construction, and a message-box object of the page's own. A page builds its form
// on itself, fills it with refresh_ui and writes it back with save.
// Throws InternalError "Cloud App manager is None" before the Cloud Worker manager exists.
class SettingsWidget : public QWidget {
    Q_OBJECT
public:
    explicit SettingsWidget(QWidget *parent);
    ~SettingsWidget() override;

    AppState *runtime_snapshot = nullptr;
    velmoracore::CoreConf *core_conf = nullptr;
    AppConf *preferences_store = nullptr;
    CloudAppManager *fleet_control = nullptr;
    velmoracore::Logger *logger = nullptr;
    IconManager *icons = nullptr;
    std::unique_ptr<MsgBox> alerts;
};

} // namespace velmora
