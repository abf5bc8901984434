#include "core/data/code/numpy_memory.h"

#include "core/data/data_frame.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL velmora_numpy_memory_api
#include <numpy/arrayobject.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>

namespace velmoracore {

namespace {

// Column-sized blocks are the engine's own buffers, looked up by address, so that one can
// become a column's values as it is. Smaller blocks start with their own size: what numpy
// passes back on free is never trusted to pick the pool or the size.
struct Blocks {
    std::mutex lock;
    std::unordered_map<const void *, Buffer<std::uint8_t>> large;
    std::unordered_set<const void *> taken; // handed over: numpy's free leaves them alone
};
Blocks &blocks()
{
    static Blocks *b = new Blocks; // never destroyed: arrays may be freed at exit
    return *b;
}

struct alignas(64) Head {
    std::size_t bytes; // the whole block, head included
};
constexpr std::size_t HEAD = sizeof(Head);

Head *head_of(void *p) { return reinterpret_cast<Head *>(static_cast<char *>(p) - HEAD); }

void *block_malloc(void *, std::size_t size)
{
    if (size >= LARGE_BUFFER_BYTES) {
        try {
            Buffer<std::uint8_t> b;
            b.resize(size);
            void *p = b.data();
            Blocks &all = blocks();
            const std::lock_guard<std::mutex> g(all.lock);
            all.large.emplace(p, std::move(b));
            return p;
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
    }
    const std::size_t bytes = size + HEAD;
    void *p = std::malloc(bytes);
    if (!p)
        return nullptr;
    static_cast<Head *>(p)->bytes = bytes;
    return static_cast<char *>(p) + HEAD;
}

void *block_calloc(void *, std::size_t nelem, std::size_t elsize)
{
    // Zeroed memory: the system's (fresh pages are zero already).
    if (elsize && nelem > (std::size_t(-1) - HEAD) / elsize)
        return nullptr;
    const std::size_t bytes = nelem * elsize + HEAD;
    void *p = std::calloc(1, bytes);
    if (!p)
        return nullptr;
    static_cast<Head *>(p)->bytes = bytes;
    return static_cast<char *>(p) + HEAD;
}

// A column-sized block of this handler: its size; else 0.
std::size_t large_size(void *ptr)
{
    Blocks &all = blocks();
    const std::lock_guard<std::mutex> g(all.lock);
    const auto it = all.large.find(ptr);
    return it == all.large.end() ? 0 : it->second.size();
}

void block_free(void *, void *ptr, std::size_t)
{
    if (!ptr)
        return;
    Buffer<std::uint8_t> gone; // released once the lock is let go
    {
        Blocks &all = blocks();
        const std::lock_guard<std::mutex> g(all.lock);
        if (all.taken.erase(ptr))
            return;
        const auto it = all.large.find(ptr);
        if (it != all.large.end()) {
            gone = std::move(it->second);
            all.large.erase(it);
            return;
        }
    }
    std::free(head_of(ptr));
}

void *block_realloc(void *ctx, void *ptr, std::size_t new_size)
{
    if (!ptr)
        return block_malloc(ctx, new_size);
    const std::size_t large = large_size(ptr);
    const std::size_t old_size = large ? large : head_of(ptr)->bytes - HEAD;
    if (!large && new_size < LARGE_BUFFER_BYTES && new_size <= std::size_t(-1) - HEAD) {
        void *p = std::realloc(head_of(ptr), new_size + HEAD);
        if (!p)
            return nullptr;
        static_cast<Head *>(p)->bytes = new_size + HEAD;
        return static_cast<char *>(p) + HEAD;
    }
    void *q = block_malloc(ctx, new_size);
    if (!q)
        return nullptr;
    std::memcpy(q, ptr, std::min(new_size, old_size));
    block_free(ctx, ptr, 0);
    return q;
}

PyDataMem_Handler g_handler = {"velmora_reused_blocks", 1, {nullptr, block_malloc, block_calloc, block_realloc, block_free}};

// The handler's capsule, or null where numpy's API cannot be reached. With the lock.
PyObject *handler_capsule()
{
    static PyObject *capsule = [] {
        if (_import_array() < 0) {
            PyErr_Clear();
            return static_cast<PyObject *>(nullptr);
        }
        PyObject *c = PyCapsule_New(&g_handler, "mem_handler", nullptr);
        if (!c)
            PyErr_Clear();
        return c; // never released: arrays keep pointing at it
    }();
    return capsule;
}

} // namespace

std::optional<Buffer<std::uint8_t>> take_numpy_block(const void *data, std::size_t bytes)
{
    Blocks &all = blocks();
    const std::lock_guard<std::mutex> g(all.lock);
    const auto it = all.large.find(data);
    if (it == all.large.end() || it->second.size() != bytes)
        return std::nullopt;
    Buffer<std::uint8_t> b = std::move(it->second);
    all.large.erase(it);
    all.taken.insert(data);
    return b;
}

void NumpyReusedBlocks::set_up()
{
    handler_capsule();
}

NumpyReusedBlocks::NumpyReusedBlocks()
{
    if (PyObject *c = handler_capsule()) {
        PyObject *prev = PyDataMem_SetHandler(c);
        if (prev) {
            m_previous = prev;
            m_set = true;
        } else {
            PyErr_Clear();
        }
    }
}

NumpyReusedBlocks::~NumpyReusedBlocks()
{
    if (!m_set)
        return;
    PyObject *prev = static_cast<PyObject *>(m_previous);
    PyObject *mine = PyDataMem_SetHandler(prev);
    if (mine)
        Py_DECREF(mine);
    else
        PyErr_Clear();
    Py_DECREF(prev);
}

} // namespace velmoracore
