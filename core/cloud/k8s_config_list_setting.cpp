/*
 * Turns the JSON account list of core.conf into K8sConfig records and back, joining each record
 * with its secrets from the secret store. The three readers and the assignment share parse, which
 * sorts entries into accounts and unreadable leftovers. Assignment parses the old text first,
 * because it must carry the leftovers over and delete the secrets of accounts that are dropped.
 */
#include "core/cloud/k8s_config_list_setting.h"

#include "core/base/log_manager.h"
#include "core/base/secret_store.h"
#include "core/base/text_cut.h"
#include "core/net/k8s_token_manager.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QStringList>

namespace velmoracore {

namespace {
// The outcome of one parse. Warnings are collected rather than logged at once, so each reader
// decides whether they appear; plain_value stays silent.
struct Parsed {
    QList<K8sConfig> configs;
    QJsonArray unreadable; // entries kept as they are
    bool damaged = false;  // the whole text is not a list
    QStringList warnings;  // what a reader of the list logs

    void log_warnings() const
    {
        for (const QString &w : warnings)
            get_logger().warning(w);
    }
};

// QJsonDocument holds only an array or object at the top, so the value is wrapped in an array and
// the brackets are cut off again: 5 becomes "[5]", then "5". Text over 80 characters is shortened,
// leaving room for the three dots.
QString short_text(const QJsonValue &v)
{
    QString t = QString::fromUtf8(QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact));
    t = t.mid(1, t.size() - 2);
    return t.size() > 80 ? t.left(TextCut::fitting(t, 77, 77)) + QStringLiteral("...") : t;
}

Parsed parse(const QString &text)
{
    Parsed p;
    // Blank text is an empty list, not a damaged one, so a setting never filled in gives no
    // warning.
    if (text.trimmed().isEmpty())
        return p;
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &err);
    if (err.error != QJsonParseError::NoError || !doc.isArray()) {
        p.damaged = true;
        p.warnings << QStringLiteral("The Kubernetes account list in core.conf cannot be read (%1); it is skipped and kept")
                          .arg(err.error != QJsonParseError::NoError ? err.errorString() : QStringLiteral("not a list"));
        return p;
    }
    const QJsonArray arr = doc.array();
    for (qsizetype i = 0; i < arr.size(); ++i) {
        const QJsonValue v = arr.at(i);
        const QJsonObject o = v.toObject();
        const QString host = o.value(QLatin1String("host_url")).toString();
        const QString email = o.value(QLatin1String("email")).toString();
        // The host must not be blank, but the email only has to be a string: "email": "" is
        // accepted, while an entry without the field is set aside. For a value that is no object,
        // toObject gave an empty one, so the reads above were harmless.
        if (!v.isObject() || host.trimmed().isEmpty() || !o.value(QLatin1String("email")).isString()) {
            p.warnings << QStringLiteral("Skipping unreadable Kubernetes account %1 in core.conf: %2 (kept in the file)")
                              .arg(i + 1)
                              .arg(short_text(v));
            p.unreadable.append(v);
            continue;
        }
        K8sConfig c;
        c.host_url = host;
        c.email = email;
        c.cluster_name = o.value(QLatin1String("cluster_name")).toString();
        c.region_name = o.value(QLatin1String("region_name")).toString();
        p.configs.append(c);
    }
    return p;
}
} // namespace

K8sConfigListSetting::K8sConfigListSetting(ConfBase *owner)
    : m_text(owner, QStringLiteral("k8s"), QStringLiteral("config_list"), QString()),
      m_unreadable(owner, QStringLiteral("k8s"), QStringLiteral("config_list_unreadable"), QString())
{
}

QList<K8sConfig> K8sConfigListSetting::value() const
{
    Parsed p = parse(m_text.value());
    p.log_warnings();
    SecretStore &secrets = secret_store_glbl();
    for (K8sConfig &c : p.configs) {
        // A secret that the store does not return becomes an empty string here.
        c.set_refresh_token(secrets.read(token_key(c)).value_or(QString()));
        c.set_password(secrets.read(password_key(c)).value_or(QString()));
    }
    return p.configs;
}

std::optional<QList<K8sConfig>> K8sConfigListSetting::known_value() const
{
    Parsed p = parse(m_text.value());
    const SecretStore &secrets = secret_store_glbl();
    for (K8sConfig &c : p.configs) {
        const auto token = secrets.cached(token_key(c));
        const auto password = secrets.cached(password_key(c));
        // Two levels of optional: the outer one tells whether this run knows the answer, the inner
        // one whether a secret exists. A known absence therefore gives an empty string, and one
        // unknown secret gives up the whole list.
        if (!token || !password)
            return std::nullopt;
        c.set_refresh_token(token->value_or(QString()));
        c.set_password(password->value_or(QString()));
    }
    // Logged only once the list is complete, so a caller that gets none and turns to value() does
    // not log the same warnings twice.
    p.log_warnings();
    return p.configs;
}

QList<K8sConfig> K8sConfigListSetting::plain_value() const { return parse(m_text.value()).configs; }

// Replaces the whole list, so an account left out of it loses its stored secrets as well.
// Passwords are taken from the given records: assigning a list from plain_value, where they are
// empty, deletes the saved ones.
K8sConfigListSetting &K8sConfigListSetting::operator=(const QList<K8sConfig> &list)
{
    const QString old_text = m_text.value();
    const Parsed old = parse(old_text);
    QJsonArray arr;
    QSet<QString> kept;
    for (const K8sConfig &c : list) {
        arr.append(QJsonObject{{QStringLiteral("host_url"), c.host_url},
                               {QStringLiteral("email"), c.email},
                               {QStringLiteral("cluster_name"), c.cluster_name},
                               {QStringLiteral("region_name"), c.region_name}});
        kept.insert(c.hash_key());
    }
    // Unreadable entries go behind the accounts, so their place in the array may change but their
    // content does not.
    for (const QJsonValue &v : old.unreadable)
        arr.append(v);
    // The damaged text is copied before m_text is overwritten below. Such a text yields no old
    // accounts, so the removal loop then deletes nothing.
    if (old.damaged)
        m_unreadable = old_text;
    // Secrets first: a file that names an account whose token is not stored yet would log
    // the user out at the next start.
    SecretStore &secrets = secret_store_glbl();
    for (const K8sConfig &c : list) {
        // The account's current token: a record written from an older copy must not put
        // back a token the console has rotated since.
        const QString token = K8sTokenManager::for_account(c)->refresh_token();
        if (token.isEmpty())
            secrets.remove(token_key(c));
        else
            secrets.write(token_key(c), token);
        if (c.password().isEmpty())
            secrets.remove(password_key(c));
        else
            secrets.write(password_key(c), c.password());
    }
    // Accounts are matched by hash_key, so changing an account's email or host makes it a new one,
    // and the secrets under the old key are removed.
    for (const K8sConfig &c : old.configs)
        if (!kept.contains(c.hash_key())) {
            secrets.remove(token_key(c));
            secrets.remove(password_key(c));
        }
    m_text = QString::fromUtf8(QJsonDocument(arr).toJson(QJsonDocument::Compact));
    return *this;
}

} // namespace velmoracore
