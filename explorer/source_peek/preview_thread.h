#pragma once

#include "app/job_base/vmr_thread.h"
#include "core/base/records_fwd.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace velmoracore {
class APIManager;
class ConnConf;
class PreviewResponse;
class WebsClientManager;
}

namespace velmora {

// Asks a Cloud Worker for the preview of one source. Works on a copy of the page's
// configuration, so the defaults it fills in never reach the page.
class PreviewThread : public VMRThread {
    Q_OBJECT
public:
    static constexpr std::int64_t DEFAULT_PREVIEW_SIZE = 1000;
    static inline const QString DEFAULT_PREVIEW_METHOD = QStringLiteral("TOP");

    PreviewThread(QObject *parent, std::shared_ptr<velmoracore::WebsClientManager> webs_client_mgr,
                  const std::shared_ptr<velmoracore::ConnConf> &conn_conf, std::optional<QString> key = std::nullopt,
                  bool popup_error = false, const std::optional<QString> &success_msg = std::nullopt,
                  const std::optional<QString> &error_msg = std::nullopt);
    ~PreviewThread() override;

    velmoracore::APIManager &api_manager;
    std::shared_ptr<velmoracore::WebsClientManager> webs_client_mgr;
    std::shared_ptr<velmoracore::ConnConf> conn_conf;
    std::optional<QString> key;
    bool popup_error = false;
    std::shared_ptr<velmoracore::PreviewResponse> preview_response;

protected:
    void _run() override;
};

} // namespace velmora
