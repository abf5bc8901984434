#include "core/cloud/cloud_node.h"

#include "core/base/core_conf.h"

#include "core/cloud/regions.h"
#include "core/net/k8s_token_manager.h"

#include <QHostAddress>
#include <QUuid>

namespace velmoracore {

WorkerIdList &WorkerIdList::operator=(const WorkerIdList &other)
{
    if (this == &other)
        return *this;
    QList<int> ids = other.snapshot();
    std::lock_guard lock(m_mutex);
    m_ids = std::move(ids);
    return *this;
}

WorkerIdList &WorkerIdList::operator=(std::initializer_list<int> ids)
{
    std::lock_guard lock(m_mutex);
    m_ids = QList<int>(ids);
    return *this;
}

void WorkerIdList::append(int id)
{
    std::lock_guard lock(m_mutex);
    m_ids.append(id);
}

qsizetype WorkerIdList::removeAll(int id)
{
    std::lock_guard lock(m_mutex);
    return m_ids.removeAll(id);
}

void WorkerIdList::clear()
{
    std::lock_guard lock(m_mutex);
    m_ids.clear();
}

bool WorkerIdList::contains(int id) const
{
    std::lock_guard lock(m_mutex);
    return m_ids.contains(id);
}

bool WorkerIdList::isEmpty() const
{
    std::lock_guard lock(m_mutex);
    return m_ids.isEmpty();
}

qsizetype WorkerIdList::size() const
{
    std::lock_guard lock(m_mutex);
    return m_ids.size();
}

QList<int> WorkerIdList::snapshot() const
{
    std::lock_guard lock(m_mutex);
    return m_ids;
}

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
    {NodeState::CAPACITY_NOT_AVAILABLE, "CAPACITY_NOT_AVAILABLE", "capacity-not-available"},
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

QVariantMap CloudNode::to_dict() const
{
    auto opt = [](const auto &v) { return v ? QVariant(*v) : QVariant(); };
    QVariantList ids;
    for (int id : worker_id_list.snapshot())
        ids.append(id);
    return {{QStringLiteral("instance_id"), instance_id},
            {QStringLiteral("region"), region ? region->hash_key() : QString()},
            {QStringLiteral("name"), name},
            {QStringLiteral("state"), node_state_text(state)},
            {QStringLiteral("free_workers"), opt(free_workers)},
            {QStringLiteral("disk_free_percentage"), opt(disk_free_percentage)},
            {QStringLiteral("free_mem_percentage"), opt(free_mem_percentage)},
            {QStringLiteral("is_local_container"), is_local_container},
            {QStringLiteral("uuid"), uuid},
            {QStringLiteral("worker_id_list"), ids},
            {QStringLiteral("dns_address"), dns_address},
            {QStringLiteral("port"), port},
            {QStringLiteral("version"), version},
            {QStringLiteral("home_path"), home_path}};
}

std::pair<std::optional<qint64>, std::optional<qint64>> CloudNode::get_worker_stat(std::optional<int> worker_id) const
{
    if (!system_stat || !worker_id || !system_stat->worker_id_list.contains(*worker_id))
        return {std::nullopt, std::nullopt};
    return {system_stat->process_id, system_stat->process_rss_bytes};
}

void CloudNode::drop_figures()
{
    free_workers.reset();
    disk_free_percentage.reset();
    free_mem_percentage.reset();
    free_mem_gb.reset();
    free_mem_gb_is_whole = false;
    disk_free.reset();
    workers_count.reset();
    system_stat.reset();
    free_mem_bytes.reset();
}

bool CloudNode::is_active() const
{
    return ready || state == NodeState::RUNNING || state == NodeState::PENDING || state == NodeState::STARTING;
}

bool CloudNode::is_inactive() const
{
    return state == NodeState::STOPPED || state == NodeState::STOPPING || state == NodeState::TERMINATED ||
           state == NodeState::SHUTTING_DOWN;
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

namespace velmoracore {

bool CloudNode::can_start() const { return state == NodeState::STOPPED && !is_k8s(); }

bool CloudNode::can_stop() const { return state == NodeState::RUNNING && !is_k8s(); }

bool CloudNode::can_reboot() const { return state == NodeState::RUNNING && !is_k8s(); }

bool CloudNode::can_reset() const { return state == NodeState::RUNNING; }

bool CloudNode::can_be_terminated() const
{
    return state != NodeState::TERMINATED && state != NodeState::SHUTTING_DOWN;
}

AWSCloudNode::AWSCloudNode()
{
    uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    port = worker_port.load();
}

QString CloudNode::get_jwt_access_token() const
{
    auto k8s = std::dynamic_pointer_cast<K8sRegion>(region);
    if (!k8s)
        return {};
    return K8sTokenManager::for_account(k8s->account())->held_access_token();
}

bool CloudNode::renew_jwt_access_token(int ahead_secs) const
{
    auto k8s = std::dynamic_pointer_cast<K8sRegion>(region);
    if (!k8s)
        return false;
    const K8sConfig account = k8s->account();
    QString console = account.host_url.trimmed();
    if (console.isEmpty())
        console = QString(core_conf_glbl().k8s__console_url).trimmed();
    return !K8sTokenManager::for_account(account)
                ->access_token(console, HttpJsonCall::DEFAULT_TIMEOUT_MSECS, nullptr, ahead_secs)
                .isEmpty();
}

} // namespace velmoracore
