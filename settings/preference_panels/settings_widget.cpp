#include "settings/preference_panels/settings_widget.h"

#include "app/alerts/msg_box.h"
#include "app/glyph_library/icon_manager.h"
#include "app/preferences_store/app_conf.h"
#include "app/runtime_snapshot/app_state.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/core_conf.h"
#include "core/base/log_manager.h"

namespace velmora {

SettingsWidget::SettingsWidget(QWidget *parent)
    : QWidget(parent),
      runtime_snapshot(&runtime_snapshot_glbl()),
      core_conf(&velmoracore::core_conf_glbl()),
      preferences_store(&preferences_store_glbl()),
      fleet_control(&CloudAppManagerFactory::get_singleton()),
      logger(&velmoracore::log_manager_glbl().get_logger()),
      icons(&icons_glbl()),
      alerts(std::make_unique<MsgBox>(this))
{
}

SettingsWidget::~SettingsWidget() = default;

} // namespace velmora
