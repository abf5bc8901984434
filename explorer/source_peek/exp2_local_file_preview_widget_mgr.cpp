#include "explorer/source_peek/exp2_local_file_preview_widget_mgr.h"

#include "app/notifier/notifier.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/data/conn_conf.h"
#include "core/data/file_read_stats.h"

namespace velmora {

Exp2LocalFilePreviewWidgetMgr::Exp2LocalFilePreviewWidgetMgr(Exp2PreviewWidget *preview_widget)
    : Exp2PreviewWidgetMgr(preview_widget)
{
}

bool Exp2LocalFilePreviewWidgetMgr::start_preview(const std::shared_ptr<velmoracore::ConnConf> &conn_conf,
                                                  const std::optional<QString> &key)
{
    const auto local = std::dynamic_pointer_cast<velmoracore::LocalFileConnConf>(conn_conf);
    if (!local)
        throw velmoracore::AssertionError(QStringLiteral("conn_conf must be a LocalFileConnConf"));
    try {
        velmoracore::FileReadStats stats = local_file.get_file_read_stats(local->file_path);
        // The preview reads as the load will: what that read says is told as it is shown.
        notifier_glbl().show_status_bar_warnings(stats.warnings);
        std::optional<std::int64_t> sample_rows;
        if (stats.preview_df)
            sample_rows = stats.preview_df->num_rows();
        _on_preview_result({.key = key,
                            .preview_text = stats.preview_text,
                            .df = std::move(stats.preview_df),
                            .sample_rows = sample_rows,
                            .total_rows = stats.estimated_rows,
                            .total_size_in_bytes = stats.file_size,
                            .file_path = local->file_path,
                            .total_rows_estimated = stats.rows_estimated});
        return true;
    } catch (...) {
        logger.error(QStringLiteral("Could not preview ") + local->file_path, true);
        return false;
    }
}

} // namespace velmora
