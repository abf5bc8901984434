#pragma once

#include <QString>

namespace velmoracore {

// The account record of a Kubernetes cloud-service region.
struct K8sConfig {
    // The region's console address, for example "https://console.example.com".
    QString host_url;
    QString email;
    // The cluster and region the console reports for the account.
    QString cluster_name;
    QString region_name;

    // The account's key: console address and e-mail.
    QString hash_key() const { return host_url + QLatin1Char('|') + email; }

    // The refresh token; kept out of text forms and configuration files.
    QString refresh_token() const { return m_refresh_token; }
    void set_refresh_token(const QString &token) { m_refresh_token = token; }

private:
    QString m_refresh_token;
};

} // namespace velmoracore
