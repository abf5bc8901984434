#include "explorer/source_browser_hub/source_browser_threads.h"

#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/cloud/api/defined_connection_provider.h"

namespace velmora {

DeleteConnMgrThread::DeleteConnMgrThread(QObject *parent, Exp2ConnMgrPtr conn_mgr_, const std::optional<QString> &success_msg,
                                         const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), conn_mgr(std::move(conn_mgr_))
{
}

void DeleteConnMgrThread::_run()
{
    conn_mgr->delete_();
    op_result = velmoracore::OPResult::ok();
}

GetDefinedConnListThread::GetDefinedConnListThread(QObject *parent, velmoracore::CloudRegionPtr region_,
                                                   Exp2Tree exp2_tree_type_, bool can_write_,
                                                   std::optional<QStringList> allowed_node_instance_ids_, bool popup_,
                                                   const std::optional<QString> &success_msg,
                                                   const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), region(std::move(region_)), exp2_tree_type(exp2_tree_type_),
      can_write(can_write_), allowed_node_instance_ids(std::move(allowed_node_instance_ids_)), popup(popup_)
{
}

void GetDefinedConnListThread::_run()
{
    using velmoracore::DefinedConnectionType;
    try {
        const bool is_data = exp2_tree_type == Exp2Tree::DATA_CONNECTION;
        const bool is_wn = exp2_tree_type == Exp2Tree::WN_FILE;
        const bool is_model = exp2_tree_type == Exp2Tree::MODEL;
        const auto provider = velmoracore::DefinedConnectionProviderFactory::get_defined_conn_provider(region);
        if (is_data) {
            const auto answer = provider->get_conn_list(DefinedConnectionType::DATA_CONNECTION);
            if (can_write) {
                QList<velmoracore::DefinedConnectionPtr> writable;
                for (const auto &c : answer)
                    if (c->can_write)
                        writable.append(c);
                conn_list = writable;
            } else {
                conn_list = answer;
            }
        } else if (is_wn) {
            const auto answer = provider->get_conn_list(DefinedConnectionType::WN_FILE);
            if (allowed_node_instance_ids && !allowed_node_instance_ids->isEmpty()) {
                QList<velmoracore::DefinedConnectionPtr> kept;
                for (const auto &c : answer)
                    if (!c->node_instance_id || allowed_node_instance_ids->contains(*c->node_instance_id))
                        kept.append(c);
                conn_list = kept;
            } else {
                conn_list = answer;
            }
        } else if (is_model) {
            conn_list = provider->get_conn_list(DefinedConnectionType::MODEL);
        }
        op_result = velmoracore::OPResult::ok();
    } catch (const std::exception &e) {
        const QString msg = QStringLiteral("Couldn't get defined connections for region : ") +
                            (region ? region->name : QStringLiteral("None"));
        logger().error(msg + QStringLiteral(": ") + QString::fromUtf8(e.what()), true);
        op_result = velmoracore::OPResult::fail(msg, QString::fromUtf8(e.what()));
    }
}

} // namespace velmora
