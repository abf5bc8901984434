#include "core/data/step.h"

#include "core/base/text_cut.h"
#include "core/data/conn_conf.h"
#include "core/data/data_prep_c.h"
#include "core/data/code/python_literal.h"

#include "core/base/vmr_error.h"

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QMutex>
#include <QRegularExpression>
#include <QStringDecoder>

namespace velmoracore {

namespace {

#define VMR_STEP_TYPES(X)                                                                   \
    X(LOAD) X(SAVE) X(SORT) X(DELETE_COLUMNS) X(RENAME_COLUMN) X(RENAME_COLUMNS) X(RUN_FILTER) \
    X(RUN_FORMULA) X(CHANGE_COLUMN_TYPE) X(HANDLE_MISSING) X(NODE_HANDLE_MISSING_INFER)       \
    X(CATEGORICAL_MAP) X(ONE_HOT) X(SPLIT_COLUMN) X(UPDATE_VALUES) X(GROUP_BY) X(TIME_SAMPLE)   \
    X(JOIN) X(RUN_CODE) X(RUN_SQL) X(RUN_SNIPPET) X(NODE_MODEL_BUILD) X(NODE_PREDICT)          \
    X(PREDICT_API)

#define VMR_STEP_PARAMS(X)                                                                  \
    X(CONN_CONF) X(NODE_ENG_CONF) X(COLUMN_NAME) X(COLUMN_LIST) X(COLUMNS_DICT) X(COLUMN_TYPE)  \
    X(COLUMN_SUFFIX) X(COLUMN_PREFIX) X(NEW_COLUMN_NAME) X(FROM_COLUMN_NAME) X(TO_COLUMN_NAME) \
    X(ASCENDING_LIST) X(FILTER_EXPRESSION) X(FORMULA_EXPRESSION) X(UDF_DEF_CODE_LIST)          \
    X(HANDLE_MISSING_TECHNIQUE) X(HANDLE_MISSING_CUSTOM_VALUE) X(SPLIT_USING)                  \
    X(NUMBER_OF_SPLITS) X(OLD_VALUE) X(NEW_VALUE) X(GROUP_BY_AGG_DICT) X(TIME_SAMPLE_DATE_COL) \
    X(TIME_SAMPLE_SUMMARY_COL) X(TIME_SAMPLE_AGG_METHOD) X(TIME_SAMPLE_FREQUENCY)              \
    X(RIGHT_WS_UUID) X(RIGHT_WS_NAME) X(LEFT_KEY_COLUMN_NAME) X(RIGHT_KEY_COLUMN_NAME)         \
    X(JOIN_TECHNIQUE) X(JOIN_SUFFIX_FOR_OVERLAP) X(JOIN_SUMMARY_COLUMN) X(CODE_BLOCK)          \
    X(CODE_BLOCK_IS_ENCODED) X(TABLE_NAME) X(SNIPPET_PATH) X(SNIPPET_PARAMS) X(MODEL_CONF)     \
    X(MODEL_CONF_FILE) X(MODEL_PROBLEM_TYPE) X(MODEL_COLUMN_LIST) X(MODEL_FORECAST_HORIZON)    \
    X(NODE_MODEL_MLFLOW_TRACKING_URI) X(NODE_MODEL_MLFLOW_MODEL_URI) X(PREDICT_API_URL)        \
    X(PREDICT_API_TOKEN) X(PREDICT_API_BATCH_SIZE) X(COMPRESSION_ALGO) X(MODEL_TRUSTED_SHA256)

struct TypeEntry {
    StepType type;
    const char *name;
};
struct ParamEntry {
    StepParam param;
    const char *name;
};

#define VMR_TYPE_ENTRY(n) {StepType::n, #n},
#define VMR_PARAM_ENTRY(n) {StepParam::n, #n},
const TypeEntry kTypes[] = {VMR_STEP_TYPES(VMR_TYPE_ENTRY)};
const ParamEntry kParams[] = {VMR_STEP_PARAMS(VMR_PARAM_ENTRY)};
#undef VMR_TYPE_ENTRY
#undef VMR_PARAM_ENTRY

const QString kKeyType = QStringLiteral("step_type");
const QString kKeyParams = QStringLiteral("step_params");
const QString kKeyNode = QStringLiteral("run_on_node");
const QString kKeyStepList = QStringLiteral("step_list");

// Python values JSON has no form for (bytes, complex numbers, the ellipsis, as snippet
// parameters take them) are kept as their Python text under this one key.
const QString kKeyPython = QStringLiteral("__python__");

QJsonValue python_value_json(const PyValue &value)
{
    return QJsonObject{{kKeyPython, py_value_repr(value)}};
}

// Variant -> JSON keeping 64-bit integers exact (QJsonValue::fromVariant would too, but we
// also turn QVariant lists of pairs and nested maps through the same path).
QJsonValue to_json(const QVariant &v)
{
    if (!v.isValid() || v.isNull())
        return QJsonValue(QJsonValue::Null);
    if (v.typeId() == qMetaTypeId<PyValue>())
        return python_value_json(v.value<PyValue>());
    if (v.typeId() == QMetaType::QByteArray) {
        PyValue b;
        b.kind = PyValue::Kind::Bytes;
        b.bytes = v.toByteArray();
        return python_value_json(b);
    }
    switch (v.typeId()) {
    case QMetaType::Bool:
        return v.toBool();
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::LongLong:
    case QMetaType::Long:
        return QJsonValue(qint64(v.toLongLong()));
    case QMetaType::UInt:
    case QMetaType::UShort:
    case QMetaType::UChar:
    case QMetaType::ULong:
    case QMetaType::ULongLong: {
        const qulonglong u = v.toULongLong();
        if (u <= qulonglong(std::numeric_limits<qint64>::max()))
            return QJsonValue(qint64(u));
        return QJsonValue(double(u));
    }
    case QMetaType::Double:
    case QMetaType::Float:
        return v.toDouble();
    case QMetaType::QString:
        return v.toString();
    case QMetaType::QStringList:
    case QMetaType::QVariantList: {
        QJsonArray a;
        for (const QVariant &e : v.toList())
            a.append(to_json(e));
        return a;
    }
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash: {
        QJsonObject o;
        const QVariantMap m = v.toMap();
        for (auto it = m.cbegin(); it != m.cend(); ++it)
            o.insert(it.key(), to_json(it.value()));
        return o;
    }
    default:
        break;
    }
    return QJsonValue::fromVariant(v);
}

QVariant from_json(const QJsonValue &j)
{
    switch (j.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        return QVariant();
    case QJsonValue::Bool:
        return j.toBool();
    case QJsonValue::Double: {
        // Qt keeps integers written without a fraction as 64-bit integers.
        const QVariant raw = j.toVariant();
        if (raw.typeId() == QMetaType::LongLong)
            return raw;
        return j.toDouble();
    }
    case QJsonValue::String:
        return j.toString();
    case QJsonValue::Array: {
        QVariantList l;
        for (const QJsonValue &e : j.toArray())
            l.append(from_json(e));
        return l;
    }
    case QJsonValue::Object: {
        QVariantMap m;
        const QJsonObject o = j.toObject();
        if (o.size() == 1 && o.contains(kKeyPython) && o.value(kKeyPython).isString()) {
            // Read, never run; only the kinds written above are taken.
            const QString text = o.value(kKeyPython).toString();
            PyValue value;
            try {
                value = parse_python_literal(text);
            } catch (const VMRError &e) {
                throw ValueError(QStringLiteral("A Python value of a step cannot be read (%1): %2").arg(text, e.message()));
            }
            if (value.kind != PyValue::Kind::Bytes && value.kind != PyValue::Kind::Complex &&
                value.kind != PyValue::Kind::Ellipsis)
                throw ValueError(QStringLiteral("A Python value of a step is not bytes, a complex number or '...': %1")
                                     .arg(text));
            return py_value_to_variant(value);
        }
        for (auto it = o.begin(); it != o.end(); ++it)
            m.insert(it.key(), from_json(it.value()));
        return m;
    }
    }
    return QVariant();
}

QMutex &converter_mutex()
{
    static QMutex m;
    return m;
}

QHash<int, std::function<QVariant(const QVariant &)>> &converters()
{
    static QHash<int, std::function<QVariant(const QVariant &)>> c;
    return c;
}

// Turns a parameter value into plain dictionary-form types.
QVariant plain_value(const QVariant &v)
{
    {
        QMutexLocker lock(&converter_mutex());
        const auto it = converters().constFind(v.typeId());
        if (it != converters().cend()) {
            const auto fn = it.value();
            lock.unlock();
            return plain_value(fn(v));
        }
    }
    if (v.typeId() == QMetaType::QStringList) {
        QVariantList l;
        for (const QString &s : v.toStringList())
            l.append(s);
        return l;
    }
    if (v.typeId() == QMetaType::QVariantList) {
        QVariantList l;
        for (const QVariant &e : v.toList())
            l.append(plain_value(e));
        return l;
    }
    if (v.typeId() == QMetaType::QVariantMap || v.typeId() == QMetaType::QVariantHash) {
        QVariantMap m;
        const QVariantMap src = v.toMap();
        for (auto it = src.cbegin(); it != src.cend(); ++it)
            m.insert(it.key(), plain_value(it.value()));
        return m;
    }
    return v;
}

QString short_text(const QVariant &v, int max_len = 60)
{
    QString s = v.toString();
    if (s.size() > max_len)
        s = s.left(TextCut::fitting(s, max_len - 3, max_len - 3)) + QStringLiteral("...");
    return s;
}

QString list_text(const QVariant &v)
{
    QStringList parts;
    for (const QVariant &e : v.toList())
        parts << e.toString();
    return short_text(parts.join(QStringLiteral(", ")));
}

} // namespace

QString step_type_name(StepType t)
{
    for (const auto &e : kTypes)
        if (e.type == t)
            return QLatin1String(e.name);
    return QStringLiteral("UNKNOWN");
}

std::optional<StepType> step_type_from_name(const QString &name)
{
    QString n = name.trimmed();
    // Files written by other tools may carry the enumeration's qualified name.
    if (n.startsWith(QLatin1String("StepType.")))
        n = n.mid(9);
    for (const auto &e : kTypes)
        if (n == QLatin1String(e.name))
            return e.type;
    return std::nullopt;
}

QString step_param_name(StepParam p)
{
    for (const auto &e : kParams)
        if (e.param == p)
            return QLatin1String(e.name);
    return QStringLiteral("UNKNOWN");
}

std::optional<StepParam> step_param_from_name(const QString &name)
{
    QString n = name.trimmed();
    if (n.startsWith(QLatin1String("StepParam.")))
        n = n.mid(10);
    for (const auto &e : kParams)
        if (n == QLatin1String(e.name))
            return e.param;
    return std::nullopt;
}

QList<StepType> all_step_types()
{
    QList<StepType> out;
    for (const auto &e : kTypes)
        out << e.type;
    return out;
}

QList<StepParam> all_step_params()
{
    QList<StepParam> out;
    for (const auto &e : kParams)
        out << e.param;
    return out;
}

bool is_load_step(StepType t)
{
    return t == StepType::LOAD;
}

bool is_node_only_step_type(StepType t)
{
    return t == StepType::NODE_MODEL_BUILD || t == StepType::NODE_PREDICT
        || t == StepType::NODE_HANDLE_MISSING_INFER;
}

QVariant make_step_table(const StepTableEntries &entries)
{
    QVariantList out;
    for (const auto &kv : entries)
        out.append(QVariant(QVariantList{kv.first, kv.second}));
    return out;
}

StepTableEntries step_table_entries(const QVariant &value)
{
    StepTableEntries out;
    if (value.typeId() == QMetaType::QVariantMap || value.typeId() == QMetaType::QVariantHash) {
        const QVariantMap m = value.toMap();
        for (auto it = m.cbegin(); it != m.cend(); ++it)
            out.append({it.key(), it.value()});
        return out;
    }
    if (value.typeId() == QMetaType::QVariantList) {
        for (const QVariant &e : value.toList()) {
            const QVariantList pair = e.toList();
            if (pair.size() != 2)
                throw ValueError(QStringLiteral("A table entry must be a pair of name and value"));
            out.append({pair.at(0).toString(), pair.at(1)});
        }
        return out;
    }
    if (value.isValid() && !value.isNull())
        throw ValueError(QStringLiteral("Expected a table of names and values"));
    return out;
}

StepParams::StepParams(std::initializer_list<std::pair<StepParam, QVariant>> init)
{
    for (const auto &kv : init)
        insert(kv.first, kv.second);
}

bool StepParams::contains(StepParam key) const
{
    for (const auto &kv : items_)
        if (kv.first == key)
            return true;
    return false;
}

QVariant StepParams::value(StepParam key, const QVariant &def) const
{
    for (const auto &kv : items_)
        if (kv.first == key)
            return kv.second;
    return def;
}

void StepParams::insert(StepParam key, const QVariant &v)
{
    for (auto &kv : items_)
        if (kv.first == key) {
            kv.second = v;
            return;
        }
    items_.emplace_back(key, v);
}

bool StepParams::remove(StepParam key)
{
    for (auto it = items_.begin(); it != items_.end(); ++it)
        if (it->first == key) {
            items_.erase(it);
            return true;
        }
    return false;
}

QList<StepParam> StepParams::keys() const
{
    QList<StepParam> out;
    for (const auto &kv : items_)
        out << kv.first;
    return out;
}

bool StepParams::operator==(const StepParams &o) const
{
    if (items_.size() != o.items_.size())
        return false;
    for (const auto &kv : items_) {
        if (!o.contains(kv.first))
            return false;
        if (plain_value(kv.second) != plain_value(o.value(kv.first)))
            return false;
    }
    return true;
}

Step::Step(StepType type, StepParams params, bool on_node)
    : step_type(type), step_params(std::move(params)), run_on_node(on_node)
{
}

QString Step::get_friendly_name() const
{
    const auto p = [this](StepParam k) { return step_params.value(k); };
    switch (step_type) {
    case StepType::LOAD:
        return QStringLiteral("Load Data");
    case StepType::SAVE:
        return QStringLiteral("Export Data");
    case StepType::SORT:
        return QStringLiteral("Sort: ") + list_text(p(StepParam::COLUMN_LIST));
    case StepType::DELETE_COLUMNS:
        return QStringLiteral("Delete Columns: ") + list_text(p(StepParam::COLUMN_LIST));
    case StepType::RENAME_COLUMN:
        return QStringLiteral("Rename Column: ") + p(StepParam::FROM_COLUMN_NAME).toString()
            + QStringLiteral(" -> ") + p(StepParam::TO_COLUMN_NAME).toString();
    case StepType::RENAME_COLUMNS:
        return QStringLiteral("Rename Columns");
    case StepType::RUN_FILTER:
        return QStringLiteral("Filter: ") + short_text(p(StepParam::FILTER_EXPRESSION));
    case StepType::RUN_FORMULA:
        return QStringLiteral("Formula: ") + p(StepParam::NEW_COLUMN_NAME).toString()
            + QStringLiteral(" = ") + short_text(p(StepParam::FORMULA_EXPRESSION));
    case StepType::CHANGE_COLUMN_TYPE:
        return QStringLiteral("Convert: ") + p(StepParam::COLUMN_NAME).toString()
            + QStringLiteral(" to ") + p(StepParam::COLUMN_TYPE).toString();
    case StepType::HANDLE_MISSING:
        return QStringLiteral("Handle Missing Values: ")
            + p(StepParam::HANDLE_MISSING_TECHNIQUE).toString();
    case StepType::NODE_HANDLE_MISSING_INFER:
        return QStringLiteral("Infer Missing Values");
    case StepType::CATEGORICAL_MAP:
        return QStringLiteral("Categorical Map: ") + p(StepParam::COLUMN_NAME).toString();
    case StepType::ONE_HOT:
        return QStringLiteral("One Hot: ") + p(StepParam::COLUMN_NAME).toString();
    case StepType::SPLIT_COLUMN:
        return QStringLiteral("Split Column: ") + p(StepParam::COLUMN_NAME).toString();
    case StepType::UPDATE_VALUES:
        return QStringLiteral("Change Values: ") + p(StepParam::COLUMN_NAME).toString();
    case StepType::GROUP_BY:
        return QStringLiteral("Group By: ") + list_text(p(StepParam::COLUMN_LIST));
    case StepType::TIME_SAMPLE:
        return QStringLiteral("Time Sample: ") + p(StepParam::TIME_SAMPLE_DATE_COL).toString();
    case StepType::JOIN:
        return QStringLiteral("Join: ") + p(StepParam::RIGHT_WS_NAME).toString();
    case StepType::RUN_CODE:
        return QStringLiteral("Custom Code");
    case StepType::RUN_SQL:
        return QStringLiteral("SQL");
    case StepType::RUN_SNIPPET:
        return QStringLiteral("Snippet: ") + p(StepParam::SNIPPET_PATH).toString().section(QLatin1Char('/'), -1);
    case StepType::NODE_MODEL_BUILD:
        return QStringLiteral("Build Model");
    case StepType::NODE_PREDICT:
    case StepType::PREDICT_API:
        return QStringLiteral("Predict: ") + p(StepParam::NEW_COLUMN_NAME).toString();
    }
    return step_type_name(step_type);
}

QString Step::carried_query() const
{
    if (step_type != StepType::JOIN && !is_load_step(step_type))
        return QString();
    const QVariant conf = step_params.value(StepParam::CONN_CONF);
    if (conf.metaType() == QMetaType::fromType<ConnConfPtr>()) {
        const auto *rel = dynamic_cast<const RelationalConnConf *>(conf.value<ConnConfPtr>().get());
        return rel ? rel->sql_query : QString();
    }
    const QVariantMap d = conf.toMap();
    const auto kind = vmr_conn_from_string(d.value(QStringLiteral("conn_type")).toString());
    if (!kind || !is_relational(*kind))
        return QString();
    return d.value(QStringLiteral("sql_query")).toString();
}

bool Step::carries_code() const
{
    // A database query runs on the database with the connection's rights, which a read-only
    // transaction does not bound (programs, large objects): code like any other.
    if (!carried_query().trimmed().isEmpty())
        return true;
    switch (step_type) {
    case StepType::RUN_CODE:
    case StepType::RUN_SNIPPET:
        return true;
    // A model file from outside the worker, let in by the user, runs its code when loaded.
    case StepType::NODE_PREDICT:
        return !step_params.value(StepParam::MODEL_TRUSTED_SHA256).toString().isEmpty();
    case StepType::RUN_FILTER:
    case StepType::RUN_FORMULA: {
        if (!step_params.value(StepParam::UDF_DEF_CODE_LIST).toList().isEmpty())
            return true;
        const StepParam key = step_type == StepType::RUN_FILTER ? StepParam::FILTER_EXPRESSION : StepParam::FORMULA_EXPRESSION;
        return DataPrepC::UDF_FORMULA_REGEX().match(step_params.value(key).toString()).hasMatch();
    }
    default:
        return false;
    }
}

QString Step::get_method_name_in_code(const QString &code)
{
    static const QRegularExpression def_re(QStringLiteral("^(?:async\\s+)?def\\s+([^\\W\\d]\\w*)\\s*\\("),
                                           QRegularExpression::MultilineOption | QRegularExpression::UseUnicodePropertiesOption);
    QString last;
    auto it = def_re.globalMatch(code);
    while (it.hasNext()) {
        const QString name = it.next().captured(1);
        if (is_valid_method_name(name))
            last = name;
    }
    return last;
}

bool Step::is_valid_method_name(const QString &name)
{
    static const QRegularExpression ident(QStringLiteral("^[^\\W\\d]\\w*$"), QRegularExpression::UseUnicodePropertiesOption);
    return !name.startsWith(QLatin1Char('_')) && ident.match(name).hasMatch();
}

QVariantMap Step::to_dict() const
{
    QVariantMap params = unknown_params;
    for (const auto &kv : step_params.items()) {
        // A model service's access token stays in memory: no file, log or copy carries it.
        if (kv.first == StepParam::PREDICT_API_TOKEN)
            continue;
        params.insert(step_param_name(kv.first), plain_value(kv.second));
    }
    QVariantMap d;
    d.insert(kKeyType, step_type_name(step_type));
    d.insert(kKeyParams, params);
    d.insert(kKeyNode, run_on_node);
    return d;
}

Step Step::from_dict(const QVariantMap &d)
{
    if (!d.contains(kKeyType))
        throw ValueError(QStringLiteral("A step has no step type"));
    const QString type_text = d.value(kKeyType).toString();
    const auto type = step_type_from_name(type_text);
    if (!type)
        throw ValueError(QStringLiteral("Unknown step type '%1'").arg(type_text));
    Step s;
    s.step_type = *type;
    s.run_on_node = d.value(kKeyNode, false).toBool();
    const QVariant raw = d.value(kKeyParams);
    if (raw.isValid() && !raw.isNull() && raw.typeId() != QMetaType::QVariantMap
        && raw.typeId() != QMetaType::QVariantHash)
        throw ValueError(QStringLiteral("The parameters of a %1 step are not a table").arg(type_text));
    const QVariantMap params = raw.toMap();
    // Known keys in the enumeration's order, so a loaded step reads the same every time.
    for (const auto &e : kParams) {
        const QString key = QLatin1String(e.name);
        if (params.contains(key))
            s.step_params.insert(e.param, params.value(key));
    }
    for (auto it = params.cbegin(); it != params.cend(); ++it) {
        if (!step_param_from_name(it.key()))
            s.unknown_params.insert(it.key(), it.value());
        else if (!s.step_params.contains(*step_param_from_name(it.key())))
            s.step_params.insert(*step_param_from_name(it.key()), it.value());
    }
    return s;
}

bool Step::operator==(const Step &o) const
{
    return step_type == o.step_type && run_on_node == o.run_on_node
        && step_params == o.step_params && unknown_params == o.unknown_params;
}

StepList get_steps_from_dict(const QVariant &step_dict_list)
{
    QVariant src = step_dict_list;
    if (src.typeId() == QMetaType::QVariantMap && src.toMap().contains(kKeyStepList))
        src = src.toMap().value(kKeyStepList);
    if (src.isNull() || !src.isValid())
        return {};
    if (src.typeId() != QMetaType::QVariantList)
        throw ValueError(QStringLiteral("The step list is not a list"));
    StepList out;
    const QVariantList l = src.toList();
    for (int i = 0; i < l.size(); ++i) {
        const QVariant &e = l.at(i);
        if (e.typeId() != QMetaType::QVariantMap && e.typeId() != QMetaType::QVariantHash)
            throw ValueError(QStringLiteral("Step %1 is not a table").arg(i + 1));
        try {
            out.append(Step::from_dict(e.toMap()));
        } catch (const VMRError &err) {
            throw ValueError(QStringLiteral("Step %1: %2").arg(i + 1).arg(err.message()));
        }
    }
    return out;
}

QVariantList steps_to_dict(const StepList &steps)
{
    QVariantList out;
    for (const Step &s : steps)
        out.append(s.to_dict());
    return out;
}

QByteArray steps_to_json(const StepList &steps)
{
    QJsonArray a;
    for (const Step &s : steps)
        a.append(to_json(s.to_dict()));
    return QJsonDocument(a).toJson(QJsonDocument::Indented);
}

StepList steps_from_json(const QByteArray &json)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &err);
    if (err.error != QJsonParseError::NoError)
        throw ValueError(QStringLiteral("The step list is not valid JSON: %1 at offset %2")
                             .arg(err.errorString())
                             .arg(err.offset));
    if (doc.isArray())
        return get_steps_from_dict(from_json(doc.array()));
    return get_steps_from_dict(from_json(doc.object()));
}

void register_step_value_to_dict(int meta_type_id, std::function<QVariant(const QVariant &)> to_dict)
{
    QMutexLocker lock(&converter_mutex());
    converters().insert(meta_type_id, std::move(to_dict));
}

bool has_node_only_step(const StepList &steps)
{
    for (const Step &s : steps)
        if (s.run_on_node || is_node_only_step_type(s.step_type))
            return true;
    return false;
}

QString encode_code_block(const QString &code)
{
    return QString::fromLatin1(code.toUtf8().toBase64());
}

QString decode_code_block(const QString &encoded)
{
    QByteArray ascii;
    ascii.reserve(encoded.size());
    for (QChar c : encoded) {
        if (c.unicode() > 127)
            throw ValueError(QStringLiteral("The code block holds a character that is not Base64"));
        const char ch = char(c.unicode());
        const bool b64 = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')
            || ch == '+' || ch == '/' || ch == '=';
        if (b64)
            ascii.append(ch); // other ASCII (line breaks, blanks) is skipped
    }
    auto res = QByteArray::fromBase64Encoding(ascii, QByteArray::AbortOnBase64DecodingErrors);
    if (!res)
        throw ValueError(QStringLiteral("The code block is not valid Base64"));
    QStringDecoder dec(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString out = dec.decode(*res);
    if (dec.hasError())
        throw ValueError(QStringLiteral("The code block is not valid UTF-8 text"));
    return out;
}

} // namespace velmoracore
