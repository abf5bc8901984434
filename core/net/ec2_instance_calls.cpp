// EC2 calls that change instances and key pairs: RunInstances, Start/Stop/Reboot/TerminateInstances,
// DescribeKeyPairs, CreateKeyPair.

#include "core/net/aws_query_client.h"

#include <QXmlStreamReader>

#include <functional>

namespace velmoracore {

namespace aws_xml {
QDateTime parse_time(const QString &text);
// The callbacks below rely on path running from the root element to the current one: its size is
// the depth and its last entry the element's name.
bool walk_xml(const QByteArray &xml, const std::function<void(QXmlStreamReader &, const QStringList &)> &on_element,
              QString &why);
} // namespace aws_xml

using aws_xml::parse_time;
using aws_xml::walk_xml;

// Picks fields by their depth in the answer and writes them straight into out. Absent elements
// leave their field as it was, so the caller passes a fresh record, and after a false return out
// may be partly filled.
bool Ec2Client::parse_run_instances(const QByteArray &xml, Ec2Instance &out, QString &why)
{
    bool is_answer = false;
    int items = 0;
    QString tag_key;
    const bool ok = walk_xml(xml, [&](QXmlStreamReader &r, const QStringList &path) {
        if (path.size() == 1) {
            is_answer = path[0] == QLatin1String("RunInstancesResponse");
            return;
        }
        // RunInstancesResponse/instancesSet/item/...
        if (path.size() < 3 || path[1] != QLatin1String("instancesSet"))
            return;
        // An item is counted when it opens, before its fields arrive. With a second item the count
        // becomes 2, its fields are ignored, and the check after the walk rejects the whole
        // answer.
        if (path.size() == 3) {
            ++items;
            return;
        }
        if (items != 1)
            return;
        const QString &name = path.last();
        if (path.size() == 4) {
            if (name == QLatin1String("instanceId"))
                out.instance_id = r.readElementText();
            else if (name == QLatin1String("imageId"))
                out.image_id = r.readElementText();
            else if (name == QLatin1String("instanceType"))
                out.instance_type = r.readElementText();
            else if (name == QLatin1String("dnsName"))
                out.dns_name = r.readElementText();
            else if (name == QLatin1String("privateIpAddress"))
                out.private_ip_address = r.readElementText();
            else if (name == QLatin1String("launchTime"))
                out.launch_time = parse_time(r.readElementText());
        } else if (path.size() == 5 && path[3] == QLatin1String("instanceState") && name == QLatin1String("name")) {
            // The state sits one level below the item, as instanceState/name, hence depth 5. Tags
            // sit at depth 6, as tagSet/item/key and tagSet/item/value.
            out.state_name = r.readElementText();
        } else if (path.size() == 6 && path[3] == QLatin1String("tagSet")) {
            // Key and value arrive in separate callbacks, so tag_key lives outside the lambda and
            // carries the key over. This relies on each key element coming before its value.
            if (name == QLatin1String("key"))
                tag_key = r.readElementText();
            else if (name == QLatin1String("value"))
                out.tags.insert(tag_key, r.readElementText());
        }
    }, why);
    // A failed walk is reported first, with the reason walk_xml gave. The later checks would
    // otherwise replace it with a less exact one.
    if (!ok)
        return false;
    if (!is_answer) {
        why = QStringLiteral("the answer is not a RunInstancesResponse");
        return false;
    }
    // run_instances asks for exactly one instance, so no item, several items or an item without an
    // id all count as failure.
    if (items != 1 || out.instance_id.isEmpty()) {
        why = QStringLiteral("the answer names no launched instance");
        return false;
    }
    return true;
}

// Appends to out and then checks the entire list, so the caller must hand in an empty one. An
// answer with an empty keySet succeeds and leaves the list empty.
bool Ec2Client::parse_key_pairs(const QByteArray &xml, QList<Ec2KeyPair> &out, QString &why)
{
    bool is_answer = false;
    const bool ok = walk_xml(xml, [&](QXmlStreamReader &r, const QStringList &path) {
        if (path.size() == 1) {
            is_answer = path[0] == QLatin1String("DescribeKeyPairsResponse");
            return;
        }
        // DescribeKeyPairsResponse/keySet/item/...
        if (path.size() < 3 || path[1] != QLatin1String("keySet"))
            return;
        // The opening item adds a blank record, and the depth 4 elements that follow fill the last
        // one.
        if (path.size() == 3) {
            out.append(Ec2KeyPair());
            return;
        }
        if (path.size() != 4 || out.isEmpty())
            return;
        Ec2KeyPair &k = out.last();
        const QString &name = path.last();
        if (name == QLatin1String("keyName"))
            k.key_name = r.readElementText();
        else if (name == QLatin1String("keyPairId"))
            k.key_pair_id = r.readElementText();
        else if (name == QLatin1String("keyFingerprint"))
            k.fingerprint = r.readElementText();
        else if (name == QLatin1String("createTime"))
            k.create_time = parse_time(r.readElementText());
    }, why);
    if (!ok)
        return false;
    if (!is_answer) {
        why = QStringLiteral("the answer is not a DescribeKeyPairsResponse");
        return false;
    }
    // Names are checked only after the walk, because a record is still incomplete while its
    // elements are being read.
    for (const Ec2KeyPair &k : out)
        if (k.key_name.isEmpty()) {
            why = QStringLiteral("a key pair lacks its keyName");
            return false;
        }
    return true;
}

// The fields lie directly under the root here, with no set or item around them, hence depth 2. The
// private key goes to its own buffer and not into the Ec2KeyPair, so the record can be kept
// without it.
bool Ec2Client::parse_create_key_pair(const QByteArray &xml, Ec2KeyPair &out, QByteArray &key_material, QString &why)
{
    bool is_answer = false;
    const bool ok = walk_xml(xml, [&](QXmlStreamReader &r, const QStringList &path) {
        if (path.size() == 1) {
            is_answer = path[0] == QLatin1String("CreateKeyPairResponse");
            return;
        }
        if (path.size() != 2)
            return;
        const QString &name = path.last();
        if (name == QLatin1String("keyName"))
            out.key_name = r.readElementText();
        else if (name == QLatin1String("keyPairId"))
            out.key_pair_id = r.readElementText();
        else if (name == QLatin1String("keyFingerprint"))
            out.fingerprint = r.readElementText();
        else if (name == QLatin1String("keyMaterial"))
            key_material = r.readElementText().toUtf8();
    }, why);
    if (!ok)
        return false;
    if (!is_answer) {
        why = QStringLiteral("the answer is not a CreateKeyPairResponse");
        return false;
    }
    // Looks for the words inside the PEM header, which matches both "BEGIN RSA PRIVATE KEY" and
    // "BEGIN PRIVATE KEY".
    if (out.key_name.isEmpty() || !key_material.contains("PRIVATE KEY")) {
        why = QStringLiteral("the answer lacks the key pair's name or private key");
        return false;
    }
    return true;
}

namespace {
// Used after the call itself succeeded, so the action may already have taken effect: a failed
// result from here does not prove that no instance or key pair was created.
OPResult unreadable(const AwsQueryClient &client, const QString &action, const QString &why)
{
    return OPResult::fail(QStringLiteral("Could not read the answer of %1 to %2").arg(client.service_label(), action), why);
}
} // namespace

// Sends optional settings only when they are set, which leaves the rest to EC2's defaults. A
// minimum and maximum of 1 match parse_run_instances, which accepts one item only.
OPResult Ec2Client::run_instances(const Ec2RunRequest &request, Ec2Instance &out) const
{
    QList<QPair<QString, QString>> params{
        {QStringLiteral("ImageId"), request.image_id},
        {QStringLiteral("InstanceType"), request.instance_type},
        {QStringLiteral("MinCount"), QStringLiteral("1")},
        {QStringLiteral("MaxCount"), QStringLiteral("1")},
    };
    if (!request.key_name.isEmpty())
        params.append({QStringLiteral("KeyName"), request.key_name});
    if (!request.iam_instance_profile_name.isEmpty())
        params.append({QStringLiteral("IamInstanceProfile.Name"), request.iam_instance_profile_name});
    // With no size given, no mapping is sent and the image's own disk layout applies.
    // DeleteOnTermination makes the volume go away with the instance.
    if (request.disk_size_gb) {
        params.append({QStringLiteral("BlockDeviceMapping.1.DeviceName"), QStringLiteral("/dev/xvda")});
        params.append({QStringLiteral("BlockDeviceMapping.1.Ebs.VolumeSize"), QString::number(*request.disk_size_gb)});
        params.append({QStringLiteral("BlockDeviceMapping.1.Ebs.VolumeType"), QStringLiteral("gp3")});
        params.append({QStringLiteral("BlockDeviceMapping.1.Ebs.DeleteOnTermination"), QStringLiteral("true")});
    }
    // The query API expects user data in base64. That text is pure ASCII, so the Latin-1
    // conversion loses nothing.
    if (!request.user_data.isEmpty())
        params.append({QStringLiteral("UserData"), QString::fromLatin1(request.user_data.toBase64())});
    if (!request.tags.isEmpty()) {
        params.append({QStringLiteral("TagSpecification.1.ResourceType"), QStringLiteral("instance")});
        // EC2 numbers list parameters from 1, and a tag's key and value are paired by sharing a
        // number: Tag.1.Key with Tag.1.Value, then Tag.2.Key with Tag.2.Value.
        int n = 0;
        for (const auto &[key, value] : request.tags) {
            ++n;
            params.append({QStringLiteral("TagSpecification.1.Tag.%1.Key").arg(n), key});
            params.append({QStringLiteral("TagSpecification.1.Tag.%1.Value").arg(n), value});
        }
    }
    if (!request.subnet_id.isEmpty())
        params.append({QStringLiteral("SubnetId"), request.subnet_id});
    for (int i = 0; i < request.security_group_ids.size(); ++i)
        params.append({QStringLiteral("SecurityGroupId.%1").arg(i + 1), request.security_group_ids[i]});
    QByteArray body;
    OPResult result = client.call(QStringLiteral("RunInstances"), params, body);
    if (!result.success)
        return result;
    QString why;
    // Reset only after the call went through, so a refused launch leaves the caller's record
    // alone, while a parsed one holds no stale fields.
    out = Ec2Instance();
    if (!parse_run_instances(body, out, why))
        return unreadable(client, QStringLiteral("RunInstances"), why);
    return result;
}

// One path for actions that take just a list of instance ids. Success means EC2 accepted the
// request; the states listed in the answer are not read, so a caller that needs the new state has
// to ask for it.
OPResult Ec2Client::change_instances_state(const QString &action, const QStringList &instance_ids) const
{
    QList<QPair<QString, QString>> params;
    for (int i = 0; i < instance_ids.size(); ++i)
        params.append({QStringLiteral("InstanceId.%1").arg(i + 1), instance_ids[i]});
    QByteArray body;
    OPResult result = client.call(action, params, body);
    if (!result.success)
        return result;
    QString why;
    bool is_answer = false;
    // The root element follows from the action: StopInstances must be answered by
    // StopInstancesResponse.
    const QString expected = action + QStringLiteral("Response");
    if (!walk_xml(body, [&](QXmlStreamReader &, const QStringList &path) {
            if (path.size() == 1)
                is_answer = path[0] == expected;
        }, why)
        || !is_answer)
        return unreadable(client, action, why.isEmpty() ? QStringLiteral("the answer is not a ") + expected : why);
    return result;
}

OPResult Ec2Client::describe_key_pairs(const QList<QPair<QString, QStringList>> &filters, QList<Ec2KeyPair> &out) const
{
    QByteArray body;
    OPResult result = client.call(QStringLiteral("DescribeKeyPairs"), AwsQueryClient::filter_params(filters), body);
    if (!result.success)
        return result;
    QString why;
    // parse_key_pairs appends, so entries from an earlier call would otherwise stay in the list.
    out.clear();
    if (!parse_key_pairs(body, out, why))
        return unreadable(client, QStringLiteral("DescribeKeyPairs"), why);
    return result;
}

// EC2 hands out the private key in this answer alone and cannot be asked for it again, so the
// caller has to store key_material before dropping it.
OPResult Ec2Client::create_key_pair(const QString &key_name, Ec2KeyPair &out, QByteArray &key_material) const
{
    QByteArray body;
    OPResult result = client.call(QStringLiteral("CreateKeyPair"),
                                  {{QStringLiteral("KeyName"), key_name}, {QStringLiteral("KeyType"), QStringLiteral("rsa")},
                                   {QStringLiteral("KeyFormat"), QStringLiteral("pem")}},
                                  body);
    if (!result.success)
        return result;
    QString why;
    out = Ec2KeyPair();
    key_material.clear();
    const bool ok = parse_create_key_pair(body, out, key_material, why);
    // Runs before ok is looked at, so success and failure both pass through it. key_material has
    // its own buffer from toUtf8 and is not affected.
    body.fill('\0'); // the answer held the private key
    if (!ok) {
        // Parsing can fail after the key was read, for example when the name is missing. Clearing
        // alone would release the buffer without overwriting it.
        key_material.fill('\0');
        key_material.clear();
        return unreadable(client, QStringLiteral("CreateKeyPair"), why);
    }
    return result;
}

} // namespace velmoracore
