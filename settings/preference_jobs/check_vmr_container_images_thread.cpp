#include "settings/preference_jobs/check_vmr_container_images_thread.h"

namespace velmora {

CheckVmrContainerImagesThread::CheckVmrContainerImagesThread(QObject *parent, const std::optional<QString> &success_msg,
                                                             const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg)
{
}

void CheckVmrContainerImagesThread::_run() { image_versions = container_helper.list_vmr_container_image_versions(); }

} // namespace velmora
