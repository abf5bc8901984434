/*
 * Drives CloudAppManager through its caches of regions, workers, templates, instance types,
 * warning times and Kubernetes accounts, and counts the signals sent when they change. A test
 * usually puts data into the process-wide cloud_manager_glbl() or a setter, triggers a change
 * check or a background fetch, then looks at the cache, a signal spy or a counter. Fetch results
 * arrive through the event loop, so those tests wait with the QTRY macros. Settings and the
 * scripted AWS server are shared state, which init() puts back before each test and data row.
 */
#include "cloud/fleet_control/cloud_app_manager.h"
#include "app/notifier/notifier.h"
#include "app/job_coordination/thread_coordinator.h"
#include "core/base/core_conf.h"
#include "core/base/secret_store.h"
#include "core/base/vmr_error.h"
#include "core/cloud/api/cloud_manager.h"
#include "support/main_win_fixture.h"
#include "support/modal_box_driver.h"
#include "support/scripted_aws_server.h"
#include "support/worker_fixture.h"

#include <QPlainTextEdit>
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QVBoxLayout>
#include "app/common_visuals/vmr_status_bar.h"
#include "support/test_waits.h"
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <qt6keychain/keychain.h>
#include <QElapsedTimer>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

using namespace velmora;
using velmoracore::CloudNodePtr;
using velmoracore::CloudRegionPtr;

namespace {

// The host doubles as the region's name. Regions made with the default address share one email, so
// a test that needs distinct accounts passes its own.
std::shared_ptr<velmoracore::K8sRegion> k8s_region(const QString &host, const QString &email = QStringLiteral("a@b.c"))
{
    auto r = std::make_shared<velmoracore::K8sRegion>(host);
    r->k8s_config.host_url = host;
    r->k8s_config.email = email;
    return r;
}

// Two calls with the same code give separate objects with the same key, which the test of shared
// cache entries relies on.
std::shared_ptr<velmoracore::AWSRegion> aws_region(const QString &code)
{
    auto r = std::make_shared<velmoracore::AWSRegion>(code);
    r->account = QStringLiteral("123456789012");
    return r;
}

// Builds a running worker whose name equals its id, and stores it nowhere: the caller hands it to
// store_node_list(). Two calls with equal arguments give workers that change detection must treat
// as the same, although they are different objects.
CloudNodePtr worker(const CloudRegionPtr &region, const QString &id, bool ready = true)
{
    auto n = std::make_shared<velmoracore::CloudNode>();
    n->region = region;
    n->instance_id = id;
    n->name = id;
    n->ready = ready;
    n->state = velmoracore::NodeState::RUNNING;
    return n;
}

// Holds a mutex on another thread for a while.
struct LockHolder {
    explicit LockHolder(QMutex &m, int msecs)
    {
        // The thread is started in the constructor body, when both members are already
        // initialised; started from an initialiser of t, it could set held before that member
        // exists. The constructor then waits for held, so the caller cannot reach the mutex first.
        // Locking and unlocking happen on the same thread, as QMutex requires.
        t = std::thread([&m, msecs, this] {
            m.lock();
            held = true;
            QThread::msleep(msecs);
            m.unlock();
        });
        while (!held)
            QThread::msleep(5);
    }
    // Leaving the holder's scope blocks until the mutex has been released, so code after the scope
    // finds it free. Destroying a std::thread that is still joinable would end the program.
    ~LockHolder() { t.join(); }
    std::thread t;
    std::atomic<bool> held{false};
};

} // namespace

class TstFleetInventory : public QObject {
    Q_OBJECT
private:
    // Replaced in init(). Its address is written into the global settings there, so it has to stay
    // alive while fetches of the running test may still call it.
    std::unique_ptr<velmoratest::ScriptedAwsServer> m_aws;

private Q_SLOTS:
    // Runs once, before the first test. Both settings made here are process-wide and hold for the
    // whole run.
    void initTestCase()
    {
        // The start-up account refresh and its staggered fetches are the Kubernetes tests' own.
        CloudAppManager::start_account_refresh_on_construction = false;
        // The AWS user's keys are kept by an in-memory secret service: without one the user is
        // told by a box, which is not one of the boxes these tests count.
        auto held = std::make_shared<std::map<QString, QString>>();
        // The callback captures the shared pointer by value, so the map lives on after this
        // function returns, for as long as the callback is kept.
        velmoracore::secret_store_glbl().set_scripted_service(
            [held](velmoracore::SecretStore::Op op, const QString &key, const QString &secret) {
                // Write and Remove leave the answer at its defaults. A read of an unknown key
                // reports EntryNotFound, which tells an absent entry apart from one that holds an
                // empty text.
                velmoracore::SecretStore::ServiceAnswer a;
                if (op == velmoracore::SecretStore::Op::Write)
                    (*held)[key] = secret;
                else if (op == velmoracore::SecretStore::Op::Remove)
                    held->erase(key);
                else if (held->count(key))
                    a.data = held->at(key);
                else
                    a.error = QKeychain::EntryNotFound;
                return a;
            });
    }

    // Qt Test calls this before each test function and again before each data row, so a row starts
    // from the same settings as the first one.
    void init()
    {
        // The AWS regions here stand for regions whose fetch fails: a default AWS user whose
        // service answers with an error.
        using velmoratest::ScriptedAwsServer;
        m_aws = std::make_unique<ScriptedAwsServer>();
        for (const char *action : {"DescribeInstances", "DescribeImages"})
            m_aws->set_response(QString::fromLatin1(action), ScriptedAwsServer::ec2_error(503, QStringLiteral("Unavailable"),
                                                                                          QStringLiteral("try later")));
        velmoracore::core_conf_glbl().aws__endpoint_url = m_aws->url_text();
        // The stored user list is emptied before the user is added; otherwise users would pile up
        // from test to test.
        velmoracore::core_conf_glbl().cloud_config_list = QStringLiteral("[]");
        velmoracore::CloudConf user;
        user.user_name = QStringLiteral("tester");
        user.account_id = ScriptedAwsServer::ACCOUNT;
        user.cloud_auth = std::make_shared<velmoracore::AWSCloudAuth>(velmoracore::AwsCredentials{
            ScriptedAwsServer::ACCESS_KEY_ID, ScriptedAwsServer::SECRET_ACCESS_KEY, {}});
        velmoracore::cloud_manager_glbl().cloud_conf_manager.add_cloud_config(user);
        // With no Kubernetes accounts and the local container switched on, a new manager builds a
        // list of exactly one region. Tests that expect a size of 1 depend on these two lines,
        // since others change both settings.
        velmoracore::CloudRegions::set_k8s_configs({});
        velmoracore::core_conf_glbl().cloud__local_container_enabled = true;
    }

    void construction_starts_two_timers()
    {
        CloudAppManager &m = CloudAppManagerFactory::create_singleton();
        QCOMPARE(&CloudAppManagerFactory::create_singleton(), &m);
        QVERIFY(m.all_regions_timer() && m.active_regions_timer());
        // 600000 ms is ten minutes between passes over the regions; the pass over regions with
        // workers comes every 53 seconds.
        QCOMPARE(m.all_regions_timer()->interval(), 600000);
        QCOMPARE(m.active_regions_timer()->interval(), 53000);
        QVERIFY(m.all_regions_timer()->isActive() && m.active_regions_timer()->isActive());
        QTimer *before = m.all_regions_timer();
        m.start_auto_refresh(); // a second start changes nothing
        QCOMPARE(m.all_regions_timer(), before);
        // Starting the timers fetches nothing by itself: the first fetch would come when an
        // interval has run out.
        QCOMPARE(m.refresh_tasks_started(), 0);
        // Removes the shared instance, so that a later create makes a new one instead of returning
        // this one with its timers running.
        CloudAppManagerFactory::destroy_singleton();
    }

    void region_list_order_and_announcements()
    {
        CloudAppManager m;
        // Connected before the first read, because that read builds the list and sends the first
        // signal.
        QSignalSpy spy(m.events.get(), &CloudAppManagerEvents::_on_regions_changed);
        auto first = m.get_region_list();
        QCOMPARE(first.size(), 1);
        QVERIFY(first[0]->is_local_container());
        QCOMPARE(spy.count(), 1);
        m.refresh_regions(); // same regions: silent
        QCOMPARE(spy.count(), 1);

        velmoracore::K8sConfig a;
        a.host_url = QStringLiteral("https://own.example.org");
        a.email = QStringLiteral("x@y.z");
        // Changing the accounts here sends nothing; the new region shows up, and is announced,
        // when refresh_regions() builds the list again.
        velmoracore::CloudRegions::set_k8s_configs({a});
        m.refresh_regions();
        QCOMPARE(spy.count(), 2);
        const auto list = m.get_region_list();
        QCOMPARE(list.size(), 2);
        // The Kubernetes region takes the front although the local one was there first. Both also
        // pass the priority filter below, so its size is 2 as well.
        QVERIFY(list[0]->is_k8s());
        QVERIFY(list[1]->is_local_container());
        QCOMPARE(m.get_region_list(true).size(), 2);

        velmoracore::core_conf_glbl().cloud__local_container_enabled = false;
        m.refresh_regions();
        QCOMPARE(spy.count(), 3);
        QCOMPARE(m.get_region_list().size(), 1);
    }

    // An empty result does not differ from the list a new manager starts with, so building it
    // sends no signal.
    void empty_first_build_is_silent()
    {
        velmoracore::core_conf_glbl().cloud__local_container_enabled = false;
        CloudAppManager m;
        QSignalSpy spy(m.events.get(), &CloudAppManagerEvents::_on_regions_changed);
        QVERIFY(m.get_region_list().isEmpty());
        QCOMPARE(spy.count(), 0);
        QVERIFY(!m.wn_active());
    }

    void read_off_the_ui_thread_builds_nothing()
    {
        CloudAppManager m;
        QSignalSpy spy(m.events.get(), &CloudAppManagerEvents::_on_regions_changed);
        // Starts at a value no size can have, so that a 0 afterwards proves the thread stored its
        // result. The join before the comparison makes that write visible here.
        qsizetype got = -1;
        std::thread t([&] { got = m.get_region_list().size(); });
        t.join();
        QCOMPARE(got, 0);
        QCOMPARE(spy.count(), 0);
        QCOMPARE(m.get_region_list().size(), 1); // the UI thread builds it
        QCOMPARE(spy.count(), 1);
    }

    // The filter keeps Kubernetes and local regions and drops AWS ones, with the order unchanged:
    // of the three regions the first and third remain. A list of AWS regions alone gives an empty
    // result, not a fallback to the full list.
    void priority_filter()
    {
        CloudAppManager m;
        m.set_region_list({k8s_region("https://a"), aws_region("eu-west-1"), velmoracore::CloudRegions::get_local_container_region()});
        const auto p = m.get_region_list(true);
        QCOMPARE(p.size(), 2);
        QVERIFY(p[0]->is_k8s() && p[1]->is_local_container());
        m.set_region_list({aws_region("eu-west-1")});
        QVERIFY(m.get_region_list(true).isEmpty());
    }

    // An own host wins over the hosted console address wherever it stands. In the first row the
    // console is at index 0, so index 1 is expected, the first of the two own hosts. With the
    // order turned round, index 0 wins. A single hosted region is still better than none.
    void preferred_k8s_region_data()
    {
        QTest::addColumn<QStringList>("hosts");
        QTest::addColumn<int>("expected"); // index, -1 none
        const QString saas = velmoracore::core_conf_glbl().k8s__console_url;
        QTest::newRow("hosted, own A, own B") << QStringList{saas, "https://a", "https://b"} << 1;
        QTest::newRow("own A, hosted") << QStringList{"https://a", saas} << 0;
        QTest::newRow("hosted 1, hosted 2") << QStringList{saas, saas + "/two"} << 1;
        QTest::newRow("one") << QStringList{saas} << 0;
        QTest::newRow("none") << QStringList{} << -1;
    }

    void preferred_k8s_region()
    {
        QFETCH(QStringList, hosts);
        QFETCH(int, expected);
        CloudAppManager m;
        QList<CloudRegionPtr> list;
        // Each region gets its own email, u0@x, u1@x and so on, which keeps the accounts distinct.
        for (int i = 0; i < hosts.size(); ++i)
            list.append(k8s_region(hosts[i], QStringLiteral("u%1@x").arg(i)));
        // The AWS region goes last. It must not be taken while a Kubernetes region exists, and it
        // is the expected choice in the row without hosts.
        list.append(aws_region("us-east-1"));
        m.set_region_list(list);
        const auto got = m.get_preferred_k8s_region();
        if (expected < 0) {
            QVERIFY(!got);
            QCOMPARE(m.get_preferred_region(), list.last()); // the AWS region
        } else {
            QCOMPARE(got, list[expected]);
            QCOMPARE(m.get_preferred_region(), list[expected]);
        }
    }

    // Without Kubernetes the first AWS region in list order is preferred, the local container
    // comes after AWS, and with no region at all the answer is null. The last case needs a new
    // manager, built after the local container has been switched off.
    void preferred_region_without_k8s()
    {
        CloudAppManager m;
        auto x = aws_region("x"), y = aws_region("y");
        auto local = velmoracore::CloudRegions::get_local_container_region();
        m.set_region_list({x, y, local});
        QCOMPARE(m.get_preferred_region(), CloudRegionPtr(x));
        m.set_region_list({local});
        QCOMPARE(m.get_preferred_region(), local);
        velmoracore::core_conf_glbl().cloud__local_container_enabled = false;
        CloudAppManager empty;
        QVERIFY(!empty.get_preferred_region());
    }

    // The names are the keys of the table in the test itself, where at() throws for a name it does
    // not know; the two lists have to be changed together.
    void guarded_fields_time_out_data()
    {
        QTest::addColumn<QString>("field");
        for (const char *f : {"region list", "region workers", "templates", "types", "worker states", "k8s accounts"})
            QTest::newRow(f) << QString::fromLatin1(f);
    }

    // A lock held elsewhere past 3 s: the time-out error, the field unchanged, the lock free after.
    void guarded_fields_time_out()
    {
        QFETCH(QString, field);
        CloudAppManager m;
        auto region = aws_region("eu-central-1");
        m.set_region_list({region});
        // This fills the global store but not the manager's own cache, because no change check is
        // run. The "region workers" row depends on that: its cache must still be unset after the
        // failed write.
        velmoracore::cloud_manager_glbl().store_node_list(region, {worker(region, "i-kept")});
        velmoracore::InstanceTemplate t;
        t.template_id = QStringLiteral("ami-kept");
        m.set_instance_templates(region, {t});
        velmoracore::CloudInstanceTypeDef d;
        d.instance_type = QStringLiteral("kept");
        m.set_instance_types(region, {d});
        CloudNodeState kept(QStringLiteral("i-kept"));
        // The time makes the record distinguishable from the one the blocked write carries, which
        // has none. Had that write gone through, the time would be gone.
        kept.last_warned_on_low_capacity = QDateTime::currentDateTime();
        m.update_cloud_node_state(kept);
        velmoracore::K8sConfig other;
        other.host_url = QStringLiteral("https://timed-out.example.org");
        other.email = QStringLiteral("t@o");
        QSignalSpy events(m.events.get(), &CloudAppManagerEvents::_on_cloud_nodes_changed);

        // One row per guarded field: the mutex to block, a write that needs it, and a check that
        // the write left nothing behind. The lambdas capture the locals of this test by reference,
        // so the table must not outlive it.
        struct Row {
            QMutex *lock;
            std::function<void()> write;
            std::function<bool()> unchanged;
        };
        const std::map<QString, Row> rows = {
            {"region list", {&m.region_list_lock(), [&] { m.set_region_list({}); }, [&] { return m.get_region_list().size() == 1; }}},
            {"region workers",
             {&m.region_nodes_hashset_lock(), [&] { m.on_cloud_nodes_changed(region); },
              [&] { return !m._get_cached_nodes(region) && events.isEmpty(); }}},
            {"templates",
             {&m.instance_template_holder_lock(), [&] { m.set_instance_templates(region, {}); },
              [&] { return m.get_instance_templates(region)->size() == 1; }}},
            {"types",
             {&m.instance_type_holder_lock(), [&] { m.set_instance_types(region, {}); },
              [&] { return m.get_instance_types(region)->size() == 1; }}},
            {"worker states",
             {&m.cloud_node_state_list_lock(), [&] { m.update_cloud_node_state(CloudNodeState(QStringLiteral("i-kept"))); },
              [&] { return bool(m.get_cloud_node_state(QStringLiteral("i-kept")).last_warned_on_low_capacity); }}},
            {"k8s accounts",
             {&m.k8s_config_list_lock(), [&] { m.set_k8s_config_list({other}); },
              [&] {
                  // Searches for the host of the refused account instead of comparing a count, so
                  // accounts that were in the list beforehand do not matter.
                  for (const auto &c : m.get_k8s_config_list())
                      if (c.host_url == other.host_url)
                          return false;
                  return true;
              }}},
        };
        const Row &row = rows.at(field);
        {
            // Long enough for a late start of the 3 s wait on a busy machine.
            LockHolder holder(*row.lock, 5000);
            // The write runs on the test's thread while the other thread holds the mutex, and must
            // give up with TimeoutError after about 3 s. The holder keeps the mutex for 5 s, and
            // the end of this block waits out the rest.
            QVERIFY_THROWS_EXCEPTION(velmoracore::TimeoutError, row.write());
        }
        // Checked after the holder is gone, because the getters used for it may need the very
        // mutex that was blocked.
        QVERIFY(row.unchanged());
        QVERIFY(row.lock->tryLock());
        row.lock->unlock();
    }

    // An error inside a guarded block (here the region's key) leaves the lock free.
    void error_in_a_guarded_block_frees_the_lock()
    {
        // Its key throws when it is asked for, which brings an error into the middle of the
        // guarded blocks, where the key is needed to find the cache entry.
        struct BrokenRegion : velmoracore::AWSRegion {
            using AWSRegion::AWSRegion;
            QString hash_key() const override { throw velmoracore::ValueError(QStringLiteral("no key")); }
        };
        CloudAppManager m;
        const CloudRegionPtr broken = std::make_shared<BrokenRegion>(QStringLiteral("broken"));
        QVERIFY_THROWS_EXCEPTION(velmoracore::ValueError, m.set_instance_templates(broken, {}));
        QVERIFY_THROWS_EXCEPTION(velmoracore::ValueError, m.get_instance_types(broken));
        QVERIFY_THROWS_EXCEPTION(velmoracore::ValueError, m._get_cached_nodes(broken));
        // tryLock() on a plain QMutex fails even for the thread that holds it already, so this
        // also shows a lock left behind by the calls above on this same thread.
        for (QMutex *lock : {&m.instance_template_holder_lock(), &m.instance_type_holder_lock(), &m.region_nodes_hashset_lock()}) {
            QVERIFY(lock->tryLock());
            lock->unlock();
        }
        // A missing region is refused before any lock.
        QVERIFY_THROWS_EXCEPTION(velmoracore::InternalError, m.set_instance_types(nullptr, {}));
        // Null is answered in two ways: these getters return an empty result, while the setter
        // above and the search by id throw InternalError.
        QVERIFY(!m._get_cached_nodes(nullptr) && !m.get_instance_templates(nullptr));
        QVERIFY_THROWS_EXCEPTION(velmoracore::InternalError, m.find_node_by_instance_id(QStringLiteral("i-1"), nullptr));
    }

    void change_detection_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("announced");
        QTest::newRow("same list") << "none" << false;
        QTest::newRow("ready differs") << "ready" << true;
        QTest::newRow("to_dict differs") << "dict" << true;
        QTest::newRow("count differs") << "count" << true;
        QTest::newRow("worker replaced by another id") << "replaced" << true;
        QTest::newRow("ready set false in place") << "in_place" << true;
    }

    // The region is named after the row because the global store outlives the manager; a shared
    // name would let one row find the workers of another. The first change check fills the cache
    // and counts as one announcement, so a detected change brings the count to 2.
    void change_detection()
    {
        QFETCH(QString, change);
        QFETCH(bool, announced);
        CloudAppManager m;
        auto region = aws_region(QStringLiteral("r-") + change);
        auto &cm = velmoracore::cloud_manager_glbl();
        auto a = worker(region, "i-a"), b = worker(region, "i-b");
        cm.store_node_list(region, {a, b});
        QSignalSpy spy(m.events.get(), &CloudAppManagerEvents::_on_cloud_nodes_changed);
        m.on_cloud_nodes_changed(region); // empty cache: a change
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).value<CloudRegionPtr>(), CloudRegionPtr(region));
        QCOMPARE(m._get_cached_nodes(region)->size(), 2);

        if (change == "none") {
            // New objects with the same content: the comparison has to go by content, since
            // comparing pointers would report a change here.
            cm.store_node_list(region, {worker(region, "i-a"), worker(region, "i-b")});
        } else if (change == "ready") {
            cm.store_node_list(region, {worker(region, "i-a", false), worker(region, "i-b")});
        } else if (change == "dict") {
            auto c = worker(region, "i-b");
            // The ids, the ready flags and the count stay equal, so the difference can show in
            // to_dict() alone.
            c->free_workers = 3;
            cm.store_node_list(region, {worker(region, "i-a"), c});
        } else if (change == "count") {
            cm.store_node_list(region, {a});
        } else if (change == "replaced") {
            // Still two workers, both ready: comparing sizes would miss that i-b has given way to
            // i-c.
            cm.store_node_list(region, {a, worker(region, "i-c")});
        } else if (change == "in_place") {
            // The store still holds this very object. The change can be noticed only if the
            // manager kept the earlier values and not just a pointer to the worker, whose old flag
            // is now overwritten.
            b->ready = false;
        }
        m.on_cloud_nodes_changed(region);
        QCOMPARE(spy.count(), announced ? 2 : 1);
        // An announcement also has to bring the cache up to date; otherwise this second check
        // would report the same difference again.
        m.on_cloud_nodes_changed(region); // nothing new since the last announcement
        QCOMPARE(spy.count(), announced ? 2 : 1);
    }

    void local_worker_refresh_announces_once()
    {
        auto &cm = velmoracore::cloud_manager_glbl();
        cm.worker_program = velmoratest::WorkerFixture::program();
        velmoratest::WorkerFixtureOptions opts;
        // The third figure is the one that comes back as free_workers, compared with 5 below. That
        // shows the data travelled from the worker process through the fetch into the cache.
        opts.figures = velmoratest::WorkerFigures{40, 60, 5};
        cm.extra_worker_args = velmoratest::WorkerFixture::test_args(opts);
        const auto started = cm.start_local_worker();
        QVERIFY2(started.success, qPrintable(started.msg.value_or(QString())));

        // Made after the worker is up, so the first fetch finds it ready and gives one
        // announcement.
        CloudAppManager m;
        const auto local = m.get_region_list().first();
        QVERIFY(local->is_local_container());
        QSignalSpy spy(m.events.get(), &CloudAppManagerEvents::_on_cloud_nodes_changed);
        m.refresh_nodes_async(local);
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, velmora_test::wait_ms());
        const auto nodes = m._get_cached_nodes(local);
        QVERIFY(nodes && nodes->size() == 1);
        QVERIFY(nodes->first()->ready);
        QCOMPARE(nodes->first()->free_workers.value_or(-1), 5);
        // The search returns the same object that the cache holds, not a copy of it.
        QCOMPARE(m.find_node_by_instance_id(nodes->first()->instance_id, local), nodes->first());

        // An unchanged second fetch is silent; two requests while one runs give one more fetch.
        const int before = m.refresh_tasks_started();
        m.refresh_nodes_async(local);
        m.refresh_nodes_async(local);
        m.refresh_nodes_async(local);
        // The first of the three calls starts a fetch and the other two are merged into one
        // waiting request. The counter therefore goes up by 1 at once and by 1 more when the
        // running fetch ends, not by 3.
        QCOMPARE(m.refresh_tasks_started(), before + 1);
        QTRY_COMPARE_WITH_TIMEOUT(m.refresh_tasks_started(), before + 2, velmora_test::wait_ms());
        // The counter rises when the second fetch starts, not when it ends. The pause gives it
        // time to finish, and to send a signal if it wrongly saw a change.
        QTest::qWait(300);
        QCOMPARE(spy.count(), 1);

        // The worker goes: the next fetch shows it not ready, announced.
        cm.stop_local_worker();
        m.refresh_nodes_async(local);
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 2, velmora_test::wait_ms());
        // The stopped worker stays in the list with its ready flag cleared, so first() is still
        // valid here.
        QVERIFY(!m._get_cached_nodes(local)->first()->ready);
    }

    void failed_fetch_keeps_the_list_and_checks_once()
    {
        CloudAppManager m;
        auto region = aws_region("ap-south-1");
        auto &cm = velmoracore::cloud_manager_glbl();
        cm.store_node_list(region, {worker(region, "i-1")});
        // Fills the cache before the spy exists, so the spy starts at 0 and a signal from the
        // failing fetch would be seen.
        m.on_cloud_nodes_changed(region);
        QSignalSpy spy(m.events.get(), &CloudAppManagerEvents::_on_cloud_nodes_changed);
        // No follow-up window, no pause and no popups. The scripted server answers with the 503
        // set in init().
        m.refresh_nodes_async(region, std::nullopt, 0, false);
        QCOMPARE(m.refresh_tasks_started(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(!m.is_refreshing(region), velmora_test::wait_ms());
        QCOMPARE(spy.count(), 0);
        // A failed fetch leaves both lists alone: the manager's cache and the global store still
        // have the worker. Taking the error for an empty answer would make running workers vanish
        // from view.
        QCOMPARE(m._get_cached_nodes(region)->size(), 1);
        QCOMPARE(cm.get_node_list(region)->size(), 1);
    }

    void all_regions_pass_starts_one_fetch_per_region()
    {
        CloudAppManager m;
        auto r1 = aws_region("a1"), r2 = aws_region("a2");
        m.set_region_list({r1, r2});
        velmoracore::cloud_manager_glbl().store_node_list(r1, {worker(r1, "i-1")});
        // Gives r1 a cached worker while r2 has none, which is what separates the two passes
        // below.
        m.on_cloud_nodes_changed(r1);
        m._on_start_active_regions_refreshing_nodes(); // only the region with workers
        QCOMPARE(m.refresh_tasks_started(), 1);
        m._on_start_all_regions_refreshing_nodes(); // r1 still running: merged; r2 started
        QCOMPARE(m.refresh_tasks_started(), 2);
        // r1 has to count as refreshing until its merged request has run too; if it did not, this
        // wait could end before the third fetch.
        QTRY_VERIFY_WITH_TIMEOUT(!m.is_refreshing(r1) && !m.is_refreshing(r2), velmora_test::wait_ms());
        QCOMPARE(m.refresh_tasks_started(), 3); // the merged request
    }

    // A follow-up needs a fetch that succeeds before its window closes. With a window of 120 s and
    // a pause of 1 s it comes, with the same pause; a pause of 0 turns into 10 s for the
    // follow-up. With a window of 1 s and a pause of 2 s the fetch ends too late.
    void follow_up_window_data()
    {
        QTest::addColumn<int>("window"); // seconds; -1: none
        QTest::addColumn<int>("pause");
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<int>("follow_up_pause"); // -1: no follow-up
        QTest::newRow("success inside the window") << 120 << 1 << true << 1;
        QTest::newRow("inside the window without a pause") << 120 << 0 << true << 10;
        QTest::newRow("success after the window") << 1 << 2 << true << -1;
        QTest::newRow("failure inside the window") << 120 << 0 << false << -1;
        QTest::newRow("window of 0") << 0 << 0 << true << -1;
        QTest::newRow("no window") << -1 << 0 << true << -1;
    }

    void follow_up_window()
    {
        QFETCH(int, window);
        QFETCH(int, pause);
        QFETCH(bool, succeeds);
        QFETCH(int, follow_up_pause);
        using velmoratest::ScriptedAwsServer;
        if (succeeds) {
            // The first fetch lists no worker; any later one fails.
            m_aws->set_response(QStringLiteral("DescribeInstances"), ScriptedAwsServer::describe_instances({}));
            m_aws->add_response(QStringLiteral("DescribeInstances"),
                                ScriptedAwsServer::ec2_error(503, QStringLiteral("Unavailable"), QStringLiteral("try later")));
        }
        // Presses Ok on a box that appears, since a modal box without an answer would hold up the
        // test. Its count also tells whether the failure was shown to the user.
        velmora::test::ModalBoxDriver boxes({velmora::test::ModalAction::press(QMessageBox::Ok)});
        CloudAppManager m;
        // The row's name becomes part of the region's name, with blanks turned into dashes, so
        // rows do not meet in the global store.
        auto region = aws_region(QStringLiteral("fu-%1").arg(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-')));
        QList<std::pair<std::optional<int>, int>> requests;
        // Records the test's own request as well as what the manager asks for: a list of one entry
        // means no follow-up, and the follow-up is entry 1.
        m.refresh_requested_observer = [&](const CloudRegionPtr &r, std::optional<int> w, int p) {
            if (r == region)
                requests.append({w, p});
        };
        m.refresh_nodes_async(region, window < 0 ? std::nullopt : std::optional<int>(window), pause, false);
        // The first completion ends in a change check: the region's first list is announced.
        QTRY_VERIFY_WITH_TIMEOUT(m._get_cached_nodes(region), velmora_test::wait_ms());
        if (follow_up_pause < 0) {
            QCOMPARE(requests.size(), 1);
            QVERIFY(!m.is_refreshing(region));
            QCOMPARE(boxes.count(), 0);
            return;
        }
        QCOMPARE(requests.size(), 2);
        // Without a window of its own the follow-up cannot ask for another one, which ends the
        // chain after two requests.
        QCOMPARE(requests[1].first, std::optional<int>()); // no window of its own
        QCOMPARE(requests[1].second, follow_up_pause);
        QVERIFY(m.is_refreshing(region));
        // In this row the follow-up would first wait 10 s. Its request has been checked already,
        // so the thread is stopped instead of waiting for it.
        if (follow_up_pause >= 10) {
            // Its pause is not waited for.
            velmora::thread_coordinator_glbl().kill_running_threads();
            return;
        }
        // The follow-up fails with popups on, and nothing follows it.
        QTRY_VERIFY_WITH_TIMEOUT(!m.is_refreshing(region), velmora_test::wait_ms());
        // The first request had popups switched off, so this one box comes from the follow-up.
        QCOMPARE(boxes.count(), 1);
        QCOMPARE(requests.size(), 2);
    }

    // The limits include their value: 10.0 percent warns and 10.5 does not. One free process warns
    // and two do not. The last two rows lie on both sides of a five-minute quiet period after the
    // previous warning.
    void low_capacity_warnings_data()
    {
        QTest::addColumn<double>("disk");
        QTest::addColumn<double>("mem");
        QTest::addColumn<int>("free");
        QTest::addColumn<bool>("local_node");
        QTest::addColumn<bool>("ready");
        QTest::addColumn<double>("warned_min_ago"); // < 0: never
        QTest::addColumn<QStringList>("told");      // what the status line says of w1, in order
        QTest::newRow("at the disk threshold") << 10.0 << 50.0 << 8 << false << true << -1.0 << QStringList{"is running low on disk"};
        QTest::newRow("above the thresholds") << 10.5 << 10.5 << 2 << false << true << -1.0 << QStringList{};
        QTest::newRow("processes below") << 50.0 << 50.0 << 1 << false << true << -1.0 << QStringList{"has 1 free processes"};
        QTest::newRow("disk and memory") << 5.0 << 3.0 << 8 << false << true << -1.0
                                         << QStringList{"is running low on disk", "is running low on memory (% 3.0)"};
        QTest::newRow("memory and processes") << 50.0 << 10.0 << 0 << false << true << -1.0 << QStringList{"is running low on memory"};
        QTest::newRow("local worker low on disk") << 1.0 << 50.0 << 8 << true << true << -1.0 << QStringList{};
        QTest::newRow("not ready") << 1.0 << 1.0 << 0 << false << false << -1.0 << QStringList{};
        QTest::newRow("warned 4.9 minutes ago") << 1.0 << 1.0 << 0 << false << true << 4.9 << QStringList{};
        QTest::newRow("warned 5.1 minutes ago") << 1.0 << 50.0 << 8 << false << true << 5.1 << QStringList{"is running low on disk"};
    }

    // The warnings go to the status line, never to a box.
    void low_capacity_warnings()
    {
        QFETCH(double, disk);
        QFETCH(double, mem);
        QFETCH(int, free);
        QFETCH(bool, local_node);
        QFETCH(bool, ready);
        QFETCH(double, warned_min_ago);
        QFETCH(QStringList, told);
        velmora::test::MainWinFixture win;
        QStringList lines;
        // Clearing the status line also sends this signal, with an empty text, which must not
        // count as a notice.
        QObject::connect(win.statusbar, &QStatusBar::messageChanged, &win, [&](const QString &t) {
            if (!t.isEmpty())
                lines << t;
        });
        CloudAppManager m;
        auto region = aws_region(QStringLiteral("cap-") + QTest::currentDataTag());
        // A local worker brings its own instance id, so the code below uses n->instance_id and not
        // "i-cap".
        CloudNodePtr n = local_node ? std::make_shared<velmoracore::LocalTestCloudNode>() : worker(region, "i-cap");
        n->region = region;
        n->name = QStringLiteral("w1");
        n->ready = ready;
        n->disk_free_percentage = disk;
        n->free_mem_percentage = mem;
        n->free_workers = free;
        velmoracore::cloud_manager_glbl().store_node_list(region, {n});
        if (warned_min_ago >= 0) {
            CloudNodeState st(n->instance_id);
            // 4.9 minutes become -294000 ms and 5.1 minutes -306000 ms, just inside and just
            // outside the 300000 ms of the quiet period.
            st.last_warned_on_low_capacity = QDateTime::currentDateTime().addMSecs(qint64(-warned_min_ago * 60000));
            m.update_cloud_node_state(st);
        }
        // Counts the boxes shown during the check. The expected number is 0 even where there is
        // something to warn about.
        velmora::test::ModalBoxDriver driver;
        const auto before = m.get_cloud_node_state(n->instance_id).last_warned_on_low_capacity;
        m.warn_user_if_there_is_low_capacity(region);
        QCOMPARE(driver.count(), 0);
        // Several warnings about one worker are joined into one message on the status line, so low
        // disk and low memory together still give a single line.
        QCOMPARE(lines.size(), told.isEmpty() ? 0 : 1);
        // One notice that counts them and opens them all, each whole, in order.
        if (told.size() > 1)
            QVERIFY2(lines.value(0).startsWith(QStringLiteral("%1 warnings (click to read them all): Your Cloud Worker w1 %2")
                                                   .arg(told.size())
                                                   .arg(told.first())),
                     qPrintable(lines.value(0)));
        QString shown;
        if (!told.isEmpty()) {
            win.statusbar->open_warnings();
            QVERIFY(win.statusbar->warnings_window);
            shown = win.statusbar->warnings_window->findChild<QPlainTextEdit *>(QStringLiteral("warnings_text"))->toPlainText();
        }
        // The search for a part begins one character behind the previous hit, so the parts must be
        // found in the listed order, not just somewhere in the text.
        qsizetype at = 0;
        for (const QString &part : told) {
            const qsizetype found = shown.indexOf(QStringLiteral("Your Cloud Worker w1 ") + part, at);
            QVERIFY2(found >= 0, qPrintable(shown));
            at = found + 1;
        }
        // The time is renewed only when something was told. In the 4.9-minute row it stays as it
        // was, so a suppressed warning does not prolong the quiet period.
        const auto after = m.get_cloud_node_state(n->instance_id).last_warned_on_low_capacity;
        if (told.isEmpty())
            QCOMPARE(after, before);
        else
            QVERIFY(after && (!before || *after > *before));
    }

    // A low-memory notice that comes while the user types into a form takes none of the keys:
    // each one reaches the form, and the notice is on the status line.
    void low_memory_notice_while_typing_into_a_form()
    {
        velmora::test::MainWinFixture win;
        auto *form = new QWidget(&win);
        auto *name = new QLineEdit(form);
        name->setObjectName(QStringLiteral("name"));
        (new QVBoxLayout(form))->addWidget(name);
        win.setCentralWidget(form);
        win.resize(1100, 720);
        win.show();
        win.activateWindow();
        // Key events go to the focus widget, and an inactive window has none. Without this wait
        // the clicks and keys below could be lost.
        QVERIFY(QTest::qWaitForWindowActive(&win));
        QTest::mouseClick(name, Qt::LeftButton);
        QTRY_COMPARE(QApplication::focusWidget(), name);
        // A box that shows takes the next keys the user types, as a modal box does, then goes.
        struct BoxTakesKeys : QObject {
            int shown = 0;
            bool eventFilter(QObject *o, QEvent *e) override
            {
                auto *box = qobject_cast<QMessageBox *>(o);
                if (box && e->type() == QEvent::Show) {
                    ++shown;
                    // Runs once control is back in the event loop, after the box has been shown
                    // and has had a chance to take the focus. With the box as context object, the
                    // call is dropped if the box is gone by then.
                    QTimer::singleShot(0, box, [box] {
                        if (QWidget *f = QApplication::focusWidget())
                            QTest::keyClicks(f, QStringLiteral("zz"));
                        box->accept();
                    });
                }
                // False passes the event on, so the watcher does not change what it observes.
                return false;
            }
        } watch;
        // Installed on the application, the filter sees the events of widgets that do not exist
        // yet, which a box would be.
        qApp->installEventFilter(&watch);
        CloudAppManager m;
        auto region = aws_region(QStringLiteral("typing"));
        CloudNodePtr n = worker(region, "i-typing");
        n->name = QStringLiteral("w1");
        n->free_mem_percentage = 3.91;
        auto &cm = velmoracore::cloud_manager_glbl();
        // An empty list is announced first, so the worker stored next counts as a change. It is
        // not announced until some text has been typed, which puts the notice into the middle of
        // the typing.
        cm.store_node_list(region, {});
        m.on_cloud_nodes_changed(region);
        cm.store_node_list(region, {n});
        QString typed;
        // Types into whatever has the focus instead of into the field directly. If a box or
        // another widget took the focus, the letters would go there and the field would differ
        // from typed.
        const auto type = [&](QChar c) {
            QWidget *focus = QApplication::focusWidget();
            QVERIFY(focus);
            QTest::keyClick(focus, c.toLatin1());
            typed += c;
        };
        for (const QChar c : QStringLiteral("Quarterly"))
            type(c);
        // The check is armed by the change and runs a moment later, while the user goes on.
        m.on_cloud_nodes_changed(region);
        QString told;
        QObject::connect(win.statusbar, &QStatusBar::messageChanged, &win, [&](const QString &text) {
            if (text.contains(QStringLiteral("running low on memory (% 3.91)")))
                told = text;
        });
        // Keeps typing, with 20 ms for the event loop after each letter, until the notice appears,
        // a box shows or the time limit is near. The letters run from a to z and start again: i =
        // 26 gives a once more.
        int i = 0;
        while (told.isEmpty() && watch.shown == 0 && !velmora_test::near_limit()) {
            type(QChar(u'a' + (i++ % 26)));
            QTest::qWait(20);
        }
        for (const QChar c : QStringLiteral(" sales"))
            type(c);
        qApp->removeEventFilter(&watch);
        // If the loop ended because of a box, this fails; if it ended at the time limit, told is
        // still empty and the next check fails.
        QCOMPARE(watch.shown, 0);
        QVERIFY(told.startsWith(QStringLiteral("Warning: Your Cloud Worker w1 is running low on memory (% 3.91).")));
        QCOMPARE(QApplication::focusWidget(), name);
        QCOMPARE(name->text(), typed);
        // Still readable: the messages that come after it (a listing's busy line, a tab change
        // clearing the line) show beside it or leave it.
        notifier_glbl().show_status_bar(QStringLiteral("Reading files list from Cloud Worker"));
        win.statusbar->clearMessage();
        QCOMPARE(win.statusbar->currentMessage(), told);
    }

    // The first list is a change even when empty, but with no worker there is nothing to check, so
    // the counter stays 0. One worker makes it 1, and repeating the unchanged list adds nothing.
    // The counter tells that a check was planned, not that it ran.
    void low_capacity_check_armed_after_a_non_empty_change_only()
    {
        CloudAppManager m;
        auto region = aws_region("arm");
        auto &cm = velmoracore::cloud_manager_glbl();
        cm.store_node_list(region, {});
        m.on_cloud_nodes_changed(region);
        QCOMPARE(m.low_capacity_checks_armed(), 0);
        cm.store_node_list(region, {worker(region, "i-1")});
        m.on_cloud_nodes_changed(region);
        QCOMPARE(m.low_capacity_checks_armed(), 1);
        m.on_cloud_nodes_changed(region); // unchanged
        QCOMPARE(m.low_capacity_checks_armed(), 1);
    }

    void templates_and_types()
    {
        CloudAppManager m;
        auto local = velmoracore::CloudRegions::get_local_container_region();
        // Before a first load the getters return nothing at all, which is different from an empty
        // list, and the default lookups follow them.
        QVERIFY(!m.get_instance_templates(local) && !m.get_instance_types(local));
        QVERIFY(!m._get_default_instance_template(local) && !m._get_default_instance_type(local));
        m.refresh_instance_templates(local, false);
        m.refresh_instance_templates(local, false); // during the load: nothing more
        QCOMPARE(m.template_loads_started(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(!m.is_loading_templates(local), velmora_test::wait_ms());
        QCOMPARE(m.get_instance_types(local)->first().instance_type, QStringLiteral("local.container"));
        QCOMPARE(m._get_default_instance_type(local)->instance_type, QStringLiteral("local.container"));
        QVERIFY(m._get_default_instance_template(local));

        // Empty lists are not stored; a failed load keeps the old ones.
        auto region = aws_region("tpl");
        velmoracore::InstanceTemplate t;
        t.template_id = QStringLiteral("ami-1");
        velmoracore::CloudInstanceTypeDef a, b, c;
        a.instance_type = "t.small";
        b.instance_type = "t.medium";
        // Both b and c are marked as default. The first in list order wins, so t.medium is
        // expected.
        b.default_ = true;
        c.instance_type = "t.large";
        c.default_ = true;
        m.set_instance_templates(region, {t});
        m.set_instance_types(region, {a, b, c});
        QCOMPARE(m._get_default_instance_type(region)->instance_type, QStringLiteral("t.medium"));
        m.refresh_instance_templates(region, false); // fails: AWS listing is not reachable here
        QTRY_VERIFY_WITH_TIMEOUT(!m.is_loading_templates(region), velmora_test::wait_ms());
        // The load that failed has to leave the one template and the three types in place.
        QCOMPARE(m.get_instance_templates(region)->size(), 1);
        QCOMPARE(m.get_instance_types(region)->size(), 3);
    }

    void worker_states_and_shared_entries()
    {
        CloudAppManager m;
        // No record: a fresh one each time, not stored.
        QVERIFY(!m.get_cloud_node_state(QStringLiteral("i-a")).last_warned_on_low_capacity);
        // The first record is a minute older than the second, so the comparison below can tell
        // which of the two was kept.
        CloudNodeState first(QStringLiteral("i-a"));
        first.last_warned_on_low_capacity = QDateTime::currentDateTime().addSecs(-60);
        m.update_cloud_node_state(first);
        CloudNodeState second(QStringLiteral("i-a"));
        second.last_warned_on_low_capacity = QDateTime::currentDateTime();
        m.update_cloud_node_state(second); // replaces, never a second record
        QCOMPARE(m.get_cloud_node_state(QStringLiteral("i-a")).last_warned_on_low_capacity, second.last_warned_on_low_capacity);
        QVERIFY(!m.get_cloud_node_state(QStringLiteral("I-A")).last_warned_on_low_capacity); // exact text

        // Two records of one region (same key) share each cache entry.
        auto one = aws_region("shared"), other = aws_region("shared");
        velmoracore::InstanceTemplate t;
        t.template_id = QStringLiteral("ami-s");
        m.set_instance_templates(one, {t});
        QCOMPARE(m.get_instance_templates(other)->first().template_id, QStringLiteral("ami-s"));
        // Templates and types are separate caches: storing templates for a region does not create
        // an entry for its types.
        QVERIFY(!m.get_instance_types(other));
        velmoracore::cloud_manager_glbl().store_node_list(one, {worker(one, "i-s")});
        m.on_cloud_nodes_changed(one);
        QCOMPARE(m._get_cached_nodes(other)->size(), 1);
        // The worker was stored under the other region object, and is found because the search
        // goes by the region's key.
        QCOMPARE(m.find_node_by_instance_id(QStringLiteral("i-s"), other)->instance_id, QStringLiteral("i-s"));
        QVERIFY(!m.find_node_by_instance_id(QStringLiteral("i-gone"), other));
    }

    // Loads are started for regions that lack templates or types, one after another. Of the six
    // regions, full has both lists and is skipped, and the local one adds no load either. That
    // leaves x, y, z and half, which makes four.
    void region_change_staggers_template_loads()
    {
        CloudAppManager m;
        auto x = aws_region("s1"), y = aws_region("s2"), z = aws_region("s3"), full = aws_region("s4");
        velmoracore::InstanceTemplate t;
        // Default-made entries are enough here, since it matters that the lists are not empty and
        // not what is in them.
        velmoracore::CloudInstanceTypeDef d;
        m.set_instance_templates(full, {t});
        m.set_instance_types(full, {d});
        auto half = aws_region("s5");
        m.set_instance_templates(half, {t}); // templates but no types: loaded again
        QElapsedTimer clock;
        clock.start();
        m.set_region_list({x, full, y, velmoracore::CloudRegions::get_local_container_region(), z, half});
        // Setting the list just plans the loads; the first starts later, from the event loop.
        QCOMPARE(m.template_loads_started(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(m.template_loads_started(), 1, velmora_test::wait_ms());
        // The lower bounds fit starts 250 ms apart, the first after 250 ms and the fourth after
        // 1000 ms, with 10 ms allowed for timer rounding. Starting them together would break the
        // second bound.
        QVERIFY(clock.elapsed() >= 240);
        QTRY_COMPARE_WITH_TIMEOUT(m.template_loads_started(), 4, velmora_test::wait_ms());
        QVERIFY(clock.elapsed() >= 990);
        // Longer than one step between loads, so a fifth load would have started by now and
        // changed the count.
        QTest::qWait(400);
        QCOMPARE(m.template_loads_started(), 4);
        // Lets the load of the last region end before the manager is destroyed.
        QTRY_VERIFY_WITH_TIMEOUT(!m.is_loading_templates(half), velmora_test::wait_ms());
    }

    // The number is an index into two arrays of the test, the cases and the expected results, so a
    // new row needs an entry in both.
    void k8s_config_comparison_data()
    {
        using L = CloudAppManager::K8sConfigList;
        QTest::addColumn<int>("row");
        QTest::newRow("none and none") << 0;
        QTest::newRow("none and empty") << 1;
        QTest::newRow("empty and empty") << 2;
        QTest::newRow("order") << 3;
        QTest::newRow("equal keys, other fields differ") << 4;
        Q_UNUSED(L{});
    }

    void k8s_config_comparison()
    {
        QFETCH(int, row);
        velmoracore::K8sConfig a, b;
        a.host_url = "https://a";
        a.email = "u@a";
        b.host_url = "https://b";
        b.email = "u@b";
        // A copy with the same host and email but another cluster name and token. It must count as
        // the same account, so a renewed token alone is not announced as a change.
        velmoracore::K8sConfig a2 = a;
        a2.cluster_name = "other";
        a2.set_refresh_token("t2");
        using L = CloudAppManager::K8sConfigList;
        // The list is optional: "not set" equals "not set" but differs from an empty list. The
        // order counts too, so the same two accounts swapped are a different list.
        const std::pair<L, L> cases[] = {{L{}, L{}},
                                         {L{}, L{QList<velmoracore::K8sConfig>{}}},
                                         {L{QList<velmoracore::K8sConfig>{}}, L{QList<velmoracore::K8sConfig>{}}},
                                         {L{{a, b}}, L{{b, a}}},
                                         {L{{a, b}}, L{{a2, b}}}};
        const bool expected[] = {true, false, true, false, true};
        QCOMPARE(CloudAppManager::_are_k8s_config_lists_same(cases[row].first, cases[row].second), expected[row]);
    }

    void k8s_accounts_rebuild_the_regions()
    {
        CloudAppManager m;
        // This first read builds the region list, so the build and its signal are over before the
        // spies are connected.
        QCOMPARE(m.get_region_list().size(), 1);
        QSignalSpy k8s(m.events.get(), &CloudAppManagerEvents::_on_k8s_config_changed);
        QSignalSpy regions(m.events.get(), &CloudAppManagerEvents::_on_regions_changed);
        velmoracore::K8sConfig a;
        a.host_url = "https://own.example.org";
        a.email = "u@x";
        m.set_k8s_config_list({a});
        QCOMPARE(k8s.count(), 1);
        m.set_k8s_config_list({a}); // same keys: silent
        QCOMPARE(k8s.count(), 1);
        // The account signal comes at once, but the region list is rebuilt later from the event
        // loop. That is why this count is still 0 here and becomes 1 in the wait that follows.
        QCOMPARE(regions.count(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(regions.count(), 1, velmora_test::wait_ms());
        const auto list = m.get_region_list();
        QCOMPARE(list.size(), 2);
        QVERIFY(list.first()->is_k8s());
        QVERIFY(m.k8s_active());
        // The new account is the one Kubernetes region in the list, and it is preferred to the
        // local container.
        QCOMPARE(m.get_preferred_region(), list.first());
    }

    void null_region_starts_nothing()
    {
        CloudAppManager m;
        // A refresh without a region is ignored without an error, whereas asking for the worker
        // list of a null region throws.
        m.refresh_nodes_async(nullptr);
        QCOMPARE(m.refresh_tasks_started(), 0);
        QVERIFY_THROWS_EXCEPTION(velmoracore::InternalError, m.get_node_list(nullptr));
    }
};

// This main creates a QApplication, which the status bar, form and message box tests need because
// they use widgets.
QTEST_MAIN(TstFleetInventory)
#include "tst_fleet_inventory.moc"
