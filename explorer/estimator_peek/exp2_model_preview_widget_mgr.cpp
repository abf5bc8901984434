#include "explorer/estimator_peek/exp2_model_preview_widget_mgr.h"

#include "app/common_visuals/get_model_config_thread.h"
#include "app/notifier/notifier.h"

#include <QJsonDocument>

namespace velmora {

Exp2ModelPreviewWidgetMgr::Exp2ModelPreviewWidgetMgr(Exp2ModelPreviewWidget *preview_widget_, Explore2TaskPtr explore2_task_)
    : preview_widget(preview_widget_), explore2_task(std::move(explore2_task_)), notifier(notifier_glbl()),
      m_context(std::make_unique<QObject>())
{
    _register_events();
    _initialize();
}

Exp2ModelPreviewWidgetMgr::~Exp2ModelPreviewWidgetMgr() = default;

void Exp2ModelPreviewWidgetMgr::_register_events()
{
    if (!preview_widget)
        return;
    preview_widget->events->connect_model_version_changed(
        m_context.get(), [this](const std::optional<velmoracore::ModelVersionInfo> &v) { _on_model_version_changed(v); });
}

void Exp2ModelPreviewWidgetMgr::_initialize()
{
    hide();
    if (preview_widget && !(explore2_task && explore2_task->select_model_versions_allowed))
        preview_widget->ui.model_version_combo->setEnabled(false);
}

void Exp2ModelPreviewWidgetMgr::start_preview(const std::shared_ptr<velmoracore::K8sRegion> &region,
                                              const velmoracore::ModelMeta &model_meta,
                                              const std::optional<velmoracore::ModelVersionInfo> &version_info)
{
    if (!preview_widget)
        return;
    auto *t = new GetModelConfigThread(preview_widget, region, model_meta, version_info);
    thread_manager.start_thread(t, [this](VMRThread *done) {
        _on_get_model_config_thread_finished(static_cast<GetModelConfigThread *>(done));
    });
    current_region = region;
    current_model_meta = model_meta;
    current_version_info = version_info;
}

void Exp2ModelPreviewWidgetMgr::disable()
{
    if (preview_widget)
        preview_widget->setEnabled(false);
}

void Exp2ModelPreviewWidgetMgr::hide()
{
    if (preview_widget)
        preview_widget->setVisible(false);
    // A load still running for the model last shown must not bring the pane back.
    current_model_meta.reset();
    current_version_info.reset();
}

void Exp2ModelPreviewWidgetMgr::_on_model_version_changed(const std::optional<velmoracore::ModelVersionInfo> &version_info)
{
    if (current_region && current_model_meta)
        start_preview(current_region, *current_model_meta, version_info);
}

bool Exp2ModelPreviewWidgetMgr::_is_current(const GetModelConfigThread &t) const
{
    if (t.region != current_region || !current_model_meta || t.model_meta.model_id != current_model_meta->model_id)
        return false;
    const bool a = t.version_info.has_value(), b = current_version_info.has_value();
    return a == b && (!a || t.version_info->version_tag == current_version_info->version_tag);
}

void Exp2ModelPreviewWidgetMgr::_on_get_model_config_thread_finished(GetModelConfigThread *t)
{
    if (!preview_widget || !_is_current(*t))
        return;
    if (!t->success()) {
        notifier.notify_thread_result(t, {.force_status_bar = true});
        return;
    }
    try {
        velmoracore::ModelConfig conf;
        if (t->model_conf) {
            // The model host's answer is the configuration's JSON object.
            conf = velmoracore::ModelConfig::from_json(
                QString::fromUtf8(QJsonDocument(t->model_conf->data).toJson(QJsonDocument::Compact)));
            if (conf.model_name.isEmpty())
                conf.model_name = t->model_conf->model_name;
        }
        preview_widget->display(t->model_meta, conf, t->version_info);
    } catch (const std::exception &e) {
        notifier.show_status_bar(QStringLiteral("Could not show the model's summary: ") + QString::fromUtf8(e.what()));
    }
}

} // namespace velmora
