#pragma once

#include "core/base/records_fwd.h"
#include "core/conn/defined_connection.h"

#include <QList>
#include <QString>

#include <memory>

namespace velmoracore {

enum class DefinedConnectionType { DATA_CONNECTION, WN_FILE, MODEL };

// The saved connections of one region, by kind. Blocking reads: call from a task.
class DefinedConnectionProvider {
public:
    explicit DefinedConnectionProvider(CloudRegionPtr region) : region(std::move(region)) {}
    virtual ~DefinedConnectionProvider() = default;

    CloudRegionPtr region;

    // Throws IOError naming the catalogue when it cannot be read.
    virtual QList<DefinedConnectionPtr> get_conn_list(DefinedConnectionType type) const;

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
