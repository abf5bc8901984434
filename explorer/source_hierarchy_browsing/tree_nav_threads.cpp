#include "explorer/source_hierarchy_browsing/tree_nav_threads.h"

#include "core/base/vmr_error.h"

namespace velmora {

using namespace velmoracore;

namespace {
// S3 keys travel to the worker over its authenticated channel, never into files or logs.
QVariantMap conf_dict(const ConnConfPtr &conf)
{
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
    std::shared_ptr<GetObjectStorageMetaResponse> whole;
    // A level is never cut: every page is asked for and the level is bound once.
    for (;;) {
        if (isInterruptionRequested())
            throw InternalError(QStringLiteral("The listing of %1 was stopped").arg(prefix));
        APIResponsePtr answer = api_manager.get_response(client, request);
        ++pages_requested;
        auto page = std::dynamic_pointer_cast<GetObjectStorageMetaResponse>(answer);
        if (!page || !page->op_result.success) {
            response = page;
            // Kept for the log line of the completion handler.
            op_result = answer ? answer->op_result
                               : OPResult::fail(QStringLiteral("The Cloud Worker gave no answer to the listing of ") + prefix);
            if (op_result.success)
                op_result = OPResult::fail(QStringLiteral("The Cloud Worker answered the listing of %1 with a %2")
                                               .arg(prefix, answer->kind()));
            return;
        }
        if (!whole) {
            whole = page;
        } else {
            whole->meta_list.append(std::move(page->meta_list));
        }
        if (!page->is_truncated || !page->next_token || page->next_token->isEmpty())
            break;
        if (request.starting_token == page->next_token)
            throw InternalError(QStringLiteral("The Cloud Worker repeated a page of %1").arg(prefix));
        request.starting_token = page->next_token;
    }
    whole->is_truncated = false;
    whole->next_token.reset();
    response = whole;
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
    request.delete_sub_keys = delete_sub_keys;
    request.conn_conf = conf_dict(conn_conf);
    op_result = api_manager.get_op_result(client, request);
}

} // namespace velmora
