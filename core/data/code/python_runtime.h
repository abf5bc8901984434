#pragma once

// The embedded Python interpreter that runs users' code: custom code steps, snippets and
// user-defined functions. Debian's CPython with its pandas and numpy, started once per
// process on first use; the interpreter lock is held only while Python runs, so any number of
// background tasks may call in (their Python parts take turns).
//
// Frames cross to pandas.DataFrame and back through numpy buffers (one copy each way for
// numbers, booleans and date-times); text cells become Python str, categories pandas
// categories. Every run gets a fresh namespace and its own captured printed output.

#include "core/base/vmr_error.h"
#include "core/data/data_frame.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace velmoracore {

// Polled while user code runs: true asks the run to stop.
using StopToken = std::function<bool()>;

struct CodeRunOptions {
    StopToken stop_token;
    // Seconds; only the dialogs' test runs set one (steps have no time limit).
    std::optional<double> time_limit_s;
    // A warning raised by the code ends the run as an error (this run only).
    bool warnings_as_errors = false;
    // A test call: also give the Python text form (repr) of the result.
    bool want_repr = false;
    // What runs the code, named in what later runs are told while it holds Python past its
    // limit ("the code tab of iris.csv").
    QString origin;
};

struct CodeRunResult {
    DataFrame df;
    // What the code printed (standard output and error, in order).
    QString output;
    // The repr of the result when asked for.
    QString result_repr;
    // One message per column the frame could not hold as pandas had it ("x: float16 as float32").
    QStringList converted;
};

// An error of the user's code. message() reads "ZeroDivisionError: division by zero (line 3)"
// (the line in the user's code, where there is one); stack_trace() is the Python traceback.
class CodeError : public VMRError {
public:
    CodeError(const QString &message, const QString &python_traceback, int line, const QString &output);
    int line() const { return m_line; }
    const QString &output() const { return m_output; }
    bool stopped = false;   // ended by a stop request or a time limit
    bool held = false;      // never started: Python is held by code past its limit
private:
    int m_line = 0;
    QString m_output;
};

class PythonRuntime {
public:
    // Starts the interpreter on first call. Throws SystemError when it cannot start.
    static PythonRuntime &instance();

    // Runs code that defines functions taking df, then calls method_name (empty: the last
    // function defined whose name does not begin with "_") with the frame and the keyword
    // arguments that params_source assigns (literal assignments, one a line).
    // Throws CodeError for errors of the code, ValueError for a result that is no data frame
    // or that the frame cannot hold.
    CodeRunResult run_df_function(const QString &code, const DataFrame &df, const QString &method_name = {},
                                  const QString &params_source = {}, const CodeRunOptions &opt = {},
                                  const QString &file_name = QStringLiteral("<custom code>"));

    // Calls the user-defined function `name` (any letter case) defined by one of code_list on
    // whole columns when it accepts series (its result a series or array of the rows' length),
    // else row by row. Throws CodeError, ValueError.
    Column call_udf(const QStringList &code_list, const QString &name, const std::vector<Column> &args,
                    std::int64_t rows, const CodeRunOptions &opt = {});

    // A test run of a user-defined function: runs udf_code in a fresh namespace, then evaluates
    // test_code there (udf_code, test_code and udf_err readable by it). test_failed: the test
    // call raised, and text is its Python traceback; otherwise text is str() of its value.
    // Throws CodeError for the source (its line in udf_code) and for a stop or time limit.
    struct UdfTestOutcome {
        bool test_failed = false;
        QString text;
        QString output; // what the source and the call printed
    };
    UdfTestOutcome run_udf_test(const QString &udf_code, const QString &test_code, const QString &udf_err = {},
                                const CodeRunOptions &opt = {});

    // Parses source without running it: the top-level function names in order; throws
    // CodeError (with the line) for a source that does not parse.
    QStringList function_names(const QString &code, const QString &file_name = QStringLiteral("<code>"));

    // Compiles source as Python's compile() does (which finds more than parsing does, such as a
    // return outside a function) without running it; throws CodeError with the line.
    void compile_source(const QString &code, const QString &file_name);

    struct FunctionInfo {
        QString name;
        QString doc;
        QStringList params;
    };
    // The top-level functions of a source, parsed without running it; throws CodeError.
    QList<FunctionInfo> describe_functions(const QString &code, const QString &file_name = QStringLiteral("<code>"));

    // Runs a snippet of Python on the interpreter and gives what it printed (tests, helpers).
    QString exec_text(const QString &code, const CodeRunOptions &opt = {});

    // Code that passed its time limit (or was stopped) in a call that never gives the
    // interpreter back (a regex that backtracks) cannot be stopped from inside: while it holds
    // Python, every run is refused at once with this message, and served again once it ends.
    static std::optional<QString> held_message();
    // Throws the refusal (a CodeError with held set) while Python is held so.
    static void throw_if_held();
    // What the refusal tells the user to do; a process sets it once at start (the worker).
    static void set_restart_advice(const QString &advice);
    // Whether the interpreter lock can be had within msecs (true when Python never started);
    // false when a call holds it in code that never gives it back. Does not start Python.
    static bool lock_free_within(int msecs);

    PythonRuntime(const PythonRuntime &) = delete;
    PythonRuntime &operator=(const PythonRuntime &) = delete;

private:
    PythonRuntime();
};

// The frame as a pandas frame and back again through the interpreter (tests: the identity).
DataFrame python_round_trip(const DataFrame &df, QStringList *converted = nullptr);

} // namespace velmoracore
