#pragma once

// A worker whose MLflow is the fake streaming service of fake_stream_service/ (it sends
// FAKE_STREAM_BYTES bytes to each reader and records how many it sent), started through a
// client of that worker.

#include "core/cloud/api/api_def_svc.h"
#include "core/cloud/api/api_manager.h"
#include "core/cloud/api/webs_client.h"
#include "support/worker_fixture.h"

#include <memory>

namespace velmoratest {

// Empty when the worker and the service run; else what failed.
inline QString start_stream_service(WorkerFixture &w, qint64 bytes, const QString &record,
                                    std::shared_ptr<velmoracore::WebsClient> &client)
{
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", QByteArray(FAKE_STREAM_SERVICE_DIR) + ':' + path);
    qputenv("FAKE_STREAM_BYTES", QByteArray::number(bytes));
    qputenv("FAKE_STREAM_RECORD", record.toUtf8());
    const bool started = w.start();
    qputenv("PATH", path);
    if (!started)
        return w.error();
    client = std::make_shared<velmoracore::WebsClient>(w.node());
    client->connect_();
    velmoracore::GetKnownServiceRequest svc;
    svc.svc_name = QStringLiteral("mlflow");
    const velmoracore::OPResult running = velmoracore::api_manager_glbl().get_op_result(client, svc);
    return running.success ? QString() : running.msg.value_or(QStringLiteral("the service did not start"));
}

} // namespace velmoratest
