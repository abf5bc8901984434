#include "modeling/estimator_publishing/model_files_upload_with_dialog.h"

#include "core/base/log_manager.h"

namespace velmora {

ModelFilesUploadWithDialog::ModelFilesUploadWithDialog(QWidget *parent_, velmoracore::CloudNodePtr node_,
                                                       std::optional<QString> model_conf_path_,
                                                       std::optional<QString> default_model_name_)
    : parent(parent_), node(std::move(node_)), model_conf_path(std::move(model_conf_path_)),
      default_model_name(std::move(default_model_name_))
{
}

void ModelFilesUploadWithDialog::start()
{
    velmoracore::get_logger().debug(QStringLiteral("Model deployment requested (the deployment dialog is not available yet)"));
}

} // namespace velmora
