/*
 * Lists EC2 instances as Cloud Workers and EC2 images as worker templates, and picks a worker to
 * use. Public overloads that take credentials send AWS regions to the private AWS methods and
 * other regions to the overloads without credentials. Both AWS methods settle the keys first,
 * query EC2 through a client made for that call, and turn the answer into the application's own
 * records. A refresh builds new records, carries over what the previous snapshot knew, and stores
 * the whole list at the end; the choice of a ready worker reads that stored list and asks EC2
 * nothing.
 */
#include "core/cloud/api/cloud_manager.h"

#include "core/base/log_manager.h"
#include "core/cloud/cloud_instances.h"
#include "core/net/aws_query_client.h"

#include <QMap>

#include <algorithm>

// The AWS side of the cloud manager: EC2 instances as Cloud Workers, EC2 images as templates.

namespace velmoracore {

namespace {

// The credentials to use: the given ones, else the default configuration's.
std::shared_ptr<const AWSCloudAuth> aws_auth_of(const CloudAuthPtr &auth, const CloudConfManager &confs)
{
    // Credentials of another kind make the cast give null, and the default configuration is then
    // not tried: the caller fails with the missing-keys result.
    if (auth)
        return std::dynamic_pointer_cast<const AWSCloudAuth>(auth);
    if (const CloudConfPtr conf = confs.get_default_cloud_conf())
        return conf->cloud_auth;
    return nullptr;
}

OPResult no_keys(const CloudRegionPtr &region)
{
    // The region is dereferenced here, so it must not be null; both callers are reached only after
    // a null check.
    OPResult r = OPResult::fail(QStringLiteral("No AWS access keys for region %1: add an AWS user in the settings")
                                    .arg(region->name));
    r.is_unauthorized = true;
    return r;
}

} // namespace

OPResult CloudManager::refresh_node_list(const CloudRegionPtr &region, const CloudAuthPtr &auth,
                                         const QString &username)
{
    // A null region also takes the general overload below.
    if (region && region->is_aws())
        return refresh_aws_node_list(region, auth, username);
    return refresh_node_list(region, username);
}

// Each early return comes before the list is stored, so a failure leaves the last snapshot in
// place.
OPResult CloudManager::refresh_aws_node_list(const CloudRegionPtr &region, const CloudAuthPtr &auth,
                                             const QString &username)
{
    const auto keys = aws_auth_of(auth, cloud_conf_manager);
    if (!keys || !keys->is_complete())
        return no_keys(region);
    // Filters are combined, so a user name narrows the tagged workers to that user's; an empty one
    // lists everybody's.
    QList<QPair<QString, QStringList>> filters{{QStringLiteral("tag-key"), {AWSCloudNode::WORKER_TAG}}};
    if (!username.isEmpty())
        filters.append({QStringLiteral("tag:") + AWSCloudNode::USER_TAG, {username}});
    const Ec2Client ec2(region->name, keys->credentials());
    QList<Ec2Instance> instances;
    OPResult result = ec2.describe_instances(filters, instances);
    if (!result.success) {
        get_logger().warning(QStringLiteral("Could not list the Cloud Workers of AWS region %1: %2")
                                 .arg(region->name, result.details.value_or(result.msg.value_or(QString()))));
        return result;
    }

    // A worker seen before keeps its record's identity and what the worker itself reported.
    QMap<QString, CloudNodePtr> previous;
    // Indexed by instance id, the one key that both the old records and EC2's answer have. A
    // region without a stored list leaves the map empty, and its workers start without carried
    // figures.
    if (const auto old = get_node_list(region))
        for (const CloudNodePtr &n : *old)
            if (n)
                previous.insert(n->instance_id, n);

    QList<CloudNodePtr> nodes;
    for (const Ec2Instance &i : instances) {
        // A new record each time: the old one belongs to a snapshot that other threads may be
        // reading.
        auto node = std::make_shared<AWSCloudNode>();
        if (const CloudNodePtr before = previous.value(i.instance_id)) {
            node->uuid = before->uuid;
            node->worker_id_list = before->worker_id_list;
            node->free_workers = before->free_workers;
            node->disk_free_percentage = before->disk_free_percentage;
            node->free_mem_percentage = before->free_mem_percentage;
            node->home_path = before->home_path;
            // The EC2 answer supplies no token, so without this copy a refresh would lose it.
            node->set_access_token(before->access_token());
        }
        node->instance_id = i.instance_id;
        node->region = region;
        node->name = i.tags.value(QStringLiteral("Name"), i.instance_id);
        node->state = node_state_from_text(i.state_name);
        node->image_id = i.image_id;
        node->availability_zone = i.availability_zone;
        node->private_ip_address = i.private_ip_address;
        node->version = i.tags.value(AWSCloudNode::VERSION_TAG);
        // The launch's uuid names the worker's TLS material on this computer.
        if (const QString tagged = i.tags.value(AWSCloudNode::WORKER_TAG); !tagged.isEmpty())
            node->uuid = tagged;
        // An instance with neither a DNS name nor an IP address ends up with an empty address and
        // so is not ready.
        node->dns_address = !i.dns_name.isEmpty() ? i.dns_name : i.ip_address;
        if (const auto def = CloudInstances::find(i.instance_type)) {
            node->instance_type_def = *def;
        } else {
            // A type missing from the catalogue keeps its name and cloud, so the worker is still
            // listed.
            node->instance_type_def.instance_type = i.instance_type;
            node->instance_type_def.cloud = QStringLiteral("AWS");
        }
        // Readiness is judged from EC2's state and the address alone; the worker itself is not
        // contacted.
        node->ready = node->state == NodeState::RUNNING && !node->dns_address.isEmpty();
        // Drops the process ids carried over from the previous record.
        if (!node->ready)
            node->worker_id_list.clear();
        nodes.append(node);
    }
    store_node_list(region, nodes);
    return result;
}

// The strict comparison keeps the earlier worker on a tie: with 2, 4 and 4 free processes the
// second is returned. A ready worker with none free can still be returned when no other has more.
CloudNodePtr CloudManager::get_ready_node_next_in_line(const CloudRegionPtr &region) const
{
    const auto list = get_node_list(region);
    if (!list)
        return nullptr;
    CloudNodePtr best;
    for (const CloudNodePtr &n : *list) {
        if (!n || !n->ready)
            continue;
        // A worker that has not reported its free processes counts as having none.
        if (!best || n->free_workers.value_or(0) > best->free_workers.value_or(0))
            best = n;
    }
    return best;
}

OPResult CloudManager::list_current_instance_templates(const CloudRegionPtr &region, const CloudAuthPtr &auth,
                                                      bool is_public, QList<InstanceTemplate> &out)
{
    if (region && region->is_aws()) {
        // The AWS method only appends, so clearing here keeps old entries out and leaves the list
        // empty on failure.
        out.clear();
        return list_aws_instance_templates(region, auth, is_public, out);
    }
    return list_current_instance_templates(region, is_public, out);
}

OPResult CloudManager::list_aws_instance_templates(const CloudRegionPtr &region, const CloudAuthPtr &auth,
                                                  bool is_public, QList<InstanceTemplate> &out)
{
    const auto keys = aws_auth_of(auth, cloud_conf_manager);
    if (!keys || !keys->is_complete())
        return no_keys(region);
    const Ec2Client ec2(region->name, keys->credentials());
    QList<Ec2Image> images;
    // "self" limits the search to images the account owns; for public images no owner is named and
    // the is-public filter does the selecting.
    const QStringList owners = is_public ? QStringList() : QStringList{QStringLiteral("self")};
    OPResult result = ec2.describe_images(
        owners,
        {{QStringLiteral("name"), {WORKER_IMAGE_PREFIX + QLatin1Char('*')}},
         {QStringLiteral("state"), {QStringLiteral("available")}},
         {QStringLiteral("is-public"), {is_public ? QStringLiteral("true") : QStringLiteral("false")}}},
        images);
    if (!result.success)
        return result;
    // Stable, so images with equal dates stay in the order EC2 gave.
    std::stable_sort(images.begin(), images.end(),
                     [](const Ec2Image &a, const Ec2Image &b) { return a.creation_date > b.creation_date; });
    for (const Ec2Image &i : images) {
        if (!i.name.startsWith(WORKER_IMAGE_PREFIX))
            continue; // the filter is the service's; check what came back
        InstanceTemplate t;
        t.template_id = i.image_id;
        t.name = i.name;
        // For example, "velmora-worker-gpu-1.2" first gives "gpu-1.2", then is marked as GPU and
        // cut by four characters to "1.2"; "velmora-worker-1.2" gives "1.2" directly.
        t.version = i.name.mid(WORKER_IMAGE_PREFIX.size());
        if (t.version.startsWith(QLatin1String("gpu-"))) {
            t.is_gpu = true;
            t.version = t.version.mid(4);
        }
        t.description = i.description;
        out.append(t);
    }
    return result;
}

} // namespace velmoracore
