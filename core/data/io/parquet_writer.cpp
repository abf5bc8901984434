/*
 * Encodes data frames as Parquet and hands the bytes, in file order, to a callback that stores
 * them in a file, a byte array or a caller's stream. FileWriter takes one frame or several with
 * the same columns, cuts each into row groups and gives every column of every group to its own
 * ChunkEncoder. The encoders run in parallel and know only offsets relative to their own bytes;
 * the writing loop turns these into file offsets as it emits the chunks one after another.
 * Metadata gathers in m_meta during add() and is written by finish(), so finish() must come last,
 * and without it the output has no footer.
 */
#include "core/data/io/parquet.h"
#include "core/data/io/text_codec.h"

#include "core/base/atomic_file.h"
#include "core/base/vmr_error.h"
#include "core/data/data_frame.h"
#include "core/data/io/parquet_codec.h"
#include "core/data/io/parquet_detail.h"
#include "core/data/io/parquet_meta.h"
#include "core/data/io/rle_bit_packed.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include <functional>

#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace velmoracore {

namespace pq {
namespace {

// Row groups encoded together before they are written (1M rows at the default group size).
constexpr std::size_t WAVE_GROUPS = 8;
// Text columns whose dictionary grows beyond this are written PLAIN.
constexpr std::size_t MAX_DICTIONARY_BYTES = std::size_t(1) << 20;

Codec codec_of(ParquetCompression c) {
    switch (c) {
    case ParquetCompression::UNCOMPRESSED: return Codec::UNCOMPRESSED;
    case ParquetCompression::SNAPPY: return Codec::SNAPPY;
    case ParquetCompression::ZSTD: return Codec::ZSTD;
    case ParquetCompression::GZIP: return Codec::GZIP;
    }
    // Reached only by a value outside the enumerators; those get Snappy as well.
    return Codec::SNAPPY;
}

// Ties a column's name to its data and Parquet description. The column is not owned: add() keeps
// the frame and the index column alive while encoders use these records.
struct WriteColumn {
    QString name;
    const Column *col = nullptr;
    SchemaElement schema;
    int value_width = 0; // bytes a PLAIN value takes (0 text, -1 bits)
};

// Maps a dtype to a physical type plus the annotations that narrow it. Every column is OPTIONAL,
// even one without nulls, which is why write_data_pages puts definition levels into every page.
// Each dtype handled here sets e.type, which add() and ChunkEncoder::run dereference unchecked.
SchemaElement schema_for(const QString &name, const Column &c) {
    SchemaElement e;
    e.name = name.toStdString();
    e.repetition = Repetition::OPTIONAL;
    using K = LogicalType::Kind;
    // Parquet has no physical integer below 32 bits and no unsigned one, so width and sign travel
    // as annotations: a UINT8 column is stored as INT32 marked 8 bits, unsigned. INT32 and INT64
    // need none, as the physical type already says it all.
    auto integer = [&](PhysicalType pt, int bits, bool is_signed, std::optional<ConvertedType> ct) {
        e.type = pt;
        e.logical.kind = K::INTEGER;
        e.logical.bit_width = std::int8_t(bits);
        e.logical.is_signed = is_signed;
        e.converted_type = ct;
    };
    switch (c.dtype()) {
    case DType::INT8: integer(PhysicalType::INT32, 8, true, ConvertedType::INT_8); break;
    case DType::INT16: integer(PhysicalType::INT32, 16, true, ConvertedType::INT_16); break;
    case DType::INT32: e.type = PhysicalType::INT32; break;
    case DType::INT64: e.type = PhysicalType::INT64; break;
    case DType::UINT8: integer(PhysicalType::INT32, 8, false, ConvertedType::UINT_8); break;
    case DType::UINT16: integer(PhysicalType::INT32, 16, false, ConvertedType::UINT_16); break;
    case DType::UINT32: integer(PhysicalType::INT32, 32, false, ConvertedType::UINT_32); break;
    case DType::UINT64: integer(PhysicalType::INT64, 64, false, ConvertedType::UINT_64); break;
    case DType::FLOAT32: e.type = PhysicalType::FLOAT; break;
    case DType::FLOAT64: e.type = PhysicalType::DOUBLE; break;
    case DType::BOOL: e.type = PhysicalType::BOOLEAN; break;
    // Both dtypes look like plain UTF-8 strings in the Parquet schema; what tells them apart is
    // the dtype name stored by schema_record.
    case DType::OBJECT:
    case DType::CATEGORY:
        e.type = PhysicalType::BYTE_ARRAY;
        e.logical.kind = K::STRING;
        e.converted_type = ConvertedType::UTF8;
        break;
    case DType::DATETIME:
        e.type = PhysicalType::INT64;
        e.logical.kind = K::TIMESTAMP;
        e.logical.unit = TimeUnit::NANOS;
        // A column with a time zone is marked as UTC instants, one without as local wall-clock
        // time. The zone's name does not fit into this flag.
        e.logical.adjusted_to_utc = !c.tz().isEmpty();
        break;
    case DType::TIMEDELTA:
        e.type = PhysicalType::INT64; // the exact type goes into our footer record
        break;
    }
    return e;
}

// The sign of the result picks the branch in rows_per_page: a positive width divides the page
// size, -1 counts eight values to a byte, and 0 makes it estimate an average text length.
int plain_width(PhysicalType t) {
    switch (t) {
    case PhysicalType::BOOLEAN: return -1;
    case PhysicalType::INT32: case PhysicalType::FLOAT: return 4;
    case PhysicalType::INT64: case PhysicalType::DOUBLE: return 8;
    default: return 0;
    }
}

// Appends the value's bytes as they lie in memory. PLAIN values and length prefixes are
// little-endian in Parquet, so this relies on a little-endian host. The type decides how many
// bytes go out, hence the explicit put<std::uint32_t> for lengths.
template <class T>
void put(std::string &out, T v) {
    out.append(reinterpret_cast<const char *>(&v), sizeof(T));
}

// Min and max of the present values, PLAIN encoded (text without its length).
struct MinMax {
    bool any = false;
    std::string min, max;
};

// Finds the range of rows [a, b), where vals is indexed by row of the whole column but valid by
// row of the chunk. NaN is skipped, since it has no place in an ordering and would spoil the
// comparisons. If the rows are all null or NaN, mm stays untouched and no bounds are written.
template <class T>
void minmax_fixed(const T *vals, const std::uint8_t *valid, std::int64_t a, std::int64_t b, MinMax &mm) {
    bool any = false;
    T lo{}, hi{};
    for (std::int64_t i = a; i < b; ++i) {
        if (!valid[i - a])
            continue;
        const T v = vals[i];
        if constexpr (std::is_floating_point_v<T>) {
            if (std::isnan(v))
                continue;
        }
        if (!any) {
            lo = hi = v;
            any = true;
        } else {
            if (v < lo) lo = v;
            if (hi < v) hi = v;
        }
    }
    if (!any)
        return;
    if constexpr (std::is_floating_point_v<T>) {
        // Zero is written as -0.0 for a minimum and +0.0 for a maximum, so that readers
        // comparing either sign of zero skip no page wrongly.
        if (lo == 0)
            lo = -T(0);
        if (hi == 0)
            hi = T(0);
    }
    mm.any = true;
    mm.min.assign(reinterpret_cast<const char *>(&lo), sizeof(T));
    mm.max.assign(reinterpret_cast<const char *>(&hi), sizeof(T));
}

// Encodes one column of one row group into memory. It is built for a single run(), after which
// add() reads out_ and md_. It shares nothing mutable with other encoders, so many can run at once
// on the same column.
class ChunkEncoder {
public:
    ChunkEncoder(const WriteColumn &wc, std::int64_t begin, std::int64_t end, Codec codec, const ParquetWriteOptions &opts)
        : wc_(wc), c_(*wc.col), begin_(begin), end_(end), codec_(codec), opts_(opts) {}

    // Encodes the chunk; offsets in the metadata are relative to its first byte.
    void run() {
        // Validity is read once into one byte per row, numbered from the start of the chunk.
        // Levels, values and statistics all use it later, so this loop must come first;
        // null_count_ also feeds the dictionary limit.
        const std::int64_t n = end_ - begin_;
        valid_.resize(std::size_t(std::max<std::int64_t>(n, 1)));
        null_count_ = 0;
        for (std::int64_t i = 0; i < n; ++i) {
            const bool v = !c_.is_na(begin_ + i);
            valid_[std::size_t(i)] = v;
            null_count_ += !v;
        }
        md_.type = *wc_.schema.type;
        md_.path_in_schema = {wc_.schema.name};
        md_.codec = codec_;
        md_.num_values = n;

        // Categories already have a dictionary and always use it. Plain texts only try one, and a
        // ratio of 0 or less turns that off. Other dtypes are written PLAIN.
        if (c_.dtype() == DType::CATEGORY)
            build_category_dictionary();
        else if (c_.dtype() == DType::OBJECT && opts_.dictionary_max_ratio > 0)
            try_text_dictionary();

        if (use_dict_) {
            md_.dictionary_page_offset = 0;
            write_dictionary_page();
            // PLAIN stands for the dictionary page, RLE for the definition levels and
            // RLE_DICTIONARY for the indices in the data pages.
            md_.encodings = {Encoding::PLAIN, Encoding::RLE, Encoding::RLE_DICTIONARY};
        } else {
            md_.encodings = {Encoding::PLAIN, Encoding::RLE};
        }
        // The dictionary page, if there is one, is already in out_, so this offset points just
        // behind it. With a dictionary page of 100 bytes the two offsets are 0 and 100.
        md_.data_page_offset = std::int64_t(out_.size());
        write_data_pages();
        md_.total_compressed_size = std::int64_t(out_.size());
        md_.total_uncompressed_size = uncompressed_total_;
        if (opts_.write_statistics)
            md_.statistics = statistics();
    }

    std::string out_;
    ColumnMetaData md_;

private:
    // Writes the column's whole category list into the chunk, including categories that no row
    // here uses. That lets the stored codes serve as page indices unchanged, so dict_values_ must
    // keep the order of the categories.
    void build_category_dictionary() {
        const Column dict = c_.dictionary();
        dict_values_.reserve(std::size_t(dict.size()));
        for (std::int64_t k = 0; k < dict.size(); ++k)
            dict_values_.push_back(dict.str(k));
        const std::int64_t n = end_ - begin_;
        idx_.resize(std::size_t(n));
        std::size_t used = 0;
        for (std::int64_t i = 0; i < n; ++i) {
            if (valid_[std::size_t(i)])
                idx_[used++] = std::uint32_t(c_.value<std::int32_t>(begin_ + i));
        }
        // Null rows have no index, so the indices were packed to the front and the tail is cut
        // off. Codes 2, null, 0 leave idx_ as 2, 0.
        idx_.resize(used);
        use_dict_ = true;
    }

    // Numbers texts in order of first appearance: "b", "a", "b" gives the entries "b", "a" and the
    // indices 0, 1, 0. It either finishes and sets use_dict_, or empties both vectors and leaves
    // the flag false, so that the chunk is written PLAIN. A chunk of nulls alone gets no
    // dictionary.
    void try_text_dictionary() {
        const std::int64_t n = end_ - begin_;
        const std::int64_t present = n - null_count_;
        if (present == 0)
            return;
        // The ratio counts against present rows, not all rows: at 0.5 with 10 present texts, the
        // sixth distinct one ends the attempt.
        const double limit = opts_.dictionary_max_ratio * double(present);
        std::unordered_map<std::string_view, std::uint32_t> codes;
        std::size_t dict_bytes = 0;
        idx_.clear();
        idx_.reserve(std::size_t(present));
        for (std::int64_t i = 0; i < n; ++i) {
            if (!valid_[std::size_t(i)])
                continue;
            const std::string_view s = c_.str(begin_ + i);
            // The candidate code is the current entry count, which is the position the text takes
            // if it is new. For a known text the map ignores it and returns the earlier code.
            auto [it, inserted] = codes.try_emplace(s, std::uint32_t(dict_values_.size()));
            if (inserted) {
                dict_values_.push_back(s);
                // The 4 is the length prefix each entry has in the dictionary page, so the limit
                // applies to the page's real size.
                dict_bytes += s.size() + 4;
                // Give up early on columns that are plainly of high cardinality.
                const std::size_t seen = idx_.size() + 1;
                // The first two tests are final limits; the third judges by the rows so far, once
                // 4096 were seen. At a ratio of 0.5, 2049 distinct texts in the first 4096 rows
                // stop the scan there instead of near the end of a long chunk. Only a new text can
                // cross a limit, so repeats skip the check.
                if (double(dict_values_.size()) > limit || dict_bytes > MAX_DICTIONARY_BYTES ||
                    (seen >= 4096 && double(dict_values_.size()) > opts_.dictionary_max_ratio * double(seen))) {
                    dict_values_.clear();
                    idx_.clear();
                    return;
                }
            }
            idx_.push_back(it->second);
        }
        use_dict_ = true;
    }

    // Appends header and compressed body to out_. The header holds both sizes and therefore can be
    // encoded only after compression; it is itself not compressed.
    void write_page(PageHeader h, const std::string &raw) {
        // Page sizes are signed 32-bit fields in the header, so a larger body could not be
        // described.
        if (raw.size() > std::size_t(INT32_MAX))
            throw ValueError(QStringLiteral("column '%1': a page of %2 bytes is too large for Parquet").arg(wc_.name).arg(raw.size()));
        const std::string packed = compress(codec_, raw.data(), raw.size());
        h.uncompressed_page_size = std::int32_t(raw.size());
        h.compressed_page_size = std::int32_t(packed.size());
        ThriftCompactWriter w;
        encode_page_header(w, h);
        // The chunk's uncompressed total includes the page headers, just as its compressed total,
        // taken from out_.size(), does.
        uncompressed_total_ += std::int64_t(w.buffer().size() + raw.size());
        out_ += w.buffer();
        out_ += packed;
    }

    // Each entry is a 4-byte length followed by its bytes, the same layout as PLAIN texts. An
    // entry's position is the index that data pages refer to, so the order must match idx_.
    void write_dictionary_page() {
        std::string raw;
        std::size_t bytes = 0;
        for (std::string_view s : dict_values_)
            bytes += s.size() + 4;
        raw.reserve(bytes);
        for (std::string_view s : dict_values_) {
            put<std::uint32_t>(raw, std::uint32_t(s.size()));
            raw.append(s.data(), s.size());
        }
        PageHeader h;
        h.type = PageType::DICTIONARY_PAGE;
        DictionaryPageHeader dh;
        dh.num_values = std::int32_t(dict_values_.size());
        dh.encoding = Encoding::PLAIN;
        h.dictionary_page_header = dh;
        write_page(h, raw);
    }

    // Turns the page size into a row count. With page_bytes of 1048576, an 8-byte type gets 131072
    // rows. Nulls count as if they took space, so pages with many of them come out smaller.
    std::int64_t rows_per_page() const {
        const int w = wc_.value_width;
        // Values of one page before compression stay near this size.
        const std::int64_t page_target = std::max<std::int64_t>(opts_.page_bytes, 1);
        std::int64_t per = 0;
        if (use_dict_) {
            per = page_target * 4; // indices take a few bits each
        } else if (w > 0) {
            per = page_target / w;
        } else if (w < 0) {
            per = page_target * 8;
        } else {
            // Texts differ in length, so the chunk's average is used, plus 4 bytes for the length
            // prefix. The offsets at begin_ and end_ bound the chunk's characters without a walk
            // over the rows.
            const std::int64_t n = std::max<std::int64_t>(end_ - begin_, 1);
            const std::int64_t chars = c_.data().offsets.empty() ? 0 : c_.offsets_data()[end_] - c_.offsets_data()[begin_];
            const std::int64_t avg = std::max<std::int64_t>(chars / n + 4, 4);
            per = page_target / avg;
        }
        // The lower bound wins over the page size: texts averaging 4096 bytes with a 1048576-byte
        // target would give 256 rows, but get 1024 and pages of about 4 MB. The upper bound of
        // 4194304 also keeps the count within the header's 32 bits.
        return std::clamp<std::int64_t>(per, 1024, 1 << 22);
    }

    // Each page body is the definition levels followed by the values of the present rows. Columns
    // are flat, so there are no repetition levels to write, although the header names an encoding
    // for them.
    void write_data_pages() {
        const std::int64_t n = end_ - begin_;
        const std::int64_t per = rows_per_page();
        // Position in idx_, which holds present rows only. It moves by the number of present rows
        // per page, not by the page's rows, or indices would slip after the first null.
        std::size_t idx_pos = 0;
        std::int64_t a = 0;
        // The body runs before the test, so even a chunk without rows gets one data page.
        do {
            const std::int64_t b = std::min(n, a + per);
            std::string raw;
            // Definition levels: 4-byte length, then the hybrid encoding.
            std::string levels;
            // The validity bytes are themselves the definition levels: 1 for a value, 0 for a
            // null, packed at one bit each.
            rle_bit_packed_encode(valid_.data() + a, std::size_t(b - a), 1, levels);
            put<std::uint32_t>(raw, std::uint32_t(levels.size()));
            raw += levels;
            std::int64_t present = 0;
            for (std::int64_t i = a; i < b; ++i)
                present += valid_[std::size_t(i)];
            Encoding enc = Encoding::PLAIN;
            if (use_dict_) {
                enc = Encoding::RLE_DICTIONARY;
                // The width must hold the largest index, which is one less than the entry count: 5
                // entries have 4 as the largest and need 3 bits. At least one bit is used, even
                // for a single entry. The width goes in front of the indices as one byte, because
                // readers need it to unpack them.
                const int bw = std::max(1, bit_width_for(dict_values_.empty() ? 0 : dict_values_.size() - 1));
                raw.push_back(char(bw));
                rle_bit_packed_encode(idx_.data() + idx_pos, std::size_t(present), bw, raw);
                idx_pos += std::size_t(present);
            } else {
                encode_plain(a, b, raw);
            }
            PageHeader h;
            h.type = PageType::DATA_PAGE;
            DataPageHeader dh;
            // Counts nulls too; readers learn from the levels how many values really follow.
            dh.num_values = std::int32_t(b - a);
            dh.encoding = enc;
            dh.definition_level_encoding = Encoding::RLE;
            dh.repetition_level_encoding = Encoding::RLE;
            h.data_page_header = dh;
            write_page(h, raw);
            a = b;
        } while (a < n);
    }

    // PLAIN values of the present rows in [a, b) (chunk-relative).
    void encode_plain(std::int64_t a, std::int64_t b, std::string &raw) {
        const DType t = c_.dtype();
        const std::uint8_t *valid = valid_.data();
        // The first argument only carries the stored type, and conv widens it to the physical
        // type. Narrow integers must leave as 4 bytes each, so an INT8 of -3 becomes the INT32 -3
        // and a UINT8 of 200 stays 200.
        auto fixed = [&](auto tag, auto conv) {
            using Src = decltype(tag);
            const Src *vals = reinterpret_cast<const Src *>(c_.data().values.data());
            for (std::int64_t i = a; i < b; ++i)
                if (valid[i])
                    put(raw, conv(vals[begin_ + i]));
        };
        switch (t) {
        case DType::INT8: fixed(std::int8_t{}, [](std::int8_t v) { return std::int32_t(v); }); break;
        case DType::INT16: fixed(std::int16_t{}, [](std::int16_t v) { return std::int32_t(v); }); break;
        case DType::INT32: fixed(std::int32_t{}, [](std::int32_t v) { return v; }); break;
        case DType::UINT8: fixed(std::uint8_t{}, [](std::uint8_t v) { return std::int32_t(v); }); break;
        case DType::UINT16: fixed(std::uint16_t{}, [](std::uint16_t v) { return std::int32_t(v); }); break;
        case DType::UINT32: fixed(std::uint32_t{}, [](std::uint32_t v) { return v; }); break;
        case DType::INT64:
        case DType::DATETIME:
        case DType::TIMEDELTA: fixed(std::int64_t{}, [](std::int64_t v) { return v; }); break;
        case DType::UINT64: fixed(std::uint64_t{}, [](std::uint64_t v) { return v; }); break;
        case DType::FLOAT32: fixed(float{}, [](float v) { return v; }); break;
        case DType::FLOAT64: fixed(double{}, [](double v) { return v; }); break;
        // Packs booleans eight to a byte, lowest bit first. Nulls take no bit: true, null, false,
        // true sets bits 0 and 2 and gives the byte 5.
        case DType::BOOL: {
            const std::uint8_t *vals = c_.data().values.data();
            std::uint8_t byte = 0;
            int bit = 0;
            for (std::int64_t i = a; i < b; ++i) {
                if (!valid[i])
                    continue;
                if (vals[begin_ + i])
                    byte |= std::uint8_t(1u << bit);
                if (++bit == 8) {
                    raw.push_back(char(byte));
                    byte = 0;
                    bit = 0;
                }
            }
            // A last, partly filled byte is padded with zero bits. Packing starts afresh on each
            // page, so pages can be decoded on their own.
            if (bit)
                raw.push_back(char(byte));
            break;
        }
        case DType::OBJECT:
        case DType::CATEGORY:
            for (std::int64_t i = a; i < b; ++i) {
                if (!valid[i])
                    continue;
                const std::string_view s = c_.str(begin_ + i);
                if (s.size() > std::size_t(INT32_MAX))
                    throw ValueError(QStringLiteral("column '%1': a text of %2 bytes is too long for Parquet").arg(wc_.name).arg(s.size()));
                put<std::uint32_t>(raw, std::uint32_t(s.size()));
                raw.append(s.data(), s.size());
            }
            break;
        }
    }

    // Gives readers the bounds with which they can skip row groups. The null count is always set,
    // while min and max are left out when there is nothing to compare or, for texts, when either
    // bound is over 64 bytes.
    Statistics statistics() const {
        Statistics s;
        s.null_count = null_count_;
        MinMax mm;
        // Values are addressed by column row here, while valid starts at the chunk, hence the i -
        // begin_ in the text loop.
        const std::uint8_t *valid = valid_.data();
        const auto &vals = c_.data().values;
        switch (c_.dtype()) {
        case DType::INT8: widen_minmax<std::int8_t, std::int32_t>(mm); break;
        case DType::INT16: widen_minmax<std::int16_t, std::int32_t>(mm); break;
        case DType::INT32: minmax_fixed(reinterpret_cast<const std::int32_t *>(vals.data()), valid, begin_, end_, mm); break;
        case DType::UINT8: widen_minmax<std::uint8_t, std::int32_t>(mm); break;
        case DType::UINT16: widen_minmax<std::uint16_t, std::int32_t>(mm); break;
        // Compared as unsigned, in line with the schema's annotation: as a signed number
        // 4000000000 would sort below 1.
        case DType::UINT32: minmax_fixed(reinterpret_cast<const std::uint32_t *>(vals.data()), valid, begin_, end_, mm); break;
        case DType::INT64:
        case DType::DATETIME:
        case DType::TIMEDELTA: minmax_fixed(reinterpret_cast<const std::int64_t *>(vals.data()), valid, begin_, end_, mm); break;
        case DType::UINT64: minmax_fixed(reinterpret_cast<const std::uint64_t *>(vals.data()), valid, begin_, end_, mm); break;
        case DType::FLOAT32: minmax_fixed(reinterpret_cast<const float *>(vals.data()), valid, begin_, end_, mm); break;
        case DType::FLOAT64: minmax_fixed(reinterpret_cast<const double *>(vals.data()), valid, begin_, end_, mm); break;
        case DType::BOOL: minmax_fixed(reinterpret_cast<const std::uint8_t *>(vals.data()), valid, begin_, end_, mm); break;
        case DType::OBJECT:
        case DType::CATEGORY: {
            std::string_view lo, hi;
            bool any = false;
            for (std::int64_t i = begin_; i < end_; ++i) {
                if (!valid[i - begin_])
                    continue;
                const std::string_view v = c_.str(i);
                if (!any) {
                    lo = hi = v;
                    any = true;
                } else {
                    if (v < lo) lo = v; // byte-wise, as the format orders UTF-8
                    if (hi < v) hi = v;
                }
            }
            // Long texts make the footer large for little gain.
            if (any && lo.size() <= 64 && hi.size() <= 64) {
                mm.any = true;
                mm.min = std::string(lo);
                mm.max = std::string(hi);
            }
            break;
        }
        }
        if (mm.any) {
            s.min_value = mm.min;
            s.max_value = mm.max;
        }
        return s;
    }

    // Compares in the stored type, then widens the two results, because bounds must have the width
    // of the physical type. An INT8 range of -3 to 7 goes out as two 4-byte values.
    template <class Src, class Dst>
    void widen_minmax(MinMax &mm) const {
        MinMax narrow;
        minmax_fixed(reinterpret_cast<const Src *>(c_.data().values.data()), valid_.data(), begin_, end_, narrow);
        if (!narrow.any)
            return;
        Src lo, hi;
        std::memcpy(&lo, narrow.min.data(), sizeof(Src));
        std::memcpy(&hi, narrow.max.data(), sizeof(Src));
        const Dst l = Dst(lo), h = Dst(hi);
        mm.any = true;
        mm.min.assign(reinterpret_cast<const char *>(&l), sizeof(Dst));
        mm.max.assign(reinterpret_cast<const char *>(&h), sizeof(Dst));
    }

    const WriteColumn &wc_;
    const Column &c_;
    std::int64_t begin_, end_;
    Codec codec_;
    const ParquetWriteOptions &opts_;
    Buffer<std::uint8_t> valid_;
    std::int64_t null_count_ = 0;
    bool use_dict_ = false;
    std::vector<std::string_view> dict_values_;
    // One entry per present row in row order, with nulls left out; write_data_pages steps through
    // it with its own position.
    std::vector<std::uint32_t> idx_;
    std::int64_t uncompressed_total_ = 0;
};

// Builds the JSON kept under our key in the footer. It records the exact dtype names, which the
// Parquet schema cannot always express, and names the index column if one was written.
QString schema_record(const std::vector<WriteColumn> &cols, const QString &index_name) {
    QJsonArray arr;
    for (const WriteColumn &wc : cols)
        arr.append(QJsonObject{{QStringLiteral("name"), wc.name}, {QStringLiteral("dtype"), wc.col->dtype_name()}});
    QJsonObject root{{QStringLiteral("version"), 1}, {QStringLiteral("columns"), arr}};
    if (!index_name.isEmpty())
        root.insert(QStringLiteral("index"), index_name);
    return QString::fromUtf8(QJsonDocument(root).toJson(QJsonDocument::Compact));
}

} // namespace
} // namespace pq

namespace {
// Encodes frames of one set of columns as one file and hands the bytes, in file order, to
// write: the first frame fixes the columns, each adds its row groups, the footer ends it.
class FileWriter {
public:
    FileWriter(const std::function<void(const char *, std::size_t)> &write, const QString &pre, ParquetWriteOptions opts)
        : m_write(write), m_pre(pre), m_opts(opts) {}

    void add(const DataFrame &df, bool with_index);
    void finish();

private:
    void rethrow(const std::exception_ptr &err) const;

    // Held by reference, so the function must outlive the writer.
    const std::function<void(const char *, std::size_t)> &m_write;
    QString m_pre;
    ParquetWriteOptions m_opts;
    bool m_started = false;
    QStringList m_names, m_dtypes;
    pq::FileMetaData m_meta;
    // File position of the next chunk; it has to advance by exactly the bytes handed to m_write,
    // since every offset in the footer derives from it.
    std::int64_t m_offset = 0;
};

// Puts the prefix in front of an error from the encoders and gives it one of our types. Exceptions
// thrown by m_write itself do not come through here and reach the caller unchanged.
void FileWriter::rethrow(const std::exception_ptr &err) const {
    try {
        std::rethrow_exception(err);
    } catch (const VMRError &e) {
        throw ValueError(m_pre + e.message());
    } catch (const std::bad_alloc &) {
        throw MemoryError(m_pre + QStringLiteral("out of memory."));
    } catch (const std::exception &e) {
        throw ValueError(m_pre + QString::fromUtf8(e.what()));
    }
}

// Appends one frame as row groups of its own; rows of two frames never share a group. The encoders
// refer to cols, which points into df and index_col, so all of these must stay unchanged until the
// last wave is done.
void FileWriter::add(const DataFrame &df_given, bool with_index) {
    // Parquet's texts are UTF-8: bytes that are no UTF-8 go as U+FFFD (an export says so).
    const DataFrame df = frame_as_utf8(df_given);
    using namespace pq;
    const auto &write = m_write;
    const ParquetWriteOptions &opts = m_opts;
    std::vector<WriteColumn> cols;
    for (int i = 0; i < df.num_cols(); ++i)
        cols.push_back({df.col_name(i), &df.column(i), {}, 0});
    QString index_name;
    std::optional<Column> index_col = with_index ? df.index() : std::nullopt;
    // A default index is not stored. Any other goes last, as an ordinary column, under a name
    // extended by underscores until no column of the frame has it; the JSON record tells which one
    // it is.
    if (with_index && !df.has_default_index() && index_col) {
        index_name = QString::fromLatin1(INDEX_COLUMN_NAME);
        while (df.has_column(index_name))
            index_name += QLatin1Char('_');
        cols.push_back({index_name, &*index_col, {}, 0});
    }
    for (WriteColumn &wc : cols) {
        wc.schema = schema_for(wc.name, *wc.col);
        wc.value_width = plain_width(*wc.schema.type);
    }
    QStringList names, dtypes;
    for (const WriteColumn &wc : cols) {
        names << wc.name;
        dtypes << wc.col->dtype_name();
    }
    // Schema and JSON record are fixed by the first frame. The schema is a flattened tree: a root
    // that gives the number of children, then one element per column. The opening magic takes 4
    // bytes, so the first chunk starts at offset 4.
    if (!m_started) {
        m_started = true;
        m_names = names;
        m_dtypes = dtypes;
        m_meta.version = 2;
        m_meta.num_rows = 0;
        m_meta.created_by = "velmora";
        m_meta.has_column_orders = true;
        SchemaElement root;
        root.name = "schema";
        root.num_children = std::int32_t(cols.size());
        m_meta.schema.push_back(root);
        for (const WriteColumn &wc : cols)
            m_meta.schema.push_back(wc.schema);
        m_meta.key_value_metadata.push_back({VELMORA_SCHEMA_KEY, schema_record(cols, index_name).toStdString()});
        write("PAR1", 4);
        // Later frames must match in names, dtypes and order. The loop only looks for the first
        // difference to name it: after a, b, a frame with a, c is reported at b, and one with a,
        // b, c at c.
        m_offset = 4;
    } else if (names != m_names || dtypes != m_dtypes) {
        for (qsizetype i = 0; i < std::max(names.size(), m_names.size()); ++i)
            if (i >= names.size() || i >= m_names.size() || names[i] != m_names[i] || dtypes[i] != m_dtypes[i])
                throw ValueError(m_pre + QStringLiteral("the parts of the frame differ in their column %1")
                                             .arg(i < m_names.size() ? m_names[i] : names[i]));
    }
    // Without columns there are no chunks to hold rows, so the count is 0. That also gives zero
    // groups and keeps the divisions by cols.size() below from running.
    const std::int64_t rows = cols.empty() ? 0 : df.num_rows();
    m_meta.num_rows += rows;
    const std::int64_t group = std::max<std::int64_t>(opts.row_group_size, 1);
    const Codec codec = codec_of(opts.compression);
    FileMetaData &meta = m_meta;
    std::int64_t &offset = m_offset;

    // The column chunks are encoded in parallel a wave of row groups at a time, and each wave is
    // written in file order while the next one is encoded: a stream reaches its reader early and
    // only one wave's encoded bytes are held at once.
    const std::size_t ngroups = std::size_t((rows + group - 1) / group);
    const std::size_t wave = std::max<std::size_t>(1, WAVE_GROUPS);
    // Laid out group by group, column by column, which is the order in the file. With 3 columns,
    // slot 7 is column 1 of group 2.
    std::vector<std::unique_ptr<ChunkEncoder>> enc(ngroups * cols.size());
    // Returns the first failure instead of throwing, so that it can be raised later on the writing
    // thread. Each task fills only its own slot of enc and needs no lock for that; the mutex
    // guards err alone. Once err is set, tasks not yet begun return at once.
    auto encode_wave = [&](std::size_t first_group) {
        const std::size_t from = first_group * cols.size();
        const std::size_t to = std::min(ngroups, first_group + wave) * cols.size();
        std::exception_ptr err;
        std::mutex m;
        tbb::parallel_for(from, to, [&](std::size_t k) {
            {
                std::lock_guard<std::mutex> lock(m);
                if (err)
                    return;
            }
            const std::size_t g = k / cols.size(), c = k % cols.size();
            const std::int64_t a = std::int64_t(g) * group;
            const std::int64_t b = std::min(rows, a + group);
            try {
                enc[k] = std::make_unique<ChunkEncoder>(cols[c], a, b, codec, opts);
                enc[k]->run();
            } catch (...) {
                std::lock_guard<std::mutex> lock(m);
                if (!err)
                    err = std::current_exception();
            }
        });
        return err;
    };
    std::exception_ptr next_err = ngroups > 0 ? encode_wave(0) : nullptr;
    for (std::size_t first = 0; first < ngroups; first += wave) {
        // Raised before any byte of the failed wave goes out. Earlier waves have been written by
        // then, so the receiver may be left with an incomplete file.
        if (next_err)
            rethrow(next_err);
        // The next wave is encoded on the pool while this one is written, unless the stream gives
        // its turn to another first: then it is encoded once this one went and the turn came back.
        std::exception_ptr later;
        // The task stores into later and reads first, both by reference. It must therefore be
        // waited for on every way out of this pass, before later is read or first moves on.
        tbb::task_group next;
        const bool more = first + wave < ngroups;
        const bool pause = more && m_opts.turn_wanted && m_opts.give_turn && m_opts.turn_wanted();
        if (more && !pause)
            next.run([&] { later = encode_wave(first + wave); });
        try {
            for (std::size_t g = first; g < std::min(ngroups, first + wave); ++g) {
                RowGroup rg;
                // Full groups get the group size, the last one the remainder.
                rg.num_rows = std::min(rows, std::int64_t(g + 1) * group) - std::int64_t(g) * group;
                rg.file_offset = offset;
                std::int64_t total_compressed = 0;
                for (std::size_t c = 0; c < cols.size(); ++c) {
                    auto &e = enc[g * cols.size() + c];
                    ColumnChunk cc;
                    ColumnMetaData md = e->md_;
                    // Chunk-relative offsets become file offsets, and this must happen before
                    // offset moves past the chunk. For a chunk at 5000 with a 100-byte dictionary
                    // page, the dictionary is at 5000 and the data at 5100.
                    md.data_page_offset += offset;
                    if (md.dictionary_page_offset)
                        *md.dictionary_page_offset += offset;
                    cc.file_offset = 0;
                    write(e->out_.data(), e->out_.size());
                    offset += std::int64_t(e->out_.size());
                    rg.total_byte_size += md.total_uncompressed_size;
                    total_compressed += md.total_compressed_size;
                    cc.meta_data = std::move(md);
                    rg.columns.push_back(std::move(cc));
                    // Frees the chunk's bytes as soon as they are handed over, while the rest of
                    // the wave is still being written.
                    e.reset();
                }
                rg.total_compressed_size = total_compressed;
                meta.row_groups.push_back(std::move(rg));
            }
        } catch (...) {
            // A failed write must still wait for the encoding in the background, which uses locals
            // of this function.
            next.wait();
            throw;
        }
        next.wait();
        // The turn is given away only after this wave is fully written and with no encoding under
        // way. The next wave is then encoded here, before the loop goes on.
        if (pause) {
            m_opts.give_turn();
            later = encode_wave(first + wave);
        }
        next_err = later;
    }
}

// Writes the metadata, its length in 4 bytes and the closing magic. Readers start from the end:
// the last 8 bytes tell them where the metadata begins. To be called once, after the last add().
void FileWriter::finish() {
    using namespace pq;
    // With no frame added, an empty one supplies the opening magic and a root without children, so
    // the output still has the full structure of a file.
    if (!m_started)
        add(DataFrame(), false);
    ThriftCompactWriter w;
    encode_file_metadata(w, m_meta);
    m_write(w.buffer().data(), w.buffer().size());
    const std::uint32_t footer_len = std::uint32_t(w.buffer().size());
    m_write(reinterpret_cast<const char *>(&footer_len), 4);
    m_write("PAR1", 4);
}

void write_parquet_to(const DataFrame &df, const std::function<void(const char *, std::size_t)> &write,
                      const QString &pre, ParquetWriteOptions opts) {
    FileWriter w(write, pre, opts);
    w.add(df, true);
    w.finish();
}
} // namespace

struct ParquetPartsWriter::Impl {
    // The writer is given the member write, not the parameter w, which has been moved from by
    // then. Since write is declared before writer, it is built first and destroyed last, as the
    // writer's reference needs.
    Impl(std::function<void(const char *, std::size_t)> w, ParquetWriteOptions opts)
        : write(std::move(w)), writer(write, QStringLiteral("Cannot write the data as Parquet: "), opts) {}
    std::function<void(const char *, std::size_t)> write;
    FileWriter writer;
};

ParquetPartsWriter::ParquetPartsWriter(std::function<void(const char *, std::size_t)> write, ParquetWriteOptions opts)
    : m_impl(std::make_unique<Impl>(std::move(write), opts)) {}

ParquetPartsWriter::~ParquetPartsWriter() = default;

// Parts are added without their index; only the functions that write a whole frame at once store
// it.
void ParquetPartsWriter::add(const DataFrame &part) { m_impl->writer.add(part, false); }

void ParquetPartsWriter::finish() { m_impl->writer.finish(); }

void write_parquet(const DataFrame &df, const QString &path, ParquetWriteOptions opts) {
    const QString pre = QStringLiteral("Cannot write Parquet file \"%1\": ").arg(path);
    AtomicFile f(path);
    f.set_stop(opts.stop);
    f.open();
    write_parquet_to(df, [&](const char *p, std::size_t n) { f.write(p, n); }, pre, opts);
    // Reached only after the footer was written; an exception from encoding or writing skips it.
    f.commit();
}

void write_parquet_stream(const DataFrame &df, const std::function<void(const char *, std::size_t)> &write,
                          ParquetWriteOptions opts) {
    write_parquet_to(df, write, QStringLiteral("Cannot encode the data frame as Parquet: "), opts);
}

// Tells which texts add() will alter when it converts the frame to UTF-8, so that a caller can
// report the loss. The frame itself is not changed.
QStringList parquet_export_warnings(const DataFrame &df) {
    return texts_not_utf8_warnings(df, QStringLiteral("Parquet's texts are UTF-8"));
}

QByteArray write_parquet_bytes(const DataFrame &df, ParquetWriteOptions opts) {
    QByteArray out;
    write_parquet_to(df, [&](const char *p, std::size_t n) { out.append(p, qsizetype(n)); },
                     QStringLiteral("Cannot encode the data frame as Parquet: "), opts);
    return out;
}

} // namespace velmoracore
