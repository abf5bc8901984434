// AWS requests of the Cloud Worker operations: EC2 RunInstances and the instance state changes.

#include "core/cloud/api/cloud_node_ops.h"

#include "core/base/core_conf.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/cloud/api/api_manager.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/cloud/cloud_lifecycle_def.h"
#include "core/cloud/cloud_node.h"
#include "core/cloud/user_manager.h"
#include "core/net/aws_query_client.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <algorithm>

namespace velmoracore {

namespace {

// Picks the keys for a request. Credentials that are passed in win outright: if they are not AWS
// ones the cast gives null, and the default configuration is not tried instead. Null also comes
// back when there is no default configuration, so callers check the pointer before is_complete.
std::shared_ptr<const AWSCloudAuth> aws_keys(const CloudAuthPtr &auth, const CloudConfManager &confs)
{
    if (auth)
        return std::dynamic_pointer_cast<const AWSCloudAuth>(auth);
    if (const CloudConfPtr conf = confs.get_default_cloud_conf())
        return conf->cloud_auth;
    return nullptr;
}

QString result_text(const OPResult &r)
{
    QString text = r.msg.value_or(QStringLiteral("EC2 refused the request"));
    if (r.details && !r.details->isEmpty())
        text += QStringLiteral(" (") + *r.details + QLatin1Char(')');
    return text;
}

// Until EC2 itself reports the instance running (or the readiness time is up); the record
// takes the state and address EC2 reports.
void wait_until_running(const Ec2Client &ec2, CloudNode &node)
{
    QDeadlineTimer deadline(qint64(cloud_lifecycle_conf_glbl().cloud__wait_until_ready_timeout_secs.value()) * 1000);
    for (;;) {
        QList<Ec2Instance> found;
        // A failed or empty answer just leads to another round, because EC2 may not list an
        // instance yet right after its launch.
        if (ec2.describe_instances({{QStringLiteral("instance-id"), {node.instance_id}}}, found).success && !found.isEmpty()) {
            node.state = node_state_from_text(found.first().state_name);
            // The DNS name is preferred, and the IP address stands in for an instance without one.
            // This is refreshed in each round that finds the instance, so the record is current
            // even if the time runs out.
            node.dns_address = !found.first().dns_name.isEmpty() ? found.first().dns_name : found.first().ip_address;
            if (node.state == NodeState::RUNNING)
                return;
        }
        // Running out of time is not reported as an error; the caller can tell only from
        // node.state, which then holds the last state seen.
        if (deadline.hasExpired())
            return;
        // The minimum of 1 keeps a zero interval from turning into a busy loop, and a negative one
        // from becoming a huge unsigned sleep.
        QThread::msleep(quint32(std::max(1, CloudLifecycleDef::WAIT_UNTIL_READY_POLL_MSEC.load())));
    }
}

// Also the key by which later launches find the group again: with another name, each VPC would get
// a second group and the existing one would no longer be used.
const QString SECURITY_GROUP_NAME = QStringLiteral("velmora-cloud-workers");

// The custom VPC and subnet of the network settings: the instance starts in the subnet (the
// VPC's first one when only the VPC is named), behind the application's security group in that
// VPC, made once per VPC and open to the worker's port and ssh. Each launch opens the ports
// the group has no inbound rule for (a group whose opening failed once is opened by the next).
OPResult use_custom_network(const Ec2Client &ec2, Ec2RunRequest &request)
{
    const QString vpc = core_conf_glbl().network__aws_custom_vpc.value().trimmed();
    // Set before the VPC check, so a subnet configured without a VPC still applies; the request
    // then names no security group. With both settings empty, the request leaves the network
    // choice to EC2.
    request.subnet_id = core_conf_glbl().network__aws_custom_subnet.value().trimmed();
    if (vpc.isEmpty())
        return OPResult::ok();
    // Puts the VPC into the message of whichever EC2 request failed, keeping that request's own
    // result.
    const auto failed = [&](OPResult r) {
        r.add_msg(QStringLiteral("Could not prepare the network of the new Cloud Worker in the VPC ") + vpc);
        return r;
    };
    if (request.subnet_id.isEmpty()) {
        QList<Ec2Subnet> subnets;
        OPResult r = ec2.describe_subnets({{QStringLiteral("vpc-id"), {vpc}}}, subnets);
        if (!r.success)
            return failed(r);
        if (subnets.isEmpty())
            return OPResult::fail(QStringLiteral("The VPC %1 has no subnet to start the Cloud Worker in").arg(vpc));
        request.subnet_id = subnets.first().subnet_id;
    }
    QList<Ec2SecurityGroup> groups;
    // Both filters have to match. A group name is unique within a VPC, so the answer holds at most
    // one group and taking the first is enough.
    OPResult r = ec2.describe_security_groups(
        {{QStringLiteral("vpc-id"), {vpc}}, {QStringLiteral("group-name"), {SECURITY_GROUP_NAME}}}, groups);
    if (!r.success)
        return failed(r);
    const QList<int> ports{AWSCloudNode::WORKER_PORT, 22};
    QString group_id;
    QList<int> closed;
    if (groups.isEmpty()) {
        r = ec2.create_security_group(SECURITY_GROUP_NAME, QStringLiteral("Cloud Workers: the worker service and ssh"), vpc,
                                      {{UserManager::RESOURCE_TAG, QStringLiteral("true")}}, group_id);
        if (!r.success)
            return failed(r);
        // A new security group has no inbound rules, so both ports need opening.
        closed = ports;
    } else {
        // A rule the user narrowed to some sources still counts: only a port with none is opened.
        const Ec2SecurityGroup &group = groups.first();
        group_id = group.group_id;
        // If the group has a rule for port 22 from a single address and none for the worker's
        // port, 22 counts as covered and only the worker's port lands in the closed list.
        for (const int port : ports)
            if (std::none_of(group.ingress.begin(), group.ingress.end(),
                             [port](const Ec2IpPermission &rule) { return rule.admits_tcp(port); }))
                closed.append(port);
    }
    if (!closed.isEmpty()) {
        // The range stands for every IPv4 address, and it is applied just to the ports in the
        // closed list; with an empty list no request is sent.
        r = ec2.authorize_ingress(group_id, closed, QStringLiteral("0.0.0.0/0"));
        if (!r.success)
            return failed(r);
    }
    // Set last, so the request names the group only once its ports have been dealt with.
    request.security_group_ids = {group_id};
    return OPResult::ok();
}

} // namespace

QByteArray CloudNodeOps::aws_user_data(const CloudInstanceConfig &instance_config, const std::optional<QString> &additional_params)
{
    QJsonObject settings;
    for (const auto &[key, value] : instance_config.launch_instance_settings) {
        // Byte arrays are decoded as UTF-8 so that they appear in the JSON as plain text; other
        // types take Qt's usual conversion.
        if (value.typeId() == QMetaType::QByteArray)
            settings.insert(key, QString::fromUtf8(value.toByteArray()));
        else
            settings.insert(key, QJsonValue::fromVariant(value));
    }
    QJsonObject doc{{QStringLiteral("launch_instance_settings"), settings}};
    // Inserted as one JSON string, not merged or parsed: the text {"a":1} arrives as a string that
    // the reader has to parse again. An unset value leaves the key out, while a set but empty one
    // writes an empty string.
    if (additional_params)
        doc.insert(QStringLiteral("additional_params"), *additional_params);
    return QJsonDocument(doc).toJson(QJsonDocument::Compact);
}

// Checks keys, image and instance type before the first EC2 request, then prepares the network,
// runs the instance and builds its record. The record is only returned, not stored in the cloud
// manager's list here.
std::pair<CloudNodePtr, OPResult> CloudNodeOps::launch_aws_node(const CloudRegionPtr &region, const CloudAuthPtr &auth,
                                                              const CloudInstanceTypeDef &instance_type_def,
                                                              const CloudInstanceConfig &instance_config,
                                                              const QString &username, bool wait_until_cloud_provider_ready,
                                                              const std::optional<QString> &additional_params)
{
    const auto keys = aws_keys(auth, api_manager.cloud_manager.cloud_conf_manager);
    if (!region || !keys || !keys->is_complete()) {
        OPResult r = OPResult::fail(QStringLiteral("No AWS access keys to launch a Cloud Worker with"));
        // Marks missing or incomplete keys as an authorization matter, so a caller can tell this
        // apart from the two failures below.
        r.is_unauthorized = true;
        return {nullptr, r};
    }
    if (!instance_config.instance_template || instance_config.instance_template->template_id.isEmpty())
        return {nullptr, OPResult::fail(QStringLiteral("No image chosen for the new Cloud Worker"))};
    if (instance_type_def.instance_type.isEmpty())
        return {nullptr, OPResult::fail(QStringLiteral("No instance type chosen for the new Cloud Worker"))};

    Ec2RunRequest request;
    request.image_id = instance_config.instance_template->template_id;
    request.instance_type = instance_type_def.instance_type;
    request.key_name = instance_config.key_pair_name;
    request.iam_instance_profile_name = instance_config.instance_profile_name.value_or(QString());
    request.disk_size_gb = instance_config.disk_size;
    request.user_data = aws_user_data(instance_config, additional_params);
    request.tags = {{QStringLiteral("Name"), instance_config.name},
                    {AWSCloudNode::WORKER_TAG, instance_config.uuid},
                    {AWSCloudNode::USER_TAG, username},
                    {AWSCloudNode::VERSION_TAG, instance_config.instance_template->version},
                    // The tags the users' policies manage by: an admin every managed instance,
                    // a user the ones carrying its name.
                    {UserManager::RESOURCE_TAG, QStringLiteral("true")}};
    // The owner tag is left out for an empty user name, whereas USER_TAG above is written in
    // either case.
    if (!username.isEmpty())
        request.tags.append({UserManager::OWNER_TAG, username});
    const Ec2Client ec2(region->name, keys->credentials());
    // Runs before run_instances because it fills in the subnet and security group; if it fails, no
    // instance is started.
    if (OPResult network = use_custom_network(ec2, request); !network.success) {
        // The start-up data is overwritten on this early exit as well, just as after the launch
        // request below.
        request.user_data.fill('\0');
        return {nullptr, network};
    }
    Ec2Instance launched;
    OPResult result = ec2.run_instances(request, launched);
    request.user_data.fill('\0'); // it held the server key
    if (!result.success)
        return {nullptr, result};

    auto node = std::make_shared<AWSCloudNode>();
    node->instance_id = launched.instance_id;
    node->region = region;
    // Without a configured name, the instance id serves as the name, so the record and the log
    // line have something to show.
    node->name = instance_config.name.isEmpty() ? launched.instance_id : instance_config.name;
    node->uuid = instance_config.uuid;
    // An answer without a state counts as "pending", the state in which EC2 starts a new instance.
    node->state = node_state_from_text(launched.state_name.isEmpty() ? QStringLiteral("pending") : launched.state_name);
    node->image_id = launched.image_id;
    node->instance_type_def = instance_type_def;
    node->version = instance_config.instance_template->version;
    get_logger().info(QStringLiteral("Launched Cloud Worker %1 (%2) in AWS region %3").arg(node->name, node->instance_id, region->name));

    // Running out of time in this wait does not make the launch fail: the instance exists, so the
    // result stays successful and the record carries the last state seen.
    if (wait_until_cloud_provider_ready)
        wait_until_running(ec2, *node);
    return {node, OPResult::ok(QStringLiteral("Cloud Worker launched"))};
}

// The region must not be null, since its name is used without a check; the lifecycle methods get
// here only after region->is_aws(). Every failure leaves as a VMRError.
void CloudNodeOps::aws_change_state(const CloudRegionPtr &region, const CloudAuthPtr &auth, const QString &action,
                                    const QString &instance_id, bool wait_until_running_after)
{
    const auto keys = aws_keys(auth, api_manager.cloud_manager.cloud_conf_manager);
    if (!keys || !keys->is_complete())
        throw VMRError(QStringLiteral("No AWS access keys for region ") + region->name);
    if (instance_id.isEmpty())
        throw VMRError(QStringLiteral("No Cloud Worker given"));
    const Ec2Client ec2(region->name, keys->credentials());
    const OPResult result = ec2.change_instances_state(action, {instance_id});
    if (!result.success)
        throw VMRError(result_text(result));
    if (wait_until_running_after) {
        // A throwaway record: the wait needs only the instance id, and the state and address it
        // writes are dropped. A wait that runs out of time therefore returns normally, like a
        // successful one.
        CloudNode probe;
        probe.instance_id = instance_id;
        wait_until_running(ec2, probe);
    }
}

} // namespace velmoracore
