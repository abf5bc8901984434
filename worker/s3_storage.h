#pragma once

#include "core/cloud/api/api_def.h"
#include "core/data/conn_conf.h"

#include <QString>

namespace velmora::worker {

// The worker's S3 REST client for the explorer's S3 tree: one level of a bucket per page
// (ListObjectsV2 with the "/" delimiter), the bucket list, and folder creation (an empty
// object whose key ends in "/"). Requests are signed with Signature V4; the keys never reach
// a log or an answer. Tree keys are "bucket/key"; folders end in "/".
class S3Storage {
public:
    explicit S3Storage(const velmoracore::S3ConnConf &conf);

    // One page of the level under prefix ("" lists the buckets, or the connection's bucket).
    std::shared_ptr<velmoracore::GetObjectStorageMetaResponse> list(const QString &prefix, int max_size,
                                                                    const std::optional<QString> &starting_token);
    velmoracore::OPResult create_folder(const QString &full_path);

    // Splits a tree key into bucket and object key ("/b/k" and "b/k" alike).
    static std::pair<QString, QString> split(const QString &tree_key);

private:
    QUrl url_for(const QString &bucket, const QString &key) const;
    velmoracore::OPResult refused(const QString &bucket, const QString &key) const;

    velmoracore::S3ConnConf m_conf;
};

} // namespace velmora::worker
