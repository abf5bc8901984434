#include "core/data/io/json_io.h"

#include "core/base/vmr_error.h"
#include "core/base/atomic_file.h"
#include "core/data/io/growing_array.h"
#include "core/data/io/ordered_pieces.h"
#include "core/data/io/read_budget.h"
#include "core/data/io/read_stop.h"
#include "core/data/io/text_codec.h"
#include "core/data/io/thread_arena.h"
#include "core/data/large_buffers.h"
#include "core/data/data_frame.h"
#include "core/data/value_format.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace velmoracore {

namespace {

// A part's present-value marks into the joined column's, all present where it has none.
void copy_validity(const Column &c, std::uint8_t *validity)
{
    if (c.has_validity())
        std::memcpy(validity, c.validity_data(), std::size_t(c.size()));
    else
        std::memset(validity, 1, std::size_t(c.size()));
}

// One of a column's arrays as a read collects it: a buffer of the frame's own, which becomes the
// column's as it is (a read in one piece), or a GrowingArray (the parts of a read in parallel,
// copied into the frame and given back part by part).
template <class T, std::size_t map_from = (std::size_t(1) << 20)>
class ColumnArray {
public:
    using value_type = T;
    explicit ColumnArray(bool in_place = false) : in_place_(in_place) {}
    std::size_t size() const { return in_place_ ? grown_.size() : buf_.size(); }
    bool empty() const { return size() == 0; }
    T *data() { return in_place_ ? grown_.data() : buf_.data(); }
    const T *data() const { return in_place_ ? grown_.data() : buf_.data(); }
    T &operator[](std::size_t i) { return data()[i]; }
    const T &operator[](std::size_t i) const { return data()[i]; }
    void push_back(T v) {
        if (in_place_)
            grown_.push_back(v);
        else
            buf_.push_back(v);
    }
    void append(const T *from, std::size_t count) {
        if (in_place_)
            grown_.append(from, count);
        else
            buf_.insert(buf_.end(), from, from + count);
    }
    void assign(std::size_t count, T v) {
        if (in_place_)
            grown_.assign(count, v);
        else
            buf_.assign(count, v);
    }
    void resize(std::size_t count) {
        if (in_place_)
            grown_.resize(count);
        else
            buf_.resize(count);
    }
    void reserve(std::size_t count) {
        if (in_place_)
            grown_.reserve(count);
        else
            buf_.reserve(count);
    }
    std::size_t resident_bytes() const { return in_place_ ? grown_.resident_bytes() : buf_.capacity() * sizeof(T); }
    void release(LaterUnmaps *later = nullptr) {
        if (in_place_)
            grown_.release(later);
        else
            Buffer<T>().swap(buf_);
    }
    template <class Put>
    void drain(Put &&put, std::size_t first = 0, LaterUnmaps *later = nullptr) {
        if (in_place_) {
            grown_.drain(put, first, later);
            return;
        }
        if (first < buf_.size())
            put(buf_.data() + first, buf_.size() - first);
        release();
    }
    // Its values as a column's buffer: its own, or copied as its stretches go.
    template <class U>
    Buffer<U> take() {
        static_assert(sizeof(U) == sizeof(T));
        if constexpr (std::is_same_v<U, T>)
            if (!in_place_)
                return std::move(buf_);
        Buffer<U> out(size());
        char *to = reinterpret_cast<char *>(out.data());
        drain([&](const T *v, std::size_t n) {
            std::memcpy(to, static_cast<const void *>(v), n * sizeof(T));
            to += n * sizeof(T);
        });
        return out;
    }

private:
    bool in_place_;
    Buffer<T> buf_;
    GrowingArray<T, map_from> grown_;
};

// Values of one column collected while parsing, with pandas-like type promotion.
class ColumnAcc {
public:
    enum class Kind { ALLNA, INT, FLOAT, BOOL, TEXT };

    // in_place: its arrays grow in place, as a part of a read in parallel's do.
    explicit ColumnAcc(bool in_place = false)
        : ints_(in_place), dbls_(in_place), offs_(in_place), chars_(in_place), valid_(in_place) {}

    void pad_to(std::int64_t row) {
        while (n_ < row)
            add_na();
    }
    void add_na() {
        // The mask is kept from the first gap on: before it every value is present.
        if (!any_na_)
            valid_.assign(std::size_t(n_), 1);
        valid_.push_back(0);
        any_na_ = true;
        switch (kind_) {
        case Kind::INT: ints_.push_back(0); break;
        case Kind::FLOAT: dbls_.push_back(std::nan("")); break;
        case Kind::BOOL: ints_.push_back(0); break;
        case Kind::TEXT: offs_.push_back(std::int64_t(chars_.size())); break;
        default: break;
        }
        ++n_;
    }
    void add_int(std::int64_t v) {
        if (kind_ == Kind::ALLNA)
            become(Kind::INT);
        if (kind_ == Kind::INT && v < 0 && big_) {
            // Below 0 beside past INT64_MAX: decimals, as pandas types them.
            become(Kind::FLOAT);
            dbls_.push_back(double(v));
            mark_valid();
            ++n_;
            return;
        }
        neg_ = neg_ || v < 0;
        if (kind_ == Kind::INT) {
            ints_.push_back(v);
        } else if (kind_ == Kind::FLOAT) {
            dbls_.push_back(double(v));
        } else {
            to_text();
            push_text(std::to_string(v));
            return;
        }
        mark_valid();
        ++n_;
    }
    // A whole number past INT64_MAX: the column is unsigned (its bits held in ints_) while it
    // has no value below 0.
    void add_uint(std::uint64_t v) {
        if (kind_ == Kind::ALLNA)
            become(Kind::INT);
        if (kind_ == Kind::INT && neg_)
            become(Kind::FLOAT);
        if (kind_ == Kind::INT) {
            big_ = true;
            ints_.push_back(std::int64_t(v));
        } else if (kind_ == Kind::FLOAT) {
            dbls_.push_back(double(v));
        } else {
            to_text();
            push_text(std::to_string(v));
            return;
        }
        mark_valid();
        ++n_;
    }
    void add_double(double v) {
        if (kind_ == Kind::ALLNA || kind_ == Kind::INT)
            become(Kind::FLOAT);
        if (kind_ == Kind::FLOAT) {
            dbls_.push_back(v);
            mark_valid();
            ++n_;
            return;
        }
        to_text();
        push_text(format_double_py(v));
    }
    void add_bool(bool v) {
        if (kind_ == Kind::ALLNA)
            become(Kind::BOOL);
        if (kind_ == Kind::BOOL) {
            ints_.push_back(v ? 1 : 0);
            mark_valid();
            ++n_;
            return;
        }
        to_text();
        push_text(v ? "True" : "False");
    }
    void add_text(std::string_view s) {
        to_text();
        push_text(s);
    }
    // The last value held a lone surrogate escape (read as U+FFFD).
    void mark_lone() { lone_.push_back(n_ - 1); }
    // A preview kept only the start of one of its values.
    bool cut = false;
    bool marked(std::int64_t row) const { return std::binary_search(lone_.begin(), lone_.end(), row); }
    std::int64_t lone_count() const { return std::int64_t(lone_.size()); }

    // The column of its values; each of its arrays goes as soon as it is copied.
    Column finish() {
        Kind k = kind_;
        if (k == Kind::BOOL && any_na_) {
            to_text();
            k = Kind::TEXT;
        }
        switch (k) {
        case Kind::ALLNA: return Column::full(DType::FLOAT64, n_, Scalar());
        case Kind::INT:
            if (any_na_) {
                Buffer<double> d(ints_.size());
                std::size_t i = 0;
                ints_.drain([&](const std::int64_t *v, std::size_t n) {
                    for (std::size_t k = 0; k < n; ++k, ++i)
                        d[i] = valid_[i] ? whole_double(v[k]) : std::nan("");
                });
                release();
                return Column::from_values(DType::FLOAT64, std::move(d));
            }
            if (big_) {
                Buffer<std::uint64_t> u = ints_.take<std::uint64_t>();
                release();
                return Column::from_values(DType::UINT64, std::move(u));
            }
            {
                Buffer<std::int64_t> v = ints_.take<std::int64_t>();
                release();
                return Column::from_values(DType::INT64, std::move(v));
            }
        case Kind::FLOAT: {
            Buffer<double> d = dbls_.take<double>();
            release();
            return Column::from_values(DType::FLOAT64, std::move(d));
        }
        case Kind::BOOL: {
            Buffer<std::uint8_t> b(ints_.size());
            for (std::size_t i = 0; i < ints_.size(); ++i)
                b[i] = ints_[i] ? 1 : 0;
            release();
            return Column::from_values(DType::BOOL, std::move(b));
        }
        case Kind::TEXT: {
            Buffer<char> chars = chars_.take<char>();
            Buffer<std::int64_t> offs = offs_.take<std::int64_t>();
            Buffer<std::uint8_t> valid = any_na_ ? valid_.take<std::uint8_t>() : Buffer<std::uint8_t>{};
            release();
            return Column::from_text_buffers(std::move(offs), std::move(chars), std::move(valid));
        }
        }
        return {};
    }
    // The dtype finish() gives; with all_missing, whether each of its values is missing (a
    // decimal's NaN counts as one, as the column's null count has it).
    DType finished_dtype() const {
        switch (kind_) {
        case Kind::ALLNA: return DType::FLOAT64;
        case Kind::INT: return any_na_ ? DType::FLOAT64 : big_ ? DType::UINT64 : DType::INT64;
        case Kind::FLOAT: return DType::FLOAT64;
        case Kind::BOOL: return any_na_ ? DType::OBJECT : DType::BOOL;
        case Kind::TEXT: return DType::OBJECT;
        }
        return DType::OBJECT;
    }
    bool all_missing() const {
        if (kind_ == Kind::ALLNA)
            return true;
        for (std::size_t i = 0; i < std::size_t(n_); ++i)
            if (valid(i) && (kind_ != Kind::FLOAT || !std::isnan(dbls_[i])))
                return false;
        return true;
    }
    // Whether a whole number of it is below 0 (its finished INT64 values).
    bool has_negative() const { return neg_; }
    // Its values appended to a column's text, whose offsets are counted from base: the column
    // of finish() is TEXT. Its arrays go once copied.
    std::int64_t text_into(char *chars, std::int64_t *offsets, std::int64_t base, std::uint8_t *validity, LaterUnmaps *later) {
        const std::int64_t len = std::int64_t(chars_.size());
        chars_.drain([&](const char *v, std::size_t n) {
            std::memcpy(chars, v, n);
            chars += n;
        }, 0, later);
        offs_.drain([&](const std::int64_t *v, std::size_t n) {
            for (std::size_t i = 0; i < n; ++i)
                offsets[i] = base + v[i];
            offsets += n;
        }, 1, later);
        if (validity && !any_na_)
            std::memset(validity, 1, std::size_t(n_));
        else if (validity)
            valid_.drain([&](const std::uint8_t *v, std::size_t n) {
                std::memcpy(validity, v, n);
                validity += n;
            }, 0, later);
        release(later);
        return len;
    }
    // Its values as the fixed-width values of a column of its finished dtype, written to out.
    void values_into(std::uint8_t *out, LaterUnmaps *later) {
        const auto into_out = [&](const auto *v, std::size_t n) {
            std::memcpy(out, v, n * sizeof(*v));
            out += n * sizeof(*v);
        };
        if (kind_ == Kind::FLOAT)
            dbls_.drain(into_out, 0, later);
        else if (kind_ == Kind::BOOL)
            for (std::size_t i = 0; i < ints_.size(); ++i)
                out[i] = ints_[i] ? 1 : 0;
        else if (kind_ == Kind::INT && any_na_)
            for (std::size_t i = 0; i < ints_.size(); ++i) {
                const double v = valid(i) ? whole_double(ints_[i]) : std::nan("");
                std::memcpy(out + i * sizeof(double), &v, sizeof(double));
            }
        else if (kind_ == Kind::INT)
            ints_.drain(into_out, 0, later);
        else // ALLNA: missing decimals
            for (std::int64_t i = 0; i < n_; ++i) {
                const double v = std::nan("");
                std::memcpy(out + std::size_t(i) * sizeof(double), &v, sizeof(double));
            }
        release(later);
    }
    // Its values made the texts finish() gives a column of text (booleans with gaps).
    void make_text() {
        if (finished_dtype() == DType::OBJECT)
            to_text();
    }
    // What the text of finish() holds, once made.
    std::int64_t text_bytes() const { return std::int64_t(chars_.size()); }
    bool text_has_missing() const { return any_na_; }
    // Room for its values' count times scale: a part's first stretch foretells the rest, so
    // its arrays take their room once rather than by doubling (the heap keeps what each
    // doubling leaves, and a mapping's remap stops every thread's page faults).
    void reserve_scaled(double scale) {
        const auto room = [scale](auto &a) {
            if (!a.empty())
                a.reserve(std::size_t(double(a.size()) * scale) + 1);
        };
        room(ints_);
        room(dbls_);
        room(offs_);
        room(chars_);
        room(valid_);
    }
    void release(LaterUnmaps *later = nullptr) {
        ints_.release(later);
        dbls_.release(later);
        offs_.release(later);
        chars_.release(later);
        valid_.release(later);
    }
    std::int64_t size() const { return n_; }
    // What its values take, without the room its buffers keep for growth.
    std::int64_t used_bytes() const {
        return std::int64_t((ints_.size() + dbls_.size() + offs_.size()) * 8 + chars_.size() + valid_.size());
    }
    // What it holds in memory: its values and the room a small array keeps in the heap.
    std::int64_t resident_bytes() const {
        return std::int64_t(ints_.resident_bytes() + dbls_.resident_bytes() + offs_.resident_bytes() + chars_.resident_bytes() +
                            valid_.resident_bytes());
    }
    // What finishing at rows adds: the gaps padded in (a value and a mask each), and whole
    // numbers with gaps made doubles beside them.
    std::int64_t finish_bytes(std::int64_t rows) const {
        const std::int64_t pad = std::max<std::int64_t>(rows - n_, 0);
        return pad * 9 + (kind_ == Kind::INT && (any_na_ || pad > 0) ? rows * 8 : 0);
    }

private:
    // A held whole number: unsigned bits once the column holds one past INT64_MAX.
    double whole_double(std::int64_t v) const { return big_ ? double(std::uint64_t(v)) : double(v); }
    std::string whole_text(std::int64_t v) const { return big_ ? std::to_string(std::uint64_t(v)) : std::to_string(v); }

    void become(Kind k) {
        kind_ = k;
        if (k == Kind::INT || k == Kind::BOOL)
            ints_.assign(std::size_t(n_), 0);
        else if (k == Kind::FLOAT) {
            if (!ints_.empty() || n_ == 0 || true) {
                dbls_.resize(std::size_t(n_));
                for (std::int64_t i = 0; i < n_; ++i)
                    dbls_[std::size_t(i)] = (std::size_t(i) < ints_.size() && valid(std::size_t(i))) ? whole_double(ints_[std::size_t(i)]) : std::nan("");
                ints_.release();
            }
        }
    }
    void to_text() {
        if (kind_ == Kind::TEXT)
            return;
        offs_.assign(1, 0);
        for (std::int64_t i = 0; i < n_; ++i) {
            if (valid(std::size_t(i))) {
                std::string s;
                if (kind_ == Kind::INT)
                    s = whole_text(ints_[std::size_t(i)]);
                else if (kind_ == Kind::FLOAT)
                    s = format_double_py(dbls_[std::size_t(i)]);
                else if (kind_ == Kind::BOOL)
                    s = ints_[std::size_t(i)] ? "True" : "False";
                chars_.append(s.data(), s.size());
            }
            offs_.push_back(std::int64_t(chars_.size()));
        }
        ints_.release();
        dbls_.release();
        kind_ = Kind::TEXT;
    }
    void push_text(std::string_view s) {
        chars_.append(s.data(), s.size());
        offs_.push_back(std::int64_t(chars_.size()));
        mark_valid();
        ++n_;
    }

    Kind kind_ = Kind::ALLNA;
    bool any_na_ = false;
    bool big_ = false, neg_ = false; // whole numbers past INT64_MAX, below 0
    std::int64_t n_ = 0;
    // Whether the value at i is present: the mask is kept only from a column's first gap on.
    bool valid(std::size_t i) const { return !any_na_ || valid_[i]; }
    void mark_valid() {
        if (any_na_)
            valid_.push_back(1);
    }
    ColumnArray<std::int64_t> ints_;
    ColumnArray<double> dbls_;
    ColumnArray<std::int64_t> offs_;
    // A text's characters are mapped sooner: a part's texts of a megabyte or two, grown in the
    // heap, left a tenth of themselves there.
    ColumnArray<char, std::size_t(128) << 10> chars_;
    ColumnArray<std::uint8_t> valid_;
    std::vector<std::int64_t> lone_; // rows marked, in order
};

// Texts and names with a lone surrogate escape, told once a column.
struct LoneSurrogates {
    std::vector<std::pair<QString, std::int64_t>> values; // column, texts
    QStringList names;
    void add_values(const QString &column, std::int64_t n) {
        if (n <= 0)
            return;
        auto it = std::find_if(values.begin(), values.end(), [&](const auto &v) { return v.first == column; });
        if (it == values.end())
            values.emplace_back(column, n);
        else
            it->second += n;
    }
    void add_name(const QString &name) {
        if (!names.contains(name))
            names << name;
    }
    void add(const LoneSurrogates &o) {
        for (const auto &[c, n] : o.values)
            add_values(c, n);
        for (const QString &n : o.names)
            add_name(n);
    }
    QStringList warnings(const QString &file) const {
        QStringList out;
        for (const QString &n : names)
            out << QStringLiteral("'%1' has a column name with a lone surrogate escape (\\ud800 to \\udfff without its "
                                  "pair), which is no character; it was read as %2, with U+FFFD in its place.")
                       .arg(file, name_in_message(n));
        for (const auto &[c, n] : values)
            out << QStringLiteral("'%1' has %2 in column %3 with a lone surrogate escape (\\ud800 to \\udfff without "
                                  "its pair), which is no character; %4 read with U+FFFD in its place.")
                       .arg(file, n == 1 ? QStringLiteral("1 text") : QStringLiteral("%1 texts").arg(n),
                            name_in_message(c), n == 1 ? QStringLiteral("it was") : QStringLiteral("they were"));
        return out;
    }
};

class JsonParser {
public:
    JsonParser(const char *d, std::size_t n, QString name) : d_(d), n_(n), name_(std::move(name)) {}

    // The read's stop, looked at every so many bytes parsed (at a value's end).
    void set_stop(const ReadStop *stop) { pace_ = StopPacer(stop); }
    void poll() { pace_.at(std::int64_t(p_)); }

    [[noreturn]] void fail(const char *what) const {
        std::int64_t line = 1, col = 1;
        for (std::size_t i = 0; i < p_ && i < n_; ++i) {
            if (d_[i] == '\n') {
                ++line;
                col = 1;
            } else {
                ++col;
            }
        }
        throw ValueError(QStringLiteral("Could not read JSON '%1': %2 at line %3, column %4")
                             .arg(name_, QString::fromLatin1(what)).arg(line).arg(col));
    }

    void ws() {
        while (p_ < n_ && (d_[p_] == ' ' || d_[p_] == '\n' || d_[p_] == '\r' || d_[p_] == '\t'))
            ++p_;
    }
    bool at_end() {
        ws();
        return p_ >= n_;
    }
    char peek() {
        ws();
        return p_ < n_ ? d_[p_] : '\0';
    }
    void expect(char c) {
        if (peek() != c) {
            char msg[32];
            std::snprintf(msg, sizeof msg, "expected '%c'", c);
            fail(msg);
        }
        ++p_;
    }
    std::size_t pos() const { return p_; }
    std::size_t size() const { return n_; }
    void set_pos(std::size_t p) { p_ = p; }

    // limit > 0: out keeps the string's first whole characters within limit bytes (capped_
    // tells whether it was longer); the rest is still read and checked.
    void parse_string(std::string &out, std::size_t limit = 0) {
        out.clear();
        capped_ = false;
        if (peek() != '"')
            fail("expected a string");
        ++p_;
        const auto finish = [&] {
            if (capped_)
                out.resize(whole_utf8(out));
        };
        while (true) {
            std::size_t s = p_;
            unsigned char high = 0;
            while (p_ < n_ && d_[p_] != '"' && d_[p_] != '\\') {
                if (static_cast<unsigned char>(d_[p_]) < 0x20)
                    fail("control character in string");
                high |= static_cast<unsigned char>(d_[p_]);
                ++p_;
            }
            // JSON is UTF-8: a byte that is no character's is refused where it is, never kept.
            if ((high & 0x80) && !is_valid_utf8(d_ + s, p_ - s)) {
                p_ = s + survey_utf8(d_ + s, p_ - s).first_invalid;
                fail("a byte that is not valid UTF-8 (JSON is read as UTF-8)");
            }
            if (limit && out.size() + (p_ - s) > limit) {
                out.append(d_ + s, limit > out.size() ? limit - out.size() : 0);
                capped_ = true;
            } else if (!capped_) {
                out.append(d_ + s, p_ - s);
            }
            if (p_ >= n_)
                fail("unterminated string");
            if (d_[p_] == '"') {
                ++p_;
                finish();
                return;
            }
            ++p_; // backslash
            if (p_ >= n_)
                fail("unterminated string");
            if (limit && out.size() >= limit)
                capped_ = true;
            const char e = d_[p_++];
            // Past the cap an escape's character goes nowhere.
            std::string &o = capped_ ? (discard_.clear(), discard_) : out;
            switch (e) {
            case '"': o += '"'; break;
            case '\\': o += '\\'; break;
            case '/': o += '/'; break;
            case 'b': o += '\b'; break;
            case 'f': o += '\f'; break;
            case 'n': o += '\n'; break;
            case 'r': o += '\r'; break;
            case 't': o += '\t'; break;
            case 'u': {
                std::uint32_t cp = hex4();
                while (cp >= 0xD800 && cp <= 0xDBFF && p_ + 1 < n_ && d_[p_] == '\\' && d_[p_ + 1] == 'u') {
                    p_ += 2;
                    const std::uint32_t lo = hex4();
                    if (lo >= 0xDC00 && lo <= 0xDFFF) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        break;
                    }
                    // The high half alone; the escape after it is a character of its own.
                    put_utf8(o, 0xFFFD);
                    ++lone_;
                    cp = lo;
                }
                if (cp >= 0xD800 && cp <= 0xDFFF) {
                    cp = 0xFFFD;
                    ++lone_;
                }
                put_utf8(o, cp);
                break;
            }
            default: fail("bad escape in string");
            }
        }
    }

    // Skips one value, returning its raw text (nested values are kept as JSON text).
    std::string_view skip_value(int depth = 0) {
        if (depth > 512)
            fail("nesting too deep");
        ws();
        const std::size_t b = p_;
        const char c = peek();
        if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            ++p_;
            if (peek() == close) {
                ++p_;
                return {d_ + b, p_ - b};
            }
            std::string key;
            while (true) {
                if (c == '{') {
                    parse_string(key);
                    expect(':');
                }
                skip_value(depth + 1);
                poll();
                const char n = peek();
                if (n == ',') {
                    ++p_;
                    continue;
                }
                expect(close);
                break;
            }
        } else if (c == '"') {
            std::string tmp;
            parse_string(tmp);
        } else {
            scalar_token();
        }
        return {d_ + b, p_ - b};
    }

    // Lone surrogate escapes read so far (each became U+FFFD).
    std::int64_t lone() const { return lone_; }
    // A preview's read: each value is kept up to bytes (0: whole).
    void set_value_cap(std::size_t bytes) { cap_ = bytes; }
    // The bytes of t that end with a whole UTF-8 character (a sequence cut short dropped).
    static std::size_t whole_utf8(std::string_view t) {
        std::size_t end = t.size(), back = 0;
        while (back < 3 && back < end && (static_cast<unsigned char>(t[end - 1 - back]) & 0xC0) == 0x80)
            ++back;
        if (back < end) {
            const unsigned char lead = static_cast<unsigned char>(t[end - 1 - back]);
            const std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            if (len > back + 1)
                end -= back + 1;
        }
        return end;
    }

    // Reads a value into a column accumulator.
    void value_into(ColumnAcc &acc) {
        const char c = peek();
        if (c == '"') {
            const std::int64_t before = lone_;
            parse_string(str_, cap_);
            acc.add_text(str_);
            acc.cut = acc.cut || capped_;
            if (lone_ != before)
                acc.mark_lone();
        } else if (c == '{' || c == '[') {
            std::string_view raw = skip_value();
            if (cap_ && raw.size() > cap_) {
                raw = raw.substr(0, whole_utf8(raw.substr(0, cap_)));
                acc.cut = true;
            }
            acc.add_text(raw);
        } else {
            const std::string_view t = scalar_token();
            if (t == "null") {
                acc.add_na();
            } else if (t == "true") {
                acc.add_bool(true);
            } else if (t == "false") {
                acc.add_bool(false);
            } else if (t == "NaN") {
                acc.add_double(std::nan(""));
            } else {
                number_into(t, acc);
            }
        }
    }

private:
    std::uint32_t hex4() {
        if (p_ + 4 > n_)
            fail("bad \\u escape");
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            const char h = d_[p_++];
            v <<= 4;
            if (h >= '0' && h <= '9')
                v |= std::uint32_t(h - '0');
            else if (h >= 'a' && h <= 'f')
                v |= std::uint32_t(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
                v |= std::uint32_t(h - 'A' + 10);
            else
                fail("bad \\u escape");
        }
        return v;
    }
    static void put_utf8(std::string &out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }
    std::string_view scalar_token() {
        ws();
        const std::size_t b = p_;
        while (p_ < n_) {
            const char c = d_[p_];
            if (c == ',' || c == '}' || c == ']' || c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == ':')
                break;
            ++p_;
        }
        if (p_ == b)
            fail("expected a value");
        return {d_ + b, p_ - b};
    }
    void number_into(std::string_view t, ColumnAcc &acc) {
        const bool is_int = t.find_first_of(".eE") == std::string_view::npos;
        if (is_int) {
            std::int64_t v;
            auto r = std::from_chars(t.data(), t.data() + t.size(), v);
            if (r.ec == std::errc() && r.ptr == t.data() + t.size()) {
                acc.add_int(v);
                return;
            }
            // Past int64 but within uint64: unsigned, as pandas reads it.
            std::uint64_t u;
            r = std::from_chars(t.data(), t.data() + t.size(), u);
            if (r.ec == std::errc() && r.ptr == t.data() + t.size()) {
                acc.add_uint(u);
                return;
            }
            // Past uint64: exact text rather than a rounded double.
            bool digits = !t.empty();
            for (std::size_t i = (t[0] == '-' ? 1 : 0); i < t.size(); ++i)
                digits = digits && t[i] >= '0' && t[i] <= '9';
            if (digits && t != "-") {
                acc.add_text(t);
                return;
            }
        }
        double v;
        auto r = std::from_chars(t.data(), t.data() + t.size(), v);
        if (r.ec != std::errc() || r.ptr != t.data() + t.size()) {
            if (t == "Infinity" || t == "-Infinity") {
                acc.add_double(t[0] == '-' ? -INFINITY : INFINITY);
                return;
            }
            if (r.ec == std::errc::result_out_of_range && r.ptr == t.data() + t.size()) {
                // Below the least double the nearest is a zero of its sign, as JSON readers give it;
                // past the largest there is none.
                if (below_least_double(t)) {
                    acc.add_double(t[0] == '-' ? -0.0 : 0.0);
                    return;
                }
                fail("a number past the largest double");
            }
            fail("invalid value");
        }
        acc.add_double(v);
    }
    // Whether a number that from_chars finds out of range is that small rather than that large:
    // the power of ten of its first digit is below 0.
    static bool below_least_double(std::string_view t) {
        std::size_t i = !t.empty() && (t[0] == '-' || t[0] == '+') ? 1 : 0;
        long magnitude = 0;
        bool nonzero = false, point = false;
        for (; i < t.size() && t[i] != 'e' && t[i] != 'E'; ++i) {
            if (t[i] == '.')
                point = true;
            else if (!nonzero && t[i] == '0')
                magnitude -= point ? 1 : 0;
            else if ((nonzero = true) && !point)
                ++magnitude;
        }
        if (i + 1 >= t.size())
            return magnitude < 0;
        const bool negative = t[i + 1] == '-';
        long exp = 0;
        const char *from = t.data() + i + 1 + (t[i + 1] == '+' ? 1 : 0);
        if (std::from_chars(from, t.data() + t.size(), exp).ec != std::errc())
            return negative; // an exponent past a long's digits
        return magnitude + exp < 0;
    }

    const char *d_;
    std::size_t n_;
    std::size_t p_ = 0;
    QString name_;
    StopPacer pace_{nullptr};
    std::string str_;
    std::int64_t lone_ = 0;
    std::size_t cap_ = 0;
    bool capped_ = false;
    std::string discard_;
};

struct Table {
    QStringList names;
    QHash<QString, int> index;
    std::vector<ColumnAcc> cols;
    std::int64_t rows = 0;
    LoneSurrogates lone; // the names'; the values' are counted by their columns

    bool in_place = false; // its columns' arrays grow in place (a part of a read in parallel)

    ColumnAcc &col(const std::string &key) {
        const QString k = utf8_keeping_bom(key);
        auto it = index.constFind(k);
        if (it != index.constEnd())
            return cols[std::size_t(*it)];
        index.insert(k, int(cols.size()));
        names << k;
        cols.emplace_back(in_place);
        return cols.back();
    }
    // What its columns hold in memory.
    std::int64_t held_bytes() const {
        std::int64_t held = 0;
        for (const ColumnAcc &c : cols)
            held += c.resident_bytes();
        return held;
    }
    // What the column that holds most holds of values.
    std::int64_t largest_used() const {
        std::int64_t most = 0;
        for (const ColumnAcc &c : cols)
            most = std::max(most, c.used_bytes());
        return most;
    }
    // What the column that holds most takes: a read in one piece grows its buffers by doubling,
    // so its next growth takes twice that beside them.
    std::int64_t largest_bytes() const {
        std::int64_t most = 0;
        for (const ColumnAcc &c : cols)
            most = std::max(most, c.resident_bytes());
        return most;
    }
    std::int64_t finish_bytes() const {
        std::int64_t more = 0;
        for (const ColumnAcc &c : cols)
            more += c.finish_bytes(rows);
        return more;
    }
    DataFrame finish(LoneSurrogates *told) {
        std::vector<Column> out;
        for (std::size_t i = 0; i < cols.size(); ++i) {
            ColumnAcc &c = cols[i];
            if (told)
                told->add_values(names[qsizetype(i)], c.lone_count());
            c.pad_to(rows);
            out.push_back(c.finish());
        }
        if (told)
            told->add(lone);
        return DataFrame::from_columns(names, std::move(out));
    }
};

// A record that gives a key twice: the read starts again with gather set.
struct RepeatedKey {};

void parse_record(JsonParser &p, Table &t, bool gather) {
    p.expect('{');
    std::string key;
    // With gather each key's last value is found first, so that a value given again never
    // types its column: its place is that of its first, as pandas and JSON parsers keep them.
    std::vector<std::pair<std::string, std::size_t>> fields;
    if (p.peek() != '}') {
        while (true) {
            const std::int64_t before = p.lone();
            p.parse_string(key);
            if (p.lone() != before)
                t.lone.add_name(utf8_keeping_bom(key));
            p.expect(':');
            if (gather) {
                const std::size_t at = p.pos();
                p.skip_value();
                auto it = std::find_if(fields.begin(), fields.end(), [&](const auto &f) { return f.first == key; });
                if (it == fields.end())
                    fields.emplace_back(key, at);
                else
                    it->second = at;
            } else {
                ColumnAcc &c = t.col(key);
                if (c.size() > t.rows)
                    throw RepeatedKey{};
                c.pad_to(t.rows);
                p.value_into(c);
            }
            if (p.peek() == ',') {
                p.expect(',');
                continue;
            }
            break;
        }
    }
    p.expect('}');
    if (gather) {
        const std::size_t end = p.pos();
        for (const auto &[k, at] : fields) {
            ColumnAcc &c = t.col(k);
            c.pad_to(t.rows);
            p.set_pos(at);
            p.value_into(c);
        }
        p.set_pos(end);
    }
    ++t.rows;
    p.poll();
}

// The threads that copy the parts of a JSON-lines read into its columns.
constexpr std::size_t COPIERS = 8;
// What the copiers hold beside the parts: a stretch each.
constexpr std::int64_t PARSING_BYTES = std::int64_t(COPIERS) << 20;

// JSON lines past it are read in parts at once.
constexpr std::size_t PARALLEL_LINES_BYTES = std::size_t(8) << 20;
// What each column of each part keeps in the heap past its values, measured: its arrays'
// room for growth and what they outgrew.
constexpr std::int64_t PART_COLUMN_HEAP_BYTES = std::int64_t(48) << 10;

// The parts a large text of JSON lines is read in: a few a thread, so that each thread has
// another when its first ends early.
std::size_t lines_parts() { return std::size_t(std::max(1u, std::thread::hardware_concurrency())) * 4; }

// Parts of one text parsed at once: what each holds is added here, and the first part that
// finds no room stops the others.
struct SharedGrowth {
    std::atomic<std::int64_t> total{0};
    std::atomic<std::int64_t> parsed{0}; // the bytes of the text the parts have read
    std::int64_t text = 0;                 // and of the whole text
    std::atomic<bool> stop{false};
};

// Where a bounded read stopped: the rows wanted, and after the call the bytes parsed and
// whether the text ended there.
struct Bound {
    std::optional<std::int64_t> nrows;
    JsonReadInfo *info = nullptr;
    const ReadMemoryWatch *watch = nullptr;
    const ReadStop *stop = nullptr;
    SharedGrowth *shared = nullptr;
    LoneSurrogates *lone = nullptr; // where the rows read tell their lone surrogates
    std::int64_t value_cap = 0;     // a preview's: the bytes of a value kept (0: whole)
    QString name;                   // the file's, for the preview's word of values cut
    mutable std::int64_t reported = 0; // this part's share of shared->total
    mutable std::int64_t reported_parsed = 0; // and of shared->parsed
    bool full(const Table &t) const { return nrows && t.rows >= *nrows; }
    // What the columns hold, and what finishing them at the rows counted adds (rows without a
    // column's key are padded in only then), against the free memory.
    void watch_growth(const JsonParser &p, const Table &t) const {
        if (!watch || (t.rows & 16383) != 0 || t.rows <= 0)
            return;
        const std::int64_t held = t.held_bytes();
        if (!shared) {
            watch->need(held + t.finish_bytes() + 2 * t.largest_bytes(), held);
            return;
        }
        if (shared->stop.load(std::memory_order_relaxed))
            throw MemoryError(QString()); // another part was refused: its error is the read's
        const std::int64_t mine = held + t.finish_bytes();
        const std::int64_t total = shared->total.fetch_add(mine - reported) + (mine - reported);
        reported = mine;
        const std::int64_t at = std::int64_t(p.pos());
        const std::int64_t parsed = shared->parsed.fetch_add(at - reported_parsed) + (at - reported_parsed);
        reported_parsed = at;
        // A refusal states the whole read: what the parts hold, as much again for the text they
        // have not read yet.
        const std::int64_t whole = parsed > 0 && shared->text > parsed
                                       ? std::int64_t(double(total) * double(shared->text) / double(parsed))
                                       : total;
        // The parts are joined a column at a time, each part's values given back as they are
        // copied: what they hold is the read's peak in memory. An address-space limit counts
        // the column being made whole beside them (its room is taken at once).
        const std::int64_t column = address_space_limit() >= 0 && mine > 0
                                        ? std::int64_t(double(total) * double(t.largest_used()) / double(mine))
                                        : 0;
        watch->need(total + column, total, whole + column + PARSING_BYTES);
    }
    DataFrame finish(Table &t) const {
        if (info && value_cap > 0) {
            QStringList cut;
            for (std::size_t i = 0; i < t.cols.size(); ++i)
                if (t.cols[i].cut)
                    cut << QLatin1Char('\'') + name_in_message(t.names[qsizetype(i)]) + QLatin1Char('\'');
            if (!cut.isEmpty())
                info->warnings << QStringLiteral("'%1': the preview shows the first %2 KB of the values longer than that in "
                                                 "column %3; a load keeps them whole.")
                                      .arg(name)
                                      .arg(value_cap >> 10)
                                      .arg(cut.join(QStringLiteral(", ")));
        }
        if (watch && !shared) {
            const std::int64_t held = t.held_bytes();
            watch->measured();
            watch->need(held + t.finish_bytes(), held);
        }
        return t.finish(lone);
    }
    void done(JsonParser &p, bool complete) const {
        if (info) {
            info->bytes_parsed = std::int64_t(p.pos());
            info->complete = complete;
        }
    }
};

DataFrame parse_records(JsonParser &p, const Bound &b = {}, bool gather = false) {
    Table t;
    p.expect('[');
    if (p.peek() != ']') {
        while (true) {
            if (b.full(t)) {
                // The rows past the bound are not parsed.
                b.done(p, false);
                return b.finish(t);
            }
            if (p.peek() != '{')
                p.fail("expected a record object");
            parse_record(p, t, gather);
            b.watch_growth(p, t);
            if (p.peek() == ',') {
                p.expect(',');
                continue;
            }
            break;
        }
    }
    p.expect(']');
    if (!p.at_end())
        p.fail("unexpected text after the JSON value");
    b.done(p, true);
    return b.finish(t);
}

// The lines into t; false where the bound stopped them before their end. With foresee, once a
// sixteenth of the text is read its columns take room for all of it.
bool lines_into(JsonParser &p, Table &t, const Bound &b, bool gather = false, bool foresee = false) {
    std::size_t foreseen_at = foresee ? p.size() / 16 : std::size_t(-1);
    while (!p.at_end()) {
        if (p.pos() >= foreseen_at && t.rows >= 64) {
            // A tenth more than the rows seen so far promise.
            const double scale = 1.1 * double(p.size()) / double(std::max<std::size_t>(p.pos(), 1));
            for (ColumnAcc &c : t.cols)
                c.reserve_scaled(scale);
            foreseen_at = std::size_t(-1);
        }
        if (b.full(t)) {
            b.done(p, false);
            return false;
        }
        if (p.peek() != '{')
            p.fail("expected a record object");
        parse_record(p, t, gather);
        b.watch_growth(p, t);
    }
    b.done(p, true);
    return true;
}

DataFrame parse_lines(JsonParser &p, const Bound &b = {}, bool gather = false) {
    Table t;
    lines_into(p, t, b, gather);
    return b.finish(t);
}

// What a column's values hold.
std::int64_t column_bytes(const Column &c) {
    const ColumnData &d = c.data();
    return std::int64_t(d.values.size() + d.offsets.size() * 8 + d.chars.size() + d.validity.size());
}

// JSON lines of a large file: chunks split at line ends are parsed in parallel, then the
// columns are joined with the same type rules as one pass (any text makes text, booleans
// with gaps or mixed with numbers make text, integers with gaps make float64).
DataFrame parse_lines_parallel(const char *d, std::size_t n, const QString &name, const ReadMemoryWatch *watch,
                               const ReadStop *stop, LoneSurrogates *lone) {
    const std::size_t want = lines_parts();
    std::vector<std::size_t> starts{0};
    for (std::size_t k = 1; k < want; ++k) {
        std::size_t p = n * k / want;
        if (p <= starts.back())
            continue;
        const void *nl = std::memchr(d + p, '\n', n - p);
        if (!nl)
            break;
        p = std::size_t(static_cast<const char *>(nl) - d) + 1;
        if (p > starts.back() && p < n)
            starts.push_back(p);
    }
    starts.push_back(n);
    const std::size_t parts = starts.size() - 1;
    std::vector<Table> tables(parts);
    std::atomic<bool> failed{false}, cancelled{false};
    SharedGrowth growth;
    growth.text = std::int64_t(n);
    std::mutex refused_mutex;
    std::exception_ptr refused;
    tbb::parallel_for(std::size_t(0), parts, [&](std::size_t k) {
        try {
            // Once a part, and every megabyte within it.
            if (stop)
                stop->check();
            JsonParser p(d + starts[k], starts[k + 1] - starts[k], name);
            p.set_stop(stop);
            tables[k].in_place = true;
            Bound part;
            part.watch = watch;
            part.shared = &growth;
            lines_into(p, tables[k], part, false, true);
        } catch (const ReadCancelled &) {
            cancelled = true; // the other parts see the same stop at their next look
        } catch (const MemoryError &) {
            std::lock_guard<std::mutex> lock(refused_mutex);
            if (!refused && !growth.stop.exchange(true))
                refused = std::current_exception();
        } catch (const std::bad_alloc &) {
            std::lock_guard<std::mutex> lock(refused_mutex);
            growth.stop = true;
            if (!refused)
                refused = std::current_exception();
        } catch (...) {
            failed = true;
        }
    });
    if (refused) {
        tables.clear();
        std::rethrow_exception(refused);
    }
    if (cancelled) {
        tables.clear();
        throw stop->cancelled();
    }
    if (failed) {
        tables.clear();
        JsonParser p(d, n, name); // again in one piece, for the error's line number
        return parse_lines(p);
    }
    if (stop)
        stop->check();
    if (watch)
        watch->measured();
    QStringList names;
    for (Table &t : tables) {
        for (std::size_t i = 0; i < t.cols.size(); ++i) {
            if (lone)
                lone->add_values(t.names[qsizetype(i)], t.cols[i].lone_count());
            t.cols[i].pad_to(t.rows);
        }
        if (lone)
            lone->add(t.lone);
        for (const QString &c : t.names)
            if (!names.contains(c))
                names << c;
    }
    // Each name's column in each part (null where the part lacks it).
    std::vector<std::vector<ColumnAcc *>> of_name(std::size_t(names.size()), std::vector<ColumnAcc *>(parts, nullptr));
    for (std::size_t k = 0; k < parts; ++k)
        for (std::size_t i = 0; i < tables[k].cols.size(); ++i)
            of_name[std::size_t(names.indexOf(tables[k].names[qsizetype(i)]))][k] = &tables[k].cols[i];
    std::int64_t total_rows = 0;
    std::vector<std::int64_t> row0(parts + 1, 0);
    for (std::size_t k = 0; k < parts; ++k)
        row0[k + 1] = row0[k] + tables[k].rows;
    total_rows = row0[parts];
    // The columns are joined one after the other, each from its parts at once into its place,
    // each part's values given back as soon as they are copied: the read holds its parts and
    // the column being made, never the parts and the whole frame.
    std::vector<Column> out(static_cast<std::size_t>(names.size()));
    std::int64_t made = 0; // what the columns made so far hold
    // What the frame will hold, for a refusal's words: the parts' values, a value and a mask
    // for each row of a part that lacks a column.
    std::int64_t frame = 0;
    for (std::size_t i = 0; i < of_name.size(); ++i)
        for (std::size_t k = 0; k < parts; ++k)
            frame += of_name[i][k] ? of_name[i][k]->used_bytes() : tables[k].rows * 9;
    const std::int64_t parts_heap = std::int64_t(parts) * std::int64_t(names.size()) * PART_COLUMN_HEAP_BYTES;
    // And what copying its widest column holds beside its parts: a part's slice on each copier.
    std::int64_t widest_slice = 0;
    for (std::size_t i = 0; i < of_name.size(); ++i)
        for (std::size_t k = 0; k < parts; ++k)
            widest_slice = std::max(widest_slice, of_name[i][k] ? of_name[i][k]->used_bytes() : tables[k].rows * 9);
    const std::int64_t widest_copying = std::int64_t(std::min<std::size_t>(parts, COPIERS)) * widest_slice + PARSING_BYTES;
    // Some of the threads copy, each holding a stretch of a part beside its place: the copies
    // are bound by memory more than by threads.
    tbb::task_arena &copiers = thread_arena(int(std::min<std::size_t>(parts, COPIERS)));
    // The parts' mappings, their pages given back as they are copied, go once all are.
    LaterUnmaps unmaps;
    for (int i = 0; i < names.size(); ++i) {
        std::vector<ColumnAcc *> &got = of_name[std::size_t(i)];
        bool any_text = false, any_bool = false, any_num = false, any_float = false, any_gap = false;
        bool any_uint = false, any_neg = false;
        std::vector<char> missing(parts, 1);
        for (std::size_t k = 0; k < parts; ++k) {
            const std::int64_t rows = tables[k].rows;
            if (!got[k] || got[k]->all_missing()) {
                any_gap = any_gap || rows > 0;
                continue;
            }
            missing[k] = 0;
            const DType t = got[k]->finished_dtype();
            any_text = any_text || t == DType::OBJECT;
            any_bool = any_bool || t == DType::BOOL;
            any_num = any_num || dtype_is_numeric(t);
            any_float = any_float || dtype_is_float(t);
            any_uint = any_uint || t == DType::UINT64;
            any_neg = any_neg || (t == DType::INT64 && got[k]->has_negative());
        }
        DType target = DType::FLOAT64;
        if (any_text || (any_bool && (any_num || any_gap)))
            target = DType::OBJECT;
        else if (any_bool)
            target = DType::BOOL;
        else if (any_num && !any_float && !any_gap)
            target = !any_uint ? DType::INT64 : any_neg ? DType::FLOAT64 : DType::UINT64;
        // A part whose column is of the target's kind is copied as it is; one of another kind
        // is made a column of its own and cast, as a piece of the join always was.
        // A part without the column (or only gaps in it, of another kind) gives missing values,
        // written in place: a gap is a decimal's NaN or a text's mask, as the join's kinds allow.
        std::vector<std::optional<Column>> cast(parts);
        std::vector<char> gaps(parts, 0);
        for (std::size_t k = 0; k < parts; ++k) {
            if (!got[k] || (missing[k] && target != got[k]->finished_dtype())) {
                if (got[k])
                    got[k]->release(&unmaps);
                if (target == DType::OBJECT || target == DType::FLOAT64)
                    gaps[k] = 1;
                else
                    cast[k] = Column::full(target, tables[k].rows, Scalar());
            } else if (got[k]->finished_dtype() != target) {
                cast[k] = got[k]->finish().cast(target);
            } else if (target == DType::OBJECT) {
                got[k]->make_text();
            }
        }
        if (watch) {
            // What the parts still hold, and the column made beside them: an address-space
            // limit counts its whole room, taken at once; in memory its pages come as the parts'
            // go, a part at a time on each thread.
            std::int64_t held = made, column = 0, slice = 0;
            for (const Table &t : tables)
                held += t.held_bytes();
            for (std::size_t k = 0; k < parts; ++k) {
                const std::int64_t piece = gaps[k] ? tables[k].rows * 9 : cast[k] ? column_bytes(*cast[k]) : got[k]->used_bytes();
                column += piece;
                slice = std::max(slice, piece);
            }
            // Each copier holds a part's stretch beside its place, and the parser's own.
            const std::int64_t at_once = std::int64_t(std::min<std::size_t>(parts, COPIERS));
            const std::int64_t copying = at_once * slice + PARSING_BYTES;
            const std::int64_t beside = address_space_limit() >= 0 ? column : copying;
            // A refusal states the whole read: the frame, and what the parts keep in the heap.
            watch->need(held + beside, held,
                        std::max(frame, held) + std::max(beside, address_space_limit() >= 0 ? 0 : widest_copying) + parts_heap);
        }
        auto data = std::make_shared<ColumnData>();
        data->dtype = target;
        data->length = total_rows;
        bool any_validity = false;
        if (target == DType::OBJECT) {
            std::vector<std::int64_t> char0(parts + 1, 0);
            for (std::size_t k = 0; k < parts; ++k) {
                const bool valid = gaps[k] ? tables[k].rows > 0 : cast[k] ? cast[k]->has_validity() : got[k]->text_has_missing();
                any_validity = any_validity || valid;
                const std::int64_t bytes = gaps[k]   ? 0
                                           : cast[k] ? cast[k]->offsets_data()[cast[k]->size()] - cast[k]->offsets_data()[0]
                                                     : got[k]->text_bytes();
                char0[k + 1] = char0[k] + bytes;
            }
            data->chars.resize(std::size_t(char0[parts]));
            data->offsets.resize(std::size_t(total_rows) + 1);
            data->offsets[0] = 0;
            if (any_validity)
                data->validity.resize(std::size_t(total_rows));
            copiers.execute([&] { tbb::parallel_for(std::size_t(0), parts, [&](std::size_t k) {
                std::uint8_t *validity = any_validity ? data->validity.data() + row0[k] : nullptr;
                std::int64_t *offsets = data->offsets.data() + row0[k] + 1;
                if (gaps[k]) {
                    std::fill(offsets, offsets + tables[k].rows, char0[k]);
                    std::memset(validity, 0, std::size_t(tables[k].rows));
                    return;
                }
                if (!cast[k]) {
                    got[k]->text_into(data->chars.data() + char0[k], offsets, char0[k], validity, &unmaps);
                    return;
                }
                const Column &c = *cast[k];
                const std::int64_t *o = c.offsets_data();
                if (char0[k + 1] > char0[k])
                    std::memcpy(data->chars.data() + char0[k], c.chars_data() + o[0], std::size_t(char0[k + 1] - char0[k]));
                for (std::int64_t r = 1; r <= c.size(); ++r)
                    offsets[r - 1] = char0[k] + (o[r] - o[0]);
                if (validity)
                    copy_validity(c, validity);
                cast[k].reset();
            }); });
        } else {
            const std::size_t width = std::size_t(dtype_value_size(target));
            for (std::size_t k = 0; k < parts; ++k)
                any_validity = any_validity || (cast[k] && cast[k]->has_validity());
            data->values.resize(std::size_t(total_rows) * width);
            if (any_validity)
                data->validity.resize(std::size_t(total_rows));
            copiers.execute([&] { tbb::parallel_for(std::size_t(0), parts, [&](std::size_t k) {
                std::uint8_t *values = data->values.data() + std::size_t(row0[k]) * width;
                std::uint8_t *validity = any_validity ? data->validity.data() + row0[k] : nullptr;
                if (gaps[k]) {
                    const double nan = std::nan("");
                    for (std::int64_t r = 0; r < tables[k].rows; ++r)
                        std::memcpy(values + std::size_t(r) * sizeof(double), &nan, sizeof(double));
                    if (validity)
                        std::memset(validity, 1, std::size_t(tables[k].rows));
                    return;
                }
                if (!cast[k]) {
                    got[k]->values_into(values, &unmaps);
                    if (validity)
                        std::memset(validity, 1, std::size_t(tables[k].rows));
                    return;
                }
                const Column &c = *cast[k];
                if (c.size())
                    std::memcpy(values, c.data().values.data(), std::size_t(c.size()) * width);
                if (validity)
                    copy_validity(c, validity);
                cast[k].reset();
            }); });
        }
        out[std::size_t(i)] = Column(std::move(data));
        made += column_bytes(out[std::size_t(i)]);
        if (stop)
            stop->check();
    }
    unmaps.unmap();
    return DataFrame::from_columns(names, std::move(out));
}

// What a row label of an object of columns holds beside its text: its place in the list and in
// the index (a node, its hash and its bucket).
constexpr std::int64_t LABEL_BYTES = 2 * std::int64_t(sizeof(std::string)) + 48;

DataFrame parse_columns(JsonParser &p, const ReadMemoryWatch *watch = nullptr, LoneSurrogates *lone = nullptr) {
    // p looks at the read's stop as its values end.
    // {"col": [v, ...]} or {"col": {"label": v, ...}}; labels of the first column fix the rows.
    QStringList names;
    std::vector<ColumnAcc> cols;
    // What the columns hold so far, every so many values, against the free memory.
    std::int64_t values = 0;
    std::int64_t label_bytes = 0; // the row labels kept, with their index
    auto grown = [&](const ColumnAcc &extra, std::int64_t besides = 0) {
        if (!watch || (++values & 65535) != 0)
            return;
        std::int64_t held = extra.resident_bytes() + label_bytes + besides, largest = extra.resident_bytes();
        for (const ColumnAcc &c : cols) {
            held += c.resident_bytes();
            largest = std::max(largest, c.resident_bytes());
        }
        // The next doubling of the largest column takes twice it beside it. A refusal states
        // the whole read: as much again for the text not read yet.
        const double read = double(std::max<std::size_t>(p.pos(), 1));
        watch->need(held + 2 * largest, held, std::int64_t(double(held) * std::max(1.0, double(p.size()) / read)) + 2 * largest);
    };
    const ColumnAcc none;
    std::vector<std::string> labels;
    std::unordered_map<std::string, std::int64_t> label_row;
    std::string key, lab;
    p.expect('{');
    std::int64_t rows = 0;
    if (p.peek() != '}') {
        while (true) {
            const std::int64_t before = p.lone();
            p.parse_string(key);
            p.expect(':');
            const QString name = utf8_keeping_bom(key);
            if (lone && p.lone() != before)
                lone->add_name(name);
            {
                // A repeated name: its last values in its first place, as pandas keeps them.
                qsizetype at_col = names.indexOf(name);
                if (at_col < 0) {
                    names << name;
                    cols.emplace_back();
                    at_col = names.size() - 1;
                } else {
                    cols[std::size_t(at_col)] = ColumnAcc();
                }
                ColumnAcc &acc = cols[std::size_t(at_col)];
                if (p.peek() == '[') {
                    p.expect('[');
                    if (p.peek() != ']') {
                        while (true) {
                            p.value_into(acc);
                            p.poll();
                            grown(none);
                            if (p.peek() == ',') {
                                p.expect(',');
                                continue;
                            }
                            break;
                        }
                    }
                    p.expect(']');
                } else if (p.peek() == '{') {
                    // Values by row label; rows follow the order of first appearance.
                    std::vector<std::pair<std::int64_t, std::size_t>> at; // row -> position in tmp
                    ColumnAcc tmp;
                    p.expect('{');
                    if (p.peek() != '}') {
                        while (true) {
                            p.parse_string(lab);
                            p.expect(':');
                            auto it = label_row.find(lab);
                            std::int64_t row;
                            if (it == label_row.end()) {
                                row = std::int64_t(labels.size());
                                label_row.emplace(lab, row);
                                labels.push_back(lab);
                                label_bytes += 2 * std::int64_t(lab.size()) + LABEL_BYTES;
                            } else {
                                row = it->second;
                            }
                            at.emplace_back(row, std::size_t(tmp.size()));
                            p.value_into(tmp);
                            p.poll();
                            grown(tmp, std::int64_t(at.capacity() * sizeof(at[0])));
                            if (p.peek() == ',') {
                                p.expect(',');
                                continue;
                            }
                            break;
                        }
                    }
                    p.expect('}');
                    Column vals = tmp.finish();
                    std::sort(at.begin(), at.end());
                    std::int64_t next = 0;
                    for (std::size_t i = 0; i < at.size(); ++i) {
                        const auto [row, k] = at[i];
                        // A repeated label: its last value.
                        if (row < next || (i + 1 < at.size() && at[i + 1].first == row))
                            continue;
                        acc.pad_to(row);
                        const Scalar s = vals.scalar(std::int64_t(k));
                        switch (s.kind()) {
                        case Scalar::Kind::INT: acc.add_int(s.as_int()); break;
                        case Scalar::Kind::UINT: acc.add_uint(s.as_uint()); break;
                        case Scalar::Kind::FLOAT: acc.add_double(s.as_double()); break;
                        case Scalar::Kind::BOOL: acc.add_bool(s.as_bool()); break;
                        case Scalar::Kind::TEXT: acc.add_text(s.text()); break;
                        default: acc.add_na(); break;
                        }
                        if (tmp.marked(std::int64_t(k)))
                            acc.mark_lone();
                        next = row + 1;
                    }
                } else {
                    p.fail("expected a list or an object of column values");
                }
                rows = std::max(rows, acc.size());
            }
            if (p.peek() == ',') {
                p.expect(',');
                continue;
            }
            break;
        }
    }
    p.expect('}');
    if (!p.at_end())
        p.fail("unexpected text after the JSON value");
    rows = std::max(rows, std::int64_t(labels.size()));
    std::vector<Column> out;
    for (std::size_t i = 0; i < cols.size(); ++i) {
        ColumnAcc &c = cols[i];
        if (lone)
            lone->add_values(names[qsizetype(i)], c.lone_count());
        c.pad_to(rows);
        out.push_back(c.finish());
    }
    DataFrame df = DataFrame::from_columns(names, std::move(out));
    // Row labels other than 0..n-1 are kept as the index.
    bool default_labels = true;
    for (std::size_t i = 0; i < labels.size() && default_labels; ++i)
        default_labels = labels[i] == std::to_string(i);
    if (!default_labels && std::int64_t(labels.size()) == rows)
        df.set_index(Column::from_strings(labels));
    return df;
}

JsonLayout detect_layout(const char *d, std::size_t n, const QString &name);

ValueError empty_json(const QString &name) {
    return ValueError(QStringLiteral("Could not read JSON '%1': the file is empty").arg(name));
}

// JSON is read as UTF-8: a text its mark or its bytes say is UTF-16 or UTF-32 is refused with
// why, never parsed as bytes.
void refuse_other_encoding(const char *d, std::size_t n, const QString &name) {
    const TextEncoding enc = text_encoding(d, n);
    if (!enc.wide())
        return;
    if (enc.unsure)
        throw ValueError(QStringLiteral("Could not read JSON '%1': %2. Save it as UTF-8.").arg(name, QString::fromLatin1(enc.unsure)));
    throw ValueError(QStringLiteral("Could not read JSON '%1': %2 %3, and JSON is read as UTF-8. "
                                    "Save it as UTF-8.")
                         .arg(name,
                              enc.mark_size ? QStringLiteral("its byte-order mark says")
                                            : QStringLiteral("it has no byte-order mark but its bytes are"),
                              enc.utf32() ? QStringLiteral("UTF-32") : QStringLiteral("UTF-16")));
}

DataFrame parse_json(const char *d, std::size_t n, JsonLayout layout, const QString &name, const Bound &b = {}) {
    refuse_other_encoding(d, n, name);
    if (n >= 3 && std::memcmp(d, "\xEF\xBB\xBF", 3) == 0) {
        d += 3;
        n -= 3;
    }
    JsonParser p(d, n, name);
    p.set_stop(b.stop);
    if (b.nrows && b.value_cap > 0)
        p.set_value_cap(std::size_t(b.value_cap));
    if (p.at_end())
        throw empty_json(name); // blanks and line ends only: as empty as a file of no bytes
    if (layout == JsonLayout::AUTO && b.nrows)
        layout = detect_layout(d, n, name);
    if (layout == JsonLayout::AUTO) {
        if (p.peek() == '[') {
            layout = JsonLayout::RECORDS;
        } else {
            // One object per line, or one object of columns.
            const std::size_t start = p.pos();
            p.skip_value();
            layout = p.at_end() ? JsonLayout::COLUMNS : JsonLayout::LINES;
            p.set_pos(start);
            if (layout == JsonLayout::COLUMNS) {
                // A single record line ({"a": 1}) reads as one row either way; objects of
                // scalars are records.
                JsonParser probe(d, n, name);
                probe.expect('{');
                if (probe.peek() == '}') {
                    layout = JsonLayout::LINES;
                } else {
                    std::string k;
                    probe.parse_string(k);
                    probe.expect(':');
                    const char c = probe.peek();
                    if (c != '[' && c != '{')
                        layout = JsonLayout::LINES;
                }
            }
        }
    }
    const std::size_t start = p.pos();
    switch (layout) {
    case JsonLayout::RECORDS:
        try {
            return parse_records(p, b);
        } catch (const RepeatedKey &) {
            p.set_pos(start);
            return parse_records(p, b, true);
        }
    case JsonLayout::LINES:
        try {
            if (!b.nrows && n > PARALLEL_LINES_BYTES)
                return parse_lines_parallel(d, n, name, b.watch, b.stop, b.lone);
            return parse_lines(p, b);
        } catch (const RepeatedKey &) {
            p.set_pos(start);
            return parse_lines(p, b, true);
        }
    default: {
        if (b.nrows)
            throw ValueError(QStringLiteral("Could not read the first rows of JSON '%1': an object of columns is read whole")
                                 .arg(name));
        DataFrame df = parse_columns(p, b.watch, b.lone);
        b.done(p, true);
        return df;
    }
    }
}

// The layout told from the start of the text only: records array, JSON lines, or one object
// of columns. A line holds one whole record in JSON lines, so an object that does not close
// on its first line, or a file of one object whose first value is a list or an object, holds
// columns.
JsonLayout detect_layout(const char *d, std::size_t n, const QString &name) {
    JsonParser p(d, n, name);
    if (p.peek() == '[')
        return JsonLayout::RECORDS;
    {
        JsonParser probe(d, n, name);
        probe.expect('{');
        if (probe.peek() == '}')
            return JsonLayout::LINES;
        std::string k;
        probe.parse_string(k);
        probe.expect(':');
        const char c = probe.peek();
        if (c != '[' && c != '{')
            return JsonLayout::LINES;
    }
    const std::size_t start = p.pos();
    const void *eol = std::memchr(d + start, '\n', n - start);
    if (!eol) {
        p.skip_value();
        return p.at_end() ? JsonLayout::COLUMNS : JsonLayout::LINES;
    }
    const std::size_t line_end = std::size_t(static_cast<const char *>(eol) - d);
    JsonParser line(d, line_end, name);
    line.set_pos(start);
    try {
        line.skip_value();
    } catch (const ValueError &) {
        return JsonLayout::COLUMNS;
    }
    if (!line.at_end())
        return JsonLayout::LINES; // more after the first value on its line: not JSON of one value
    JsonParser rest(d, n, name);
    rest.set_pos(line_end);
    return rest.at_end() ? JsonLayout::COLUMNS : JsonLayout::LINES;
}

// The characters of a JSON string, escaped. JSON is UTF-8, and its readers refuse any other
// byte: one outside a well-formed sequence (a binary value's) is written as U+FFFD, checked
// once a text, at its first byte past ASCII.
void put_json_chars(std::string &out, std::string_view s) {
    bool checked = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80 && !checked) {
            checked = true;
            if (!is_valid_utf8(s.data() + i, s.size() - i)) {
                put_json_chars(out, utf8_replace_invalid(s.data() + i, s.size() - i));
                return;
            }
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                char b[8];
                std::snprintf(b, sizeof b, "\\u%04x", c);
                out += b;
            } else {
                out += char(c);
            }
        }
    }
}

void put_json_string(std::string &out, std::string_view s) {
    out += '"';
    put_json_chars(out, s);
    out += '"';
}

void put_json_value(std::string &out, const Column &c, std::int64_t r) {
    if (c.is_na(r)) {
        out += "null";
        return;
    }
    switch (c.dtype()) {
    case DType::OBJECT: case DType::CATEGORY: put_json_string(out, c.str(r)); return;
    case DType::BOOL: out += c.value<std::uint8_t>(r) ? "true" : "false"; return;
    case DType::FLOAT64: case DType::FLOAT32: {
        const double v = c.as_double(r);
        // JSON has no infinity: null, as pandas writes it, keeps the file readable by every
        // reader; the export says so.
        if (!std::isfinite(v)) {
            out += "null";
            return;
        }
        out += format_double_py(v);
        return;
    }
    case DType::DATETIME: {
        std::string t = format_datetime_ns(c.value<std::int64_t>(r));
        t[10] = 'T';
        // A zoned time as pandas writes it: the instant in UTC, marked so.
        if (!c.tz().isEmpty())
            t += 'Z';
        put_json_string(out, t);
        return;
    }
    case DType::TIMEDELTA: put_json_string(out, format_timedelta_ns(c.value<std::int64_t>(r))); return;
    case DType::UINT64: out += std::to_string(c.value<std::uint64_t>(r)); return;
    default: out += std::to_string(c.scalar(r).as_int()); return;
    }
}

template <class Sink>
void write_records(const DataFrame &df, Sink &&sink) {
    std::vector<std::string> keys;
    for (int c = 0; c < df.num_cols(); ++c) {
        std::string k;
        const QByteArray u = df.col_name(c).toUtf8();
        put_json_string(k, std::string_view(u.constData(), std::size_t(u.size())));
        k += ':';
        keys.push_back(std::move(k));
    }
    const std::int64_t n = df.num_rows();
    const std::int64_t piece = 16384;
    const std::int64_t pieces = (n + piece - 1) / piece;
    sink(std::string("["));
    format_pieces_in_order(
        pieces, 0,
        [&](std::int64_t index, std::string &out) {
            const std::int64_t b = index * piece, e = std::min(n, b + piece);
            for (std::int64_t r = b; r < e; ++r) {
                if (r)
                    out += ',';
                out += '{';
                for (int c = 0; c < df.num_cols(); ++c) {
                    if (c)
                        out += ',';
                    out += keys[std::size_t(c)];
                    put_json_value(out, df.column(c), r);
                }
                out += '}';
            }
        },
        sink);
    sink(std::string("]"));
}

} // namespace

namespace {
MemoryError json_memory_error(const QString &name) {
    return MemoryError(out_of_memory_message(
        name, QStringLiteral("Not enough memory to read %1: close other worksheets or free memory and try again.").arg(name)));
}
} // namespace

DataFrame read_json_bytes(const QByteArray &bytes, JsonLayout layout, const QString &name) {
    try {
        return parse_json(bytes.constData(), std::size_t(bytes.size()), layout, name);
    } catch (const std::bad_alloc &) {
        throw json_memory_error(name);
    }
}

JsonLayout detect_json_layout(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw IOError(QStringLiteral("Could not open '%1': %2").arg(path, f.errorString()));
    const QString name = QFileInfo(path).fileName();
    const qint64 size = f.size();
    const uchar *map = size > 0 ? f.map(0, size) : nullptr;
    QByteArray all;
    const char *d = reinterpret_cast<const char *>(map);
    std::size_t n = std::size_t(size);
    if (!map) {
        all = f.readAll();
        d = all.constData();
        n = std::size_t(all.size());
    }
    refuse_other_encoding(d, n, name);
    if (n >= 3 && std::memcmp(d, "\xEF\xBB\xBF", 3) == 0) {
        d += 3;
        n -= 3;
    }
    JsonParser p(d, n, name);
    if (p.at_end())
        throw empty_json(name); // blanks and line ends only: as empty as a file of no bytes
    return detect_layout(d, n, name);
}

DataFrame read_json(const QString &path, JsonLayout layout, std::optional<std::int64_t> nrows, JsonReadInfo *info,
                    const ReadMemoryWatch *memory_watch, const std::function<bool()> &should_stop,
                    std::int64_t preview_value_bytes) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw IOError(QStringLiteral("Could not open '%1': %2").arg(path, f.errorString()));
    const qint64 size = f.size();
    const QString name = QFileInfo(path).fileName();
    if (size == 0)
        throw empty_json(name);
    const ReadStop stop(should_stop, name);
    LoneSurrogates lone;
    Bound b{nrows, info, memory_watch, &stop};
    b.lone = &lone;
    b.value_cap = preview_value_bytes;
    b.name = name;
    try {
        DataFrame df;
        if (const uchar *map = f.map(0, size)) {
            df = parse_json(reinterpret_cast<const char *>(map), std::size_t(size), layout, name, b);
        } else {
            const QByteArray all = f.readAll();
            df = parse_json(all.constData(), std::size_t(all.size()), layout, name, b);
        }
        if (info)
            info->warnings << lone.warnings(name);
        return df;
    } catch (const std::bad_alloc &) {
        throw json_memory_error(name);
    } catch (const MemoryError &) {
        give_back_after_refusal(); // a watched read stopped: what it took goes back
        throw;
    }
}

DataFrame read_json(const QString &path, JsonLayout layout) { return read_json(path, layout, std::nullopt, nullptr); }

std::int64_t json_lines_parts_bytes(std::int64_t text_bytes, int columns) {
    if (text_bytes <= std::int64_t(PARALLEL_LINES_BYTES))
        return 0;
    return std::int64_t(lines_parts()) * std::max(columns, 0) * PART_COLUMN_HEAP_BYTES + PARSING_BYTES;
}

QByteArray to_json_records(const DataFrame &df) {
    QByteArray out;
    write_records(df, [&](const std::string &s) { out.append(s.data(), qsizetype(s.size())); });
    return out;
}

void write_json(const DataFrame &df, const QString &path, const WriteStop *stop) {
    write_file_atomically(path, [&](const ChunkSink &sink) { write_records(df, sink); }, false, stop);
}

QStringList json_export_warnings(const DataFrame &df) {
    QStringList out;
    if (df.num_rows() == 0 && df.num_cols() > 0)
        out << QStringLiteral("The file holds no column names: an array of records without rows has none (%1 %2: %3)")
                   .arg(df.num_cols())
                   .arg(df.num_cols() == 1 ? QStringLiteral("column") : QStringLiteral("columns"),
                        df.columns().mid(0, 5).join(QStringLiteral(", ")) + (df.num_cols() > 5 ? QStringLiteral(", ...") : QString()));
    for (int c = 0; c < df.num_cols(); ++c) {
        const Column &col = df.column(c);
        if (col.dtype() != DType::FLOAT64 && col.dtype() != DType::FLOAT32)
            continue;
        std::int64_t count = 0;
        for (std::int64_t r = 0; r < col.size(); ++r)
            count += !col.is_na(r) && std::isinf(col.as_double(r));
        if (count)
            out << QStringLiteral("Column '%1': %2 as null: JSON holds no infinity, and readers give it back as a missing value")
                       .arg(df.col_name(c), count == 1 ? QStringLiteral("1 infinity written") : QStringLiteral("%1 infinities written").arg(count));
    }
    out << texts_not_utf8_warnings(df, QStringLiteral("JSON is UTF-8"));
    // A record holds one value of a key: readers keep one of the columns.
    QSet<QString> seen, told;
    for (const QString &name : df.columns())
        if (seen.contains(name) && !told.contains(name)) {
            told.insert(name);
            out << QStringLiteral("Column '%1': more than one column has this name, and a record keeps the value of "
                                  "one: readers give back one column of it")
                       .arg(name);
        } else {
            seen.insert(name);
        }
    return out;
}

} // namespace velmoracore
