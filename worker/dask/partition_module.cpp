// velmora_partition: the core engine inside Dask's own processes. Each call takes one pandas
// partition, runs a step of the step engine on it through the frame's pandas form and gives
// the partition after it; Parquet row groups are read by our own reader (Debian's pandas has
// no Parquet engine).

#include "core/base/vmr_error.h"
#include "core/data/code/python_frames.h"
#include "core/data/io/file_reader.h"
#include "core/data/io/parquet.h"
#include "core/data/pool_threads.h"
#include "core/data/step.h"
#include "core/data/steps/step_executor.h"
#include "core/data/worksheet_manager.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace py = pybind11;
using namespace velmoracore;

namespace {

// A text column of few distinct values with one str per distinct value (the frame's pandas
// form makes one per cell): the cluster holds, spills and shuffles every str it is given, and
// a column of 50 keys then costs a str per row. Columns with many distinct values (judged on
// their first rows) keep the str per cell.
py::object shared_text_column(const Column &c)
{
    const std::int64_t n = c.size();
    const std::int64_t probe = std::min<std::int64_t>(n, 4096);
    std::unordered_set<std::string_view> seen;
    for (std::int64_t r = 0; r < probe; ++r)
        if (!c.is_na(r))
            seen.insert(c.str(r));
    if (std::int64_t(seen.size()) * 4 > probe)
        return py::none();
    // numpy.empty fills an object array with None: the missing cells.
    py::array arr = py::module_::import("numpy").attr("empty")(n, "object");
    auto **cells = static_cast<PyObject **>(arr.mutable_data());
    std::unordered_map<std::string_view, PyObject *> made;
    made.reserve(seen.size() * 2);
    bool failed = false;
    for (std::int64_t r = 0; r < n && !failed; ++r) {
        if (c.is_na(r))
            continue;
        const std::string_view s = c.str(r);
        auto [it, fresh] = made.try_emplace(s, nullptr);
        if (fresh) {
            it->second = PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "replace");
            if (!it->second) {
                made.erase(it);
                failed = true;
                break;
            }
        }
        Py_INCREF(it->second);
        Py_XDECREF(cells[r]);
        cells[r] = it->second;
    }
    for (auto &kv : made)
        Py_DECREF(kv.second);
    if (failed)
        throw py::error_already_set();
    return arr;
}

// The bytes of the distinct objects of a 1-D object array (its pointers not counted), or None
// when more than a quarter of its cells are distinct objects (then a sample's estimate is as
// good). Dask's own estimate takes every cell for an object of its own, so a column whose cells
// share a few strs counted many times its size and was spilled long before memory was short.
py::object object_bytes(const py::array &arr)
{
    if (arr.ndim() != 1 || arr.dtype().kind() != 'O')
        return py::none();
    const std::int64_t n = arr.shape(0);
    const py::ssize_t stride = arr.strides(0);
    const char *base = static_cast<const char *>(arr.data());
    const std::size_t limit = std::size_t(std::max<std::int64_t>(1024, n / 4));
    std::unordered_set<PyObject *> seen;
    for (std::int64_t i = 0; i < n; ++i) {
        seen.insert(*reinterpret_cast<PyObject *const *>(base + i * stride));
        if (seen.size() > limit)
            return py::none();
    }
    const py::object getsizeof = py::module_::import("sys").attr("getsizeof");
    std::int64_t total = 0;
    for (PyObject *o : seen)
        if (o)
            total += getsizeof(py::handle(o)).cast<std::int64_t>();
    return py::int_(total);
}

py::object to_pandas(const DataFrame &df)
{
    PyObject *o = frame_to_pandas_object(df);
    if (!o)
        throw py::error_already_set();
    py::object pdf = py::reinterpret_steal<py::object>(o);
    // A truth column is pandas' nullable boolean in every partition, with a gap or without: a
    // shuffle joining a bool piece with a boolean one makes an object column, read back as text.
    for (int i = 0; i < df.num_cols(); ++i)
        if (df.column(i).dtype() == DType::BOOL && !df.column(i).has_validity())
            pdf.attr("isetitem")(i, pdf.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)]
                                        .attr("astype")("boolean"));
    if (df.num_rows() < 64)
        return pdf;
    for (int i = 0; i < df.num_cols(); ++i) {
        if (df.column(i).dtype() != DType::OBJECT)
            continue;
        py::object shared = shared_text_column(df.column(i));
        if (!shared.is_none())
            pdf.attr("isetitem")(i, shared);
    }
    return pdf;
}

DataFrame to_frame(const py::object &pdf)
{
    return pandas_object_to_frame(pdf.ptr());
}

// Tests: every partition with rows a step runs on waits this long and leaves a mark first,
// so that a test can end a process while a step runs (the empty frames that describe a
// step's result do not wait).
void test_pause(const DataFrame &df)
{
    if (df.num_rows() == 0)
        return;
    const char *ms = std::getenv("VELMORA_DASK_TEST_PARTITION_MS");
    if (!ms || !*ms)
        return;
    if (const char *mark = std::getenv("VELMORA_DASK_TEST_MARK_DIR"); mark && *mark) {
        const std::string path = std::string(mark) + "/started-" + std::to_string(getpid());
        if (FILE *f = std::fopen(path.c_str(), "w"))
            std::fclose(f);
    }
    py::gil_scoped_release nogil;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(ms)));
}

// A joined worksheet's data, read once per process for all the partitions joined to it.
DataFrame join_frame(const Step &step)
{
    static std::mutex mutex;
    static std::map<QByteArray, DataFrame> frames;
    const QVariant conf = step.step_params.value(StepParam::CONN_CONF);
    if (!conf.isValid() || conf.isNull())
        throw ValueError(QStringLiteral("The join step does not say where the joined worksheet's data comes from"));
    const QByteArray key = steps_to_json({step});
    std::lock_guard<std::mutex> lock(mutex);
    if (auto it = frames.find(key); it != frames.end())
        return it->second;
    const ConnConfPtr cc = ConnConfFactory::create_or_get(conf);
    if (!cc)
        throw ValueError(QStringLiteral("The joined worksheet's data source is not known"));
    WorksheetManager other;
    const OPResult loaded = other.load(cc);
    if (!loaded.success)
        throw IOError(loaded.msg.value_or(QStringLiteral("The joined worksheet's data could not be read")));
    if (frames.size() > 4)
        frames.clear();
    frames[key] = other.ws.df;
    return other.ws.df;
}

py::object apply_step_py(const py::object &pdf, const std::string &step_json, std::int64_t first_row)
{
    const StepList steps = steps_from_json(QByteArray::fromStdString(step_json));
    if (steps.size() != 1)
        throw ValueError(QStringLiteral("One step is wanted"));
    const DataFrame in = to_frame(pdf);
    test_pause(in);
    DataFrame out;
    const auto told = std::make_shared<StepRunOutput>();
    {
        py::gil_scoped_release nogil;
        StepContext ctx;
        ctx.load_join_frame = join_frame;
        ctx.first_row = first_row;
        ctx.run_output = told;
        out = apply_step(in, steps.first(), ctx);
    }
    py::object result = to_pandas(out);
    // What the step told of this partition's rows, for the engine to gather beside its result.
    if (!told->warnings.isEmpty()) {
        py::list said;
        for (const QString &w : told->warnings)
            said.append(w.toStdString());
        result.attr("attrs")["velmora_told"] = said;
    }
    return result;
}

// The groups' frame and what their read changed, [(column, missing date-times, rounded
// decimals)]: the load adds up its partitions' and tells each column once.
py::tuple read_groups(const std::string &path, std::int64_t first, std::int64_t count)
{
    DataFrame df;
    ParquetReadInfo info;
    {
        py::gil_scoped_release nogil;
        df = read_parquet_row_groups(QString::fromStdString(path), first, count, &info);
    }
    py::list changes;
    for (const ParquetColumnChange &c : info.changes)
        changes.append(py::make_tuple(c.column.toStdString(), c.missing_date_times, c.rounded_decimals));
    return py::make_tuple(to_pandas(df), changes);
}

py::tuple parquet_info(const std::string &path)
{
    ParquetReadInfo info;
    DataFrame head;
    {
        py::gil_scoped_release nogil;
        head = read_parquet(QString::fromStdString(path), 0, &info);
    }
    return py::make_tuple(info.total_rows, info.row_groups, to_pandas(head));
}

// Benchmarks: a file read and a step list run by the core engine in this process, no frame
// crossing to pandas; the rows and columns of the result.
py::tuple run_file_steps(const std::string &path, const std::string &steps_json)
{
    const StepList steps = steps_from_json(QByteArray::fromStdString(steps_json));
    DataFrame df;
    {
        py::gil_scoped_release nogil;
        df = read_data_file(QString::fromStdString(path));
        for (const Step &s : steps)
            df = apply_step(df, s);
    }
    return py::make_tuple(df.num_rows(), df.num_cols());
}

} // namespace

PYBIND11_MODULE(velmora_partition, m)
{
    attach_running_interpreter();
    // The pool's threads made now, as the worker's and the application's are: a thread the
    // system refuses mid-step (a process limit) would end the cluster's process from inside TBB.
    start_pool_threads();
    // The engine's errors reach Dask as Python errors carrying the message for the user.
    static py::exception<VMRError> step_error(m, "StepError", PyExc_ValueError);
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p)
                std::rethrow_exception(p);
        } catch (const VMRError &e) {
            PyErr_SetString(step_error.ptr(), e.message().toStdString().c_str());
        }
    });
    m.def("apply_step", &apply_step_py, py::arg("pdf"), py::arg("step_json"), py::arg("first_row") = 0,
          "The partition after one step (its dictionary form as JSON text); a refusal that names a row "
          "counts first_row rows before the partition.");
    m.def("object_bytes", &object_bytes, py::arg("values"),
          "Bytes of the distinct objects of a 1-D object array, or None when most cells are distinct.");
    m.def("read_row_groups", &read_groups, py::arg("path"), py::arg("first"), py::arg("count"),
          "(row groups first .. first + count - 1 of a Parquet file as a pandas frame, what the read changed "
          "as [(column, missing date-times, rounded decimals)]).");
    m.def("run_file_steps", &run_file_steps, py::arg("path"), py::arg("steps_json"),
          "(rows, columns) after the core engine reads the file and runs the steps (benchmarks).");
    m.def("parquet_info", &parquet_info, py::arg("path"),
          "(rows, row groups, an empty frame of the file's columns) of a Parquet file.");
}
