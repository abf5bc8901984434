/*
 * Runs the slow parts of the explorer as tasks: tearing down a page, and listing, creating,
 * fetching, updating or deleting saved connections. A constructor only stores the inputs; _run()
 * does the work and leaves its outcome in op_result, plus an output field where there is data to
 * return. Those fields are meant to be read after _run() has ended. The tasks that use a provider
 * obtain it inside their try block, so a failure to get one is reported in the same way as a
 * failed call.
 */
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

// Unlike the other tasks this one catches nothing: an exception from delete_() passes to the
// caller of _run(), and op_result is set to ok only after the teardown has returned.
void DeleteConnMgrThread::_run()
{
    conn_mgr->delete_();
    op_result = velmoracore::OPResult::ok();
}

// The two filters belong to different trees: can_write is used for data connections only and
// allowed_node_instance_ids for WN_FILE only. popup is not used in _run(); it travels with the
// task.
GetDefinedConnListThread::GetDefinedConnListThread(QObject *parent, velmoracore::CloudRegionPtr region_,
                                                   Exp2Tree exp2_tree_type_, bool can_write_,
                                                   std::optional<QStringList> allowed_node_instance_ids_, bool popup_,
                                                   const std::optional<QString> &success_msg,
                                                   const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), region(std::move(region_)), exp2_tree_type(exp2_tree_type_),
      can_write(can_write_), allowed_node_instance_ids(std::move(allowed_node_instance_ids_)), popup(popup_)
{
}

// Picks the connection type from the tree type, asks the region's provider for that list and
// narrows it. The answer is filtered in locals and assigned to conn_list last, so an exception on
// the way leaves conn_list as it was.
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
            // True keeps just the writable connections; false switches the filter off and does not
            // select read-only ones. With one writable and one read-only connection, true gives
            // one and false gives both.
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
            // An absent list and an empty list both mean no restriction, so an empty list keeps
            // everything rather than nothing.
            if (allowed_node_instance_ids && !allowed_node_instance_ids->isEmpty()) {
                QList<velmoracore::DefinedConnectionPtr> kept;
                // A connection bound to no node passes whatever the list holds. With "a" allowed
                // and connections on "a", on "b" and on no node, the first and the last are kept.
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
        // Also reached for a tree type that matches none of the branches: the result is ok and
        // conn_list stays untouched. An empty answer from the provider counts as success too.
        op_result = velmoracore::OPResult::ok();
    } catch (const std::exception &e) {
        // The region may be null here, so its name is read only after a check; otherwise reporting
        // the error would itself crash.
        const QString msg = QStringLiteral("Couldn't get defined connections for region : ") +
                            (region ? region->name : QStringLiteral("None"));
        logger().error(msg + QStringLiteral(": ") + QString::fromUtf8(e.what()), true);
        op_result = velmoracore::OPResult::fail(msg, QString::fromUtf8(e.what()));
    }
}

namespace {
// Gives the error messages a printable name even for a null region, since they are built inside
// catch blocks.
QString region_name(const velmoracore::CloudRegionPtr &region) { return region ? region->name : QStringLiteral("None"); }

// A failed result carrying the error's text in its details, never in the message the user
// sees first (a provider's error may be long).
velmoracore::OPResult failure(const QString &msg, const std::exception &e)
{
    velmoracore::OPResultArgs args;
    args.error = true;
    args.msg = msg;
    args.exc_info = true;
    velmoracore::OPResult r(args);
    r.details = QString::fromUtf8(e.what());
    return r;
}
} // namespace

CreateNewDefinedConnThread::CreateNewDefinedConnThread(QObject *parent, velmoracore::CloudRegionPtr region_,
                                                       QString conn_name_, velmoracore::ConnConfPtr conn_conf_to_create_,
                                                       std::optional<QString> tree_path_, bool can_write_,
                                                       const std::optional<QString> &success_msg,
                                                       const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), region(std::move(region_)), conn_name(std::move(conn_name_)),
      conn_conf_to_create(std::move(conn_conf_to_create_)), tree_path(std::move(tree_path_)), can_write(can_write_)
{
}

// A refusal that the provider returns as a result is stored unchanged; only a thrown
// std::exception is turned into a failure here.
void CreateNewDefinedConnThread::_run()
{
    try {
        const auto provider = velmoracore::DefinedConnectionProviderFactory::get_defined_conn_provider(region);
        auto [uuid, result] = provider->create(conn_name, conn_conf_to_create, tree_path, can_write);
        // An empty uuid becomes nullopt, so a reader tests for presence alone: "" gives no value,
        // while "c1" gives "c1". If create() throws, this line is skipped and the field keeps its
        // earlier value.
        created_conn_uuid = uuid.isEmpty() ? std::nullopt : std::optional<QString>(uuid);
        op_result = result;
    } catch (const std::exception &e) {
        const QString msg = QStringLiteral("Couldn't create connection for region : ") + region_name(region);
        op_result = failure(msg, e);
        logger().error(msg + QStringLiteral(": ") + QString::fromUtf8(e.what()), true);
    }
}

GetEditableDefinedConnThread::GetEditableDefinedConnThread(QObject *parent, velmoracore::CloudRegionPtr region_,
                                                           QString conn_uuid_, const std::optional<QString> &success_msg,
                                                           const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), region(std::move(region_)), conn_uuid(std::move(conn_uuid_))
{
}

// The connection and the result come from the same provider answer, so op_result should be checked
// before conn is used.
void GetEditableDefinedConnThread::_run()
{
    try {
        const auto provider = velmoracore::DefinedConnectionProviderFactory::get_defined_conn_provider(region);
        auto [c, result] = provider->get_conn(conn_uuid);
        conn = c;
        op_result = result;
    } catch (const std::exception &e) {
        // A failed fetch is a failure, not an empty answer: the user sees why.
        const QString msg = QStringLiteral("Couldn't get defined connection for conn_uuid : ") + conn_uuid;
        // Ensures that a failure built here never comes with a connection, even if the exception
        // arose after conn was assigned.
        conn.reset();
        op_result = failure(msg, e);
        logger().error(msg + QStringLiteral(": ") + QString::fromUtf8(e.what()), true);
    }
}

UpdateDefinedConnThread::UpdateDefinedConnThread(QObject *parent, velmoracore::CloudRegionPtr region_, QString conn_uuid_,
                                                 QString conn_name_, velmoracore::ConnConfPtr conn_conf_to_create_,
                                                 std::optional<QString> tree_path_, bool can_write_,
                                                 const std::optional<QString> &success_msg,
                                                 const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), region(std::move(region_)), conn_uuid(std::move(conn_uuid_)),
      conn_name(std::move(conn_name_)), conn_conf_to_create(std::move(conn_conf_to_create_)),
      tree_path(std::move(tree_path_)), can_write(can_write_)
{
}

// The uuid names the connection to change, while name, configuration, tree path and can_write are
// all handed over together. An absent tree_path is passed on as absent, leaving its meaning to the
// provider.
void UpdateDefinedConnThread::_run()
{
    try {
        const auto provider = velmoracore::DefinedConnectionProviderFactory::get_defined_conn_provider(region);
        op_result = provider->update(conn_uuid, conn_name, conn_conf_to_create, tree_path, can_write);
    } catch (const std::exception &e) {
        const QString msg = QStringLiteral("Couldn't update connection for region : ") + region_name(region);
        op_result = failure(msg, e);
        logger().error(msg + QStringLiteral(": ") + QString::fromUtf8(e.what()), true);
    }
}

DeleteDefinedConnThread::DeleteDefinedConnThread(QObject *parent, velmoracore::CloudRegionPtr region_, QString conn_uuid_,
                                                 const std::optional<QString> &success_msg,
                                                 const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), region(std::move(region_)), conn_uuid(std::move(conn_uuid_))
{
}

// The provider's own result becomes the outcome. The error text names the uuid instead of the
// region, so it can be built without touching the region pointer.
void DeleteDefinedConnThread::_run()
{
    try {
        const auto provider = velmoracore::DefinedConnectionProviderFactory::get_defined_conn_provider(region);
        op_result = provider->delete_conn(conn_uuid);
    } catch (const std::exception &e) {
        const QString msg = QStringLiteral("Couldn't delete connection for conn_uuid : ") + conn_uuid;
        op_result = failure(msg, e);
        logger().error(msg + QStringLiteral(": ") + QString::fromUtf8(e.what()), true);
    }
}

} // namespace velmora
