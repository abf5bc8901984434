// The model configuration and image version tasks, through the real coordinator, against
// a scripted loopback server playing the console, the model host and the image registry.
#include "support/scripted_http_server.h"

#include "app/common_visuals/get_available_container_image_versions_thread.h"
#include "app/common_visuals/get_model_config_thread.h"
#include "app/common_visuals/model_selection_state.h"
#include "app/job_coordination/thread_manager.h"
#include "appdefs/app_def.h"
#include "core/base/core_conf.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/cloud/container_helper.h"
#include "core/net/model_host_url_resolver.h"
#include "support/test_waits.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QTest>
#include <QVersionNumber>

using namespace velmora;
using namespace velmoracore;
using velmoratest::ScriptedHttpServer;
using velmoratest::ScriptedResponse;

namespace {

// Also the needle that log_mentions looks for, so it has to be a string no ordinary log line would
// contain.
const QString SECRET = QStringLiteral("tok-5ecret-value");

// A copy of what a finished task holds, taken in its completion callback, so the checks need no
// pointer to the task. It serves both tasks: token and model_conf are filled by run_model_config,
// suitable and possible by run_image_versions. run_model_config fills it by position, so a change
// in the order of the fields must be made there too.
struct Outcome {
    // Set by the completion callback alone; still false after the wait means the callback never
    // came. success is false by default as well, so !success on its own does not prove that a task
    // ran and failed.
    bool delivered = false;
    bool success = false;
    OPResult op_result;
    std::optional<QString> token;
    std::optional<ModelConf> model_conf;
    QString suitable;
    std::optional<QString> possible;
};

// The url may carry a path such as /c2. Giving each test its own path keeps its scripted console
// answers apart from those of the others.
std::shared_ptr<K8sRegion> region_at(const QString &url)
{
    auto r = std::make_shared<K8sRegion>(QStringLiteral("k8s-eu"));
    r->k8s_config.host_url = url;
    return r;
}

// The id m-17 ends up in the console's token path, while the prefix and name make up the model
// host's path, /models/pfx/churn/config.
ModelMeta churn_meta()
{
    return {QStringLiteral("m-17"), QStringLiteral("churn"), {QStringLiteral("pfx")}};
}

// Searches the details as well as the text, since a value that leaked through an error's details
// would not show in the message itself.
bool log_mentions(const LogCapture &log, const QString &text)
{
    for (const LogRecord &r : log.records()) {
        if (r.text.contains(text) || (r.details && r.details->contains(text)))
            return true;
    }
    return false;
}

} // namespace

class TestTasks : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    // Runs before each test and each data row, so request_count(), first() and at(1) refer to the
    // current test's requests alone.
    void init() { server->clear_requests(); }

    void token_failure_makes_one_call();
    void both_requests_succeed();
    void version_is_sent_when_chosen();
    void model_host_failure();
    void silent_or_hanging_console_fails_cleanly();
    void selection_state_uses_metadata_prefix();

    void image_versions_found();
    void image_versions_none_newer();
    void image_registry_failure_keeps_latest();
    void choose_image_tags_data();
    void choose_image_tags();

    void resolve_model_url_data();
    void resolve_model_url();

private:
    Outcome run_model_config(const std::shared_ptr<K8sRegion> &region, const ModelMeta &meta,
                             const std::optional<ModelVersionInfo> &version = std::nullopt,
                             int timeout_msecs = 30000);
    Outcome run_image_versions();

    // Members are destroyed in reverse order: thread_manager first, then the owner handed to the
    // tasks, and the server they talk to last.
    std::unique_ptr<ScriptedHttpServer> server;
    QObject owner;
    ThreadManager thread_manager;
};

// The port is known only once the server listens, so the global configuration is pointed at it
// here, before any task starts. The model host lives under /host and the registry at the root,
// which is why the tests script /host/api/... and /v2/velmora/worker/tags/list on the same server.
void TestTasks::initTestCase()
{
    server = std::make_unique<ScriptedHttpServer>();
    QVERIFY(server->is_listening());
    core_conf_glbl().model_host__url = server->url_text() + QStringLiteral("/host");
    core_conf_glbl().container__registry_url = server->url_text();
    core_conf_glbl().container__image_name = QStringLiteral("velmora/worker");
}

// Runs one task through thread_manager and returns after its callback has filled the outcome, or
// with delivered still false when the wait runs out.
Outcome TestTasks::run_model_config(const std::shared_ptr<K8sRegion> &region, const ModelMeta &meta,
                                    const std::optional<ModelVersionInfo> &version, int timeout_msecs)
{
    Outcome out;
    auto *task = new GetModelConfigThread(&owner, region, meta, version);
    // Has to be set before the start, so that the first request is already made with it.
    task->console_client.timeout_msecs = timeout_msecs;
    thread_manager.start_thread(task, [&out](VMRThread *t) {
        auto *task = static_cast<GetModelConfigThread *>(t);
        out = {true, task->success(), task->op_result, task->token, task->model_conf, {}, {}};
    });
    // QTRY_VERIFY_WITH_TIMEOUT leaves its function with a bare return on failure, which does not
    // compile in a function that returns Outcome; the lambda called on the spot gives it a void
    // function to leave. The macro also keeps processing events while it waits, which lets the
    // callback arrive on this thread.
    [&] { QTRY_VERIFY_WITH_TIMEOUT(out.delivered, velmora_test::wait_ms()); }();
    return out;
}

Outcome TestTasks::run_image_versions()
{
    Outcome out;
    auto *task = new GetAvailableContainerImageVersionsThread(&owner);
    // Must be checked before the start, as the task may replace both values once it runs. QVERIFY
    // cannot be used here because the function returns a value, so a mismatch is printed and does
    // not fail the test by itself.
    if (task->latest_suitable_image_v != QLatin1String("latest") || task->latest_possible_image_v)
        qWarning("fresh task does not start at \"latest\" and absent");
    thread_manager.start_thread(task, [&out](VMRThread *t) {
        auto *task = static_cast<GetAvailableContainerImageVersionsThread *>(t);
        out.delivered = true;
        out.success = task->success();
        out.op_result = task->op_result;
        out.suitable = task->latest_suitable_image_v;
        out.possible = task->latest_possible_image_v;
    });
    [&] { QTRY_VERIFY_WITH_TIMEOUT(out.delivered, velmora_test::wait_ms()); }();
    return out;
}

// A refused token ends the task: the model host is never asked, so the server sees exactly one
// request. The details join the HTTP status and the "message" field of the JSON answer into "HTTP
// 403: not allowed".
void TestTasks::token_failure_makes_one_call()
{
    server->set_response("POST", QStringLiteral("/console/api/v1/models/m-17/token"),
                         ScriptedResponse::json(403, QByteArray(R"({"message":"not allowed"})")));
    const Outcome out = run_model_config(region_at(server->url_text() + QStringLiteral("/console")), churn_meta());
    QVERIFY(out.delivered);
    QVERIFY(!out.success);
    QCOMPARE(out.op_result.details.value_or(QString()), QStringLiteral("HTTP 403: not allowed"));
    QVERIFY(!out.model_conf);
    QCOMPARE(server->request_count(), 1);
    QCOMPARE(server->requests().first().json().object().value(QStringLiteral("upload")), QJsonValue(false));
}

void TestTasks::both_requests_succeed()
{
    // Has to exist before the task starts, or the lines it logs on the way would be missed.
    LogCapture log;
    const QString console = server->url_text() + QStringLiteral("/c2");
    server->set_response("POST", QStringLiteral("/c2/api/v1/models/m-17/token"),
                         ScriptedResponse::json(200, QJsonDocument(QJsonObject{{"token", SECRET}})));
    server->set_response("GET", QStringLiteral("/host/api/v1/models/pfx/churn/config"),
                         ScriptedResponse::json(200, QByteArray(R"({"model_name":"churn","target":"left"})")));
    const Outcome out = run_model_config(region_at(console), churn_meta());
    QVERIFY(out.success);
    QCOMPARE(out.token.value_or(QString()), SECRET);
    QVERIFY(out.model_conf);
    QCOMPARE(out.model_conf->model_name, QStringLiteral("churn"));
    QCOMPARE(out.model_conf->data.value(QStringLiteral("target")).toString(), QStringLiteral("left"));
    QCOMPARE(log.count(QStringLiteral("Model_conf name: churn"), LogLevel::DEBUG), 1);
    QVERIFY(!log_mentions(log, SECRET));

    const auto requests = server->requests();
    QCOMPARE(requests.size(), 2);
    // The config request comes second because it carries the token that the first one fetched.
    const auto &config = requests.at(1);
    QCOMPARE(config.header("Authorization"), QByteArray("Bearer ") + SECRET.toUtf8());
    // The model host is told which console issued the token, with its whole address including the
    // /c2 path.
    QCOMPARE(config.query_value(QStringLiteral("console")), console);
    QVERIFY(!config.has_query(QStringLiteral("version"))); // no version chosen
}

// The version holds spaces and an ampersand on purpose: sent unencoded, the ampersand would end
// the parameter and the server would read back only "3 ".
void TestTasks::version_is_sent_when_chosen()
{
    server->set_response("POST", QStringLiteral("/c3/api/v1/models/m-17/token"),
                         ScriptedResponse::json(200, QJsonDocument(QJsonObject{{"token", SECRET}})));
    server->set_response("GET", QStringLiteral("/host/api/v1/models/pfx/churn/config"),
                         ScriptedResponse::json(200, QByteArray(R"({"model_name":"churn"})")));
    const Outcome out = run_model_config(region_at(server->url_text() + QStringLiteral("/c3")), churn_meta(),
                                         ModelVersionInfo{QStringLiteral("3 & up"), {}});
    QVERIFY(out.success);
    QCOMPARE(server->requests().last().query_value(QStringLiteral("version")), QStringLiteral("3 & up"));
}

void TestTasks::model_host_failure()
{
    LogCapture log;
    server->set_response("POST", QStringLiteral("/c4/api/v1/models/m-17/token"),
                         ScriptedResponse::json(200, QJsonDocument(QJsonObject{{"token", SECRET}})));
    server->set_response("GET", QStringLiteral("/host/api/v1/models/pfx/gone/config"),
                         ScriptedResponse::json(404, QByteArray(R"({"message":"no such model"})")));
    // Only the name changes, so the token request still goes to m-17 and succeeds, while the
    // config path becomes pfx/gone and gets the 404.
    ModelMeta meta = churn_meta();
    meta.name = QStringLiteral("gone");
    const Outcome out = run_model_config(region_at(server->url_text() + QStringLiteral("/c4")), meta);
    QVERIFY(!out.success);
    // The token was fetched before the second request failed, and it stays on the task although
    // the task as a whole did not succeed.
    QVERIFY(out.token);
    QVERIFY(!out.model_conf);
    QCOMPARE(out.op_result.details.value_or(QString()), QStringLiteral("HTTP 404: no such model"));
    QVERIFY(!log.contains(QStringLiteral("Model_conf name")));
    QVERIFY(!log_mentions(log, SECRET));
}

void TestTasks::silent_or_hanging_console_fails_cleanly()
{
    ScriptedResponse dropped;
    dropped.close_without_answer = true;
    server->set_response("POST", QStringLiteral("/c6/api/v1/models/m-17/token"), dropped);
    Outcome out = run_model_config(region_at(server->url_text() + QStringLiteral("/c6")), churn_meta());
    QVERIFY(!out.success);
    // A dropped connection has no status or body to quote, so only the presence of some
    // explanation is checked.
    QVERIFY(out.op_result.details && !out.op_result.details->isEmpty());

    ScriptedResponse slow = ScriptedResponse::json(200, QJsonDocument(QJsonObject{{"token", SECRET}}));
    slow.delay_msecs = 3000;
    server->set_response("POST", QStringLiteral("/c7/api/v1/models/m-17/token"), slow);
    QElapsedTimer clock;
    clock.start();
    out = run_model_config(region_at(server->url_text() + QStringLiteral("/c7")), churn_meta(), std::nullopt, 300);
    QVERIFY(!out.success);
    // The answer is due after 3000 ms and the client gives up after 300 ms. Ending below 2500 ms
    // shows that the timeout stopped the task and not the late answer.
    QVERIFY(clock.elapsed() < 2500);
    QVERIFY(out.op_result.details.value_or(QString()).startsWith(QStringLiteral("No answer from 127.0.0.1")));
    QVERIFY(!out.token);
}

void TestTasks::selection_state_uses_metadata_prefix()
{
    const QString console = server->url_text() + QStringLiteral("/c5");
    // The two prefixes differ on purpose: "other" is the one selected, "pfx" the one in the
    // model's metadata. Both the serving URL and the config request must use "pfx".
    ModelSelectionState state({.region = region_at(console),
                               .model_prefix = ModelPrefix{QStringLiteral("other")},
                               .model_meta = churn_meta()});
    QVERIFY(!state.token());
    QCOMPARE(state.model_url(), console + QStringLiteral("/serving/pfx/churn/predict"));

    server->set_response("POST", QStringLiteral("/c5/api/v1/models/m-17/token"),
                         ScriptedResponse::json(200, QJsonDocument(QJsonObject{{"token", SECRET}})));
    server->set_response("GET", QStringLiteral("/host/api/v1/models/pfx/churn/config"),
                         ScriptedResponse::json(200, QByteArray(R"({"model_name":"churn"})")));
    const Outcome out = run_model_config(state.region, *state.model_meta, state.version_info);
    QVERIFY(out.success);
    QCOMPARE(server->requests().last().path, QStringLiteral("/host/api/v1/models/pfx/churn/config"));
    state.set_token(*out.token);
    QCOMPARE(state.token().value_or(QString()), SECRET);
    state.set_token(QStringLiteral("newer"));
    QCOMPARE(state.token().value_or(QString()), QStringLiteral("newer"));

    // With a prefix but no metadata there is no model name to build a URL from, so model_url
    // throws instead of returning a partial one.
    ModelSelectionState prefix_only({.region = region_at(console), .model_prefix = ModelPrefix{QStringLiteral("p")}});
    QVERIFY_THROWS_EXCEPTION(ValueError, prefix_only.model_url());
}

void TestTasks::image_versions_found()
{
    // The tags are built from the running app's own version, so the test still holds when that
    // version changes.
    const QVersionNumber app = QVersionNumber::fromString(AppDef::APP_VERSION());
    const int M = app.majorVersion(), m = app.minorVersion();
    auto v = [](int a, int b, int c) { return QStringLiteral("%1.%2.%3").arg(a).arg(b).arg(c); };
    // For an app at 2.3 these are 2.3.0, 2.3.7, 2.4.0, latest, "2.3.9;rm -rf" and "2.3.10 x". The
    // last two would beat 2.3.7 if only their leading numbers were read, so they must be refused
    // whole; 2.3.7 is then suitable and 2.4.0 possible.
    const QStringList tags = {v(M, m, 0), v(M, m, 7), v(M, m + 1, 0), QStringLiteral("latest"),
                              v(M, m, 9) + QStringLiteral(";rm -rf"), v(M, m, 10) + QStringLiteral(" x")};
    server->set_response("GET", QStringLiteral("/v2/velmora/worker/tags/list"),
                         ScriptedResponse::json(200, QJsonDocument(QJsonObject{
                             {"name", "velmora/worker"}, {"tags", QJsonArray::fromStringList(tags)}})));
    const Outcome out = run_image_versions();
    QVERIFY(out.success);
    QCOMPARE(out.suitable, v(M, m, 7));
    QCOMPARE(out.possible.value_or(QString()), v(M, m + 1, 0));
}

// Having nothing newer is a plain success: the status says so, there is no message, and possible
// stays absent and not an empty string.
void TestTasks::image_versions_none_newer()
{
    const QVersionNumber app = QVersionNumber::fromString(AppDef::APP_VERSION());
    const QString only = QStringLiteral("%1.%2.1").arg(app.majorVersion()).arg(app.minorVersion());
    server->set_response("GET", QStringLiteral("/v2/velmora/worker/tags/list"),
                         ScriptedResponse::json(200, QJsonDocument(QJsonObject{
                             {"tags", QJsonArray::fromStringList({only, QStringLiteral("latest")})}})));
    const Outcome out = run_image_versions();
    QVERIFY(out.success);
    QCOMPARE(out.op_result.status, OPResult::STATUS_SUCCESS);
    QVERIFY(!out.op_result.msg);
    QCOMPARE(out.suitable, only);
    QVERIFY(!out.possible);
}

// On failure the task keeps the values it was created with, "latest" and absent, so a caller still
// has a tag to use. The registry's own words must reach the message.
void TestTasks::image_registry_failure_keeps_latest()
{
    server->set_response("GET", QStringLiteral("/v2/velmora/worker/tags/list"),
                         ScriptedResponse::json(503, QByteArray(R"({"message":"registry down"})")));
    const Outcome out = run_image_versions();
    QVERIFY(!out.success);
    QCOMPARE(out.suitable, QStringLiteral("latest"));
    QVERIFY(!out.possible);
    QVERIFY(!out.op_result.msgs.isEmpty());
    QVERIFY(out.op_result.msg.value_or(QString()).contains(QStringLiteral("registry down")));
}

// An empty suitable column means the call must throw; an empty newer column means no newer tag is
// returned.
void TestTasks::choose_image_tags_data()
{
    QTest::addColumn<QString>("app");
    QTest::addColumn<QStringList>("tags");
    QTest::addColumn<QString>("suitable"); // empty: refused
    QTest::addColumn<QString>("newer");
    QTest::newRow("same line, newest patch") << "2.3.1" << QStringList{"2.3.0", "2.3.5", "2.2.9"} << "2.3.5" << "";
    // No 2.3.x tag exists, so the choice falls back to the highest line below the app's, 2.2.9,
    // and 2.4.0 is offered as newer.
    QTest::newRow("older line when the app's has none") << "2.3.1" << QStringList{"2.2.9", "2.4.0"} << "2.2.9" << "2.4.0";
    // Compared as text, 1.9.0 would sort above both 1.10.2 and 1.11.0.
    QTest::newRow("numeric, not text, order") << "1.10.0" << QStringList{"1.9.0", "1.10.2", "1.11.0"} << "1.10.2" << "1.11.0";
    QTest::newRow("leading v kept as written") << "3.0.0" << QStringList{"v3.0.1", "v4.0.0"} << "v3.0.1" << "v4.0.0";
    QTest::newRow("no version tags") << "1.0.0" << QStringList{"latest", "dev"} << "" << "";
    // A newer line alone is not enough: without a tag at or below the app's line the call throws,
    // and 1.1.0 is not offered.
    QTest::newRow("only newer lines") << "1.0.0" << QStringList{"1.1.0"} << "" << "";
    // "1.0.9$(id)" would win over 1.0.1 by number, and "2.0.0 " would count as newer but for its
    // trailing space; both are dropped, not trimmed.
    QTest::newRow("unsafe tags never returned") << "1.0.0" << QStringList{"1.0.1", "1.0.9$(id)", "2.0.0 "} << "1.0.1" << "";
    QTest::newRow("app version not a number") << "dev-build" << QStringList{"1.0.0"} << "" << "";
}

// For the refused rows only the exception is checked. In the others an absent newer tag becomes an
// empty string, to match the empty column.
void TestTasks::choose_image_tags()
{
    QFETCH(QString, app);
    QFETCH(QStringList, tags);
    QFETCH(QString, suitable);
    QFETCH(QString, newer);
    if (suitable.isEmpty()) {
        QVERIFY_THROWS_EXCEPTION(ValueError, ContainerHelper::choose_image_tags(app, tags));
        return;
    }
    const auto [s, n] = ContainerHelper::choose_image_tags(app, tags);
    QCOMPARE(s, suitable);
    QCOMPARE(n.value_or(QString()), newer);
}

void TestTasks::resolve_model_url_data()
{
    QTest::addColumn<QString>("console");
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("version"); // empty: none chosen
    QTest::addColumn<QString>("expected"); // empty: refused
    QTest::newRow("plain") << "https://c.example.com" << "p" << "m" << "" << "https://c.example.com/serving/p/m/predict";
    // The console's own path is kept, its trailing slash is not doubled and its query is dropped;
    // a chosen version adds versions/7 before predict.
    QTest::newRow("base path and version") << "https://c.example.com/k8s/?x=1" << "p" << "m" << "7"
                                           << "https://c.example.com/k8s/serving/p/m/versions/7/predict";
    // The slash in the prefix becomes %2F, so it cannot add a path segment, and ? and # are
    // encoded because they would otherwise start a query or a fragment.
    QTest::newRow("names are single segments") << "http://127.0.0.1:8080" << "a b/c" << "n?x#y" << ""
                                               << "http://127.0.0.1:8080/serving/a%20b%2Fc/n%3Fx%23y/predict";
    // Left in the path, /serving/p/../predict would normalise to /serving/predict and lose the
    // prefix, so the name is refused.
    QTest::newRow("dot-dot name") << "https://c.example.com" << "p" << ".." << "" << "";
    QTest::newRow("not an http address") << "ftp://c.example.com" << "p" << "m" << "" << "";
    QTest::newRow("empty name") << "https://c.example.com" << "p" << "" << "" << "";
}

// An empty version column is passed as no version at all, not as a version with an empty name.
void TestTasks::resolve_model_url()
{
    QFETCH(QString, console);
    QFETCH(QString, prefix);
    QFETCH(QString, name);
    QFETCH(QString, version);
    QFETCH(QString, expected);
    const ModelHostUrlResolver resolver;
    std::optional<ModelVersionInfo> v;
    if (!version.isEmpty())
        v = ModelVersionInfo{version, {}};
    if (expected.isEmpty()) {
        QVERIFY_THROWS_EXCEPTION(ValueError, resolver.resolve_model_url(console, prefix, name, v));
        return;
    }
    QCOMPARE(resolver.resolve_model_url(console, prefix, name, v), expected);
}

QTEST_MAIN(TestTasks)
#include "tst_cv_tasks.moc"
