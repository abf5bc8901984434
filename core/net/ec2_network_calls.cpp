// EC2 calls of a Cloud Worker's network: DescribeSubnets, DescribeSecurityGroups,
// CreateSecurityGroup and AuthorizeSecurityGroupIngress.

#include "core/net/aws_query_client.h"

#include <QXmlStreamReader>

#include <functional>

namespace velmoracore {

namespace aws_xml {
bool walk_xml(const QByteArray &xml, const std::function<void(QXmlStreamReader &, const QStringList &)> &on_element,
              QString &why);
} // namespace aws_xml

namespace {

// The unnamed namespace keeps this from clashing at link time with the function of the same name
// and signature in ec2_instance_calls.cpp.
OPResult unreadable(const AwsQueryClient &client, const QString &action, const QString &why)
{
    return OPResult::fail(QStringLiteral("Could not read the answer of %1 to %2").arg(client.service_label(), action), why);
}

// The items of <Action>Response/<set>/item, one map of their direct fields each.
bool parse_items(const QByteArray &xml, const QString &action, const QString &set, QList<QMap<QString, QString>> &out,
                 QString &why)
{
    // Stays false unless the root is the action's own response, so a well-formed document of
    // another kind is not taken for an empty list.
    bool is_answer = false;
    const bool ok = aws_xml::walk_xml(xml, [&](QXmlStreamReader &r, const QStringList &path) {
        if (path.size() == 1) {
            is_answer = path[0] == action + QStringLiteral("Response");
            return;
        }
        // The size test must come first, since path[1] and path[2] do not exist for shallower
        // elements.
        if (path.size() < 3 || path[1] != set || path[2] != QLatin1String("item"))
            return;
        // Depth 3 opens a new map and depth 4 adds a field to the latest one, so
        // subnetSet/item/vpcId lands under "vpcId". Without SkipChildElements, a nested element
        // would raise a reader error and fail the whole answer.
        if (path.size() == 3)
            out.append(QMap<QString, QString>());
        else if (path.size() == 4 && !out.isEmpty())
            // A field with parts of its own (a tag set, a group's rules) is read as none.
            out.last().insert(path[3], r.readElementText(QXmlStreamReader::SkipChildElements));
    }, why);
    if (!ok)
        return false;
    if (!is_answer) {
        why = QStringLiteral("the answer is not a ") + action + QStringLiteral("Response");
        return false;
    }
    return true;
}

} // namespace

namespace {
// A Describe call's items under <set>, each of which must carry its id field; make turns one
// item's fields into the caller's record.
template <class T, class Make>
OPResult describe_items(const AwsQueryClient &client, const QString &action,
                        const QList<QPair<QString, QStringList>> &filters, const QString &set, const QString &id_field,
                        const QString &missing_id, QList<T> &out, Make make)
{
    // Runs call, parse and conversion in that order. out is untouched if the call or the parsing
    // fails, but an item without its id stops the loop midway and leaves the earlier ones in out,
    // so callers should use the list only on success.
    QByteArray body;
    OPResult result = client.call(action, AwsQueryClient::filter_params(filters), body);
    if (!result.success)
        return result;
    QList<QMap<QString, QString>> items;
    QString why;
    if (!parse_items(body, action, set, items, why))
        return unreadable(client, action, why);
    out.clear();
    for (const auto &i : items) {
        if (i.value(id_field).isEmpty())
            return unreadable(client, action, missing_id);
        // make runs only for items whose id is present, so it need not check that field itself.
        out.append(make(i));
    }
    return result;
}
} // namespace

OPResult Ec2Client::describe_subnets(const QList<QPair<QString, QStringList>> &filters, QList<Ec2Subnet> &out) const
{
    return describe_items(client, QStringLiteral("DescribeSubnets"), filters, QStringLiteral("subnetSet"),
                          QStringLiteral("subnetId"), QStringLiteral("a subnet lacks its subnetId"), out,
                          [](const QMap<QString, QString> &i) {
                              // The braces fill the record by position, so the order must follow
                              // the fields of Ec2Subnet. A missing vpcId becomes an empty string
                              // and is not an error.
                              return Ec2Subnet{i.value(QStringLiteral("subnetId")), i.value(QStringLiteral("vpcId"))};
                          });
}

// Protocol "-1" stands for all protocols in EC2 and its ports are not looked at; "6" is the IP
// protocol number of TCP. Both range ends count: 20 to 25 admits 20 and 25 but not 26. The answer
// concerns the port only, not which sources the rule lets in.
bool Ec2IpPermission::admits_tcp(int port) const
{
    if (protocol == QLatin1String("-1"))
        return true;
    if (protocol != QLatin1String("tcp") && protocol != QLatin1String("6"))
        return false;
    return from_port <= port && port <= to_port;
}

namespace {
// The inbound rules of each group of a DescribeSecurityGroups answer, in the groups' order:
// securityGroupInfo/item/ipPermissions/item with its protocol and ports.
bool parse_ingress(const QByteArray &xml, QList<QList<Ec2IpPermission>> &out, QString &why)
{
    // The root is not checked here; describe_security_groups runs parse_items on the same body
    // first, and that checks it.
    return aws_xml::walk_xml(xml, [&](QXmlStreamReader &r, const QStringList &path) {
        if (path.size() < 3 || path[1] != QLatin1String("securityGroupInfo") || path[2] != QLatin1String("item"))
            return;
        if (path.size() == 3) {
            // Added even for a group that turns out to have no rules. The lists are matched to the
            // groups by position, so a skipped one would shift the rules of every later group.
            out.append(QList<Ec2IpPermission>());
            return;
        }
        // path[3] exists here because depths up to 3 have already returned; path[4] is read only
        // after the size test. Other parts of a group, such as its outbound rules, drop out at
        // this line.
        if (out.isEmpty() || path[3] != QLatin1String("ipPermissions") || path.size() < 5 || path[4] != QLatin1String("item"))
            return;
        QList<Ec2IpPermission> &rules = out.last();
        if (path.size() == 5) {
            rules.append(Ec2IpPermission());
            return;
        }
        if (rules.isEmpty())
            return;
        Ec2IpPermission &rule = rules.last();
        // Reading the text consumes the element, so this may run only once per callback. Text that
        // is no number gives -1.
        const auto number = [&r] {
            bool ok = false;
            const int n = r.readElementText().trimmed().toInt(&ok);
            return ok ? n : -1;
        };
        // Only direct fields of a rule count. Its source ranges and group pairs hold deeper
        // elements, which the depth test keeps from overwriting the protocol or ports.
        if (path.size() == 6 && path[5] == QLatin1String("ipProtocol"))
            rule.protocol = r.readElementText().trimmed();
        else if (path.size() == 6 && path[5] == QLatin1String("fromPort"))
            rule.from_port = number();
        else if (path.size() == 6 && path[5] == QLatin1String("toPort"))
            rule.to_port = number();
    }, why);
}
} // namespace

// Does not go through describe_items, whose maps hold only flat fields, while the rules are
// nested. The body is walked twice instead, and the two results are joined by index.
OPResult Ec2Client::describe_security_groups(const QList<QPair<QString, QStringList>> &filters,
                                             QList<Ec2SecurityGroup> &out) const
{
    const QString action = QStringLiteral("DescribeSecurityGroups");
    QByteArray body;
    OPResult result = client.call(action, AwsQueryClient::filter_params(filters), body);
    if (!result.success)
        return result;
    QList<QMap<QString, QString>> items;
    QList<QList<Ec2IpPermission>> ingress;
    QString why;
    // The order matters: parse_items confirms the kind of answer, and the rules are read only if
    // that succeeded.
    if (!parse_items(body, action, QStringLiteral("securityGroupInfo"), items, why) || !parse_ingress(body, ingress, why))
        return unreadable(client, action, why);
    out.clear();
    for (qsizetype n = 0; n < items.size(); ++n) {
        const auto &i = items[n];
        if (i.value(QStringLiteral("groupId")).isEmpty())
            return unreadable(client, action, QStringLiteral("a security group lacks its groupId"));
        // value(n) gives an empty rule list when the index is out of range, where operator[] would
        // not be allowed.
        out.append(Ec2SecurityGroup{i.value(QStringLiteral("groupId")), i.value(QStringLiteral("groupName")),
                                    i.value(QStringLiteral("vpcId")), ingress.value(n)});
    }
    return result;
}

OPResult Ec2Client::create_security_group(const QString &name, const QString &description, const QString &vpc_id,
                                          const QList<QPair<QString, QString>> &tags, QString &group_id) const
{
    const QString action = QStringLiteral("CreateSecurityGroup");
    QList<QPair<QString, QString>> params{{QStringLiteral("GroupName"), name},
                                          {QStringLiteral("GroupDescription"), description},
                                          {QStringLiteral("VpcId"), vpc_id}};
    if (!tags.isEmpty()) {
        params.append({QStringLiteral("TagSpecification.1.ResourceType"), QStringLiteral("security-group")});
        // The loop counts from 0 but EC2 from 1, hence n + 1: the first tag is sent as Tag.1.Key
        // and Tag.1.Value.
        for (int n = 0; n < tags.size(); ++n) {
            params.append({QStringLiteral("TagSpecification.1.Tag.%1.Key").arg(n + 1), tags[n].first});
            params.append({QStringLiteral("TagSpecification.1.Tag.%1.Value").arg(n + 1), tags[n].second});
        }
    }
    QByteArray body;
    OPResult result = client.call(action, params, body);
    if (!result.success)
        return result;
    bool is_answer = false;
    // Cleared so that an id left over from the caller cannot pass the isEmpty test below when the
    // answer holds none.
    group_id.clear();
    QString why;
    const bool ok = aws_xml::walk_xml(body, [&](QXmlStreamReader &r, const QStringList &path) {
        if (path.size() == 1)
            is_answer = path[0] == QLatin1String("CreateSecurityGroupResponse");
        else if (path.size() == 2 && path[1] == QLatin1String("groupId"))
            group_id = r.readElementText();
    }, why);
    // why is empty if the XML was readable but had the wrong root or no id, and the fixed text
    // then applies. The group may exist even so, because the call had already succeeded.
    if (!ok || !is_answer || group_id.isEmpty())
        return unreadable(client, action, why.isEmpty() ? QStringLiteral("the answer names no groupId") : why);
    return result;
}

// Each port becomes a rule of its own with equal ends, all for the same cidr: ports 22 and 443 are
// sent as IpPermissions.1 with 22 to 22 and IpPermissions.2 with 443 to 443.
OPResult Ec2Client::authorize_ingress(const QString &group_id, const QList<int> &tcp_ports, const QString &cidr) const
{
    const QString action = QStringLiteral("AuthorizeSecurityGroupIngress");
    QList<QPair<QString, QString>> params{{QStringLiteral("GroupId"), group_id}};
    for (int n = 0; n < tcp_ports.size(); ++n) {
        const QString p = QStringLiteral("IpPermissions.%1.").arg(n + 1);
        params.append({p + QStringLiteral("IpProtocol"), QStringLiteral("tcp")});
        params.append({p + QStringLiteral("FromPort"), QString::number(tcp_ports[n])});
        params.append({p + QStringLiteral("ToPort"), QString::number(tcp_ports[n])});
        params.append({p + QStringLiteral("IpRanges.1.CidrIp"), cidr});
    }
    QByteArray body;
    QString code;
    OPResult result = client.call(action, params, body, &code);
    // A rule that already exists counts as success, so the call can be repeated. If 22 is present
    // and 443 is not, the joint call is refused; then 22 alone is a duplicate and passes, and 443
    // alone is added. The recursion ends there, since a list of one port returns before the loop.
    if (!result.success && code == QLatin1String("InvalidPermission.Duplicate")) {
        // EC2 refuses the whole call for one rule that is there: each port is asked alone.
        if (tcp_ports.size() == 1)
            return OPResult::ok();
        // Stops at the first failure of another kind. Ports handled before it stay open, and a
        // later retry meets them as duplicates.
        for (const int port : tcp_ports)
            if (OPResult one = authorize_ingress(group_id, {port}, cidr); !one.success)
                return one;
        return OPResult::ok();
    }
    // Has to follow the duplicate branch, which would otherwise never be reached.
    if (!result.success)
        return result;
    // Only the root element is checked; the rules that the answer lists are not compared with
    // those asked for.
    bool is_answer = false;
    QString why;
    if (!aws_xml::walk_xml(body, [&](QXmlStreamReader &, const QStringList &path) {
            if (path.size() == 1)
                is_answer = path[0] == QLatin1String("AuthorizeSecurityGroupIngressResponse");
        }, why)
        || !is_answer)
        return unreadable(client, action, why.isEmpty() ? QStringLiteral("the answer is not an AuthorizeSecurityGroupIngressResponse") : why);
    return result;
}

} // namespace velmoracore
