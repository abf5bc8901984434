#pragma once

#include "app/job_base/vmr_thread.h"
#include "core/data/data_frame.h"

#include <QString>
#include <QVariantList>

#include <memory>

namespace velmoracore {
class WorksheetManager;
}

namespace velmora {

// The distinct values of one column, for the pick-values dialog, read off the UI thread from
// the frame the tab handed over.
class UniqueValuesThread : public VMRThread {
    Q_OBJECT
public:
    UniqueValuesThread(QObject *parent, std::shared_ptr<velmoracore::WorksheetManager> wsm, QString col_name,
                       int rows_to_return, const std::optional<QString> &success_msg = std::nullopt,
                       const std::optional<QString> &error_msg = std::nullopt);

    std::shared_ptr<velmoracore::WorksheetManager> wsm;
    QString col_name;
    int rows_to_return = -1;
    velmoracore::DataFrame df;
    QVariantList unique_values;

protected:
    void _run() override;
};

} // namespace velmora
