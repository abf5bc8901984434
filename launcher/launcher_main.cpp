#include "launcher/launcher_main.h"

#include "launcher/global_pool.h"
#include "launcher/velmora_application.h"

#include "app/bootstrap/app_starter.h"
#include "app/bootstrap/uncaught_exc_hook.h"
#include "app/main_frame/main_win.h"

#include "appdefs/app_def.h"
#include "core/base/thread_stops.h"
#include "core/base/vmr_error.h"
#include "core/data/pool_threads.h"

#include <QDBusConnection>
#include <QFileInfo>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

namespace velmora {

namespace {

// Qt's D-Bus connection (the menu bar, the desktop's services ask for it) makes a thread of
// its own and waits for it forever when the system makes none (a process limit): the start
// would show no window and never end. It is opened here, first, right after a thread was
// made and given back, so that its own mostly has room; where no thread can be made the start
// is refused with the reason, and so is it when its own alone is refused.
void open_session_bus()
{
    std::atomic<pid_t> made{0};
    try {
        std::thread([&made] { made = ::gettid(); }).join();
    } catch (const std::system_error &e) {
        throw velmoracore::SystemError(velmoracore::thread_start_failure("QDBusConnection", e));
    }
    // The system counts a thread until it is reaped, a moment after the join returns.
    const QString task = QStringLiteral("/proc/self/task/") + QString::number(made.load());
    while (QFileInfo::exists(task))
        std::this_thread::yield();
    refuse_start_when_qt_thread_fails("QDBusConnection");
    (void)QDBusConnection::sessionBus();
    refuse_start_when_qt_thread_fails(nullptr);
}

// Qt's pools lose a job whose thread the system could not make and then wait for it forever
// as the application object ends (the global pool, and those of Qt's own parts that end with
// it, such as the host name lookups'); our own jobs run elsewhere, so a job still counted in
// the global pool past the end of the threads' wait is such a lost one, and so may be one of
// any pool once Qt was refused a thread: the process then ends at once, its own threads
// already ended. The global pool keeps its threads for the jobs Qt posts while the
// application object ends.
int end_global_pool(int exit_code)
{
    const bool done = global_pool_done_within(15000);
    if (done && !qt_thread_failed())
        return exit_code;
    std::fprintf(stderr, done ? "velmora: a thread Qt asked for never started, and its pool would wait for it; it ends at once\n"
                              : "velmora: a job of the global thread pool never started; it ends at once\n");
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(exit_code);
}

// Mesa's software renderer (the shared GL context the embedded browser makes with the
// application object) starts a thread per core and crashes when the system refuses one or its
// memory: under an address-space limit, or a short process limit, the application object
// ended the start with a segmentation fault. There it renders on the calling thread.
void keep_software_gl_on_one_thread()
{
    if (qEnvironmentVariableIsSet("LP_NUM_THREADS"))
        return;
    rlimit space{}, tasks{};
    const bool space_bound = ::getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY;
    const bool tasks_short = ::getrlimit(RLIMIT_NPROC, &tasks) == 0 && tasks.rlim_cur != RLIM_INFINITY && tasks.rlim_cur < 4096;
    if (space_bound || tasks_short)
        qputenv("LP_NUM_THREADS", "0");
}

std::terminate_handler g_terminate_before = nullptr;

// What ends a thread with an uncaught error while the engine's pool makes its threads: a
// thread the system did not make refuses the start; anything else goes on as before.
[[noreturn]] void refuse_start_on_thread_failure()
{
    QString why;
    try {
        if (std::exception_ptr e = std::current_exception())
            std::rethrow_exception(e);
    } catch (const std::system_error &e) {
        if (e.code() == std::errc::resource_unavailable_try_again)
            why = velmoracore::thread_start_failure("the engine's pool", e);
    } catch (const std::bad_alloc &) {
        why = QStringLiteral("there is not enough memory for the engine's pool");
    } catch (const std::runtime_error &e) {
        // TBB's own form: "pthread_create has failed: <strerror>".
        const QString text = QString::fromLocal8Bit(e.what());
        if (text.startsWith(QLatin1String("pthread_create has failed")))
            why = QStringLiteral("A thread (the engine's pool) could not start: ") + text.section(QLatin1String(": "), 1);
    } catch (...) {
    }
    if (!why.isEmpty()) {
        std::fprintf(stderr, "Velmora AI could not start: %s\n", why.toLocal8Bit().constData());
        std::fflush(stderr);
        ::_exit(1);
    }
    if (g_terminate_before)
        g_terminate_before();
    std::abort();
}

} // namespace

int run_velmora(int &argc, char **argv)
{
    velmoracore::bound_malloc_arenas();
    // The embedded browser refuses to run as root with its sandbox on; users are not root.
    if (geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    if (qEnvironmentVariableIsEmpty("QTWEBENGINE_CHROMIUM_FLAGS"))
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-background-networking --disable-component-update");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    keep_software_gl_on_one_thread();

    watch_qt_thread_failures();
    // The X connection's event reader is one of its threads.
    refuse_start_when_qt_thread_fails("QApplication");
    VelmoraApplication app(argc, argv);
    refuse_start_when_qt_thread_fails(nullptr);
    qt_exception_hook();
    try {
        open_session_bus();
        keep_global_pool_threads();
    } catch (...) {
        const QByteArray text = velmoracore::Err::describe(std::current_exception()).toLocal8Bit();
        std::fprintf(stderr, "Velmora AI could not start: %s\n", text.constData());
        std::fflush(stderr);
        return end_global_pool(velmoracore::end_threads(1));
    }
    AppStarter::create_folders_and_save_supporting_files();
    // The engine's threads are made while memory is there, not mid-read. The pool makes some
    // of them from its own threads, where a refused one throws out of the thread: while the
    // start makes them, that is the start refused with its reason, not an abort.
    const std::terminate_handler before = std::set_terminate(refuse_start_on_thread_failure);
    g_terminate_before = before;
    try {
        velmoracore::start_pool_threads();
    } catch (...) {
        // Short of memory the pool's own bookkeeping can fail too: the start ends with its reason.
        std::set_terminate(before);
        const QByteArray text = velmoracore::Err::describe(std::current_exception()).toLocal8Bit();
        std::fprintf(stderr, "Velmora AI could not start: %s\n", text.constData());
        std::fflush(stderr);
        return end_global_pool(velmoracore::end_threads(1));
    }
    std::set_terminate(before);
    AppStarter starter(&app);
    int exit_code = 0;
    try {
        starter.start();
    } catch (...) {
        const QByteArray text = velmoracore::Err::describe(std::current_exception()).toLocal8Bit();
        std::fprintf(stderr, "Velmora AI could not start: %s\n", text.constData());
        std::fflush(stderr);
        exit_code = 1;
    }
    // Also after a failed start, once the window exists: tasks and tunnels must not outlive it.
    if (starter.main_window)
        starter.main_window->run_shutdown_cleanup_tasks();
    if (AppDef::TRACE_MEMORY.load()) {
        try {
            MainWin::print_top_memory_trace();
        } catch (...) {
            const QByteArray text = velmoracore::Err::describe(std::current_exception()).toLocal8Bit();
            std::fprintf(stderr, "%s\n", text.constData());
        }
    }
    // The secret store's thread, pools and watchers end here, while what they use still exists.
    return end_global_pool(velmoracore::end_threads(exit_code));
}

} // namespace velmora
