#pragma once

#include "explorer/source_link_core/exp2_conn_mgr.h"

namespace velmora {

class Exp2WebPageConnWidget;

// The page manager that shows one web address in an embedded web page (the least form: the
// address is handed to the page; the web view comes with the web page).
class Exp2WebPageConnMgr : public Exp2ConnMgr {
public:
    Exp2WebPageConnMgr(velmoracore::DefinedConnectionPtr conn, QString url, Explore2TaskPtr explore2_task,
                       QWidget *conn_holder_widget, velmoracore::CloudNodePtr node = nullptr);

    QString url;

    Exp2WebPageConnWidget *page_widget() const;

    void create_conn_widget() override;
    void on_display() override {}
    // Shows the address again.
    void refresh() override;
    void _un_register_events() override {}

protected:
    void _set_up() override;
};

} // namespace velmora
