#pragma once

#include "app/common_visuals/vmr_dialog.h"
#include "app/job_coordination/thread_manager.h"
#include "core/cloud/k8s_config.h"
#include "forms/cluster_signin_form/cluster_signin_form.h"

#include <memory>
#include <optional>

namespace velmora {

class K8sLoginThread;

// The "Secure Login" dialog of a cloud-service account: log in, change the password, or reset
// a forgotten one with an e-mailed code. Accepted only after a successful request, with the
// account record in k8s_config; a password is kept with it only when "Save password" is ticked.
class SettingsK8sLoginDialog : public VMRDialog {
    Q_OBJECT
public:
    static constexpr int min_pwd_length = 8;

    SettingsK8sLoginDialog(QWidget *parent, const std::optional<velmoracore::K8sConfig> &initial_k8s_config = std::nullopt,
                           const QString &default_host_url = {}, bool change_password = false, bool is_saas = false);
    ~SettingsK8sLoginDialog() override;

    void _set_visibility_and_labels();
    // The e-mail as typed when it looks like one; none after an error box otherwise.
    std::optional<QString> _get_email();
    static QString _get_icon_url(const QString &task);
    void _login();
    // None when the password meets the rule, else the text of the first rule it breaks.
    static std::optional<QString> _complex_password(const QString &password);
    bool _validate_new_password(const QString &task);
    void _change_or_reset_password(const QString &task);
    void _on_forgot_password();
    void _on_ok();
    void _on_cancel();
    void _k8s_login_finished(K8sLoginThread *k8s_login_thread);

    std::unique_ptr<Ui_ClusterSigninForm> ui;
    std::optional<velmoracore::K8sConfig> k8s_config;
    std::optional<velmoracore::K8sConfig> initial_k8s_config;
    QString default_host_url;
    bool is_saas = false;
    bool change_password = false;
    bool password_reset_code_sent = false;
    std::unique_ptr<ThreadManager> thread_manager;
    bool k8s_logging_in = false;

private:
    void _initialize();
    void _create_event_handlers();
    // The address to send to; none after an error box when it would send a password in clear.
    std::optional<QString> _checked_host_url(const QString &task);
    void _start(K8sLoginThread *thread);
};

// Lets the Cloud Worker manager open this dialog when a service refuses a stored login.
void register_k8s_login_dialog();

} // namespace velmora
