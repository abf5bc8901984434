// Worksheet files: a zip archive with a versioned manifest.
//
// Version 2 (current): manifest.json, steps.json, activity_log.json, col_view_stats.json and,
// with data, data/df.parquet (+ data/df_index.parquet for row labels other than 0..n-1) and
// data/original_df.parquet.
// Version 1: one worksheet.json holding everything, data as data.csv.

#include "core/data/worksheet_manager.h"

#include "core/base/atomic_file.h"
#include "core/base/core_def.h"
#include "core/base/private_folders.h"
#include "core/base/vmr_error.h"
#include "core/base/zip_archive.h"
#include "core/data/io/csv_reader.h"
#include "core/data/io/parquet.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

namespace velmoracore {

namespace {

const QString FORMAT_NAME = QStringLiteral("velmora-worksheet");
const QString M_MANIFEST = QStringLiteral("manifest.json");
const QString M_STEPS = QStringLiteral("steps.json");
const QString M_ACTIVITY = QStringLiteral("activity_log.json");
const QString M_VIEW = QStringLiteral("col_view_stats.json");
const QString M_DF = QStringLiteral("data/df.parquet");
const QString M_DF_INDEX = QStringLiteral("data/df_index.parquet");
const QString M_ORIG = QStringLiteral("data/original_df.parquet");
const QString M_V1 = QStringLiteral("worksheet.json");
const QString M_V1_DATA = QStringLiteral("data.csv");

QByteArray to_json(const QVariant &v) {
    return QJsonDocument::fromVariant(v).toJson(QJsonDocument::Indented);
}

QVariant from_json(const QByteArray &bytes, const QString &what, const QString &file) {
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
    if (err.error != QJsonParseError::NoError)
        throw ValueError(QStringLiteral("Could not open worksheet '%1': %2 is damaged (%3)").arg(file, what, err.errorString()));
    return doc.toVariant();
}

QVariantList view_stats_to_list(const QList<ColViewStat> &l) {
    QVariantList out;
    for (const auto &s : l)
        out << s.to_dict();
    return out;
}

QList<ColViewStat> view_stats_from_list(const QVariantList &l) {
    QList<ColViewStat> out;
    for (const QVariant &v : l)
        out << ColViewStat::from_dict(v.toMap());
    return out;
}

DataFrame read_member_parquet(const ZipReader &zip, const QString &member, const QTemporaryDir &tmp) {
    const QString target = tmp.filePath(QFileInfo(member).fileName());
    zip.extract_to(member, target);
    DataFrame df = read_parquet(target);
    QFile::remove(target);
    return df;
}

} // namespace

QString WorksheetManager::get_autosave_path() const {
    if (!ws.file_path.isEmpty()) {
        const QFileInfo fi(ws.file_path);
        return fi.dir().filePath(QStringLiteral(".") + fi.completeBaseName() + QStringLiteral(".autosave") + CoreDef::APP_FILE_TYPE);
    }
    return QDir(CoreDef::AUTOSAVE_PATH()).filePath(ws.ws_uuid + CoreDef::APP_FILE_TYPE);
}

OPResult WorksheetManager::save_ws(bool include_data) {
    if (ws.file_path.isEmpty())
        throw ValueError(QStringLiteral("The worksheet has not been saved yet: choose a file name"));
    return save_ws_to_local_path(ws.file_path, include_data);
}

OPResult WorksheetManager::save_ws_to_local_path(const QString &path, bool include_data, bool is_auto_save) {
    const QFileInfo fi(path);
    if (!fi.dir().exists())
        make_folder(fi.absolutePath());
    const bool has_original = ws.original_df.has_value();
    const bool original_is_df = has_original && ws.original_df->equals(ws.df);

    QVariantMap manifest{
        {QStringLiteral("format"), FORMAT_NAME},
        {QStringLiteral("version"), WS_FILE_VERSION},
        {QStringLiteral("ws_uuid"), ws.ws_uuid},
        {QStringLiteral("tab_name"), ws.tab_name},
        {QStringLiteral("saved_at"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate)},
        {QStringLiteral("include_data"), include_data},
        {QStringLiteral("original_is_df"), original_is_df},
        {QStringLiteral("num_rows"), qlonglong(ws.df.num_rows())},
        {QStringLiteral("num_cols"), ws.df.num_cols()},
    };
    if (sampling_settings)
        manifest.insert(QStringLiteral("sampling_settings"), sampling_settings->to_dict());
    manifest.insert(QStringLiteral("node_eng_conf"), node_eng_conf.to_dict());
    if (ws.export_data_step)
        manifest.insert(QStringLiteral("export_data_step"), ws.export_data_step->to_dict());

    ZipWriter zip(path);
    QString err;
    if (!zip.open(&err))
        throw IOError(QStringLiteral("Could not save worksheet to %1: %2").arg(path, err));
    zip.add(M_MANIFEST, to_json(manifest));
    zip.add(M_STEPS, steps_to_json(ws.step_list));
    zip.add(M_ACTIVITY, to_json(ws.activity_log.to_list()));
    zip.add(M_VIEW, to_json(view_stats_to_list(ws.col_view_stat_list)));
    if (include_data) {
        // In this process's private folder, so that a save killed midway leaves nothing behind
        // once the next start cleans up.
        QTemporaryDir tmp(QDir(process_temp_dir()).filePath(QStringLiteral("ws-XXXXXX")));
        if (!tmp.isValid())
            throw IOError(QStringLiteral("Could not save worksheet: no temporary folder (%1)").arg(tmp.errorString()));
        const QString dfp = tmp.filePath(QStringLiteral("df.parquet"));
        write_parquet(ws.df, dfp);
        zip.add_file(M_DF, dfp, 0);
        if (!ws.df.has_default_index()) {
            const QString ip = tmp.filePath(QStringLiteral("df_index.parquet"));
            write_parquet(DataFrame::from_columns({QStringLiteral("index")}, {*ws.df.index()}), ip);
            zip.add_file(M_DF_INDEX, ip, 0);
        }
        if (has_original && !original_is_df) {
            const QString op = tmp.filePath(QStringLiteral("original_df.parquet"));
            write_parquet(*ws.original_df, op);
            zip.add_file(M_ORIG, op, 0);
        }
    }
    zip.commit();
    if (!is_auto_save)
        ws.file_path = fi.absoluteFilePath();
    return OPResult::ok(QStringLiteral("Saved worksheet to %1").arg(fi.fileName()));
}

std::unique_ptr<WorksheetManager> WorksheetManager::open_ws_file(const QString &path) {
    auto wsm = std::make_unique<WorksheetManager>();
    wsm->open_ws(path);
    return wsm;
}

void WorksheetManager::open_ws(const QString &path) {
    const QString name = QFileInfo(path).fileName();
    if (!QFileInfo::exists(path))
        throw IOError(QStringLiteral("Could not open worksheet: %1 does not exist").arg(path));
    ZipReader zip(path);
    QString err;
    if (!ZipReader::is_zip_file(path) || !zip.open(&err))
        throw ValueError(QStringLiteral("Could not open worksheet '%1': it is not a worksheet file or it is damaged%2")
                             .arg(name, err.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(err)));
    for (const ZipEntryInfo &e : zip.entries())
        if (!ZipReader::is_safe_member_name(e.name))
            throw ValueError(QStringLiteral("Could not open worksheet '%1': it holds an unsafe member name (%2)").arg(name, e.name));

    Worksheet w;
    std::optional<SamplingSettings> sampling;
    EngConf eng;
    bool with_data = false;
    ConnConfPtr load_conf;
    try {
        if (zip.has(M_MANIFEST)) {
            const QVariantMap m = from_json(zip.read(M_MANIFEST, 1 << 24), M_MANIFEST, name).toMap();
            if (m.value(QStringLiteral("format")).toString() != FORMAT_NAME)
                throw ValueError(QStringLiteral("Could not open worksheet '%1': not a worksheet file").arg(name));
            bool ok = false;
            const int version = m.value(QStringLiteral("version")).toInt(&ok);
            if (!ok || version < 1)
                throw ValueError(QStringLiteral("Could not open worksheet '%1': its version is missing").arg(name));
            if (version > WS_FILE_VERSION)
                throw ValueError(QStringLiteral("Could not open worksheet '%1': it was saved by a newer version of the "
                                                "application (file version %2, this version reads up to %3). "
                                                "Please update the application.")
                                     .arg(name).arg(version).arg(WS_FILE_VERSION));
            w.ws_uuid = m.value(QStringLiteral("ws_uuid"), w.ws_uuid).toString();
            w.tab_name = m.value(QStringLiteral("tab_name"), w.tab_name).toString();
            if (m.contains(QStringLiteral("sampling_settings")))
                sampling = SamplingSettings::from_dict(m.value(QStringLiteral("sampling_settings")).toMap());
            eng = EngConf::from_dict(m.value(QStringLiteral("node_eng_conf")).toMap());
            if (m.contains(QStringLiteral("export_data_step")))
                w.export_data_step = Step::from_dict(m.value(QStringLiteral("export_data_step")).toMap());
            w.step_list = zip.has(M_STEPS) ? steps_from_json(zip.read(M_STEPS, 1 << 28)) : StepList{};
            if (zip.has(M_ACTIVITY))
                w.activity_log = ActivityLog::from_list(from_json(zip.read(M_ACTIVITY, 1 << 28), M_ACTIVITY, name).toList());
            if (zip.has(M_VIEW))
                w.col_view_stat_list = view_stats_from_list(from_json(zip.read(M_VIEW, 1 << 26), M_VIEW, name).toList());
            if (m.value(QStringLiteral("include_data")).toBool()) {
                if (!zip.has(M_DF))
                    throw ValueError(QStringLiteral("Could not open worksheet '%1': its data is missing").arg(name));
                QTemporaryDir tmp(QDir::temp().filePath(QStringLiteral("velmora-ws-XXXXXX")));
                if (!tmp.isValid())
                    throw IOError(QStringLiteral("Could not open worksheet: no temporary folder (%1)").arg(tmp.errorString()));
                w.df = read_member_parquet(zip, M_DF, tmp);
                if (zip.has(M_DF_INDEX)) {
                    const DataFrame idx = read_member_parquet(zip, M_DF_INDEX, tmp);
                    if (idx.num_cols() == 1)
                        w.df.set_index(idx.column(0));
                }
                if (zip.has(M_ORIG))
                    w.original_df = read_member_parquet(zip, M_ORIG, tmp);
                else if (m.value(QStringLiteral("original_is_df")).toBool())
                    w.original_df = w.df;
                with_data = true;
            }
        } else if (zip.has(M_V1)) {
            // Version 1: one JSON document, data as CSV.
            const QVariantMap m = from_json(zip.read(M_V1, 1 << 28), M_V1, name).toMap();
            const int version = m.value(QStringLiteral("version"), 1).toInt();
            if (version != 1)
                throw ValueError(QStringLiteral("Could not open worksheet '%1': unknown file version %2").arg(name).arg(version));
            w.ws_uuid = m.value(QStringLiteral("ws_uuid"), w.ws_uuid).toString();
            w.tab_name = m.value(QStringLiteral("tab_name"), w.tab_name).toString();
            w.step_list = get_steps_from_dict(m.value(QStringLiteral("step_list")));
            for (const QVariant &v : m.value(QStringLiteral("activity_log")).toList()) {
                const QVariantMap a = v.toMap();
                Activity act;
                act.kind = a.value(QStringLiteral("is_comment")).toBool() ? Activity::Kind::COMMENT : Activity::Kind::SYSTEM;
                act.state = act.kind == Activity::Kind::COMMENT ? Activity::State::NONE
                            : a.value(QStringLiteral("is_error")).toBool() ? Activity::State::ERROR
                                                                           : Activity::State::SUCCESS;
                act.author = a.value(QStringLiteral("user")).toString();
                act.time = QDateTime::fromString(a.value(QStringLiteral("time")).toString(), Qt::ISODate).toUTC();
                act.text = a.value(QStringLiteral("message")).toString();
                w.activity_log.add(act);
            }
            w.col_view_stat_list = view_stats_from_list(m.value(QStringLiteral("col_view_stat_list")).toList());
            if (zip.has(M_V1_DATA)) {
                w.df = read_csv_bytes(zip.read(M_V1_DATA), {}, name + QStringLiteral("/") + M_V1_DATA);
                w.original_df = w.df;
                with_data = true;
            }
        } else {
            throw ValueError(QStringLiteral("Could not open worksheet '%1': not a worksheet file").arg(name));
        }
        load_conf = w.load_step_conn_conf();
    } catch (const ValueError &) {
        throw;
    } catch (const IOError &) {
        throw;
    } catch (const VMRError &e) {
        throw ValueError(QStringLiteral("Could not open worksheet '%1': %2").arg(name, e.message()));
    }
    if (with_data && w.col_view_stat_list.size() != w.df.num_cols())
        w.reset_col_view_stat_list();
    w.file_path = QFileInfo(path).absoluteFilePath();
    // Code from a file runs only once the user trusts it; trust is never read from the file.
    w.code_trusted = true;
    for (const Step &s : w.step_list)
        if (s.carries_code())
            w.code_trusted = false;
    ws = std::move(w);
    if (sampling)
        sampling_settings = sampling;
    node_eng_conf = eng;
    m_opened_with_data = with_data;
    conn_conf = load_conf;
}

} // namespace velmoracore
