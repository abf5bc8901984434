/*
 * Each _run first obtains a client; if that fails, its result becomes op_result and no request is
 * sent. Otherwise the request is filled from the task's fields, with the connection turned into a
 * map by conf_dict, and the answer replaces op_result. The listing task goes through the shared
 * API manager and also fills response, while the create and delete tasks each use an API manager
 * of their own and leave just op_result.
 */
#include "explorer/source_hierarchy_browsing/tree_nav_threads.h"

#include "core/base/vmr_error.h"
#include "core/cloud/api/storage_listing.h"

namespace velmora {

using namespace velmoracore;

namespace {
// S3 keys travel to the worker over its authenticated channel, never into files or logs.
QVariantMap conf_dict(const ConnConfPtr &conf)
{
    // An S3 connection has its own map for the worker; other kinds use to_dict. The cast of a null
    // connection gives null, so no connection ends as an empty map.
    if (const auto s3 = std::dynamic_pointer_cast<S3ConnConf>(conf))
        return s3->to_worker_dict();
    return conf ? conf->to_dict() : QVariantMap();
}
} // namespace

GetNavigateTreeViewElementsThread::GetNavigateTreeViewElementsThread(
    QObject *parent, std::shared_ptr<WebsClientManager> webs_client_mgr, ConnConfPtr conn_conf, QString prefix,
    std::optional<QString> element_uuid, const std::optional<QString> &success_msg, const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), webs_client_mgr(std::move(webs_client_mgr)), api_manager(api_manager_glbl()),
      conn_conf(std::move(conn_conf)), prefix(std::move(prefix)), element_uuid(std::move(element_uuid))
{
}

void GetNavigateTreeViewElementsThread::_run()
{
    auto [client, result] = webs_client_mgr->get_webs_client();
    op_result = result;
    if (!op_result.success)
        return;
    GetObjectStorageMetaRequest request;
    request.conn_conf = conf_dict(conn_conf);
    request.prefix = prefix;
    request.max_size = MAX_SIZE;
    request.element_uuid = element_uuid;
    // A level is never cut: every page is asked for (several at once where the worker holds
    // the level) and the level is bound once.
    storage_listing::Level level =
        storage_listing::get_level(api_manager, client, request, [this] { return isInterruptionRequested(); });
    // Copied before the stop check, so the count is kept even for a listing that was interrupted.
    pages_requested = level.pages_requested;
    // Thrown before response is set, so a level stopped halfway, say after 3 of 5 pages, is not
    // taken for a complete one.
    if (level.stopped)
        throw InternalError(QStringLiteral("The listing of %1 was stopped").arg(prefix));
    // Outcome and answer are taken over together, also when a page failed, so a handler must look
    // at op_result before it treats response as the whole level.
    op_result = level.op_result;
    response = std::move(level.response);
}

CloudCreateFolderThread::CloudCreateFolderThread(QObject *parent, ConnConfPtr conn_conf, QString path, QString root_path,
                                                 std::shared_ptr<WebsClientManager> webs_client_mgr,
                                                 std::optional<QString> root_element_uuid,
                                                 const std::optional<QString> &success_msg,
                                                 const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), conn_conf(std::move(conn_conf)), path(std::move(path)),
      root_path(std::move(root_path)), root_element_uuid(std::move(root_element_uuid)),
      webs_client_mgr(std::move(webs_client_mgr))
{
}

void CloudCreateFolderThread::_run()
{
    auto [client, result] = webs_client_mgr->get_webs_client();
    op_result = result;
    // client is used only past this check.
    if (!op_result.success)
        return;
    CreateFolderRequest request;
    request.full_path = path;
    request.conn_conf = conf_dict(conn_conf);
    op_result = api_manager.get_op_result(client, request);
}

DeleteKeyThread::DeleteKeyThread(QObject *parent, ConnConfPtr conn_conf, QString key, bool delete_sub_keys,
                                 std::shared_ptr<WebsClientManager> webs_client_mgr,
                                 const std::optional<QString> &success_msg, const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), conn_conf(std::move(conn_conf)), key(std::move(key)),
      delete_sub_keys(delete_sub_keys), webs_client_mgr(std::move(webs_client_mgr))
{
}

void DeleteKeyThread::_run()
{
    auto [client, result] = webs_client_mgr->get_webs_client();
    op_result = result;
    if (!op_result.success)
        return;
    DeleteKeysRequest request;
    request.keys = QStringList{key};
    // One key is sent; this flag alone decides whether the keys under it go too, so the caller
    // must set it for a folder.
    request.delete_sub_keys = delete_sub_keys;
    request.conn_conf = conf_dict(conn_conf);
    op_result = api_manager.get_op_result(client, request);
}

} // namespace velmora
