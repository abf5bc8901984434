#pragma once

#include <QString>

#include <optional>

namespace velmoracore {

class CloudNode;

// Where a Cloud Worker keeps its files, as the application addresses them.
struct NodePaths {
    // The status-bar text when a worker path has no Jupyter Lab address.
    static inline const QString NOT_OPENABLE_IN_JUPYTER_MSG = QStringLiteral("This path cannot be opened in Jupyter Lab.");
    // Home of a cloud worker that has not reported one.
    static inline const QString DEFAULT_CLOUD_HOME = QStringLiteral("/home/ubuntu/");
};

// The worker's home folder: the one it reported, else the default of its kind.
QString node_home_path(const CloudNode &node);

// The Jupyter Lab address suffix ("/doc/tree/", or "/lab/tree/" for the full view when
// use_simple_mode is false, and the path relative to the worker's home, each segment
// percent-encoded) of a file on the worker; none for a path outside the home or holding a "."
// or ".." segment, which is never sent.
std::optional<QString> notebook_url_suffix(const CloudNode &node, const QString &path, bool use_simple_mode = true);

} // namespace velmoracore
