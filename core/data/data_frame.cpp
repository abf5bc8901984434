/*
 * Implements a typed table in the manner of pandas: Scalar is one cell value, Column a typed
 * array, ColumnBuilder the way to fill one value by value, and DataFrame a set of named columns
 * with optional row labels. A Column is a handle on shared ColumnData, so copies are cheap, and a
 * change goes through mutable_data, which copies data that is shared. Fixed-width values lie as
 * raw bytes in values; text lies in chars, cut up by offsets. A row is missing when its validity
 * byte is 0 or its value is a marker (NaN, NAT, a negative category code).
 */
#include "core/data/data_frame.h"

#include "core/base/vmr_error.h"
#include "core/data/value_format.h"

#include <QDateTime>
#include <QHash>
#include <QRegularExpression>
#include <QTimeZone>

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <unordered_set>

namespace velmoracore {

// ---------------------------------------------------------------- dtypes

QString dtype_name(DType t, const QString &tz) {
    switch (t) {
    case DType::INT8: return QStringLiteral("int8");
    case DType::INT16: return QStringLiteral("int16");
    case DType::INT32: return QStringLiteral("int32");
    case DType::INT64: return QStringLiteral("int64");
    case DType::UINT8: return QStringLiteral("uint8");
    case DType::UINT16: return QStringLiteral("uint16");
    case DType::UINT32: return QStringLiteral("uint32");
    case DType::UINT64: return QStringLiteral("uint64");
    case DType::FLOAT32: return QStringLiteral("float32");
    case DType::FLOAT64: return QStringLiteral("float64");
    case DType::BOOL: return QStringLiteral("bool");
    case DType::OBJECT: return QStringLiteral("object");
    // The zone is part of the name, as in "datetime64[ns, UTC]", and dtype_from_name reads it back
    // from there.
    case DType::DATETIME:
        return tz.isEmpty() ? QStringLiteral("datetime64[ns]") : QStringLiteral("datetime64[ns, %1]").arg(tz);
    case DType::TIMEDELTA: return QStringLiteral("timedelta64[ns]");
    case DType::CATEGORY: return QStringLiteral("category");
    }
    return QStringLiteral("object");
}

// Names match exactly, case included, once outer blanks are trimmed. tz may be null; it is cleared
// for a plain name, set for a zoned one and left alone when the name is unknown.
std::optional<DType> dtype_from_name(const QString &name_in, QString *tz) {
    const QString name = name_in.trimmed();
    static const std::pair<const char *, DType> table[] = {
        {"int8", DType::INT8},       {"int16", DType::INT16},     {"int32", DType::INT32},
        {"int64", DType::INT64},     {"int", DType::INT64},       {"uint8", DType::UINT8},
        {"uint16", DType::UINT16},   {"uint32", DType::UINT32},   {"uint64", DType::UINT64},
        {"float32", DType::FLOAT32}, {"float64", DType::FLOAT64}, {"float", DType::FLOAT64},
        {"bool", DType::BOOL},       {"object", DType::OBJECT},   {"str", DType::OBJECT},
        {"string", DType::OBJECT},   {"category", DType::CATEGORY}, {"timedelta64[ns]", DType::TIMEDELTA},
        {"datetime64[ns]", DType::DATETIME}, {"datetime64", DType::DATETIME}, {"datetime", DType::DATETIME},
    };
    for (const auto &[n, t] : table) {
        if (name == QLatin1String(n)) {
            if (tz)
                tz->clear();
            return t;
        }
    }
    if (name.startsWith(QLatin1String("datetime64[ns,")) && name.endsWith(QLatin1Char(']'))) {
        // The prefix "datetime64[ns," has 14 characters and the bracket one more, hence 15.
        // "datetime64[ns, UTC]" has 19, so mid(14, 4) gives " UTC" and trimming leaves "UTC".
        if (tz)
            *tz = name.mid(14, name.size() - 15).trimmed();
        return DType::DATETIME;
    }
    return std::nullopt;
}

// These comparisons rely on the order of the enumerators: signed integers first, then unsigned
// ones, then the rest. A new type put among them changes the answers.
bool dtype_is_integer(DType t) { return t <= DType::UINT64; }
bool dtype_is_signed_integer(DType t) { return t <= DType::INT64; }
bool dtype_is_float(DType t) { return t == DType::FLOAT32 || t == DType::FLOAT64; }
bool dtype_is_numeric(DType t) { return dtype_is_integer(t) || dtype_is_float(t); }

// Bytes per row in ColumnData::values, which must agree with the types dispatch_fixed hands out.
// Text is 0 since it does not use values; a category row is its 4-byte code.
int dtype_value_size(DType t) {
    switch (t) {
    case DType::INT8: case DType::UINT8: case DType::BOOL: return 1;
    case DType::INT16: case DType::UINT16: return 2;
    case DType::INT32: case DType::UINT32: case DType::FLOAT32: case DType::CATEGORY: return 4;
    case DType::INT64: case DType::UINT64: case DType::FLOAT64: case DType::DATETIME: case DType::TIMEDELTA: return 8;
    case DType::OBJECT: return 0;
    }
    return 0;
}

// ---------------------------------------------------------------- Scalar

bool Scalar::is_na() const {
    // A NaN or a NAT counts as missing just like an empty Scalar, so callers need one test for all
    // kinds.
    switch (kind_) {
    case Kind::NONE: return true;
    case Kind::FLOAT: return std::isnan(d_);
    case Kind::DATETIME: case Kind::TIMEDELTA: return i_ == NAT;
    default: return false;
    }
}

std::int64_t Scalar::as_int() const {
    switch (kind_) {
    case Kind::INT: case Kind::DATETIME: case Kind::TIMEDELTA: return i_;
    case Kind::UINT: return std::int64_t(u_);
    case Kind::BOOL: return b_ ? 1 : 0;
    // Converting NaN or infinity to an integer is undefined in C++, so both give 0. Other values
    // lose their fraction: -2.7 becomes -2.
    case Kind::FLOAT: return std::isfinite(d_) ? std::int64_t(d_) : 0;
    default: return 0;
    }
}

std::uint64_t Scalar::as_uint() const {
    return kind_ == Kind::UINT ? u_ : std::uint64_t(as_int());
}

double Scalar::as_double() const {
    switch (kind_) {
    // NAT becomes NaN for the two time kinds, while an integer that happens to have the same value
    // stays a number.
    case Kind::INT: case Kind::DATETIME: case Kind::TIMEDELTA: return i_ == NAT && kind_ != Kind::INT ? std::nan("") : double(i_);
    case Kind::UINT: return double(u_);
    case Kind::FLOAT: return d_;
    case Kind::BOOL: return b_ ? 1.0 : 0.0;
    default: return std::nan("");
    }
}

bool Scalar::as_bool() const {
    switch (kind_) {
    case Kind::BOOL: return b_;
    case Kind::INT: case Kind::DATETIME: case Kind::TIMEDELTA: return i_ != 0;
    case Kind::UINT: return u_ != 0;
    case Kind::FLOAT: return d_ != 0.0;
    // Text counts by being non-empty, so "False" and "0" are both true.
    case Kind::TEXT: return !text_.empty();
    default: return false;
    }
}

QString Scalar::to_string(const QString &na_text) const {
    switch (kind_) {
    case Kind::NONE: return na_text;
    case Kind::INT: return QString::number(i_);
    case Kind::UINT: return QString::number(u_);
    case Kind::FLOAT:
        // A null na_text asks for the default word, whereas an empty but non-null one gives an
        // empty cell. isNull tells them apart; isEmpty would not.
        if (std::isnan(d_))
            return na_text.isNull() ? QStringLiteral("nan") : na_text;
        return QString::fromLatin1(format_double_py(d_));
    case Kind::BOOL: return b_ ? QStringLiteral("True") : QStringLiteral("False");
    case Kind::TEXT: return QString::fromUtf8(text_.data(), qsizetype(text_.size()));
    case Kind::DATETIME:
        if (i_ == NAT)
            return na_text.isNull() ? QStringLiteral("NaT") : na_text;
        return QString::fromLatin1(format_datetime_ns(i_));
    case Kind::TIMEDELTA:
        if (i_ == NAT)
            return na_text.isNull() ? QStringLiteral("NaT") : na_text;
        return QString::fromLatin1(format_timedelta_ns(i_));
    }
    return {};
}

QVariant Scalar::to_variant() const {
    if (is_na())
        return {};
    switch (kind_) {
    case Kind::INT: return QVariant(qlonglong(i_));
    case Kind::UINT: return QVariant(qulonglong(u_));
    case Kind::FLOAT: return QVariant(d_);
    case Kind::BOOL: return QVariant(b_);
    case Kind::TEXT: return QVariant(QString::fromStdString(text_));
    case Kind::DATETIME: {
        // QDateTime counts in milliseconds, so the finer digits are dropped. Rounding goes down,
        // not towards zero: -1 ns belongs to millisecond -1, before the epoch.
        const std::int64_t ms = floor_div(i_, 1000000);
        return QVariant(QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc()));
    }
    // A duration goes out as its plain count of nanoseconds; from_variant would read that back as
    // an integer.
    case Kind::TIMEDELTA: return QVariant(qlonglong(i_));
    default: return {};
    }
}

Scalar Scalar::from_variant(const QVariant &v) {
    if (!v.isValid() || v.isNull())
        return {};
    switch (v.typeId()) {
    case QMetaType::Bool: return of_bool(v.toBool());
    case QMetaType::Int: case QMetaType::LongLong: case QMetaType::Long: case QMetaType::Short:
    case QMetaType::Char: case QMetaType::SChar:
        return of_int(v.toLongLong());
    case QMetaType::UInt: case QMetaType::UShort: case QMetaType::UChar: return of_int(v.toLongLong());
    case QMetaType::ULongLong: case QMetaType::ULong: {
        const qulonglong u = v.toULongLong();
        // An unsigned value that fits a signed 64-bit integer becomes INT, so UINT from here means
        // a value above 9223372036854775807.
        return u <= qulonglong(std::numeric_limits<qint64>::max()) ? of_int(qint64(u)) : of_uint(u);
    }
    case QMetaType::Double: case QMetaType::Float: return of_float(v.toDouble());
    case QMetaType::QDateTime: return of_datetime(v.toDateTime().toMSecsSinceEpoch() * 1000000);
    // A date stands for its midnight in UTC: 1970-01-02 gives 86400000 ms, stored as
    // 86400000000000 ns.
    case QMetaType::QDate: return of_datetime(v.toDate().startOfDay(QTimeZone::utc()).toMSecsSinceEpoch() * 1000000);
    default: return of_text(v.toString());
    }
}

// The order of the tests matters: each one rules out kinds that the following ones would misread.
// Two missing values are equal, even two NaN, which plain floating comparison would deny.
bool Scalar::operator==(const Scalar &o) const {
    if (is_na() || o.is_na())
        return is_na() && o.is_na();
    if (kind_ == Kind::TEXT || o.kind_ == Kind::TEXT)
        return kind_ == o.kind_ && text_ == o.text_;
    // Times equal times of the same kind alone; a date and a duration with the same count differ,
    // and so do a date and a bare integer.
    if (kind_ == Kind::DATETIME || o.kind_ == Kind::DATETIME || kind_ == Kind::TIMEDELTA || o.kind_ == Kind::TIMEDELTA)
        return kind_ == o.kind_ && i_ == o.i_;
    // One float is enough to compare both sides as double, so the integer 2 equals 2.0.
    if (kind_ == Kind::FLOAT || o.kind_ == Kind::FLOAT)
        return as_double() == o.as_double();
    if (kind_ == Kind::UINT || o.kind_ == Kind::UINT) {
        if (kind_ == Kind::UINT && o.kind_ == Kind::UINT)
            return u_ == o.u_;
        const Scalar &uns = kind_ == Kind::UINT ? *this : o;
        const Scalar &sig = kind_ == Kind::UINT ? o : *this;
        // The sign is tested first because the cast would turn -1 into 18446744073709551615 and
        // make it equal to that unsigned value.
        return sig.as_int() >= 0 && std::uint64_t(sig.as_int()) == uns.u_;
    }
    // Integers and booleans are left here, so true equals 1.
    return as_int() == o.as_int();
}

// ---------------------------------------------------------------- Column

namespace {

// One shared instance serves as the data of default-made columns, which saves an allocation for
// each. Its single offset 0 keeps the rule that offsets has one entry more than there are rows.
std::shared_ptr<const ColumnData> empty_object_data() {
    static const auto d = [] {
        auto x = std::make_shared<ColumnData>();
        x->offsets.assign(1, 0);
        return std::shared_ptr<const ColumnData>(x);
    }();
    return d;
}

// Calls f with a zero of the type that stores t; f takes just the type from it, through decltype.
// All branches must return the same type, which is why callers with nothing to return give back 0.
template <class F>
decltype(auto) dispatch_fixed(DType t, F &&f) {
    switch (t) {
    case DType::INT8: return f(std::int8_t{});
    case DType::INT16: return f(std::int16_t{});
    case DType::INT32: case DType::CATEGORY: return f(std::int32_t{});
    case DType::INT64: case DType::DATETIME: case DType::TIMEDELTA: return f(std::int64_t{});
    case DType::UINT8: case DType::BOOL: return f(std::uint8_t{});
    case DType::UINT16: return f(std::uint16_t{});
    case DType::UINT32: return f(std::uint32_t{});
    case DType::UINT64: return f(std::uint64_t{});
    case DType::FLOAT32: return f(float{});
    case DType::FLOAT64: return f(double{});
    case DType::OBJECT: break;
    }
    // Text has no fixed-width type and ends up here as a byte, so callers must treat OBJECT
    // separately before they read values.
    return f(std::uint8_t{});
}

} // namespace

Column::Column() : d_(empty_object_data()) {}

// A null pointer is replaced by the shared empty data, so the methods can follow d_ without a
// test.
Column::Column(std::shared_ptr<const ColumnData> data) : d_(data ? std::move(data) : empty_object_data()) {}

// An empty validity means that no row is marked missing; otherwise it needs one byte per row, 1
// for present and 0 for missing.
Column Column::from_int64(std::vector<std::int64_t> v, std::vector<std::uint8_t> validity) {
    Buffer<std::int64_t> b(v.begin(), v.end());
    return from_values(DType::INT64, std::move(b), Buffer<std::uint8_t>(validity.begin(), validity.end()));
}

Column Column::from_double(std::vector<double> v) {
    return from_values(DType::FLOAT64, Buffer<double>(v.begin(), v.end()));
}

Column Column::from_bool(std::vector<bool> v, std::vector<std::uint8_t> validity) {
    // std::vector<bool> packs its bits and has no byte array to copy, so the values are widened
    // one by one.
    Buffer<std::uint8_t> b(v.size());
    for (std::size_t i = 0; i < v.size(); ++i)
        b[i] = v[i] ? 1 : 0;
    return from_values(DType::BOOL, std::move(b), Buffer<std::uint8_t>(validity.begin(), validity.end()));
}

// The sizes are added up first so that chars is allocated once. {"ab", "", "c"} gives chars "abc"
// and offsets 0, 2, 2, 3.
Column Column::from_strings(const std::vector<std::string> &v, std::vector<std::uint8_t> validity) {
    Buffer<std::int64_t> off(v.size() + 1);
    std::size_t total = 0;
    for (const auto &s : v)
        total += s.size();
    Buffer<char> chars(total);
    off[0] = 0;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (!v[i].empty())
            std::memcpy(chars.data() + pos, v[i].data(), v[i].size());
        pos += v[i].size();
        off[i + 1] = std::int64_t(pos);
    }
    return from_text_buffers(std::move(off), std::move(chars), Buffer<std::uint8_t>(validity.begin(), validity.end()));
}

Column Column::from_qstrings(const QStringList &v) {
    std::vector<std::string> s;
    s.reserve(std::size_t(v.size()));
    std::vector<std::uint8_t> valid;
    bool any_null = false;
    for (const QString &x : v) {
        s.push_back(x.toStdString());
        // A null QString becomes a missing row, an empty one stays empty text.
        valid.push_back(x.isNull() ? 0 : 1);
        any_null = any_null || x.isNull();
    }
    // Without a missing row the marks are dropped, as an empty validity says the same and is
    // quicker to test.
    if (!any_null)
        valid.clear();
    return from_strings(s, std::move(valid));
}

Column Column::from_text_buffers(Buffer<std::int64_t> offsets, Buffer<char> chars, Buffer<std::uint8_t> validity) {
    auto d = std::make_shared<ColumnData>();
    d->dtype = DType::OBJECT;
    // Row i runs from offsets[i] to offsets[i + 1], so there is one entry more than rows. An empty
    // list is turned into a single 0, which makes a column of no rows instead of a length of -1.
    if (offsets.empty())
        offsets.assign(1, 0);
    d->length = std::int64_t(offsets.size()) - 1;
    d->offsets = std::move(offsets);
    d->chars = std::move(chars);
    d->validity = std::move(validity);
    return Column(std::move(d));
}

// Takes no validity: a missing time is passed as NAT. The values are instants in UTC, and tz says
// in which zone they are shown.
Column Column::from_datetime(std::vector<std::int64_t> ns, const QString &tz) {
    auto d = std::make_shared<ColumnData>();
    d->dtype = DType::DATETIME;
    d->tz = tz;
    d->length = std::int64_t(ns.size());
    d->values.resize(ns.size() * 8);
    if (!ns.empty())
        std::memcpy(d->values.data(), ns.data(), ns.size() * 8);
    return Column(std::move(d));
}

Column Column::from_timedelta(std::vector<std::int64_t> ns) {
    Column c = from_datetime(std::move(ns));
    // c is the sole owner of its data here, so the type is changed in place without a copy.
    c.mutable_data().dtype = DType::TIMEDELTA;
    return c;
}

// Each code is a row number in dictionary and a negative code marks a missing row. Codes are not
// checked against the dictionary's size.
Column Column::from_category(Buffer<std::int32_t> codes, Column dictionary) {
    auto d = std::make_shared<ColumnData>();
    d->dtype = DType::CATEGORY;
    d->length = std::int64_t(codes.size());
    d->values.resize(codes.size() * 4);
    if (!codes.empty())
        std::memcpy(d->values.data(), codes.data(), codes.size() * 4);
    // str reads dictionary entries as text, so a dictionary of another type is converted first.
    d->dictionary = dictionary.dtype() == DType::OBJECT ? dictionary.shared_data() : dictionary.cast(DType::OBJECT).shared_data();
    return Column(std::move(d));
}

Column Column::full(DType t, std::int64_t n, const Scalar &value) {
    ColumnBuilder b(t);
    b.reserve(n);
    for (std::int64_t i = 0; i < n; ++i)
        b.append(value);
    return b.finish();
}

Column Column::from_scalars(DType t, const std::vector<Scalar> &values, const QString &tz) {
    ColumnBuilder b(t, tz);
    b.reserve(std::int64_t(values.size()));
    for (const auto &v : values)
        b.append(v);
    return b.finish();
}

Column Column::concat(const std::vector<Column> &parts) {
    if (parts.empty())
        return Column();
    if (parts.size() == 1)
        return parts[0];
    DType t = parts[0].dtype();
    bool same = true;
    for (const auto &p : parts)
        same = same && p.dtype() == t;
    if (!same) {
        bool numeric = true;
        for (const auto &p : parts)
            numeric = numeric && (dtype_is_numeric(p.dtype()) || p.dtype() == DType::BOOL);
        // Mixed types meet in float64 when all parts are numbers or booleans, otherwise in text:
        // int32 with bool gives float64, int32 with datetime gives object. After the conversion
        // the types agree, so the nested call does not come here again.
        DType target = numeric ? DType::FLOAT64 : DType::OBJECT;
        std::vector<Column> conv;
        for (const auto &p : parts)
            conv.push_back(p.dtype() == target ? p : p.cast(target));
        return concat(conv);
    }
    // Each part has its own dictionary, so code 0 may mean different texts. The parts are turned
    // into text, joined, and coded again with one dictionary.
    if (t == DType::CATEGORY) {
        std::vector<Column> dec;
        for (const auto &p : parts)
            dec.push_back(p.decoded());
        return concat(dec).cast(DType::CATEGORY);
    }
    std::int64_t total = 0;
    bool any_validity = false;
    for (const auto &p : parts) {
        total += p.size();
        any_validity = any_validity || p.has_validity();
    }
    auto d = std::make_shared<ColumnData>();
    d->dtype = t;
    d->tz = parts[0].tz();
    d->length = total;
    // One part with marks is enough to need them for the whole; the rows of parts without any are
    // filled with 1.
    if (any_validity) {
        d->validity.resize(std::size_t(total));
        std::size_t pos = 0;
        for (const auto &p : parts) {
            if (p.has_validity())
                std::memcpy(d->validity.data() + pos, p.validity_data(), std::size_t(p.size()));
            else
                std::memset(d->validity.data() + pos, 1, std::size_t(p.size()));
            pos += std::size_t(p.size());
        }
    }
    if (t == DType::OBJECT) {
        std::size_t chars = 0;
        // Measured between the first and last offset, since a part's offsets need not start at 0.
        for (const auto &p : parts)
            chars += std::size_t(p.offsets_data()[p.size()] - p.offsets_data()[0]);
        d->chars.resize(chars);
        d->offsets.resize(std::size_t(total) + 1);
        d->offsets[0] = 0;
        std::size_t row = 0;
        std::int64_t cpos = 0;
        for (const auto &p : parts) {
            const std::int64_t *o = p.offsets_data();
            const std::int64_t base = o[0];
            const std::int64_t len = o[p.size()] - base;
            if (len)
                std::memcpy(d->chars.data() + cpos, p.chars_data() + base, std::size_t(len));
            // Moves the part's offsets to where its text now lies. Joining {"ab"} with {"c",
            // "de"}, whose offsets are 0, 1, 3, adds 3 and 5 to the 0, 2 already there, giving 0,
            // 2, 3, 5.
            for (std::int64_t i = 1; i <= p.size(); ++i)
                d->offsets[row + std::size_t(i)] = cpos + (o[i] - base);
            row += std::size_t(p.size());
            cpos += len;
        }
    } else {
        const int w = dtype_value_size(t);
        d->values.resize(std::size_t(total) * std::size_t(w));
        std::size_t pos = 0;
        for (const auto &p : parts) {
            const std::size_t bytes = std::size_t(p.size()) * std::size_t(w);
            if (bytes)
                std::memcpy(d->values.data() + pos, p.data().values.data(), bytes);
            pos += bytes;
        }
    }
    return Column(std::move(d));
}

bool Column::is_na(std::int64_t i) const {
    const ColumnData &d = *d_;
    // The mark is tested first; for integers, booleans and text it is the sole sign of a missing
    // row, the other types also have a marker value. The row number is not checked.
    if (!d.validity.empty() && !d.validity[std::size_t(i)])
        return true;
    switch (d.dtype) {
    case DType::FLOAT64: return std::isnan(value<double>(i));
    case DType::FLOAT32: return std::isnan(value<float>(i));
    case DType::DATETIME: case DType::TIMEDELTA: return value<std::int64_t>(i) == NAT;
    case DType::CATEGORY: return value<std::int32_t>(i) < 0;
    default: return false;
    }
}

std::int64_t Column::null_count() const {
    const ColumnData &d = *d_;
    if (!may_miss())
        return 0;
    // Pieces of a long column in parallel.
    constexpr std::int64_t PIECE = 1 << 16;
    // Below 131072 rows (two pieces of 65536) one pass on this thread does. Above that the pieces
    // are counted independently and their sums added, so the order in which they finish does not
    // matter.
    if (d.length < 2 * PIECE)
        return null_count(0, d.length);
    return tbb::parallel_reduce(
        tbb::blocked_range<std::int64_t>(0, d.length, PIECE), std::int64_t(0),
        [&](const tbb::blocked_range<std::int64_t> &r, std::int64_t acc) { return acc + null_count(r.begin(), r.end()); },
        std::plus<std::int64_t>());
}

// Counts the missing rows from b up to but not including e. It reads shared data and writes
// nothing but its own counter, so several pieces can run at once.
std::int64_t Column::null_count(std::int64_t b, std::int64_t e) const {
    const ColumnData &d = *d_;
    const std::uint8_t *valid = d.validity.empty() ? nullptr : d.validity.data();
    // One loop per type (no type test per row).
    std::int64_t n = 0;
    // missing is a template parameter, so each type gets its own compiled loop. A row that is both
    // unmarked and holds a marker value still counts once.
    auto each = [&](auto missing) {
        for (std::int64_t i = b; i < e; ++i)
            n += ((valid && !valid[i]) || missing(i)) ? 1 : 0;
    };
    switch (d.dtype) {
    case DType::FLOAT64: {
        const double *v = values<double>().data();
        // NaN is the one value that differs from itself.
        each([v](std::int64_t i) { return v[i] != v[i]; });
        break;
    }
    case DType::FLOAT32: {
        const float *v = values<float>().data();
        each([v](std::int64_t i) { return v[i] != v[i]; });
        break;
    }
    case DType::DATETIME:
    case DType::TIMEDELTA: {
        const std::int64_t *v = values<std::int64_t>().data();
        each([v](std::int64_t i) { return v[i] == NAT; });
        break;
    }
    case DType::CATEGORY: {
        const std::int32_t *v = values<std::int32_t>().data();
        each([v](std::int64_t i) { return v[i] < 0; });
        break;
    }
    // These types have no marker value, so without marks the count stays 0 and the rows are not
    // visited.
    default:
        if (valid)
            each([](std::int64_t) { return false; });
        break;
    }
    return n;
}

// The view points into the column's buffer and is good as long as that data lives and is not
// changed. A missing row gives an empty view, as empty text does; is_na tells them apart.
std::string_view Column::str(std::int64_t i) const {
    const ColumnData &d = *d_;
    if (d.dtype == DType::CATEGORY) {
        const std::int32_t code = value<std::int32_t>(i);
        if (code < 0 || !d.dictionary)
            return {};
        // The temporary Column shares the dictionary, which this column's data keeps alive, so the
        // view stays usable after the temporary is gone.
        return Column(d.dictionary).str(code);
    }
    if (d.dtype != DType::OBJECT)
        return {};
    const std::int64_t b = d.offsets[std::size_t(i)];
    const std::int64_t e = d.offsets[std::size_t(i) + 1];
    return std::string_view(d.chars.data() + b, std::size_t(e - b));
}

Column Column::dictionary() const {
    return d_->dictionary ? Column(d_->dictionary) : Column();
}

Scalar Column::scalar(std::int64_t i) const {
    const ColumnData &d = *d_;
    if (!d.validity.empty() && !d.validity[std::size_t(i)])
        return {};
    switch (d.dtype) {
    case DType::INT8: return Scalar::of_int(value<std::int8_t>(i));
    case DType::INT16: return Scalar::of_int(value<std::int16_t>(i));
    case DType::INT32: return Scalar::of_int(value<std::int32_t>(i));
    case DType::INT64: return Scalar::of_int(value<std::int64_t>(i));
    // Unsigned types up to 32 bits fit a signed 64-bit integer and become INT; UINT64 alone needs
    // UINT.
    case DType::UINT8: return Scalar::of_int(value<std::uint8_t>(i));
    case DType::UINT16: return Scalar::of_int(value<std::uint16_t>(i));
    case DType::UINT32: return Scalar::of_int(value<std::uint32_t>(i));
    case DType::UINT64: return Scalar::of_uint(value<std::uint64_t>(i));
    case DType::FLOAT32: return Scalar::of_float(double(value<float>(i)));
    case DType::FLOAT64: return Scalar::of_float(value<double>(i));
    case DType::BOOL: return Scalar::of_bool(value<std::uint8_t>(i) != 0);
    case DType::DATETIME: return Scalar::of_datetime(value<std::int64_t>(i));
    case DType::TIMEDELTA: return Scalar::of_timedelta(value<std::int64_t>(i));
    case DType::CATEGORY:
        if (value<std::int32_t>(i) < 0)
            return {};
        // A valid code continues as text, because str looks it up in the dictionary.
        [[fallthrough]];
    case DType::OBJECT: return Scalar::of_text(std::string(str(i)));
    }
    return {};
}

QTimeZone time_zone_of(const QString &tz) {
    // Most zones are plain names and end here. A text without a parenthesis cannot be one of the
    // forms below, so the patterns are spared and the result may be invalid.
    const QTimeZone named(tz.toUtf8());
    if (named.isValid() || !tz.contains(u'('))
        return named;
    // pandas' zones as str() shows them: a fixed offset in minutes or seconds, UTC, a zone file.
    static const QRegularExpression fixed(QStringLiteral("^pytz\\.FixedOffset\\((-?\\d+)\\)$"));
    static const QRegularExpression offset(QStringLiteral("^tzoffset\\(.*, *(-?\\d+)\\)$"));
    static const QRegularExpression file(QStringLiteral("^tzfile\\('.*zoneinfo/([^']+)'\\)$"));
    if (tz == QLatin1String("tzutc()"))
        return QTimeZone::utc();
    // This form counts minutes while QTimeZone takes seconds: "pytz.FixedOffset(330)" gives 19800,
    // that is +05:30.
    if (const auto m = fixed.match(tz); m.hasMatch())
        return QTimeZone(m.captured(1).toInt() * 60);
    // This one is in seconds already: "tzoffset(None, 19800)" is the same +05:30.
    if (const auto m = offset.match(tz); m.hasMatch())
        return QTimeZone(m.captured(1).toInt());
    // Keeps what follows "zoneinfo/" in the path, so "tzfile('/usr/share/zoneinfo/Europe/Paris')"
    // is looked up as "Europe/Paris".
    if (const auto m = file.match(tz); m.hasMatch())
        return QTimeZone(m.captured(1).toUtf8());
    // Still invalid at this point; callers have to test isValid.
    return named;
}

QString unknown_zone_text(const QString &tz, bool with_offset) {
    return QStringLiteral("written as UTC times %1: its time zone %2 is not one this application knows")
        .arg(with_offset ? QStringLiteral("with the offset +00:00") : QStringLiteral("without an offset"), tz);
}

namespace {

// The UTC offsets of one zone over [lo, hi] (ns): its transitions there, read once, and each
// value's found among them.
class ZoneOffsets {
public:
    ZoneOffsets(const QString &tz, std::int64_t lo, std::int64_t hi) {
        const QTimeZone zone = time_zone_of(tz);
        // An unknown zone leaves the offset at 0 with no transitions, so its times come out as
        // UTC.
        if (!zone.isValid())
            return;
        const QDateTime from = QDateTime::fromMSecsSinceEpoch(floor_div(lo, 1000000), QTimeZone::utc());
        m_first = minutes(zone.offsetFromUtc(from));
        // A range of one instant needs just the offset at its start, so the transitions are not
        // read for it.
        if (zone.hasTransitions() && hi > lo)
            for (const QTimeZone::OffsetData &t :
                 zone.transitions(from, QDateTime::fromMSecsSinceEpoch(floor_div(hi, 1000000), QTimeZone::utc())))
                m_at.push_back({t.atUtc.toMSecsSinceEpoch(), minutes(t.offsetFromUtc)});
    }
    // ns must lie in the range given to the constructor, as changes outside it were not read.
    std::int32_t at(std::int64_t ns) const {
        const std::int64_t ms = floor_div(ns, 1000000);
        // Finds the first change after ms; the one before it is in force. With a single change
        // from 3600 to 7200 at T, T - 1 gives m_first, 3600, and T itself gives 7200. The search
        // needs m_at in ascending order.
        const auto after = std::upper_bound(m_at.begin(), m_at.end(), ms, [](std::int64_t v, const auto &t) { return v < t.first; });
        return after == m_at.begin() ? m_first : std::prev(after)->second;
    }

private:
    // Whole minutes, as pandas' zones give the old local mean times (+00:09 for +00:09:21);
    // the wall time goes with the offset written, so the instant is kept.
    static std::int32_t minutes(std::int32_t s) { return (s >= 0 ? s + 30 : s - 30) / 60 * 60; }
    // Offset in seconds before the first entry of m_at.
    std::int32_t m_first = 0;
    std::vector<std::pair<std::int64_t, std::int32_t>> m_at; // UTC ms of a change, the offset from then
};

// The wall time of ns at offset seconds; false when it does not fit.
bool wall_time(std::int64_t ns, std::int32_t offset, std::int64_t *wall) {
    // A sum equal to NAT is refused although it fits, since it would read as a missing time.
    return !__builtin_add_overflow(ns, std::int64_t(offset) * 1000000000LL, wall) && *wall != NAT;
}

// A zoned time stamp as pandas writes it: the wall time in its zone, then the zone's offset.
QString zoned_datetime_text(std::int64_t ns, const QString &tz) {
    std::int32_t offset = ZoneOffsets(tz, ns, ns).at(ns);
    // At the ends of the range the wall time does not fit: the same instant in UTC does.
    std::int64_t wall = 0;
    // A failed wall_time may have stored the wrapped sum already, so wall is set again together
    // with the offset.
    if (!wall_time(ns, offset, &wall)) {
        wall = ns;
        offset = 0;
    }
    char buf[64];
    char *e = write_datetime_ns(wall, buf);
    e = write_utc_offset(offset, e);
    return QString::fromLatin1(buf, qsizetype(e - buf));
}

} // namespace

// Writes no closing zero and returns the place after the last character, so the caller's buffer
// needs room for up to nine. 19800 gives "+05:30" and -12600 gives "-03:30".
char *write_utc_offset(std::int32_t seconds, char *out) {
    // The sign is written separately; dividing the negative number would give negative digits.
    const std::int32_t a = seconds < 0 ? -seconds : seconds;
    auto two = [&](std::int32_t v) {
        *out++ = char('0' + v / 10);
        *out++ = char('0' + v % 10);
    };
    *out++ = seconds < 0 ? '-' : '+';
    two(a / 3600);
    *out++ = ':';
    two(a % 3600 / 60);
    if (a % 60) {
        *out++ = ':';
        two(a % 60);
    }
    return out;
}

// Gives the wall time and the offset of each row, so that a writer does not look up the zone per
// cell. For a column that is no date or has no zone the result is left as default-made.
ZonedWallTimes zoned_wall_times(const Column &c) {
    ZonedWallTimes out;
    if (c.dtype() != DType::DATETIME || c.tz().isEmpty())
        return out;
    const std::int64_t n = c.size();
    // Each bound starts at the opposite end of the range, so the first present value replaces
    // both.
    std::int64_t lo = std::numeric_limits<std::int64_t>::max(), hi = NAT;
    for (std::int64_t r = 0; r < n; ++r)
        if (!c.is_na(r)) {
            lo = std::min(lo, c.value<std::int64_t>(r));
            hi = std::max(hi, c.value<std::int64_t>(r));
        }
    // If all rows are missing, lo is still the maximum and hi is NAT. Taking the larger one makes
    // the range a single instant, for which no transitions are read.
    const ZoneOffsets zone(c.tz(), lo, std::max(lo, hi));
    // Starts as all missing; the loop fills in the rows that have a value.
    std::vector<std::int64_t> wall(std::size_t(n), NAT);
    out.offsets.assign(std::size_t(n), 0);
    for (std::int64_t r = 0; r < n; ++r) {
        if (c.is_na(r))
            continue;
        const std::int64_t ns = c.value<std::int64_t>(r);
        const std::int32_t offset = zone.at(ns);
        if (wall_time(ns, offset, &wall[std::size_t(r)])) {
            out.offsets[std::size_t(r)] = offset;
        } else {
            // The wall time does not fit, so the row keeps its UTC time beside the offset 0 set
            // above. The assignment is needed because wall_time may have stored a wrapped sum
            // here.
            wall[std::size_t(r)] = ns;
        }
    }
    out.wall = Column::from_datetime(std::move(wall));
    return out;
}

QString Column::cell_text(std::int64_t i, const QString &na_text) const {
    const ColumnData &d = *d_;
    if (d.dtype == DType::OBJECT || d.dtype == DType::CATEGORY) {
        if (is_na(i))
            return na_text;
        const std::string_view s = str(i);
        return QString::fromUtf8(s.data(), qsizetype(s.size()));
    }
    // Handled before the general case because a Scalar carries no zone, and its text would show
    // the UTC time without an offset.
    if (d.dtype == DType::DATETIME && !d.tz.isEmpty() && !is_na(i))
        return zoned_datetime_text(value<std::int64_t>(i), d.tz);
    return scalar(i).to_string(na_text);
}

double Column::as_double(std::int64_t i) const {
    if (is_na(i))
        return std::nan("");
    return dispatch_fixed(d_->dtype, [&](auto tag) -> double {
        using T = decltype(tag);
        // For these two types the stored number is a code or nothing at all, not a value of the
        // cell. Dates and durations do give their count of nanoseconds.
        if (d_->dtype == DType::OBJECT || d_->dtype == DType::CATEGORY)
            return std::nan("");
        return double(value<T>(i));
    });
}

// The way slice and filter build their results. Rows may come in any order and repeat, and a
// negative one makes a missing row: {2, -1, 0} on 10, 20, 30 gives 30, missing, 10. Row numbers
// past the end are not checked.
Column Column::take(std::span<const std::int64_t> rows) const {
    const ColumnData &s = *d_;
    auto d = std::make_shared<ColumnData>();
    d->dtype = s.dtype;
    d->tz = s.tz;
    d->dictionary = s.dictionary;
    const std::size_t n = rows.size();
    d->length = std::int64_t(n);
    // Marks are needed if the source has them or a negative row asks for a missing one; otherwise
    // validity stays empty.
    bool need_validity = !s.validity.empty();
    for (std::int64_t r : rows)
        need_validity = need_validity || r < 0;
    if (need_validity) {
        d->validity.resize(n);
        for (std::size_t k = 0; k < n; ++k) {
            const std::int64_t r = rows[k];
            d->validity[k] = r < 0 ? 0 : (s.validity.empty() ? 1 : s.validity[std::size_t(r)]);
        }
    }
    if (s.dtype == DType::OBJECT) {
        // The text is measured first so that the second loop can copy into a buffer of the final
        // size.
        std::size_t total = 0;
        for (std::int64_t r : rows)
            if (r >= 0)
                total += std::size_t(s.offsets[std::size_t(r) + 1] - s.offsets[std::size_t(r)]);
        d->chars.resize(total);
        d->offsets.resize(n + 1);
        d->offsets[0] = 0;
        std::int64_t pos = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const std::int64_t r = rows[k];
            if (r >= 0) {
                const std::int64_t b = s.offsets[std::size_t(r)];
                const std::int64_t len = s.offsets[std::size_t(r) + 1] - b;
                if (len)
                    std::memcpy(d->chars.data() + pos, s.chars.data() + b, std::size_t(len));
                pos += len;
            }
            // Also written for a missing row, which thereby repeats the previous offset and has no
            // text.
            d->offsets[k + 1] = pos;
        }
    } else {
        dispatch_fixed(s.dtype, [&](auto tag) {
            using T = decltype(tag);
            d->values.resize(n * sizeof(T));
            const T *src = reinterpret_cast<const T *>(s.values.data());
            T *dst = reinterpret_cast<T *>(d->values.data());
            for (std::size_t k = 0; k < n; ++k)
                dst[k] = rows[k] >= 0 ? src[rows[k]] : T{};
            return 0;
        });
        // The loop above left 0 in these rows, which is a real code. str looks at the code and not
        // at validity, so it would return the first dictionary entry for a missing row.
        if (s.dtype == DType::CATEGORY) {
            std::int32_t *codes = reinterpret_cast<std::int32_t *>(d->values.data());
            for (std::size_t k = 0; k < n; ++k)
                if (rows[k] < 0)
                    codes[k] = -1;
        }
    }
    return Column(std::move(d));
}

Column Column::slice(std::int64_t offset, std::int64_t length) const {
    offset = std::clamp<std::int64_t>(offset, 0, size());
    // Clamped after offset, against what is left: slice(8, 5) of 10 rows gives rows 8 and 9.
    length = std::clamp<std::int64_t>(length, 0, size() - offset);
    if (offset == 0 && length == size())
        return *this;
    // A part is copied through take, not shared as a view; just the whole range shares the data.
    std::vector<std::int64_t> rows(static_cast<std::size_t>(length));
    for (std::int64_t k = 0; k < length; ++k)
        rows[std::size_t(k)] = offset + k;
    return take(rows);
}

Column Column::filter(std::span<const std::uint8_t> keep) const {
    std::vector<std::int64_t> rows;
    // Rows beyond the end of keep are dropped, and entries beyond the end of the column are
    // ignored.
    for (std::size_t i = 0; i < keep.size() && std::int64_t(i) < size(); ++i)
        if (keep[i])
            rows.push_back(std::int64_t(i));
    return take(rows);
}

Column Column::decoded() const {
    if (dtype() != DType::CATEGORY)
        return *this;
    ColumnBuilder b(DType::OBJECT);
    b.reserve(size());
    for (std::int64_t i = 0; i < size(); ++i) {
        if (is_na(i))
            b.append_null();
        else
            b.append_text(str(i));
    }
    return b.finish();
}

Column Column::cast(DType t, const QString &tz) const {
    // Dates with another zone are not the same type. They pass through the loop below, which keeps
    // the instants and changes the zone they are shown in.
    if (t == dtype() && (t != DType::DATETIME || tz == this->tz()))
        return *this;
    ColumnBuilder b(t, tz);
    b.reserve(size());
    // Text and categories can hold a missing row, so this branch does not throw for one. Zoned
    // dates go through cell_text and keep their offset in the text.
    if (t == DType::OBJECT || t == DType::CATEGORY) {
        for (std::int64_t i = 0; i < size(); ++i) {
            if (is_na(i))
                b.append_null();
            else if (dtype() == DType::OBJECT || dtype() == DType::CATEGORY)
                b.append_text(str(i));
            else
                b.append_text(cell_text(i).toStdString());
        }
        return b.finish();
    }
    for (std::int64_t i = 0; i < size(); ++i) {
        Scalar v = scalar(i);
        if (v.is_na()) {
            // Integers and booleans have no value that means missing, so the cast stops with the
            // row number and does not invent a 0.
            if (dtype_is_integer(t) || t == DType::BOOL)
                throw ValueError(QStringLiteral("Cannot convert missing values to %1 (row %2)").arg(velmoracore::dtype_name(t)).arg(i));
            b.append_null();
            continue;
        }
        if (v.kind() == Scalar::Kind::TEXT) {
            const QString s = QString::fromStdString(v.text()).trimmed();
            bool ok = false;
            if (dtype_is_integer(t)) {
                // The whole trimmed text has to be an integer: " 42 " is accepted, "4.5" is not.
                const qlonglong x = s.toLongLong(&ok);
                if (!ok)
                    throw ValueError(QStringLiteral("invalid literal for %1: '%2'").arg(velmoracore::dtype_name(t), s));
                b.append_int(x);
            } else if (dtype_is_float(t)) {
                const double x = s.toDouble(&ok);
                if (!ok)
                    throw ValueError(QStringLiteral("could not convert string to float: '%1'").arg(s));
                b.append_double(x);
            } else if (t == DType::BOOL) {
                b.append_bool(!s.isEmpty());
            } else if (t == DType::DATETIME) {
                std::int64_t ns = 0;
                const QByteArray u = s.toUtf8();
                if (!parse_datetime_ns(std::string_view(u.constData(), std::size_t(u.size())), &ns))
                    throw ValueError(QStringLiteral("Unknown datetime string format, unable to parse: %1").arg(s));
                b.append_datetime(ns);
            } else {
                b.append(v);
            }
        } else {
            b.append(v);
        }
    }
    return b.finish();
}

ColumnData &Column::mutable_data() {
    // Copies the data unless this column is its one owner, so other columns that share it do not
    // see the change. Take the reference anew after copying the column, since a write through an
    // old one would reach the copy as well.
    if (d_.use_count() != 1 || d_ == empty_object_data())
        d_ = std::make_shared<ColumnData>(*d_);
    return const_cast<ColumnData &>(*d_);
}

void Column::set_na(std::int64_t i) {
    ColumnData &d = mutable_data();
    // The first missing row creates the marks, with all others present. The stored value stays,
    // but scalar and is_na look at the mark first.
    if (d.validity.empty())
        d.validity.assign(std::size_t(d.length), 1);
    d.validity[std::size_t(i)] = 0;
}

bool Column::equals(const Column &o) const {
    // Columns that share their data are equal without looking at the rows.
    if (d_ == o.d_)
        return true;
    if (dtype() != o.dtype() || size() != o.size() || tz() != o.tz())
        return false;
    for (std::int64_t i = 0; i < size(); ++i) {
        // It makes no difference whether a row is missing by its mark or by a marker value.
        const bool a = is_na(i), b = o.is_na(i);
        if (a != b)
            return false;
        if (a)
            continue;
        // Categories are compared by text, as the same text can have different codes in two
        // dictionaries.
        if (dtype() == DType::OBJECT || dtype() == DType::CATEGORY) {
            if (str(i) != o.str(i))
                return false;
        } else if (!(scalar(i) == o.scalar(i))) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------- ColumnBuilder

struct ColumnBuilder::CatState {
    // Text to code, numbered by first appearance; dict holds the same texts in the same order.
    // Appending "b", "a", "b" gives codes 0, 1, 0 and a dictionary of "b", "a". The two must grow
    // together.
    std::unordered_map<std::string, std::int32_t> codes;
    ColumnBuilder dict{DType::OBJECT};
};

ColumnBuilder::ColumnBuilder(DType t, const QString &tz) : d_(std::make_shared<ColumnData>()) {
    d_->dtype = t;
    d_->tz = tz;
    // The first text ends at the second offset, and append_null repeats the last one, so the list
    // must not start empty.
    if (t == DType::OBJECT)
        d_->offsets.assign(1, 0);
    if (t == DType::CATEGORY)
        cat_ = std::make_shared<CatState>();
}

// Reserves room for rows; the characters of text are not known yet and grow as they come.
void ColumnBuilder::reserve(std::int64_t n) {
    if (d_->dtype == DType::OBJECT)
        d_->offsets.reserve(std::size_t(n) + 1);
    else
        d_->values.reserve(std::size_t(n) * std::size_t(dtype_value_size(d_->dtype)));
}

void ColumnBuilder::mark_valid() {
    // No marks are kept until the first missing value. From then on each present value needs its
    // own 1, or the marks would no longer line up with the rows.
    if (any_null_)
        d_->validity.push_back(1);
}

namespace {
template <class T>
void push_fixed(ColumnData &d, T v) {
    const std::size_t at = d.values.size();
    d.values.resize(at + sizeof(T));
    // Copied as bytes because values is an untyped buffer.
    std::memcpy(d.values.data() + at, &v, sizeof(T));
}
} // namespace

void ColumnBuilder::append_null() {
    if (!any_null_) {
        any_null_ = true;
        // Makes up for the n_ values appended before there were marks: three values and then a
        // missing one give 1, 1, 1, 0.
        d_->validity.assign(std::size_t(n_), 1);
    }
    d_->validity.push_back(0);
    // A place is filled even though the row is missing, since row i is found by its position.
    // Types with a marker value get it, so code that reads values alone sees the gap too.
    switch (d_->dtype) {
    case DType::OBJECT: d_->offsets.push_back(d_->offsets.back()); break;
    case DType::FLOAT64: push_fixed(*d_, std::nan("")); break;
    case DType::FLOAT32: push_fixed(*d_, std::nanf("")); break;
    case DType::DATETIME: case DType::TIMEDELTA: push_fixed(*d_, NAT); break;
    case DType::CATEGORY: push_fixed(*d_, std::int32_t(-1)); break;
    default:
        dispatch_fixed(d_->dtype, [&](auto tag) { push_fixed(*d_, decltype(tag){}); return 0; });
    }
    ++n_;
}

void ColumnBuilder::append_int(std::int64_t v) {
    // The builder's own type decides what is stored: an integer becomes a double, a boolean or its
    // digits as text where the column asks for it.
    switch (d_->dtype) {
    case DType::FLOAT64: append_double(double(v)); return;
    case DType::FLOAT32: append_double(double(v)); return;
    case DType::BOOL: append_bool(v != 0); return;
    case DType::OBJECT: case DType::CATEGORY: append_text(std::to_string(v)); return;
    default: break;
    }
    mark_valid();
    dispatch_fixed(d_->dtype, [&](auto tag) {
        using T = decltype(tag);
        push_fixed(*d_, T(v));
        return 0;
    });
    ++n_;
}

void ColumnBuilder::append_uint(std::uint64_t v) {
    // Stored directly because append_int takes a signed number.
    if (d_->dtype == DType::UINT64) {
        mark_valid();
        push_fixed(*d_, v);
        ++n_;
        return;
    }
    if (dtype_is_float(d_->dtype)) {
        append_double(double(v));
        return;
    }
    append_int(std::int64_t(v));
}

void ColumnBuilder::append_double(double v) {
    switch (d_->dtype) {
    case DType::FLOAT64: mark_valid(); push_fixed(*d_, v); ++n_; return;
    case DType::FLOAT32: mark_valid(); push_fixed(*d_, float(v)); ++n_; return;
    case DType::OBJECT: case DType::CATEGORY: append_text(format_double_py(v)); return;
    default:
        // An integer or boolean column cannot store NaN, so it becomes a missing row.
        if (std::isnan(v)) {
            append_null();
            return;
        }
        append_int(std::int64_t(v));
    }
}

void ColumnBuilder::append_bool(bool v) {
    if (d_->dtype == DType::OBJECT || d_->dtype == DType::CATEGORY) {
        append_text(v ? "True" : "False");
        return;
    }
    if (d_->dtype != DType::BOOL) {
        append_int(v ? 1 : 0);
        return;
    }
    mark_valid();
    push_fixed(*d_, std::uint8_t(v ? 1 : 0));
    ++n_;
}

void ColumnBuilder::append_text(std::string_view v) {
    if (d_->dtype == DType::CATEGORY) {
        auto it = cat_->codes.find(std::string(v));
        std::int32_t code;
        if (it == cat_->codes.end()) {
            // The size before the insertion is the next free code and also the row the text gets
            // in dict.
            code = std::int32_t(cat_->codes.size());
            cat_->codes.emplace(std::string(v), code);
            cat_->dict.append_text(v);
        } else {
            code = it->second;
        }
        mark_valid();
        push_fixed(*d_, code);
        ++n_;
        return;
    }
    if (d_->dtype != DType::OBJECT) {
        append(Scalar::of_text(std::string(v)));
        return;
    }
    mark_valid();
    d_->chars.insert(d_->chars.end(), v.begin(), v.end());
    // The end of this text, which is the start of the next one.
    d_->offsets.push_back(std::int64_t(d_->chars.size()));
    ++n_;
}

void ColumnBuilder::append_datetime(std::int64_t ns) {
    if (d_->dtype == DType::DATETIME || d_->dtype == DType::TIMEDELTA) {
        // NAT goes through append_null so that the row is marked in validity as well.
        if (ns == NAT) {
            append_null();
            return;
        }
        mark_valid();
        push_fixed(*d_, ns);
        ++n_;
        return;
    }
    if (d_->dtype == DType::OBJECT || d_->dtype == DType::CATEGORY) {
        append_text(format_datetime_ns(ns));
        return;
    }
    append_int(ns);
}

void ColumnBuilder::append(const Scalar &v) {
    // Catches NaN and NAT of any kind before the switch, so the cases below deal with real values.
    if (v.is_na()) {
        append_null();
        return;
    }
    const DType t = d_->dtype;
    switch (v.kind()) {
    case Scalar::Kind::INT: append_int(v.as_int()); return;
    case Scalar::Kind::UINT: append_uint(v.as_uint()); return;
    case Scalar::Kind::FLOAT:
        // Refused here, before append_double would cut the fraction off: 2.0 goes into an integer
        // column as 2, while 2.5 throws.
        if (dtype_is_integer(t) && v.as_double() != std::floor(v.as_double()))
            throw ValueError(QStringLiteral("Cannot convert non-integer value %1 to %2")
                                 .arg(v.to_string(), dtype_name(t)));
        append_double(v.as_double());
        return;
    case Scalar::Kind::BOOL: append_bool(v.as_bool()); return;
    case Scalar::Kind::DATETIME:
    case Scalar::Kind::TIMEDELTA:
        // Formatted by the Scalar, which knows whether it is a date or a duration; append_datetime
        // would write either as a date.
        if (t == DType::OBJECT || t == DType::CATEGORY)
            append_text(v.to_string().toStdString());
        else
            append_datetime(v.as_int());
        return;
    case Scalar::Kind::TEXT:
        if (t == DType::OBJECT || t == DType::CATEGORY) {
            append_text(v.text());
            return;
        }
        {
            Column one = Column::from_strings({v.text()}).cast(t, d_->tz);
            append(one.scalar(0));
        }
        return;
    case Scalar::Kind::NONE: append_null(); return;
    }
}

Column ColumnBuilder::finish() {
    d_->length = n_;
    // Done before d_ is moved away, while the codes and their dictionary still belong together.
    if (d_->dtype == DType::CATEGORY)
        d_->dictionary = cat_->dict.finish().shared_data();
    // The buffers are handed over without a copy, and the column becomes their sole owner.
    Column c(std::shared_ptr<const ColumnData>(std::move(d_)));
    const DType t = c.dtype();
    const QString tz = c.tz();
    // Starts again with the same type and zone, read back from the finished column since d_ was
    // moved from. The builder can be used at once, and category codes begin at 0 again.
    d_ = std::make_shared<ColumnData>();
    d_->dtype = t;
    d_->tz = tz;
    if (t == DType::OBJECT)
        d_->offsets.assign(1, 0);
    if (t == DType::CATEGORY)
        cat_ = std::make_shared<CatState>();
    n_ = 0;
    any_null_ = false;
    return c;
}

// ---------------------------------------------------------------- DataFrame

std::int64_t DataFrame::num_rows() const {
    // A frame without columns can still have rows, namely those of its index.
    return cols_.empty() ? (index_ ? index_->size() : 0) : cols_[0].size();
}

// Gives -1 for an unknown name, which the callers test for. Upper and lower case count as
// different.
int DataFrame::col_index(const QString &name) const {
    return int(names_.indexOf(name));
}

// The reference points into the list of columns, so adding or removing one can make it stale.
const Column &DataFrame::column(const QString &name) const {
    const int i = col_index(name);
    if (i < 0)
        throw KeyError(name);
    return cols_[std::size_t(i)];
}

QStringList DataFrame::dtypes() const {
    QStringList r;
    for (const auto &c : cols_)
        r << c.dtype_name();
    return r;
}

void DataFrame::set_column(const QString &name, Column c) {
    const int i = col_index(name);
    // The first column may have any length, and so may a new version of the one column there is.
    // Otherwise the length must match: beside "a" with 3 rows, a "b" with 5 throws.
    if (!cols_.empty() && !(cols_.size() == 1 && i == 0) && c.size() != num_rows())
        throw ValueError(QStringLiteral("Length of values (%1) does not match length of index (%2)")
                             .arg(c.size()).arg(num_rows()));
    if (i >= 0) {
        cols_[std::size_t(i)] = std::move(c);
    } else {
        names_ << name;
        cols_.push_back(std::move(c));
    }
}

void DataFrame::insert_column(int pos, const QString &name, Column c) {
    if (has_column(name))
        throw ValueError(QStringLiteral("cannot insert %1, already exists").arg(name));
    if (!cols_.empty() && c.size() != num_rows())
        throw ValueError(QStringLiteral("Length of values (%1) does not match length of index (%2)")
                             .arg(c.size()).arg(num_rows()));
    // A position outside the frame puts the column at the nearest end. names_ and cols_ are
    // matched by position, so both get the entry at the same place.
    pos = std::clamp(pos, 0, num_cols());
    names_.insert(pos, name);
    cols_.insert(cols_.begin() + pos, std::move(c));
}

void DataFrame::drop_column(const QString &name) {
    const int i = col_index(name);
    if (i < 0)
        throw KeyError(name);
    names_.removeAt(i);
    cols_.erase(cols_.begin() + i);
}

void DataFrame::rename_column(const QString &from, const QString &to) {
    const int i = col_index(from);
    if (i < 0)
        throw KeyError(from);
    names_[i] = to;
}

// Passing no value drops the labels, and rows are then labelled by their number, counted from 0.
void DataFrame::set_index(std::optional<Column> labels) {
    if (labels && !cols_.empty() && labels->size() != num_rows())
        throw ValueError(QStringLiteral("Length mismatch: expected %1 index labels, got %2")
                             .arg(num_rows()).arg(labels->size()));
    index_ = std::move(labels);
}

Scalar DataFrame::row_label(std::int64_t row) const {
    return index_ ? index_->scalar(row) : Scalar::of_int(row);
}

DataFrame DataFrame::take(std::span<const std::int64_t> rows) const {
    DataFrame r;
    r.names_ = names_;
    r.cols_.reserve(cols_.size());
    for (const auto &c : cols_)
        r.cols_.push_back(c.take(rows));
    if (index_) {
        r.index_ = index_->take(rows);
    } else {
        // Without labels of its own a row is known by its number, and it keeps that in the result:
        // taking rows 5 and 2 gives the labels 5 and 2, not 0 and 1.
        Buffer<std::int64_t> lab(rows.begin(), rows.end());
        r.index_ = Column::from_values(DType::INT64, std::move(lab));
    }
    return r;
}

DataFrame DataFrame::slice(std::int64_t offset, std::int64_t length) const {
    const std::int64_t n = num_rows();
    offset = std::clamp<std::int64_t>(offset, 0, n);
    length = std::clamp<std::int64_t>(length, 0, n - offset);
    // The whole frame comes back as it is, without labels being written out for a default index.
    if (offset == 0 && length == n)
        return *this;
    std::vector<std::int64_t> rows(static_cast<std::size_t>(length));
    for (std::int64_t k = 0; k < length; ++k)
        rows[std::size_t(k)] = offset + k;
    return take(rows);
}

DataFrame DataFrame::filter(std::span<const std::uint8_t> keep) const {
    std::vector<std::int64_t> rows;
    const std::int64_t n = num_rows();
    for (std::int64_t i = 0; i < n && std::size_t(i) < keep.size(); ++i)
        if (keep[std::size_t(i)])
            rows.push_back(i);
    // Goes through take even if every row is kept, so the result has labels written out; equals
    // allows for that.
    return take(rows);
}

DataFrame DataFrame::head(std::int64_t n) const { return slice(0, std::max<std::int64_t>(n, 0)); }

DataFrame DataFrame::tail(std::int64_t n) const {
    // Clamped before the subtraction, so that tail(20) of 5 rows starts at row 0 and not at -15.
    n = std::clamp<std::int64_t>(n, 0, num_rows());
    return slice(num_rows() - n, n);
}

DataFrame DataFrame::select(const QStringList &names) const {
    DataFrame r;
    for (const QString &n : names) {
        r.names_ << n;
        // Shares the column's data instead of copying it, and throws KeyError for an unknown name.
        // The result follows the order of names.
        r.cols_.push_back(column(n));
    }
    r.index_ = index_;
    return r;
}

bool DataFrame::equals(const DataFrame &o) const {
    // The names must agree in order as well, as the columns are then compared by position.
    if (names_ != o.names_ || num_rows() != o.num_rows())
        return false;
    for (std::size_t i = 0; i < cols_.size(); ++i)
        if (!cols_[i].equals(o.cols_[i]))
            return false;
    if (index_.has_value() != o.index_.has_value()) {
        // A materialised 0..n-1 int64 index equals the default one.
        const Column &lab = index_ ? *index_ : *o.index_;
        if (!dtype_is_integer(lab.dtype()))
            return false;
        // Labels 0, 1, 2 pass and 0, 2, 3 do not, so a frame equals its own filter with every row
        // kept.
        for (std::int64_t i = 0; i < lab.size(); ++i)
            if (lab.is_na(i) || lab.scalar(i).as_int() != i)
                return false;
        return true;
    }
    return !index_ || index_->equals(*o.index_);
}

std::int64_t DataFrame::memory_usage() const {
    std::unordered_set<const ColumnData *> seen;
    std::int64_t total = 0;
    auto add = [&](const Column &c) {
        const ColumnData *d = &c.data();
        // Columns can share the same data, which is then counted once.
        if (!seen.insert(d).second)
            return;
        // Counts the bytes in use, not those reserved; an offset takes 8.
        total += std::int64_t(d->values.size() + d->offsets.size() * 8 + d->chars.size() + d->validity.size());
        if (d->dictionary)
            total += std::int64_t(d->dictionary->offsets.size() * 8 + d->dictionary->chars.size());
    };
    for (const auto &c : cols_)
        add(c);
    if (index_)
        add(*index_);
    return total;
}

DataFrame DataFrame::from_columns(const QStringList &names, std::vector<Column> cols) {
    if (names.size() != qsizetype(cols.size()))
        throw ValueError(QStringLiteral("%1 column names for %2 columns").arg(names.size()).arg(cols.size()));
    // Starts at the second column, so cols[0] is not touched when there are none. Rows get their
    // default labels.
    for (std::size_t i = 1; i < cols.size(); ++i)
        if (cols[i].size() != cols[0].size())
            throw ValueError(QStringLiteral("All columns must be of the same length (column '%1' has %2 rows, expected %3)")
                                 .arg(names[qsizetype(i)]).arg(cols[i].size()).arg(cols[0].size()));
    DataFrame r;
    r.names_ = names;
    r.cols_ = std::move(cols);
    return r;
}

} // namespace velmoracore
