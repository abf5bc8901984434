#pragma once

#include "app/common_visuals/font_helper.h"
#include "app/common_visuals/save_mode.h"
#include "app/common_visuals/vmr_status_bar.h"
#include "app/tab/tab_action.h"

#include <QIcon>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <any>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QAction;
class QMainWindow;
class QMenuBar;
class QStatusBar;
class QToolBar;
class QWidget;

namespace velmoracore {
class Logger;
class CoreConf;
} // namespace velmoracore

namespace velmora {

class AppConf;
class AppState;
class IconManager;
class MsgBox;
class Notifier;
class SignalRegistry;
class ThreadManager;
class WidgetAnimator;

// A tab's life-cycle state; the numbers are fixed.
enum class TabState { UNKNOWN = 0, LOADING = 1, READY = 2, PROCESSING = 3, ERROR = 4, DELETED = 5 };

// What kind a tab is; the tab manager tells kinds apart by it.
enum class TabKind {
    OTHER,
    DELETED,
    WORKSHEET,
    EXPLORER,
    CLOUD,
    CODE,
    GRAPH,
    PROFILE,
    WEB_PAGE,
    HELP,
    TUTORIAL,
    EXT_SVC,
    FILE_TRANSFER,
};

// The open description handed to Tab::open; each kind defines the keys it reads.
using OpenDict = std::map<QString, std::any>;

class Tab;
using TabPtr = std::shared_ptr<Tab>;

template <typename T, typename... Args>
std::shared_ptr<T> make_tab(Args &&...args);

// The base of every tab kind shown in the main window's bottom tab strip. It is no Qt object:
// it holds one (context()) for its connections, so they end with the tab. A kind is made only
// through make_tab, which runs the construction sequence after the kind's constructor, so the
// kind's own _create_widgets, _create_actions and insert_actions are the ones that run.
class Tab : public std::enable_shared_from_this<Tab> {
public:
    virtual ~Tab();
    Tab(const Tab &) = delete;
    Tab &operator=(const Tab &) = delete;

    // Process-wide services, shared by all tabs.
    static velmoracore::Logger &logger();
    static Notifier &notifier();
    static IconManager &icons();
    static AppState &runtime_snapshot();

    // The main window's parts, read afresh on every call; null before it registered itself.
    QMainWindow *main_frame() const;
    QToolBar *toolbar() const;
    QMenuBar *menubar() const;
    VMRStatusBar *statusbar() const;
    SignalRegistry &signals() const;

    virtual TabKind kind() const = 0;

    // Called once by the tab manager right after construction; true lets it show the tab.
    virtual bool open(const std::optional<OpenDict> &open_dict = std::nullopt) = 0;
    virtual void save(SaveMode::Value save_mode);
    virtual void copy();
    virtual void paste();
    // Main-window commands offered for the strip entry ("save", "save_as", "rename") and the
    // tab's own actions for that menu; either may be absent.
    virtual std::pair<std::optional<QStringList>, std::optional<QList<QAction *>>> get_tab_name_right_click_actions();
    // The tab's release when it is closed for good (`delete` is a C++ keyword).
    virtual void delete_();
    virtual void lost_focus();
    virtual void gained_focus();

    TabState state() const;
    // Throws TimeoutError when the state lock is not had within 3 seconds.
    void set_state(TabState state);
    virtual bool ready() const;
    virtual void set_ready(bool ready);
    std::optional<bool> has_focus() const { return m_has_focus; }
    void set_has_focus(bool has_focus) { m_has_focus = has_focus; }
    virtual QString tab_name() const;
    // Stores the name cleaned for a tab; the strip is not touched.
    virtual void set_tab_name(const QString &tab_name);
    // A null icon means none.
    virtual QIcon icon() const;
    virtual bool has_changes();

    // Renames: the strip shows the name as given, tab_name() holds its cleaned form.
    void update_tab_name(const QString &tab_name);
    void _update_tab_text(const QString &new_text);

    virtual void on_reset_toolbar_actions();
    void change_actions_visibility(bool is_visible);
    static void _change_action_visibility(TabAction *tab_action, bool is_visible);
    // A command that depends on what the tab shows keeps its toolbar place, usable or greyed (a
    // command that came and went would move the ones after it under the pointer); its menu
    // entry shows only where it is offered.
    static void _offer_action(TabAction *tab_action, bool offered);
    static void change_font_size(QWidget *widget, const FontChange &change = {});
    virtual void remove_actions();
    // Declares one action; only _create_actions calls it. Throws TypeError for a missing name and
    // AssertionError when the handler rule refuses the declaration.
    TabAction *create_action(const TabActionArgs &decl);
    void change_action_icon(const QString &name, const QIcon &icon);
    void show_toolbar_sub_menu(const QString &parent_name);
    void _setup_actions();
    virtual void insert_actions();
    void set_main_frame_toolbar_action_visibility(bool is_visible);
    virtual QStringList get_main_frame_actions_to_hide();
    TabAction *_find_action(const QString &name) const;
    void set_actions_enabled(bool is_enabled, const std::optional<QStringList> &ignore_action_names = std::nullopt);
    void set_action_enabled(const QString &action_name, bool is_enabled = true);
    // Opens a local file: as a worksheet when the application reads its kind, otherwise with the
    // desktop's default application. A program or script is never handed over: its folder is.
    void open_local_file(const QString &file_path, bool ask_to_open = true);
    void highlight_widget(QWidget *widget, int highlight_for_msec = 3000);

    // The Qt object that owns this tab's connections.
    QObject *context() const { return m_context.get(); }
    // True once make_tab has run the construction sequence.
    bool is_constructed() const { return m_constructed; }

    const int tab_id;
    std::vector<std::unique_ptr<TabAction>> tab_action_list;
    QString tool_tip;
    bool is_hidden_tab = true;
    // The tab that was shown when this one was added and shown over it (-1: none).
    int shown_over_tab_id = -1;
    std::unique_ptr<WidgetAnimator> widget_animator;
    velmoracore::CoreConf &core_conf;
    AppConf &preferences_store;
    std::unique_ptr<ThreadManager> thread_manager;

    QPointer<QWidget> tab_widget;
    QPointer<QAction> back_toolbar_action;
    std::unique_ptr<MsgBox> alerts;

protected:
    Tab(int tab_id, const QString &tab_name, const QString &tool_tip = QString(), TabState state = TabState::READY);

    // The kind's widgets, built inside (or in place of) tab_widget.
    virtual void _create_widgets() = 0;
    // The kind's actions, declared with create_action in placing order.
    virtual void _create_actions() = 0;

    QString _tab_name;

private:
    template <typename T, typename... Args>
    friend std::shared_ptr<T> make_tab(Args &&...args);

    void _construct();
    void _create_widgets_impl();
    void _add_action_to_parent_main_menu(const QString &parent_name, TabAction *tab_action);
    void _add_action_to_parent_popup(const QString &location, const QString &parent_name, TabAction *tab_action);

    TabState m_state;
    QMutex m_state_lock;
    std::optional<bool> m_has_focus;
    std::unique_ptr<QObject> m_context;
    bool m_constructed = false;
};

// The one factory of the tab family: constructs the kind, then runs the page widget step, the
// kind's _create_widgets and _create_actions, the action set-up and insert_actions. A failing
// step destroys the half-made tab and passes the error on.
template <typename T, typename... Args>
std::shared_ptr<T> make_tab(Args &&...args)
{
    static_assert(std::is_base_of_v<Tab, T>, "make_tab makes tabs");
    std::shared_ptr<T> tab(new T(std::forward<Args>(args)...));
    static_cast<Tab *>(tab.get())->_construct();
    return tab;
}

// The placeholder left in the tab manager's list where a tab was closed.
class DeletedTab : public Tab {
public:
    TabKind kind() const override { return TabKind::DELETED; }
    bool open(const std::optional<OpenDict> &open_dict = std::nullopt) override;

protected:
    template <typename T, typename... Args>
    friend std::shared_ptr<T> make_tab(Args &&...args);
    DeletedTab(int tab_id, const QString &tab_name);

    void _create_widgets() override {}
    void _create_actions() override {}
};

} // namespace velmora
