#include "core/cloud/api/defined_connection_provider.h"

#include "core/base/atomic_file.h"
#include "core/base/core_def.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/cloud/cloud_node.h"
#include "core/data/conn_conf.h"
#include "core/data/conn_secrets.h"
#include "core/net/k8s_console_client.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QUuid>

namespace velmoracore {

namespace {

// One read-modify-write of the catalogue at a time in this process.
QMutex &catalogue_lock()
{
    static QMutex lock;
    return lock;
}

QString kind_name(DefinedConnectionType type)
{
    switch (type) {
    case DefinedConnectionType::DATA_CONNECTION: return QStringLiteral("data_connection");
    case DefinedConnectionType::WN_FILE: return QStringLiteral("wn_file");
    case DefinedConnectionType::MODEL: return QStringLiteral("model");
    }
    return QString();
}

// The stored record of a connection: the configuration's dictionary form after its secrets
// went to the secret store under the connection's uuid.
QJsonObject entry_for(const QString &uuid, const QString &name, const ConnConfPtr &conn_conf,
                      const std::optional<QString> &tree_path, bool can_write)
{
    QJsonObject o;
    if (!uuid.isEmpty())
        o.insert(QStringLiteral("uuid"), uuid);
    o.insert(QStringLiteral("name"), name);
    o.insert(QStringLiteral("tree_path"), tree_path ? QJsonValue(*tree_path) : QJsonValue(QJsonValue::Null));
    o.insert(QStringLiteral("can_write"), can_write);
    o.insert(QStringLiteral("editable"), true);
    o.insert(QStringLiteral("conn_conf"), conn_conf ? QJsonObject::fromVariantMap(conn_conf->to_dict()) : QJsonObject());
    return o;
}

// A secret-free copy of conf whose secrets are saved under ref.
ConnConfPtr store_secrets(const ConnConfPtr &conf, const QString &ref)
{
    if (!conf)
        return nullptr;
    ConnConfPtr copy = conf->clone();
    if (!ConnSecrets::save(*copy, ref))
        log_manager_glbl().get_logger().warning(
            QStringLiteral("The secret store did not keep the secrets of connection ") + ref +
            QStringLiteral("; they are kept for this run only"));
    return copy;
}

QString friendly_desc_of(const DefinedConnection &conn)
{
    if (auto rel = std::dynamic_pointer_cast<RelationalConnConf>(conn.conn_conf))
        return conn.name + QStringLiteral(" (") + rel->friendly_long_desc() + QStringLiteral(")");
    if (auto s3 = std::dynamic_pointer_cast<S3ConnConf>(conn.conn_conf))
        return conn.name + QStringLiteral(" (s3://") + s3->s3_bucket + QStringLiteral(")");
    return conn.name;
}

// The kind a console gives a saved workflow connection in its entry.
const QString WORKFLOW_KIND = QStringLiteral("workflow");

// from_console: an entry a Kubernetes console listed, whose own kind may make it a workflow
// connection.
DefinedConnectionPtr conn_from_entry(const QJsonObject &o, const CloudRegionPtr &region, bool is_model = false,
                                     bool from_console = false)
{
    // Model and workflow connections are told apart by their class, as the explorer picks
    // their page by it; they have no configuration.
    const bool is_workflow = !is_model && from_console && o.value(QStringLiteral("kind")).toString() == WORKFLOW_KIND;
    DefinedConnectionPtr conn = is_model      ? std::make_shared<ModelsConnection>()
                                : is_workflow ? std::make_shared<WorkflowsConnection>()
                                              : std::make_shared<DefinedConnection>();
    conn->uuid = o.value(QStringLiteral("uuid")).toString();
    conn->name = o.value(QStringLiteral("name")).toString();
    const QJsonValue tree_path = o.value(QStringLiteral("tree_path"));
    if (tree_path.isString() && !tree_path.toString().isEmpty())
        conn->tree_path = tree_path.toString();
    conn->key = o.value(QStringLiteral("key")).toString(
        conn->tree_path ? *conn->tree_path + QLatin1Char('/') + conn->name : conn->name);
    conn->editable = o.value(QStringLiteral("editable")).toBool(true);
    conn->can_write = o.value(QStringLiteral("can_write")).toBool(false);
    conn->ready = true;
    conn->region = region;
    const QJsonObject conf = o.value(QStringLiteral("conn_conf")).toObject();
    if (!conf.isEmpty() && !is_workflow) {
        conn->conn_conf = ConnConfFactory::from_dict(conf.toVariantMap());
        if (conn->conn_conf) {
            ConnSecrets::load(*conn->conn_conf);
            // Secrets saved before the store said whom they belong to: the catalogue's entry says.
            if (!from_console)
                ConnSecrets::record_connection(*conn->conn_conf);
        }
    }
    conn->friendly_desc = friendly_desc_of(*conn);
    return conn;
}

// The whole catalogue document; an absent file is an empty one. Throws IOError naming the
// file when it cannot be read.
QJsonObject read_catalogue()
{
    const QString path = DefinedConnectionProvider::catalogue_path();
    if (!QFile::exists(path))
        return {};
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw IOError(QStringLiteral("Cannot read the connection catalogue ") + path + QStringLiteral(": ") +
                      f.errorString());
    QJsonParseError perr;
    const auto doc = QJsonDocument::fromJson(f.readAll(), &perr);
    if (perr.error != QJsonParseError::NoError || !doc.isObject())
        throw IOError(QStringLiteral("Cannot read the connection catalogue ") + path + QStringLiteral(": ") +
                      (perr.error != QJsonParseError::NoError ? perr.errorString() : QStringLiteral("not a JSON object")));
    return doc.object();
}

// Reads the catalogue for a change. A file that cannot be read is copied aside once and the
// change fails: the damaged file is never written over, so no saved connection is lost.
QJsonObject read_catalogue_for_write()
{
    try {
        return read_catalogue();
    } catch (const IOError &e) {
        const QString path = DefinedConnectionProvider::catalogue_path();
        const QFileInfo info(path);
        QFile damaged(path);
        const QByteArray bytes = damaged.open(QIODevice::ReadOnly) ? damaged.readAll() : QByteArray();
        // One copy per damaged content: a retried save does not pile up copies.
        QString aside;
        for (const QString &name : QDir(info.absolutePath()).entryList({info.fileName() + QStringLiteral(".damaged-*")}, QDir::Files)) {
            QFile f(info.absolutePath() + QLatin1Char('/') + name);
            if (f.open(QIODevice::ReadOnly) && f.readAll() == bytes)
                aside = f.fileName();
        }
        if (aside.isEmpty()) {
            const QString candidate =
                path + QStringLiteral(".damaged-") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
            if (QFile::copy(path, candidate)) {
                QFile::setPermissions(candidate, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
                aside = candidate;
            }
        }
        const bool copied = !aside.isEmpty();
        throw IOError(e.message() + (copied ? QStringLiteral("; nothing was saved, a copy is kept as ") + aside
                                            : QStringLiteral("; nothing was saved")));
    }
}

void write_catalogue(const QJsonObject &doc)
{
    const QString path = DefinedConnectionProvider::catalogue_path();
    make_folder(QFileInfo(path).absolutePath());
    write_file_atomically(path, QJsonDocument(doc).toJson(QJsonDocument::Indented), true);
}

QJsonArray region_entries(const QJsonObject &doc, const QString &key)
{
    return doc.value(QStringLiteral("regions")).toObject().value(key).toArray();
}

void set_region_entries(QJsonObject &doc, const QString &key, const QJsonArray &entries)
{
    QJsonObject regions = doc.value(QStringLiteral("regions")).toObject();
    regions.insert(key, entries);
    doc.insert(QStringLiteral("regions"), regions);
}

int index_of(const QJsonArray &entries, const QString &uuid)
{
    for (int i = 0; i < entries.size(); ++i)
        if (entries[i].toObject().value(QStringLiteral("uuid")).toString() == uuid)
            return i;
    return -1;
}

const K8sRegion *k8s_of(const CloudRegionPtr &region) { return dynamic_cast<const K8sRegion *>(region.get()); }

bool uses_catalogue_file(const CloudRegionPtr &region)
{
    return region && (region->is_local_container() || region->is_aws());
}

QString region_text(const CloudRegionPtr &region) { return region ? region->name : QStringLiteral("None"); }

} // namespace

QString DefinedConnectionProvider::catalogue_path()
{
    return QDir(CoreDef::CONFIG_DIR()).filePath(QStringLiteral("defined_connections.json"));
}

QList<DefinedConnectionPtr> DefinedConnectionProvider::get_conn_list(DefinedConnectionType type) const
{
    QList<DefinedConnectionPtr> out;
    if (!region)
        return out;
    const K8sRegion *k8s = k8s_of(region);
    if (k8s && type != DefinedConnectionType::WN_FILE) {
        const auto [entries, result] = K8sConsoleClient(*k8s).list_defined_connections(kind_name(type));
        if (!result.success)
            throw ConnectionError(result.msg.value_or(QString()) +
                                  (result.details ? QStringLiteral(": ") + *result.details : QString()));
        for (const auto &v : entries)
            if (v.isObject())
                out.append(conn_from_entry(v.toObject(), region, type == DefinedConnectionType::MODEL, true));
        return out;
    }
    if (!k8s && !region->is_local_container() && !region->is_aws())
        return out;
    switch (type) {
    case DefinedConnectionType::WN_FILE: {
        // One entry per worker the Cloud Worker manager lists, Kubernetes workers as the local one.
        if (!k8s && !region->is_local_container())
            return out;
        const auto nodes = cloud_manager_glbl().get_node_list(region);
        if (!nodes)
            return out;
        for (const auto &node : *nodes) {
            auto conn = std::make_shared<NodeFileConnection>();
            // The page writes the chosen path into it.
            conn->conn_conf = std::make_shared<NodeFileConnConf>();
            conn->uuid = QStringLiteral("wn-files-") + node->instance_id;
            conn->name = node->name.isEmpty() ? node->instance_id : node->name;
            conn->key = conn->name;
            conn->friendly_desc = conn->name;
            conn->region = region;
            conn->ready = node->ready;
            conn->node_instance_id = node->instance_id;
            out.append(conn);
        }
        return out;
    }
    case DefinedConnectionType::DATA_CONNECTION: {
        QJsonObject doc;
        {
            QMutexLocker lock(&catalogue_lock());
            doc = read_catalogue();
        }
        for (const auto &v : region_entries(doc, region->hash_key()))
            out.append(conn_from_entry(v.toObject(), region));
        return out;
    }
    case DefinedConnectionType::MODEL:
        return out;
    }
    return out;
}

std::pair<QString, OPResult> DefinedConnectionProvider::create(const QString &name, const ConnConfPtr &conn_conf,
                                                               const std::optional<QString> &tree_path,
                                                               bool can_write) const
{
    if (!conn_conf)
        return {QString(), OPResult::fail(QStringLiteral("A connection configuration is required"))};
    if (const K8sRegion *k8s = k8s_of(region)) {
        // The console names the connection; its secrets are stored under that name after.
        const QString ref = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const ConnConfPtr stored = store_secrets(conn_conf, ref);
        auto [uuid, result] = K8sConsoleClient(*k8s).create_defined_connection(entry_for({}, name, stored, tree_path, can_write));
        if (!result.success)
            ConnSecrets::remove(*stored);
        return {uuid, result};
    }
    if (!uses_catalogue_file(region))
        return {QString(), OPResult::fail(QStringLiteral("Saved connections are not available in region ") +
                                          region_text(region))};
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QMutexLocker lock(&catalogue_lock());
    QJsonObject doc = read_catalogue_for_write();
    const ConnConfPtr stored = store_secrets(conn_conf, uuid);
    QJsonArray entries = region_entries(doc, region->hash_key());
    entries.append(entry_for(uuid, name, stored, tree_path, can_write));
    set_region_entries(doc, region->hash_key(), entries);
    try {
        write_catalogue(doc);
    } catch (...) {
        ConnSecrets::remove(*stored);
        throw;
    }
    return {uuid, OPResult::ok()};
}

std::pair<DefinedConnectionPtr, OPResult> DefinedConnectionProvider::get_conn(const QString &conn_uuid) const
{
    if (const K8sRegion *k8s = k8s_of(region)) {
        const auto [entry, result] = K8sConsoleClient(*k8s).get_defined_connection(conn_uuid);
        if (!result.success || !entry)
            return {nullptr, result};
        return {conn_from_entry(*entry, region, false, true), result};
    }
    if (!uses_catalogue_file(region))
        return {nullptr, OPResult::fail(QStringLiteral("Saved connections are not available in region ") +
                                        region_text(region))};
    QJsonObject doc;
    {
        QMutexLocker lock(&catalogue_lock());
        doc = read_catalogue();
    }
    const QJsonArray entries = region_entries(doc, region->hash_key());
    const int i = index_of(entries, conn_uuid);
    if (i < 0)
        return {nullptr, OPResult::ok()}; // none with that uuid
    return {conn_from_entry(entries[i].toObject(), region), OPResult::ok()};
}

OPResult DefinedConnectionProvider::update(const QString &conn_uuid, const QString &name, const ConnConfPtr &conn_conf,
                                           const std::optional<QString> &tree_path, bool can_write) const
{
    if (!conn_conf)
        return OPResult::fail(QStringLiteral("A connection configuration is required"));
    if (const K8sRegion *k8s = k8s_of(region)) {
        const ConnConfPtr stored = store_secrets(conn_conf, conn_uuid);
        return K8sConsoleClient(*k8s).update_defined_connection(conn_uuid, entry_for({}, name, stored, tree_path, can_write));
    }
    if (!uses_catalogue_file(region))
        return OPResult::fail(QStringLiteral("Saved connections are not available in region ") + region_text(region));
    QMutexLocker lock(&catalogue_lock());
    QJsonObject doc = read_catalogue_for_write();
    QJsonArray entries = region_entries(doc, region->hash_key());
    const int i = index_of(entries, conn_uuid);
    if (i < 0)
        return OPResult::fail(QStringLiteral("No saved connection with uuid ") + conn_uuid);
    const ConnConfPtr stored = store_secrets(conn_conf, conn_uuid);
    entries[i] = entry_for(conn_uuid, name, stored, tree_path, can_write);
    set_region_entries(doc, region->hash_key(), entries);
    write_catalogue(doc);
    return OPResult::ok();
}

OPResult DefinedConnectionProvider::delete_conn(const QString &conn_uuid) const
{
    if (const K8sRegion *k8s = k8s_of(region)) {
        // The secrets go only once the console has let the connection go.
        const auto [entry, got] = K8sConsoleClient(*k8s).get_defined_connection(conn_uuid);
        OPResult result = K8sConsoleClient(*k8s).delete_defined_connection(conn_uuid);
        if (result.success && got.success && entry)
            if (const auto conn = conn_from_entry(*entry, region); conn->conn_conf)
                ConnSecrets::remove(*conn->conn_conf);
        return result;
    }
    if (!uses_catalogue_file(region))
        return OPResult::fail(QStringLiteral("Saved connections are not available in region ") + region_text(region));
    QMutexLocker lock(&catalogue_lock());
    QJsonObject doc = read_catalogue_for_write();
    QJsonArray entries = region_entries(doc, region->hash_key());
    const int i = index_of(entries, conn_uuid);
    if (i < 0)
        return OPResult::fail(QStringLiteral("No saved connection with uuid ") + conn_uuid);
    const QJsonObject conf = entries[i].toObject().value(QStringLiteral("conn_conf")).toObject();
    entries.removeAt(i);
    set_region_entries(doc, region->hash_key(), entries);
    write_catalogue(doc);
    if (!conf.isEmpty())
        if (const auto c = ConnConfFactory::from_dict(conf.toVariantMap()))
            ConnSecrets::remove(*c);
    return OPResult::ok();
}

DefinedConnectionProviderPtr DefinedConnectionProviderFactory::get_defined_conn_provider(const CloudRegionPtr &region)
{
    return std::make_shared<DefinedConnectionProvider>(region);
}

} // namespace velmoracore
