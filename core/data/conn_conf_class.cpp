/*
 * Describes the fields of the relational connection kinds as data, and uses those descriptions to
 * fill and check RelationalConnConf objects. A table built on first use maps a connection type to
 * a shared ConnConfClass, which the factory hands out. Its create and assign write named values
 * into a configuration, turning text into numbers for Int fields and setting aside text that does
 * not convert. The validator later walks the same field list and reads that set-aside text, so a
 * bad number is stored first and reported afterwards instead of being thrown.
 */
#include "core/data/conn_conf_class.h"

#include "core/base/vmr_error.h"

#include <QHash>

namespace velmoracore {

// Empty when the metadata has no entry under UI_MAP_KEY or the entry holds another type, as with
// fields made by hidden().
std::optional<UIMap> ConnFieldDesc::ui_map() const {
    const auto it = metadata.constFind(UI_MAP_KEY);
    if (it == metadata.cend() || !it->canConvert<UIMap>())
        return std::nullopt;
    return it->value<UIMap>();
}

bool ConnFieldDesc::is_secret() const {
    const auto m = ui_map();
    // The name test also catches a password field that carries no UI map.
    return (m && m->is_password) || name.contains(QStringLiteral("password"), Qt::CaseInsensitive);
}

// Exact, case-sensitive match. The pointer refers into this class's own list, so it must not
// outlive the class.
const ConnFieldDesc *ConnConfClass::field(const QString &name) const {
    for (const ConnFieldDesc &f : fields)
        if (f.name == name)
            return &f;
    return nullptr;
}

// Values are applied in key order, and an unknown name throws when it is reached, so entries
// sorted before it have already been set by then.
void ConnConfClass::assign(RelationalConnConf &conf, const QVariantMap &named_values) const {
    for (auto it = named_values.cbegin(); it != named_values.cend(); ++it) {
        const ConnFieldDesc *f = field(it.key());
        if (!f)
            throw ValueError(QStringLiteral("%1 has no field '%2'").arg(to_string(conn_type), it.key()));
        // Forgets an earlier failed conversion of this field; otherwise correcting port from "54x"
        // to "5433" would still be reported as an error.
        conf.unconverted_values.remove(f->name);
        QVariant v = it.value();
        if (f->type == ConnFieldDesc::Int && !v.isNull()) {
            const QString text = v.toString().trimmed();
            bool ok = false;
            const qlonglong n = text.toLongLong(&ok);
            // Blank text also fails toLongLong, so it is tested first: it counts as no value, not
            // as a bad number.
            if (text.isEmpty()) {
                v = QVariant();
            } else if (ok) {
                v = n;
            } else {
                // The text is kept as typed for the validator's message while the field itself
                // gets an empty value. For "54x", port ends up empty and unconverted_values holds
                // "54x".
                conf.unconverted_values.insert(f->name, it.value().toString());
                v = QVariant();
            }
        }
        conf.set_value(f->name, v);
    }
}

std::shared_ptr<RelationalConnConf> ConnConfClass::create(const QVariantMap &named_values) const {
    auto conf = std::make_shared<RelationalConnConf>(conn_type);
    // Fields start at their defaults (text), then take the given values.
    QVariantMap start;
    // Password defaults are skipped, so a secret never starts out prefilled.
    for (const ConnFieldDesc &f : fields) {
        const auto m = f.ui_map();
        if (m && m->default_value && !m->is_password)
            start.insert(f.name, *m->default_value);
    }
    // Defaults pass through assign too, so the text "5432" becomes the number 5432. The caller's
    // values come second and win; a blank port therefore clears the default instead of falling
    // back to it.
    assign(*conf, start);
    assign(*conf, named_values);
    return conf;
}

namespace {

// The default becomes a real starting value in create, whereas the tip is only carried in the UI
// map. Sample texts such as a host name belong in the tip.
ConnFieldDesc text(const QString &name, const QString &visible, bool required, std::optional<QString> def = {},
                   std::optional<QString> tip = {}) {
    ConnFieldDesc f{name, ConnFieldDesc::Text, {}};
    f.metadata.insert(ConnFieldDesc::UI_MAP_KEY,
                      QVariant::fromValue(UIMap{true, visible, required, std::move(def), std::move(tip), false}));
    return f;
}

ConnFieldDesc port(const QString &def) {
    ConnFieldDesc f{QStringLiteral("port"), ConnFieldDesc::Int, {}};
    f.metadata.insert(ConnFieldDesc::UI_MAP_KEY,
                      QVariant::fromValue(UIMap{true, QStringLiteral("Port"), true, def, {}, false}));
    return f;
}

// The last flag makes is_secret true and keeps create from applying a default.
ConnFieldDesc password(bool required) {
    ConnFieldDesc f{QStringLiteral("password"), ConnFieldDesc::Text, {}};
    f.metadata.insert(ConnFieldDesc::UI_MAP_KEY,
                      QVariant::fromValue(UIMap{true, QStringLiteral("Password"), required, {}, {}, true}));
    return f;
}

// Fields no dialog shows: kept through edits.
ConnFieldDesc hidden(const QString &name, ConnFieldDesc::Type type) { return ConnFieldDesc{name, type, {}}; }

// Listing these two lets assign accept them by name; without them it would throw for a query or a
// target table.
QList<ConnFieldDesc> common_tail() {
    return {hidden(QStringLiteral("sql_query"), ConnFieldDesc::Text),
            hidden(QStringLiteral("target_table_name"), ConnFieldDesc::Text)};
}

// The order matters beyond display: the validator reports the first problem in list order, so a
// missing host is named before a missing database.
QList<ConnFieldDesc> server_kind(const QString &default_port, const QString &db_label = QStringLiteral("Database")) {
    QList<ConnFieldDesc> f{text(QStringLiteral("host"), QStringLiteral("Host"), true, {}, QStringLiteral("db.example.com")),
                           port(default_port),
                           text(QStringLiteral("database"), db_label, true),
                           text(QStringLiteral("username"), QStringLiteral("User Name"), true),
                           password(false),
                           hidden(QStringLiteral("connect_timeout"), ConnFieldDesc::Int)};
    return f + common_tail();
}

QHash<VMRConn, ConnConfClassPtr> build_classes() {
    QHash<VMRConn, QList<ConnFieldDesc>> t;
    t.insert(VMRConn::POSTGRESQL, server_kind(QStringLiteral("5432")));
    t.insert(VMRConn::COCKROACHDB, server_kind(QStringLiteral("26257")));
    t.insert(VMRConn::REDSHIFT, server_kind(QStringLiteral("5439")));
    t.insert(VMRConn::MYSQL, server_kind(QStringLiteral("3306")));
    t.insert(VMRConn::MSSQL, server_kind(QStringLiteral("1433")));
    t.insert(VMRConn::ORACLE, server_kind(QStringLiteral("1521"), QStringLiteral("Service Name")));
    t.insert(VMRConn::HANA, server_kind(QStringLiteral("30015")));
    t.insert(VMRConn::TERADATA, server_kind(QStringLiteral("1025")));
    t.insert(VMRConn::DB2, server_kind(QStringLiteral("50000")));
    t.insert(VMRConn::TRINO, server_kind(QStringLiteral("8080"), QStringLiteral("Catalog")));
    t.insert(VMRConn::DREMIO, server_kind(QStringLiteral("31010"), QStringLiteral("Space")));
    t.insert(VMRConn::HIVE, server_kind(QStringLiteral("10000")));
    t.insert(VMRConn::CLOUDERA, server_kind(QStringLiteral("21050")));
    // "PUBLIC" is passed as a default, so a new configuration starts with that schema, while the
    // account sample is only a tip.
    t.insert(VMRConn::SNOWFLAKE,
             QList<ConnFieldDesc>{text(QStringLiteral("account"), QStringLiteral("Account"), true, {},
                                       QStringLiteral("orgname-accountname")),
                                  text(QStringLiteral("warehouse"), QStringLiteral("Warehouse"), true),
                                  text(QStringLiteral("database"), QStringLiteral("Database"), true),
                                  text(QStringLiteral("schema"), QStringLiteral("Schema"), false, QStringLiteral("PUBLIC")),
                                  text(QStringLiteral("role"), QStringLiteral("Role"), false),
                                  text(QStringLiteral("username"), QStringLiteral("User Name"), true),
                                  password(false)} +
                 common_tail());
    // With no host, port or login fields here, assigning any of those to this kind throws.
    t.insert(VMRConn::SQLITE,
             QList<ConnFieldDesc>{text(QStringLiteral("database"), QStringLiteral("Database File"), true, {},
                                       QStringLiteral("/data/example.db"))} +
                 common_tail());
    t.insert(VMRConn::ATHENA,
             QList<ConnFieldDesc>{text(QStringLiteral("s3_staging_dir"), QStringLiteral("S3 Staging Dir"), true, {},
                                       QStringLiteral("s3://bucket/path/")),
                                  text(QStringLiteral("region_name"), QStringLiteral("Region"), true),
                                  text(QStringLiteral("schema_name"), QStringLiteral("Schema"), false,
                                       QStringLiteral("default")),
                                  text(QStringLiteral("username"), QStringLiteral("Access Key Id"), false),
                                  password(false)} +
                 common_tail());
    t.insert(VMRConn::CUSTOM_DB,
             QList<ConnFieldDesc>{text(QStringLiteral("connection_url"), QStringLiteral("Connection Url"), true, {},
                                       QStringLiteral("dialect+driver://host:port/database")),
                                  text(QStringLiteral("username"), QStringLiteral("User Name"), false),
                                  password(false)} +
                 common_tail());
    QHash<VMRConn, ConnConfClassPtr> out;
    for (auto it = t.cbegin(); it != t.cend(); ++it) {
        // Kinds that is_relational rejects get no class, even if the table above lists them.
        if (!is_relational(it.key()))
            continue;
        auto c = std::make_shared<ConnConfClass>();
        c->conn_type = it.key();
        c->fields = it.value();
        out.insert(it.key(), c);
    }
    return out;
}

const QHash<VMRConn, ConnConfClassPtr> &classes() {
    // Built once, on the first call, and only read afterwards; callers share the same class
    // objects.
    static const QHash<VMRConn, ConnConfClassPtr> c = build_classes();
    return c;
}

} // namespace

// Gives a null pointer for a type without a class; get_conn_conf_class throws instead.
ConnConfClassPtr ConnConfClassFactory::find_conn_conf_class(VMRConn conn_type) { return classes().value(conn_type); }

ConnConfClassPtr ConnConfClassFactory::get_conn_conf_class(VMRConn conn_type) {
    auto c = find_conn_conf_class(conn_type);
    if (!c)
        throw ValueError(QStringLiteral("No configuration class for connection type %1").arg(to_string(conn_type)));
    return c;
}

// Returns the first offending field's name with a message, or a pair of empty strings when nothing
// is found. Configurations that are not relational, or whose type has no class, pass unchecked.
std::pair<QString, QString> VMRValidator::validate(const ConnConf &conf) {
    const auto *rel = dynamic_cast<const RelationalConnConf *>(&conf);
    if (!rel)
        return {};
    const auto cls = ConnConfClassFactory::find_conn_conf_class(rel->conn_type);
    if (!cls)
        return {};
    for (const ConnFieldDesc &f : cls->fields) {
        // Must come before the required test: a failed conversion also leaves the field empty, so
        // port "54x" would otherwise be reported as missing.
        if (rel->unconverted_values.contains(f.name))
            return {f.name, QStringLiteral("'%1' is not a whole number").arg(rel->unconverted_values.value(f.name).toString())};
        const QVariant v = rel->value(f.name);
        const auto m = f.ui_map();
        // Whitespace alone counts as missing. Hidden fields have no UI map and are never required.
        if (m && m->is_required && v.toString().trimmed().isEmpty())
            return {f.name, QStringLiteral("a value is required")};
        // An unset port is skipped here, since it would read as 0 and be reported as out of range.
        // A port of 70000 converts without trouble and is caught by this check.
        if (f.name == QStringLiteral("port") && v.isValid() && !v.isNull()) {
            const qlonglong p = v.toLongLong();
            if (p < 1 || p > 65535)
                return {f.name, QStringLiteral("%1 is not between 1 and 65535").arg(p)};
        }
    }
    return {};
}

} // namespace velmoracore
