#pragma once

#include "explorer/source_peek/exp2_preview_widget_mgr.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace velmoracore {
class WebsClientManager;
}

namespace velmora {

class CloudAppManager;
class Notifier;
class PreviewThread;
class VMRThread;

// Previews S3 keys, Cloud Worker files and queries on the page's Cloud Worker, one background
// task per preview. Only the latest preview started is shown and announced; the outcome of
// an earlier one is dropped, and a dropped preview ends its query on the worker.
class Exp2CloudPreviewWidgetMgr : public Exp2PreviewWidgetMgr {
public:
    static inline const QString NO_ANSWER_TEXT = QStringLiteral("No answer from the Cloud Worker.");
    static inline const QString STATUS_BAR_ERROR_TEXT = QStringLiteral("Could not preview data, please try again later..");

    Exp2CloudPreviewWidgetMgr(Exp2PreviewWidget *preview_widget,
                              std::shared_ptr<velmoracore::WebsClientManager> webs_client_mgr);

    // Starts the task and answers true; the outcome comes later, on the UI thread. Meanwhile
    // the pane shows that it runs, with Cancel, and no longer the last answer.
    bool start_preview(const std::shared_ptr<velmoracore::ConnConf> &conn_conf,
                       const std::optional<QString> &key = std::nullopt) override;
    bool start_preview(const std::shared_ptr<velmoracore::ConnConf> &conn_conf, const std::optional<QString> &key,
                       bool popup_error, const QString &error_msg = QStringLiteral("Could not preview data"));

    void _on_api_get_preview_data(VMRThread *thread);
    void _display_extension_error_if_required(PreviewThread *preview_thread);

    CloudAppManager &fleet_control;
    std::shared_ptr<velmoracore::WebsClientManager> webs_client_mgr;
    Notifier &notifier;

private:
    void _failure_road(PreviewThread *t, const QString &msgs, bool error, bool warning,
                       const std::optional<QString> &file_path);
};

} // namespace velmora
