#pragma once

#include "app/job_base/vmr_thread.h"
#include "core/base/records_fwd.h"
#include "core/conn/defined_connection.h"

namespace velmora {

// Waits for a Cloud Worker to open a saved connection through: starts the local worker when
// the connection needs it and it does not run, refreshes the region's workers, then takes the
// one the connection names, or else the region's next ready one.
// node stays null when the refresh failed (its result is kept) or no worker fits.
class GetNextReadyNodeThread : public VMRThread {
    Q_OBJECT
public:
    GetNextReadyNodeThread(QObject *parent, velmoracore::DefinedConnectionPtr defined_conn,
                           const std::optional<QString> &success_msg = std::nullopt,
                           const std::optional<QString> &error_msg = std::nullopt);

    velmoracore::DefinedConnectionPtr defined_conn;
    velmoracore::CloudRegionPtr region;
    velmoracore::CloudNodePtr node;

protected:
    void _run() override;
};

} // namespace velmora
