#pragma once

// One worksheet step: its kind, its parameter table and where it runs.
// The dictionary form (to_dict / from_dict, get_steps_from_dict) is what worksheet files and
// Cloud Worker records carry; it is stable: names are written as text, never as numbers, and
// keys a later version adds are kept when an older one reads and writes the step again.

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace velmoracore {

enum class StepType {
    LOAD,
    SAVE,
    SORT,
    DELETE_COLUMNS,
    RENAME_COLUMN,
    RENAME_COLUMNS,
    RUN_FILTER,
    RUN_FORMULA,
    CHANGE_COLUMN_TYPE,
    HANDLE_MISSING,
    NODE_HANDLE_MISSING_INFER,
    CATEGORICAL_MAP,
    ONE_HOT,
    SPLIT_COLUMN,
    UPDATE_VALUES,
    GROUP_BY,
    TIME_SAMPLE,
    JOIN,
    RUN_CODE,
    RUN_SQL,
    RUN_SNIPPET,
    NODE_MODEL_BUILD,
    NODE_PREDICT,
    PREDICT_API,
};

enum class StepParam {
    // data sources
    CONN_CONF,
    NODE_ENG_CONF,
    // columns
    COLUMN_NAME,
    COLUMN_LIST,
    COLUMNS_DICT,
    COLUMN_TYPE,
    COLUMN_SUFFIX,
    COLUMN_PREFIX,
    NEW_COLUMN_NAME,
    FROM_COLUMN_NAME,
    TO_COLUMN_NAME,
    ASCENDING_LIST,
    // filter and formula
    FILTER_EXPRESSION,
    FORMULA_EXPRESSION,
    UDF_DEF_CODE_LIST,
    // missing values
    HANDLE_MISSING_TECHNIQUE,
    HANDLE_MISSING_CUSTOM_VALUE,
    // split and change values
    SPLIT_USING,
    NUMBER_OF_SPLITS,
    OLD_VALUE,
    NEW_VALUE,
    // group by, time sample
    GROUP_BY_AGG_DICT,
    TIME_SAMPLE_DATE_COL,
    TIME_SAMPLE_SUMMARY_COL,
    TIME_SAMPLE_AGG_METHOD,
    TIME_SAMPLE_FREQUENCY,
    // join
    RIGHT_WS_UUID,
    RIGHT_WS_NAME,
    LEFT_KEY_COLUMN_NAME,
    RIGHT_KEY_COLUMN_NAME,
    JOIN_TECHNIQUE,
    JOIN_SUFFIX_FOR_OVERLAP,
    JOIN_SUMMARY_COLUMN,
    // code, SQL, snippets
    CODE_BLOCK,
    CODE_BLOCK_IS_ENCODED,
    TABLE_NAME,
    SNIPPET_PATH,
    SNIPPET_PARAMS,
    // models and prediction
    MODEL_CONF,
    MODEL_CONF_FILE,
    MODEL_PROBLEM_TYPE,
    MODEL_COLUMN_LIST,
    MODEL_FORECAST_HORIZON,
    NODE_MODEL_MLFLOW_TRACKING_URI,
    NODE_MODEL_MLFLOW_MODEL_URI,
    PREDICT_API_URL,
    PREDICT_API_TOKEN,
    PREDICT_API_BATCH_SIZE,
    COMPRESSION_ALGO,
    // The SHA-256 of a model file from outside the Cloud Worker that the user let it load.
    MODEL_TRUSTED_SHA256,
};

// Text forms used in files and logs ("SORT", "COLUMN_LIST").
QString step_type_name(StepType t);
std::optional<StepType> step_type_from_name(const QString &name);
QString step_param_name(StepParam p);
std::optional<StepParam> step_param_from_name(const QString &name);
QList<StepType> all_step_types();
QList<StepParam> all_step_params();

// True for the kinds that load a worksheet's data.
bool is_load_step(StepType t);
// True for the kinds that only the Cloud Worker (or a later engine) runs.
bool is_node_only_step_type(StepType t);

// An ordered table (name -> value) inside a parameter, e.g. COLUMNS_DICT, GROUP_BY_AGG_DICT,
// SNIPPET_PARAMS. Stored as a list of [name, value] pairs so that the order survives files;
// a QVariantMap is accepted too (its key order is then used).
using StepTableEntries = QList<QPair<QString, QVariant>>;
QVariant make_step_table(const StepTableEntries &entries);
StepTableEntries step_table_entries(const QVariant &value);

// The parameter table of a step, in insertion order.
class StepParams {
public:
    StepParams() = default;
    StepParams(std::initializer_list<std::pair<StepParam, QVariant>> init);

    bool contains(StepParam key) const;
    QVariant value(StepParam key, const QVariant &def = QVariant()) const;
    QVariant operator[](StepParam key) const { return value(key); }
    void insert(StepParam key, const QVariant &v); // replaces in place when present
    bool remove(StepParam key);
    int size() const { return int(items_.size()); }
    bool empty() const { return items_.empty(); }
    QList<StepParam> keys() const;
    const std::vector<std::pair<StepParam, QVariant>> &items() const { return items_; }

    bool operator==(const StepParams &o) const;

private:
    std::vector<std::pair<StepParam, QVariant>> items_;
};

class Step {
public:
    Step() = default;
    Step(StepType type, StepParams params = {}, bool run_on_node = false);

    StepType step_type = StepType::LOAD;
    StepParams step_params;
    bool run_on_node = false;
    // Parameter keys this version does not know, kept so that a round trip loses nothing.
    QVariantMap unknown_params;

    // The name shown in step lists, e.g. "Sort", "Filter: col[a] > 1".
    QString get_friendly_name() const;

    // True when running the step runs user code: custom code, snippets, filters or formulas
    // that call user-defined functions ("UDF_" calls), and the database query a load or a
    // join reads.
    bool carries_code() const;
    // The database query of a load or a join step; empty for other steps.
    QString carried_query() const;

    // The function a custom code step calls: the last one defined at the top level of the
    // code with a valid name; empty when there is none.
    static QString get_method_name_in_code(const QString &code);
    // A function name a custom code step may call: an identifier not beginning with "_".
    static bool is_valid_method_name(const QString &name);

    // Dictionary form: {"step_type": "SORT", "step_params": {"COLUMN_LIST": [...], ...},
    // "run_on_node": false}. Parameter values are JSON-compatible QVariants
    // (null, bool, integers, doubles, text, lists, maps); connection, engine and model
    // configurations are kept in their own dictionary forms.
    QVariantMap to_dict() const;
    // Throws VMRError(ValueError) for a dictionary that is not a step.
    static Step from_dict(const QVariantMap &d);

    bool operator==(const Step &o) const;
};

using StepList = QList<Step>;

// Reads a list of step dictionaries (or a map holding "step_list"); throws VMRError(ValueError)
// naming the position of the first bad entry.
StepList get_steps_from_dict(const QVariant &step_dict_list);
QVariantList steps_to_dict(const StepList &steps);

// JSON text of the dictionary form, and back (whole numbers keep their exact value).
QByteArray steps_to_json(const StepList &steps);
StepList steps_from_json(const QByteArray &json);

// Parameter values held as objects (a connection configuration pointer, say) are written in
// their dictionary form by the converter registered for their type.
void register_step_value_to_dict(int meta_type_id, std::function<QVariant(const QVariant &)> to_dict);

// True when a list holds a step that must run on the Cloud Worker.
bool has_node_only_step(const StepList &steps);

// Base64 (standard alphabet, padded, no line breaks) of the UTF-8 bytes of code, and back.
// decode_code_block throws VMRError(ValueError) for text that is not Base64 or not UTF-8.
QString encode_code_block(const QString &code);
QString decode_code_block(const QString &encoded);

} // namespace velmoracore
