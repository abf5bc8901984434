#pragma once

#include "app/job_base/vmr_thread.h"
#include "core/data/data_frame.h"

#include <QString>
#include <QStringList>
#include <QVariant>

namespace velmora {

// One run of the formula builder off the UI thread: a formula or call on one row of the frame
// (EVAL), or a user-defined function's source with a test call (UDF_RUN), or the source alone
// as registering checks it (UDF_CHECK). The source is parsed and validated before it runs, and
// runs in a fresh namespace; each run has the time limit, the stop request of the task and
// warnings counted as errors. The body never fails: the outcome is in the fields below.
class FormulaEvalThread : public VMRThread {
    Q_OBJECT
public:
    enum class Kind { EVAL, UDF_RUN, UDF_CHECK };

    FormulaEvalThread(QObject *parent, Kind kind);

    const Kind kind;
    double time_limit_s = 10.0;

    // EVAL: the text, a shared copy of the frame, the row and the functions the text calls.
    QString text;
    velmoracore::DataFrame df;
    int row = 0;
    QStringList udf_code_list;
    // UDF_RUN and UDF_CHECK: the source; UDF_RUN: the test call (taken as typed).
    QString udf_code;
    QString test_code;

    // EVAL outcome: value, or failed with error_text ("Kind: message").
    QVariant value;
    bool failed = false;
    QString error_text;
    // UDF outcome: exactly one of these is set.
    QString source_error_details; // the source did not parse or failed when run ("line N)" when known)
    QString refused_reason;       // validation refused the source
    QString result_text;          // UDF_RUN: the label's text (value, or the test call's error)

    // A run no handler takes (stopped, or its dialog gone) frees itself.
    void purge_payload() override;

    // "Kind: message" of an error; an error of the user's Python code is its own "PyKind: message".
    static QString error_text_of(const std::exception_ptr &error);

protected:
    void _run() override;

private:
    void _run_udf();
};

} // namespace velmora
