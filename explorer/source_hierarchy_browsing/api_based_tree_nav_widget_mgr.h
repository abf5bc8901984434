#pragma once

#include "explorer/source_hierarchy_browsing/tree_nav_threads.h"
#include "explorer/source_hierarchy_browsing/tree_nav_widget_mgr.h"

namespace velmora {

class CloudAppManager;
class Notifier;

// Storage reached only through a Cloud Worker: every listing, folder creation and deletion is
// a background task over the page's client manager; requests are dropped silently while the
// page has no Cloud Worker. Builds its first listing in its second phase of construction.
class ApiBasedTreeNavWidgetMgr : public TreeNavWidgetMgr {
public:
    ApiBasedTreeNavWidgetMgr(velmoracore::ConnConfPtr conn_conf, Exp2TreeNavWidget *tree_nav_widget,
                             std::shared_ptr<velmoracore::WebsClientManager> webs_client_mgr);

    std::shared_ptr<velmoracore::WebsClientManager> webs_client_mgr;
    Notifier &notifier;
    // Throws "Cloud App manager is None" at construction when there is none.
    CloudAppManager &fleet_control;
    static inline const QString READING_FILES_LINE = QStringLiteral("Reading files list from Cloud Worker");

    // Listings started by this manager (tests count them).
    int listings_started = 0;

    void _setup() override;
    bool _delete_key_allowed() const override { return true; }
    void _initialize();
    void _register_widget_events() override;
    void refresh() override;
    void _on_load_elements(const QString &prefix, const QString &element_uuid);
    void _start_get_tree_view_elements_thread(QString prefix = QString(), const std::optional<QString> &element_uuid = std::nullopt);
    void _on_api_get_tree_view_elements(GetNavigateTreeViewElementsThread *get_nav_tree_elements_thread);
    void _create_new_folder(const QString &path, const QString &root_path,
                            const std::optional<QString> &root_element_uuid = std::nullopt) override;
    void _start_create_new_folder_thread(const QString &path, const QString &root_path,
                                         const std::optional<QString> &root_element_uuid = std::nullopt);
    void _create_new_folder_thread_finished(CloudCreateFolderThread *create_folder_thread);
    void _on_delete_accepted(const QString &key, bool is_folder) override;
    void _start_delete_key_thread(const QString &key, bool is_folder);
    void _delete_key_thread_finished(DeleteKeyThread *thread);

private:
    bool has_node() const;
    // A listing that failed: the status text, and the completion a waiting page leaves on.
    void _listing_failed(const QString &log_text);
};

// A Cloud Worker's own files.
class WorkerNodeTreeNavWidgetMgr : public ApiBasedTreeNavWidgetMgr {
public:
    using ApiBasedTreeNavWidgetMgr::ApiBasedTreeNavWidgetMgr;
    bool _delete_key_allowed() const override { return true; }
    bool _relist_on_show() const override { return true; }
};

// An S3 connection read through a Cloud Worker: starts at the connection's default prefix and
// deletes nothing.
class CloudTreeNavWidgetMgr : public ApiBasedTreeNavWidgetMgr {
public:
    using ApiBasedTreeNavWidgetMgr::ApiBasedTreeNavWidgetMgr;
    bool _delete_key_allowed() const override { return false; }
    std::optional<QString> get_default_prefix() const override;
};

} // namespace velmora
