#pragma once

#include "core/base/records_fwd.h"
#include "core/conn/defined_connection.h"
#include "explorer/source_browser_records/explore2_task.h"
#include "explorer/source_link_core/exp2_conn_mgr.h"

class QWidget;

namespace velmora {

// Picks the explorer page of a saved connection and builds its manager. UI thread.
class Exp2ConnMgrFactory {
public:
    Exp2ConnMgrFactory() = delete;

    // A new manager on every call. Throws SystemError "Exp2ConnMgr for type: <kind> is not
    // supported" for a connection no page shows; a page's own refusal passes out unchanged.
    static Exp2ConnMgrPtr create(const velmoracore::DefinedConnectionPtr &conn, QWidget *parent,
                                 const Explore2TaskPtr &explore2_task, const velmoracore::CloudNodePtr &node);
};

} // namespace velmora
