#pragma once

// Data preparation helpers used by the formula builder and the code tests: the catalogue of
// formula functions, the one-row evaluation of a formula, and sampling.

#include "core/data/code/python_runtime.h"

#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <cstdint>
#include <memory>
#include <optional>

namespace velmoracore {

class DataFrame;
class Step;
struct SnippetMeta;

// One catalogue function. arr_param holds, per parameter, [name, type text, description]; a
// name starting with "*" is repeatable, one starting with "!" (after any "*") is required.
// Type texts name one or more of "Any", "Integer", "Decimal", "Text", "Boolean", "DateTime".
struct VMRFunction {
    QString category; // "MATH", "TEXT", "STATISTICS", "DATETIME", "LOGIC" ("UDF", "DELETED")
    QString name;     // upper case
    QString description;
    QString return_type;
    QList<QStringList> arr_param;
    QString help_url;
};

class DataPrepC {
public:
    DataPrepC();
    DataPrepC(const DataPrepC &o);
    DataPrepC &operator=(const DataPrepC &o);
    ~DataPrepC();

    // The built-in functions, in catalogue order.
    QList<VMRFunction> arr_f;
    // The user-defined functions ("UDF"); filled by the user-defined-function store.
    QList<VMRFunction> arr_udf;

    // A call of a user-defined function in a formula: its name followed by "(".
    static const QRegularExpression &UDF_FORMULA_REGEX();

    // --- the user-defined function store: one file per function under ~/.velmora/udf,
    // names looked up in any letter case.
    // Fills arr_udf with the stored functions (category "UDF", name in upper case).
    void populate_arr_udf_related();
    // The stored source of a function; empty when none.
    static QString get_udf_code(const QString &name);
    // Empty when the source is acceptable (it parses, without running, and defines one
    // function whose name begins with "UDF_"), else the reason, with "line N)" when known.
    static QString validate_udf(const QString &code);
    // Stores the source under the name, replacing an earlier one. Throws ValueError for a name
    // that is not a "UDF_" name, IOError when the file cannot be written.
    static void save_udf(const QString &name, const QString &code);
    // Removes the function from the store and from the arr_udf of every DataPrepC at once.
    static bool delete_udf(const QString &name);

    // The built-in catalogue, shared by every DataPrepC.
    static const QList<VMRFunction> &builtin_functions();
    static const VMRFunction *find_function(const QString &name);

    // Python text assigning each parameter of the snippet (in the snippet's order, then any
    // other the step gives) its value from the step's SNIPPET_PARAMS, else its declared
    // default (a parameter with neither keeps the function's default): one "name = value" a line, every value an escaped Python literal. Throws ValueError
    // for a parameter name that is not a Python name.
    static QString get_snippet_params_assigner(const Step &step, const SnippetMeta &snippet_meta, int indent_count = 0,
                                               bool space_around_equals = true, bool add_comma_to_end = false);
    // The frame after one step (any in-process kind, code steps included); throws VMRError.
    static DataFrame run_step(const DataFrame &df, const Step &step);

    // Evaluates a formula (or one call) on the row at position `row` of df. Returns a number,
    // a date-time (QDateTime), a boolean, a text or a null QVariant for a missing value.
    // Throws expr::ExprError (a ValueError) with a plain message and position, IndexError for a
    // row outside the frame, NotImplementedError for user-defined functions when no runner for
    // them is available in this process. The user-defined functions it calls run with
    // run_options (stop request, time limit, warnings as errors); their failures are CodeErrors.
    QVariant instant_eval(const QString &text, const DataFrame &df, int row,
                          const QStringList &udf_code_list = {}, const CodeRunOptions &run_options = {}) const;

    // Rows of df by sampling method ("TOP", "BOTTOM", "RANDOM", "ALL") and size (absent: all
    // rows); RANDOM is reproducible for one seed.
    static DataFrame sample(const DataFrame &df, const QString &sampling_method,
                            std::optional<std::int64_t> sample_size, std::uint64_t seed = 42);
};

} // namespace velmoracore
