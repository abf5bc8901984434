#include "cloud/fleet_jobs/node_service_threads.h"

#include "core/cloud/api/cloud_node_ops.h"

namespace velmora {

ReplicateNodeThread::ReplicateNodeThread(QObject *parent, velmoracore::CloudNodePtr source_node_,
                                         velmoracore::CloudNodePtr target_node_, const std::optional<QString> &success_msg,
                                         const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), api_manager(&velmoracore::api_manager_glbl()),
      source_node(std::move(source_node_)), target_node(std::move(target_node_))
{
}

void ReplicateNodeThread::_run() { op_result = velmoracore::cloud_node_ops_glbl().replicate_node(source_node, target_node); }

NodeLogsThread::NodeLogsThread(QObject *parent, velmoracore::CloudNodePtr node_, const std::optional<QString> &success_msg,
                               const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), api_manager(&velmoracore::api_manager_glbl()), node(std::move(node_))
{
}

QString NodeLogsThread::with_line_breaks(const QString &text)
{
    QString out = text;
    out.replace(QStringLiteral("\\n"), QStringLiteral("\n"));
    return out;
}

QString NodeLogsThread::failure_text(const velmoracore::OPResult &result)
{
    return QStringLiteral("Could not view Cloud Worker logs. Message:\n") + result.msg.value_or(QString()) +
           QStringLiteral("\n\n") + result.details.value_or(QString());
}

void NodeLogsThread::_run()
{
    auto [logs, dropped, result] = velmoracore::cloud_node_ops_glbl().view_logs(node, 0);
    (void)dropped;
    op_result = result;
    node_logs = op_result.success ? with_line_breaks(logs) : failure_text(op_result);
}

} // namespace velmora
