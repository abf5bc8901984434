/*
 * Gives each tab the shared logger, runtime snapshot and configuration, and a common layout for
 * its page.
 */
#include "settings/preference_pages/settings_tab.h"

#include "core/base/core_conf.h"
#include "core/base/log_manager.h"
#include "app/runtime_snapshot/app_state.h"

#include <QSpacerItem>

namespace velmora {

// The parent field hides QObject::parent() in this class and its subclasses, so the Qt call needs
// its qualified name there.
SettingsTab::SettingsTab(QWidget *parent) : SettingsWidget(parent), parent(parent)
{
    logger = &velmoracore::log_manager_glbl().get_logger();
    runtime_snapshot = &runtime_snapshot_glbl();
    core_conf = &velmoracore::core_conf_glbl();
}

QVBoxLayout *SettingsTab::place_page(QWidget *page, const QString &object_name)
{
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    policy.setHorizontalStretch(0);
    policy.setVerticalStretch(0);
    policy.setHeightForWidth(sizePolicy().hasHeightForWidth());
    setSizePolicy(policy);
    setObjectName(object_name);
    auto *layout = new QVBoxLayout();
    layout->addWidget(page);
    layout->addItem(new QSpacerItem(1, 1, QSizePolicy::Expanding, QSizePolicy::Expanding));
    // The tab takes over the layout and the page in it. A widget holds one layout, so this runs
    // once per tab.
    setLayout(layout);
    return layout;
}

} // namespace velmora
