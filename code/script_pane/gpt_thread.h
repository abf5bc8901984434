#pragma once

#include "app/job_base/vmr_thread.h"

#include <QString>

#include <memory>
#include <optional>

namespace velmoracore {
class CloudNode;
class K8sConsoleClient;
class WorksheetManager;
} // namespace velmoracore

namespace velmora {

class CloudAppManager;

// Asks the AI code service of a Kubernetes region's console for Python or SQL code.
class GptThread : public VMRThread {
    Q_OBJECT
public:
    GptThread(QObject *parent, std::shared_ptr<velmoracore::WorksheetManager> wsm, const QString &user_query,
              const QString &code_language = QStringLiteral("python"),
              const std::optional<QString> &sample_data = std::nullopt,
              const std::optional<QString> &success_msg = std::nullopt, bool apply_after_finish = false,
              const std::optional<QString> &error_msg = std::nullopt);
    ~GptThread() override;

    std::shared_ptr<velmoracore::WorksheetManager> wsm;
    QString user_query;
    QString code_language;
    std::optional<QString> sample_data;
    bool apply_after_finish = false;
    std::optional<QString> generated_code;
    CloudAppManager *fleet_control = nullptr;
    std::shared_ptr<velmoracore::K8sConsoleClient> console_client;
    // The worksheet's Cloud Worker as it was when the request started (read on the UI thread).
    std::shared_ptr<velmoracore::CloudNode> node;

protected:
    void _run() override;
};

} // namespace velmora
