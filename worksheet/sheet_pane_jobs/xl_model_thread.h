#pragma once

#include "app/job_base/vmr_thread.h"

#include <memory>

namespace velmoracore {
class WorksheetManager;
}

namespace velmora {

// Has the worksheet's Cloud Worker write a model's workbook and brings it onto xl_path.
class XLModelThread : public VMRThread {
    Q_OBJECT
public:
    XLModelThread(QObject *parent, std::shared_ptr<velmoracore::WorksheetManager> wsm, QString model_conf_path,
                  QString xl_path, qint64 num_rows, const std::optional<QString> &success_msg = std::nullopt,
                  const std::optional<QString> &error_msg = std::nullopt);

    std::shared_ptr<velmoracore::WorksheetManager> wsm;
    QString model_conf_path;
    QString xl_path;
    qint64 num_rows;

    // Directory and file-name parts under Windows rules: the last "/" or "\" splits them, a
    // drive prefix stays with the directory; no separator gives an empty directory.
    static std::pair<QString, QString> split_path(const QString &path);

protected:
    void _run() override;
};

} // namespace velmora
