// Records the Cloud Workers tab and the explorer show, while tasks work on them: a refresh
// replaces the worker records (the ones held are never written), a login replaces a region's
// account while a refresh of that region runs, the clean-up waits for a kill request that
// missed its time limit, and the once-per-worker notice of switched-off certificate checks.
// Also run under the thread checker (make tsan).
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/core_conf.h"
#include "core/cloud/api/api_manager.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/cloud/api/webs_client.h"
#include "core/cloud/regions.h"
#include "core/base/vmr_error.h"
#include "support/scripted_http_server.h"
#include "support/worker_fixture.h"
#include "support/test_waits.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QThread>

#include <atomic>
#include <mutex>

using namespace velmora;
using velmoracore::K8sConfig;
using velmoratest::ScriptedHttpServer;
using velmoratest::ScriptedResponse;

namespace {

class AcceptingLogin : public CloudAppManager::K8sLoginDialog {
public:
    explicit AcceptingLogin(K8sConfig give) : m_give(std::move(give)) {}
    bool exec() override { return true; }
    std::optional<K8sConfig> k8s_config() const override { return m_give; }

private:
    K8sConfig m_give;
};

} // namespace

class TstFleetRecords : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        CloudAppManager::start_account_refresh_on_construction = false;
        velmoracore::core_conf_glbl().cloud__local_container_enabled = true;
    }

    // The UI reads the records it holds while refreshes of the local worker run: the held
    // record never changes, each refresh puts a new one in the list and as the local worker.
    void refresh_replaces_worker_records()
    {
        auto &cm = velmoracore::cloud_manager_glbl();
        const QString error = velmoratest::WorkerFixture::start_as_local_worker();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        const auto container = velmoracore::CloudRegions::get_local_container_region();
        const auto held = cm.local_node();
        auto stale = std::make_shared<velmoracore::LocalTestCloudNode>(*held);
        const QVariantMap held_dict = held->to_dict();
        CloudAppManager m;
        for (int round = 0; round < 3; ++round) {
            m.refresh_nodes_async(container);
            while (m.is_refreshing(container) && !velmora_test::near_limit()) {
                // What the tree and the change check read.
                QCOMPARE(held->to_dict(), held_dict);
                if (const auto list = cm.get_node_list(container))
                    for (const auto &n : *list)
                        (void)n->to_dict();
                (void)cm.local_node()->ready;
                QCoreApplication::processEvents();
            }
            QVERIFY(!m.is_refreshing(container));
        }
        QCOMPARE(held->to_dict(), held_dict);
        const auto now = cm.local_node();
        QVERIFY(now != held);
        QCOMPARE(now->uuid, held->uuid);
        QVERIFY(now->ready);
        QVERIFY(!now->version.isEmpty() && now->free_workers);
        const auto list = cm.get_node_list(container);
        QVERIFY(list && list->size() == 1 && list->first() == now);

        // refresh_node on a record held elsewhere hands out the new one, stored in its place.
        velmoracore::CloudNodePtr fresh;
        QVERIFY(cm.refresh_node(now, &fresh).success);
        QVERIFY(fresh && fresh != now && cm.local_node() == fresh);
        QCOMPARE(cm.get_node_list(container)->first(), fresh);
        // A worksheet may still hold an older record: a new worker process is made through it.
        auto [client, id, made] = velmoracore::api_manager_glbl().create_worker(stale);
        QVERIFY2(made.success, qPrintable(made.msg.value_or(QString())));
        QVERIFY(client && id >= 0);
        velmoracore::api_manager_glbl().kill_worker(stale, id);
        cm.stop_local_worker();
    }

    // A login accepted while a refresh of the region runs replaces the region's account as a
    // whole; the refresh reads a whole account, the old one or the new one.
    void login_replaces_the_account_while_a_refresh_runs()
    {
        ScriptedHttpServer console;
        QVERIFY(console.is_listening());
        console.set_response("POST", "/api/v1/auth/refresh",
                             ScriptedResponse::json(200, QJsonDocument(QJsonObject{{"access_token", "A-1"}, {"expires_in", 3600}})));
        ScriptedResponse workers = ScriptedResponse::json(200, QByteArray(R"({"workers":[{"instance_id":"w-1","name":"one",
            "state":"running","ready":true,"dns_address":"10.0.0.5","port":443}]})"));
        workers.delay_msecs = 600;
        console.set_response("GET", "/api/v1/workers", workers);
        K8sConfig old;
        old.host_url = console.url_text();
        old.email = QStringLiteral("race@x");
        old.set_refresh_token(QStringLiteral("R-old"));
        auto region = std::make_shared<velmoracore::K8sRegion>(old.host_url);
        region->k8s_config = old;
        CloudAppManager m;
        m.set_region_list({region});
        K8sConfig renewed = old;
        renewed.set_refresh_token(QStringLiteral("R-new"));
        renewed.cluster_name = QStringLiteral("c-2");
        CloudAppManager::set_k8s_login_dialog_factory(
            [&](QWidget *, const K8sConfig &) { return std::make_unique<AcceptingLogin>(renewed); });

        for (int round = 0; round < 2; ++round) {
            m.refresh_nodes_async(region);
            // The refresh waits on the console's answer when the login is accepted.
            const auto asked_workers = [&] {
                const auto requests = console.requests();
                return std::any_of(requests.begin(), requests.end(),
                                   [](const auto &r) { return r.path == QLatin1String("/api/v1/workers"); });
            };
            QTRY_VERIFY_WITH_TIMEOUT(asked_workers(), velmora_test::wait_ms());
            QVERIFY(m.is_refreshing(region));
            m.request_k8s_login(region);
            QCOMPARE(region->account().refresh_token(), QStringLiteral("R-new"));
            QCOMPARE(region->account().cluster_name, QStringLiteral("c-2"));
            QTRY_VERIFY_WITH_TIMEOUT(!m.is_refreshing(region), velmora_test::wait_ms());
            console.clear_requests();
        }
        const auto nodes = velmoracore::cloud_manager_glbl().get_node_list(region);
        QVERIFY(nodes && nodes->size() == 1);
        QCOMPARE(nodes->first()->instance_id, QStringLiteral("w-1"));
        CloudAppManager::set_k8s_login_dialog_factory({});
    }

    // A kill request that misses its time limit is waited for before the clean-up returns:
    // nothing it uses is destroyed under it at exit.
    void clean_up_waits_for_late_kill_requests()
    {
        velmoratest::WorkerFixture worker({.hold_answers_msecs = 1500});
        QVERIFY2(worker.start(), qPrintable(worker.error()));
        auto [client, id, made] = velmoracore::api_manager_glbl().create_worker(worker.node());
        QVERIFY2(made.success, qPrintable(made.msg.value_or(QString())));
        const auto node = worker.node();
        QVERIFY(node->ready && node->worker_id_list.contains(id));
        auto region = std::make_shared<velmoracore::AWSRegion>(QStringLiteral("late-kill"));
        node->region = region;
        velmoracore::cloud_manager_glbl().store_node_list(region, {node});
        CloudAppManager m;
        m.set_region_list({region});
        const int limit = CloudAppManager::CLEAN_UP_KILL_TIMEOUT_MSEC;
        CloudAppManager::CLEAN_UP_KILL_TIMEOUT_MSEC = 100;
        m.clean_up_workers_for_all_regions();
        CloudAppManager::CLEAN_UP_KILL_TIMEOUT_MSEC = limit;
        QCOMPARE(CloudAppManager::kill_requests_running(), 0);
        velmoracore::cloud_manager_glbl().store_node_list(region, {});
    }

    // Tasks create and end worker processes on one record at once while the UI reads its list
    // (a file transfer ends its processes from the thread pool, a worksheet opens one).
    void workers_made_and_ended_at_once_on_one_record()
    {
        velmoratest::WorkerFixture worker;
        QVERIFY2(worker.start(), qPrintable(worker.error()));
        const auto node = worker.node();
        std::atomic<int> failures{0};
        std::atomic<bool> done{false};
        QList<QThread *> threads;
        for (int t = 0; t < 4; ++t)
            threads.append(QThread::create([&] {
                for (int i = 0; i < 5; ++i) {
                    auto [client, id, made] = velmoracore::api_manager_glbl().create_worker(node);
                    if (!made.success || !node->worker_id_list.contains(id) ||
                        !velmoracore::api_manager_glbl().kill_worker(node, id).success || node->worker_id_list.contains(id))
                        ++failures;
                    if (client)
                        client->close();
                }
            }));
        for (auto *t : threads)
            t->start();
        QThread *reader = QThread::create([&] {
            while (!done)
                for (int id : node->worker_id_list.snapshot())
                    (void)id;
        });
        reader->start();
        for (auto *t : threads) {
            QVERIFY(t->wait(velmora_test::wait_ms()));
            delete t;
        }
        done = true;
        reader->wait();
        delete reader;
        QCOMPARE(failures.load(), 0);
        QVERIFY(node->worker_id_list.isEmpty());
    }

    // Told once per worker record, on each connection that skips the checks.
    void certificate_checks_off_told_once_per_worker()
    {
        std::mutex mu;
        QStringList told;
        velmoracore::WebsClient::set_tls_checks_off_notice([&](const QString &text, const QString &name) {
            std::lock_guard lock(mu);
            told << text + QLatin1Char('|') + name;
        });
        const auto record = [](const QString &uuid, bool verify) {
            auto n = std::make_shared<velmoracore::CloudNode>();
            n->uuid = uuid;
            n->name = uuid;
            n->dns_address = QStringLiteral("0.0.0.0"); // not loopback; refused at once
            n->port = 1;
            n->tls_verify = verify;
            n->address_typed_by_user = true;
            return n;
        };
        const auto connect_once = [](const velmoracore::CloudNodePtr &n) {
            velmoracore::WebsClient c(n);
            try {
                c.connect_(5000);
            } catch (const velmoracore::VMRError &) {
            }
        };
        const auto a = record(QStringLiteral("typed-a"), false);
        connect_once(a);
        connect_once(a);
        connect_once(record(QStringLiteral("checked"), true));
        connect_once(record(QStringLiteral("typed-b"), false));
        velmoracore::WebsClient::set_tls_checks_off_notice({});
        QCOMPARE(told, (QStringList{QStringLiteral("Certificate checks are switched off for this Cloud Worker.|typed-a"),
                                    QStringLiteral("Certificate checks are switched off for this Cloud Worker.|typed-b")}));
    }
};

QTEST_MAIN(TstFleetRecords)
#include "tst_fleet_records.moc"
