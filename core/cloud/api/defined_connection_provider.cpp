#include "core/cloud/api/defined_connection_provider.h"

#include "core/base/core_def.h"
#include "core/base/vmr_error.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/cloud/cloud_node.h"
#include "core/data/conn_conf.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace velmoracore {

QString DefinedConnectionProvider::catalogue_path()
{
    return QDir(CoreDef::CONFIG_DIR()).filePath(QStringLiteral("defined_connections.json"));
}

static QList<DefinedConnectionPtr> read_data_connections(const CloudRegionPtr &region)
{
    const QString path = DefinedConnectionProvider::catalogue_path();
    QList<DefinedConnectionPtr> out;
    if (!QFile::exists(path))
        return out;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw IOError(QStringLiteral("Cannot read the connection catalogue ") + path + QStringLiteral(": ") +
                      f.errorString());
    QJsonParseError perr;
    const auto doc = QJsonDocument::fromJson(f.readAll(), &perr);
    if (perr.error != QJsonParseError::NoError || !doc.isObject())
        throw IOError(QStringLiteral("Cannot read the connection catalogue ") + path + QStringLiteral(": ") +
                      perr.errorString());
    const auto list = doc.object().value(QStringLiteral("regions")).toObject().value(region->hash_key()).toArray();
    for (const auto &v : list) {
        const auto o = v.toObject();
        auto conn = std::make_shared<DefinedConnection>();
        conn->uuid = o.value(QStringLiteral("uuid")).toString();
        conn->name = o.value(QStringLiteral("name")).toString();
        conn->key = o.value(QStringLiteral("key")).toString(conn->name);
        conn->editable = o.value(QStringLiteral("editable")).toBool(true);
        conn->can_write = o.value(QStringLiteral("can_write")).toBool(false);
        conn->ready = true;
        conn->region = region;
        conn->conn_conf = ConnConfFactory::from_dict(o.value(QStringLiteral("conn_conf")).toObject().toVariantMap());
        out.append(conn);
    }
    return out;
}

QList<DefinedConnectionPtr> DefinedConnectionProvider::get_conn_list(DefinedConnectionType type) const
{
    QList<DefinedConnectionPtr> out;
    if (!region || !region->is_local_container())
        return out; // other regions' providers come with their saved-connection services
    switch (type) {
    case DefinedConnectionType::WN_FILE: {
        const auto nodes = cloud_manager_glbl().get_node_list(region);
        if (!nodes)
            return out;
        for (const auto &node : *nodes) {
            auto conn = std::make_shared<NodeFileConnection>();
            conn->uuid = QStringLiteral("wn-files-") + node->instance_id;
            conn->name = node->name.isEmpty() ? node->instance_id : node->name;
            conn->key = conn->name;
            conn->region = region;
            conn->ready = node->ready;
            conn->node_instance_id = node->instance_id;
            // The worker files page opens on a configuration of its own kind.
            conn->conn_conf = std::make_shared<NodeFileConnConf>();
            out.append(conn);
        }
        return out;
    }
    case DefinedConnectionType::DATA_CONNECTION:
        return read_data_connections(region);
    case DefinedConnectionType::MODEL:
        return out;
    }
    return out;
}

DefinedConnectionProviderPtr DefinedConnectionProviderFactory::get_defined_conn_provider(const CloudRegionPtr &region)
{
    return std::make_shared<DefinedConnectionProvider>(region);
}

} // namespace velmoracore
