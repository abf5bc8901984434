#pragma once

#include "core/base/records_fwd.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>

namespace velmora {

// The model deployment flow: its dialog asks for the region and the model, then the model
// files are uploaded. Until the deployment dialog exists, start() only records the request.
class ModelFilesUploadWithDialog {
public:
    explicit ModelFilesUploadWithDialog(QWidget *parent, velmoracore::CloudNodePtr node = nullptr,
                                        std::optional<QString> model_conf_path = std::nullopt,
                                        std::optional<QString> default_model_name = std::nullopt);

    QPointer<QWidget> parent;
    velmoracore::CloudNodePtr node;
    std::optional<QString> model_conf_path;
    std::optional<QString> default_model_name;

    void start();
};

} // namespace velmora
