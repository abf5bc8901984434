#pragma once

#include "core/cloud/k8s_config.h"
#include "core/net/http_json_call.h"

#include <QDateTime>
#include <QMutex>
#include <QString>

#include <memory>

namespace velmoracore {

// The tokens of one Kubernetes cloud-service account, shared by every console client of
// that account in the process (one per hash key). The refresh token is exchanged for a
// short-lived access token, which every console request carries:
//   POST <console>/api/v1/auth/refresh   {"refresh_token": "<refresh token>"}
//   200 -> {"access_token": "...", "expires_in": <seconds>, "refresh_token": "<next>" (optional)}
//   401 or 403 -> the login is refused (a new login is needed)
// A rotated refresh token is written to the secret store at once.
// A login with a password gives the first refresh token:
//   POST <console>/api/v1/auth/login   {"email": "<e-mail>", "password": "<password>"}
//   200 -> {"refresh_token": "..."}
//   401 or 403 -> wrong e-mail or password
class K8sTokenManager {
public:
    // The refresh token of a password login. Throws ConnectionError when the console cannot
    // be reached or refuses the login, ValueError for an answer without a token; no text of
    // an error holds the password.
    static QString login_with_credentials(const QString &host_url, const QString &email, const QString &password,
                                          int timeout_msecs = HttpJsonCall::DEFAULT_TIMEOUT_MSECS);

    // The manager of the account. A record holding a refresh token other than the one last
    // given (a new login) replaces the manager's tokens; a record still holding the one
    // last given keeps a token rotated since.
    static std::shared_ptr<K8sTokenManager> for_account(const K8sConfig &config);

    QString refresh_token() const;
    bool has_refresh_token() const { return !refresh_token().isEmpty(); }

    // The access token, fetched when there is none or it runs out; empty on failure, with
    // the outcome in *reply (a refused login: status 401 or 403).
    QString access_token(const QString &console_url, int timeout_msecs, HttpReply *reply = nullptr);
    // The access token held now, never fetched: empty when none is held or it ran out.
    QString held_access_token() const;
    // Drops the access token (the console refused it).
    void invalidate_access_token();

private:
    explicit K8sTokenManager(const K8sConfig &config);
    void adopt(const K8sConfig &config);

    mutable QMutex m_mutex;
    // One exchange at a time: the console may rotate the refresh token.
    QMutex m_exchange_mutex;
    K8sConfig m_account; // address and e-mail only
    QString m_seed;
    QString m_refresh_token;
    QString m_access_token;
    QDateTime m_expires;
};

} // namespace velmoracore
