#include "explorer/estimator_source/exp2_models_conn_mgr.h"

#include "core/base/vmr_error.h"
#include "explorer/estimator_source/exp2_models_conn_widget.h"

namespace velmora {

Exp2ModelsConnMgr::Exp2ModelsConnMgr(velmoracore::DefinedConnectionPtr conn_, Explore2TaskPtr explore2_task_,
                                     QWidget *conn_holder_widget_)
    : Exp2ConnMgr(std::move(conn_), std::move(explore2_task_), conn_holder_widget_)
{
    if (!std::dynamic_pointer_cast<velmoracore::K8sRegion>(region))
        throw velmoracore::AssertionError(QStringLiteral("Expected region type K8sRegion but found : ") +
                                          (region ? region->name : QStringLiteral("None")));
}

Exp2ModelsConnWidget *Exp2ModelsConnMgr::page_widget() const
{
    return qobject_cast<Exp2ModelsConnWidget *>(conn_widget.data());
}

void Exp2ModelsConnMgr::create_conn_widget()
{
    conn_widget = Exp2ConnBaseWidget::make<Exp2ModelsConnWidget>(conn_holder_widget.data(), explore2_task);
}

void Exp2ModelsConnMgr::_set_up() { exp2_tree_type = Exp2Tree::MODEL; }

} // namespace velmora
