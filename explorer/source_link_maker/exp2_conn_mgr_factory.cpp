/*
 * Chooses a page manager by testing the connection's run-time class first and the type of its
 * configuration second. The first match wins, so the order of the tests is the precedence. Only
 * the worker file, S3 and relational managers are given the node.
 */
#include "explorer/source_link_maker/exp2_conn_mgr_factory.h"

#include "core/base/core_conf.h"
#include "core/base/vmr_error.h"
#include "core/data/conn_conf.h"
#include "explorer/bucket_source/exp2_s3_conn_mgr.h"
#include "explorer/disk_source/exp2_local_file_conn_mgr.h"
#include "explorer/estimator_source/exp2_models_conn_mgr.h"
#include "explorer/machine_disk_source/exp2_wn_file_conn_mgr.h"
#include "explorer/site_source/exp2_web_page_conn_mgr.h"
#include "explorer/sql_source/exp2_relational_conn_mgr.h"

namespace velmora {

using namespace velmoracore;

Exp2ConnMgrPtr Exp2ConnMgrFactory::create(const DefinedConnectionPtr &conn, QWidget *parent,
                                          const Explore2TaskPtr &explore2_task, const CloudNodePtr &node)
{
    // This has to come first, since the tests below dereference conn.
    if (!conn)
        throw ValueError(QStringLiteral("No saved connection given to the explorer"));
    // The connection's own kind first, whatever its configuration holds.
    if (dynamic_cast<const ModelsConnection *>(conn.get()))
        return Exp2ConnMgr::make<Exp2ModelsConnMgr>(conn, explore2_task, parent);
    if (dynamic_cast<const WorkflowsConnection *>(conn.get()))
        return Exp2ConnMgr::make<Exp2WebPageConnMgr>(conn, QString(core_conf_glbl().general__website_url),
                                                     explore2_task, parent);
    if (dynamic_cast<const LocalFileConnection *>(conn.get()))
        return Exp2ConnMgr::make<Exp2LocalFileConnMgr>(conn, explore2_task, parent);
    if (dynamic_cast<const NodeFileConnection *>(conn.get()))
        return Exp2ConnMgr::make<Exp2WnFileConnMgr>(conn, explore2_task, parent, node);
    // Reached only when no connection class matched: a ModelsConnection that carried an S3ConnConf
    // would already have got the models page. The configuration may be null, hence the check
    // before each use.
    const ConnConfPtr &conf = conn->conn_conf;
    if (conf && dynamic_cast<const S3ConnConf *>(conf.get()))
        return Exp2ConnMgr::make<Exp2S3ConnMgr>(conn, explore2_task, parent, node);
    if (conf && is_relational(conf->conn_type))
        return Exp2ConnMgr::make<Exp2RelationalConnMgr>(conn, explore2_task, parent, node);
    // The message names the configuration's type, or "None" when the connection has no
    // configuration.
    throw SystemError(QStringLiteral("Exp2ConnMgr for type: ") +
                      (conf ? to_string(conf->conn_type) : QStringLiteral("None")) + QStringLiteral(" is not supported"));
}

} // namespace velmora
