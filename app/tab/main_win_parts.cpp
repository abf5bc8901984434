#include "app/tab/main_win_parts.h"

#include "app/common_visuals/vmr_status_bar.h"
#include "app/runtime_snapshot/app_state.h"
#include "app/runtime_snapshot/status_bar_iface.h"

#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>
#include <QTabWidget>
#include <QToolBar>

namespace velmora {

AppState &MainWinParts::app_state() { return runtime_snapshot_glbl(); }
SignalRegistry &MainWinParts::signals() { return *runtime_snapshot_glbl().signals; }
QMainWindow *MainWinParts::main_frame() { return runtime_snapshot_glbl().main_frame.data(); }
QToolBar *MainWinParts::toolbar() { return runtime_snapshot_glbl().toolbar.data(); }
QMenuBar *MainWinParts::menubar() { return runtime_snapshot_glbl().menubar.data(); }
QTabWidget *MainWinParts::tab_holder() { return runtime_snapshot_glbl().tab_holder.data(); }

VMRStatusBar *MainWinParts::statusbar()
{
    // Through the project's bar, so that messages take its timing and floating label.
    return dynamic_cast<VMRStatusBar *>(runtime_snapshot_glbl().statusbar);
}

// The main window names its placeholders; they stand in its bars, so reading them there by
// name keeps the application state free of them.
QAction *MainWinParts::action_placeholder_for_tabs()
{
    QToolBar *bar = toolbar();
    if (!bar)
        return nullptr;
    for (QAction *a : bar->actions()) {
        if (a->objectName() == QLatin1String("action_placeholder_for_tabs"))
            return a;
    }
    return nullptr;
}

QMenu *MainWinParts::menu_placeholder_for_tabs()
{
    QMenuBar *bar = menubar();
    if (!bar)
        return nullptr;
    for (QAction *a : bar->actions()) {
        if (a->menu() && a->menu()->objectName() == QLatin1String("menu_placeholder_for_tabs"))
            return a->menu();
    }
    return nullptr;
}

} // namespace velmora
