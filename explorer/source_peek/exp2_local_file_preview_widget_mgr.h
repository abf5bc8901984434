#pragma once

#include "core/os/local_file.h"
#include "explorer/source_peek/exp2_preview_widget_mgr.h"

namespace velmora {

// Previews a local file in the application's own process. The read is bounded (the first
// rows or kilobytes of the file), so it stays on the UI thread and the preview-ready event
// reaches the page before start_preview returns.
class Exp2LocalFilePreviewWidgetMgr : public Exp2PreviewWidgetMgr {
public:
    explicit Exp2LocalFilePreviewWidgetMgr(Exp2PreviewWidget *preview_widget);

    // conn_conf must be a LocalFileConnConf (AssertionError otherwise). False, with one
    // "Could not preview <path>" error line, when the file cannot be previewed.
    bool start_preview(const std::shared_ptr<velmoracore::ConnConf> &conn_conf,
                       const std::optional<QString> &key = std::nullopt) override;

    velmoracore::LocalFile local_file;
};

} // namespace velmora
