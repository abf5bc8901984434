#pragma once

// Page compression codecs of Parquet: Snappy, gzip and Zstandard.

#include "core/data/io/parquet_meta.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace velmoracore::pq {

// A page whose data runs past the size its header declares.
class PageExpandsError : public std::runtime_error {
public:
    PageExpandsError() : std::runtime_error("the page expands beyond its declared size") {}
};

// Decompresses into out, which must receive exactly expected_size bytes; throws
// std::runtime_error naming what went wrong (damaged data, size mismatch, unsupported codec).
// between, when given, is called between pieces of a gzip or Zstandard page's output (a megabyte
// each) and of a Snappy page's input (half a megabyte each): a look at a read's stop, what it
// throws ends the decompression. Without it a page decompresses in one call.
void decompress(Codec codec, const std::uint8_t *data, std::size_t size, std::uint8_t *out,
                std::size_t expected_size, const std::function<void()> &between = {});

// Throws when expected_size cannot be what the compressed data holds (checked before the
// output is allocated, so a damaged size field cannot trigger a huge allocation).
void check_uncompressed_size(Codec codec, const std::uint8_t *data, std::size_t size, std::size_t expected_size);

// Decompresses a gzip or Zstandard page a block at a time, so that a page can be checked
// without allocating what it declares. Throws PageExpandsError past expected_size and
// std::runtime_error on damaged data.
class PageStream {
public:
    PageStream(Codec codec, const std::uint8_t *data, std::size_t size, std::size_t expected_size);
    ~PageStream();
    PageStream(const PageStream &) = delete;
    PageStream &operator=(const PageStream &) = delete;

    // Copies n bytes to dst (null: skips them); false when the page ends first.
    bool read(std::uint8_t *dst, std::size_t n);
    // True when nothing is left after what was read.
    bool at_end();
    std::size_t consumed() const { return consumed_; }

    static bool supports(Codec codec) { return codec == Codec::GZIP || codec == Codec::ZSTD; }

private:
    bool fill();

    struct State;
    std::unique_ptr<State> s_;
    std::size_t consumed_ = 0;
};

// Compresses data with the codec (UNCOMPRESSED copies).
std::string compress(Codec codec, const char *data, std::size_t size);

const char *codec_name(Codec codec);

} // namespace velmoracore::pq
