#pragma once

#include "explorer/source_link_core/exp2_conn_mgr.h"

namespace velmora {

class Exp2ModelsConnWidget;

// The page manager of a Kubernetes region's deployed models. This is its least form: the page
// and its check; the model tree, preview and OK/Cancel managers come with the models page.
class Exp2ModelsConnMgr : public Exp2ConnMgr {
public:
    // Takes no Cloud Worker. Throws AssertionError when the region is not a K8sRegion.
    Exp2ModelsConnMgr(velmoracore::DefinedConnectionPtr conn, Explore2TaskPtr explore2_task,
                      QWidget *conn_holder_widget);

    Exp2ModelsConnWidget *page_widget() const;

    void create_conn_widget() override;
    void on_display() override {}
    void refresh() override {}
    void _un_register_events() override {}

protected:
    void _set_up() override;
};

} // namespace velmora
