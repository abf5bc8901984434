/*
 * Previews a local file by reading it in a background thread and showing the result once the
 * thread is done. The thread leaves either stats or an exception behind, and _on_read() takes both
 * on the receiving side, so errors of the read and errors of the display end in the same catch
 * block. That block logs the reason, shows it in the status bar and in the pane, and tells the
 * listeners.
 */
#include "explorer/source_peek/exp2_local_file_preview_widget_mgr.h"

#include "app/bounded_text/text_bounds.h"
#include "app/notifier/notifier.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/data/conn_conf.h"
#include "core/data/io/read_stop.h"
#include "core/os/local_file.h"
#include "explorer/source_peek/exp2_preview_widget.h"

#include <QFileInfo>

namespace velmora {

LocalFilePreviewThread::LocalFilePreviewThread(QObject *parent, QString file_path, std::optional<QString> key, Read read)
    : VMRThread(parent), file_path(std::move(file_path)), key(std::move(key)), m_read(std::move(read))
{
}

// Releases the rows and the stored exception; a later _on_read() on this thread would find no
// result.
void LocalFilePreviewThread::purge_payload()
{
    stats.reset();
    error = nullptr;
}

void LocalFilePreviewThread::_run()
{
    // Polled by the read, so an interruption request can end a long read early through
    // ReadCancelled.
    const std::function<bool()> should_stop = [this] { return interruption_was_requested(); };
    try {
        // A reader given to the constructor takes precedence; an empty one falls back to the
        // standard read, limited to PREVIEW_ROWS.
        stats = m_read ? m_read(file_path, should_stop)
                       : velmoracore::LocalFile::get_file_read_stats(file_path, velmoracore::FileReadStats::PREVIEW_ROWS,
                                                                     {}, velmoracore::LocalFile::EXACT_COUNT_BYTES,
                                                                     should_stop);
    } catch (const velmoracore::ReadCancelled &) {
        // Dropped: nobody shows it.
    } catch (...) {
        // An exception must not leave the thread function, so it is kept here and rethrown in
        // _on_read().
        error = std::current_exception();
    }
}

Exp2LocalFilePreviewWidgetMgr::Exp2LocalFilePreviewWidgetMgr(Exp2PreviewWidget *preview_widget)
    : Exp2PreviewWidgetMgr(preview_widget)
{
}

bool Exp2LocalFilePreviewWidgetMgr::start_preview(const std::shared_ptr<velmoracore::ConnConf> &conn_conf,
                                                  const std::optional<QString> &key)
{
    // Another kind of configuration is a caller's mistake and throws right here, before a thread
    // exists.
    const auto local = std::dynamic_pointer_cast<velmoracore::LocalFileConnConf>(conn_conf);
    if (!local)
        throw velmoracore::AssertionError(QStringLiteral("conn_conf must be a LocalFileConnConf"));
    auto *thread = new LocalFilePreviewThread(preview_widget, local->file_path, key, read);
    _start_running(thread, key, [this](VMRThread *t) { _on_read(qobject_cast<LocalFilePreviewThread *>(t)); });
    return true;
}

void Exp2LocalFilePreviewWidgetMgr::_on_read(LocalFilePreviewThread *t)
{
    if (!t)
        return;
    // The stored exception is tested first, because a failed read has no stats either and would
    // otherwise be reported as an internal error.
    try {
        if (t->error)
            std::rethrow_exception(t->error);
        if (!t->stats)
            throw velmoracore::InternalError(QStringLiteral("The preview read ended without a result"));
        velmoracore::FileReadStats &stats = *t->stats;
        // The preview reads as the load will: what that read says is told as it is shown.
        notifier_glbl().show_status_bar_warnings(stats.warnings);
        // Counted before the table is moved out of stats below; afterwards the number could no
        // longer be read from it.
        std::optional<std::int64_t> sample_rows;
        if (stats.preview_df)
            sample_rows = stats.preview_df->num_rows();
        _on_preview_result({.key = t->key,
                            .preview_text = stats.preview_text,
                            .df = std::move(stats.preview_df),
                            .sample_rows = sample_rows,
                            .total_rows = stats.estimated_rows,
                            .total_size_in_bytes = stats.file_size,
                            .file_path = t->file_path,
                            .total_rows_estimated = stats.rows_estimated});
    } catch (...) {
        logger.error(QStringLiteral("Could not preview ") + t->file_path, true);
        // The refusal is the read's own reason: the pane shows it where the rows would be, and
        // the status line says which file it is of.
        const QString reason = velmoracore::Err::message_of(std::current_exception());
        notifier_glbl().show_status_bar(
            QStringLiteral("Could not preview %1: %2").arg(TextBounds::shown(QFileInfo(t->file_path).fileName()), TextBounds::shown(reason)));
        // The pane may be gone by now. The listeners are told of the failure in either case.
        if (preview_widget) {
            preview_widget->display_data(reason, std::nullopt, t->file_path);
            display();
        }
        events->on_preview_failed(t->key);
    }
}

} // namespace velmora
