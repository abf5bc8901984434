/*
 * Compresses and decompresses the pages of Parquet columns with Snappy, zlib and Zstandard. A page
 * is decompressed either in one go into a buffer of the expected size, with an optional callback
 * run between stretches of work, or through a stream that keeps one small window of output at a
 * time. A separate check compares the expected size with the compressed bytes without needing an
 * output buffer. In these paths output beyond the expected size is reported as PageExpandsError
 * where it can be told from damage, and other failures as std::runtime_error with a reason.
 */
#include "core/data/io/parquet_codec.h"

#include <snappy-c.h>
#include <snappy-sinksource.h>
#include <snappy.h>
#include <zlib.h>
// The block-at-a-time decompression (ZSTD_decompressContinue) writes straight into the page's
// buffer; ZSTD_decompressStream copies through a window of its own.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <exception>

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>

namespace velmoracore::pq {

// The switch has no default, so a compiler can point out an enumerator added without a name. A
// value outside the enumerators gives "unknown", which keeps the error messages built from it
// printable.
const char *codec_name(Codec codec) {
    switch (codec) {
    case Codec::UNCOMPRESSED: return "UNCOMPRESSED";
    case Codec::SNAPPY: return "SNAPPY";
    case Codec::GZIP: return "GZIP";
    case Codec::LZO: return "LZO";
    case Codec::BROTLI: return "BROTLI";
    case Codec::LZ4: return "LZ4";
    case Codec::ZSTD: return "ZSTD";
    case Codec::LZ4_RAW: return "LZ4_RAW";
    }
    return "unknown";
}

namespace {

// Output of a gzip page between calls of a decompression's between.
constexpr std::size_t GZIP_PIECE = std::size_t(1) << 20;

// Inflates into out, which must have room for expected bytes, and succeeds only when exactly that
// many come out. An empty between makes the whole output one piece, so the callback is then not
// reached; otherwise what it throws passes through here.
void gunzip(const std::uint8_t *data, std::size_t size, std::uint8_t *out, std::size_t expected,
            const std::function<void()> &between) {
    // zlib counts its input and output in 32-bit unsigned integers, so larger sizes would be cut
    // by the casts below.
    if (size > UINT_MAX || expected > UINT_MAX)
        throw std::runtime_error("gzip page too large");
    z_stream zs{};
    // 32 + MAX_WBITS accepts both gzip and zlib headers; some writers use the latter.
    if (inflateInit2(&zs, 32 + MAX_WBITS) != Z_OK)
        throw std::runtime_error("cannot start gzip decompression");
    // Frees zlib's state on each way out, including an exception from between.
    struct End {
        z_stream &zs;
        ~End() { inflateEnd(&zs); }
    } end{zs};
    zs.next_in = const_cast<Bytef *>(data);
    zs.avail_in = uInt(size);
    zs.next_out = out;
    // The output a piece at a time, straight into out, when between looks at something.
    const std::size_t piece = between ? GZIP_PIECE : expected;
    // given is the output offered to zlib so far. With 2.5 MiB expected and a callback it goes 1,
    // 2, 2.5 MiB, and between runs twice.
    std::size_t given = std::min(piece, expected);
    zs.avail_out = uInt(given);
    int rc = Z_OK;
    std::size_t produced = 0;
    for (;;) {
        // With Z_FINISH a full output piece comes back as Z_BUF_ERROR, which is no damage: the
        // call can be repeated once there is more room.
        rc = inflate(&zs, Z_FINISH);
        produced = std::size_t(zs.next_out - out);
        // Concatenated gzip members: start over on the next one.
        if (rc == Z_STREAM_END && zs.avail_in > 0 && produced < expected) {
            // The reset keeps the input and output positions, so the next member's output follows
            // directly behind this one's.
            if (inflateReset(&zs) != Z_OK)
                break;
            continue;
        }
        // A piece filled before the page's end: the next one.
        if (zs.avail_out == 0 && given < expected && (rc == Z_OK || rc == Z_BUF_ERROR)) {
            between();
            const std::size_t more = std::min(piece, expected - given);
            zs.avail_out = uInt(more);
            given += more;
            continue;
        }
        break;
    }
    // Besides a proper end of stream, one case passes: the output is full and the input used up,
    // though zlib did not report the end.
    if (rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && produced == expected && zs.avail_in == 0)) {
        if (produced == expected && (rc == Z_OK || rc == Z_BUF_ERROR))
            throw PageExpandsError(); // output full, input left
        throw std::runtime_error("damaged gzip data");
    }
    if (produced != expected)
        throw std::runtime_error("gzip data has the wrong size");
}

// Output of a Zstandard page between calls of between: its blocks hold at most 128 KB each.
constexpr std::size_t ZSTD_PIECE = std::size_t(1) << 20;

// Decompresses block by block into out, calling between after about each MiB of output. between
// must not be empty; decompress takes another path when it is.
void unzstd(const std::uint8_t *data, std::size_t size, std::uint8_t *out, std::size_t expected,
            const std::function<void()> &between) {
    struct Ctx {
        ZSTD_DCtx *d = ZSTD_createDCtx();
        ~Ctx() { ZSTD_freeDCtx(d); }
    } ctx;
    if (!ctx.d)
        throw std::bad_alloc();
    auto fail = [](std::size_t rc) {
        if (ZSTD_getErrorCode(rc) == ZSTD_error_dstSize_tooSmall)
            throw PageExpandsError();
        throw std::runtime_error(std::string("damaged Zstandard data: ") + ZSTD_getErrorName(rc));
    };
    std::size_t in = 0, produced = 0, since = 0;
    while (in < size) { // one frame after another, as ZSTD_decompress reads them
        if (const std::size_t rc = ZSTD_decompressBegin(ctx.d); ZSTD_isError(rc))
            fail(rc);
        // The library says how many bytes it wants next (a header, a block) and must get exactly
        // that many; 0 means that the frame is finished.
        for (std::size_t need; (need = ZSTD_nextSrcSizeToDecompress(ctx.d)) != 0;) {
            if (need > size - in)
                throw std::runtime_error("damaged Zstandard data: it ends early");
            // Each block goes right behind the one before, since later blocks refer back to
            // earlier output of their frame. The room left is passed too, so a page that expands
            // too far gives an error and does not write past out.
            const std::size_t n = ZSTD_decompressContinue(ctx.d, out + produced, expected - produced, data + in, need);
            if (ZSTD_isError(n))
                fail(n);
            in += need;
            produced += n;
            since += n;
            // Eight full blocks of 128 KB reach the limit. Nothing is asked after the last byte,
            // when there is no work left to stop.
            if (since >= ZSTD_PIECE && produced < expected) {
                since = 0;
                between();
            }
        }
    }
    if (produced != expected)
        throw std::runtime_error("Zstandard data has the wrong size");
}

// Snappy's input handed to its decompressor a piece at a time, between called after each piece
// (the raw format has no frames to stop between, but the decompressor asks for its input as it
// goes). What between throws is kept and the input ends there: it is thrown again once the
// decompressor has returned, never through its frames.
class PiecedSource : public snappy::Source {
public:
    // Neither the data nor between is copied, so both must outlive the source.
    PiecedSource(const char *data, std::size_t size, const std::function<void()> &between)
        : m_data(data), m_size(size), m_between(between) {}
    std::size_t Available() const override { return m_size - m_at; }
    const char *Peek(std::size_t *len) override {
        *len = m_thrown ? 0 : std::min(PIECE, m_size - m_at);
        return m_data + m_at;
    }
    // Counts what the decompressor has used. The callback runs once 512 KiB have gone by and input
    // is left, and not again after it has thrown.
    void Skip(std::size_t n) override {
        m_at += n;
        m_since += n;
        if (m_since >= PIECE && m_at < m_size && !m_thrown) {
            m_since = 0;
            try {
                m_between();
            } catch (...) {
                m_thrown = std::current_exception();
            }
        }
    }
    void rethrow() const {
        if (m_thrown)
            std::rethrow_exception(m_thrown);
    }

private:
    // Compressed input between looks: some megabytes of output.
    static constexpr std::size_t PIECE = std::size_t(1) << 19;
    const char *m_data;
    std::size_t m_size, m_at = 0, m_since = 0;
    const std::function<void()> &m_between;
    std::exception_ptr m_thrown;
};

} // namespace

// Throws when expected_size cannot fit the compressed bytes, before anything is decompressed. How
// much is proven depends on the codec: Snappy's stream is scanned whole, while gzip and Zstandard
// are held to a declared size or a largest plausible ratio.
void check_uncompressed_size(Codec codec, const std::uint8_t *data, std::size_t size, std::size_t expected_size) {
    constexpr std::size_t MAX_PAGE = std::size_t(1) << 31;
    if (expected_size > MAX_PAGE)
        throw std::runtime_error("page too large");
    switch (codec) {
    case Codec::UNCOMPRESSED:
        if (size != expected_size)
            throw std::runtime_error("page sizes disagree");
        return;
    case Codec::SNAPPY: {
        std::size_t len = 0;
        if (snappy_uncompressed_length(reinterpret_cast<const char *>(data), size, &len) != SNAPPY_OK)
            throw std::runtime_error("damaged Snappy data");
        if (len > expected_size)
            throw PageExpandsError();
        if (len != expected_size)
            throw std::runtime_error("Snappy data has the wrong size");
        // A linear scan that allocates nothing; a stream that lies about its length fails here.
        if (snappy_validate_compressed_buffer(reinterpret_cast<const char *>(data), size) != SNAPPY_OK)
            throw std::runtime_error("damaged Snappy data");
        return;
    }
    // For 10 compressed bytes the limit is 10 * 1100 + 1024 = 12024. The added 1024 leaves room
    // for very short streams.
    case Codec::GZIP:
        // Deflate cannot expand beyond about 1032:1.
        if (expected_size > size * 1100 + 1024)
            throw std::runtime_error("gzip page size is implausible");
        return;
    case Codec::ZSTD: {
        // This is the size declared by the first frame alone. More frames may follow, so a smaller
        // size than expected passes here and the total is compared when the page is decompressed.
        // Without a declared size the ratio decides: 10 bytes may stand for at most 328704.
        const unsigned long long n = ZSTD_getFrameContentSize(data, size);
        if (n == ZSTD_CONTENTSIZE_ERROR)
            throw std::runtime_error("damaged Zstandard data");
        if (n != ZSTD_CONTENTSIZE_UNKNOWN) {
            if (n > expected_size)
                throw PageExpandsError();
        } else if (expected_size > size * 32768 + 1024) {
            throw std::runtime_error("Zstandard page size is implausible");
        }
        return;
    }
    default:
        break;
    }
    throw std::runtime_error(std::string("compression ") + codec_name(codec) + " is not supported");
}

// out must have room for expected_size bytes. The sizes are checked again here, so the result does
// not depend on check_uncompressed_size having run. With between set, Snappy and Zstandard go
// through their piecewise forms; an uncompressed page is copied without asking it.
void decompress(Codec codec, const std::uint8_t *data, std::size_t size, std::uint8_t *out,
                std::size_t expected_size, const std::function<void()> &between) {
    switch (codec) {
    case Codec::UNCOMPRESSED:
        if (size != expected_size)
            throw std::runtime_error("page sizes disagree");
        // An empty page may come with null pointers, which memcpy does not allow even for 0 bytes.
        if (size)
            std::memcpy(out, data, size);
        return;
    case Codec::SNAPPY: {
        std::size_t len = 0;
        if (snappy_uncompressed_length(reinterpret_cast<const char *>(data), size, &len) != SNAPPY_OK)
            throw std::runtime_error("damaged Snappy data");
        if (len > expected_size)
            throw PageExpandsError();
        if (len != expected_size)
            throw std::runtime_error("Snappy data has the wrong size");
        if (between) {
            PiecedSource source(reinterpret_cast<const char *>(data), size, between);
            // This call takes no output size: it writes up to the length in the stream's own
            // header, which is why that length had to equal expected_size first.
            const bool ok = snappy::RawUncompress(&source, reinterpret_cast<char *>(out));
            // Must come before the test of ok: an exception from between cuts the input short,
            // which also makes ok false and would be reported as damaged data.
            source.rethrow();
            if (!ok)
                throw std::runtime_error("damaged Snappy data");
            return;
        }
        std::size_t out_len = expected_size;
        if (snappy_uncompress(reinterpret_cast<const char *>(data), size, reinterpret_cast<char *>(out), &out_len) !=
                SNAPPY_OK ||
            out_len != expected_size)
            throw std::runtime_error("damaged Snappy data");
        return;
    }
    case Codec::GZIP:
        gunzip(data, size, out, expected_size, between);
        return;
    case Codec::ZSTD: {
        if (between) {
            unzstd(data, size, out, expected_size, between);
            return;
        }
        const std::size_t n = ZSTD_decompress(out, expected_size, data, size);
        if (ZSTD_isError(n) && ZSTD_getErrorCode(n) == ZSTD_error_dstSize_tooSmall)
            throw PageExpandsError();
        if (ZSTD_isError(n))
            throw std::runtime_error(std::string("damaged Zstandard data: ") + ZSTD_getErrorName(n));
        if (n != expected_size)
            throw std::runtime_error("Zstandard data has the wrong size");
        return;
    }
    default:
        break;
    }
    throw std::runtime_error(std::string("compression ") + codec_name(codec) + " is not supported");
}

// What the stream keeps between reads. The compressed data is only pointed to and must outlive the
// stream. Bytes pos to len of window are decompressed but not yet read; produced counts all output
// so far, read or not.
struct PageStream::State {
    Codec codec;
    const std::uint8_t *data;
    std::size_t size;
    std::size_t expected;
    std::size_t produced = 0; // bytes decompressed so far
    bool ended = false;       // the compressed stream is finished
    z_stream zs{};
    // Tells the destructor whether zs was set up and needs inflateEnd.
    bool zs_on = false;
    ZSTD_DStream *ds = nullptr;
    ZSTD_inBuffer in{};
    std::unique_ptr<std::uint8_t[]> window;
    std::size_t pos = 0, len = 0; // unread bytes of window
};

namespace {
constexpr std::size_t WINDOW = std::size_t(1) << 16;
}

// Sets up the decoder without decompressing anything yet. Each throw comes before a decoder exists
// or because it could not be made: the destructor does not run for a constructor that throws, so a
// throw added after that point would have to free it.
PageStream::PageStream(Codec codec, const std::uint8_t *data, std::size_t size, std::size_t expected_size)
    : s_(std::make_unique<State>()) {
    s_->codec = codec;
    s_->data = data;
    s_->size = size;
    s_->expected = expected_size;
    s_->window.reset(new std::uint8_t[WINDOW]);
    if (codec == Codec::GZIP) {
        if (size > UINT_MAX)
            throw std::runtime_error("gzip page too large");
        if (inflateInit2(&s_->zs, 32 + MAX_WBITS) != Z_OK)
            throw std::runtime_error("cannot start gzip decompression");
        s_->zs_on = true;
        s_->zs.next_in = const_cast<Bytef *>(data);
        s_->zs.avail_in = uInt(size);
    } else if (codec == Codec::ZSTD) {
        s_->ds = ZSTD_createDStream();
        if (!s_->ds)
            throw std::bad_alloc();
        s_->in = ZSTD_inBuffer{data, size, 0};
    } else {
        throw std::runtime_error(std::string("compression ") + codec_name(codec) + " cannot be streamed");
    }
}

PageStream::~PageStream() {
    if (s_->zs_on)
        inflateEnd(&s_->zs);
    if (s_->ds)
        ZSTD_freeDStream(s_->ds);
}

// Replaces the window with the next output and returns false once the stream has ended. Call it
// only when the window is read up, as unread bytes would be lost. A stream that ends short of the
// expected size is told by false, not by an exception.
bool PageStream::fill() {
    State &s = *s_;
    s.pos = s.len = 0;
    // One decoder call may give no output, for example when it only took in a header or reached
    // the end of a gzip member, so it is repeated until there are bytes or the end.
    while (s.len == 0 && !s.ended) {
        if (s.codec == Codec::GZIP) {
            s.zs.next_out = s.window.get();
            s.zs.avail_out = uInt(WINDOW);
            const int rc = inflate(&s.zs, Z_NO_FLUSH);
            s.len = WINDOW - s.zs.avail_out;
            if (rc == Z_STREAM_END) {
                // Concatenated gzip members: start over on the next one.
                if (s.zs.avail_in > 0) {
                    if (inflateReset(&s.zs) != Z_OK)
                        throw std::runtime_error("damaged gzip data");
                } else {
                    s.ended = true;
                }
            } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && s.len > 0)) {
                throw std::runtime_error("damaged gzip data");
            } else if (s.len == 0 && s.zs.avail_in == 0) {
                throw std::runtime_error("gzip data ends early");
            }
        } else {
            ZSTD_outBuffer out{s.window.get(), WINDOW, 0};
            const std::size_t rc = ZSTD_decompressStream(s.ds, &out, &s.in);
            if (ZSTD_isError(rc))
                throw std::runtime_error(std::string("damaged Zstandard data: ") + ZSTD_getErrorName(rc));
            s.len = out.pos;
            // rc 0 means that a frame is complete and its output handed over. With input left, the
            // next call starts on the following frame.
            if (rc == 0 && s.in.pos == s.in.size)
                s.ended = true;
            else if (s.len == 0 && s.in.pos == s.in.size)
                throw std::runtime_error("Zstandard data ends early");
        }
        // Keeps produced from passing expected, so the subtraction cannot wrap. With 100000
        // expected, a first window of 65536 leaves 34464, and a second of 40000 throws.
        if (s.len > s.expected - s.produced)
            throw PageExpandsError();
        s.produced += s.len;
    }
    return s.len > 0;
}

// Takes the next n bytes, across windows if needed: with 100 unread and n of 300, it copies 100,
// refills and copies 200. A null dst skips the bytes. On false the stream ended early, and the
// bytes taken until then stay counted in consumed_.
bool PageStream::read(std::uint8_t *dst, std::size_t n) {
    State &s = *s_;
    while (n > 0) {
        if (s.pos == s.len && !fill())
            return false;
        const std::size_t k = std::min(n, s.len - s.pos);
        if (dst) {
            std::memcpy(dst, s.window.get() + s.pos, k);
            dst += k;
        }
        s.pos += k;
        n -= k;
        consumed_ += k;
    }
    return true;
}

// May have to decompress the next window to find out, and so can throw as fill does. The bytes it
// finds stay unread for the next read.
bool PageStream::at_end() {
    State &s = *s_;
    return s.pos == s.len && !fill();
}

// The codecs that compress first size out for the worst case, write into it, and then cut it to
// the length really produced.
std::string compress(Codec codec, const char *data, std::size_t size) {
    std::string out;
    switch (codec) {
    case Codec::UNCOMPRESSED:
        out.assign(data, size);
        return out;
    case Codec::SNAPPY: {
        // len goes in as the room available and comes back as the bytes written.
        std::size_t len = snappy_max_compressed_length(size);
        out.resize(len);
        if (snappy_compress(data, size, out.data(), &len) != SNAPPY_OK)
            throw std::runtime_error("Snappy compression failed");
        out.resize(len);
        return out;
    }
    case Codec::ZSTD: {
        std::size_t len = ZSTD_compressBound(size);
        out.resize(len);
        len = ZSTD_compress(out.data(), len, data, size, 1);
        if (ZSTD_isError(len))
            throw std::runtime_error(std::string("Zstandard compression failed: ") + ZSTD_getErrorName(len));
        out.resize(len);
        return out;
    }
    case Codec::GZIP: {
        if (size > UINT_MAX)
            throw std::runtime_error("page too large for gzip");
        z_stream zs{};
        // Adding 16 to the window bits asks zlib for a gzip header and trailer instead of its own
        // format.
        if (deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("gzip compression failed");
        out.resize(deflateBound(&zs, uLong(size)) + 32);
        zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
        zs.avail_in = uInt(size);
        zs.next_out = reinterpret_cast<Bytef *>(out.data());
        zs.avail_out = uInt(out.size());
        // The whole input goes in with one call, so anything but Z_STREAM_END means that the page
        // was not finished.
        const int rc = deflate(&zs, Z_FINISH);
        const std::size_t produced = out.size() - zs.avail_out;
        // Freed before rc is looked at, so the failing path releases the state too.
        deflateEnd(&zs);
        if (rc != Z_STREAM_END)
            throw std::runtime_error("gzip compression failed");
        out.resize(produced);
        return out;
    }
    default:
        break;
    }
    throw std::runtime_error(std::string("compression ") + codec_name(codec) + " is not supported");
}

} // namespace velmoracore::pq
