#pragma once

#include "core/data/conn_conf.h"
#include "explorer/source_link_core/exp2_object_storage_conn_mgr.h"

#include <memory>

namespace velmora {

class Exp2S3ConnWidget;
class Exp2WorkerNodeMgr;

// The page manager of an S3 connection, read through a Cloud Worker. This is its least form:
// the page and the Cloud Worker bar of the connection's region; the key tree, preview and
// the other pane managers, and the switch between workers, come with the S3 page.
class Exp2S3ConnMgr : public Exp2ObjectStorageConnMgr {
public:
    Exp2S3ConnMgr(velmoracore::DefinedConnectionPtr conn, Explore2TaskPtr explore2_task, QWidget *conn_holder_widget,
                  velmoracore::CloudNodePtr node = nullptr);
    ~Exp2S3ConnMgr() override;

    // The configuration as the S3 kind (null for another kind: it is not checked).
    std::shared_ptr<velmoracore::S3ConnConf> s3_conn_conf;
    std::shared_ptr<velmoracore::S3ConnConf> preview_conn_conf;
    std::unique_ptr<Exp2WorkerNodeMgr> wn_mgr;

    Exp2S3ConnWidget *page_widget() const;

    void create_conn_widget() override;
    void on_display() override {}
    void refresh() override {}
    void _un_register_events() override;
    std::optional<QString> get_selected_key() override { return QString(); }
    void on_new_folder() override {}
    // Deleting is not offered for S3.
    void on_nav_tree_item_delete_request() override;

protected:
    void _set_up() override;
};

} // namespace velmora
