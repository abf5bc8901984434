// The code steps of the engine: custom code and snippets on the embedded Python runtime, and
// the runner of user-defined functions that formulas and filters call.

#include "core/base/vmr_error.h"
#include "core/data/code/code_text.h"
#include "core/data/code/python_runtime.h"
#include "core/data/code/snippet_helper.h"
#include "core/data/data_prep_c.h"
#include "core/data/steps/step_executor.h"

#include <QDir>
#include <QFile>

namespace velmoracore {

namespace {

QString step_code(const Step &s)
{
    const QString code = s.step_params.value(StepParam::CODE_BLOCK).toString();
    return s.step_params.value(StepParam::CODE_BLOCK_IS_ENCODED, false).toBool() ? decode_code_block(code) : code;
}

expr::UdfCall udf_call_with(const CodeRunOptions &run)
{
    return [run](const QString &name, const std::vector<Column> &args, std::int64_t rows, const QStringList &code_list) {
        QStringList codes = code_list;
        if (codes.isEmpty()) {
            // Functions the user saved; the formula names them in any letter case.
            const QString saved = DataPrepC::get_udf_code(name);
            if (saved.isEmpty())
                throw expr::ExprError(QStringLiteral("The user-defined function %1 is not defined: save it or give its code").arg(name.toUpper()), 0);
            codes << saved;
        }
        return PythonRuntime::instance().call_udf(codes, name, args, rows, run);
    };
}

// Formulas and filters call user-defined functions through the runtime unless told otherwise.
const bool udf_runner_registered = [] {
    expr::set_default_udf_call(udf_call_with({}));
    return true;
}();

} // namespace

expr::UdfCall python_udf_call(const StopToken &stop_token)
{
    CodeRunOptions run;
    run.stop_token = stop_token;
    return udf_call_with(run);
}

expr::UdfCall python_udf_call(const CodeRunOptions &run_options)
{
    return udf_call_with(run_options);
}

QString resolve_snippet_path(const QString &path)
{
    QString p = path;
    if (p == QLatin1String("~") || p.startsWith(QLatin1String("~/")))
        p = QDir::homePath() + p.mid(1);
    return p;
}

DataFrame run_python_step(const DataFrame &df, const Step &s, const StepContext &ctx)
{
    (void)udf_runner_registered;
    CodeRunOptions opt;
    opt.stop_token = ctx.stop_token;
    opt.time_limit_s = ctx.time_limit_s;
    opt.origin = ctx.code_origin;
    CodeRunResult r;
    if (s.step_type == StepType::RUN_SNIPPET) {
        QString code = step_code(s);
        const QString path = s.step_params.value(StepParam::SNIPPET_PATH).toString();
        if (code.isEmpty()) {
            if (path.isEmpty())
                throw ValueError(QStringLiteral("The snippet step names no snippet"));
            QFile f(resolve_snippet_path(path));
            if (!f.open(QIODevice::ReadOnly))
                throw IOError(QStringLiteral("Could not read the snippet %1: %2").arg(path, f.errorString()));
            code = QString::fromUtf8(f.readAll());
        }
        const SnippetMeta meta = SnippetHelper::get_snippet_meta(QString(), code);
        if (meta.last_func_name.isEmpty())
            throw ValueError(meta.short_desc.isEmpty() ? QStringLiteral("The snippet defines no function")
                                                       : QStringLiteral("The snippet cannot be read: %1").arg(meta.short_desc));
        const QString params = DataPrepC::get_snippet_params_assigner(s, meta);
        r = PythonRuntime::instance().run_df_function(code, df, meta.last_func_name, params, opt,
                                                      QStringLiteral("<snippet %1>").arg(path.section(QLatin1Char('/'), -1)));
    } else {
        if (!s.step_params.contains(StepParam::CODE_BLOCK))
            throw ValueError(QStringLiteral("The custom code step has no code"));
        r = PythonRuntime::instance().run_df_function(step_code(s), df, {}, {}, opt);
    }
    if (ctx.run_output) {
        ctx.run_output->printed = r.output;
        ctx.run_output->notes = r.converted;
    }
    return r.df;
}

} // namespace velmoracore
