#pragma once

#include <optional>

#include <QtGlobal>

namespace velmora::worker {

// How long, in all, the system had bytes of this TCP socket that its peer had not taken (unsent
// or not acknowledged): while it had none, the peer had nothing to take. None where the system
// does not tell it.
std::optional<qint64> tcp_busy_msecs(qintptr fd);

} // namespace velmora::worker
