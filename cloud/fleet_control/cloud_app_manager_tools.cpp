#include "cloud/fleet_control/cloud_app_manager.h"

#include "app/alerts/msg_box.h"
#include "app/event_hub/signal_registry.h"
#include "app/notifier/notifier.h"
#include "app/preferences_store/app_conf.h"
#include "app/runtime_snapshot/app_state.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/cloud/instance_files_manager.h"
#include "core/os/os_helper.h"
#include "core/os/process_launcher.h"

#include <QFile>

namespace velmora {

void CloudAppManager::notebook_node(const velmoracore::CloudNodePtr &node)
{
    if (auto *signals = runtime_snapshot_glbl().signals)
        signals->on_open_ext_svc_web_page(QStringLiteral("jupyter_lab"), node, node->name + QStringLiteral(" notebook"), QString(),
                                          QStringLiteral("jupyter notebook on ") + node->name);
}

void CloudAppManager::mlflow_node(const velmoracore::CloudNodePtr &node)
{
    if (auto *signals = runtime_snapshot_glbl().signals)
        signals->on_open_ext_svc_web_page(QStringLiteral("mlflow"), node, node->name + QStringLiteral(" MLflow"), QString(),
                                          QStringLiteral("MLflow UI on ") + node->name);
}

void CloudAppManager::ssh_node(const velmoracore::CloudNodePtr &node)
{
    const bool is_local_container = bool(std::dynamic_pointer_cast<velmoracore::LocalTestCloudNode>(node));
    const bool is_aws = bool(std::dynamic_pointer_cast<velmoracore::AWSCloudNode>(node));
    MsgBox alerts(qobject_cast<QWidget *>(parent));
    // A worker that is not running has no terminal to open (an AWS one neither).
    if (!is_local_container && !node->ready) {
        alerts.information(QStringLiteral("Please select a running Cloud Worker to use ssh connection"));
        return;
    }
    if (!is_local_container && !is_aws) {
        notebook_node(node);
        auto &prefs = preferences_store_glbl();
        if (prefs.confirmation_settings__remind_how_k8s_terminal_works()) {
            alerts.information(QStringLiteral("Please open the terminal using the Jupyter Launcher.\n\nThe terminal button is "
                                              "located at lower left."),
                               {.additional_question = QStringLiteral("Do not remind again")});
            if (alerts.additional_question_reply())
                prefs.confirmation_settings__remind_how_k8s_terminal_works(false);
        }
        return;
    }
    const QString path =
        velmoracore::InstanceFilesManager().save_ssh_connection_file(node->uuid, node->dns_address, is_local_container);
    using velmoracore::OSHelper;
    using velmoracore::ProcessLauncher;
    if (OSHelper::is_windows()) {
        ProcessLauncher::start_detached(QStringLiteral("cmd.exe"), {QStringLiteral("/c"), QStringLiteral("start"), QStringLiteral("cmd"),
                                                                    QStringLiteral("/k"), path});
    } else if (OSHelper::is_mac()) {
        QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
        ProcessLauncher::start_detached(QStringLiteral("open"), {QStringLiteral("-a"), QStringLiteral("Terminal"), path});
    } else if (OSHelper::is_linux()) {
        QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
        // The script runs, then an interactive shell keeps the window open.
        const QStringList shell{QStringLiteral("bash"), QStringLiteral("-c"), QStringLiteral("\"$0\"; exec bash"), path};
        // GNOME's terminal first, then the system's choice and the common others, each with
        // its own way of being given a command.
        struct Terminal {
            QString program;
            QString command_option;
        };
        const QList<Terminal> terminals{{QStringLiteral("gnome-terminal"), QStringLiteral("--")},
                                        {QStringLiteral("x-terminal-emulator"), QStringLiteral("-e")},
                                        {QStringLiteral("konsole"), QStringLiteral("-e")},
                                        {QStringLiteral("xfce4-terminal"), QStringLiteral("-x")},
                                        {QStringLiteral("xterm"), QStringLiteral("-e")}};
        QStringList names;
        bool started = false;
        for (const Terminal &t : terminals) {
            names << t.program;
            if (ProcessLauncher::start_detached(t.program, QStringList{t.command_option} + shell)) {
                started = true;
                break;
            }
        }
        if (!started) {
            const QString text = QStringLiteral("No terminal program was found: install one of ") +
                                 names.join(QStringLiteral(", ")) + QLatin1Char('.');
            velmoracore::get_logger().warning(text);
            alerts.error(text, {.user_error = true});
            return;
        }
    } else {
        throw velmoracore::SystemError(QStringLiteral("Don't know how to open ssh terminal for your OS"));
    }
    notifier_glbl().show_status_bar(QStringLiteral("Opening terminal for Cloud Worker ") + node->name);
}

} // namespace velmora
