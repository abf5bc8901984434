#include "core/data/code/python_runtime.h"
#include "core/data/code/python_frames.h"
#include "core/data/code/numpy_memory.h"

#include "core/data/code/python_helper.py.h"
#include "core/data/parallel_rows.h"

#include "core/base/thread_stops.h"

#include <pybind11/embed.h>

#include <QDateTime>
#include <QSet>

#include <tbb/parallel_for.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace py = pybind11;

namespace velmoracore {

namespace {

// The helper module's namespace; set once the interpreter runs, never freed (the interpreter
// lives as long as the process).
PyObject *g_helper = nullptr;

py::object helper(const char *name)
{
    return py::reinterpret_borrow<py::dict>(g_helper)[name];
}

QString to_qstring(const py::handle &h)
{
    if (h.is_none())
        return QString();
    return QString::fromStdString(py::str(h).cast<std::string>());
}

// Runs past their limit (or stopped) whose watch is waiting for the interpreter lock to raise
// the exception: a run whose watch has waited this long holds Python in a call that never
// gives it back, and every other run is refused until the watch gets the lock.
constexpr auto HOLD_GRACE = std::chrono::milliseconds(200);

struct HeldRun {
    QString origin;
    QDateTime started;
    bool stopped = false;
    std::chrono::steady_clock::time_point waiting_since;
};

std::mutex g_held_mutex;
std::unordered_map<const void *, HeldRun> g_waiting_watches;

QString &restart_advice()
{
    static QString advice = QStringLiteral("restart the application to free it");
    return advice;
}

std::optional<HeldRun> held_run()
{
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lk(g_held_mutex);
    const HeldRun *first = nullptr;
    for (const auto &[watch, run] : g_waiting_watches)
        if (now - run.waiting_since >= HOLD_GRACE && (!first || run.started < first->started))
            first = &run;
    if (!first)
        return std::nullopt;
    return *first;
}

QString held_text(const HeldRun &run)
{
    std::lock_guard<std::mutex> lk(g_held_mutex);
    return QStringLiteral("Python is still running code that %1 (%2, started %3): it cannot be stopped from inside; %4")
        .arg(run.stopped ? QStringLiteral("was stopped") : QStringLiteral("passed its time limit"),
             run.origin.isEmpty() ? QStringLiteral("a run of Python code") : run.origin,
             run.started.toString(QStringLiteral("HH:mm")), restart_advice());
}

[[noreturn]] void throw_held(const HeldRun &run)
{
    CodeError e(held_text(run), QString(), 0, QString());
    e.held = true;
    throw e;
}

// Watches a run from its own thread: on a stop request or past the time limit it raises an
// exception in the run's thread, again every quarter second until the run ends (code that
// catches everything still ends).
class RunWatch {
public:
    explicit RunWatch(const CodeRunOptions &opt) : m_opt(opt), m_started(QDateTime::currentDateTime())
    {
        if (m_opt.time_limit_s)
            m_deadline = std::chrono::steady_clock::now()
                + std::chrono::microseconds(std::int64_t(*m_opt.time_limit_s * 1e6));
        if (m_opt.stop_token || m_opt.time_limit_s)
            m_thread = std::thread([this] { watch(); });
    }
    ~RunWatch() { join(); }

    // With the interpreter lock held, on the run's thread.
    void arm()
    {
        m_tid = PyThread_get_thread_ident();
        m_armed = true;
    }
    void disarm()
    {
        if (m_armed) {
            m_armed = false;
            PyThreadState_SetAsyncExc(m_tid, nullptr);
        }
    }
    // Without the lock.
    void join()
    {
        {
            std::lock_guard<std::mutex> lk(m_mutex);
            m_ended = true;
        }
        m_cv.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    void watch()
    {
        std::unique_lock<std::mutex> lk(m_mutex);
        auto next_try = std::chrono::steady_clock::time_point::min();
        while (!m_ended) {
            m_cv.wait_for(lk, std::chrono::milliseconds(20));
            if (m_ended)
                break;
            const auto now = std::chrono::steady_clock::now();
            const bool stop = m_opt.stop_token && m_opt.stop_token();
            const bool late = m_deadline && now >= *m_deadline;
            // A run still waiting for the lock has not started: there is nothing to end yet.
            if ((!stop && !late) || now < next_try || !m_armed)
                continue;
            lk.unlock();
            {
                std::lock_guard<std::mutex> hk(g_held_mutex);
                g_waiting_watches[this] = HeldRun{m_opt.origin, m_started, stop && !late, now};
            }
            {
                const PyGILState_STATE g = PyGILState_Ensure();
                {
                    std::lock_guard<std::mutex> hk(g_held_mutex);
                    g_waiting_watches.erase(this);
                }
                if (m_armed) {
                    py::handle exc = helper(stop ? "VelmoraStop" : "VelmoraTimeLimit");
                    PyThreadState_SetAsyncExc(m_tid, exc.ptr());
                }
                PyGILState_Release(g);
            }
            next_try = now + std::chrono::milliseconds(250);
            lk.lock();
        }
    }

    CodeRunOptions m_opt;
    QDateTime m_started;
    std::optional<std::chrono::steady_clock::time_point> m_deadline;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_ended = false;
    std::atomic<bool> m_armed{false};
    unsigned long m_tid = 0;
};

// How a run on a thread of its own meets its caller: the caller that is answered while the run
// still waits for the interpreter lock abandons it, and the run then ends without starting.
struct RunEntry {
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false;
    bool abandoned = false;
    bool done = false;
};
thread_local RunEntry *t_entry = nullptr;

// Turns the Python error being handled into the error the engine throws. With the lock held.
[[noreturn]] void throw_python_error(py::error_already_set &e, const QString &file_name, const QString &output,
                                     const CodeRunOptions &opt)
{
    py::tuple rep;
    try {
        rep = helper("error_report")(e.value(), e.trace() ? py::object(e.trace()) : py::object(py::none()), file_name.toStdString());
    } catch (py::error_already_set &) {
        throw CodeError(QStringLiteral("The code failed and its error could not be read"), QString(), 0, output);
    }
    const QString type = to_qstring(rep[0]);
    const QString msg = to_qstring(rep[1]);
    const int line = rep[2].cast<int>();
    const QString tb = to_qstring(rep[3]);
    const QString kind = to_qstring(rep[4]);
    if (kind == QLatin1String("refusal"))
        throw ValueError(msg);
    if (kind == QLatin1String("stop") || kind == QLatin1String("time")) {
        CodeError err(kind == QLatin1String("stop")
                          ? QStringLiteral("The code was stopped")
                          : QStringLiteral("The code ran longer than its time limit of %1 s").arg(opt.time_limit_s.value_or(0)),
                      tb, 0, output);
        err.stopped = true;
        throw err;
    }
    QString text = msg.isEmpty() ? type : type + QStringLiteral(": ") + msg;
    if (line > 0)
        text += QStringLiteral(" (line %1)").arg(line);
    throw CodeError(text, tb + text, line, output);
}

// --- frame to pandas

// numpy arrays are reached through the buffer protocol only (no numpy headers or ABI).
struct ArrayView {
    py::object obj;
    py::buffer_info info;
    void *ptr() const { return info.ptr; }
    std::int64_t size() const { return std::int64_t(info.size); }
    std::size_t bytes() const { return std::size_t(info.size) * std::size_t(info.itemsize); }
};

ArrayView view_of(const py::handle &arr, bool writable)
{
    ArrayView v{py::reinterpret_borrow<py::object>(arr), {}};
    v.info = py::reinterpret_borrow<py::buffer>(arr).request(writable);
    if (v.info.ndim != 1 || (v.info.size > 1 && v.info.strides[0] != v.info.itemsize))
        throw ValueError(QStringLiteral("A column of the result is not one contiguous array"));
    return v;
}

ArrayView new_array(std::int64_t n, const char *np_name)
{
    return view_of(helper("empty_array")(n, np_name), true);
}

// Column-sized copies and comparisons run over all cores in blocks of 1 MB.
constexpr std::size_t COPY_BLOCK_BYTES = std::size_t(1) << 20;

void parallel_copy(void *dst, const void *src, std::size_t bytes)
{
    if (bytes < 4 * COPY_BLOCK_BYTES) {
        std::memcpy(dst, src, bytes);
        return;
    }
    const std::int64_t blocks = std::int64_t((bytes + COPY_BLOCK_BYTES - 1) / COPY_BLOCK_BYTES);
    tbb::parallel_for(std::int64_t(0), blocks, [&](std::int64_t b) {
        const std::size_t at = std::size_t(b) * COPY_BLOCK_BYTES;
        std::memcpy(static_cast<char *>(dst) + at, static_cast<const char *>(src) + at, std::min(COPY_BLOCK_BYTES, bytes - at));
    });
}

bool parallel_equal(const void *a, const void *b, std::size_t bytes)
{
    if (bytes < 4 * COPY_BLOCK_BYTES)
        return std::memcmp(a, b, bytes) == 0;
    const std::int64_t blocks = std::int64_t((bytes + COPY_BLOCK_BYTES - 1) / COPY_BLOCK_BYTES);
    std::atomic<bool> same{true};
    tbb::parallel_for(std::int64_t(0), blocks, [&](std::int64_t k) {
        if (!same.load(std::memory_order_relaxed))
            return;
        const std::size_t at = std::size_t(k) * COPY_BLOCK_BYTES;
        if (std::memcmp(static_cast<const char *>(a) + at, static_cast<const char *>(b) + at,
                        std::min(COPY_BLOCK_BYTES, bytes - at)) != 0)
            same.store(false, std::memory_order_relaxed);
    });
    return same.load();
}

// One frame's crossing to pandas and back: the frame, and which of its columns went over as
// the arrays that start where (so that a column coming back unchanged is the frame's own).
struct FrameCrossing {
    const DataFrame *source = nullptr;
    std::unordered_map<const void *, int> sent;
    // Text columns sent as arrays of str: the cells as sent, each held (so that no other
    // text can take a cell's address while the code runs). With the interpreter lock.
    struct SentText {
        int col = -1;
        std::vector<PyObject *> cells;
    };
    std::unordered_map<const void *, SentText> texts;
    // The placeholders of columns sent unread, known on the way back by identity.
    py::list unread;
    FrameCrossing() = default;
    FrameCrossing(const FrameCrossing &) = delete;
    FrameCrossing &operator=(const FrameCrossing &) = delete;
    ~FrameCrossing()
    {
        for (auto &[ptr, t] : texts)
            for (PyObject *o : t.cells)
                Py_XDECREF(o);
    }
};

py::object numeric_copy(const Column &c, const char *np_name, FrameCrossing *crossing = nullptr, int col = -1)
{
    // A copy, not a view of the engine's buffer: pandas writes into its arrays in place
    // (df.loc[...] = x, fillna(inplace=True)), and the frame a step reads never changes.
    ArrayView arr = new_array(c.size(), np_name);
    const std::size_t bytes = arr.bytes();
    if (bytes) {
        void *dst = arr.ptr();
        const void *src = c.data().values.data();
        py::gil_scoped_release nogil;
        parallel_copy(dst, src, bytes);
    }
    if (crossing && bytes && !c.has_validity())
        crossing->sent.emplace(arr.ptr(), col);
    return arr.obj;
}

py::object mask_of(const Column &c)
{
    if (!c.has_validity())
        return py::none();
    ArrayView mask = new_array(c.size(), "bool");
    auto *m = static_cast<std::uint8_t *>(mask.ptr());
    const std::uint8_t *v = c.validity_data();
    bool any = false;
    for (std::int64_t i = 0; i < c.size(); ++i) {
        m[i] = v[i] == 0 ? 1 : 0;
        any = any || m[i];
    }
    return any ? mask.obj : py::object(py::none());
}

py::object text_objects(const Column &c)
{
    const std::int64_t n = c.size();
    ArrayView arr = view_of(helper("empty_objects")(n), true);
    auto **cells = reinterpret_cast<PyObject **>(arr.ptr());
    for (std::int64_t i = 0; i < n; ++i) {
        if (c.is_na(i))
            continue;
        const std::string_view s = c.str(i);
        PyObject *o = nullptr;
        bool ascii = true;
        for (const char ch : s)
            if (static_cast<unsigned char>(ch) >= 0x80) {
                ascii = false;
                break;
            }
        if (ascii) {
            // ASCII (most text): the string's storage filled directly.
            o = PyUnicode_New(Py_ssize_t(s.size()), 127);
            if (o && !s.empty())
                std::memcpy(PyUnicode_DATA(o), s.data(), s.size());
        } else {
            o = PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "replace");
        }
        if (!o)
            throw py::error_already_set();
        Py_DECREF(cells[i]);
        cells[i] = o;
    }
    return arr.obj;
}

// Holds a column's storage alive under read-only numpy views of its values.
struct ColumnValues {
    Column col;
};

const char *buffer_format(DType t)
{
    switch (t) {
    case DType::INT8: return "b";
    case DType::INT16: return "h";
    case DType::INT32: return "i";
    case DType::INT64: case DType::DATETIME: case DType::TIMEDELTA: return "q";
    case DType::UINT8: return "B";
    case DType::UINT16: return "H";
    case DType::UINT32: return "I";
    case DType::UINT64: return "Q";
    case DType::FLOAT32: return "f";
    case DType::FLOAT64: return "d";
    case DType::BOOL: return "?";
    default: return nullptr;
    }
}

void register_column_values(py::object &mod)
{
    py::class_<ColumnValues>(mod, "ColumnValues", py::buffer_protocol()).def_buffer([](ColumnValues &v) {
        const Column &c = v.col;
        const py::ssize_t size = dtype_value_size(c.dtype());
        return py::buffer_info(const_cast<std::uint8_t *>(c.data().values.data()), size, buffer_format(c.dtype()), 1,
                               {py::ssize_t(c.size())}, {size}, true);
    });
}

// A read-only view of the column's values (numbers, booleans, date-times without missing
// values), or none where the values must be copied.
py::object values_view(const Column &c)
{
    if (c.has_validity() || c.size() == 0 || !buffer_format(c.dtype()))
        return py::none();
    py::object holder = py::cast(ColumnValues{c});
    const bool dt = c.dtype() == DType::DATETIME || c.dtype() == DType::TIMEDELTA;
    const std::string name = dt ? std::string("int64") : velmoracore::dtype_name(c.dtype()).toStdString();
    return helper("view_array")(holder, name);
}

// views: numbers, booleans and date-times without missing values cross as read-only views of
// the column (the arguments of user-defined functions); else as copies.
py::tuple column_to_part(const Column &c, FrameCrossing *crossing = nullptr, int col = -1, bool views = false)
{
    if (views) {
        py::object v = values_view(c);
        if (!v.is_none()) {
            if (c.dtype() == DType::DATETIME)
                return py::make_tuple("dt", v, c.tz().toStdString());
            if (c.dtype() == DType::TIMEDELTA)
                return py::make_tuple("td", v);
            return py::make_tuple("num", v, py::none());
        }
    }
    switch (c.dtype()) {
    case DType::INT8: case DType::INT16: case DType::INT32: case DType::INT64:
    case DType::UINT8: case DType::UINT16: case DType::UINT32: case DType::UINT64:
    case DType::FLOAT32: case DType::FLOAT64: case DType::BOOL: {
        const std::string name = velmoracore::dtype_name(c.dtype()).toStdString();
        return py::make_tuple("num", numeric_copy(c, name.c_str(), crossing, col), mask_of(c));
    }
    case DType::DATETIME:
    case DType::TIMEDELTA: {
        py::object arr = numeric_copy(c, "int64", crossing, col);
        if (c.has_validity()) {
            auto *p = static_cast<std::int64_t *>(view_of(arr, true).ptr());
            for (std::int64_t i = 0; i < c.size(); ++i)
                if (c.is_na(i))
                    p[i] = NAT;
        }
        if (c.dtype() == DType::DATETIME)
            return py::make_tuple("dt", arr, c.tz().toStdString());
        return py::make_tuple("td", arr);
    }
    case DType::CATEGORY: {
        py::object codes = numeric_copy(c, "int32");
        if (c.has_validity()) {
            auto *p = static_cast<std::int32_t *>(view_of(codes, true).ptr());
            for (std::int64_t i = 0; i < c.size(); ++i)
                if (c.validity_data()[i] == 0)
                    p[i] = -1;
        }
        return py::make_tuple("cat", codes, text_objects(c.dictionary()));
    }
    case DType::OBJECT:
        break;
    }
    py::object arr = text_objects(c);
    if (crossing && c.size() > 0) {
        const ArrayView v = view_of(arr, false);
        FrameCrossing::SentText &t = crossing->texts[v.ptr()];
        t.col = col;
        auto *const *cells = reinterpret_cast<PyObject *const *>(v.ptr());
        t.cells.assign(cells, cells + c.size());
        for (PyObject *o : t.cells)
            Py_XINCREF(o);
    }
    return py::make_tuple("text", arr);
}

// unread: columns the code never reaches, which cross as placeholders (nothing converted).
py::object frame_to_pandas(const DataFrame &df, FrameCrossing *crossing = nullptr, const std::vector<char> *unread = nullptr)
{
    py::list names, parts;
    for (int i = 0; i < df.num_cols(); ++i) {
        names.append(df.col_name(i).toStdString());
        if (unread && (*unread)[std::size_t(i)])
            parts.append(py::make_tuple("unread", i));
        else
            parts.append(column_to_part(df.column(i), crossing, i));
    }
    py::object index = df.has_default_index() ? py::object(py::none()) : py::object(column_to_part(*df.index()));
    if (crossing)
        return helper("make_frame")(names, parts, index, df.num_rows(), crossing->unread);
    return helper("make_frame")(names, parts, index, df.num_rows());
}

// --- pandas to frame

Column text_from_objects(const py::handle &obj)
{
    const ArrayView arr = view_of(obj, false);
    const std::int64_t n = arr.size();
    PyObject *const *cells = reinterpret_cast<PyObject *const *>(arr.ptr());
    // Where each cell's UTF-8 lies (inside the str objects, which the array keeps alive), then
    // one parallel copy without the interpreter lock.
    Buffer<const char *> ptr(static_cast<std::size_t>(n)); // read only where a cell has bytes
    Buffer<std::int64_t> offsets(std::size_t(n) + 1);
    Buffer<std::uint8_t> validity;
    std::deque<std::string> fixed; // cells that are not valid Unicode, with replacements (stable addresses)
    offsets[0] = 0;
    std::int64_t total = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        PyObject *o = cells[i];
        Py_ssize_t len = 0;
        if (o == Py_None) {
            if (validity.empty())
                validity.assign(std::size_t(n), 1);
            validity[std::size_t(i)] = 0;
        } else if (PyUnicode_Check(o) && PyUnicode_IS_COMPACT_ASCII(o)) {
            ptr[std::size_t(i)] = static_cast<const char *>(PyUnicode_DATA(o));
            len = PyUnicode_GET_LENGTH(o);
        } else {
            const char *u = PyUnicode_AsUTF8AndSize(o, &len);
            if (!u) {
                // Lone surrogates: kept with replacement characters.
                PyErr_Clear();
                py::bytes b = py::reinterpret_steal<py::bytes>(PyUnicode_AsEncodedString(o, "utf-8", "replace"));
                fixed.push_back(b.cast<std::string>());
                u = fixed.back().data();
                len = Py_ssize_t(fixed.back().size());
            }
            ptr[std::size_t(i)] = u;
        }
        total += len;
        offsets[std::size_t(i) + 1] = total;
    }
    Buffer<char> chars(static_cast<std::size_t>(total));
    {
        py::gil_scoped_release nogil;
        parallel_rows(n, [&](std::int64_t i) {
            const std::int64_t len = offsets[std::size_t(i) + 1] - offsets[std::size_t(i)];
            if (len)
                std::memcpy(chars.data() + offsets[std::size_t(i)], ptr[std::size_t(i)], std::size_t(len));
        });
    }
    return Column::from_text_buffers(std::move(offsets), std::move(chars), std::move(validity));
}

Column values_from_array(DType t, const py::handle &obj, const QString &tz = {}, const FrameCrossing *crossing = nullptr)
{
    const ArrayView arr = view_of(obj, false);
    if (crossing && crossing->source && arr.bytes()) {
        // An array the frame sent, unchanged: the frame's own column (no copy back).
        const auto it = crossing->sent.find(arr.ptr());
        if (it != crossing->sent.end()) {
            const Column &c = crossing->source->column(it->second);
            if (c.dtype() == t && c.size() == arr.size() && !c.has_validity() && (t != DType::DATETIME || c.tz() == tz)) {
                const void *a = arr.ptr();
                const void *b = c.data().values.data();
                bool same = false;
                {
                    py::gil_scoped_release nogil;
                    same = parallel_equal(a, b, arr.bytes());
                }
                if (same)
                    return c;
            }
        }
    }
    auto d = std::make_shared<ColumnData>();
    d->dtype = t;
    d->tz = tz;
    d->length = arr.size();
    const std::size_t bytes = std::size_t(d->length) * std::size_t(dtype_value_size(t));
    if (arr.bytes() != bytes)
        throw ValueError(QStringLiteral("A column of the result has an unexpected width"));
    d->values.resize(bytes);
    if (bytes) {
        const void *src = arr.ptr();
        py::gil_scoped_release nogil;
        parallel_copy(d->values.data(), src, bytes);
    }
    return Column(std::move(d));
}

Column part_to_column(const py::tuple &part, const FrameCrossing *crossing = nullptr)
{
    const std::string kind = part[0].cast<std::string>();
    if (kind == "keep") {
        // A column the code never reached (see columns_read).
        const int col = part[1].cast<int>();
        if (!crossing || !crossing->source || col < 0 || col >= crossing->source->num_cols())
            throw ValueError(QStringLiteral("A column of the result is a placeholder of another frame"));
        return crossing->source->column(col);
    }
    if (kind == "num") {
        const QString name = QString::fromStdString(part[3].cast<std::string>());
        const auto t = dtype_from_name(name);
        if (!t)
            throw ValueError(QStringLiteral("A column of the result has the type %1, which the data cannot hold").arg(name));
        Column c = values_from_array(*t, part[1], {}, part[2].is_none() ? crossing : nullptr);
        if (!part[2].is_none()) {
            const ArrayView mask = view_of(part[2], false);
            ColumnData &d = c.mutable_data();
            d.validity.resize(std::size_t(c.size()));
            const auto *m = static_cast<const std::uint8_t *>(mask.ptr());
            for (std::int64_t i = 0; i < c.size(); ++i)
                d.validity[std::size_t(i)] = m[i] ? 0 : 1;
        }
        return c;
    }
    if (kind == "dt")
        return values_from_array(DType::DATETIME, part[1], QString::fromStdString(part[2].cast<std::string>()), crossing);
    if (kind == "td")
        return values_from_array(DType::TIMEDELTA, part[1], {}, crossing);
    if (kind == "cat") {
        const ArrayView codes = view_of(part[1], false);
        Buffer<std::int32_t> b(std::size_t(codes.size()));
        if (!b.empty())
            std::memcpy(b.data(), codes.ptr(), b.size() * sizeof(std::int32_t));
        std::vector<std::string> cats;
        for (const py::handle &h : part[2].cast<py::list>())
            cats.push_back(h.cast<std::string>());
        return Column::from_category(std::move(b), Column::from_strings(cats));
    }
    if (crossing && crossing->source) {
        // The array of str the frame sent, every cell as it was: the frame's own column.
        const ArrayView arr = view_of(part[1], false);
        const auto it = crossing->texts.find(arr.ptr());
        if (it != crossing->texts.end() && std::size_t(arr.size()) == it->second.cells.size()
            && std::memcmp(arr.ptr(), it->second.cells.data(), arr.bytes()) == 0)
            return crossing->source->column(it->second.col);
    }
    return text_from_objects(part[1]);
}

DataFrame pandas_to_frame(const py::object &pdf, QStringList *converted, const FrameCrossing *crossing = nullptr)
{
    py::tuple fp = crossing ? helper("frame_parts")(pdf, crossing->unread) : helper("frame_parts")(pdf);
    const py::list names = fp[0];
    const py::list parts = fp[1];
    QStringList qnames;
    std::vector<Column> cols;
    for (std::size_t i = 0; i < names.size(); ++i) {
        qnames << QString::fromStdString(names[i].cast<std::string>());
        cols.push_back(part_to_column(parts[i].cast<py::tuple>(), crossing));
    }
    DataFrame out = DataFrame::from_columns(qnames, std::move(cols));
    if (!fp[2].is_none())
        out.set_index(part_to_column(fp[2].cast<py::tuple>()));
    if (converted)
        for (const py::handle &h : fp[3].cast<py::list>())
            *converted << to_qstring(h);
    return out;
}

// One run of user code on the calling thread: lock, watch, capture, errors.
template <class Body>
auto run_guarded(const CodeRunOptions &opt, const QString &file_name, QString *output, Body &&body)
{
    PythonRuntime::instance();
    RunWatch watch(opt);
    py::gil_scoped_acquire gil;
    if (RunEntry *entry = t_entry) {
        t_entry = nullptr;
        std::lock_guard<std::mutex> lk(entry->mutex);
        if (entry->abandoned)
            throw CodeError(QStringLiteral("The run was abandoned before it started"), QString(), 0, QString());
        entry->entered = true;
    }
    helper("begin")(opt.warnings_as_errors);
    watch.arm();
    auto finish = [&] {
        watch.disarm();
        try {
            *output = to_qstring(helper("end")());
        } catch (py::error_already_set &) {
        }
    };
    try {
        auto r = body();
        finish();
        return r;
    } catch (py::error_already_set &e) {
        finish();
        throw_python_error(e, file_name, *output, opt);
    } catch (...) {
        finish();
        throw;
    }
}

// Runs on threads of their own and the probes of the interpreter lock: joined before main
// returns, as a run may still be going after its caller was answered. At that point runs
// that can be stopped are told to stop; one that cannot end ends the process at once.
std::atomic<bool> g_runs_ending{false};
// Runs whose caller was answered without them (stopped, past their limit, never let in): code
// that did not end when told, such as a sleep. The program's end does not wait for them.
std::atomic<int> g_left_runs{0};
ThreadGroup &python_threads()
{
    static auto *g = new ThreadGroup("vm-python", [] { g_runs_ending = true; }, [] { return g_left_runs.load(); });
    return *g;
}

// How long a run that was stopped or ran out of time may take to end on its own (its error
// then keeps its traceback and printed output) before its caller is answered without it.
constexpr auto END_GRACE = std::chrono::milliseconds(300);

// Runs fn, one run of user code, on a thread of its own, and waits for it on the calling thread.
// A call that blocks outside Python (time.sleep, a socket read) takes no exception until it
// returns, so at the stop or the limit the caller is answered at once and the run is left to
// end by itself: its late result is dropped. A run that cannot get the interpreter because
// code past its limit holds it is answered as soon as that is known, and never starts. fn owns
// copies of what it reads, since it may outlive the caller.
template <class Fn>
auto run_stoppable(const CodeRunOptions &opt, Fn fn) -> decltype(fn(opt))
{
    using R = decltype(fn(opt));
    PythonRuntime::instance(); // started on the caller's thread
    // Called from inside Python (the lock is this thread's): nothing else can hold it.
    if (PyGILState_Check())
        return fn(opt);
    if (const std::optional<HeldRun> held = held_run())
        throw_held(*held);
    struct State : RunEntry {
        std::optional<R> result;
        std::exception_ptr error;
        std::atomic<bool> stop{false};
        bool left = false; // counted in g_left_runs until it ends
        // Under the mutex: the caller goes on without the run.
        void leave_locked()
        {
            if (!done && !left) {
                left = true;
                ++g_left_runs;
            }
        }
    };
    auto st = std::make_shared<State>();
    // The run polls the caller's stop request through the shared state, never the caller's
    // own token, which may be gone when the run ends.
    CodeRunOptions own = opt;
    if (opt.stop_token || opt.time_limit_s)
        own.stop_token = [st] { return st->stop.load() || g_runs_ending.load(); };
    const bool started = python_threads().start([st, own = std::move(own), fn = std::move(fn)]() mutable {
        std::optional<R> r;
        std::exception_ptr err;
        t_entry = st.get();
        try {
            r.emplace(fn(own));
        } catch (...) {
            err = std::current_exception();
        }
        t_entry = nullptr;
        std::lock_guard<std::mutex> lk(st->mutex);
        st->result = std::move(r);
        st->error = err;
        st->done = true;
        if (st->left)
            --g_left_runs;
        st->cv.notify_all();
    });
    if (!started)
        throw CodeError(QStringLiteral("Python runs no code while the program ends"), QString(), 0, QString());

    const auto start = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> deadline, give_up;
    if (opt.time_limit_s)
        deadline = start + std::chrono::microseconds(std::int64_t(*opt.time_limit_s * 1e6));
    bool stopped = false;
    std::unique_lock<std::mutex> lk(st->mutex);
    while (!st->done) {
        st->cv.wait_for(lk, std::chrono::milliseconds(20));
        if (st->done)
            break;
        if (!st->entered) {
            lk.unlock();
            const std::optional<HeldRun> held = held_run();
            lk.lock();
            if (held && !st->entered && !st->done) {
                st->abandoned = true;
                st->leave_locked();
                lk.unlock();
                throw_held(*held);
            }
        }
        if (!opt.stop_token && !opt.time_limit_s)
            continue;
        const auto now = std::chrono::steady_clock::now();
        if (!give_up) {
            lk.unlock();
            stopped = opt.stop_token && opt.stop_token();
            lk.lock();
            if (stopped)
                st->stop = true;
            if (stopped || (deadline && now >= *deadline))
                give_up = now + END_GRACE;
        } else if (now >= *give_up) {
            if (!st->entered)
                st->abandoned = true;
            st->leave_locked();
            CodeError e(stopped ? QStringLiteral("The code was stopped")
                                : QStringLiteral("The code ran longer than its time limit of %1 s").arg(*opt.time_limit_s),
                        QString(), 0, QString());
            e.stopped = true;
            throw e;
        }
    }
    if (st->error)
        std::rethrow_exception(st->error);
    return std::move(*st->result);
}

CodeRunResult run_df_function_here(const QString &code, const DataFrame &df, const QString &method_name,
                                   const QString &params_source, const CodeRunOptions &opt, const QString &file_name);
Column call_udf_here(const QStringList &code_list, const QString &name, const std::vector<Column> &args, std::int64_t rows,
                     const CodeRunOptions &opt);

} // namespace

CodeError::CodeError(const QString &message, const QString &python_traceback, int line, const QString &output)
    : VMRError(message, QStringLiteral("CodeError"), python_traceback), m_line(line), m_output(output)
{
}

PythonRuntime::PythonRuntime()
{
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    // Debian's interpreter and its packages only: no PYTHONHOME/PYTHONPATH of the user's
    // environment, no user site, and the application keeps its signal handlers.
    config.use_environment = 0;
    config.user_site_directory = 0;
    config.install_signal_handlers = 0;
    config.parse_argv = 0;
    config.buffered_stdio = 0;
    PyStatus st = PyConfig_SetBytesString(&config, &config.program_name, VELMORA_PYTHON_EXECUTABLE);
    if (!PyStatus_Exception(st))
        st = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(st))
        throw SystemError(QStringLiteral("The Python runtime could not start: %1").arg(QString::fromUtf8(st.err_msg ? st.err_msg : "unknown error")));
    QString failure;
    try {
        py::module_ types = py::module_::import("types");
        py::object mod = types.attr("ModuleType")("velmora_runtime");
        py::dict d = mod.attr("__dict__");
        py::module_::import("sys").attr("modules")["velmora_runtime"] = mod;
        py::exec(pyhelper::SOURCE, d);
        register_column_values(mod);
        NumpyReusedBlocks::set_up();
        g_helper = d.release().ptr();
    } catch (py::error_already_set &e) {
        failure = QString::fromUtf8(e.what());
    }
    // From here on the lock is taken only around Python work.
    PyEval_SaveThread();
    if (!failure.isEmpty())
        throw SystemError(QStringLiteral("The Python runtime could not load pandas and numpy: %1").arg(failure));
}

PythonRuntime &PythonRuntime::instance()
{
    static QString error;
    static PythonRuntime *rt = [] {
        try {
            return new PythonRuntime();
        } catch (const VMRError &e) {
            error = e.message();
            return static_cast<PythonRuntime *>(nullptr);
        }
    }();
    if (!rt)
        throw SystemError(error);
    return *rt;
}

CodeRunResult PythonRuntime::run_df_function(const QString &code, const DataFrame &df, const QString &method_name,
                                             const QString &params_source, const CodeRunOptions &opt,
                                             const QString &file_name)
{
    return run_stoppable(opt, [=](const CodeRunOptions &o) {
        return run_df_function_here(code, df, method_name, params_source, o, file_name);
    });
}

namespace {

CodeRunResult run_df_function_here(const QString &code, const DataFrame &df, const QString &method_name,
                                   const QString &params_source, const CodeRunOptions &opt, const QString &file_name)
{
    CodeRunResult res;
    res.df = run_guarded(opt, file_name, &res.output, [&] {
        // Columns the code cannot reach cross as placeholders and come back as they are; a
        // test run's repr shows every cell, so it sends them all.
        std::vector<char> unread;
        // (A placeholder is known by the object in its cells: a frame without rows has none, and sends all.)
        if (!opt.want_repr && df.num_rows() > 0) {
            const py::object read = helper("columns_read")(code.toStdString(), file_name.toStdString(), method_name.toStdString());
            if (!read.is_none()) {
                QSet<QString> names;
                for (const py::handle &h : read.cast<py::list>())
                    names.insert(to_qstring(h));
                QSet<QString> seen;
                unread.assign(std::size_t(df.num_cols()), 0);
                for (int i = 0; i < df.num_cols(); ++i) {
                    const QString &n = df.col_name(i);
                    unread[std::size_t(i)] = !names.contains(n);
                    if (seen.contains(n)) {
                        unread.clear(); // two columns of one name: pandas picks, so send all
                        break;
                    }
                    seen.insert(n);
                }
            }
        }
        FrameCrossing crossing;
        crossing.source = &df;
        py::object pdf = frame_to_pandas(df, &crossing, unread.empty() ? nullptr : &unread);
        py::tuple r = helper("run_df_function")(code.toStdString(), file_name.toStdString(), method_name.toStdString(),
                                                params_source.toStdString(), pdf, opt.want_repr);
        pdf = py::object();
        if (opt.want_repr)
            res.result_repr = to_qstring(r[1]);
        return pandas_to_frame(r[0], &res.converted, &crossing);
    });
    return res;
}

// A result part as a column; a fixed-width array that nothing but the part can reach any more
// becomes the column's values as it is, without a copy.
Column column_of_own_array(const py::tuple &part)
{
    if (part.size() == 4 && part[0].cast<std::string>() == "num" && part[2].is_none()) {
        const auto t = dtype_from_name(QString::fromStdString(part[3].cast<std::string>()));
        py::object arr = part[1];
        if (t && py::isinstance(arr, py::module_::import("numpy").attr("ndarray"))
            && arr.attr("flags").attr("owndata").cast<bool>() && arr.attr("base").is_none()) {
            const void *data = nullptr;
            std::int64_t n = 0;
            std::size_t bytes = 0;
            {
                const ArrayView v = view_of(arr, false);
                data = v.ptr();
                n = v.size();
                bytes = v.bytes();
            }
            // The part's reference and ours: no other code holds the array, or a view of it.
            if (bytes == std::size_t(n) * std::size_t(dtype_value_size(*t)) && Py_REFCNT(arr.ptr()) == 2) {
                if (std::optional<Buffer<std::uint8_t>> b = take_numpy_block(data, bytes)) {
                    auto d = std::make_shared<ColumnData>();
                    d->dtype = *t;
                    d->length = n;
                    d->values = std::move(*b);
                    return Column(std::move(d));
                }
            }
        }
    }
    return part_to_column(part);
}

Column call_udf_here(const QStringList &code_list, const QString &name, const std::vector<Column> &args, std::int64_t rows,
                     const CodeRunOptions &opt)
{
    QString output;
    return run_guarded(opt, QStringLiteral("<function"), &output, [&] {
        py::list codes, parts;
        for (const QString &c : code_list)
            codes.append(c.toStdString());
        for (const Column &c : args)
            parts.append(column_to_part(c, nullptr, -1, true));
        // The function's arrays (its result among them) in reused blocks, not fresh pages.
        NumpyReusedBlocks blocks;
        py::tuple r = helper("udf_call")(codes, name.toStdString(), parts, rows);
        py::tuple part = r[0].cast<py::tuple>();
        r = py::tuple();
        Column c = column_of_own_array(part);
        // The array goes now: its block, if handed over, is the column's only.
        part = py::tuple();
        return c;
    });
}

} // namespace

Column PythonRuntime::call_udf(const QStringList &code_list, const QString &name, const std::vector<Column> &args,
                               std::int64_t rows, const CodeRunOptions &opt)
{
    return run_stoppable(opt, [=](const CodeRunOptions &o) { return call_udf_here(code_list, name, args, rows, o); });
}

PythonRuntime::UdfTestOutcome PythonRuntime::run_udf_test(const QString &udf_code, const QString &test_code,
                                                          const QString &udf_err, const CodeRunOptions &opt)
{
    return run_stoppable(opt, [=](const CodeRunOptions &o) {
        QString output;
        UdfTestOutcome out = run_guarded(o, QStringLiteral("<udf>"), &output, [&] {
            const py::tuple r =
                helper("udf_test")(udf_code.toStdString(), test_code.toStdString(), udf_err.toStdString()).cast<py::tuple>();
            return UdfTestOutcome{!r[0].cast<bool>(), to_qstring(r[1]), QString()};
        });
        out.output = output;
        return out;
    });
}

// Parsing needs the interpreter too: refused, not waited for, while code past its limit holds it.
QStringList PythonRuntime::function_names(const QString &code, const QString &file_name)
{
    return run_stoppable({}, [=](const CodeRunOptions &o) {
        QString output;
        return run_guarded(o, file_name, &output, [&] {
            QStringList out;
            for (const py::handle &h : helper("function_names")(code.toStdString(), file_name.toStdString()).cast<py::list>())
                out << to_qstring(h);
            return out;
        });
    });
}

void PythonRuntime::compile_source(const QString &code, const QString &file_name)
{
    run_stoppable({}, [=](const CodeRunOptions &o) {
        QString output;
        return run_guarded(o, file_name, &output, [&] {
            helper("compile_source")(code.toStdString(), file_name.toStdString());
            return 0;
        });
    });
}

QList<PythonRuntime::FunctionInfo> PythonRuntime::describe_functions(const QString &code, const QString &file_name)
{
    return run_stoppable({}, [=](const CodeRunOptions &o) {
        QString output;
        return run_guarded(o, file_name, &output, [&] {
            QList<FunctionInfo> out;
            for (const py::handle &h : helper("describe_functions")(code.toStdString(), file_name.toStdString()).cast<py::list>()) {
                const py::tuple t = py::reinterpret_borrow<py::tuple>(h);
                FunctionInfo f{to_qstring(t[0]), to_qstring(t[1]), {}};
                for (const py::handle &p : t[2].cast<py::list>())
                    f.params << to_qstring(p);
                out << f;
            }
            return out;
        });
    });
}

std::optional<QString> PythonRuntime::held_message()
{
    if (const std::optional<HeldRun> held = held_run())
        return held_text(*held);
    return std::nullopt;
}

void PythonRuntime::throw_if_held()
{
    if (const std::optional<HeldRun> held = held_run())
        throw_held(*held);
}

bool PythonRuntime::lock_free_within(int msecs)
{
    if (!Py_IsInitialized())
        return true;
    // The probe that does not get the lock is left waiting for it.
    auto got = std::make_shared<std::atomic<bool>>(false);
    if (!python_threads().start([got] {
            const PyGILState_STATE g = PyGILState_Ensure();
            PyGILState_Release(g);
            *got = true;
        }))
        return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(msecs);
    while (!*got && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return *got;
}

void PythonRuntime::set_restart_advice(const QString &advice)
{
    std::lock_guard<std::mutex> lk(g_held_mutex);
    restart_advice() = advice;
}

QString PythonRuntime::exec_text(const QString &code, const CodeRunOptions &opt)
{
    return run_stoppable(opt, [=](const CodeRunOptions &o) {
        QString output;
        run_guarded(o, QStringLiteral("<code>"), &output, [&] {
            helper("exec_text")(code.toStdString());
            return 0;
        });
        return output;
    });
}

void attach_running_interpreter()
{
    if (g_helper)
        return;
    py::module_ types = py::module_::import("types");
    py::object mod = types.attr("ModuleType")("velmora_runtime");
    py::dict d = mod.attr("__dict__");
    py::module_::import("sys").attr("modules")["velmora_runtime"] = mod;
    py::exec(pyhelper::SOURCE, d);
    register_column_values(mod);
    g_helper = d.release().ptr();
}

PyObject *frame_to_pandas_object(const DataFrame &df)
{
    try {
        return frame_to_pandas(df).release().ptr();
    } catch (py::error_already_set &e) {
        e.restore();
        return nullptr;
    }
}

DataFrame pandas_object_to_frame(PyObject *pdf, QStringList *converted)
{
    try {
        return pandas_to_frame(py::reinterpret_borrow<py::object>(pdf), converted);
    } catch (py::error_already_set &e) {
        throw ValueError(QString::fromUtf8(e.what()));
    }
}

DataFrame python_round_trip(const DataFrame &df, QStringList *converted)
{
    PythonRuntime::instance();
    py::gil_scoped_acquire gil;
    try {
        return pandas_to_frame(frame_to_pandas(df), converted);
    } catch (py::error_already_set &e) {
        throw ValueError(QString::fromUtf8(e.what()));
    }
}

} // namespace velmoracore
