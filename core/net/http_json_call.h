#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

class QIODevice;

namespace velmoracore {

// The answer to one HTTP request.
struct HttpReply {
    int http_status = 0;       // 0 when no HTTP answer came
    bool transport_error = false;
    bool timed_out = false;
    bool stopped = false;      // ended by the calling thread's stop scope
    QString error_text;        // the transport's error text, empty on an HTTP answer
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers; // the answer's own headers, as sent

    bool ok() const { return !transport_error && http_status >= 200 && http_status < 300; }
    // The body parsed as JSON, absent when it is not JSON.
    std::optional<QJsonDocument> json() const;
};

// Blocking HTTP requests for the core's service clients. Each call makes its own network
// access manager and spins a local event loop in the calling thread, so it may be called
// from any task thread. Redirects are followed only within the same origin, so a bearer
// token never travels to another host.
class HttpJsonCall {
public:
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    static HttpReply get(const QUrl &url, const Headers &headers = {},
                         int timeout_msecs = DEFAULT_TIMEOUT_MSECS);
    static HttpReply post_json(const QUrl &url, const QJsonDocument &body,
                               const Headers &headers = {},
                               int timeout_msecs = DEFAULT_TIMEOUT_MSECS);

    // A PUT of a ready body (S3 objects); headers carry its Content-Type.
    static HttpReply put(const QUrl &url, const QByteArray &body, const Headers &headers,
                         int timeout_msecs = DEFAULT_TIMEOUT_MSECS);

    // A request of any other verb (DELETE...); headers carry the body's Content-Type.
    static HttpReply send(const QByteArray &verb, const QUrl &url, const Headers &headers, const QByteArray &body,
                          int timeout_msecs = DEFAULT_TIMEOUT_MSECS);

    // A GET whose 2xx body is written to sink as it arrives (large objects), so it is never
    // held whole in memory; reply.body then stays empty. Any other answer's body is kept in
    // reply.body as usual. timeout_msecs is the longest wait for the next bytes, not for the
    // whole transfer. A transfer that breaks off, falls short of its Content-Length or cannot
    // be written to sink is a transport error.
    static HttpReply get_to(const QUrl &url, QIODevice &sink, const Headers &headers = {},
                            int timeout_msecs = DEFAULT_TIMEOUT_MSECS);

    // A POST of a ready body; headers carry its Content-Type.
    static HttpReply post(const QUrl &url, const QByteArray &body, const Headers &headers,
                          int timeout_msecs = DEFAULT_TIMEOUT_MSECS);

    // "HTTP 404: <message of the answer>" or the transport's error, for details that are shown
    // and logged: never the request headers; the answer's part is cut short, flattened to one
    // line, and the value of every field named as a secret reads "***": a name holding "token",
    // "password" or "secret", or a key that stands alone or says its kind ("key", "api_key",
    // "AccessKey"; not "NoSuchKey" or an object's "s3_key").
    static QString describe_failure(const HttpReply &reply);
    // The cleaning above, for any text from a peer.
    static QString mask_secrets(const QString &text);
    // With verbose_logging__networking, one log line per request: method, address, status.
    static void log_request(const QByteArray &verb, const QUrl &url, const HttpReply &reply);

    // Longest part of an answer that describe_failure keeps, in characters.
    static constexpr int FAILURE_TEXT_MAX_CHARS = 200;

    // An http or https address with a host; anything else is refused before sending.
    static bool is_usable_base_url(const QUrl &url);
    // base + "/" + each segment percent-encoded, so a name cannot change the path. An empty,
    // "." or ".." segment gives an invalid address, which is refused before sending.
    static QUrl join_path(const QUrl &base, const QStringList &segments);

    static constexpr int DEFAULT_TIMEOUT_MSECS = 30000;
    // How often a request of a thread with a stop scope asks whether to stop.
    static constexpr int STOP_POLL_MSECS = 50;

    // While one lives, the requests of its thread end as soon as stop answers true (a
    // transport error with stopped set), so a task that is asked to stop does not wait for a
    // slow answer. Scopes nest; the innermost one with a stop counts.
    class StopScope {
    public:
        explicit StopScope(std::function<bool()> stop);
        ~StopScope();
        StopScope(const StopScope &) = delete;
        StopScope &operator=(const StopScope &) = delete;

    private:
        std::function<bool()> m_previous;
    };

private:
    static HttpReply exchange(const QByteArray &verb, const QUrl &url, const Headers &headers, const QByteArray &body,
                              int timeout_msecs, QIODevice *sink);
};

} // namespace velmoracore
