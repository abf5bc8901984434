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

    // The refresh token; kept out of text forms and configuration files (the secret store
    // holds it).
    QString refresh_token() const { return m_refresh_token; }
    void set_refresh_token(const QString &token) { m_refresh_token = token; }
    // The password the user asked to keep; empty when none. Kept like the token.
    QString password() const { return m_password; }
    void set_password(const QString &password) { m_password = password; }

    // Every field, the secrets included (a stored record differs from a new one).
    bool same_content(const K8sConfig &o) const
    {
        return host_url == o.host_url && email == o.email && cluster_name == o.cluster_name &&
               region_name == o.region_name && m_refresh_token == o.m_refresh_token && m_password == o.m_password;
    }

private:
    QString m_refresh_token;
    QString m_password;
};

} // namespace velmoracore
