#pragma once

// The step executors: each takes the frame before a step and gives the frame after it, with
// pandas' semantics. They never change their input (columns a step does not touch are shared
// with it), so a failure leaves the data as it was.

#include "core/base/op_result.h"
#include "core/data/code/python_runtime.h"
#include "core/data/data_frame.h"
#include "core/data/expr/expr_eval.h"
#include "core/data/step.h"
#include "core/data/step_stop.h"

#include <atomic>
#include <functional>
#include <optional>

namespace velmoracore {

struct StepContext;

// What a code step printed and the columns its result had converted, for the step's result.
struct StepRunOutput {
    QString printed;
    QStringList notes;
    // What the step's result cannot show exactly, for the user.
    QStringList warnings;
};

using CodeStepRunner = std::function<DataFrame(const DataFrame &df, const Step &step, const StepContext &ctx)>;

struct StepContext {
    // Reads the data a JOIN step names under CONN_CONF (the right worksheet's data).
    std::function<DataFrame(const Step &step)> load_join_frame;
    // User-defined functions for formulas and filters.
    expr::EvalOptions eval;
    // RUN_CODE and RUN_SNIPPET (empty: the embedded Python runtime), RUN_SQL (empty: SQLite).
    CodeStepRunner python_runner;
    CodeStepRunner sql_runner;
    // The task's stop request; a code step polls it and is interrupted.
    StopToken stop_token;
    // Seconds a code step may run; only test runs set one.
    std::optional<double> time_limit_s;
    // What runs a code step, as other runs are told while it holds Python past its limit.
    QString code_origin;
    // Filled by code steps; run_step makes one when none is given.
    std::shared_ptr<StepRunOutput> run_output;
    // Rows of the whole frame before this data, when it is one part of it: messages that name
    // a row count the frame's rows.
    std::int64_t first_row = 0;
};

// The built-in runners (the embedded Python runtime, SQLite in memory).
DataFrame run_python_step(const DataFrame &df, const Step &step, const StepContext &ctx);
DataFrame run_sql_step(const DataFrame &df, const Step &step, const StepContext &ctx);
// The runner of user-defined functions for expr::EvalOptions, stopped by stop_token.
expr::UdfCall python_udf_call(const StopToken &stop_token);
// The same with every option of a run: stop request, time limit, warnings as errors.
expr::UdfCall python_udf_call(const CodeRunOptions &run_options);
// A snippet path with "~" at its start read as the home folder.
QString resolve_snippet_path(const QString &path);

// Throws VMRError (ValueError, KeyError, NotImplementedError...) with a message for the user.
DataFrame apply_step(const DataFrame &df, const Step &step, const StepContext &ctx = {});

// The same, as an OPResult; df is replaced only when the step succeeds.
OPResult run_step(DataFrame &df, const Step &step, const StepContext &ctx = {});

// True for the kinds that the in-process engine runs.
bool step_runs_in_process(StepType t);

namespace steps {

// Executors, one per kind (parameters as the step carries them). Those with passes over the
// rows look at a stop within them (a filter's and a formula's in EvalOptions::stop) and end
// with StepStopped.
DataFrame sort(const DataFrame &df, const QStringList &columns, const QList<bool> &ascending, const StepStop &stop = {});
DataFrame delete_columns(const DataFrame &df, const QStringList &columns);
DataFrame rename_columns(const DataFrame &df, const StepTableEntries &renames);
DataFrame filter(const DataFrame &df, const QString &expression, const expr::EvalOptions &opt = {});
DataFrame formula(const DataFrame &df, const QString &new_column, const QString &expression,
                  const expr::EvalOptions &opt = {});
DataFrame change_column_type(const DataFrame &df, const QString &column, const QString &type, std::int64_t first_row = 0,
                             const StepStop &stop = {});
DataFrame handle_missing(const DataFrame &df, const QString &technique, const QStringList &columns,
                         const QVariant &custom_value, const StepStop &stop = {});
DataFrame categorical_map(const DataFrame &df, const QString &column, const QString &suffix, const StepStop &stop = {});
DataFrame one_hot(const DataFrame &df, const QString &column, const QString &prefix, const StepStop &stop = {});
DataFrame split_column(const DataFrame &df, const QString &column, const QString &separator, int number_of_splits,
                       const StepStop &stop = {});
DataFrame update_values(const DataFrame &df, const QString &column, const QVariant &old_value,
                        const QVariant &new_value, const StepStop &stop = {});
DataFrame group_by(const DataFrame &df, const QStringList &keys, const StepTableEntries &aggregations,
                   const StepStop &stop = {});
DataFrame time_sample(const DataFrame &df, const QString &date_column, const QString &summary_column,
                      const QString &agg_method, const QString &frequency, const StepStop &stop = {});
DataFrame join(const DataFrame &left, const DataFrame &right, const QString &left_key, const QString &right_key,
               const QString &technique, const QString &suffix, bool summary_column, const StepStop &stop = {});

// Analysis (no step): pandas' describe() with default arguments; the quick pivot, with the
// summary text that describes it.
DataFrame describe(const DataFrame &df);
struct PivotResult {
    DataFrame df;
    QString summary;
    QStringList warnings; // what its sums told (a sum past what its type holds)
};
PivotResult quick_pivot(const DataFrame &df, const QString &value_column, const QStringList &index_columns,
                        const std::optional<QString> &column_name, const QString &summary_method, const StepStop &stop = {});

// Column type conversion of one column ("Text", "Integer", "Decimal", "Date Time", "Boolean").
// A refusal names the value's row counted from first_row.
Column convert_column(const Column &c, const QString &type, const QString &column_name, std::int64_t first_row = 0,
                      const StepStop &stop = {});
// Free-form text to dates; nullopt (and the row) when a value is not a date.
Column parse_dates(const Column &text, std::int64_t *bad_row = nullptr, const StepStop &stop = {});

// SQL-friendly names: the names that are not, and the renaming table that fixes them.
QStringList get_not_sql_friendly_cols(const QStringList &columns);
StepTableEntries sql_friendly_renames(const QStringList &columns);
// Text columns whose first value (row label 0 of the first five rows) reads as a date.
QStringList infer_datetime_columns(const DataFrame &df);

} // namespace steps

} // namespace velmoracore
