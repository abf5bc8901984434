// The step engine's part of WorksheetManager: running, replaying and taking over steps.

#include "core/base/vmr_error.h"
#include "core/data/steps/step_executor.h"
#include "core/data/steps/node_step_runner.h"
#include "core/data/worksheet_manager.h"

namespace velmoracore {

namespace {

// The data of the worksheet a JOIN step names: read through its connection configuration,
// as a load would, without touching this worksheet.
DataFrame load_join_frame(const Step &step)
{
    const QVariant conf = step.step_params.value(StepParam::CONN_CONF);
    if (!conf.isValid() || conf.isNull())
        throw ValueError(QStringLiteral("The join step does not say where the joined worksheet's data comes from"));
    const ConnConfPtr cc = ConnConfFactory::create_or_get(conf);
    if (!cc)
        throw ValueError(QStringLiteral("The joined worksheet's data source is not known"));
    WorksheetManager other;
    other.load(cc);
    return other.ws.df;
}

} // namespace

QList<OPResult> WorksheetManager::run_step_list(const StepList &step_list, bool reset_steps, const StopToken &stop_token,
                                                const std::function<bool()> &keep)
{
    QList<OPResult> results;
    // Code the user has not trusted runs not at all, and nothing around it runs either: the
    // steps after it would work on data it never made.
    if (!ws.code_trusted) {
        bool untrusted = false;
        for (const Step &step : step_list)
            untrusted = untrusted || step.carries_code();
        if (untrusted) {
            for (const Step &step : step_list)
                results.append(step.carries_code()
                                   ? OPResult::fail(QStringLiteral("The code of %1 is not trusted: it was not run").arg(step.get_friendly_name()))
                                   : OPResult::fail(QStringLiteral("%1 was not run: the worksheet holds code that is not trusted").arg(step.get_friendly_name())));
            return results;
        }
    }
    StepContext ctx;
    ctx.load_join_frame = load_join_frame;
    if (stop_token) {
        ctx.stop_token = stop_token;
        ctx.eval.udf_call = python_udf_call(stop_token);
    }

    // A replay starts again from the loaded data and keeps the loading step.
    DataFrame df = reset_steps && ws.original_df ? *ws.original_df : ws.df;
    StepList kept;
    if (reset_steps) {
        if (!ws.step_list.isEmpty() && is_load_step(ws.step_list.first().step_type))
            kept.append(ws.step_list.first());
    } else {
        kept = ws.step_list;
    }

    bool failed = false;
    // Once the run is stopped no step starts: the one it stopped and those after it fail.
    bool stopped = false;
    // The frame before the last step that ran, which a stop that came as it ended drops.
    std::optional<DataFrame> before_last;
    const auto stopped_result = [](const Step &step) {
        return OPResult::fail(QStringLiteral("%1 was stopped: nothing of it was kept").arg(step.get_friendly_name()));
    };
    for (const Step &step : step_list) {
        if (failed) {
            results.append(OPResult::fail(QStringLiteral("%1 was not run: an earlier step failed").arg(step.get_friendly_name())));
            continue;
        }
        if (!stopped && is_load_step(step.step_type)) {
            // The data is loaded by load(); a loading step in a replay list is not run again.
            results.append(OPResult::ok(step.get_friendly_name()));
            continue;
        }
        if (stopped || (stop_token && stop_token())) {
            stopped = true;
            results.append(OPResult::fail(QStringLiteral("%1 was not run: the run was stopped").arg(step.get_friendly_name())));
            continue;
        }
        const bool runs_here = step.step_type == StepType::NODE_PREDICT && node_step_runner();
        if (!runs_here && (step.run_on_node || is_node_only_step_type(step.step_type))) {
            results.append(OPResult::fail(QStringLiteral("%1 runs only on the worksheet's Cloud Worker").arg(step.get_friendly_name()),
                                          std::nullopt, true));
            failed = true;
            continue;
        }
        // Frames share their columns: the copy is cheap.
        before_last = df;
        OPResult r = run_step(df, step, ctx);
        if (r.success && stop_token && stop_token()) {
            // A step that does not look at the stop ran on: what it made is not kept.
            df = *before_last;
            r = stopped_result(step);
        }
        if (!r.success)
            (stop_token && stop_token() ? stopped : failed) = true;
        else
            kept.append(step);
        results.append(r);
    }
    if (keep && !keep() && !failed && !stopped && before_last) {
        // Stopped after the last step's own look: it ends as stopped all the same.
        df = *before_last;
        kept.removeLast();
        for (qsizetype i = results.size() - 1; i >= 0; --i)
            if (results[i].success && !is_load_step(step_list[i].step_type)) {
                results[i] = stopped_result(step_list[i]);
                stopped = true;
                break;
            }
    }
    if (stopped && reset_steps) {
        // A replay is one change (an undo, a removed or edited step, a sort that takes the
        // place of earlier ones): stopped, it leaves the worksheet as it was, never a start of
        // the new list without the steps the change took out.
        for (qsizetype i = 0; i < results.size(); ++i)
            if (results[i].success && !is_load_step(step_list[i].step_type))
                results[i] = OPResult::fail(QStringLiteral("%1 ran again, but the run was stopped: the worksheet keeps its steps as "
                                                           "they were before it")
                                                .arg(step_list[i].get_friendly_name()));
        return results;
    }
    // The data and steps up to the last step that succeeded; nothing of a failed step.
    ws.df = df;
    ws.step_list = kept;
    ws.reset_col_view_stat_list();
    return results;
}

namespace {

// A code step as its dictionary text, wherever it runs.
QString code_key(Step step)
{
    step.run_on_node = false;
    return QString::fromUtf8(steps_to_json({step}));
}

} // namespace

void WorksheetManager::note_trusted_code(const StepList &step_list)
{
    for (const Step &step : step_list)
        if (step.carries_code())
            m_trusted_code.insert(code_key(step));
}

void WorksheetManager::update_steps(const StepList &new_step_list)
{
    if (ws.code_trusted)
        note_trusted_code(ws.step_list);
    for (const Step &step : new_step_list)
        if (step.carries_code() && !m_trusted_code.contains(code_key(step))) {
            ws.code_trusted = false;
            ws.untrusted_code_origin = Worksheet::CodeOrigin::CLOUD_WORKER;
        }
    ws.step_list = new_step_list;
    // The list comes from the worker process: it is what that process holds.
    if (!new_step_list.isEmpty() && is_load_step(new_step_list.first().step_type))
        set_node_steps(new_step_list.mid(1));
}

void WorksheetManager::update_df(const DataFrame &df)
{
    ws.df = df;
    ws.reset_col_view_stat_list();
}

} // namespace velmoracore
