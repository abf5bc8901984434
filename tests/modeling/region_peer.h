/*
 * Plays a region's console and model host for tests by mapping the method and path of each request
 * to a named operation. An operation is recorded first, then it waits if the test holds it, then
 * it fails if the test asked for that, and only after this does it change state and answer. The
 * test thread prepares answers and reads the records while requests are being served, so one mutex
 * guards the shared state. Results, failures and records are told apart by the operation names,
 * which the setters and readers take as arguments.
 */
#pragma once

// A Kubernetes region on loopback for the deployment tests: a scripted server playing the
// console (models, versions, deployments, tokens, publication, workflow services) and the
// model host. It answers by the request's path, records the files it received and checks that
// every upload carries the token it handed out.

#include "support/scripted_http_server.h"

#include "core/cloud/regions.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QMutex>
#include <QSemaphore>
#include <QSet>
#include <QStringList>

#include <memory>

namespace velmoratest {

// Setters go before the requests they are meant for, and readers return copies taken under the
// lock. clear() between cases removes records and failures but keeps the prepared lists.
class RegionPeer {
public:
    // Names of the operations, as calls() lists them.
    static inline const QString DEPLOYMENTS = QStringLiteral("deployments");
    static inline const QString CREATE_MODEL = QStringLiteral("create_model");
    static inline const QString GET_MODEL = QStringLiteral("get_model");
    static inline const QString CREATE_VERSION = QStringLiteral("create_version");
    static inline const QString TOKEN = QStringLiteral("token");
    static inline const QString UPLOAD_FILE = QStringLiteral("upload_file");
    static inline const QString UPLOAD_DONE = QStringLiteral("upload_done");
    static inline const QString PUBLISH = QStringLiteral("publish");
    static inline const QString SERVICES = QStringLiteral("services");
    static inline const QString WORKFLOW_FILE = QStringLiteral("workflow_file");
    static inline const QString WORKFLOW_DEPLOY = QStringLiteral("workflow_deploy");

    RegionPeer()
    {
        // The handler keeps a pointer to this object, so the peer must stay where it was built;
        // its mutex also rules out copying.
        server.set_handler([this](const RecordedRequest &r) { return answer(r); });
    }
    // server is declared before the maps and would be destroyed after them. Stopping it here ends
    // the requests while the members that answer() uses still exist.
    ~RegionPeer() { server.stop(); }

    ScriptedHttpServer server;

    // A region whose console is this peer.
    std::shared_ptr<velmoracore::K8sRegion> region(const QString &name = QStringLiteral("k8s-eu"))
    {
        auto r = std::make_shared<velmoracore::K8sRegion>(name);
        r->long_name = name + QStringLiteral(" (long)");
        r->k8s_config.host_url = server.url_text();
        r->k8s_config.email = name + QStringLiteral("@example.com");
        return r;
    }

    // What to answer (set before the requests).
    void fail(const QString &operation)
    {
        QMutexLocker l(&m_mutex);
        // The operation keeps failing until clear(), and several can fail at once. The name has to
        // be one of the constants above, as others match no request.
        m_failing.insert(operation);
    }
    void set_deployments(const QList<std::pair<QString, QString>> &name_key)
    {
        QMutexLocker l(&m_mutex);
        m_deployments = name_key;
    }
    void set_services(const QStringList &names)
    {
        QMutexLocker l(&m_mutex);
        // Stays in force after clear(), so a test that changes it restores it.
        m_services = names;
    }
    void set_model_url(const QString &url)
    {
        QMutexLocker l(&m_mutex);
        m_model_url = url;
    }
    // The next answers of an operation wait until the test releases them.
    std::shared_ptr<QSemaphore> hold(const QString &operation)
    {
        QMutexLocker l(&m_mutex);
        auto s = std::make_shared<QSemaphore>(0);
        // One hold stops one request: answer() takes the semaphore out of the map, and the request
        // after it passes freely. The test must release it, or that request stays blocked.
        m_holds.insert(operation, s);
        return s;
    }

    static inline const QString TOKEN_VALUE = QStringLiteral("upl-7c1e-secret");

    // The operations asked for, in order.
    QStringList calls() const
    {
        QMutexLocker l(&m_mutex);
        // Includes operations that were held or made to fail, because they are noted before either
        // is looked at.
        return m_calls;
    }
    // Model files received (path under the upload -> bytes), and the files of workflows.
    QMap<QString, QByteArray> model_files() const
    {
        QMutexLocker l(&m_mutex);
        return m_model_files;
    }
    QMap<QString, QByteArray> workflow_files() const
    {
        QMutexLocker l(&m_mutex);
        return m_workflow_files;
    }
    // The bodies of the requests of one operation, in order.
    QList<QJsonObject> bodies(const QString &operation) const
    {
        QMutexLocker l(&m_mutex);
        QList<QJsonObject> out;
        for (const auto &[op, body] : m_bodies)
            if (op == operation)
                out << body;
        return out;
    }
    // Upload requests that came without the token handed out.
    int uploads_without_token() const
    {
        QMutexLocker l(&m_mutex);
        return m_bad_token;
    }
    void clear()
    {
        // The services, the deployments, the model URL and a hold no request has met yet are left
        // as they are.
        QMutexLocker l(&m_mutex);
        m_calls.clear();
        m_model_files.clear();
        m_workflow_files.clear();
        m_bodies.clear();
        m_bad_token = 0;
        m_failing.clear();
        server.clear_requests();
    }

private:
    std::optional<ScriptedResponse> answer(const RecordedRequest &r)
    {
        // For /api/v1/workflow_services the parts are api, v1 and workflow_services, and s keeps
        // just the last one. Paths outside /api/v1 get no answer from here.
        const QStringList seg = r.path.split(u'/', Qt::SkipEmptyParts);
        if (seg.size() < 3 || seg[0] != QLatin1String("api") || seg[1] != QLatin1String("v1"))
            return std::nullopt;
        const QStringList s = seg.mid(2);
        const QByteArray m = r.method;
        // The number of parts is checked before they are indexed. An upload needs more than five,
        // so that at least one part of a file name follows "files" at index 4.
        QString op;
        if (m == "GET" && s == QStringList{"model_deployments"})
            op = DEPLOYMENTS;
        else if (m == "POST" && s == QStringList{"models"})
            op = CREATE_MODEL;
        else if (m == "GET" && s.size() == 2 && s[0] == QLatin1String("models"))
            op = GET_MODEL;
        else if (m == "POST" && s.size() == 3 && s[0] == QLatin1String("models") && s[2] == QLatin1String("versions"))
            op = CREATE_VERSION;
        else if (m == "POST" && s.size() == 3 && s[0] == QLatin1String("models") && s[2] == QLatin1String("token"))
            op = TOKEN;
        else if (m == "PUT" && s.size() > 5 && s[0] == QLatin1String("model_uploads") && s[4] == QLatin1String("files"))
            op = UPLOAD_FILE;
        else if (m == "POST" && s.size() == 5 && s[0] == QLatin1String("model_uploads") && s[4] == QLatin1String("complete"))
            op = UPLOAD_DONE;
        else if (m == "POST" && s.size() == 3 && s[0] == QLatin1String("model_versions") && s[2] == QLatin1String("publish"))
            op = PUBLISH;
        else if (m == "GET" && s == QStringList{"workflow_services"})
            op = SERVICES;
        else if (m == "PUT" && s.size() > 5 && s[0] == QLatin1String("workflow_services") && s[4] == QLatin1String("files"))
            op = WORKFLOW_FILE;
        else if (m == "POST" && s.size() == 5 && s[0] == QLatin1String("workflow_services") && s[4] == QLatin1String("deploy"))
            op = WORKFLOW_DEPLOY;
        if (op.isEmpty())
            return std::nullopt;

        std::shared_ptr<QSemaphore> hold;
        {
            // Noted before the wait, so a test can see in calls() that the request has arrived
            // while its answer is still held.
            QMutexLocker l(&m_mutex);
            m_calls << op;
            m_bodies.append({op, r.json().object()});
            hold = m_holds.take(op);
        }
        // The wait happens without the mutex; otherwise calls() in the test would block and the
        // test could never reach its release.
        if (hold)
            hold->acquire();
        QMutexLocker l(&m_mutex);
        // Looked up after the hold and before any file is stored, so a failing upload leaves no
        // trace in the received files.
        if (m_failing.contains(op))
            return ScriptedResponse::json(500, QByteArray(R"({"message":"scripted failure"})"));
        const auto json = [](const QJsonObject &o) { return ScriptedResponse::json(200, QJsonDocument(o)); };
        if (op == DEPLOYMENTS) {
            QJsonArray list;
            for (const auto &[name, key] : m_deployments)
                list.append(QJsonObject{{"name", name}, {"key", key}});
            return json({{"model_deployments", list}});
        }
        if (op == CREATE_MODEL) {
            // Remembered so that a later request for m-new returns the name it was created with;
            // other ids are answered as churn.
            m_created_name = r.json().object().value("name").toString();
            return json({{"model_id", "m-new"}});
        }
        if (op == GET_MODEL) {
            const bool created = s[1] == QLatin1String("m-new");
            return json({{"model_id", s[1]},
                         {"name", created ? m_created_name : QStringLiteral("churn")},
                         {"model_prefix", QJsonObject{{"prefix", "models/marketing"}, {"key", "pk-1"}}}});
        }
        if (op == CREATE_VERSION)
            return json({{"id", "v-" + s[1]}, {"version", "3"},
                         {"model_deployment", r.json().object().value("deployment_key").toString()}});
        if (op == TOKEN)
            return json({{"token", TOKEN_VALUE}});
        if (op == UPLOAD_FILE || op == UPLOAD_DONE) {
            // Both the file uploads and the closing request of a model need the exact token from
            // the token operation. A mismatch is counted, answered with 401 and stores nothing.
            if (r.header("authorization") != "Bearer " + TOKEN_VALUE.toUtf8()) {
                ++m_bad_token;
                return ScriptedResponse::json(401, QByteArray(R"({"message":"bad token"})"));
            }
            if (op == UPLOAD_FILE) {
                m_model_files.insert(s.mid(5).join(u'/'), r.body);
                return json({});
            }
            return json({{"model_url", m_model_url}});
        }
        if (op == PUBLISH)
            return json({});
        if (op == SERVICES) {
            QJsonArray list;
            for (const QString &n : m_services)
                list.append(QJsonObject{{"name", n}});
            return json({{"workflow_services", list}});
        }
        if (op == WORKFLOW_FILE) {
            // With service flows-a, workflow key etl and the parts sql and load.sql after "files",
            // the key becomes flows-a|etl|sql/load.sql.
            m_workflow_files.insert(s[1] + u'|' + s[3] + u'|' + s.mid(5).join(u'/'), r.body);
            return json({});
        }
        return json({}); // WORKFLOW_DEPLOY
    }

    // Mutable because the const readers lock it too.
    mutable QMutex m_mutex;
    QSet<QString> m_failing;
    QList<std::pair<QString, QString>> m_deployments{{"Test", "dep-test"}, {"Production", "dep-prod"}};
    QStringList m_services{"flows-a", "flows-b"};
    QString m_model_url = QStringLiteral("https://models.example.com/serving/models/marketing/churn?get_meta=true");
    QString m_created_name;
    QMap<QString, std::shared_ptr<QSemaphore>> m_holds;
    QStringList m_calls;
    QMap<QString, QByteArray> m_model_files;
    QMap<QString, QByteArray> m_workflow_files;
    QList<std::pair<QString, QJsonObject>> m_bodies;
    int m_bad_token = 0;
};

} // namespace velmoratest
