#include "core/cloud/cloud_instances.h"

namespace velmoracore {

namespace {

CloudInstanceTypeDef size(const char *type, const char *family, int cpus, double memory_gb, int gpus = 0,
                          int local_ssd = 0, bool is_default = false, double power = 1,
                          const char *network = "~10")
{
    CloudInstanceTypeDef d;
    d.instance_type = QString::fromLatin1(type);
    d.family = QString::fromLatin1(family);
    d.cloud = d.family == QLatin1String("local") ? QStringLiteral("local") : QStringLiteral("AWS");
    d.cpu_count = cpus;
    d.memory_gb = memory_gb;
    d.gpu_cores = gpus;
    d.local_ssd = local_ssd;
    d.default_ = is_default;
    d.power = power;
    d.network = QString::fromLatin1(network);
    return d;
}

} // namespace

const QList<CloudInstanceFamily> &CloudInstances::families()
{
    static const QList<CloudInstanceFamily> list{
        {QStringLiteral("t3"), QStringLiteral("AWS"), QStringLiteral("Burstable general purpose"), false},
        {QStringLiteral("m5"), QStringLiteral("AWS"), QStringLiteral("General purpose"), false},
        {QStringLiteral("m5d"), QStringLiteral("AWS"), QStringLiteral("General purpose with local SSD"), false},
        {QStringLiteral("c5"), QStringLiteral("AWS"), QStringLiteral("Compute optimised"), false},
        {QStringLiteral("r5"), QStringLiteral("AWS"), QStringLiteral("Memory optimised"), false},
        {QStringLiteral("g4dn"), QStringLiteral("AWS"), QStringLiteral("GPU with local SSD"), true},
        {QStringLiteral("g5"), QStringLiteral("AWS"), QStringLiteral("GPU for graphics and inference"), true},
        {QStringLiteral("p3"), QStringLiteral("AWS"), QStringLiteral("GPU for training"), true},
        {QStringLiteral("p4d"), QStringLiteral("AWS"), QStringLiteral("GPU for large training"), true},
        {QStringLiteral("local"), QStringLiteral("local"), QStringLiteral("Container on this computer"), false},
    };
    return list;
}

const QList<CloudInstanceTypeDef> &CloudInstances::all()
{
    static const QList<CloudInstanceTypeDef> list{
        size("t3.small", "t3", 2, 2, 0, 0, false, 0.5, "~5"),
        size("t3.large", "t3", 2, 8),
        size("t3.xlarge", "t3", 4, 16),
        size("t3.2xlarge", "t3", 8, 32),
        size("m5.large", "m5", 2, 8),
        size("m5.xlarge", "m5", 4, 16, 0, 0, true),
        size("m5.2xlarge", "m5", 8, 32),
        size("m5.4xlarge", "m5", 16, 64),
        size("m5d.xlarge", "m5d", 4, 16, 0, 150),
        size("m5d.2xlarge", "m5d", 8, 32, 0, 300),
        size("c5.xlarge", "c5", 4, 8),
        size("c5.2xlarge", "c5", 8, 16),
        size("r5.xlarge", "r5", 4, 32),
        size("r5.2xlarge", "r5", 8, 64),
        size("g4dn.xlarge", "g4dn", 4, 16, 1, 125),
        size("g4dn.2xlarge", "g4dn", 8, 32, 1, 225),
        size("g5.xlarge", "g5", 4, 16, 1, 250, false, 2),
        size("g5.12xlarge", "g5", 48, 192, 4, 3800, false, 8, "40"),
        size("p3.2xlarge", "p3", 8, 61, 1, 0, false, 4.5, "~10"),
        size("p4d.24xlarge", "p4d", 96, 1152, 8, 8000, false, 16, "400"),
        size("local.container", "local", 0, 0, 0, 0, true),
    };
    return list;
}

std::optional<CloudInstanceTypeDef> CloudInstances::find(const QString &instance_type, const QString &family)
{
    for (const CloudInstanceTypeDef &d : all())
        if (d.instance_type == instance_type && (family.isEmpty() || d.family == family))
            return d;
    return std::nullopt;
}

QList<CloudInstanceTypeDef> CloudInstances::filter(const QString &cloud, const QString &family)
{
    QList<CloudInstanceTypeDef> out;
    for (const CloudInstanceTypeDef &d : all())
        if (d.cloud == cloud && (family.isEmpty() || d.family == family))
            out.append(d);
    return out;
}

const QList<CloudInstanceFamily> &CloudInstanceFamily::to_list()
{
    return CloudInstances::families();
}

QList<CloudInstanceTypeDef> CloudInstances::filter(const CloudInstanceFamily &family, const QString &region_name,
                                                   bool include_development_instances)
{
    // The bundled catalogue offers every size in every region and has no development-only
    // sizes, so the region and the flag narrow nothing yet.
    Q_UNUSED(region_name);
    Q_UNUSED(include_development_instances);
    QList<CloudInstanceTypeDef> out;
    for (const CloudInstanceTypeDef &d : all())
        if (d.family == family.name)
            out.append(d);
    return out;
}

std::optional<CloudInstanceFamily> CloudInstances::find_family(const QString &name)
{
    for (const CloudInstanceFamily &f : families())
        if (f.name == name)
            return f;
    return std::nullopt;
}

} // namespace velmoracore
