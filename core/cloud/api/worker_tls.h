#pragma once

#include <QList>
#include <QSslConfiguration>
#include <QSslError>

#include <optional>

namespace velmoracore {

class CloudNode;

// TLS towards a Cloud Worker launched with the application's certificates: the worker's
// certificate must chain to the CA stored for that worker (and to nothing else), and the
// application shows its client certificate. None when no material is stored for the worker.
std::optional<QSslConfiguration> worker_tls_configuration(const CloudNode &node);

// The certificate is issued to a fixed name, not to the worker's address (unknown when it is
// made): a name mismatch is accepted only when the chain held and the certificate carries
// that name. Any other error refuses the connection.
bool worker_tls_errors_acceptable(const QList<QSslError> &errors, const QSslCertificate &peer);

} // namespace velmoracore
