#pragma once

#include "app/job_base/vmr_thread.h"
#include "core/data/data_frame.h"
#include "worksheet/sheet_pane_jobs/cancellable_task.h"

#include <QStringList>

#include <memory>

namespace velmoracore {
class WorksheetManager;
}

namespace velmora {

// The quick pivot of the worksheet's rows in the application, with its four-line summary, of
// the frame taken on the constructing (UI) thread. A stopped pivot keeps nothing.
class QuickPivotThread : public VMRThread, public CancellableTask {
    Q_OBJECT
public:
    QuickPivotThread(QObject *parent, std::shared_ptr<velmoracore::WorksheetManager> wsm, QString value_column,
                     QStringList arr_index_col_name, std::optional<QString> column_name, QString summary_method,
                     const std::optional<QString> &success_msg = std::nullopt,
                     const std::optional<QString> &error_msg = std::nullopt);

    // The aggregation code of a method text ("mean", "sum", ...) by its lower-cased prefix;
    // empty when the text matches none.
    static QString aggregation_for(const QString &summary_method);
    // The summary text of a pivot.
    static QString summary_text(const std::optional<QString> &column_name, const QString &summary_method,
                                const QString &value_column, const QStringList &arr_index_col_name);

    std::shared_ptr<velmoracore::WorksheetManager> wsm;
    velmoracore::DataFrame df;
    QString value_column;
    QStringList arr_index_col_name;
    std::optional<QString> column_name;
    QString summary_method;
    std::optional<velmoracore::DataFrame> quick_pivot_df;
    std::optional<QString> quick_pivot_summary;

protected:
    void _run() override;
};

} // namespace velmora
