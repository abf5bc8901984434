/*
 * Runs HTTP requests that block the calling thread and turns failed ones into short texts with
 * secrets masked. The public request methods all end in exchange, which refuses unusable
 * addresses, waits in a local event loop and sorts the outcome into an HTTP answer or a transport
 * error. A timeout, a failed write to the caller's sink or the stop function that StopScope keeps
 * per thread can end the wait early. A caller checks the HttpReply and may pass it to
 * describe_failure, which masks JSON by field name and then masks the chosen text by pattern.
 */
#include "core/net/http_json_call.h"

#include "core/base/core_conf.h"
#include "core/base/log_manager.h"
#include "core/base/text_cut.h"

#include <QEventLoop>
#include <QIODevice>
#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTimer>

#include <memory>

namespace velmoracore {

// An empty body is a parse error for Qt, so it gives an absent value just like a body that is not
// JSON.
std::optional<QJsonDocument> HttpReply::json() const
{
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &err);
    if (err.error != QJsonParseError::NoError || doc.isNull())
        return std::nullopt;
    return doc;
}

namespace {
// Each thread has its own stop function, so a StopScope affects only requests made on the thread
// that created it.
thread_local std::function<bool()> t_stop;
} // namespace

HttpJsonCall::StopScope::StopScope(std::function<bool()> stop) : m_previous(std::move(t_stop))
{
    // An empty stop keeps the outer scope's.
    t_stop = stop ? std::move(stop) : m_previous;
}

// Putting the outer stop function back works only if scopes end in reverse order of creation and
// on their own thread.
HttpJsonCall::StopScope::~StopScope() { t_stop = std::move(m_previous); }

HttpReply HttpJsonCall::get(const QUrl &url, const Headers &headers, int timeout_msecs)
{
    return send("GET", url, headers, QByteArray(), timeout_msecs);
}

HttpReply HttpJsonCall::post_json(const QUrl &url, const QJsonDocument &body,
                                  const Headers &headers, int timeout_msecs)
{
    // Content-Type goes last in the copied list, so it replaces one given by the caller: exchange
    // sets the headers in order and a later value overwrites an earlier one.
    Headers all = headers;
    all.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    return send("POST", url, all, body.toJson(QJsonDocument::Compact), timeout_msecs);
}

HttpReply HttpJsonCall::post(const QUrl &url, const QByteArray &body, const Headers &headers,
                             int timeout_msecs)
{
    return send("POST", url, headers, body, timeout_msecs);
}

HttpReply HttpJsonCall::put(const QUrl &url, const QByteArray &body, const Headers &headers, int timeout_msecs)
{
    return send("PUT", url, headers, body, timeout_msecs);
}

HttpReply HttpJsonCall::send(const QByteArray &verb, const QUrl &url, const Headers &headers,
                             const QByteArray &body, int timeout_msecs)
{
    return exchange(verb, url, headers, body, timeout_msecs, nullptr);
}

HttpReply HttpJsonCall::get_to(const QUrl &url, QIODevice &sink, const Headers &headers, int timeout_msecs)
{
    return exchange("GET", url, headers, QByteArray(), timeout_msecs, &sink);
}

namespace {
// Errors of the connection itself (refused, closed, timed out, proxy, broken framing), as
// opposed to the ones Qt derives from an HTTP status, which stay HTTP answers.
bool is_transfer_error(QNetworkReply::NetworkError e)
{
    // Connection and proxy errors are numbered below ContentAccessDenied, while a 404 becomes
    // ContentNotFoundError above it and gives false. A 400 becomes ProtocolInvalidOperationError,
    // so the protocol errors are picked one by one and not as a range.
    return (e > QNetworkReply::NoError && e < QNetworkReply::ContentAccessDenied) ||
           e == QNetworkReply::ProtocolFailure || e == QNetworkReply::ProtocolUnknownError;
}
} // namespace

// Sends one request and waits for its end. Without a sink, timeout_msecs limits the whole
// exchange, since the timer starts once; with a sink it limits each wait for more bytes. After a
// timeout or a broken transfer http_status can still hold the code that arrived, so
// transport_error has to be tested along with the status, as ok() does.
HttpReply HttpJsonCall::exchange(const QByteArray &verb, const QUrl &url, const Headers &headers,
                                 const QByteArray &body, int timeout_msecs, QIODevice *sink)
{
    HttpReply result;
    if (!is_usable_base_url(url)) {
        result.transport_error = true;
        result.error_text = QStringLiteral("Invalid service address \"%1\"")
                                .arg(url.toString(QUrl::RemoveUserInfo));
        return result;
    }
    const std::function<bool()> stop = t_stop;
    // Asking before anything is sent means that a task already told to stop causes no request.
    if (stop && stop()) {
        result.transport_error = true;
        result.stopped = true;
        result.error_text = QStringLiteral("The request to %1 was stopped").arg(url.host());
        return result;
    }
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::SameOriginRedirectPolicy);
    // Accept is set before the caller's headers so that an Accept among them replaces it.
    request.setRawHeader("Accept", "application/json");
    for (const auto &[name, value] : headers)
        request.setRawHeader(name, value);

    // The manager is the reply's parent, so the reply must be declared after it and destroyed
    // first; the other order would delete the reply twice.
    std::unique_ptr<QNetworkReply> reply(
        verb == "GET" ? manager.get(request) : manager.sendCustomRequest(request, verb, body));
    // The slots below capture locals by reference and use loop as their context, so their
    // connections are gone before the reply is destroyed.
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    qint64 received = 0;
    QString sink_error;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The abort makes the reply emit finished, which ends the loop, so no separate quit is needed.
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        result.timed_out = true;
        reply->abort();
    });
    const auto is_2xx = [&] {
        const int code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        return code >= 200 && code < 300;
    };
    // Hands what has come to the sink; the bytes of other answers stay in the reply.
    const auto drain = [&] {
        // Only a 2xx body may reach the sink, or an error page would end up in the caller's
        // object. After a failed write nothing more is written, and an aborted reply is closed and
        // cannot be read.
        if (!sink || !sink_error.isEmpty() || !is_2xx() || !reply->isOpen())
            return;
        const QByteArray chunk = reply->readAll();
        received += chunk.size();
        if (sink->write(chunk) != chunk.size()) {
            sink_error = sink->errorString();
            reply->abort();
        }
    };
    if (sink) {
        QObject::connect(reply.get(), &QNetworkReply::readyRead, &loop, [&] {
            drain();
            timer.start(timeout_msecs);
        });
    }
    QTimer stop_poll;
    if (stop) {
        QObject::connect(&stop_poll, &QTimer::timeout, &loop, [&] {
            if (!result.stopped && stop()) {
                result.stopped = true;
                reply->abort();
            }
        });
        stop_poll.start(STOP_POLL_MSECS);
    }
    // A reply that has already finished does not emit finished again, so entering the loop would
    // wait for the timeout.
    if (!reply->isFinished()) {
        timer.start(timeout_msecs);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    timer.stop();
    stop_poll.stop();
    // Takes the bytes still waiting in the reply, so that the length check below counts them.
    drain();

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    result.http_status = status.isValid() ? status.toInt() : 0;
    // An aborted reply is closed: nothing of it is left to read.
    result.body = reply->isOpen() ? reply->readAll() : QByteArray();
    result.headers = reply->rawHeaderPairs();
    // The drain step has counted the bytes only for a 2xx answer with a sink; otherwise the kept
    // body gives the count.
    if (!sink || !is_2xx())
        received = result.body.size();
    bool length_ok = true;
    qint64 announced = -1;
    // With 600 bytes received and a Content-Length of 1000 the answer counts as broken off. Under
    // Content-Encoding the header counts packed bytes while Qt may hand over unpacked ones, and a
    // HEAD answer announces a body it does not carry, so these are not compared.
    if (reply->hasRawHeader("Content-Length") && !reply->hasRawHeader("Content-Encoding") && verb != "HEAD") {
        announced = reply->rawHeader("Content-Length").trimmed().toLongLong(&length_ok);
        length_ok = length_ok && received == announced;
    }
    // An abort made here also leaves an error in the reply, so stop, timeout and sink failure are
    // tested before the reply's own error, which would otherwise hide the cause.
    if (result.stopped) {
        result.transport_error = true;
        result.http_status = 0;
        result.error_text = QStringLiteral("The request to %1 was stopped").arg(url.host());
    } else if (result.timed_out) {
        result.transport_error = true;
        result.error_text = QStringLiteral("No answer from %1 within %2 s")
                                .arg(url.host())
                                .arg(timeout_msecs / 1000.0);
    } else if (!sink_error.isEmpty()) {
        result.transport_error = true;
        result.error_text = QStringLiteral("Could not keep the answer from %1: %2").arg(url.host(), sink_error);
    } else if (result.http_status == 0) {
        result.transport_error = true;
        result.error_text = reply->errorString();
    } else if (is_transfer_error(reply->error()) || !length_ok) {
        // A body cut short must not pass for the whole answer.
        result.transport_error = true;
        result.error_text = announced >= 0
            ? QStringLiteral("The answer from %1 broke off after %2 of %3 bytes").arg(url.host()).arg(received).arg(announced)
            : QStringLiteral("The answer from %1 broke off after %2 bytes: %3").arg(url.host()).arg(received).arg(reply->errorString());
    }
    log_request(verb, url, result);
    return result;
}

void HttpJsonCall::log_request(const QByteArray &verb, const QUrl &url, const HttpReply &reply)
{
    if (!core_conf_glbl().verbose_logging__networking.value())
        return;
    // The address without user, query or fragment: those may carry a secret.
    const QString where = url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
    const QString status = reply.http_status > 0 ? QString::number(reply.http_status)
                                                 : QStringLiteral("no answer (") + mask_secrets(reply.error_text) + QLatin1Char(')');
    get_logger().info(QStringLiteral("HTTP %1 %2 -> %3").arg(QString::fromLatin1(verb), where, status));
}

namespace {

const QString kMask = QStringLiteral("***");

// The words of a field name: split at "_", "-", "." and the humps of camelCase ("NoSuchKey":
// no, such, key; "APIKey": api, key), lower-cased.
QStringList name_words(const QString &name)
{
    QStringList words;
    QString word;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const QChar c = name.at(i);
        if (!c.isLetterOrNumber()) {
            if (!word.isEmpty())
                words << word.toLower();
            word.clear();
            continue;
        }
        const bool hump = !word.isEmpty() && c.isUpper() &&
                          (word.back().isLower() || word.back().isDigit() ||
                           (i + 1 < name.size() && name.at(i + 1).isLower() && word.back().isUpper()));
        if (hump) {
            words << word.toLower();
            word.clear();
        }
        word += c;
    }
    if (!word.isEmpty())
        words << word.toLower();
    return words;
}

// A field whose value is a secret: a token, password or secret of any kind; a key only when
// it stands alone ("key=...") or says what key it is (an API, access or private key). Other
// keys name things (an S3 object's key, "NoSuchKey" the error of a missing one).
bool is_secret_name(const QString &name)
{
    const QString n = name.toLower();
    // These match anywhere in the name, so "max_tokens" counts as a secret too.
    for (const char *word : {"token", "password", "passwd", "secret"}) {
        if (n.contains(QLatin1String(word)))
            return true;
    }
    static const QStringList kinds = {QStringLiteral("api"),     QStringLiteral("access"),       QStringLiteral("private"),
                                      QStringLiteral("session"), QStringLiteral("auth"),         QStringLiteral("signing"),
                                      QStringLiteral("master"),  QStringLiteral("encryption"),   QStringLiteral("account"),
                                      QStringLiteral("client"),  QStringLiteral("shared"),       QStringLiteral("subscription"),
                                      QStringLiteral("app"),     QStringLiteral("primary"),      QStringLiteral("secondary"),
                                      QStringLiteral("license")};
    const QStringList words = name_words(name);
    for (qsizetype i = 0; i < words.size(); ++i) {
        const QString &w = words[i];
        // "AccessKey" gives access and key and is a secret; "s3_key" gives s3 and key, and since
        // s3 is not among the kinds its value stays readable.
        if (w == QLatin1String("key") || w == QLatin1String("keys")) {
            if (words.size() == 1 || (i > 0 && kinds.contains(words[i - 1])))
                return true;
            continue;
        }
        // Covers names without a visible word border, such as "apikey", which name_words leaves as
        // one word.
        for (const QString &kind : kinds)
            if (w == kind + QLatin1String("key") || w == kind + QLatin1String("keys"))
                return true;
    }
    return false;
}

// Returns a copy in which a secret field is replaced whole, whatever its type, while other objects
// and arrays are searched at every level: {"user":{"api_key":"abc"}} becomes
// {"user":{"api_key":"***"}}.
QJsonValue masked(const QJsonValue &value)
{
    if (value.isObject()) {
        QJsonObject obj = value.toObject();
        for (auto it = obj.begin(); it != obj.end(); ++it)
            it.value() = is_secret_name(it.key()) ? QJsonValue(kMask) : masked(it.value());
        return obj;
    }
    if (value.isArray()) {
        QJsonArray arr = value.toArray();
        for (auto it = arr.begin(); it != arr.end(); ++it)
            *it = masked(*it);
        return arr;
    }
    return value;
}

// One line of at most FAILURE_TEXT_MAX_CHARS characters, cut between characters as drawn.
QString shortened(const QString &text)
{
    static const QRegularExpression blanks(QStringLiteral("[\\s\\x{0}-\\x{1f}\\x{7f}]+"));
    QString line = text;
    line.replace(blanks, QStringLiteral(" "));
    line = line.trimmed();
    const int max = HttpJsonCall::FAILURE_TEXT_MAX_CHARS;
    if (line.size() <= max)
        return line;
    // The dots are added after the cut and do not count toward the limit.
    return line.left(TextCut::fitting(line, max, max)).trimmed() + QStringLiteral("...");
}

} // namespace

// The pattern finds any name that contains one of the words, and is_secret_name then decides. Here
// from marks the end of the text already copied to out and at the place where the next search
// starts, so skipped fields are still copied later.
QString HttpJsonCall::mask_secrets(const QString &text)
{
    // name, separator, then a quoted or a bare value: "api_key": "abc", password=abc, token: abc
    static const QRegularExpression field(
        QStringLiteral(R"re((["']?)([\w.-]*(?:token|password|passwd|secret|key)[\w.-]*)\1(\s*[:=]\s*)("(?:[^"\\]|\\.)*"?|'[^']*'?|[^\s,;&"'}\]<]+))re"),
        QRegularExpression::CaseInsensitiveOption);
    QString out;
    qsizetype from = 0;
    qsizetype at = 0;
    for (QRegularExpressionMatch m = field.match(text, at); m.hasMatch(); m = field.match(text, at)) {
        // In "NoSuchKey: token=abc" the first match takes "token=abc" as the value; searching
        // again from that value finds the token and gives "NoSuchKey: token=***".
        if (!is_secret_name(m.captured(2))) {
            // Not a secret's name ("NoSuchKey: The ..."): its value may still hold a field.
            at = m.capturedStart(4) > m.capturedStart(0) ? m.capturedStart(4) : m.capturedEnd(0);
            continue;
        }
        out += text.mid(from, m.capturedStart(4) - from);
        const QString value = m.captured(4);
        // The closing quote is optional in the pattern, so a quoted value cut off in the middle is
        // masked too and gets both quotes here.
        const QChar quote = value.isEmpty() ? QChar() : value.at(0);
        out += (quote == u'"' || quote == u'\'') ? QString(quote) + kMask + quote : kMask;
        from = at = m.capturedEnd(4);
    }
    out += text.mid(from);
    return out;
}

// A transport error is described by its own text. Otherwise the status comes first, followed by a
// message from the JSON answer or by the start of a body that is not JSON, and the status stands
// alone when no text is left.
QString HttpJsonCall::describe_failure(const HttpReply &reply)
{
    if (reply.transport_error)
        return shortened(mask_secrets(reply.error_text));
    QString message;
    if (const auto doc = reply.json()) {
        const QJsonValue value = masked(doc->isObject() ? QJsonValue(doc->object()) : QJsonValue(doc->array()));
        if (value.isObject()) {
            const QJsonObject obj = value.toObject();
            // The first of these fields that holds a string wins. A 403 with
            // {"error":{"code":1},"detail":"No quota"} gives "HTTP 403: No quota", because error
            // is an object there.
            for (const char *key : {"message", "error", "detail"}) {
                if (obj.value(QLatin1String(key)).isString()) {
                    message = obj.value(QLatin1String(key)).toString();
                    break;
                }
            }
        }
        if (message.isEmpty()) {
            message = QString::fromUtf8(value.isObject() ? QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact)
                                                         : QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
        }
    } else {
        // Enough of the answer for a short line; a page's markup says nothing to the user.
        message = QString::fromUtf8(reply.body.left(TextCut::utf8_fitting(reply.body, 8 * FAILURE_TEXT_MAX_CHARS)));
        static const QRegularExpression markup(QStringLiteral("<[^>]*>"));
        if (message.trimmed().startsWith(u'<'))
            message.replace(markup, QStringLiteral(" "));
    }
    // A message may carry a field inside its text, such as "bad token=abc", which masking by JSON
    // name cannot see. Masking comes before the cut, so the limit applies to the masked text.
    message = shortened(mask_secrets(message));
    return message.isEmpty() ? QStringLiteral("HTTP %1").arg(reply.http_status)
                             : QStringLiteral("HTTP %1: %2").arg(reply.http_status).arg(message);
}

bool HttpJsonCall::is_usable_base_url(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        && !url.host().isEmpty();
}

// With a base path of "/api/" and the segments "a/b" and "c" the path becomes "/api/a%2Fb/c". The
// base's trailing slashes are dropped first to avoid a double slash, and its query and fragment
// are not carried over.
QUrl HttpJsonCall::join_path(const QUrl &base, const QStringList &segments)
{
    QString path = base.path(QUrl::FullyEncoded);
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    for (const QString &segment : segments) {
        // Empty, "." and ".." would be read as path steps by the peer (QUrl keeps no %2E).
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String(".."))
            return QUrl();
        path += QLatin1Char('/') + QString::fromLatin1(QUrl::toPercentEncoding(segment));
    }
    QUrl url = base;
    url.setQuery(QString());
    url.setFragment(QString());
    // The path is already encoded here; DecodedMode would turn the "%" of "%2F" into "%25".
    url.setPath(path, QUrl::StrictMode);
    return url;
}

} // namespace velmoracore
