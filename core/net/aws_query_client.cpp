/*
 * Sends signed, form-encoded requests to AWS query APIs and turns the XML answers into structs.
 * Ec2Client and StsClient each hold an AwsQueryClient, whose call() builds, signs and posts the
 * request and sorts out failures. EC2 listings run through list_pages, which repeats call() with
 * the token of the previous answer and hands each body to a parser. The parsers are static and
 * share walk_xml, picking out fields by the depth and names of the element path. They append to
 * their output, so they expect fresh variables for each answer.
 */
#include "core/net/aws_query_client.h"

#include "core/base/core_conf.h"
#include "core/net/http_json_call.h"

#include <QXmlStreamReader>

#include <functional>

namespace velmoracore {

namespace aws_xml {

// A text that fits neither form gives an invalid QDateTime instead of an error, so a bad time does
// not make the parsers reject a record.
QDateTime parse_time(const QString &text)
{
    QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!t.isValid())
        t = QDateTime::fromString(text, Qt::ISODate);
    return t;
}

// Walks an XML answer, calling on_element with the path of element names ("a/b/c") at each
// start element. The handler may read the element's text (readElementText) or skip it.
bool walk_xml(const QByteArray &xml, const std::function<void(QXmlStreamReader &, const QStringList &)> &on_element,
              QString &why)
{
    QXmlStreamReader reader(xml);
    QStringList path;
    while (!reader.atEnd()) {
        const auto token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            // name() is the local name without a namespace prefix, so the handlers compare plain
            // element names whatever namespace the answer declares.
            path.append(reader.name().toString());
            const qsizetype depth = path.size();
            // readElementText leaves the reader on the element's end tag, which readNext will then
            // not report again. The name is therefore removed from the path right after the
            // handler; otherwise the next sibling would appear one level too deep, as "a/b/c"
            // instead of "a/c".
            on_element(reader, path);
            // A handler that read the element's text is already past its end.
            if (reader.isEndElement() && path.size() == depth && reader.name() == path.last())
                path.removeLast();
        } else if (token == QXmlStreamReader::EndElement) {
            if (!path.isEmpty())
                path.removeLast();
        }
    }
    // An error also makes atEnd() true, so the loop ends the same way for good and broken input
    // and the difference shows only here. Cut-off or empty input counts as an error, and so does a
    // child element met inside readElementText.
    if (reader.hasError()) {
        why = QStringLiteral("the answer is not valid XML (%1)").arg(reader.errorString());
        return false;
    }
    return true;
}

} // namespace aws_xml

namespace {
using aws_xml::parse_time;
using aws_xml::walk_xml;

// The "Code" and "Message" of an AWS error answer (EC2's Response/Errors/Error and the
// query APIs' ErrorResponse/Error).
void read_error(const QByteArray &xml, QString &code, QString &message)
{
    // The result of the walk is ignored on purpose: a body that is not XML leaves code empty, and
    // call() then describes the failure by its HTTP status. Matching on the parent name alone
    // covers both layouts, and the isEmpty tests keep the first error when several are listed.
    QString why;
    walk_xml(xml, [&](QXmlStreamReader &r, const QStringList &path) {
        if (path.size() >= 2 && path[path.size() - 2] == QLatin1String("Error")) {
            if (path.last() == QLatin1String("Code") && code.isEmpty())
                code = r.readElementText();
            else if (path.last() == QLatin1String("Message") && message.isEmpty())
                message = r.readElementText();
        }
    }, why);
}

// Keeps a "&" or "=" inside a name or value from being read as a separator: "a&b" becomes "a%26b".
// Text outside ASCII is encoded byte by byte from its UTF-8 form.
QString form_encode(const QString &text)
{
    return QString::fromLatin1(AwsSigV4::uri_encode(text.toUtf8(), false));
}

} // namespace

QString AwsCallerIdentity::user_name() const
{
    // The last slash wins, so an assumed role's "assumed-role/Role/session" gives "session". An
    // ARN without a slash, such as one ending in ":root", gives the part after the last colon, and
    // a text with neither comes back whole.
    const int slash = arn.lastIndexOf(QLatin1Char('/'));
    if (slash >= 0)
        return arn.mid(slash + 1);
    const int colon = arn.lastIndexOf(QLatin1Char(':'));
    return colon >= 0 ? arn.mid(colon + 1) : arn;
}

AwsQueryClient::AwsQueryClient(QString service, QString api_version, QString region,
                               AwsCredentials credentials, QUrl endpoint)
    : m_service(std::move(service)), m_api_version(std::move(api_version)), m_region(std::move(region)),
      m_credentials(std::move(credentials)), m_endpoint(std::move(endpoint))
{
    // An endpoint given by the caller comes before the setting, and the setting before AWS's own
    // host; a setting of blanks counts as unset. The region and service are used for signing
    // whichever endpoint is chosen.
    if (m_endpoint.isEmpty()) {
        const QString configured = core_conf_glbl().aws__endpoint_url.value().trimmed();
        m_endpoint = configured.isEmpty() ? default_endpoint(m_service, m_region) : QUrl(configured);
    }
}

QUrl AwsQueryClient::default_endpoint(const QString &service, const QString &region)
{
    return QUrl(QStringLiteral("https://%1.%2.amazonaws.com/").arg(service, region));
}

// The match is exact and case-sensitive. Codes for a missing permission, such as
// UnauthorizedOperation, are not in the list, so valid keys with too few rights are not reported
// as refused credentials.
bool AwsQueryClient::is_auth_error_code(const QString &code)
{
    static const QStringList codes{
        QStringLiteral("AuthFailure"),          QStringLiteral("InvalidClientTokenId"),
        QStringLiteral("SignatureDoesNotMatch"), QStringLiteral("InvalidAccessKeyId"),
        QStringLiteral("ExpiredToken"),          QStringLiteral("RequestExpired"),
        QStringLiteral("UnrecognizedClientException"), QStringLiteral("MissingAuthenticationToken"),
        QStringLiteral("IncompleteSignature"),   QStringLiteral("InvalidToken")};
    return codes.contains(code);
}

// Numbering starts at 1 for filters and for values. The filter "instance-state-name" with
// "running" and "stopped" gives Filter.1.Name=instance-state-name, Filter.1.Value.1=running and
// Filter.1.Value.2=stopped.
QList<QPair<QString, QString>> AwsQueryClient::filter_params(const QList<QPair<QString, QStringList>> &filters)
{
    QList<QPair<QString, QString>> out;
    for (int i = 0; i < filters.size(); ++i) {
        const QString prefix = QStringLiteral("Filter.%1.").arg(i + 1);
        out.append({prefix + QStringLiteral("Name"), filters[i].first});
        for (int j = 0; j < filters[i].second.size(); ++j)
            out.append({prefix + QStringLiteral("Value.%1").arg(j + 1), filters[i].second[j]});
    }
    return out;
}

OPResult AwsQueryClient::call(const QString &action, const QList<QPair<QString, QString>> &params,
                              QByteArray &body_out, QString *error_code) const
{
    // Cleared first, so a code from an earlier call cannot be mistaken for this one's. It stays
    // empty when the keys are missing or no answer arrives.
    if (error_code)
        error_code->clear();
    const QString label = service_label();
    // Fails before anything is sent, and marks the result the same way as a refusal by AWS, so
    // callers handle missing and refused keys alike.
    if (!m_credentials.is_complete()) {
        OPResult r = OPResult::fail(QStringLiteral("No AWS access keys for %1").arg(label));
        r.is_unauthorized = true;
        return r;
    }
    QString body = QStringLiteral("Action=") + form_encode(action) + QStringLiteral("&Version=")
        + form_encode(m_api_version);
    for (const auto &[name, value] : params)
        body += QLatin1Char('&') + form_encode(name) + QLatin1Char('=') + form_encode(value);
    // The same bytes are hashed for the signature and posted below. Any change to the body after
    // this point would make AWS refuse the signature.
    const QByteArray payload = body.toUtf8();

    AwsSigV4::Request request;
    request.method = "POST";
    request.url = m_endpoint;
    request.payload_hash = AwsSigV4::sha256_hex(payload);
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
    // Signed anew for each call with the current UTC time, because AWS refuses signatures that are
    // too old.
    AwsSigV4::Headers headers = AwsSigV4::sign(request, m_credentials, m_region, m_service,
                                               QDateTime::currentDateTimeUtc());
    // Added after signing, so it is not covered by the signature; Signature V4 checks just the
    // headers the signature names.
    headers.append(qMakePair(QByteArray("Accept"), QByteArray("text/xml")));

    const HttpReply reply = HttpJsonCall::post(m_endpoint, payload, headers, timeout_msecs);
    if (reply.ok()) {
        body_out = reply.body;
        return OPResult::ok();
    }
    // Without an HTTP answer there is no error XML to read, so the transport's own text becomes
    // the detail.
    if (reply.transport_error)
        return OPResult::fail(QStringLiteral("%1 (%2) did not answer %3").arg(label, m_endpoint.host(), action),
                              reply.error_text);
    QString code;
    QString message;
    read_error(reply.body, code, message);
    if (error_code)
        *error_code = code;
    // With a readable code the detail looks like "HTTP 403: AuthFailure: ...", the message having
    // passed through mask_secrets. Without one the general description of the reply stands in.
    const QString detail = code.isEmpty()
        ? HttpJsonCall::describe_failure(reply)
        : QStringLiteral("HTTP %1: %2: %3").arg(reply.http_status).arg(code, HttpJsonCall::mask_secrets(message));
    OPResult r = OPResult::fail(QStringLiteral("%1 refused %2").arg(label, action), detail);
    // A code, when there is one, decides alone. The bare status 401 counts only if the body named
    // no code.
    r.is_unauthorized = is_auth_error_code(code) || (code.isEmpty() && reply.http_status == 401);
    return r;
}

Ec2Client::Ec2Client(const QString &region, const AwsCredentials &credentials, const QUrl &endpoint)
    : client(QStringLiteral("ec2"), QStringLiteral("2016-11-15"), region, credentials, endpoint)
{
}

// Appends to out and sets next_token only if the answer has that element, so both should be empty
// on entry. After false, out may hold partly filled instances.
bool Ec2Client::parse_instances(const QByteArray &xml, QList<Ec2Instance> &out, QString &next_token, QString &why)
{
    bool is_answer = false;
    // Points at the last element of out. Appending can move the list's storage, so the pointer is
    // taken again after every append.
    Ec2Instance *current = nullptr;
    QString tag_key;
    const bool ok = walk_xml(xml, [&](QXmlStreamReader &r, const QStringList &path) {
        if (path.size() == 1) {
            is_answer = path[0] == QLatin1String("DescribeInstancesResponse");
            return;
        }
        if (path.size() == 2 && path[1] == QLatin1String("nextToken")) {
            next_token = r.readElementText();
            return;
        }
        // DescribeInstancesResponse/reservationSet/item/instancesSet/item/...
        if (path.size() < 5 || path[1] != QLatin1String("reservationSet") || path[3] != QLatin1String("instancesSet"))
            return;
        // Five names deep is the start of an instance's item. Instances of different reservations
        // end up in one flat list.
        if (path.size() == 5) {
            out.append(Ec2Instance());
            current = &out.last();
            return;
        }
        if (!current)
            return;
        const QString &name = path.last();
        // Depth keeps equal names apart: a privateIpAddress inside a network interface lies deeper
        // and must not overwrite the instance's own.
        if (path.size() == 6) {
            if (name == QLatin1String("instanceId"))
                current->instance_id = r.readElementText();
            else if (name == QLatin1String("imageId"))
                current->image_id = r.readElementText();
            else if (name == QLatin1String("instanceType"))
                current->instance_type = r.readElementText();
            else if (name == QLatin1String("dnsName"))
                current->dns_name = r.readElementText();
            else if (name == QLatin1String("ipAddress"))
                current->ip_address = r.readElementText();
            else if (name == QLatin1String("privateIpAddress"))
                current->private_ip_address = r.readElementText();
            else if (name == QLatin1String("launchTime"))
                current->launch_time = parse_time(r.readElementText());
        } else if (path.size() == 7 && path[5] == QLatin1String("instanceState") && name == QLatin1String("name")) {
            current->state_name = r.readElementText();
        } else if (path.size() == 7 && path[5] == QLatin1String("placement")
                   && name == QLatin1String("availabilityZone")) {
            current->availability_zone = r.readElementText();
        } else if (path.size() == 8 && path[5] == QLatin1String("tagSet")) {
            // A tag arrives as two elements, so the key is kept between two handler calls. This
            // relies on the key preceding its value.
            if (name == QLatin1String("key"))
                tag_key = r.readElementText();
            else if (name == QLatin1String("value"))
                current->tags.insert(tag_key, r.readElementText());
        }
    }, why);
    if (!ok)
        return false;
    // Well-formed XML of another kind would otherwise pass as an answer with no instances.
    if (!is_answer) {
        why = QStringLiteral("the answer is not a DescribeInstancesResponse");
        return false;
    }
    // One incomplete instance rejects the whole answer, while an empty list passes.
    for (const Ec2Instance &i : out) {
        if (i.instance_id.isEmpty() || i.state_name.isEmpty()) {
            why = QStringLiteral("an instance lacks its instanceId or instanceState");
            return false;
        }
    }
    return true;
}

// Works like parse_instances, but images have no reservation level around them: an item is three
// names deep, its fields four, and tag keys and values six (imagesSet/item/tagSet/item/key below
// the root).
bool Ec2Client::parse_images(const QByteArray &xml, QList<Ec2Image> &out, QString &next_token, QString &why)
{
    bool is_answer = false;
    Ec2Image *current = nullptr;
    QString tag_key;
    const bool ok = walk_xml(xml, [&](QXmlStreamReader &r, const QStringList &path) {
        if (path.size() == 1) {
            is_answer = path[0] == QLatin1String("DescribeImagesResponse");
            return;
        }
        if (path.size() == 2 && path[1] == QLatin1String("nextToken")) {
            next_token = r.readElementText();
            return;
        }
        if (path.size() < 3 || path[1] != QLatin1String("imagesSet"))
            return;
        if (path.size() == 3) {
            out.append(Ec2Image());
            current = &out.last();
            return;
        }
        if (!current)
            return;
        const QString &name = path.last();
        // At this depth "name" is the image's own name. isPublic becomes true only for the exact
        // text "true"; a missing element leaves the default false.
        if (path.size() == 4) {
            if (name == QLatin1String("imageId"))
                current->image_id = r.readElementText();
            else if (name == QLatin1String("name"))
                current->name = r.readElementText();
            else if (name == QLatin1String("description"))
                current->description = r.readElementText();
            else if (name == QLatin1String("imageState"))
                current->state = r.readElementText();
            else if (name == QLatin1String("imageOwnerId"))
                current->owner_id = r.readElementText();
            else if (name == QLatin1String("isPublic"))
                current->is_public = r.readElementText() == QLatin1String("true");
            else if (name == QLatin1String("creationDate"))
                current->creation_date = parse_time(r.readElementText());
        } else if (path.size() == 6 && path[3] == QLatin1String("tagSet")) {
            if (name == QLatin1String("key"))
                tag_key = r.readElementText();
            else if (name == QLatin1String("value"))
                current->tags.insert(tag_key, r.readElementText());
        }
    }, why);
    if (!ok)
        return false;
    if (!is_answer) {
        why = QStringLiteral("the answer is not a DescribeImagesResponse");
        return false;
    }
    // The id is the one required field; an image without a name or description is accepted.
    for (const Ec2Image &i : out) {
        if (i.image_id.isEmpty()) {
            why = QStringLiteral("an image lacks its imageId");
            return false;
        }
    }
    return true;
}

namespace {

// Runs one listing over its pages, with parse being a reader in the form of parse_instances. The
// first request has no NextToken; an answer with the token "A" leads to a second request with
// NextToken=A, and so on until an answer brings no token.
template <typename T, typename Parse>
OPResult list_pages(const AwsQueryClient &client, const QString &action, QList<QPair<QString, QString>> params,
                    QList<T> &out, Parse parse)
{
    out.clear();
    QString token;
    for (int page = 0; page < AwsQueryClient::MAX_PAGES; ++page) {
        QList<QPair<QString, QString>> page_params = params;
        if (!token.isEmpty())
            page_params.append({QStringLiteral("NextToken"), token});
        QByteArray body;
        OPResult r = client.call(action, page_params, body);
        if (!r.success)
            return r;
        // Declared inside the loop because the parsers append and leave next alone when the
        // element is absent. A token kept from the previous page would hide the end of the
        // listing.
        QList<T> items;
        QString next;
        QString why;
        if (!parse(body, items, next, why)) {
            out.clear();
            return OPResult::fail(QStringLiteral("Could not read the answer of %1 to %2")
                                      .arg(client.service_label(), action), why);
        }
        out += items;
        // A token equal to the one just sent would fetch the same page again, so it ends the
        // listing too.
        if (next.isEmpty() || next == token)
            return OPResult::ok();
        token = next;
    }
    return OPResult::ok();
}

} // namespace

OPResult Ec2Client::describe_instances(const QList<QPair<QString, QStringList>> &filters,
                                       QList<Ec2Instance> &out) const
{
    return list_pages(client, QStringLiteral("DescribeInstances"), AwsQueryClient::filter_params(filters), out,
                      &Ec2Client::parse_instances);
}

OPResult Ec2Client::describe_images(const QStringList &owners, const QList<QPair<QString, QStringList>> &filters,
                                    QList<Ec2Image> &out) const
{
    auto params = AwsQueryClient::filter_params(filters);
    // Owners are numbered from 1 like the filters, so "self" alone gives Owner.1=self. An empty
    // list adds no parameter and leaves the owner unrestricted.
    for (int i = 0; i < owners.size(); ++i)
        params.append({QStringLiteral("Owner.%1").arg(i + 1), owners[i]});
    return list_pages(client, QStringLiteral("DescribeImages"), params, out, &Ec2Client::parse_images);
}

StsClient::StsClient(const QString &region, const AwsCredentials &credentials, const QUrl &endpoint)
    : client(QStringLiteral("sts"), QStringLiteral("2011-06-15"), region, credentials, endpoint)
{
}

bool StsClient::parse_caller_identity(const QByteArray &xml, AwsCallerIdentity &out, QString &why)
{
    bool is_answer = false;
    const bool ok = walk_xml(xml, [&](QXmlStreamReader &r, const QStringList &path) {
        if (path.size() == 1)
            is_answer = path[0] == QLatin1String("GetCallerIdentityResponse");
        // This test also covers the root element, whose path has one name, so path[1] is read only
        // when it exists. Elements outside the result, such as the response metadata, are passed
        // over.
        if (path.size() != 3 || path[1] != QLatin1String("GetCallerIdentityResult"))
            return;
        if (path[2] == QLatin1String("Account"))
            out.account = r.readElementText();
        else if (path[2] == QLatin1String("Arn"))
            out.arn = r.readElementText();
        else if (path[2] == QLatin1String("UserId"))
            out.user_id = r.readElementText();
    }, why);
    if (!ok)
        return false;
    // UserId is not required: an answer without it succeeds and leaves user_id as it was.
    if (!is_answer || out.account.isEmpty() || out.arn.isEmpty()) {
        why = QStringLiteral("the answer lacks the Account or the Arn");
        return false;
    }
    return true;
}

OPResult StsClient::get_caller_identity(AwsCallerIdentity &out) const
{
    out = AwsCallerIdentity();
    QByteArray body;
    OPResult r = client.call(QStringLiteral("GetCallerIdentity"), {}, body);
    if (!r.success)
        return r;
    QString why;
    if (!parse_caller_identity(body, out, why)) {
        // The parser may have filled some fields before it failed; the reset keeps half an
        // identity from reaching the caller.
        out = AwsCallerIdentity();
        return OPResult::fail(QStringLiteral("Could not read the answer of STS to GetCallerIdentity"), why);
    }
    return r;
}

} // namespace velmoracore
