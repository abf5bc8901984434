#include "explorer/estimator_peek/exp2_model_preview_widget_events.h"

namespace velmora {

QMetaObject::Connection Exp2ModelPreviewWidgetEvents::connect_model_version_changed(QObject *context, VersionHandler handler)
{
    return connect(this, &Exp2ModelPreviewWidgetEvents::_on_model_version_changed, context, std::move(handler),
                   Qt::DirectConnection);
}

void Exp2ModelPreviewWidgetEvents::on_model_version_changed(const std::optional<velmoracore::ModelVersionInfo> &version_info)
{
    Q_EMIT _on_model_version_changed(version_info);
}

} // namespace velmora
