#pragma once

// The two loopback peers of the workflow tests: a console that answers the token refresh and
// the cluster definition (naming the scheduler's address), and a workflow scheduler that
// serves a DAG list page by page, or a scripted failure.
#include "support/scripted_http_server.h"

#include "core/cloud/regions.h"

#include <QJsonArray>
#include <QJsonObject>

#include <memory>

namespace velmoratest {

class WorkflowPeers {
public:
    static inline const QString DAGS_PATH = QStringLiteral("/airflow/api/v1/dags");
    static inline const QString ACCESS_TOKEN = QStringLiteral("at-workflows-7");

    ScriptedHttpServer console;
    ScriptedHttpServer scheduler;
    std::shared_ptr<velmoracore::K8sRegion> region;

    WorkflowPeers()
    {
        console.set_response("POST", QStringLiteral("/api/v1/auth/refresh"),
                             ScriptedResponse::json(200, QJsonDocument(QJsonObject{{"access_token", ACCESS_TOKEN},
                                                                                   {"expires_in", 3600}})));
        name_scheduler(scheduler.url_text() + QStringLiteral("/airflow"));
        region = std::make_shared<velmoracore::K8sRegion>(QStringLiteral("k8s-workflows"));
        region->k8s_config.host_url = console.url_text();
        region->k8s_config.email = QStringLiteral("flows@example.com");
        region->k8s_config.set_refresh_token(QStringLiteral("rt-workflows"));
        serve_dags(0);
    }

    // The cluster definition names this scheduler address (none when empty).
    void name_scheduler(const QString &url)
    {
        QJsonObject def{{"name", "cluster-1"}, {"region_name", "eu-west"}};
        if (!url.isEmpty())
            def.insert(QStringLiteral("airflow_url"), url);
        console.set_response("GET", QStringLiteral("/api/v1/cluster"), ScriptedResponse::json(200, QJsonDocument(def)));
    }

    // DAGs "dag_0" ... with descriptions "Description 0" ..., served by offset and limit.
    void serve_dags(int count, int delay_msecs = 0)
    {
        QJsonArray all;
        for (int i = 0; i < count; ++i)
            all.append(QJsonObject{{"dag_id", QStringLiteral("dag_%1").arg(i)},
                                   {"description", QStringLiteral("Description %1").arg(i)}});
        serve_list(all, delay_msecs);
    }

    void serve_list(const QJsonArray &all, int delay_msecs = 0)
    {
        scheduler.set_handler([all, delay_msecs](const RecordedRequest &r) -> std::optional<ScriptedResponse> {
            if (r.path != DAGS_PATH)
                return std::nullopt;
            const int offset = r.query_value(QStringLiteral("offset")).toInt();
            const int limit = r.query_value(QStringLiteral("limit")).toInt();
            QJsonArray page;
            for (int i = offset; i < std::min<int>(all.size(), offset + limit); ++i)
                page.append(all.at(i));
            ScriptedResponse answer = ScriptedResponse::json(
                200, QJsonDocument(QJsonObject{{"dags", page}, {"total_entries", int(all.size())}}));
            answer.delay_msecs = delay_msecs;
            return answer;
        });
    }

    // Every DAG page is answered with this.
    void fail_with(const ScriptedResponse &response)
    {
        scheduler.set_handler([response](const RecordedRequest &r) -> std::optional<ScriptedResponse> {
            if (r.path != DAGS_PATH)
                return std::nullopt;
            return response;
        });
    }

    QList<RecordedRequest> dag_requests() const
    {
        QList<RecordedRequest> out;
        for (const RecordedRequest &r : scheduler.requests())
            if (r.path == DAGS_PATH)
                out << r;
        return out;
    }
};

} // namespace velmoratest
