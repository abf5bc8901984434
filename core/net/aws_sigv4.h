#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

namespace velmoracore {

// The keys one AWS request is signed with. The secret parts never go to a log or text form.
struct AwsCredentials {
    QString access_key_id;
    QString secret_access_key;
    QString session_token; // empty for long-term keys

    bool is_complete() const { return !access_key_id.isEmpty() && !secret_access_key.isEmpty(); }
};

// AWS Signature Version 4 (header form and presigned query form), for every AWS client of
// the core (EC2, STS, IAM query APIs; S3 REST). One implementation, so the canonical form is
// fixed in one place and checked against the documented examples.
class AwsSigV4 {
public:
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    static constexpr const char *ALGORITHM = "AWS4-HMAC-SHA256";
    // Payload hash that S3 accepts in place of the body's hash.
    static constexpr const char *UNSIGNED_PAYLOAD = "UNSIGNED-PAYLOAD";

    struct Request {
        QByteArray method = "GET";
        QUrl url;
        Headers headers;          // headers to sign besides host and x-amz-date
        QByteArray payload_hash;  // hex SHA-256 of the body; empty: the empty body's hash
        // S3 signs the path as sent; every other service encodes each segment once more.
        bool s3_path = false;
    };

    // The headers to send (the request's own headers followed by "X-Amz-Date", the session
    // token when there is one, and "Authorization"). "Host" is signed from the URL and left
    // to the HTTP stack to send, so both agree.
    static Headers sign(const Request &request, const AwsCredentials &credentials,
                        const QString &region, const QString &service, const QDateTime &now_utc);

    // A presigned address (query-string form) valid for expires_secs.
    static QUrl presign(const Request &request, const AwsCredentials &credentials,
                        const QString &region, const QString &service, const QDateTime &now_utc,
                        int expires_secs);

    // Pieces of the algorithm, public so a test peer can check what it receives.
    static QByteArray sha256_hex(const QByteArray &data);
    static QByteArray canonical_uri(const QUrl &url, bool s3_path);
    // Query items sorted by encoded name then value, each name and value URI-encoded.
    static QByteArray canonical_query(const QList<QPair<QString, QString>> &items);
    static QList<QPair<QString, QString>> query_items(const QUrl &url);
    // "host" with a port only when the URL names a non-default one.
    static QByteArray host_header(const QUrl &url);
    // Lower-case names, trimmed values with inner runs of spaces folded, sorted by name;
    // returns the canonical block ("name:value\n" ...) and the signed-header list.
    static QPair<QByteArray, QByteArray> canonical_headers(const Headers &headers);
    static QByteArray canonical_request(const QByteArray &method, const QByteArray &uri,
                                        const QByteArray &query, const Headers &headers,
                                        const QByteArray &payload_hash);
    static QByteArray string_to_sign(const QByteArray &amz_date, const QByteArray &scope,
                                     const QByteArray &canonical_request);
    static QByteArray signing_key(const QString &secret, const QByteArray &date,
                                  const QString &region, const QString &service);
    static QByteArray signature(const QByteArray &signing_key, const QByteArray &string_to_sign);
    // RFC 3986 unreserved characters kept, everything else as %XX upper case.
    static QByteArray uri_encode(const QByteArray &text, bool keep_slash);
    static QByteArray amz_date(const QDateTime &now_utc);
};

} // namespace velmoracore
