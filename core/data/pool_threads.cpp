#include "core/data/pool_threads.h"

#include "core/base/thread_stops.h"

#include <QFile>

#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>

#include <dlfcn.h>
#include <malloc.h>
#include <elf.h>
#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace velmoracore {

namespace {

// What the process's address space holds now (VmSize).
std::int64_t address_space_used()
{
    QFile f(QStringLiteral("/proc/self/statm"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    return f.readAll().split(' ').value(0).toLongLong() * std::int64_t(::sysconf(_SC_PAGE_SIZE));
}

// The threads the address space has room for: each takes its stack and, once it allocates,
// an allocator arena's reservation (64 MB); half of the room stays for the data.
int threads_with_room(int wanted)
{
    rlimit lim{};
    if (::getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY)
        return wanted;
    constexpr std::int64_t PER_THREAD = std::int64_t(72) << 20;
    const std::int64_t room = std::int64_t(lim.rlim_cur) - address_space_used();
    return int(std::clamp<std::int64_t>(room / 2 / PER_THREAD, 1, wanted));
}

// TBB makes its pool threads itself, through pthread_create, and cannot take a refusal: a
// refused start throws from inside its scheduler, which then waits forever for the call that
// threw (the next loop hangs), ends the process (a pool thread was making it), or never wakes a
// pool thread again. So TBB's calls to pthread_create are pointed here: each is given a thread
// made beforehand, where a refusal is caught, and only once none is left does the system make
// one. A refusal then gives TBB a stand-in that never runs, so the pool goes on with the threads
// it has.
using CreateFn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

struct Parked {
    pthread_t handle{};
    void *(*start)(void *) = nullptr;
    void *arg = nullptr;
    bool end = false;
};

// Never destroyed: parked threads wait on it while the program's statics go.
struct Reserve {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Parked *> parked;
    CreateFn create = nullptr; // what "pthread_create" is to the program (a test's shim included)
    pthread_t stand_in{};      // a thread that waits for the process's end, or none
    bool has_stand_in = false;
    std::atomic<int> refused{0};
};

Reserve &reserve()
{
    static Reserve *r = new Reserve;
    return *r;
}

void *parked_main(void *p)
{
    auto *self = static_cast<Parked *>(p);
    Reserve &r = reserve();
    void *(*start)(void *) = nullptr;
    void *arg = nullptr;
    {
        std::unique_lock lock(r.m);
        r.cv.wait(lock, [&] { return self->start || self->end; });
        start = self->start;
        arg = self->arg;
    }
    if (!start)
        return nullptr; // joined by the one that ended it
    delete self;
    return start(arg);
}

void *stand_in_main(void *)
{
    for (;;)
        ::pause();
}

int pool_thread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg)
{
    Reserve &r = reserve();
    {
        std::lock_guard lock(r.m);
        if (!r.parked.empty()) {
            Parked *p = r.parked.back();
            r.parked.pop_back();
            p->start = start;
            p->arg = arg;
            *thread = p->handle;
            r.cv.notify_all();
            return 0;
        }
    }
    const int rc = r.create(thread, attr, start, arg);
    if (rc == 0 || !r.has_stand_in)
        return rc;
    // TBB counts the stand-in as a pool thread that is busy; it runs without it.
    if (r.refused++ == 0) {
        const QByteArray why = thread_start_failure("the engine's pool", std::system_error(rc, std::generic_category())).toLocal8Bit();
        std::fprintf(stderr, "velmora: the engine's pool goes on with the threads it has: %s\n", why.constData());
        std::fflush(stderr);
        // TBB's own end, run with the statics, then calls a pure virtual function now and
        // then (5 closes in 40): the program's end ends it at once instead.
        add_thread_stop("the engine's pool", [](ThreadClock::time_point) { return false; });
    }
    *thread = r.stand_in;
    return 0;
}

// Points TBB's calls to pthread_create at pool_thread_create: its relocations for the name
// in the loaded library. False when the library or the entry is not found.
bool take_tbb_thread_starts()
{
#if defined(__x86_64__)
    struct Found {
        std::vector<ElfW(Addr) *> slots;
        ElfW(Addr) relro = 0, relro_end = 0;
    } found;
    ::dl_iterate_phdr(
        [](dl_phdr_info *info, std::size_t, void *data) -> int {
            auto &f = *static_cast<Found *>(data);
            if (!info->dlpi_name || !std::strstr(info->dlpi_name, "/libtbb.so"))
                return 0;
            const ElfW(Addr) base = info->dlpi_addr;
            const ElfW(Dyn) *dyn = nullptr;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr) &ph = info->dlpi_phdr[i];
                if (ph.p_type == PT_DYNAMIC)
                    dyn = reinterpret_cast<const ElfW(Dyn) *>(base + ph.p_vaddr);
                else if (ph.p_type == PT_GNU_RELRO) {
                    f.relro = base + ph.p_vaddr;
                    f.relro_end = f.relro + ph.p_memsz;
                }
            }
            if (!dyn)
                return 0;
            // The loader has made these addresses absolute in place on this architecture; an
            // offset below the base is still one to add.
            const auto at = [base](ElfW(Addr) a) { return a < base ? a + base : a; };
            const ElfW(Sym) *symtab = nullptr;
            const char *strtab = nullptr;
            const ElfW(Rela) *jmprel = nullptr, *rela = nullptr;
            std::size_t jmprel_size = 0, rela_size = 0;
            for (const ElfW(Dyn) *d = dyn; d->d_tag != DT_NULL; ++d) {
                switch (d->d_tag) {
                case DT_SYMTAB: symtab = reinterpret_cast<const ElfW(Sym) *>(at(d->d_un.d_ptr)); break;
                case DT_STRTAB: strtab = reinterpret_cast<const char *>(at(d->d_un.d_ptr)); break;
                case DT_JMPREL: jmprel = reinterpret_cast<const ElfW(Rela) *>(at(d->d_un.d_ptr)); break;
                case DT_PLTRELSZ: jmprel_size = d->d_un.d_val; break;
                case DT_RELA: rela = reinterpret_cast<const ElfW(Rela) *>(at(d->d_un.d_ptr)); break;
                case DT_RELASZ: rela_size = d->d_un.d_val; break;
                default: break;
                }
            }
            if (!symtab || !strtab)
                return 0;
            const auto scan = [&](const ElfW(Rela) *table, std::size_t size) {
                for (std::size_t k = 0; table && k < size / sizeof(ElfW(Rela)); ++k) {
                    const auto type = ELF64_R_TYPE(table[k].r_info);
                    if (type != R_X86_64_JUMP_SLOT && type != R_X86_64_GLOB_DAT)
                        continue;
                    if (std::strcmp(strtab + symtab[ELF64_R_SYM(table[k].r_info)].st_name, "pthread_create") == 0)
                        f.slots.push_back(reinterpret_cast<ElfW(Addr) *>(base + table[k].r_offset));
                }
            };
            scan(jmprel, jmprel_size);
            scan(rela, rela_size);
            return 1;
        },
        &found);
    if (found.slots.empty())
        return false;
    const long page = ::sysconf(_SC_PAGE_SIZE);
    for (ElfW(Addr) *slot : found.slots) {
        const auto a = reinterpret_cast<ElfW(Addr)>(slot);
        void *start = reinterpret_cast<void *>(a & ~ElfW(Addr)(page - 1));
        const bool read_only = a >= found.relro && a < found.relro_end;
        if (read_only && ::mprotect(start, std::size_t(page), PROT_READ | PROT_WRITE) != 0)
            return false;
        __atomic_store_n(slot, reinterpret_cast<ElfW(Addr)>(&pool_thread_create), __ATOMIC_RELEASE);
        if (read_only)
            ::mprotect(start, std::size_t(page), PROT_READ);
    }
    return true;
#else
    return false;
#endif
}

// Ends parked threads past the first `keep`, and waits for them.
void end_parked_past(std::size_t keep)
{
    Reserve &r = reserve();
    std::vector<Parked *> ending;
    {
        std::lock_guard lock(r.m);
        while (r.parked.size() > keep) {
            ending.push_back(r.parked.back());
            r.parked.pop_back();
            ending.back()->end = true;
        }
        r.cv.notify_all();
    }
    for (Parked *p : ending) {
        ::pthread_join(p->handle, nullptr);
        delete p;
    }
}

// How many more threads this process can make now, up to wanted: a process limit
// (RLIMIT_NPROC counts every thread of the user) or a control group may allow fewer than the
// cores. Made here, where a refusal is caught, they wait parked for the pool to take them, with
// the stack the pool gives its threads.
int threads_that_start(int wanted)
{
    Reserve &r = reserve();
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    if (const std::size_t stack = tbb::global_control::active_value(tbb::global_control::thread_stack_size); stack > 0)
        ::pthread_attr_setstacksize(&attr, stack);
    int made = 0;
    for (; made < wanted; ++made) {
        auto *p = new Parked;
        const int rc = r.create(&p->handle, &attr, &parked_main, p);
        if (rc != 0) {
            delete p;
            // The pool goes on with fewer threads; the refusal is told all the same.
            const QByteArray why = thread_start_failure("the engine's pool", std::system_error(rc, std::generic_category())).toLocal8Bit();
            std::fprintf(stderr, "velmora: the engine's pool takes at most %d of %d threads: %s\n", made, wanted, why.constData());
            std::fflush(stderr);
            break;
        }
        std::lock_guard lock(r.m);
        r.parked.push_back(p);
    }
    ::pthread_attr_destroy(&attr);
    return made;
}

// Threads kept free for the program's own (tasks, requests, the secret store) when the system
// allows fewer threads than the pool would take.
constexpr int KEPT_FOR_OTHERS = 8;

} // namespace

void bound_malloc_arenas()
{
    static std::once_flag once;
    std::call_once(once, [] {
        rlimit lim{};
        if (::getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY || std::getenv("MALLOC_ARENA_MAX"))
            return;
        // Each arena reserves 64 MB of the address space however little it holds. The limit
        // asks for a bound only where the arenas malloc would make (eight a core at most)
        // would reserve more than a third of it; the bound is then what a third holds, two at
        // the least. A bound tighter than the engine's threads makes them wait on each
        // other's arenas: a sort took a third longer under 3 GB with six.
        const std::int64_t limit = std::int64_t(std::min<rlim_t>(lim.rlim_cur, rlim_t(INT64_MAX)));
        const std::int64_t fit = limit / 3 / (std::int64_t(64) << 20);
        const std::int64_t made = 8 * std::int64_t(std::max(1u, std::thread::hardware_concurrency()));
        if (fit >= made)
            return;
        ::mallopt(M_ARENA_MAX, int(std::max<std::int64_t>(fit, 2)));
    });
}

void start_pool_threads()
{
    bound_malloc_arenas();
    static std::once_flag once;
    std::call_once(once, [] {
        Reserve &r = reserve();
        r.create = reinterpret_cast<CreateFn>(::dlsym(RTLD_DEFAULT, "pthread_create"));
        if (!r.create)
            r.create = &::pthread_create;
        const bool taken = take_tbb_thread_starts();
        int n = tbb::info::default_concurrency();
        // The pool is bounded to the threads that can start now, leaving some to the rest of
        // the program; it never grows past that. One more is the stand-in.
        const int startable = threads_that_start(n + KEPT_FOR_OTHERS);
        if (taken) {
            std::lock_guard lock(r.m);
            if (!r.parked.empty()) {
                Parked *p = r.parked.front();
                r.parked.erase(r.parked.begin());
                p->start = &stand_in_main;
                r.stand_in = p->handle;
                r.cv.notify_all();
            } else {
                // No thread could be made: this one, which TBB never joins while the process
                // runs, stands in.
                r.stand_in = ::pthread_self();
            }
            r.has_stand_in = true;
        }
        const int room = std::min(threads_with_room(n), std::max(1, startable - KEPT_FOR_OTHERS));
        if (room < n) {
            // Held for the process's life, never destroyed: the pool never grows past what the
            // cap holds. A cap that went with the statics let TBB make threads for the raised
            // bound while the program ended, and a refused one aborted its close.
            alignas(tbb::global_control) static unsigned char bound[sizeof(tbb::global_control)];
            new (bound) tbb::global_control(tbb::global_control::max_allowed_parallelism, std::size_t(room));
            n = room;
        }
        // The pool's own stay parked for it (none where TBB makes its threads itself).
        end_parked_past(taken ? std::size_t(n - 1) : 0);
        // One task a thread, each waiting (a bounded time) until all have begun, so that the
        // pool has to bring every thread up to run them; a stand-in never begins. Run on this
        // thread even alone: its arena then holds TBB's scheduler, and so the threads it has,
        // for the process's life.
        std::atomic<int> arrived{0};
        try {
            tbb::parallel_for(0, n, [&](int) {
                ++arrived;
                for (int i = 0; i < 10000 && arrived.load() + r.refused.load() < n; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }, tbb::simple_partitioner());
        } catch (const std::exception &e) {
            // Where TBB makes its threads itself: threads it cannot make now it tries again when
            // work needs them; the refusal is told all the same (TBB's form: "pthread_create has
            // failed: <why>").
            const QString text = QString::fromLocal8Bit(e.what());
            const QString why = text.contains(QLatin1String(": ")) ? text.section(QLatin1String(": "), 1) : text;
            std::fprintf(stderr, "velmora: the engine's pool starts with fewer threads: A thread (the engine's pool) could not start: %s\n",
                         why.toLocal8Bit().constData());
            std::fflush(stderr);
        }
    });
}

} // namespace velmoracore
