#pragma once

#include "app/event_hub/signal_registry.h"
#include "core/base/records_fwd.h"

#include <QList>
#include <QMainWindow>
#include <QMenuBar>
#include <QPointer>
#include <QString>
#include <QTabWidget>
#include <QToolBar>

#include <memory>

namespace velmoracore {
class TCPTunnelManager;
}

namespace velmora {

class MainWinIface;
class StatusBarIface;

// The running application's shared state. Fields are public and written directly by their
// writers, all on the UI thread; task bodies read only tcp_tunnel_manager and signals, which
// are set before the first task starts.
class AppState {
public:
    AppState();
    ~AppState();
    AppState(const AppState &) = delete;
    AppState &operator=(const AppState &) = delete;

    // Binds the main window's parts. Called once by the MainWin constructor, after it made
    // its toolbar, status bar, menu bar and tab strip and before its TabManager. A second
    // call replaces the parts and keeps the tunnel manager (it may hold open tunnels).
    void set_main_win(MainWinIface *main_win);

    // The worksheet managers of the open worksheet tabs, in tab order. Throws an
    // InternalError while no main window (or no tab manager) is bound.
    QList<velmoracore::WorksheetManager *> get_active_wsm_list();
    // The same, each manager keeping its tab alive while held (TabManagerIface).
    QList<std::shared_ptr<velmoracore::WorksheetManager>> get_active_wsm_shared_list();

    // Null until bound. The widgets are owned by the main window.
    QPointer<QMainWindow> main_frame;
    QPointer<QToolBar> toolbar;
    QPointer<QMenuBar> menubar;
    StatusBarIface *statusbar = nullptr;
    QPointer<QTabWidget> tab_holder;
    bool is_dark_mode = false;
    std::shared_ptr<velmoracore::TCPTunnelManager> tcp_tunnel_manager;
    bool shift_pressed = false;
    bool ctl_pressed = false;
    QString last_used_folder;
    // Never replaced; lives until the process ends.
    SignalRegistry *const signals;

    // The bound main window as the interface it was bound through; null until bound.
    MainWinIface *main_win = nullptr;
};

// The one process-wide application state, made on first use (on the UI thread).
AppState &runtime_snapshot_glbl();

} // namespace velmora
