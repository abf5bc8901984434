#pragma once

#include "app/job_base/vmr_thread.h"
#include "core/cloud/k8s_config.h"

#include <optional>

namespace velmora {

// Logs in to a Kubernetes cloud service, changes the account's password, or resets it with
// a code the service e-mails. On success of a login the account record is in k8s_config.
class K8sLoginThread : public VMRThread {
    Q_OBJECT
public:
    static inline const QString LOGIN = QStringLiteral("LOGIN");
    static inline const QString CHANGE_PWD = QStringLiteral("CHANGE_PWD");
    static inline const QString RESET_PWD_SEND_CODE = QStringLiteral("RESET_PWD_SEND_CODE");
    static inline const QString RESET_PWD_CHANGE_WITH_CODE = QStringLiteral("RESET_PWD_CHANGE_WITH_CODE");

    static inline const QString LOGIN_FAILED_TEXT =
        QStringLiteral("Login was not successful. Please check your information and try again.");
    static inline const QString CHANGE_FAILED_TEXT =
        QStringLiteral("Changing password was not successful. Please check your information and try again.");
    static inline const QString CHANGED_BUT_LOGIN_FAILED_TEXT =
        QStringLiteral("Your password was changed, but logging in with the new password failed. Please log in with "
                       "your new password.");
    static inline const QString SEND_CODE_FAILED_TEXT = QStringLiteral("Password reset code was not sent successfully");
    static inline const QString RESET_FAILED_TEXT = QStringLiteral("Password reset was not successful");
    static inline const QString PLAIN_HTTP_TEXT =
        QStringLiteral("Plain http is used only for a service on this computer. Please enter an https:// address.");

    // Throws AssertionError "Unknown task" for any other task.
    K8sLoginThread(QObject *parent, const QString &task, const QString &host_url, const QString &email,
                   const std::optional<QString> &password = std::nullopt,
                   const std::optional<QString> &old_password = std::nullopt,
                   const std::optional<QString> &reset_code = std::nullopt,
                   const std::optional<QString> &success_msg = std::nullopt,
                   const std::optional<QString> &error_msg = std::nullopt);

    // The address a request goes to: "http://" only for this computer (localhost, 127.0.0.0/8,
    // ::1, with or without a port), "https://" added to any other address without a scheme;
    // none (with *error set) for an explicit "http://" to another host, which would send the
    // password in clear.
    static std::optional<QString> normalise_host_url(const QString &typed, QString *error = nullptr);

    QString task;
    // Empty when the typed address was refused (the body then fails without sending anything).
    QString host_url;
    QString email;
    std::optional<QString> password;
    std::optional<QString> old_password;
    std::optional<QString> reset_code;
    std::optional<velmoracore::K8sConfig> k8s_config;

    void purge_payload() override;

protected:
    void _run() override;

private:
    QString _prepare_refresh_token(const std::optional<QString> &password);
    void _login();
    void _change_password();
    void _reset_password();
    velmoracore::OPResult _failed(const QString &message);
};

} // namespace velmora
