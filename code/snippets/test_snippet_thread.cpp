#include "code/snippets/test_snippet_thread.h"

#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/data/code/python_runtime.h"
#include "core/data/data_prep_c.h"
#include "core/data/steps/step_executor.h"

namespace velmora {

using velmoracore::Step;
using velmoracore::StepParam;
using velmoracore::StepType;

TestSnippetThread::TestSnippetThread(QObject *parent, velmoracore::DataFrame df_, const QString &sampling_method_,
                                     std::optional<std::int64_t> sample_size_, const QString &snippet_path_,
                                     const QString &code_block_, const velmoracore::StepTableEntries &snippet_params_,
                                     const std::optional<QString> &success_msg, const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), df(std::move(df_)), sampling_method(sampling_method_),
      sample_size(sample_size_), snippet_path(snippet_path_), code_block(code_block_), snippet_params(snippet_params_)
{
}

void TestSnippetThread::purge_payload()
{
    df = velmoracore::DataFrame();
    test_df.reset();
}

void TestSnippetThread::_run()
{
    const velmoracore::DataFrame sample = velmoracore::DataPrepC::sample(df, sampling_method, sample_size);
    // The worksheet's frame is not needed once the sample is taken.
    df = velmoracore::DataFrame();
    const Step step(StepType::RUN_SNIPPET, {{StepParam::SNIPPET_PATH, snippet_path},
                                            {StepParam::CODE_BLOCK, velmoracore::encode_code_block(code_block)},
                                            {StepParam::CODE_BLOCK_IS_ENCODED, true},
                                            {StepParam::SNIPPET_PARAMS, velmoracore::make_step_table(snippet_params)}});
    try {
        velmoracore::StepContext ctx;
        ctx.stop_token = [this]() { return interruption_was_requested(); };
        ctx.time_limit_s = time_limit_s;
        const QString name = snippet_path.section(QLatin1Char('/'), -1);
        ctx.code_origin = name.isEmpty() ? QStringLiteral("a snippet test") : QStringLiteral("the test of the snippet ") + name;
        // What the snippet prints is captured for this run alone, inside the interpreter.
        ctx.run_output = std::make_shared<velmoracore::StepRunOutput>();
        test_df = velmoracore::apply_step(sample, step, ctx);
        QString console = ctx.run_output->printed;
        if (!console.isEmpty())
            console = QStringLiteral("\nConsole Output:\n") + console;
        op_result = velmoracore::OPResult::ok(SUCCESS_MSG + console);
    } catch (const velmoracore::CodeError &) {
        // The error's own text, with the Python traceback in the details.
        op_result = velmoracore::OPResult({.exc_info = true});
    } catch (...) {
        // Not an error of the code (a result that is no frame, a refused parameter): its text
        // is all the user needs; the program's own trace goes to the log.
        logger().warning(QStringLiteral("The snippet test was refused"), true);
        op_result = velmoracore::OPResult::fail(velmoracore::Err::message_of(std::current_exception()));
    }
}

} // namespace velmora
