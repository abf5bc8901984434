#pragma once

#include "app/job_base/vmr_thread.h"
#include "core/data/file_read_stats.h"
#include "explorer/source_peek/exp2_preview_widget_mgr.h"

#include <QString>

#include <exception>
#include <functional>
#include <optional>

namespace velmora {

// Reads one local file's preview and figures off the UI thread: a file's rows are counted to
// the end up to LocalFile::EXACT_COUNT_BYTES, and a cold disk or a network mount may take
// long or never answer. A stop request ends the read within its passes.
class LocalFilePreviewThread : public VMRThread {
    Q_OBJECT
public:
    using Read = std::function<velmoracore::FileReadStats(const QString &file_path,
                                                          const std::function<bool()> &should_stop)>;

    LocalFilePreviewThread(QObject *parent, QString file_path, std::optional<QString> key, Read read = {});
    // A dropped preview's table goes now, not when the task is deleted.
    void purge_payload() override;

    const QString file_path;
    const std::optional<QString> key;
    std::optional<velmoracore::FileReadStats> stats;
    // Why the read failed, for the log's traceback on the UI thread.
    std::exception_ptr error;

protected:
    void _run() override;

private:
    Read m_read;
};

// Previews a local file in the application's own process, one background read per preview
// (see the base for which result is shown). The preview-ready event comes after
// start_preview has returned; a file that cannot be previewed logs one "Could not preview
// <path>" error line, hides the pane and emits the preview-failed event instead.
class Exp2LocalFilePreviewWidgetMgr : public Exp2PreviewWidgetMgr {
public:
    explicit Exp2LocalFilePreviewWidgetMgr(Exp2PreviewWidget *preview_widget);

    // conn_conf must be a LocalFileConnConf (AssertionError otherwise). Starts the read and
    // answers true.
    bool start_preview(const std::shared_ptr<velmoracore::ConnConf> &conn_conf,
                       const std::optional<QString> &key = std::nullopt) override;

    void _on_read(LocalFilePreviewThread *thread);

    // Tests put their own read here; empty: LocalFile::get_file_read_stats.
    LocalFilePreviewThread::Read read;
};

} // namespace velmora
