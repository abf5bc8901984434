#pragma once

#include "app/main_frame/config_file_read_thread.h"
#include "app/runtime_snapshot/main_win_iface.h"

#include <QAbstractNativeEventFilter>
#include <QFont>
#include <QIcon>
#include <QList>
#include <QMainWindow>
#include <QRect>
#include <QSizePolicy>
#include <QStringList>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

class QAction;
class QCloseEvent;
class QEvent;
class QHBoxLayout;
class QKeyEvent;
class QMenu;
class QMenuBar;
class QResizeEvent;
class QStackedWidget;
class QTabWidget;
class QToolBar;

namespace velmoracore {
class CoreConf;
class Logger;
}

namespace velmora {

class AppConf;
class AppState;
class CloudAppManager;
class GetAvailableContainerImageVersionsThread;
class IconManager;
class TabManager;
class ThemeService;
class ThreadCoordinator;
class ThreadManager;
class VMRStatusBar;
class WelcomeHolderWidget;

// The application's one top-level window. It starts on the welcome page with its toolbar,
// menu bar, status bar and tab strip built and hidden; the start button leads to the tab
// view and the staged start-up tasks. Its commands go to the tab manager and the signal
// registry; the tabs drive its actions through the registry.
//
// Handlers throw; the connections that run them (actions, timers, shortcuts, the event
// filter) pass what they throw to the uncaught-error handling of the UI thread.
class MainWin : public QMainWindow, public MainWinIface {
    Q_OBJECT
public:
    // bootstrap: the start-up object, kept for the life of the process as the theme service.
    // qt_open_file_requests: the open-file list the application gathers; the window keeps
    // this very list (not a copy). A null list is refused with a TypeError.
    MainWin(ThemeService *bootstrap, bool is_dark_mode, QStringList *qt_open_file_requests);
    ~MainWin() override;

    // Class-level references.
    static AppState &runtime_snapshot();
    static velmoracore::CoreConf &core_conf();
    static AppConf &preferences_store();
    static IconManager &icons();
    static velmoracore::Logger &logger();
    static ThreadCoordinator &_thread_coordinator();

    // The delays of the welcome entry and the staged start-up, in ms. Tests shorten them
    // before building a window.
    struct Timings {
        int first_entry_check = 1000;
        int entry_recheck = 500;
        int async_stage = 500;
        int sync_stage = 1000;
        int version_check = 5000;
        int tutorial_question = 10000;
        // How often the tutorial offer looks again while a menu or a dialog is open, or the
        // user typed or clicked within the last tutorial_quiet.
        int tutorial_recheck = 500;
        int tutorial_quiet = 3000;
    };
    static Timings &timings();

    // The modal file dialogs, replaceable in tests. Open: parent, caption, start folder and
    // filter, returning the chosen paths. Save of the log: the filter, returning the chosen
    // paths (empty when cancelled).
    using OpenFilesDialog = std::function<QStringList(QWidget *, const QString &, const QString &, const QString &)>;
    using SaveLogDialog = std::function<QStringList(const QString &)>;
    static OpenFilesDialog &open_files_dialog();
    static SaveLogDialog &save_log_dialog();

    ThemeService *const bootstrap;
    QStringList *const qt_open_file_requests;
    bool is_dark_mode = false;
    std::unique_ptr<ThreadManager> thread_manager;
    // The window's own toolbar entries, in toolbar order (ten after construction).
    QList<QAction *> _toolbar_action_list;
    // The Cloud Worker manager, once the start-up tasks have made it.
    CloudAppManager *fleet_control = nullptr;
    std::unique_ptr<TabManager> pane_hub;
    int _enable_entry_count = 0;
    // The command line as the start-up opening reads it; unset: the process's own.
    std::optional<QStringList> command_line_override;

    // Widgets (_create_widgets).
    QSizePolicy main_size_policy;
    VMRStatusBar *statusbar = nullptr;
    QFont statusbar_font;
    QToolBar *toolbar = nullptr;
    QMenuBar *menubar = nullptr;
    QStackedWidget *central_stacked_widget = nullptr;
    QWidget *central_widget = nullptr;
    QHBoxLayout *central_widget_h_layout = nullptr;
    QTabWidget *tab_holder = nullptr;
    WelcomeHolderWidget *welcome_holder_widget = nullptr;

    // Menus and actions (_create_actions_menus).
    QMenu *menu_file = nullptr;
    QMenu *menu_placeholder_for_tabs = nullptr;
    QMenu *menu_help = nullptr;
    QMenu *popup_menu_save = nullptr;
    QMenu *popup_menu_tab_widget = nullptr;
    QAction *action_open_menu = nullptr;
    QAction *action_open = nullptr;
    QAction *action_copy_menu = nullptr;
    QAction *action_paste_menu = nullptr;
    QAction *action_save_menu = nullptr;
    QAction *action_save = nullptr;
    QAction *action_save_as_menu = nullptr;
    QAction *action_save_as = nullptr;
    QAction *action_export_data_menu = nullptr;
    QAction *action_export_data = nullptr;
    QAction *action_apply_steps_menu = nullptr;
    QAction *action_apply_steps = nullptr;
    QAction *action_save_toolbar_popup = nullptr;
    QAction *action_rename_menu = nullptr;
    QAction *action_close_menu = nullptr;
    QAction *action_close = nullptr;
    QAction *action_explore2_menu = nullptr;
    QAction *action_explore2 = nullptr;
    QAction *action_app_log_menu = nullptr;
    QAction *action_placeholder_for_tabs = nullptr;
    QAction *action_settings_menu = nullptr;
    QAction *action_settings = nullptr;
    QAction *action_cloud_menu = nullptr;
    QAction *action_cloud = nullptr;
    QAction *action_help_menu = nullptr;
    QAction *action_tutorial_menu = nullptr;
    QAction *action_about_menu = nullptr;
    QAction *toolbar_separator_file = nullptr;
    QAction *toolbar_separator_cloud = nullptr;
    QAction *toolbar_separator_tabs = nullptr;

    // Welcome page and start-up.
    void _enable_entry();
    void create_fleet_control();
    void start_up_tasks();
    void _delayed_start_tasks_async_non_blocking();
    void _delayed_start_tasks_sync_blocking();
    void _check_for_newer_node_versions_async();
    void check_vmr_available_container_image_thread_finished(
        GetAvailableContainerImageVersionsThread *check_vmr_available_container_image_thread);
    void _ask_to_show_tutorial_startup_blocking();
    // Opens the maker's web site in the default browser.
    static void _on_welcome_title();
    void _on_welcome();

    // Commands.
    void _on_open();
    void _on_copy();
    void _on_paste();
    void _on_save();
    void _on_save_as();
    void _on_export_data();
    void _on_apply_steps();
    void _on_rename();
    void _on_close();
    void _on_explore2();
    void _on_cloud();
    void _on_app_log();
    void _on_settings();
    void _on_help();
    void _on_tutorial();
    void _on_about();
    void _dev_open();

    // Opening files. Paths open in the order given, after those given before: a file with
    // the application's extension is read off the UI thread first, and the paths after it
    // wait for it. A failure reaches the uncaught-error handling (from_open_command: as
    // IOError "Couldn't open file" with the cause nested) and drops the rest of its paths.
    void _open_files(const QStringList &paths, bool from_open_command);
    // True while opened paths wait for a read or a question.
    bool _opening_files() const { return m_open_waiting || !m_open_queue.isEmpty(); }
    // Whether the file is configuration rather than a worksheet (a zip archive) or data. For
    // configuration the user is asked, and on Yes the text goes to the settings dialog. done
    // runs on the UI thread once that is over (at once for a name without the extension;
    // never when the window goes first), with the failure if any: IOError "Could not read
    // <path>: <why>", a file over ConfigFileReadThread::MAX_CONFIG_BYTES included.
    using AutoConfigDone = std::function<void(bool handled, std::exception_ptr error)>;
    void _handle_auto_config(const QString &file_path, AutoConfigDone done);
    void _open_initial_files_startup_blocking();
    void _open_initial_file(const QString &file_path);
    bool _has_initial_files_requested() const;
    // Tests put their own read of configuration files here; empty: ConfigFileReadThread::read_file.
    ConfigFileReadThread::Read config_file_read;

    // Tab-driven actions and the tab strip.
    void _on_main_frame_toggle_toolbar_action_visibility(bool is_visible = true);
    void _on_main_frame_toggle_actions(const QStringList &actions_to_hide);
    void _on_tab_middle_click(int tab_holder_index);
    void _on_tab_right_click(int tab_holder_index);
    bool eventFilter(QObject *event_object, QEvent *event) override;

    void _dark_light_theme_changed();

    // Stops what the run left behind: each step guarded and logged, the background tasks
    // always stopped last. Called by the launcher after the event loop has ended.
    void run_shutdown_cleanup_tasks();
    // The memory tracer's top entries on standard output; a SystemError "Memory trace not
    // enabled" while AppDef::TRACE_MEMORY is off.
    static void print_top_memory_trace();

    // The default place of a window on a screen: the default size capped at 90 % of the
    // screen's width and 80 % of its height, centred across, a third of the free height above.
    static QRect _default_geometry(const QRect &screen_geometry, int default_width, int default_height);
    // The log as the viewer shows it: whole, or its last `limit` characters under a header.
    static QString _app_log_text_to_show(const QString &log_text, qint64 limit, const QString &log_path);
    // The address of the maker's web site, without a trailing slash.
    static QString website_url();

    // MainWinIface
    QMainWindow *get_main_window() override { return this; }
    QToolBar *get_toolbar() override { return toolbar; }
    QMenuBar *get_menubar() override { return menubar; }
    StatusBarIface *get_statusbar() override;
    QTabWidget *get_tab_holder() override { return tab_holder; }
    bool get_is_dark_mode() const override { return is_dark_mode; }
    TabManagerIface *get_pane_hub() override;

public Q_SLOTS:
    // Leaves the welcome page for the tab view; the same steps on every call. The
    // uncaught-error hook calls it (by name) before each error box.
    void turn_welcome_screen_off();
    // The start button.
    void _on_welcome_explore();

    // The window system destroyed the window without asking it to close (an outside tool):
    // the application ends as a close ends it, and keeps working in a new window, its boxes
    // over it, when the user keeps unsaved work or an open box. made_anew: Qt had already put
    // a new window in the destroyed one's place.
    void on_window_destroyed_outside(bool made_anew = false);
    // Another window of ours destroyed from outside (a dialog, a message box): it comes back
    // and is closed as a window manager's close closes it, so that a modal one's loop ends
    // and the main window answers again; a box that refuses a close stays up.
    static void on_dialog_destroyed_outside(QWidget *window);

Q_SIGNALS:
    // The close was accepted: the application ends (the start ends its loop here).
    void close_accepted();

protected:
    // Asks about unsaved work and the open boxes (each modal window of ours); a close
    // accepted while boxes are open ends them and the application's event loops.
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *q_resize_event) override;
    void changeEvent(QEvent *e) override;
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;

private:
    // Watches the X server's word that the window was destroyed (xcb only; null elsewhere).
    static std::unique_ptr<QAbstractNativeEventFilter> _watch_outside_destroy(MainWin *win);
    std::unique_ptr<QAbstractNativeEventFilter> m_outside_destroy_watch;
    // True while the close asks about unsaved work: a destroy then must not ask again.
    bool m_close_question_up = false;
    void _create_widgets();
    void _create_actions_menus();
    std::pair<QAction *, QAction *> _create_action_duo(const QString &name, const QString &title, const QIcon &icon,
                                                       void (MainWin::*on_action)(),
                                                       const std::optional<QString> &tooltip = std::nullopt,
                                                       const std::optional<QString> &shortcut = std::nullopt);
    void _add_toolbar_action(QAction *action);
    void _register_signals_shortcuts();
    void _connect_events();
    void _cosmetics();
    QStringList _command_line() const;
    // The files waiting to open, and the batch (one call of _open_files) each came with.
    struct OpenRequest {
        QString path;
        quint64 batch = 0;
        bool from_open_command = false;
    };
    QList<OpenRequest> m_open_queue;
    bool m_open_waiting = false;
    quint64 m_open_batch = 0;
    void _open_next();
    void _open_failed(const OpenRequest &request, std::exception_ptr error);
    bool _initial_file_wanted(const QString &file_path) const;
    void _ask_auto_config(const QString &file_path, const AutoConfigDone &done);
    // Starts the read; on_read runs on the UI thread from a zero-delay timer, after the
    // completion handler has returned, with the result or the failure.
    using OnConfigRead = std::function<void(const ConfigFileReadThread::Result &result, std::exception_ptr error)>;
    void _read_config_file(const QString &file_path, ConfigFileReadThread::Part part, OnConfigRead on_read);
    void _main_win_default_size();
    // Runs a handler from a signal, timer or event; what it throws goes to the uncaught-error
    // handling. False when it threw.
    static bool _run_guarded(const std::function<void()> &handler);
    void _run_guarded(void (MainWin::*handler)());
    void _single_shot(int msec, void (MainWin::*handler)());
    // Opens a page of the maker's web site (path from the site's root) in the default browser.
    static void _open_web_page(const QString &path);
};

} // namespace velmora
