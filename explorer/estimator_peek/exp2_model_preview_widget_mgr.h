#pragma once

#include "app/job_coordination/thread_manager.h"
#include "core/cloud/model_meta.h"
#include "core/cloud/regions.h"
#include "explorer/estimator_peek/exp2_model_preview_widget.h"
#include "explorer/source_browser_records/explore2_task.h"

#include <QPointer>

#include <memory>
#include <optional>

namespace velmora {

class GetModelConfigThread;
class Notifier;

// Drives the model summary pane: fetches a model's configuration for a version in a
// background task and shows it, reports a failed fetch in the status bar, fetches again when
// the user picks another version, hides or greys the pane on the page's word. Remembers the
// last request; only a load that matches it is shown. UI thread.
class Exp2ModelPreviewWidgetMgr {
public:
    Exp2ModelPreviewWidgetMgr(Exp2ModelPreviewWidget *preview_widget, Explore2TaskPtr explore2_task);
    ~Exp2ModelPreviewWidgetMgr();

    QPointer<Exp2ModelPreviewWidget> preview_widget;
    Explore2TaskPtr explore2_task;
    ThreadManager thread_manager;
    Notifier &notifier;
    std::shared_ptr<velmoracore::K8sRegion> current_region;
    std::optional<velmoracore::ModelMeta> current_model_meta;
    std::optional<velmoracore::ModelVersionInfo> current_version_info;

    void start_preview(const std::shared_ptr<velmoracore::K8sRegion> &region, const velmoracore::ModelMeta &model_meta,
                       const std::optional<velmoracore::ModelVersionInfo> &version_info = std::nullopt);
    void disable();
    void hide();

    void _register_events();
    void _initialize();
    void _on_model_version_changed(const std::optional<velmoracore::ModelVersionInfo> &version_info);
    void _on_get_model_config_thread_finished(GetModelConfigThread *thread);
    // True when the finished load is the last one asked for (region, model and version).
    bool _is_current(const GetModelConfigThread &thread) const;

private:
    std::unique_ptr<QObject> m_context;
};

} // namespace velmora
