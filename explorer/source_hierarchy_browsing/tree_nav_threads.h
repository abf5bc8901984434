#pragma once

// The three background tasks of the storage trees reached through a Cloud Worker. Each body
// asks the page's client manager for the worker's client, sends its request and leaves the
// outcome on the task for the completion handler (UI thread).
#include "app/job_base/vmr_thread.h"
#include "core/cloud/api/api_def.h"
#include "core/cloud/api/api_manager.h"
#include "core/data/conn_conf.h"

#include <optional>

namespace velmora {

// Lists the entries directly under one folder. The worker answers in pages of at most
// MAX_SIZE entries; the body follows the continuation token until the level is complete, so
// response holds the whole level.
class GetNavigateTreeViewElementsThread : public VMRThread {
    Q_OBJECT
public:
    static constexpr int MAX_SIZE = 1000;

    GetNavigateTreeViewElementsThread(QObject *parent, std::shared_ptr<velmoracore::WebsClientManager> webs_client_mgr,
                                      velmoracore::ConnConfPtr conn_conf, QString prefix,
                                      std::optional<QString> element_uuid,
                                      const std::optional<QString> &success_msg = std::nullopt,
                                      const std::optional<QString> &error_msg = std::nullopt);

    std::shared_ptr<velmoracore::WebsClientManager> webs_client_mgr;
    velmoracore::APIManager &api_manager;
    velmoracore::ConnConfPtr conn_conf;
    QString prefix;
    std::optional<QString> element_uuid;
    // Null until the worker answered; on a failed page it is that page's answer.
    std::shared_ptr<velmoracore::GetObjectStorageMetaResponse> response;
    // How many requests the body sent (one per page).
    int pages_requested = 0;

protected:
    void _run() override;
};

// Creates one folder (an empty key ending in "/" on S3).
class CloudCreateFolderThread : public VMRThread {
    Q_OBJECT
public:
    CloudCreateFolderThread(QObject *parent, velmoracore::ConnConfPtr conn_conf, QString path, QString root_path,
                            std::shared_ptr<velmoracore::WebsClientManager> webs_client_mgr,
                            std::optional<QString> root_element_uuid = std::nullopt,
                            const std::optional<QString> &success_msg = std::nullopt,
                            const std::optional<QString> &error_msg = std::nullopt);

    velmoracore::ConnConfPtr conn_conf;
    QString path;
    QString root_path;
    std::optional<QString> root_element_uuid;
    std::shared_ptr<velmoracore::WebsClientManager> webs_client_mgr;
    velmoracore::APIManager api_manager;

protected:
    void _run() override;
};

// Deletes one file, or one folder with everything under it.
class DeleteKeyThread : public VMRThread {
    Q_OBJECT
public:
    DeleteKeyThread(QObject *parent, velmoracore::ConnConfPtr conn_conf, QString key, bool delete_sub_keys,
                    std::shared_ptr<velmoracore::WebsClientManager> webs_client_mgr,
                    const std::optional<QString> &success_msg = std::nullopt,
                    const std::optional<QString> &error_msg = std::nullopt);

    velmoracore::ConnConfPtr conn_conf;
    QString key;
    bool delete_sub_keys = false;
    std::shared_ptr<velmoracore::WebsClientManager> webs_client_mgr;
    velmoracore::APIManager api_manager;

protected:
    void _run() override;
};

} // namespace velmora
