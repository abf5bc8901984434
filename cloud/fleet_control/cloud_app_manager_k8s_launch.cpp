/*
 * Launches a Cloud Worker in a Kubernetes region, either from a dialog or with default choices.
 * Both ways end in launch_k8s, which builds the instance configuration, starts the launch task
 * through _start_task and tells the user. The dialog way needs the templates and instance types to
 * be loaded already; when they are missing it starts a refresh and asks the user to retry. The
 * dialog sits behind a handle interface, so a factory set beforehand can supply another one.
 * launch_auto also takes local container regions and hands them to launch_local_container.
 */
#include "cloud/fleet_control/cloud_app_manager.h"

#include "app/alerts/msg_box.h"
#include "app/glyph_library/icon_manager.h"
#include "app/notifier/notifier.h"
#include "appdefs/app_def.h"
#include "cloud/fleet_jobs/launch_vmr_container_thread.h"
#include "cloud/fleet_launchers/k8s_launch_dialog.h"
#include "cloud/fleet_launchers/worker_node_namer.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/cloud/cloud_instance_config.h"
#include "core/cloud/cloud_lifecycle_def.h"

namespace velmora {

namespace {

QWidget *dialog_parent(QObject *parent) { return qobject_cast<QWidget *>(parent); }

// Adapts K8sLaunchDialog to the handle that _on_k8s_launch works with. It holds the dialog by
// value, so the user's answers can still be read after exec() returns, until the handle is
// destroyed.
class RealK8sLaunchDialog : public CloudAppManager::K8sLaunchDialogHandle {
public:
    // Forwards its arguments unchanged, so the argument list in _on_k8s_launch has to match a
    // constructor of K8sLaunchDialog.
    template <class... A>
    explicit RealK8sLaunchDialog(A &&...a) : dialog(std::forward<A>(a)...)
    {
    }
    void set_window_icon(const QIcon &icon) override { dialog.setWindowIcon(icon); }
    bool exec() override { return dialog.exec() != 0; }
    std::optional<velmoracore::InstanceTemplate> selected_instance_template() const override
    {
        return dialog.selected_instance_template();
    }
    QString entered_name() const override { return dialog.entered_name(); }
    std::optional<velmoracore::CloudInstanceTypeDef> selected_instance_type() const override
    {
        return dialog.selected_instance_type();
    }
    std::optional<QString> startup_script() const override { return dialog.startup_script(); }
    K8sLaunchDialog dialog;
};

// Holds the one factory, created on first use and returned by reference so that the setter can
// replace it. While none is set, _on_k8s_launch builds the real dialog.
CloudAppManager::K8sLaunchDialogFactory &k8s_launch_dialog_factory()
{
    static CloudAppManager::K8sLaunchDialogFactory factory;
    return factory;
}

// Runs f on the notifier's shared box if there is one, otherwise on a temporary box that is gone
// once f returns. f must therefore not keep the reference.
template <class F>
void with_notifier_box(QObject *parent, F &&f)
{
    if (auto &box = notifier_glbl().alerts) {
        f(*box);
        return;
    }
    MsgBox own(dialog_parent(parent));
    f(own);
}

} // namespace

void CloudAppManager::set_k8s_launch_dialog_factory(K8sLaunchDialogFactory factory)
{
    k8s_launch_dialog_factory() = std::move(factory);
}

void CloudAppManager::_on_k8s_launch(const velmoracore::CloudRegionPtr &k8s_region, const std::optional<QString> &subtitle,
                                     const std::optional<QString> &extension_requested)
{
    const auto templates = get_instance_templates(k8s_region);
    const auto types = get_instance_types(k8s_region);
    // A list that is not loaded and a list that is loaded but empty are treated alike. Either one
    // ends the launch here, before the lists are dereferenced below.
    if (!templates || templates->isEmpty() || !types || types->isEmpty()) {
        // The load runs in the background and the user retries; the UI thread never waits.
        refresh_instance_templates(k8s_region);
        with_notifier_box(parent, [&](MsgBox &box) {
            box.information(QStringLiteral("Loading available Cloud Worker types for ") + k8s_region->long_name +
                            QStringLiteral("\n\nPlease retry in a moment."));
        });
        return;
    }
    QWidget *owner = dialog_parent(parent);
    // A factory that was set wins over the real dialog and gets the same arguments in the same
    // order.
    std::unique_ptr<K8sLaunchDialogHandle> dialog =
        k8s_launch_dialog_factory()
            ? k8s_launch_dialog_factory()(owner, k8s_region, *templates, *types, subtitle, true, extension_requested)
            : std::make_unique<RealK8sLaunchDialog>(owner, k8s_region, *templates, *types, subtitle, true, extension_requested);
    dialog->set_window_icon(icons_glbl().cloud_icon);
    if (!dialog->exec())
        return;
    // An accepted dialog without a template counts as an internal error and throws, while one
    // without an instance type just ends the launch quietly.
    const auto instance_template = dialog->selected_instance_template();
    if (!instance_template)
        throw velmoracore::InternalError(QStringLiteral("No Instance Template found to launch a new Cloud Worker"));
    const QString name = dialog->entered_name();
    const auto instance_type = dialog->selected_instance_type();
    if (!instance_type)
        return;
    launch_k8s(k8s_region, *instance_template, *instance_type, name, dialog->startup_script());
}

void CloudAppManager::launch_k8s(const velmoracore::CloudRegionPtr &region, const velmoracore::InstanceTemplate &instance_template,
                                 const velmoracore::CloudInstanceTypeDef &instance_type, const QString &name,
                                 const std::optional<QString> &startup_script)
{
    velmoracore::CloudInstanceConfig instance_config(instance_template);
    instance_config.name = name;
    auto *task = new LaunchVmrContainerThread(task_owner(), region, instance_config, instance_type, startup_script);
    _start_task(task, [this](VMRThread *t) { _on_launch_vmr_container_thread_finished(t); });
    // A name with the default prefix uses up a node number, so the stored latest number moves on;
    // other names leave it alone. This comes after _start_task, so a throw there leaves the number
    // as it was.
    if (name.startsWith(AppDef::CLOUD_INSTANCE_DEFAULT_NAME_PREFIX))
        velmoracore::cloud_lifecycle_conf_glbl().increment_cloud_latest_node_number();
    with_notifier_box(parent, [&](MsgBox &box) {
        box.information(QStringLiteral("Launching Cloud ") + name + QStringLiteral(". It should be ready in a moment."),
                        {.title = QStringLiteral("Cloud Worker")});
    });
}

// Launches without the launch dialog. A null region fails both tests and reaches the last warning,
// which prints it as "None". In a Kubernetes region a missing default type or template is logged
// and ends the launch.
void CloudAppManager::launch_auto(const velmoracore::CloudRegionPtr &region)
{
    auto &log = velmoracore::get_logger();
    if (region && region->is_local_container()) {
        launch_local_container(region);
        return;
    }
    if (region && region->is_k8s()) {
        const auto instance_type = _get_default_instance_type(region);
        if (!instance_type) {
            log.warning(QStringLiteral("Can not Auto launch node. Default instance type couldn't found for region : ") + region->name);
            return;
        }
        const auto instance_template = _get_default_instance_template(region);
        if (!instance_template) {
            log.warning(QStringLiteral("Can not Auto launch node. Default instance template couldn't found for region : ") +
                        region->name);
            return;
        }
        // No startup script is given, so the default declared for that parameter applies.
        launch_k8s(region, *instance_template, *instance_type, WorkerNodeNamer::get_auto_node_name());
        return;
    }
    log.warning(QStringLiteral("Auto Launch for region : ") + (region ? region->name : QStringLiteral("None")) +
                QStringLiteral(" is not implemented"));
}

} // namespace velmora
