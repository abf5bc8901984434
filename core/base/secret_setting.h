#pragma once

#include "core/base/conf_base.h"

#include <QString>

#include <optional>

namespace velmoracore {

// A setting whose value is a secret: the settings file keeps only a reference to the secret
// store (or the empty text), never the secret itself.
//   QString pwd = core_conf_glbl().network__proxy_pwd;   // null when never set
//   core_conf_glbl().network__proxy_pwd = pwd;           // secret stored, reference written
// A file written before secrets moved may still hold the text itself: it is read as it is and
// moved to the store on the next assignment.
class SecretSetting {
public:
    static inline const QString REFERENCE = QStringLiteral("<secret store>");

    SecretSetting(ConfBase *owner, QString section, QString key);

    // May wait on the secret service: call it from a task.
    QString value() const;
    // The value without asking the secret service; none when only the service can tell.
    std::optional<QString> cached_value() const;
    operator QString() const { return value(); }
    SecretSetting &operator=(const QString &secret);

    // The secret store's key of this setting.
    QString store_key() const { return QStringLiteral("conf/") + m_section + QStringLiteral("/") + m_key; }

private:
    ConfSetting<QString> m_ref;
    QString m_section;
    QString m_key;
};

} // namespace velmoracore
