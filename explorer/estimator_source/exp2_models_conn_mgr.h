#pragma once

#include "app/outline_structures/model_location_tree.h"
#include "explorer/source_link_core/exp2_conn_mgr.h"

#include <memory>

namespace velmora {

class Exp2ActionButtonsWidgetMgr;
class Exp2ModelPreviewWidgetMgr;
class Exp2ModelsConnWidget;
class ModelsTreeNavWidgetMgr;

// The page manager of a Kubernetes region's registered models: the model location tree, the
// model summary and the OK/Cancel bar. The explorer tab only browses; SELECT_MODEL returns a
// model with its version, SELECT_MODEL_PATH a model location or a model.
class Exp2ModelsConnMgr : public Exp2ConnMgr {
public:
    static constexpr const char *SELECT_MODEL_MSG = "You must select model";
    static constexpr const char *SELECT_MODEL_OR_PREFIX_MSG = "You must select model or model prefix";

    // Takes no Cloud Worker. Throws AssertionError when the region is not a K8sRegion.
    Exp2ModelsConnMgr(velmoracore::DefinedConnectionPtr conn, Explore2TaskPtr explore2_task, QWidget *conn_holder_widget);
    ~Exp2ModelsConnMgr() override;

    Exp2ModelsConnWidget *page_widget() const;
    std::shared_ptr<velmoracore::K8sRegion> k8s_region;

    std::unique_ptr<ModelsTreeNavWidgetMgr> tree_nav_widget_mgr;
    std::unique_ptr<Exp2ActionButtonsWidgetMgr> action_buttons_widget_mgr;
    std::unique_ptr<Exp2ModelPreviewWidgetMgr> preview_widget_mgr;

    void create_conn_widget() override;
    void on_display() override {}
    void refresh() override;
    void close_selection() override;
    void _un_register_events() override;
    void _register_events();

    void _on_nav_element_selected(const ModelLocationTreeElement::Ptr &element);
    void _on_nav_element_double_clicked(const ModelLocationTreeElement::Ptr &element);
    void _on_ok();
    void _on_cancel();

protected:
    void _set_up() override;

private:
    // The result for a location or a model and its announcement; false for any other element.
    bool _choose(const ModelLocationTreeElement::Ptr &element);

    QMetaObject::Connection m_selected, m_double_clicked, m_ok, m_cancel;
};

} // namespace velmora
