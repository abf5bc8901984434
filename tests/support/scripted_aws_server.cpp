/*
 * Answers AWS query requests in tests by sending each one m_http receives through handle(). That
 * method decodes the form, lets check_signature() recompute the signature, stores a Received entry
 * and picks an answer by action, a queued one before a built-in default. A failed signature check
 * then replaces the picked answer with an error. The static builders turn small structs into XML
 * and touch no shared state, so tests can call them to prepare queued answers. handle() runs on
 * the HTTP server's thread while tests use the public methods, so m_mutex guards m_actions and
 * m_received.
 */
#include "support/scripted_aws_server.h"

#include "core/net/aws_sigv4.h"

#include <QMutexLocker>
#include <QTimeZone>
#include <QUrlQuery>

using velmoracore::AwsSigV4;

namespace velmoratest {

namespace {

// Escapes the characters XML reserves, so a tag value holding an ampersand or an angle bracket
// cannot break the document around it.
QByteArray esc(const QString &text)
{
    return text.toHtmlEscaped().toUtf8();
}

// A part without '=' becomes a name with an empty value, and a name sent twice keeps its last
// value because insert() replaces.
QMap<QString, QString> form_fields(const QByteArray &body)
{
    QMap<QString, QString> out;
    for (const QByteArray &part : body.split('&')) {
        if (part.isEmpty())
            continue;
        // Splits at the first '=' only, so "k=a=b" gives k the value "a=b".
        const int eq = part.indexOf('=');
        QByteArray name = eq < 0 ? part : part.left(eq);
        QByteArray value = eq < 0 ? QByteArray() : part.mid(eq + 1);
        // Plus signs have to become spaces before percent-decoding. "a+b%2Bc" then reads "a b+c";
        // in the other order the encoded plus would turn into a space as well.
        name.replace('+', ' ');
        value.replace('+', ' ');
        out.insert(QString::fromUtf8(QByteArray::fromPercentEncoding(name)),
                   QString::fromUtf8(QByteArray::fromPercentEncoding(value)));
    }
    return out;
}

QByteArray tag_set(const QMap<QString, QString> &tags)
{
    if (tags.isEmpty())
        return "<tagSet/>";
    QByteArray out = "<tagSet>";
    // QMap iterates in key order, so the same tags give the same bytes however they were inserted.
    for (auto it = tags.begin(); it != tags.end(); ++it)
        out += "<item><key>" + esc(it.key()) + "</key><value>" + esc(it.value()) + "</value></item>";
    return out + "</tagSet>";
}

} // namespace

ScriptedAwsServer::ScriptedAwsServer()
{
    m_http.set_handler([this](const RecordedRequest &r) { return handle(r); });
}

// handle() takes from the front of this queue. With A and B queued, the first request gets A and
// later ones get B.
void ScriptedAwsServer::add_response(const QString &action, const ScriptedResponse &response)
{
    QMutexLocker lock(&m_mutex);
    m_actions[action].append(response);
}

// Drops whatever is still queued for the action, so this answer is given from the next request on
// until the script changes.
void ScriptedAwsServer::set_response(const QString &action, const ScriptedResponse &response)
{
    QMutexLocker lock(&m_mutex);
    m_actions[action] = {response};
}

QList<ScriptedAwsServer::Received> ScriptedAwsServer::received() const
{
    QMutexLocker lock(&m_mutex);
    return m_received;
}

// Takes no lock itself: received() locks m_mutex, which is not recursive, so locking here as well
// would deadlock.
QStringList ScriptedAwsServer::actions() const
{
    QStringList out;
    for (const Received &r : received())
        out << r.action;
    return out;
}

// Forgets the recorded requests only; queued answers stay in m_actions.
void ScriptedAwsServer::clear()
{
    QMutexLocker lock(&m_mutex);
    m_received.clear();
}

// Returns the first problem found as text. The three out-pointers may be null, and they are filled
// as soon as the credential scope parses, so handle() still learns the key and service of a
// request that fails a later check.
QString ScriptedAwsServer::check_signature(const RecordedRequest &request, const QString &secret,
                                           QString *access_key, QString *region, QString *service)
{
    const QByteArray auth = request.header("authorization");
    const QByteArray prefix = QByteArray(AwsSigV4::ALGORITHM) + ' ';
    if (!auth.startsWith(prefix))
        return QStringLiteral("no AWS4-HMAC-SHA256 Authorization header");
    // Trimming allows a space after each comma of the list. A part that is absent later reads as
    // an empty value and fails its own check.
    QMap<QByteArray, QByteArray> parts;
    for (const QByteArray &p : auth.mid(prefix.size()).split(',')) {
        const QByteArray t = p.trimmed();
        const int eq = t.indexOf('=');
        if (eq > 0)
            parts.insert(t.left(eq), t.mid(eq + 1));
    }
    // The credential reads key/day/region/service/aws4_request, for example
    // "KEY/20240501/us-east-1/ec2/aws4_request", so scope[1] is the day and scope[3] the service.
    // A missing Credential splits into one empty piece and fails the size test.
    const QList<QByteArray> scope = parts.value("Credential").split('/');
    if (scope.size() != 5 || scope[4] != "aws4_request")
        return QStringLiteral("malformed credential scope");
    if (access_key)
        *access_key = QString::fromUtf8(scope[0]);
    if (region)
        *region = QString::fromUtf8(scope[2]);
    if (service)
        *service = QString::fromUtf8(scope[3]);
    const QByteArray date_time = request.header("x-amz-date");
    // A full stamp such as 20240501T100000Z has 16 characters. Its first eight must equal the day
    // in the scope, because the signing key is derived from that day.
    if (date_time.size() != 16 || date_time.left(8) != scope[1])
        return QStringLiteral("X-Amz-Date missing or not of the scope's day");
    // The quoted 'Z' is matched as a plain letter, so the parsed time counts as local time.
    // setTimeZone() keeps the clock reading and declares it UTC; without it the age below would be
    // off by the machine's UTC offset.
    QDateTime when = QDateTime::fromString(QString::fromLatin1(date_time), QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    when.setTimeZone(QTimeZone::utc());
    // The limit is 900 seconds in either direction, and a difference of exactly 900 still passes.
    if (!when.isValid() || qAbs(when.secsTo(QDateTime::currentDateTimeUtc())) > 15 * 60)
        return QStringLiteral("X-Amz-Date is more than 15 minutes off");
    const QList<QByteArray> names = parts.value("SignedHeaders").split(';');
    if (!names.contains("host") || !names.contains("x-amz-date"))
        return QStringLiteral("host and x-amz-date must be signed");
    AwsSigV4::Headers signed_headers;
    // Keeps the order in which the client listed the names, since the canonical request is built
    // from this list. The HTTP server stores header names in lower case, so a name listed with
    // capitals is not found and counts as not sent.
    for (const QByteArray &n : names) {
        if (!request.headers.contains(n))
            return QStringLiteral("signed header %1 was not sent").arg(QString::fromLatin1(n));
        signed_headers.append({n, request.headers.value(n)});
    }
    // The hash comes from the body that arrived, so a changed body alters the canonical request
    // even when the client sends no x-amz-content-sha256. If that header is present, it must hold
    // this same hash.
    const QByteArray payload_hash = AwsSigV4::sha256_hex(request.body);
    const QByteArray content_sha = request.header("x-amz-content-sha256");
    if (!content_sha.isEmpty() && content_sha != payload_hash)
        return QStringLiteral("x-amz-content-sha256 does not match the body");
    QUrl url;
    // The path and the query items are already percent-decoded, so the canonical forms start from
    // decoded text and not from the client's own encoding.
    url.setPath(request.path);
    QList<QPair<QString, QString>> query = request.query.queryItems(QUrl::FullyDecoded);
    const QByteArray canonical = AwsSigV4::canonical_request(
        request.method, AwsSigV4::canonical_uri(url, false), AwsSigV4::canonical_query(query), signed_headers,
        payload_hash);
    const QByteArray credential_scope = scope[1] + '/' + scope[2] + '/' + scope[3] + "/aws4_request";
    const QByteArray expected = AwsSigV4::signature(
        AwsSigV4::signing_key(secret, scope[1], QString::fromUtf8(scope[2]), QString::fromUtf8(scope[3])),
        AwsSigV4::string_to_sign(date_time, credential_scope, canonical));
    if (expected != parts.value("Signature"))
        return QStringLiteral("signature does not match");
    return QString();
}

// Does not return an empty optional on any path, so the HTTP server's own routes and fallback stay
// unused while this handler is set.
std::optional<ScriptedResponse> ScriptedAwsServer::handle(const RecordedRequest &request)
{
    Received rec;
    rec.body = request.body;
    rec.params = form_fields(request.body);
    rec.action = rec.params.value(QStringLiteral("Action"));
    rec.signature_problem = check_signature(request, SECRET_ACCESS_KEY, &rec.access_key_id, &rec.region, &rec.service);
    // access_key_id is empty when the header could not be parsed. That case is left to
    // signature_ok, so it ends in SignatureDoesNotMatch and not in the errors for an unknown key.
    const bool other_key = !rec.access_key_id.isEmpty() && rec.access_key_id != ACCESS_KEY_ID;
    rec.signature_ok = rec.signature_problem.isEmpty() && !other_key;
    ScriptedResponse answer;
    {
        // One lock covers recording and choosing, so the order in m_received matches the order in
        // which queued answers are handed out.
        QMutexLocker lock(&m_mutex);
        m_received.append(rec);
        auto it = m_actions.find(rec.action);
        // The last answer stays in the list and repeats, while earlier ones are taken out. This
        // happens before the signature result is applied, so a refused request uses up a queued
        // answer too.
        if (it != m_actions.end() && !it->isEmpty())
            answer = it->size() > 1 ? it->takeFirst() : it->first();
        else if (rec.action == QLatin1String("DescribeInstances"))
            answer = describe_instances({});
        else if (rec.action == QLatin1String("DescribeImages"))
            answer = describe_images({});
        else if (rec.action == QLatin1String("GetCallerIdentity"))
            answer = caller_identity();
        else if (rec.action == QLatin1String("DescribeKeyPairs"))
            answer = xml(200, "<DescribeKeyPairsResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\">"
                              "<requestId>1</requestId><keySet/></DescribeKeyPairsResponse>");
        else if (rec.action == QLatin1String("CreateUser"))
            answer = iam_user(rec.action, rec.params.value(QStringLiteral("UserName")),
                              rec.params.value(QStringLiteral("Path"), QStringLiteral("/")));
        else if (rec.action == QLatin1String("GetUser"))
            answer = iam_user(rec.action, rec.params.value(QStringLiteral("UserName"), QStringLiteral("alice")));
        else if (rec.action == QLatin1String("CreateAccessKey"))
            answer = iam_access_key(rec.params.value(QStringLiteral("UserName")));
        else if (rec.action == QLatin1String("ListInstanceProfiles"))
            answer = iam_instance_profiles({});
        else if (rec.action == QLatin1String("PutUserPolicy"))
            answer = iam_empty(rec.action);
        else if (rec.action == QLatin1String("DescribeSubnets"))
            answer = describe_subnets({});
        else if (rec.action == QLatin1String("DescribeSecurityGroups"))
            answer = describe_security_groups({});
        else if (rec.action == QLatin1String("CreateSecurityGroup"))
            answer = create_security_group(NEW_SECURITY_GROUP_ID);
        else if (rec.action == QLatin1String("AuthorizeSecurityGroupIngress"))
            answer = xml(200, "<AuthorizeSecurityGroupIngressResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\">"
                              "<requestId>7</requestId><return>true</return></AuthorizeSecurityGroupIngressResponse>");
        else
            answer = ec2_error(400, QStringLiteral("InvalidAction"), QStringLiteral("The action is not valid for this web service."));
    }
    // IAM shares the STS error form. An unreadable header leaves service empty, and the request
    // then gets the EC2 form.
    const bool sts = rec.service == QLatin1String("sts") || rec.service == QLatin1String("iam");
    // signature_ok is false for another key as well, so this test has to come first or the request
    // would be answered with SignatureDoesNotMatch.
    if (other_key)
        return sts ? sts_error(403, QStringLiteral("InvalidClientTokenId"),
                               QStringLiteral("The security token included in the request is invalid."))
                   : ec2_error(401, QStringLiteral("AuthFailure"),
                               QStringLiteral("AWS was not able to validate the provided access credentials"));
    if (!rec.signature_ok) {
        const QString message = QStringLiteral("The request signature we calculated does not match the signature you provided.");
        return sts ? sts_error(403, QStringLiteral("SignatureDoesNotMatch"), message)
                   : ec2_error(403, QStringLiteral("SignatureDoesNotMatch"), message);
    }
    return answer;
}

// The body is sent as given, so callers have to escape their values before they get here.
ScriptedResponse ScriptedAwsServer::xml(int status, const QByteArray &body)
{
    ScriptedResponse r;
    r.status = status;
    r.body = body;
    r.content_type = "text/xml;charset=UTF-8";
    return r;
}

// Gives each instance a reservation of its own, named by replacing the first two characters of the
// id: "i-0abc" yields "r-0abc".
ScriptedResponse ScriptedAwsServer::describe_instances(const QList<Instance> &instances, const QString &next_token)
{
    QByteArray body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<DescribeInstancesResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\">"
                      "<requestId>8f7724cf-496f-496e-8fe3-example</requestId><reservationSet>";
    for (const Instance &i : instances) {
        body += "<item><reservationId>r-" + esc(i.instance_id.mid(2)) + "</reservationId><ownerId>" + esc(ACCOUNT)
            + "</ownerId><groupSet/><instancesSet><item>"
            + "<instanceId>" + esc(i.instance_id) + "</instanceId><imageId>ami-0abcdef1234567890</imageId>"
            + "<instanceState><code>16</code><name>" + esc(i.state) + "</name></instanceState>"
            + "<privateDnsName>ip-10-0-0-12.ec2.internal</privateDnsName><dnsName>" + esc(i.dns_name)
            + "</dnsName><instanceType>" + esc(i.instance_type) + "</instanceType>"
            + "<launchTime>2024-05-01T10:00:00.000Z</launchTime>"
            + "<placement><availabilityZone>us-east-1a</availabilityZone><tenancy>default</tenancy></placement>"
            + "<privateIpAddress>10.0.0.12</privateIpAddress>"
            + (i.ip_address.isEmpty() ? QByteArray() : "<ipAddress>" + esc(i.ip_address) + "</ipAddress>")
            + "<networkInterfaceSet><item><privateIpAddress>10.0.0.99</privateIpAddress></item></networkInterfaceSet>"
            + tag_set(i.tags) + "</item></instancesSet></item>";
    }
    body += "</reservationSet>";
    // Leaving the element out marks the last page, so the default argument describes a result that
    // is complete in one answer.
    if (!next_token.isEmpty())
        body += "<nextToken>" + esc(next_token) + "</nextToken>";
    body += "</DescribeInstancesResponse>";
    return xml(200, body);
}

ScriptedResponse ScriptedAwsServer::describe_subnets(const QList<QPair<QString, QString>> &subnets_and_vpcs)
{
    QByteArray body = "<DescribeSubnetsResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\"><requestId>5</requestId><subnetSet>";
    for (const auto &[subnet, vpc] : subnets_and_vpcs)
        body += "<item><subnetId>" + esc(subnet) + "</subnetId><state>available</state><vpcId>" + esc(vpc) +
                "</vpcId><cidrBlock>10.0.1.0/24</cidrBlock><availabilityZone>eu-west-1a</availabilityZone></item>";
    return xml(200, body + "</subnetSet></DescribeSubnetsResponse>");
}

// Each port becomes a rule with equal fromPort and toPort: {22, 443} gives two items, 22 to 22 and
// 443 to 443. A group without ports has an empty ipPermissions but keeps its egress rule.
ScriptedResponse ScriptedAwsServer::describe_security_groups(const QList<SecurityGroup> &groups)
{
    QByteArray body = "<DescribeSecurityGroupsResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\"><requestId>6</requestId>"
                      "<securityGroupInfo>";
    const auto everyone = QByteArray("<groups/><ipRanges><item><cidrIp>0.0.0.0/0</cidrIp></item></ipRanges><ipv6Ranges/>"
                                     "<prefixListIds/>");
    for (const SecurityGroup &g : groups) {
        body += "<item><ownerId>" + esc(ACCOUNT) + "</ownerId><groupId>" + esc(g.group_id) +
                "</groupId><groupName>velmora-cloud-workers</groupName><groupDescription>d</groupDescription><vpcId>" +
                esc(g.vpc_id) + "</vpcId><ipPermissions>";
        for (const int port : g.open_tcp_ports)
            body += "<item><ipProtocol>tcp</ipProtocol><fromPort>" + QByteArray::number(port) + "</fromPort><toPort>" +
                    QByteArray::number(port) + "</toPort>" + everyone + "</item>";
        body += "</ipPermissions><ipPermissionsEgress><item><ipProtocol>-1</ipProtocol>" + everyone +
                "</item></ipPermissionsEgress><tagSet><item><key>Name</key><value>workers</value></item></tagSet></item>";
    }
    return xml(200, body + "</securityGroupInfo></DescribeSecurityGroupsResponse>");
}

ScriptedResponse ScriptedAwsServer::create_security_group(const QString &group_id)
{
    return xml(200, "<CreateSecurityGroupResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\"><requestId>7</requestId>"
                    "<return>true</return><groupId>" + esc(group_id) + "</groupId></CreateSecurityGroupResponse>");
}

// imageLocation joins the account and the name, so "worker" becomes "123456789012/worker". State,
// architecture and root device are the same for each image.
ScriptedResponse ScriptedAwsServer::describe_images(const QList<Image> &images)
{
    QByteArray body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<DescribeImagesResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\">"
                      "<requestId>59dbff89-35bd-4eac-99ed-example</requestId><imagesSet>";
    for (const Image &i : images) {
        body += "<item><imageId>" + esc(i.image_id) + "</imageId><imageLocation>" + esc(ACCOUNT) + "/"
            + esc(i.name) + "</imageLocation><imageState>available</imageState><imageOwnerId>" + esc(ACCOUNT)
            + "</imageOwnerId><creationDate>" + esc(i.creation_date) + "</creationDate><isPublic>"
            + (i.is_public ? "true" : "false") + "</isPublic><architecture>x86_64</architecture>"
            + "<imageType>machine</imageType><name>" + esc(i.name) + "</name><description>" + esc(i.description)
            + "</description><rootDeviceType>ebs</rootDeviceType><blockDeviceMapping><item>"
            + "<deviceName>/dev/xvda</deviceName></item></blockDeviceMapping></item>";
    }
    body += "</imagesSet></DescribeImagesResponse>";
    return xml(200, body);
}

// The two arguments are written independently. ARN contains the account number too, so a test that
// overrides one usually needs a matching value for the other.
ScriptedResponse ScriptedAwsServer::caller_identity(const QString &account, const QString &arn)
{
    return xml(200, "<GetCallerIdentityResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
                    "<GetCallerIdentityResult><Arn>" + esc(arn) + "</Arn><UserId>AIDACKCEVSQ6C2EXAMPLE</UserId>"
                    "<Account>" + esc(account) + "</Account></GetCallerIdentityResult>"
                    "<ResponseMetadata><RequestId>01234567-89ab-cdef-0123-456789abcdef</RequestId>"
                    "</ResponseMetadata></GetCallerIdentityResponse>");
}

// Has no namespace and spells its id element RequestID, where the STS form uses RequestId.
ScriptedResponse ScriptedAwsServer::ec2_error(int status, const QString &code, const QString &message)
{
    return xml(status, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Response><Errors><Error><Code>" + esc(code)
                           + "</Code><Message>" + esc(message)
                           + "</Message></Error></Errors><RequestID>ea966190-f9aa-478e-9ede-example</RequestID></Response>");
}

ScriptedResponse ScriptedAwsServer::sts_error(int status, const QString &code, const QString &message)
{
    return xml(status, "<ErrorResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><Error><Type>Sender</Type>"
                       "<Code>" + esc(code) + "</Code><Message>" + esc(message)
                       + "</Message></Error><RequestId>01234567-89ab-cdef-0123-456789abcdef</RequestId></ErrorResponse>");
}

namespace {
const QByteArray IAM_NS = "https://iam.amazonaws.com/doc/2010-05-08/";
const QByteArray IAM_META = "<ResponseMetadata><RequestId>7a62c49f-347e-4fc4-9331-6e8eEXAMPLE</RequestId></ResponseMetadata>";
} // namespace

// action names the outer elements, so "GetUser" gives GetUserResponse around GetUserResult. path
// has to start and end with a slash because it is joined to the name directly: "/" and "alice"
// give user/alice, "/team/" gives user/team/alice.
ScriptedResponse ScriptedAwsServer::iam_user(const QString &action, const QString &user_name, const QString &path)
{
    const QByteArray a = esc(action);
    return xml(200, "<" + a + "Response xmlns=\"" + IAM_NS + "\"><" + a + "Result><User><Path>" + esc(path)
                        + "</Path><UserName>" + esc(user_name) + "</UserName><UserId>AIDAJQABLZS4A3QDU576Q</UserId><Arn>arn:aws:iam::"
                        + esc(ACCOUNT) + ":user" + esc(path) + esc(user_name)
                        + "</Arn><CreateDate>2024-05-01T10:00:00Z</CreateDate></User></" + a + "Result>" + IAM_META + "</"
                        + a + "Response>");
}

// handle() passes only the user name, so without a queued answer different users receive the same
// key pair.
ScriptedResponse ScriptedAwsServer::iam_access_key(const QString &user_name, const QString &key_id, const QString &secret)
{
    return xml(200, "<CreateAccessKeyResponse xmlns=\"" + IAM_NS + "\"><CreateAccessKeyResult><AccessKey><UserName>"
                        + esc(user_name) + "</UserName><AccessKeyId>" + esc(key_id)
                        + "</AccessKeyId><Status>Active</Status><SecretAccessKey>" + esc(secret)
                        + "</SecretAccessKey></AccessKey></CreateAccessKeyResult>" + IAM_META + "</CreateAccessKeyResponse>");
}

// IsTruncated is fixed to false, so the list is one complete page. The entries share one
// InstanceProfileId and differ only by name and Arn.
ScriptedResponse ScriptedAwsServer::iam_instance_profiles(const QStringList &names, const QString &path)
{
    QByteArray body = "<ListInstanceProfilesResponse xmlns=\"" + IAM_NS
        + "\"><ListInstanceProfilesResult><IsTruncated>false</IsTruncated><InstanceProfiles>";
    for (const QString &n : names)
        body += "<member><InstanceProfileId>AIPAD5ARO2C5EXAMPLE3G</InstanceProfileId><Roles/><InstanceProfileName>" + esc(n)
            + "</InstanceProfileName><Path>" + esc(path) + "</Path><Arn>arn:aws:iam::" + esc(ACCOUNT) + ":instance-profile"
            + esc(path) + esc(n) + "</Arn><CreateDate>2024-05-01T10:00:00Z</CreateDate></member>";
    body += "</InstanceProfiles></ListInstanceProfilesResult>" + IAM_META + "</ListInstanceProfilesResponse>";
    return xml(200, body);
}

// Builds the reply for actions that return no data: metadata only, with no Result element.
ScriptedResponse ScriptedAwsServer::iam_empty(const QString &action)
{
    const QByteArray a = esc(action);
    return xml(200, "<" + a + "Response xmlns=\"" + IAM_NS + "\">" + IAM_META + "</" + a + "Response>");
}

} // namespace velmoratest
