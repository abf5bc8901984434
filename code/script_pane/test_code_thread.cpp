/*
 * Carries one test run from its inputs to an outcome in op_result and, on success, a table in
 * test_df. _run() takes one of two paths: the Cloud Worker path sends the sampling settings with
 * the code and decodes the table from the answer, while the in-application path samples source_df
 * itself and calls the SQL or Python runner. Both hand _stop_requested() to what they call, so
 * either stop flag reaches them. Failures of the code under test are written to op_result; an
 * unusable answer or a failed sampling leaves as an exception.
 */
#include "code/script_pane/test_code_thread.h"

#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/cloud/api/api_def.h"
#include "core/cloud/api/api_manager.h"
#include "core/cloud/api/webs_client.h"
#include "core/data/code/python_runtime.h"
#include "core/data/code/sql_util.h"
#include "core/data/data_prep_c.h"
#include "core/data/io/csv_reader.h"
#include "core/data/io/parquet.h"
#include "core/data/step.h"
#include "core/data/worksheet_manager.h"

namespace velmora {

using namespace velmoracore;

// Stores the settings only: source_df for the in-application path, webs_client for the Cloud
// Worker path and the optional time limit are separate fields that keep their defaults here.
TestCodeThread::TestCodeThread(QObject *parent, std::shared_ptr<WorksheetManager> wsm_, const QString &sampling_method_,
                               std::optional<qint64> sample_size_, const QString &code_block_, bool run_on_node_,
                               std::optional<bool> is_sql_, const QString &sql_table_name_, bool apply_after_finish_,
                               const std::optional<QString> &success_msg, const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg),
      wsm(std::move(wsm_)),
      sampling_method(sampling_method_),
      sample_size(sample_size_),
      code_block(code_block_),
      run_on_node(run_on_node_),
      is_sql(is_sql_),
      sql_table_name(sql_table_name_),
      apply_after_finish(apply_after_finish_)
{
}

void TestCodeThread::_run()
{
    if (run_on_node)
        _run_on_node();
    else
        _run_on_app();
}

void TestCodeThread::_run_on_node()
{
    // time_limit_s and run_origin are not part of the request; they act on in-application runs
    // alone.
    TestCodeRequest request;
    request.sampling_method = sampling_method;
    request.sample_size = sample_size;
    request.code_block_encoded = encode_code_block(code_block);
    // No value means Python, here as in _run_on_app().
    request.is_sql = is_sql.value_or(false);
    if (!sql_table_name.isEmpty())
        request.sql_table_name = sql_table_name;
    APIResponsePtr response;
    try {
        response = api_manager_glbl().get_response(webs_client, request, std::nullopt, [this]() { return _stop_requested(); });
    } catch (const RequestStoppedError &e) {
        // The stop is the outcome, with what the Cloud Worker said of it; no failure of the run.
        op_result = OPResult::fail(e.message(), std::nullopt, true);
        return;
    }
    if (!response)
        throw ValueError(QStringLiteral("The Cloud Worker sent no answer"));
    // Taken over before the success check, so a failed answer keeps its own message and need not
    // be a TestCodeResponse; test_df is then not touched.
    op_result = response->op_result;
    if (!op_result.success)
        return;
    const auto *answer = dynamic_cast<const TestCodeResponse *>(response.get());
    if (!answer)
        throw TypeError(QStringLiteral("The Cloud Worker answered the code test with a ") + response->kind());
    // The frame with its types; a worker that sends CSV text only gives texts and numbers.
    if (!response->binary.isEmpty()) {
        test_df = read_parquet_bytes(response->binary);
        return;
    }
    // With this option a decoding error gives an empty array, which is why an empty result from
    // non-empty text counts as an error below. For example, YQox decodes to a header a and one row
    // 1, while an empty text goes on to the CSV reader as zero bytes.
    const QByteArray csv = QByteArray::fromBase64(answer->test_result_csv_b.toLatin1(),
                                                  QByteArray::AbortOnBase64DecodingErrors);
    if (csv.isEmpty() && !answer->test_result_csv_b.isEmpty())
        throw ValueError(QStringLiteral("The test result is not Base64 text"));
    test_df = read_csv_bytes(csv);
}

void TestCodeThread::_run_on_app()
{
    const bool sql = is_sql.value_or(false);
    const QString what = sql ? QStringLiteral("SQL") : QStringLiteral("code");
    // Sampling failures end the body: the task base reports error_msg with the traceback.
    const DataFrame sample = DataPrepC::sample(source_df, sampling_method, sample_size);
    try {
        QString output, told;
        if (sql) {
            SqlRunOptions opt;
            opt.stop_token = [this]() { return _stop_requested(); };
            opt.time_limit_s = time_limit_s;
            // What SQLite could not hold exactly is told with the result.
            QStringList warnings;
            // The runner is given a pointer to the local list, so the list has to outlive the
            // call.
            opt.warnings = &warnings;
            test_df = SQLUtil::run_sql(sample, code_block, sql_table_name, opt);
            if (!warnings.isEmpty())
                told = QLatin1Char('\n') + warnings.join(QLatin1Char('\n'));
        } else {
            CodeRunOptions opt;
            opt.stop_token = [this]() { return _stop_requested(); };
            opt.time_limit_s = time_limit_s;
            opt.origin = run_origin;
            CodeRunResult r = PythonRuntime::instance().run_df_function(code_block, sample, QString(), QString(), opt);
            test_df = std::move(r.df);
            output = r.output;
        }
        if (!output.isEmpty())
            output.prepend(QStringLiteral("\nConsole Output:\n"));
        // For a query with the single warning w, the message is the table notice, a line break and
        // w; for Python the console output follows the notice instead.
        op_result = OPResult({.success = true,
                              .msg = QStringLiteral("Completed running ") + what +
                                     QStringLiteral(", displaying new data in table..") + told + output});
    } catch (const CodeError &e) {
        // The user's code failed: its own traceback is the story.
        test_df.reset();
        op_result = OPResult::fail(e.message(), Err::get_err_traceback());
    } catch (const std::exception &e) {
        // test_df may already be set when a later step throws, so both handlers empty it and a
        // failed run leaves no table.
        test_df.reset();
        const auto *vmr = dynamic_cast<const VMRError *>(&e);
        // A refusal of what was written (an SQL error, a result that is no table) is its reason
        // alone; where the program found it goes to the log.
        const bool refusal = vmr && (vmr->kind() == QLatin1String("ValueError") || vmr->kind() == QLatin1String("KeyError"));
        if (refusal)
            get_logger().debug(QStringLiteral("The test of the code was refused: ") + Err::get_err_traceback());
        // Three cases: a refusal gives its message without a traceback, another VMRError its
        // message with the traceback, and any other exception its what() text with the traceback.
        op_result = OPResult::fail(vmr ? vmr->message() : QString::fromUtf8(e.what()),
                                   refusal ? std::nullopt : std::optional<QString>(Err::get_err_traceback()), refusal);
    }
}

} // namespace velmora
