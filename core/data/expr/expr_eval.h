#pragma once

// The one vectorised evaluator of the filter and formula language: a tree from the parser is
// evaluated over whole columns of a data frame at once (never row by row through text).

#include "core/data/data_frame.h"
#include "core/data/expr/expr_parser.h"
#include "core/data/step_stop.h"

#include <functional>

namespace velmoracore::expr {

using UdfCall = std::function<Column(const QString &name, const std::vector<Column> &args, std::int64_t rows,
                                      const QStringList &udf_code_list)>;

// The runner of user-defined functions used when EvalOptions gives none; the embedded
// Python runtime registers it at start-up (empty: UDF_ calls fail with a clear error).
void set_default_udf_call(UdfCall call);

struct EvalOptions {
    // Source code of the user-defined functions the text calls.
    QStringList udf_code_list;
    // Runs one user-defined function over whole columns (name in lower case, arguments as
    // columns of the frame's length). Empty: UDF_ calls fail with a clear error.
    UdfCall udf_call;
    // The step's stop: the evaluation's passes look at it and end with StepStopped.
    StepStop stop;
};

// A new column (num_rows long) from a formula. Throws ExprError.
Column evaluate_formula(const DataFrame &df, const QString &text, const EvalOptions &opt = {});
Column evaluate_formula(const DataFrame &df, const Node &root, const EvalOptions &opt = {});

// One byte a row, 1 = the row satisfies the filter (missing counts as not satisfied).
// Throws ExprError, also when the expression is not a condition.
std::vector<std::uint8_t> evaluate_filter(const DataFrame &df, const QString &text, const EvalOptions &opt = {});

// The value of a formula on one row: number, bool, text, QDateTime or null.
QVariant evaluate_row(const DataFrame &df, const QString &text, std::int64_t row, const EvalOptions &opt = {});

// Names of the functions the evaluator knows (upper case).
QStringList evaluator_function_names();

} // namespace velmoracore::expr
