#pragma once

#include "core/data/conn_conf.h"
#include "explorer/source_link_core/exp2_object_storage_conn_mgr.h"

namespace velmora {

class Exp2LocalFileConnWidget;

// The page manager of the local machine's files. This is its least form: the page and its
// checks; the navigator, preview and the other pane managers come with the local files page.
class Exp2LocalFileConnMgr : public Exp2ObjectStorageConnMgr {
public:
    // Throws AssertionError when the configuration is not a LocalFileConnConf.
    Exp2LocalFileConnMgr(velmoracore::DefinedConnectionPtr conn, Explore2TaskPtr explore2_task,
                         QWidget *conn_holder_widget, velmoracore::CloudNodePtr node = nullptr);

    // A copy of the configuration, which previews change.
    std::shared_ptr<velmoracore::LocalFileConnConf> preview_conn_conf;

    Exp2LocalFileConnWidget *page_widget() const;

    void create_conn_widget() override;
    void on_display() override {}
    void refresh() override {}
    void _un_register_events() override {}
    std::optional<QString> get_selected_key() override;
    void on_new_folder() override {}
    void on_nav_tree_item_delete_request() override {}

protected:
    void _set_up() override;
};

} // namespace velmora
