#pragma once

#include <QByteArray>
#include <QString>

namespace velmoracore {

// The TLS material of one launch, all PEM text. The server's key and certificate go to the new
// Cloud Worker only; the CA certificate lets the worker check the application's client
// certificate and lets the application check the worker's.
struct TlsPackage {
    QByteArray srv_crt;        // the worker's certificate, signed by the application's CA
    QByteArray srv_key;        // the worker's private key, fresh for every launch; never logged
    QByteArray app_ca_crt;     // the application's CA certificate (the worker checks clients with it)
    QByteArray srv_rootCA_pem; // the CA that signed srv_crt (the application checks the worker with it)
    QByteArray app_user_pem;   // the application's client certificate followed by its private key
};

// The application's certificate authority, kept user-only under ~/.velmora/ssl (made on first
// use), and the per-launch certificates it signs.
class SSLSessionManager {
public:
    // The name the worker's certificate is issued to; clients check for it instead of the
    // address, which is not known when the certificate is made.
    static inline const QString WORKER_CERT_NAME = QStringLiteral("velmora-worker");

    // dir: where the CA lives (default ~/.velmora/ssl).
    explicit SSLSessionManager(QString dir = QString());

    // Throws IOError when the CA cannot be read or made.
    TlsPackage get_final_package();

    QString ca_cert_path() const;
    QString ca_key_path() const;

private:
    void ensure_ca();
    QString m_dir;
};

} // namespace velmoracore
