#pragma once

#include "app/job_coordination/thread_manager.h"
#include "core/data/data_frame.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace velmoracore {
class ConnConf;
class Logger;
}

namespace velmora {

class Exp2PreviewWidget;
class MsgBox;

// The preview-ready event: whether a table came, the key, the sample rows, total rows and
// total size in bytes (each absent when the preview has no such figure), and whether the
// total rows are an estimate rather than the file's count.
class Exp2PreviewWidgetMgrEvents : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void(bool has_df, const std::optional<QString> &key,
                                       std::optional<std::int64_t> sample_rows,
                                       std::optional<std::int64_t> total_rows,
                                       std::optional<std::int64_t> total_size_in_bytes, bool total_rows_estimated)>;

    // Passing over a connection that is not (or no longer) connected does nothing.
    void disconnect_preview_ready(const QMetaObject::Connection &connection);
    // The handler runs synchronously, on the UI thread, during on_preview_ready; an error it
    // raises goes to the uncaught-error handling.
    QMetaObject::Connection connect_preview_ready(const QObject *receiver, Handler handler);
    // A handler with no use for whether the total rows are an estimate.
    template <class F>
        requires(!std::is_invocable_v<F &, bool, const std::optional<QString> &, std::optional<std::int64_t>,
                                      std::optional<std::int64_t>, std::optional<std::int64_t>, bool>)
    QMetaObject::Connection connect_preview_ready(const QObject *receiver, F handler)
    {
        return connect_preview_ready(receiver, Handler([handler = std::move(handler)](
                                                   bool has_df, const std::optional<QString> &key,
                                                   std::optional<std::int64_t> sample_rows,
                                                   std::optional<std::int64_t> total_rows,
                                                   std::optional<std::int64_t> total_size_in_bytes, bool) mutable {
                                         handler(has_df, key, sample_rows, total_rows, total_size_in_bytes);
                                     }));
    }
    void on_preview_ready(bool has_df, const std::optional<QString> &key, std::optional<std::int64_t> sample_rows,
                          std::optional<std::int64_t> total_rows, std::optional<std::int64_t> total_size_in_bytes,
                          bool total_rows_estimated = false);

    // A preview that could not be made, its pane already hidden: the page hides what the
    // preview would have filled. The handler runs as a preview-ready handler does.
    QMetaObject::Connection connect_preview_failed(const QObject *receiver,
                                                   std::function<void(const std::optional<QString> &key)> handler);
    void on_preview_failed(const std::optional<QString> &key);

Q_SIGNALS:
    void _on_preview_ready(bool has_df, const std::optional<QString> &key, std::optional<std::int64_t> sample_rows,
                           std::optional<std::int64_t> total_rows, std::optional<std::int64_t> total_size_in_bytes,
                           bool total_rows_estimated);
    void _on_preview_failed(const std::optional<QString> &key);
};

// What a manager hands to the shared result step, each value optional.
struct PreviewResult {
    std::optional<QString> key;
    std::optional<QString> preview_text;
    std::optional<velmoracore::DataFrame> df;
    std::optional<std::int64_t> sample_rows;
    std::optional<std::int64_t> total_rows;
    std::optional<std::int64_t> total_size_in_bytes;
    std::optional<QString> file_path;
    // total_rows is scaled from the rows read, not the file's count.
    bool total_rows_estimated = false;
};

// The base of the preview managers: the pane's states, the one step that shows a result and
// announces it, the preview-ready hub, and the background preview that runs: only the latest
// one started is shown, and a later one, a hide, Cancel or the manager's end drops it. A new
// manager hides its pane.
class Exp2PreviewWidgetMgr {
public:
    static inline const QString CANCELLED_TEXT = QStringLiteral("The preview was cancelled.");

    explicit Exp2PreviewWidgetMgr(Exp2PreviewWidget *preview_widget);
    virtual ~Exp2PreviewWidgetMgr();
    Exp2PreviewWidgetMgr(const Exp2PreviewWidgetMgr &) = delete;
    Exp2PreviewWidgetMgr &operator=(const Exp2PreviewWidgetMgr &) = delete;

    void refresh();
    // True when a preview has been shown or started, false when none will come.
    virtual bool start_preview(const std::shared_ptr<velmoracore::ConnConf> &conn_conf,
                               const std::optional<QString> &key = std::nullopt) = 0;
    // Shows the result (a table wins over text), then emits the preview-ready event. A
    // failure while showing reaches the caller and no event goes out.
    void _on_preview_result(const PreviewResult &result);
    void disable();
    void display_as_loading();
    // Drops the preview still running too: a hidden pane shows no late result.
    void hide();
    void display();

    // The preview still running shows nothing when it ends, and is asked to stop.
    void drop_running();
    // As drop_running for a preview still running, whose pane then goes (it would show
    // "Loading..." for good); a finished preview stays as it is.
    void stop_running();
    // The pane's Cancel: the preview still running ends and the pane says so.
    void cancel_running();

    Exp2PreviewWidget *preview_widget;
    std::unique_ptr<MsgBox> alerts;
    velmoracore::Logger &logger;
    std::unique_ptr<Exp2PreviewWidgetMgrEvents> events;
    ThreadManager thread_manager;

protected:
    // Starts thread as the running preview, the pane in its running state with Cancel, after
    // dropping the one before. on_result runs on the UI thread when the thread ends, unless
    // the preview was dropped by then (logged under key).
    void _start_running(VMRThread *thread, const std::optional<QString> &key, VMRThread::OnFinished on_result);

private:
    std::uint64_t m_sequence = 0;
    QPointer<VMRThread> m_running;
    QMetaObject::Connection m_cancel;

    void _display_data(const std::optional<QString> &preview_text, const std::optional<velmoracore::DataFrame> &df,
                       const std::optional<QString> &file_path);
};

} // namespace velmora
