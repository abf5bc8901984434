#include "worker/worker_service.h"
#include "core/base/atomic_file.h"
#include "worker/worker_answers.h"
#include "worker/s3_storage.h"

#include "core/base/core_def.h"
#include "core/base/vmr_error.h"
#include "core/os/local_file.h"
#include "core/cloud/api/storage_listing.h"
#include "core/conn/vmr_conn.h"
#include "core/data/io/csv_writer.h"
#include "core/data/file_read_stats.h"
#include "core/data/io/file_reader.h"

#include <QDir>
#include <QDateTime>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>
#include <QMutexLocker>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <sys/stat.h>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

namespace velmora::worker {

using namespace velmoracore;

namespace {
constexpr qint64 MAX_CHUNK = 16 * 1024 * 1024;
constexpr int MAX_LISTING = 1000;

QString part_path(const QString &target, const QString &transfer_id)
{
    const QFileInfo fi(target);
    return fi.absolutePath() + QStringLiteral("/.") + fi.fileName() + QStringLiteral(".vmrpart-") + transfer_id;
}

} // namespace

std::shared_ptr<APIResponse> WorkerService::preview(const PreviewRequest &r, const StopToken &stop)
{
    const ConnConfPtr asked = ConnConfFactory::from_dict(r.conn_conf);
    if (const auto rel = std::dynamic_pointer_cast<RelationalConnConf>(asked))
        return sql_preview(*rel, r.preview_rows);
    if (const auto s3 = std::dynamic_pointer_cast<S3ConnConf>(asked))
        return s3_preview(*s3, r, stop);
    // Other extension kinds (search engines, DynamoDB) have no driver on this worker.
    if (is_relational(asked->conn_type) || is_extension(asked->conn_type))
        return failed<PreviewResponse>(CoreDef::NO_SUCH_MODULE_ERROR + QStringLiteral("no driver for %1 is installed on this Cloud Worker")
                                                                          .arg(VMRConnNames::get_name(asked->conn_type)));
    const ConnConfPtr conf = to_local(asked);
    const QString path = std::static_pointer_cast<LocalFileConnConf>(conf)->file_path;
    const QFileInfo fi(path);
    if (fi.isDir()) {
        // A folder is shown as its entries (folders first, each marked with a slash), never
        // as a file that is not there.
        auto resp = std::make_shared<PreviewResponse>();
        QFileInfoList entries = QDir(path).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                                                         QDir::DirsFirst | QDir::Name | QDir::IgnoreCase);
        // A file being written (or one a stop cut short) is not a file of the folder yet.
        entries.removeIf([](const QFileInfo &e) { return AtomicFile::is_temp_name(e.fileName()); });
        constexpr int shown = 1000;
        QStringList lines;
        for (int i = 0; i < entries.size() && i < shown; ++i)
            lines << entries[i].fileName() + (entries[i].isDir() ? QStringLiteral("/") : QString());
        if (entries.size() > shown)
            lines << QStringLiteral("... and %1 more").arg(entries.size() - shown);
        resp->preview_text = lines.join(QLatin1Char('\n'));
        resp->op_result.set_success();
        return resp;
    }
    // A pipe or a device is said to be one: its read could wait for ever.
    if (const QString why = LocalFile::refusal_to_read(path); !why.isEmpty())
        return failed<PreviewResponse>(why);
    if (!fi.isFile())
        return failed<PreviewResponse>(QStringLiteral("File not found: ") + fi.fileName());
    auto resp = std::make_shared<PreviewResponse>();
    // The same bounded read as a local preview: files within its bound are counted, larger
    // ones estimated (and said to be).
    const qint64 rows_wanted = std::max<qint64>(r.preview_rows, 0);
    FileReadStats st = LocalFile::get_file_read_stats(path, std::max<qint64>(rows_wanted, FileReadStats::PREVIEW_ROWS),
                                                      std::static_pointer_cast<LocalFileConnConf>(conf)->sheet_name,
                                                      LocalFile::EXACT_COUNT_BYTES, stop);
    if (st.preview_df) {
        const DataFrame rows = st.preview_df->num_rows() > rows_wanted ? st.preview_df->head(rows_wanted) : *st.preview_df;
        resp->csv_str = QString::fromUtf8(to_csv_bytes(rows));
        SelectionStats stats;
        stats.sample_rows = rows.num_rows();
        stats.total_rows = st.estimated_rows;
        stats.total_rows_estimated = st.rows_estimated;
        stats.total_size_in_bytes = st.file_size;
        resp->selection_stats = stats;
    } else {
        resp->preview_text = st.preview_text;
    }
    resp->op_result.set_success();
    // What the read noticed goes with the rows, as a local preview tells it.
    resp->op_result.warnings = st.warnings;
    return resp;
}

namespace {
// The S3 configuration a storage request names, or null for the worker's own files.
std::shared_ptr<S3ConnConf> s3_conf_of(const QVariantMap &conn_conf)
{
    if (conn_conf.isEmpty())
        return nullptr;
    try {
        return std::dynamic_pointer_cast<S3ConnConf>(ConnConfFactory::from_dict(conn_conf));
    } catch (const ValueError &) {
        return nullptr; // a configuration of no known kind: the worker's own files
    }
}
} // namespace

namespace {
// The entries of a folder as bytes, sorted as the local listing sorts them (byte order, which
// is code-point order for UTF-8 names); 0, or the error that stopped the read.
int read_entry_names(const QString &dir, std::vector<QByteArray> &names)
{
    DIR *d = ::opendir(QFile::encodeName(dir).constData());
    if (!d)
        return errno;
    int err = 0;
    for (;;) {
        errno = 0;
        const struct dirent *e = ::readdir(d);
        if (!e) {
            err = errno;
            break;
        }
        const char *n = e->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)))
            continue;
        names.emplace_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return err;
}

template <class Listings>
void drop_stale(Listings &listings, qint64 now)
{
    // Listings nobody finished are dropped after two minutes without a page.
    for (auto it = listings.begin(); it != listings.end();)
        it = now - it->second.used_msecs > 120000 ? listings.erase(it) : std::next(it);
}

template <class Listing>
void mark_sent(Listing &l, qsizetype start, qsizetype end)
{
    for (qsizetype i = start; i < end; ++i) {
        if (!l.sent[std::size_t(i)]) {
            l.sent[std::size_t(i)] = true;
            ++l.sent_count;
        }
    }
}
} // namespace

std::shared_ptr<APIResponse> WorkerService::list_storage(const GetObjectStorageMetaRequest &r)
{
    if (const auto s3 = s3_conf_of(r.conn_conf)) {
        auto resp = S3Storage(*s3).list(r.prefix, std::clamp(r.max_size, 1, MAX_LISTING), r.starting_token);
        resp->element_uuid = r.element_uuid;
        return resp;
    }
    const QString dir = m_paths.resolve(r.prefix);
    if (!QFileInfo(dir).isDir())
        return failed<GetObjectStorageMetaResponse>(QStringLiteral("Folder not found: ") + r.prefix);
    const int max_size = std::clamp(r.max_size, 1, MAX_LISTING);
    const bool packed = r.meta_form == storage_listing::PACKED_FORM;
    const bool by_index = r.listing_id && r.starting_index;
    const bool continued = !by_index && r.starting_token && !r.starting_token->isEmpty();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    std::shared_ptr<const std::vector<QByteArray>> names;
    {
        QMutexLocker lock(&m_listings_mutex);
        drop_stale(m_listings, now);
        drop_stale(m_indexed_listings, now);
        if (by_index) {
            const auto it = m_indexed_listings.find(*r.listing_id);
            if (it == m_indexed_listings.end() || it->second.dir != dir) {
                auto resp = failed<GetObjectStorageMetaResponse>(
                    QStringLiteral("The Cloud Worker no longer holds the listing of %1; continue after the last entry received").arg(r.prefix));
                resp->listing_expired = true;
                resp->element_uuid = r.element_uuid;
                return resp;
            }
            names = it->second.names;
        } else if (continued) {
            if (const auto it = m_listings.find(dir); it != m_listings.end())
                names = it->second.names;
        }
    }
    if (!names) {
        auto read = std::make_shared<std::vector<QByteArray>>();
        if (const int err = read_entry_names(dir, *read); err != 0)
            return failed<GetObjectStorageMetaResponse>(
                QStringLiteral("Cannot read the folder %1: %2").arg(r.prefix, QString::fromLocal8Bit(std::strerror(err))));
        names = std::move(read);
    }
    const qsizetype n = qsizetype(names->size());
    qsizetype start = 0;
    if (by_index) {
        if (*r.starting_index < 0 || *r.starting_index > n)
            return failed<GetObjectStorageMetaResponse>(QStringLiteral("No page of %1 starts at entry %2").arg(r.prefix).arg(*r.starting_index));
        start = qsizetype(*r.starting_index);
    } else if (continued) {
        // The token is the name of the last entry sent: the next page starts after it.
        start = std::upper_bound(names->cbegin(), names->cend(), QFile::encodeName(*r.starting_token)) - names->cbegin();
    }
    const qsizetype end = std::min<qsizetype>(n, start + max_size);
    auto resp = std::make_shared<GetObjectStorageMetaResponse>();
    resp->element_uuid = r.element_uuid;
    const QString at = dir.endsWith(QLatin1Char('/')) ? dir : dir + QLatin1Char('/');
    // One stat per entry, relative to the folder (a link as what it leads to, a broken one as itself).
    const int dfd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    auto stat_entry = [&](const QByteArray &name, struct stat &st) {
        if (dfd >= 0)
            return ::fstatat(dfd, name.constData(), &st, 0) == 0 || ::fstatat(dfd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        const QByteArray full = QFile::encodeName(at) + name;
        return ::stat(full.constData(), &st) == 0 || ::lstat(full.constData(), &st) == 0;
    };
    const auto mtime_msecs = [](const struct stat &st) { return qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000; };
    if (packed) {
        storage_listing::PackedPageWriter page(dir, at, end - start);
        for (qsizetype i = start; i < end; ++i) {
            const QByteArray &name = (*names)[std::size_t(i)];
            struct stat st {};
            if (stat_entry(name, st)) {
                const bool folder = S_ISDIR(st.st_mode);
                page.add(QFile::decodeName(name), folder, folder ? std::nullopt : std::optional<qint64>(st.st_size), mtime_msecs(st));
            } else {
                page.add(QFile::decodeName(name), false, std::nullopt, std::nullopt);
            }
        }
        resp->binary = page.finish();
        resp->meta_form = storage_listing::PACKED_FORM;
    } else {
        resp->meta_list.reserve(end - start);
        for (qsizetype i = start; i < end; ++i) {
            ObjectStorageMeta m;
            m.name = QFile::decodeName((*names)[std::size_t(i)]);
            m.key = at + m.name;
            m.prefix = dir;
            struct stat st {};
            if (stat_entry((*names)[std::size_t(i)], st)) {
                m.is_folder = S_ISDIR(st.st_mode);
                if (!m.is_folder)
                    m.size = qint64(st.st_size);
                m.last_modified = QDateTime::fromMSecsSinceEpoch(mtime_msecs(st), Qt::UTC);
            }
            resp->meta_list.append(std::move(m));
        }
    }
    if (dfd >= 0)
        ::close(dfd);
    const bool truncated = end < n;
    if (truncated) {
        resp->is_truncated = true;
        resp->next_token = QFile::decodeName((*names)[std::size_t(end - 1)]);
    }
    bool let_go = false;
    {
        QMutexLocker lock(&m_listings_mutex);
        if (by_index) {
            if (const auto it = m_indexed_listings.find(*r.listing_id); it != m_indexed_listings.end()) {
                mark_sent(it->second, start, end);
                it->second.used_msecs = now;
                if (it->second.sent_count == n) {
                    m_indexed_listings.erase(it);
                    let_go = true;
                }
            }
            resp->listing_id = r.listing_id;
            resp->total_entries = n;
        } else if (packed && !continued && truncated) {
            // A client that reads the packed form asks for the other pages by index, several at
            // once: the level is held under an id of its own until every entry was sent.
            if (m_indexed_listings.size() >= MAX_INDEXED_LISTINGS) {
                const auto oldest = std::min_element(m_indexed_listings.begin(), m_indexed_listings.end(), [](const auto &a, const auto &b) {
                    return a.second.used_msecs < b.second.used_msecs;
                });
                m_indexed_listings.erase(oldest);
            }
            const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
            Listing &l = m_indexed_listings[id];
            l.dir = dir;
            l.names = names;
            l.used_msecs = now;
            l.sent.assign(std::size_t(n), false);
            mark_sent(l, start, end);
            resp->listing_id = id;
            resp->total_entries = n;
        } else if (truncated) {
            m_listings[dir] = Listing{dir, names, now, {}, 0};
        } else {
            let_go = m_listings.erase(dir) > 0;
        }
    }
    // The names of a large level were made on a pool thread: its allocator keeps them for
    // that thread unless asked to give them back.
    names.reset();
    if (let_go && n >= 10000)
        ::malloc_trim(0);
    resp->op_result.set_success();
    return resp;
}

std::shared_ptr<APIResponse> WorkerService::create_folder(const CreateFolderRequest &r)
{
    if (const auto s3 = s3_conf_of(r.conn_conf)) {
        const OPResult result = S3Storage(*s3).create_folder(r.full_path);
        if (!result.success)
            return failed<OPResultResponse>(result.msg.value_or(QStringLiteral("Could not create the folder")));
        return ok(QStringLiteral("Folder created"));
    }
    const QString path = m_paths.resolve(r.full_path);
    if (QFileInfo(path).isFile())
        return failed<OPResultResponse>(QStringLiteral("A file of that name exists: ") + r.full_path);
    try {
        make_folder(path);
    } catch (const VMRError &e) {
        return failed<OPResultResponse>(QStringLiteral("Cannot create the folder ") + r.full_path, e.message());
    }
    return ok(QStringLiteral("Folder created"));
}

std::shared_ptr<APIResponse> WorkerService::delete_keys(const DeleteKeysRequest &r)
{
    if (s3_conf_of(r.conn_conf))
        return failed<OPResultResponse>(QStringLiteral("Deleting S3 keys is not available"));
    QStringList resolved;
    for (const QString &key : r.keys) {
        if (m_paths.is_home(m_paths.resolve(key)))
            return failed<OPResultResponse>(QStringLiteral("The home folder cannot be deleted"));
        resolved << m_paths.resolve_to_change(key);
    }
    for (const QString &path : resolved) {
        const QFileInfo fi(path);
        if (fi.isSymLink() || fi.isFile()) {
            if (!QFile::remove(path))
                return failed<OPResultResponse>(QStringLiteral("Cannot delete ") + fi.fileName());
        } else if (fi.isDir()) {
            const bool done = r.delete_sub_keys ? QDir(path).removeRecursively() : QDir().rmdir(path);
            if (!done)
                return failed<OPResultResponse>(r.delete_sub_keys ? QStringLiteral("Cannot delete the folder ") + fi.fileName()
                                                                  : QStringLiteral("The folder %1 is not empty").arg(fi.fileName()));
        } else {
            return failed<OPResultResponse>(QStringLiteral("Not found: ") + fi.fileName());
        }
    }
    drop_staging_folder_if_empty(resolved);
    return ok(QStringLiteral("Deleted %1 items").arg(resolved.size()));
}

std::shared_ptr<APIResponse> WorkerService::file_status(const GetFileStatusRequest &r)
{
    auto resp = std::make_shared<GetFileStatusResponse>();
    auto add = [&](const QFileInfo &fi) {
        FileStatus st;
        st.file_path = fi.absoluteFilePath();
        st.is_folder = fi.isDir();
        st.file_size = fi.isDir() ? 0 : fi.size();
        st.last_modified = fi.lastModified();
        resp->file_status_list.append(st);
    };
    for (const QString &p : r.node_path_list) {
        const QString path = m_paths.resolve(p);
        const QFileInfo fi(path);
        if (!fi.exists())
            continue;
        if (fi.isFile()) {
            add(fi);
            continue;
        }
        QDirIterator it(path, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                        r.recursive ? QDirIterator::Subdirectories : QDirIterator::NoIteratorFlags);
        while (it.hasNext()) {
            it.next();
            if (AtomicFile::is_temp_name(it.fileName()))
                continue; // being written, or left by a write cut short
            // A link that leads out of home is not reported.
            try {
                m_paths.resolve(it.filePath());
            } catch (const ValueError &) {
                continue;
            }
            add(it.fileInfo());
        }
    }
    resp->op_result.set_success();
    return resp;
}

namespace {
bool is_safe_transfer_id(const QString &id)
{
    static const QRegularExpression safe_id(QStringLiteral("^[A-Za-z0-9-]{1,64}$"));
    return safe_id.match(id).hasMatch();
}
} // namespace

void WorkerService::abandon_transfer(const QString &node_path, const QString &transfer_id, qint64 client)
{
    if (!is_safe_transfer_id(transfer_id))
        return;
    QString target;
    try {
        target = m_paths.resolve(node_path);
    } catch (const VMRError &) {
        return; // refused when its chunks came; no part file was made
    }
    std::shared_ptr<RecordedPart> record; // dropped once the part file is gone
    {
        QMutexLocker lock(&m_transfers_mutex);
        const auto it = m_transfer_decls.find(transfer_id);
        // Another connection's upload under that id, whose chunks this one only tried: it goes on.
        if (it != m_transfer_decls.end() && it->second.owner != client)
            return;
        m_abandoned_transfers.insert(transfer_id);
        if (it != m_transfer_decls.end()) {
            record = std::move(it->second.record);
            m_transfer_decls.erase(it);
        }
    }
    if (QFile::remove(part_path(target, transfer_id)))
        log(QStringLiteral("the transfer of %1 was given up: its connection closed before the last chunk").arg(node_path));
}

void WorkerService::end_transfer(const QString &transfer_id, const QString &part)
{
    std::shared_ptr<RecordedPart> record; // dropped once the part file is gone
    {
        QMutexLocker lock(&m_transfers_mutex);
        m_abandoned_transfers.insert(transfer_id);
        if (const auto it = m_transfer_decls.find(transfer_id); it != m_transfer_decls.end()) {
            record = std::move(it->second.record);
            m_transfer_decls.erase(it);
        }
    }
    QFile::remove(part);
}

namespace {
// Copies a spooled body into the part file at its place, within the system (no copy in memory).
bool copy_body(const WorkerService::BodyFile &body, int to, qint64 at)
{
    loff_t in = loff_t(body.from), out = loff_t(at);
    qint64 left = body.size;
    while (left > 0) {
        const ssize_t n = ::copy_file_range(body.fd, &in, to, &out, size_t(left), 0);
        if (n <= 0) {
            // A system that cannot copy between these files: through a small buffer.
            char buf[256 * 1024];
            const ssize_t r = ::pread(body.fd, buf, size_t(std::min<qint64>(left, sizeof buf)), off_t(in));
            if (r <= 0 || ::pwrite(to, buf, size_t(r), off_t(out)) != r)
                return false;
            in += r;
            out += r;
            left -= r;
            continue;
        }
        left -= n;
    }
    return true;
}
} // namespace

namespace {
// Whether [from, to) overlaps a range of received; if not, it is added to them, merged.
bool overlaps_or_adds(std::map<qint64, qint64> &received, qint64 from, qint64 to)
{
    if (to <= from)
        return false;
    auto next = received.lower_bound(from);
    if (next != received.end() && next->first < to)
        return true;
    if (next != received.begin() && std::prev(next)->second > from)
        return true;
    // Joined to its neighbours where they touch.
    qint64 start = from, end = to;
    if (next != received.begin() && std::prev(next)->second == from) {
        start = std::prev(next)->first;
        received.erase(std::prev(next));
    }
    if (next != received.end() && next->first == to) {
        end = next->second;
        received.erase(next);
    }
    received[start] = end;
    return false;
}
} // namespace

std::shared_ptr<APIResponse> WorkerService::receive_chunk(const SendFileChunkRequest &r, const QByteArray &bytes, const BodyFile *body,
                                                          qint64 client)
{
    const qint64 nbytes = body ? body->size : bytes.size();
    if (!is_safe_transfer_id(r.transfer_id))
        return failed<OPResultResponse>(QStringLiteral("Invalid transfer id"));
    const auto abandoned = [&] {
        QMutexLocker lock(&m_transfers_mutex);
        return m_abandoned_transfers.count(r.transfer_id) > 0;
    };
    const QString abandoned_text = QStringLiteral("The transfer of %1 was broken off; send the file again").arg(r.node_path);
    if (abandoned())
        return failed<OPResultResponse>(abandoned_text);
    // A transfer id is one upload's while it lasts: a chunk of another connection or a first
    // chunk again is another upload's, refused without ending the one under way (whose client
    // is then told "File received" for the bytes it sent).
    const auto in_use = [&] {
        return failed<OPResultResponse>(QStringLiteral("The transfer id %1 is in use by an upload under way; nothing of this "
                                                       "chunk of %2 was written: send the file with a transfer id of its own")
                                            .arg(r.transfer_id, r.node_path));
    };
    {
        QMutexLocker lock(&m_transfers_mutex);
        if (const auto it = m_transfer_decls.find(r.transfer_id);
            it != m_transfer_decls.end() && (it->second.owner != client || r.offset == 0))
            return in_use();
    }
    const QString target = m_paths.resolve_to_change(r.node_path);
    if (QFileInfo(target).isDir())
        return failed<OPResultResponse>(QStringLiteral("A folder of that name exists: ") + r.node_path);
    const QString part = part_path(target, r.transfer_id);
    // A chunk past the declared size would grow the file beyond what was checked below.
    if (r.total_size < 0 || r.offset < 0 || r.offset > r.total_size - nbytes) {
        end_transfer(r.transfer_id, part);
        return failed<OPResultResponse>(QStringLiteral("The transfer of %1 sends bytes past its declared size of %2 bytes")
                                            .arg(r.node_path).arg(r.total_size));
    }
    // The first chunk declares the file and its size, checked against the free space left by
    // the other transfers under way; every later chunk must declare the same.
    QString refusal, declared_part = part;
    {
        QMutexLocker lock(&m_transfers_mutex);
        const auto it = m_transfer_decls.find(r.transfer_id);
        // Bytes it already received are another upload's under the same id, refused as above.
        if (it != m_transfer_decls.end() && overlaps_or_adds(it->second.received, r.offset, r.offset + nbytes))
            return in_use();
        if (it != m_transfer_decls.end() && it->second.target != target) {
            refusal = QStringLiteral("A chunk of the transfer of %1 names another file; the transfer was ended").arg(r.node_path);
            declared_part = part_path(it->second.target, r.transfer_id);
        }
        else if (it != m_transfer_decls.end() && it->second.total_size != r.total_size)
            refusal = QStringLiteral("A chunk of the transfer of %1 declares %2 bytes where its first chunk declared %3; "
                                     "the transfer was ended")
                          .arg(r.node_path).arg(r.total_size).arg(it->second.total_size);
        else if (it == m_transfer_decls.end() && r.offset > 0)
            refusal = QStringLiteral("The transfer of %1 lost a chunk; send the file again").arg(r.node_path);
        else if (it == m_transfer_decls.end()) {
            qint64 promised = 0;
            for (const auto &[id, other] : m_transfer_decls)
                promised += std::max<qint64>(0, other.total_size - other.written);
            const QStorageInfo disk(m_paths.home());
            const qint64 room = disk.isValid() ? disk.bytesAvailable() - promised : r.total_size;
            if (r.total_size > room)
                return failed<OPResultResponse>(QStringLiteral("%1 (%2 bytes) does not fit in the Cloud Worker's home folder: "
                                                               "%3 (%4 bytes free)")
                                                    .arg(r.node_path).arg(r.total_size)
                                                    .arg(QString::fromLocal8Bit(std::strerror(ENOSPC))).arg(std::max<qint64>(room, 0)));
            TransferDecl &made = m_transfer_decls[r.transfer_id];
            made = {target, r.total_size, 0, client};
            overlaps_or_adds(made.received, r.offset, r.offset + nbytes);
        }
        if (refusal.isEmpty())
            m_transfer_decls[r.transfer_id].written += nbytes;
    }
    if (!refusal.isEmpty()) {
        end_transfer(r.transfer_id, declared_part);
        return failed<OPResultResponse>(refusal);
    }
    // The last chunk ends the transfer, whatever comes of it.
    const auto forget = qScopeGuard([&] {
        if (!r.is_last)
            return;
        QMutexLocker lock(&m_transfers_mutex);
        m_transfer_decls.erase(r.transfer_id);
    });
    {
        QMutexLocker held(&m_staging_mutex);
        make_folder(QFileInfo(target).absolutePath());
    }
    QFile f(part);
    if (r.offset == 0) {
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            const QString why = f.errorString();
            end_transfer(r.transfer_id, part);
            return failed<OPResultResponse>(QStringLiteral("Cannot write %1: %2").arg(r.node_path, why));
        }
        // Recorded while the transfer lasts, so that a worker killed between two chunks leaves
        // nothing past its next start.
        std::shared_ptr<RecordedPart> record = RecordedPart::hold(part);
        QMutexLocker lock(&m_transfers_mutex);
        if (const auto it = m_transfer_decls.find(r.transfer_id); it != m_transfer_decls.end() && !it->second.record)
            it->second.record = std::move(record);
    } else {
        // Chunks after the first may come in any order; each is written at its place.
        if (!QFileInfo::exists(part) || !f.open(QIODevice::ReadWrite) || !f.seek(r.offset)) {
            f.close();
            end_transfer(r.transfer_id, part);
            return failed<OPResultResponse>(QStringLiteral("The transfer of %1 lost a chunk; send the file again").arg(r.node_path));
        }
    }
    const bool wrote = body ? f.flush() && copy_body(*body, f.handle(), r.offset) : f.write(bytes) == bytes.size() && f.flush();
    if (!wrote) {
        const QString why = f.errorString();
        f.close();
        end_transfer(r.transfer_id, part);
        return failed<OPResultResponse>(QStringLiteral("Cannot write %1: %2").arg(r.node_path, why));
    }
#ifdef __linux__
    // Handed to the disk now, so the sync of the last chunk waits for little more than itself;
    // a failure shows in that sync.
    if (nbytes > 0)
        ::sync_file_range(f.handle(), off_t(r.offset), off_t(nbytes), SYNC_FILE_RANGE_WRITE);
#endif
    f.close();
    // A chunk that was on its way when its connection closed leaves no part file behind.
    if (abandoned()) {
        QFile::remove(part);
        return failed<OPResultResponse>(abandoned_text);
    }
    if (!r.is_last)
        return ok();
    // On disk before it replaces the earlier file, as every other write of the worker.
    if (const int fd = ::open(QFile::encodeName(part).constData(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        const bool synced = ::fsync(fd) == 0;
        const int err = errno;
        ::close(fd);
        if (!synced) {
            QFile::remove(part);
            return failed<OPResultResponse>(QStringLiteral("Cannot write %1: %2").arg(r.node_path, QString::fromLocal8Bit(std::strerror(err))));
        }
    }
    if (QFileInfo(part).size() != r.total_size) {
        QFile::remove(part);
        return failed<OPResultResponse>(QStringLiteral("The transfer of %1 is incomplete; send the file again").arg(r.node_path));
    }
    // rename() replaces the earlier file in one step.
    if (std::rename(QFile::encodeName(part).constData(), QFile::encodeName(target).constData()) != 0) {
        QFile::remove(part);
        return failed<OPResultResponse>(QStringLiteral("Cannot replace ") + r.node_path);
    }
    return ok(QStringLiteral("File received"));
}

std::shared_ptr<APIResponse> WorkerService::send_chunk(const GetFileChunkRequest &r)
{
    const QString path = m_paths.resolve(r.node_path);
    QFile f(path);
    if (!QFileInfo(path).isFile() || !f.open(QIODevice::ReadOnly))
        return failed<GetFileChunkResponse>(QStringLiteral("File not found: ") + r.node_path);
    auto resp = std::make_shared<GetFileChunkResponse>();
    resp->total_size = f.size();
    resp->offset = r.offset;
    if (r.offset < 0 || r.offset > resp->total_size)
        return failed<GetFileChunkResponse>(QStringLiteral("Offset past the end of ") + r.node_path);
    f.seek(r.offset);
    resp->binary = f.read(std::clamp<qint64>(r.chunk_size, 1, MAX_CHUNK));
    if (resp->binary.isNull())
        resp->binary = QByteArray("");
    resp->is_last = r.offset + resp->binary.size() >= resp->total_size;
    resp->op_result.set_success();
    return resp;
}

std::shared_ptr<APIResponse> WorkerService::run_script(const RunScriptRequest &r)
{
    if (r.run_as_sudo)
        return failed<RunScriptResponse>(QStringLiteral("Scripts are not run as the superuser on this Cloud Worker. "
                                                        "Run the script without \"Run As Sudo?\"."));
    const QString path = m_paths.resolve(r.script_path);
    if (!QFileInfo(path).isFile())
        return failed<RunScriptResponse>(QStringLiteral("Script not found: ") + r.script_path);
    QProcess p;
    p.setWorkingDirectory(QFileInfo(path).absolutePath());
    // A script without its executable bit runs through the shell; either way as this user.
    if (QFileInfo(path).isExecutable())
        p.start(path, {});
    else
        p.start(QStringLiteral("/bin/sh"), {path});
    auto resp = std::make_shared<RunScriptResponse>();
    if (!p.waitForStarted(10000))
        return failed<RunScriptResponse>(QStringLiteral("The script could not start: ") + p.errorString());
    // Answered when the script has ended, with or without wait_for_end.
    p.waitForFinished(-1);
    resp->std_out = QString::fromUtf8(p.readAllStandardOutput());
    resp->std_err = QString::fromUtf8(p.readAllStandardError());
    resp->exit_code = p.exitCode();
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        resp->op_result.set_error(QStringLiteral("The script ended with exit code %1").arg(p.exitCode()));
    else
        resp->op_result.set_success(QStringLiteral("Script completed"));
    return resp;
}

} // namespace velmora::worker
