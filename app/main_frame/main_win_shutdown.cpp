#include "app/main_frame/main_win.h"

#include "app/alerts/desktop_opener.h"
#include "app/alerts/msg_box.h"
#include "app/job_coordination/thread_coordinator.h"
#include "app/pane_hub/tab_manager.h"
#include "app/runtime_snapshot/app_state.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "worksheet/prep_prompts/activity_log_dialog.h"

#include "appdefs/app_def.h"
#include "core/base/atomic_file.h"
#include "core/base/autosave_files.h"
#include "core/base/core_conf.h"
#include "core/base/log_manager.h"
#include "core/base/memory_report.h"
#include "core/base/memory_tracer.h"
#include "core/base/vmr_error.h"
#include "core/cloud/tcp_tunnel_manager.h"
#include "core/os/os_helper.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QFile>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTextBoundaryFinder>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>

namespace velmora {

namespace {

class OutsideDestroyWatch : public QAbstractNativeEventFilter {
public:
    explicit OutsideDestroyWatch(MainWin *win) : m_win(win) {}
    ~OutsideDestroyWatch() override;
    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *result) override;

private:
    // Notes that Qt made the main window anew by itself (a web page's view first needing the
    // window's renderer), after the window it let go of.
    void note_window_change();

    QPointer<MainWin> m_win;
    // The main window's X window as last seen, and the last one acted on as destroyed from outside.
    xcb_window_t m_window = 0;
    xcb_window_t m_acted_on = 0;
    // The window Qt let go of to make the main window anew, no outside destroy of it acted on.
    xcb_window_t m_replaced = 0;
};

// Runs one shutdown step; a failure is logged and the next step still runs.
template <typename F>
void guarded_step(const char *what, F &&step)
{
    try {
        step();
    } catch (...) {
        MainWin::logger().error(QStringLiteral("Shutdown step failed: %1").arg(QString::fromLatin1(what)), true);
    }
}

} // namespace

QString MainWin::_app_log_text_to_show(const QString &log_text, qint64 limit, const QString &log_path)
{
    // Counted in characters, so a surrogate pair is one and the cut never splits it.
    qint64 n = 0;
    qsizetype tail_start = log_text.size();
    for (qsizetype i = log_text.size(); i > 0;) {
        --i;
        if (log_text.at(i).isLowSurrogate() && i > 0 && log_text.at(i - 1).isHighSurrogate())
            --i;
        if (++n <= limit)
            tail_start = i;
    }
    if (n <= limit)
        return log_text;
    // The tail starts where a character as drawn starts, not at a keycap's mark or a flag's half:
    // the breaks near the cut are found in a few characters around it, not in the whole log.
    if (tail_start < log_text.size()) {
        const qsizetype from = std::max<qsizetype>(0, tail_start - 64);
        const QStringView near = QStringView(log_text).mid(from, std::min<qsizetype>(log_text.size(), tail_start + 64) - from);
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, near);
        finder.setPosition(tail_start - from);
        if (!finder.isAtBoundary() && finder.toNextBoundary() != -1)
            tail_start = from + finder.position();
    }
    return QStringLiteral("Truncated top of log, displaying bottom ") + QString::number(limit / 1024) +
           QStringLiteral(" KBytes only.\nYou can view entire log file (") + QString::number(n / 1024) +
           QStringLiteral(" KBytes) located in ") + log_path + QStringLiteral("\n\n... ") +
           log_text.mid(tail_start);
}

void MainWin::_on_app_log()
{
    const QString path = core_conf().log_path();
    QString text;
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw velmoracore::IOError(QStringLiteral("Could not read the application log ") + path +
                                       QStringLiteral(": ") + file.errorString());
        // Our logger writes UTF-8; a damaged byte becomes a replacement character.
        text = QString::fromUtf8(file.readAll());
    }
    const QString shown = _app_log_text_to_show(text, AppDef::APP_LOG_TO_VIEW_MAX_BYTES, core_conf().log_path());
    ActivityLogDialog viewer(this, shown, QStringLiteral("Velmora AI Application Log"), true);
    viewer.exec();
    if (!viewer.save_clicked)
        return;
    logger().debug(QStringLiteral("Save Clicked"));
    const QStringList targets = save_log_dialog()(QStringLiteral("Log File (*.log)"));
    for (const QString &target : targets) {
        velmoracore::write_file_atomically(target, shown.toUtf8());
        // The box tells what is done; the desktop's opener then runs, its failure (which may
        // come later, from the opener's end) told in its own box.
        MsgBox alerts(this);
        alerts.information(QStringLiteral("App logs saved to : ") + target);
        open_document_or_tell(this, target);
    }
}

// Closing and shutdown.

namespace {
void bring_back_lost_windows();

// The main window made anew, by us after an outside destroy or by Qt when a web page's view
// first needs the window's renderer, is mapped over every box that was up (a box that only
// tells as well as a question): the boxes are put over it again, and it paints whole. Such a
// window flushes only part of its picture when a box over it goes (the X server's expose of
// the box's place): the box's picture stayed there until something else painted. Every
// expose of it paints it whole.
class ComebackWatch : public QObject {
public:
    explicit ComebackWatch(QWidget *window) : QObject(window), m_window(window), m_last(window->internalWinId()) {}
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Expose && watched == m_handle) {
            repaint_soon();
            return false;
        }
        if (event->type() != QEvent::WinIdChange || watched != m_window)
            return false;
        const WId id = m_window->internalWinId();
        if (!id)
            return false;
        const bool again = m_last && id != m_last;
        m_last = id;
        if (again) {
            if (QWindow *handle = m_window->windowHandle(); handle && handle != m_handle) {
                m_handle = handle;
                handle->installEventFilter(this);
            }
            QPointer<QWidget> held(m_window);
            QTimer::singleShot(0, this, [held] {
                if (!held || !held->isVisible())
                    return;
                bring_back_lost_windows();
                held->update();
            });
        }
        return false;
    }

private:
    // After the expose's own flush, from the event loop.
    void repaint_soon()
    {
        if (m_repaint_posted)
            return;
        m_repaint_posted = true;
        QTimer::singleShot(0, this, [this] {
            m_repaint_posted = false;
            if (m_window->isVisible())
                m_window->update();
        });
    }

    QWidget *m_window;
    QPointer<QWindow> m_handle;
    WId m_last;
    bool m_repaint_posted = false;
};
} // namespace

std::unique_ptr<QAbstractNativeEventFilter> MainWin::_watch_outside_destroy(MainWin *win)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
    win->installEventFilter(new ComebackWatch(win));
    auto watch = std::make_unique<OutsideDestroyWatch>(win);
    QCoreApplication::instance()->installNativeEventFilter(watch.get());
    return watch;
}

OutsideDestroyWatch::~OutsideDestroyWatch()
{
    if (QCoreApplication *app = QCoreApplication::instance())
        app->removeNativeEventFilter(this);
}

void OutsideDestroyWatch::note_window_change()
{
    const auto now = xcb_window_t(m_win->internalWinId());
    if (now == m_window)
        return;
    if (m_window && m_window != m_acted_on)
        m_replaced = m_window;
    m_window = now;
}

bool OutsideDestroyWatch::nativeEventFilter(const QByteArray &type, void *message, qintptr *)
{
    if (type != "xcb_generic_event_t" || !m_win)
        return false;
    note_window_change();
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    if (event->response_type == 0) {
        // A destroy from outside that came just before Qt made the window anew reaches us only
        // once the window is the new one, too late to be known by it. Qt's own destroy of the
        // old window then finds it gone, which only an outside destroy does.
        const auto *error = static_cast<const xcb_generic_error_t *>(message);
        if (error->error_code == XCB_WINDOW && error->major_code == XCB_DESTROY_WINDOW && m_replaced &&
            error->resource_id == m_replaced) {
            m_replaced = 0;
            QPointer<MainWin> win = m_win;
            QTimer::singleShot(0, win, [win] {
                if (win)
                    win->on_window_destroyed_outside(true);
            });
        }
        return false;
    }
    if ((event->response_type & 0x7f) != XCB_DESTROY_NOTIFY)
        return false;
    const auto *destroyed = static_cast<const xcb_destroy_notify_event_t *>(message);
    // Qt destroys a widget's window with the widget, through destroy() (which first marks the
    // widget as not created), or in place, making its platform window a new X window (a tip
    // shown again: the widget's own id is then the old one for a while): a created widget whose
    // platform window still is the one that went was destroyed from outside.
    QWidget *gone = nullptr;
    for (QWidget *w : QApplication::topLevelWidgets()) {
        // handle() first: winId() would make a platform window that is not there.
        if (w->testAttribute(Qt::WA_WState_Created) && w->windowHandle() && w->windowHandle()->handle() &&
            w->windowHandle()->winId() == destroyed->window) {
            gone = w;
            break;
        }
    }
    if (!gone)
        return false;
    if (gone == m_win)
        m_acted_on = destroyed->window;
    // Handled from the event loop, never inside the X event's delivery; a modal loop that is
    // running then is the one that delivers it.
    QPointer<QWidget> window = gone;
    QPointer<MainWin> win = m_win;
    QTimer::singleShot(0, win, [win, window] {
        if (!win || !window || !window->testAttribute(Qt::WA_WState_Created))
            return;
        if (window == win)
            win->on_window_destroyed_outside();
        else
            MainWin::on_dialog_destroyed_outside(window);
    });
    return false;
}

namespace {

// QWidget::destroy is protected; reached through a class of ours for any widget.
struct WindowLetGo : QWidget {
    static void run(QWidget *w) { (w->*(&WindowLetGo::destroy))(true, true); }
};

// Widgets that draw through their window's renderer (a web page's view, a scene, a GL view)
// hold the old window's: they let it go before the window goes and take the new one's after,
// as when they move to another window. Without it the next frame of a web view used the dead
// renderer (the program ended on it) or showed what the old one last drew.
void tell_rendering_children(QWidget *window, QEvent::Type type)
{
    for (QWidget *w : window->findChildren<QWidget *>()) {
        if (!w->inherits("QQuickWidget") && !w->inherits("QOpenGLWidget"))
            continue;
        QEvent e(type);
        QCoreApplication::sendEvent(w, &e);
    }
}

// A web page's view whose renderer ended has no view drawing through the window's renderer
// left in it.
bool holds_page_without_its_view(QWidget *window)
{
    for (QWidget *w : window->findChildren<QWidget *>()) {
        if (!w->inherits("QWebEngineView"))
            continue;
        bool drawing = false;
        for (QWidget *c : w->findChildren<QWidget *>())
            drawing = drawing || c->inherits("QQuickWidget");
        if (!drawing)
            return true;
    }
    return false;
}

// The widget lets go of its dead window and shows in a new one, painted whole: nothing of the
// old window's pictures (its backing store, a box that lay over it) is shown again.
void bring_back(QWidget *window)
{
    tell_rendering_children(window, QEvent::WindowAboutToChangeInternal);
    // QWidget's own hide: a dialog's would end its modal loop.
    window->QWidget::setVisible(false);
    WindowLetGo::run(window);
    window->show();
    tell_rendering_children(window, QEvent::WindowChangeInternal);
    window->repaint();
}

// A box keeps to the main window it was opened over: its transient parent was the dead window.
void keep_boxes_over(QWidget *main)
{
    if (!main || !main->windowHandle())
        return;
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (w == main || !w->isVisible() || !w->windowHandle() || w->windowType() == Qt::Popup ||
            w->windowType() == Qt::ToolTip)
            continue;
        if (w->parentWidget() && w->parentWidget()->window() == main)
            w->windowHandle()->setTransientParent(main->windowHandle());
    }
}

// Destroying a window takes its native children along; a visible window of ours left without
// its own (a box over the main window) comes back too, and the modal one is on top, so the
// user sees what the application waits for.
void bring_back_lost_windows()
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (w->isVisible() && !w->testAttribute(Qt::WA_WState_Created) && w->windowType() != Qt::Popup &&
            w->windowType() != Qt::ToolTip) {
            w->QWidget::setVisible(false);
            w->show();
        }
    }
    // Every box stays over the main window (one that only tells as well as one that waits for
    // an answer), the one that takes the input on top.
    QWidget *main = nullptr;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (qobject_cast<MainWin *>(w))
            main = w;
    keep_boxes_over(main);
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w != main && w->isVisible() && !w->isModal() && w->windowType() != Qt::Popup &&
            w->windowType() != Qt::ToolTip && w->windowType() != Qt::Desktop && w->testAttribute(Qt::WA_WState_Created))
            w->raise();
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->isModal() && w != QApplication::activeModalWidget())
            w->raise();
    if (QWidget *modal = QApplication::activeModalWidget()) {
        modal->raise();
        modal->activateWindow();
    }
}

// The boxes a close would drop: every visible modal window of ours but the main one (a
// dialog's exec(), a message box, a progress box, whoever opened it).
QList<QPointer<QWidget>> open_modal_boxes(const QWidget *main)
{
    QList<QPointer<QWidget>> boxes;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w != main && w->isVisible() && w->isModal())
            boxes << w;
    return boxes;
}

// A box that only tells (a message box with its one button) holds no answer a close drops.
bool holds_answer(const QWidget *box)
{
    const auto *message = qobject_cast<const QMessageBox *>(box);
    return !message || message->buttons().size() > 1 || message->checkBox();
}

// As the window system shows it: a window without a title shows the application's name.
QString box_title(const QWidget *box)
{
    const QString title = box->windowTitle();
    return title.trimmed().isEmpty() ? QGuiApplication::applicationDisplayName() : title;
}

// Each box ends as its Cancel ends it; one that refuses is hidden all the same.
void drop_boxes(const QList<QPointer<QWidget>> &boxes)
{
    for (const QPointer<QWidget> &box : boxes) {
        if (!box)
            continue;
        if (auto *dialog = qobject_cast<QDialog *>(box.data()))
            dialog->reject();
        else
            box->close();
        if (box && box->isVisible())
            box->hide();
    }
}

} // namespace

void MainWin::on_window_destroyed_outside(bool made_anew)
{
    logger().warning(QStringLiteral("The main window was destroyed from outside: closing the application"));
    // A new window carries the question and, when the user keeps unsaved work, the work; one
    // that Qt made in the destroyed one's place already does.
    if (!made_anew)
        bring_back(this);
    // The boxes that were up, and the question if it is, show over the new window.
    bring_back_lost_windows();
    // The question already asked still decides.
    if (m_close_question_up)
        return;
    // A refused close (unsaved work, an open box) leaves the new window and its boxes.
    close();
    // The window made while the destroy was handled flushed none of its paints when it holds
    // a page whose renderer ended (its view that drew through the window's renderer went with
    // it): the question's picture stayed where it lay. The one made once the question is
    // answered shows what it paints.
    if (isVisible() && holds_page_without_its_view(this))
        bring_back(this);
    bring_back_lost_windows();
}

void MainWin::on_dialog_destroyed_outside(QWidget *window)
{
    logger().warning(QStringLiteral("The window \"%1\" was destroyed from outside: it is closed")
                         .arg(window->windowTitle()));
    const QPointer<QWidget> held(window);
    bring_back(window);
    if (held)
        held->close();
    bring_back_lost_windows();
}

void MainWin::closeEvent(QCloseEvent *event)
{
    // A second close while the question is up (a destroyed window closes itself) waits for
    // the answer of the first.
    if (m_close_question_up) {
        event->ignore();
        return;
    }
    // An open box holds an answer not given yet (a new name, a formula, a question's): the
    // question names it, and No keeps it up, over this window.
    QStringList box_titles;
    for (const QPointer<QWidget> &box : open_modal_boxes(this))
        if (holds_answer(box))
            box_titles << box_title(box);
    bool may_close = false;
    m_close_question_up = true;
    _run_guarded([&]() { may_close = pane_hub->can_safely_close_tabs(box_titles); });
    m_close_question_up = false;
    if (!may_close) {
        event->ignore();
        return;
    }
    event->accept();
    Q_EMIT close_accepted();
    // Their modal loops run below this close: without them ending, the application would wait
    // for boxes nobody is to answer. Every loop is told to end, and one opened by a box's
    // caller after it ends returns at once, so the application ends as asked.
    const QList<QPointer<QWidget>> boxes = open_modal_boxes(this);
    if (boxes.isEmpty())
        return;
    logger().info(QStringLiteral("The application closes with %1 box(es) open: they are closed").arg(boxes.size()));
    QCoreApplication::exit(0);
    drop_boxes(boxes);
}

void MainWin::run_shutdown_cleanup_tasks()
{
    guarded_step("clean up Cloud Worker processes", [this] {
        if (fleet_control)
            fleet_control->clean_up_workers_for_all_regions();
    });
    guarded_step("disconnect TCP tunnels", [] {
        auto manager = runtime_snapshot().tcp_tunnel_manager;
        if (!manager)
            throw velmoracore::InternalError(QStringLiteral("No TCP tunnel manager"));
        manager->disconnect_all_tcp_tunnels();
    });
    guarded_step("pause", [] { QThread::sleep(1); });
    guarded_step("stop background tasks", [] { _thread_coordinator().kill_running_threads(); });
    // The work they marked was let go at the quit question: nothing reads them again.
    guarded_step("remove auto-saves", [] { velmoracore::remove_own_autosaves(); });
}

void MainWin::print_top_memory_trace()
{
    if (!AppDef::TRACE_MEMORY.load())
        throw velmoracore::SystemError(QStringLiteral("Memory trace not enabled"));
    const QStringList lines = velmoracore::MemoryReport::top_lines(velmoracore::MemoryTracer::snapshot());
    for (const QString &line : lines) {
        const QByteArray bytes = line.toLocal8Bit();
        std::fprintf(stdout, "%s\n", bytes.constData());
    }
    std::fflush(stdout);
}

} // namespace velmora
