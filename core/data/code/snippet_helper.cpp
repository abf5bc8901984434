/*
 * Turns the docstring of a Python snippet into the metadata a catalogue shows: its title,
 * descriptions and typed parameters. The source goes to the Python runtime, which parses it
 * without running it, and one of the functions found supplies the docstring and the parameter
 * names. Source and parameter errors caught on the way come back as metadata with an empty
 * last_func_name rather than as exceptions. The directory scan relies on that empty name to log
 * and skip a snippet, and the root scan repeats it for each subfolder, using the folder name as
 * the category.
 */
#include "core/data/code/snippet_helper.h"

#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/data/code/python_runtime.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace velmoracore {

namespace {

// Any other text counts as false without an error, so "on" or a misspelt "ture" turns a setting
// off.
bool truthy(const QString &v)
{
    const QString t = v.trimmed().toLower();
    return t == QLatin1String("true") || t == QLatin1String("yes") || t == QLatin1String("1");
}

// A setting's text as a value of the parameter's type.
QVariant typed_value(SnippetParamTypes t, const QString &text)
{
    const QString v = text.trimmed();
    bool ok = true;
    switch (t) {
    case SnippetParamTypes::INT: {
        const qlonglong i = v.toLongLong(&ok);
        if (ok)
            return i;
        break;
    }
    case SnippetParamTypes::FLOAT: {
        const double d = v.toDouble(&ok);
        if (ok)
            return d;
        break;
    }
    // A boolean never reaches the throw below, unlike a number that does not parse.
    case SnippetParamTypes::BOOL:
        return truthy(v);
    // Dates and date-times stay as trimmed text here; their format is not checked.
    default:
        return v;
    }
    throw ValueError(QStringLiteral("'%1' is not a value of type %2").arg(v, snippet_param_type_name(t)));
}

// For "Rows | type=INT, choices=5;10, default=10 | How many", the label is "Rows", the choices are
// the integers 5 and 10, the default is the integer 10 and the help is "How many". Without a label
// the parameter's own name is shown.
SnippetParam parse_param_line(const QString &name, const QString &rest)
{
    // "Label | key=value, key=value | help"
    const QStringList parts = rest.split(QLatin1Char('|'));
    SnippetParam p;
    p.name = name;
    p.name_for_users = parts.value(0).trimmed().isEmpty() ? name : parts.value(0).trimmed();
    p.label_text = p.name_for_users;
    // Joining the remaining parts again lets the help text itself contain "|".
    p.docs = parts.mid(2).join(QLatin1Char('|')).trimmed();
    QString default_text;
    bool has_default = false;
    QString choices;
    // The comma ends a setting, so a value cannot contain one: "default=a,b" leaves "b" as a key
    // of its own, which is refused as unknown.
    for (const QString &setting : parts.value(1).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString key = setting.section(QLatin1Char('='), 0, 0).trimmed().toLower();
        // Takes everything after the first "=", so "default=a=b" keeps the value "a=b".
        const QString value = setting.section(QLatin1Char('='), 1).trimmed();
        if (key == QLatin1String("type")) {
            const auto t = snippet_param_type_from_name(value);
            if (!t)
                throw ValueError(QStringLiteral("parameter %1 has an unknown type '%2'").arg(name, value));
            p.param_type = *t;
        } else if (key == QLatin1String("column")) {
            p.is_column = truthy(value);
        } else if (key == QLatin1String("list")) {
            p.is_list = truthy(value);
        } else if (key == QLatin1String("optional")) {
            p.optional = truthy(value);
        } else if (key == QLatin1String("choices")) {
            choices = value;
        } else if (key == QLatin1String("default")) {
            default_text = value;
            has_default = true;
        } else if (!key.isEmpty()) {
            throw ValueError(QStringLiteral("parameter %1 has an unknown setting '%2'").arg(name, key));
        }
    }
    // Choices and default are converted only after all settings are read, because "type" may come
    // after them on the line.
    if (!choices.isNull()) {
        QVariantList e;
        for (const QString &c : choices.split(QLatin1Char(';'), Qt::SkipEmptyParts))
            e << QVariantMap{{QStringLiteral("value"), typed_value(p.param_type, c)}, {QStringLiteral("label"), c.trimmed()}};
        p.enum_values = e;
    }
    // The flag tells "default=" from no default at all: for STR the former is an empty text, for
    // INT it is an error.
    if (has_default)
        p.default_value = typed_value(p.param_type, default_text);
    return p;
}

// Leaves last_func_name unset, which is how callers recognise a snippet that could not be used.
SnippetMeta failed_meta(const QString &path, const QString &short_desc, const QString &long_desc)
{
    SnippetMeta m;
    m.snippet_path = path;
    m.name_for_users = QFileInfo(path).completeBaseName();
    m.short_desc = short_desc;
    m.long_desc = long_desc;
    return m;
}

} // namespace

// These names are also the spellings accepted after "type=", since the reverse lookup compares
// against them. A new type needs a case here and an entry in that lookup's list, or it cannot be
// named in a docstring.
QString snippet_param_type_name(SnippetParamTypes t)
{
    switch (t) {
    case SnippetParamTypes::STR: return QStringLiteral("STR");
    case SnippetParamTypes::INT: return QStringLiteral("INT");
    case SnippetParamTypes::FLOAT: return QStringLiteral("FLOAT");
    case SnippetParamTypes::BOOL: return QStringLiteral("BOOL");
    case SnippetParamTypes::DATE: return QStringLiteral("DATE");
    case SnippetParamTypes::DATE_TIME: return QStringLiteral("DATE_TIME");
    }
    return QStringLiteral("STR");
}

std::optional<SnippetParamTypes> snippet_param_type_from_name(const QString &name)
{
    for (SnippetParamTypes t : {SnippetParamTypes::STR, SnippetParamTypes::INT, SnippetParamTypes::FLOAT, SnippetParamTypes::BOOL,
                                SnippetParamTypes::DATE, SnippetParamTypes::DATE_TIME})
        if (snippet_param_type_name(t).compare(name.trimmed(), Qt::CaseInsensitive) == 0)
            return t;
    return std::nullopt;
}

// Replaces the home directory with "~". The match must end at a "/" or at the end of the path:
// with home /home/ann, /home/ann/a.py becomes ~/a.py while /home/anna/a.py is left alone.
QString SnippetHelper::get_sharing_friendly_path(const QString &path)
{
    QString p = QDir::fromNativeSeparators(path);
    const QString home = QDir::fromNativeSeparators(QDir::homePath());
    if (!home.isEmpty() && (p == home || p.startsWith(home + QLatin1Char('/'))))
        p = QLatin1Char('~') + p.mid(home.size());
    return p;
}

// A non-empty code_block takes precedence over the file's contents; py_file then only supplies the
// path and, if there is no function, the name.
SnippetMeta SnippetHelper::get_snippet_meta(const QString &py_file, const QString &code_block)
{
    const QString path = py_file.isEmpty() ? QString() : get_sharing_friendly_path(QFileInfo(py_file).absoluteFilePath());
    QString code = code_block;
    if (code.isEmpty() && !py_file.isEmpty()) {
        QFile f(py_file);
        if (!f.open(QIODevice::ReadOnly))
            return failed_meta(path, QStringLiteral("The snippet file cannot be read"), f.errorString());
        code = QString::fromUtf8(f.readAll());
    }
    QList<PythonRuntime::FunctionInfo> fns;
    // CodeError derives from VMRError, so it has to be caught first for its Python traceback to
    // become the long description.
    try {
        fns = PythonRuntime::instance().describe_functions(code, QStringLiteral("<snippet>"));
    } catch (const CodeError &e) {
        return failed_meta(path, e.message(), e.stack_trace());
    } catch (const VMRError &e) {
        return failed_meta(path, e.message(), Err::get_err_traceback());
    }
    // Ends up at the last function without a leading underscore, the same choice run_df_function
    // makes when given no method name. It points into fns, which must stay unchanged while fn is
    // used.
    const PythonRuntime::FunctionInfo *fn = nullptr;
    for (const auto &f : fns)
        if (!f.name.startsWith(QLatin1Char('_')))
            fn = &f;
    SnippetMeta m;
    m.snippet_path = path;
    if (!fn) {
        m.name_for_users = QFileInfo(py_file).completeBaseName();
        return m; // no function: last_func_name and short_desc stay empty
    }
    m.last_func_name = fn->name;
    // Docstring: title, short description, long description, then ":param" lines.
    static const QRegularExpression param_re(QStringLiteral("^:param\\s+(\\w+)\\s*:(.*)$"));
    QStringList text_lines;
    // One bad parameter line discards the partly filled m, so a snippet is never offered with only
    // some of its parameters.
    try {
        for (const QString &line : fn->doc.split(QLatin1Char('\n'))) {
            const auto pm = param_re.match(line.trimmed());
            if (pm.hasMatch()) {
                if (!fn->params.contains(pm.captured(1)))
                    throw ValueError(QStringLiteral("the docstring declares %1, which is not a parameter of %2").arg(pm.captured(1), fn->name));
                m.params << parse_param_line(pm.captured(1), pm.captured(2));
            } else if (m.params.isEmpty()) {
                text_lines << line;
            }
        }
    } catch (const VMRError &e) {
        return failed_meta(path, QStringLiteral("The snippet's parameters cannot be read: %1").arg(e.message()), fn->doc);
    }
    // Blank lines separate the paragraphs: the first is the title, the second the short
    // description, the rest the long one. Title and short description are folded to one line,
    // while long paragraphs keep their inner line breaks. With only two paragraphs the short
    // description serves as both.
    const QStringList paragraphs = text_lines.join(QLatin1Char('\n')).split(QRegularExpression(QStringLiteral("\\n\\s*\\n")), Qt::SkipEmptyParts);
    m.name_for_users = paragraphs.value(0).trimmed().isEmpty() ? fn->name : paragraphs.value(0).simplified();
    m.short_desc = paragraphs.value(1).simplified();
    QStringList rest;
    for (const QString &p : paragraphs.mid(2))
        rest << p.trimmed();
    m.long_desc = rest.isEmpty() ? m.short_desc : rest.join(QStringLiteral("\n\n"));
    return m;
}

QList<SnippetMeta> SnippetHelper::generate_snippets_for_dir(const QString &snippet_dir_path, bool system_snippet, const QString &category)
{
    QList<SnippetMeta> out;
    const QDir dir(snippet_dir_path);
    // Reads only this folder, not its subfolders, in name order.
    for (const QFileInfo &fi : dir.entryInfoList({QStringLiteral("*.py")}, QDir::Files | QDir::Readable, QDir::Name)) {
        SnippetMeta m = get_snippet_meta(fi.absoluteFilePath());
        if (m.last_func_name.isEmpty()) {
            // An empty short_desc here is the result for a source without a usable function.
            log_manager_glbl().get_logger().warning(QStringLiteral("Snippet %1 left out of the catalogue: %2")
                                                        .arg(fi.fileName(), m.short_desc.isEmpty() ? QStringLiteral("it defines no function") : m.short_desc));
            continue;
        }
        m.category = category;
        m.system_snippet = system_snippet;
        out << m;
    }
    return out;
}

// Files lying directly in the root are not read. A subfolder without usable snippets still gets an
// entry, with an empty list.
QList<QPair<QString, QList<SnippetMeta>>> SnippetHelper::generate_snippets_for_root_dir(const QString &snippet_root_dir, bool system_snippet)
{
    QList<QPair<QString, QList<SnippetMeta>>> out;
    const QDir root(snippet_root_dir);
    for (const QFileInfo &fi : root.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name))
        out.append({fi.fileName(), generate_snippets_for_dir(fi.absoluteFilePath(), system_snippet, fi.fileName())});
    return out;
}

} // namespace velmoracore
