/*
 * Turns C++ calls on a worksheet session into calls on a Python session object, and the answers
 * and exceptions back into Qt values and C++ errors. The methods of DaskSession go through
 * with_python, which takes the interpreter lock, runs a lambda and hands a Python exception to
 * rethrow. The constructor gets the Python object from the module that engine() imports once per
 * process; loading, steps and queries then act on that object. Results are copied out of Python
 * inside the lambda, so callers need no lock. end_dask_engine shuts the shared module down and
 * belongs after the last session.
 */
#include "worker/dask/dask_session.h"

#include "core/base/vmr_error.h"
#include "core/data/code/python_frames.h"
#include "core/data/code/python_runtime.h"
#include "core/data/io/csv_reader.h"
#include "core/data/io/parquet.h"
#include "core/data/io/read_stop.h"

#include <pybind11/embed.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QThread>

#include <unistd.h>

namespace py = pybind11;

namespace velmora::worker {

using namespace velmoracore;

namespace {

// Goes through Python's str(), so a non-string works too. None gives an empty string, which a
// caller cannot tell from Python's "". Needs the interpreter lock, as do the other helpers that
// take a handle.
QString text(const py::handle &h)
{
    return h.is_none() ? QString() : QString::fromStdString(py::str(h).cast<std::string>());
}

QVariant to_variant(const py::handle &h)
{
    if (h.is_none())
        return {};
    // Must come before the integer test: Python's bool is a subclass of int, so True would
    // otherwise arrive as the number 1.
    if (py::isinstance<py::bool_>(h))
        return h.cast<bool>();
    if (py::isinstance<py::int_>(h))
        return QVariant::fromValue(h.cast<qint64>());
    if (py::isinstance<py::float_>(h))
        return h.cast<double>();
    if (py::isinstance<py::list>(h)) {
        QVariantList l;
        for (const py::handle &x : h)
            l << to_variant(x);
        return l;
    }
    // numpy scalars and everything else: numbers as numbers, else their text.
    if (py::hasattr(h, "item")) {
        py::object item = h.attr("item")();
        // Recurse only if item() gave another type. An object whose item() returns its own type
        // would recurse without end, so it falls through to its text instead.
        if (!py::isinstance(item, h.get_type()))
            return to_variant(item);
    }
    return text(h);
}

// Owns one reference that is never given back, so no destructor touches Python while the process
// exits. Null also tells end_dask_engine that no module was imported. Read and set it under the
// interpreter lock, apart from that function's check at exit.
PyObject *g_engine = nullptr;

// The engine module, imported once with its folder on the path.
py::object engine()
{
    PyObject *&mod = g_engine;
    if (!mod) {
        py::module_ sys = py::module_::import("sys");
        py::list path = sys.attr("path");
        const std::string dir = dask_module_dir().toStdString();
        bool present = false;
        for (const py::handle &p : path)
            present = present || text(p).toStdString() == dir;
        // Inserted at the front so that this folder is searched before the others, and only once
        // even if an earlier import failed after the insert.
        if (!present)
            path.insert(0, dir);
        // release() moves the reference into g_engine. If the import throws, g_engine stays null
        // and the next call tries again.
        mod = py::module_::import("velmora_dask_engine").release().ptr();
    }
    return py::reinterpret_borrow<py::object>(mod);
}

// A Python error as the error the user reads: the engine's and the core engine's messages as
// they stand, anything else with its kind.
[[noreturn]] void rethrow(py::error_already_set &e)
{
    // The choice goes by the exception's class name alone, so a renamed class, or a subclass under
    // its own name, falls to the general message at the end. Both texts are copied into QStrings
    // first, so the error thrown holds no Python object. The interpreter lock must be held here.
    const QString kind = text(e.type().attr("__name__"));
    const QString msg = text(e.value());
    if (kind == QLatin1String("Refused"))
        throw NotImplementedError(msg);
    if (kind == QLatin1String("ClusterLost"))
        throw SystemError(msg);
    if (kind == QLatin1String("TooLarge"))
        throw MemoryError(msg);
    if (kind == QLatin1String("Stopped"))
        throw ReadCancelled(msg);
    if (kind == QLatin1String("StepError"))
        throw ValueError(msg);
    // Python's str() of a KeyError keeps the quotes: KeyError("age") becomes "No column named
    // 'age'".
    if (kind == QLatin1String("KeyError"))
        throw KeyError(QStringLiteral("No column named %1").arg(msg));
    throw ValueError(QStringLiteral("The Dask engine failed: %1: %2").arg(kind, msg));
}

// Runs fn under the interpreter lock and returns its result. Only Python exceptions are
// translated; a C++ exception from fn passes through as it is. fn should return plain C++ values,
// because the lock is already released when the caller receives them.
template <class Fn>
auto with_python(Fn &&fn)
{
    PythonRuntime::instance();
    // Refused, not waited for, while code past its time limit holds the interpreter.
    PythonRuntime::throw_if_held();
    // Declared outside the try so that the lock is still held in the handler, where rethrow reads
    // the Python exception.
    py::gil_scoped_acquire gil;
    try {
        return fn();
    } catch (py::error_already_set &e) {
        rethrow(e);
    }
}

DataFrame to_frame(const py::object &pdf)
{
    return pandas_object_to_frame(pdf.ptr());
}

// Half of the physical memory in bytes. Both factors are widened to 64 bits before multiplying:
// 4194304 pages of 4096 bytes are 17179869184 bytes, which gives a budget of 8589934592.
qint64 default_budget()
{
    return qint64(::sysconf(_SC_PHYS_PAGES)) * qint64(::sysconf(_SC_PAGE_SIZE)) / 2;
}

} // namespace

QString dask_module_dir()
{
    // Installed beside the worker program, or in the build's out/python.
    const QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/python");
    // The engine's file itself is looked for, not just the folder, so an unrelated "python" folder
    // beside the program is not taken. The fallback path is returned without a check.
    if (QFileInfo::exists(beside + QStringLiteral("/velmora_dask_engine.py")))
        return QDir::cleanPath(beside);
    return QStringLiteral(VELMORA_PYTHON_MODULE_DIR);
}

void end_dask_engine()
{
    // Set once under the interpreter lock; at exit no request is left to set it.
    if (!g_engine)
        return;
    try {
        with_python([&] {
            engine().attr("shutdown")();
            return 0;
        });
    } catch (const VMRError &) {
        // The process ends anyway.
    }
}

// Decides from the step alone, without Python or a session, so it can be asked before anything is
// loaded. A step type not listed in the switch counts as one the engine runs, so a new type that
// needs the whole frame must be added here.
QString dask_refusal(const Step &step)
{
    bool whole_frame = false;
    switch (step.step_type) {
    case StepType::RUN_CODE:
    case StepType::RUN_SNIPPET:
    case StepType::RUN_SQL:
    case StepType::NODE_MODEL_BUILD:
    case StepType::NODE_PREDICT:
    case StepType::PREDICT_API:
    case StepType::NODE_HANDLE_MISSING_INFER:
        whole_frame = true;
        break;
    case StepType::RUN_FILTER:
    case StepType::RUN_FORMULA:
        // A filter or formula is refused only when it brings its own function definitions; a plain
        // one runs on the partitions. Both list forms of the parameter are tested, and either
        // being non-empty is enough.
        whole_frame = !step.step_params.value(StepParam::UDF_DEF_CODE_LIST).toList().isEmpty()
                      || !step.step_params.value(StepParam::UDF_DEF_CODE_LIST).toStringList().isEmpty();
        break;
    case StepType::HANDLE_MISSING:
        // Spaces and case are ignored, so " Polynomial " is refused too.
        whole_frame = step.step_params.value(StepParam::HANDLE_MISSING_TECHNIQUE).toString().trimmed().toLower()
                      == QLatin1String("polynomial");
        break;
    default:
        break;
    }
    if (!whole_frame)
        return {};
    return QStringLiteral("%1 runs on one machine, not on the engine DASK; choose the engine Auto or Pandas for this worksheet")
        .arg(step.get_friendly_name());
}

// Keeps pybind11 out of the header. The session object may be assigned, called or dropped only
// under the interpreter lock.
struct DaskSession::Impl {
    py::object session;
};

DaskSession::DaskSession(const DaskOptions &opts) : d(std::make_unique<Impl>())
{
    // Zero or a negative count means one process per core, and at least one.
    const int processes = opts.processes > 0 ? opts.processes : std::max(1, QThread::idealThreadCount());
    with_python([&] {
        // The arguments go by position, so their order must match make_session's parameters. If
        // the call throws, session is still null and the destructor does not run, so no Python
        // reference is left to drop.
        d->session = engine().attr("make_session")(opts.scheduler_address.toStdString(), processes,
                                                   std::string(VELMORA_SYSTEM_PYTHON), dask_module_dir().toStdString(),
                                                   opts.block_bytes, opts.tls_ca_file.toStdString(),
                                                   opts.tls_cert_file.toStdString(), opts.tls_key_file.toStdString(),
                                                   opts.gather_budget_bytes > 0 ? opts.gather_budget_bytes : default_budget());
        return 0;
    });
}

DaskSession::~DaskSession()
{
    try {
        with_python([&] {
            d->session.attr("close")(false);
            // Dropped here, under the lock; otherwise Impl's destructor would release the
            // reference later without it.
            d->session = py::object();
            return 0;
        });
    } catch (...) {
        // A cluster that cannot be closed is gone already.
        py::gil_scoped_acquire gil;
        // with_python may have thrown before it got the lock, so the handler takes it itself,
        // waiting if need be, and drops the reference. Nothing may leave a destructor as an
        // exception.
        d->session = py::object();
    }
}

QStringList DaskSession::load_file(const QString &path, const std::function<bool()> &should_stop)
{
    // Only the part after the last dot counts, in any case: "a.CSV" is read as CSV, while
    // "a.csv.gz" has the suffix "gz" and is refused.
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix != QLatin1String("csv") && suffix != QLatin1String("parquet"))
        throw NotImplementedError(QStringLiteral("The engine DASK reads CSV and Parquet files; %1 is neither")
                                      .arg(QFileInfo(path).fileName()));
    if (!QFileInfo(path).isFile())
        throw IOError(QStringLiteral("No file %1 on this Cloud Worker").arg(path));
    // A CSV file is read with the choices the core engine's reader makes for it.
    velmoracore::CsvFileChoices choices;
    if (suffix == QLatin1String("csv"))
        choices = velmoracore::csv_file_choices(path);
    // Looked at once more after the CSV choices are made, so that a stop asked for by then begins
    // no work on the cluster.
    if (should_stop && should_stop())
        throw ReadCancelled(QStringLiteral("The read of '%1' on the Dask engine was cancelled: nothing was read")
                                .arg(QFileInfo(path).fileName()));
    with_python([&] {
        py::dict opts;
        if (suffix == QLatin1String("csv")) {
            // No candidate in the header: one column, "" (a comma in a later line is part of its field).
            opts["sep"] = choices.delimiter ? std::string(1, choices.delimiter) : std::string();
            opts["encoding"] = choices.encoding.toStdString();
            opts["blank_lines"] = choices.blank_lines;
        }
        // Asked with the interpreter held, as the load waits on the cluster: a flag's read.
        py::object stopped = should_stop ? py::object(py::cpp_function([&should_stop] { return should_stop(); }))
                                         : py::object(py::none());
        d->session.attr("load")(suffix.toStdString(), path.toStdString(), opts, stopped);
        // A Parquet file's partitions tell what their reads changed; added up, as the core
        // engine's one read of the whole file tells it.
        std::vector<velmoracore::ParquetColumnChange> changes;
        for (const py::handle c : d->session.attr("read_changes"))
            changes.push_back({text(c[py::int_(0)]), c[py::int_(1)].cast<std::int64_t>(), c[py::int_(2)].cast<bool>()});
        // Appended, so warnings that came with the CSV choices stay ahead of these.
        choices.warnings << velmoracore::parquet_change_warnings(QFileInfo(path).fileName(), changes);
        return 0;
    });
    return choices.warnings;
}

DaskSession::StepTold DaskSession::run_step(const Step &step, const std::function<bool()> &should_stop)
{
    if (const QString no = dask_refusal(step); !no.isEmpty())
        throw NotImplementedError(no);
    // The flag is cleared on a copy; the caller's step keeps its own value.
    Step plain = step;
    plain.run_on_node = false;
    const std::string json = steps_to_json({plain}).toStdString();
    return with_python([&] {
        // The callable refers to the caller's should_stop rather than copying it, so the Python
        // side must not keep it beyond this call. An empty function is passed as None.
        py::object stopped = should_stop ? py::object(py::cpp_function([&should_stop] { return should_stop(); }))
                                         : py::object(py::none());
        const py::tuple t = d->session.attr("run_step")(json, stopped);
        const QString said = text(t[0]);
        // The flag beside the text says which field it fills: ("x", True) gives the warning "x"
        // and no note, ("x", False) the note "x" and no warning.
        return t[1].cast<bool>() ? StepTold{said, QString()} : StepTold{QString(), said};
    });
}

void DaskSession::reset()
{
    with_python([&] {
        d->session.attr("reset")();
        return 0;
    });
}

// Nothing is cached on this side: this and num_cols each ask for shape() again and take one part
// of it, so (1000, 12) gives 1000 here and 12 there.
std::int64_t DaskSession::num_rows()
{
    return with_python([&] { return d->session.attr("shape")().cast<py::tuple>()[0].cast<std::int64_t>(); });
}

int DaskSession::num_cols()
{
    return with_python([&] { return d->session.attr("shape")().cast<py::tuple>()[1].cast<int>(); });
}

int DaskSession::num_partitions()
{
    return with_python([&] { return d->session.attr("npartitions")().cast<int>(); });
}

DataFrame DaskSession::sample(const QString &technique, std::optional<std::int64_t> n)
{
    return with_python([&] {
        // No count is passed as None, which differs from a count of 0.
        py::object count = n ? py::object(py::int_(*n)) : py::object(py::none());
        return to_frame(d->session.attr("sample")(technique.toUpper().toStdString(), count));
    });
}

void DaskSession::for_each_partition(const std::function<void(const DataFrame &)> &fn)
{
    with_python([&] {
        // Must be a Python iterator, not merely something iterable such as a list, because
        // PyIter_Next is called on it directly.
        const py::object parts = d->session.attr("partitions")();
        for (;;) {
            // The pandas piece goes as soon as it is converted, before the next one comes.
            py::object piece = py::reinterpret_steal<py::object>(PyIter_Next(parts.ptr()));
            // Null means either the end or a failure; only the pending Python error tells them
            // apart. Without the check, a failed partition would look like a complete, shorter
            // frame.
            if (!piece) {
                if (PyErr_Occurred())
                    throw py::error_already_set();
                break;
            }
            DataFrame part = to_frame(piece);
            piece = py::object();
            // fn runs without the interpreter lock, so slow work in it does not block other Python
            // users, and it must take the lock itself to touch Python. The lock is taken back at
            // the end of each round, also when fn throws, before the part is destroyed and the
            // next piece is asked for.
            py::gil_scoped_release nogil;
            fn(part);
        }
        return 0;
    });
}

ColStats DaskSession::col_stats(const QString &column)
{
    return with_python([&] {
        // The fields are read by position: type, figures, histogram values, bin edges, boolean
        // flag, numeric flag. A change of order on the Python side must be made here too.
        py::tuple t = d->session.attr("col_stats")(column.toStdString());
        ColStats s;
        s.col_name = column;
        s.dtype = text(t[0]);
        for (const auto &kv : t[1].cast<py::dict>())
            s.stats.insert(text(kv.first), to_variant(kv.second));
        for (const py::handle &h : t[2])
            s.hist_values << h.cast<double>();
        for (const py::handle &h : t[3])
            s.bin_edges << h.cast<double>();
        s.is_boolean_field = t[4].cast<bool>();
        s.is_numeric_field = t[5].cast<bool>();
        return s;
    });
}

ProfileFigures DaskSession::profile(bool original, int top_values)
{
    return with_python([&] {
        // The two arguments are in the opposite order to this method's own parameters.
        const py::dict r = d->session.attr("profile")(top_values, original);
        ProfileFigures f;
        f.rows = r["rows"].cast<std::int64_t>();
        f.columns = r["columns"].cast<int>();
        f.missing_cells = r["missing_cells"].cast<std::int64_t>();
        f.duplicate_rows = r["duplicate_rows"].cast<std::int64_t>();
        f.memory_bytes = r["memory_bytes"].cast<std::int64_t>();
        for (const py::handle &h : r["column_figures"]) {
            // Borrowing does not check or convert the type, so each entry must already be a dict;
            // the pairs under "top" must likewise be tuples.
            const py::dict c = py::reinterpret_borrow<py::dict>(h);
            ProfileColumn p;
            p.name = text(c["name"]);
            p.dtype = text(c["dtype"]);
            p.count = c["count"].cast<std::int64_t>();
            p.missing = c["missing"].cast<std::int64_t>();
            p.distinct = c["distinct"].cast<std::int64_t>();
            for (const auto &kv : c["figures"].cast<py::dict>())
                p.figures.insert(text(kv.first), to_variant(kv.second));
            for (const py::handle &x : c["hist"])
                p.hist_values << x.cast<double>();
            for (const py::handle &x : c["edges"])
                p.bin_edges << x.cast<double>();
            for (const py::handle &x : c["top"]) {
                const py::tuple t = py::reinterpret_borrow<py::tuple>(x);
                p.top_values.append({text(t[0]), t[1].cast<std::int64_t>()});
            }
            p.numeric = c["numeric"].cast<bool>();
            p.text = c["text"].cast<bool>();
            p.datetime = c["datetime"].cast<bool>();
            f.column_figures << p;
        }
        for (const py::handle &h : r["numeric_columns"])
            f.numeric_columns << text(h);
        for (const py::handle &row : r["correlations"]) {
            QList<double> line;
            for (const py::handle &x : row)
                line << x.cast<double>();
            f.correlations << line;
        }
        return f;
    });
}

QStringList DaskSession::columns()
{
    return with_python([&] {
        QStringList out;
        for (const py::handle &h : d->session.attr("columns")())
            out << text(h);
        return out;
    });
}

QList<std::pair<QString, QString>> DaskSession::source_types()
{
    return with_python([&] {
        QList<std::pair<QString, QString>> out;
        for (const py::handle &h : d->session.attr("source_types")()) {
            const py::tuple t = py::reinterpret_borrow<py::tuple>(h);
            out.append({text(t[0]), text(t[1])});
        }
        return out;
    });
}

DataFrame DaskSession::gather(std::optional<std::int64_t> sample_rows, int seed)
{
    return with_python([&] {
        // Without sample_rows, None is passed for all rows; the seed is sent in either case.
        py::object n = sample_rows ? py::object(py::int_(*sample_rows)) : py::object(py::none());
        return to_frame(d->session.attr("gather")(n, seed));
    });
}

QString DaskSession::connection_note()
{
    return with_python([&] { return text(d->session.attr("connection_note")()); });
}

QString DaskSession::release()
{
    return with_python([&] {
        // Unlike the destructor, this asks close for a report. The Python object is kept, so the
        // destructor still calls close(false) on it later, and close must bear being called again.
        const py::object left = d->session.attr("close")(true);
        if (left.is_none())
            return QString();
        const py::tuple t = left.cast<py::tuple>();
        // For example, (0, 0, 0) reads "its Dask data were freed on the cluster; the cluster holds
        // no data", while (2, 5, 4096) tells of 2 keys still held and of 5 keys with 4096 bytes
        // belonging to other worksheets.
        const auto unfreed = t[0].cast<qint64>(), keys = t[1].cast<qint64>(), bytes = t[2].cast<qint64>();
        const QString held = keys == 0 ? QStringLiteral("the cluster holds no data")
                                       : QStringLiteral("the cluster holds %1 keys of other worksheets (%2 bytes)").arg(keys).arg(bytes);
        if (unfreed > 0)
            return QStringLiteral("its Dask data were let go but %1 of its keys were still held on the cluster; %2").arg(unfreed).arg(held);
        return QStringLiteral("its Dask data were freed on the cluster; %1").arg(held);
    });
}

QList<qint64> DaskSession::worker_pids()
{
    return with_python([&] {
        QList<qint64> out;
        for (const py::handle &h : d->session.attr("worker_pids")())
            out << h.cast<qint64>();
        return out;
    });
}

} // namespace velmora::worker
