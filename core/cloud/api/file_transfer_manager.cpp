/*
 * Lists the files of a transfer and then copies them one after another between the local disk,
 * workers and S3. get_ready picks the worker that carries the transfer, opens it and stores the
 * source list in handler; transfer reads that list, works out a target path for each entry, leaves
 * out unchanged files when asked to, and sends the rest down the branch for their type. Both steps
 * go through _begin, so one runs at a time, and StatusOnExit sets the resulting status. The worker
 * clients stay open between runs and are ended by the destructor.
 */
#include "core/cloud/api/file_transfer_manager.h"

#include "core/base/background_tasks.h"
#include "core/base/core_def.h"
#include "core/base/error_result.h"
#include "core/base/log_manager.h"
#include "core/base/private_folders.h"
#include "core/base/vmr_error.h"
#include "core/cloud/api/api_def_svc.h"
#include "core/cloud/api/api_manager.h"
#include "core/cloud/api/webs_client.h"
#include "core/cloud/cloud_node.h"
#include "core/data/conn_conf.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QTemporaryDir>
#include <QUuid>

#include <algorithm>

namespace velmoracore {

namespace {

// Turns (bytes done, bytes in all) of one file into increments for the callback.
TransferProgress increments_of(const QString &source_path, const FileTransferManager::ProgressCallback &callback,
                               qint64 &reported)
{
    if (!callback)
        return {};
    // Callback and counter are held by reference, so the function must not outlive the caller's
    // loop step. A count that does not rise is ignored, which keeps the sum right if done falls
    // back: 100, 60, 250 reports 100, nothing, then 150, together 250.
    return [source_path, &callback, &reported](qint64 done, qint64) {
        if (done > reported) {
            callback(source_path, done - reported);
            reported = done;
        }
    };
}

// The worker answers absolute paths; a target path may be relative to its home.
const FileStatus *find_existing(const QHash<QString, FileStatus> &existing, const QString &target)
{
    // The exact path is tried first. Then a relative target matches at a folder boundary because
    // of the added slash: data/a.txt matches /home/u/data/a.txt but not /home/u/mydata/a.txt. The
    // pointer returned leads into the hash and holds only while the hash is not changed.
    const QString key = QDir::cleanPath(target);
    if (auto it = existing.constFind(key); it != existing.cend())
        return &*it;
    for (auto it = existing.cbegin(); it != existing.cend(); ++it)
        if (it.key().endsWith(QLatin1Char('/') + key))
            return &*it;
    return nullptr;
}

// S3 keeps an object's time to the second: a source is compared with it at that precision.
QDateTime to_seconds_if(bool whole_seconds, const QDateTime &t)
{
    // Rounds down, also for times before 1970. 2300 ms gives 300 + 1000 = 1300, and -1300 % 1000 =
    // -300, so 2000 ms; -300 ms gives -300 + 1000 = 700, so -1000 ms.
    return whole_seconds ? t.addMSecs(-(t.toMSecsSinceEpoch() % 1000 + 1000) % 1000) : t;
}

// Gives null for an empty connection and for one of another kind; _get_ready refuses both, and the
// later steps rely on that.
std::shared_ptr<S3ConnConf> s3_of(const ConnConfPtr &conf)
{
    return std::dynamic_pointer_cast<S3ConnConf>(conf);
}

// Keeps the closing slash: a/b/c.txt gives a/b/. A key without a slash gives an empty prefix,
// because lastIndexOf returns -1 and left(0) is empty.
QString s3_parent(const QString &key) { return key.left(key.lastIndexOf(QLatin1Char('/')) + 1); }

// The objects directly under an S3 folder key, every page of them, and its sub-folders.
QList<FileStatus> list_s3_level(const WebsClientPtr &client, const S3ConnConf &conf, const QString &prefix,
                                QStringList *folders = nullptr)
{
    QList<FileStatus> out;
    GetObjectStorageMetaRequest req;
    req.conn_conf = conf.to_worker_dict();
    req.prefix = prefix;
    std::optional<QString> token;
    do {
        req.starting_token = token;
        const APIResponsePtr resp = api_manager_glbl().get_response(client, req);
        // The cast gives null when the answer is of another kind, so that case fails like an
        // unsuccessful one. Throwing discards the pages read so far, so a caller does not take
        // half a folder for the whole.
        const auto *meta = dynamic_cast<const GetObjectStorageMetaResponse *>(resp.get());
        if (!resp->op_result.success || !meta)
            throw IOError(resp->op_result.msg.value_or(QStringLiteral("S3 could not list ") + req.prefix));
        for (const ObjectStorageMeta &m : meta->meta_list) {
            // A sub-folder goes to the caller's queue, not into the file list. The closing slash
            // keeps the prefix a/b/ from also covering a/bc.
            if (!m.is_folder)
                out.append({m.key, m.size.value_or(0), false, m.last_modified});
            else if (folders)
                folders->append(m.key.endsWith(QLatin1Char('/')) ? m.key : m.key + QLatin1Char('/'));
        }
        // A truncated page without a token ends the loop too, since there is nothing to continue
        // from.
        token = meta->is_truncated ? meta->next_token : std::nullopt;
    } while (token);
    return out;
}

// Every object under an S3 folder key (all levels), or the one object a key names.
QList<FileStatus> list_s3(const WebsClientPtr &client, const S3ConnConf &conf, const QString &tree_key)
{
    const bool folder = tree_key.endsWith(QLatin1Char('/'));
    QList<FileStatus> out;
    // A single key is looked up by listing its parent, which yields its size and time as well;
    // other keys of that level are dropped below.
    QStringList prefixes{folder ? tree_key : s3_parent(tree_key)};
    while (!prefixes.isEmpty()) {
        // The level being read appends its sub-folders to the same queue, so the tree is walked
        // breadth first without recursion.
        for (const FileStatus &f : list_s3_level(client, conf, prefixes.takeFirst(), folder ? &prefixes : nullptr))
            if (folder || f.file_path == tree_key)
                out.append(f);
    }
    if (!folder && out.isEmpty())
        out.append({tree_key, 0, false, std::nullopt}); // fails alone when transferred
    return out;
}

// Sets the status back when a step leaves early.
struct StatusOnExit {
    std::atomic<FileTransferStatus> &status;
    std::mutex &mutex;
    // Starts as the status for a failed step. The step changes it only after success, so an early
    // return or an exception leaves the failure status behind.
    FileTransferStatus value;
    ~StatusOnExit() {
        std::lock_guard<std::mutex> lock(mutex);
        status.store(value);
    }
};

} // namespace

FileTransferManager::FileTransferManager(FileTransferDef transfer_def_, ProgressCallback progress_callback)
    : transfer_def(std::move(transfer_def_)), m_progress(std::move(progress_callback))
{
}

FileTransferManager::~FileTransferManager()
{
    _release_worker();
}

// Called from the destructor, so no exception may get out: that would end the program.
void FileTransferManager::_release_worker()
{
    // The worker processes opened for the transfer end with the manager, off the caller's
    // thread: a tab may drop its manager on the UI thread.
    for (auto *held : {&m_client, &m_target_client}) {
        if (!*held)
            continue;
        // Read now, because the background task must not touch the manager, which may be gone by
        // the time it runs. The task holds its own copies of the client pointer, the node pointer
        // and the id.
        const int id = held == &m_client ? m_worker_id : m_target_worker_id;
        CloudNodePtr node = (*held)->node;
        try {
            run_in_background([client = *held, node, id]() {
                // Errors end here: by now no caller is left to receive them.
                try {
                    api_manager_glbl().kill_worker(node, id);
                    client->close();
                } catch (...) {
                }
            });
        } catch (...) {
            get_logger().warning(QStringLiteral("Could not end worker %1 of the Cloud Worker").arg(id), true);
        }
        // The manager lets go of its share; the task's copy keeps the client alive until close has
        // run.
        held->reset();
    }
}

// Builds the path below the target folder from the part of the source path to keep. With the
// prefix /work, /work/a/b.txt gives a/b.txt, and with the target folder out/ the result is
// out/a/b.txt. A source outside the given prefix keeps its file name only. Without a prefix,
// downloads to the local disk keep the file name and the other types keep the whole path.
QString FileTransferManager::target_path_of(const QString &source_path) const
{
    QString rel = QDir::fromNativeSeparators(source_path);
    const QString cut = QDir::fromNativeSeparators(transfer_def.src_path_prefix_to_cut);
    if (!cut.isEmpty() && rel.startsWith(cut))
        rel = rel.mid(cut.size());
    else if (!cut.isEmpty() || transfer_def.file_transfer_type() == FileTransferType::NODE_TO_LOCAL ||
             transfer_def.file_transfer_type() == FileTransferType::CLOUD_TO_LOCAL)
        rel = QFileInfo(rel).fileName();
    // With an empty target folder a leading slash would turn the result into an absolute path.
    while (rel.startsWith(QLatin1Char('/')))
        rel.remove(0, 1);
    // Only a whole part named .. is refused, so a..b passes. A colon is refused because on Windows
    // it can name a drive. An empty rest, as from a path equal to the prefix, has no file name to
    // write.
    if (rel.isEmpty() || rel.split(QLatin1Char('/')).contains(QStringLiteral("..")) || rel.contains(QLatin1Char(':')))
        throw ValueError(QStringLiteral("The file %1 would leave the target folder").arg(source_path));
    QString folder = transfer_def.target_folder_path;
    // One slash is put between folder and rest, and an empty folder gives the rest alone, as an S3
    // key at the top level needs.
    while (folder.endsWith(QLatin1Char('/')))
        folder.chop(1);
    return folder.isEmpty() ? rel : folder + QLatin1Char('/') + rel;
}

bool FileTransferManager::_begin(std::initializer_list<FileTransferStatus> from, FileTransferStatus to)
{
    // The check and the change under one lock, so a preparation and a transfer started from
    // two threads never both go ahead.
    std::lock_guard<std::mutex> lock(m_status_mutex);
    if (std::find(from.begin(), from.end(), m_status.load()) == from.end())
        return false;
    m_status.store(to);
    return true;
}

// Lists the sources anew on each call and may be repeated after a transfer. It is refused while a
// transfer runs, because _transfer reads the list that _get_ready replaces.
OPResult FileTransferManager::get_ready()
{
    if (!_begin({FileTransferStatus::NOT_READY, FileTransferStatus::READY, FileTransferStatus::COMPLETED,
                 FileTransferStatus::FAILED},
                FileTransferStatus::PREPARING))
        return OPResult::fail(QStringLiteral("The transfer is busy"));
    // From here each way out sets a status; without the guard an error would leave PREPARING
    // behind and _begin would refuse later calls.
    StatusOnExit on_exit{m_status, m_status_mutex, FileTransferStatus::NOT_READY};
    OPResult r;
    try {
        r = _get_ready();
    } catch (...) {
        r = failure_of(std::current_exception());
    }
    if (r.success)
        on_exit.value = FileTransferStatus::READY;
    return r;
}

// Checks the definition before it opens a worker, so a transfer that cannot run starts no process.
// Then it opens what is needed, lists the sources and stores the list last.
OPResult FileTransferManager::_get_ready()
{
    const FileTransferType type = transfer_def.file_transfer_type();
    CloudNodePtr node;
    // The carrying worker is the one whose own files are involved. Where both ends are local or
    // S3, either end may name it, and the types differ in which end is asked first. For two
    // workers the source node carries the listing and the target gets its own client below.
    if (type == FileTransferType::LOCAL_TO_NODE)
        node = transfer_def.target_node;
    else if (type == FileTransferType::NODE_TO_LOCAL)
        node = transfer_def.src_node;
    else if (type == FileTransferType::LOCAL_TO_CLOUD)
        node = transfer_def.target_node ? transfer_def.target_node : transfer_def.src_node;
    else if (type == FileTransferType::CLOUD_TO_LOCAL)
        node = transfer_def.src_node ? transfer_def.src_node : transfer_def.target_node;
    else if (type == FileTransferType::NODE_TO_CLOUD)
        node = transfer_def.src_node; // the worker reads its own files and writes the objects
    else if (type == FileTransferType::CLOUD_TO_NODE)
        node = transfer_def.target_node;
    else if (type == FileTransferType::NODE_TO_NODE)
        node = transfer_def.src_node;
    else if (type == FileTransferType::CLOUD_TO_CLOUD)
        node = transfer_def.src_node ? transfer_def.src_node : transfer_def.target_node;
    else
        return OPResult::fail(QStringLiteral("Files are not transferred from one local folder to another"));
    if (!node)
        return OPResult::fail(QStringLiteral("No Cloud Worker to transfer the files with"));
    const bool s3_source = type == FileTransferType::CLOUD_TO_LOCAL || type == FileTransferType::CLOUD_TO_NODE ||
                           type == FileTransferType::CLOUD_TO_CLOUD;
    const bool s3_target = type == FileTransferType::LOCAL_TO_CLOUD || type == FileTransferType::NODE_TO_CLOUD ||
                           type == FileTransferType::CLOUD_TO_CLOUD;
    // S3 settings are checked per end: CLOUD_TO_CLOUD sets both flags and so needs two S3
    // connections.
    if ((s3_source && !s3_of(transfer_def.src_conn_conf)) || (s3_target && !s3_of(transfer_def.target_conn_conf)))
        return OPResult::fail(QStringLiteral("The transfer names no S3 connection"));
    if (type == FileTransferType::NODE_TO_NODE && !transfer_def.target_node)
        return OPResult::fail(QStringLiteral("No Cloud Worker to transfer the files to"));

    // An open client is used again, so a repeated get_ready only lists. If the second worker below
    // cannot be made, the first stays in m_client for the next attempt or the destructor.
    if (!m_client) {
        auto [client, worker_id, made] = api_manager_glbl().create_worker(node);
        if (!made.success)
            return made;
        m_client = client;
        m_worker_id = worker_id;
    }
    if (type == FileTransferType::NODE_TO_NODE && !m_target_client) {
        auto [client, worker_id, made] = api_manager_glbl().create_worker(transfer_def.target_node);
        if (!made.success)
            return made;
        m_target_client = client;
        m_target_worker_id = worker_id;
    }

    QList<FileStatus> files;
    if (s3_source) {
        const auto s3 = s3_of(transfer_def.src_conn_conf);
        // A path ending in a slash is taken as a folder tree, any other as one object; list_s3
        // decides.
        for (const QString &p : std::as_const(transfer_def.src_path_list))
            files.append(list_s3(m_client, *s3, p));
    } else if (type == FileTransferType::LOCAL_TO_NODE || type == FileTransferType::LOCAL_TO_CLOUD) {
        for (const QString &p : std::as_const(transfer_def.src_path_list)) {
            const QFileInfo info(p);
            if (info.isDir()) {
                // Walks all levels and takes in hidden files. Symbolic links are left out, and a
                // folder without files adds nothing, so it will not appear at the target.
                QDirIterator it(p, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
                while (it.hasNext()) {
                    const QFileInfo f(it.next());
                    files.append({f.filePath(), f.size(), false, f.lastModified()});
                }
            } else {
                // A missing file is listed; transferring it fails that file alone.
                files.append({p, info.isFile() ? info.size() : 0, false,
                              info.exists() ? std::optional<QDateTime>(info.lastModified()) : std::nullopt});
            }
        }
    } else {
        GetFileStatusRequest req;
        req.node_path_list = transfer_def.src_path_list;
        req.recursive = true;
        const APIResponsePtr resp = api_manager_glbl().get_response(m_client, req);
        if (!resp->op_result.success)
            return resp->op_result;
        const auto *status = dynamic_cast<const GetFileStatusResponse *>(resp.get());
        if (!status)
            return OPResult::fail(QStringLiteral("The Cloud Worker sent no file list"));
        for (const FileStatus &st : status->file_status_list)
            if (!st.is_folder)
                files.append(st);
    }
    // Set only after the whole listing succeeded, so a failed one does not leave half a list in
    // the handler.
    handler.source_file_status_list = files;
    return OPResult::ok(QStringLiteral("%1 files ready to transfer").arg(files.size()));
}

// Starting from COMPLETED or FAILED is allowed, so the same list can be sent again. It keeps the
// sizes and times seen by get_ready, and the skip rule compares those.
OPResult FileTransferManager::transfer()
{
    if (!_begin({FileTransferStatus::READY, FileTransferStatus::COMPLETED, FileTransferStatus::FAILED},
                FileTransferStatus::IN_PROGRESS)) {
        // Read again outside the lock, so it only chooses the wording; the refusal was already
        // decided in _begin.
        const FileTransferStatus now = m_status.load();
        return OPResult::fail(now == FileTransferStatus::IN_PROGRESS ? QStringLiteral("The transfer is busy")
                                                                     : QStringLiteral("The transfer is not ready"));
    }
    StatusOnExit on_exit{m_status, m_status_mutex, FileTransferStatus::FAILED};
    OPResult r;
    try {
        r = _transfer();
    } catch (...) {
        r = failure_of(std::current_exception());
    }
    if (r.success)
        on_exit.value = FileTransferStatus::COMPLETED;
    return r;
}

// Works in three passes: target paths for all sources, then a look at what the targets hold, then
// the files one by one. A failed result is kept per file and the loop goes on.
OPResult FileTransferManager::_transfer()
{
    if (!m_client)
        return OPResult::fail(QStringLiteral("The transfer is not ready"));
    const FileTransferType type = transfer_def.file_transfer_type();
    const bool upload = type == FileTransferType::LOCAL_TO_NODE;
    const bool s3 = type == FileTransferType::LOCAL_TO_CLOUD || type == FileTransferType::CLOUD_TO_LOCAL;
    // Between a Cloud Worker's own files and S3 the worker moves each object itself.
    const bool worker_s3 = type == FileTransferType::NODE_TO_CLOUD || type == FileTransferType::CLOUD_TO_NODE;
    const bool two_workers = type == FileTransferType::NODE_TO_NODE;
    const bool two_s3 = type == FileTransferType::CLOUD_TO_CLOUD;
    if (two_workers && !m_target_client)
        return OPResult::fail(QStringLiteral("The transfer is not ready"));
    // Emptied so that a repeated run does not add its results to those of the last one.
    handler.target_file_status_list.clear();

    struct Job {
        FileStatus source;
        QString target;
        QString error;
    };
    QList<Job> jobs;
    for (const FileStatus &st : std::as_const(handler.source_file_status_list)) {
        Job job{st, {}, {}};
        // A refused name is caught here, so it costs that one file and not the whole run. The job
        // stays in the list and is reported in its place.
        try {
            job.target = target_path_of(st.file_path);
        } catch (const VMRError &e) {
            job.error = e.message();
        }
        jobs.append(job);
    }

    // What the target holds already, for the skip-unchanged rule.
    QHash<QString, FileStatus> existing;
    const bool s3_target = type == FileTransferType::LOCAL_TO_CLOUD || type == FileTransferType::NODE_TO_CLOUD ||
                           two_s3;
    const bool node_target = upload || two_workers || type == FileTransferType::CLOUD_TO_NODE;
    if (transfer_def.skip_if_not_changed && s3_target) {
        // Each folder of the targets is listed once; one that cannot be listed skips nothing.
        const auto conf = s3_of(transfer_def.target_conn_conf);
        // A set, so a thousand targets in one folder ask for one listing.
        QSet<QString> folders;
        for (const Job &j : std::as_const(jobs))
            if (j.error.isEmpty())
                folders.insert(s3_parent(j.target));
        for (const QString &folder : std::as_const(folders)) {
            try {
                for (const FileStatus &st : list_s3_level(m_client, *conf, folder))
                    existing.insert(st.file_path, st);
            } catch (const VMRError &) {
            }
        }
    } else if (transfer_def.skip_if_not_changed) {
        if (node_target) {
            // The targets are asked about in one request. If it fails, existing stays empty and
            // nothing is skipped.
            GetFileStatusRequest req;
            for (const Job &j : std::as_const(jobs))
                if (j.error.isEmpty())
                    req.node_path_list.append(j.target);
            const APIResponsePtr resp = api_manager_glbl().get_response(two_workers ? m_target_client : m_client, req);
            if (const auto *s = dynamic_cast<const GetFileStatusResponse *>(resp.get()); s && resp->op_result.success)
                for (const FileStatus &st : s->file_status_list)
                    existing.insert(QDir::cleanPath(st.file_path), st);
        } else {
            for (const Job &j : std::as_const(jobs)) {
                const QFileInfo have(j.target);
                if (have.isFile())
                    existing.insert(QDir::cleanPath(j.target), {j.target, have.size(), false, have.lastModified()});
            }
        }
    }

    QStringList failed;
    int moved = 0;
    for (Job &job : jobs) {
        qint64 reported = 0;
        OPResult r;
        // A file is skipped when the sizes match, both times are known and the target is not older
        // than the source. For an S3 target the source time is cut first: a source of 10:00:05.700
        // against an object of 10:00:05 compares equal and is skipped, while uncut it would be
        // sent again.
        if (!job.error.isEmpty()) {
            r = OPResult::fail(job.error);
        } else if (const FileStatus *have = find_existing(existing, job.target);
                   have && have->file_size == job.source.file_size && have->last_modified &&
                   job.source.last_modified && *have->last_modified >= to_seconds_if(s3_target, *job.source.last_modified)) {
            // A skipped file is reported in full, so skipping does not leave the progress total
            // short.
            if (m_progress && job.source.file_size > 0)
                m_progress(job.source.file_path, job.source.file_size);
            // Listed as not transferred, yet it is no failure and is not counted in moved.
            handler.target_file_status_list.append({job.target, false, QStringLiteral("Not changed")});
            continue;
        } else if (two_workers) {
            r = _node_to_node_file(job.source.file_path, job.target,
                                   increments_of(job.source.file_path, m_progress, reported));
        } else if (two_s3) {
            // The call takes no progress function, so the whole size is reported once after
            // success.
            r = _cloud_to_cloud_file(job.source.file_path, job.target);
            if (r.success && m_progress && job.source.file_size > 0)
                m_progress(job.source.file_path, job.source.file_size);
        } else if (worker_s3) {
            const bool to_s3 = type == FileTransferType::NODE_TO_CLOUD;
            S3FileTransferRequest req;
            // The connection and tree_key belong to the S3 end, node_path to the worker's end,
            // whichever of them is the source.
            req.conn_conf = s3_of(to_s3 ? transfer_def.target_conn_conf : transfer_def.src_conn_conf)->to_worker_dict();
            req.node_path = to_s3 ? job.source.file_path : job.target;
            req.tree_key = to_s3 ? job.target : job.source.file_path;
            req.to_s3 = to_s3;
            r = api_manager_glbl().get_op_result(m_client, req);
            if (r.success && m_progress && job.source.file_size > 0)
                m_progress(job.source.file_path, job.source.file_size); // one report: the worker moves it whole
        } else if (s3) {
            r = _s3_file(job.source.file_path, job.target, type == FileTransferType::LOCAL_TO_CLOUD,
                         increments_of(job.source.file_path, m_progress, reported));
        } else if (upload) {
            r = api_manager_glbl().upload_file(job.source.file_path, job.target, m_client,
                                               increments_of(job.source.file_path, m_progress, reported));
        } else {
            const QFileInfo target(job.target);
            // mkpath also succeeds when the folder exists already.
            if (!QDir().mkpath(target.absolutePath()))
                r = OPResult::fail(QStringLiteral("Cannot write %1").arg(job.target));
            else
                r = api_manager_glbl().download_file(job.source.file_path, job.target, m_client,
                                                     increments_of(job.source.file_path, m_progress, reported));
        }
        handler.target_file_status_list.append({job.target, r.success, r.success ? QString() : r.msg.value_or(QString())});
        if (r.success)
            ++moved;
        else
            failed.append(job.source.file_path + QStringLiteral(": ") + r.msg.value_or(QString()));
    }
    // One failed file makes the whole result a failure and the status FAILED, though others may
    // have been moved. With 2 of 10 jobs failed, the message says 2 of 10 and the detail has one
    // entry per failed file.
    if (!failed.isEmpty()) {
        OPResult r;
        r.set_error(QStringLiteral("Could not transfer %1 of %2 files").arg(failed.size()).arg(jobs.size()),
                    failed.join(QLatin1Char('\n')));
        return r;
    }
    // Skipped files are not in this number: 10 jobs with 3 unchanged give 7.
    return OPResult::ok(QStringLiteral("Transferred %1 files").arg(moved));
}

// Two legs with a file on the worker between them. Progress covers the leg between local disk and
// worker; the S3 leg reports nothing.
OPResult FileTransferManager::_s3_file(const QString &source, const QString &target, bool to_s3,
                                       const TransferProgress &progress)
{
    // Through a file of the worker's own, removed afterwards: the worker's S3 client moves it.
    const QString home = m_client->node && !m_client->node->home_path.isEmpty() ? m_client->node->home_path
                                                                                : QString();
    // A new UUID for each file keeps transfers apart that run at the same time, and lets the
    // clean-up delete the whole folder without touching another one's.
    const QString folder = CoreDef::TRANSFERS_FOLDER_IN_NODE + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::Id128);
    const QString tmp_dir = home.isEmpty() ? folder : home + QLatin1Char('/') + folder;
    const QString tmp = tmp_dir + QLatin1Char('/') + QFileInfo(target).fileName();
    const auto conf = s3_of(to_s3 ? transfer_def.target_conn_conf : transfer_def.src_conn_conf);
    S3FileTransferRequest req;
    req.conn_conf = conf->to_worker_dict();
    req.node_path = tmp;
    req.tree_key = to_s3 ? target : source;
    req.to_s3 = to_s3;
    OPResult r;
    // The second leg starts only if the first succeeded, as it reads the file the first one wrote.
    if (to_s3) {
        r = api_manager_glbl().upload_file(source, tmp, m_client, progress);
        if (r.success)
            r = api_manager_glbl().get_op_result(m_client, req);
    } else {
        r = api_manager_glbl().get_op_result(m_client, req);
        // The local folder is made only once the object has reached the worker, so a failed read
        // from S3 creates no empty folder.
        if (r.success) {
            if (QDir().mkpath(QFileInfo(target).absolutePath()))
                r = api_manager_glbl().download_file(tmp, target, m_client, progress);
            else
                r = OPResult::fail(QStringLiteral("Cannot write %1").arg(target));
        }
    }
    // Reached after success and after a failed result alike. Its own result is dropped, so a
    // failed clean-up does not turn a finished transfer into an error.
    DeleteKeysRequest clean;
    clean.keys = {tmp_dir};
    clean.delete_sub_keys = true;
    api_manager_glbl().get_op_result(m_client, clean);
    return r;
}

OPResult FileTransferManager::_node_to_node_file(const QString &source, const QString &target,
                                                 const std::function<void(qint64, qint64)> &progress)
{
    // Progress counts the second leg, the bytes the target has.
    QTemporaryDir staging(process_temp_dir() + QStringLiteral("/transfer-XXXXXX"));
    if (!staging.isValid())
        return OPResult::fail(QStringLiteral("Cannot make a private folder for the transfer: ") + staging.errorString());
    const QString local = staging.filePath(QStringLiteral("file"));
    // The empty progress function keeps the first leg silent; counting both would report each byte
    // twice.
    OPResult r = api_manager_glbl().download_file(source, local, m_client, {});
    if (r.success)
        r = api_manager_glbl().upload_file(local, target, m_target_client, progress);
    return r;
}

// Needs room for the object on the worker's disk, since it lies there between the two requests.
// Each request carries its own connection, so the source and the target may be different S3
// accounts.
OPResult FileTransferManager::_cloud_to_cloud_file(const QString &source, const QString &target)
{
    const QString home = m_client->node && !m_client->node->home_path.isEmpty() ? m_client->node->home_path
                                                                                : QString();
    const QString folder = CoreDef::TRANSFERS_FOLDER_IN_NODE + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::Id128);
    const QString tmp_dir = home.isEmpty() ? folder : home + QLatin1Char('/') + folder;
    const QString tmp = tmp_dir + QLatin1Char('/') + QFileInfo(target).fileName();
    S3FileTransferRequest in;
    in.conn_conf = s3_of(transfer_def.src_conn_conf)->to_worker_dict();
    in.node_path = tmp;
    in.tree_key = source;
    in.to_s3 = false;
    OPResult r = api_manager_glbl().get_op_result(m_client, in);
    // The write starts only after the read succeeded; otherwise r keeps the first error.
    if (r.success) {
        S3FileTransferRequest out;
        out.conn_conf = s3_of(transfer_def.target_conn_conf)->to_worker_dict();
        out.node_path = tmp;
        out.tree_key = target;
        out.to_s3 = true;
        r = api_manager_glbl().get_op_result(m_client, out);
    }
    // Removes the folder made for this object, with the file in it; r still tells how the copy
    // went.
    DeleteKeysRequest clean;
    clean.keys = {tmp_dir};
    clean.delete_sub_keys = true;
    api_manager_glbl().get_op_result(m_client, clean);
    return r;
}

} // namespace velmoracore
