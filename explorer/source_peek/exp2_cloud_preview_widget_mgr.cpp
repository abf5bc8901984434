/*
 * Runs a preview on the Cloud Worker in a PreviewThread and turns its outcome into what the pane
 * shows. _on_api_get_preview_data() receives the finished task and sorts it: a failed task, a
 * missing answer or unreadable CSV goes through _failure_road(), usable data goes to
 * _on_preview_result(), and an empty answer hides the pane. A failed task is also searched for
 * signs of a missing driver, which bring up a separate hint.
 */
#include "explorer/source_peek/exp2_cloud_preview_widget_mgr.h"

#include "app/alerts/msg_box.h"
#include "app/notifier/notifier.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/cloud/api/api_manager.h"
#include "core/conn/vmr_conn.h"
#include "core/data/conn_conf.h"
#include "core/data/io/csv_reader.h"
#include "explorer/source_peek/exp2_preview_widget.h"
#include "explorer/source_peek/preview_thread.h"

namespace velmora {

Exp2CloudPreviewWidgetMgr::Exp2CloudPreviewWidgetMgr(Exp2PreviewWidget *preview_widget,
                                                     std::shared_ptr<velmoracore::WebsClientManager> webs_client_mgr)
    : Exp2PreviewWidgetMgr(preview_widget), fleet_control(CloudAppManagerFactory::get_singleton()),
      webs_client_mgr(std::move(webs_client_mgr)), notifier(notifier_glbl())
{
}

// The plain form used through the base class: no error popup, and the default error message of the
// longer overload.
bool Exp2CloudPreviewWidgetMgr::start_preview(const std::shared_ptr<velmoracore::ConnConf> &conn_conf,
                                              const std::optional<QString> &key)
{
    return start_preview(conn_conf, key, false);
}

// Returns at once with true, which says that the task was handed over and nothing about its
// success. The callback gets the outcome.
bool Exp2CloudPreviewWidgetMgr::start_preview(const std::shared_ptr<velmoracore::ConnConf> &conn_conf,
                                              const std::optional<QString> &key, bool popup_error,
                                              const QString &error_msg)
{
    auto *thread = new PreviewThread(preview_widget, webs_client_mgr, conn_conf, key, popup_error, std::nullopt, error_msg);
    _start_running(thread, key, [this](VMRThread *t) { _on_api_get_preview_data(t); });
    return true;
}

// An error is logged and announced in the status bar, a warning is logged; if both flags are set,
// the error branch alone runs. In each case the pane is updated.
void Exp2CloudPreviewWidgetMgr::_failure_road(PreviewThread *t, const QString &msgs, bool error, bool warning,
                                              const std::optional<QString> &file_path)
{
    if (error) {
        logger.error(QStringLiteral("Explore preview error: ") + msgs);
        notifier.show_status_bar(STATUS_BAR_ERROR_TEXT);
    } else if (warning) {
        logger.warning(QStringLiteral("Explore preview warning: ") + msgs);
    }
    // Comes before the result is handed over, so that a message can still be shown in the pane
    // after it is disabled.
    disable();
    // A failure without messages leaves the pane greyed out.
    _on_preview_result({.key = t->key,
                        .preview_text = msgs.isEmpty() ? std::nullopt : std::optional<QString>(msgs),
                        .file_path = file_path});
}

void Exp2CloudPreviewWidgetMgr::_on_api_get_preview_data(VMRThread *thread)
{
    auto *t = qobject_cast<PreviewThread *>(thread);
    if (!t)
        return;
    // Worked out before the outcome is examined because failures and successes both pass it on. It
    // stays unset when the configuration has no file_path or a null one.
    std::optional<QString> file_path;
    if (t->conn_conf) {
        const QVariantMap d = t->conn_conf->to_dict();
        if (d.contains(QStringLiteral("file_path")) && !d.value(QStringLiteral("file_path")).isNull())
            file_path = d.value(QStringLiteral("file_path")).toString();
    }

    if (!t->success()) {
        const velmoracore::OPResult &r = t->op_result;
        _failure_road(t, r.msgs.join(QLatin1Char('\n')), r.error, r.warning, file_path);
        _display_extension_error_if_required(t);
        return;
    }
    // The task runs in the background, so the widget may be gone when the answer arrives.
    if (!preview_widget) {
        logger.warning(QStringLiteral("Exp2CloudPreviewWidgetMgr preview_widget is None"));
        return;
    }
    if (!t->preview_response) {
        // A page must never stay on "Loading...".
        _failure_road(t, NO_ANSWER_TEXT, true, false, file_path);
        return;
    }
    const velmoracore::PreviewResponse &resp = *t->preview_response;
    // The preview reads as the load will: what that read says is told as it is shown.
    notifier_glbl().show_status_bar_warnings(resp.op_result.warnings);
    const QString csv = resp.csv_str.value_or(QString());
    // CSV made of whitespace alone does not count as data: "\n" without preview text ends in the
    // hidden pane below.
    const bool has_data = !csv.trimmed().isEmpty() || !resp.preview_text.value_or(QString()).isEmpty();
    if (has_data) {
        // Stays unset when the answer brings text and no CSV, so the pane gets the text without a
        // table.
        std::optional<velmoracore::DataFrame> df;
        if (!csv.isEmpty()) {
            try {
                df = velmoracore::read_csv_bytes(csv.toUtf8());
            } catch (const velmoracore::VMRError &e) {
                _failure_road(t, e.message(), true, false, file_path);
                return;
            }
        }
        try {
            // Without selection statistics these stay unset, which keeps "unknown" distinct from a
            // count of 0.
            std::optional<std::int64_t> sample_rows, total_rows, total_size;
            bool estimated = false;
            if (resp.selection_stats) {
                sample_rows = resp.selection_stats->sample_rows;
                total_rows = resp.selection_stats->total_rows;
                total_size = resp.selection_stats->total_size_in_bytes;
                estimated = resp.selection_stats->total_rows_estimated;
            }
            _on_preview_result({.key = t->key,
                                .preview_text = resp.preview_text,
                                .df = std::move(df),
                                .sample_rows = sample_rows,
                                .total_rows = total_rows,
                                .total_size_in_bytes = total_size,
                                .file_path = file_path,
                                .total_rows_estimated = estimated});
        } catch (...) {
            logger.warning(QStringLiteral("Preview error"), true);
            // A result that cannot be displayed hides the pane, so no half-built preview remains
            // visible.
            preview_widget->hide();
        }
    } else {
        logger.debug(QStringLiteral("There is no preview data for key : ") + t->key.value_or(QStringLiteral("None")));
        preview_widget->hide();
    }
    // Reached after data was handled and after an empty answer; the failure returns above skip it.
    // Both the manager and its node are tested, since either may be null.
    if (t->webs_client_mgr && t->webs_client_mgr->node)
        fleet_control.refresh_node_system_stat(t->webs_client_mgr->node);
}

// Recognises a missing driver by the error names inside the message text, and just for extension
// kinds; for other kinds the same text brings no hint. The regular failure display has already run
// by then, so this alert comes on top of it.
void Exp2CloudPreviewWidgetMgr::_display_extension_error_if_required(PreviewThread *preview_thread)
{
    if (!preview_thread->conn_conf)
        return;
    const velmoracore::VMRConn kind = preview_thread->conn_conf->conn_type;
    const QString msgs = preview_thread->op_result.msgs.join(QLatin1Char('\n'));
    const bool missing = velmoracore::is_extension(kind) &&
                         (msgs.contains(QLatin1String("ModuleNotFoundError")) ||
                          msgs.contains(QLatin1String("NoSuchModuleError")));
    if (!missing)
        return;
    // For a relational kind named X the first sentence ends in "installed for X database.", for
    // other kinds in "installed for X.".
    const QString msg = QStringLiteral("The Cloud Worker you are using does not have the necessary driver installed for ") +
                        velmoracore::VMRConnNames::get_name(kind) +
                        (velmoracore::is_relational(kind) ? QStringLiteral(" database") : QString()) +
                        QStringLiteral(".\n\nPlease install the driver by clicking 'Install Driver' at the top, or use a "
                                       "cloud option with the required driver already installed.");
    alerts->information(msg, {.custom_pixmap_resource = velmoracore::VMRConnIcons::get_icon_path(kind)});
}

} // namespace velmora
