/*
 * Finds or creates the AWS key pair that this computer uses for a user and region. Key pair names
 * carry a prefix built from both, which serves to list the candidates on AWS, and the private key
 * sits in a .pem file named after the pair. A pair is reused only if that file exists; otherwise a
 * new one is created and its key saved.
 */
#include "core/cloud/key_pair_manager.h"

#include "core/base/atomic_file.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/cloud/regions.h"
#include "core/net/aws_query_client.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace velmoracore {

namespace {
// Everything but ASCII letters, digits, '-' and '_' becomes '-', so "jane.doe" turns into
// "jane-doe". Different inputs can give the same result.
QString plain(const QString &text)
{
    QString out;
    for (const QChar c : text)
        out += (c.isLetterOrNumber() && c.unicode() < 128) || c == QLatin1Char('-') || c == QLatin1Char('_') ? c : QLatin1Char('-');
    return out;
}

[[noreturn]] void raise(const QString &what, const OPResult &result)
{
    throw VMRError(what + QStringLiteral(": ") + result.msg.value_or(QString()) +
                   (result.details ? QStringLiteral(" (") + *result.details + QStringLiteral(")") : QString()));
}
} // namespace

KeyPairManager::KeyPairManager(QString key_pairs_dir) : m_dir(std::move(key_pairs_dir)) {}

// User "jane.doe" in "us-east-1" gives KEY_PAIR_PREFIX followed by "jane-doe-us-east-1-". The
// closing '-' keeps a region name from matching a longer one that starts the same way.
QString KeyPairManager::name_prefix(const QString &region_name, const QString &username)
{
    return KEY_PAIR_PREFIX + plain(username.isEmpty() ? QStringLiteral("user") : username).left(64) + QLatin1Char('-') +
           plain(region_name) + QLatin1Char('-');
}

QString KeyPairManager::key_file_path(const QString &key_name) const
{
    // The name is reduced again because it may come from AWS, and a '/' in it would point to
    // another folder.
    return m_dir + QLatin1Char('/') + plain(key_name) + QStringLiteral(".pem");
}

std::tuple<QString, QString, bool> KeyPairManager::get_latest_key_pair_name_and_path(const CloudRegionPtr &region,
                                                                                   const CloudAuthPtr &auth,
                                                                                   const QString &username)
{
    const auto keys = std::dynamic_pointer_cast<const AWSCloudAuth>(auth);
    if (!region || !keys || !keys->is_complete())
        throw VMRError(QStringLiteral("No AWS access keys to manage the key pairs with"));
    const Ec2Client ec2(region->name, keys->credentials());
    const QString prefix = name_prefix(region->name, username);
    QList<Ec2KeyPair> pairs;
    const OPResult listed = ec2.describe_key_pairs({{QStringLiteral("key-name"), {prefix + QLatin1Char('*')}}}, pairs);
    if (!listed.success)
        raise(QStringLiteral("Could not list the key pairs of AWS region ") + region->name, listed);
    // Newest first. On equal times the higher name wins, which for names made below means the
    // later timestamp.
    std::stable_sort(pairs.begin(), pairs.end(), [](const Ec2KeyPair &a, const Ec2KeyPair &b) {
        return a.create_time != b.create_time ? a.create_time > b.create_time : a.key_name > b.key_name;
    });
    for (const Ec2KeyPair &p : pairs) {
        // A key pair whose private key is not kept here is of no use to this computer.
        if (p.key_name.startsWith(prefix) && QFileInfo(key_file_path(p.key_name)).isFile())
            return {p.key_name, key_file_path(p.key_name), false};
    }
    // The UTC time is written at fixed width down to the millisecond, so names sort by age:
    // 2024-03-05 14:07:09.123 becomes 20240305140709123.
    const QString name = prefix + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddHHmmsszzz"));
    Ec2KeyPair made;
    QByteArray key_material;
    const OPResult created = ec2.create_key_pair(name, made, key_material);
    if (!created.success)
        raise(QStringLiteral("Could not create a key pair in AWS region ") + region->name, created);
    make_folder(m_dir);
    QFile::setPermissions(m_dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString path = key_file_path(made.key_name);
    try {
        // AWS hands out the private key only at creation. If this write fails, the pair remains on
        // AWS without a local file, and later calls pass over it in the loop above.
        write_file_atomically(path, key_material, true);
    } catch (...) {
        key_material.fill('\0');
        throw;
    }
    // The key bytes in this buffer are overwritten on success as well as on failure.
    key_material.fill('\0');
    get_logger().info(QStringLiteral("Created key pair %1 in AWS region %2").arg(made.key_name, region->name));
    // The last value is true for a pair made by this call and false for a reused one.
    return {made.key_name, path, true};
}

} // namespace velmoracore
