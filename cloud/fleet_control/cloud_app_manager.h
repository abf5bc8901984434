#pragma once

#include "core/base/records_fwd.h"
#include "core/cloud/cloud_conf.h"
#include "core/cloud/cloud_def.h"
#include "core/cloud/cloud_node.h"

#include <QDateTime>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <map>
#include <memory>
#include <optional>

class QIcon;
class QTimer;
class QWidget;

namespace velmora {

class MsgBox;
class ThreadManager;
class VMRThread;

// The Cloud Worker manager's signal hub.
class CloudAppManagerEvents : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void()>;
    using RegionHandler = std::function<void(const velmoracore::CloudRegionPtr &)>;

    QMetaObject::Connection connect_k8s_config_changed(QObject *context, Handler handler);
    void on_k8s_config_changed() { Q_EMIT _on_k8s_config_changed(); }
    QMetaObject::Connection connect_regions_changed(QObject *context, Handler handler);
    // Disconnecting a connection that is gone does nothing.
    void disconnect_regions_changed(const QMetaObject::Connection &connection);
    void on_regions_changed() { Q_EMIT _on_regions_changed(); }
    QMetaObject::Connection connect_cloud_nodes_changed(QObject *context, RegionHandler handler);
    void disconnect_cloud_nodes_changed(const QMetaObject::Connection &connection);
    void on_cloud_nodes_changed(const velmoracore::CloudRegionPtr &region) { Q_EMIT _on_cloud_nodes_changed(region); }
    // A worker's figures were read again: its new record, every time (equal figures included).
    QMetaObject::Connection connect_node_refreshed(QObject *context, std::function<void(const velmoracore::CloudNodePtr &)> handler);
    void on_node_refreshed(const velmoracore::CloudNodePtr &node) { Q_EMIT _on_node_refreshed(node); }

Q_SIGNALS:
    void _on_k8s_config_changed();
    void _on_regions_changed();
    void _on_cloud_nodes_changed(velmoracore::CloudRegionPtr region);
    void _on_node_refreshed(velmoracore::CloudNodePtr node);
};

// One worker's warning state: when it was last warned about low capacity.
class CloudNodeState {
public:
    explicit CloudNodeState(const QString &instance_id = QString()) : instance_id(instance_id) {}
    QString instance_id;
    std::optional<QDateTime> last_warned_on_low_capacity;
};

// The one Cloud Worker manager: regions, the regions' worker lists (fetched in the
// background, every 53 s for regions with workers and every 10 min for all) and change
// events. Not a Qt object; its hub is `events`.
class CloudAppManager {
public:
    static constexpr int CHECK_AGAIN_AFTER_TERMINATE_SEC = 30;
    static constexpr int CHECK_AGAIN_AFTER_TERMINATE_SEC_LOCAL_CONTAINER = 12;
    static constexpr int WARN_LOW_CAPACITY_EVERY_X_MIN = 5;
    static constexpr int ALL_REGIONS_AUTO_REFRESH_NODES_MSEC = 600000;
    static constexpr int ACTIVE_REGIONS_AUTO_REFRESH_NODES_FOR_MSEC = 53000;

    using RegionList = std::shared_ptr<const QList<velmoracore::CloudRegionPtr>>;
    using NodeList = std::shared_ptr<const QList<velmoracore::CloudNodePtr>>;

    explicit CloudAppManager(QObject *parent = nullptr);
    ~CloudAppManager();
    CloudAppManager(const CloudAppManager &) = delete;
    CloudAppManager &operator=(const CloudAppManager &) = delete;

    // The main window, parent of the manager's dialogs and tasks.
    QObject *parent = nullptr;
    std::unique_ptr<CloudAppManagerEvents> events;
    std::unique_ptr<ThreadManager> thread_manager;

    // --- regions
    // The regions in order: Kubernetes, AWS, the local container when enabled. Built on
    // first read on the UI thread; a read from another thread before that gets an empty list.
    QList<velmoracore::CloudRegionPtr> get_region_list(bool include_priority_regions_only = false);
    // Stores the list and announces it when it differs from the stored one.
    void set_region_list(const QList<velmoracore::CloudRegionPtr> &region_list);
    void refresh_regions();
    void on_regions_changed();
    velmoracore::CloudRegionPtr get_preferred_k8s_region();
    velmoracore::CloudRegionPtr get_preferred_region();
    // One region per stored AWS user configuration that names one, in stored order.
    static QList<velmoracore::CloudRegionPtr> _get_ami_regions();

    // AWS user configurations, kept by the core library. The UI thread never waits on the
    // secret store: the default configuration comes with its keys only when this run knows
    // them already (a task given none reads the default's keys itself), and the list without
    // keys.
    velmoracore::CloudConfPtr get_default_cloud_conf() const;
    static QList<velmoracore::CloudConfPtr> get_cloud_config_list();
    // Calls then with the default configuration and its keys (null: none stored): at once
    // when this run knows them, else once a task has read them. An empty then only has them
    // read, so that a later call finds them known.
    void with_default_cloud_conf(std::function<void(const velmoracore::CloudConfPtr &)> then);
    bool delete_cloud_config(const velmoracore::CloudConfPtr &cloud_conf);
    // Blocking (it asks STS for the account): call it from a task.
    velmoracore::CloudConfPtr get_aws_conf_from_profile(const QString &profile);
    QList<velmoracore::CloudRegionPtr> get_k8s_region_list();
    // The same list (older callers).
    QList<velmoracore::CloudRegionPtr> cloud_region_list() { return get_region_list(); }

    // --- Kubernetes accounts (cloud_app_manager_k8s.cpp)
    using K8sConfigList = std::optional<QList<velmoracore::K8sConfig>>;
    // None and none are the same, none and empty differ; otherwise hash keys position by position.
    static bool _are_k8s_config_lists_same(const K8sConfigList &a, const K8sConfigList &b);
    // The accounts; loaded from the core configuration on first use, which is announced. The
    // UI thread never waits on the secret store for their secrets: until this run knows them,
    // a task reads them (announced once loaded) and the list is empty meanwhile.
    QList<velmoracore::K8sConfig> get_k8s_config_list();
    // True once the accounts are loaded with their secrets (or set).
    bool k8s_config_list_loaded() const;
    // Stores a list whose hash keys differ from the stored one, writes it to the core
    // configuration when it differs there too, and announces it; the regions are rebuilt
    // 500 ms later. A list with the same hash keys changes nothing.
    void set_k8s_config_list(const QList<velmoracore::K8sConfig> &k8s_config_list);
    void on_k8s_config_changed();
    // Puts new_k8s_config in place of the account with the same hash key as
    // k8s_config_to_update and stores the list (its token in the secret store); no match:
    // nothing.
    void _add_to_k8s_config(const velmoracore::K8sConfig &k8s_config_to_update, const velmoracore::K8sConfig &new_k8s_config);
    // Starts the background refresh of every account from its console.
    void refresh_k8s_config_async(bool refresh_nodes_after_completed = false);
    void _refresh_k8s_config_async_finished(VMRThread *thread);
    // How many account refreshes have been started (tests count them).
    int k8s_config_refreshes_started() const { return m_k8s_refreshes_started; }
    // False: constructing a manager starts no account refresh (tests of other parts).
    static inline bool start_account_refresh_on_construction = true;

    // The secure login dialog of a cloud-service account, registered by the settings
    // module (tests register a double).
    class K8sLoginDialog {
    public:
        virtual ~K8sLoginDialog() = default;
        // Modal; true when the user logged in.
        virtual bool exec() = 0;
        // The configuration the login returned; none when cancelled.
        virtual std::optional<velmoracore::K8sConfig> k8s_config() const = 0;
    };
    using K8sLoginDialogFactory =
        std::function<std::unique_ptr<K8sLoginDialog>(QWidget *parent, const velmoracore::K8sConfig &initial_k8s_config)>;
    static void set_k8s_login_dialog_factory(K8sLoginDialogFactory factory);
    // Asks for a new login to the region's service (one dialog per region at a time); after
    // an accepted login the account is stored and the region's workers fetched again.
    void request_k8s_login(const velmoracore::CloudRegionPtr &region);
    bool is_k8s_login_open(const velmoracore::CloudRegionPtr &region) const
    {
        return region && m_login_open.contains(region->hash_key());
    }

    // --- worker lists
    // Starts a background fetch of the region's workers. With auto_refresh_seconds, one
    // follow-up fetch comes when the first ends inside that window.
    void refresh_nodes_async(const velmoracore::CloudRegionPtr &region, std::optional<int> auto_refresh_seconds = {},
                             int initial_sleep = 0, bool pop_up_error = true);
    // The region's live list from the core cloud manager (null when never fetched).
    NodeList get_node_list(const velmoracore::CloudRegionPtr &region) const;
    // The list last announced for the region (null when never announced, or for no region).
    NodeList _get_cached_nodes(const velmoracore::CloudRegionPtr &region) const;
    // Compares the live list with the announced one; announces and caches a difference.
    void on_cloud_nodes_changed(const velmoracore::CloudRegionPtr &region);
    void start_auto_refresh();
    void _on_start_all_regions_refreshing_nodes();
    void _on_start_active_regions_refreshing_nodes();
    QTimer *all_regions_timer() const { return m_all_regions_timer.get(); }
    QTimer *active_regions_timer() const { return m_active_regions_timer.get(); }
    // True while a fetch of the region runs.
    bool is_refreshing(const velmoracore::CloudRegionPtr &region) const
    {
        if (!region)
            return false;
        const auto it = m_fetches.find(region->hash_key());
        return it != m_fetches.end() && it->second.running;
    }
    // How many fetches have been started (tests count them).
    int refresh_tasks_started() const { return m_refresh_tasks_started; }

    // --- worker states and capacity warnings
    // The stored record (a copy), or a new one that is not stored.
    CloudNodeState get_cloud_node_state(const QString &instance_id) const;
    void update_cloud_node_state(const CloudNodeState &cloud_node_state);
    // Tells the user about ready workers of the region low on disk, memory or free
    // processes, at most every WARN_LOW_CAPACITY_EVERY_X_MIN minutes per worker.
    void warn_user_if_there_is_low_capacity(const velmoracore::CloudRegionPtr &region);
    // Regions whose low-capacity check is armed (tests read it).
    int low_capacity_checks_armed() const { return m_low_capacity_checks_armed; }

    // --- worker images and sizes
    // Loads the region's images and sizes in the background; a request while the region
    // loads starts nothing.
    void refresh_instance_templates(const velmoracore::CloudRegionPtr &region, bool popup = true);
    velmoracore::InstanceTemplateList get_instance_templates(const velmoracore::CloudRegionPtr &region) const;
    velmoracore::CloudInstanceTypeDefList get_instance_types(const velmoracore::CloudRegionPtr &region) const;
    void set_instance_templates(const velmoracore::CloudRegionPtr &region, const QList<velmoracore::InstanceTemplate> &instance_templates);
    void set_instance_types(const velmoracore::CloudRegionPtr &region, const QList<velmoracore::CloudInstanceTypeDef> &instance_types);
    void _refresh_instance_templates_if_needed(const velmoracore::CloudRegionPtr &region);
    std::optional<velmoracore::InstanceTemplate> _get_default_instance_template(const velmoracore::CloudRegionPtr &region) const;
    std::optional<velmoracore::CloudInstanceTypeDef> _get_default_instance_type(const velmoracore::CloudRegionPtr &region) const;
    bool is_loading_templates(const velmoracore::CloudRegionPtr &region) const
    {
        return region && m_loading_templates.contains(region->hash_key());
    }
    int template_loads_started() const { return m_template_loads_started; }

    // The region's live record of the worker with that instance id (the core cloud
    // manager's), or null.
    velmoracore::CloudNodePtr find_node_by_instance_id(const QString &instance_id,
                                                       const velmoracore::CloudRegionPtr &region) const;
    // The live record of that worker (looked up by its instance id in its region's list, the
    // local worker's included): a refresh replaces records, so holders read figures here. The
    // given record when none is stored; null for null.
    velmoracore::CloudNodePtr current_node_record(const velmoracore::CloudNodePtr &node) const;

    // Kills the worker processes the application holds on the ready workers of every
    // region (each request a few seconds at most, the whole walk about 10 s), then stops the
    // local worker process.
    void clean_up_workers_for_all_regions();
    void _clean_up_workers_for_a_node(const velmoracore::CloudNodePtr &node);
    // Time limits of the shutdown clean-up (tests shorten them).
    static inline int CLEAN_UP_KILL_TIMEOUT_MSEC = 3000;
    static inline int CLEAN_UP_DEADLINE_MSEC = 10000;
    // How long shutdown waits for kill requests that missed their time limit: they use the
    // process-wide managers that process exit destroys.
    static inline int CLEAN_UP_KILL_WAIT_MSEC = 10000;
    // Kill requests of the clean-up still running, and a bounded wait for them to end (false
    // when some still run).
    static int kill_requests_running();
    static bool wait_for_kill_requests(int msecs);

    // --- launch (cloud_app_manager_launch.cpp)
    void launch_with_dialog(const velmoracore::CloudRegionPtr &region, const std::optional<QString> &subtitle = std::nullopt,
                            const std::optional<QString> &extension_requested = std::nullopt);
    void _on_local_launch(const velmoracore::CloudRegionPtr &local_container_region);
    // Starts the local worker; its "Starting your Cloud Worker" box stays only until the
    // start has ended, and closes by itself then.
    void launch_local_container(const velmoracore::CloudRegionPtr &region);
    void _on_launch_vmr_container_thread_finished(VMRThread *launch_vmr_container_thread);
    static QStringList _get_versions_from_instance_templates(const QList<velmoracore::InstanceTemplate> &instance_templates);
    static std::optional<velmoracore::InstanceTemplate>
    _find_instance_template_by_version(const QList<velmoracore::InstanceTemplate> &instance_templates, const QString &version);
    void start_wait_node_until_ready_thread(const velmoracore::CloudRegionPtr &region, const QString &instance_id,
                                            const velmoracore::CloudAuthPtr &auth = nullptr,
                                            const QString &username = QString(), const QString &node_name = QString(),
                                            std::optional<int> initial_wait_secs = std::nullopt,
                                            bool wait_until_cloud_provider_ready = false);
    void _on_wait_for_node_after_launch_finished(VMRThread *wait_until_ready_thread);
    // "Your Cloud Worker is ready" (the text), as a status-line notice.
    void _tell_ready(const QString &text);

    // --- AWS launch (cloud_app_manager_aws_launch.cpp)
    // The AWS launch dialog as the manager reads it (CloudLaunchDialog; tests make a double).
    class AwsLaunchDialog {
    public:
        virtual ~AwsLaunchDialog() = default;
        virtual void setWindowIcon(const QIcon &icon) = 0;
        // Modal; true when the user accepted it.
        virtual bool exec() = 0;
        virtual std::optional<velmoracore::CloudInstanceTypeDef> selected_cloud_instance_type_def() const = 0;
        virtual std::optional<velmoracore::InstanceTemplate> selected_instance_template() const = 0;
        virtual std::optional<int> entered_disk_size() const = 0;
        virtual QString entered_name() const = 0;
    };
    using CloudLaunchDialogFactory = std::function<std::unique_ptr<AwsLaunchDialog>(
        QWidget *parent, const velmoracore::CloudRegionPtr &region, const QList<velmoracore::InstanceTemplate> &instance_templates)>;
    // Replaces the one creation function of the AWS launch dialog; empty: CloudLaunchDialog.
    static void set_cloud_launch_dialog_factory(CloudLaunchDialogFactory factory);
    static std::unique_ptr<AwsLaunchDialog> make_cloud_launch_dialog(QWidget *parent, const velmoracore::CloudRegionPtr &region,
                                                                     const QList<velmoracore::InstanceTemplate> &instance_templates);
    void _on_aws_launch(const velmoracore::CloudRegionPtr &aws_region);
    void _aws_launch_accepted(AwsLaunchDialog &dialog, const velmoracore::CloudRegionPtr &aws_region);
    void launch_aws(const velmoracore::CloudRegionPtr &aws_region, const QString &username, const velmoracore::CloudAuthPtr &auth,
                    const velmoracore::CloudInstanceTypeDef &instance_type,
                    const std::optional<velmoracore::InstanceTemplate> &instance_template, std::optional<int> disk_size,
                    const QString &name);
    std::optional<QString> _get_instance_profile_name() const;
    void _on_launch_finished(VMRThread *launch_node_thread);
    // Sees each worker-list refresh request (region, window in seconds, initial sleep); tests.
    std::function<void(const velmoracore::CloudRegionPtr &, std::optional<int>, int)> refresh_requested_observer;

    // --- lifecycle (cloud_app_manager_lifecycle.cpp)
    void start_or_reboot(const velmoracore::CloudNodePtr &node, bool reboot);
    void _on_start_node_finished(VMRThread *start_node_thread);
    void reset_node(const velmoracore::CloudNodePtr &node);
    // Sends the restart off the UI thread; the change check runs in its completion.
    void restart_service(const velmoracore::CloudNodePtr &node);
    void stop_node(const velmoracore::CloudNodePtr &node);
    void terminate_node(const velmoracore::CloudNodePtr &node);
    void _on_stop_node_finished(VMRThread *thread);
    void _on_terminate_node_finished(VMRThread *thread);
    void _schedule_new_job_to_refresh_nodes_after_terminate(const velmoracore::CloudRegionPtr &region);
    static void _clean_dev_instance_info();
    // --- terminal and services (cloud_app_manager_tools.cpp)
    void notebook_node(const velmoracore::CloudNodePtr &node);
    void mlflow_node(const velmoracore::CloudNodePtr &node);
    // A terminal on an AWS or the local worker (a program with an argument list through the
    // process-launch seam); a Kubernetes worker gets Jupyter Lab and the hint where its
    // terminal is.
    void ssh_node(const velmoracore::CloudNodePtr &node);

    // --- Kubernetes launch and the launch without a dialog (cloud_app_manager_k8s_launch.cpp)
    // The Kubernetes launch dialog as the manager uses it; tests register a scripted double.
    class K8sLaunchDialogHandle {
    public:
        virtual ~K8sLaunchDialogHandle() = default;
        virtual void set_window_icon(const QIcon &icon) = 0;
        // Modal; true when accepted.
        virtual bool exec() = 0;
        virtual std::optional<velmoracore::InstanceTemplate> selected_instance_template() const = 0;
        virtual QString entered_name() const = 0;
        virtual std::optional<velmoracore::CloudInstanceTypeDef> selected_instance_type() const = 0;
        virtual std::optional<QString> startup_script() const = 0;
    };
    using K8sLaunchDialogFactory = std::function<std::unique_ptr<K8sLaunchDialogHandle>(
        QWidget *parent, const velmoracore::CloudRegionPtr &region, const QList<velmoracore::InstanceTemplate> &instance_templates,
        const QList<velmoracore::CloudInstanceTypeDef> &instance_types, const std::optional<QString> &subtitle,
        bool highlight_subtitle, const std::optional<QString> &extension_requested)>;
    // The one creation function of the dialog (none: the real K8sLaunchDialog).
    static void set_k8s_launch_dialog_factory(K8sLaunchDialogFactory factory);
    void _on_k8s_launch(const velmoracore::CloudRegionPtr &k8s_region, const std::optional<QString> &subtitle = std::nullopt,
                        const std::optional<QString> &extension_requested = std::nullopt);
    void launch_k8s(const velmoracore::CloudRegionPtr &region, const velmoracore::InstanceTemplate &instance_template,
                    const velmoracore::CloudInstanceTypeDef &instance_type, const QString &name,
                    const std::optional<QString> &startup_script = std::nullopt);
    void launch_auto(const velmoracore::CloudRegionPtr &region);

    // --- replication and the worker log (cloud_app_manager_node_svc.cpp)
    void replicate_node(const velmoracore::CloudNodePtr &source_node, const velmoracore::CloudNodePtr &target_node);
    void _on_replicate_node_finished(VMRThread *replicate_node_thread);
    // True while a log fetch runs (one at a time in the process).
    bool loading_node_logs = false;
    // The log task that set loading_node_logs (its thread_id; 0: none).
    quint64 loading_node_logs_task = 0;
    void get_node_logs(const velmoracore::CloudNodePtr &node);
    void _on_node_log_finished(VMRThread *node_logs_thread);
    // The log viewer as the manager uses it; tests register a scripted double.
    class LogDialogHandle {
    public:
        virtual ~LogDialogHandle() = default;
        virtual bool exec() = 0;
        virtual bool save_clicked() const = 0;
    };
    using LogDialogFactory =
        std::function<std::unique_ptr<LogDialogHandle>(QWidget *parent, const QString &activity_log, const QString &title)>;
    static void set_log_dialog_factory(LogDialogFactory factory);
    // The save dialog of a log: the chosen paths, empty when cancelled (none: the real QFileDialog).
    using SaveLogFileDialog = std::function<QStringList(const QString &name_filter)>;
    static void set_save_log_file_dialog(SaveLogFileDialog dialog);

    // Sees each launch and lifecycle task just before it starts (tests read their fields).
    std::function<void(VMRThread *)> task_started_observer;
    // Launch and lifecycle tasks whose completion has not run yet.
    int lifecycle_tasks_running() const { return m_lifecycle_tasks_running; }
    // Follow-up refresh timers scheduled so far, by interval in ms (tests read them).
    QList<int> follow_up_refresh_intervals;

    // True when cloud regions exist; otherwise offers to go online (the settings) and answers false.
    bool verify_wn_is_active();
    // True when a Kubernetes region is known; otherwise offers the AI cloud or going online
    // (the settings) and answers false.
    bool verify_k8s_is_active();
    bool wn_active() { return !get_region_list().isEmpty(); }
    // True when at least one Kubernetes account is stored.
    bool k8s_active();
    // Re-reads a Cloud Worker's memory, disk and free processes in the background; the
    // region's change check follows.
    void refresh_node_system_stat(const velmoracore::CloudNodePtr &node);
    void _refresh_memory_stat_thread_finished(VMRThread *thread);

    // The guarded fields' locks (tests hold them to check the time-outs).
    QMutex &region_list_lock() { return m_region_list_lock; }
    QMutex &region_nodes_hashset_lock() { return m_region_nodes_lock; }
    QMutex &instance_template_holder_lock() { return m_templates_lock; }
    QMutex &instance_type_holder_lock() { return m_types_lock; }
    QMutex &cloud_node_state_list_lock() { return m_states_lock; }
    QMutex &k8s_config_list_lock() { return m_k8s_lock; }

private:
    // A list as it was announced, with each worker's fields and readiness at that moment:
    // a record changed in place still shows as a change.
    struct CachedNodes {
        NodeList nodes;
        QList<QVariantMap> dicts;
        QList<bool> ready;
    };
    void _set_region_nodes_hashset(const velmoracore::CloudRegionPtr &region, const NodeList &nodes);
    void _on_refresh_nodes_finished(VMRThread *thread);
    void _get_instance_templates_thread_finished(VMRThread *thread);
    void _start_task(VMRThread *task, std::function<void(VMRThread *)> on_finished);
    int m_lifecycle_tasks_running = 0;
    // The boxes of "Starting your Cloud Worker" while they are shown.
    QList<MsgBox *> m_starting_boxes;
    void _close_starting_boxes();
    // Callers waiting for the read of the default configuration's keys (one read at a time).
    QList<std::function<void(const velmoracore::CloudConfPtr &)>> m_default_conf_waiters;
    bool m_default_conf_reading = false;
    QObject *task_owner() const;

    mutable QMutex m_region_list_lock;
    RegionList m_region_list;

    mutable QMutex m_region_nodes_lock;
    std::map<QString, CachedNodes> m_region_nodes_hashset;

    // Per region key: a fetch runs; further requests merged into one more fetch.
    struct FetchState {
        bool running = false;
        bool again = false;
        bool again_pop_up = false;
        // Seconds before the follow-up fetch of a request with a window; -1: none.
        int follow_up_sleep = -1;
    };
    std::map<QString, FetchState> m_fetches;
    int m_refresh_tasks_started = 0;

    mutable QMutex m_k8s_lock;
    K8sConfigList m_k8s_config_list;
    int m_k8s_refreshes_started = 0;
    bool m_k8s_config_reading = false;
    // Starts the task reading the stored accounts with their secrets (one at a time).
    void _read_k8s_config_list_async();
    // Caches the accounts read when none are loaded yet, hands them to the regions and
    // announces them; returns the list loaded.
    QList<velmoracore::K8sConfig> _take_read_k8s_config_list(const QList<velmoracore::K8sConfig> &read);
    // Regions whose login dialog is open.
    QSet<QString> m_login_open;
    void _startup_tasks();
    // Stores the list in the cache and the core configuration when any field differs;
    // announces when the hash keys differ.
    void _save_k8s_config_list(const QList<velmoracore::K8sConfig> &k8s_config_list);

    mutable QMutex m_templates_lock;
    std::map<QString, velmoracore::InstanceTemplateList> m_templates;
    mutable QMutex m_types_lock;
    std::map<QString, velmoracore::CloudInstanceTypeDefList> m_types;
    QSet<QString> m_loading_templates;
    int m_template_loads_started = 0;

    mutable QMutex m_states_lock;
    QList<CloudNodeState> m_states;
    int m_low_capacity_checks_armed = 0;

    std::unique_ptr<QTimer> m_all_regions_timer;
    std::unique_ptr<QTimer> m_active_regions_timer;
};

// Creates and hands out the one CloudAppManager.
class CloudAppManagerFactory {
public:
    // Throws InternalError "Cloud App manager is None" before create_singleton.
    static CloudAppManager &get_singleton();
    // Creates the manager on the first call; later calls return it.
    static CloudAppManager &create_singleton(QObject *parent = nullptr);
    // Drops the manager (shutdown, tests).
    static void destroy_singleton();
};

} // namespace velmora
