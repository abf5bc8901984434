/*
 * Builds the list of formula functions offered to users, keeps user-defined Python functions as
 * files in a "udf" folder, evaluates a formula for one row and writes snippet parameters as Python
 * code. The built-in list is made once and copied into each new object, while user functions enter
 * an object's own list through populate_arr_udf_related(). Each live object is registered in one
 * process-wide set, and one mutex guards that set and the edits to the lists, so deleting a
 * function can reach every object. Running a step and sampling are passed straight on to other
 * modules.
 */
#include "core/data/data_prep_c.h"
#include "core/base/atomic_file.h"

#include "core/net/vmr_docs_page_url.h"

#include "core/base/core_conf.h"
#include "core/base/core_def.h"
#include "core/data/code/python_runtime.h"
#include "core/base/vmr_error.h"
#include "core/data/expr/expr_eval.h"
#include "core/data/code/code_text.h"
#include "core/data/code/snippet_helper.h"
#include "core/data/sampling.h"
#include "core/data/step.h"
#include "core/data/steps/step_executor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QSet>

namespace velmoracore {

namespace {

using P = QStringList;

// Category, name and return type are read as Latin-1 and so must stay plain ASCII; only the
// description is read as UTF-8 and may hold other characters. The texts are copied into QStrings,
// so the pointers need to live only for the duration of the call.
VMRFunction fn(const char *cat, const char *name, const char *ret, const char *desc, QList<QStringList> params)
{
    VMRFunction f;
    f.category = QLatin1String(cat);
    f.name = QLatin1String(name);
    f.return_type = QLatin1String(ret);
    f.description = QString::fromUtf8(desc);
    f.arr_param = std::move(params);
    return f;
}

// Type strings as shown in parameter entries. One string may name several accepted types,
// separated by a comma and a blank.
const char *const NUM = "Integer, Decimal";
const char *const TXT = "Text";
const char *const DT = "DateTime";
const char *const ANY = "Any";
const char *const BOOL = "Boolean";
const char *const INT = "Integer";

// One parameter as a list of three texts in fixed order: name, type, description. Marks in front
// of the name carry meaning: "!" stands for a required parameter, and "*" for one that may be
// repeated. So "!number" must be given, "digits" may be left out, and "*!value" takes one or more
// values.
P p(const char *name, const char *type, const char *desc)
{
    return P{QLatin1String(name), QLatin1String(type), QString::fromUtf8(desc)};
}

// Entries describe functions for display and lookup; adding one here does not make it computable.
// Names must be written in capitals, because find_function() compares them exactly with an
// upper-cased request.
QList<VMRFunction> make_catalogue()
{
    QList<VMRFunction> c;
    // MATH
    c << fn("MATH", "ABS", "Decimal", "Absolute value of a number", {p("!number", NUM, "the number")});
    c << fn("MATH", "ROUND", "Decimal", "Rounds a number to the given number of decimals (halves to even, as pandas does)",
            {p("!number", NUM, "the number"), p("digits", INT, "decimals to keep, 0 when left out")});
    c << fn("MATH", "FLOOR", "Integer", "Largest whole number not greater than the number", {p("!number", NUM, "the number")});
    c << fn("MATH", "CEIL", "Integer", "Smallest whole number not less than the number", {p("!number", NUM, "the number")});
    c << fn("MATH", "TRUNC", "Integer", "The number with its fraction removed", {p("!number", NUM, "the number")});
    // INT and TRUNC differ below zero: as described, INT rounds down, so -2.5 gives -3, while
    // TRUNC drops the fraction and gives -2.
    c << fn("MATH", "INT", "Integer", "The whole-number part of a number, rounded down", {p("!number", NUM, "the number")});
    c << fn("MATH", "POWER", "Decimal", "A number raised to a power", {p("!number", NUM, "the base"), p("!power", NUM, "the exponent")});
    c << fn("MATH", "SQRT", "Decimal", "Square root; missing for negative numbers", {p("!number", NUM, "the number")});
    c << fn("MATH", "LOG", "Decimal", "Logarithm to a base (natural logarithm when the base is left out)",
            {p("!number", NUM, "a positive number"), p("base", NUM, "the base")});
    c << fn("MATH", "LN", "Decimal", "Natural logarithm", {p("!number", NUM, "a positive number")});
    c << fn("MATH", "LOG10", "Decimal", "Logarithm to base 10", {p("!number", NUM, "a positive number")});
    c << fn("MATH", "EXP", "Decimal", "e raised to a power", {p("!number", NUM, "the exponent")});
    // With the sign of the divisor, -7 and 3 give 2, not the -1 that the C++ % operator gives.
    c << fn("MATH", "MOD", "Decimal", "Remainder of a division, with the sign of the divisor",
            {p("!number", NUM, "the dividend"), p("!divisor", NUM, "the divisor")});
    c << fn("MATH", "SIGN", "Integer", "-1, 0 or 1 by the sign of the number", {p("!number", NUM, "the number")});
    // An empty parameter list means the function is called without arguments; NOW and TODAY do the
    // same.
    c << fn("MATH", "PI", "Decimal", "The number pi", {});
    c << fn("MATH", "SIN", "Decimal", "Sine of an angle in radians", {p("!angle", NUM, "radians")});
    c << fn("MATH", "COS", "Decimal", "Cosine of an angle in radians", {p("!angle", NUM, "radians")});
    c << fn("MATH", "TAN", "Decimal", "Tangent of an angle in radians", {p("!angle", NUM, "radians")});
    c << fn("MATH", "DEGREES", "Decimal", "Radians converted to degrees", {p("!angle", NUM, "radians")});
    c << fn("MATH", "RADIANS", "Decimal", "Degrees converted to radians", {p("!angle", NUM, "degrees")});
    // STATISTICS: with one argument the whole column is summarised (the result is repeated on
    // every row); with several the values of each row are summarised.
    const char *agg_note = "\nOne column: summary of the whole column. Several values: summary of each row's values.";
    // Adds the shared note to the description and gives each such function the same repeatable
    // numeric parameter. The joined QByteArray is a temporary that lives until the end of the full
    // expression, long enough for fn() to copy its text.
    auto stat = [&](const char *name, const char *ret, const char *what) {
        return fn("STATISTICS", name, ret, (QByteArray(what) + agg_note).constData(),
                  {p("*!number", NUM, "a column or a value")});
    };
    c << stat("SUM", "Decimal", "Sum of the values, missing values left out");
    c << stat("AVG", "Decimal", "Average of the values, missing values left out");
    c << stat("MIN", "Decimal", "Smallest value");
    c << stat("MAX", "Decimal", "Largest value");
    // Not made with stat(), since counting accepts values of any type and not just numbers.
    c << fn("STATISTICS", "COUNT", "Integer",
            (QByteArray("Number of values that are not missing") + agg_note).constData(),
            {p("*!value", ANY, "a column or a value")});
    c << stat("MEDIAN", "Decimal", "Median of the values");
    c << stat("STD", "Decimal", "Sample standard deviation of the values");
    c << stat("VAR", "Decimal", "Sample variance of the values");
    c << fn("STATISTICS", "PERCENTILE", "Decimal", "The value below which the given share of a column's values lie (linear interpolation)",
            {p("!column", NUM, "the column"), p("!share", "Decimal", "between 0 and 1, e.g. 0.9")});
    c << fn("STATISTICS", "ZSCORE", "Decimal", "How many standard deviations each value lies from the column's average",
            {p("!column", NUM, "the column")});
    c << fn("STATISTICS", "CUMSUM", "Decimal", "Running total of a column, missing values left out",
            {p("!column", NUM, "the column")});
    // TEXT
    c << fn("TEXT", "CONCAT", "Text", "Joins texts; missing values count as empty text", {p("*!text", ANY, "a text or value")});
    c << fn("TEXT", "LEFT", "Text", "The first characters of a text", {p("!text", TXT, "the text"), p("count", INT, "how many, 1 when left out")});
    c << fn("TEXT", "RIGHT", "Text", "The last characters of a text", {p("!text", TXT, "the text"), p("count", INT, "how many, 1 when left out")});
    // Positions in the text functions count from 1, unlike QString indexes: start 2 and count 3 on
    // "abcdef" mean "bcd".
    c << fn("TEXT", "MID", "Text", "Characters from the middle of a text",
            {p("!text", TXT, "the text"), p("!start", INT, "position of the first character, from 1"), p("!count", INT, "how many")});
    c << fn("TEXT", "LEN", "Integer", "Number of characters of a text", {p("!text", TXT, "the text")});
    c << fn("TEXT", "UPPER", "Text", "Text in upper case", {p("!text", TXT, "the text")});
    c << fn("TEXT", "LOWER", "Text", "Text in lower case", {p("!text", TXT, "the text")});
    c << fn("TEXT", "PROPER", "Text", "Text with the first letter of each word in upper case", {p("!text", TXT, "the text")});
    c << fn("TEXT", "TRIM", "Text", "Text without leading and trailing blanks", {p("!text", TXT, "the text")});
    c << fn("TEXT", "LTRIM", "Text", "Text without leading blanks", {p("!text", TXT, "the text")});
    c << fn("TEXT", "RTRIM", "Text", "Text without trailing blanks", {p("!text", TXT, "the text")});
    c << fn("TEXT", "SUBSTITUTE", "Text", "Replaces every occurrence of a text by another",
            {p("!text", TXT, "the text"), p("!old", TXT, "the text to replace"), p("!new", TXT, "the replacement")});
    c << fn("TEXT", "REPLACE", "Text", "Replaces characters at a position by another text",
            {p("!text", TXT, "the text"), p("!start", INT, "position, from 1"), p("!count", INT, "characters to replace"),
             p("!new", TXT, "the replacement")});
    // Because positions start at 1, 0 is free to mean "not found".
    c << fn("TEXT", "FIND", "Integer", "Position (from 1) of a text inside another, 0 when not found",
            {p("!text", TXT, "the text to search in"), p("!search", TXT, "the text to find")});
    c << fn("TEXT", "REPT", "Text", "A text repeated a number of times", {p("!text", TXT, "the text"), p("!count", INT, "how many times")});
    c << fn("TEXT", "SPLIT_PART", "Text", "One part of a text split by a separator, counted from 1",
            {p("!text", TXT, "the text"), p("!separator", TXT, "the separator"), p("!part", INT, "which part, from 1")});
    c << fn("TEXT", "TEXT", "Text", "A value written as text; a date-time with an optional format such as 'yyyy-MM-dd'",
            {p("!value", ANY, "the value"), p("format", TXT, "date-time format")});
    c << fn("TEXT", "VALUE", "Decimal", "A text read as a number; missing when it is not one", {p("!text", TXT, "the text")});
    c << fn("TEXT", "STARTSWITH", "Boolean", "True when a text begins with another", {p("!text", TXT, "the text"), p("!prefix", TXT, "the beginning")});
    c << fn("TEXT", "ENDSWITH", "Boolean", "True when a text ends with another", {p("!text", TXT, "the text"), p("!suffix", TXT, "the end")});
    c << fn("TEXT", "CONTAINS", "Boolean", "True when a text holds another", {p("!text", TXT, "the text"), p("!search", TXT, "the text to find")});
    // DATETIME
    c << fn("DATETIME", "DATE", "DateTime", "A date from year, month and day",
            {p("!year", INT, "the year"), p("!month", INT, "1 to 12"), p("!day", INT, "1 to 31")});
    c << fn("DATETIME", "DATETIME", "DateTime", "A text read as a date and time (most common forms are understood)",
            {p("!text", "Text, DateTime", "the date text")});
    c << fn("DATETIME", "YEAR", "Integer", "Year of a date", {p("!date", DT, "the date")});
    c << fn("DATETIME", "MONTH", "Integer", "Month of a date, 1 to 12", {p("!date", DT, "the date")});
    c << fn("DATETIME", "DAY", "Integer", "Day of the month, 1 to 31", {p("!date", DT, "the date")});
    c << fn("DATETIME", "HOUR", "Integer", "Hour, 0 to 23", {p("!date", DT, "the date and time")});
    c << fn("DATETIME", "MINUTE", "Integer", "Minute, 0 to 59", {p("!date", DT, "the date and time")});
    c << fn("DATETIME", "SECOND", "Integer", "Second, 0 to 59", {p("!date", DT, "the date and time")});
    // Counts from 0 on Monday, whereas the month, day and quarter numbers of its neighbours count
    // from 1.
    c << fn("DATETIME", "WEEKDAY", "Integer", "Day of the week, Monday 0 to Sunday 6", {p("!date", DT, "the date")});
    c << fn("DATETIME", "WEEKNUM", "Integer", "ISO week number, 1 to 53", {p("!date", DT, "the date")});
    c << fn("DATETIME", "QUARTER", "Integer", "Quarter of the year, 1 to 4", {p("!date", DT, "the date")});
    c << fn("DATETIME", "DAYOFYEAR", "Integer", "Day of the year, 1 to 366", {p("!date", DT, "the date")});
    c << fn("DATETIME", "DATEDIFF", "Decimal",
            "Time from the first date to the second, in 'days' (default), 'hours', 'minutes', 'seconds' or 'weeks'",
            {p("!start", DT, "the first date"), p("!end", DT, "the second date"), p("unit", TXT, "the unit")});
    c << fn("DATETIME", "DATEADD", "DateTime",
            "A date moved by a number of 'days' (default), 'hours', 'minutes', 'seconds', 'weeks', 'months' or 'years'",
            {p("!date", DT, "the date"), p("!count", INT, "how many, may be negative"), p("unit", TXT, "the unit")});
    c << fn("DATETIME", "NOW", "DateTime", "The current date and time", {});
    c << fn("DATETIME", "TODAY", "DateTime", "The current date at midnight", {});
    // LOGIC
    c << fn("LOGIC", "IF", "Any", "One value when a condition holds, another when not (missing when left out)",
            {p("!condition", BOOL, "the condition"), p("!then", ANY, "value when true"), p("else", ANY, "value when false")});
    c << fn("LOGIC", "AND", "Boolean", "True when all conditions hold", {p("*!condition", BOOL, "a condition")});
    c << fn("LOGIC", "OR", "Boolean", "True when any condition holds", {p("*!condition", BOOL, "a condition")});
    c << fn("LOGIC", "XOR", "Boolean", "True when exactly one of two conditions holds",
            {p("!first", BOOL, "a condition"), p("!second", BOOL, "a condition")});
    c << fn("LOGIC", "NOT", "Boolean", "The opposite of a condition", {p("!condition", BOOL, "the condition")});
    c << fn("LOGIC", "ISBLANK", "Boolean", "True when the value is missing", {p("!value", ANY, "the value")});
    c << fn("LOGIC", "ISNUMBER", "Boolean", "True when the value is a number", {p("!value", ANY, "the value")});
    c << fn("LOGIC", "ISTEXT", "Boolean", "True when the value is a text", {p("!value", ANY, "the value")});
    c << fn("LOGIC", "COALESCE", "Any", "The first value that is not missing", {p("*!value", ANY, "a value")});
    c << fn("LOGIC", "IFBLANK", "Any", "The value, or a replacement when it is missing",
            {p("!value", ANY, "the value"), p("!replacement", ANY, "used when the value is missing")});
    c << fn("LOGIC", "BETWEEN", "Boolean", "True when a value lies between two bounds, both included",
            {p("!value", "Integer, Decimal, Text, DateTime", "the value"), p("!low", "Integer, Decimal, Text, DateTime", "lower bound"),
             p("!high", "Integer, Decimal, Text, DateTime", "upper bound")});
    c << fn("LOGIC", "ISIN", "Boolean", "True when the value equals one of the others",
            {p("!value", ANY, "the value"), p("*!choice", ANY, "a value to match")});

    // Done in one pass at the end, so no entry has to carry its own link. The anchor is the
    // lower-case name: SPLIT_PART becomes "formulas#split_part".
    for (VMRFunction &f : c)
        f.help_url = VMRDocsPageUrl::page(QStringLiteral("formulas#") + f.name.toLower());
    return c;
}

// Guards the set of live objects and the changes made to their lists. It is not recursive, so code
// holding it must not construct, assign or destroy a DataPrepC, each of which locks it again. As a
// local static it is created on first use, whatever the order in which other static objects start.
QMutex &instances_mutex()
{
    static QMutex m;
    return m;
}

// Every live DataPrepC, so that a deleted function leaves every list at once.
QSet<DataPrepC *> &instances()
{
    // Has no lock of its own: hold instances_mutex() for as long as the set is read or changed. It
    // stores plain addresses and owns nothing.
    static QSet<DataPrepC *> s;
    return s;
}

// Called from inside the constructors, so the mutex and the set are complete before the object is.
// A DataPrepC with static lifetime is therefore destroyed before them, and its destructor can
// still use both.
void register_instance(DataPrepC *d)
{
    QMutexLocker lk(&instances_mutex());
    instances().insert(d);
}

QString udf_dir()
{
    return QDir(CoreDef::CONFIG_DIR()).filePath(QStringLiteral("udf"));
}

// Accepts any letter case and also the bare prefix "UDF_". Since dots and path separators are
// refused, an accepted name can be used as a file name without leading out of the folder.
bool is_udf_name(const QString &name)
{
    static const QRegularExpression re(QStringLiteral("^UDF_[A-Za-z0-9_]*$"), QRegularExpression::CaseInsensitiveOption);
    return re.match(name).hasMatch();
}

// The stored file of a name in any letter case; empty when none.
QString udf_file(const QString &name)
{
    // Drops one trailing bracket, so that text matched by UDF_FORMULA_REGEX(), such as "UDF_TAX(",
    // can be passed in directly.
    QString n = name.trimmed();
    if (n.endsWith(QLatin1Char('(')))
        n.chop(1);
    if (!is_udf_name(n))
        return QString();
    // Lists the folder instead of testing one path, which finds a file in any letter case even
    // where the file system tells cases apart. For "UDF_Tax", the entry "udf_tax.py" loses its
    // last three characters and then matches.
    const QDir dir(udf_dir());
    for (const QString &f : dir.entryList({QStringLiteral("*.py")}, QDir::Files))
        if (f.chopped(3).compare(n, Qt::CaseInsensitive) == 0)
            return dir.filePath(f);
    return QString();
}

} // namespace

// Copying the built-in list is cheap, as QList shares its data until one copy is changed.
// Functions saved by the user are not read here; call populate_arr_udf_related() for those.
DataPrepC::DataPrepC() : arr_f(builtin_functions())
{
    register_instance(this);
}

// A copy has an address of its own and must be registered too, or a later delete_udf() would leave
// the deleted function in its list.
DataPrepC::DataPrepC(const DataPrepC &o) : arr_f(o.arr_f), arr_udf(o.arr_udf)
{
    register_instance(this);
}

// Takes the lock because delete_udf() may be editing either object's list from another thread.
// Both objects are already registered, so the set does not change.
DataPrepC &DataPrepC::operator=(const DataPrepC &o)
{
    QMutexLocker lk(&instances_mutex());
    arr_f = o.arr_f;
    arr_udf = o.arr_udf;
    return *this;
}

DataPrepC::~DataPrepC()
{
    // Waits for a delete_udf() in progress to finish its walk. The members are destroyed only
    // after this body, when the object is no longer in the set and cannot be reached through it.
    QMutexLocker lk(&instances_mutex());
    instances().remove(this);
}

// Rebuilds the user function list from the folder, reading the source text without running it. The
// result replaces the old list as a whole, so functions whose files are gone disappear and
// repeated calls add no duplicates. Files that cannot be opened are skipped.
void DataPrepC::populate_arr_udf_related()
{
    QList<VMRFunction> found;
    const QDir dir(udf_dir());
    for (const QFileInfo &fi : dir.entryInfoList({QStringLiteral("*.py")}, QDir::Files, QDir::Name)) {
        QFile f(fi.filePath());
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QString code = QString::fromUtf8(f.readAll());
        VMRFunction fn;
        fn.category = QStringLiteral("UDF");
        // The name comes from the file, not from the code: "udf_tax.py" is listed as UDF_TAX. A
        // file without a matching definition is still listed, with no parameters.
        fn.name = fi.completeBaseName().toUpper();
        fn.description = QStringLiteral("User-defined function");
        fn.return_type = QStringLiteral("Any");
        // Multiline mode lets ^ match at each line start, so only definitions without indentation
        // are found. The parameter part runs to the first closing bracket and may span several
        // lines.
        static const QRegularExpression sig(QStringLiteral("^def\\s+(\\w+)\\s*\\(([^)]*)\\)"), QRegularExpression::MultilineOption);
        for (auto it = sig.globalMatch(code); it.hasNext();) {
            const auto m = it.next();
            // Helper functions in the same file are passed over; only the one named like the file
            // supplies the parameters.
            if (m.captured(1).compare(fn.name, Qt::CaseInsensitive) != 0)
                continue;
            for (QString a : m.captured(2).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
                // Keeps the bare name by cutting at "=" and then at ":". "rate: float" becomes
                // "rate" and is stored as "!rate", while "*args" keeps its star and gets no "!".
                a = a.section(QLatin1Char('='), 0, 0).section(QLatin1Char(':'), 0, 0).trimmed();
                if (!a.isEmpty())
                    fn.arr_param << QStringList{(a.startsWith(QLatin1Char('*')) ? QString() : QStringLiteral("!")) + a,
                                                QStringLiteral("Any"), QString()};
            }
        }
        found << fn;
    }
    // Locked only for the swap, so slow file reading does not hold up other objects.
    QMutexLocker lk(&instances_mutex());
    arr_udf = found;
}

// Returns an empty text alike for a name of the wrong form, a function that is not stored and a
// file that cannot be opened.
QString DataPrepC::get_udf_code(const QString &name)
{
    const QString file = udf_file(name);
    if (file.isEmpty())
        return QString();
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(f.readAll());
}

// Returns an empty text when the code is acceptable, otherwise a message to show. Nothing is
// stored, and errors from reading the code are turned into the returned message instead of being
// thrown on.
QString DataPrepC::validate_udf(const QString &code)
{
    if (code.trimmed().isEmpty())
        return QStringLiteral("The code is empty: define a function whose name begins with UDF_");
    QStringList names;
    try {
        names = PythonRuntime::instance().function_names(code, QStringLiteral("<function 1>"));
    } catch (const CodeError &e) {
        return e.message();
    } catch (const VMRError &e) {
        return e.message();
    }
    // Helper functions are allowed beside the user function, but exactly one name may begin with
    // the prefix, in any letter case. Code defining udf_a, udf_b and helper is refused with
    // "udf_a, udf_b" in the message.
    QStringList udfs;
    for (const QString &n : names)
        if (n.startsWith(QLatin1String("udf_"), Qt::CaseInsensitive))
            udfs << n;
    if (udfs.isEmpty())
        return QStringLiteral("The code defines no function whose name begins with UDF_");
    if (udfs.size() > 1)
        return QStringLiteral("The code defines more than one function whose name begins with UDF_ (%1)").arg(udfs.join(QStringLiteral(", ")));
    return QString();
}

// Checks the name but not the code, which is the task of validate_udf(). Lists already loaded do
// not change; an object sees the saved function after its next populate_arr_udf_related(). Throws
// ValueError for a bad name and IOError when writing fails.
void DataPrepC::save_udf(const QString &name, const QString &code)
{
    if (!is_udf_name(name))
        throw ValueError(QStringLiteral("'%1' is not a name for a user-defined function: it begins with UDF_ and holds only letters, digits and _").arg(name));
    make_folder(udf_dir());
    // One file per name whatever its letter case: an earlier spelling is replaced.
    const QString old = udf_file(name);
    // The stored name is always lower case, so UDF_Tax and udf_TAX both lead to "udf_tax.py".
    const QString path = QDir(udf_dir()).filePath(name.toLower() + QStringLiteral(".py"));
    try {
        write_file_atomically(path, code.toUtf8());
    } catch (const VMRError &e) {
        // Rethrown with the function's name, which means more to the user than a file path alone.
        throw IOError(QStringLiteral("Could not save the function %1: %2").arg(name, e.message()));
    }
    if (!old.isEmpty() && old != path)
        QFile::remove(old);
}

// The file goes first: if it is missing or cannot be removed, the result is false and no list is
// touched, so the lists do not lose a function that is still stored.
bool DataPrepC::delete_udf(const QString &name)
{
    const QString file = udf_file(name);
    if (file.isEmpty() || !QFile::remove(file))
        return false;
    QMutexLocker lk(&instances_mutex());
    // The lock is held for the whole walk, so no object can be destroyed while its list is edited.
    // std::as_const keeps the loop from detaching, and so copying, the shared set. Pointers or
    // references into an object's user list may be invalid afterwards.
    for (DataPrepC *d : std::as_const(instances()))
        d->arr_udf.removeIf([&](const VMRFunction &f) { return f.name.compare(name, Qt::CaseInsensitive) == 0; });
    return true;
}

// Finds calls of user functions inside a formula. In "UDF_TAX(price)" it matches "UDF_TAX(",
// bracket included. The word boundary keeps "MYUDF_TAX(" from matching, and a blank before the
// bracket also prevents a match.
const QRegularExpression &DataPrepC::UDF_FORMULA_REGEX()
{
    static const QRegularExpression re(QStringLiteral("\\bUDF_[A-Za-z0-9_]*\\("), QRegularExpression::CaseInsensitiveOption);
    return re;
}

// Built on the first call and never changed afterwards, so the reference, and pointers to its
// entries, stay valid while the program runs.
const QList<VMRFunction> &DataPrepC::builtin_functions()
{
    static const QList<VMRFunction> c = make_catalogue();
    return c;
}

// Searches the built-in functions only, in any letter case, and returns null when there is none.
// The name must be bare: blanks or a trailing bracket are not removed here. The caller does not
// own the result.
const VMRFunction *DataPrepC::find_function(const QString &name)
{
    const QString up = name.toUpper();
    for (const VMRFunction &f : builtin_functions())
        if (f.name == up)
            return &f;
    return nullptr;
}

// User functions come from udf_code_list alone; neither this object's lists nor the stored files
// are consulted, so the caller must supply the code of each function the formula uses. The full
// table goes along with the row number, as a formula may summarise a whole column.
QVariant DataPrepC::instant_eval(const QString &text, const DataFrame &df, int row,
                                 const QStringList &udf_code_list, const CodeRunOptions &run_options) const
{
    expr::EvalOptions opt;
    opt.udf_code_list = udf_code_list;
    opt.udf_call = python_udf_call(run_options);
    return expr::evaluate_row(df, text, row, opt);
}

// Writes one "name = value" line per parameter. Declared parameters come first in their declared
// order, then given ones that are not declared. With a declared as default 1, b declared without a
// default, and c=3 and a=5 given, the result is a = 5, then c = 3, and no line for b.
QString DataPrepC::get_snippet_params_assigner(const Step &step, const SnippetMeta &snippet_meta, int indent_count,
                                               bool space_around_equals, bool add_comma_to_end)
{
    const StepTableEntries given = step_table_entries(step.step_params.value(StepParam::SNIPPET_PARAMS));
    QList<QPair<QString, QVariant>> values;
    QStringList seen;
    for (const SnippetParam &p : snippet_meta.params) {
        QVariant v = p.default_value;
        bool has = v.isValid();
        for (const auto &kv : given)
            if (kv.first == p.name) {
                // There is no early exit, so if a name is given more than once the last value
                // wins. A given value also counts when it is an invalid QVariant, unlike a
                // default.
                v = kv.second;
                has = true;
            }
        // Noted even when the parameter is left out below, so this list means "declared" and not
        // "written".
        seen << p.name;
        // Neither given nor declared: the function's own default applies.
        if (has)
            values.append({p.name, v});
    }
    for (const auto &kv : given)
        if (!seen.contains(kv.first))
            values.append(kv);
    // The first character must be a letter or underscore, the rest word characters; "2x" and "a-b"
    // fail. The Unicode option also admits accented and non-Latin letters, which Python allows in
    // names.
    static const QRegularExpression ident(QStringLiteral("^[^\\W\\d]\\w*$"), QRegularExpression::UseUnicodePropertiesOption);
    // A negative indent is treated as 0, since a string cannot have a negative length.
    const QString indent(std::max(0, indent_count), QLatin1Char(' '));
    const QString eq = space_around_equals ? QStringLiteral(" = ") : QStringLiteral("=");
    QString out;
    for (const auto &kv : values) {
        // The name goes into the code as it stands, while the value is turned into a literal, so a
        // name that is no identifier would break the generated Python. The exception discards the
        // lines built so far, and no partial text is returned.
        if (!ident.match(kv.first).hasMatch())
            throw ValueError(QStringLiteral("'%1' is not a name for a snippet parameter").arg(kv.first));
        // With indent 4, no blanks around "=" and a closing comma, a line reads "    a=5," and
        // fits inside a call; with the other settings it is a plain assignment. Each line ends in
        // a newline, the last one too, and no parameters give an empty text.
        out += indent + kv.first + eq + python_literal(kv.second) + (add_comma_to_end ? QStringLiteral(",") : QString()) + QLatin1Char('\n');
    }
    return out;
}

// The input table is taken as const and the result is a separate DataFrame. Exceptions from
// apply_step() are not caught and reach the caller.
DataFrame DataPrepC::run_step(const DataFrame &df, const Step &step)
{
    return apply_step(df, step);
}

// Passes its arguments on unchanged; a sample_size without a value is handed over as such, not
// replaced by a default here.
DataFrame DataPrepC::sample(const DataFrame &df, const QString &sampling_method, std::optional<std::int64_t> sample_size,
                            std::uint64_t seed)
{
    return sample_frame(df, sampling_method, sample_size, seed);
}

} // namespace velmoracore
