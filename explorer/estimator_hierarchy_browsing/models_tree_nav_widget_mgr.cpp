/*
 * Connects the model tree to the console of one Kubernetes region. initialize lists the locations
 * in a task and binds them as the whole tree; expanding a location comes in through the events
 * hub, starts a second kind of task, and its answer is bound under the uuid it was asked for. Each
 * task carries the generation current at its start, and the handlers compare it before they touch
 * the tree or the set of pending uuids.
 */
#include "explorer/estimator_hierarchy_browsing/models_tree_nav_widget_mgr.h"

#include "app/notifier/notifier.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"

namespace velmora {

namespace {

// A null region fails the cast too and is reported as "None". It runs in the constructor's
// initializer list, so a wrong region throws before any event is connected.
velmoracore::K8sRegion &k8s_region(const velmoracore::CloudRegionPtr &region)
{
    auto *k8s = dynamic_cast<velmoracore::K8sRegion *>(region.get());
    if (!k8s)
        throw velmoracore::AssertionError(QStringLiteral("Expected region type K8sRegion but found : ") +
                                          (region ? region->name : QStringLiteral("None")));
    return *k8s;
}

} // namespace

ModelsTreeNavWidgetMgr::ModelsTreeNavWidgetMgr(Exp2ModelsTreeNavWidget *models_tree_nav_widget_,
                                               velmoracore::CloudRegionPtr region, Explore2TaskPtr explore2_task_)
    : models_tree_nav_widget(models_tree_nav_widget_), explore2_task(std::move(explore2_task_)),
      logger(velmoracore::get_logger()),
      console_client(std::make_unique<velmoracore::K8sConsoleClient>(k8s_region(region))), notifier(notifier_glbl()),
      m_context(std::make_unique<QObject>())
{
    _register_widget_events();
}

ModelsTreeNavWidgetMgr::~ModelsTreeNavWidgetMgr() = default;

void ModelsTreeNavWidgetMgr::_register_widget_events()
{
    if (!models_tree_nav_widget)
        return;
    // The lambda captures this, so it hangs on m_context: that member is declared last, hence
    // destroyed first, and the connection is gone before the other members are.
    load_connection = models_tree_nav_widget->events->connect_load_elements(
        m_context.get(), [this](const QString &prefix_key, const QString &element_uuid) {
            _on_load_elements(prefix_key, element_uuid);
        });
}

void ModelsTreeNavWidgetMgr::initialize()
{
    if (!models_tree_nav_widget)
        return;
    // Raised before the task starts, so that earlier tasks become outdated at once: after a
    // refresh from 1 to 2, an answer stamped 1 is ignored.
    const int g = ++generation;
    // Outdated answers return before they remove their uuid, so the set has to be emptied here.
    loading_uuids.clear();
    auto *t = new ListModelPrefixesThread(models_tree_nav_widget, *console_client,
                                          explore2_task && explore2_task->only_with_model_write_access, g);
    thread_manager.start_thread(t, [this](VMRThread *done) {
        _on_model_prefixes_listed(static_cast<ListModelPrefixesThread *>(done));
    });
}

void ModelsTreeNavWidgetMgr::_on_model_prefixes_listed(ListModelPrefixesThread *t)
{
    if (t->generation != generation || !models_tree_nav_widget)
        return;
    // On failure the tree on show stays as it is.
    if (!t->success()) {
        notifier.notify_op_result(t->op_result);
        return;
    }
    for (const velmoracore::ModelPrefix &p : t->model_prefixes)
        logger.debug(QStringLiteral("ModelPrefix : key : ") + p.key + QStringLiteral(" , prefix : ") + p.prefix);
    models_tree_nav_widget->bind_models_tree(model_prefix_converter.convert(t->model_prefixes));
}

void ModelsTreeNavWidgetMgr::_on_load_elements(const QString &prefix_key, const QString &element_uuid)
{
    if (!models_tree_nav_widget || loading_uuids.contains(element_uuid))
        return;
    logger.debug(QStringLiteral("Loading for prefix_key : ") + prefix_key);
    // Marked before the task starts, so folding and unfolding the row while it runs does not start
    // another.
    loading_uuids.insert(element_uuid);
    auto *t = new ListModelsThread(models_tree_nav_widget, *console_client, prefix_key, element_uuid, generation);
    thread_manager.start_thread(t, [this](VMRThread *done) { _on_models_listed(static_cast<ListModelsThread *>(done)); });
}

void ModelsTreeNavWidgetMgr::_on_models_listed(ListModelsThread *t)
{
    // Checked ahead of the removal below, so that an answer for an earlier tree leaves the current
    // set alone.
    if (t->generation != generation || !models_tree_nav_widget)
        return;
    // Cleared for success and failure alike; if it stayed after a failure, a new expansion would
    // be ignored.
    loading_uuids.remove(t->element_uuid);
    Exp2ModelsTreeNavWidget &w = *models_tree_nav_widget;
    if (!t->success()) {
        notifier.notify_op_result(t->op_result);
        // The row folds away from its "Loading.." row; expanding it again asks again.
        ModelLocationTreeModel *m = w.model();
        const QModelIndex index = m ? m->find_by_uuid(t->element_uuid) : QModelIndex();
        if (index.isValid())
            w.navigate_tree_view->collapse(index);
        return;
    }
    w.bind_models_tree(model_meta_converter.convert(t->models), t->element_uuid);
}

} // namespace velmora
