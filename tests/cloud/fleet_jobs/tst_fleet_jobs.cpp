#include "app/job_coordination/thread_manager.h"
#include "app/runtime_snapshot/app_state.h"
#include "cloud/fleet_jobs/get_instance_templates_thread.h"
#include "cloud/fleet_jobs/get_next_ready_node_thread.h"
#include "cloud/fleet_jobs/launch_node_thread.h"
#include "cloud/fleet_jobs/launch_vmr_container_thread.h"
#include "cloud/fleet_jobs/node_service_threads.h"
#include "cloud/fleet_jobs/refresh_k8s_config_thread.h"
#include "cloud/fleet_jobs/refresh_memory_stat_thread.h"
#include "cloud/fleet_jobs/refresh_nodes_thread.h"
#include "cloud/fleet_jobs/start_node_thread.h"
#include "cloud/fleet_jobs/stop_node_thread.h"
#include "cloud/fleet_jobs/wait_node_until_ready_thread.h"
#include "core/base/vmr_error.h"
#include "core/cloud/cloud_lifecycle_def.h"
#include "core/cloud/tcp_tunnel_manager.h"
#include "core/base/core_conf.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/conn/defined_connection.h"
#include "support/worker_fixture.h"
#include "support/test_waits.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTest>

#include <csignal>
#include <mutex>
#include <thread>

using namespace velmora;
using velmoracore::CloudRegionPtr;

namespace {

velmoracore::DefinedConnectionPtr conn(const CloudRegionPtr &region, const std::optional<QString> &instance_id)
{
    auto c = std::make_shared<velmoracore::DefinedConnection>();
    c->region = region;
    c->node_instance_id = instance_id;
    return c;
}

// Whether a connection of this machine to that port is made (a client's end, not the listener's).
bool connected_to(int port)
{
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile f(QString::fromLatin1(table));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : f.readAll().split('\n')) {
            const QList<QByteArray> cols = line.simplified().split(' ');
            // sl local_address rem_address st ...: the remote end is the port, established.
            if (cols.size() > 3 && cols[3] == "01" && cols[2].split(':').value(1).toInt(nullptr, 16) == port)
                return true;
        }
    }
    return false;
}

} // namespace

class TstFleetJobs : public QObject {
    Q_OBJECT
private:
    ThreadManager tm;
    QObject owner;

    // Runs any task through the coordinator; true once its handler ran.
    bool run_task(VMRThread *t)
    {
        bool handled = false;
        tm.start_thread(t, [&](VMRThread *) { handled = true; });
        [&] { QTRY_VERIFY_WITH_TIMEOUT(handled, velmora_test::wait_ms()); }();
        return handled;
    }

    void use_local_worker()
    {
        auto &cm = velmoracore::cloud_manager_glbl();
        cm.worker_program = velmoratest::WorkerFixture::program();
        cm.extra_worker_args = velmoratest::WorkerFixture::test_args({});
    }

    // Runs the task through the coordinator and returns it once its handler ran.
    GetNextReadyNodeThread *run(const velmoracore::DefinedConnectionPtr &c)
    {
        auto *t = new GetNextReadyNodeThread(&owner, c, QStringLiteral("found"), QStringLiteral("failed"));
        bool handled = false;
        tm.start_thread(t, [&](VMRThread *) { handled = true; });
        [&] { QTRY_VERIFY_WITH_TIMEOUT(handled, velmora_test::wait_ms()); }();
        return handled ? t : nullptr;
    }

private Q_SLOTS:
    void initTestCase()
    {
        velmoracore::core_conf_glbl().aws__endpoint_url = QStringLiteral("http://127.0.0.1:9");
        velmoracore::core_conf_glbl().cloud_config_list = QStringLiteral("[]");
    }

    // Over the real local worker: a named worker, a named worker that is gone, no name.
    void next_ready_node_over_the_local_worker()
    {
        auto &cm = velmoracore::cloud_manager_glbl();
        cm.worker_program = velmoratest::WorkerFixture::program();
        cm.extra_worker_args = velmoratest::WorkerFixture::test_args({});
        const auto started = cm.start_local_worker();
        QVERIFY2(started.success, qPrintable(started.msg.value_or(QString())));
        const CloudRegionPtr local = velmoracore::CloudRegions::get_local_container_region();
        const QString id = cm.local_node()->instance_id;

        struct Case {
            const char *what;
            std::optional<QString> instance_id;
            bool found;
        };
        const Case cases[] = {{"named", id, true}, {"named, gone", QStringLiteral("i-gone"), false},
                              {"no name", std::nullopt, true}, {"empty name", QString(), true}};
        for (const Case &c : cases) {
            auto *t = run(conn(local, c.instance_id));
            QVERIFY2(t, c.what);
            QVERIFY2(t->success(), c.what);
            QCOMPARE(t->op_result.msg, std::optional<QString>(QStringLiteral("found")));
            QCOMPARE(bool(t->node), c.found);
            if (c.found)
                QCOMPARE(t->node->instance_id, id);
        }
        cm.stop_local_worker();
    }

    // A failed refresh is reported as that failure, not as "no worker".
    void failed_refresh_and_missing_inputs_keep_their_reason()
    {
        auto aws = std::make_shared<velmoracore::AWSRegion>(QStringLiteral("eu-west-1"));
        auto *t = run(conn(aws, std::nullopt));
        QVERIFY(t);
        QVERIFY(!t->success());
        QVERIFY(!t->node);
        QVERIFY(t->op_result.msg && !t->op_result.msg->isEmpty());
        QVERIFY(*t->op_result.msg != QStringLiteral("found"));

        auto *none = run(conn(nullptr, std::nullopt));
        QVERIFY(none && !none->success());
        QCOMPARE(none->op_result.msg, std::optional<QString>(QStringLiteral("The connection names no Cloud Region")));
        auto *no_conn = run(nullptr);
        QVERIFY(no_conn && !no_conn->success());
        QVERIFY(no_conn->op_result.msg->contains(QStringLiteral("No connection")));
    }
    // The image listing fails (no AWS service here) while the size listing succeeds: the task
    // fails with the image listing's result and both lists are as the calls returned them.
    void template_task_keeps_the_first_failure()
    {
        auto aws = std::make_shared<velmoracore::AWSRegion>(QStringLiteral("eu-west-1"));
        auto *t = new GetInstanceTemplatesThread(&owner, aws, nullptr, true, false);
        bool handled = false;
        tm.start_thread(t, [&](VMRThread *) { handled = true; });
        QTRY_VERIFY_WITH_TIMEOUT(handled, velmora_test::wait_ms());
        QVERIFY(!t->success());
        QVERIFY(t->instance_templates.isEmpty());
        QVERIFY(!t->instance_types.isEmpty());
    }

    // Every constructor: its texts and fields as given or defaulted, its core handle, and no
    // result before its body ran.
    void constructors_keep_their_arguments()
    {
        const auto local = velmoracore::CloudRegions::get_local_container_region();
        const velmoracore::CloudRegionPtr aws_region = std::make_shared<velmoracore::AWSRegion>(QStringLiteral("eu-west-1"));
        auto node = std::make_shared<velmoracore::CloudNode>();
        auto &api = velmoracore::api_manager_glbl();
        const std::optional<QString> none;
        struct Case {
            const char *name;
            std::function<VMRThread *()> make;
            std::optional<QString> success_msg, error_msg;
            std::function<bool(VMRThread *)> fields;
        };
        const QString s = QStringLiteral("S"), e = QStringLiteral("E");
        const Case cases[] = {
            {"StartNodeThread", [&] { return new StartNodeThread(&owner, local, nullptr, "i-1", "ann"); }, none, none,
             [&](VMRThread *t) {
                 auto *x = static_cast<StartNodeThread *>(t);
                 return x->api_manager == &api && x->region == local && x->instance_id == "i-1" && x->username == "ann" &&
                        x->node_name.isNull() && !x->wait_until_cloud_provider_ready && !x->reboot;
             }},
            {"StartNodeThread, all given",
             [&] { return new StartNodeThread(&owner, local, nullptr, "i-1", "ann", "w", true, true, s, e); }, s, e,
             [&](VMRThread *t) {
                 auto *x = static_cast<StartNodeThread *>(t);
                 return x->node_name == "w" && x->wait_until_cloud_provider_ready && x->reboot;
             }},
            {"StopNodeThread", [&] { return new StopNodeThread(&owner, local, nullptr, "i-1", QString()); }, none, none,
             [&](VMRThread *t) {
                 auto *x = static_cast<StopNodeThread *>(t);
                 return x->api_manager == &api && x->instance_id == "i-1" && x->username.isNull();
             }},
            {"TerminateNodeThread", [&] { return new TerminateNodeThread(&owner, local, nullptr, "i-1", "ann"); }, none, none,
             [&](VMRThread *t) {
                 auto *x = static_cast<TerminateNodeThread *>(t);
                 return x->api_manager == &api && !x->stop_reason && x->username == "ann";
             }},
            {"LaunchNodeThread",
             [&] { return new LaunchNodeThread(&owner, {.region = aws_region, .instance_config = velmoracore::CloudInstanceConfig()}); },
             none, none,
             [&](VMRThread *t) {
                 auto *x = static_cast<LaunchNodeThread *>(t);
                 return x->region == aws_region && !x->cloud_auth && x->username.isNull() && !x->wait_until_cloud_provider_ready &&
                        !x->node;
             }},
            {"WaitNodeUntilReadyThread", [&] { return new WaitNodeUntilReadyThread(&owner, {.region = local, .instance_id = "i-1"}); },
             none, none,
             [&](VMRThread *t) {
                 auto *x = static_cast<WaitNodeUntilReadyThread *>(t);
                 return x->api_manager == &api && !x->cloud_auth && x->username.isNull() && x->node_name.isNull() &&
                        !x->initial_wait_secs && !x->wait_until_cloud_provider_ready;
             }},
            {"GetInstanceTemplatesThread", [&] { return new GetInstanceTemplatesThread(&owner, local); }, none, none,
             [&](VMRThread *t) {
                 auto *x = static_cast<GetInstanceTemplatesThread *>(t);
                 return x->cloud_manager == &velmoracore::cloud_manager_glbl() && !x->cloud_auth && x->is_public && x->popup &&
                        x->instance_templates.isEmpty() && x->instance_types.isEmpty();
             }},
            {"NodeLogsThread", [&] { return new NodeLogsThread(&owner, node, none, e); }, none, e,
             [&](VMRThread *t) {
                 auto *x = static_cast<NodeLogsThread *>(t);
                 return x->api_manager == &api && x->node == node && !x->node_logs;
             }},
            {"RefreshNodesThread", [&] { return new RefreshNodesThread(&owner, local); }, none, none,
             [&](VMRThread *t) {
                 auto *x = static_cast<RefreshNodesThread *>(t);
                 return !x->cloud_auth && x->username.isNull() && !x->auto_refresh_until && x->initial_sleep == 0 && x->pop_up_error;
             }},
            {"ReplicateNodeThread", [&] { return new ReplicateNodeThread(&owner, node, nullptr, s); }, s, none,
             [&](VMRThread *t) {
                 auto *x = static_cast<ReplicateNodeThread *>(t);
                 return x->api_manager == &api && x->source_node == node && !x->target_node;
             }},
            {"LaunchVmrContainerThread",
             [&] { return new LaunchVmrContainerThread(&owner, local, velmoracore::CloudInstanceConfig(), {}); }, none, none,
             [&](VMRThread *t) {
                 auto *x = static_cast<LaunchVmrContainerThread *>(t);
                 return x->api_manager == &api && !x->startup_script && !x->node;
             }},
            {"RefreshK8sConfigThread", [&] { return new RefreshK8sConfigThread(&owner); }, none, none,
             [&](VMRThread *t) {
                 auto *x = static_cast<RefreshK8sConfigThread *>(t);
                 return !x->refresh_nodes_after_completed && x->popup && x->k8s_config_list.isEmpty();
             }},
            {"GetNextReadyNodeThread", [&] { return new GetNextReadyNodeThread(&owner, conn(local, std::nullopt)); }, none, none,
             [&](VMRThread *t) {
                 auto *x = static_cast<GetNextReadyNodeThread *>(t);
                 return x->region == local && !x->node;
             }},
            {"RefreshMemoryStatThread", [&] { return new RefreshMemoryStatThread(&owner, node, none, e); }, none, e,
             [&](VMRThread *t) { return static_cast<RefreshMemoryStatThread *>(t)->node == node; }},
        };
        for (const Case &c : cases) {
            std::unique_ptr<VMRThread> t(c.make());
            QVERIFY2(t->handling_parent == &owner, c.name);
            QVERIFY2(t->success_msg == c.success_msg, c.name);
            QVERIFY2(t->error_msg == c.error_msg, c.name);
            QVERIFY2(!t->op_result.is_decided() && !t->success(), c.name);
            QVERIFY2(c.fields(t.get()), c.name);
        }
        QCOMPARE(TerminateNodeThread::SLEEP_AFTER_TERMINATE_SEC, 2);
    }

    // The base decides: a body that raises fails with error_msg and the report, a stored
    // result stands with its own message, a body that stores nothing succeeds with success_msg.
    void outcome_rules()
    {
        use_local_worker();
        // A region of no known kind: the core refuses every request for it.
        auto aws = std::make_shared<velmoracore::CloudRegion>(QStringLiteral("mars"));
        auto *raised = new StartNodeThread(&owner, aws, nullptr, "i-1", QString(), QString(), false, false, QStringLiteral("S"),
                                           QStringLiteral("Could not start Cloud Worker"));
        QVERIFY(run_task(raised));
        QVERIFY(!raised->success());
        // What failed, then why.
        QVERIFY2(raised->op_result.msg.value_or(QString()).startsWith(QStringLiteral("Could not start Cloud Worker\n\n")) &&
                     raised->op_result.msg->contains(QStringLiteral("is not available")),
                 qPrintable(raised->op_result.msg.value_or(QString())));
        QVERIFY(raised->op_result.details.value_or(QString()).contains(QStringLiteral("is not available")));

        auto *stored = new TerminateNodeThread(&owner, aws, nullptr, "i-1", QString(), QStringLiteral("user_requested"),
                                               QStringLiteral("S"), QStringLiteral("E"));
        QVERIFY(run_task(stored));
        QVERIFY(!stored->success());
        QVERIFY(stored->op_result.msg.value_or(QString()).contains(QStringLiteral("Terminating Cloud Workers in region")));

        const auto local = velmoracore::CloudRegions::get_local_container_region();
        auto *none_stored = new StartNodeThread(&owner, local, nullptr, "local", QString(), QString(), false, false,
                                                QStringLiteral("Started"), QStringLiteral("E"));
        QVERIFY(run_task(none_stored));
        QVERIFY(none_stored->success());
        QCOMPARE(none_stored->op_result.msg, std::optional<QString>(QStringLiteral("Started")));
        QVERIFY(velmoracore::cloud_manager_glbl().local_worker_running());
        velmoracore::cloud_manager_glbl().stop_local_worker();
    }

    // Stop and terminate close the worker's tunnels before the request, and send the request
    // also when there is no tunnel manager or a closer fails.
    void stop_and_terminate_close_tunnels_first()
    {
        use_local_worker();
        auto &cm = velmoracore::cloud_manager_glbl();
        const auto local = velmoracore::CloudRegions::get_local_container_region();
        TerminateNodeThread::PAUSE_AFTER_MSEC = 0;
        enum Tunnels { Manager, NoManager, FailingCloser };
        for (Tunnels mode : {Manager, NoManager, FailingCloser}) {
            for (bool terminate : {false, true}) {
                const QString what = QStringLiteral("mode %1, terminate %2").arg(int(mode)).arg(terminate);
                QVERIFY2(cm.start_local_worker().success, qPrintable(what));
                std::mutex m;
                QStringList closed;
                bool running_when_closed = false;
                auto tunnels = std::make_shared<velmoracore::TCPTunnelManager>(false);
                auto closer = [&](const QString &name, bool fail) {
                    return [&, name, fail] {
                        std::lock_guard lock(m);
                        closed << name;
                        running_when_closed = cm.local_worker_running();
                        if (fail)
                            throw velmoracore::VMRError(QStringLiteral("closer failed"));
                    };
                };
                tunnels->add_tunnel({"local", "jupyter_lab", 18888, "127.0.0.1", 8888, closer("jupyter", mode == FailingCloser)});
                tunnels->add_tunnel({"other", "mlflow", 15000, "127.0.0.1", 5000, closer("other worker", false)});
                runtime_snapshot_glbl().tcp_tunnel_manager = mode == NoManager ? nullptr : tunnels;
                VMRThread *t = terminate ? static_cast<VMRThread *>(new TerminateNodeThread(&owner, local, nullptr, "local", QString()))
                                         : new StopNodeThread(&owner, local, nullptr, "local", QString());
                QVERIFY2(run_task(t), qPrintable(what));
                QVERIFY2(t->success(), qPrintable(what + QStringLiteral(": ") + t->op_result.msg.value_or(QString())));
                QVERIFY2(!cm.local_worker_running(), qPrintable(what)); // the request went out
                if (mode == NoManager) {
                    QVERIFY2(closed.isEmpty(), qPrintable(what));
                } else {
                    QCOMPARE(closed, QStringList{QStringLiteral("jupyter")});
                    QVERIFY2(running_when_closed, qPrintable(what)); // closed before the request
                }
                runtime_snapshot_glbl().tcp_tunnel_manager = nullptr;
            }
        }
    }

    // A stop whose request fails carries the task's own text and the report.
    void failed_stop_has_its_own_text()
    {
        auto aws = std::make_shared<velmoracore::CloudRegion>(QStringLiteral("mars"));
        auto *t = new StopNodeThread(&owner, aws, nullptr, "i-1", QString(), QStringLiteral("S"), QStringLiteral("E"));
        QVERIFY(run_task(t));
        QVERIFY(!t->success());
        QVERIFY2(t->op_result.msg.value_or(QString()).startsWith(QStringLiteral("Error occurred while stopping Cloud Worker\n\n")) &&
                     t->op_result.msg->contains(QStringLiteral("is not available")),
                 qPrintable(t->op_result.msg.value_or(QString())));
        QVERIFY(t->op_result.details.value_or(QString()).contains(QStringLiteral("is not available")));
    }

    // Given no region, each task fails with a message naming what is missing and what it could
    // not do, and calls nothing.
    void tasks_refuse_a_missing_region()
    {
        struct Row {
            const char *what;
            std::function<VMRThread *()> make;
            QString text;
        };
        const QList<Row> rows = {
            {"start", [&] { return new StartNodeThread(&owner, nullptr, nullptr, "i-1", QString(), "one"); },
             QStringLiteral("No Cloud Region given: cannot start Cloud Worker i-1")},
            {"reboot", [&] { return new StartNodeThread(&owner, nullptr, nullptr, "i-1", QString(), "one", false, true); },
             QStringLiteral("No Cloud Region given: cannot reboot Cloud Worker i-1")},
            {"stop", [&] { return new StopNodeThread(&owner, nullptr, nullptr, "i-2", QString()); },
             QStringLiteral("No Cloud Region given: cannot stop Cloud Worker i-2")},
            {"terminate", [&] { return new TerminateNodeThread(&owner, nullptr, nullptr, "i-3", QString()); },
             QStringLiteral("No Cloud Region given: cannot terminate Cloud Worker i-3")},
            {"launch", [&] { return new LaunchNodeThread(&owner, {.instance_config = velmoracore::CloudInstanceConfig()}); },
             QStringLiteral("No Cloud Region given: cannot launch a Cloud Worker")},
            {"launch container",
             [&] {
                 return new LaunchVmrContainerThread(&owner, nullptr, velmoracore::CloudInstanceConfig(std::nullopt, QStringLiteral("n")),
                                                     velmoracore::CloudInstanceTypeDef{}, std::nullopt);
             },
             QStringLiteral("No Cloud Region given: cannot launch a Cloud Worker")},
        };
        TerminateNodeThread::PAUSE_AFTER_MSEC = 0;
        for (const Row &row : rows) {
            VMRThread *t = row.make();
            QVERIFY2(run_task(t), row.what);
            QVERIFY2(!t->success(), row.what);
            QCOMPARE(t->op_result.msg, std::optional<QString>(row.text));
        }
    }

    // A worker that does not get ready fails the wait with the not-ready text in both texts.
    void not_ready_wait_fails()
    {
        velmoracore::CloudLifecycleDef::WAIT_UNTIL_READY_POLL_MSEC = 100;
        velmoracore::cloud_lifecycle_conf_glbl().cloud__wait_until_ready_timeout_secs = 1;
        const auto local = velmoracore::CloudRegions::get_local_container_region();
        auto *t = new WaitNodeUntilReadyThread(&owner, {.region = local,
                                                       .instance_id = "i-none",
                                                       .node_name = "w7",
                                                       .initial_wait_secs = 0,
                                                       .success_msg = QStringLiteral("New Cloud Worker is ready"),
                                                       .error_msg = QStringLiteral("Could not get Cloud Worker ready")});
        QVERIFY(run_task(t));
        const QString text = QStringLiteral("Cloud Worker did not get ready, please try again later: w7");
        QVERIFY(!t->success());
        QCOMPARE(t->op_result.msg, std::optional<QString>(text));
        QCOMPARE(t->success_msg, std::optional<QString>(text));
        QCOMPARE(t->error_msg, std::optional<QString>(text));
    }

    // The local worker stopped while the listing asks it (the user's Stop as a refresh runs):
    // the listing says it is stopped, no failure (which a refresh would show in a box).
    void a_stop_while_the_listing_asks_lists_the_worker_stopped()
    {
        use_local_worker();
        auto &cm = velmoracore::cloud_manager_glbl();
        QVERIFY(cm.start_local_worker().success);
        const qint64 pid = cm.local_worker_pid();
        const int port = cm.local_node()->port;
        // It takes the listing's connection and answers nothing, until the stop ends it.
        QVERIFY(::kill(pid_t(pid), SIGSTOP) == 0);
        velmoracore::OPResult listed = velmoracore::OPResult::fail(QStringLiteral("not run"));
        std::thread lister([&] { listed = cm.refresh_node_list(cm.local_region()); });
        const bool asked = QTest::qWaitFor([&] { return connected_to(port); }, velmora_test::wait_ms());
        cm.stop_local_worker();
        lister.join();
        QVERIFY2(asked, "the listing made no connection to the worker");
        QVERIFY2(listed.success, qPrintable(listed.msg.value_or(QString()) + u' ' + listed.details.value_or(QString())));
        const auto nodes = cm.get_node_list(cm.local_region());
        QVERIFY(nodes && nodes->size() == 1);
        QCOMPARE(nodes->first()->state, velmoracore::NodeState::STOPPED);
        QVERIFY(!nodes->first()->ready);
    }

    void refresh_task_precondition_pause_and_failure()
    {
        auto aws = std::make_shared<velmoracore::AWSRegion>(QStringLiteral("eu-west-1"));
        QVERIFY_THROWS_EXCEPTION(velmoracore::ValueError, RefreshNodesThread(&owner, aws));
        auto creds = std::make_shared<velmoracore::AWSCloudAuth>();
        // Asked to pause 1 s, then a refresh that fails (no AWS service here): its result stays.
        auto *t = new RefreshNodesThread(&owner, aws, creds, QString(), std::nullopt, 1, false, QStringLiteral("S"),
                                         QStringLiteral("E"));
        QElapsedTimer clock;
        clock.start();
        QVERIFY(run_task(t));
        QVERIFY(clock.elapsed() >= 1000);
        QVERIFY(!t->success());
        QVERIFY(t->op_result.msg != std::optional<QString>(QStringLiteral("E")));
    }
};

QTEST_MAIN(TstFleetJobs)
#include "tst_fleet_jobs.moc"
