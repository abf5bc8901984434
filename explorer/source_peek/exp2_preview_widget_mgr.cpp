/*
 * Tracks the current background preview of a pane and passes its result to the pane, then to the
 * connected handlers. The counter m_sequence decides what may still show: _start_running notes its
 * value, drop_running raises it, and a callback that comes back with an older number only logs.
 * Hide, Cancel, a new start and the destructor all go through drop_running.
 */
#include "explorer/source_peek/exp2_preview_widget_mgr.h"

#include "app/alerts/msg_box.h"
#include "core/base/log_manager.h"
#include "core/base/uncaught.h"
#include "explorer/source_peek/exp2_preview_widget.h"

#include <QPushButton>

namespace velmora {

void Exp2PreviewWidgetMgrEvents::disconnect_preview_ready(const QMetaObject::Connection &connection)
{
    if (connection)
        QObject::disconnect(connection);
}

// The receiver is the connection's context, so Qt ends the connection when it is destroyed; with a
// null receiver the hub itself is the context. Errors are caught inside the lambda because an
// exception must not pass through Qt's signal delivery.
QMetaObject::Connection Exp2PreviewWidgetMgrEvents::connect_preview_ready(const QObject *receiver, Handler handler)
{
    return connect(this, &Exp2PreviewWidgetMgrEvents::_on_preview_ready, receiver ? receiver : this,
                   [handler = std::move(handler)](bool has_df, const std::optional<QString> &key,
                                                  std::optional<std::int64_t> sample_rows,
                                                  std::optional<std::int64_t> total_rows,
                                                  std::optional<std::int64_t> total_size_in_bytes,
                                                  bool total_rows_estimated) {
                       try {
                           handler(has_df, key, sample_rows, total_rows, total_size_in_bytes, total_rows_estimated);
                       } catch (...) {
                           velmoracore::report_uncaught_ui_error(std::current_exception());
                       }
                   },
                   Qt::DirectConnection);
}

void Exp2PreviewWidgetMgrEvents::on_preview_ready(bool has_df, const std::optional<QString> &key,
                                                  std::optional<std::int64_t> sample_rows,
                                                  std::optional<std::int64_t> total_rows,
                                                  std::optional<std::int64_t> total_size_in_bytes,
                                                  bool total_rows_estimated)
{
    Q_EMIT _on_preview_ready(has_df, key, sample_rows, total_rows, total_size_in_bytes, total_rows_estimated);
}

QMetaObject::Connection Exp2PreviewWidgetMgrEvents::connect_preview_failed(
    const QObject *receiver, std::function<void(const std::optional<QString> &key)> handler)
{
    return connect(this, &Exp2PreviewWidgetMgrEvents::_on_preview_failed, receiver ? receiver : this,
                   [handler = std::move(handler)](const std::optional<QString> &key) {
                       try {
                           handler(key);
                       } catch (...) {
                           velmoracore::report_uncaught_ui_error(std::current_exception());
                       }
                   },
                   Qt::DirectConnection);
}

void Exp2PreviewWidgetMgrEvents::on_preview_failed(const std::optional<QString> &key) { Q_EMIT _on_preview_failed(key); }

Exp2PreviewWidgetMgr::Exp2PreviewWidgetMgr(Exp2PreviewWidget *preview_widget)
    : preview_widget(preview_widget), alerts(std::make_unique<MsgBox>(preview_widget)),
      logger(velmoracore::log_manager_glbl().get_logger()), events(std::make_unique<Exp2PreviewWidgetMgrEvents>())
{
    // The pane is the context and may outlive this manager, while the lambda holds this; the
    // connection is kept so that the destructor can end it.
    if (preview_widget && preview_widget->cancel_button)
        m_cancel = QObject::connect(preview_widget->cancel_button, &QPushButton::clicked, preview_widget,
                                    [this]() { cancel_running(); });
    hide();
}

Exp2PreviewWidgetMgr::~Exp2PreviewWidgetMgr()
{
    // A page that changes workers makes a new manager over the same pane; a page that goes
    // leaves no read behind it.
    QObject::disconnect(m_cancel);
    drop_running();
}

void Exp2PreviewWidgetMgr::_start_running(VMRThread *thread, const std::optional<QString> &key,
                                          VMRThread::OnFinished on_result)
{
    // Must come before the number is taken: drop_running raises m_sequence, so a number taken
    // earlier would never match. For example, the constructor's hide leaves 1, the first start
    // raises it to 2 and notes 2; Cancel then makes it 3, and the thread's end finds 2 against 3
    // and shows nothing.
    drop_running();
    const std::uint64_t sequence = m_sequence;
    m_running = thread;
    if (preview_widget)
        preview_widget->display_as_running();
    thread_manager.start_thread(thread, [this, sequence, key, on_result = std::move(on_result)](VMRThread *t) {
        // A dropped preview must not touch m_running, which may already point to the later one.
        if (sequence != m_sequence) {
            logger.debug(QStringLiteral("Preview of key %1 dropped: a later preview, a hide or Cancel came first")
                             .arg(key.value_or(QStringLiteral("None"))));
            return;
        }
        // Cleared before on_result, so that a hide or a new start made from there does not ask the
        // ended thread to stop.
        m_running = nullptr;
        on_result(t);
    });
}

// The interruption is only a request and nothing here waits for the thread; the raised number is
// what keeps its result out, even if it runs to its end.
void Exp2PreviewWidgetMgr::drop_running()
{
    ++m_sequence;
    if (m_running)
        m_running->requestInterruption();
    m_running = nullptr;
}

// A thread that has finished while its callback is still due is not dropped: its number still
// matches, so its result will show.
void Exp2PreviewWidgetMgr::stop_running()
{
    if (!m_running || m_running->isFinished())
        return;
    hide();
}

// The notice goes straight to the pane, whose text state also hides the busy row and Cancel.
// Neither the ready nor the failed event is emitted.
void Exp2PreviewWidgetMgr::cancel_running()
{
    if (!m_running || m_running->isFinished())
        return;
    drop_running();
    if (preview_widget)
        preview_widget->display_data(CANCELLED_TEXT);
}

// Unlike hide, this leaves m_sequence alone, so a preview still running shows its result later.
void Exp2PreviewWidgetMgr::refresh() { preview_widget->refresh(); }

// Displays before it announces, so handlers find the pane already filled. The event goes out even
// when the result has neither text nor table.
void Exp2PreviewWidgetMgr::_on_preview_result(const PreviewResult &r)
{
    _display_data(r.preview_text, r.df, r.file_path);
    const bool has_df = r.df.has_value();
    events->on_preview_ready(has_df, r.key, r.sample_rows, r.total_rows, r.total_size_in_bytes, r.total_rows_estimated);
}

void Exp2PreviewWidgetMgr::_display_data(const std::optional<QString> &preview_text,
                                         const std::optional<velmoracore::DataFrame> &df,
                                         const std::optional<QString> &file_path)
{
    // Returning here leaves the pane as it is; the widget's own display_data would grey out its
    // views.
    if (!preview_text && !df)
        return;
    preview_widget->display_data(preview_text, df, file_path);
    display();
}

void Exp2PreviewWidgetMgr::disable() { preview_widget->disable(); }

void Exp2PreviewWidgetMgr::display_as_loading() { preview_widget->display_as_loading(); }

void Exp2PreviewWidgetMgr::hide()
{
    drop_running();
    preview_widget->setVisible(false);
}

// Enables the pane as a whole; which view inside it is enabled was set by the widget's display
// step.
void Exp2PreviewWidgetMgr::display()
{
    preview_widget->setVisible(true);
    preview_widget->setEnabled(true);
}

} // namespace velmora
