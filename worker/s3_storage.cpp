/*
 * Turns one tree key into one signed S3 request and the XML answer into folder and object entries
 * or a failure text. A tree key is split into bucket and object key, checked, and built into a
 * path-style URL; send() signs it, runs it and extracts S3's error fields. A listing holds one
 * page: the caller passes next_token back as starting_token to get the following one. No state
 * changes between calls, since the connection settings are read but not written here.
 */
#include "worker/s3_storage.h"

#include "core/net/aws_sigv4.h"
#include "core/net/http_json_call.h"

#include <QXmlStreamReader>

namespace velmora::worker {

using namespace velmoracore;

namespace {

// An HTTP answer with the code and message of S3's error document. Both strings stay empty on
// success and when a failed answer carries no such document, and failure_text() chooses its
// wording by that.
struct S3Reply {
    HttpReply http;
    QString error_code;
    QString error_message;
};

// Text inside nested elements is joined in; the reader's default mode would raise a parse error on
// a child element instead. The reader is left on the element's end tag, so the calling loops can
// go on from there.
QString text_of(QXmlStreamReader &xml) { return xml.readElementText(QXmlStreamReader::IncludeChildElements); }

// "Code: Message" of an S3 error answer, or the HTTP failure with secrets masked.
QString failure_text(const S3Reply &r)
{
    if (!r.error_code.isEmpty())
        // The code is S3's name for the failure ("NoSuchKey"), never a field whose value follows.
        return r.error_code + QStringLiteral(": ") + HttpJsonCall::mask_secrets(r.error_message);
    // Reached when no Code element was found, for instance when the connection failed or a proxy
    // answered with a page of its own.
    return HttpJsonCall::describe_failure(r.http);
}

void read_error(S3Reply &r)
{
    if (r.http.ok())
        return;
    QXmlStreamReader xml(r.http.body);
    while (xml.readNextStartElement()) {
        // Continuing without skipping steps into the root, so the next start element is its first
        // child. Skipping it here would pass over Code and Message.
        if (xml.name() == QLatin1String("Error"))
            continue;
        if (xml.name() == QLatin1String("Code"))
            r.error_code = text_of(xml);
        else if (xml.name() == QLatin1String("Message"))
            r.error_message = text_of(xml);
        else
            xml.skipCurrentElement();
    }
}

// One trailing "/" is dropped first: "a/b/" and "a/b" both give "b". A key without "/" comes back
// whole, because lastIndexOf() gives -1 and the cut starts at 0.
QString last_segment(QString key)
{
    if (key.endsWith(QLatin1Char('/')))
        key.chop(1);
    return key.mid(key.lastIndexOf(QLatin1Char('/')) + 1);
}

// The key and prefix must already be in tree form, bucket included. Marking the children as not
// loaded tells a folder that was not opened yet from one known to be empty.
ObjectStorageMeta folder_meta(const QString &name, const QString &key, const QString &prefix)
{
    ObjectStorageMeta m;
    m.name = name;
    m.key = key;
    m.prefix = prefix;
    m.is_folder = true;
    m.children_loaded = StorageMetaChildrenLoadStatus::NOT_LOADED;
    return m;
}

} // namespace

S3Storage::S3Storage(const S3ConnConf &conf) : m_conf(conf) {}

// Leading slashes go, later ones stay: "b/x/y" gives "b" and "x/y", "b//x" gives "b" and "/x".
// Without a "/" the whole text is the bucket and the key is empty; an empty tree key gives two
// empty strings.
std::pair<QString, QString> S3Storage::split(const QString &tree_key)
{
    QString k = tree_key;
    while (k.startsWith(QLatin1Char('/')))
        k.remove(0, 1);
    const int cut = k.indexOf(QLatin1Char('/'));
    if (cut < 0)
        return {k, QString()};
    return {k.left(cut), k.mid(cut + 1)};
}

QUrl S3Storage::url_for(const QString &bucket, const QString &key) const
{
    // send() has the same fallback region. The two must agree, as the signature names a region
    // that has to match the host addressed here.
    const QString region = m_conf.aws_region.isEmpty() ? QStringLiteral("us-east-1") : m_conf.aws_region;
    QUrl url(m_conf.endpoint_url.isEmpty() ? QStringLiteral("https://s3.%1.amazonaws.com").arg(region) : m_conf.endpoint_url);
    QString path = url.path();
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    if (!bucket.isEmpty())
        path += QLatin1Char('/') + bucket;
    path += QLatin1Char('/') + key;
    // The path is set as decoded text, so a "%" in a key is taken as that character and not as the
    // start of an escape.
    url.setPath(path);
    return url;
}

namespace {
S3Reply send(const QByteArray &method, const QUrl &url, const S3ConnConf &conf)
{
    AwsSigV4::Request req;
    req.method = method;
    req.url = url;
    req.s3_path = true;
    // The hash is that of an empty body, which matches both the GET and the empty PUT below. A
    // request with content would need its own hash here, or S3 would reject it.
    req.payload_hash = AwsSigV4::sha256_hex(QByteArray());
    req.headers = {{"x-amz-content-sha256", req.payload_hash}};
    const AwsCredentials creds{conf.aws_access_key_id, conf.aws_secret_access_key, conf.aws_session_token};
    const QString region = conf.aws_region.isEmpty() ? QStringLiteral("us-east-1") : conf.aws_region;
    const auto headers = AwsSigV4::sign(req, creds, region, QStringLiteral("s3"), QDateTime::currentDateTimeUtc());
    S3Reply r;
    // The verb sent must be the one signed in req.method; callers pass "GET" or "PUT".
    r.http = method == "PUT" ? HttpJsonCall::put(url, QByteArray(), headers) : HttpJsonCall::get(url, headers);
    read_error(r);
    return r;
}
} // namespace

OPResult S3Storage::refused(const QString &bucket, const QString &key) const
{
    if (bucket.isEmpty())
        return OPResult::fail(QStringLiteral("An S3 key must name its bucket"));
    if (!m_conf.s3_bucket.isEmpty() && bucket != m_conf.s3_bucket)
        return OPResult::fail(QStringLiteral("The bucket %1 is not the connection's bucket").arg(bucket));
    // Whole segments are compared: "a/../b" is refused while "a/..b" passes. An empty key, meaning
    // the bucket itself, passes too.
    for (const QString &seg : key.split(QLatin1Char('/'))) {
        if (seg == QLatin1String(".") || seg == QLatin1String(".."))
            return OPResult::fail(QStringLiteral("The key %1/%2 holds a \".\" or \"..\" part").arg(bucket, key));
    }
    return OPResult::ok();
}

std::shared_ptr<GetObjectStorageMetaResponse> S3Storage::list(const QString &prefix, int max_size,
                                                              const std::optional<QString> &starting_token)
{
    auto resp = std::make_shared<GetObjectStorageMetaResponse>();
    // The session token is left out of this check, as long-term keys have none; send() still hands
    // it to the signer when it is set.
    if (!AwsCredentials{m_conf.aws_access_key_id, m_conf.aws_secret_access_key, {}}.is_complete()) {
        resp->op_result = OPResult::fail(QStringLiteral("The S3 connection has no access keys"));
        return resp;
    }
    const auto [bucket, key] = split(prefix);
    if (bucket.isEmpty()) {
        // A connection tied to one bucket shows it without asking S3, so keys that lack the right
        // to list buckets still work.
        if (!m_conf.s3_bucket.isEmpty()) {
            resp->meta_list << folder_meta(m_conf.s3_bucket, m_conf.s3_bucket + QLatin1Char('/'), QString());
            resp->op_result.set_success();
            return resp;
        }
        const S3Reply r = send("GET", url_for(QString(), QString()), m_conf);
        if (!r.http.ok()) {
            resp->op_result = OPResult::fail(QStringLiteral("S3 refused the bucket list: ") + failure_text(r));
            return resp;
        }
        QXmlStreamReader xml(r.http.body);
        while (!xml.atEnd()) {
            if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == QLatin1String("Name")) {
                const QString name = text_of(xml);
                resp->meta_list << folder_meta(name, name + QLatin1Char('/'), QString());
            }
        }
        resp->op_result.set_success();
        return resp;
    }
    if (const OPResult no = refused(bucket, key); !no.success) {
        resp->op_result = no;
        return resp;
    }
    // A folder is listed under its key with a trailing "/".
    const QString s3_prefix = key.isEmpty() || key.endsWith(QLatin1Char('/')) ? key : key + QLatin1Char('/');
    // The URL addresses the bucket; the folder travels in the query as prefix. At the bucket's
    // root the prefix is empty and is left out.
    QUrl url = url_for(bucket, QString());
    // Every value fully encoded: a token's "+" or "=" must not reach the service as text.
    QList<QPair<QString, QString>> items = {{QStringLiteral("list-type"), QStringLiteral("2")},
                                            {QStringLiteral("delimiter"), QStringLiteral("/")},
                                            {QStringLiteral("max-keys"), QString::number(std::clamp(max_size, 1, 1000))}};
    if (!s3_prefix.isEmpty())
        items.append({QStringLiteral("prefix"), s3_prefix});
    if (starting_token && !starting_token->isEmpty())
        items.append({QStringLiteral("continuation-token"), *starting_token});
    QByteArray query;
    for (const auto &[name, value] : items) {
        if (!query.isEmpty())
            query += '&';
        query += AwsSigV4::uri_encode(name.toUtf8(), false) + '=' + AwsSigV4::uri_encode(value.toUtf8(), false);
    }
    url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    const S3Reply r = send("GET", url, m_conf);
    if (!r.http.ok()) {
        resp->op_result = OPResult::fail(QStringLiteral("S3 refused the listing of %1: %2").arg(prefix, failure_text(r)));
        return resp;
    }
    // Listed entries get this as their parent: bucket "b" and folder "a" give "b/a/".
    const QString tree_prefix = bucket + QLatin1Char('/') + s3_prefix;
    QXmlStreamReader xml(r.http.body);
    // The outer loop looks at every start element at any depth, and the inner loops consume
    // Contents and CommonPrefixes whole. A Prefix that S3 echoes at the top level is therefore not
    // taken for a folder.
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        const auto name = xml.name();
        if (name == QLatin1String("Contents")) {
            ObjectStorageMeta m;
            while (xml.readNextStartElement()) {
                if (xml.name() == QLatin1String("Key"))
                    m.key = text_of(xml);
                else if (xml.name() == QLatin1String("Size"))
                    m.size = text_of(xml).toLongLong();
                else if (xml.name() == QLatin1String("LastModified"))
                    m.last_modified = QDateTime::fromString(text_of(xml), Qt::ISODateWithMs);
                else
                    xml.skipCurrentElement();
            }
            // The folder's own marker object is not one of its entries.
            if (m.key == s3_prefix || m.key.isEmpty())
                continue;
            // Name and folder flag are taken from the bare S3 key, and the marker check above
            // compares it with s3_prefix, so the bucket must be put in front after those steps.
            m.name = last_segment(m.key);
            m.is_folder = m.key.endsWith(QLatin1Char('/'));
            m.key = bucket + QLatin1Char('/') + m.key;
            m.prefix = tree_prefix;
            if (m.is_folder)
                m.size.reset();
            resp->meta_list << m;
        } else if (name == QLatin1String("CommonPrefixes")) {
            while (xml.readNextStartElement()) {
                if (xml.name() == QLatin1String("Prefix")) {
                    const QString p = text_of(xml);
                    // While listing "a/" in bucket "b", the prefix "a/c/" becomes a folder named
                    // "c" with the key "b/a/c/".
                    resp->meta_list << folder_meta(last_segment(p), bucket + QLatin1Char('/') + p, tree_prefix);
                } else {
                    xml.skipCurrentElement();
                }
            }
        } else if (name == QLatin1String("IsTruncated")) {
            resp->is_truncated = text_of(xml) == QLatin1String("true");
        } else if (name == QLatin1String("NextContinuationToken")) {
            resp->next_token = text_of(xml);
        }
    }
    // An answer cut off midway ends the loop like a complete one, and this check tells them apart.
    // Entries read before the error stay in meta_list, so callers must look at op_result first.
    if (xml.hasError()) {
        resp->op_result = OPResult::fail(QStringLiteral("The S3 listing of %1 could not be read: %2").arg(prefix, xml.errorString()));
        return resp;
    }
    // Done after the loop so that the order of IsTruncated and the token in the answer does not
    // matter. A token is left in place just when another page exists.
    if (!resp->is_truncated)
        resp->next_token.reset();
    resp->op_result.set_success();
    return resp;
}

OPResult S3Storage::create_folder(const QString &full_path)
{
    if (!AwsCredentials{m_conf.aws_access_key_id, m_conf.aws_secret_access_key, {}}.is_complete())
        return OPResult::fail(QStringLiteral("The S3 connection has no access keys"));
    auto [bucket, key] = split(full_path);
    // "b" and "b/" leave the key empty and "b//" leaves "/"; none of them names a folder.
    if (key.isEmpty() || key == QLatin1String("/"))
        return OPResult::fail(QStringLiteral("A folder must be inside a bucket: ") + full_path);
    if (const OPResult no = refused(bucket, key); !no.success)
        return no;
    if (!m_conf.default_prefix.isEmpty()) {
        auto [pb, pk] = split(m_conf.default_prefix);
        if (bucket != pb || !key.startsWith(pk))
            return OPResult::fail(QStringLiteral("The folder %1 is outside the connection's prefix %2").arg(full_path, m_conf.default_prefix));
    }
    // "b/x" and "b/x/" both create the object "x/", the marker that list() leaves out when that
    // folder is opened.
    if (!key.endsWith(QLatin1Char('/')))
        key += QLatin1Char('/');
    const S3Reply r = send("PUT", url_for(bucket, key), m_conf);
    if (!r.http.ok())
        return OPResult::fail(QStringLiteral("S3 refused to create the folder %1: %2").arg(full_path, failure_text(r)));
    return OPResult::ok(QStringLiteral("Folder created"));
}

} // namespace velmora::worker
