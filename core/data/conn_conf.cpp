/*
 * Turns connection configurations into dictionaries and back, with one class per family of
 * connection kinds and a plain ConnConf for the rest. ConnConfFactory picks the class from
 * conn_type; its from_dict fills the common fields through base_from_dict, then its own, while
 * entries outside the known keys stay in params and are written out again. S3 and relational
 * configurations have two forms: to_dict leaves out the secrets they know of, to_worker_dict puts
 * them back. In-memory frames stay out of the dictionary and are looked up by ws_uuid in a
 * process-wide registry of weak pointers, so somebody else must keep the configuration alive.
 */
#include "core/data/conn_conf.h"

#include "core/base/vmr_error.h"
#include "core/data/conn_conf_class.h"
#include "core/data/step.h"

#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QUrl>

namespace velmoracore {

namespace {
// Dictionary keys used by both the writing and the reading side. Changing the text of one makes
// dictionaries written earlier lose that field when they are read.
const QString K_TYPE = QStringLiteral("conn_type");
const QString K_UUID = QStringLiteral("ws_uuid");
const QString K_METHOD = QStringLiteral("sampling_method");
const QString K_APP = QStringLiteral("sample_size_app");
const QString K_SIZE = QStringLiteral("sample_size");
const QString K_PATH = QStringLiteral("file_path");
const QString K_SHEET = QStringLiteral("sheet_name");
const QString K_PREFIX = QStringLiteral("default_prefix");

// An unset size is written as a null QVariant, not as 0, so that opt_from can tell "not set" from
// a real zero.
QVariant opt(const std::optional<std::int64_t> &v) { return v ? QVariant(qlonglong(*v)) : QVariant(); }
std::optional<std::int64_t> opt_from(const QVariant &v) {
    if (!v.isValid() || v.isNull())
        return std::nullopt;
    // Text such as "500" is accepted as a number; a value that does not convert counts as not set
    // instead of turning into 0.
    bool ok = false;
    const qlonglong x = v.toLongLong(&ok);
    return ok ? std::optional<std::int64_t>(x) : std::nullopt;
}

// Maps ws_uuid to the live in-memory configuration. The pointers are weak, so an entry never keeps
// a data frame in memory; it just expires. The mutex must be held for every access to confs.
struct InMemoryRegistry {
    QMutex mutex;
    QHash<QString, std::weak_ptr<InMemoryConnConf>> confs;
};
InMemoryRegistry &registry() {
    // A function-local static is built on first use, and C++ makes that construction thread-safe.
    static InMemoryRegistry r;
    return r;
}
} // namespace

ConnConf::ConnConf(VMRConn t, QString uuid) : conn_type(t), ws_uuid(std::move(uuid)) {}
ConnConf::~ConnConf() = default;

QString ConnConf::friendly_desc() const { return VMRConnNames::get_name(conn_type); }

QString ConnConf::friendly_long_desc() const {
    // The optional "name" entry has no member of its own; it is an ordinary entry of params.
    const QString name = params.value(QStringLiteral("name")).toString();
    return name.isEmpty() ? friendly_desc() : QStringLiteral("%1: %2").arg(friendly_desc(), name);
}

QVariantMap ConnConf::to_dict() const {
    // params goes in first so that the typed fields below overwrite an entry of the same name.
    QVariantMap d = params;
    d.insert(K_TYPE, to_string(conn_type));
    d.insert(K_UUID, ws_uuid);
    // An empty method is written as null; base_from_dict reads null back as an empty string, so
    // the round trip holds.
    d.insert(K_METHOD, sampling_method.isEmpty() ? QVariant() : QVariant(sampling_method));
    d.insert(K_APP, opt(sample_size_app));
    d.insert(K_SIZE, opt(sample_size));
    return d;
}

// Fills the fields common to all kinds and puts the rest into params. conn_type is not read: the
// caller has already chosen it through the constructor. A class with keys beyond those listed here
// has to take them out of params itself afterwards, as S3 and relational do.
void ConnConf::base_from_dict(const QVariantMap &d) {
    ws_uuid = d.value(K_UUID).toString();
    sampling_method = d.value(K_METHOD).toString();
    sample_size_app = opt_from(d.value(K_APP));
    sample_size = opt_from(d.value(K_SIZE));
    params = d;
    // A key left in params would live in two places: to_dict could bring back an old sheet name
    // after the member was cleared, and equals would compare the stale copy.
    for (const QString &k : {K_TYPE, K_UUID, K_METHOD, K_APP, K_SIZE, K_PATH, K_SHEET, K_PREFIX})
        params.remove(k);
}

// Each derived class overrides this with its own type; the base version would copy only the
// ConnConf part of it.
ConnConfPtr ConnConf::clone() const { return std::make_shared<ConnConf>(*this); }

// Kinds without an override ignore the credentials, yet the caller still gets a separate object
// that can be changed freely.
ConnConfPtr ConnConf::copy_with_credentials(const QVariantMap &) const { return clone(); }

// Compares the common part only. The overrides for files, S3 and in-memory data call it and add
// their own checks.
bool ConnConf::equals(const ConnConf &o) const {
    return conn_type == o.conn_type && ws_uuid == o.ws_uuid && sampling_method == o.sampling_method &&
           sample_size_app == o.sample_size_app && sample_size == o.sample_size && params == o.params;
}

// ---- local file

LocalFileConnConf::LocalFileConnConf(QString path, QString uuid)
    : ConnConf(VMRConn::LOCAL_FILE, std::move(uuid)), file_path(std::move(path)) {}

QString LocalFileConnConf::friendly_desc() const { return QFileInfo(file_path).fileName(); }

QString LocalFileConnConf::friendly_long_desc() const {
    return QStringLiteral("%1: %2").arg(VMRConnNames::get_name(conn_type), file_path);
}

QVariantMap LocalFileConnConf::to_dict() const {
    QVariantMap d = ConnConf::to_dict();
    d.insert(K_PATH, file_path);
    // The key is absent, not empty, when no sheet is chosen; from_dict reads an absent key as an
    // empty name.
    if (!sheet_name.isEmpty())
        d.insert(K_SHEET, sheet_name);
    return d;
}

ConnConfPtr LocalFileConnConf::clone() const { return std::make_shared<LocalFileConnConf>(*this); }

bool LocalFileConnConf::equals(const ConnConf &o) const {
    // The cast gives null for any other class, so a plain ConnConf of the same kind is not equal
    // to a file configuration.
    const auto *x = dynamic_cast<const LocalFileConnConf *>(&o);
    return x && ConnConf::equals(o) && file_path == x->file_path && sheet_name == x->sheet_name;
}

std::shared_ptr<LocalFileConnConf> LocalFileConnConf::from_dict(const QVariantMap &d) {
    auto c = std::make_shared<LocalFileConnConf>(d.value(K_PATH).toString());
    // Replaces ws_uuid, the sampling fields and params as a whole, but leaves file_path alone, so
    // the path given to the constructor survives.
    c->base_from_dict(d);
    c->sheet_name = d.value(K_SHEET).toString();
    return c;
}

// ---- node file

NodeFileConnConf::NodeFileConnConf(QString path, QString uuid)
    : ConnConf(VMRConn::NODE_FILE, std::move(uuid)), file_path(std::move(path)) {}

QString NodeFileConnConf::friendly_desc() const { return QFileInfo(file_path).fileName(); }

QString NodeFileConnConf::friendly_long_desc() const {
    return QStringLiteral("%1: %2").arg(VMRConnNames::get_name(conn_type), file_path);
}

QVariantMap NodeFileConnConf::to_dict() const {
    QVariantMap d = ConnConf::to_dict();
    d.insert(K_PATH, file_path);
    if (!sheet_name.isEmpty())
        d.insert(K_SHEET, sheet_name);
    return d;
}

ConnConfPtr NodeFileConnConf::clone() const { return std::make_shared<NodeFileConnConf>(*this); }

bool NodeFileConnConf::equals(const ConnConf &o) const {
    // Node files and local files are separate classes, so the same path in each does not make them
    // equal.
    const auto *x = dynamic_cast<const NodeFileConnConf *>(&o);
    return x && ConnConf::equals(o) && file_path == x->file_path && sheet_name == x->sheet_name;
}

std::shared_ptr<NodeFileConnConf> NodeFileConnConf::from_dict(const QVariantMap &d) {
    auto c = std::make_shared<NodeFileConnConf>(d.value(K_PATH).toString());
    c->base_from_dict(d);
    c->sheet_name = d.value(K_SHEET).toString();
    return c;
}

// ---- S3

S3ConnConf::S3ConnConf(QString prefix, QString uuid)
    : ConnConf(VMRConn::S3, std::move(uuid)), default_prefix(std::move(prefix)) {}

namespace {
// Keys of the S3 fields. base_from_dict does not know them, so S3ConnConf::from_dict removes them
// from params.
const QString K_S3_BUCKET = QStringLiteral("s3_bucket");
const QString K_S3_ENDPOINT = QStringLiteral("endpoint_url");
const QString K_S3_KEY_ID = QStringLiteral("aws_access_key_id");
const QString K_S3_SECRET = QStringLiteral("aws_secret_access_key");
const QString K_S3_TOKEN = QStringLiteral("aws_session_token");
const QString K_S3_REGION = QStringLiteral("aws_region");
const QString K_S3_KEYS = QStringLiteral("s3_keys");
} // namespace

QVariantMap S3ConnConf::to_dict() const {
    QVariantMap d = ConnConf::to_dict();
    d.insert(K_PREFIX, default_prefix);
    d.insert(K_S3_BUCKET, s3_bucket);
    d.insert(K_S3_ENDPOINT, endpoint_url);
    d.insert(K_S3_KEY_ID, aws_access_key_id);
    d.insert(K_S3_REGION, aws_region);
    d.insert(K_S3_KEYS, s3_keys);
    // The secret and the token are not inserted above, but params may carry entries with these
    // names; removing them here keeps them out of the stored form. The key id stays.
    d.remove(K_S3_SECRET);
    d.remove(K_S3_TOKEN);
    return d;
}

QString S3ConnConf::text_form() const {
    // An empty secret is shown as empty, so the text still tells whether one is set. The mask has
    // a fixed length and does not reveal the secret's length.
    const auto mask = [](const QString &v) { return v.isEmpty() ? QString() : QStringLiteral("********"); };
    // All values go into one arg call, which replaces the markers in a single pass; with chained
    // calls, a "%2" inside a prefix would be taken for a marker.
    return QStringLiteral("S3ConnConf(default_prefix=%1, s3_bucket=%2, endpoint_url=%3, aws_access_key_id=%4, "
                          "aws_secret_access_key=%5, aws_session_token=%6, aws_region=%7)")
        .arg(default_prefix, s3_bucket, endpoint_url, aws_access_key_id, mask(aws_secret_access_key),
             mask(aws_session_token), aws_region);
}

// The form with the secrets, for the worker. from_dict reads both extra keys, so this form can be
// read back in full.
QVariantMap S3ConnConf::to_worker_dict() const {
    QVariantMap d = to_dict();
    d.insert(K_S3_SECRET, aws_secret_access_key);
    d.insert(K_S3_TOKEN, aws_session_token);
    return d;
}

ConnConfPtr S3ConnConf::clone() const { return std::make_shared<S3ConnConf>(*this); }

ConnConfPtr S3ConnConf::copy_with_credentials(const QVariantMap &credentials) const
{
    auto copy = std::make_shared<S3ConnConf>(*this);
    // Keys chosen for this connection win; the pair and its token go together.
    if (aws_access_key_id.isEmpty() && aws_secret_access_key.isEmpty()) {
        // Reached only when both halves of the pair are empty; one half set is enough to keep all
        // three own values. The token is replaced along with the pair, and a credential missing
        // from the map becomes an empty string.
        copy->aws_access_key_id = credentials.value(QStringLiteral("aws_access_key_id")).toString();
        copy->aws_secret_access_key = credentials.value(QStringLiteral("aws_secret_access_key")).toString();
        copy->aws_session_token = credentials.value(QStringLiteral("aws_session_token")).toString();
    }
    return copy;
}

bool S3ConnConf::equals(const ConnConf &o) const {
    // A plain configuration of the S3 kind reads as one without a default prefix, so that
    // equality is the same both ways round.
    const auto *x = dynamic_cast<const S3ConnConf *>(&o);
    // Stands in for a configuration of another class, with default values in all S3 fields.
    // Another kind still compares unequal, because ConnConf::equals checks conn_type.
    const S3ConnConf plain;
    const S3ConnConf &y = x ? *x : plain;
    return ConnConf::equals(o) && default_prefix == y.default_prefix && s3_bucket == y.s3_bucket &&
           endpoint_url == y.endpoint_url && aws_access_key_id == y.aws_access_key_id &&
           aws_secret_access_key == y.aws_secret_access_key && aws_session_token == y.aws_session_token &&
           aws_region == y.aws_region && s3_keys == y.s3_keys;
}

std::shared_ptr<S3ConnConf> S3ConnConf::from_dict(const QVariantMap &d) {
    auto c = std::make_shared<S3ConnConf>(d.value(K_PREFIX).toString());
    c->base_from_dict(d);
    c->s3_bucket = d.value(K_S3_BUCKET).toString();
    c->endpoint_url = d.value(K_S3_ENDPOINT).toString();
    c->aws_access_key_id = d.value(K_S3_KEY_ID).toString();
    c->aws_secret_access_key = d.value(K_S3_SECRET).toString();
    c->aws_session_token = d.value(K_S3_TOKEN).toString();
    c->aws_region = d.value(K_S3_REGION).toString();
    c->s3_keys = d.value(K_S3_KEYS).toStringList();
    // Takes the S3 keys out of params, which now holds copies of them, secrets included. Otherwise
    // a configuration read from a dictionary would differ from an equal one built in code.
    for (const QString &k : {K_S3_BUCKET, K_S3_ENDPOINT, K_S3_KEY_ID, K_S3_SECRET, K_S3_TOKEN, K_S3_REGION, K_S3_KEYS})
        c->params.remove(k);
    return c;
}

// ---- relational

RelationalConnConf::RelationalConnConf(VMRConn t, QString uuid) : ConnConf(t, std::move(uuid)) {}

namespace {
const QString K_SQL_QUERY = QStringLiteral("sql_query");
const QString K_TARGET_TABLE = QStringLiteral("target_table_name");
const QString K_CONN_URL = QStringLiteral("connection_url");
const QString K_PASSWORD = QStringLiteral("password");
const QString MASK = QStringLiteral("********");

// A password parameter of a URL's query ("?password=..."), which some drivers read.
bool is_password_parameter(const QString &name)
{
    // The whole name must match, in any letter case: "PWD" is a password parameter, "pwd_file" is
    // not.
    const QString n = name.toLower();
    return n == QLatin1String("password") || n == QLatin1String("passwd") || n == QLatin1String("pwd");
}
} // namespace

// Returns the URL without its password, and the password decoded. It looks in the user part first
// and then in the query; a text without "://" comes back unchanged with an empty password.
UrlPassword split_url_password(const QString &url)
{
    UrlPassword out{url, {}};
    const qsizetype scheme_end = url.indexOf(QLatin1String("://"));
    if (scheme_end < 0)
        return out;
    const qsizetype start = scheme_end + 3;
    qsizetype end = url.size();
    // The authority ends at the first of these characters, whichever comes earliest. Without this
    // bound an "@" in the path or the query would be taken for the end of the user part.
    for (const QChar c : {QLatin1Char('/'), QLatin1Char('?'), QLatin1Char('#')}) {
        const qsizetype at = url.indexOf(c, start);
        if (at >= 0 && at < end)
            end = at;
    }
    // The user part ends at the authority's last "@", as URL parsers read it.
    const qsizetype at_sign = url.lastIndexOf(QLatin1Char('@'), end - 1);
    // at_sign is -1 or lies before start when there is no user part.
    if (at_sign >= start) {
        // The first colon ends the user name, so later colons belong to the password. A colon
        // after the "@" is the port's and is left alone.
        const qsizetype colon = url.indexOf(QLatin1Char(':'), start);
        if (colon >= 0 && colon < at_sign) {
            out.password = QUrl::fromPercentEncoding(url.mid(colon + 1, at_sign - colon - 1).toUtf8());
            out.url = url.left(colon) + url.mid(at_sign);
            // Keeps end on the same character of the shortened URL. With the colon at 8, the "@"
            // at 14 and end at 16, six characters go and end becomes 10.
            end -= at_sign - colon;
        }
    }
    // Password parameters of the query go too; the first one is the password.
    const qsizetype query = out.url.indexOf(QLatin1Char('?'), end);
    if (query < 0)
        return out;
    const qsizetype fragment = out.url.indexOf(QLatin1Char('#'), query);
    // The fragment is set aside and put back at the end, so that it is not read as part of the
    // last parameter.
    const QString rest = fragment < 0 ? QString() : out.url.mid(fragment);
    const QStringList items = out.url.mid(query + 1, fragment < 0 ? -1 : fragment - query - 1).split(QLatin1Char('&'));
    QStringList kept;
    for (const QString &item : items) {
        // The name is decoded before the test, so a percent-encoded spelling of a password
        // parameter is found as well.
        const QString name = QUrl::fromPercentEncoding(item.section(QLatin1Char('='), 0, 0).toUtf8());
        if (!is_password_parameter(name)) {
            kept << item;
            continue;
        }
        // A password from the user part, or from an earlier parameter, wins; later ones are still
        // dropped from the URL. The value is everything after the first "=", so a password
        // containing "=" stays whole.
        if (out.password.isEmpty())
            out.password = QUrl::fromPercentEncoding(item.section(QLatin1Char('='), 1).toUtf8());
    }
    if (kept.size() == items.size())
        return out;
    // The "?" goes too when no parameter is left. For example, "?a=1&pwd=x&b=2#f" becomes
    // "?a=1&b=2#f", and "?pwd=x#f" becomes "#f".
    out.url = out.url.left(query) + (kept.isEmpty() ? QString() : QLatin1Char('?') + kept.join(QLatin1Char('&'))) + rest;
    return out;
}

// The query and the target table are members, all other names are entries of field_values; an
// unknown name gives an invalid QVariant. set_value splits the names the same way, so the two must
// be changed together.
QVariant RelationalConnConf::value(const QString &name) const {
    if (name == K_SQL_QUERY)
        return sql_query;
    if (name == K_TARGET_TABLE)
        return target_table_name;
    return field_values.value(name);
}

void RelationalConnConf::set_value(const QString &name, const QVariant &v) {
    if (name == K_SQL_QUERY)
        sql_query = v.toString();
    else if (name == K_TARGET_TABLE)
        target_table_name = v.toString();
    else
        field_values.insert(name, v);
}

// Joins the fields the kind's table marks as secret with the stored fields whose name contains
// "password". to_dict, to_worker_dict and text_form all rely on this list to decide what to hide
// or restore.
QStringList RelationalConnConf::secret_field_names() const {
    QStringList out;
    if (const auto cls = ConnConfClassFactory::find_conn_conf_class(conn_type)) {
        for (const ConnFieldDesc &f : cls->fields)
            if (f.is_secret())
                out << f.name;
    }
    // A field named like a password is a secret even for a kind without a table.
    for (auto it = field_values.cbegin(); it != field_values.cend(); ++it)
        if (it.key().contains(QStringLiteral("password"), Qt::CaseInsensitive) && !out.contains(it.key()))
            out << it.key();
    return out;
}

// Only the name "password" falls back to the one written into connection_url, and only when its
// own field is empty.
QString RelationalConnConf::secret_value(const QString &name) const {
    const QString own = field_values.value(name).toString();
    if (!own.isEmpty() || name != K_PASSWORD)
        return own;
    return split_url_password(field_values.value(K_CONN_URL).toString()).password;
}

QString RelationalConnConf::friendly_long_desc() const {
    const QString host = field_values.value(QStringLiteral("host")).toString();
    const QString db = field_values.value(QStringLiteral("database")).toString();
    // Host "h" with database "d" gives "h/d"; either one alone stands by itself; with neither, the
    // base description with the optional name is used.
    QString where = host;
    if (!db.isEmpty())
        where = where.isEmpty() ? db : where + QLatin1Char('/') + db;
    return where.isEmpty() ? ConnConf::friendly_long_desc() : QStringLiteral("%1: %2").arg(friendly_desc(), where);
}

QString RelationalConnConf::text_form() const {
    const QStringList secrets = secret_field_names();
    QStringList parts{QStringLiteral("conn_type=%1").arg(to_string(conn_type))};
    for (auto it = field_values.cbegin(); it != field_values.cend(); ++it) {
        QString v = secrets.contains(it.key()) ? MASK : it.value().toString();
        // The URL is shown without its password. If the URL field is itself secret, v is already
        // the mask, which has no "://" and passes through unchanged.
        if (it.key() == K_CONN_URL)
            v = split_url_password(v).url;
        parts << QStringLiteral("%1=%2").arg(it.key(), v);
    }
    parts << QStringLiteral("target_table_name=%1").arg(target_table_name);
    return QStringLiteral("RelationalConnConf(%1)").arg(parts.join(QStringLiteral(", ")));
}

QVariantMap RelationalConnConf::to_dict() const {
    QVariantMap d = ConnConf::to_dict();
    d.insert(K_SQL_QUERY, sql_query);
    d.insert(K_TARGET_TABLE, target_table_name);
    const QStringList secrets = secret_field_names();
    for (auto it = field_values.cbegin(); it != field_values.cend(); ++it)
        if (!secrets.contains(it.key()))
            d.insert(it.key(), it.value());
    // The loop above skipped the secrets in field_values, but the base dictionary may have brought
    // some in from params; these are removed here.
    for (const QString &s : secrets)
        d.remove(s);
    // A password written into the URL is a secret too: the URL is kept without it.
    for (const QString &k : {K_CONN_URL})
        if (d.contains(k))
            d.insert(k, split_url_password(d.value(k).toString()).url);
    return d;
}

QVariantMap RelationalConnConf::to_worker_dict() const {
    QVariantMap d = to_dict();
    // Only secrets that are really stored are added, so an absent field stays absent instead of
    // becoming an empty one.
    for (const QString &s : secret_field_names())
        if (field_values.contains(s))
            d.insert(s, field_values.value(s));
    // The URL's own password goes as the password field, which the worker reads first.
    if (const QString pw = secret_value(K_PASSWORD); !pw.isEmpty() && d.value(K_PASSWORD).toString().isEmpty())
        d.insert(K_PASSWORD, pw);
    return d;
}

ConnConfPtr RelationalConnConf::clone() const { return std::make_shared<RelationalConnConf>(*this); }

// Compared by dictionary form with the secrets, so that a field kept in params (an older
// dictionary) and the same field read into field_values are equal; a plain configuration of
// the kind is read as a relational one.
bool RelationalConnConf::equals(const ConnConf &o) const {
    // Must come first: the conversion below reads the other configuration as this one's kind.
    if (o.conn_type != conn_type)
        return false;
    const auto *x = dynamic_cast<const RelationalConnConf *>(&o);
    // Owns the converted configuration until the function returns; x points into it during the
    // comparison.
    std::shared_ptr<RelationalConnConf> read;
    if (!x) {
        read = from_dict(conn_type, o.to_dict());
        x = read.get();
    }
    // The worker form is used because to_dict lacks the secrets, and two configurations differing
    // only in their password would look equal.
    return to_worker_dict() == x->to_worker_dict();
}

// Moves the fields named in the kind's table from params to field_values. Without a table they
// stay in params, and to_dict still writes them from there.
std::shared_ptr<RelationalConnConf> RelationalConnConf::from_dict(VMRConn t, const QVariantMap &d) {
    auto c = std::make_shared<RelationalConnConf>(t);
    c->base_from_dict(d);
    c->sql_query = d.value(K_SQL_QUERY).toString();
    c->target_table_name = d.value(K_TARGET_TABLE).toString();
    c->params.remove(K_SQL_QUERY);
    c->params.remove(K_TARGET_TABLE);
    if (const auto cls = ConnConfClassFactory::find_conn_conf_class(t)) {
        for (const ConnFieldDesc &f : cls->fields) {
            // The query and the table name already have their members; a field missing from the
            // dictionary is not added, so "not given" stays distinct from "empty".
            if (f.name == K_SQL_QUERY || f.name == K_TARGET_TABLE || !d.contains(f.name))
                continue;
            c->params.remove(f.name);
            QVariant v = d.value(f.name);
            // A number stored as text, such as "5432", becomes an integer; text that is no number
            // is kept as it came, and null stays null.
            if (f.type == ConnFieldDesc::Int && !v.isNull()) {
                bool ok = false;
                const qlonglong n = v.toLongLong(&ok);
                if (ok)
                    v = n;
            }
            c->field_values.insert(f.name, v);
        }
    }
    return c;
}

// ---- in memory

InMemoryConnConf::InMemoryConnConf(QString uuid, DataFrame frame)
    : ConnConf(VMRConn::IN_MEMORY, std::move(uuid)), df(std::move(frame)) {}

InMemoryConnConf::~InMemoryConnConf() = default;

// The way to make a configuration that find_in_memory can find; one built directly or by clone is
// not registered. The caller must hold the returned pointer, since the registry does not.
std::shared_ptr<InMemoryConnConf> InMemoryConnConf::create(const QString &ws_uuid, const DataFrame &df) {
    auto c = std::make_shared<InMemoryConnConf>(ws_uuid, df);
    InMemoryRegistry &r = registry();
    QMutexLocker lock(&r.mutex);
    // Expired entries are cleared on each call, so the map does not grow with every worksheet ever
    // made. erase returns the next valid iterator, hence no increment in that branch.
    for (auto it = r.confs.begin(); it != r.confs.end();) {
        if (it->expired())
            it = r.confs.erase(it);
        else
            ++it;
    }
    // A second configuration for the same ws_uuid replaces the first in the registry; holders of
    // the first keep their object.
    r.confs.insert(ws_uuid, c);
    return c;
}

QString InMemoryConnConf::friendly_desc() const { return QStringLiteral("In-memory data"); }

QString InMemoryConnConf::friendly_long_desc() const {
    return QStringLiteral("In-memory data (%1 rows, %2 columns)").arg(df.num_rows()).arg(df.num_cols());
}

// The frame is left out on purpose of the format: from_dict gets it back through ws_uuid.
QVariantMap InMemoryConnConf::to_dict() const { return ConnConf::to_dict(); }

ConnConfPtr InMemoryConnConf::clone() const { return std::make_shared<InMemoryConnConf>(*this); }

// The frames are not compared: two configurations with the same ws_uuid and settings are equal
// even if their data differs.
bool InMemoryConnConf::equals(const ConnConf &o) const {
    return dynamic_cast<const InMemoryConnConf *>(&o) && ConnConf::equals(o);
}

// ---- factory

QString conn_conf_class_name(const ConnConf *conf) {
    if (!conf)
        return QStringLiteral("None");
    if (dynamic_cast<const LocalFileConnConf *>(conf))
        return QStringLiteral("LocalFileConnConf");
    if (dynamic_cast<const NodeFileConnConf *>(conf))
        return QStringLiteral("NodeFileConnConf");
    if (dynamic_cast<const S3ConnConf *>(conf))
        return QStringLiteral("S3ConnConf");
    if (dynamic_cast<const RelationalConnConf *>(conf))
        return QStringLiteral("RelationalConnConf");
    if (dynamic_cast<const InMemoryConnConf *>(conf))
        return QStringLiteral("InMemoryConnConf");
    // The name follows the object's class, not conn_type: a plain ConnConf of the S3 kind gives
    // "ConnConf".
    return QStringLiteral("ConnConf");
}

// Gives null when the uuid is unknown or its configuration is gone. It locks the registry's mutex,
// which is not recursive, so it must not be called with that lock held.
std::shared_ptr<InMemoryConnConf> ConnConfFactory::find_in_memory(const QString &ws_uuid) {
    InMemoryRegistry &r = registry();
    QMutexLocker lock(&r.mutex);
    return r.confs.value(ws_uuid).lock();
}

ConnConfPtr ConnConfFactory::from_dict(const QVariantMap &d) {
    const QString kind = d.value(K_TYPE).toString();
    const auto t = vmr_conn_from_string(kind);
    // A missing conn_type and an unknown one both throw ValueError, with different messages.
    if (!t)
        throw ValueError(kind.isEmpty() ? QStringLiteral("Connection configuration without conn_type")
                                        : QStringLiteral("Unknown connection kind: %1").arg(kind));
    switch (*t) {
    case VMRConn::LOCAL_FILE: return LocalFileConnConf::from_dict(d);
    case VMRConn::NODE_FILE: return NodeFileConnConf::from_dict(d);
    case VMRConn::S3: return S3ConnConf::from_dict(d);
    case VMRConn::IN_MEMORY: {
        const QString uuid = d.value(K_UUID).toString();
        auto live = find_in_memory(uuid);
        // Builds a new object around the live configuration's frame and does not register it. When
        // nothing is live under the uuid, the frame is empty and no error is raised.
        auto c = std::make_shared<InMemoryConnConf>(uuid, live ? live->df : DataFrame());
        c->base_from_dict(d);
        return c;
    }
    default: {
        if (is_relational(*t))
            return RelationalConnConf::from_dict(*t, d);
        // Kinds without a class of their own keep their specific entries in params.
        auto c = std::make_shared<ConnConf>(*t);
        c->base_from_dict(d);
        return c;
    }
    }
}

// A configuration object is returned as it is, shared with the caller and not copied; a map or a
// hash is read into a new one. A null pointer matches none of the cases and ends in the
// ValueError.
ConnConfPtr ConnConfFactory::create_or_get(const QVariant &conf) {
    if (conf.canConvert<ConnConfPtr>() && conf.metaType() == QMetaType::fromType<ConnConfPtr>()) {
        ConnConfPtr p = conf.value<ConnConfPtr>();
        if (p)
            return p;
    }
    if (conf.typeId() == QMetaType::QVariantMap)
        return from_dict(conf.toMap());
    if (conf.typeId() == QMetaType::QVariantHash) {
        QVariantMap m;
        const QVariantHash h = conf.toHash();
        for (auto it = h.begin(); it != h.end(); ++it)
            m.insert(it.key(), it.value());
        return from_dict(m);
    }
    throw ValueError(QStringLiteral("Not a connection configuration"));
}

// Chooses by the object's class. Configurations outside these two classes have no separate worker
// form and use to_dict.
QVariantMap worker_dict_of(const ConnConf &conf) {
    if (const auto *s3 = dynamic_cast<const S3ConnConf *>(&conf))
        return s3->to_worker_dict();
    if (const auto *rel = dynamic_cast<const RelationalConnConf *>(&conf))
        return rel->to_worker_dict();
    return conf.to_dict();
}

std::optional<QString> file_path_of(const ConnConf *conf)
{
    // A null conf is allowed: the cast of a null pointer gives null, so the result is nullopt, as
    // for kinds without a file.
    if (const auto *on_node = dynamic_cast<const NodeFileConnConf *>(conf))
        return on_node->file_path;
    if (const auto *local = dynamic_cast<const LocalFileConnConf *>(conf))
        return local->file_path;
    return std::nullopt;
}

namespace {

// A step holds a configuration as the object itself (a join's source); its stored and sent
// form is the configuration's dictionary.
const bool conn_conf_step_value_registered = [] {
    // Runs during static initialization; the constant exists only to trigger it. to_dict is used,
    // not the worker form, so the secrets it filters out do not get into a step's dictionary. A
    // null pointer becomes an invalid QVariant.
    register_step_value_to_dict(qMetaTypeId<ConnConfPtr>(), [](const QVariant &v) {
        const ConnConfPtr c = v.value<ConnConfPtr>();
        return c ? QVariant(c->to_dict()) : QVariant();
    });
    return true;
}();

} // namespace

} // namespace velmoracore
