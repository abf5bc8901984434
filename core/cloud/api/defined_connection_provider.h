#pragma once

#include "core/base/op_result.h"
#include "core/base/records_fwd.h"
#include "core/conn/defined_connection.h"

#include <QList>
#include <QString>

#include <memory>
#include <optional>
#include <utility>

namespace velmoracore {

enum class DefinedConnectionType { DATA_CONNECTION, WN_FILE, MODEL };

// The saved connections of one region, by kind. Blocking: call from a task. Safe to use from
// several task threads at once.
//
// The local container and AWS regions keep their saved data connections in the per-user
// catalogue file (catalogue_path(): {"regions": {<region hash key>: [<entry>, ...]}}, written
// atomically and owner-only); a Kubernetes region keeps them at its console (K8sConsoleClient).
// Either way the secrets of a configuration (S3 secret key and session token, database
// passwords) stay in the desktop's secret store under the connection's uuid (ConnSecrets):
// what is stored is the configuration's dictionary form, which holds no secret.
class DefinedConnectionProvider {
public:
    explicit DefinedConnectionProvider(CloudRegionPtr region) : region(std::move(region)) {}
    virtual ~DefinedConnectionProvider() = default;

    CloudRegionPtr region;

    // Throws IOError naming the catalogue when it cannot be read, ConnectionError when the
    // console refuses the listing.
    virtual QList<DefinedConnectionPtr> get_conn_list(DefinedConnectionType type) const;

    // The new connection's uuid (empty on failure) and the outcome.
    virtual std::pair<QString, OPResult> create(const QString &name, const ConnConfPtr &conn_conf,
                                                const std::optional<QString> &tree_path = std::nullopt,
                                                bool can_write = true) const;
    // The saved connection with its secrets (null when there is none) and the outcome.
    virtual std::pair<DefinedConnectionPtr, OPResult> get_conn(const QString &conn_uuid) const;
    virtual OPResult update(const QString &conn_uuid, const QString &name, const ConnConfPtr &conn_conf,
                            const std::optional<QString> &tree_path = std::nullopt, bool can_write = true) const;
    virtual OPResult delete_conn(const QString &conn_uuid) const;

    // The per-user catalogue of saved data connections (secrets are never stored in it).
    static QString catalogue_path();
};
using DefinedConnectionProviderPtr = std::shared_ptr<DefinedConnectionProvider>;

class DefinedConnectionProviderFactory {
public:
    DefinedConnectionProviderFactory() = delete;
    static DefinedConnectionProviderPtr get_defined_conn_provider(const CloudRegionPtr &region);
};

} // namespace velmoracore
