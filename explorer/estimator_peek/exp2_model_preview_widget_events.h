#pragma once

#include "core/cloud/model_meta.h"

#include <QObject>

#include <functional>
#include <optional>

namespace velmora {

// The model summary pane's signal hub: the user chose another version (none: the default).
class Exp2ModelPreviewWidgetEvents : public QObject {
    Q_OBJECT
public:
    using VersionHandler = std::function<void(const std::optional<velmoracore::ModelVersionInfo> &version_info)>;

    QMetaObject::Connection connect_model_version_changed(QObject *context, VersionHandler handler);
    void on_model_version_changed(const std::optional<velmoracore::ModelVersionInfo> &version_info);

Q_SIGNALS:
    void _on_model_version_changed(const std::optional<velmoracore::ModelVersionInfo> &version_info);
};

} // namespace velmora
