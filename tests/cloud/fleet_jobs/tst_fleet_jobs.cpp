#include "app/job_coordination/thread_manager.h"
#include "cloud/fleet_jobs/get_instance_templates_thread.h"
#include "cloud/fleet_jobs/get_next_ready_node_thread.h"
#include "core/base/core_conf.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/conn/defined_connection.h"
#include "support/worker_fixture.h"

#include <QTest>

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

} // namespace

class TstFleetJobs : public QObject {
    Q_OBJECT
private:
    ThreadManager tm;
    QObject owner;

    // Runs the task through the coordinator and returns it once its handler ran.
    GetNextReadyNodeThread *run(const velmoracore::DefinedConnectionPtr &c)
    {
        auto *t = new GetNextReadyNodeThread(&owner, c, QStringLiteral("found"), QStringLiteral("failed"));
        bool handled = false;
        tm.start_thread(t, [&](VMRThread *) { handled = true; });
        [&] { QTRY_VERIFY_WITH_TIMEOUT(handled, 30000); }();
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
        auto *t = new GetInstanceTemplatesThread(&owner, aws, true, false);
        bool handled = false;
        tm.start_thread(t, [&](VMRThread *) { handled = true; });
        QTRY_VERIFY_WITH_TIMEOUT(handled, 30000);
        QVERIFY(!t->success());
        QVERIFY(t->instance_templates.isEmpty());
        QVERIFY(!t->instance_types.isEmpty());
    }
};

QTEST_MAIN(TstFleetJobs)
#include "tst_fleet_jobs.moc"
