// Code generation: every step becomes one pandas-API function `step_N(df)` written once, and
// each engine applies it its own way (in place for pandas, cuDF and Spark's pandas API,
// partition by partition or on the gathered frame for Dask and dask_cudf, on a pandas copy
// for the steps only pandas runs: SQL through sqlite3, the user's code).

#include "worker/code_generator.h"
#include "worker/code_generator_functions.h"
#include "worker/model_builder_py.h"

#include "core/base/vmr_error.h"
#include "core/data/code/code_text.h"
#include "core/data/code/python_runtime.h"
#include "core/data/code/python_literal.h"
#include "core/data/code/snippet_helper.h"
#include "core/data/code/sql_result_flow.h"
#include "core/data/conn_conf.h"
#include "core/data/data_prep_c.h"
#include "core/data/eng_conf.h"
#include "core/data/expr/expr_functions.h"
#include "core/data/expr/expr_parser.h"
#include "core/data/io/csv_reader.h"
#include "core/data/io/file_reader.h"
#include "core/data/steps/step_executor.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QMap>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

namespace velmora::worker {

using namespace velmoracore;

namespace {

// Turns a worksheet's list of steps into Python source for one engine: a notebook, a package
// module, an Airflow workflow and the files they need. generate_code picks a Profile for the
// engine, and translate makes a StepCode of every step after the load and gathers connections,
// models and needed helpers in a Sheet. notebook and library_module then join the same pieces,
// with apply_line deciding how each step function meets the engine's frame. Files are returned as
// bytes, not written here, so a refusal leaves no half export. IND is one level of Python
// indentation.
const QString IND = QStringLiteral("    ");

// A helper module of the generated code, kept as a Python file of its own (worker/codegen/).
QString python_helper(const QString &name)
{
    // The helper is a Qt resource compiled into the program, so no folder beside the executable is
    // read. Two line breaks are put in front of its text, because callers append it directly after
    // the code that comes before.
    QFile f(QStringLiteral(":/codegen/") + name);
    if (!f.open(QIODevice::ReadOnly))
        throw IOError(QStringLiteral("The code generator's helper %1 is missing from the worker").arg(name));
    return QStringLiteral("\n\n") + QString::fromUtf8(f.readAll());
}

// Texts that go into the generated source as values (column names, paths, queries, keys) pass
// through here, so a quote or a line break in them stays inside the Python literal. Text pasted
// without it would be read as code.
QString lit(const QString &s)
{
    return python_string_literal(s);
}

// Writes a Python list in the given order, for example ["a", "b"], and [] for no items. The empty
// list has a meaning for some helpers: _vm_fill_missing takes it as all columns.
QString lit_list(const QStringList &items)
{
    QStringList out;
    for (const QString &s : items)
        out << lit(s);
    return QLatin1Char('[') + out.join(QStringLiteral(", ")) + QLatin1Char(']');
}

// A docstring that reads as the text: backslashes and quotes escaped (a host "db\NEWSQL" or a
// name holding three quotes would break or end it), control characters but the line end too.
QString docstring(const QString &text)
{
    QString out = QStringLiteral("\"\"\"");
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == u'\\' || u == u'"')
            out += QLatin1Char('\\') + c;
        else if (u != u'\n' && (u < 0x20 || u == 0x7f || u == 0x85 || u == 0x2028 || u == 0x2029))
            out += QStringLiteral("\\u%1").arg(int(u), 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out + QStringLiteral("\"\"\"");
}

// A comment line that stays one line whatever the text holds.
QString comment(const QString &text)
{
    // Step titles can come from users. A title such as "a" and "b" on two lines would otherwise
    // put "b" into the module as a statement; here it becomes "# a b".
    QString t = text;
    for (QChar &c : t)
        if (c.unicode() < 0x20 || c.unicode() == 0x85 || c.unicode() == 0x2028 || c.unicode() == 0x2029)
            c = QLatin1Char(' ');
    return QStringLiteral("# ") + t;
}

// Gives a name that can stand as a module, file or task name. "Sales data" becomes Sales_data and
// "2024 sales" becomes _2024_sales. Different names can meet in one result: "a b" and "a-b" both
// give a_b.
QString identifier(const QString &name, const QString &fallback)
{
    static const QRegularExpression other(QStringLiteral("[^A-Za-z0-9_]"));
    QString out = name;
    out.replace(other, QStringLiteral("_"));
    // This has to come before the digit test, because front() may not be called on an empty
    // string.
    if (out.isEmpty())
        out = fallback;
    if (out.front().isDigit())
        out.prepend(QLatin1Char('_'));
    return out;
}

// ---------------------------------------------------------------- engines

enum class Apply { ROWS, WHOLE, LOCAL };

// What the generator knows about one engine. The gather, scatter, to_local and from_local fields
// are Python expressions that engine_helpers pastes behind "return" in small functions, so they
// may use just the parameters of those functions: df, or pdf and like.
struct Profile {
    QString folder;      // engine folder name
    QString title;       // for texts
    QString imports;     // import lines; `xd` names the module of in-memory frames
    QString loader;      // the module whose readers load the source
    bool distributed = false;
    // Empty for Dask even though it is distributed: engine_helpers writes a joining expression of
    // its own there. The field is filled for dask_cudf.
    QString gather;      // partitioned frame -> in-memory frame (distributed only)
    QString scatter;     // in-memory frame, like -> partitioned frame (distributed only)
    // The two flags differ for Dask, whose frame is no pandas frame while its partitions are.
    // pandas has both set; Spark, cuDF and dask_cudf have neither, so their pandas-only steps go
    // through a local copy.
    bool pandas_frames = false; // the engine's frames are pandas frames
    bool pandas_parts = false;  // its frames or partitions are pandas frames
    QString to_local;    // engine frame -> pandas frame
    QString from_local;  // pandas frame, like -> engine frame
    QStringList requirements;
};

// An unknown engine name ends the export here, before any step is translated. The folder chosen
// here also becomes part of the workflow's DAG id, so renaming one moves the files and changes the
// id.
Profile profile_for(const QString &engine_name)
{
    const std::optional<VMREng> eng = vmr_eng_from_name(engine_name);
    if (!eng)
        throw ValueError(QStringLiteral("Unknown engine %1 for code export").arg(engine_name));
    Profile p;
    switch (*eng) {
    // AUTO has no engine of its own in generated code and is written as pandas.
    case VMREng::AUTO:
    case VMREng::PANDAS:
        p.folder = QStringLiteral("pandas");
        p.title = QStringLiteral("pandas");
        // The shared helpers build their frames and series through xd. Binding it to the engine's
        // in-memory module is what lets one prelude text serve all engines.
        p.imports = QStringLiteral("import numpy as np\nimport pandas as pd\n\nxd = pd\n");
        p.loader = QStringLiteral("pd");
        p.pandas_frames = true;
        p.pandas_parts = true;
        p.to_local = QStringLiteral("df");
        p.from_local = QStringLiteral("pdf");
        p.requirements = {QStringLiteral("pandas>=1.5"), QStringLiteral("numpy")};
        break;
    case VMREng::DASK:
        p.folder = QStringLiteral("dask");
        p.title = QStringLiteral("Dask");
        p.imports = QStringLiteral("import numpy as np\nimport pandas as pd\nimport dask\nimport dask.dataframe as dd\n\n"
                                   "# Partitions are pandas frames.\nxd = pd\n");
        p.loader = QStringLiteral("dd");
        p.distributed = true;
        p.pandas_parts = true;
        // sort=False: the rows keep the order the step gave them.
        p.scatter = QStringLiteral("dd.from_pandas(pdf, npartitions=max(1, like.npartitions), sort=False)");
        p.to_local = QStringLiteral("_vm_gather(df)");
        // Unlike scatter, this one must take like as None: _vm_read passes None for a source it
        // read whole through pandas, such as a database table. There is no earlier frame to copy a
        // partition count from then, and one partition is made.
        p.from_local = QStringLiteral("dd.from_pandas(pdf, npartitions=max(1, like.npartitions if like is not None else 1), "
                                      "sort=False)");
        p.requirements = {QStringLiteral("pandas>=1.5"), QStringLiteral("numpy"), QStringLiteral("dask[dataframe]")};
        break;
    case VMREng::SPARK:
        p.folder = QStringLiteral("spark");
        p.title = QStringLiteral("Spark (pandas API on Spark)");
        p.imports = QStringLiteral("import numpy as np\nimport pandas as pd\nimport pyspark.pandas as ps\n\nxd = ps\n");
        p.loader = QStringLiteral("ps");
        // Brings the whole frame into the memory of the Python process that runs the code. Steps
        // marked LOCAL and the export of this engine go through it.
        p.to_local = QStringLiteral("df.to_pandas()");
        p.from_local = QStringLiteral("ps.from_pandas(pdf)");
        p.requirements = {QStringLiteral("pyspark>=3.3"), QStringLiteral("pandas>=1.5"), QStringLiteral("numpy"),
                          QStringLiteral("pyarrow")};
        break;
    case VMREng::RAPIDS:
        p.folder = QStringLiteral("rapids");
        p.title = QStringLiteral("RAPIDS (cuDF)");
        p.imports = QStringLiteral("import numpy as np\nimport pandas as pd\nimport cudf\n\nxd = cudf\n");
        p.loader = QStringLiteral("cudf");
        p.to_local = QStringLiteral("df.to_pandas()");
        p.from_local = QStringLiteral("cudf.from_pandas(pdf)");
        p.requirements = {QStringLiteral("cudf"), QStringLiteral("pandas>=1.5"), QStringLiteral("numpy")};
        break;
    case VMREng::RAPIDS_DASK:
        p.folder = QStringLiteral("rapids_dask");
        p.title = QStringLiteral("RAPIDS with Dask (dask_cudf)");
        p.imports = QStringLiteral("import numpy as np\nimport pandas as pd\nimport cudf\nimport dask_cudf\n\n"
                                   "# Partitions are cuDF frames.\nxd = cudf\n");
        p.loader = QStringLiteral("dask_cudf");
        p.distributed = true;
        // Each partition numbers its rows from 0 (as read_csv gives them): the gathered frame
        // numbers them again, as the engine's frame does.
        p.gather = QStringLiteral("df.compute().reset_index(drop=True)");
        // Despite its name, pdf is a cuDF frame here: _vm_gather gives what compute() returns, and
        // the step function keeps that kind. from_local below gets a real pandas frame and has to
        // convert it first.
        p.scatter = QStringLiteral("dask_cudf.from_cudf(pdf, npartitions=max(1, like.npartitions), sort=False)");
        // Two moves: the partitions are computed into one cuDF frame, then that is copied to
        // pandas. The index is numbered again for the same reason as in gather.
        p.to_local = QStringLiteral("df.compute().to_pandas().reset_index(drop=True)");
        p.from_local = QStringLiteral("dask_cudf.from_cudf(cudf.from_pandas(pdf), npartitions=max(1, like.npartitions if like "
                                      "is not None else 1), sort=False)");
        p.requirements = {QStringLiteral("cudf"), QStringLiteral("dask_cudf"), QStringLiteral("pandas>=1.5"),
                          QStringLiteral("numpy")};
        break;
    }
    return p;
}

// Dask: pandas frames partition by partition (the catalogue functions run on each).
bool pandas_partitions(const Profile &p)
{
    // False for dask_cudf, whose partitions are cuDF frames. Callers use this test to choose the
    // partition-wise reader, writer and settling, none of which is generated for the other
    // engines.
    return p.distributed && p.pandas_parts;
}

// The helpers every generated module holds, written once for the pandas API.
const char *const PRELUDE = R"PY(
def _vm_series(df, x):
    if hasattr(x, "dtype") and hasattr(x, "index"):
        return x
    return xd.Series([x] * len(df), index=df.index)


def _vm_wide(s):
    # A column as the engine's formulas read it: narrow numbers as int64 and float64, so that
    # float32 sums past its range and int32 products past 2^31 keep the engine's values.
    t = s.dtype
    if isinstance(t, np.dtype) and t.kind in "iuf" and t.itemsize < 8:
        return s.astype("float64" if t.kind == "f" else "int64")
    return s


def _vm_mask(df, m):
    # Rows whose condition is missing are left out.
    return _vm_series(df, m).fillna(False).astype(bool)


def _vm_not(x):
    return ~x if hasattr(x, "dtype") else (not x)


def _vm_udf(df, name, *args):
    # A user-defined function over whole columns when it takes them, else row by row.
    fn = None
    for key, value in list(globals().items()):
        if key.lower() == name and callable(value):
            fn = value
    if fn is None:
        raise NameError("The user-defined function %s is not defined" % name.upper())
    cols = [_vm_series(df, a) for a in args]
    try:
        res = fn(*cols)
        if hasattr(res, "__len__") and not isinstance(res, str) and len(res) == len(df):
            return xd.Series(list(res), index=df.index)
    except Exception:
        pass
    return xd.Series([fn(*row) for row in zip(*cols)], index=df.index)


def _vm_bad_value(name, value, row, kind):
    raise ValueError("Column '%s': the value '%s' in row %d cannot be converted to %s" % (name, value, row + 1, kind))


# The spaces the engine trims around a value (Python's strip would take \x1c to \x1f too).
_VM_SPACES = "\t\n\x0b\x0c\r \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000"
_VM_NUMBER = __import__("re").compile(r"([+-]?)([0-9]*)(?:\.([0-9]*))?(?:[eE]([+-]?)([0-9]+))?")
_VM_DECIMAL = __import__("re").compile(r"[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?")


def _vm_whole(text):
    # The whole number a text writes, exactly as the engine reads it ("9007199254740993.0" and
    # "1e3" too, which float() would round past 2^53), or None: a fraction, a value int64 cannot
    # hold, or no number in ASCII digits (int() would take "1_000" and other scripts' digits).
    m = _VM_NUMBER.fullmatch(text)
    if m is None:
        return None
    sign, whole, fraction, down, exponent = m.groups()
    fraction = fraction or ""
    if not whole and not fraction:
        return None
    digits = (whole + fraction).lstrip("0")
    kept = digits.rstrip("0")
    if not kept:
        return 0
    exponent = (exponent or "0").lstrip("0") or "0"
    if len(exponent) > 12:
        return None  # a fraction or past int64 either way
    scale = (-int(exponent) if down == "-" else int(exponent)) - len(fraction) + len(digits) - len(kept)
    if scale < 0 or len(kept) + scale > 19:
        return None
    v = int(kept) * 10 ** scale
    v = -v if sign == "-" else v
    return v if -2 ** 63 <= v < 2 ** 63 else None


def _vm_tell_decimals_past(what, texts, values):
    # Texts past a double's range (infinity) or below its least value (zero), told as the engine
    # tells them.
    import math
    import warnings
    past = under = 0
    first = None
    for t, v in zip(texts, values):
        if not isinstance(v, float) or not _VM_DECIMAL.fullmatch(t):
            continue
        if math.isinf(v) or (v == 0 and any(c in "123456789" for c in t.lower().split("e")[0])):
            past, under = past + math.isinf(v), under + (not math.isinf(v))
            first = t if first is None else first
    if first is None:
        return
    texts_of = lambda k: "1 text" if k == 1 else "%d texts" % k
    parts = ([texts_of(past) + " past float64's range read as inf or -inf"] if past else []) + \
            ([texts_of(under) + " of a value below float64's least read as 0.0"] if under else [])
    warnings.warn("%s: %s, as Python's float() reads them, where no float64 holds the value (the first: '%s')"
                  % (what, " and ".join(parts), first), UserWarning, stacklevel=3)


def _vm_to_type(s, kind, name):
    if kind != "Text" and str(s.dtype) == "category":
        # A category's texts, read as the engine reads texts: astype would take Python's own
        # forms ("1_000", other scripts' digits) and compare truth words with numbers.
        s = s.astype(object)
    if kind == "Text":
        if s.dtype == object:
            return s
        return s.astype(str).where(s.notna(), None).astype(object)
    if kind == "Integer":
        if s.dtype == "uint64":
            return s  # as the engine keeps it: int64 would turn values from 2^63 on negative
        if pd.api.types.is_integer_dtype(s.dtype):
            return s.astype("int64")
        if s.isna().any():
            row = int(np.argmax(s.isna().to_numpy()))
            raise ValueError("Column '%s' has missing values (row %d is the first); an integer column cannot hold them. "
                             "Handle the missing values first or convert to Decimal" % (name, row + 1))
        if s.dtype == object:
            out = []
            for row, v in enumerate(s.astype(str)):
                v = v.strip(_VM_SPACES)
                whole = _vm_whole(v)
                if whole is None:
                    _vm_bad_value(name, v, row, kind)
                out.append(whole)
            return xd.Series(out, index=s.index, dtype="int64")
        if pd.api.types.is_float_dtype(s.dtype):
            # Refused as the engine refuses it: numpy makes a value int64 cannot hold -2^63.
            v = s.to_numpy(dtype="float64")
            with np.errstate(invalid="ignore"):
                bad = ~((v >= -2.0 ** 63) & (v < 2.0 ** 63))
            if bad.any():
                row = int(np.argmax(bad))
                _vm_bad_value(name, repr(float(v[row])), row, kind)
        return s.astype("int64")
    if kind == "Decimal":
        if s.dtype == object:
            text = s.astype(str).str.strip().where(s.notna(), "nan")
            text = text.where(text != "", "nan")
            try:
                out = xd.to_numeric(text, errors="raise").astype("float64")
            except (ValueError, TypeError):
                # Refused in the engine's words, naming the first text that is no number; a
                # decimal past a double's range ("1e400") is read below as float() reads it.
                out = xd.to_numeric(text, errors="coerce")
                bad = out.isna() & (text.str.lower() != "nan") & ~text.str.fullmatch(_VM_DECIMAL.pattern)
                if bad.any():
                    row = int(np.argmax(bad.to_numpy()))
                    _vm_bad_value(name, text.iloc[row], row, kind)
            # to_numeric's parser misses the nearest double by a step on some long texts; float()
            # rounds them as the engine does.
            out = [float(t) if _VM_DECIMAL.fullmatch(t) else v for t, v in zip(text.tolist(), out.tolist())]
            _vm_tell_decimals_past("Column '%s'" % name, text.tolist(), out)
            return xd.Series(out, index=s.index, dtype="float64")
        return s.astype("float64")
    if kind == "Date Time":
        return xd.to_datetime(s)
    if kind == "Boolean":
        if pd.api.types.is_bool_dtype(s.dtype):
            return s
        if s.dtype == object:
            words = {"true": True, "1": True, "yes": True, "t": True, "y": True, "1.0": True,
                     "false": False, "0": False, "no": False, "f": False, "n": False, "0.0": False}
            out = []
            for row, v in enumerate(s):
                if v is None or (isinstance(v, float) and np.isnan(v)):
                    out.append(None)
                    continue
                key = str(v).strip().lower()
                if key not in words:
                    _vm_bad_value(name, v, row, "True/False")
                out.append(words[key])
            return xd.Series(out, index=s.index, dtype="boolean")
        return (s != 0).astype("boolean").where(s.notna(), None)
    raise ValueError("Unknown column type '%s' (use Text, Integer, Decimal, Date Time or Boolean)" % kind)


def _vm_is_bool(s):
    if pd.api.types.is_bool_dtype(s.dtype):
        return True
    present = s.dropna()
    return s.dtype == object and len(present) > 0 and all(isinstance(v, (bool, np.bool_)) for v in present)


def _vm_fill_value(s, value, name):
    if not isinstance(value, str):
        return value
    text = value.strip()
    if pd.api.types.is_numeric_dtype(s.dtype) and not pd.api.types.is_bool_dtype(s.dtype):
        if pd.api.types.is_integer_dtype(s.dtype):
            try:
                return int(text)
            except ValueError:
                pass
        try:
            return float(text)
        except ValueError:
            raise ValueError("'%s' is not a number, so it cannot fill the numeric column '%s'" % (value, name))
    if _vm_is_bool(s):
        if text.lower() in ("true", "1"):
            return True
        if text.lower() in ("false", "0"):
            return False
        raise ValueError("'%s' is not True or False, so it cannot fill column '%s'" % (value, name))
    if pd.api.types.is_datetime64_any_dtype(s.dtype):
        return pd.Timestamp(text)
    return value


def _vm_fill_missing(df, technique, columns, custom):
    tech = technique.strip().lower()
    chosen = list(columns) if columns else list(df.columns)
    for c in chosen:
        if c not in df.columns:
            raise KeyError("Column '%s' was not found" % c)
    if tech == "delete":
        return df.dropna(subset=chosen)
    if tech not in ("average", "minimum", "maximum", "custom", "polynomial"):
        raise ValueError("Unknown technique '%s' for missing values" % technique)
    df = df.copy()
    for c in chosen:
        s = df[c]
        if not s.isna().any():
            continue
        numeric = pd.api.types.is_numeric_dtype(s.dtype) and not _vm_is_bool(s)
        if tech in ("average", "polynomial"):
            if not numeric:
                if not columns:
                    continue
                raise ValueError("Column '%s' does not hold numbers, so its missing values cannot be replaced by %s"
                                 % (c, "the average" if tech == "average" else "interpolation"))
            if tech == "polynomial":
                df[c] = s.astype("float64").interpolate(method="polynomial", order=2, limit_area="inside")
            elif s.notna().any():
                # float32 stays float32 (its mean is one); other numbers become float64.
                df[c] = (s if s.dtype == "float32" else s.astype("float64")).fillna(s.mean())
        elif tech in ("minimum", "maximum"):
            if _vm_is_bool(s):
                if not columns:
                    continue
                raise ValueError("Column '%s' holds True/False values; use a custom value" % c)
            present = s.dropna()
            if len(present):
                # Of the values only: texts do not compare with the gaps' NaN.
                df[c] = s.fillna(present.min() if tech == "minimum" else present.max())
        else:
            df[c] = s.fillna(_vm_fill_value(s, custom, c))
    return df


def _vm_one_hot(df, column, prefix):
    dummies = xd.get_dummies(df[column], prefix=prefix or column, prefix_sep="_")
    rest = df.drop(columns=[column])
    for name in dummies.columns:
        if name in rest.columns:
            raise ValueError("One-hot encoding would make a second column named '%s'; choose another prefix" % name)
    return xd.concat([rest, dummies], axis=1)


def _vm_split(df, column, sep, n):
    if not sep:
        raise ValueError("Please give the text to split column '%s' by" % column)
    s = df[column]
    text = s if s.dtype == object else s.astype(str).where(s.notna(), None)
    df = df.copy()
    if text.notna().sum() == 0:
        return df
    parts = text.str.split(sep, n=n if n > 0 else -1, expand=True, regex=False)
    taken = set(df.columns)
    pos = list(df.columns).index(column) + 1
    for j in range(parts.shape[1]):
        name = "%s_%d" % (column, j + 1)
        k = 2
        while name in taken:
            name = "%s_%d_%d" % (column, j + 1, k)
            k += 1
        taken.add(name)
        df.insert(pos, name, parts[j])
        pos += 1
    return df


def _vm_update(s, old, new):
    if old is None:
        hit = s.isna()
    elif isinstance(old, str) and pd.api.types.is_numeric_dtype(s.dtype):
        try:
            hit = s == float(old)
        except ValueError:
            hit = xd.Series(False, index=s.index)
    else:
        hit = s == old
    return s.mask(hit, new)


def _vm_join(left, right, left_key, right_key, technique, suffix, summary):
    how = technique.strip().lower()
    suffixes = ("", suffix or "_right")
    if how == "cross":
        out = left.merge(right, how="cross", suffixes=suffixes, indicator=summary)
    elif not left_key:
        raise ValueError("Please select left worksheet column to join on")
    elif not right_key:
        raise ValueError("Please select right worksheet column to join on")
    elif {getattr(left[left_key].dtype, "kind", ""), getattr(right[right_key].dtype, "kind", "")} == {"i", "u"}:
        # pandas pairs signed and unsigned keys by their bits (-1 with 2^64-1, -2^63 with 2^63);
        # the engine by their values: such keys are joined as Python's whole numbers.
        key = "_vm_join_key"
        while key in left.columns or key in right.columns:
            key += "_"
        lx = left.assign(**{key: left[left_key].astype(object)})
        rx = right.assign(**{key: right[right_key].astype(object)})
        if left_key == right_key:
            rx = rx.drop(columns=[right_key])
        out = lx.merge(rx, how=how, on=key, suffixes=suffixes, indicator=summary)
        if left_key == right_key and how in ("right", "outer"):
            # Rows found only on the right take their key from the right, as decimals.
            out[left_key] = out[left_key].where(out[left_key].notna(), out[key].astype("float64"))
        out = out.drop(columns=[key])
    elif left_key == right_key:
        out = left.merge(right, how=how, on=left_key, suffixes=suffixes, indicator=summary)
    else:
        out = left.merge(right, how=how, left_on=left_key, right_on=right_key, suffixes=suffixes, indicator=summary)
    if summary:
        # The summary is text, as the engine's; pandas gives categories.
        out["_merge"] = out["_merge"].astype(object)
    return out


def _vm_time_sample(df, date_column, summary_column, method, frequency):
    # Every period from the first date's to the last's, labelled as pandas labels it.
    if not pd.api.types.is_datetime64_any_dtype(df[date_column].dtype):
        raise ValueError("Column '%s' does not hold dates; convert it to Date Time first" % date_column)
    values = xd.Series(df[summary_column].values, index=xd.DatetimeIndex(df[date_column]))
    out = values.resample(frequency).agg(method)
    name = summary_column if summary_column != date_column else summary_column + "_" + method
    return xd.DataFrame({date_column: out.index, name: out.values})


def _vm_setting(conn, field, env=()):
    # A connection's setting or secret: from the environment (VELMORA_<CONNECTION>_<FIELD>,
    # then the usual names), else from the owner-only credentials file; never from the code.
    for name in ["VELMORA_%s_%s" % (conn["name"].upper(), field.upper())] + list(env):
        if os.environ.get(name):
            return os.environ[name]
    path = os.environ.get("VELMORA_CREDENTIALS_FILE", _VM_CREDENTIALS_FILE)
    if path and os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            saved = json.load(f).get("connections", {}).get(conn["name"], {})
        if saved.get(field):
            return saved[field]
    return None


def _vm_s3_client(conn):
    import boto3
    from botocore.config import Config
    endpoint = _vm_setting(conn, "endpoint_url", ("AWS_ENDPOINT_URL",)) or conn.get("endpoint_url")
    return boto3.client(
        "s3", endpoint_url=endpoint,
        region_name=_vm_setting(conn, "aws_region", ("AWS_DEFAULT_REGION", "AWS_REGION")) or conn.get("region"),
        aws_access_key_id=_vm_setting(conn, "aws_access_key_id", ("AWS_ACCESS_KEY_ID",)),
        aws_secret_access_key=_vm_setting(conn, "aws_secret_access_key", ("AWS_SECRET_ACCESS_KEY",)),
        aws_session_token=_vm_setting(conn, "aws_session_token", ("AWS_SESSION_TOKEN",)),
        # A service of its own is addressed path-style, as the worker addresses it.
        config=Config(s3={"addressing_style": "path"}) if endpoint else None)


def _vm_read_s3(conn):
    client = _vm_s3_client(conn)
    bucket, key = conn["bucket"], conn["key"]
    keys = [key]
    if key.endswith("/"):
        # A folder: its data parts in key order, without the "_SUCCESS" and ".crc" files beside them.
        keys = []
        for page in client.get_paginator("list_objects_v2").paginate(Bucket=bucket, Prefix=key, Delimiter="/"):
            for item in page.get("Contents", []):
                name = item["Key"].rsplit("/", 1)[-1]
                if name and name[0] not in "_." and name.lower().endswith(_VM_DATA_ENDINGS):
                    keys.append(item["Key"])
        keys.sort()
        if not keys:
            raise ValueError("The folder %s holds no data files" % key)
    frames = [_vm_read_bytes(client.get_object(Bucket=bucket, Key=k)["Body"].read(), k) for k in keys]
    return frames[0] if len(frames) == 1 else pd.concat(frames, ignore_index=True)


def _vm_sql_engine(conn):
    import sqlalchemy
    driver = conn["driver"]
    if driver == "sqlite":
        url = sqlalchemy.engine.URL.create("sqlite", database=conn["database"])
    else:
        url = sqlalchemy.engine.URL.create(driver, username=conn.get("username"), password=_vm_setting(conn, "password"),
                                           host=conn.get("host"), port=int(conn["port"]) if conn.get("port") else None,
                                           database=conn.get("database"))
    return sqlalchemy.create_engine(url)


def _vm_read_sql(conn):
    driver = conn["driver"]
    query = conn.get("query")
    if not query:
        quote = "`" if driver.startswith("mysql") else '"'
        query = "SELECT * FROM " + quote + conn["table"].replace(quote, quote + quote) + quote
    engine = _vm_sql_engine(conn)
    try:
        # The query runs as written, through the driver's own cursor.
        raw = engine.raw_connection()
        try:
            cur = raw.cursor()
            cur.execute(query)
            columns = [d[0] for d in cur.description]
            rows = cur.fetchall()
            types = _vm_declared_types(driver, raw, cur, query, len(columns)) if not rows else None
        finally:
            raw.close()
    finally:
        engine.dispose()
    out = pd.DataFrame.from_records(rows, columns=columns, coerce_float=True)
    for j, t in enumerate(types or []):
        out.isetitem(j, out.iloc[:, j].astype(t))
    return out


# The types the application's drivers give a column of no rows, by PostgreSQL's type and by
# MySQL's field type (unsigned whole numbers too: with no value past int64, int64).
_VM_PG_TYPES = {16: "bool", 20: "int64", 21: "int64", 23: "int64", 26: "int64", 700: "float64", 701: "float64",
                1700: "float64", 1082: "datetime64[ns]", 1114: "datetime64[ns]", 1184: "datetime64[ns]"}
_VM_MYSQL_TYPES = {1: "int64", 2: "int64", 3: "int64", 9: "int64", 13: "int64", 8: "int64", 16: "int64", 0: "float64",
                   4: "float64", 5: "float64", 246: "float64", 10: "datetime64[ns]", 7: "datetime64[ns]",
                   12: "datetime64[ns]"}


def _vm_declared_types(driver, raw, cur, query, n):
    # A query's column types when it gives no rows, where its driver tells them.
    if driver == "sqlite":
        return _vm_sqlite_declared(raw, query, n)
    codes = [d[1] for d in cur.description]
    if driver.startswith("postgresql"):
        return [_VM_PG_TYPES.get(c, object) for c in codes]
    if driver.startswith("mysql"):
        return [_VM_MYSQL_TYPES.get(c, object) for c in codes]
    return None


def _vm_sqlite_declared(raw, query, n):
    # The types of a query's columns without rows, from the types their columns were declared
    # with, as the application's SQLite driver names them: "integer" and "int" whole numbers,
    # "real", "double", "float" and "numeric..." decimals, "boolean" truth values, others texts.
    names = {"integer": "int64", "int": "int64", "real": "float64", "double": "float64", "float": "float64",
             "boolean": "bool", "bool": "bool"}
    cur = raw.cursor()
    try:
        cur.execute("CREATE TEMP VIEW _vm_shape AS " + query.strip().rstrip(";"))
        try:
            declared = [(row[2] or "").strip().lower() for row in cur.execute("PRAGMA temp.table_info(_vm_shape)").fetchall()]
        finally:
            cur.execute("DROP VIEW temp._vm_shape")
    except Exception:
        return None
    if len(declared) != n:
        return None
    return [names.get(t, "float64" if t.startswith("numeric") else object) for t in declared]


# What reaches each result column, read from the program SQLite compiled for the query, as the
# engine's SQL step reads it (register to register along every path, and through the records
# of sorters and temporary tables): 1 the frame's digits past int64 (or a text made of them),
# 2 a number past SQLite's integers, 4 a text SQLite makes, 8 such a number turned into an
# integer (SQLite makes it 9223372036854775807 first), 16 a whole number a decimal does not
# hold, 32 a decimal computed from one.
_VM_JUMPS = {"If", "IfNot", "IsNull", "NotNull", "Eq", "Ne", "Lt", "Le", "Gt", "Ge", "ElseEq", "IfPos", "IfNotZero",
             "DecrJumpZero", "Once", "Rewind", "Last", "Next", "Prev", "SorterNext", "SorterSort", "Sort", "Found",
             "NotFound", "NoConflict", "NotExists", "IfNoHope", "SeekLT", "SeekLE", "SeekGE", "SeekGT", "SeekRowid",
             "IdxLT", "IdxLE", "IdxGT", "IdxGE", "VFilter", "VNext", "RowSetRead", "RowSetTest", "IfNullRow", "IfSmaller",
             "SequenceTest", "SorterCompare", "MustBeInt", "Filter", "SeekScan", "IfNotOpen", "Program", "FkIfZero",
             "IsType", "IfEmpty"}
_VM_MATH = {"sign", "exp", "ln", "log", "log10", "log2", "pow", "power", "sqrt", "mod", "pi", "sin", "cos", "tan", "asin",
            "acos", "atan", "atan2", "sinh", "cosh", "tanh", "asinh", "acosh", "atanh", "degrees", "radians", "julianday",
            "unixepoch"}


def _vm_arith(x):
    return (x & 10) | (32 if x & 48 else 0)


def _vm_to_integer(x):
    return (x & 8) | (8 if x & 2 else 0)


def _vm_printf_reads_integers(fmt):
    import re
    return re.search(r"%[-+ 0#,!*.0-9l]*[dicuxXo]", fmt) is not None


def _vm_function_flow(name, args, fmt):
    every = 0
    for a in args:
        every |= a
    arg = lambda i: args[i] if i < len(args) else 0
    rest = lambda i: _vm_or(args[i:])
    if name in ("max", "min", "coalesce", "ifnull", "nullif", "iif", "likely", "unlikely", "likelihood", "first_value",
                "last_value", "any_value"):
        return every
    if name in ("nth_value", "lag", "lead"):
        return arg(0) | _vm_to_integer(rest(1))
    if name in ("abs", "ceil", "ceiling", "floor", "trunc", "sum", "total", "avg"):
        return _vm_arith(arg(0))
    if name == "round":
        return _vm_arith(arg(0)) | _vm_to_integer(rest(1))
    if name in ("count", "length", "octet_length", "instr", "unicode", "random", "changes", "total_changes",
                "last_insert_rowid", "glob", "like", "row_number", "rank", "dense_rank", "percent_rank", "cume_dist"):
        return every & 8
    if name == "ntile":
        return _vm_to_integer(every)
    if name in ("printf", "format"):
        ints = fmt is None or _vm_printf_reads_integers(fmt)
        return 4 | (arg(0) & 11) | (rest(1) & 8) | (_vm_to_integer(rest(1)) if ints else rest(1) & 11)
    if name in ("substr", "substring"):
        return 4 | (arg(0) & 11) | _vm_to_integer(rest(1))
    if name in ("char", "zeroblob", "randomblob"):
        return 4 | _vm_to_integer(every)
    if name in _VM_MATH:
        return _vm_arith(every)
    return 4 | (every & 11)


def _vm_or(values):
    out = 0
    for v in values:
        out |= v
    return out


# The instructions this reading knows, as the engine's step knows them (SQLite 3.40's): those
# it follows and those that move no value into a register it follows. Any other (a later
# release's) makes the program unknown: it might move values unseen, and a clamp pass untold.
_VM_KNOWN_OPS = @VM_KNOWN_OPS@


def _vm_program(con, query):
    # The instructions SQLite compiled for the query: (code, p1, p2, p3, p4, p5).
    return [(o[1], int(o[2] or 0), int(o[3] or 0), int(o[4] or 0), "" if o[5] is None else str(o[5]), int(o[6] or 0))
            for o in con.execute("EXPLAIN " + query).fetchall()]


def _vm_result_flow(con, query, column_flow, told=None):
    # Per result column, its bits; None where SQLite gives no program to read whole. told, a
    # dict, gets "unknown": the first instruction this reading does not know, and "big_literal":
    # whether the program holds a literal past SQLite's integers.
    import sqlite3
    told = {} if told is None else told
    try:
        ops = _vm_program(con, query)
    except sqlite3.Error:
        return None
    told["big_literal"] = any(code in ("Real", "String8", "String") and _vm_text_past_int64(p4)
                              for code, p1, p2, p3, p4, p5 in ops)
    for o in ops:
        if o[0] not in _VM_KNOWN_OPS:
            told["unknown"] = o[0]
            return None
    n = len(ops)
    if not n or n > 20000:
        return None
    entries, returns, pseudo, alias, tables = {}, {}, {}, {}, set()
    for a, (code, p1, p2, p3, p4, p5) in enumerate(ops):
        if code == "InitCoroutine":
            entries.setdefault(p1, set()).add(p3)
        elif code == "Yield":
            entries.setdefault(p1, set()).add(a + 1)
        elif code == "Gosub":
            returns.setdefault(p1, set()).add(a + 1)
        elif code == "Integer" and 0 <= p1 < n:
            returns.setdefault(p2, set()).add(p1 + 1)
        elif code == "OpenPseudo":
            pseudo[p1] = p2
        elif code == "OpenDup":
            alias[p1] = p2
        elif code == "OpenRead":
            tables.add(p1)
    yields = {}
    for a, (code, p1, p2, p3, p4, p5) in enumerate(ops):
        if code == "Yield" and p2:
            yields.setdefault(p1, set()).add(p2)

    def cursor(c):
        for _ in range(16):
            if c not in alias:
                break
            c = alias[c]
        return c

    def successors(a):
        code, p1, p2, p3 = ops[a][:4]
        if code in ("Goto", "Init", "Gosub"):
            return [p2]
        if code == "Halt":
            return []
        if code == "Jump":
            return [p1, p2, p3]
        if code == "Return":
            return list(returns.get(p1, ())) + ([a + 1] if p3 == 1 else [])
        if code == "InitCoroutine":
            return [p2 or a + 1]
        if code in ("Yield", "EndCoroutine"):
            return list(entries.get(p1, ())) + [a + 1] + list(yields.get(p1, ()))
        if code in _VM_JUMPS:
            return [a + 1, p2]
        return [a + 1]

    records, cursors, texts, result = {}, {}, {}, []
    state = {"compares": False}
    states = [None] * n
    states[0] = {}

    def widen(into, i, v):
        while len(into) <= i:
            into.append(0)
        if into[i] | v != into[i]:
            into[i] |= v
            return True
        return False

    def step(op, s):
        code, p1, p2, p3, p4, p5 = op
        get = lambda r: s.get(r, 0) & 63
        grew = False

        def put(r, v):
            s[r] = (v & 63) | 128

        def args(first, count):
            if count < 0:
                out, r = [], first
                while r < first + 16 and s.get(r, 0) & 128:
                    out.append(get(r))
                    r += 1
                return out
            return [get(r) for r in range(first, first + count)]

        def fname():
            i = p4.find("(")
            return (p4[:i], int(p4[i + 1:].rstrip(")") or -1)) if i >= 0 else (p4, -1)

        if code == "VColumn" or (code == "Column" and p1 in tables):
            put(p3, column_flow[p2] if 0 <= p2 < len(column_flow) else 0)
        elif code == "Column":
            row = records.get(pseudo[p1]) if p1 in pseudo else cursors.get(cursor(p1))
            put(p3, row[p2] if row and 0 <= p2 < len(row) else 0)
        elif code == "Copy":
            v = [get(p1 + k) for k in range(p3 + 1)]
            for k in range(p3 + 1):
                put(p2 + k, v[k])
        elif code in ("SCopy", "IntCopy"):
            put(p2, get(p1))
        elif code == "Move":
            v = [get(p1 + k) for k in range(p3)]
            for k in range(p3):
                put(p1 + k, 0)
            for k in range(p3):
                put(p2 + k, v[k])
        elif code in ("Null", "BeginSubrtn"):
            for r in range(p2, max(p2, p3) + 1):
                put(r, 0)
        elif code == "SoftNull":
            put(p1, 0)
        elif code in ("Integer", "Int64", "Variable", "Rowid", "NewRowid", "Sequence", "Count", "Not", "IsTrue"):
            put(p2, 0)
        elif code == "Real":
            try:
                d = float(p4)
            except ValueError:
                d = 0.0
            put(p2, 2 if d >= 2.0 ** 63 or d < -2.0 ** 63 else 0)
        elif code in ("String8", "String"):
            texts[p2] = p4
            put(p2, 4 | (2 if _vm_text_past_int64(p4) else 0))
        elif code == "Blob":
            put(p2, 4)
        elif code in ("Or", "And"):
            put(p3, 0)
        elif code == "Concat":
            put(p3, 4 | ((get(p1) | get(p2)) & 11))
        elif code in ("Add", "Subtract", "Multiply", "Divide"):
            put(p3, _vm_arith(get(p1) | get(p2)))
        elif code in ("Remainder", "BitAnd", "BitOr", "ShiftLeft", "ShiftRight"):
            put(p3, _vm_to_integer(get(p1) | get(p2)))
        elif code == "BitNot":
            put(p2, _vm_to_integer(get(p1)))
        elif code == "Cast":
            v = get(p1)
            put(p1, _vm_to_integer(v) if p2 == 68 else v | 4 if p2 in (65, 66) else _vm_arith(v))
        elif code in ("Function", "PureFunc"):
            name, arity = fname()
            put(p3, _vm_function_flow(name, args(p2, arity), texts.get(p2)))
        elif code in ("AggStep", "AggStep1", "AggInverse"):
            name, _ = fname()
            put(p3, get(p3) | _vm_function_flow(name, args(p2, p5), None))
        elif code == "AggValue":
            put(p3, get(p1))
        elif code == "MakeRecord":
            rec = records.setdefault(p3, [])
            for k in range(p2):
                grew = widen(rec, k, _vm_with_affinity(get(p1 + k), p4, k)) or grew
        elif code == "Affinity":
            for k in range(p2):
                put(p1 + k, _vm_with_affinity(get(p1 + k), p4, k))
        elif code in ("Insert", "IdxInsert", "SorterInsert"):
            rows = cursors.setdefault(cursor(p1), [])
            for k, v in enumerate(list(records.get(p2, []))):
                grew = widen(rows, k, v) or grew
        elif code in ("SorterData", "RowData"):
            rec = records.setdefault(p2, [])
            for k, v in enumerate(list(cursors.get(cursor(p1), []))):
                grew = widen(rec, k, v) or grew
        elif code == "ResultRow":
            for k in range(p2):
                grew = widen(result, k, get(p1 + k)) or grew
        elif code in ("Eq", "Ne", "Lt", "Le", "Gt", "Ge"):
            if (get(p1) | get(p3)) & 16 and not state["compares"]:
                state["compares"] = grew = True
        return grew

    changed, passes = True, 0
    while changed and passes < 1000:
        changed, passes = False, passes + 1
        for a in range(n):
            if states[a] is None:
                continue
            s = dict(states[a])
            changed = step(ops[a], s) or changed
            for nxt in successors(a):
                if 0 <= nxt < n:
                    into = states[nxt]
                    if into is None:
                        states[nxt] = dict(s)
                        changed = True
                        continue
                    for r, v in s.items():
                        if into.get(r, 0) | v != into.get(r, 0):
                            into[r] = into.get(r, 0) | v
                            changed = True
    if changed or any(ops[a][0] == "ResultRow" and states[a] is None for a in range(n)):
        return None
    return result


def _vm_with_affinity(v, affinities, k):
    # A table SQLite keeps for the query turns the unsigned column's digits into decimals where
    # the engine's column has INTEGER affinity: here it is stored with none ("A").
    a = affinities[k] if k < len(affinities) else ""
    if a in ("A", "C", "D", "E") and v & 1 and not v & 4:
        return (v & ~1) | (32 if v & 2 else 0)
    return v


def _vm_text_past_int64(s):
    import re
    m = re.match(r"\s*([+-]?)(\d+)", s)
    if m and not -2 ** 63 <= int(m.group(1) + m.group(2)) < 2 ** 63:
        return True
    try:
        d = float(s)
    except ValueError:
        return False
    return d >= 2.0 ** 63 or d < -2.0 ** 63


def _vm_declared(con, query, n):
    # Each result column's declared type, as SQLite declares it (the type of the column passed
    # through, "" for an expression), or None where the query does not make a view.
    try:
        con.execute("CREATE TEMP VIEW _vm_shape AS " + query.strip().rstrip(";"))
        try:
            declared = [(row[2] or "").strip().upper() for row in con.execute("PRAGMA temp.table_info(_vm_shape)")]
        finally:
            con.execute("DROP VIEW temp._vm_shape")
    except sqlite3.Error:
        return None
    return declared if len(declared) == n else None


def _vm_declare_unsigned(con, stored, kinds):
    # Stored with no affinity, which keeps the digits as they are (INTEGER affinity would make
    # them decimals), then declared UINT64, the engine's type: the digits stay, and comparisons
    # read them as numbers as they read the engine's column.
    def name(c):
        return '"' + str(c).replace('"', '""') + '"'
    columns = con.execute("PRAGMA table_info(%s)" % name(stored)).fetchall()
    sql = "CREATE TABLE %s (%s)" % (name(stored), ", ".join(
        name(c[1]) + " " + ("UINT64 COLLATE _vm_whole" if str(c[1]) in kinds else c[2]) for c in columns))
    version = con.execute("PRAGMA schema_version").fetchone()[0]
    con.execute("PRAGMA writable_schema = ON")
    try:
        con.execute("UPDATE sqlite_master SET sql = ? WHERE type = 'table' AND name = ?", (sql, stored))
        con.execute("PRAGMA schema_version = %d" % (version + 1))
    finally:
        con.execute("PRAGMA writable_schema = OFF")


def _vm_sql_step(df, table, query):
    # The frame as a table of an in-memory database, as pandas writes it, but for whole numbers
    # past int64, which SQLite's integers cannot hold: their own digits, in a column declared
    # UINT64 (INTEGER affinity, so that a comparison with a number reads them as their nearest
    # decimal, as over the engine's table) whose collation orders them by value (after every
    # integer), so that text functions and ordering see the number; such a column passed through, or an expression that
    # gives its numbers (MAX, COALESCE, CASE), is unsigned again, or decimals with a gap or a
    # value below 0, as the engine's SQL step gives it, and a text SQLite makes stays text. SQLite reads them as texts where the
    # engine's step reads them as numbers (arithmetic, comparisons with a number): the step says
    # so. Decimals are stored without affinity, which would store -0.0 as the integer 0, and
    # read through a view that gives them REAL affinity again, as the engine's table has.
    import sqlite3
    import warnings
    big, kinds, inexact = 2 ** 63, {}, False
    for j in range(df.shape[1]):
        s = df.iloc[:, j]
        if s.dtype == "uint64" and len(s) and int(s.max()) >= big:
            if not kinds:
                df = df.copy()
            values = s.tolist()
            df.isetitem(j, pd.Series([int(v) if v < big else str(v) for v in values], index=s.index, dtype=object))
            kinds[str(df.columns[j])] = "BLOB COLLATE _vm_whole"
            inexact = inexact or any(v >= big and v & 2047 for v in values)
    if kinds:
        warnings.warn("Column(s) %s hold whole numbers past int64, which SQLite holds as their digits: text "
                      "functions and ordering see their value, arithmetic and comparisons with a number their nearest "
                      "decimal"
                      % ", ".join("'%s'" % k for k in kinds))
    decimals = [str(c) for c, t in zip(df.columns, df.dtypes) if pd.api.types.is_float_dtype(t)]
    # What each column brings to the results, as the engine's step reads it (see _vm_result_flow).
    column_flow = []
    for c, t in zip(df.columns, df.dtypes):
        if str(c) in kinds:
            column_flow.append(1 | 2 | (16 if inexact else 0))
        elif str(c) in decimals:
            v = df[c]
            column_flow.append(2 if bool(((v >= 2.0 ** 63) | (v < -2.0 ** 63)).any()) else 0)
        elif pd.api.types.is_object_dtype(t) or isinstance(t, pd.CategoricalDtype) or pd.api.types.is_datetime64_any_dtype(t):
            column_flow.append(4)
        else:
            column_flow.append(0)

    def by_value(a, b):
        if a.isdigit() and b.isdigit():
            return (len(a) > len(b)) - (len(a) < len(b)) or (a > b) - (a < b)
        return (a > b) - (a < b)

    def name(c):
        return '"' + str(c).replace('"', '""') + '"'

    con = sqlite3.connect(":memory:")
    try:
        con.create_collation("_vm_whole", by_value)
        stored = "_vm_frame" if str(table).lower() != "_vm_frame" else "_vm_frame_"
        df.to_sql(stored, con, index=False, dtype=dict(kinds, **{c: "" for c in decimals}) or None)
        if kinds:
            _vm_declare_unsigned(con, stored, kinds)
            # An index SQLite makes for a join would hold the digits as stored and seek them as
            # decimals; the engine's table is never given one.
            con.execute("PRAGMA automatic_index = OFF")
        con.execute("CREATE TEMP VIEW %s AS SELECT %s FROM %s" % (
            name(table), ", ".join("CAST(%s AS REAL) AS %s" % (name(c), name(c)) if str(c) in decimals else name(c)
                                   for c in df.columns), name(stored)))
        # The frame's columns the query reads, as SQLite's authorizer is told them (of the view:
        # the view's own reads of the stored table name every column).
        read = set()

        def note(action, first, second, database, source):
            if action == sqlite3.SQLITE_READ and first == str(table) and second:
                read.add(second)
            return sqlite3.SQLITE_OK

        con.set_authorizer(note)
        try:
            out = pd.read_sql_query(query, con)
        finally:
            con.set_authorizer(None)
        declared = _vm_declared(con, query, out.shape[1]) if kinds else None
        told = {}
        flows = _vm_result_flow(con, query, column_flow, told)
    finally:
        con.close()
    big_read = any(f & 2 for c, f in zip(df.columns, column_flow) if str(c) in read)
    if flows is None and (big_read or told.get("big_literal")):
        # As the engine's step: a program not followed whole cannot tell which results such
        # numbers reach.
        warnings.warn("The query reads numbers past 9223372036854775807, SQLite's largest integer, and its program %s: "
                      "which results hold such a number that SQLite made 9223372036854775807 (turned into an integer) "
                      "cannot be told, and results of the unsigned ones stay text"
                      % ("holds an instruction this step does not know (%s)" % told["unknown"] if told.get("unknown")
                         else "is too large to follow"))
    for j in range(out.shape[1]):
        f = flows[j] if flows is not None and j < len(flows) else 0
        if f & 8:
            warnings.warn("Result column '%s' turns numbers past 9223372036854775807, SQLite's largest integer, into "
                          "integers: SQLite makes each such number 9223372036854775807 first" % out.columns[j])
        if f & 32:
            warnings.warn("Result column '%s' is computed from whole numbers past what a decimal holds exactly, as "
                          "SQLite computes: with the nearest decimal" % out.columns[j])
    for j in range(out.shape[1]):
        s = out.iloc[:, j]
        if s.dtype != object:
            continue
        values = s.tolist()
        wholes = [v for v in values if isinstance(v, str)]
        if not kinds or not wholes or not all(v.isascii() and v.isdigit() and v[0] != "0" and big <= int(v) < 2 ** 64
                                              for v in wholes):
            continue
        if flows is not None and j < len(flows) and flows[j] & 32 and not flows[j] & 5:
            # Decimals, as a table SQLite keeps for the engine's query makes them.
            out.isetitem(j, pd.Series([float("nan") if v is None else float(v) for v in values], index=s.index,
                                      dtype="float64"))
            continue
        # Unsigned again: the column passed through, or an expression that gives its numbers.
        made_text = flows is None or j >= len(flows) or flows[j] & 4
        if not (declared is not None and declared[j].startswith("UINT64")) and (
                (declared is not None and declared[j]) or made_text):
            if made_text and (declared is None or not declared[j]) and (flows is None or j >= len(flows) or flows[j] & 1):
                warnings.warn("Result column '%s' holds whole numbers past 9223372036854775807 that SQLite gives as "
                              "text: they stay text" % out.columns[j])
            continue
        if any(isinstance(v, (bytes, bool)) or not (v is None or isinstance(v, (int, float, str))) for v in values):
            continue
        nums = [None if v is None or (isinstance(v, float) and v != v) else int(v) if isinstance(v, str) else v
                for v in values]
        if all(isinstance(v, int) and v >= 0 for v in nums):
            out.isetitem(j, pd.Series(nums, index=s.index, dtype="uint64"))
        else:
            out.isetitem(j, pd.Series([float("nan") if v is None or isinstance(v, float) and v != v else float(v)
                                       for v in nums], index=s.index, dtype="float64"))
    return out


def _vm_read(conn, module):
    kind = conn["kind"]
    if kind in ("s3", "sql"):
        pdf = _vm_read_s3(conn) if kind == "s3" else _vm_read_sql(conn)
        return pdf if module is pd else _vm_from_local(pdf, None)
    path, sheet = conn["path"], conn.get("sheet")
    if kind == "csv":
        return _vm_read_csv(module, conn)
    if kind == "json":
        # Read whole by the engine's rules, one partition for Dask, as Dask reads a file of JSON.
        pdf = _vm_read_json(path, conn.get("lines"))
        return pdf if module is pd else _vm_from_local(pdf, None)
    if kind == "parquet":
        return module.read_parquet(path)
    if kind == "excel":
        if module is not pd and hasattr(module, "read_excel"):
            return module.read_excel(path, sheet_name=sheet or 0)
        pdf = _vm_read_excel(path, sheet)
        return pdf if module is pd else _vm_from_local(pdf, None)
    raise ValueError("Cannot read %s" % path)


def _vm_write(pdf, conn):
    # Written through pandas: one file, one S3 key or rows added to a table, as the application
    # writes them.
    kind = conn["kind"]
    if kind == "s3":
        import tempfile
        key = conn["key"]
        low = key.rsplit("/", 1)[-1].lower()
        kinds = {".csv": "csv", ".part": "csv", ".json": "json", ".parquet": "parquet", ".xlsx": "excel"}
        ending = os.path.splitext(low)[1]
        if ending not in kinds:
            raise ValueError("Exporting to file type not implemented: " + key)
        with tempfile.TemporaryDirectory() as folder:
            local = os.path.join(folder, "out" + ending)
            _vm_write(pdf, {"kind": kinds[ending], "path": local})
            _vm_s3_client(conn).upload_file(local, conn["bucket"], key)
        return
    if kind == "sql":
        if not conn.get("table"):
            raise ValueError("Please provide a table name to write")
        engine = _vm_sql_engine(conn)
        check = _VmTableCheck(engine)
        try:
            _vm_to_sql(pdf, conn["table"], engine, _vm_sql_types(engine, pdf), check)
        finally:
            engine.dispose()
        check.tell()
        return
    path = conn["path"]
    folder = os.path.dirname(path)
    if folder:
        os.makedirs(folder, exist_ok=True)
    if kind == "csv":
        _vm_write_csv_parts([pdf], path)
    elif kind == "json":
        _vm_write_json_parts([pdf], path)
    elif kind == "parquet":
        pdf.to_parquet(path, index=False)
    elif kind == "excel":
        _vm_write_excel(pdf, path, conn.get("sheet") or "Sheet1")
    else:
        raise ValueError("Cannot write %s" % path)


def cloud_credentials():
    """The Cloud Worker credentials, from the environment (VELMORA_HOST_URL, VELMORA_EMAIL,
    VELMORA_REFRESH_TOKEN), else from the owner-only file VELMORA_CREDENTIALS_FILE names."""
    keys = ("host_url", "email", "refresh_token")
    found = {k: os.environ.get("VELMORA_" + k.upper(), "") for k in keys}
    path = os.environ.get("VELMORA_CREDENTIALS_FILE", _VM_CREDENTIALS_FILE)
    if not found["refresh_token"] and path and os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            saved = json.load(f)
        found = {k: found[k] or saved.get(k, "") for k in keys}
    return found
)PY";

// ---------------------------------------------------------------- expressions

struct ExprCtx {
    // Reasons are collected and not thrown: after a refusal py_expr goes on with the placeholder
    // None, so one message can name several problems. The text it returned must not be used when
    // this list has entries; translate_step checks that first.
    QStringList refused;   // why the expression cannot be written as code
    bool uses_udf = false;
    bool uses_fn = false;  // a catalogue function, through _vm_fn
    bool aggregates = false; // a result depends on other rows (whole-column functions, UDFs)
    // Names may repeat. library_module compares them with the columns still waiting to be settled,
    // so a column read but not recorded here would be read with unsettled types.
    QStringList columns;     // the columns it reads
};

QString py_number(const expr::Node &n)
{
    // The unsigned case is tested first because the value's 64 bits lie in the same integer field.
    // Read as signed, 18446744073709551615 would be written as -1.
    if (n.is_uint)
        return QString::number(static_cast<quint64>(n.integer));
    if (n.is_int)
        return QString::number(n.integer);
    // 17 significant digits are enough for any double to come back unchanged when Python reads the
    // text. The price is a longer form for some values: 0.1 is written 0.10000000000000001.
    QString s = QString::number(n.number, 'g', 17);
    // Infinity has no literal in Python, so numpy's name is written. The parentheses around the
    // negative one keep its sign together with the value inside a larger expression.
    if (s.contains(QLatin1String("inf")))
        return s.startsWith(QLatin1Char('-')) ? QStringLiteral("(-np.inf)") : QStringLiteral("np.inf");
    if (s.contains(QLatin1String("nan")))
        return QStringLiteral("np.nan");
    // A decimal without a fraction is printed as "3", which Python would take for an integer, so
    // it becomes "3.0". A text with an exponent, such as 1e+20, is a float already and stays as it
    // is.
    if (!s.contains(QLatin1Char('.')) && !s.contains(QLatin1Char('e')))
        s += QStringLiteral(".0");
    return s;
}

// Declared ahead because py_call and py_expr call each other: arguments are expressions, and an
// expression can hold a call.
QString py_expr(const expr::Node &n, ExprCtx &ctx);

QString series(const QString &x)
{
    return QStringLiteral("_vm_series(df, ") + x + QLatin1Char(')');
}

QString py_call(const expr::Node &n, ExprCtx &ctx)
{
    // The upper-case form is used to recognise and look up the function. Messages about an unknown
    // function keep the spelling the user typed.
    const QString name = n.text.toUpper();
    QStringList a;
    // Arguments are translated before the function is looked at, so their columns and their own
    // refusals are recorded even when the call itself is then refused.
    for (const auto &arg : n.args)
        a << py_expr(*arg, ctx);
    if (name.startsWith(QLatin1String("UDF_"))) {
        ctx.uses_udf = true;
        ctx.aggregates = true; // a user's function may read other rows
        // The name is passed in lower case because _vm_udf compares it with the lower-cased names
        // of the module. UDF_Tax over column a becomes _vm_udf(df, "udf_tax", _vm_wide(df["a"])),
        // which finds the function however its definition is capitalised.
        QStringList args{QStringLiteral("df"), lit(n.text.toLower())};
        args << a;
        return QStringLiteral("_vm_udf(") + args.join(QStringLiteral(", ")) + QLatin1Char(')');
    }
    // Every catalogue function through one helper that keeps the engine's rules for gaps,
    // types and results.
    const expr::detail::FnSpec *fn = expr::detail::find_builtin(name);
    if (!fn) {
        ctx.refused << QStringLiteral("the function %1 is not one the worksheet knows").arg(n.text);
        return QStringLiteral("None");
    }
    const int argc = int(a.size());
    // A negative max_args means no upper limit. Checking the count here turns a wrong call into a
    // refusal of the export, not an error when the code is run.
    if (argc < fn->min_args || (fn->max_args >= 0 && argc > fn->max_args)) {
        ctx.refused << QStringLiteral("%1 is given %2 value(s)").arg(name, QString::number(argc));
        return QStringLiteral("None");
    }
    ctx.uses_fn = true;
    // Once set, the flag stays set: a single function over the whole column anywhere in the
    // expression makes the whole step depend on other rows.
    ctx.aggregates = ctx.aggregates || fn->aggregates;
    QStringList args{QStringLiteral("df"), lit(name)};
    args << a;
    return QStringLiteral("_vm_fn(") + args.join(QStringLiteral(", ")) + QLatin1Char(')');
}

// Writes an expression tree as Python text and notes in ctx what that text needs. Operators come
// out in parentheses, so the tree's grouping survives whatever Python's own precedence is. Nodes
// that cannot be written give None and add a reason to ctx.refused.
QString py_expr(const expr::Node &n, ExprCtx &ctx)
{
    using expr::NodeKind;
    using expr::Op;
    switch (n.kind) {
    case NodeKind::Number:
        return py_number(n);
    case NodeKind::Text:
        return lit(n.text);
    case NodeKind::Bool:
        return n.flag ? QStringLiteral("True") : QStringLiteral("False");
    case NodeKind::Blank:
        // A blank used as a plain value. Comparisons with a blank are caught in the Binary case,
        // because in Python nothing equals nan, not even nan.
        return QStringLiteral("np.nan");
    case NodeKind::Column:
        ctx.columns << n.text;
        // Narrow number columns are widened where they are read, so all arithmetic built on top of
        // them runs in 64 bits.
        return QStringLiteral("_vm_wide(df[%1])").arg(lit(n.text));
    case NodeKind::List: {
        QStringList items;
        for (const auto &a : n.args)
            items << py_expr(*a, ctx);
        return QLatin1Char('[') + items.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    case NodeKind::Unary:
        if (n.op == Op::Neg)
            return QStringLiteral("(-%1)").arg(py_expr(*n.args[0], ctx));
        // Not goes through a helper because ~ works on a column, but on a plain Python True it
        // gives -2, which counts as true.
        return QStringLiteral("_vm_not(%1)").arg(py_expr(*n.args[0], ctx));
    case NodeKind::Binary: {
        const expr::Node &l = *n.args[0];
        const expr::Node &r = *n.args[1];
        const bool eq = n.op == Op::Eq || n.op == Op::Ne;
        // The blank may stand on either side. "a equals blank" becomes a test of a with .isna(),
        // "not equal" one with .notna(). When both sides are blank, the left one is tested and
        // every row matches.
        if (eq && (r.kind == NodeKind::Blank || l.kind == NodeKind::Blank)) {
            const expr::Node &other = r.kind == NodeKind::Blank ? l : r;
            return series(py_expr(other, ctx)) + (n.op == Op::Eq ? QStringLiteral(".isna()") : QStringLiteral(".notna()"));
        }
        // A list is treated as a set of choices when it stands on the right. Not-equal negates the
        // whole test, so a row with a missing value, which isin() answers with False, is kept by
        // it.
        if (eq && r.kind == NodeKind::List) {
            const QString in = series(py_expr(l, ctx)) + QStringLiteral(".isin(%1)").arg(py_expr(r, ctx));
            return n.op == Op::Eq ? in : QStringLiteral("(~%1)").arg(in);
        }
        // And and Or become & and |, because Python's own words want one truth value for a whole
        // column. Since & binds tighter than comparisons in Python, the parentheses written around
        // each operation are needed for a right reading.
        static const QHash<int, QString> ops = {
            {int(Op::Add), QStringLiteral("+")},  {int(Op::Sub), QStringLiteral("-")},  {int(Op::Mul), QStringLiteral("*")},
            {int(Op::Div), QStringLiteral("/")},  {int(Op::Mod), QStringLiteral("%")},  {int(Op::Eq), QStringLiteral("==")},
            {int(Op::Ne), QStringLiteral("!=")},  {int(Op::Lt), QStringLiteral("<")},   {int(Op::Le), QStringLiteral("<=")},
            {int(Op::Gt), QStringLiteral(">")},   {int(Op::Ge), QStringLiteral(">=")},  {int(Op::And), QStringLiteral("&")},
            {int(Op::Or), QStringLiteral("|")}};
        // The three texts are filled in by one arg() call, which replaces all markers at once.
        // Chained calls would search the inserted user text too, and a column called "%2" would be
        // replaced in its turn.
        return QStringLiteral("(%1 %2 %3)").arg(py_expr(l, ctx), ops.value(int(n.op)), py_expr(r, ctx));
    }
    case NodeKind::Call:
        return py_call(n, ctx);
    case NodeKind::Method: {
        const QString target = series(py_expr(*n.args[0], ctx));
        const QString m = n.text.toLower();
        // A method written without an argument is given the empty text. Arguments after the first
        // are not looked at.
        const QString a = n.args.size() > 1 ? py_expr(*n.args[1], ctx) : QStringLiteral("''");
        // na=False counts a missing text as no match. Without it the result would hold gaps, which
        // do not combine with the other conditions of a filter.
        if (m == QLatin1String("startswith") || m == QLatin1String("endswith"))
            return target + QStringLiteral(".str.%1(%2, na=False)").arg(m, a);
        // regex=False compares the text as typed, so a dot or a bracket in it has no special
        // meaning: "a.b" does not match "axb".
        if (m == QLatin1String("contains"))
            return target + QStringLiteral(".str.contains(%1, regex=False, na=False)").arg(a);
        ctx.refused << QStringLiteral("the method %1 is not one the worksheet knows").arg(n.text);
        return QStringLiteral("None");
    }
    }
    return QStringLiteral("None");
}

// ---------------------------------------------------------------- steps

struct StepCode {
    // The step's index in the worksheet's list. It names the function (step_3), the user's code
    // (_vm_code_3) and a join's connection (join_3), so these names cannot clash between steps.
    int number = 0;
    QString title;
    // Read together with the engine's Profile: where frames or partitions are pandas frames, the
    // way set in apply is kept; elsewhere apply_line runs the step on a pandas copy.
    bool pandas_only = false; // runs on pandas frames (the engine's own frame when it is pandas)
    bool uses_fn = false;     // needs the catalogue functions
    bool predicts = false;    // needs the model helpers
    bool calls_api = false;   // needs the model service's client
    bool lz4 = false;         // which compresses its requests
    QString top;        // module-level code before the step (the user's code, unchanged)
    QStringList futures; // the future imports of that code, for the top of the module
    // Lines that belong under an inner block bring their extra indentation themselves;
    // function_text adds one level to all of them.
    QStringList body;   // the function body, without indentation
    // ROWS is the default and holds when a row's result depends on that row alone, as Dask then
    // runs the function on each partition apart. A step that reads other rows must set WHOLE or
    // LOCAL, or it would give one answer per partition.
    Apply apply = Apply::ROWS;
    bool no_op = false; // nothing to run (the loading step, a save, a model build)
    QString conn_key;   // a connection the step reads (a join's source)
    // A formula: the column it makes and the columns it reads (it keeps every row).
    QString made_column;
    // Filled together with made_column for formulas and left empty for the other steps, which
    // library_module therefore treats as reading everything.
    QStringList read_columns;
};

QString conn_kind(const QString &path)
{
    // Endings are compared without regard to case. The kind chosen here decides which reader and
    // writer the generated code uses, so a new ending needs a matching branch in _vm_read and
    // _vm_write.
    const QString p = path.toLower();
    if (p.endsWith(QLatin1String(".json")) || p.endsWith(QLatin1String(".jsonl")) || p.endsWith(QLatin1String(".ndjson")))
        return QStringLiteral("json");
    if (p.endsWith(QLatin1String(".parquet")))
        return QStringLiteral("parquet");
    if (p.endsWith(QLatin1String(".xlsx")) || p.endsWith(QLatin1String(".xls")))
        return QStringLiteral("excel");
    return QStringLiteral("csv"); // ".csv", ".part" and text files
}

// The choices the engine's CSV reader makes for a file, for the generated reader to pass.
void add_csv_choices(QJsonObject &o, const QString &path)
{
    // Looks into the file when the code is generated, so the separator and encoding found now are
    // fixed in the export. Quote character and decimal point do not depend on the file.
    const CsvFileChoices choices = csv_file_choices(path);
    // No candidate in the header: one column, "" (a comma in a later line is part of its field).
    o.insert(QStringLiteral("sep"), choices.delimiter ? QString(QLatin1Char(choices.delimiter)) : QString());
    o.insert(QStringLiteral("quotechar"), QStringLiteral("\""));
    o.insert(QStringLiteral("encoding"), choices.encoding);
    o.insert(QStringLiteral("decimal"), QStringLiteral("."));
    // Left out when there is nothing to skip. The number is stored as text because
    // connections_code writes the fields with toString(), which gives an empty text for a JSON
    // number.
    if (choices.blank_lines)
        o.insert(QStringLiteral("skiprows"), QString::number(choices.blank_lines));
}

struct Connections {
    // Keyed by role: "source", "export" and "join_N". A QJsonObject keeps its keys sorted, so the
    // generated text does not depend on the order in which the connections were added.
    QJsonObject entries;
    QStringList unavailable; // descriptions of sources the code cannot read
};

// The driver SQLAlchemy reaches a database kind through; empty for kinds the code cannot read.
QString sqlalchemy_driver(VMRConn kind)
{
    // The exact texts matter elsewhere too: _vm_read_sql chooses backquotes by the prefix "mysql",
    // and requirements() searches for the two names with a plus sign to add their driver packages.
    switch (kind) {
    case VMRConn::POSTGRESQL: return QStringLiteral("postgresql+psycopg2");
    case VMRConn::MYSQL: return QStringLiteral("mysql+pymysql");
    case VMRConn::SQLITE: return QStringLiteral("sqlite");
    default: return {};
    }
}

// A connection as the generated code reads it: a file {"kind", "path", "sheet"}, S3 keys
// {"kind": "s3", "bucket", "key", ...} or a database {"kind": "sql", "driver", ...}, never
// with a secret; false for kinds the generated code cannot read.
bool add_connection(Connections &conns, const QString &key, const QVariant &conf,
                    const std::function<QString(const QString &)> &resolve)
{
    // Translates one connection setting and files it under key. A missing or null setting returns
    // false without a word in unavailable, so callers must be ready for that list to be empty.
    // resolve may be empty too; paths are then taken as they stand.
    const ConnConfPtr cc = conf.isValid() && !conf.isNull() ? ConnConfFactory::create_or_get(conf) : nullptr;
    if (!cc)
        return false;
    if (const auto s3 = std::dynamic_pointer_cast<S3ConnConf>(cc)) {
        // The first key is used, written as bucket and key in one path. "sales/2024/a.csv" gives
        // bucket "sales" and key "2024/a.csv", split at the first slash.
        const QString tree = s3->s3_keys.isEmpty() ? QString() : s3->s3_keys.first().trimmed();
        const qsizetype slash = tree.indexOf(QLatin1Char('/'));
        // Refuses a path without a slash, one that begins with it (no bucket) and one where
        // nothing follows it (no key). "sales/2024/" passes, and the generated reader takes a key
        // that ends in a slash as a folder of parts.
        if (slash <= 0 || slash + 1 >= tree.size()) {
            conns.unavailable << QStringLiteral("S3 without a key");
            return false;
        }
        // "name" repeats the connection's key because _vm_setting builds its lookup from it: for
        // "source" the secret key is looked for in VELMORA_SOURCE_AWS_SECRET_ACCESS_KEY, then in
        // the credentials file under "source". No secret is put into this object.
        QJsonObject o{{QStringLiteral("kind"), QStringLiteral("s3")}, {QStringLiteral("name"), key},
                      {QStringLiteral("bucket"), tree.left(slash)},
                      {QStringLiteral("key"), tree.mid(slash + 1)}};
        if (!s3->endpoint_url.isEmpty())
            o.insert(QStringLiteral("endpoint_url"), s3->endpoint_url);
        if (!s3->aws_region.isEmpty())
            o.insert(QStringLiteral("region"), s3->aws_region);
        conns.entries.insert(key, o);
        return true;
    }
    if (const auto rc = std::dynamic_pointer_cast<RelationalConnConf>(cc)) {
        const QString driver = sqlalchemy_driver(rc->conn_type);
        // An empty driver marks a kind of database the generated code cannot read. Its description
        // is kept for the refusal message.
        if (driver.isEmpty()) {
            conns.unavailable << rc->friendly_long_desc();
            return false;
        }
        const auto field = [&](const char *name) { return rc->value(QLatin1String(name)).toString(); };
        QJsonObject o{{QStringLiteral("kind"), QStringLiteral("sql")}, {QStringLiteral("name"), key},
                      {QStringLiteral("driver"), driver}};
        QString database = field("database");
        // An SQLite database is a file, so its path is resolved like that of a data file. For the
        // server databases the field is a plain name and stays untouched.
        if (rc->conn_type == VMRConn::SQLITE && resolve)
            database = resolve(database);
        // Empty fields are left out, so the Python side sees None through conn.get() and uses its
        // default. The password is not among these fields: the generated code asks for it through
        // _vm_setting when it connects.
        for (const auto &[name, value] :
             {std::pair{"host", field("host")}, std::pair{"port", field("port")}, std::pair{"database", database},
              std::pair{"username", field("username")}, std::pair{"query", rc->sql_query},
              std::pair{"table", rc->target_table_name}})
            if (!value.isEmpty())
                o.insert(QLatin1String(name), value);
        // One of the two is enough. Reading prefers the query and otherwise selects the whole
        // table, while writing needs the table.
        if (!o.contains(QStringLiteral("query")) && !o.contains(QStringLiteral("table"))) {
            conns.unavailable << rc->friendly_long_desc() + QStringLiteral(" without a query");
            return false;
        }
        conns.entries.insert(key, o);
        return true;
    }
    // From here on only files are left. Any other kind is described in unavailable and turned
    // down.
    if (cc->conn_type != VMRConn::NODE_FILE && cc->conn_type != VMRConn::LOCAL_FILE) {
        conns.unavailable << cc->friendly_long_desc();
        return false;
    }
    const QVariantMap d = cc->to_dict();
    // Both kinds of file connection keep the path under the same key, which is why it is read from
    // the dictionary form. The kind below is taken from the resolved path, not from the one the
    // user gave.
    const QString path = resolve ? resolve(d.value(QStringLiteral("file_path")).toString())
                                 : d.value(QStringLiteral("file_path")).toString();
    QJsonObject o{{QStringLiteral("kind"), conn_kind(path)}, {QStringLiteral("path"), path}};
    if (o.value(QStringLiteral("kind")).toString() == QLatin1String("csv"))
        add_csv_choices(o, path);
    // The engine reads a JSON file of another ending as one record a line.
    if (o.value(QStringLiteral("kind")).toString() == QLatin1String("json") && !path.toLower().endsWith(QLatin1String(".json")))
        o.insert(QStringLiteral("lines"), true);
    // When no sheet is named the field is absent, and the Python side then reads the first sheet
    // or writes to "Sheet1".
    const QString sheet = d.value(QStringLiteral("sheet_name")).toString();
    if (!sheet.isEmpty())
        o.insert(QStringLiteral("sheet"), sheet);
    conns.entries.insert(key, o);
    return true;
}

// The future imports of a user's code, taken out of it: Python takes them only at the top of
// a module, so they go to the top of the generated one. Their lines are left empty.
QStringList take_future_imports(QString &code)
{
    // Matches at the very start of a line, since it is tried on one line at a time. An indented
    // statement is not a module-level import and is left alone.
    static const QRegularExpression future(QStringLiteral("^from[ \\t]+__future__[ \\t]+import\\b"));
    QStringList lines = code.split(QLatin1Char('\n'));
    QStringList taken;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (!future.match(lines[i]).hasMatch())
            continue;
        // One statement may go on in parentheses or after a backslash.
        qsizetype end = i;
        // Counts open parentheses to find the statement's last line. With "from __future__ import
        // (annotations," followed by "division)" the depth is 1 after the first line and 0 after
        // the second, so both lines are taken together.
        qsizetype depth = lines[i].count(QLatin1Char('(')) - lines[i].count(QLatin1Char(')'));
        while (end + 1 < lines.size() && (depth > 0 || lines[end].trimmed().endsWith(QLatin1Char('\\')))) {
            ++end;
            depth += lines[end].count(QLatin1Char('(')) - lines[end].count(QLatin1Char(')'));
        }
        QStringList statement;
        for (qsizetype k = i; k <= end; ++k) {
            QString line = lines[k];
            // Code with Windows line ends keeps a carriage return on each line after the split; it
            // is cut off so the statement can be placed among plain lines.
            if (line.endsWith(QLatin1Char('\r')))
                line.chop(1);
            statement << line;
            // Emptied and not removed, so the rest of the user's code keeps its distance from the
            // top, and line numbers in a traceback still fit the code the user wrote.
            lines[k].clear();
        }
        taken << statement.join(QLatin1Char('\n'));
        // Continues after the statement; its following lines have been cleared already.
        i = end;
    }
    // Code without such imports is not joined again and stays exactly as it was.
    if (!taken.isEmpty())
        code = lines.join(QLatin1Char('\n'));
    return taken;
}

// A step that cannot be written as code refuses the whole export, before anything is written.
[[noreturn]] void refuse(const StepCode &c, const QString &why)
{
    // Puts the step's number and title in front of the reason. Because the function never returns,
    // callers can go on as if the value they checked were good.
    throw ValueError(QStringLiteral("Step ") + QString::number(c.number) + QStringLiteral(" (") + c.title +
                     QStringLiteral(") cannot be written as code: ") + why);
}

QString step_code_text(const Step &s)
{
    const QString code = s.step_params.value(StepParam::CODE_BLOCK).toString();
    // When a step does not say whether its code is encoded, SQL is taken as encoded and other code
    // as plain. decode_code_block may throw, so the callers in translate_step wrap this call and
    // turn the error into a refusal.
    const bool encoded_default = s.step_type == StepType::RUN_SQL;
    return s.step_params.value(StepParam::CODE_BLOCK_IS_ENCODED, encoded_default).toBool() ? decode_code_block(code) : code;
}

QStringList list_of(const QVariant &v)
{
    if (v.isNull() || !v.isValid())
        return {};
    // A single text counts as a list of one. toList() on such a value would give an empty list,
    // and a step stored with one column name would lose it.
    if (v.typeId() == QMetaType::QString)
        return {v.toString()};
    QStringList out;
    for (const QVariant &e : v.toList())
        out << e.toString();
    return out;
}

// The output names of a group-by, as the engine names them.
QList<std::pair<QString, std::pair<QString, QString>>> group_outputs(const QStringList &keys, const StepTableEntries &aggs)
{
    // Flattens the table first: {"units": ["sum", "mean"]} becomes the two pairs (units, sum) and
    // (units, mean). The naming below has to know how many results a column has before it names
    // the first one.
    QList<std::pair<QString, QString>> outs;
    for (const auto &kv : aggs)
        for (const QString &code : list_of(kv.second))
            outs.append({kv.first, code});
    // Starts with the group keys, because they become columns of the result too and no output may
    // take their name.
    QSet<QString> taken(keys.begin(), keys.end());
    QList<std::pair<QString, std::pair<QString, QString>>> named;
    for (const auto &o : outs) {
        int per_column = 0;
        for (const auto &p : outs)
            per_column += p.first == o.first;
        QString name = o.first;
        // A column with one result keeps its own name. With keys [region], units by sum and mean
        // gives units_sum and units_mean, and a count of region itself becomes region_count.
        if (per_column > 1 || taken.contains(name))
            name = o.first + QLatin1Char('_') + o.second;
        // Reached when the longer name is in use as well. If units_sum is taken, the next tries
        // are units_sum_2, units_sum_3 and so on, so the loop ends at the first free name.
        for (int k = 2; taken.contains(name); ++k)
            name = o.first + QLatin1Char('_') + o.second + QLatin1Char('_') + QString::number(k);
        taken.insert(name);
        named.append({name, o});
    }
    return named;
}

// The models prediction steps apply: the worker folder of each, and the folder name its copy
// has beside the code.
struct Models {
    // May be empty; a prediction step is then refused. When set, it can throw for a model that
    // cannot be used.
    std::function<ModelFiles(const Step &)> folder_of;
    // Maps a model's cleaned folder path to the name of its copy. Two steps that apply the same
    // model find the same entry, so the model is copied once.
    QMap<QString, QString> names;
};

// Turns one step into the body of a Python function and says through apply how that function may
// be run. It also adds to conns and models, so the steps have to be translated in order, and once
// each. Whatever cannot be written ends in refuse(), which throws. Steps that read other rows must
// set apply, as the default treats rows apart.
StepCode translate_step(const Step &s, int number, Connections &conns,
                        const std::function<QString(const QString &)> &resolve, Models &models)
{
    StepCode c;
    c.number = number;
    c.title = s.get_friendly_name();
    const StepParams &p = s.step_params;
    const auto text = [&](StepParam k) { return p.value(k).toString(); };
    switch (s.step_type) {
    // These steps change no data inside run(). Loading is written as load(), and the export and
    // the model come into the Sheet from their own fields of the input.
    case StepType::LOAD:
    case StepType::SAVE:
    case StepType::NODE_MODEL_BUILD:
        c.no_op = true;
        return c;
    case StepType::SORT: {
        const QStringList cols = list_of(p.value(StepParam::COLUMN_LIST));
        QStringList asc;
        const QVariantList given = p.value(StepParam::ASCENDING_LIST).toList();
        // Directions are matched to columns by position. A missing entry means ascending: columns
        // a and b with the directions [false] give ascending=[False, True].
        for (qsizetype i = 0; i < cols.size(); ++i)
            asc << (i < given.size() && !given[i].toBool() ? QStringLiteral("False") : QStringLiteral("True"));
        // Stable, missing values last in both directions.
        c.body << QStringLiteral("return df.sort_values(by=%1, ascending=[%2], kind=\"mergesort\", na_position=\"last\")")
                      .arg(lit_list(cols), asc.join(QStringLiteral(", ")));
        c.apply = Apply::WHOLE;
        return c;
    }
    case StepType::DELETE_COLUMNS: {
        QStringList cols = list_of(p.value(StepParam::COLUMN_LIST));
        // Naming a column twice means the same as naming it once. An empty choice is refused and
        // not written as a step that deletes nothing.
        cols.removeDuplicates();
        if (cols.isEmpty())
            refuse(c, QStringLiteral("No column was given to delete"));
        else
            c.body << QStringLiteral("return df.drop(columns=%1)").arg(lit_list(cols));
        return c;
    }
    case StepType::RENAME_COLUMN:
    case StepType::RENAME_COLUMNS: {
        StepTableEntries renames;
        // Both kinds of rename step are brought to the same list of pairs, so one line of code is
        // generated for either.
        if (s.step_type == StepType::RENAME_COLUMN)
            renames = {{text(StepParam::FROM_COLUMN_NAME), text(StepParam::TO_COLUMN_NAME)}};
        else
            renames = step_table_entries(p.value(StepParam::COLUMNS_DICT));
        QStringList pairs;
        for (const auto &kv : renames)
            pairs << lit(kv.first) + QStringLiteral(": ") + lit(kv.second.toString());
        // errors="raise" makes the generated code stop when a column to rename is gone from the
        // data. By default pandas would skip it silently, and the failure would show in a later
        // step.
        c.body << QStringLiteral("return df.rename(columns={%1}, errors=\"raise\")").arg(pairs.join(QStringLiteral(", ")));
        return c;
    }
    case StepType::RUN_FILTER:
    case StepType::RUN_FORMULA: {
        // Filters and formulas share the translation of their expression and the handling of user
        // functions. They part at the end: a filter keeps some rows, a formula keeps all rows and
        // adds or replaces a column.
        const bool filter = s.step_type == StepType::RUN_FILTER;
        const QString source = text(filter ? StepParam::FILTER_EXPRESSION : StepParam::FORMULA_EXPRESSION);
        ExprCtx ctx;
        QString py;
        // The parser reports bad syntax by throwing, while things it can parse but Python text
        // cannot express end up in ctx.refused. Both lead to a refusal that names the step.
        try {
            const expr::NodePtr root = expr::parse(source);
            py = py_expr(*root, ctx);
        } catch (const VMRError &e) {
            refuse(c, e.message());
        }
        if (!ctx.refused.isEmpty())
            refuse(c, ctx.refused.join(QStringLiteral("; ")));
        // Whole-column functions and user functions read every row; the catalogue helper
        // walks pandas values.
        c.pandas_only = ctx.uses_fn;
        c.uses_fn = ctx.uses_fn;
        // An average worked out partition by partition would be each partition's own, so such a
        // step runs on the gathered frame.
        if (ctx.aggregates)
            c.apply = Apply::WHOLE;
        if (ctx.uses_udf) {
            // Code stored with the step wins. The saved functions are looked up only when the step
            // has none, and they bring in the version that is saved now.
            QStringList codes = list_of(p.value(StepParam::UDF_DEF_CODE_LIST));
            static const QRegularExpression udf(QStringLiteral("\\b(UDF_[A-Za-z0-9_]+)\\s*\\("),
                                                QRegularExpression::CaseInsensitiveOption);
            QStringList used;
            // The names are taken from the source text and lower-cased, so UDF_Tax and udf_tax
            // count as one function.
            for (auto it = udf.globalMatch(source); it.hasNext();)
                used << it.next().captured(1).toLower();
            used.removeDuplicates();
            if (codes.isEmpty()) {
                // Saved functions: the code they have now, written into the export.
                for (const QString &name : used) {
                    const QString saved = DataPrepC::get_udf_code(name);
                    // Several functions can be saved in one piece of code. The test keeps that
                    // piece from being written once for each name.
                    if (!saved.isEmpty() && !codes.contains(saved))
                        codes << saved;
                }
            }
            // Every function the expression calls is defined by the code written with it.
            static const QRegularExpression def(
                QStringLiteral("^\\s*(?:def\\s+([A-Za-z_][A-Za-z0-9_]*)\\s*\\(|([A-Za-z_][A-Za-z0-9_]*)\\s*=)"),
                QRegularExpression::MultilineOption);
            // A function counts as defined by a def or by an assignment such as udf_tax = lambda
            // x: x * 2. The first form fills capture 1 and the second capture 2, which is why one
            // is used when the other is empty.
            QSet<QString> defined;
            for (const QString &code : codes)
                for (auto it = def.globalMatch(code); it.hasNext();) {
                    const auto m = it.next();
                    defined.insert((m.captured(1).isEmpty() ? m.captured(2) : m.captured(1)).toLower());
                }
            // Found missing here, the function stops the export with a clear reason. Otherwise the
            // generated code would compile and fail with a NameError only when the step runs.
            for (const QString &name : used)
                if (!defined.contains(name))
                    refuse(c, QStringLiteral("the code of the user-defined function ") + name.toUpper() +
                                  QStringLiteral(" is not known here"));
            for (QString &code : codes)
                c.futures << take_future_imports(code);
            // The number is filled in before the user's code is appended. Were arg() applied to
            // the joined text, a "%1" inside that code would be replaced as well.
            c.top = QStringLiteral("# User-defined functions of step %1, unchanged.\n").arg(number) +
                    codes.join(QLatin1Char('\n')) + QLatin1Char('\n');
        }
        if (filter) {
            // _vm_mask turns the condition into plain truth values, with a missing result read as
            // False, so such rows drop out.
            c.body << QStringLiteral("return df[_vm_mask(df, %1)]").arg(py);
        } else {
            const QString name = text(StepParam::NEW_COLUMN_NAME);
            if (name.isEmpty()) {
                refuse(c, QStringLiteral("The new column needs a name"));
            }
            // Works on a copy, so the frame passed to the function keeps its columns and can be
            // used again by the caller.
            c.body << QStringLiteral("df = df.copy()");
            if (ctx.uses_fn)
                // What its functions tell names the column.
                c.body << QStringLiteral("with _vm_told_for(%1):").arg(lit(name))
                       << QStringLiteral("    df[%1] = %2").arg(lit(name), py);
            else
                c.body << QStringLiteral("df[%1] = %2").arg(lit(name), py);
            c.body << QStringLiteral("return df");
            // Marks the step as one that keeps its rows and makes a known column. That lets
            // library_module put off settling the column's types until something reads it.
            c.made_column = name;
            c.read_columns = ctx.columns;
        }
        return c;
    }
    case StepType::CHANGE_COLUMN_TYPE:
        // The column name appears three times under one marker: as target, as source and as the
        // name shown in messages. _vm_to_type raises on a value it cannot convert, so a bad value
        // stops the generated code.
        c.body << QStringLiteral("df = df.copy()")
               << QStringLiteral("df[%1] = _vm_to_type(df[%1], %2, %1)").arg(lit(text(StepParam::COLUMN_NAME)),
                                                                              lit(text(StepParam::COLUMN_TYPE)))
               << QStringLiteral("return df");
        return c;
    case StepType::HANDLE_MISSING: {
        // The trimmed lower-case form is used just for the choice of apply below. The code gets
        // the text as stored, since _vm_fill_missing trims and lowers it by itself.
        const QString tech = text(StepParam::HANDLE_MISSING_TECHNIQUE).trimmed().toLower();
        const QVariant custom = p.value(StepParam::HANDLE_MISSING_CUSTOM_VALUE);
        QString custom_lit = QStringLiteral("None");
        // A value that has no Python literal is written as its text. _vm_fill_value then reads
        // that text by the column's type, so "5" can still fill a number column.
        try {
            custom_lit = python_literal(custom);
        } catch (const VMRError &) {
            custom_lit = lit(custom.toString());
        }
        c.body << QStringLiteral("return _vm_fill_missing(df, %1, %2, %3)")
                      .arg(lit(text(StepParam::HANDLE_MISSING_TECHNIQUE)), lit_list(list_of(p.value(StepParam::COLUMN_LIST))),
                           custom_lit);
        // Averages, extremes and interpolation read the whole column.
        c.apply = tech == QLatin1String("polynomial") ? Apply::LOCAL
                  : (tech == QLatin1String("delete") || tech == QLatin1String("custom")) ? Apply::ROWS
                                                                                           : Apply::WHOLE;
        return c;
    }
    case StepType::CATEGORICAL_MAP: {
        const QString col = text(StepParam::COLUMN_NAME);
        // Codes are numbered over the categories of the whole column; counted within partitions,
        // one text could get two codes. A missing value gets -1. With no suffix the new column has
        // the old one's name and replaces it.
        c.body << QStringLiteral("df = df.copy()")
               << QStringLiteral("df[%1] = df[%2].astype(\"category\").cat.codes")
                      .arg(lit(col + text(StepParam::COLUMN_SUFFIX)), lit(col))
               << QStringLiteral("return df");
        c.apply = Apply::WHOLE;
        return c;
    }
    // Which columns appear depends on all values of the column, so partitions handled apart could
    // end up with different columns. _vm_one_hot raises if a new name is already taken.
    case StepType::ONE_HOT:
        c.body << QStringLiteral("return _vm_one_hot(df, %1, %2)").arg(lit(text(StepParam::COLUMN_NAME)),
                                                                      lit(text(StepParam::COLUMN_PREFIX)));
        c.apply = Apply::WHOLE;
        return c;
    case StepType::SPLIT_COLUMN: {
        bool ok = true;
        // toInt() clears ok for something that is no whole number. Both that and a missing setting
        // give -1, and _vm_split takes any count of 0 or less as no limit.
        const int splits = p.contains(StepParam::NUMBER_OF_SPLITS) ? p.value(StepParam::NUMBER_OF_SPLITS).toInt(&ok) : -1;
        c.body << QStringLiteral("return _vm_split(df, %1, %2, %3)")
                      .arg(lit(text(StepParam::COLUMN_NAME)), lit(text(StepParam::SPLIT_USING)),
                           QString::number(ok ? splits : -1));
        // The number of new columns depends on every row.
        c.apply = Apply::WHOLE;
        return c;
    }
    case StepType::UPDATE_VALUES: {
        // Both values must have a Python literal; unlike the filling of gaps there is no falling
        // back to text, so a value without one refuses the step. An old value of None is meant
        // too: _vm_update then replaces the missing values.
        QString old_lit, new_lit;
        try {
            old_lit = python_literal(p.value(StepParam::OLD_VALUE));
            new_lit = python_literal(p.value(StepParam::NEW_VALUE));
        } catch (const VMRError &e) {
            refuse(c, e.message());
        }
        c.body << QStringLiteral("df = df.copy()")
               << QStringLiteral("df[%1] = _vm_update(df[%1], %2, %3)").arg(lit(text(StepParam::COLUMN_NAME)), old_lit, new_lit)
               << QStringLiteral("return df");
        return c;
    }
    case StepType::GROUP_BY: {
        // A key named twice is kept once, because reset_index() cannot put two columns of the same
        // name into the result.
        QStringList keys = list_of(p.value(StepParam::COLUMN_LIST));
        keys.removeDuplicates();
        const StepTableEntries aggs = step_table_entries(p.value(StepParam::GROUP_BY_AGG_DICT));
        if (keys.isEmpty() || aggs.isEmpty()) {
            refuse(c, keys.isEmpty() ? QStringLiteral("Please select one or more columns to group by")
                                     : QStringLiteral("Please select one or more columns to summarise"));
        }
        // Each entry reads "name: (column, function)", for example "units_sum": ("units", "sum").
        // The entries are handed to agg() as an unpacked dictionary, so output names with spaces
        // work, which keyword syntax would not allow.
        QStringList named;
        for (const auto &[name, out] : group_outputs(keys, aggs))
            named << QStringLiteral("%1: (%2, %3)").arg(lit(name), lit(out.first), lit(out.second));
        // Groups in key order, rows with a missing key left out.
        c.body << QStringLiteral("groups = df.groupby(%1, sort=True, dropna=True)").arg(lit_list(keys))
               << QStringLiteral("return groups.agg(**{%1}).reset_index()").arg(named.join(QStringLiteral(", ")));
        c.apply = Apply::WHOLE;
        return c;
    }
    case StepType::TIME_SAMPLE:
        c.body << QStringLiteral("return _vm_time_sample(df, %1, %2, %3, %4)")
                      .arg(lit(text(StepParam::TIME_SAMPLE_DATE_COL)), lit(text(StepParam::TIME_SAMPLE_SUMMARY_COL)),
                           lit(text(StepParam::TIME_SAMPLE_AGG_METHOD)), lit(text(StepParam::TIME_SAMPLE_FREQUENCY)));
        c.apply = Apply::WHOLE;
        return c;
    case StepType::JOIN: {
        // The step number makes the key unique when a worksheet has several joins.
        c.conn_key = QStringLiteral("join_%1").arg(number);
        c.apply = Apply::WHOLE;
        // On failure the connection just tried is the last one described in unavailable, so the
        // message names the right source. The list is empty when the step had no connection at
        // all.
        if (!add_connection(conns, c.conn_key, p.value(StepParam::CONN_CONF), resolve))
            refuse(c, QStringLiteral("the joined worksheet's data source (") +
                          (conns.unavailable.isEmpty() ? QStringLiteral("none") : conns.unavailable.last()) +
                          QStringLiteral(") cannot be read by the generated code"));
        // The other side is read with xd, the in-memory module, and not with the engine's loader:
        // a WHOLE step gets its left side gathered, and both sides of the merge have to be of the
        // same kind.
        c.body << QStringLiteral("right = _vm_read(_vm_conn(%1), xd)").arg(lit(c.conn_key))
               << QStringLiteral("return _vm_join(df, right, %1, %2, %3, %4, %5)")
                      .arg(lit(text(StepParam::LEFT_KEY_COLUMN_NAME)), lit(text(StepParam::RIGHT_KEY_COLUMN_NAME)),
                           lit(text(StepParam::JOIN_TECHNIQUE)), lit(text(StepParam::JOIN_SUFFIX_FOR_OVERLAP)),
                           p.value(StepParam::JOIN_SUMMARY_COLUMN, false).toBool() ? QStringLiteral("True")
                                                                                   : QStringLiteral("False"));
        return c;
    }
    case StepType::RUN_SQL: {
        // SQLite is filled from a pandas frame, so every other engine hands over a local copy and
        // takes the result back.
        c.apply = Apply::LOCAL;
        QString query;
        try {
            query = step_code_text(s);
        } catch (const VMRError &e) {
            refuse(c, e.message());
        }
        // Queries without a table name of their own are run against "df", the name the frame has
        // in the other code steps.
        QString table = text(StepParam::TABLE_NAME);
        if (table.isEmpty())
            table = QStringLiteral("df");
        // The frame as a table of an in-memory database, as pandas writes it.
        c.body << QStringLiteral("return _vm_sql_step(df, %1, %2)").arg(lit(table), lit(query));
        return c;
    }
    case StepType::RUN_CODE:
    case StepType::RUN_SNIPPET: {
        c.apply = Apply::LOCAL;
        QString code;
        try {
            code = step_code_text(s);
            // A snippet step may carry its code or just point to a file. The file is read when the
            // code is generated, so later changes to the snippet do not reach an export made
            // before.
            if (s.step_type == StepType::RUN_SNIPPET && code.isEmpty()) {
                const QString path = text(StepParam::SNIPPET_PATH);
                QFile f(resolve ? resolve(resolve_snippet_path(path)) : resolve_snippet_path(path));
                if (!f.open(QIODevice::ReadOnly))
                    throw IOError(QStringLiteral("Could not read the snippet %1").arg(path));
                code = QString::fromUtf8(f.readAll());
            }
        } catch (const VMRError &e) {
            refuse(c, e.message());
        }
        QString fn;
        QString params;
        if (s.step_type == StepType::RUN_SNIPPET) {
            // The function to call is the one the snippet metadata names as its last. For plain
            // code steps the name is found by Step::get_method_name_in_code instead.
            const SnippetMeta meta = SnippetHelper::get_snippet_meta(QString(), code);
            fn = meta.last_func_name;
            try {
                params = DataPrepC::get_snippet_params_assigner(s, meta, 0, false, true);
            } catch (const VMRError &e) {
                refuse(c, e.message());
            }
        } else {
            fn = Step::get_method_name_in_code(code);
        }
        // Checked while generating: without a function name the alias line below would have
        // nothing on its right side.
        if (fn.isEmpty())
            refuse(c, QStringLiteral("the code defines no function to call: define a function that takes df and returns a "
                                     "data frame"));
        // Must run before the code is copied into top, since it takes the lines out of code
        // itself.
        c.futures = take_future_imports(code);
        c.top = QStringLiteral("# The code of step %1, unchanged.\n").arg(number) + code;
        // The alias line is appended next. Without a line end here it would be joined to the last
        // line of the user's code.
        if (!c.top.endsWith(QLatin1Char('\n')))
            c.top += QLatin1Char('\n');
        // Binds the function to a name of its own right after its code. Two steps may both define
        // "transform"; the later definition replaces the earlier one in the module, but _vm_code_2
        // still points to the function of step 2.
        c.top += QStringLiteral("_vm_code_%1 = %2\n").arg(QString::number(number), fn);
        QStringList kwargs;
        // One argument per line, with empty lines dropped. The pieces are joined with a space and
        // no comma is added, so the commas between them have to be part of the text itself.
        for (const QString &line : params.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            kwargs << line.trimmed();
        QString call = QStringLiteral("_vm_code_%1(df").arg(number);
        if (!kwargs.isEmpty())
            call += QStringLiteral(", ") + kwargs.join(QLatin1Char(' '));
        call += QLatin1Char(')');
        // User code can return anything. The check stops the run at the step that is to blame,
        // with the function's name and the type it gave, before a later step trips over it.
        c.body << QStringLiteral("res = ") + call << QStringLiteral("if not isinstance(res, pd.DataFrame):")
               << IND + QStringLiteral("raise ValueError(\"The function %s returned %s, not a data frame\" % (%1, "
                                       "type(res).__name__))")
                            .arg(lit(fn))
               << QStringLiteral("return res");
        return c;
    }
    case StepType::NODE_PREDICT: {
        if (!models.folder_of)
            refuse(c, QStringLiteral("the model's folder is not known here"));
        ModelFiles files;
        try {
            files = models.folder_of(s);
        } catch (const VMRError &e) {
            refuse(c, e.message());
        }
        // The cleaned path is the key in models.names, so the same folder written in two ways, for
        // example with a trailing slash, is still one model.
        const QString dir = QDir::cleanPath(files.folder);
        QString name = models.names.value(dir);
        if (name.isEmpty()) {
            const QString base = export_folder_name(QFileInfo(dir).fileName());
            name = base;
            // Two different models can have folders of the same name. The first keeps it, and the
            // next ones become churn_2, churn_3 and so on.
            for (int k = 2; std::find(models.names.cbegin(), models.names.cend(), name) != models.names.cend(); ++k)
                name = base + QLatin1Char('_') + QString::number(k);
            models.names.insert(dir, name);
        }
        c.predicts = true;
        // The model reads pandas frames; Dask gathers its partitions for it.
        c.pandas_only = true;
        c.apply = Apply::WHOLE;
        const QString model_columns = lit_list(list_of(p.value(StepParam::MODEL_COLUMN_LIST)));
        // The checksum travels with the call, tying the step to the exact model file that was
        // known at export. A horizon of 0 is written when the step sets none.
        c.body << QStringLiteral("return _vm_apply_model(df, %1, %2, %3, %4, %5, %6)")
                      .arg(lit(name), lit(files.sha256), lit(text(StepParam::NEW_COLUMN_NAME)),
                           lit_list(list_of(p.value(StepParam::COLUMN_LIST))), model_columns,
                           QString::number(p.value(StepParam::MODEL_FORECAST_HORIZON, 0).toInt()));
        return c;
    }
    case StepType::PREDICT_API: {
        // The model service's token is the user's: it comes from the environment or the
        // credentials file, as the sources' secrets do.
        c.calls_api = true;
        c.pandas_only = true;
        c.apply = Apply::WHOLE;
        // The flag is needed twice: in the call's last argument, and in the StepCode so that
        // requirements() lists the lz4 package.
        const bool lz4 = c.lz4 = text(StepParam::COMPRESSION_ALGO).compare(QLatin1String("lz4"), Qt::CaseInsensitive) == 0;
        // The first argument names the secret. For step 4 it is "predict_4", so the token is
        // looked for in VELMORA_PREDICT_4_TOKEN. The batch size is at least 1, because Python's
        // range() refuses a step of 0.
        c.body << QStringLiteral("return _vm_predict_api(df, %1, %2, %3, %4, %5, %6, %7)")
                      .arg(lit(QStringLiteral("predict_") + QString::number(number)), lit(text(StepParam::PREDICT_API_URL)),
                           lit_list(list_of(p.value(StepParam::COLUMN_LIST))),
                           lit_list(list_of(p.value(StepParam::MODEL_COLUMN_LIST))), lit(text(StepParam::NEW_COLUMN_NAME)),
                           QString::number(std::max<qlonglong>(1, p.value(StepParam::PREDICT_API_BATCH_SIZE, 10000).toLongLong())),
                           lz4 ? QStringLiteral("True") : QStringLiteral("False"));
        return c;
    }
    case StepType::NODE_HANDLE_MISSING_INFER:
        refuse(c, QStringLiteral("no engine of this Cloud Worker runs it"));
    }
    // Reached by a step type that has no case above. Every case ends in a return or a refusal, so
    // nothing falls through to here by accident.
    refuse(c, QStringLiteral("it is a kind of step this Cloud Worker does not know"));
}

QString function_text(const StepCode &c)
{
    // The comment line comes from the step's title and has its line breaks removed by comment().
    // The body must have at least one line, or Python would reject the function; steps with
    // nothing to run are therefore skipped by the callers.
    QString out = comment(QStringLiteral("Step %1: %2").arg(QString::number(c.number), c.title)) + QLatin1Char('\n');
    out += QStringLiteral("def step_%1(df):\n").arg(c.number);
    for (const QString &line : c.body)
        out += IND + line + QLatin1Char('\n');
    return out;
}

// A Dask step whose result's types its partitions' values decide, left to be settled later.
bool settles_later(const StepCode &c, const Profile &prof)
{
    // The same choice as in apply_line, and the two must stay alike. If they differed, run() could
    // leave a column unsettled without a later line to settle it.
    const Apply apply = c.pandas_only && !prof.pandas_parts ? Apply::LOCAL : c.apply;
    return apply == Apply::ROWS && pandas_partitions(prof) && c.uses_fn && !c.made_column.isEmpty();
}

// Gives the one line that runs a step on the engine's frame. For step 2 it is df = step_2(df) on
// pandas, while a step over all rows on Dask becomes df = _vm_scatter(step_2(_vm_gather(df)), df).
// settle matters only for Dask steps that use catalogue functions.
QString apply_line(const StepCode &c, const Profile &prof, bool settle = true)
{
    const QString fn = QStringLiteral("step_%1").arg(c.number);
    // Steps that walk pandas values run on a pandas copy where frames or partitions are not pandas.
    const Apply apply = c.pandas_only && !prof.pandas_parts ? Apply::LOCAL : c.apply;
    switch (apply) {
    case Apply::ROWS:
        // The catalogue functions type their results by the values: the empty frame would
        // give every new column as decimals, and partitions' values type a result apart
        // (numbers in one, texts in another), so it is settled before the next step reads it.
        if (pandas_partitions(prof) && c.uses_fn)
            return (settle ? QStringLiteral("df = _vm_settled(_vm_each_partition(df, %1))")
                           : QStringLiteral("df = _vm_each_partition(df, %1)"))
                .arg(fn);
        // Dask needs the result's columns and types before it computes anything. They are found by
        // running the step on _meta, the frame's empty model, so a row-wise step must also work on
        // a frame without rows.
        if (prof.distributed)
            return QStringLiteral("df = df.map_partitions(%1, meta=%1(df._meta))").arg(fn);
        return QStringLiteral("df = %1(df)").arg(fn);
    case Apply::WHOLE:
        // The frame from before the step is passed as the second argument, so that the result is
        // split into as many partitions as there were.
        if (prof.distributed)
            return QStringLiteral("df = _vm_scatter(%1(_vm_gather(df)), df)").arg(fn);
        return QStringLiteral("df = %1(df)").arg(fn);
    case Apply::LOCAL:
        // The engine's frame is a pandas frame already, so no copy is made on the way in or out.
        if (prof.pandas_frames)
            return QStringLiteral("df = %1(df)").arg(fn);
        return QStringLiteral("df = _vm_from_local(%1(_vm_to_local(df)), df)").arg(fn);
    }
    return {};
}


// Writes the functions in which the engines differ. They come after the prelude although its
// functions call them, which works because Python looks up a global name when the call runs, not
// when the caller is defined.
QString engine_helpers(const Profile &prof, bool uses_fn)
{
    QString out;
    if (pandas_partitions(prof))
        out += python_helper(QStringLiteral("dask_frames.py"));
    else
        out += QStringLiteral("\n\ndef _vm_read_csv(module, conn):\n"
                              "    if module is pd:\n"
                              "        return _vm_read_pandas_csv(conn)\n"
                              "    return module.read_csv(conn[\"path\"], **_vm_csv_options(conn, False))\n");
    // A column typed apart by the partitions' values comes only from the catalogue functions.
    const QString gather = pandas_partitions(prof) ? QStringLiteral("_vm_joined(dask.compute(*df.to_delayed()), %1)")
                                                         .arg(uses_fn ? QStringLiteral("_vm_cells_typed") : QStringLiteral("None"))
                                                   : prof.gather;
    out += QStringLiteral("\n\ndef _vm_to_local(df):\n    return %1\n").arg(prof.to_local);
    out += QStringLiteral("\n\ndef _vm_from_local(pdf, like):\n    return %1\n").arg(prof.from_local);
    // For the engines that are not distributed no gather or scatter is defined, as apply_line
    // never names them there.
    if (prof.distributed) {
        out += QStringLiteral("\n\ndef _vm_gather(df):\n    return %1\n").arg(gather);
        out += QStringLiteral("\n\ndef _vm_scatter(pdf, like):\n    return %1\n").arg(prof.scatter);
    }
    return out;
}

// ---------------------------------------------------------------- assembly

struct Sheet {
    // Holds the steps after the load, those with nothing to run included, so that the output can
    // still mention them in a comment.
    QList<StepCode> steps;
    Connections conns;
    bool has_source = false;
    // True only when the generated code writes the export itself. Otherwise export_desc names the
    // target if there is one, and main_text tells the reader about it.
    bool has_export = false;
    QString export_desc; // an export the code does not write
    // Empty unless the worksheet built a model to its end. model_code and main() leave out
    // everything about the model when it is empty.
    QString model_dir;
    QString model_target;
    bool needs_scipy = false;
    bool uses_fn = false;
    bool predicts = false;
    bool calls_api = false;
    bool lz4 = false;
    QMap<QString, QString> models; // worker folder -> folder name beside the code
    QStringList futures; // the future imports of the users' code
};

// Collects everything the output files need, in one pass over the steps. The source is handled
// first and its failure ends the export; the steps follow in order, and the export target and the
// model come last.
Sheet translate(const CodeGenInput &in)
{
    Sheet sh;
    const StepList &steps = in.steps;
    const bool loads = !steps.isEmpty() && is_load_step(steps.first().step_type);
    if (loads)
        sh.has_source = add_connection(sh.conns, QStringLiteral("source"), steps.first().step_params.value(StepParam::CONN_CONF),
                                       in.resolve_path);
    if (!sh.has_source)
        throw ValueError(QStringLiteral("The data source of %1 cannot be read by the generated code%2")
                             .arg(in.worksheet_name, sh.conns.unavailable.isEmpty()
                                                         ? QString()
                                                         : QStringLiteral(": ") + sh.conns.unavailable.first()));
    Models models{in.model_folder, {}};
    // Starts after the load step, so that the numbers in the generated code equal the positions in
    // the worksheet: the load is step 0 and the first change of the data is step_1.
    for (qsizetype i = loads ? 1 : 0; i < steps.size(); ++i) {
        StepCode c = translate_step(steps[i], int(i), sh.conns, in.resolve_path, models);
        if (steps[i].step_type == StepType::HANDLE_MISSING &&
            steps[i].step_params.value(StepParam::HANDLE_MISSING_TECHNIQUE).toString().trimmed().toLower() ==
                QLatin1String("polynomial"))
            sh.needs_scipy = true;
        // The flags are gathered over all steps, since the helper code they call for is written
        // once at the top, however many steps need it.
        sh.uses_fn = sh.uses_fn || c.uses_fn;
        sh.predicts = sh.predicts || c.predicts;
        sh.calls_api = sh.calls_api || c.calls_api;
        sh.lz4 = sh.lz4 || c.lz4;
        sh.futures << c.futures;
        sh.steps << c;
    }
    sh.models = models.names;
    // Two steps may both import annotations from the future; one line in the module covers both.
    sh.futures.removeDuplicates();
    if (in.export_step) {
        // Files, S3 keys and tables are written as the application writes them; other exports
        // are named, not written.
        const QVariant conf = in.export_step->step_params.value(StepParam::CONN_CONF);
        const ConnConfPtr cc = conf.isValid() && !conf.isNull() ? ConnConfFactory::create_or_get(conf) : nullptr;
        const auto rc = std::dynamic_pointer_cast<RelationalConnConf>(cc);
        // A database without a target table is no place to write to. add_connection would accept
        // it because of its query, so it has to be sorted out before the call.
        if (cc && (!rc || !rc->target_table_name.isEmpty()))
            sh.has_export = add_connection(sh.conns, QStringLiteral("export"), conf, in.resolve_path);
        if (cc && !sh.has_export)
            sh.export_desc = cc->friendly_long_desc();
    }
    if (in.build_model_step) {
        const QVariantMap conf = in.build_model_step->step_params.value(StepParam::MODEL_CONF).toMap();
        const QString state = conf.value(QStringLiteral("state")).toString();
        // A model still being built, or one whose build failed, has no finished file to reload, so
        // its folder is left out.
        if (state == QLatin1String("COMPLETED")) {
            sh.model_dir = conf.value(QStringLiteral("model_dir")).toString();
            sh.model_target = conf.value(QStringLiteral("target")).toString();
        }
    }
    return sh;
}

QString connections_code(const Sheet &sh, const CodeGenInput &in, bool notebook, const QString &credentials_path)
{
    QString out;
    // Read by _vm_setting and cloud_credentials when VELMORA_CREDENTIALS_FILE is not set. The path
    // is empty when no credentials file is made, and both then use just the environment.
    out += QStringLiteral("\n_VM_CREDENTIALS_FILE = %1\n").arg(lit(credentials_path));
    // A module finds the folder from its own location, one level above the package. A notebook has
    // no __file__, so its paths are relative to the folder it is run in.
    if (!sh.models.isEmpty())
        out += notebook ? QStringLiteral("_VM_MODELS_DIR = \"models\"\n")
                        : QStringLiteral("_VM_MODELS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "
                                         "\"models\")\n");
    if (in.save_conn_in_files) {
        // generate_code writes the connections to this very path under the engine's folder. The
        // worksheet name is already an identifier at this point, so the two agree.
        const QString rel = QStringLiteral("connections/") + in.worksheet_name + QStringLiteral(".json");
        if (notebook)
            out += QStringLiteral("_VM_CONNECTIONS_FILE = %1\n").arg(lit(rel));
        else
            out += QStringLiteral("_VM_CONNECTIONS_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "
                                  "os.pardir, %1)\n")
                       .arg(lit(rel));
        // The file is opened on each call, so a changed connection takes effect without new code
        // being generated.
        out += QStringLiteral("\n\ndef _vm_conn(key):\n"
                              "    # The data connections are kept in their own file.\n"
                              "    with open(_VM_CONNECTIONS_FILE, encoding=\"utf-8\") as f:\n"
                              "        return json.load(f)[key]\n");
    } else {
        out += QStringLiteral("_VM_CONNECTIONS = {\n");
        // Written as a Python dictionary whose values are all texts, which is why the Python side
        // converts the port with int(). The secrets are not among these fields.
        for (auto it = sh.conns.entries.begin(); it != sh.conns.entries.end(); ++it) {
            const QJsonObject o = it.value().toObject();
            QStringList fields;
            for (auto f = o.begin(); f != o.end(); ++f)
                fields << lit(f.key()) + QStringLiteral(": ") + lit(f.value().toString());
            out += IND + lit(it.key()) + QStringLiteral(": {") + fields.join(QStringLiteral(", ")) + QStringLiteral("},\n");
        }
        out += QStringLiteral("}\n\n\ndef _vm_conn(key):\n    return _VM_CONNECTIONS[key]\n");
    }
    return out;
}

// The step that applies a model copied beside the generated code, through the worker's own
// prediction code (models/velmora_prediction.py).
// A model service's predictions, asked as the step engine asks them: rows in batches as JSON
// {"columns", "data"}, the token as a bearer token, LZ4 blocks when the step compresses.
const char *const PREDICT_API_HELPERS = R"PY(

def _vm_api_value(v):
    if v is None or v is pd.NA or v is pd.NaT:
        return None
    if isinstance(v, (bool, np.bool_)):
        return bool(v)
    if isinstance(v, (int, np.integer)):
        return int(v)
    if isinstance(v, (float, np.floating)):
        return None if not np.isfinite(v) else float(v)
    if isinstance(v, pd.Timestamp):
        return v.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (v.microsecond // 1000)
    return str(v)


def _vm_answer_text(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, (int, float)):
        return str(int(v)) if float(v).is_integer() and abs(v) < 1e16 else repr(float(v))
    return v if isinstance(v, str) else ""


def _vm_answers(values, index):
    present = [v for v in values if v is not None]
    is_num = [isinstance(v, (int, float)) and not isinstance(v, bool) for v in present]
    if present and all(isinstance(v, bool) for v in present):
        return pd.Series(values, index=index, dtype="boolean" if len(present) < len(values) else bool)
    if not present:
        return pd.Series([None] * len(values), index=index, dtype="boolean")
    if all(is_num):
        if all(float(v).is_integer() for v in present):
            if len(present) == len(values):
                return pd.Series([int(v) for v in values], index=index, dtype="int64")
        return pd.Series([np.nan if v is None else float(v) for v in values], index=index, dtype="float64")
    return pd.Series([None if v is None else _vm_answer_text(v) for v in values], index=index, dtype=object)


def _vm_predict_api(df, key, url, columns, names, new_column_name, batch, lz4):
    import urllib.request
    token = _vm_setting({"name": key}, "token")
    if not token:
        raise ValueError("The model service's token is not set: give it in VELMORA_%s_TOKEN or in the credentials file"
                         % key.upper())
    if len(names) != len(columns):
        names = columns
    answers = []
    for start in range(0, len(df), batch):
        part = df.iloc[start:start + batch]
        rows = [[_vm_api_value(v) for v in row] for row in part[columns].itertuples(index=False, name=None)]
        body = json.dumps({"columns": names, "data": rows}, separators=(",", ":")).encode("utf-8")
        headers = {"Content-Type": "application/json", "Authorization": "Bearer " + token}
        if lz4:
            import lz4.block
            body = lz4.block.compress(body, store_size=True)
            headers["Content-Encoding"] = "lz4"
        request = urllib.request.Request(url, data=body, headers=headers, method="POST")
        with urllib.request.urlopen(request, timeout=120) as reply:
            got = json.loads(reply.read() or b"{}").get("predictions", [])
        if len(got) != len(part):
            raise ValueError("The model service answered %d predictions for %d rows" % (len(got), len(part)))
        answers.extend(got)
    out = df.copy()
    out[new_column_name or "prediction"] = _vm_answers(answers, df.index)
    return out
)PY";

// Loads the copied prediction module by its path, so it needs no place on Python's search path.
// Column names are made unique in their order before the frame is cut down, as a model may list
// one twice. Outside a forecast only the new column is taken from the result, so the other columns
// of the frame stay as they were.
const char *const PREDICT_HELPERS = R"PY(

def _vm_apply_model(df, folder, model_sha256, new_column_name, columns, model_columns, horizon):
    """Applies a model saved beside this code (its folder in models/) as the worksheet's step did."""
    import importlib.util
    spec = importlib.util.spec_from_file_location("velmora_prediction",
                                                  os.path.join(_VM_MODELS_DIR, "velmora_prediction.py"))
    prediction = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(prediction)
    model_dir = os.path.join(_VM_MODELS_DIR, folder)
    with open(os.path.join(model_dir, "model_conf.json"), encoding="utf-8") as f:
        conf_text = f.read()
    conf = json.loads(conf_text)
    if not new_column_name.strip():
        new_column_name = "prediction"
    time_series = (conf.get("problem_type") or "").upper() == "TIME_SERIES"
    if not columns and not time_series:
        columns = conf.get("features_list") or list(df.columns)
    # The model file is loaded only when its bytes are the ones the Cloud Worker checked.
    args = dict(model_path=os.path.join(model_dir, "model.pkl"), conf_json=conf_text, new_column_name=new_column_name,
                column_list_json=json.dumps(columns), model_column_list_json=json.dumps(model_columns), horizon=horizon,
                model_sha256=model_sha256)
    if time_series:
        # A forecast adds rows: the whole frame goes and comes back.
        return prediction.predict(df, **args)
    got = prediction.predict(df[list(dict.fromkeys(columns))], **args)
    out = df.copy()
    out[new_column_name] = got[new_column_name].values
    return out
)PY";

// The prelude with the instructions its reading of SQLite's programs knows: the engine's own list.
QString prelude()
{
    QString ops;
    // Tracks the width of the current line, counting the four spaces of indentation. An item that
    // would pass 116 characters starts a new line, which keeps the long set readable in the
    // export.
    int line = 4;
    for (const std::string_view op : sql_known_instructions()) {
        const QString item = QStringLiteral("\"%1\", ").arg(QLatin1String(op.data(), qsizetype(op.size())));
        if (line + item.size() > 116) {
            ops += QStringLiteral("\n    ");
            line = 4;
        }
        ops += item;
        line += int(item.size());
    }
    // Takes off the comma and the space after the last item.
    ops.chop(2);
    // The marker in the prelude is replaced by a Python set. The names come from the engine's own
    // SQL step, so the generated reading of a query knows the same instructions as the worker
    // does.
    return QString::fromUtf8(PRELUDE).replace(QLatin1String("@VM_KNOWN_OPS@"), QLatin1Char('{') + ops + QLatin1Char('}'));
}

// Builds the top of the module: imports, the prelude, the read and write helpers, the optional
// helpers the steps ask for, and the engine's own functions. The order matters for what runs at
// import, such as the binding of xd, and not for the functions, which find each other when called.
QString header_code(const Sheet &sh, const Profile &prof)
{
    QString out = QStringLiteral("import json\nimport os\nimport sqlite3\n\n") + prof.imports + prelude() +
                  python_helper(QStringLiteral("read_write.py"));
    if (sh.uses_fn)
        out += QStringLiteral("\n\n# Truth values as pandas' nullable boolean even without a gap (partitions type them alike).\n"
                              "_VM_NULLABLE_TRUTH = %1\n").arg(pandas_partitions(prof) ? QStringLiteral("True") : QStringLiteral("False")) +
               QString::fromUtf8(codefns::SOURCE);
    // Each optional part is added only when a step needs it, so an export without predictions does
    // not carry their code.
    if (sh.predicts)
        out += QString::fromUtf8(PREDICT_HELPERS);
    if (sh.calls_api)
        out += QString::fromUtf8(PREDICT_API_HELPERS);
    return out + engine_helpers(prof, sh.uses_fn);
}

// The loader name is passed to _vm_read as a module and not as a text: _vm_read compares it with
// pd to decide whether a frame read through pandas still has to be handed to the engine.
QString load_code(const Profile &prof)
{
    // Each column is typed from the rows the code reads, not from the file the code was made on.
    return QStringLiteral("\n\ndef load():\n    \"\"\"The worksheet's data as its source holds it.\"\"\"\n"
                          "    return _vm_read(_vm_conn(\"source\"), ") +
           prof.loader + QStringLiteral(")\n");
}

QString export_code(const Sheet &sh, const Profile &prof)
{
    // Callers test has_export as well before they write the call, so a module without an export
    // has neither the function nor a use of it.
    if (!sh.has_export)
        return {};
    // Dask writes a file partition by partition, never holding the frame.
    const QString write = pandas_partitions(prof)
                              ? QStringLiteral("    _vm_export(df, _vm_conn(\"export\"), %1)\n")
                                    .arg(sh.uses_fn ? QStringLiteral("_vm_cells_typed") : QStringLiteral("None"))
                              : QStringLiteral("    _vm_write(_vm_to_local(df), _vm_conn(\"export\"))\n");
    return QStringLiteral("\n\ndef export(df):\n    \"\"\"Writes the prepared data where the worksheet last exported it.\"\"\"\n") +
           write;
}

QString model_code(const Sheet &sh)
{
    if (sh.model_dir.isEmpty())
        return {};
    // The model folder is the path held in the worksheet's model settings; unlike the models of
    // prediction steps this one is not copied beside the code. All columns but the target are
    // taken as features, in the order the frame has them.
    return QStringLiteral("\n\nMODEL_DIR = %1\nMODEL_TARGET = %2\n\n\n"
                          "def predict(df):\n"
                          "    \"\"\"Reloads the model the worksheet built and adds its predictions.\"\"\"\n"
                          "    import pickle\n"
                          "    with open(os.path.join(MODEL_DIR, \"model.pkl\"), \"rb\") as f:\n"
                          "        model = pickle.load(f)\n"
                          "    local = _vm_to_local(df)\n"
                          "    features = [c for c in local.columns if c != MODEL_TARGET]\n"
                          "    out = local.copy()\n"
                          "    out[\"prediction\"] = model.predict(local[features])\n"
                          "    return out\n")
        .arg(lit(sh.model_dir), lit(sh.model_target));
}

// What main() does, in the words its docstring and the module's use.
QString main_text(const Sheet &sh)
{
    // Starts in lower case because the module's docstring uses it in the middle of a sentence;
    // library_module capitalises the first letter for the docstring of main().
    QString out = sh.has_export ? QStringLiteral("main() runs it and writes it where the worksheet last exported it")
                                : QStringLiteral("main() runs it and writes nothing");
    if (!sh.model_dir.isEmpty())
        out += QStringLiteral(", then prints the first predictions of the worksheet's model when its file is there");
    if (!sh.has_export && !sh.export_desc.isEmpty())
        out += QStringLiteral(" (the worksheet's export, ") + sh.export_desc +
               QStringLiteral(", is written by Velmora AI, not by this code)");
    else if (!sh.has_export)
        out += QStringLiteral(" (the worksheet names no export)");
    return out + QLatin1Char('.');
}

// Assembles the importable module from top to bottom: docstring, future imports, helpers,
// connections, load(), one function per step, then run(), the optional export() and predict(), and
// main(). Importing it runs the users' module-level code and defines the rest; the data is read
// when run() or main() is called.
QByteArray library_module(const Sheet &sh, const CodeGenInput &in, const Profile &prof, const QString &credentials_path)
{
    const QString does = main_text(sh);
    QString out = docstring(QStringLiteral("The prepared data of worksheet %1 (%2), generated by Velmora AI.\n\n"
                                           "run() gives the prepared frame; %3\n")
                                .arg(in.worksheet_name, prof.title, does)) +
                  QLatin1Char('\n');
    // Python accepts future imports only after the docstring and before any other statement, so
    // they come ahead of the helper imports.
    if (!sh.futures.isEmpty())
        out += sh.futures.join(QLatin1Char('\n')) + QLatin1Char('\n');
    out += header_code(sh, prof);
    out += connections_code(sh, in, false, credentials_path);
    out += load_code(prof);
    // First pass: the definitions. The user's code stands directly in front of its step, which
    // together with the alias at its end keeps equal names in different steps apart.
    for (const StepCode &c : sh.steps) {
        if (c.no_op)
            continue;
        out += QStringLiteral("\n\n");
        if (!c.top.isEmpty())
            out += c.top + QStringLiteral("\n\n");
        out += function_text(c);
    }
    // Second pass: the body of run(). It uses the same list as the first pass, so every function
    // called here has been defined above.
    out += QStringLiteral("\n\ndef run():\n    \"\"\"The worksheet's prepared frame.\"\"\"\n    df = load()\n");
    // Formulas whose results the partitions' values type are settled together, in one pass
    // over the file, before a step that reads one of them or may drop rows (each pass computes
    // the steps before it again, since the frame is not held).
    QSet<QString> unsettled;
    const QString settle_line = IND + QStringLiteral("df = _vm_settled(df)\n");
    for (const StepCode &c : sh.steps) {
        if (c.no_op) {
            out += IND + comment(QStringLiteral("Step %1: %2 (nothing to run)").arg(QString::number(c.number), c.title)) +
                   QLatin1Char('\n');
            continue;
        }
        // Three cases call for settling first: a step that is no formula and may read or drop
        // anything, a formula that reads an open column, and a formula that overwrites one.
        const bool reads_unsettled = c.made_column.isEmpty() ||
                                     std::any_of(c.read_columns.cbegin(), c.read_columns.cend(),
                                                 [&](const QString &col) { return unsettled.contains(col); }) ||
                                     unsettled.contains(c.made_column);
        if (!unsettled.isEmpty() && reads_unsettled) {
            out += settle_line;
            unsettled.clear();
        }
        const bool later = settles_later(c, prof);
        // A step that is to settle later is written without _vm_settled around it; its column is
        // noted so that the shared line follows in time.
        out += IND + apply_line(c, prof, !later) + QLatin1Char('\n');
        if (later)
            unsettled.insert(c.made_column);
    }
    // The frame run() returns has all its types settled, also when the last step was such a
    // formula.
    if (!unsettled.isEmpty())
        out += settle_line;
    out += QStringLiteral("    return df\n");
    out += export_code(sh, prof);
    out += model_code(sh);
    // main() uses the same sentence as the module's docstring, so the two descriptions cannot
    // drift apart.
    out += QStringLiteral("\n\ndef main():\n    ") + docstring(does.left(1).toUpper() + does.mid(1)) +
           QStringLiteral("\n    df = run()\n");
    if (sh.has_export)
        out += QStringLiteral("    export(df)\n");
    if (!sh.model_dir.isEmpty())
        out += QStringLiteral("    if os.path.exists(os.path.join(MODEL_DIR, \"model.pkl\")):\n"
                              "        print(predict(df).head())\n");
    // main() returns the frame for callers that import the module, and the last lines run it when
    // the file is started as a script. The workflow's tasks call main() too.
    out += QStringLiteral("    return df\n\n\nif __name__ == \"__main__\":\n    main()\n");
    return out.toUtf8();
}

QJsonObject code_cell(const QString &source)
{
    // nbformat keeps a cell's source as its lines, each with its line end.
    QJsonArray lines;
    // A text that ends with a line break leaves an empty last part, which is dropped. "a" and "b"
    // on two lines, with or without a final break, become two entries, the first with its line end
    // and the second without.
    QStringList parts = source.split(QLatin1Char('\n'));
    if (!parts.isEmpty() && parts.last().isEmpty())
        parts.removeLast();
    for (qsizetype i = 0; i < parts.size(); ++i)
        lines.append(i + 1 < parts.size() ? parts[i] + QLatin1Char('\n') : parts[i]);
    // The notebook format asks for outputs and execution_count in every code cell, even in one
    // that has never run; hence the empty list and the null.
    return QJsonObject{{QStringLiteral("cell_type"), QStringLiteral("code")},
                       {QStringLiteral("execution_count"), QJsonValue::Null},
                       {QStringLiteral("metadata"), QJsonObject()},
                       {QStringLiteral("outputs"), QJsonArray()},
                       {QStringLiteral("source"), lines}};
}

// Has no outputs or execution_count, which the format allows in code cells only. The whole text is
// given as a single entry.
QJsonObject markdown_cell(const QString &text)
{
    return QJsonObject{{QStringLiteral("cell_type"), QStringLiteral("markdown")},
                       {QStringLiteral("metadata"), QJsonObject()},
                       {QStringLiteral("source"), QJsonArray{text}}};
}

// Builds the notebook from the same pieces as the module, with the calls placed in the cells: the
// second code cell loads df, each step cell defines its function and applies it at once, and the
// last cells export, predict and show the frame. The cells depend on the ones above them, so they
// have to run in order.
QByteArray notebook(const Sheet &sh, const CodeGenInput &in, const Profile &prof, const QString &credentials_path)
{
    QJsonArray cells;
    cells.append(markdown_cell(QStringLiteral("# Worksheet %1 (%2)\n\nThe worksheet's steps, one cell each, generated by Velmora AI.")
                                   .arg(in.worksheet_name, prof.title)));
    // Trimmed because the pieces begin with blank lines that separate them in a module; in a cell
    // they would show as empty space at the top.
    cells.append(code_cell(header_code(sh, prof).trimmed() + QLatin1Char('\n')));
    cells.append(code_cell((connections_code(sh, in, true, credentials_path) + load_code(prof)).trimmed() +
                           QStringLiteral("\n\n\ndf = load()\n")));
    for (const StepCode &c : sh.steps) {
        // A step with nothing to run still gets a cell, so the numbering in the notebook has no
        // gaps to wonder about.
        if (c.no_op) {
            cells.append(code_cell(comment(QStringLiteral("Step %1: %2 (nothing to run)").arg(QString::number(c.number), c.title)) +
                                   QLatin1Char('\n')));
            continue;
        }
        // A cell is compiled on its own: its future imports come first in it.
        QString src = c.futures.isEmpty() ? QString() : c.futures.join(QLatin1Char('\n')) + QLatin1Char('\n');
        if (!c.top.isEmpty())
            src += c.top + QStringLiteral("\n\n");
        // apply_line is called with its default, so a Dask column is settled in the cell that
        // makes it. A module can put this off, but a cell cannot know what the next one reads.
        src += function_text(c) + QStringLiteral("\n\n") + apply_line(c, prof) + QLatin1Char('\n');
        cells.append(code_cell(src));
    }
    if (sh.has_export)
        cells.append(code_cell(export_code(sh, prof).trimmed() + QStringLiteral("\n\n\nexport(df)\n")));
    if (!sh.model_dir.isEmpty())
        cells.append(code_cell(model_code(sh).trimmed() + QStringLiteral("\n\n\npredict(df).head()\n")));
    cells.append(code_cell(QStringLiteral("df.head()\n")));
    // The wrapper notebook programs expect: the cells, a Python 3 kernel and the format's version
    // numbers.
    const QJsonObject nb{
        {QStringLiteral("cells"), cells},
        {QStringLiteral("metadata"),
         QJsonObject{{QStringLiteral("kernelspec"), QJsonObject{{QStringLiteral("display_name"), QStringLiteral("Python 3")},
                                                                {QStringLiteral("language"), QStringLiteral("python")},
                                                                {QStringLiteral("name"), QStringLiteral("python3")}}},
                     {QStringLiteral("language_info"), QJsonObject{{QStringLiteral("name"), QStringLiteral("python")}}}}},
        {QStringLiteral("nbformat"), 4},
        {QStringLiteral("nbformat_minor"), 4}};
    return QJsonDocument(nb).toJson(QJsonDocument::Indented);
}

// The flow with every name replaced by its task; throws for text that is not a flow of names.
QString flow_code(const QString &flow, QStringList &names)
{
    // Walks the flow one sign at a time and copies only what it knows: spaces, commas, brackets,
    // >> and names. "[a, b] >> c" becomes [tasks["a"], tasks["b"]] >> tasks["c"]. The result is
    // pasted into Python as code, so anything else must stop the walk.
    QString out;
    int depth = 0;
    qsizetype i = 0;
    while (i < flow.size()) {
        const QChar c = flow[i];
        if (c == QLatin1Char(' ') || c == QLatin1Char(',')) {
            out += c;
            ++i;
        } else if (c == QLatin1Char('[')) {
            ++depth;
            out += c;
            ++i;
        } else if (c == QLatin1Char(']')) {
            // A closing bracket without an opening one ends the walk. The depth is then -1, which
            // the check after the loop turns into the error.
            if (--depth < 0)
                break;
            out += c;
            ++i;
        } else if (c == QLatin1Char('>') && i + 1 < flow.size() && flow[i + 1] == QLatin1Char('>')) {
            out += QStringLiteral(">>");
            i += 2;
        } else if (c.isLetterOrNumber() || c == QLatin1Char('_')) {
            qsizetype j = i;
            // The test before it lets letters of any script in, while this loop takes ASCII only.
            // A name that begins with another letter gives j == i and ends the walk, so the
            // function cannot loop forever on it.
            while (j < flow.size() && flow[j].unicode() < 128 && (flow[j].isLetterOrNumber() || flow[j] == QLatin1Char('_')))
                ++j;
            if (j == i)
                break;
            const QString name = flow.mid(i, j - i);
            // Names are gathered in the order they first appear, and over several lines when the
            // caller passes the same list again.
            if (!names.contains(name))
                names << name;
            out += QStringLiteral("tasks[%1]").arg(lit(name));
            i = j;
        } else {
            break;
        }
    }
    // i stops short of the end when a sign was not accepted, and depth is above 0 when a bracket
    // was left open. Either way the text is refused as a whole.
    if (i < flow.size() || depth != 0)
        throw ValueError(QStringLiteral("The dependency flow is not a flow of worksheet names"));
    return out.trimmed();
}

QByteArray workflow(const CodeGenInput &in, const Profile &prof, const QString &package)
{
    // names collects the worksheets of all lines, while flows holds just the lines that join
    // something. A line with a single name adds a task without adding an order.
    QStringList names;
    QStringList flows;
    for (const QString &line : in.dag_flow.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QString code = flow_code(line.trimmed(), names);
        if (code.contains(QLatin1String(">>")))
            flows << code;
    }
    // The worksheet being exported gets a task even when the flow does not mention it, for
    // instance when there is no flow at all.
    if (!names.contains(in.worksheet_name))
        names << in.worksheet_name;
    // Without a schedule the start is the moment of the export, so two exports of the same
    // worksheet differ in this line.
    const double start = in.schedule_start_ts.value_or(double(QDateTime::currentSecsSinceEpoch()));
    // An empty interval is written as Python's None without quotes, which means the workflow runs
    // only when it is started by hand.
    const QString interval = in.schedule_interval.isEmpty() ? QStringLiteral("None") : lit(in.schedule_interval);
    QString out = docstring(QStringLiteral("Workflow %1 (%2), generated by Velmora AI: one task per worksheet, run in the\n"
                                           "order of their joins; each task runs its worksheet's module of the package %1.\n")
                                .arg(package, prof.title)) +
                  QStringLiteral("\nimport importlib\nimport os\nimport sys\nfrom datetime import datetime, timezone\n\n"
                                 "from airflow import DAG\nfrom airflow.operators.python import PythonOperator\n\n"
                                 "sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))\n\n"
                                 "PACKAGE = %1\nWORKSHEETS = %2\nSTART_DATE = datetime.fromtimestamp(%3, tz=timezone.utc)\n"
                                 "SCHEDULE_INTERVAL = %4\n\n\n"
                                 "def run_worksheet(name):\n"
                                 "    importlib.import_module(PACKAGE + \".\" + name).main()\n\n\n"
                                 "with DAG(dag_id=%5, start_date=START_DATE, schedule_interval=SCHEDULE_INTERVAL, "
                                 "catchup=False) as dag:\n"
                                 "    tasks = {name: PythonOperator(task_id=name, python_callable=run_worksheet, op_args=[name])\n"
                                 "             for name in WORKSHEETS}\n")
                      .arg(lit(package), lit_list(names), QString::number(start, 'f', 3), interval,
                           lit(package + QLatin1Char('_') + prof.folder));
    // The flow lines stand inside the with block, hence the indentation, and after the dictionary
    // of tasks that they look names up in.
    for (const QString &f : flows)
        out += IND + f + QLatin1Char('\n');
    return out.toUtf8();
}

QByteArray init_module(const QString &package, const QString &folder, const QString &this_module)
{
    QStringList modules;
    const QDir dir(folder);
    // Lists the modules already in the package folder, so worksheets exported there earlier stay
    // in the list. A folder that does not exist yet gives none.
    for (const QString &f : dir.entryList({QStringLiteral("*.py")}, QDir::Files, QDir::Name)) {
        // Cuts the three characters of ".py" from the file name.
        const QString m = f.chopped(3);
        if (m != QLatin1String("__init__"))
            modules << m;
    }
    // This worksheet's module is usually not on disk at its first export, since files are returned
    // and not written here, so it is added by hand. The sorting afterwards makes the text
    // independent of whether it was found or added.
    if (!modules.contains(this_module))
        modules << this_module;
    modules.sort();
    return (docstring(QStringLiteral("Package %1, generated by Velmora AI: one module per worksheet, whose run() gives\n"
                                     "the worksheet's prepared frame.\n")
                          .arg(package)) +
            QStringLiteral("\nimport importlib\n\nMODULES = %1\n\n\n"
                           "def run(name):\n    return importlib.import_module(__name__ + \".\" + name).run()\n")
                .arg(lit_list(modules)))
        .toUtf8();
}

QByteArray requirements(const Sheet &sh, const Profile &prof)
{
    QStringList reqs = prof.requirements;
    // The kinds are searched for in the JSON text of all connections, with their quotes, so that
    // the source, the joins and the export are covered by one look each.
    const QString all = QString::fromUtf8(QJsonDocument(sh.conns.entries).toJson());
    if (all.contains(QLatin1String("\"excel\"")))
        reqs << QStringLiteral("openpyxl");
    // The Spark profile brings pyarrow already; the test avoids a second line for it.
    if (all.contains(QLatin1String("\"parquet\"")) && !reqs.contains(QStringLiteral("pyarrow")))
        reqs << QStringLiteral("pyarrow");
    // Interpolation with method="polynomial" is done by scipy, which pandas does not install by
    // itself.
    if (sh.needs_scipy)
        reqs << QStringLiteral("scipy");
    if (all.contains(QLatin1String("\"s3\"")))
        reqs << QStringLiteral("boto3");
    if (all.contains(QLatin1String("\"sql\"")))
        reqs << QStringLiteral("SQLAlchemy");
    if (all.contains(QLatin1String("postgresql+psycopg2")))
        reqs << QStringLiteral("psycopg2");
    if (all.contains(QLatin1String("mysql+pymysql")))
        reqs << QStringLiteral("PyMySQL");
    if (sh.predicts)
        reqs << QStringLiteral("scikit-learn") << QStringLiteral("joblib") << QStringLiteral("statsmodels");
    if (sh.lz4)
        reqs << QStringLiteral("lz4");
    return (reqs.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
}

// Python's compile() of a module, or of each code cell of a notebook.
void check_compiles(const GeneratedFile &f)
{
    // Turns Python's syntax error into the export's own error and names the file, and for a
    // notebook the cell. Compiling checks the grammar only; it does not run the code or look for
    // missing modules.
    const auto compile = [&](const QString &code, const QString &where) {
        try {
            PythonRuntime::instance().compile_source(code, f.path);
        } catch (const CodeError &e) {
            throw ValueError(QStringLiteral("The generated file %1 does not compile: %2%3").arg(f.path, where, e.message()));
        }
    };
    // Other files, such as the connections, the credentials and the requirements, are no Python
    // and are passed over.
    if (f.path.endsWith(QLatin1String(".py"))) {
        compile(QString::fromUtf8(f.bytes), QString());
    } else if (f.path.endsWith(QLatin1String(".ipynb"))) {
        // Reads the notebook back from its bytes, so what is compiled is what will be written,
        // line joining included.
        const QJsonArray cells = QJsonDocument::fromJson(f.bytes).object().value(QStringLiteral("cells")).toArray();
        for (qsizetype i = 0; i < cells.size(); ++i) {
            // Cells are counted from 1 over all of them. As the first is the markdown title, a
            // fault in the first code cell is reported as cell 2.
            const QJsonObject cell = cells[i].toObject();
            if (cell.value(QStringLiteral("cell_type")).toString() != QLatin1String("code"))
                continue;
            QString source;
            for (const QJsonValue &line : cell.value(QStringLiteral("source")).toArray())
                source += line.toString();
            compile(source, QStringLiteral("cell %1: ").arg(i + 1));
        }
    }
}

} // namespace

// Keeps letters, digits, underscore, dot and hyphen and replaces the rest. The dots in front are
// removed after the replacement: "../Q1 report" first becomes ".._Q1_report" and then
// "_Q1_report", a plain name inside the export folder. A name of nothing but dots becomes
// "export".
QString export_folder_name(const QString &export_name)
{
    static const QRegularExpression unsafe(QStringLiteral("[^A-Za-z0-9_.-]"));
    QString out = export_name.trimmed();
    out.replace(unsafe, QStringLiteral("_"));
    while (out.startsWith(QLatin1Char('.')))
        out.remove(0, 1);
    return out.isEmpty() ? QStringLiteral("export") : out;
}

// The way in from outside. Everything is translated before the first file is put together, and the
// files are returned only after the Python among them has compiled. Errors leave as exceptions, so
// a caller gets the complete set or none.
QList<GeneratedFile> generate_code(const CodeGenInput &given)
{
    // The worksheet's name names a module, a file and a task: an identifier everywhere.
    CodeGenInput in = given;
    // Done before anything else reads the name, because the module, the connections file and the
    // workflow's task must all use the same one.
    in.worksheet_name = identifier(given.worksheet_name, QStringLiteral("worksheet"));
    const QString &ws = in.worksheet_name;
    const Profile prof = profile_for(in.engine);
    const Sheet sh = translate(in);
    const QString folder = QDir(in.export_folder).filePath(prof.folder);
    // The name goes through both functions, as a folder may hold dots and hyphens but a Python
    // package may not: "Q1-report.v2" gives the package Q1_report_v2.
    const QString package = identifier(export_folder_name(in.export_name), QStringLiteral("export"));
    QList<GeneratedFile> files;

    QString credentials_path;
    // Any one of the three is enough to make a credentials file, even if the others are empty.
    const bool credentials = !in.credentials.value(QStringLiteral("refresh_token")).toString().isEmpty() ||
                             !in.credentials.value(QStringLiteral("email")).toString().isEmpty() ||
                             !in.credentials.value(QStringLiteral("host_url")).toString().isEmpty();
    // Secrets are kept in this file at the top of the export folder, beside the engine's folder
    // and not in it. The code gets just the path, and exports for several engines in one folder
    // share the file.
    if (credentials || !in.source_secrets.isEmpty()) {
        credentials_path = QDir(in.export_folder).filePath(QStringLiteral("credentials.json"));
        QJsonObject o;
        // All three keys are written, with an empty text for those not given.
        for (const char *k : {"host_url", "email", "refresh_token"})
            o.insert(QLatin1String(k), in.credentials.value(QLatin1String(k)).toString());
        // Filed under "source" because that is the name of the source's connection, and
        // _vm_setting looks it up as connections, then name, then field.
        if (!in.source_secrets.isEmpty())
            o.insert(QStringLiteral("connections"),
                     QJsonObject{{QStringLiteral("source"), QJsonObject::fromVariantMap(in.source_secrets)}});
        files << GeneratedFile{credentials_path, QJsonDocument(o).toJson(), true, false};
    }
    // The connections file is named by the code that reads it; only code opens in the notebook pages.
    if (in.save_conn_in_files)
        files << GeneratedFile{QDir(folder).filePath(QStringLiteral("connections/") + ws + QStringLiteral(".json")),
                               QJsonDocument(sh.conns.entries).toJson(), false, false};

    // The models the prediction steps apply, copied beside the code with every file of their
    // folder, and the worker's prediction code that applies them.
    if (!sh.models.isEmpty())
        files << GeneratedFile{QDir(folder).filePath(QStringLiteral("models/velmora_prediction.py")),
                               QByteArray(pybuild::SOURCE).trimmed() + '\n', false, false};
    for (auto it = sh.models.cbegin(); it != sh.models.cend(); ++it) {
        const QDir src(it.key());
        const QDir dest(QDir(folder).filePath(QStringLiteral("models/") + it.value()));
        // Hidden files have to be asked for, since QDir leaves them out by default, and a model
        // folder is to be copied with all its files.
        QDirIterator found(it.key(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (found.hasNext()) {
            const QString path = found.next();
            QFile f(path);
            if (!f.open(QIODevice::ReadOnly))
                throw IOError(QStringLiteral("Could not read the model file %1: %2").arg(path, f.errorString()));
            // The relative path keeps the folder's inner structure in the copy. The bytes are held
            // in memory until the caller writes them.
            files << GeneratedFile{dest.filePath(src.relativeFilePath(path)), f.readAll(), false, false, true};
        }
    }
    // A workflow needs the package as well, because its tasks import the worksheet modules from
    // it. Asking for AIRFLOW alone therefore also gives the library files.
    const bool lib = in.template_list.contains(QStringLiteral("PYTHON_LIB")) || in.template_list.contains(QStringLiteral("AIRFLOW"));
    // The notebook is named as the user named the export, as its folder is; the worksheets of a
    // flow share that folder, so each of theirs also carries its worksheet's name.
    QStringList flow_names;
    // Only the names are wanted here. An export without a workflow goes on even if its flow text
    // is bad; the names read before the fault are still counted.
    try {
        for (const QString &line : in.dag_flow.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            flow_code(line.trimmed(), flow_names);
    } catch (const ValueError &) {
        // Refused with its reason where the workflow is made.
    }
    // The worksheet's own name does not make the flow a shared one.
    flow_names.removeAll(ws);
    const bool several = !flow_names.isEmpty();
    // With the export named "Q1" and the worksheet "sales", the notebook is Q1.ipynb when it
    // stands alone and Q1_sales.ipynb when the flow names others too. Without an export name it is
    // sales.ipynb.
    const QString notebook_name = in.export_name.trimmed().isEmpty() ? ws
                                  : several ? export_folder_name(in.export_name) + QLatin1Char('_') + ws
                                            : export_folder_name(in.export_name);
    if (in.template_list.contains(QStringLiteral("JUPYTER")))
        files << GeneratedFile{.path = QDir(folder).filePath(notebook_name + QStringLiteral(".ipynb")),
                               .bytes = notebook(sh, in, prof, credentials_path),
                               .view_of = QStringLiteral("JUPYTER")};
    if (lib) {
        const QString pkg_dir = QDir(folder).filePath(package);
        // The library's module is what its user reads; the package's other files serve it.
        files << GeneratedFile{.path = QDir(pkg_dir).filePath(ws + QStringLiteral(".py")),
                               .bytes = library_module(sh, in, prof, credentials_path),
                               .view_of = QStringLiteral("PYTHON_LIB")};
        // The folder is read while this file is made, so the module list reflects what is on disk
        // at that moment plus this worksheet.
        files << GeneratedFile{QDir(pkg_dir).filePath(QStringLiteral("__init__.py")), init_module(package, pkg_dir, ws)};
        files << GeneratedFile{QDir(folder).filePath(QStringLiteral("requirements.txt")), requirements(sh, prof)};
    }
    if (in.template_list.contains(QStringLiteral("AIRFLOW")))
        files << GeneratedFile{.path = QDir(folder).filePath(package + QStringLiteral("_workflow.py")),
                               .bytes = workflow(in, prof, package),
                               .view_of = QStringLiteral("AIRFLOW")};
    // Files such as the credentials may be in the list even when no known template was asked for,
    // so an empty list alone would not show the mistake.
    if (files.isEmpty() || (!lib && !in.template_list.contains(QStringLiteral("JUPYTER"))))
        throw ValueError(QStringLiteral("The code request names no known template (JUPYTER, PYTHON_LIB, AIRFLOW)"));
    // Copied files are not checked, as they are the model's own and were not generated here. One
    // file that does not compile ends the whole export.
    for (const GeneratedFile &f : files)
        if (!f.copied)
            check_compiles(f);
    return files;
}

} // namespace velmora::worker
