#include "core/data/code/numpy_memory.h"

#include "core/data/data_frame.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL velmora_numpy_memory_api
#include <numpy/arrayobject.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace velmoracore {

namespace {

// Every block starts with its own size and where it came from: what numpy passes back on free
// is never trusted to pick the pool or the size class.
struct alignas(64) Head {
    std::size_t bytes; // the whole block, head included
    bool reused;       // from large_buffer_allocate
};
constexpr std::size_t HEAD = sizeof(Head);

Head *head_of(void *p) { return reinterpret_cast<Head *>(static_cast<char *>(p) - HEAD); }

void *block_malloc(void *, std::size_t size)
{
    if (size > std::size_t(-1) - HEAD)
        return nullptr;
    const std::size_t bytes = size + HEAD;
    void *p = nullptr;
    bool reused = false;
    if (bytes >= LARGE_BUFFER_BYTES) {
        try {
            p = large_buffer_allocate(bytes);
            reused = true;
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
    } else {
        p = std::malloc(bytes);
        if (!p)
            return nullptr;
    }
    auto *h = static_cast<Head *>(p);
    h->bytes = bytes;
    h->reused = reused;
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
    auto *h = static_cast<Head *>(p);
    h->bytes = bytes;
    h->reused = false;
    return static_cast<char *>(p) + HEAD;
}

void block_free(void *, void *ptr, std::size_t)
{
    if (!ptr)
        return;
    Head *h = head_of(ptr);
    if (h->reused)
        large_buffer_release(h, h->bytes);
    else
        std::free(h);
}

void *block_realloc(void *ctx, void *ptr, std::size_t new_size)
{
    if (!ptr)
        return block_malloc(ctx, new_size);
    Head *h = head_of(ptr);
    if (!h->reused && new_size + HEAD < LARGE_BUFFER_BYTES && new_size <= std::size_t(-1) - HEAD) {
        void *p = std::realloc(h, new_size + HEAD);
        if (!p)
            return nullptr;
        static_cast<Head *>(p)->bytes = new_size + HEAD;
        return static_cast<char *>(p) + HEAD;
    }
    void *q = block_malloc(ctx, new_size);
    if (!q)
        return nullptr;
    std::memcpy(q, ptr, std::min(new_size, h->bytes - HEAD));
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
