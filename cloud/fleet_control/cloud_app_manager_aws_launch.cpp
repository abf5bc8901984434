// The AWS launch: the launch dialog, the launch settings with the TLS material, the key pair,
// the launch task and its completion.

#include "cloud/fleet_control/cloud_app_manager.h"

#include "app/alerts/msg_box.h"
#include "app/event_hub/signal_registry.h"
#include "app/glyph_library/icon_manager.h"
#include "app/job_coordination/thread_manager.h"
#include "app/notifier/notifier.h"
#include "app/runtime_snapshot/app_state.h"
#include "appdefs/app_def.h"
#include "cloud/fleet_jobs/launch_node_thread.h"
#include "cloud/fleet_launchers/cloud_launch_dialog.h"
#include "core/base/log_manager.h"
#include "core/base/user_node_conf.h"
#include "core/base/vmr_error.h"
#include "core/cloud/cloud_instance_config.h"
#include "core/cloud/cloud_lifecycle_def.h"
#include "core/cloud/instance_files_manager.h"
#include "core/cloud/key_pair_manager.h"
#include "core/net/ssl_session_manager.h"

#include <QTimer>

namespace velmora {

namespace {

QWidget *widget_of(QObject *parent)
{
    return qobject_cast<QWidget *>(parent);
}

const QString NO_CLOUD_CONF = QStringLiteral(
    "You must configure a cloud configuration first. Please open settings/preferences to enter your cloud credentials.");

// The real dialog behind the manager's view of it.
class RealCloudLaunchDialog : public CloudAppManager::AwsLaunchDialog {
public:
    RealCloudLaunchDialog(QWidget *parent, const velmoracore::CloudRegionPtr &region,
                          const QList<velmoracore::InstanceTemplate> &templates)
        : m_dialog(parent, region, templates)
    {
    }
    void setWindowIcon(const QIcon &icon) override { m_dialog.setWindowIcon(icon); }
    bool exec() override { return m_dialog.exec() != 0; }
    std::optional<velmoracore::CloudInstanceTypeDef> selected_cloud_instance_type_def() const override
    {
        return m_dialog.selected_cloud_instance_type_def();
    }
    std::optional<velmoracore::InstanceTemplate> selected_instance_template() const override
    {
        return m_dialog.selected_instance_template();
    }
    std::optional<int> entered_disk_size() const override { return m_dialog.entered_disk_size(); }
    QString entered_name() const override { return m_dialog.entered_name(); }

private:
    CloudLaunchDialog m_dialog;
};

CloudAppManager::CloudLaunchDialogFactory &launch_dialog_factory()
{
    static CloudAppManager::CloudLaunchDialogFactory factory;
    return factory;
}

} // namespace

void CloudAppManager::set_cloud_launch_dialog_factory(CloudLaunchDialogFactory factory)
{
    launch_dialog_factory() = std::move(factory);
}

std::unique_ptr<CloudAppManager::AwsLaunchDialog>
CloudAppManager::make_cloud_launch_dialog(QWidget *parent, const velmoracore::CloudRegionPtr &region,
                                          const QList<velmoracore::InstanceTemplate> &instance_templates)
{
    if (launch_dialog_factory())
        return launch_dialog_factory()(parent, region, instance_templates);
    return std::make_unique<RealCloudLaunchDialog>(parent, region, instance_templates);
}

void CloudAppManager::_on_aws_launch(const velmoracore::CloudRegionPtr &aws_region)
{
    const auto templates = get_instance_templates(aws_region);
    if (!get_default_cloud_conf()) {
        const auto reply = MsgBox(widget_of(parent))
                               .question(QStringLiteral("You need a cloud account activated for this feature (free tier "
                                                        "available)\n\nWould you like to open cloud settings to activate?"),
                                         {.title = QStringLiteral("Cloud setup"),
                                          .buttons = QMessageBox::Yes | QMessageBox::No,
                                          .default_button = QMessageBox::Yes,
                                          .custom_pixmap_resource = QStringLiteral(":/rc/img/toolbar/cloud.png")});
        if (reply == QMessageBox::Yes && runtime_snapshot_glbl().signals)
            runtime_snapshot_glbl().signals->on_settings();
        return;
    }
    // The keys are read while the user fills the dialog, so that its launch need not wait.
    with_default_cloud_conf({});
    if (!templates || templates->isEmpty()) {
        // The notice returns at once; the load runs on and the user tries again.
        refresh_instance_templates(aws_region);
        MsgBox(widget_of(parent)).information(QStringLiteral("Loading available AWS instance types , please retry in a moment."));
        return;
    }
    auto dialog = make_cloud_launch_dialog(widget_of(parent), aws_region, *templates);
    dialog->setWindowIcon(icons_glbl().cloud_icon);
    if (dialog->exec())
        _aws_launch_accepted(*dialog, aws_region);
}

void CloudAppManager::_aws_launch_accepted(AwsLaunchDialog &dialog, const velmoracore::CloudRegionPtr &aws_region)
{
    if (!get_default_cloud_conf()) {
        notifier_glbl().popup_error(NO_CLOUD_CONF, {.user_error = true});
        return;
    }
    const auto instance_type = dialog.selected_cloud_instance_type_def();
    const auto instance_template = dialog.selected_instance_template();
    const auto disk_size = dialog.entered_disk_size();
    const QString name = dialog.entered_name();
    with_default_cloud_conf([this, aws_region, instance_type, instance_template, disk_size,
                             name](const velmoracore::CloudConfPtr &conf) {
        if (!conf) {
            notifier_glbl().popup_error(NO_CLOUD_CONF, {.user_error = true});
            return;
        }
        launch_aws(aws_region, conf->user_name, conf->cloud_auth, instance_type.value_or(velmoracore::CloudInstanceTypeDef{}),
                   instance_template, disk_size, name);
    });
}

std::optional<QString> CloudAppManager::_get_instance_profile_name() const
{
    const velmoracore::CloudConfPtr conf = get_default_cloud_conf();
    if (conf && !conf->instance_profile_name.isEmpty())
        return conf->instance_profile_name;
    return std::nullopt;
}

void CloudAppManager::launch_aws(const velmoracore::CloudRegionPtr &aws_region, const QString &username,
                                 const velmoracore::CloudAuthPtr &auth, const velmoracore::CloudInstanceTypeDef &instance_type,
                                 const std::optional<velmoracore::InstanceTemplate> &instance_template,
                                 std::optional<int> disk_size, const QString &name)
{
    if (!get_default_cloud_conf()) {
        notifier_glbl().popup_error(NO_CLOUD_CONF, {.user_error = true});
        return;
    }
    if (!instance_template)
        throw velmoracore::InternalError(QStringLiteral("No Instance Template found to launch a new Cloud Worker"));
    auto &lifecycle_conf = velmoracore::cloud_lifecycle_conf_glbl();

    velmoracore::TlsPackage tls = velmoracore::SSLSessionManager().get_final_package();
    QList<QPair<QString, QVariant>> settings{{QStringLiteral("srv.crt"), tls.srv_crt},
                                             {QStringLiteral("srv.key"), tls.srv_key},
                                             {QStringLiteral("app_ca.crt"), tls.app_ca_crt}};
    // The settings share the key's buffer; the launch task zeroes it once the request has gone.
    if (lifecycle_conf.network__bypass_ssl_verification) {
        // Only ever set by the user; the application never turns the checks off itself.
        velmoracore::get_logger().warning(
            QStringLiteral("network__bypass_ssl_verification is set: the new Cloud Worker is told to skip certificate checks"));
        settings.append({QStringLiteral("bypass_ssl_verification"), true});
    }
    const QString user_node_conf_text = velmoracore::user_node_conf_glbl().get_conf_text();
    if (!user_node_conf_text.isEmpty())
        settings.append({QStringLiteral("user_node.conf"), user_node_conf_text});

    velmoracore::CloudInstanceConfig instance_config(instance_template, name);
    instance_config.launch_instance_settings = settings;
    instance_config.disk_size = disk_size;
    instance_config.instance_profile_name = _get_instance_profile_name();
    // The key pair asks EC2: it runs in the launch task, which then stores the instance's
    // certificates with the key file's path (the UI thread never waits on the cloud).
    auto prepare = [region = aws_region, auth, username, root_ca = tls.srv_rootCA_pem,
                    user_pem = std::make_shared<QByteArray>(tls.app_user_pem)](velmoracore::CloudInstanceConfig &config) {
        velmoracore::KeyPairManager key_pairs(velmoracore::CloudLifecycleConf::get_key_pairs_dir());
        const auto [key_pair_name, key_pair_full_path, made] = key_pairs.get_latest_key_pair_name_and_path(region, auth, username);
        Q_UNUSED(made);
        config.key_pair_name = key_pair_name;
        velmoracore::InstanceFilesManager().save_certificates(config.uuid, root_ca, *user_pem, key_pair_full_path);
        user_pem->fill('\0');
    };
    tls.app_user_pem.fill('\0');

    notifier_glbl().show_status_bar(QStringLiteral("Starting ") + name);

    bool wait_until_cloud_provider_ready = false;
    if (lifecycle_conf.cloud__always_wait_until_cloud_vendor_ready) {
        velmoracore::get_logger().debug(QStringLiteral("cloud__always_wait_until_cloud_vendor_ready=True"));
        wait_until_cloud_provider_ready = true;
    } else if (lifecycle_conf.cloud__never_wait_until_cloud_vendor_ready) {
        velmoracore::get_logger().debug(QStringLiteral("cloud__never_wait_until_cloud_vendor_ready=True"));
    } else if (instance_type.gpu_cores > 0) {
        velmoracore::get_logger().debug(QStringLiteral("Will wait for cloud vendor ready since this is GPU instance"));
        wait_until_cloud_provider_ready = true;
    }

    auto *task = new LaunchNodeThread(task_owner(), {.region = aws_region,
                                                    .cloud_auth = auth,
                                                    .instance_type_def = instance_type,
                                                    .instance_config = instance_config,
                                                    .username = username,
                                                    .wait_until_cloud_provider_ready = wait_until_cloud_provider_ready,
                                                    .success_msg = QStringLiteral("Starting Cloud Worker is successful"),
                                                    .error_msg = QStringLiteral("Could not launch Cloud Worker"),
                                                    .prepare = std::move(prepare)});
    _start_task(task, [this](VMRThread *t) { _on_launch_finished(t); });

    if (name.startsWith(AppDef::CLOUD_INSTANCE_DEFAULT_NAME_PREFIX))
        velmoracore::CloudLifecycleConf::increment_cloud_latest_node_number();

    const bool is_gpu = instance_template->is_gpu;
    notifier_glbl().popup_success(QStringLiteral("Starting ") + (is_gpu ? QStringLiteral("GPU powered ") : QString()) + name +
                                  QStringLiteral("!\n\nIt should be ready in around ") +
                                  (is_gpu ? QStringLiteral("3-4 minutes.") : QStringLiteral("1-2 minutes.")));
    refresh_nodes_async(aws_region, 30, is_gpu ? 8 : 4);
}

void CloudAppManager::_on_launch_finished(VMRThread *thread)
{
    auto *task = static_cast<LaunchNodeThread *>(thread);
    const auto region = task->region;
    try {
        notifier_glbl().notify_thread_result(task);
        if (task->success() && task->node) {
            start_wait_node_until_ready_thread(region, task->node->instance_id, task->cloud_auth, task->username,
                                               task->node->name, std::nullopt, task->wait_until_cloud_provider_ready);
        } else {
            velmoracore::get_logger().error(QStringLiteral("Launch was unsuccessful. Error msg : ") +
                                            task->op_result.msg.value_or(QString()));
            // Nothing is kept of a failed launch; the region shows what really exists.
            refresh_nodes_async(region, std::nullopt, 0, false);
        }
    } catch (...) {
        on_cloud_nodes_changed(region);
        throw;
    }
    on_cloud_nodes_changed(region);
}

} // namespace velmora
