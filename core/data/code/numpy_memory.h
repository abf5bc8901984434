#pragma once

// numpy's array data from the engine's reused column-sized blocks, for the calls of user code
// whose results come back as columns: a result array takes pages a run before released
// instead of fresh ones the kernel must zero.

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

} // namespace velmoracore
