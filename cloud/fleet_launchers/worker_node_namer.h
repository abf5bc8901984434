#pragma once

#include <QString>

namespace velmora {

// Proposes the name of the next Cloud Worker from the stored worker counter.
class WorkerNodeNamer {
public:
    WorkerNodeNamer() = delete;

    // The default prefix followed by the counter plus one; writes nothing, so two calls
    // without a launch in between give the same name.
    static QString get_auto_node_name();
};

} // namespace velmora
