#pragma once

#include "core/data/conn_conf.h"
#include "explorer/source_link_core/exp2_conn_mgr.h"

#include <memory>

namespace velmora {

class Exp2RelationalConnWidget;
class Exp2WorkerNodeMgr;

// The page manager of a relational database, queried through a Cloud Worker. This is its
// least form: the page, its check and the Cloud Worker bar of the connection's region; the
// SQL editor, previews, destination tables and driver installation come with the page.
class Exp2RelationalConnMgr : public Exp2ConnMgr {
public:
    // Throws AssertionError when the configuration is not a RelationalConnConf.
    Exp2RelationalConnMgr(velmoracore::DefinedConnectionPtr conn, Explore2TaskPtr explore2_task,
                          QWidget *conn_holder_widget, velmoracore::CloudNodePtr node = nullptr);
    ~Exp2RelationalConnMgr() override;

    std::shared_ptr<velmoracore::RelationalConnConf> preview_conn_conf;
    std::unique_ptr<Exp2WorkerNodeMgr> wn_mgr;

    Exp2RelationalConnWidget *page_widget() const;

    void create_conn_widget() override;
    void on_display() override {}
    void refresh() override {}
    void _un_register_events() override;
    // A driver can be installed for the kinds whose driver is an extension.
    bool can_install_driver() const override;

protected:
    void _set_up() override;
};

} // namespace velmora
