#include "worksheet/prep_prompts/formula_eval_thread.h"

#include "core/base/op_result.h"
#include "core/base/vmr_error.h"
#include "core/data/code/python_runtime.h"
#include "core/data/data_prep_c.h"

namespace velmora {

using namespace velmoracore;

FormulaEvalThread::FormulaEvalThread(QObject *parent, Kind kind_) : VMRThread(parent), kind(kind_) {}

void FormulaEvalThread::purge_payload()
{
    deleteLater();
}

QString FormulaEvalThread::error_text_of(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const CodeError &e) {
        return e.message();
    } catch (...) {
        return Err::describe(error);
    }
}

void FormulaEvalThread::_run()
{
    if (kind == Kind::EVAL) {
        CodeRunOptions opt;
        opt.stop_token = [this] { return interruption_was_requested(); };
        opt.time_limit_s = time_limit_s;
        opt.warnings_as_errors = true;
        try {
            value = DataPrepC().instant_eval(text, df, row, udf_code_list, opt);
        } catch (...) {
            failed = true;
            error_text = error_text_of(std::current_exception());
        }
    } else {
        _run_udf();
    }
    op_result = OPResult::ok();
}

void FormulaEvalThread::_run_udf()
{
    const auto source_details = [](const CodeError &e) {
        return e.stack_trace().isEmpty() ? e.message() : e.message() + QStringLiteral("\n\n") + e.stack_trace();
    };
    try {
        // Parsed without running, so a source that does not parse never executes.
        PythonRuntime &py = PythonRuntime::instance();
        py.function_names(udf_code, QStringLiteral("<udf>"));
        const QString reason = DataPrepC::validate_udf(udf_code);
        if (!reason.isEmpty()) {
            refused_reason = reason;
            return;
        }
        if (kind == Kind::UDF_RUN && test_code.isEmpty()) {
            result_text = QStringLiteral("Error: Please enter the name of your udf and the parameters to test with. "
                                         "\nSuch as: udf_abc(123)");
            return;
        }
        CodeRunOptions opt;
        opt.stop_token = [this] { return interruption_was_requested(); };
        opt.time_limit_s = time_limit_s;
        opt.warnings_as_errors = true;
        // Registering runs the source alone: definition-time errors count as the source's.
        const auto out =
            py.run_udf_test(udf_code, kind == Kind::UDF_RUN ? test_code : QStringLiteral("None"), QString(), opt);
        if (kind == Kind::UDF_RUN)
            result_text = out.test_failed ? QStringLiteral("Error in your test code: \n") + out.text : out.text;
    } catch (const CodeError &e) {
        source_error_details = source_details(e);
    } catch (...) {
        source_error_details = Err::get_err_traceback(std::current_exception());
    }
}

} // namespace velmora
