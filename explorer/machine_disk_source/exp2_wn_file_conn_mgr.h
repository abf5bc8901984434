#pragma once

#include "core/data/conn_conf.h"
#include "explorer/source_link_core/exp2_object_storage_conn_mgr.h"

#include <memory>

namespace velmora {

class AppState;
class Exp2WnFileConnWidget;
class Exp2WorkerNodeMgr;

// The page manager of one Cloud Worker's files. This is its least form: the page, its checks
// and the Cloud Worker bar fixed on the page's worker; the file tree, preview and the other
// pane managers come with the worker files page.
class Exp2WnFileConnMgr : public Exp2ObjectStorageConnMgr {
public:
    // Throws SystemError without a worker and AssertionError when the configuration is not a
    // NodeFileConnConf; nothing is built then.
    Exp2WnFileConnMgr(velmoracore::DefinedConnectionPtr conn, Explore2TaskPtr explore2_task,
                      QWidget *conn_holder_widget, velmoracore::CloudNodePtr node = nullptr);
    ~Exp2WnFileConnMgr() override;

    std::shared_ptr<velmoracore::NodeFileConnConf> preview_conn_conf;
    AppState &runtime_snapshot;
    std::unique_ptr<Exp2WorkerNodeMgr> wn_mgr;

    Exp2WnFileConnWidget *page_widget() const;

    void create_conn_widget() override;
    void on_display() override {}
    void refresh() override {}
    void _un_register_events() override;
    // The worker's home folder.
    std::optional<QString> get_selected_key() override;
    void on_new_folder() override {}
    void on_nav_tree_item_delete_request() override {}

protected:
    void _set_up() override;
};

} // namespace velmora
