#pragma once

#include <QtGlobal>

namespace velmora {

// Application constants of model builds, beside AppDef.
struct AppDefModel {
    // Free memory below which a build asks before it starts: AWS image workers, other workers.
    static constexpr qint64 WARN_FOR_LOW_RAM_MODEL_AMI = 8LL * 1024 * 1024 * 1024;
    static constexpr qint64 WARN_FOR_LOW_RAM_MODEL_CONTAINER = 4LL * 1024 * 1024 * 1024;
    // Consecutive web-socket failures a followed build tolerates before it gives up.
    static constexpr int MAX_SUBSEQUENT_WEBS_ERRORS_ACCEPTED = 3;
};

} // namespace velmora
