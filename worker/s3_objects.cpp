/*
 * Reads, writes and lists S3 objects through signed HTTP requests, with failures handed back as
 * result texts. A tree key is a bucket, a slash and the object's key; it is checked against the
 * connection's settings before a request is made, then split to build the URL, and the finished
 * URL is signed. Whole downloads first learn the size from a one-entry listing, then use one
 * request or, above part_bytes, ranged parts fetched by several threads into a file or a buffer.
 * Uploads choose between one PUT and a multipart upload by the same size. Folder listings give
 * tree keys that can go back into the downloads.
 */
#include "worker/s3_objects.h"

#include "core/base/atomic_file.h"
#include "core/base/vmr_error.h"
#include "core/base/text_cut.h"
#include "core/data/io/file_reader.h"
#include "core/data/io/text_codec.h"
#include "core/net/aws_sigv4.h"
#include "core/net/http_json_call.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QUrlQuery>
#include <QXmlStreamReader>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace velmora::worker {

using namespace velmoracore;

namespace {
// Objects may be large: a transfer has this long.
constexpr int TRANSFER_TIMEOUT_MSECS = 10 * 60 * 1000;
// A streamed download fails only when no bytes come for this long.
constexpr int TRANSFER_IDLE_TIMEOUT_MSECS = 2 * 60 * 1000;
// Ranged parts of one object fetched at once (each held in memory until written).
constexpr qint64 PARTS_IN_FLIGHT = 8;


// Leading slashes are dropped, then the first remaining slash divides bucket from key:
// "/data/a/b.csv" gives "data" and "a/b.csv". A text without a slash is a bucket with an empty
// key, which refused turns down and list_folder takes as the bucket's root.
std::pair<QString, QString> split(const QString &tree_key)
{
    QString k = tree_key;
    while (k.startsWith(QLatin1Char('/')))
        k.remove(0, 1);
    const int cut = k.indexOf(QLatin1Char('/'));
    if (cut < 0)
        return {k, QString()};
    return {k.left(cut), k.mid(cut + 1)};
}

// "Code: Message" of an S3 error answer, or the HTTP failure; secrets masked either way.
QString failure_text(const HttpReply &r)
{
    QString code, message;
    // A body that is not XML puts the reader in its error state, which also counts as the end, so
    // the loop stops and an empty code leads to the plain HTTP description below.
    QXmlStreamReader xml(r.body);
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == QLatin1String("Code"))
            code = xml.readElementText();
        else if (xml.name() == QLatin1String("Message"))
            message = xml.readElementText();
    }
    if (!code.isEmpty())
        // The code is S3's name for the failure ("NoSuchKey"), never a field whose value follows.
        return code + QStringLiteral(": ") + HttpJsonCall::mask_secrets(message);
    return HttpJsonCall::describe_failure(r);
}

// The signature covers the method, the URL and the payload hash, so the URL needs its final query
// before this call and the body sent must be the one hashed. Headers that callers append
// afterwards, such as Range, are not in the list signed here. The signature also carries the
// current time, so each request is signed anew instead of reusing older headers.
HttpJsonCall::Headers signed_headers(const S3ConnConf &conf, const QByteArray &method, const QUrl &url,
                                     const QByteArray &payload_hash)
{
    AwsSigV4::Request req;
    req.method = method;
    req.url = url;
    req.s3_path = true;
    req.payload_hash = payload_hash;
    req.headers = {{"x-amz-content-sha256", payload_hash}};
    const AwsCredentials creds{conf.aws_access_key_id, conf.aws_secret_access_key, conf.aws_session_token};
    // The same fallback as in url_for: the region in the signature has to agree with the one in
    // the host name.
    const QString region = conf.aws_region.isEmpty() ? QStringLiteral("us-east-1") : conf.aws_region;
    return AwsSigV4::sign(req, creds, region, QStringLiteral("s3"), QDateTime::currentDateTimeUtc());
}

// A part of a folder's data: any kind the readers read, or ".part" (CSV).
bool has_data_ending(const QString &key)
{
    return data_file_kind(key) != DataFileKind::UNKNOWN || key.endsWith(QLatin1String(".part"), Qt::CaseInsensitive);
}

QString stopped_text(const QString &tree_key)
{
    return QStringLiteral("The read of %1 was stopped before it came whole").arg(tree_key);
}

// Fetches bytes [0, total) of the object at url in ranged parts of S3Objects::part_bytes,
// several in flight at once; put places each checked part (and answers why it could not).
// Answers the first failure, or an empty text when every part came whole.
QString fetch_ranges(const S3ConnConf &conf, const QUrl &url, const QString &tree_key, qint64 total,
                     const std::function<QString(qint64, const QByteArray &)> &put, const std::function<bool()> &stop)
{
    const qint64 part = S3Objects::part_bytes;
    // Rounded up so that a shorter last part counts: 20 bytes in parts of 8 give 27 / 8 = 3 parts.
    // A total of 0 gives no parts and ends as a success.
    const qint64 parts = (total + part - 1) / part;
    // Shared by the threads: each takes the next index from this counter, so no part is fetched
    // twice and a slow part does not hold up the others.
    std::atomic<qint64> next{0};
    std::atomic<bool> failed{false};
    std::mutex failure_mutex;
    QString failure;
    // Keeps the first reason, since later failures are often only its consequences, and raises the
    // flag that stops the threads from starting further parts.
    auto fail_with = [&](const QString &why) {
        const std::lock_guard lock(failure_mutex);
        if (failure.isEmpty())
            failure = why;
        failed = true;
    };
    // Run by the helpers and the calling thread alike, so put and stop can be called from several
    // threads at once. Calls of put get byte ranges that do not overlap.
    auto fetch_parts = [&] {
        // Each thread's requests end as soon as the stop is seen, not at their part's end.
        const HttpJsonCall::StopScope scope(stop);
        for (;;) {
            const qint64 i = next++;
            // The counter may run past parts, once for each thread that finds nothing left; such
            // an index is never fetched.
            if (i >= parts || failed)
                return;
            // Asked before each part: a part is the longest a Cancel waits.
            if (stop && stop())
                return fail_with(stopped_text(tree_key));
            // Both ends of an HTTP range are inclusive, hence the - 1. With 20 bytes in parts of
            // 8, index 2 starts at 16 and ends at min(20, 24) - 1 = 19, so 4 bytes are asked for.
            const qint64 at = i * part, last = std::min(total, at + part) - 1;
            HttpJsonCall::Headers headers = signed_headers(conf, "GET", url, AwsSigV4::sha256_hex(QByteArray()));
            headers.append({"Range", "bytes=" + QByteArray::number(at) + '-' + QByteArray::number(last)});
            const HttpReply r = HttpJsonCall::get(url, headers, TRANSFER_TIMEOUT_MSECS);
            if (r.stopped)
                return fail_with(stopped_text(tree_key));
            if (r.transport_error)
                return fail_with(QStringLiteral("The object %1 could not be read whole from S3: %2")
                                     .arg(tree_key, HttpJsonCall::describe_failure(r)));
            if (!r.ok())
                return fail_with(QStringLiteral("S3 refused to read %1: %2").arg(tree_key, failure_text(r)));
            // A server that ignores Range answers 200 with the whole object, whose bytes would
            // land at the wrong place. Demanding 206 and the exact length also lets put rely on
            // the size without checking it again.
            if (r.http_status != 206 || r.body.size() != last - at + 1)
                return fail_with(QStringLiteral("S3 sent a wrong part of %1: bytes %2-%3 were asked, %4 bytes came (HTTP %5)")
                                     .arg(tree_key).arg(at).arg(last).arg(r.body.size()).arg(r.http_status));
            if (const QString no = put(at, r.body); !no.isEmpty())
                return fail_with(no);
        }
    };
    std::vector<std::thread> helpers;
    // The calling thread is one of those in flight, so the loop starts at 1: three parts mean two
    // helpers, and eight or more mean seven.
    const qint64 in_flight = std::min<qint64>(parts, PARTS_IN_FLIGHT);
    try {
        for (qint64 t = 1; t < in_flight; ++t)
            helpers.emplace_back(fetch_parts);
    } catch (const std::system_error &) {
        // Fewer helpers: the parts still all come.
    }
    // The caller does its share of the work, which is why the fetch goes on even when no helper
    // could be started.
    fetch_parts();
    // The helpers use this function's locals by reference, so they must have ended before it
    // returns. Once they are joined, failure can be read without the lock.
    for (auto &t : helpers)
        t.join();
    return failure;
}

// Where an object's first bytes may end: after their last line end, else after their last whole
// character, both in the text's own encoding (a byte 0x0A can be half of a UTF-16 unit).
qsizetype whole_head(const QByteArray &body)
{
    // The encoding is judged from the first bytes of the body, so this works on an object's
    // beginning and not on a piece from its middle.
    const TextEncoding enc = text_encoding(body.constData(), std::size_t(body.size()));
    if (enc.utf16() || enc.utf32()) {
        const qsizetype unit = enc.utf16() ? 2 : 4, from = qsizetype(enc.mark_size);
        const bool be = enc.kind == TextMark::UTF16BE || enc.kind == TextMark::UTF32BE;
        const auto *b = reinterpret_cast<const unsigned char *>(body.constData());
        // Puts one unit together in the text's byte order: the bytes 0A 00 in little endian and 00
        // 0A in big endian both give 0x0A.
        auto code = [&](qsizetype at) {
            char32_t c = 0;
            for (qsizetype k = 0; k < unit; ++k)
                c |= char32_t(b[at + k]) << (8 * (be ? unit - 1 - k : k));
            return c;
        };
        // Units are counted from behind the byte order mark, and a unit cut in two is left out: 11
        // bytes of UTF-16 with a 2-byte mark end at 2 + 9 / 2 * 2 = 10.
        qsizetype end = from + (body.size() - from) / unit * unit;
        // Searches backwards in whole units, so a 0x0A byte that is half of another character is
        // not taken for a line end. The line end itself stays in the head.
        for (qsizetype at = end - unit; at >= from; at -= unit)
            if (code(at) == U'\n')
                return at + unit;
        // Reached only when no line end was found. The mask picks out 0xD800 to 0xDBFF, the units
        // that need a second one after them: 0xD83D & 0xFC00 is 0xD800, so that unit is dropped.
        if (unit == 2 && end > from && (code(end - 2) & 0xFC00) == 0xD800)
            end -= 2; // a pair's first half alone
        return end;
    }
    // In UTF-8 the byte 0x0A never occurs inside a longer character, so a plain byte search is
    // enough here.
    const qsizetype nl = body.lastIndexOf('\n');
    return nl >= 0 ? nl + 1 : TextCut::utf8_whole(body);
}

} // namespace

S3Objects::S3Objects(const S3ConnConf &conf) : m_conf(conf) {}

// The bucket goes into the path and not into the host name, so one form serves Amazon's hosts and
// a custom endpoint. A path in the endpoint is kept: "/base/" with bucket b and key k becomes
// "/base/b/k". An empty key gives the bucket's own URL, which the listings use.
QUrl S3Objects::url_for(const QString &bucket, const QString &key) const
{
    const QString region = m_conf.aws_region.isEmpty() ? QStringLiteral("us-east-1") : m_conf.aws_region;
    QUrl url(m_conf.endpoint_url.isEmpty() ? QStringLiteral("https://s3.%1.amazonaws.com").arg(region) : m_conf.endpoint_url);
    QString path = url.path();
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    path += QLatin1Char('/') + bucket + QLatin1Char('/') + key;
    url.setPath(path);
    return url;
}

// Answers an empty text when the key may be used, else the reason. The session token is left out
// of the completeness check because long-lived keys have none. When the connection names no
// bucket, the bucket of the key is not restricted.
QString S3Objects::refused(const QString &tree_key) const
{
    if (!AwsCredentials{m_conf.aws_access_key_id, m_conf.aws_secret_access_key, {}}.is_complete())
        return QStringLiteral("The S3 connection has no access keys");
    const auto [bucket, key] = split(tree_key);
    if (bucket.isEmpty() || key.isEmpty())
        return QStringLiteral("An S3 key must name its bucket and an object: ") + tree_key;
    if (!m_conf.s3_bucket.isEmpty() && bucket != m_conf.s3_bucket)
        return QStringLiteral("The bucket %1 is not the connection's bucket").arg(bucket);
    // Dot segments have a meaning of their own in URL paths and may be resolved on the way, so the
    // request could name another object than the key does. Only whole segments count: "a..b"
    // passes.
    for (const QString &seg : key.split(QLatin1Char('/')))
        if (seg == QLatin1String(".") || seg == QLatin1String(".."))
            return QStringLiteral("The key %1 holds a \".\" or \"..\" part").arg(tree_key);
    return QString();
}

OPResult S3Objects::download(const QString &tree_key, const QString &local_path, const std::function<bool()> &stop) const
{
    if (const QString no = refused(tree_key); !no.isEmpty())
        return OPResult::fail(no);
    const auto [bucket, key] = split(tree_key);
    const QUrl url = url_for(bucket, key);
    const QString cannot_keep = QStringLiteral("Could not keep the object %1 on the Cloud Worker: %2");
    // Set before the size is asked for, so that a stop also reaches that request, as object_size
    // takes no stop of its own.
    const HttpJsonCall::StopScope scope(stop);
    try {
        // The bytes gather in a temporary beside the target's name, and the returns before commit
        // leave local_path without a partial object.
        AtomicFile out(local_path);
        out.open();
        // An unknown size is not a failure here: the object is then streamed in one request,
        // without the length check below.
        const std::optional<qint64> size = object_size(tree_key);
        if (!size || *size <= part_bytes) {
            // Streamed to the file as it comes: one request is enough.
            const HttpReply r = HttpJsonCall::get_to(url, *out.device(), signed_headers(m_conf, "GET", url, AwsSigV4::sha256_hex(QByteArray())),
                                                     TRANSFER_IDLE_TIMEOUT_MSECS);
            if (r.stopped)
                return OPResult::fail(stopped_text(tree_key));
            if (r.transport_error)
                return OPResult::fail(QStringLiteral("The object %1 could not be read whole from S3: %2")
                                          .arg(tree_key, HttpJsonCall::describe_failure(r)));
            if (!r.ok())
                return OPResult::fail(QStringLiteral("S3 refused to read %1: %2").arg(tree_key, failure_text(r)));
            // Catches an answer that ended early without a transport error, and an object replaced
            // by one of another length since the listing.
            if (size && out.device()->size() != *size)
                return OPResult::fail(QStringLiteral("The object %1 came with %2 of its %3 bytes")
                                          .arg(tree_key).arg(out.device()->size()).arg(*size));
            out.commit();
            return OPResult::ok();
        }
        // A large object in ranged parts, several in flight at once, each one checked and
        // written at its place in the temporary; renamed only when every part came whole.
        const QByteArray tmp = QFile::encodeName(out.temp_path());
        // The temporary already exists from out.open(), so neither creation nor truncation is
        // asked for. One descriptor serves all the threads because pwrite takes its offset with
        // each call and moves no shared file position.
        const int fd = ::open(tmp.constData(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return OPResult::fail(cannot_keep.arg(tree_key, QString::fromLocal8Bit(std::strerror(errno))));
        const QString failure = fetch_ranges(m_conf, url, tree_key, *size, [&](qint64 at, const QByteArray &part) {
            // pwrite may take fewer bytes than offered, so the rest is written from where it
            // stopped. An interrupted call is simply repeated.
            for (qint64 done = 0; done < part.size();) {
                const ssize_t n = ::pwrite(fd, part.constData() + done, std::size_t(part.size() - done), off_t(at + done));
                if (n < 0 && errno == EINTR)
                    continue;
                // A result of 0 sets no errno, so it is reported as a full disk; otherwise the
                // loop could go round without progress.
                if (n <= 0)
                    return cannot_keep.arg(tree_key, QString::fromLocal8Bit(std::strerror(n < 0 ? errno : ENOSPC)));
                done += n;
            }
            return QString();
        }, stop);
        ::close(fd);
        if (!failure.isEmpty())
            return OPResult::fail(failure);
        out.commit();
        return OPResult::ok();
    } catch (const VMRError &e) {
        return OPResult::fail(cannot_keep.arg(tree_key, e.message()));
    }
}

// Fetches into memory only what is known to fit in max_bytes. A larger object, or one whose size
// cannot be learned, gives an ok result with declined set and out empty, so callers must look at
// declined before they use out. A failure leaves out empty too.
OPResult S3Objects::download_bytes(const QString &tree_key, QByteArray &out, qint64 max_bytes, bool &declined,
                                   const std::function<bool()> &stop) const
{
    declined = false;
    out.clear();
    if (const QString no = refused(tree_key); !no.isEmpty())
        return OPResult::fail(no);
    const HttpJsonCall::StopScope scope(stop);
    const std::optional<qint64> size = object_size(tree_key);
    if (!size || *size > max_bytes) {
        declined = true;
        return OPResult::ok();
    }
    const auto [bucket, key] = split(tree_key);
    const QUrl url = url_for(bucket, key);
    if (*size <= part_bytes) {
        const HttpReply r = HttpJsonCall::get(url, signed_headers(m_conf, "GET", url, AwsSigV4::sha256_hex(QByteArray())),
                                              TRANSFER_TIMEOUT_MSECS);
        if (r.stopped)
            return OPResult::fail(stopped_text(tree_key));
        if (r.transport_error)
            return OPResult::fail(QStringLiteral("The object %1 could not be read whole from S3: %2")
                                      .arg(tree_key, HttpJsonCall::describe_failure(r)));
        if (!r.ok())
            return OPResult::fail(QStringLiteral("S3 refused to read %1: %2").arg(tree_key, failure_text(r)));
        if (r.body.size() != *size)
            return OPResult::fail(QStringLiteral("The object %1 came with %2 of its %3 bytes").arg(tree_key).arg(r.body.size()).arg(*size));
        out = r.body;
        return OPResult::ok();
    }
    // Each part goes straight to its place in the buffer the reader reads.
    QByteArray bytes(*size, Qt::Uninitialized);
    // Taken once, before the threads start: the non-const data() may detach the array and should
    // not be called from several threads. The copies need no lock, since their ranges are separate
    // and their lengths were checked by fetch_ranges.
    char *const base = bytes.data();
    const QString failure = fetch_ranges(m_conf, url, tree_key, *size, [&](qint64 at, const QByteArray &part) {
        std::memcpy(base + at, part.constData(), std::size_t(part.size()));
        return QString();
    }, stop);
    if (!failure.isEmpty())
        return OPResult::fail(failure);
    out = std::move(bytes);
    return OPResult::ok();
}

// Keeps the beginning of an object as a local file, cut so that a text reader meets no broken last
// line or character. One request is made and no size is asked for. max_bytes must be at least 1.
OPResult S3Objects::download_head(const QString &tree_key, const QString &local_path, qint64 max_bytes,
                                  bool &truncated, const std::function<bool()> &stop) const
{
    truncated = false;
    if (const QString no = refused(tree_key); !no.isEmpty())
        return OPResult::fail(no);
    const auto [bucket, key] = split(tree_key);
    const QUrl url = url_for(bucket, key);
    HttpJsonCall::Headers headers = signed_headers(m_conf, "GET", url, AwsSigV4::sha256_hex(QByteArray()));
    // Inclusive on both ends: a max_bytes of 1000 asks for bytes 0-999.
    headers.append({"Range", "bytes=0-" + QByteArray::number(max_bytes - 1)});
    const HttpJsonCall::StopScope scope(stop);
    const HttpReply r = HttpJsonCall::get(url, headers, TRANSFER_TIMEOUT_MSECS);
    if (r.stopped)
        return OPResult::fail(stopped_text(tree_key));
    if (!r.ok())
        return OPResult::fail(QStringLiteral("S3 refused to read %1: %2").arg(tree_key, failure_text(r)));
    QByteArray body = r.body;
    // A shorter body is the complete object and stays untouched. The first cut covers a server
    // that ignored Range and sent more than asked; the second moves the end back to a line or
    // character boundary.
    if (body.size() >= max_bytes) {
        truncated = true;
        body.truncate(std::min<qsizetype>(body.size(), max_bytes));
        body.truncate(whole_head(body));
    }
    try {
        write_file_atomically(local_path, body);
    } catch (const VMRError &e) {
        return OPResult::fail(QStringLiteral("Could not keep the object %1 on the Cloud Worker: %2").arg(tree_key, e.message()));
    }
    return OPResult::ok();
}

// Learns the size from a listing with the key as its prefix. A refused key, a failed request and a
// missing object all give nullopt, so the callers cannot tell these apart.
std::optional<qint64> S3Objects::object_size(const QString &tree_key) const
{
    if (!refused(tree_key).isEmpty())
        return std::nullopt;
    const auto [bucket, key] = split(tree_key);
    // The key itself sorts first among the keys it prefixes: one entry is enough.
    QUrl url = url_for(bucket, QString());
    // The key is encoded beforehand and set in strict mode, so QUrl takes the query as given and
    // does not try to repair its percent signs.
    url.setQuery(QStringLiteral("list-type=2&max-keys=1&prefix=") +
                     QString::fromLatin1(AwsSigV4::uri_encode(key.toUtf8(), false)),
                 QUrl::StrictMode);
    const HttpReply r = HttpJsonCall::get(url, signed_headers(m_conf, "GET", url, AwsSigV4::sha256_hex(QByteArray())));
    if (!r.ok())
        return std::nullopt;
    QXmlStreamReader xml(r.body);
    QString found;
    std::optional<qint64> size;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        // The prefix may match a longer key: if "a.csv" is missing, "a.csv.bak" can be the entry
        // returned, and its size must not be taken. The test relies on Key coming before Size
        // within an entry, as S3 sends them.
        if (xml.name() == QLatin1String("Key"))
            found = xml.readElementText();
        else if (xml.name() == QLatin1String("Size") && found == key)
            size = xml.readElementText().toLongLong();
    }
    return found == key ? size : std::nullopt;
}

OPResult S3Objects::upload(const QString &local_path, const QString &tree_key) const
{
    if (const QString no = refused(tree_key); !no.isEmpty())
        return OPResult::fail(no);
    // refused lets such a key through because "folder/" is not empty, so it needs a check of its
    // own.
    if (tree_key.endsWith(QLatin1Char('/')))
        return OPResult::fail(QStringLiteral("Data cannot be written to a folder key: ") + tree_key);
    QFile f(local_path);
    if (!f.open(QIODevice::ReadOnly))
        return OPResult::fail(QStringLiteral("Could not read the file to send to S3: ") + f.errorString());
    // A file of exactly part_bytes still goes in one PUT. Below the limit the whole body is read
    // into memory, as its hash has to be in the signed headers before the first byte is sent.
    if (f.size() > part_bytes)
        return upload_parts(f, tree_key);
    const QByteArray body = f.readAll();
    const auto [bucket, key] = split(tree_key);
    const QUrl url = url_for(bucket, key);
    const HttpReply r = HttpJsonCall::put(url, body, signed_headers(m_conf, "PUT", url, AwsSigV4::sha256_hex(body)),
                                          TRANSFER_TIMEOUT_MSECS);
    if (!r.ok())
        return OPResult::fail(QStringLiteral("S3 refused to write %1: %2").arg(tree_key, failure_text(r)));
    return OPResult::ok(QStringLiteral("Wrote %1").arg(tree_key));
}

// Starts a multipart upload, sends the parts one after the other and asks S3 to join them; the
// object appears under its key only with that last step. It expects a key that upload has checked
// and a file opened for reading at its start.
OPResult S3Objects::upload_parts(QFile &file, const QString &tree_key) const
{
    const auto [bucket, key] = split(tree_key);
    const QUrl object = url_for(bucket, key);
    const auto with_query = [&](const QList<QPair<QString, QString>> &items) {
        QUrl u = object;
        QUrlQuery q;
        q.setQueryItems(items);
        u.setQuery(q);
        return u;
    };
    const QByteArray empty_hash = AwsSigV4::sha256_hex(QByteArray());
    // Gives the text of the first element with that name at any depth, or an empty text when there
    // is none.
    const auto element_text = [](const QByteArray &xml_body, QLatin1String name) {
        QXmlStreamReader xml(xml_body);
        while (!xml.atEnd())
            if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == name)
                return xml.readElementText();
        return QString();
    };

    const QUrl start = with_query({{QStringLiteral("uploads"), QString()}});
    const HttpReply started = HttpJsonCall::post(start, {}, signed_headers(m_conf, "POST", start, empty_hash),
                                                 TRANSFER_TIMEOUT_MSECS);
    const QString upload_id = started.ok() ? element_text(started.body, QLatin1String("UploadId")) : QString();
    // The id names this upload in each later request, so an answer without one cannot be used.
    // Nothing is aborted here, because without an id there is no upload to name.
    if (upload_id.isEmpty())
        return OPResult::fail(QStringLiteral("S3 refused to write %1: %2")
                                  .arg(tree_key, started.ok() ? QStringLiteral("no upload id in its answer") : failure_text(started)));

    // Parts already sent stay stored at S3 until the upload is completed or aborted, so the
    // failures from here on call this first. Its own answer is ignored, and the caller reports the
    // failure that led to it.
    const auto abort = [&] {
        const QUrl u = with_query({{QStringLiteral("uploadId"), upload_id}});
        HttpJsonCall::send("DELETE", u, signed_headers(m_conf, "DELETE", u, empty_hash), {}, TRANSFER_TIMEOUT_MSECS);
    };
    QString parts_xml;
    // S3 numbers parts from 1. With parts of 8 bytes, a file of 20 would go as numbers 1, 2 and 3
    // with 8, 8 and 4 bytes. S3 accepts a part under 5 MiB only as the last one, which is a lower
    // bound for part_bytes.
    for (int number = 1; !file.atEnd(); ++number) {
        const QByteArray part = file.read(part_bytes);
        if (part.isEmpty() && file.error() != QFileDevice::NoError) {
            abort();
            return OPResult::fail(QStringLiteral("Could not read the file to send to S3: ") + file.errorString());
        }
        const QUrl u = with_query({{QStringLiteral("partNumber"), QString::number(number)},
                                   {QStringLiteral("uploadId"), upload_id}});
        const HttpReply r = HttpJsonCall::put(u, part, signed_headers(m_conf, "PUT", u, AwsSigV4::sha256_hex(part)),
                                              TRANSFER_TIMEOUT_MSECS);
        QByteArray etag;
        // Header names are compared without case, as HTTP defines them. The ETag is what the final
        // request identifies the part by, so a part without one counts as failed.
        for (const auto &[name, value] : r.headers)
            if (name.compare("ETag", Qt::CaseInsensitive) == 0)
                etag = value;
        if (!r.ok() || etag.isEmpty()) {
            abort();
            return OPResult::fail(QStringLiteral("S3 refused part %1 of %2: %3")
                                      .arg(number)
                                      .arg(tree_key, r.ok() ? QStringLiteral("no ETag in its answer") : failure_text(r)));
        }
        // S3 wants the parts in ascending order, which the loop gives. An ETag comes with its
        // quotation marks, and these are escaped to fit into the XML.
        parts_xml += QStringLiteral("<Part><PartNumber>%1</PartNumber><ETag>%2</ETag></Part>")
                         .arg(number)
                         .arg(QString::fromLatin1(etag).toHtmlEscaped());
    }
    const QByteArray done_body =
        (QStringLiteral("<CompleteMultipartUpload>") + parts_xml + QStringLiteral("</CompleteMultipartUpload>")).toUtf8();
    const QUrl done = with_query({{QStringLiteral("uploadId"), upload_id}});
    HttpJsonCall::Headers headers = signed_headers(m_conf, "POST", done, AwsSigV4::sha256_hex(done_body));
    headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/xml")));
    const HttpReply completed = HttpJsonCall::post(done, done_body, headers, TRANSFER_TIMEOUT_MSECS);
    // S3 can answer 200 with an error document once the parts are joined.
    if (!completed.ok() || !element_text(completed.body, QLatin1String("Code")).isEmpty()) {
        abort();
        return OPResult::fail(QStringLiteral("S3 refused to write %1: %2").arg(tree_key, failure_text(completed)));
    }
    return OPResult::ok(QStringLiteral("Wrote %1").arg(tree_key));
}

// Lists one level of a folder: with the delimiter, S3 groups deeper keys into prefixes, which are
// not read here. After a failure on a later page, out still holds the entries of the earlier ones,
// so it counts only with an ok result.
OPResult S3Objects::list_folder(const QString &folder_tree_key, QList<Listed> &out) const
{
    out.clear();
    const auto [bucket, folder] = split(folder_tree_key);
    // A bucket's root has no object key, which refused would turn down, so a placeholder name lets
    // it check the access keys and the bucket alone.
    if (const QString no = refused(bucket + QStringLiteral("/x")); !no.isEmpty())
        return OPResult::fail(no);
    // Without the closing slash the prefix "sales" would also match "sales2/x.csv" and
    // "sales.csv". The root keeps an empty prefix.
    const QString prefix = folder.isEmpty() || folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    QString token;
    // S3 answers at most 1000 entries at a time; each further round passes on the token of the
    // page before.
    for (;;) {
        QList<QPair<QString, QString>> items = {{QStringLiteral("list-type"), QStringLiteral("2")},
                                                {QStringLiteral("delimiter"), QStringLiteral("/")}};
        if (!prefix.isEmpty())
            items.append({QStringLiteral("prefix"), prefix});
        if (!token.isEmpty())
            items.append({QStringLiteral("continuation-token"), token});
        QByteArray query;
        for (const auto &[name, value] : items) {
            if (!query.isEmpty())
                query += '&';
            query += AwsSigV4::uri_encode(name.toUtf8(), false) + '=' + AwsSigV4::uri_encode(value.toUtf8(), false);
        }
        QUrl url = url_for(bucket, QString());
        url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
        const HttpReply r = HttpJsonCall::get(url, signed_headers(m_conf, "GET", url, AwsSigV4::sha256_hex(QByteArray())));
        if (!r.ok())
            return OPResult::fail(QStringLiteral("S3 refused the listing of %1: %2").arg(folder_tree_key, failure_text(r)));
        QXmlStreamReader xml(r.body);
        bool truncated = false;
        // Already used in this round's URL, so it is emptied here; otherwise an answer without a
        // token would leave the old one in place.
        token.clear();
        while (!xml.atEnd()) {
            if (xml.readNext() != QXmlStreamReader::StartElement)
                continue;
            if (xml.name() == QLatin1String("Contents")) {
                Listed l;
                // Reads only the direct children of this entry. The others have to be skipped
                // whole: their end tag would otherwise end the loop, and a Size that follows them
                // would be lost.
                while (xml.readNextStartElement()) {
                    if (xml.name() == QLatin1String("Key"))
                        l.key = xml.readElementText();
                    else if (xml.name() == QLatin1String("Size"))
                        l.size = xml.readElementText().toLongLong();
                    else
                        xml.skipCurrentElement();
                }
                // A folder made as an empty object is listed under the prefix itself and is no
                // file of it. The bucket is put in front so that the entry is a tree key again, as
                // the downloads expect.
                if (!l.key.isEmpty() && l.key != prefix) {
                    l.key = bucket + QLatin1Char('/') + l.key;
                    out << l;
                }
            } else if (xml.name() == QLatin1String("IsTruncated")) {
                truncated = xml.readElementText() == QLatin1String("true");
            } else if (xml.name() == QLatin1String("NextContinuationToken")) {
                token = xml.readElementText();
            }
        }
        // An answer cut off midway must not pass for a shorter folder, since data would go missing
        // unnoticed.
        if (xml.hasError())
            return OPResult::fail(QStringLiteral("The S3 listing of %1 could not be read: %2").arg(folder_tree_key, xml.errorString()));
        // A truncated page without a token ends the loop too, as the next request would only fetch
        // the first page again.
        if (!truncated || token.isEmpty())
            break;
    }
    // Gives a fixed order whatever the server's own: "part-00002" comes before "part-00010".
    std::sort(out.begin(), out.end(), [](const Listed &a, const Listed &b) { return a.key < b.key; });
    return OPResult::ok();
}

// Picks the data files out of a listing and keeps their order. The test looks at the last segment
// alone, so a folder whose name starts with an underscore does not exclude its files.
QList<S3Objects::Listed> S3Objects::data_parts(const QList<Listed> &listed)
{
    QList<Listed> parts;
    for (const Listed &l : listed) {
        const QString name = l.key.section(QLatin1Char('/'), -1);
        // "_SUCCESS", ".crc" files and the like are written beside the parts.
        if (name.isEmpty() || name.startsWith(QLatin1Char('_')) || name.startsWith(QLatin1Char('.')))
            continue;
        if (has_data_ending(name))
            parts << l;
    }
    return parts;
}

// Builds a local name from the position and the ending: index 7 with "b/sales/x.PARQUET" gives
// "part-00007.parquet". The index keeps equal names from different folders apart, and the padding
// keeps names in index order up to 99999.
QString S3Objects::local_name_for(const QString &tree_key, int index)
{
    const QString name = tree_key.section(QLatin1Char('/'), -1);
    // Looked for in the last segment only, so a dot in a folder name is not taken for an ending. A
    // name without an ending, or with ".part", is treated as CSV.
    QString suffix = name.contains(QLatin1Char('.')) ? name.mid(name.lastIndexOf(QLatin1Char('.'))).toLower() : QString();
    if (suffix == QLatin1String(".part") || suffix.isEmpty())
        suffix = QStringLiteral(".csv");
    return QStringLiteral("part-%1%2").arg(index, 5, 10, QLatin1Char('0')).arg(suffix);
}

} // namespace velmora::worker
