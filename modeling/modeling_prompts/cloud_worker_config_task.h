#pragma once

namespace velmora {

// Why the Cloud Worker configuration dialog is opened: the plain view, or one of eight changes
// to the worker, data source and sampling behind a worksheet. A scoped enumeration: a member
// never converts to or from its value implicitly.
enum class CloudWorkerConfigTask {
    DEFAULT = 0,
    UPLOAD_TO_CLOUD = 1,
    CHANGE_DATA_SOURCE = 2,
    CHANGE_NODE = 3,
    CHANGE_ENGINE = 4,
    CHANGE_SAMPLING_SETTINGS = 5,
    VIEW_NODE_DETAILS = 6,
    LOAD_FROM_ORIGINAL_SOURCE = 7,
    REPLICATE = 8,
};

} // namespace velmora
