#include "core/base/secret_setting.h"

#include "core/base/secret_store.h"

namespace velmoracore {

SecretSetting::SecretSetting(ConfBase *owner, QString section, QString key)
    : m_ref(owner, section, key, QString()), m_section(std::move(section)), m_key(std::move(key))
{
}

QString SecretSetting::value() const
{
    const QString ref = m_ref.value();
    if (ref != REFERENCE)
        return ref; // none, empty, or a text from before secrets moved
    return secret_store_glbl().read(store_key()).value_or(QStringLiteral(""));
}

std::optional<QString> SecretSetting::cached_value() const
{
    const QString ref = m_ref.value();
    if (ref != REFERENCE)
        return ref;
    if (const auto known = secret_store_glbl().cached(store_key()))
        return known->value_or(QStringLiteral(""));
    return std::nullopt;
}

SecretSetting &SecretSetting::operator=(const QString &secret)
{
    if (secret.isEmpty()) {
        // The store is asked only when it holds something, so that saving empty settings
        // never waits on it (or tells the user it is missing).
        if (m_ref.value() == REFERENCE)
            secret_store_glbl().remove(store_key());
        m_ref = QStringLiteral("");
        return *this;
    }
    // Kept for this run only when the store is missing; the file never holds the secret.
    secret_store_glbl().write(store_key(), secret);
    m_ref = REFERENCE;
    return *this;
}

} // namespace velmoracore
