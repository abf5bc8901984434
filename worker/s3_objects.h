#pragma once

#include "core/base/op_result.h"
#include "core/data/conn_conf.h"

#include <QFile>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace velmora::worker {

// The worker's S3 object reads and writes for previews, loads and exports: a key is fetched
// or written with one signed request, a folder's keys are listed page by page. Keys are tree
// keys ("bucket/key"); a custom endpoint is addressed path-style. The access keys never reach
// a log or an answer.
class S3Objects {
public:
    explicit S3Objects(const velmoracore::S3ConnConf &conf);

    struct Listed {
        QString key;   // tree key
        qint64 size = 0;
    };

    // Why the key may not be read or written (empty when it may).
    QString refused(const QString &tree_key) const;
    // Objects larger than this are fetched in ranged parts of this size, several at once,
    // each checked and written at its place (a worker setting).
    static inline qint64 part_bytes = qint64(8) * 1024 * 1024;

    // The object's bytes into local_path, whole or not at all. Its requests ask stop as their
    // bytes come (a large object's parts before each, too); once it is true the download fails,
    // keeping nothing.
    velmoracore::OPResult download(const QString &tree_key, const QString &local_path,
                                   const std::function<bool()> &stop = {}) const;
    // The object's bytes in memory, whole or not at all; declined (and nothing fetched) when
    // its size is not listed or passes max_bytes. stop as for download.
    velmoracore::OPResult download_bytes(const QString &tree_key, QByteArray &out, qint64 max_bytes, bool &declined,
                                         const std::function<bool()> &stop = {}) const;
    // At most max_bytes from the object's start into local_path, cut after the last whole
    // line when the object is longer (truncated is then set). For previews of text kinds.
    // stop as for download.
    velmoracore::OPResult download_head(const QString &tree_key, const QString &local_path, qint64 max_bytes,
                                        bool &truncated, const std::function<bool()> &stop = {}) const;
    // The object's size from a listing of its key; absent when S3 does not list it.
    std::optional<qint64> object_size(const QString &tree_key) const;
    // local_path's bytes as the object: one PUT, or a multipart upload of part_bytes parts read
    // one at a time when the file is larger; a failed multipart upload is aborted.
    velmoracore::OPResult upload(const QString &local_path, const QString &tree_key) const;
    // Every object directly under the folder (not its sub-folders' objects), in key order.
    velmoracore::OPResult list_folder(const QString &folder_tree_key, QList<Listed> &out) const;

    // The keys of a folder that hold data: data endings only, hidden and marker files left out.
    static QList<Listed> data_parts(const QList<Listed> &listed);
    // A local file name that the readers know the kind of (".part" holds CSV).
    static QString local_name_for(const QString &tree_key, int index);

private:
    QUrl url_for(const QString &bucket, const QString &key) const;
    velmoracore::OPResult upload_parts(QFile &file, const QString &tree_key) const;

    velmoracore::S3ConnConf m_conf;
};

} // namespace velmora::worker
