#pragma once

#include "explorer/source_link_core/exp2_conn_mgr.h"

namespace velmora {

class Exp2WebPageWidget;

// The page manager that shows a saved connection as an embedded web page at a start address.
// The page offers no source: it never announces OK or Cancel. The address loads as soon as
// the page is built (while still hidden) and again on every refresh; switching back to the
// page reloads nothing. Without an embedded browser the page shows its loading label alone
// and each load writes a warning. No bearer token is sent: the page widget gets no Cloud
// Worker, whatever node the manager was given.
class Exp2WebPageConnMgr : public Exp2ConnMgr {
public:
    Exp2WebPageConnMgr(velmoracore::DefinedConnectionPtr conn, QString url, Explore2TaskPtr explore2_task,
                       QWidget *conn_holder_widget, velmoracore::CloudNodePtr node = nullptr);

    // The start address.
    QString url;

    Exp2WebPageWidget *page_widget() const;

    void create_conn_widget() override;
    void on_display() override {}
    // Shows the start address again, leaving any page the user went to.
    void refresh() override;
    void _un_register_events() override {}

protected:
    void _set_up() override;

private:
    void _display_url();
};

} // namespace velmora
