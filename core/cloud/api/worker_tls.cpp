/*
 * Builds the TLS settings for a connection to a worker and judges the errors its handshake
 * reports. The two functions complement each other: the configuration demands a chain to the
 * stored CA, and the error check then tolerates just a name mismatch.
 */
#include "core/cloud/api/worker_tls.h"

#include "core/cloud/cloud_node.h"
#include "core/cloud/instance_files_manager.h"
#include "core/net/ssl_session_manager.h"

#include <QSslKey>

namespace velmoracore {

std::optional<QSslConfiguration> worker_tls_configuration(const CloudNode &node)
{
    if (node.uuid.isEmpty())
        return std::nullopt;
    const QByteArray ca_pem = InstanceFilesManager::srv_root_ca_pem(node.uuid);
    if (ca_pem.isEmpty())
        return std::nullopt;
    QByteArray user_pem = InstanceFilesManager::app_user_pem(node.uuid);
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setCaCertificates(QSslCertificate::fromData(ca_pem, QSsl::Pem));
    conf.setPeerVerifyMode(QSslSocket::VerifyPeer);
    conf.setProtocol(QSsl::TlsV1_2OrLater);
    const QList<QSslCertificate> user = QSslCertificate::fromData(user_pem, QSsl::Pem);
    const QSslKey key(user_pem, QSsl::Ec, QSsl::Pem);
    // Both parses above read this buffer, so it is overwritten only after them; done earlier, they
    // would find neither certificate nor key.
    user_pem.fill('\0');
    // Without a usable pair the configuration is still returned, just with no client certificate
    // set.
    if (!user.isEmpty() && !key.isNull()) {
        conf.setLocalCertificate(user.first());
        conf.setPrivateKey(key);
    }
    return conf;
}

bool worker_tls_errors_acceptable(const QList<QSslError> &errors, const QSslCertificate &peer)
{
    if (errors.isEmpty())
        return true;
    for (const QSslError &e : errors)
        if (e.error() != QSslError::HostNameMismatch)
            return false;
    const auto names = peer.subjectAlternativeNames().values(QSsl::DnsEntry);
    return names.contains(SSLSessionManager::WORKER_CERT_NAME);
}

} // namespace velmoracore
