#pragma once

#include "app/job_coordination/thread_manager.h"
#include "core/cloud/regions.h"
#include "core/net/k8s_console_client.h"
#include "explorer/estimator_hierarchy_browsing/exp2_models_tree_nav_widget.h"
#include "explorer/estimator_hierarchy_browsing/model_listing_threads.h"
#include "explorer/estimator_hierarchy_browsing/model_meta_tree_element_converter.h"
#include "explorer/estimator_hierarchy_browsing/model_prefix_tree_element_converter.h"
#include "explorer/source_browser_records/explore2_task.h"

#include <QPointer>
#include <QSet>

#include <memory>

namespace velmoracore {
class Logger;
}

namespace velmora {

class Notifier;

// Fills the model location tree of one Kubernetes region: the locations at initialize and
// refresh, a location's models when it is expanded. Both listings run in background tasks,
// so a slow console never holds the window; the placeholder stands until the answer is bound,
// and an answer for a tree listed anew since is dropped. Failures go to the notifier.
class ModelsTreeNavWidgetMgr {
public:
    // Throws AssertionError when the region is not a Kubernetes region.
    ModelsTreeNavWidgetMgr(Exp2ModelsTreeNavWidget *models_tree_nav_widget, velmoracore::CloudRegionPtr region,
                           Explore2TaskPtr explore2_task);
    ~ModelsTreeNavWidgetMgr();

    QPointer<Exp2ModelsTreeNavWidget> models_tree_nav_widget;
    Explore2TaskPtr explore2_task;
    velmoracore::Logger &logger;
    ModelPrefixTreeElementConverter model_prefix_converter;
    ModelMetaTreeElementConverter model_meta_converter;
    std::unique_ptr<velmoracore::K8sConsoleClient> console_client;
    Notifier &notifier;
    ThreadManager thread_manager;
    // The tree's listing; each initialize starts a new one.
    int generation = 0;
    QMetaObject::Connection load_connection;
    // Locations whose models are being listed: a second expansion meanwhile asks nothing.
    QSet<QString> loading_uuids;

    void initialize();
    void refresh() { initialize(); }
    void _on_load_elements(const QString &prefix_key, const QString &element_uuid);
    void _register_widget_events();

    void _on_model_prefixes_listed(ListModelPrefixesThread *thread);
    void _on_models_listed(ListModelsThread *thread);

private:
    // Ends the handlers' connections with the manager.
    std::unique_ptr<QObject> m_context;
};

} // namespace velmora
