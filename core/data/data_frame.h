#pragma once

// The columnar data frame of the engine.
//
// A DataFrame is a list of named Columns of equal length plus optional row labels. A Column
// is a cheap handle on shared, immutable-by-default storage: copying a frame or a column
// copies pointers only; the first change through a mutable accessor copies the storage of
// that one column (copy-on-write). Reading a cell is constant time for every type.
//
// Storage per type:
//  - numbers, bool, datetime (ns since the Unix epoch), timedelta (ns): one value buffer;
//  - text ("object"): one character buffer (UTF-8) plus num_rows + 1 offsets;
//  - category: int32 codes into a text dictionary column (code -1 is missing).
// Missing values: an optional validity buffer (1 byte a row, 1 = present); without it every
// row is present. Floats are also missing when NaN; datetime and timedelta when INT64_MIN
// (NaT). Text is missing only through the validity buffer (an empty text is a value).
//
// Thread safety: const operations may run from any number of threads at once.

#include <QString>
#include <QStringList>
#include <QVariant>

#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

class QTimeZone;

namespace velmoracore {

// Blocks of at least LARGE_BUFFER_BYTES (large_buffers.cpp). Release takes the size the block
// was allocated with.
inline constexpr std::size_t LARGE_BUFFER_BYTES = std::size_t(1) << 20;
void *large_buffer_allocate(std::size_t bytes);
void large_buffer_release(void *p, std::size_t bytes) noexcept;

// A std::vector allocator that leaves new elements uninitialised on resize(n), so that large
// buffers filled right after cost no extra pass.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    using std::allocator<T>::allocator;
    DefaultInitAllocator() = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U> &) noexcept {}
    template <class U>
    void construct(U *p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void *>(p)) U;
    }
    template <class U, class... Args>
    void construct(U *p, Args &&...args) {
        ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
    }
    // Column-sized buffers go through large_buffers.cpp, which may hand back a block a step
    // just released instead of fresh pages the kernel has to zero.
    T *allocate(std::size_t n) {
        if (is_large(n)) {
            if (n > std::size_t(-1) / sizeof(T))
                throw std::bad_array_new_length();
            return static_cast<T *>(large_buffer_allocate(n * sizeof(T)));
        }
        return std::allocator<T>::allocate(n);
    }
    void deallocate(T *p, std::size_t n) noexcept {
        if (is_large(n))
            large_buffer_release(p, n * sizeof(T));
        else
            std::allocator<T>::deallocate(p, n);
    }

private:
    static constexpr bool is_large(std::size_t n) noexcept {
        return alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__ && n >= LARGE_BUFFER_BYTES / sizeof(T);
    }
};

template <class T>
using Buffer = std::vector<T, DefaultInitAllocator<T>>;

enum class DType : std::uint8_t {
    INT8,
    INT16,
    INT32,
    INT64,
    UINT8,
    UINT16,
    UINT32,
    UINT64,
    FLOAT32,
    FLOAT64,
    BOOL,
    OBJECT,     // text
    DATETIME,   // int64 ns since epoch; optional time zone (Column::tz)
    TIMEDELTA,  // int64 ns
    CATEGORY,   // int32 codes + text dictionary
};

// "int64", "float64", "bool", "object", "datetime64[ns]", "datetime64[ns, UTC]" (with tz),
// "timedelta64[ns]", "category", ...
QString dtype_name(DType t, const QString &tz = {});
// Parses the names above (and "str"/"string" as OBJECT); nullopt for an unknown name.
std::optional<DType> dtype_from_name(const QString &name, QString *tz = nullptr);
bool dtype_is_integer(DType t);        // INT* and UINT*
bool dtype_is_signed_integer(DType t); // INT*
bool dtype_is_float(DType t);
bool dtype_is_numeric(DType t); // integers, floats (bool excluded, as pandas describe does)
// Bytes per value of the value buffer (0 for OBJECT; CATEGORY reports its int32 code).
int dtype_value_size(DType t);

constexpr std::int64_t NAT = std::numeric_limits<std::int64_t>::min();

// One cell value, for the grid, statistics and step parameters.
class Scalar {
public:
    enum class Kind : std::uint8_t { NONE, INT, UINT, FLOAT, BOOL, TEXT, DATETIME, TIMEDELTA };

    Scalar() = default; // missing
    static Scalar of_int(std::int64_t v) { Scalar s; s.kind_ = Kind::INT; s.i_ = v; return s; }
    static Scalar of_uint(std::uint64_t v) { Scalar s; s.kind_ = Kind::UINT; s.u_ = v; return s; }
    static Scalar of_float(double v) { Scalar s; s.kind_ = Kind::FLOAT; s.d_ = v; return s; }
    static Scalar of_bool(bool v) { Scalar s; s.kind_ = Kind::BOOL; s.b_ = v; return s; }
    static Scalar of_text(std::string v) { Scalar s; s.kind_ = Kind::TEXT; s.text_ = std::move(v); return s; }
    static Scalar of_text(const QString &v) { return of_text(v.toStdString()); }
    static Scalar of_text(const char *v) { return of_text(std::string(v)); }
    static Scalar of_datetime(std::int64_t ns) { Scalar s; s.kind_ = Kind::DATETIME; s.i_ = ns; return s; }
    static Scalar of_timedelta(std::int64_t ns) { Scalar s; s.kind_ = Kind::TIMEDELTA; s.i_ = ns; return s; }

    Kind kind() const { return kind_; }
    // Absent, NaN or NaT.
    bool is_na() const;
    std::int64_t as_int() const;   // INT, UINT, BOOL, DATETIME, TIMEDELTA; FLOAT truncated
    std::uint64_t as_uint() const;
    double as_double() const;      // numbers and bool; NaN otherwise
    bool as_bool() const;
    const std::string &text() const { return text_; } // TEXT only
    // Display form, as pandas prints values: 1, 1.5, 2.0, True, 2024-01-02 03:04:05, text;
    // missing is "nan" for floats and "NaT" for date-times, empty for the rest unless
    // na_text is given.
    QString to_string(const QString &na_text = {}) const;
    // INT -> qlonglong, UINT -> qulonglong, FLOAT -> double, BOOL -> bool, TEXT -> QString,
    // DATETIME -> QDateTime (UTC), TIMEDELTA -> qlonglong ns; missing -> null QVariant.
    QVariant to_variant() const;
    static Scalar from_variant(const QVariant &v);

    bool operator==(const Scalar &o) const; // missing equals missing

private:
    Kind kind_ = Kind::NONE;
    bool b_ = false;
    union {
        std::int64_t i_ = 0;
        std::uint64_t u_;
        double d_;
    };
    std::string text_;
};

class Column;

// The shared storage of one column. Readers and steps fill it through ColumnBuilder or the
// Column::from_* factories; code reading a column uses Column's accessors.
struct ColumnData {
    DType dtype = DType::OBJECT;
    std::int64_t length = 0;
    QString tz;                      // DATETIME only; empty = naive
    Buffer<std::uint8_t> values;     // fixed-width values (bool as 0/1 bytes)
    Buffer<std::int64_t> offsets;    // OBJECT: length + 1 entries
    Buffer<char> chars;              // OBJECT: UTF-8 text of all rows
    Buffer<std::uint8_t> validity;   // empty = all present; else 1 byte a row
    std::shared_ptr<const ColumnData> dictionary; // CATEGORY: OBJECT dictionary
};

class Column {
public:
    Column(); // empty OBJECT column
    explicit Column(std::shared_ptr<const ColumnData> data);

    // Factories (buffers are moved in; validity empty = all present).
    template <class T>
    static Column from_values(DType t, Buffer<T> values, Buffer<std::uint8_t> validity = {});
    static Column from_int64(std::vector<std::int64_t> v, std::vector<std::uint8_t> validity = {});
    static Column from_double(std::vector<double> v);
    static Column from_bool(std::vector<bool> v, std::vector<std::uint8_t> validity = {});
    static Column from_strings(const std::vector<std::string> &v, std::vector<std::uint8_t> validity = {});
    static Column from_qstrings(const QStringList &v); // null QString = missing
    static Column from_text_buffers(Buffer<std::int64_t> offsets, Buffer<char> chars,
                                    Buffer<std::uint8_t> validity = {});
    static Column from_datetime(std::vector<std::int64_t> ns, const QString &tz = {});
    static Column from_timedelta(std::vector<std::int64_t> ns);
    static Column from_category(Buffer<std::int32_t> codes, Column dictionary);
    // A column of n copies of one value (missing: an all-missing column of type t).
    static Column full(DType t, std::int64_t n, const Scalar &value);
    // Scalars converted to t (throws ValueError naming the first value that does not fit).
    static Column from_scalars(DType t, const std::vector<Scalar> &values, const QString &tz = {});
    // Joins columns end to end; types must match (integer/float mixes widen to float64).
    static Column concat(const std::vector<Column> &parts);

    DType dtype() const { return d_->dtype; }
    QString dtype_name() const { return velmoracore::dtype_name(d_->dtype, d_->tz); }
    const QString &tz() const { return d_->tz; }
    std::int64_t size() const { return d_->length; }
    bool empty() const { return d_->length == 0; }

    // Missing-value test: absent, NaN (floats), NaT (date-times).
    bool is_na(std::int64_t i) const;
    bool has_validity() const { return !d_->validity.empty(); }
    const std::uint8_t *validity_data() const { return d_->validity.empty() ? nullptr : d_->validity.data(); }
    std::int64_t null_count() const;
    // Missing values among rows [begin, end), counted on the calling thread.
    std::int64_t null_count(std::int64_t begin, std::int64_t end) const;
    // A missing mark or a missing value is possible (false: null_count() is 0 without a look).
    bool may_miss() const {
        return !d_->validity.empty() || dtype_is_float(d_->dtype) || d_->dtype == DType::DATETIME ||
               d_->dtype == DType::TIMEDELTA || d_->dtype == DType::CATEGORY;
    }

    // Typed views of the value buffer; T must match the type's width (bool: uint8_t,
    // DATETIME/TIMEDELTA: int64_t, CATEGORY: int32_t).
    template <class T>
    std::span<const T> values() const {
        return {reinterpret_cast<const T *>(d_->values.data()), std::size_t(d_->length)};
    }
    template <class T>
    T value(std::int64_t i) const { return reinterpret_cast<const T *>(d_->values.data())[i]; }

    // Text columns (OBJECT); for CATEGORY the dictionary's text of the row's code.
    std::string_view str(std::int64_t i) const;
    const std::int64_t *offsets_data() const { return d_->offsets.data(); }
    const char *chars_data() const { return d_->chars.data(); }
    Column dictionary() const; // CATEGORY only

    // Constant-time cell access.
    Scalar scalar(std::int64_t i) const;
    QString cell_text(std::int64_t i, const QString &na_text = {}) const;
    QVariant cell_variant(std::int64_t i) const { return scalar(i).to_variant(); }
    // Any numeric value as double (bool 0/1; datetime/timedelta ns); NaN when missing or text.
    double as_double(std::int64_t i) const;

    // Row selection; each builds a new column.
    Column take(std::span<const std::int64_t> rows) const; // -1 gives a missing value
    Column slice(std::int64_t offset, std::int64_t length) const;
    Column filter(std::span<const std::uint8_t> keep) const; // keep.size() == size()
    // Conversion as pandas astype does for the common cases; throws ValueError.
    Column cast(DType t, const QString &tz = {}) const;
    // Text categories become OBJECT text; other types are unchanged.
    Column decoded() const;

    // Copy-on-write: detaches this handle from shared storage, then gives write access.
    ColumnData &mutable_data();
    template <class T>
    T *mutable_values() { return reinterpret_cast<T *>(mutable_data().values.data()); }
    void set_na(std::int64_t i); // makes row i missing (adds a validity buffer when needed)

    const ColumnData &data() const { return *d_; }
    const std::shared_ptr<const ColumnData> &shared_data() const { return d_; }
    bool shares_storage_with(const Column &o) const { return d_ == o.d_; }

    // Same type, same values and same missing positions (NaN equals NaN).
    bool equals(const Column &o) const;

private:
    std::shared_ptr<const ColumnData> d_;
};

// A zoned date-time column as its zone shows it: the wall times as a naive column (gaps
// kept) and each value's offset from UTC in seconds. Where a wall time would not fit in the
// range, the UTC time with offset 0. Empty for a naive column.
struct ZonedWallTimes {
    Column wall;
    std::vector<std::int32_t> offsets;
};
ZonedWallTimes zoned_wall_times(const Column &c);
// The zone a column's zone name stands for: an IANA name or UTC+05:30 as Qt reads them, and
// the names pandas' str() gave zones in columns kept before (pytz.FixedOffset(330),
// tzoffset(None, 19800), tzutc(), tzfile('/usr/share/zoneinfo/Europe/Paris')). Invalid for a
// name it cannot resolve: its times are then shown and written in UTC.
QTimeZone time_zone_of(const QString &tz);
// What an export says of a column whose zone time_zone_of cannot resolve, the writers' and
// the generated code's words: its times went as UTC, with the offset +00:00 or without one.
QString unknown_zone_text(const QString &tz, bool with_offset);
// "+01:00", or "+00:09:21" when the offset has seconds, written into out; returns the end.
char *write_utc_offset(std::int32_t seconds, char *out);

// Builds one column value by value; readers use one builder per column (or per chunk and
// then Column::concat). append() converts the scalar to the builder's type.
class ColumnBuilder {
public:
    explicit ColumnBuilder(DType t, const QString &tz = {});
    void reserve(std::int64_t n);
    void append_null();
    void append_int(std::int64_t v);
    void append_uint(std::uint64_t v);
    void append_double(double v);
    void append_bool(bool v);
    void append_text(std::string_view v); // OBJECT and CATEGORY
    void append_datetime(std::int64_t ns);
    void append(const Scalar &v);         // throws ValueError when v does not fit
    std::int64_t size() const { return n_; }
    DType dtype() const { return d_->dtype; }
    Column finish(); // the builder is empty afterwards

private:
    void mark_valid();
    std::shared_ptr<ColumnData> d_;
    std::int64_t n_ = 0;
    bool any_null_ = false;
    // CATEGORY: text -> code
    struct CatState;
    std::shared_ptr<CatState> cat_;
};

class DataFrame {
public:
    DataFrame() = default; // empty frame: no columns, no rows

    std::int64_t num_rows() const;
    int num_cols() const { return int(cols_.size()); }
    bool empty() const { return cols_.empty() || num_rows() == 0; }

    const QStringList &columns() const { return names_; }
    int col_index(const QString &name) const; // -1 when absent
    bool has_column(const QString &name) const { return col_index(name) >= 0; }
    const Column &column(int i) const { return cols_[std::size_t(i)]; }
    const Column &column(const QString &name) const; // throws KeyError
    const QString &col_name(int i) const { return names_[i]; }
    QStringList dtypes() const; // dtype names in column order

    // Appends (or replaces, when the name exists) a column; its length must match
    // num_rows() unless the frame has no columns (throws ValueError).
    void set_column(const QString &name, Column c);
    void insert_column(int pos, const QString &name, Column c);
    void drop_column(const QString &name);             // throws KeyError
    void rename_column(const QString &from, const QString &to); // throws KeyError
    Column &mutable_column(int i) { return cols_[std::size_t(i)]; }

    // Constant-time cell access for the grid.
    Scalar cell(std::int64_t row, int col) const { return cols_[std::size_t(col)].scalar(row); }
    QString cell_text(std::int64_t row, int col, const QString &na_text = {}) const {
        return cols_[std::size_t(col)].cell_text(row, na_text);
    }

    // Row labels: without an index the labels are 0..n-1 (pandas' RangeIndex).
    bool has_default_index() const { return !index_; }
    const std::optional<Column> &index() const { return index_; }
    void set_index(std::optional<Column> labels); // length must match
    void reset_index() { index_.reset(); }
    Scalar row_label(std::int64_t row) const;

    // Row selection keeping the row labels of the chosen rows.
    DataFrame take(std::span<const std::int64_t> rows) const;
    DataFrame slice(std::int64_t offset, std::int64_t length) const;
    DataFrame filter(std::span<const std::uint8_t> keep) const;
    DataFrame head(std::int64_t n) const;
    DataFrame tail(std::int64_t n) const;
    DataFrame select(const QStringList &names) const; // throws KeyError

    // Same labels, types, values and row labels.
    bool equals(const DataFrame &o) const;
    // Bytes held by the column buffers (shared storage counted once per frame).
    std::int64_t memory_usage() const;

    // Builds a frame from named columns (all of equal length; throws ValueError).
    static DataFrame from_columns(const QStringList &names, std::vector<Column> cols);

private:
    QStringList names_;
    std::vector<Column> cols_;
    std::optional<Column> index_;
};

template <class T>
Column Column::from_values(DType t, Buffer<T> values, Buffer<std::uint8_t> validity) {
    auto d = std::make_shared<ColumnData>();
    d->dtype = t;
    d->length = std::int64_t(values.size());
    d->values.resize(values.size() * sizeof(T));
    if (!values.empty())
        std::memcpy(d->values.data(), values.data(), values.size() * sizeof(T));
    d->validity = std::move(validity);
    return Column(std::move(d));
}

} // namespace velmoracore
