#include "core/cloud/api/cloud_manager.h"

#include "core/base/thread_stops.h"

#include "core/base/atomic_file.h"
#include "core/cloud/api/cloud_node_ops.h"

#include "core/cloud/api/api_manager.h"
#include "core/cloud/cloud_instances.h"

#include "core/base/core_def.h"
#include "core/base/log_manager.h"
#include "core/base/timed_lock.h"
#include "core/base/vmr_error.h"

#include <cmath>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QScopeGuard>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace velmoracore {

namespace {
// Reads the worker's first line ("VELMORA_WORKER port=<p> token=<t>") within the time-out.
QByteArray read_first_line(int fd, int timeout_msecs)
{
    QByteArray line;
    QDeadlineTimer deadline(timeout_msecs);
    while (!line.contains('\n') && line.size() < 4096) {
        pollfd p{fd, POLLIN, 0};
        const int left = int(std::max<qint64>(deadline.remainingTime(), 0));
        if (left == 0 || ::poll(&p, 1, left) <= 0)
            break;
        char buf[512];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        line.append(buf, n);
    }
    return line;
}

// The worker ends with its parent thread (--exit-with-parent asks the kernel for a signal
// when the thread that started it ends), so every start runs on one thread that lives as
// long as the program: a start from a short-lived task thread would end the worker with it.
// The thread is ended before main returns; a start after that runs on the caller's thread.
int run_on_lasting_thread(const std::function<int()> &job)
{
    struct Spawner {
        std::mutex m;
        std::condition_variable cv;
        std::deque<std::function<void()>> jobs;
        bool stopping = false;
        ThreadGroup thread{"vm-spawner", [this] {
                               {
                                   std::lock_guard lock(m);
                                   stopping = true;
                               }
                               cv.notify_all();
                           }};
        bool started = false;

        void loop()
        {
            for (;;) {
                std::function<void()> next;
                {
                    std::unique_lock lock(m);
                    cv.wait(lock, [this] { return !jobs.empty() || stopping; });
                    if (jobs.empty())
                        return;
                    next = std::move(jobs.front());
                    jobs.pop_front();
                }
                next();
            }
        }
    };
    static Spawner *spawner = new Spawner; // never destroyed
    std::promise<int> done;
    auto result = done.get_future();
    bool queued = false;
    {
        std::lock_guard lock(spawner->m);
        if (!spawner->started)
            spawner->started = spawner->thread.start([] { spawner->loop(); });
        queued = spawner->started && !spawner->stopping;
        if (queued)
            spawner->jobs.push_back([&] { done.set_value(job()); });
    }
    if (!queued)
        return job();
    spawner->cv.notify_one();
    return result.get();
}

bool reap(qint64 pid, int wait_msecs)
{
    QDeadlineTimer deadline(wait_msecs);
    while (true) {
        int status = 0;
        const pid_t r = ::waitpid(pid_t(pid), &status, WNOHANG);
        if (r == pid_t(pid) || (r < 0 && errno == ECHILD))
            return true;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(20);
    }
}
} // namespace

CloudManager::CloudManager()
    : m_local_region(std::static_pointer_cast<LocalContainerRegion>(CloudRegions::get_local_container_region())),
      m_local_node(std::make_shared<LocalTestCloudNode>())
{
    m_local_node->region = m_local_region;
    m_local_node->state = NodeState::STOPPED;
    if (QCoreApplication::instance())
        worker_program = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("velmora-worker"));
}

CloudManager::~CloudManager() { clean_up_workers_for_all_regions(); }

QList<CloudRegionPtr> CloudManager::cloud_region_list() const { return {m_local_region}; }

QList<CloudNodePtr> CloudManager::node_list() const { return {local_node()}; }

std::shared_ptr<LocalTestCloudNode> CloudManager::local_node() const
{
    TimedLockGuard guard(m_mutex);
    return m_local_node;
}

namespace {
CloudNodePtr copy_record(const CloudNode &node)
{
    if (const auto *local = dynamic_cast<const LocalTestCloudNode *>(&node))
        return std::make_shared<LocalTestCloudNode>(*local);
    if (const auto *aws = dynamic_cast<const AWSCloudNode *>(&node))
        return std::make_shared<AWSCloudNode>(*aws);
    return std::make_shared<CloudNode>(node);
}
} // namespace

CloudNodePtr CloudManager::copy_of_current(const CloudNode &node) const
{
    TimedLockGuard guard(m_mutex);
    if (m_local_node->uuid == node.uuid)
        return copy_record(*m_local_node);
    for (const auto &[key, list] : m_region_nodes)
        if (list)
            for (const auto &n : *list)
                if (n && n->uuid == node.uuid)
                    return copy_record(*n);
    return copy_record(node);
}

CloudNodePtr CloudManager::current_record(const CloudNodePtr &node) const
{
    if (!node)
        return node;
    TimedLockGuard guard(m_mutex);
    if (m_local_node && m_local_node->uuid == node->uuid)
        return m_local_node;
    for (const auto &[key, list] : m_region_nodes)
        if (list)
            for (const auto &n : *list)
                if (n && n->uuid == node->uuid)
                    return n;
    return node;
}

void CloudManager::replace_record(const CloudNodePtr &record)
{
    TimedLockGuard guard(m_mutex);
    if (record->uuid == m_local_node->uuid)
        if (auto local = std::dynamic_pointer_cast<LocalTestCloudNode>(record))
            m_local_node = local;
    for (auto &[key, list] : m_region_nodes) {
        if (!list)
            continue;
        bool found = false;
        QList<CloudNodePtr> nodes = *list;
        for (auto &n : nodes)
            if (n && n->uuid == record->uuid) {
                n = record;
                found = true;
            }
        if (found)
            list = std::make_shared<const QList<CloudNodePtr>>(nodes);
    }
}

CloudNodePtr CloudManager::find_node_by_instance_id(const QString &instance_id, const CloudRegionPtr &region) const
{
    // The region's stored list; without a region, every list and the local worker.
    QList<std::shared_ptr<const QList<CloudNodePtr>>> lists;
    if (region) {
        lists.append(get_node_list(region));
    } else {
        {
            TimedLockGuard guard(m_mutex);
            for (const auto &[key, list] : m_region_nodes)
                lists.append(list);
        }
        lists.append(std::make_shared<const QList<CloudNodePtr>>(node_list()));
    }
    for (const auto &list : lists)
        if (list)
            for (const auto &n : *list)
                if (n && n->instance_id == instance_id)
                    return n;
    return nullptr;
}

bool CloudManager::local_worker_running() const
{
    TimedLockGuard guard(m_mutex);
    return m_pid > 0 && ::kill(pid_t(m_pid), 0) == 0 && ::waitpid(pid_t(m_pid), nullptr, WNOHANG) == 0;
}

qint64 CloudManager::local_worker_pid() const
{
    TimedLockGuard guard(m_mutex);
    return m_pid;
}

OPResult CloudManager::start_local_worker(int timeout_msecs)
{
    QMutexLocker start_lock(&m_start_mutex);
    if (local_worker_running())
        return OPResult::ok();
    // The worker a stop is ending holds the home until it has ended: a start meets its lock.
    for (QDeadlineTimer ending(stop_grace_msecs + 10000); !ending.hasExpired();) {
        {
            TimedLockGuard guard(m_mutex);
            if (m_ending_pid == 0)
                break;
        }
        QThread::msleep(20);
    }
    if (!QFileInfo(worker_program).isExecutable())
        return OPResult::fail(QStringLiteral("The local Cloud Worker program is missing: ") + worker_program);
    try {
        make_folder(CoreDef::NODE_HOME_PATH());
    } catch (const VMRError &e) {
        return OPResult::fail(e.message());
    }
    std::vector<std::string> args{worker_program.toStdString(), "--home", CoreDef::NODE_HOME_PATH().toStdString(),
                                  "--exit-with-parent"};
    for (const QString &a : extra_worker_args)
        args.push_back(a.toStdString());
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return OPResult::fail(QStringLiteral("Cannot start the local Cloud Worker: ") + QString::fromLocal8Bit(std::strerror(errno)));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    pid_t pid = 0;
    const int rc = run_on_lasting_thread([&] { return ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ); });
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return OPResult::fail(QStringLiteral("Cannot start the local Cloud Worker: ") + QString::fromLocal8Bit(std::strerror(rc)));
    }
    const QString line = QString::fromUtf8(read_first_line(fds[0], timeout_msecs)).trimmed();
    ::close(fds[0]);
    static const QRegularExpression re(QStringLiteral("^VELMORA_WORKER port=(\\d+) token=([A-Za-z0-9_-]+)$"));
    const auto m = re.match(line);
    if (!m.hasMatch()) {
        ::kill(pid, SIGKILL);
        reap(pid, 2000);
        return OPResult::fail(QStringLiteral("The local Cloud Worker did not start"));
    }
    {
        TimedLockGuard guard(m_mutex);
        m_pid = pid;
    }
    // The record that worksheets and clients hold learns the worker's address.
    const auto local = local_node();
    local->port = m.captured(1).toInt();
    local->set_access_token(m.captured(2));
    local->home_path = CoreDef::NODE_HOME_PATH();
    local->state = NodeState::RUNNING;
    local->ready = true;
    get_logger().info(QStringLiteral("Local Cloud Worker started (process %1, port %2)").arg(pid).arg(local->port));
    return OPResult::ok();
}

void CloudManager::stop_local_worker()
{
    qint64 pid;
    {
        TimedLockGuard guard(m_mutex);
        pid = m_pid;
        m_pid = 0;
        if (pid > 0)
            m_ending_pid = pid;
    }
    const auto ended = qScopeGuard([this, pid] {
        TimedLockGuard guard(m_mutex);
        if (m_ending_pid == pid)
            m_ending_pid = 0;
    });
    const auto local = local_node();
    flush_webs_client_pool(local->uuid);
    local->ready = false;
    local->state = NodeState::STOPPED;
    local->worker_id_list.clear();
    local->drop_figures();
    local->set_access_token({});
    if (pid <= 0)
        return;
    ::kill(pid_t(pid), SIGTERM);
    if (!reap(pid, stop_grace_msecs)) {
        get_logger().warning(QStringLiteral("The local Cloud Worker did not stop; ending it"));
        ::kill(pid_t(pid), SIGKILL);
        reap(pid, 5000);
    }
}

void CloudManager::clean_up_workers_for_all_regions()
{
    stop_local_worker();
    QList<WebsClientPtr> all;
    {
        TimedLockGuard guard(m_mutex);
        for (auto &[uuid, list] : m_pool)
            all += list;
        m_pool.clear();
    }
    for (const auto &c : all)
        c->close();
}

std::shared_ptr<const QList<CloudNodePtr>> CloudManager::get_node_list(const CloudRegionPtr &region) const
{
    if (!region)
        return nullptr;
    {
        TimedLockGuard guard(m_mutex);
        const auto it = m_region_nodes.find(region->hash_key());
        if (it != m_region_nodes.end())
            return it->second;
    }
    if (region->is_local_container() || region->is_local())
        return std::make_shared<const QList<CloudNodePtr>>(QList<CloudNodePtr>{local_node()});
    return nullptr;
}

OPResult CloudManager::refresh_node_list(const CloudRegionPtr &region, const QString &username)
{
    if (!region)
        return OPResult::fail(QStringLiteral("No region given"));
    if (region->is_k8s())
        return refresh_k8s_node_list(region, username);
    if (region->is_aws())
        return refresh_node_list(region, nullptr, username);
    // The local region (this computer) and the local container region list the one local worker.
    if (!region->is_local_container() && !region->is_local())
        return OPResult::fail(QStringLiteral("Listing the Cloud Workers of region %1 is not available").arg(region->name));
    // A new record each time: the records readers hold are never written.
    OPResult result = OPResult::ok();
    CloudNodePtr record;
    const qint64 asked = local_worker_pid();
    bool running = local_worker_running();
    if (running) {
        result = refresh_node(local_node(), &record);
        // A worker stopped while it was asked (the user's Stop, Reboot or Reset) is no failure
        // of the listing: the one that runs now is asked, or none is listed as stopped.
        if (!result.success && local_worker_pid() != asked && local_worker_running())
            result = refresh_node(local_node(), &record);
        if (!result.success && !local_worker_running()) {
            running = false;
            result = OPResult::ok();
        } else if (!result.success) {
            record = copy_of_current(*local_node());
            record->ready = false;
            replace_record(record);
        }
    }
    if (!running) {
        record = copy_of_current(*local_node());
        record->ready = false;
        record->state = NodeState::STOPPED;
        record->drop_figures();
        replace_record(record);
    }
    if (result.success)
        store_node_list(region, {record});
    return result;
}

OPResult CloudManager::list_current_instance_templates(const CloudRegionPtr &region, bool is_public,
                                                      QList<InstanceTemplate> &out)
{
    out.clear();
    if (!region)
        return OPResult::fail(QStringLiteral("No region given"));
    if (region->is_k8s())
        return list_k8s_instance_templates(region, is_public, out);
    if (region->is_aws())
        return list_aws_instance_templates(region, nullptr, is_public, out);
    if (!region->is_local_container())
        return OPResult::fail(QStringLiteral("Listing the worker images of region %1 is not available").arg(region->name));
    if (const auto images = CloudNodeOps::local_images()) {
        out = *images;
        return OPResult::ok();
    }
    InstanceTemplate t;
    t.template_id = QStringLiteral("local");
    t.name = QStringLiteral("velmora-worker");
    const QString version = local_node()->version;
    t.version = version.isEmpty() ? QStringLiteral("1.0.0") : version;
    out.append(t);
    return OPResult::ok();
}

OPResult CloudManager::list_instance_types(const CloudRegionPtr &region, QList<CloudInstanceTypeDef> &out)
{
    out.clear();
    if (!region)
        return OPResult::fail(QStringLiteral("No region given"));
    if (region->is_k8s())
        return list_k8s_instance_types(region, out);
    if (region->is_aws()) {
        out = CloudInstances::filter(QStringLiteral("AWS"));
        return OPResult::ok();
    }
    if (!region->is_local_container())
        return OPResult::fail(QStringLiteral("Listing the worker sizes of region %1 is not available").arg(region->name));
    CloudInstanceTypeDef d;
    d.instance_type = QStringLiteral("local.container");
    d.family = QStringLiteral("local");
    d.cpu_count = QThread::idealThreadCount();
    d.default_ = true;
    out.append(d);
    return OPResult::ok();
}

void CloudManager::store_node_list(const CloudRegionPtr &region, const QList<CloudNodePtr> &nodes)
{
    if (!region)
        return;
    auto list = std::make_shared<const QList<CloudNodePtr>>(nodes);
    TimedLockGuard guard(m_mutex);
    m_region_nodes[region->hash_key()] = list;
}

OPResult CloudManager::refresh_node(const CloudNodePtr &node, CloudNodePtr *refreshed)
{
    if (!node)
        return OPResult::fail(QStringLiteral("No Cloud Worker given"));
    try {
        WebsClientPtr via;
        for (const auto &c : pooled_clients(node->uuid))
            if (c->is_connected())
                via = c;
        if (!via) {
            via = std::make_shared<WebsClient>(node);
            via->connect_();
        }
        const APIResponsePtr resp = api_manager_glbl().get_response(via, GetSystemStatRequest());
        const auto *st = dynamic_cast<const GetSystemStatResponse *>(resp.get());
        if (!resp->op_result.success || !st)
            return resp->op_result;
        CloudNodePtr fresh = copy_of_current(*node);
        fresh->free_mem_percentage = st->free_mem_percentage;
        fresh->disk_free_percentage = st->disk_free_percentage;
        fresh->disk_total = st->disk_total_bytes;
        fresh->disk_free = st->disk_free_bytes;
        fresh->free_workers = st->free_workers;
        fresh->max_workers = st->max_workers;
        fresh->home_path = st->home_path;
        fresh->version = st->worker_version;
        CloudNode::SystemStat stat;
        stat.total_mem_bytes = st->total_mem_bytes;
        stat.free_mem_bytes = st->free_mem_bytes;
        stat.cpu_count = st->cpu_count;
        stat.gpu_count = st->gpu_count.value_or(0);
        stat.worker_id_list = st->worker_id_list;
        stat.process_id = st->process_id;
        stat.process_rss_bytes = st->process_rss_bytes;
        fresh->system_stat = stat;
        fresh->free_mem_bytes = st->free_mem_bytes;
        // Gigabytes to two places: the tab and the worker boxes show the number as it is.
        const auto gb = [](std::optional<qint64> bytes) -> std::optional<double> {
            if (!bytes)
                return std::nullopt;
            return std::round(double(*bytes) / (1024.0 * 1024.0 * 1024.0) * 100.0) / 100.0;
        };
        fresh->total_mem_gb = gb(st->total_mem_bytes);
        fresh->free_mem_gb = gb(st->free_mem_bytes);
        fresh->free_mem_gb_is_whole = false;
        fresh->cpu_cores = st->cpu_count ? std::optional<double>(*st->cpu_count) : std::nullopt;
        fresh->gpu_cores = double(stat.gpu_count);
        fresh->workers_count = int(st->worker_id_list.size());
        if (fresh->region && fresh->region->is_local_container()) {
            // The local worker runs on the type the manager lists for its region, sized as the
            // machine reports itself.
            QList<CloudInstanceTypeDef> types;
            if (list_instance_types(fresh->region, types).success && !types.isEmpty())
                fresh->instance_type_def = types.first();
            if (st->total_mem_bytes)
                fresh->instance_type_def.memory_gb = *gb(st->total_mem_bytes);
            if (st->cpu_count)
                fresh->instance_type_def.cpu_count = *st->cpu_count;
        }
        fresh->ready = true;
        fresh->state = NodeState::RUNNING;
        replace_record(fresh);
        if (refreshed)
            *refreshed = fresh;
        return resp->op_result;
    } catch (const VMRError &e) {
        OPResult r;
        r.set_error(e.message());
        return r;
    }
}

void CloudManager::add_to_pool(const WebsClientPtr &client)
{
    if (!client || !client->node)
        return;
    TimedLockGuard guard(m_mutex);
    auto &list = m_pool[client->node->uuid];
    if (!list.contains(client))
        list.append(client);
}

void CloudManager::remove_from_pool(const WebsClientPtr &client)
{
    if (!client || !client->node)
        return;
    {
        TimedLockGuard guard(m_mutex);
        const auto it = m_pool.find(client->node->uuid);
        if (it != m_pool.end()) {
            it->second.removeAll(client);
            if (it->second.isEmpty())
                m_pool.erase(it);
        }
    }
    client->close();
}

QList<int> CloudManager::flush_webs_client_pool(const QString &node_uuid)
{
    QList<WebsClientPtr> list;
    {
        TimedLockGuard guard(m_mutex);
        const auto it = m_pool.find(node_uuid);
        if (it != m_pool.end()) {
            list = it->second;
            m_pool.erase(it);
        }
    }
    QList<int> ids;
    for (const auto &c : list) {
        if (c->worker_id >= 0)
            ids.append(c->worker_id);
        c->close();
    }
    return ids;
}

QList<WebsClientPtr> CloudManager::pooled_clients(const QString &node_uuid) const
{
    TimedLockGuard guard(m_mutex);
    const auto it = m_pool.find(node_uuid);
    return it == m_pool.end() ? QList<WebsClientPtr>{} : it->second;
}

CloudManager &cloud_manager_glbl()
{
    static CloudManager manager;
    // Pooled clients run a thread each; they must end while the application object still
    // exists, or their thread's objects are never freed.
    static const bool release_at_exit = [] {
        qAddPostRoutine([] { cloud_manager_glbl().release_pooled_clients(); });
        return true;
    }();
    (void)release_at_exit;
    return manager;
}

void CloudManager::release_pooled_clients()
{
    std::map<QString, QList<WebsClientPtr>> all;
    {
        TimedLockGuard guard(m_mutex);
        all.swap(m_pool);
    }
    for (auto &[uuid, list] : all)
        for (const auto &c : list)
            c->close();
}

} // namespace velmoracore
