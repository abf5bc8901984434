#include "launcher/launcher_main.h"

#include "launcher/velmora_application.h"

#include "app/bootstrap/app_starter.h"
#include "app/bootstrap/uncaught_exc_hook.h"
#include "app/main_frame/main_win.h"

#include "appdefs/app_def.h"
#include "core/base/thread_stops.h"
#include "core/base/vmr_error.h"
#include "core/data/pool_threads.h"

#include <cstdio>

#include <unistd.h>

namespace velmora {

int run_velmora(int &argc, char **argv)
{
    // The embedded browser refuses to run as root with its sandbox on; users are not root.
    if (geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    if (qEnvironmentVariableIsEmpty("QTWEBENGINE_CHROMIUM_FLAGS"))
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-background-networking --disable-component-update");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);

    VelmoraApplication app(argc, argv);
    qt_exception_hook();
    AppStarter::create_folders_and_save_supporting_files();
    // The engine's threads are made while memory is there, not mid-read.
    velmoracore::start_pool_threads();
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
    return velmoracore::end_threads(exit_code);
}

} // namespace velmora
