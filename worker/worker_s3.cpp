// The worker's S3 data: previews, loads and exports of keys and folders of parts.
#include "core/data/io/read_budget.h"
#include "worker/s3_objects.h"
#include "worker/s3_storage.h"
#include "worker/worker_answers.h"
#include "worker/worker_service.h"

#include "core/base/core_def.h"
#include "core/base/vmr_error.h"
#include "core/data/file_read_stats.h"
#include "core/data/io/csv_writer.h"
#include "core/data/io/file_reader.h"
#include "core/data/io/read_stop.h"
#include "core/data/io/parquet.h"
#include "core/os/local_file.h"

#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <algorithm>

namespace velmora::worker {

using namespace velmoracore;

namespace {

QString chosen_key(const S3ConnConf &conf)
{
    if (conf.s3_keys.isEmpty() || conf.s3_keys.first().trimmed().isEmpty())
        throw ValueError(QStringLiteral("The S3 connection names no key"));
    return conf.s3_keys.first();
}

// A key S3 holds no object for but other keys under it: a folder named without its slash.
bool is_prefix(const S3ConnConf &conf, const QString &key)
{
    if (key.endsWith(QLatin1Char('/')))
        return false;
    const auto listed = S3Storage(conf).list(key + QLatin1Char('/'), 1, std::nullopt);
    return listed->op_result.success && !listed->meta_list.isEmpty();
}

// Fetches the key, or the data parts of a folder key (the first one only when asked), into
// dir; answers the local files in part order, their keys and the parts' total size. A stop
// seen between or within the downloads ends them with ReadCancelled.
QStringList fetch(const S3ConnConf &conf, const QString &key, const QTemporaryDir &dir, bool first_only,
                  qint64 *total_size = nullptr, QStringList *keys = nullptr, const StopToken &stop = {})
{
    if (!dir.isValid())
        throw IOError(QStringLiteral("The Cloud Worker has no room for S3 objects: ") + dir.errorString());
    const S3Objects s3(conf);
    QList<S3Objects::Listed> parts;
    if (key.endsWith(QLatin1Char('/'))) {
        QList<S3Objects::Listed> listed;
        const OPResult r = s3.list_folder(key, listed);
        if (!r.success)
            throw IOError(r.msg.value_or(QStringLiteral("The folder could not be listed: ") + key));
        parts = S3Objects::data_parts(listed);
        if (parts.isEmpty())
            throw ValueError(QStringLiteral("%1: the folder '%2' holds no data files").arg(QLatin1String(LocalFile::SELECT_FILE_TO_LOAD_MSG), key));
    } else {
        parts << S3Objects::Listed{key, 0};
    }
    if (total_size) {
        *total_size = 0;
        for (const auto &p : parts)
            *total_size += p.size;
    }
    QStringList files;
    for (int i = 0; i < parts.size(); ++i) {
        const QString local = dir.filePath(S3Objects::local_name_for(parts[i].key, i));
        const OPResult r = s3.download(parts[i].key, local, stop);
        if (stop && stop())
            throw ReadCancelled(QStringLiteral("The read of '%1' was cancelled: nothing was read").arg(key));
        if (!r.success && is_prefix(conf, parts[i].key))
            throw ValueError(QStringLiteral("%1: '%2' is a folder").arg(QLatin1String(LocalFile::SELECT_FILE_TO_LOAD_MSG), key));
        if (!r.success)
            throw IOError(r.msg.value_or(QStringLiteral("S3 refused to read ") + parts[i].key));
        files << local;
        if (keys)
            *keys << parts[i].key;
        if (first_only)
            break;
    }
    return files;
}

constexpr qint64 PREVIEW_HEAD_BYTES = 8 * 1024 * 1024;
// A Parquet key up to this size is loaded from memory; a larger one through a file.
constexpr qint64 PARQUET_IN_MEMORY_BYTES = qint64(2) * 1024 * 1024 * 1024;

// Kinds read line by line, whose first bytes make a preview.
bool is_line_text(const QString &key)
{
    if (key.endsWith(QLatin1String(".part"), Qt::CaseInsensitive))
        return true;
    // Delimited text, and JSON of one record a line (a ".json" may be one array).
    switch (data_file_kind(key)) {
    case DataFileKind::CSV: return true;
    case DataFileKind::JSON: return !key.endsWith(QLatin1String(".json"), Qt::CaseInsensitive);
    default: return false;
    }
}

// What a read of the local copy of an object noticed, naming the object: the reader names
// the file it read ('part-00000.csv'), which the user never chose.
QString named_by_key(QString told, const QString &file, const QString &key)
{
    const QString object = QLatin1Char('\'') + key + QLatin1Char('\'');
    told.replace(QLatin1Char('\'') + file + QLatin1Char('\''), object);
    told.replace(QLatin1Char('\'') + QFileInfo(file).fileName() + QLatin1Char('\''), object);
    // The copy's whole path, unquoted ("Not enough memory to preview /tmp/.../part-00000.csv").
    return told.replace(file, object);
}

QStringList named_by_key(QStringList warnings, const QString &file, const QString &key)
{
    for (QString &w : warnings)
        w = named_by_key(w, file, key);
    return warnings;
}

// A read of the local copy of an object (a load, a preview), its refusal naming the object.
template <typename Read>
auto naming_object(const QString &file, const QString &key, Read &&read)
{
    try {
        return read();
    } catch (const MemoryError &e) {
        throw MemoryError(named_by_key(e.message(), file, key));
    } catch (const ValueError &e) {
        throw ValueError(named_by_key(e.message(), file, key));
    } catch (const IOError &e) {
        throw IOError(named_by_key(e.message(), file, key));
    }
}

DataFrame read_object_copy(const QString &file, const QString &key, const DataFileReadOptions &opts)
{
    return naming_object(file, key, [&] { return read_data_file(file, opts); });
}

// The parts end to end; every part must have the first one's columns. What a part's read
// noticed (naming its key) is added to warnings.
DataFrame read_parts(const QStringList &files, const QStringList &keys, const QString &key, QStringList *warnings = nullptr,
                     const StopToken &stop = {})
{
    std::vector<DataFrame> frames;
    for (qsizetype i = 0; i < files.size(); ++i) {
        QStringList told;
        DataFileReadOptions opts;
        opts.warnings = &told;
        opts.should_stop = stop;
        frames.push_back(read_object_copy(files[i], keys.value(i, key), opts));
        if (warnings)
            *warnings += named_by_key(told, files[i], keys.value(i, key));
    }
    if (frames.size() == 1)
        return frames.front();
    const QStringList names = frames.front().columns();
    std::vector<Column> cols;
    for (int c = 0; c < names.size(); ++c) {
        std::vector<Column> pieces;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            if (frames[i].columns() != names)
                throw ValueError(QStringLiteral("The parts of %1 do not have the same columns (part %2)").arg(key).arg(i + 1));
            pieces.push_back(frames[i].column(c));
        }
        cols.push_back(Column::concat(pieces));
    }
    return DataFrame::from_columns(names, std::move(cols));
}

// A folder's preview: its entries, folders first and each marked with a slash, as a worker's
// own folder shows them; never the rows of one of its files, as if they were the folder's.
std::shared_ptr<PreviewResponse> s3_folder_preview(const S3ConnConf &conf, const QString &key)
{
    constexpr int SHOWN = 1000;
    const auto listed = S3Storage(conf).list(key, SHOWN, std::nullopt);
    if (!listed->op_result.success)
        return failed<PreviewResponse>(listed->op_result.msg.value_or(QStringLiteral("The folder could not be listed: ") + key));
    QList<ObjectStorageMeta> entries = listed->meta_list;
    std::sort(entries.begin(), entries.end(), [](const ObjectStorageMeta &a, const ObjectStorageMeta &b) {
        if (a.is_folder != b.is_folder)
            return a.is_folder;
        return a.name.compare(b.name, Qt::CaseInsensitive) < 0;
    });
    QStringList lines;
    for (const auto &e : entries)
        lines << e.name + (e.is_folder ? QStringLiteral("/") : QString());
    if (listed->is_truncated)
        lines << QStringLiteral("... and more");
    auto resp = std::make_shared<PreviewResponse>();
    resp->preview_text = lines.join(QLatin1Char('\n'));
    resp->op_result.set_success();
    return resp;
}

} // namespace

// A Cancel ends the object's download between or within its parts, and the read of its rows.
std::shared_ptr<APIResponse> WorkerService::s3_preview(const S3ConnConf &conf, const PreviewRequest &r, const StopToken &stop)
{
    const QString key = chosen_key(conf);
    if (key.endsWith(QLatin1Char('/')))
        return s3_folder_preview(conf, key);
    QTemporaryDir dir;
    QStringList files, keys;
    // A text key is previewed from its first bytes only; its figures are scaled to its size.
    bool truncated = false;
    if (is_line_text(key)) {
        if (!dir.isValid())
            throw IOError(QStringLiteral("The Cloud Worker has no room for S3 objects: ") + dir.errorString());
        files << dir.filePath(S3Objects::local_name_for(key, 0));
        const OPResult got = S3Objects(conf).download_head(key, files.first(), PREVIEW_HEAD_BYTES, truncated, stop);
        if (!got.success && stop && stop())
            throw ReadCancelled(QStringLiteral("The read of '%1' was cancelled: nothing was read").arg(key));
        if (!got.success && is_prefix(conf, key))
            return s3_folder_preview(conf, key + QLatin1Char('/'));
        if (!got.success)
            throw IOError(got.msg.value_or(QStringLiteral("S3 refused to read ") + key));
    } else {
        try {
            files = fetch(conf, key, dir, true, nullptr, &keys, stop);
        } catch (const ValueError &) {
            // A folder named without its slash previews as the folder.
            if (is_prefix(conf, key))
                return s3_folder_preview(conf, key + QLatin1Char('/'));
            throw;
        }
    }
    const qint64 rows_wanted = std::max<qint64>(r.preview_rows, 0);
    FileReadStats st = naming_object(files.first(), keys.value(0, key), [&] {
        return LocalFile::get_file_read_stats(files.first(), std::max<qint64>(rows_wanted, FileReadStats::PREVIEW_ROWS), {},
                                              LocalFile::EXACT_COUNT_BYTES, stop);
    });
    // A first row longer than the head shows as no row: its count is not known, nor 0.
    const bool no_row_fits = truncated && st.preview_df && st.preview_df->num_rows() == 0;
    if (no_row_fits)
        st.warnings << QStringLiteral("'%1' has a row longer than the preview's first %2 MB: the preview shows none of its rows.")
                           .arg(key)
                           .arg(PREVIEW_HEAD_BYTES >> 20);
    if (truncated) {
        const std::optional<qint64> full = S3Objects(conf).object_size(key);
        const qint64 head = st.file_size.value_or(0);
        if (full && head > 0 && st.estimated_rows && !no_row_fits) {
            st.estimated_rows = qint64(double(*st.estimated_rows) * double(*full) / double(head));
            st.rows_estimated = true;
        } else
            st.estimated_rows.reset();
        st.file_size = full;
    }
    auto resp = std::make_shared<PreviewResponse>();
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
    resp->op_result.warnings = named_by_key(st.warnings, files.first(), keys.value(0, key));
    return resp;
}

void WorkerService::load_source(WorksheetManager &wsm, const ConnConfPtr &conf, const EngConf &eng, const StopToken &stop,
                                const std::function<bool()> &keep)
{
    // A read on the worker counts against what the machine has free, as the application's do:
    // what a file declares is refused before it is taken, and text reads stop as they grow.
    const std::int64_t free_now = free_memory_bytes();
    const ScopedReadBudget within_free(readable_memory(free_now), free_now);
    const auto s3 = std::dynamic_pointer_cast<S3ConnConf>(conf);
    if (!s3) {
        const bool checked = wsm.check_free_memory;
        wsm.check_free_memory = true;
        const auto restore = qScopeGuard([&] { wsm.check_free_memory = checked; });
        std::optional<SourceExtent> query_read;
        QStringList noticed;
        wsm.load(loadable(conf, &query_read, &noticed), eng, stop, keep);
        // A query stopped at its count on the database's side: the load of its rows cannot tell.
        if (query_read)
            wsm.ws.source_extent = query_read;
        wsm.load_warnings += noticed;
        return;
    }
    const QString key = chosen_key(*s3);
    DataFrame df;
    bool read = false;
    QStringList noticed_in_memory;
    if (key.endsWith(QLatin1String(".parquet"), Qt::CaseInsensitive)) {
        // One Parquet key is read from memory: no file to write, sync and read back.
        QByteArray bytes;
        bool declined = false;
        const OPResult got = S3Objects(*s3).download_bytes(key, bytes, PARQUET_IN_MEMORY_BYTES, declined, stop);
        if (!got.success && stop && stop())
            throw ReadCancelled(QStringLiteral("The read of '%1' was cancelled: nothing was read").arg(key));
        if (!got.success)
            throw IOError(got.msg.value_or(QStringLiteral("S3 refused to read ") + key));
        if (!declined) {
            try {
                ParquetReadInfo info;
                df = read_parquet_bytes(bytes, stop, &info);
                noticed_in_memory = named_by_key(info.warnings, QStringLiteral("(received data)"), key);
            } catch (const ReadCancelled &) {
                throw ReadCancelled(QStringLiteral("The read of '%1' was cancelled: nothing was read").arg(key));
            } catch (const ValueError &e) {
                throw ValueError(QStringLiteral("%1: %2").arg(key, e.message()));
            }
            read = true;
        }
    }
    QStringList warnings = noticed_in_memory;
    if (!read) {
        QTemporaryDir dir;
        QStringList keys;
        const QStringList files = fetch(*s3, key, dir, false, nullptr, &keys, stop);
        df = read_parts(files, keys, key, &warnings, stop);
    }
    const OPResult loaded = wsm.load(std::make_shared<InMemoryConnConf>(conf->ws_uuid, std::move(df)), eng, stop, keep);
    if (!loaded.success)
        throw IOError(loaded.msg.value_or(QStringLiteral("Could not load ") + key));
    wsm.load_warnings = warnings;
}

OPResult WorkerService::export_to_s3(WorksheetManager &src, const S3ConnConf &out, const WriteStop *stop,
                                     const std::function<bool()> &unstoppable)
{
    return export_to_s3(out, [&](const QString &local) {
        const QString suffix = QFileInfo(local).suffix();
        if (suffix == QLatin1String("json"))
            return src.export_to_json(local, stop);
        if (suffix == QLatin1String("parquet"))
            return src.export_to_parquet(local, stop);
        if (suffix == QLatin1String("xlsx"))
            return src.export_to_xl(local, {}, std::nullopt, false, stop);
        return src.export_to_csv(local, stop);
    }, unstoppable);
}

OPResult WorkerService::export_to_s3(const S3ConnConf &out, const std::function<OPResult(const QString &)> &write,
                                     const std::function<bool()> &unstoppable)
{
    const QString key = chosen_key(out);
    const S3Objects s3(out);
    if (const QString no = s3.refused(key); !no.isEmpty())
        return OPResult::fail(no);
    QTemporaryDir dir;
    if (!dir.isValid())
        return OPResult::fail(QStringLiteral("The Cloud Worker has no room to write %1: %2").arg(key, dir.errorString()));
    const QString name = key.section(QLatin1Char('/'), -1).toLower();
    OPResult written;
    QString local;
    if (name.endsWith(QLatin1String(".csv")) || name.endsWith(QLatin1String(".part")))
        local = dir.filePath(QStringLiteral("out.csv"));
    else if (name.endsWith(QLatin1String(".json")))
        local = dir.filePath(QStringLiteral("out.json"));
    else if (name.endsWith(QLatin1String(".parquet")))
        local = dir.filePath(QStringLiteral("out.parquet"));
    else if (name.endsWith(QLatin1String(".xlsx")))
        local = dir.filePath(QStringLiteral("out.xlsx"));
    else
        return OPResult::fail(QStringLiteral("Exporting to file type not implemented: ") + key);
    written = write(local);
    if (!written.success)
        return written;
    // The upload goes on to its end: a cancel from now on says so.
    if (unstoppable && !unstoppable())
        throw WriteCancelled(QStringLiteral("The upload to %1 was not started: nothing was written").arg(key));
    // What the file could not hold goes with the upload's answer.
    OPResult sent = s3.upload(local, key);
    sent.warnings = written.warnings + sent.warnings;
    return sent;
}

std::shared_ptr<APIResponse> WorkerService::s3_file_transfer(const S3FileTransferRequest &r)
{
    const auto conf = std::dynamic_pointer_cast<S3ConnConf>(ConnConfFactory::from_dict(r.conn_conf));
    if (!conf)
        return failed<OPResultResponse>(QStringLiteral("The transfer names no S3 connection"));
    const S3Objects s3(*conf);
    if (const QString why = s3.refused(r.tree_key); !why.isEmpty())
        return failed<OPResultResponse>(why);
    const QString local = r.to_s3 ? m_paths.resolve(r.node_path) : m_paths.resolve_to_change(r.node_path);
    auto resp = std::make_shared<OPResultResponse>();
    if (r.to_s3) {
        if (!QFileInfo(local).isFile())
            return failed<OPResultResponse>(QStringLiteral("Not a file: ") + r.node_path);
        resp->op_result = s3.upload(local, r.tree_key);
    } else {
        {
            QMutexLocker held(&m_staging_mutex);
            QDir().mkpath(QFileInfo(local).absolutePath());
        }
        resp->op_result = s3.download(r.tree_key, local);
    }
    return resp;
}

QString WorkerService::staging_folder() const
{
    return m_paths.home() + QLatin1Char('/') + CoreDef::TRANSFERS_FOLDER_IN_NODE;
}

void WorkerService::drop_staging_folder_if_empty(const QStringList &deleted)
{
    const QString staging = staging_folder();
    if (std::none_of(deleted.begin(), deleted.end(), [&](const QString &p) { return QFileInfo(p).absolutePath() == staging; }))
        return;
    QMutexLocker held(&m_staging_mutex);
    QDir().rmdir(staging); // only when empty: another transfer's folder keeps it
}

} // namespace velmora::worker
