// Worksheet files: a zip archive with a versioned manifest.
//
// Version 2 (current): manifest.json, steps.json, activity_log.json, col_view_stats.json, the
// column views of the earlier step states in col_view_history.json (a reader that does not know
// it leaves it alone) and, with data, data/df.parquet (+ data/df_index.parquet for row labels
// other than 0..n-1) and data/original_df.parquet.
// The manifest of a worksheet bound to a Cloud Worker also names that worker (cloud_worker);
// one saved with part of its rows says which and how many rows there were (held_part).
// Version 1: one worksheet.json holding everything, data as data.csv.

#include "core/data/worksheet_manager.h"

#include "core/base/atomic_file.h"
#include "core/base/core_def.h"
#include "core/base/log_manager.h"
#include "core/base/private_folders.h"
#include "core/base/vmr_error.h"
#include "core/base/zip_archive.h"
#include "core/cloud/api/api_manager.h"
#include "core/cloud/cloud_node.h"
#include "core/data/conn_conf.h"
#include "core/data/sampling.h"
#include "core/data/io/csv_reader.h"
#include "core/data/io/parquet.h"
#include "core/data/io/parquet_detail.h"
#include "core/data/io/read_budget.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QJsonObject>
#include <QTemporaryDir>

#include <cmath>
#include <variant>

namespace velmoracore {

namespace {

// Written as the manifest's format and compared exactly on opening: with another text here,
// worksheets already on disk would be refused as not being worksheet files.
const QString FORMAT_NAME = QStringLiteral("velmora-worksheet");
// These names are the layout on disk, shared by _write_ws_file and open_ws. After a rename, the
// member would no longer be found in worksheets saved before it. The two version 1 names are only
// read here, never written.
const QString M_MANIFEST = QStringLiteral("manifest.json");
const QString M_STEPS = QStringLiteral("steps.json");
const QString M_ACTIVITY = QStringLiteral("activity_log.json");
const QString M_VIEW = QStringLiteral("col_view_stats.json");
const QString M_VIEW_HISTORY = QStringLiteral("col_view_history.json");
const QString M_DF = QStringLiteral("data/df.parquet");
const QString M_DF_INDEX = QStringLiteral("data/df_index.parquet");
const QString M_ORIG = QStringLiteral("data/original_df.parquet");
const QString M_V1 = QStringLiteral("worksheet.json");
const QString M_V1_DATA = QStringLiteral("data.csv");

QByteArray to_json(const QVariant &v) {
    return QJsonDocument::fromVariant(v).toJson(QJsonDocument::Indented);
}

// Bounds of what a member may declare. The JSON members are small: a step list of 64 MB holds
// tens of thousands of steps, and a larger one would take gigabytes once parsed.
constexpr qint64 MAX_MANIFEST_BYTES = qint64(1) << 20;
// The limit handed to zip.read for each JSON member except manifest.json, which has the smaller
// bound above.
constexpr qint64 MAX_JSON_MEMBER_BYTES = qint64(64) << 20;
// Column views kept of earlier step states: about 100 bytes each as JSON.
constexpr qsizetype MAX_HISTORY_VIEWS = 200000;
// Members may expand together to this many times the archive's size (data is stored as it
// is, JSON compresses some ten times); below the floor any ratio is accepted.
constexpr qint64 MAX_EXPANSION_RATIO = 100;
constexpr qint64 EXPANSION_FLOOR_BYTES = qint64(64) << 20;

// Callers throw this text as a ValueError, which open_ws passes on untouched (the undo history
// apart, where it is logged), so it has to name both the file and the member itself.
QString damaged(const QString &file, const QString &member, const QString &what) {
    return QStringLiteral("Could not open worksheet '%1': %2 is damaged (%3)").arg(file, member, what);
}

// Only the syntax is settled here. The document may still hold a list where an object is wanted,
// so callers send the result through doc_value and then one of the expect or check functions.
QJsonDocument parse_json(const QByteArray &bytes, const QString &member, const QString &file) {
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
    if (err.error != QJsonParseError::NoError)
        throw ValueError(damaged(file, member, err.errorString()));
    return doc;
}

// COUNT: a whole number of 0 or more; TEXTS and BOOLS: lists of texts, of true or false.
enum class JType { STRING, BOOL, NUMBER, INTEGER, COUNT, OBJECT, ARRAY, TEXTS, BOOLS };

// One expected entry: its key, its JSON type and whether null passes as well. It never makes an
// entry required, because check_fields skips a key that the object does not have.
struct Field {
    const char *key;
    JType type;
    bool nullable = false;
};

QString expected_text(JType t) {
    switch (t) {
    case JType::STRING: return QStringLiteral("a text");
    case JType::BOOL: return QStringLiteral("true or false");
    case JType::NUMBER: return QStringLiteral("a number");
    case JType::INTEGER: return QStringLiteral("a whole number");
    case JType::COUNT: return QStringLiteral("a whole number of 0 or more");
    case JType::OBJECT: return QStringLiteral("an object");
    case JType::ARRAY: return QStringLiteral("a list");
    case JType::TEXTS: return QStringLiteral("a list of texts");
    case JType::BOOLS: return QStringLiteral("a list of true or false");
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler that
    // warns of unhandled enumerators points here when JType grows.
    return {};
}

// Shares its wording with expected_text, so that the two join into "should be a text, not a
// number". Undefined, which Qt returns for an absent key, becomes "nothing".
QString found_text(const QJsonValue &v) {
    switch (v.type()) {
    case QJsonValue::Null: return QStringLiteral("null");
    case QJsonValue::Bool: return QStringLiteral("true or false");
    case QJsonValue::Double: return QStringLiteral("a number");
    case QJsonValue::String: return QStringLiteral("a text");
    case QJsonValue::Array: return QStringLiteral("a list");
    case QJsonValue::Object: return QStringLiteral("an object");
    case QJsonValue::Undefined: break;
    }
    return QStringLiteral("nothing");
}

// Strict, with no conversions: the text "5" is no number, and 1 is not true. Null matches no type
// at all; letting it through is left to the nullable flag in check_fields.
bool matches(const QJsonValue &v, JType t) {
    switch (t) {
    case JType::STRING: return v.isString();
    case JType::BOOL: return v.isBool();
    case JType::NUMBER: return v.isDouble();
    case JType::INTEGER:
    case JType::COUNT: {
        if (!v.isDouble())
            return false;
        const double d = v.toDouble();
        // The number is judged as a double, so 3.0 is whole and 3.5 is not. 9007199254740992 is
        // 2^53, up to which a double holds each whole number exactly; the bound also keeps the
        // later casts to 64-bit integers within range. INTEGER lets -1 through, COUNT does not.
        return std::isfinite(d) && d == std::floor(d) && std::fabs(d) <= 9007199254740992.0 &&
               (t == JType::INTEGER || d >= 0);
    }
    case JType::OBJECT: return v.isObject();
    case JType::ARRAY: return v.isArray();
    case JType::TEXTS:
    case JType::BOOLS: {
        if (!v.isArray())
            return false;
        // One element of the wrong type refuses the whole list. An empty list passes for both
        // types.
        for (const QJsonValue &e : v.toArray())
            if (!(t == JType::TEXTS ? e.isString() : e.isBool()))
                return false;
        return true;
    }
    }
    return false;
}

// Refuses a field of the wrong JSON type; fields the table does not name are left alone.
void check_fields(const QJsonObject &o, std::initializer_list<Field> fields, const QString &file,
                  const QString &member, const QString &where) {
    for (const Field &f : fields) {
        // Absent keys pass, so whoever reads the object afterwards must cope with a missing value,
        // as open_ws does with its defaults.
        const auto it = o.constFind(QLatin1String(f.key));
        if (it == o.constEnd())
            continue;
        const QJsonValue v = *it;
        if ((f.nullable && v.isNull()) || matches(v, f.type))
            continue;
        // A number out of range is shown as it is.
        const QString found = f.type == JType::COUNT && v.isDouble() ? QString::number(v.toDouble()) : found_text(v);
        // The key and where are joined without a space, so where brings its own: "width" and " of
        // column view 3" give "width of column view 3 should be a whole number, not a text". For a
        // COUNT of -5 the message ends in "not -5", since "not a number" would mislead.
        throw ValueError(damaged(file, member,
                                 QStringLiteral("%1%2 should be %3, not %4")
                                     .arg(QLatin1String(f.key), where, expected_text(f.type), found)));
    }
}

// Throws where QJsonValue::toObject() would quietly return an empty object, with which the load
// would go on as if each entry were merely absent. expect_array does the same for lists.
QJsonObject expect_object(const QJsonValue &v, const QString &file, const QString &member, const QString &what) {
    if (!v.isObject())
        throw ValueError(damaged(file, member, QStringLiteral("%1 should be an object, not %2").arg(what, found_text(v))));
    return v.toObject();
}

QJsonArray expect_array(const QJsonValue &v, const QString &file, const QString &member, const QString &what) {
    if (!v.isArray())
        throw ValueError(damaged(file, member, QStringLiteral("%1 should be a list, not %2").arg(what, found_text(v))));
    return v.toArray();
}

// Turns the document into a value that the expect functions can judge. A document that is neither
// object nor list becomes Undefined, which they report as "nothing".
QJsonValue doc_value(const QJsonDocument &d) {
    if (d.isObject())
        return d.object();
    if (d.isArray())
        return d.array();
    return QJsonValue(QJsonValue::Undefined);
}

// Parameters whose JSON type a step relies on, by step type.
struct StepParamType {
    // One row says that this parameter of this step must have this JSON type. A step's parameter
    // without a row is not checked by type here.
    StepType step;
    StepParam param;
    JType type;
};
// Read by check_step. For a sort, an ascending list of [true, false] passes and [1, 0] is refused.
// A step that comes to rely on the JSON type of a parameter needs its row here.
const StepParamType STEP_PARAM_TYPES[] = {
    {StepType::SORT, StepParam::COLUMN_LIST, JType::TEXTS},
    {StepType::SORT, StepParam::ASCENDING_LIST, JType::BOOLS},
};

// Checks one step in two passes: first the entries that steps have in common, then the parameters
// listed in STEP_PARAM_TYPES. Nothing is built here; that follows once the JSON types are known to
// be right.
void check_step(const QJsonValue &v, const QString &file, const QString &member, const QString &what) {
    const QJsonObject o = expect_object(v, file, member, what);
    check_fields(o, {{"step_type", JType::STRING}, {"step_params", JType::OBJECT, true}, {"run_on_node", JType::BOOL}},
                 file, member, QStringLiteral(" of ") + what);
    const auto type = step_type_from_name(o.value(QStringLiteral("step_type")).toString());
    const QJsonObject params = o.value(QStringLiteral("step_params")).toObject();
    // A step type that step_type_from_name does not know is not refused here, as no row could
    // apply to it. Absent or null step_params turn into an empty object and end the check here
    // too.
    if (!type || params.isEmpty())
        return;
    for (auto it = params.begin(); it != params.end(); ++it) {
        // Keys come as text and are matched through their enum value. A key that names no known
        // parameter leaves param empty, which is why the condition below tests it before reading
        // it.
        const auto param = step_param_from_name(it.key());
        for (const StepParamType &t : STEP_PARAM_TYPES)
            if (t.step == *type && param && t.param == *param && !matches(it.value(), t.type))
                throw ValueError(damaged(file, member,
                                         QStringLiteral("%1 of %2 should be %3, not %4")
                                             .arg(it.key(), what, expected_text(t.type), found_text(it.value()))));
    }
}

// The step list: a list of steps, or an object holding one under "step_list".
void check_steps(const QJsonValue &v, const QString &file, const QString &member) {
    // An object without a "step_list" key stays as it is, so expect_array then refuses it with
    // "should be a list, not an object".
    QJsonValue list = v;
    if (v.isObject() && v.toObject().contains(QStringLiteral("step_list")))
        list = v.toObject().value(QStringLiteral("step_list"));
    const QJsonArray a = expect_array(list, file, member, QStringLiteral("the step list"));
    for (qsizetype i = 0; i < a.size(); ++i)
        check_step(a.at(i), file, member, QStringLiteral("step %1").arg(i + 1));
}

// One table serves both layouts of an entry: absent keys pass, so an entry of either layout is
// checked on the keys it has. The list goes on to ActivityLog::from_list for version 2 and to the
// conversion loop in open_ws for version 1.
QVariantList checked_activity(const QJsonValue &v, const QString &file, const QString &member) {
    const QJsonArray a = expect_array(v, file, member, QStringLiteral("the activity log"));
    for (qsizetype i = 0; i < a.size(); ++i) {
        const QString what = QStringLiteral("entry %1").arg(i + 1);
        check_fields(expect_object(a.at(i), file, member, what),
                     {{"kind", JType::STRING}, {"state", JType::STRING}, {"author", JType::STRING},
                      {"time", JType::STRING}, {"text", JType::STRING},
                      // the layout of the first version
                      {"is_comment", JType::BOOL}, {"is_error", JType::BOOL}, {"user", JType::STRING},
                      {"message", JType::STRING}},
                     file, member, QStringLiteral(" of ") + what);
    }
    return a.toVariantList();
}

// The column views: one a column, so never more than the worksheet's columns (max_entries,
// when known).
QVariantList checked_view_stats(const QJsonValue &v, const QString &file, const QString &member,
                                std::optional<qint64> max_entries = std::nullopt) {
    const QJsonArray a = expect_array(v, file, member, QStringLiteral("the column views"));
    // With num_cols at 10, a list of 12 views is refused, while one of 8 passes: open_ws rebuilds
    // the list when the data was loaded and the counts differ. Version 1 and the undo history call
    // this without a limit.
    if (max_entries && a.size() > *max_entries)
        throw ValueError(damaged(file, member,
                                 QStringLiteral("it holds %1 column views for a worksheet of %2 columns")
                                     .arg(a.size())
                                     .arg(*max_entries)));
    for (qsizetype i = 0; i < a.size(); ++i) {
        const QString what = QStringLiteral("column view %1").arg(i + 1);
        check_fields(expect_object(a.at(i), file, member, what),
                     {{"col_name", JType::STRING}, {"view_index", JType::INTEGER}, {"is_hidden", JType::BOOL},
                      {"is_selected", JType::BOOL}, {"select_order", JType::INTEGER}, {"width", JType::INTEGER}},
                     file, member, QStringLiteral(" of ") + what);
    }
    return a.toVariantList();
}

// Checks the types of the manifest's entries, then those inside its nested objects. held_part is
// not among them, because checked_held_part judges it once the frames are read and a bad one is
// set aside instead of refusing the file.
void check_manifest(const QJsonObject &m, const QString &file, const QString &member) {
    check_fields(m,
                 {{"format", JType::STRING}, {"ws_uuid", JType::STRING}, {"tab_name", JType::STRING},
                  {"saved_at", JType::STRING}, {"include_data", JType::BOOL}, {"original_is_df", JType::BOOL},
                  {"num_rows", JType::COUNT}, {"num_cols", JType::COUNT}, {"sampling_settings", JType::OBJECT},
                  {"node_eng_conf", JType::OBJECT}, {"export_data_step", JType::OBJECT},
                  {"cloud_worker", JType::OBJECT}},
                 file, member, QString());
    // The table above has already refused a cloud_worker that is no object, so toObject() gives
    // the real one here. The nested checks below rest on it in the same way.
    if (m.contains(QStringLiteral("cloud_worker")))
        check_fields(m.value(QStringLiteral("cloud_worker")).toObject(),
                     {{"instance_id", JType::STRING}, {"name", JType::STRING}, {"region", JType::STRING},
                      {"region_name", JType::STRING}},
                     file, member, QStringLiteral(" of cloud_worker"));
    if (m.contains(QStringLiteral("sampling_settings")))
        check_fields(m.value(QStringLiteral("sampling_settings")).toObject(),
                     {{"sampling_technique", JType::STRING}, {"sample_size_app", JType::INTEGER, true},
                      {"sample_size_app_percentage", JType::NUMBER}, {"sample_size_node", JType::INTEGER, true},
                      {"total_rows", JType::INTEGER, true}, {"total_size_in_bytes", JType::INTEGER, true},
                      {"engine", JType::STRING, true}, {"run_steps_only_on_cloud", JType::BOOL}},
                     file, member, QStringLiteral(" of sampling_settings"));
    if (m.contains(QStringLiteral("node_eng_conf")))
        check_fields(m.value(QStringLiteral("node_eng_conf")).toObject(), {{"eng", JType::STRING, true}}, file, member,
                     QStringLiteral(" of node_eng_conf"));
    // The export step has the same form as an entry of the step list and goes through the same
    // check.
    if (m.contains(QStringLiteral("export_data_step")))
        check_step(m.value(QStringLiteral("export_data_step")), file, member, QStringLiteral("export_data_step"));
}

// The file version: a missing or unreadable one is refused; any number beyond ours, however
// large, is a newer version.
int checked_version(const QJsonValue &v, const QString &file, int current) {
    if (!v.isDouble())
        throw ValueError(QStringLiteral("Could not open worksheet '%1': its version is missing").arg(file));
    // Compared as a double before any cast: converting a value such as 1e300 to int would be
    // undefined.
    const double d = v.toDouble();
    if (d > current) {
        // A newer whole version is shown plainly, as "7"; a fraction or a huge number goes through
        // the double form, as "7.5" or "1e+20". The 1e15 limit keeps the cast to qint64 within
        // range.
        const QString shown = d < 1e15 && d == std::floor(d) ? QString::number(qint64(d)) : QString::number(d);
        throw ValueError(QStringLiteral("Could not open worksheet '%1': it was saved by a newer version of the "
                                        "application (file version %2, this version reads up to %3). "
                                        "Please update the application.")
                             .arg(file, shown)
                             .arg(current));
    }
    // Catches 0 and negative numbers by the first test and a fraction such as 1.5 by the second.
    // Writing it as !(d >= 1) also refuses a NaN, which d < 1 would let past.
    if (!(d >= 1) || d != std::floor(d))
        throw ValueError(QStringLiteral("Could not open worksheet '%1': its version (%2) is not valid").arg(file).arg(d));
    return int(d);
}

// The held_part entry as the frames read bear it out: it names which rows were kept and counts
// at least the rows held, and more than them in one frame or the other (an entry naming no
// method says the frame was kept as it is, and may count just what is held). Otherwise the
// reason it is set aside; the entry only feeds a notice, so it never refuses the file.
std::variant<Worksheet::HeldPart, QString> checked_held_part(const QJsonValue &v, std::int64_t rows,
                                                             std::int64_t source_rows) {
    if (!v.isObject())
        return QStringLiteral("it is %1, not an object").arg(found_text(v));
    const QJsonObject o = v.toObject();
    const QJsonValue method = o.value(QStringLiteral("sampling_method"));
    // Upper case makes "top" and "TOP" the same, and this form is what HeldPart takes over. An
    // empty method is allowed, but it skips the last test below.
    const QString which = method.toString().toUpper();
    if (!method.isString() || !(which.isEmpty() || which == QLatin1String("TOP") || which == QLatin1String("BOTTOM")))
        return QStringLiteral("its sampling_method is not \"TOP\", \"BOTTOM\" or empty");
    std::int64_t counts[2] = {0, 0};
    const char *keys[2] = {"num_rows", "original_num_rows"};
    for (int i = 0; i < 2; ++i) {
        const QJsonValue c = o.value(QLatin1String(keys[i]));
        if (!matches(c, JType::COUNT))
            return QStringLiteral("its %1 is %2, not a whole number of 0 or more")
                .arg(QLatin1String(keys[i]), c.isDouble() ? QString::number(c.toDouble()) : found_text(c));
        // The COUNT test before this bounds the number to 0..2^53, so the cast is exact.
        counts[i] = std::int64_t(c.toDouble());
    }
    // Index 0 counts the rows of df, index 1 those of the source frame. A claim of 80 rows against
    // 100 held cannot be right, whatever the other count says.
    if (counts[0] < rows || counts[1] < source_rows)
        return QStringLiteral("it counts %1 rows and %2 source rows, fewer than the %3 and %4 the file holds")
            .arg(counts[0])
            .arg(counts[1])
            .arg(rows)
            .arg(source_rows);
    // With TOP and 100 rows of each frame held, counts of 100 and 5000 pass, since the source was
    // cut. Counts of 100 and 100 are set aside, as a method was named but no row is missing.
    if (!which.isEmpty() && counts[0] == rows && counts[1] == source_rows)
        return QStringLiteral("it counts the %1 rows and %2 source rows the file holds, so nothing was left out")
            .arg(rows)
            .arg(source_rows);
    return Worksheet::HeldPart{which, counts[0], counts[1]};
}

QVariantList view_stats_to_list(const QList<ColViewStat> &l) {
    QVariantList out;
    for (const auto &s : l)
        out << s.to_dict();
    return out;
}

// Each caller passes a list that checked_view_stats has gone through, so the JSON types of the
// known keys are settled before from_dict sees them.
QList<ColViewStat> view_stats_from_list(const QVariantList &l) {
    QList<ColViewStat> out;
    for (const QVariant &v : l)
        out << ColViewStat::from_dict(v.toMap());
    return out;
}

// Data members are extracted to the temporary folder and read from there; a damaged one is
// reported under its member name, never under the temporary path.
QString extract_member(const ZipReader &zip, const QString &member, const QTemporaryDir &tmp) {
    // Only the last part of the member's name is used, so data/df.parquet lands as df.parquet
    // directly in the temporary folder. Two members with the same last part would overwrite each
    // other; the three data members differ in it.
    const QString target = tmp.filePath(QFileInfo(member).fileName());
    zip.extract_to(member, target);
    return target;
}

DataFrame read_extracted_parquet(const QString &target, const QString &member, const QString &file) {
    QFile f(target);
    if (!f.open(QIODevice::ReadOnly))
        throw IOError(QStringLiteral("Could not open worksheet '%1': cannot read its data (%2)").arg(file, f.errorString()));
    const qint64 size = f.size();
    // Mapping spares a second copy of the file in memory beside the frame. An empty file cannot be
    // mapped, so size 0 skips both mapping and reading and leaves it to the Parquet reader to
    // judge zero bytes.
    const uchar *mapped = size > 0 ? f.map(0, size) : nullptr;
    QByteArray bytes;
    // Where mapping fails, the file is read whole instead. A result shorter than the file's size
    // is an error here, since the reader below is told the full size and would run past the end of
    // the buffer.
    if (!mapped && size > 0) {
        bytes = f.readAll();
        if (bytes.size() != size)
            throw IOError(QStringLiteral("Could not open worksheet '%1': cannot read its data (%2)").arg(file, f.errorString()));
    }
    const auto *data = mapped ? mapped : reinterpret_cast<const uchar *>(bytes.constData());
    try {
        DataFrame df = pq::read_parquet_buffer(data, std::size_t(size), member);
        // The mapping is released before the file is removed, because Windows does not delete a
        // file that is still mapped. The frame must not point into the mapping by now. Removing
        // the copy at once frees its disk space before the next member is read.
        if (mapped)
            f.unmap(const_cast<uchar *>(mapped));
        f.remove();
        return df;
    } catch (const MemoryError &e) {
        // Kept apart from the handler below so that a lack of memory is not reported as damaged
        // data.
        throw MemoryError(QStringLiteral("Could not open worksheet '%1': %2").arg(file, e.message()));
    } catch (const VMRError &e) {
        throw ValueError(QStringLiteral("Could not open worksheet '%1': its data is damaged: %2").arg(file, e.message()));
    }
}

DataFrame read_member_parquet(const ZipReader &zip, const QString &member, const QTemporaryDir &tmp, const QString &file) {
    return read_extracted_parquet(extract_member(zip, member, tmp), member, file);
}

// What the frames of the extracted data members take once read; a damaged member counts
// nothing here and is reported when it is read.
std::int64_t extracted_frames_bytes(const QStringList &targets) {
    std::int64_t total = 0;
    for (const QString &t : targets) {
        try {
            total += parquet_memory_estimate(t);
        } catch (const VMRError &) {
        }
    }
    return total;
}

} // namespace

// Chooses the autosave's place without writing anything; the result changes once the worksheet
// gets a file_path.
QString WorksheetManager::get_autosave_path() const {
    if (!ws.file_path.isEmpty()) {
        const QFileInfo fi(ws.file_path);
        // For sales.2024 plus the application's suffix this gives .sales.2024.autosave plus that
        // suffix, in the same folder: completeBaseName() drops only what follows the last dot. The
        // leading dot hides the file on Unix systems.
        return fi.dir().filePath(QStringLiteral(".") + fi.completeBaseName() + QStringLiteral(".autosave") + CoreDef::APP_FILE_TYPE);
    }
    // A worksheet never saved has no file name to build on, so its identifier keeps it apart from
    // the other worksheets in the shared autosave folder.
    return QDir(CoreDef::AUTOSAVE_PATH()).filePath(ws.ws_uuid + CoreDef::APP_FILE_TYPE);
}

OPResult WorksheetManager::save_ws(bool include_data) {
    if (ws.file_path.isEmpty())
        throw ValueError(QStringLiteral("The worksheet has not been saved yet: choose a file name"));
    return save_ws_to_local_path(ws.file_path, include_data);
}

OPResult WorksheetManager::save_ws_to_local_path(const QString &path, bool include_data, bool is_auto_save) {
    OPResult result = _write_ws_file(path, include_data, QString(), std::nullopt);
    // Set only after the write has returned, so a save that throws leaves the worksheet bound to
    // its former file. An autosave must not set it, or the next plain save would go to the
    // autosave file.
    if (!is_auto_save)
        ws.file_path = QFileInfo(path).absoluteFilePath();
    return result;
}

OPResult WorksheetManager::save_ws(const ConnConf &conn_conf, bool include_data, const WriteStop *stop) {
    // TOP and BOTTOM keep that many rows of the current and of the first-read frame.
    const QString technique = conn_conf.sampling_method.toUpper();
    // Without TOP or BOTTOM, or without a sample size, sampling stays empty and _write_ws_file
    // stores the whole frames.
    const bool sampled = (technique == QLatin1String("TOP") || technique == QLatin1String("BOTTOM")) &&
                         conn_conf.sample_size.has_value();
    const QString sampling = sampled ? technique : QString();
    // The concrete type of the connection picks the target. Neither branch changes ws.file_path,
    // unlike save_ws_to_local_path, so a later plain save still goes to the earlier file.
    if (const auto *local = dynamic_cast<const LocalFileConnConf *>(&conn_conf))
        return _write_ws_file(local->file_path, include_data, sampling, conn_conf.sample_size, stop);
    if (const auto *remote = dynamic_cast<const NodeFileConnConf *>(&conn_conf)) {
        if (!node || !webs_client)
            throw ValueError(QStringLiteral("Saving to a Cloud Worker file needs the worksheet's Cloud Worker"));
        // Written whole here first, then sent; the worker keeps the file inside its home.
        QTemporaryDir tmp(QDir(process_temp_dir()).filePath(QStringLiteral("ws-up-XXXXXX")));
        if (!tmp.isValid())
            throw IOError(QStringLiteral("Could not save worksheet: no temporary folder (%1)").arg(tmp.errorString()));
        const QString local_path = tmp.filePath(QFileInfo(remote->file_path).fileName());
        _write_ws_file(local_path, include_data, sampling, conn_conf.sample_size, stop);
        // The local copy lives only as long as tmp, so the upload has to be done with it when this
        // call returns. A failed upload comes back as a result, while a failure to write the copy
        // is thrown.
        OPResult sent = api_manager->upload_file(local_path, remote->file_path, webs_client);
        if (!sent.success)
            return sent;
        return OPResult::ok(QStringLiteral("Saved worksheet to %1 on the Cloud Worker").arg(remote->file_path));
    }
    throw NotImplementedError(QStringLiteral("Saving to location : ") + to_string(conn_conf.conn_type) +
                              QStringLiteral(" is not implemented"));
}

// Settles which rows go into the file before it builds the manifest, because the manifest counts
// them. The archive is then filled member by member and becomes the saved worksheet only by the
// commit at the end. The worksheet itself is not changed.
OPResult WorksheetManager::_write_ws_file(const QString &path, bool include_data, const QString &sampling,
                                          std::optional<std::int64_t> sample_size, const WriteStop *stop) const {
    // Asked between the file's parts (each Parquet part asks it as it goes).
    const auto look = [stop] {
        // stop may be null or carry no function, so both are tested before the call. The exception
        // leaves the method before zip.commit() is reached.
        if (stop && stop->stopped && stop->stopped())
            throw WriteCancelled(QStringLiteral("The worksheet's save was stopped"));
    };
    // The one writer of worksheets writes only a place chosen whole: an empty or relative path
    // (one read from a record that went) would put the file, and its folders, where the
    // process runs.
    require_absolute_target(path);
    const QFileInfo fi(path);
    if (!fi.dir().exists())
        make_folder(fi.absolutePath());
    // These two own the cut frames, and df and original_df below refer to them, so they have to
    // live until the last member is written.
    std::optional<DataFrame> sampled_df;
    std::optional<DataFrame> sampled_original;
    if (include_data && !sampling.isEmpty()) {
        sampled_df = sample_frame(ws.df, sampling, sample_size);
        if (ws.original_df)
            sampled_original = sample_frame(*ws.original_df, sampling, sample_size);
    }
    // References, so that saving whole frames copies nothing. When df was cut, original_df refers
    // to sampled_original even if that is empty, which happens only when the worksheet has no
    // original frame.
    const DataFrame &df = sampled_df ? *sampled_df : ws.df;
    const std::optional<DataFrame> &original_df = sampled_df ? sampled_original : ws.original_df;
    // A file that keeps part of the rows says how many there were, so that its reopening can
    // say what it holds; a worksheet that came from such a file still holds part of its source.
    std::optional<Worksheet::HeldPart> held;
    if (include_data) {
        // A worksheet opened from a part file may hold 100 source rows in original_df while its
        // held_part says 5000; the larger number is carried on, so a second save does not claim
        // that the source had 100. Without an original frame, df's rows stand in.
        const std::int64_t whole_original = std::max<std::int64_t>(
            ws.original_df ? ws.original_df->num_rows() : ws.df.num_rows(), ws.held_part ? ws.held_part->original_num_rows : 0);
        // A sample size that reaches past both frames cuts nothing. In that case held is written
        // only if the worksheet already came from a part file, and it keeps the method of that
        // earlier cut.
        const bool cut = df.num_rows() < ws.df.num_rows() ||
                         (original_df && ws.original_df && original_df->num_rows() < ws.original_df->num_rows());
        if (cut || ws.held_part)
            held = Worksheet::HeldPart{cut ? sampling : ws.held_part->sampling_method, ws.df.num_rows(), whole_original};
    }
    const bool has_original = original_df.has_value();
    // Compared after sampling, on the frames as they will be stored. When they are equal only df
    // is written, and this flag tells open_ws to use it for both.
    const bool original_is_df = has_original && original_df->equals(df);

    // num_rows and num_cols describe the frame chosen above, and are written without data as well.
    // On opening, num_cols bounds the number of column views, so col_view_stat_list must not be
    // longer than df has columns, or the saved file is refused.
    QVariantMap manifest{
        {QStringLiteral("format"), FORMAT_NAME},
        {QStringLiteral("version"), WS_FILE_VERSION},
        {QStringLiteral("ws_uuid"), ws.ws_uuid},
        {QStringLiteral("tab_name"), ws.tab_name},
        {QStringLiteral("saved_at"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate)},
        {QStringLiteral("include_data"), include_data},
        {QStringLiteral("original_is_df"), original_is_df},
        {QStringLiteral("num_rows"), qlonglong(df.num_rows())},
        {QStringLiteral("num_cols"), df.num_cols()},
    };
    if (sampling_settings)
        manifest.insert(QStringLiteral("sampling_settings"), sampling_settings->to_dict());
    manifest.insert(QStringLiteral("node_eng_conf"), node_eng_conf.to_dict());
    if (ws.export_data_step)
        manifest.insert(QStringLiteral("export_data_step"), ws.export_data_step->to_dict());
    if (held)
        manifest.insert(QStringLiteral("held_part"),
                        QVariantMap{{QStringLiteral("sampling_method"), held->sampling_method},
                                    {QStringLiteral("num_rows"), qlonglong(held->num_rows)},
                                    {QStringLiteral("original_num_rows"), qlonglong(held->original_num_rows)}});
    // Which worker reads the source again when the file opens; readers that do not know the
    // member leave it alone.
    if (node) {
        // The region is stored twice: hash_key() as its key and this text for its name, which
        // falls back from the long name to the short one.
        QString region_name;
        if (node->region)
            region_name = node->region->long_name.isEmpty() ? node->region->name : node->region->long_name;
        manifest.insert(QStringLiteral("cloud_worker"),
                        QVariantMap{{QStringLiteral("instance_id"), node->instance_id},
                                    {QStringLiteral("name"), node->name},
                                    {QStringLiteral("region"), node->region ? node->region->hash_key() : QString()},
                                    {QStringLiteral("region_name"), region_name}});
    }

    // Errors up to here leave the target untouched by this method, apart from a folder it may have
    // made.
    ZipWriter zip(path);
    QString err;
    if (!zip.open(&err))
        throw IOError(QStringLiteral("Could not save worksheet to %1: %2").arg(path, err));
    zip.add(M_MANIFEST, to_json(manifest));
    // Steps have a writer of their own, the counterpart of the steps_from_json that open_ws calls,
    // and do not go through to_json like the members around them.
    zip.add(M_STEPS, steps_to_json(ws.step_list));
    zip.add(M_ACTIVITY, to_json(ws.activity_log.to_list()));
    zip.add(M_VIEW, to_json(view_stats_to_list(ws.col_view_stat_list)));
    if (!ws.state_layouts.isEmpty()) {
        // The latest states first, up to a bound that keeps the member well under what a reader
        // takes; older ones are left unknown.
        QVariantList history;
        qsizetype room = MAX_HISTORY_VIEWS;
        for (qsizetype i = ws.state_layouts.size() - 1; i >= 0; --i) {
            const QList<ColViewStat> &l = ws.state_layouts[i];
            // With room for 250 views and three states of 100 columns, the two latest fit and
            // leave 50; the third does not, so it is stored as an empty list and room drops to 0.
            // Prepending, empty entries included, keeps entry i with the state after i + 1 steps.
            const bool fits = l.size() <= room;
            history.prepend(QVariant(fits ? view_stats_to_list(l) : QVariantList()));
            room = fits ? room - l.size() : 0;
        }
        zip.add(M_VIEW_HISTORY, to_json(history));
    }
    if (include_data) {
        // In this process's private folder, so that a save killed midway leaves nothing behind
        // once the next start cleans up.
        QTemporaryDir tmp(QDir(process_temp_dir()).filePath(QStringLiteral("ws-XXXXXX")));
        if (!tmp.isValid())
            throw IOError(QStringLiteral("Could not save worksheet: no temporary folder (%1)").arg(tmp.errorString()));
        ParquetWriteOptions opts;
        // Hands the same stop to the Parquet writer, so a long write can be stopped within a
        // member and not only at the calls of look().
        opts.stop = stop;
        const QString dfp = tmp.filePath(QStringLiteral("df.parquet"));
        write_parquet(df, dfp, opts);
        look();
        zip.add_file(M_DF, dfp, 0);
        // Default labels can be rebuilt from the row count, so they are not stored. Others go out
        // as a frame with a single column, and open_ws takes labels only from a member with
        // exactly one.
        if (!df.has_default_index()) {
            const QString ip = tmp.filePath(QStringLiteral("df_index.parquet"));
            write_parquet(DataFrame::from_columns({QStringLiteral("index")}, {*df.index()}), ip, opts);
            zip.add_file(M_DF_INDEX, ip, 0);
        }
        // Skipped when the original equals df, as original_is_df already says so in the manifest.
        if (has_original && !original_is_df) {
            look();
            const QString op = tmp.filePath(QStringLiteral("original_df.parquet"));
            write_parquet(*original_df, op, opts);
            zip.add_file(M_ORIG, op, 0);
        }
    }
    // The last point at which a stop is heeded; one asked for after this no longer prevents the
    // commit.
    look();
    zip.commit();
    return OPResult::ok(QStringLiteral("Saved worksheet to %1").arg(fi.fileName()));
}

// If open_ws throws, the new manager is destroyed on the way out and the caller never sees a
// half-opened one.
std::unique_ptr<WorksheetManager> WorksheetManager::open_ws_file(const QString &path) {
    auto wsm = std::make_unique<WorksheetManager>();
    wsm->open_ws(path);
    return wsm;
}

// Goes from cheap checks to costly ones: the archive's form and its member names, the declared
// sizes, then the JSON members, and the data last. Both file versions fill the same local
// worksheet, which replaces the manager's own at the very end.
void WorksheetManager::open_ws(const QString &path) {
    const QString name = QFileInfo(path).fileName();
    if (!QFileInfo::exists(path))
        throw IOError(QStringLiteral("Could not open worksheet: %1 does not exist").arg(path));
    ZipReader zip(path);
    QString err;
    // The zip test runs first and short-circuits, so a file of another kind gives an empty err and
    // the message ends without a reason in brackets.
    if (!ZipReader::is_zip_file(path) || !zip.open(&err))
        throw ValueError(QStringLiteral("Could not open worksheet '%1': it is not a worksheet file or it is damaged%2")
                             .arg(name, err.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(err)));
    // Each name is looked at before any member is read or extracted, so one bad name refuses the
    // whole file.
    for (const ZipEntryInfo &e : zip.entries())
        if (!ZipReader::is_safe_member_name(e.name))
            throw ValueError(QStringLiteral("Could not open worksheet '%1': it holds an unsafe member name (%2)").arg(name, e.name));
    {
        // Declared members of 640 MB are over the floor; a hundredth of that is 6.4 MB, so a 5 MB
        // archive is refused and a 7 MB one passes. Dividing the total, instead of multiplying the
        // file size by the ratio, cannot overflow.
        const qint64 total = zip.total_declared_size();
        if (total > EXPANSION_FLOOR_BYTES && total / MAX_EXPANSION_RATIO > zip.file_size())
            throw ValueError(QStringLiteral("Could not open worksheet '%1': its members would expand to %2 MB from a file of "
                                            "%3 KB, more than %4 times its size; the file may be damaged.")
                                 .arg(name, megabytes(total),
                                      QLocale(QLocale::English).toString(qint64((zip.file_size() + 1023) >> 10)))
                                 .arg(MAX_EXPANSION_RATIO));
    }

    // The file is read into these locals only. If anything below throws, the manager keeps the
    // worksheet and the settings it had.
    Worksheet w;
    std::optional<SamplingSettings> sampling;
    std::optional<SavedWorker> worker;
    EngConf eng;
    bool with_data = false;
    ConnConfPtr load_conf;
    // Step lists are checked for their JSON types here; what a step holds is the step's own affair.
    const auto read_steps = [&](const QJsonValue &v, const QString &member) {
        // Used for version 1, whose steps sit inside the one JSON document. Version 2 checks and
        // reads the bytes of steps.json directly.
        check_steps(v, name, member);
        try {
            return get_steps_from_dict(v.toVariant());
        } catch (const VMRError &e) {
            throw ValueError(damaged(name, member, e.message()));
        }
    };
    try {
        // The manifest decides the version: an archive that has one is never read as version 1,
        // even if it also holds worksheet.json.
        if (zip.has(M_MANIFEST)) {
            const QJsonObject mo = expect_object(doc_value(parse_json(zip.read(M_MANIFEST, MAX_MANIFEST_BYTES), M_MANIFEST, name)),
                                                 name, M_MANIFEST, QStringLiteral("the manifest"));
            // Format first, then the version, then the other types. In this order a worksheet from
            // a newer version is reported as newer, even if one of its entries has changed its
            // type and check_manifest would have called it damaged.
            check_fields(mo, {{"format", JType::STRING}}, name, M_MANIFEST, QString());
            if (mo.value(QStringLiteral("format")).toString() != FORMAT_NAME)
                throw ValueError(QStringLiteral("Could not open worksheet '%1': not a worksheet file").arg(name));
            checked_version(mo.value(QStringLiteral("version")), name, WS_FILE_VERSION);
            check_manifest(mo, name, M_MANIFEST);
            const QVariantMap m = mo.toVariantMap();
            // Without an identifier or a tab name in the manifest, w keeps the fresh identifier
            // and the tab name it was constructed with.
            w.ws_uuid = m.value(QStringLiteral("ws_uuid"), w.ws_uuid).toString();
            w.tab_name = m.value(QStringLiteral("tab_name"), w.tab_name).toString();
            try {
                if (m.contains(QStringLiteral("sampling_settings")))
                    sampling = SamplingSettings::from_dict(m.value(QStringLiteral("sampling_settings")).toMap());
                eng = EngConf::from_dict(m.value(QStringLiteral("node_eng_conf")).toMap());
                if (m.contains(QStringLiteral("export_data_step")))
                    w.export_data_step = Step::from_dict(m.value(QStringLiteral("export_data_step")).toMap());
                if (m.contains(QStringLiteral("cloud_worker"))) {
                    const QVariantMap cw = m.value(QStringLiteral("cloud_worker")).toMap();
                    worker = SavedWorker{cw.value(QStringLiteral("instance_id")).toString(),
                                         cw.value(QStringLiteral("name")).toString(),
                                         cw.value(QStringLiteral("region")).toString(),
                                         cw.value(QStringLiteral("region_name")).toString()};
                    // An entry without an instance_id does not say which worker it means, so it is
                    // treated as if there were none.
                    if (worker->instance_id.isEmpty())
                        worker.reset();
                }
            } catch (const VMRError &e) {
                throw ValueError(damaged(name, M_MANIFEST, e.message()));
            }
            if (zip.has(M_STEPS)) {
                const QByteArray bytes = zip.read(M_STEPS, MAX_JSON_MEMBER_BYTES);
                // The bytes are parsed here only for the type check, and the result is dropped;
                // steps_from_json then works from the same bytes.
                check_steps(doc_value(parse_json(bytes, M_STEPS, name)), name, M_STEPS);
                try {
                    w.step_list = steps_from_json(bytes); // keeps the exact values of the parameters
                } catch (const VMRError &e) {
                    throw ValueError(damaged(name, M_STEPS, e.message()));
                }
            }
            if (zip.has(M_ACTIVITY))
                w.activity_log = ActivityLog::from_list(checked_activity(
                    doc_value(parse_json(zip.read(M_ACTIVITY, MAX_JSON_MEMBER_BYTES), M_ACTIVITY, name)), name, M_ACTIVITY));
            if (zip.has(M_VIEW)) {
                // Stays empty when the manifest has no num_cols, which lifts the limit on the
                // column views. When present, check_manifest has already made sure that it is a
                // whole number of 0 or more, so the cast holds.
                std::optional<qint64> columns;
                if (mo.contains(QStringLiteral("num_cols")))
                    columns = qint64(mo.value(QStringLiteral("num_cols")).toDouble());
                w.col_view_stat_list = view_stats_from_list(checked_view_stats(
                    doc_value(parse_json(zip.read(M_VIEW, MAX_JSON_MEMBER_BYTES), M_VIEW, name)), name, M_VIEW, columns));
            }
            if (zip.has(M_VIEW_HISTORY)) {
                // Only what Undo shows: a damaged one is set aside, the worksheet opens.
                try {
                    const QJsonArray a = expect_array(
                        doc_value(parse_json(zip.read(M_VIEW_HISTORY, MAX_JSON_MEMBER_BYTES), M_VIEW_HISTORY, name)),
                        name, M_VIEW_HISTORY, QStringLiteral("the earlier column views"));
                    // One entry per earlier state of the steps; more belong to no state.
                    const qsizetype states = std::max<qsizetype>(0, w.step_list.size() - 1);
                    // With four steps there are three earlier states, after one, two and three
                    // steps, so at most three entries are taken. The step list must be read before
                    // this member, or states would be 0 and nothing would be kept.
                    for (qsizetype i = 0; i < a.size() && i < states; ++i)
                        w.state_layouts << view_stats_from_list(checked_view_stats(a.at(i), name, M_VIEW_HISTORY));
                } catch (const VMRError &e) {
                    // Entries read before the fault go too: a problem in the third drops the first
                    // two, and Undo then knows no earlier layout from this file.
                    w.state_layouts.clear();
                    get_logger().warning(QStringLiteral("Worksheet file '%1': its earlier column views are set aside: %2")
                                             .arg(name, e.message()));
                }
            }
            // A missing include_data counts as false, so the worksheet opens with its steps and no
            // rows.
            if (m.value(QStringLiteral("include_data")).toBool()) {
                if (!zip.has(M_DF))
                    throw ValueError(QStringLiteral("Could not open worksheet '%1': its data is missing").arg(name));
                // In this process's private folder, as a save's: no other user reads the data.
                QTemporaryDir tmp(QDir(process_temp_dir()).filePath(QStringLiteral("ws-XXXXXX")));
                if (!tmp.isValid())
                    throw IOError(QStringLiteral("Could not open worksheet: no temporary folder (%1)").arg(tmp.errorString()));
                // Both frames are extracted before either is read, so that the memory check can
                // add up their estimates and refuse before the first large allocation.
                const QString df_file = extract_member(zip, M_DF, tmp);
                const QString orig_file = zip.has(M_ORIG) ? extract_member(zip, M_ORIG, tmp) : QString();
                if (check_free_memory)
                    check_free_memory_for_read(QStringLiteral("its data"),
                                               extracted_frames_bytes(orig_file.isEmpty() ? QStringList{df_file}
                                                                                          : QStringList{df_file, orig_file}));
                w.df = read_extracted_parquet(df_file, M_DF, name);
                // The labels are set before the original frame is derived below, so a copy taken
                // through original_is_df has them too. A member with any other number of columns
                // than one is ignored, and df keeps the labels it has.
                if (zip.has(M_DF_INDEX)) {
                    const DataFrame idx = read_member_parquet(zip, M_DF_INDEX, tmp, name);
                    if (idx.num_cols() == 1)
                        w.df.set_index(idx.column(0));
                }
                if (!orig_file.isEmpty())
                    w.original_df = read_extracted_parquet(orig_file, M_ORIG, name);
                else if (m.value(QStringLiteral("original_is_df")).toBool())
                    w.original_df = w.df;
                with_data = true;
                if (mo.contains(QStringLiteral("held_part"))) {
                    const auto held = checked_held_part(mo.value(QStringLiteral("held_part")), w.df.num_rows(),
                                                        w.original_df ? w.original_df->num_rows() : w.df.num_rows());
                    if (const auto *part = std::get_if<Worksheet::HeldPart>(&held))
                        w.held_part = *part;
                    else
                        get_logger().warning(QStringLiteral("Worksheet file '%1': its held_part entry is set aside, as "
                                                            "it does not match the data the file holds: %2")
                                                 .arg(name, std::get<QString>(held)));
                }
            }
        } else if (zip.has(M_V1)) {
            // Version 1: one JSON document, data as CSV.
            const QJsonObject mo = expect_object(doc_value(parse_json(zip.read(M_V1, MAX_JSON_MEMBER_BYTES), M_V1, name)),
                                                 name, M_V1, QStringLiteral("the worksheet"));
            const QJsonValue version = mo.value(QStringLiteral("version"));
            // Version 1 files may lack the number altogether. Any value other than 1 is refused,
            // as the newer layouts have a manifest and do not come through this branch.
            if (!version.isUndefined() && !(version.isDouble() && version.toDouble() == 1))
                throw ValueError(QStringLiteral("Could not open worksheet '%1': unknown file version %2")
                                     .arg(name, version.isDouble() ? QString::number(version.toDouble()) : found_text(version)));
            check_fields(mo, {{"ws_uuid", JType::STRING}, {"tab_name", JType::STRING}}, name, M_V1, QString());
            w.ws_uuid = mo.value(QStringLiteral("ws_uuid")).toString(w.ws_uuid);
            w.tab_name = mo.value(QStringLiteral("tab_name")).toString(w.tab_name);
            // A null step list is taken as none, where check_steps would refuse it.
            if (mo.contains(QStringLiteral("step_list")) && !mo.value(QStringLiteral("step_list")).isNull())
                w.step_list = read_steps(mo.value(QStringLiteral("step_list")), M_V1);
            const QVariantList activity = mo.contains(QStringLiteral("activity_log"))
                                              ? checked_activity(mo.value(QStringLiteral("activity_log")), name, M_V1)
                                              : QVariantList{};
            for (const QVariant &v : activity) {
                const QVariantMap a = v.toMap();
                Activity act;
                // The old flags become kind and state, with is_comment ahead of is_error: an entry
                // with both set is a COMMENT with state NONE. One with only is_error is SYSTEM and
                // ERROR, and one with neither is SYSTEM and SUCCESS.
                act.kind = a.value(QStringLiteral("is_comment")).toBool() ? Activity::Kind::COMMENT : Activity::Kind::SYSTEM;
                act.state = act.kind == Activity::Kind::COMMENT ? Activity::State::NONE
                            : a.value(QStringLiteral("is_error")).toBool() ? Activity::State::ERROR
                                                                           : Activity::State::SUCCESS;
                act.author = a.value(QStringLiteral("user")).toString();
                act.time = QDateTime::fromString(a.value(QStringLiteral("time")).toString(), Qt::ISODate).toUTC();
                act.text = a.value(QStringLiteral("message")).toString();
                w.activity_log.add(act);
            }
            if (mo.contains(QStringLiteral("col_view_stat_list")))
                w.col_view_stat_list =
                    view_stats_from_list(checked_view_stats(mo.value(QStringLiteral("col_view_stat_list")), name, M_V1));
            if (zip.has(M_V1_DATA)) {
                // Read in memory: the text and the frame made from it must both fit.
                const QByteArray text = zip.read(M_V1_DATA, free_memory_bytes() / 2);
                CsvReadOptions csv_opts;
                // Declared outside the block below because csv_opts keeps a pointer to it, which
                // must stay valid until read_csv_bytes has returned.
                std::optional<ReadMemoryWatch> watch;
                if (check_free_memory) {
                    const CsvMemoryEstimate est = estimate_csv_memory(text.constData(), text.size());
                    watch.emplace(QStringLiteral("its data"));
                    watch->start(est.peak_bytes(), text.size());
                    csv_opts.memory_watch = &*watch;
                }
                w.df = read_csv_bytes(text, csv_opts, name + QStringLiteral("/") + M_V1_DATA);
                // Version 1 stores a single frame, so it serves both as the current data and as
                // the first-loaded one.
                w.original_df = w.df;
                with_data = true;
            }
        } else {
            throw ValueError(QStringLiteral("Could not open worksheet '%1': not a worksheet file").arg(name));
        }
        // The connection the data was loaded through: a record of known kind and types.
        const QString steps_member = zip.has(M_MANIFEST) ? M_STEPS : M_V1;
        if (!w.step_list.isEmpty() && is_load_step(w.step_list.first().step_type)) {
            const QVariant conf = w.step_list.first().step_params.value(StepParam::CONN_CONF);
            if (conf.isValid() && !conf.isNull()) {
                const QString what = QStringLiteral("the loading step's connection");
                // Tested before toMap(), which would turn a text or a list into an empty map, and
                // the field check below would pass it.
                if (conf.typeId() != QMetaType::QVariantMap)
                    throw ValueError(damaged(name, steps_member, QStringLiteral("%1 should be an object").arg(what)));
                check_fields(QJsonObject::fromVariantMap(conf.toMap()),
                             {{"conn_type", JType::STRING}, {"file_path", JType::STRING}, {"sheet_name", JType::STRING},
                              {"ws_uuid", JType::STRING}, {"sampling_method", JType::STRING, true},
                              {"sample_size", JType::INTEGER, true}, {"sample_size_app", JType::INTEGER, true}},
                             name, steps_member, QStringLiteral(" of ") + what);
            }
        }
        try {
            // Built here, within the outer try, so that a record which makes no connection refuses
            // the file before the manager's worksheet is replaced. The result is null when the
            // first step does not load data or has no connection.
            load_conf = w.load_step_conn_conf();
        } catch (const VMRError &e) {
            throw ValueError(damaged(name, steps_member, QStringLiteral("the loading step's connection: ") + e.message()));
        }
    } catch (const MemoryError &e) {
        // Some errors already begin with these words, such as those from read_extracted_parquet.
        // Testing for them keeps the file from being named twice; the IOError handler below does
        // the same.
        throw MemoryError(e.message().startsWith(QLatin1String("Could not open worksheet"))
                              ? e.message()
                              : QStringLiteral("Could not open worksheet '%1': %2").arg(name, e.message()));
    } catch (const ValueError &) {
        // Passed on as it is, ahead of the VMRError handler that would add the file's name. A
        // ValueError thrown above should therefore name the file itself.
        throw;
    } catch (const IOError &e) {
        if (e.message().startsWith(QLatin1String("Could not open worksheet")))
            throw;
        throw IOError(QStringLiteral("Could not open worksheet '%1': %2").arg(name, e.message()));
    } catch (const VMRError &e) {
        throw ValueError(QStringLiteral("Could not open worksheet '%1': %2").arg(name, e.message()));
    } catch (const std::bad_alloc &) {
        throw MemoryError(QStringLiteral("Not enough memory to open worksheet '%1'; close other worksheets or free "
                                         "memory and try again.")
                              .arg(name));
    }
    // Views and columns are compared only by number. Without data df has no columns to compare
    // with, so the views stay as the file gave them.
    if (with_data && w.col_view_stat_list.size() != w.df.num_cols())
        w.reset_col_view_stat_list();
    // Made absolute so that a later plain save reaches this file whatever the working directory is
    // then.
    w.file_path = QFileInfo(path).absoluteFilePath();
    // Code from a file runs only once the user trusts it; trust is never read from the file.
    w.code_trusted = true;
    // One step that carries code is enough to clear the flag; without any it stays true and
    // nothing needs to be asked. untrusted_code_origin keeps its default of FILE, which is right
    // for this path.
    for (const Step &s : w.step_list)
        if (s.carries_code())
            w.code_trusted = false;
    // Everything that can refuse the file lies before this point; from here on the results are
    // only handed over.
    ws = std::move(w);
    // A file without sampling settings leaves the manager's present ones in place. The members
    // below are always replaced, so a version 1 file resets the engine configuration to its
    // default and clears saved_worker.
    if (sampling)
        sampling_settings = sampling;
    node_eng_conf = eng;
    saved_worker = worker;
    m_opened_with_data = with_data;
    conn_conf = load_conf;
}

} // namespace velmoracore
