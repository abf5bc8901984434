#include "explorer/estimator_source/exp2_models_conn_mgr.h"

#include "core/base/vmr_error.h"
#include "explorer/estimator_hierarchy_browsing/exp2_models_tree_nav_widget.h"
#include "explorer/estimator_hierarchy_browsing/models_tree_nav_widget_mgr.h"
#include "explorer/estimator_peek/exp2_model_preview_widget.h"
#include "explorer/estimator_peek/exp2_model_preview_widget_mgr.h"
#include "explorer/estimator_source/exp2_models_conn_widget.h"
#include "explorer/source_browser_common/exp2_action_buttons_widget.h"
#include "explorer/source_browser_common/exp2_action_buttons_widget_mgr.h"

#include <QItemSelectionModel>

namespace velmora {

Exp2ModelsConnMgr::Exp2ModelsConnMgr(velmoracore::DefinedConnectionPtr conn_, Explore2TaskPtr explore2_task_,
                                     QWidget *conn_holder_widget_)
    : Exp2ConnMgr(std::move(conn_), std::move(explore2_task_), conn_holder_widget_)
{
    k8s_region = std::dynamic_pointer_cast<velmoracore::K8sRegion>(region);
    if (!k8s_region)
        throw velmoracore::AssertionError(QStringLiteral("Expected region type K8sRegion but found : ") +
                                          (region ? region->name : QStringLiteral("None")));
}

Exp2ModelsConnMgr::~Exp2ModelsConnMgr() { _un_register_events(); }

Exp2ModelsConnWidget *Exp2ModelsConnMgr::page_widget() const
{
    return qobject_cast<Exp2ModelsConnWidget *>(conn_widget.data());
}

void Exp2ModelsConnMgr::create_conn_widget()
{
    conn_widget = Exp2ConnBaseWidget::make<Exp2ModelsConnWidget>(conn_holder_widget.data(), explore2_task);
}

void Exp2ModelsConnMgr::_set_up()
{
    exp2_tree_type = Exp2Tree::MODEL;
    auto *page = page_widget();
    tree_nav_widget_mgr = std::make_unique<ModelsTreeNavWidgetMgr>(page->nav_widget()->tree_nav_widget, region, explore2_task);
    action_buttons_widget_mgr = std::make_unique<Exp2ActionButtonsWidgetMgr>(page->action_buttons_widget, explore2_task);
    preview_widget_mgr = std::make_unique<Exp2ModelPreviewWidgetMgr>(page->model_preview_widget(), explore2_task);
    _register_events();
    tree_nav_widget_mgr->initialize();
}

void Exp2ModelsConnMgr::refresh()
{
    if (tree_nav_widget_mgr)
        tree_nav_widget_mgr->refresh();
}

void Exp2ModelsConnMgr::_register_events()
{
    auto *page = page_widget();
    auto *tree_events = page->nav_widget()->tree_nav_widget->events.get();
    m_selected = tree_events->connect_nav_element_selected(
        page, [this](const ModelLocationTreeElement::Ptr &e) { _on_nav_element_selected(e); });
    m_double_clicked = tree_events->connect_nav_element_double_clicked(
        page, [this](const ModelLocationTreeElement::Ptr &e) { _on_nav_element_double_clicked(e); });
    m_ok = page->action_buttons_widget->events->connect_ok(page, [this] { _on_ok(); });
    m_cancel = page->action_buttons_widget->events->connect_cancel(page, [this] { _on_cancel(); });
}

void Exp2ModelsConnMgr::_un_register_events()
{
    // Runs on the teardown task's thread too: disconnecting by connection touches no widget.
    QObject::disconnect(m_selected);
    QObject::disconnect(m_double_clicked);
    QObject::disconnect(m_ok);
    QObject::disconnect(m_cancel);
}

void Exp2ModelsConnMgr::_on_nav_element_selected(const ModelLocationTreeElement::Ptr &element)
{
    action_buttons_widget_mgr->show();
    if (element && element->is_model() && element->model_meta) {
        preview_widget_mgr->disable();
        preview_widget_mgr->start_preview(k8s_region, *element->model_meta);
    } else {
        preview_widget_mgr->hide();
    }
}

bool Exp2ModelsConnMgr::_choose(const ModelLocationTreeElement::Ptr &element)
{
    if (element->is_model_prefix() && element->model_prefix) {
        explore2_result = std::make_shared<Explore2ModelResult>(k8s_region, *element->model_prefix);
    } else if (element->is_model() && element->model_meta) {
        // The summary's version counts only when the summary is of this very model.
        std::optional<velmoracore::ModelVersionInfo> version;
        if (preview_widget_mgr->current_model_meta &&
            preview_widget_mgr->current_model_meta->model_id == element->model_meta->model_id)
            version = preview_widget_mgr->current_version_info;
        explore2_result = std::make_shared<Explore2ModelResult>(k8s_region, std::nullopt, *element->model_meta, version);
    } else {
        return false;
    }
    events->on_connection_ok(this);
    return true;
}

void Exp2ModelsConnMgr::_on_nav_element_double_clicked(const ModelLocationTreeElement::Ptr &element)
{
    if (!element || explore2_task->load())
        return;
    // A folder level or the placeholder only folds or unfolds.
    if (!element->is_model() && !element->is_model_prefix())
        return;
    // OK's check, so a model picker never receives a location.
    if (explore2_task->select_model() && !element->is_model()) {
        alerts->error(QString::fromUtf8(SELECT_MODEL_MSG), {.user_error = true});
        return;
    }
    _choose(element);
}

void Exp2ModelsConnMgr::_on_ok()
{
    const ModelLocationTreeElement::Ptr element =
        tree_nav_widget_mgr && tree_nav_widget_mgr->models_tree_nav_widget
            ? tree_nav_widget_mgr->models_tree_nav_widget->get_selected_element()
            : nullptr;
    if (!element || explore2_task->load())
        return;
    if (explore2_task->select_model_path() && !element->is_model() && !element->is_model_prefix()) {
        alerts->error(QString::fromUtf8(SELECT_MODEL_OR_PREFIX_MSG), {.user_error = true});
        return;
    }
    if (explore2_task->select_model() && !element->is_model()) {
        alerts->error(QString::fromUtf8(SELECT_MODEL_MSG), {.user_error = true});
        return;
    }
    if (!_choose(element))
        logger.warning(QStringLiteral("Nothing to do with the selected element : ") + element->name.value_or(QString()) +
                       QStringLiteral(" (") + to_string(element->element_type) + QLatin1Char(')'));
}

void Exp2ModelsConnMgr::close_selection()
{
    // The tree keeps its open levels; nothing stays chosen and the summary and bar close.
    if (tree_nav_widget_mgr && tree_nav_widget_mgr->models_tree_nav_widget) {
        if (QItemSelectionModel *sm = tree_nav_widget_mgr->models_tree_nav_widget->navigate_tree_view->selectionModel())
            sm->clear();
    }
    if (preview_widget_mgr)
        preview_widget_mgr->hide();
    if (action_buttons_widget_mgr)
        action_buttons_widget_mgr->hide();
}

void Exp2ModelsConnMgr::_on_cancel() { events->on_connection_cancel(this); }

} // namespace velmora
