#pragma once

#include "core/base/op_result.h"
#include "core/cloud/regions.h"
#include "core/cloud/cloud_conf.h"

#include <QString>

#include <tuple>

namespace velmoracore {

// The EC2 key pairs of the application's Cloud Workers. A key pair's private key lives only in
// the key pairs folder (user-only file "<name>.pem"); it is never logged.
class KeyPairManager {
public:
    // Key pair names: this prefix, the user, the region, the creation time.
    static inline const QString KEY_PAIR_PREFIX = QStringLiteral("velmora-");

    explicit KeyPairManager(QString key_pairs_dir);

    // The newest of the user's key pairs in the region whose private key is kept here; when
    // there is none, a new one is made (CreateKeyPair) and its key stored. Returns the name,
    // the key file's full path and whether the key pair was just made. Blocking; throws
    // VMRError when EC2 refuses or the key cannot be stored.
    std::tuple<QString, QString, bool> get_latest_key_pair_name_and_path(const CloudRegionPtr &region,
                                                                       const CloudAuthPtr &auth,
                                                                       const QString &username);

    // The name's prefix for the user and region (only letters, digits, '-' and '_').
    static QString name_prefix(const QString &region_name, const QString &username);
    QString key_file_path(const QString &key_name) const;

private:
    QString m_dir;
};

} // namespace velmoracore
