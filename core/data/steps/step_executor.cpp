/*
 * Runs one step of a worksheet on a table and turns the outcome into a result the caller can show.
 * run_step is the outer layer: it prepares the context, calls apply_step and replaces the caller's
 * table only after that has returned, so a failed or stopped step leaves the table as it was.
 * apply_step reads the step's parameters and hands over to the function or runner for its type;
 * errors travel up as exceptions, and run_step maps them to results. A process-wide slot holds the
 * runner for prediction steps with a built model. The helpers at the end work on column names and
 * find text columns that hold dates.
 */
#include "core/data/steps/step_executor.h"
#include "core/data/large_buffers.h"
#include "core/data/steps/node_step_runner.h"
#include "core/data/steps/predict_api.h"

#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"

#include <QSet>

namespace velmoracore {

namespace {

// "Required" is about the key being there, not its content: a parameter that is present but null
// or empty passes and gives an empty text.
QString text_param(const Step &s, StepParam p, bool required = true)
{
    if (!s.step_params.contains(p)) {
        if (required)
            throw ValueError(QStringLiteral("The %1 step has no %2").arg(step_type_name(s.step_type), step_param_name(p)));
        return QString();
    }
    return s.step_params.value(p).toString();
}

// Follows the presence rule of text_param. A null value gives an empty list, and a lone text
// counts as a list of one, so "age" and ["age"] mean the same.
QStringList list_param(const Step &s, StepParam p, bool required = true)
{
    if (!s.step_params.contains(p)) {
        if (required)
            throw ValueError(QStringLiteral("The %1 step has no %2").arg(step_type_name(s.step_type), step_param_name(p)));
        return {};
    }
    const QVariant v = s.step_params.value(p);
    if (v.isNull())
        return {};
    if (v.typeId() == QMetaType::QString)
        return {v.toString()};
    QStringList out;
    for (const QVariant &e : v.toList())
        out << e.toString();
    return out;
}

QString not_available(StepType t)
{
    switch (t) {
    case StepType::PREDICT_API:
        return QStringLiteral("Prediction steps run through the model service and are not available in this engine");
    default:
        return QStringLiteral("%1 steps run only on a Cloud Worker").arg(step_type_name(t));
    }
}

} // namespace

namespace {
// A static inside a function is built on first use, so a runner can be registered even while other
// static objects are still being set up.
CodeStepRunner &node_runner_slot()
{
    static CodeStepRunner runner;
    return runner;
}
} // namespace

void set_node_step_runner(CodeStepRunner runner)
{
    node_runner_slot() = std::move(runner);
}

// Refers to the slot itself, so a later registration shows through a reference taken earlier. The
// runner is empty until one is set and has to be tested before it is called.
const CodeStepRunner &node_step_runner()
{
    return node_runner_slot();
}

// Types not listed count as running in process, so a new step type that runs elsewhere has to be
// added here as well as in apply_step.
bool step_runs_in_process(StepType t)
{
    switch (t) {
    case StepType::RUN_CODE:
    case StepType::RUN_SQL:
    case StepType::RUN_SNIPPET:
    case StepType::NODE_MODEL_BUILD:
    case StepType::NODE_PREDICT:
    case StepType::PREDICT_API:
    case StepType::NODE_HANDLE_MISSING_INFER:
        return false;
    default:
        return true;
    }
}

// Leaves df alone and returns the new table. Parameters are checked as they are read, so a missing
// required one throws ValueError before the step's function starts.
DataFrame apply_step(const DataFrame &df, const Step &s, const StepContext &ctx)
{
    using namespace steps;
    const auto &p = s.step_params;
    const StepStop stop(ctx.stop_token);
    // A named object, so it lives until the step returns; a temporary would be gone at the end of
    // this statement. It gets a null pointer when the context has no run_output.
    const StepTold told(ctx.run_output ? &ctx.run_output->warnings : nullptr);
    switch (s.step_type) {
    case StepType::LOAD:
    case StepType::SAVE:
        return df; // loading is the worksheet's; an export does not change the data
    case StepType::SORT: {
        const QStringList cols = list_param(s, StepParam::COLUMN_LIST);
        QList<bool> asc;
        // Without a list of directions each column sorts ascending. A given list is passed on as
        // it is; its length is not compared with the columns here.
        if (p.contains(StepParam::ASCENDING_LIST))
            for (const QVariant &v : p.value(StepParam::ASCENDING_LIST).toList())
                asc << v.toBool();
        else
            for (qsizetype i = 0; i < cols.size(); ++i)
                asc << true;
        return sort(df, cols, asc, stop);
    }
    case StepType::DELETE_COLUMNS:
        return delete_columns(df, list_param(s, StepParam::COLUMN_LIST));
    case StepType::RENAME_COLUMN:
        return rename_columns(df, {{text_param(s, StepParam::FROM_COLUMN_NAME), text_param(s, StepParam::TO_COLUMN_NAME)}});
    case StepType::RENAME_COLUMNS:
        return rename_columns(df, step_table_entries(p.value(StepParam::COLUMNS_DICT)));
    case StepType::RUN_FILTER: {
        // A copy, so the step's own function definitions replace those of the context for this
        // step only. The replacement depends on the key being present, so even an empty list takes
        // the place of the context's.
        expr::EvalOptions opt = ctx.eval;
        if (p.contains(StepParam::UDF_DEF_CODE_LIST))
            opt.udf_code_list = list_param(s, StepParam::UDF_DEF_CODE_LIST);
        opt.stop = stop;
        return filter(df, text_param(s, StepParam::FILTER_EXPRESSION), opt);
    }
    case StepType::RUN_FORMULA: {
        expr::EvalOptions opt = ctx.eval;
        if (p.contains(StepParam::UDF_DEF_CODE_LIST))
            opt.udf_code_list = list_param(s, StepParam::UDF_DEF_CODE_LIST);
        opt.stop = stop;
        return formula(df, text_param(s, StepParam::NEW_COLUMN_NAME), text_param(s, StepParam::FORMULA_EXPRESSION), opt);
    }
    case StepType::CHANGE_COLUMN_TYPE:
        return change_column_type(df, text_param(s, StepParam::COLUMN_NAME), text_param(s, StepParam::COLUMN_TYPE), ctx.first_row,
                                  stop);
    case StepType::HANDLE_MISSING:
        return handle_missing(df, text_param(s, StepParam::HANDLE_MISSING_TECHNIQUE),
                              list_param(s, StepParam::COLUMN_LIST, false),
                              p.value(StepParam::HANDLE_MISSING_CUSTOM_VALUE), stop);
    case StepType::CATEGORICAL_MAP:
        return categorical_map(df, text_param(s, StepParam::COLUMN_NAME), text_param(s, StepParam::COLUMN_SUFFIX, false), stop);
    case StepType::ONE_HOT:
        return one_hot(df, text_param(s, StepParam::COLUMN_NAME), text_param(s, StepParam::COLUMN_PREFIX, false), stop);
    case StepType::SPLIT_COLUMN: {
        bool ok = true;
        // -1 stands for "no number given". ok turns false only when a value is present and does
        // not convert, such as "abc", so an absent parameter is not an error.
        const int splits = p.contains(StepParam::NUMBER_OF_SPLITS) ? p.value(StepParam::NUMBER_OF_SPLITS).toInt(&ok) : -1;
        if (!ok)
            throw ValueError(QStringLiteral("The number of splits is not a whole number"));
        return split_column(df, text_param(s, StepParam::COLUMN_NAME), text_param(s, StepParam::SPLIT_USING), splits, stop);
    }
    case StepType::UPDATE_VALUES:
        return update_values(df, text_param(s, StepParam::COLUMN_NAME), p.value(StepParam::OLD_VALUE),
                             p.value(StepParam::NEW_VALUE), stop);
    case StepType::GROUP_BY:
        return group_by(df, list_param(s, StepParam::COLUMN_LIST), step_table_entries(p.value(StepParam::GROUP_BY_AGG_DICT)),
                        stop);
    case StepType::TIME_SAMPLE:
        return time_sample(df, text_param(s, StepParam::TIME_SAMPLE_DATE_COL), text_param(s, StepParam::TIME_SAMPLE_SUMMARY_COL),
                           text_param(s, StepParam::TIME_SAMPLE_AGG_METHOD), text_param(s, StepParam::TIME_SAMPLE_FREQUENCY),
                           stop);
    case StepType::JOIN: {
        // Tested first because calling an empty std::function throws bad_function_call, which
        // would hide the reason from the user.
        if (!ctx.load_join_frame)
            throw ValueError(QStringLiteral("The data of the joined worksheet is not available"));
        const DataFrame right = ctx.load_join_frame(s);
        return join(df, right, text_param(s, StepParam::LEFT_KEY_COLUMN_NAME, false),
                    text_param(s, StepParam::RIGHT_KEY_COLUMN_NAME, false), text_param(s, StepParam::JOIN_TECHNIQUE),
                    text_param(s, StepParam::JOIN_SUFFIX_FOR_OVERLAP, false),
                    p.value(StepParam::JOIN_SUMMARY_COLUMN, false).toBool(), stop);
    }
    case StepType::RUN_CODE:
    case StepType::RUN_SNIPPET:
        // A runner in the context takes precedence over the built-in one; RUN_SQL below follows
        // the same rule.
        return ctx.python_runner ? ctx.python_runner(df, s, ctx) : run_python_step(df, s, ctx);
    case StepType::RUN_SQL:
        return ctx.sql_runner ? ctx.sql_runner(df, s, ctx) : run_sql_step(df, s, ctx);
    case StepType::NODE_PREDICT:
        // Works only where set_node_step_runner has been called; elsewhere the step is refused.
        // Model building and inferred missing values are refused here in either case.
        if (node_step_runner())
            return node_step_runner()(df, s, ctx);
        throw NotImplementedError(not_available(s.step_type));
    case StepType::PREDICT_API:
        return run_predict_api_step(df, s, ctx);
    case StepType::NODE_MODEL_BUILD:
    case StepType::NODE_HANDLE_MISSING_INFER:
        throw NotImplementedError(not_available(s.step_type));
    }
    // Each case above returns or throws, so this is reached only by a value that has no case.
    // Leaving out a default lets the compiler warn about a step type that was forgotten.
    throw ValueError(QStringLiteral("Unknown step type"));
}

// The handlers are tried from top to bottom, so the particular ones stand before std::exception;
// bad_alloc derives from it and would otherwise lose its own message and the return of memory.
OPResult run_step(DataFrame &df, const Step &step, const StepContext &ctx_in)
{
    // The context is copied so that an output object can be added without changing the caller's.
    // One supplied by the caller is shared and not cleared, so what it already holds is reported
    // again with this step.
    StepContext ctx = ctx_in;
    if (!ctx.run_output)
        ctx.run_output = std::make_shared<StepRunOutput>();
    try {
        DataFrame out = apply_step(df, step, ctx);
        // The only write to df, made after the step has succeeded; the handlers below can
        // therefore say that the data is unchanged.
        df = std::move(out);
        OPResult r = OPResult::ok(step.get_friendly_name());
        // Conversion notes are folded into a single warning placed ahead of the others: notes "a"
        // and "b" give "Converted columns: a; b".
        if (!ctx.run_output->notes.isEmpty())
            r.warnings << QStringLiteral("Converted columns: %1").arg(ctx.run_output->notes.join(QStringLiteral("; ")));
        r.warnings << ctx.run_output->warnings;
        for (const QString &w : r.warnings)
            r.add_msg(w);
        if (!ctx.run_output->printed.isEmpty())
            r.details = ctx.run_output->printed;
        return r;
    } catch (const StepStopped &) {
        // Nothing of the step is kept: its blocks go back as a refused step's do.
        give_back_after_refusal();
        return OPResult::fail(QStringLiteral("%1 was stopped: nothing of it was kept").arg(step.get_friendly_name()));
    } catch (const CodeError &e) {
        // The user's code failed: its traceback, then what it printed before.
        QString details = e.stack_trace();
        if (!e.output().isEmpty())
            details += QStringLiteral("\nPrinted output:\n") + e.output();
        return OPResult::fail(QStringLiteral("%1 failed: %2").arg(step.get_friendly_name(), e.message()), details, true);
    } catch (const VMRError &e) {
        // Told apart by the kind text, so a missing access token in run_predict_api_step counts as
        // the user's to correct. Other kinds keep their stack trace in the details, when there is
        // one.
        const bool user = e.kind() == QLatin1String("ValueError") || e.kind() == QLatin1String("KeyError");
        const QString msg = QStringLiteral("%1 failed: %2").arg(step.get_friendly_name(), e.message());
        if (user) {
            // A refusal of what the user gave (a typed expression, a column name): its reason is
            // all the user needs; where in the program it was found goes to the log only.
            get_logger().log(LogLevel::DEBUG, msg, true);
            return OPResult::fail(msg, std::nullopt, true);
        }
        return OPResult::fail(msg, e.stack_trace().isEmpty() ? std::nullopt : std::optional<QString>(e.stack_trace()),
                              false);
    } catch (const std::bad_alloc &) {
        // What the step had made goes back to the system before it says so.
        give_back_after_refusal();
        return OPResult::fail(QStringLiteral("Not enough memory to run %1: close other worksheets or free memory and "
                                             "try again; the data is as it was before the step.")
                                  .arg(step.get_friendly_name()));
    } catch (const std::exception &e) {
        return OPResult::fail(QStringLiteral("%1 failed: %2").arg(step.get_friendly_name(), QString::fromUtf8(e.what())),
                              Err::get_err_traceback());
    }
}

namespace steps {

// Returns the names that would need quoting or renaming, in their given order. Letters and numbers
// of all scripts are accepted, so "café" passes, while "total price" and an empty name do not.
QStringList get_not_sql_friendly_cols(const QStringList &columns)
{
    QStringList out;
    for (const QString &t : columns) {
        bool ok = !t.isEmpty();
        for (QChar c : t) {
            if (c == QLatin1Char('_'))
                continue;
            // Works on single UTF-16 units: a letter outside the basic plane arrives as two
            // surrogates, whose category is neither letter nor number, so its name is listed.
            const auto cat = c.category();
            const bool letter = cat == QChar::Letter_Uppercase || cat == QChar::Letter_Lowercase
                || cat == QChar::Letter_Titlecase || cat == QChar::Letter_Modifier || cat == QChar::Letter_Other;
            const bool number = cat == QChar::Number_DecimalDigit || cat == QChar::Number_Letter || cat == QChar::Number_Other;
            if (!letter && !number) {
                ok = false;
                break;
            }
        }
        // A leading digit (decimal or superscript digit) is not friendly either.
        if (ok && (t.at(0).isDigit() || t.at(0).digitValue() >= 0))
            ok = false;
        if (!ok)
            out << t;
    }
    return out;
}

// Stricter than get_not_sql_friendly_cols, since only ASCII letters, digits and underscores
// survive: "café" passes there but becomes "caf_" here. Only names that change are returned, as
// pairs of old and new.
StepTableEntries sql_friendly_renames(const QStringList &columns)
{
    // Holds all the present names, including those about to be renamed, so a new name cannot meet
    // an old one whatever order the renames are applied in.
    QSet<QString> taken(columns.begin(), columns.end());
    QSet<QString> new_names;
    StepTableEntries out;
    for (const QString &t : columns) {
        QString clean;
        for (QChar c : t) {
            const char16_t u = c.unicode();
            const bool ascii = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_';
            clean += ascii ? c : QLatin1Char('_');
        }
        if (clean.isEmpty())
            clean = QStringLiteral("_");
        // A name may not begin with a digit, so "2020 sales" becomes "_2020_sales".
        if (clean.at(0).isDigit())
            clean.prepend(QLatin1Char('_'));
        if (clean == t)
            continue;
        QString name = clean;
        // Numbering starts at 2 for each name: "a b" and "a-b" become "a_b" and "a_b_2". If a
        // column "a_b" already exists, they become "a_b_2" and "a_b_3".
        int k = 2;
        while (taken.contains(name) || new_names.contains(name))
            name = clean + QLatin1Char('_') + QString::number(k++); // never a taken name
        new_names.insert(name);
        out.append({t, name});
    }
    return out;
}

// Judges each text column by a single value, the one in the row labelled 0, so the cost does not
// grow with the table.
QStringList infer_datetime_columns(const DataFrame &df)
{
    QStringList out;
    const DataFrame head = df.head(5);
    // The search is by label, not position: with labels 3, 0, 7 the second row is used. If label 0
    // is not among the first five rows, as can happen after a filter or sort, no column is
    // reported.
    std::int64_t row0 = -1;
    for (std::int64_t r = 0; r < head.num_rows(); ++r) {
        const Scalar label = head.row_label(r);
        if ((label.kind() == Scalar::Kind::INT || label.kind() == Scalar::Kind::UINT) && label.as_int() == 0) {
            row0 = r;
            break;
        }
    }
    if (row0 < 0)
        return out;
    for (int i = 0; i < head.num_cols(); ++i) {
        const Column &c = head.column(i);
        // Columns of other types are passed over, and so is a missing value, which gives nothing
        // to judge by.
        if (c.dtype() != DType::OBJECT || c.is_na(row0))
            continue;
        // Starts at 0, which counts as "not a date"; the column is taken only if parse_dates sets
        // it below zero. The parsed dates themselves are dropped.
        std::int64_t bad = 0;
        const Column one = c.slice(row0, 1);
        parse_dates(one, &bad);
        if (bad < 0)
            out << head.col_name(i);
    }
    return out;
}

} // namespace steps

} // namespace velmoracore
