/*
 * Signs AWS requests with Signature Version 4, either as headers to send or as a URL whose query
 * carries the signature. Both forms reduce the request to one canonical text, hash it into a
 * string to sign with the time and the scope, and apply HMAC with a key derived from secret, day,
 * region and service. Day, scope and sent timestamp come from a single formatted time, so they
 * cannot disagree. The functions share no state and take the clock from the caller, so equal input
 * gives equal output.
 */
#include "core/net/aws_sigv4.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QTimeZone>
#include <QUrlQuery>

#include <algorithm>

namespace velmoracore {

namespace {

// Qt takes the message first and the key second, the reverse of this helper. Swapped arguments
// would still compile and yield a wrong signature.
QByteArray hmac(const QByteArray &key, const QByteArray &data)
{
    return QMessageAuthenticationCode::hash(data, key, QCryptographicHash::Sha256);
}

// Trims the ends, then turns each inner run of spaces and tabs into one space: " a \t b " becomes
// "a b".
QByteArray fold_spaces(const QByteArray &value)
{
    QByteArray out;
    out.reserve(value.size());
    bool in_space = false;
    for (char c : value.trimmed()) {
        const bool space = c == ' ' || c == '\t';
        if (space && in_space)
            continue;
        out += space ? ' ' : c;
        in_space = space;
    }
    return out;
}

// The day, region and service must equal those given to signing_key, since the receiver derives
// its key from this scope.
QByteArray scope_of(const QByteArray &date, const QString &region, const QString &service)
{
    return date + '/' + region.toUtf8() + '/' + service.toUtf8() + "/aws4_request";
}

} // namespace

QByteArray AwsSigV4::sha256_hex(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

// Works on UTF-8 bytes, so one character can give several escapes: é (C3 A9) becomes %C3%A9. A '%'
// is escaped too, which is what makes a second pass turn %20 into %2520.
QByteArray AwsSigV4::uri_encode(const QByteArray &text, bool keep_slash)
{
    static const char hex[] = "0123456789ABCDEF";
    QByteArray out;
    out.reserve(text.size() * 3);
    // The unsigned type keeps c >> 4 within 0 to 15 for bytes from 0x80 up; a negative char would
    // index outside hex.
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')
            || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
        if (unreserved || (keep_slash && c == '/')) {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

// Converts to UTC first because the 'Z' in the format is plain text. The first 8 characters are
// the day, which sign and presign cut off for the scope.
QByteArray AwsSigV4::amz_date(const QDateTime &now_utc)
{
    return now_utc.toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")).toLatin1();
}

// Decodes the path and encodes it again, so the spelling of the URL does not matter. "/a b" gives
// "/a%20b" for S3 and "/a%2520b" for other services.
QByteArray AwsSigV4::canonical_uri(const QUrl &url, bool s3_path)
{
    const QByteArray path = url.path(QUrl::FullyDecoded).toUtf8();
    if (path.isEmpty())
        return "/";
    QByteArray once = uri_encode(path, true);
    return s3_path ? once : uri_encode(once, true);
}

QList<QPair<QString, QString>> AwsSigV4::query_items(const QUrl &url)
{
    return QUrlQuery(url).queryItems(QUrl::FullyDecoded);
}

QByteArray AwsSigV4::canonical_query(const QList<QPair<QString, QString>> &items)
{
    QList<QPair<QByteArray, QByteArray>> encoded;
    encoded.reserve(items.size());
    for (const auto &[name, value] : items)
        encoded.append({uri_encode(name.toUtf8(), false), uri_encode(value.toUtf8(), false)});
    // Sorting comes after encoding because escapes change the order: '{' sorts after 'z', but its
    // escape %7B sorts before it.
    std::sort(encoded.begin(), encoded.end());
    QByteArray out;
    for (const auto &[name, value] : encoded) {
        if (!out.isEmpty())
            out += '&';
        out += name + '=' + value;
    }
    return out;
}

// port() is -1 when the URL names none. An https URL with port 443 gives the bare host, one with
// 8443 gives "host:8443".
QByteArray AwsSigV4::host_header(const QUrl &url)
{
    QByteArray host = url.host(QUrl::FullyEncoded).toLower().toUtf8();
    const int port = url.port();
    const int default_port = url.scheme() == QLatin1String("https") ? 443 : 80;
    if (port != -1 && port != default_port)
        host += ':' + QByteArray::number(port);
    return host;
}

// Merges before sorting, so repeated values keep their given order. X-B: 1, x-a: 2, x-b: 4 give
// the block "x-a:2\nx-b:1,4\n" and the names "x-a;x-b".
QPair<QByteArray, QByteArray> AwsSigV4::canonical_headers(const Headers &headers)
{
    QList<QPair<QByteArray, QByteArray>> normal;
    for (const auto &[name, value] : headers) {
        const QByteArray key = name.trimmed().toLower();
        auto it = std::find_if(normal.begin(), normal.end(), [&](const auto &kv) { return kv.first == key; });
        if (it != normal.end())
            it->second += ',' + fold_spaces(value); // repeated headers join with commas
        else
            normal.append({key, fold_spaces(value)});
    }
    std::sort(normal.begin(), normal.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    QByteArray block;
    QByteArray names;
    for (const auto &[name, value] : normal) {
        block += name + ':' + value + '\n';
        if (!names.isEmpty())
            names += ';';
        names += name;
    }
    return {block, names};
}

QByteArray AwsSigV4::canonical_request(const QByteArray &method, const QByteArray &uri,
                                       const QByteArray &query, const Headers &headers,
                                       const QByteArray &payload_hash)
{
    const auto [block, names] = canonical_headers(headers);
    // The block already ends in a newline, so the one added after it makes the blank line the
    // format needs before the names.
    return method.toUpper() + '\n' + uri + '\n' + query + '\n' + block + '\n' + names + '\n'
        + payload_hash;
}

QByteArray AwsSigV4::string_to_sign(const QByteArray &amz_date, const QByteArray &scope,
                                    const QByteArray &canonical_request)
{
    return QByteArray(ALGORITHM) + '\n' + amz_date + '\n' + scope + '\n'
        + sha256_hex(canonical_request);
}

// Each step's raw 32 bytes key the next one; hex belongs only to the final signature. The key
// changes with the day, not with the time.
QByteArray AwsSigV4::signing_key(const QString &secret, const QByteArray &date,
                                 const QString &region, const QString &service)
{
    QByteArray key = hmac("AWS4" + secret.toUtf8(), date);
    key = hmac(key, region.toUtf8());
    key = hmac(key, service.toUtf8());
    return hmac(key, "aws4_request");
}

QByteArray AwsSigV4::signature(const QByteArray &signing_key, const QByteArray &string_to_sign)
{
    return hmac(signing_key, string_to_sign).toHex();
}

AwsSigV4::Headers AwsSigV4::sign(const Request &request, const AwsCredentials &credentials,
                                 const QString &region, const QString &service,
                                 const QDateTime &now_utc)
{
    const QByteArray date_time = amz_date(now_utc);
    const QByteArray date = date_time.left(8);
    const QByteArray payload = request.payload_hash.isEmpty() ? sha256_hex(QByteArray())
                                                              : request.payload_hash;
    Headers out = request.headers;
    out.append({"X-Amz-Date", date_time});
    if (!credentials.session_token.isEmpty())
        out.append({"X-Amz-Security-Token", credentials.session_token.toUtf8()});

    // Copied after the date and token were added, so both are signed. Authorization joins only
    // out, as it cannot cover itself.
    Headers to_sign = out;
    to_sign.append({"host", host_header(request.url)});
    const QByteArray canonical = canonical_request(
        request.method, canonical_uri(request.url, request.s3_path),
        canonical_query(query_items(request.url)), to_sign, payload);
    const QByteArray scope = scope_of(date, region, service);
    const QByteArray sig = signature(signing_key(credentials.secret_access_key, date, region, service),
                                     string_to_sign(date_time, scope, canonical));
    const QByteArray names = canonical_headers(to_sign).second;
    out.append({"Authorization", QByteArray(ALGORITHM) + " Credential="
                                     + credentials.access_key_id.toUtf8() + '/' + scope
                                     + ", SignedHeaders=" + names + ", Signature=" + sig});
    return out;
}

QUrl AwsSigV4::presign(const Request &request, const AwsCredentials &credentials,
                       const QString &region, const QString &service, const QDateTime &now_utc,
                       int expires_secs)
{
    const QByteArray date_time = amz_date(now_utc);
    const QByteArray date = date_time.left(8);
    const QByteArray scope = scope_of(date, region, service);

    Headers to_sign = request.headers;
    to_sign.append({"host", host_header(request.url)});
    // Needed before the query is built, because the list of signed headers is itself a signed
    // query item.
    const QByteArray names = canonical_headers(to_sign).second;

    auto items = query_items(request.url);
    items.append({QStringLiteral("X-Amz-Algorithm"), QString::fromLatin1(ALGORITHM)});
    items.append({QStringLiteral("X-Amz-Credential"),
                  credentials.access_key_id + QLatin1Char('/') + QString::fromUtf8(scope)});
    items.append({QStringLiteral("X-Amz-Date"), QString::fromLatin1(date_time)});
    items.append({QStringLiteral("X-Amz-Expires"), QString::number(expires_secs)});
    if (!credentials.session_token.isEmpty())
        items.append({QStringLiteral("X-Amz-Security-Token"), credentials.session_token});
    items.append({QStringLiteral("X-Amz-SignedHeaders"), QString::fromLatin1(names)});

    // Every X-Amz item must be in the list by now. The signature covers this query and is
    // therefore appended to it afterwards.
    const QByteArray query = canonical_query(items);
    const QByteArray payload = request.payload_hash.isEmpty() ? QByteArray(UNSIGNED_PAYLOAD)
                                                              : request.payload_hash;
    const QByteArray canonical = canonical_request(
        request.method, canonical_uri(request.url, request.s3_path), query, to_sign, payload);
    const QByteArray sig = signature(signing_key(credentials.secret_access_key, date, region, service),
                                     string_to_sign(date_time, scope, canonical));
    QUrl out = request.url;
    // The query is already percent-encoded and goes in as the very text that was signed. Encoding
    // or sorting it anew could break the signature.
    out.setQuery(QString::fromLatin1(query + "&X-Amz-Signature=" + sig), QUrl::StrictMode);
    return out;
}

} // namespace velmoracore
