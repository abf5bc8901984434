#pragma once

// numpy's array data from the engine's reused column-sized blocks, for the calls of user code
// whose results come back as columns: a result array takes pages a run before released
// instead of fresh ones the kernel must zero.

#include "core/data/data_frame.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace velmoracore {

// With the interpreter lock held, on the thread that runs the code: numpy arrays made while
// the scope lives take their data from the reused blocks (arrays free their data the same way
// whenever they go). Does nothing where numpy's API is not there.
class NumpyReusedBlocks {
public:
    // Once, with the lock, when the runtime starts (numpy imported): reaches numpy's API.
    static void set_up();

    NumpyReusedBlocks();
    ~NumpyReusedBlocks();
    NumpyReusedBlocks(const NumpyReusedBlocks &) = delete;
    NumpyReusedBlocks &operator=(const NumpyReusedBlocks &) = delete;

private:
    void *m_previous = nullptr; // the handler before (a PyObject)
    bool m_set = false;
};

// With the interpreter lock held: the column-sized block under data (bytes long) made while a
// NumpyReusedBlocks lived, handed over to the caller; numpy's later free of it then does
// nothing. Only for an array no code can reach any more (the caller checks): it must never be
// read or written through numpy again. Empty when the data is not such a block.
std::optional<Buffer<std::uint8_t>> take_numpy_block(const void *data, std::size_t bytes);

} // namespace velmoracore
