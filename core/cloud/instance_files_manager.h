#pragma once

#include <QByteArray>
#include <QString>

namespace velmoracore {

// The per-worker files kept under ~/.velmora/instances/<uuid> (user-only folder): the
// secure-shell connection script and its known-hosts file.
class InstanceFilesManager {
public:
    // The login of the worker images on AWS (the terminal uses it with the launch's key pair).
    static inline const QString AWS_SSH_USER = QStringLiteral("ec2-user");

    InstanceFilesManager() = default;

    // The worker's folder; throws ValueError for a uuid that is not a plain identifier.
    static QString instance_dir(const QString &uuid);
    // Writes the worker's connection script (executable, user-only) and returns its path.
    // dns must be a host name or an IP address (ValueError otherwise). Host keys are checked
    // against a known-hosts file of that worker. A local container worker's script opens a
    // shell in the local worker's home folder (it runs on this computer).
    QString save_ssh_connection_file(const QString &uuid, const QString &dns, bool is_local_container);
    // Stores a launch's client material under the worker's folder, all user-only: the CA that
    // signed the worker's certificate ("srv_rootCA.pem"), the application's client certificate
    // and key ("app_user.pem") and the path of the key pair's private key ("key_pair_path").
    void save_certificates(const QString &uuid, const QByteArray &srv_rootCA_pem, const QByteArray &app_user_pem,
                           const QString &key_pair_full_path);
    // The stored material of the worker (empty when there is none or the uuid is not plain).
    static QByteArray srv_root_ca_pem(const QString &uuid);
    static QByteArray app_user_pem(const QString &uuid);
    static QString key_pair_path(const QString &uuid);

    // True for a host name (letters, digits, '-' and '.' labels) or an IPv4/IPv6 address.
    static bool is_host_name_or_ip(const QString &dns);
};

} // namespace velmoracore
