/*
 * Lists, creates and deletes storage entries in background tasks and passes the listings to the
 * tree widget. A request checks that there is a node and a tree, creates its task and gives it to
 * thread_manager with a callback that reads the outcome. A successful creation or deletion starts
 * a new listing, so the tree shows what the storage reports and not a local edit. A task that
 * cannot be started is logged and shown as an alert, while one that ran and failed is reported
 * through the notifier.
 */
#include "explorer/source_hierarchy_browsing/api_based_tree_nav_widget_mgr.h"

#include "app/alerts/msg_box.h"
#include "app/notifier/notifier.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/log_manager.h"
#include "core/data/conn_secrets.h"

#include <QPointer>
#include <QTimer>

namespace velmora {

namespace {
const QString READ_FAILED = QStringLiteral("Could not read tree elements. Please check the app log for more info if the problem persists.");
}

ApiBasedTreeNavWidgetMgr::ApiBasedTreeNavWidgetMgr(velmoracore::ConnConfPtr conn_conf, Exp2TreeNavWidget *tree_nav_widget,
                                                   std::shared_ptr<velmoracore::WebsClientManager> webs_client_mgr)
    : TreeNavWidgetMgr(std::move(conn_conf), tree_nav_widget), webs_client_mgr(std::move(webs_client_mgr)),
      notifier(notifier_glbl()), fleet_control(CloudAppManagerFactory::get_singleton())
{
}

void ApiBasedTreeNavWidgetMgr::_setup()
{
    TreeNavWidgetMgr::_setup();
    // Listing from here and not from the constructor lets the virtual get_default_prefix reach the
    // subclass; during base construction the S3 override would not be called yet.
    _initialize();
}

bool ApiBasedTreeNavWidgetMgr::has_node() const { return webs_client_mgr && webs_client_mgr->node; }

void ApiBasedTreeNavWidgetMgr::_initialize() { _start_get_tree_view_elements_thread(); }

void ApiBasedTreeNavWidgetMgr::_register_widget_events()
{
    _connect_load_elements([this](const QString &prefix, const QString &uuid) { _on_load_elements(prefix, uuid); });
}

// Without an element uuid the result replaces the whole tree, starting at the default prefix if
// there is one.
void ApiBasedTreeNavWidgetMgr::refresh() { _start_get_tree_view_elements_thread(); }

void ApiBasedTreeNavWidgetMgr::_on_load_elements(const QString &prefix, const QString &element_uuid)
{
    // The uuid travels with the task, so that the result can be bound under the folder that asked
    // for it.
    _start_get_tree_view_elements_thread(prefix, element_uuid);
}

void ApiBasedTreeNavWidgetMgr::_start_get_tree_view_elements_thread(QString prefix, const std::optional<QString> &element_uuid)
{
    if (!has_node() || !tree_nav_widget)
        return;
    // Without its saved secret the listing could only fail: say what is missing instead, once
    // the page is on display with its Edit Conn (the tree is first listed while it is built).
    if (const QString missing = conn_conf ? velmoracore::ConnSecrets::missing_text(*conn_conf) : QString(); !missing.isEmpty()) {
        // No task will run to report completion, so it is reported here for a page that waits on
        // it.
        tree_nav_widget->events->on_load_completed();
        QPointer<Exp2TreeNavWidget> tree = tree_nav_widget;
        // A zero delay puts the message off until control is back in the event loop. With the tree
        // as context, Qt drops the call if the tree is destroyed first.
        QTimer::singleShot(0, tree, [tree, missing] {
            if (!tree)
                return;
            MsgBox box(tree);
            box.error(missing, {.user_error = true});
        });
        return;
    }
    // An empty prefix means the starting place: with a default of "in/" the listing reads "in/",
    // while a given "in/a/" is kept as it is.
    if (prefix.isEmpty()) {
        if (const auto dp = get_default_prefix())
            prefix = *dp;
    }
    try {
        auto *task = new GetNavigateTreeViewElementsThread(tree_nav_widget, webs_client_mgr, conn_conf, prefix, element_uuid);
        // The callback receives the base type; the downcast holds because it is registered for the
        // task created just above.
        thread_manager.start_thread(task, [this](VMRThread *t) {
            _on_api_get_tree_view_elements(static_cast<GetNavigateTreeViewElementsThread *>(t));
        });
        // Reached once the task has been handed over without an exception, so a failed start is
        // not counted.
        ++listings_started;
        notifier.show_status_bar(READING_FILES_LINE);
    } catch (...) {
        const QString text = QStringLiteral("Exception occurred while getting object storage meta. prefix: ") + prefix +
                             QStringLiteral(" element_uuid: ") + element_uuid.value_or(QStringLiteral("None"));
        logger.error(text, true);
        alerts.error(text, {.exc_info = true});
    }
}

void ApiBasedTreeNavWidgetMgr::_listing_failed(const QString &log_text)
{
    logger.warning(log_text);
    notifier.show_status_bar(READ_FAILED);
    if (tree_nav_widget)
        tree_nav_widget->events->on_load_completed();
}

void ApiBasedTreeNavWidgetMgr::_on_api_get_tree_view_elements(GetNavigateTreeViewElementsThread *task)
{
    // Ended before the outcome is looked at, so the reading line goes away on success and failure
    // alike.
    notifier.end_status_bar(READING_FILES_LINE);
    const auto &response = task->response;
    if (!response || !response->op_result.success) {
        // With no response at all, the reason is taken from the task's own result. The list of
        // messages comes first, and the single msg is used when that list is empty.
        const velmoracore::OPResult &r = response ? response->op_result : task->op_result;
        QStringList msgs = r.msgs;
        if (msgs.isEmpty() && r.msg)
            msgs << *r.msg;
        _listing_failed(QStringLiteral("get_tree_view_elements error ") + msgs.join(QStringLiteral("; ")));
        return;
    }
    if (!tree_nav_widget)
        return;
    // Without a uuid this replaces the whole listing; with one it fills that folder, or is dropped
    // when the folder is no longer in the tree.
    tree_nav_widget->bind_elements(_convert_to_tree_element_list(response->meta_list), task->element_uuid);
    // Taken from the task and not from this manager's member, so the refreshed stats belong to the
    // node manager the listing ran with.
    if (const auto node = task->webs_client_mgr ? task->webs_client_mgr->node : nullptr)
        fleet_control.refresh_node_system_stat(node);
}

void ApiBasedTreeNavWidgetMgr::_create_new_folder(const QString &path, const QString &root_path,
                                                  const std::optional<QString> &root_element_uuid)
{
    _start_create_new_folder_thread(path, root_path, root_element_uuid);
}

void ApiBasedTreeNavWidgetMgr::_start_create_new_folder_thread(const QString &path, const QString &root_path,
                                                               const std::optional<QString> &root_element_uuid)
{
    if (!has_node() || !tree_nav_widget)
        return;
    try {
        auto *task = new CloudCreateFolderThread(tree_nav_widget, conn_conf, path, root_path, webs_client_mgr, root_element_uuid);
        thread_manager.start_thread(task, [this](VMRThread *t) {
            _create_new_folder_thread_finished(static_cast<CloudCreateFolderThread *>(t));
        });
    } catch (...) {
        const QString text = QStringLiteral("Exception occurred while creating new folder : ") + path;
        logger.error(text, true);
        alerts.error(text, {.exc_info = true});
    }
}

void ApiBasedTreeNavWidgetMgr::_create_new_folder_thread_finished(CloudCreateFolderThread *task)
{
    if (task->success()) {
        // Lists the parent folder again under its uuid, which brings in the new folder; without a
        // uuid, the listing of root_path becomes the whole tree.
        _start_get_tree_view_elements_thread(task->root_path, task->root_element_uuid);
        return;
    }
    notifier.show_status_bar(QStringLiteral("Could not create new folder. Please view application logs for more info"));
    logger.error(QStringLiteral("Error creating folder: ") + task->op_result.msg.value_or(QString()) + QLatin1Char('\n') +
                 task->op_result.details.value_or(QString()));
}

void ApiBasedTreeNavWidgetMgr::_on_delete_accepted(const QString &key, bool is_folder)
{
    // CloudTreeNavWidgetMgr answers false here, so for an S3 connection an accepted deletion ends
    // without a task.
    if (!_delete_key_allowed())
        return;
    _start_delete_key_thread(key, is_folder);
}

void ApiBasedTreeNavWidgetMgr::_start_delete_key_thread(const QString &key, bool is_folder)
{
    if (!has_node() || !tree_nav_widget)
        return;
    try {
        auto *task = new DeleteKeyThread(tree_nav_widget, conn_conf, key, is_folder, webs_client_mgr);
        thread_manager.start_thread(task, [this](VMRThread *t) { _delete_key_thread_finished(static_cast<DeleteKeyThread *>(t)); });
    } catch (...) {
        const QString text = QStringLiteral("Exception occurred deleting key : ") + key;
        logger.error(text, true);
        alerts.error(text, {.exc_info = true});
    }
}

void ApiBasedTreeNavWidgetMgr::_delete_key_thread_finished(DeleteKeyThread *thread)
{
    if (thread->success()) {
        // The whole tree is listed anew, not just the folder that held the key; bind_elements
        // opens again the folders that were open.
        refresh();
        return;
    }
    notifier.notify_thread_result(thread, {.intro_msg = QStringLiteral("Could not delete item. Please view logs for more info")});
}

std::optional<QString> CloudTreeNavWidgetMgr::get_default_prefix() const
{
    // The cast gives null for a connection of another kind, and the listing then keeps its empty
    // prefix.
    if (const auto s3 = std::dynamic_pointer_cast<velmoracore::S3ConnConf>(conn_conf))
        return s3->default_prefix;
    return std::nullopt;
}

} // namespace velmora
