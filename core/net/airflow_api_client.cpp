/*
 * Lists a cluster's workflows by paging through the scheduler's REST API. get_dags asks the
 * Kubernetes console for the cluster definition, takes the scheduler address from it, checks that
 * address, and then loops over pages until the listing is complete. The page requests take their
 * tokens from the same console object that fetched the definition. A failure at any point returns
 * an empty list with the reason, so a partly read listing never reaches the caller.
 */
#include "core/net/airflow_api_client.h"

#include "core/base/core_conf.h"
#include "core/net/http_json_call.h"
#include "core/net/k8s_console_client.h"

#include <QJsonArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QUrlQuery>

#include <algorithm>

namespace velmoracore {

namespace {
const QString CONTEXT = QStringLiteral("Could not list the workflows of the cluster");

// A reply is passed where an HTTP exchange caused the failure. Its status 401 marks the result
// unauthorized, which lets callers tell a login problem from other failures.
OPResult failed(const QString &details, const HttpReply *reply = nullptr)
{
    OPResult r = OPResult::fail(CONTEXT, details);
    if (reply && reply->http_status == 401) {
        r.is_unauthorized = true;
        r.error_code = 401;
    }
    return r;
}

bool is_this_computer(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}
} // namespace

AirflowApiClient::AirflowApiClient(std::shared_ptr<const K8sRegion> region) : m_region(std::move(region))
{
    const int secs = core_conf_glbl().airflow__request_timeout_secs;
    // A setting of 0 or below becomes one second.
    timeout_msecs = std::max(1, secs) * 1000;
}

std::pair<QList<AirflowDag>, OPResult> AirflowApiClient::get_dags() const
{
    if (!m_region)
        return {{}, failed(QStringLiteral("No Kubernetes region is given"))};
    // The console is asked afresh each time: the account may have logged in again meanwhile.
    K8sConsoleClient console(*m_region);
    console.timeout_msecs = timeout_msecs;
    auto [definition, cluster_result] = console.get_cluster_definition();
    if (!cluster_result.success)
        return {{}, cluster_result};
    const QUrl base(definition.airflow_url);
    if (definition.airflow_url.isEmpty() || !HttpJsonCall::is_usable_base_url(base))
        return {{}, failed(QStringLiteral("The cluster of %1 names no workflow scheduler address").arg(console.console_url()))};
    const QString where = base.toString();
    // The requests carry the account's token: in clear only to this computer.
    if (base.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0 && !is_this_computer(base.host()))
        return {{}, failed(QStringLiteral("The workflow scheduler address %1 is plain http to another computer; "
                                          "the account's token is sent only over https")
                               .arg(base.toString(QUrl::RemoveUserInfo)))};

    const auto &tokens = console.k8s_token_manager;
    // Without a refresh token the requests carry no Authorization header, and a 401 is reported at
    // once because there is nothing to renew.
    const bool logged_in = tokens && tokens->has_refresh_token();
    QList<AirflowDag> dags;
    bool renewed = false;
    for (;;) {
        HttpJsonCall::Headers headers;
        if (logged_in) {
            HttpReply token_reply;
            const QString token = tokens->access_token(console.console_url(), timeout_msecs, &token_reply);
            if (token.isEmpty()) {
                // Turned into 401 so that failed() marks a refused token request as unauthorized.
                if (token_reply.http_status == 403)
                    token_reply.http_status = 401;
                return {{}, failed(HttpJsonCall::describe_failure(token_reply), &token_reply)};
            }
            headers.append({QByteArrayLiteral("Authorization"), QByteArrayLiteral("Bearer ") + token.toUtf8()});
        }
        QUrl url = HttpJsonCall::join_path(base, {QStringLiteral("api"), QStringLiteral("v1"), QStringLiteral("dags")});
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("limit"), QString::number(PAGE_LIMIT));
        // The offset counts the DAGs read so far, so nothing is skipped when the scheduler returns
        // smaller pages than asked for: with pages of 50 it runs 0, 50, 100.
        query.addQueryItem(QStringLiteral("offset"), QString::number(dags.size()));
        url.setQuery(query);
        const HttpReply reply = HttpJsonCall::get(url, headers, timeout_msecs);
        // Drops the refused token and asks for the same offset again. A second 401 in a row falls
        // through to the failure below, so the retry cannot loop.
        if (reply.http_status == 401 && logged_in && !renewed) {
            tokens->invalidate_access_token();
            renewed = true;
            continue;
        }
        if (!reply.ok())
            return {{}, failed(HttpJsonCall::describe_failure(reply), &reply)};

        const auto doc = reply.json();
        if (!doc || !doc->isObject())
            return {{}, failed(QStringLiteral("The answer of %1 is not a JSON object").arg(where))};
        const QJsonObject page = doc->object();
        const QJsonValue list = page.value(QLatin1String("dags"));
        if (!list.isArray())
            return {{}, failed(QStringLiteral("The answer of %1 holds no list of DAGs").arg(where))};
        const QJsonArray entries = list.toArray();
        for (const QJsonValue &v : entries) {
            const QJsonObject o = v.toObject();
            const QJsonValue id = o.value(QLatin1String("dag_id"));
            const QJsonValue description = o.value(QLatin1String("description"));
            if (!v.isObject() || !id.isString())
                return {{}, failed(QStringLiteral("The answer of %1 lists a DAG whose dag_id is not text").arg(where))};
            if (!description.isString() && !description.isNull() && !description.isUndefined())
                return {{}, failed(QStringLiteral("The answer of %1 lists the DAG %2 with a description that is not text")
                                       .arg(where, id.toString()))};
            dags.append({id.toString(), description.toString()});
        }
        if (dags.size() > MAX_DAGS)
            return {{}, failed(QStringLiteral("%1 lists more than %2 DAGs").arg(where).arg(MAX_DAGS))};
        const QJsonValue total = page.value(QLatin1String("total_entries"));
        // An empty page ends the listing even when the total promised more (DAGs removed meanwhile).
        if (entries.isEmpty())
            break;
        // With a total of 250, pages of 100, 100 and 50 end the loop at 250. Without a total, 200
        // DAGs take a third request, whose empty page ends it above.
        if (total.isDouble() ? dags.size() >= total.toDouble() : entries.size() < PAGE_LIMIT)
            break;
        // The next page gets its own renewal, since a long listing may outlast more than one
        // token.
        renewed = false;
    }
    return {dags, OPResult::ok()};
}

} // namespace velmoracore
