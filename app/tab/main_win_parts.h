#pragma once

class QAction;
class QMainWindow;
class QMenu;
class QMenuBar;
class QStatusBar;
class QTabWidget;
class QToolBar;

namespace velmora {

class AppState;
class SignalRegistry;
class VMRStatusBar;

// The main window's parts as tabs and the tab manager reach them: read from the application
// state on every call, never cached. All are null until the main window has registered itself,
// except the application state and its signal registry.
struct MainWinParts {
    static AppState &app_state();
    static SignalRegistry &signals();
    static QMainWindow *main_frame();
    static QToolBar *toolbar();
    static QMenuBar *menubar();
    static VMRStatusBar *statusbar();
    static QTabWidget *tab_holder();
    // The hidden places before which the current tab's toolbar buttons and menus go.
    static QAction *action_placeholder_for_tabs();
    static QMenu *menu_placeholder_for_tabs();
};

} // namespace velmora
