#pragma once

#include "core/base/conf_base.h"

namespace velmoracore {

// The user's Cloud Worker settings, "user_node.conf" in the per-user folder; its text is
// handed to every new AWS worker.
class UserNodeConf : public ConfBase {
public:
    UserNodeConf() = default;
    QString get_conf_file_name() const override { return QStringLiteral("user_node.conf"); }

    // Minutes of inactivity after which a new worker shuts itself down; 0 or less: never.
    ConfSetting<int> user_settings__auto_shut_down_minutes{this, QStringLiteral("user_settings"), QStringLiteral("auto_shut_down_minutes"), 60};

    // The stored settings as text; empty when nothing is stored.
    QString get_conf_text();
};

UserNodeConf &user_node_conf_glbl();

} // namespace velmoracore
