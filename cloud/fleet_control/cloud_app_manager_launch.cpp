/*
 * Runs background tasks for cloud workers and takes a launch from the user's request to the notice
 * that the worker is ready. launch_with_dialog picks the way by region type; the local container
 * way is written out here. A finished launch closes its "starting" box, refreshes the node list
 * and, if it succeeded, starts a second task that waits for readiness. _start_task is the common
 * entry for these tasks and keeps m_lifecycle_tasks_running in step, which holds only if each
 * started task is counted down exactly once.
 */
#include "cloud/fleet_control/cloud_app_manager.h"

#include "app/alerts/msg_box.h"
#include "app/event_hub/signal_registry.h"
#include "app/job_coordination/thread_manager.h"
#include "app/notifier/notifier.h"
#include "app/runtime_snapshot/app_state.h"
#include "app/runtime_snapshot/main_win_iface.h"
#include "app/runtime_snapshot/tab_manager_iface.h"
#include "cloud/fleet_jobs/launch_vmr_container_thread.h"
#include "cloud/fleet_jobs/wait_node_until_ready_thread.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/cloud/api/api_manager.h"
#include "core/cloud/api/cloud_node_ops.h"
#include "core/cloud/cloud_lifecycle_def.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/cloud/cloud_instances.h"
#include "core/cloud/tcp_tunnel_manager.h"

#include <QApplication>
#include <QInputDialog>
#include <QScopeGuard>
#include <QTimer>

namespace velmora {

namespace {
QWidget *dialog_parent(QObject *parent)
{
    return qobject_cast<QWidget *>(parent);
}
const QString CLOUD_PIXMAP = QStringLiteral(":/rc/img/toolbar/cloud.png");
} // namespace

// Starts a task and counts it as running until its completion has returned. There are three ways
// down again: the completion ran, the task was asked to stop and ended, or starting it threw.
void CloudAppManager::_start_task(VMRThread *task, std::function<void(VMRThread *)> on_finished)
{
    // The observer sees the task before it is counted or started.
    if (task_started_observer)
        task_started_observer(task);
    // Counted before the start, so that a task that ends quickly cannot lower the count before it
    // was raised.
    ++m_lifecycle_tasks_running;
    // A task asked to stop gets no completion: it stops counting when it ends.
    QObject::connect(task, &QThread::finished, events.get(), [this, task] {
        if (task->interruption_was_requested())
            --m_lifecycle_tasks_running;
    });
    try {
        thread_manager->start_thread(task, [this, on_finished = std::move(on_finished)](VMRThread *t) {
            // The destructor lowers the count after on_finished has returned or thrown. A
            // follow-up task started inside on_finished therefore overlaps with this one: the
            // count goes 1, 2, 1 when a launch hands over to the readiness wait, and does not drop
            // to 0 in between.
            struct Done {
                int &n;
                ~Done() { --n; }
            } done{m_lifecycle_tasks_running};
            on_finished(t);
        });
    } catch (...) {
        --m_lifecycle_tasks_running;
        throw;
    }
}

// Checks the region, then verify_wn_is_active(), and then branches by region type. The first type
// that matches takes the launch; a region that matches none throws NotImplementedError with its
// cloud name.
void CloudAppManager::launch_with_dialog(const velmoracore::CloudRegionPtr &region, const std::optional<QString> &subtitle,
                                         const std::optional<QString> &extension_requested)
{
    if (!region)
        throw velmoracore::InternalError(QStringLiteral("Region must not be None to launch a Cloud Worker"));
    if (!verify_wn_is_active())
        return;
    if (region->is_local_container()) {
        _on_local_launch(region);
        return;
    }
    if (region->is_k8s()) {
        _on_k8s_launch(region, subtitle, extension_requested);
        return;
    }
    if (region->is_aws()) {
        _on_aws_launch(region);
        return;
    }
    throw velmoracore::NotImplementedError(QStringLiteral("Cloud region type not implemented: ") + region->cloud());
}

// A null region means here that the local container setup could not be read, so the user gets an
// error box instead of an exception.
void CloudAppManager::_on_local_launch(const velmoracore::CloudRegionPtr &local_container_region)
{
    if (!local_container_region) {
        MsgBox(dialog_parent(parent))
            .error(QStringLiteral("Could not read configuration of local container setup. Have you configured?"));
        return;
    }
    launch_local_container(local_container_region);
}

// Keeps the order of the templates and does not remove duplicates, so index 0 in the version
// chooser is the version of the first template.
QStringList CloudAppManager::_get_versions_from_instance_templates(const QList<velmoracore::InstanceTemplate> &instance_templates)
{
    QStringList versions;
    for (const auto &t : instance_templates)
        versions.append(t.version);
    return versions;
}

// Returns a copy of the first template whose version matches exactly. If two templates share a
// version, the later one cannot be reached through this lookup.
std::optional<velmoracore::InstanceTemplate>
CloudAppManager::_find_instance_template_by_version(const QList<velmoracore::InstanceTemplate> &instance_templates,
                                                    const QString &version)
{
    for (const auto &t : instance_templates)
        if (t.version == version)
            return t;
    return std::nullopt;
}

// Starts a container on the user's own computer. It refuses if one is listed already, offers the
// settings page if there is no image, lets the user choose among several versions, then starts the
// task and shows a box until the start has ended or the user closes it.
void CloudAppManager::launch_local_container(const velmoracore::CloudRegionPtr &region)
{
    MsgBox alerts(dialog_parent(parent));
    auto &cm = velmoracore::api_manager_glbl().cloud_manager;
    // Any instance in the list blocks the launch; its state is not looked at.
    const auto listed = velmoracore::cloud_node_ops_glbl().list_instances(region).first;
    if (!listed.isEmpty()) {
        alerts.warning(QStringLiteral("You can only run one local container on your laptop.\n\nTo start a new container, please "
                                      "terminate the running one first, or use the cloud for unlimited containers."),
                       {.custom_pixmap_resource = QStringLiteral(":/rc/img/other/docker.png")});
        return;
    }
    QList<velmoracore::InstanceTemplate> templates;
    cm.list_current_instance_templates(region, true, templates);
    if (templates.isEmpty()) {
        const auto reply = alerts.question(
            QStringLiteral("You need to pull (download) a Cloud Worker container image first.\n\nWould you like to pull a "
                           "container image?"),
            {.title = QStringLiteral("No Velmora AI container image"),
             .buttons = QMessageBox::Yes | QMessageBox::No,
             .default_button = QMessageBox::Yes});
        // The pull itself does not happen here: a Yes just opens the container tab of the
        // settings, and the user has to start the launch again afterwards.
        if (reply == QMessageBox::Yes && runtime_snapshot_glbl().signals)
            runtime_snapshot_glbl().signals->on_settings(QString(), QStringLiteral("container_tab"));
        return;
    }
    const QStringList versions = _get_versions_from_instance_templates(templates);
    QString version;
    bool ok = true;
    // With one version there is no question, and ok keeps its initial true. first() needs a
    // non-empty list, which the check on templates above ensures.
    if (versions.size() > 1)
        version = QInputDialog::getItem(dialog_parent(parent), QStringLiteral("Start new Cloud Worker"),
                                        QStringLiteral("Container image version to use:"), versions, 0, false, &ok);
    else
        version = versions.first();
    // A cancelled chooser sets ok to false; an empty version is treated the same way and ends the
    // launch without a message.
    if (!ok || version.isEmpty())
        return;
    const auto instance_template = _find_instance_template_by_version(templates, version);
    if (!instance_template)
        throw velmoracore::InternalError(QStringLiteral("Instance Template must not be None to launch a new container"));
    // Read before the task is started, so the list shows which ports were taken before this
    // launch.
    const QStringList busy = velmoracore::TCPTunnelManager::get_used_port_service_names();
    velmoracore::CloudInstanceConfig instance_config(*instance_template);
    const auto type_def = velmoracore::CloudInstances::find(QStringLiteral("local.container"), QStringLiteral("local"));
    // If the local type definition is not found, a default-constructed one is passed and the
    // launch goes on.
    auto *task = new LaunchVmrContainerThread(task_owner(), velmoracore::CloudRegions::get_local_container_region(),
                                              instance_config, type_def.value_or(velmoracore::CloudInstanceTypeDef{}));
    _start_task(task, [this](VMRThread *t) { _on_launch_vmr_container_thread_finished(t); });
    // The launch's completion closes the box (it runs inside the box's loop): the box says
    // the worker is starting for as long as it is, no longer.
    MsgBox starting(dialog_parent(parent));
    // The list holds a plain pointer to a box on this stack frame. The guard is declared after the
    // box and so runs before the box is destroyed, also on an exception, which keeps a dangling
    // pointer out of the list.
    m_starting_boxes.append(&starting);
    const auto forget = qScopeGuard([this, &starting] { m_starting_boxes.removeAll(&starting); });
    if (busy.isEmpty()) {
        starting.information(QStringLiteral("Starting your Cloud Worker.\n\nIt should be ready in less than a minute."),
                             {.title = QStringLiteral("Starting Cloud Worker"), .custom_pixmap_resource = CLOUD_PIXMAP});
    } else {
        // Joins the names for the warning text: one entry "a" gives "a service", two entries "a"
        // and "b" give "a, b services".
        const QString services = busy.join(QStringLiteral(", ")) + QStringLiteral(" service") +
                                 (busy.size() > 1 ? QStringLiteral("s") : QString());
        starting.warning(QStringLiteral("Starting your Cloud Worker.\n\nIMPORTANT: Cloud worker container might not start since ") +
                             services +
                             QStringLiteral(" ports are already being used.\n\nPlease consider freeing up these ports on your computer."),
                         {.title = QStringLiteral("Starting Cloud Worker")});
    }
}

// Accepts the boxes that have an open dialog and skips those whose _q_alerts is null. Accepting
// ends the box's own loop; the entry is then removed by the guard in launch_local_container, not
// here.
void CloudAppManager::_close_starting_boxes()
{
    for (MsgBox *box : std::as_const(m_starting_boxes))
        if (box->_q_alerts)
            box->_q_alerts->accept();
}

// Completion for local and Kubernetes launches alike. The cast relies on both callers passing a
// LaunchVmrContainerThread to _start_task.
void CloudAppManager::_on_launch_vmr_container_thread_finished(VMRThread *thread)
{
    auto *task = static_cast<LaunchVmrContainerThread *>(thread);
    // Started or failed, the start has ended: its box goes before any other comes.
    _close_starting_boxes();
    notifier_glbl().notify_thread_result(task);
    refresh_nodes_async(task->region, std::nullopt, 0);
    // The readiness wait needs the instance id, so it starts only if the task succeeded and also
    // delivered a node. There is no cloud auth or user name to pass here, and the initial wait is
    // 1 second.
    if (task->success() && task->node)
        start_wait_node_until_ready_thread(task->region, task->node->instance_id, nullptr, QString(), task->node->name, 1);
}

// Starts the task that waits for an instance to become ready. Launches and starts or reboots both
// come through here and share one completion, so its texts and steps have to fit both.
void CloudAppManager::start_wait_node_until_ready_thread(const velmoracore::CloudRegionPtr &region, const QString &instance_id,
                                                         const velmoracore::CloudAuthPtr &auth, const QString &username,
                                                         const QString &node_name, std::optional<int> initial_wait_secs,
                                                         bool wait_until_cloud_provider_ready)
{
    velmoracore::get_logger().debug(QStringLiteral("Waiting instance to be ready"));
    auto *task = new WaitNodeUntilReadyThread(task_owner(), {.region = region,
                                                            .cloud_auth = auth,
                                                            .instance_id = instance_id,
                                                            .username = username,
                                                            .node_name = node_name,
                                                            .initial_wait_secs = initial_wait_secs,
                                                            .wait_until_cloud_provider_ready = wait_until_cloud_provider_ready,
                                                            .success_msg = QStringLiteral("New Cloud Worker is ready"),
                                                            .error_msg = QStringLiteral("Could not get Cloud Worker ready")});
    _start_task(task, [this](VMRThread *t) { _on_wait_for_node_after_launch_finished(t); });
}

void CloudAppManager::_on_wait_for_node_after_launch_finished(VMRThread *thread)
{
    auto *task = static_cast<WaitNodeUntilReadyThread *>(thread);
    const auto region = task->region;
    QString name;
    bool ready = false;
    try {
        // The user stopped the worker meanwhile: a note, not an error box.
        notifier_glbl().notify_thread_result(task, {.force_status_bar = task->stopped_before_ready});
        // Looks the node up again after the wait. A node that is gone or not ready ends the method
        // without the ready notice, whatever the task reported.
        const auto node = find_node_by_instance_id(task->instance_id, region);
        if (node && node->ready) {
            ready = true;
            // The name is left out for a LocalTestCloudNode, so its notice ends with "is ready."
            // and no name.
            if (!task->node_name.isEmpty() && !std::dynamic_pointer_cast<velmoracore::LocalTestCloudNode>(node))
                name = task->node_name;
        }
    } catch (...) {
        // The node change is announced on the failing path too, before the exception goes on, so
        // that listeners are told in both cases.
        on_cloud_nodes_changed(region);
        throw;
    }
    on_cloud_nodes_changed(region);
    if (!ready)
        return;
    // Back after a Resume or Reboot, on a new address: its pages connect to it again.
    if (MainWinIface *win = runtime_snapshot_glbl().main_win)
        if (TabManagerIface *tabs = win->get_pane_hub())
            tabs->reconnect_node_pages(find_node_by_instance_id(task->instance_id, region));
    // Without a name the text already ends in a full stop; with one, as in "ready: n1",
    // _tell_ready adds it before the next sentence.
    _tell_ready(QStringLiteral("Your Cloud Worker is ready") +
                    (name.isEmpty() ? QStringLiteral(".") : QStringLiteral(": ") + name));
}

void CloudAppManager::_tell_ready(const QString &text)
{
    // On the status line, never a box: a worker becomes ready while the user types (the first
    // connection, a Reboot, a Reset), and a box would take the keys.
    notifier_glbl().show_status_bar_notice(
        text + (text.endsWith(QLatin1Char('.')) ? QString() : QStringLiteral(".")) + QStringLiteral(" Please note that fresh Cloud Workers need to warm up for a few minutes before they reach "
                              "peak performance."));
}

} // namespace velmora
