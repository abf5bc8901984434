#include "core/cloud/cloud_node.h"

#include <QHostAddress>
#include <QUuid>

namespace velmoracore {

namespace {
struct StateNames {
    NodeState state;
    const char *name;
    const char *text;
};
constexpr StateNames STATE_NAMES[] = {
    {NodeState::PENDING, "PENDING", "pending"},
    {NodeState::STARTING, "STARTING", "starting"},
    {NodeState::RUNNING, "RUNNING", "running"},
    {NodeState::STOPPING, "STOPPING", "stopping"},
    {NodeState::STOPPED, "STOPPED", "stopped"},
    {NodeState::SHUTTING_DOWN, "SHUTTING_DOWN", "shutting-down"},
    {NodeState::TERMINATED, "TERMINATED", "terminated"},
    {NodeState::UNKNOWN, "UNKNOWN", "unknown"},
};
} // namespace

QString node_state_text(NodeState state)
{
    for (const auto &s : STATE_NAMES)
        if (s.state == state)
            return QString::fromLatin1(s.text);
    return QStringLiteral("unknown");
}

QString node_state_name(NodeState state)
{
    for (const auto &s : STATE_NAMES)
        if (s.state == state)
            return QString::fromLatin1(s.name);
    return QStringLiteral("UNKNOWN");
}

NodeState node_state_from_text(const QString &text)
{
    for (const auto &s : STATE_NAMES)
        if (text == QLatin1String(s.name) || text == QLatin1String(s.text))
            return s.state;
    return NodeState::UNKNOWN;
}

QString CloudNode::ws_url() const
{
    const QString scheme = is_loopback() ? QStringLiteral("ws") : QStringLiteral("wss");
    QString host = dns_address;
    if (host.contains(QLatin1Char(':')) && !host.startsWith(QLatin1Char('[')))
        host = QLatin1Char('[') + host + QLatin1Char(']'); // IPv6 literal
    return QStringLiteral("%1://%2:%3/").arg(scheme, host).arg(port);
}

bool CloudNode::is_loopback() const
{
    if (dns_address == QLatin1String("localhost"))
        return true;
    const QHostAddress addr(dns_address);
    return !addr.isNull() && addr.isLoopback();
}

QString CloudNode::to_string() const
{
    return QStringLiteral("CloudNode(name=%1, instance_id=%2, region=%3, state=%4, ready=%5, address=%6:%7)")
        .arg(name, instance_id, region ? region->name : QString(), node_state_name(state),
             ready ? QStringLiteral("true") : QStringLiteral("false"), dns_address)
        .arg(port);
}

LocalTestCloudNode::LocalTestCloudNode()
{
    uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    name = QStringLiteral("Local Cloud Worker");
    instance_id = QStringLiteral("local-worker");
    is_local_container = true;
    dns_address = QStringLiteral("127.0.0.1");
}

} // namespace velmoracore
