#pragma once

#include "app/job_base/vmr_thread.h"
#include "core/base/records_fwd.h"
#include "core/cloud/api/api_manager.h"
#include "core/cloud/cloud_node.h"

namespace velmora {

// Copies the user files of one Cloud Worker onto another.
class ReplicateNodeThread : public VMRThread {
    Q_OBJECT
public:
    ReplicateNodeThread(QObject *parent, velmoracore::CloudNodePtr source_node, velmoracore::CloudNodePtr target_node,
                        const std::optional<QString> &success_msg = std::nullopt,
                        const std::optional<QString> &error_msg = std::nullopt);

    velmoracore::APIManager *api_manager;
    velmoracore::CloudNodePtr source_node;
    velmoracore::CloudNodePtr target_node;

protected:
    void _run() override;
};

// Reads a Cloud Worker's log. node_logs is none until the body ran; then the log text, or
// the failure text when the worker reported a failure.
class NodeLogsThread : public VMRThread {
    Q_OBJECT
public:
    NodeLogsThread(QObject *parent, velmoracore::CloudNodePtr node, const std::optional<QString> &success_msg = std::nullopt,
                   const std::optional<QString> &error_msg = std::nullopt);

    velmoracore::APIManager *api_manager;
    velmoracore::CloudNodePtr node;
    std::optional<QString> node_logs;

    // Line breaks for the two-character escapes "\" "n" of the log text.
    static QString with_line_breaks(const QString &text);
    // "Could not view Cloud Worker logs. Message:\n" + message + "\n\n" + details.
    static QString failure_text(const velmoracore::OPResult &result);

protected:
    void _run() override;
};

} // namespace velmora
