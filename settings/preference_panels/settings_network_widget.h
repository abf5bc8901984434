#pragma once

#include "forms/proxy_form/proxy_form.h"
#include "settings/preference_panels/secret_field_loader.h"
#include "settings/preference_panels/settings_widget.h"

#include <memory>
#include <optional>

namespace velmora {

// The Network page: SSL verification bypass, the proxy (its password in the secret store)
// and the AWS custom VPC and subnet.
class SettingsNetworkWidget : public SettingsWidget {
    Q_OBJECT
public:
    static inline const QString PASSWORDS_DIFFER_TEXT =
        QStringLiteral("Your network proxy passwords do not match. Please enter again");
    static inline const QString BAD_PORT_TEXT =
        QStringLiteral("The proxy port must be empty or a whole number from 1 to 65535.");

    explicit SettingsNetworkWidget(QWidget *parent);
    ~SettingsNetworkWidget() override;

    // Typing a host changes nothing else: the SSL bypass is the user's alone.
    void _on_proxy_host_edit();
    // The problem with the entries (passwords differ, port unusable), none when they may be stored.
    std::optional<QString> check_entries() const;
    // Stores every key, then puts the proxy into effect. Throws ValueError when check_entries fails.
    void save();
    void refresh_ui();

    std::unique_ptr<Ui_ProxyForm> ui;
    // Fills both password fields when the secret store answers.
    SecretFieldLoader *proxy_pwd_loader = nullptr;
};

} // namespace velmora
