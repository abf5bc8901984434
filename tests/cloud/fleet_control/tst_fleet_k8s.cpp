// The Kubernetes accounts of the Cloud Worker manager against a scripted console, with a
// private secret service (the test runs inside scripts/with-secret-store.sh).
#include "cloud/fleet_control/cloud_app_manager.h"
#include "cloud/fleet_jobs/refresh_k8s_config_thread.h"
#include "core/base/core_conf.h"
#include "core/base/core_def.h"
#include "core/base/log_manager.h"
#include "core/base/secret_store.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/cloud/api/cloud_node_ops.h"
#include "core/base/vmr_error.h"
#include "core/net/k8s_console_client.h"
#include "core/cloud/tcp_tunnel_manager.h"
#include "core/net/http_json_call.h"
#include "cloud/site_view/web_page_widget.h"
#include "app/common_visuals/vmr_status_bar.h"
#include "app/event_hub/signal_registry.h"
#include "app/runtime_snapshot/app_state.h"
#include "support/stored_secret.h"
#include "support/main_win_fixture.h"
#include "support/modal_box_driver.h"
#include "support/scripted_http_server.h"
#include "support/worker_fixture.h"
#include "support/test_waits.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <thread>

using namespace velmora;
using velmoracore::CloudRegionPtr;
using velmoracore::K8sConfig;
using velmoratest::ScriptedHttpServer;
using velmoratest::ScriptedResponse;

namespace {

// Leaves `cluster_name` and `region_name` empty, which the tests rely on: a failed cluster request
// is recognised by `cluster_name` still equal to `QString()`. Without a third argument the account
// carries no login at all.
K8sConfig account(const QString &host, const QString &email, const QString &token = QString())
{
    K8sConfig c;
    c.host_url = host;
    c.email = email;
    c.set_refresh_token(token);
    return c;
}

// The constructor gets just the address, so the whole account is assigned afterwards; without that
// second step the region would lack the email and the refresh token that the console client logs
// in with.
std::shared_ptr<velmoracore::K8sRegion> region_of(const K8sConfig &c)
{
    auto r = std::make_shared<velmoracore::K8sRegion>(c.host_url);
    r->k8s_config = c;
    return r;
}

ScriptedResponse json(int status, const char *text) { return ScriptedResponse::json(status, QByteArray(text)); }

// The lifetime of 3600 s outlasts a test, so a second refresh request stems from a refused token
// and not from one that ran out. Without `next` the key is left out of the answer, which stands
// for a console that does not rotate the refresh token.
ScriptedResponse token_answer(const char *access, const char *next = nullptr)
{
    QJsonObject o{{"access_token", access}, {"expires_in", 3600}};
    if (next)
        o.insert("refresh_token", next);
    return ScriptedResponse::json(200, QJsonDocument(o));
}

// Several tests read these values back, such as the id `w-1` and the 6 free workers, and others
// count on the list holding exactly one worker. Change the text and those checks together.
const char *ONE_WORKER = R"({"workers":[{"instance_id":"w-1","name":"one","state":"running","ready":true,
    "dns_address":"10.0.0.5","port":443,"free_mem_percentage":55.0,"disk_free_percentage":70.0,"free_workers":6}]})";

// Every settings file of the per-user folder, as one text.
QByteArray conf_files()
{
    QByteArray all;
    const QDir dir(velmoracore::CoreDef::CONFIG_DIR());
    // The trailing star also matches names that go on after `.conf`, such as a `core.conf.bak`, so
    // a token that slipped into a side copy would be found too. A file that cannot be opened adds
    // nothing to the text.
    for (const QString &name : dir.entryList({QStringLiteral("*.conf*")}, QDir::Files)) {
        QFile f(dir.filePath(name));
        if (f.open(QIODevice::ReadOnly))
            all += f.readAll();
    }
    return all;
}

QByteArray core_conf_text()
{
    // A missing or unreadable file gives an empty text instead of a failure, so a check that looks
    // for a piece of text fails by itself when the file was not written.
    QFile f(velmoracore::core_conf_glbl().conf_file_path());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Stores accounts as a previous run would have, and forgets what this process cached.
void store_accounts(const QList<K8sConfig> &list)
{
    // The assignment writes the list, with the tokens going to the secret store, and must come
    // before `reload()`. After the reload the next reader has to fetch the accounts from storage,
    // as a newly started program would.
    velmoracore::core_conf_glbl().k8s_config_list = list;
    velmoracore::core_conf_glbl().reload();
}

// A login dialog double: counts openings, runs a step while open, then accepts with the
// given configuration or cancels.
struct LoginScript {
    int opened = 0;
    // A copy of the account the dialog was opened with, kept here because the dialog double is
    // gone by the time the test looks at it.
    K8sConfig initial;
    // Empty stands for cancel: `exec()` returns false then, and `k8s_config()` has nothing to hand
    // over.
    std::optional<K8sConfig> give;
    // Runs inside `exec()`, so a step that spins the event loop here behaves like a user who
    // leaves the dialog open while other work goes on.
    std::function<void()> while_open;
};

class LoginDouble : public CloudAppManager::K8sLoginDialog {
public:
    // Holds the script by reference so that the counts survive the dialog. The script must
    // therefore outlive each dialog, and also the factory that builds them, which is why the tests
    // clear the factory before their script goes out of scope.
    LoginDouble(LoginScript &s, K8sConfig initial) : m_s(s), m_initial(std::move(initial)) {}
    bool exec() override
    {
        ++m_s.opened;
        m_s.initial = m_initial;
        if (m_s.while_open)
            m_s.while_open();
        // Accepting depends on the script alone. It is read after `while_open` has run, so that
        // step could still change the outcome.
        return m_s.give.has_value();
    }
    std::optional<K8sConfig> k8s_config() const override { return m_s.give; }

private:
    LoginScript &m_s;
    K8sConfig m_initial;
};

} // namespace

// Qt Test calls `init()` before each test function and each data row. The main window lives for
// the whole run, while the scripted console and the status bar spy are made anew. The settings,
// the secret store and the region list are process-wide, so a test that changes them beyond what
// `init()` resets has to put them back itself.
class TstFleetK8s : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // A static switch, so it holds for managers built from here on. Left on, each constructed
        // manager would start an account refresh of its own, which would use up scripted answers
        // and upset the request and task counts. One test turns it on for a single construction.
        CloudAppManager::start_account_refresh_on_construction = false;
        velmoracore::core_conf_glbl().cloud__local_container_enabled = false;
        win = std::make_unique<velmora::test::MainWinFixture>();
    }

    void init()
    {
        // Clears both places that hold accounts: the stored setting and the list handed to
        // `CloudRegions`. Emptying one would let accounts of the previous test come back through
        // the other.
        store_accounts({});
        velmoracore::CloudRegions::set_k8s_configs({});
        // A new server starts with no scripted answers and an empty request log, so tests can
        // count requests from zero and address them by index.
        server = std::make_unique<ScriptedHttpServer>();
        QVERIFY(server->is_listening());
        // The status bar belongs to the shared window, so a new spy is needed to leave out
        // messages recorded in earlier tests.
        status = std::make_unique<QSignalSpy>(win->statusbar, &QStatusBar::messageChanged);
    }

    void secret_store_round_trip()
    {
        auto &store = velmoracore::secret_store_glbl();
        QVERIFY(store.write(QStringLiteral("t/one"), QStringLiteral("s-1")));
        QVERIFY(store.is_available());
        QCOMPARE(store.read(QStringLiteral("t/one")), std::optional<QString>(QStringLiteral("s-1")));
        // Filled by a second thread and compared only after `join()`, which orders the two
        // accesses. The point is that a value written on one thread can be read on another.
        std::optional<QString> from_task;
        std::thread t([&] { from_task = store.read(QStringLiteral("t/one")); });
        t.join();
        QCOMPARE(from_task, std::optional<QString>(QStringLiteral("s-1")));
        store.remove(QStringLiteral("t/one"));
        QVERIFY(!store.read(QStringLiteral("t/one")));
        QVERIFY(!velmoratest::stored_secret(QStringLiteral("t/never")));
        // Asked again after two reads that found nothing: a key that does not exist is an ordinary
        // answer and must not mark the service as unavailable.
        QVERIFY(store.is_available());
    }

    // The UI thread never waits on the secret service again for a key it knows: answers are
    // kept after the first read, and its writes and removals are handed over without waiting.
    void secret_answers_are_kept()
    {
        auto &store = velmoracore::secret_store_glbl();
        // Written from another thread and joined at once, so the value is in place before the
        // first read on the UI thread.
        std::thread([&] { QVERIFY(store.write(QStringLiteral("t/kept"), QStringLiteral("k-1"))); }).join();
        QCOMPARE(store.read(QStringLiteral("t/kept")), std::optional<QString>(QStringLiteral("k-1")));
        QVERIFY(!velmoratest::stored_secret(QStringLiteral("t/absent")));
        // The baseline is taken after one read of a present key and one of an absent key. The loop
        // below makes six more reads, and the counter must not move, so "not there" has to be
        // remembered just as a value is.
        const int asked = store.service_requests();
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(store.read(QStringLiteral("t/kept")), std::optional<QString>(QStringLiteral("k-1")));
            QVERIFY(!store.read(QStringLiteral("t/absent")));
        }
        QCOMPARE(store.service_requests(), asked);
        // A write and a removal from the UI thread: known at once, told to the service in order.
        QVERIFY(store.write(QStringLiteral("t/kept"), QStringLiteral("k-2")));
        QCOMPARE(store.read(QStringLiteral("t/kept")), std::optional<QString>(QStringLiteral("k-2")));
        // A write directly followed by a removal of the same key. The order matters: handled the
        // other way round, the key would exist at the end.
        QVERIFY(store.write(QStringLiteral("t/gone"), QStringLiteral("g-1")));
        store.remove(QStringLiteral("t/gone"));
        QVERIFY(!store.read(QStringLiteral("t/gone")));
        // The service answered every change handed over (none fell back to this run only).
        QVERIFY(store.flush(15000));
        QVERIFY(store.is_available());
        // The account list is read from the store once.
        store_accounts({account("https://kept.example.org", "u@kept", "tok-kept")});
        CloudAppManager m;
        QCOMPARE(m.get_k8s_config_list().value(0).refresh_token(), QStringLiteral("tok-kept"));
        // Taken after the list was read once. The two region refreshes that follow must still
        // deliver the token while this number stays the same, which shows that they work from the
        // kept list and do not ask the service again.
        const int after_list = store.service_requests();
        m.refresh_regions();
        m.refresh_regions();
        QCOMPARE(velmoracore::CloudRegions::get_k8s_regions().value(0)->account().refresh_token(), QStringLiteral("tok-kept"));
        QCOMPARE(store.service_requests(), after_list);
        // The region list and the explorer show a region by its long name.
        QCOMPARE(velmoracore::CloudRegions::get_k8s_regions().value(0)->long_name, QStringLiteral("https://kept.example.org"));
    }

    void account_list_store_and_announcements()
    {
        const K8sConfig a = account("https://a.example.org", "u@a", "tok-a"), b = account("https://b.example.org", "u@b", "tok-b");
        store_accounts({a, b});
        QVERIFY(!conf_files().contains("tok-a") && !conf_files().contains("tok-b"));

        CloudAppManager m;
        // The spies have to be in place before the first `get_k8s_config_list()`, because that
        // first read already announces the accounts.
        QSignalSpy k8s(m.events.get(), &CloudAppManagerEvents::_on_k8s_config_changed);
        QSignalSpy regions(m.events.get(), &CloudAppManagerEvents::_on_regions_changed);
        auto list = m.get_k8s_config_list();
        QCOMPARE(list.size(), 2);
        // Looking at the second entry checks two things: the stored order is kept, and each token,
        // which is in no settings file, is joined to its own account again.
        QCOMPARE(list[1].refresh_token(), QStringLiteral("tok-b"));
        QCOMPARE(k8s.count(), 1);
        QCOMPARE(m.get_k8s_config_list().size(), 2); // cached: silent
        QCOMPARE(k8s.count(), 1);
        // The account signal is checked right after the call, while the region signal is waited
        // for, so it may arrive later through the event loop.
        QTRY_COMPARE_WITH_TIMEOUT(regions.count(), 1, velmora_test::wait_ms());
        QCOMPARE(m.get_k8s_region_list().size(), 2);

        // Equal hash keys, other fields differ (a new login of the same account): stored and
        // written, not announced; the same list again changes nothing.
        const QByteArray before = core_conf_text();
        K8sConfig a2 = a;
        a2.cluster_name = QStringLiteral("other");
        m.set_k8s_config_list({a2, b});
        QCOMPARE(k8s.count(), 1);
        QVERIFY(core_conf_text() != before);
        QCOMPARE(m.get_k8s_config_list()[0].cluster_name, QStringLiteral("other"));
        const QByteArray after = core_conf_text();
        m.set_k8s_config_list({a2, b});
        // Compares the content of the file. It shows that storing an equal list leaves the same
        // bytes, not whether the file was written again.
        QCOMPARE(core_conf_text(), after);
        QCOMPARE(k8s.count(), 1);

        // Another order: stored, written, announced.
        m.set_k8s_config_list({b, a});
        QCOMPARE(k8s.count(), 2);
        // `a` returns to its first form here, without the cluster name `other`, so compared with
        // `before` the two accounts differ in their order and in nothing else. That alone must
        // lead to a write.
        QVERIFY(core_conf_text() != before);
        // Read from the setting itself and not through the manager, to show that the new order
        // arrived in the configuration and not just in the manager's own list.
        QCOMPARE(velmoracore::core_conf_glbl().k8s_config_list.plain_value()[0].host_url, b.host_url);

        // No account of that key: nothing.
        m._add_to_k8s_config(account("https://c.example.org", "u@c"), account("https://c.example.org", "u@c", "x"));
        // The call looks for an account with the key of its first argument. None matches, so the
        // list stays at two entries instead of growing to three, and nothing is announced.
        QCOMPARE(k8s.count(), 2);
        QCOMPARE(m.get_k8s_config_list().size(), 2);

        m.set_k8s_config_list({});
        // The third announcement in all: one for the first read, one for the changed order and one
        // for emptying the list.
        QCOMPARE(k8s.count(), 3);
        QVERIFY(!m.k8s_active());
        QVERIFY(velmoracore::core_conf_glbl().k8s_config_list.plain_value().isEmpty());
        // The removed accounts' tokens are gone from the secret store too.
        QVERIFY(!velmoracore::secret_store_glbl().read(velmoracore::K8sConfigListSetting::token_key(a)));
    }

    void first_read_of_an_empty_list_announces_once()
    {
        CloudAppManager m;
        QSignalSpy k8s(m.events.get(), &CloudAppManagerEvents::_on_k8s_config_changed);
        // `k8s_active()` has to read the list to answer, so the first call announces even though
        // there is nothing in it. The second is silent, which requires the manager to tell "not
        // read yet" from "read and empty".
        QVERIFY(!m.k8s_active());
        QVERIFY(!m.k8s_active());
        QCOMPARE(k8s.count(), 1);
        m.set_k8s_config_list({}); // empty and empty: the same
        QCOMPARE(k8s.count(), 1);
    }

    void lock_held_elsewhere_times_out()
    {
        CloudAppManager m;
        QMutex &lock = m.k8s_config_list_lock();
        // Atomic because one thread sets it and the other polls it. The test must not go on before
        // the lock is taken, or its first read could get the lock and succeed.
        std::atomic<bool> held{false};
        // Long enough for both calls to wait out their 3 seconds.
        std::thread t([&] {
            lock.lock();
            held = true;
            // Two waits of 3000 ms make 6000 ms, which leaves 800 ms for starting the thread and
            // for scheduling. If the waiting time in the manager grows, this number has to grow by
            // twice as much.
            QThread::msleep(6800);
            lock.unlock();
        });
        // A failed check returns from the test early, and destroying a `std::thread` that is still
        // joinable ends the program. As the last local declared, the guard is destroyed first, so
        // the thread is finished before the flag and the manager that owns the mutex go away.
        struct Join {
            std::thread &t;
            ~Join()
            {
                if (t.joinable())
                    t.join();
            }
        } join{t};
        while (!held)
            QThread::msleep(5);
        QVERIFY_THROWS_EXCEPTION(velmoracore::TimeoutError, m.get_k8s_config_list());
        QVERIFY_THROWS_EXCEPTION(velmoracore::TimeoutError, m.set_k8s_config_list({account("https://z", "z@z")}));
        // Waits for the holder to release the lock, so that the read below succeeds and can show
        // that the timed-out `set_k8s_config_list` left no trace.
        t.join();
        QVERIFY(m.get_k8s_config_list().isEmpty()); // unchanged, and the lock is free
    }

    void unreadable_entries_are_skipped_and_kept()
    {
        // The file is written directly here, without the settings class, so its folder has to
        // exist first.
        QDir().mkpath(velmoracore::CoreDef::CONFIG_DIR());
        {
            // The inner block closes the file at its end, which pushes buffered text to disk
            // before `reload()` reads it.
            QFile f(velmoracore::core_conf_glbl().conf_file_path());
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            // Three entries: a usable account, a bare number and an object without `host_url`.
            // Just the first can be read. The log counts from 1, so the number 42 is reported as
            // account 2 and the object as account 3.
            f.write("[k8s]\nconfig_list = [{\"host_url\":\"https://ok.example.org\",\"email\":\"o@k\"},42,{\"email\":\"no-host@x\"}]\n");
        }
        velmoracore::core_conf_glbl().reload();
        const QList<K8sConfig> read =
            velmoratest::off_the_ui_thread([] { return QList<K8sConfig>(velmoracore::core_conf_glbl().k8s_config_list); });
        QCOMPARE(read.size(), 1);
        QCOMPARE(read[0].host_url, QStringLiteral("https://ok.example.org"));
        QFile log(velmoracore::log_manager_glbl().log_file_path());
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray lines = log.readAll();
        QVERIFY(lines.contains("Skipping unreadable Kubernetes account 2 in core.conf: 42"));
        QVERIFY(lines.contains("Skipping unreadable Kubernetes account 3 in core.conf: {\"email\":\"no-host@x\"}"));

        // Assigning a list replaces the accounts that could be read and carries the unreadable
        // entries along. So `ok.example.org` must vanish, while 42 and the entry without a host
        // stay.
        velmoracore::core_conf_glbl().k8s_config_list = QList<K8sConfig>{account("https://new.example.org", "n@w", "secret-n")};
        const QByteArray text = core_conf_text();
        QVERIFY(text.contains("https://new.example.org"));
        // The commas on both sides show that the number is still an element of its own between two
        // others, not digits within some other text. They also tie the check to JSON written
        // without spaces.
        QVERIFY(text.contains(",42,") && text.contains("no-host@x"));
        QVERIFY(!text.contains("ok.example.org"));
        QVERIFY(!text.contains("secret-n"));

        // A whole list that is not JSON is kept aside when written over.
        {
            QFile f(velmoracore::core_conf_glbl().conf_file_path());
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write("[k8s]\nconfig_list = not json\n");
        }
        velmoracore::core_conf_glbl().reload();
        QVERIFY(velmoratest::off_the_ui_thread([] { return velmoracore::core_conf_glbl().k8s_config_list.value(); }).isEmpty());
        // The unreadable text was read as an empty list, so the value assigned equals the value
        // read. The file must be rewritten all the same, with the old text moved to the key
        // `config_list_unreadable`.
        velmoracore::core_conf_glbl().k8s_config_list = QList<K8sConfig>{};
        QVERIFY(core_conf_text().contains("config_list_unreadable = not json"));
    }

    void console_renews_a_refused_access_token_once()
    {
        // Queued answers are used up in order. The exchange is: refresh gives A1, the worker list
        // refuses it, refresh gives A2 and R2, the worker list succeeds. That makes the four
        // requests that are counted and indexed below.
        server->add_response("POST", "/api/v1/auth/refresh", token_answer("A1"));
        server->add_response("POST", "/api/v1/auth/refresh", token_answer("A2", "R2"));
        server->add_response("GET", "/api/v1/workers", json(401, R"({"message":"expired"})"));
        server->add_response("GET", "/api/v1/workers", ScriptedResponse::json(200, QByteArray(ONE_WORKER)));
        const auto region = region_of(account(server->url_text(), "renew@x", "R1"));
        velmoracore::K8sConsoleClient client(*region);
        auto [nodes, result] = client.list_workers(region, QString());
        QVERIFY2(result.success, qPrintable(result.msg.value_or(QString())));
        QCOMPARE(nodes.size(), 1);
        QCOMPARE(nodes[0]->instance_id, QStringLiteral("w-1"));
        QCOMPARE(nodes[0]->free_workers.value_or(-1), 6);
        const auto reqs = server->requests();
        QCOMPARE(reqs.size(), 4);
        QCOMPARE(reqs[1].header("authorization"), QByteArray("Bearer A1"));
        QCOMPARE(reqs[3].header("authorization"), QByteArray("Bearer A2"));
        // The first refresh answer carried no new refresh token, so the second refresh still has
        // to send R1.
        QCOMPARE(reqs[2].json().object().value("refresh_token").toString(), QStringLiteral("R1"));
        // The rotated token is kept for the account.
        QCOMPARE(client.k8s_token_manager->refresh_token(), QStringLiteral("R2"));
        QCOMPARE(velmoracore::secret_store_glbl().read(velmoracore::K8sConfigListSetting::token_key(region->k8s_config)),
                 std::optional<QString>(QStringLiteral("R2")));
        // Saving an older copy of the account (still R1) keeps the rotated token.
        velmoracore::core_conf_glbl().k8s_config_list = QList<K8sConfig>{region->k8s_config};
        QCOMPARE(velmoracore::secret_store_glbl().read(velmoracore::K8sConfigListSetting::token_key(region->k8s_config)),
                 std::optional<QString>(QStringLiteral("R2")));

        // Refused again after the renewal: unauthorized.
        server->set_response("GET", "/api/v1/workers", json(401, R"({"message":"no"})"));
        auto [none, refused] = client.list_workers(region, QString());
        QVERIFY(!refused.success && refused.is_unauthorized);
    }

    void console_answers_that_do_not_parse_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("body");
        // The rows are answered with status 200, so a failure can come from the body alone: a
        // wrong type, a missing id, a text that is not JSON, or a cluster without a name.
        QTest::newRow("worker list not a list") << QByteArray("/api/v1/workers") << QByteArray(R"({"workers":"x"})");
        QTest::newRow("worker without id") << QByteArray("/api/v1/workers") << QByteArray(R"({"workers":[{"name":"n"}]})");
        QTest::newRow("not json") << QByteArray("/api/v1/workers") << QByteArray("<html>");
        QTest::newRow("cluster without name") << QByteArray("/api/v1/cluster") << QByteArray(R"({"region_name":"eu"})");
    }

    void console_answers_that_do_not_parse()
    {
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, body);
        server->set_response("POST", "/api/v1/auth/refresh", token_answer("A"));
        ScriptedResponse bad = ScriptedResponse::json(200, body);
        server->set_response("GET", QString::fromUtf8(path), bad);
        // The row name goes into the email, which gives each row an account of its own.
        const auto region = region_of(account(server->url_text(), QStringLiteral("parse-%1@x").arg(QTest::currentDataTag())));
        velmoracore::K8sConsoleClient client(*region);
        const velmoracore::OPResult r = path.endsWith("cluster") ? client.get_cluster_definition().second
                                                                 : client.list_workers(region, QString()).second;
        // `is_unauthorized` must stay false: an answer that cannot be read is no refused login,
        // and the user has no reason to log in again because of it.
        QVERIFY(!r.success && !r.is_unauthorized);
        // The address of the service may be in the short message or in the details; either one
        // tells the user which console gave the bad answer.
        QVERIFY2(r.msg.value_or(QString()).contains(server->url_text()) || r.details.value_or(QString()).contains(server->url_text()),
                 qPrintable(r.msg.value_or(QString()) + " / " + r.details.value_or(QString())));
    }

    void failed_fetch_keeps_the_list_and_names_the_service()
    {
        server->add_response("GET", "/api/v1/workers", ScriptedResponse::json(200, QByteArray(ONE_WORKER)));
        // Here `workers` is an object where a list is expected, so the request itself succeeds and
        // the parsing fails.
        server->add_response("GET", "/api/v1/workers", json(200, R"({"workers":{}})"));
        const auto region = region_of(account(server->url_text(), "keep@x"));
        CloudAppManager m;
        m.set_region_list({region});
        QSignalSpy nodes(m.events.get(), &CloudAppManagerEvents::_on_cloud_nodes_changed);
        m.refresh_nodes_async(region, std::nullopt, 0, false);
        // The first fetch has to be complete before the second is asked for; otherwise there would
        // be no known list that the failure could leave untouched.
        QTRY_COMPARE_WITH_TIMEOUT(nodes.count(), 1, velmora_test::wait_ms());
        QCOMPARE(m.get_node_list(region)->size(), 1);
        m.refresh_nodes_async(region, std::nullopt, 0, false);
        // A failed fetch sends no node signal to wait for. The end is recognised by two tasks
        // having started and none still running for the region.
        QTRY_VERIFY_WITH_TIMEOUT(m.refresh_tasks_started() == 2 && !m.is_refreshing(region), velmora_test::wait_ms());
        QCOMPARE(nodes.count(), 1);
        QCOMPARE(m.get_node_list(region)->size(), 1);
        bool named = false;
        for (const auto &args : *status)
            named = named || args.at(0).toString().contains(server->url_text());
        QVERIFY(named);
    }

    void refused_login_opens_one_dialog_and_stores_the_new_token()
    {
        // Refused twice (the first fetch and one made while the dialog is open), then the new login works.
        server->add_response("POST", "/api/v1/auth/refresh", json(401, R"({"message":"expired"})"));
        server->add_response("POST", "/api/v1/auth/refresh", json(401, R"({"message":"expired"})"));
        server->add_response("POST", "/api/v1/auth/refresh", token_answer("A-new"));
        server->set_response("GET", "/api/v1/workers", ScriptedResponse::json(200, QByteArray(ONE_WORKER)));
        const K8sConfig old = account(server->url_text(), "login@x", "R-old");
        const auto region = region_of(old);
        CloudAppManager m;
        m.set_k8s_config_list({old});
        m.set_region_list({region});
        QSignalSpy nodes(m.events.get(), &CloudAppManagerEvents::_on_cloud_nodes_changed);
        velmora::test::ModalBoxDriver boxes;

        LoginScript script;
        // Same address and email as the old account with another token, so the manager can match
        // the answer of the dialog to the stored account and replace it.
        script.give = account(server->url_text(), "login@x", "R-new");
        // Starts a second fetch while the dialog is open and spins the event loop until it has
        // been refused as well. That refusal must not open another dialog; `opened` is checked to
        // be 1 at the end.
        script.while_open = [&] {
            m.refresh_nodes_async(region);
            QVERIFY(QTest::qWaitFor([&] { return m.refresh_tasks_started() == 2 && !m.is_refreshing(region); }, velmora_test::wait_ms()));
        };
        CloudAppManager::set_k8s_login_dialog_factory(
            [&](QWidget *, const K8sConfig &initial) { return std::make_unique<LoginDouble>(script, initial); });

        m.refresh_nodes_async(region);
        // The fetch made while the dialog was open announces the empty list; the fetch
        // after the login the worker.
        QTRY_VERIFY_WITH_TIMEOUT(m._get_cached_nodes(region) && m._get_cached_nodes(region)->size() == 1, velmora_test::wait_ms());
        QCOMPARE(nodes.count(), 2);
        QCOMPARE(script.opened, 1);
        QCOMPARE(script.initial.refresh_token(), QStringLiteral("R-old"));
        // The three tasks are the first fetch, the one made while the dialog was open and the one
        // after the login.
        QCOMPARE(m.refresh_tasks_started(), 3);
        QCOMPARE(boxes.count(), 0);
        QCOMPARE(m._get_cached_nodes(region)->size(), 1);
        auto *k = dynamic_cast<velmoracore::K8sRegion *>(region.get());
        // The region object that the test has held since the start is updated in place, so others
        // that share it see the new login too.
        QCOMPARE(k->k8s_config.refresh_token(), QStringLiteral("R-new"));
        const auto reqs = server->requests();
        QCOMPARE(reqs.last().header("authorization"), QByteArray("Bearer A-new"));
        // The last request is the worker list with the new access token, so the one before it is
        // the refresh, and that one must have sent the token from the dialog.
        QCOMPARE(reqs[reqs.size() - 2].json().object().value("refresh_token").toString(), QStringLiteral("R-new"));

        // Stored for the next run: a manager built afresh reads the new token; no file holds it.
        velmoracore::core_conf_glbl().reload();
        CloudAppManager fresh;
        QCOMPARE(fresh.get_k8s_config_list().first().refresh_token(), QStringLiteral("R-new"));
        const QByteArray files = conf_files();
        QVERIFY(!files.contains("R-new") && !files.contains("R-old") && !files.contains("A-new"));
        // The factory captures `script` by reference, so it has to be removed before this function
        // returns.
        CloudAppManager::set_k8s_login_dialog_factory({});
    }

    void cancelled_login_changes_nothing()
    {
        server->set_response("POST", "/api/v1/auth/refresh", json(401, "{}"));
        const K8sConfig old = account(server->url_text(), "cancel@x", "R-c");
        const auto region = region_of(old);
        CloudAppManager m;
        m.set_region_list({region});
        LoginScript script; // no configuration: cancel
        CloudAppManager::set_k8s_login_dialog_factory(
            [&](QWidget *, const K8sConfig &initial) { return std::make_unique<LoginDouble>(script, initial); });
        velmora::test::ModalBoxDriver boxes;
        m.refresh_nodes_async(region);
        QTRY_COMPARE_WITH_TIMEOUT(script.opened, 1, velmora_test::wait_ms());
        QTRY_VERIFY_WITH_TIMEOUT(!m.is_refreshing(region), velmora_test::wait_ms());
        // A fixed wait, because the check below is about something that must not happen. A polling
        // check would already be satisfied at the first look.
        QTest::qWait(200);
        // Still the one task from the start: with no new login there is no reason to fetch again,
        // and doing so would lead to the next refusal and the next dialog.
        QCOMPARE(m.refresh_tasks_started(), 1);
        QCOMPARE(dynamic_cast<velmoracore::K8sRegion *>(region.get())->k8s_config.refresh_token(), QStringLiteral("R-c"));
        QCOMPARE(boxes.count(), 0);
        CloudAppManager::set_k8s_login_dialog_factory({});
    }

    void start_up_refreshes_the_accounts_then_fetches_workers()
    {
        server->set_response("POST", "/api/v1/auth/refresh", token_answer("A-s", "R-s2"));
        server->set_response("GET", "/api/v1/cluster", json(200, R"({"name":"cluster-1","region_name":"eu-west"})"));
        server->set_response("GET", "/api/v1/workers", ScriptedResponse::json(200, QByteArray(ONE_WORKER)));
        store_accounts({account(server->url_text(), "start@x", "R-s1")});
        // `init()` handed an empty list to `CloudRegions`. This call takes that back, after the
        // account was stored, so that the start-up works with the stored account.
        velmoracore::CloudRegions::reload_k8s_configs(); // as at a real start: nothing given yet

        // Switched on just around the construction and off again right after it, because the
        // switch is static and would affect the managers of the tests that follow.
        CloudAppManager::start_account_refresh_on_construction = true;
        CloudAppManager &m = CloudAppManagerFactory::create_singleton();
        CloudAppManager::start_account_refresh_on_construction = false;
        QCOMPARE(&CloudAppManagerFactory::create_singleton(), &m);
        QCOMPARE(m.k8s_config_refreshes_started(), 1);
        // 10 minutes for the full round and 53 seconds for the active regions; both intervals are
        // in milliseconds.
        QCOMPARE(m.all_regions_timer()->interval(), 600000);
        QCOMPARE(m.active_regions_timer()->interval(), 53000);
        QSignalSpy nodes(m.events.get(), &CloudAppManagerEvents::_on_cloud_nodes_changed);
        // One node signal marks the end of the whole chain: the account refresh asks the console
        // for the cluster, the finished list is stored, and then the workers are fetched. The
        // account fields checked below are therefore already in place.
        QTRY_COMPARE_WITH_TIMEOUT(nodes.count(), 1, velmora_test::wait_ms());
        const auto list = m.get_k8s_config_list();
        QCOMPARE(list.size(), 1);
        QCOMPARE(list[0].cluster_name, QStringLiteral("cluster-1"));
        QCOMPARE(list[0].region_name, QStringLiteral("eu-west"));
        QCOMPARE(list[0].refresh_token(), QStringLiteral("R-s2"));
        QVERIFY(core_conf_text().contains("cluster-1"));
        // The shorter text `R-s` covers the old token R-s1 and the rotated R-s2 in one check.
        QVERIFY(!conf_files().contains("R-s"));
        QCOMPARE(server->requests().last().header("authorization"), QByteArray("Bearer A-s"));
        // Ends the shared manager and with it the timers, so that no refresh runs into the tests
        // that follow.
        CloudAppManagerFactory::destroy_singleton();
    }

    void refresh_completion_data()
    {
        QTest::addColumn<QList<bool>>("answered"); // per region; empty: no region
        QTest::addColumn<bool>("stored");
        QTest::addColumn<int>("fetches");
        QTest::addColumn<bool>("refresh_nodes");
        QTest::newRow("three regions") << QList<bool>{true, true, true} << true << 3 << true;
        QTest::newRow("no worker refresh asked") << QList<bool>{true, true} << true << 0 << false;
        // One answer out of two is enough for the list to be stored. The region whose account
        // refresh failed still gets its worker fetch, hence 2 and not 1.
        QTest::newRow("one service fails") << QList<bool>{true, false} << true << 2 << true;
        // With no answer at all the result counts as failed: nothing is stored, nothing announced,
        // and no workers are fetched although that was asked for.
        QTest::newRow("every service fails") << QList<bool>{false, false} << false << 0 << true;
        // No region counts as a success. The empty list is stored and announced once, and there is
        // nothing to fetch.
        QTest::newRow("no region") << QList<bool>{} << true << 0 << true;
    }

    void refresh_completion()
    {
        QFETCH(QList<bool>, answered);
        QFETCH(bool, stored);
        QFETCH(int, fetches);
        QFETCH(bool, refresh_nodes);
        server->set_response("GET", "/api/v1/workers", json(200, R"({"workers":[]})"));
        CloudAppManager m;
        QObject owner;
        // The task is never started. Its result fields are filled by hand and the completion
        // handler is called directly, which keeps threads and the network out of the timing
        // checks.
        RefreshK8sConfigThread task(&owner, refresh_nodes, false);
        QList<CloudRegionPtr> regions;
        for (int i = 0; i < answered.size(); ++i) {
            const K8sConfig c = account(server->url_text() + QStringLiteral("/r%1").arg(i), QStringLiteral("c%1@x").arg(i));
            regions.append(region_of(c));
            // `k8s_config_list` and `region_results` belong together by index, so both get an
            // entry in each pass.
            task.k8s_config_list.append(c);
            task.region_results.append(answered[i] ? velmoracore::OPResult::ok()
                                                   : velmoracore::OPResult::fail(QStringLiteral("Could not reach")));
        }
        // Follows the rule of the real task: success if at least one service answered or there was
        // none to ask, otherwise the failure of the last one.
        task.op_result = answered.contains(true) || answered.isEmpty() ? velmoracore::OPResult::ok()
                                                                       : task.region_results.last();
        m.set_region_list(regions);
        QSignalSpy k8s(m.events.get(), &CloudAppManagerEvents::_on_k8s_config_changed);
        win->statusbar->clear_messages_and_hide(); // a warning of the row before stays readable otherwise
        status->clear();
        QElapsedTimer clock;
        clock.start();
        m._refresh_k8s_config_async_finished(&task);
        QCOMPARE(k8s.count(), stored ? 1 : 0);
        // Right after the handler returns no fetch may have started, because the fetches are
        // delayed and spread out.
        QCOMPARE(m.refresh_tasks_started(), 0);
        if (fetches > 0) {
            QTRY_COMPARE_WITH_TIMEOUT(m.refresh_tasks_started(), 1, velmora_test::wait_ms());
            QVERIFY(clock.elapsed() >= 240);
            QTRY_COMPARE_WITH_TIMEOUT(m.refresh_tasks_started(), fetches, velmora_test::wait_ms());
            // Fetch number n may not start before n times 240 ms. With three regions the third
            // comes no earlier than 720 ms after the handler was called.
            QVERIFY(clock.elapsed() >= 240 * fetches);
        }
        // Another 900 ms, long enough for a surplus fetch at the same spacing to show up in the
        // count below.
        QTest::qWait(300 * 3);
        QCOMPARE(m.refresh_tasks_started(), fetches);
        QStringList messages;
        for (const auto &args : *status)
            messages << args.at(0).toString();
        if (!stored)
            QVERIFY2(messages.join('|').contains("Please make sure you are connected to the internet."), qPrintable(messages.join('|')));
        // With a partial failure the status bar has to name the address of each service that did
        // not answer, so the user knows which account is out of date.
        for (int i = 0; i < answered.size(); ++i)
            if (!answered[i] && stored)
                QVERIFY2(messages.join('|').contains(task.k8s_config_list[i].host_url), qPrintable(messages.join('|')));
        // The same refreshed list again: nothing announced.
        if (stored) {
            m._refresh_k8s_config_async_finished(&task);
            QCOMPARE(k8s.count(), 1);
        }
    }

    void account_refresh_task_per_region()
    {
        // Two services answer with their own clusters; the third is slow, and the task is
        // stopped while the first is asked.
        server->set_response("POST", "/r0/api/v1/auth/refresh", token_answer("A0", "R0-next"));
        server->set_response("GET", "/r0/api/v1/cluster", json(200, R"({"name":"c-zero","region_name":"eu-0"})"));
        server->set_response("GET", "/r1/api/v1/cluster", json(200, R"({"name":"c-one","region_name":"eu-1"})"));
        server->set_response("GET", "/r2/api/v1/cluster", json(500, R"({"message":"down"})"));
        QList<K8sConfig> accounts;
        for (int i = 0; i < 3; ++i)
            accounts << account(server->url_text() + QStringLiteral("/r%1").arg(i), QStringLiteral("task%1@x").arg(i),
                                i == 0 ? QStringLiteral("R0") : QString());
        velmoracore::CloudRegions::set_k8s_configs(accounts);
        QObject owner;
        RefreshK8sConfigThread task(&owner);
        // Checks the defaults of the short constructor: no worker fetch afterwards, and `popup`
        // on.
        QVERIFY(!task.refresh_nodes_after_completed && task.popup);
        task.start();
        QVERIFY(task.join(QDeadlineTimer(velmora_test::wait_ms())));
        // Two of three services answered, and that counts as success. The failed one is visible in
        // `region_results`, while its account stays in the list so that storing the list does not
        // lose it.
        QVERIFY(task.success());
        QCOMPARE(task.k8s_config_list.size(), 3);
        QCOMPARE(task.k8s_config_list[0].cluster_name, QStringLiteral("c-zero"));
        QCOMPARE(task.k8s_config_list[0].refresh_token(), QStringLiteral("R0-next"));
        QCOMPARE(task.k8s_config_list[1].region_name, QStringLiteral("eu-1"));
        QCOMPARE(task.k8s_config_list[2].cluster_name, QString()); // failed: unchanged
        QVERIFY(!task.region_results[2].success);
        // The shared account records are untouched until the manager stores the list.
        QCOMPARE(velmoracore::CloudRegions::get_k8s_regions()[0]->k8s_config.cluster_name, QString());

        ScriptedResponse slow = json(200, R"({"name":"late","region_name":"x"})");
        // The first answer takes 1500 ms and the interruption comes after about 300 ms, so the
        // task is still busy with the first account when it is told to stop.
        slow.delay_msecs = 1500;
        server->set_response("GET", "/r0/api/v1/cluster", slow);
        RefreshK8sConfigThread stopped(&owner);
        stopped.start();
        QTest::qWait(300);
        stopped.requestInterruption();
        QVERIFY(stopped.join(QDeadlineTimer(velmora_test::wait_ms())));
        // The account in progress is still recorded, and the other two are never taken up. A
        // stopped task therefore holds a shorter list than there are accounts.
        QCOMPARE(stopped.k8s_config_list.size(), 1);

        // Every service fails: the last one's failure.
        server->set_response("GET", "/r0/api/v1/cluster", json(500, "{}"));
        server->set_response("GET", "/r1/api/v1/cluster", json(500, "{}"));
        RefreshK8sConfigThread failed(&owner);
        failed.start();
        QVERIFY(failed.join(QDeadlineTimer(velmora_test::wait_ms())));
        QVERIFY(!failed.success());
        QVERIFY(failed.op_result.msg.value_or(QString()).contains(accounts[2].host_url));
        velmoracore::CloudRegions::set_k8s_configs({});
    }

    void online_checks_data()
    {
        QTest::addColumn<bool>("local_region");
        QTest::addColumn<bool>("account_");
        QTest::addColumn<bool>("yes");
        QTest::addColumn<bool>("k8s_ok");
        QTest::addColumn<bool>("wn_ok");
        QTest::addColumn<QString>("k8s_text"); // the box verify_k8s_is_active shows; empty: none
        const QString online = QStringLiteral("You need to be online for this operation.\n\nWould you like to go online?");
        const QString ai = QStringLiteral("You need an online AI service for this operation.\n\nWould you like to use Velmora AI "
                                          "Cloud with AI services?");
        // Answering Yes does not make the check succeed: it leads the user to the settings, and
        // the operation at hand is still refused. That is why both result columns are false in
        // this row and the next.
        QTest::newRow("nothing, yes") << false << false << true << false << false << online;
        QTest::newRow("nothing, no") << false << false << false << false << false << online;
        // A local container counts as a place with workers but not as a Kubernetes account, so the
        // two checks differ here, and the question uses another text than when there is nothing at
        // all.
        QTest::newRow("local container only") << true << false << true << false << true << ai;
        QTest::newRow("an account") << false << true << true << true << true << QString();
    }

    void online_checks()
    {
        QFETCH(bool, local_region);
        QFETCH(bool, account_);
        QFETCH(bool, yes);
        QFETCH(bool, k8s_ok);
        QFETCH(bool, wn_ok);
        QFETCH(QString, k8s_text);
        // Set before the manager is built, so that it finds the local region from the start, and
        // put back at the end because the setting is shared by the whole process.
        velmoracore::core_conf_glbl().cloud__local_container_enabled = local_region;
        if (account_)
            store_accounts({account("https://online.example.org", "on@x")});
        CloudAppManager m;
        int settings = 0;
        QObject receiver;
        runtime_snapshot_glbl().signals->connect_to_on_settings(&receiver, [&](const QString &, const QString &) { ++settings; });
        // Two presses are queued, one for each of the two checks, as each may show at most one
        // box. In the row with an account neither is used.
        velmora::test::ModalBoxDriver boxes({velmora::test::ModalAction::press(yes ? QMessageBox::Yes : QMessageBox::No),
                                             velmora::test::ModalAction::press(yes ? QMessageBox::Yes : QMessageBox::No)});
        QCOMPARE(m.verify_k8s_is_active(), k8s_ok);
        QCOMPARE(boxes.count(), k8s_text.isEmpty() ? 0 : 1);
        if (!k8s_text.isEmpty()) {
            QCOMPARE(boxes.last().text, k8s_text);
            QCOMPARE(boxes.last().title, QStringLiteral("Online"));
            QCOMPARE(boxes.last().default_button, QMessageBox::Yes);
        }
        const int k8s_boxes = boxes.count();
        QCOMPARE(m.verify_wn_is_active(), wn_ok);
        // The second check adds a box only when it fails. For the local container the count stays
        // at 1; with nothing set up it goes from 1 to 2.
        QCOMPARE(boxes.count(), k8s_boxes + (wn_ok ? 0 : 1));
        // Each Yes opens the settings once and a No never does. With nothing set up, that gives 2
        // openings for Yes and 0 for No.
        QCOMPARE(settings, yes ? boxes.count() : 0);
        velmoracore::core_conf_glbl().cloud__local_container_enabled = false;
    }

    void console_catalogue_fills_the_template_and_size_caches()
    {
        server->set_response("GET", "/api/v1/instance_templates",
                             json(200, R"({"instance_templates":[{"template_id":"t-1","name":"Worker","version":"2.1"}]})"));
        server->set_response("GET", "/api/v1/instance_types",
                             json(200, R"({"instance_types":[{"instance_type":"small","cpu_count":2},{"instance_type":"large","cpu_count":8,"default":true}]})"));
        const auto region = region_of(account(server->url_text(), "cat@x"));
        CloudAppManager m;
        m.refresh_instance_templates(region, false);
        // One call loads both the templates and the instance types, so waiting for the loading to
        // end covers the two caches read below.
        QTRY_VERIFY_WITH_TIMEOUT(!m.is_loading_templates(region), velmora_test::wait_ms());
        QCOMPARE(m.get_instance_templates(region)->first().version, QStringLiteral("2.1"));
        // The type marked as default comes second in the answer, so picking simply the first entry
        // would give `small` and fail here.
        QCOMPARE(m._get_default_instance_type(region)->instance_type, QStringLiteral("large"));
        QCOMPARE(server->requests().first().query_value("public"), QStringLiteral("true"));
    }

    void worker_figures_refresh_against_the_real_worker()
    {
        velmoratest::WorkerFixtureOptions opts;
        opts.figures = velmoratest::WorkerFigures{40, 60, 5};
        velmoratest::WorkerFixture worker(opts);
        QVERIFY2(worker.start(), qPrintable(worker.error()));
        const auto region = region_of(account(server->url_text(), "stat@x"));
        auto node = worker.node();
        node->region = region;
        // The node has to be in the shared list first, since the refresh works by replacing the
        // stored record that belongs to it.
        velmoracore::cloud_manager_glbl().store_node_list(region, {node});
        CloudAppManager m;
        QSignalSpy nodes(m.events.get(), &CloudAppManagerEvents::_on_cloud_nodes_changed);
        m.refresh_node_system_stat(node);
        m.refresh_node_system_stat(node); // two tasks, two change checks: the second finds nothing new
        QTRY_COMPARE_WITH_TIMEOUT(nodes.count(), 1, velmora_test::wait_ms());
        // A new record with the figures takes the stored one's place.
        const auto fresh = velmoracore::cloud_manager_glbl().get_node_list(region)->first();
        // The old record is not changed; a new one with the same `uuid` takes its place. Code that
        // keeps a node pointer goes on seeing the old figures and has to look the node up again by
        // its `uuid`.
        QVERIFY(fresh != node && fresh->uuid == node->uuid);
        QCOMPARE(fresh->free_workers.value_or(-1), 5);
        QCOMPARE(fresh->free_mem_percentage.value_or(-1), 40.0);

        // A worker that does not answer: the status bar only, never a box.
        velmora::test::ModalBoxDriver boxes;
        status->clear();
        worker.stop();
        m.refresh_node_system_stat(node);
        QTRY_VERIFY_WITH_TIMEOUT(!status->isEmpty(), velmora_test::wait_ms());
        QCOMPARE(boxes.count(), 0);
        // A missing node is a mistake of the caller and is thrown at once, unlike a worker that
        // does not answer, which is reported in the background.
        QVERIFY_THROWS_EXCEPTION(velmoracore::InternalError, m.refresh_node_system_stat(nullptr));
    }

    // --- worker lifecycle through the console

    void lifecycle_requests_reach_the_console_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("instance_id");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path"); // empty: no request may be sent
        QTest::addColumn<int>("status");
        QTest::newRow("start") << "start" << "w-1" << QByteArray("POST") << "/api/v1/workers/w-1/start" << 200;
        QTest::newRow("reboot") << "reboot" << "w-1" << QByteArray("POST") << "/api/v1/workers/w-1/reboot" << 200;
        QTest::newRow("stop") << "stop" << "w-1" << QByteArray("POST") << "/api/v1/workers/w-1/stop" << 200;
        QTest::newRow("terminate") << "terminate" << "w-1" << QByteArray("DELETE") << "/api/v1/workers/w-1" << 200;
        // The reset goes to the path `restart_service`: it restarts the service on the worker,
        // whereas a reboot has a path of its own.
        QTest::newRow("reset") << "reset" << "w-1" << QByteArray("POST") << "/api/v1/workers/w-1/restart_service" << 200;
        QTest::newRow("start refused") << "start" << "w-2" << QByteArray("POST") << "/api/v1/workers/w-2/start" << 409;
        QTest::newRow("stop refused") << "stop" << "w-2" << QByteArray("POST") << "/api/v1/workers/w-2/stop" << 409;
        QTest::newRow("terminate refused") << "terminate" << "w-2" << QByteArray("DELETE") << "/api/v1/workers/w-2" << 409;
        QTest::newRow("terminate login refused") << "terminate" << "w-2" << QByteArray("DELETE") << "/api/v1/workers/w-2" << 401;
        QTest::newRow("reset refused") << "reset" << "w-2" << QByteArray("POST") << "/api/v1/workers/w-2/restart_service" << 500;
        // Neither id can form a path of its own: an empty one would give `/workers//stop`, and
        // `..` would make the DELETE point at the parent of the worker list. Both have to be
        // refused before a request goes out.
        QTest::newRow("no id") << "stop" << "" << QByteArray() << QString() << 200;
        QTest::newRow("dot id") << "terminate" << ".." << QByteArray() << QString() << 200;
    }

    void lifecycle_requests_reach_the_console()
    {
        QFETCH(QString, action);
        QFETCH(QString, instance_id);
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        // This local number hides the member `status`, the status bar spy, for the rest of the
        // function.
        QFETCH(int, status);
        const QByteArray answer = status == 200 ? QByteArray("{}") : QByteArray(R"({"message":"worker is busy"})");
        // Answers whatever path is asked for, so a request to a wrong address is still recorded
        // and shows up in the comparison of the paths.
        server->set_fallback(ScriptedResponse::json(status, answer));
        const auto region = region_of(account(server->url_text(), "ops@x"));
        auto &ops = velmoracore::cloud_node_ops_glbl();
        // Start and stop throw; terminate and reset give a result.
        velmoracore::OPResult result = velmoracore::OPResult::ok();
        try {
            if (action == "start" || action == "reboot") {
                // Start and reboot share one call and differ in the fourth argument, which here
                // decides between the paths `/start` and `/reboot`.
                ops.start_node(region, instance_id, nullptr, action == "reboot", false);
            } else if (action == "stop") {
                ops.stop_node(region, instance_id, nullptr);
            } else if (action == "terminate") {
                result = ops.terminate_node(region, instance_id, nullptr);
            } else {
                auto node = std::make_shared<velmoracore::CloudNode>();
                node->region = region;
                node->instance_id = instance_id;
                node->name = QStringLiteral("k");
                result = ops.restart_node_svc(node, QStringLiteral("test"));
            }
        } catch (const velmoracore::VMRError &e) {
            // Turns the exception of start and stop into the same form that terminate and reset
            // return, so one set of checks serves the four calls. The login flag is not carried
            // over, but the row with 401 uses terminate, which returns its result directly.
            result = velmoracore::OPResult::fail(e.message());
        }
        const auto reqs = server->requests();
        if (path.isEmpty()) {
            QCOMPARE(reqs.size(), 0);
            QVERIFY(!result.success);
            return;
        }
        QCOMPARE(reqs.size(), 1);
        QCOMPARE(reqs[0].method, method);
        QCOMPARE(reqs[0].path, path);
        const QString text = result.msg.value_or(QString()) + u' ' + result.details.value_or(QString());
        QCOMPARE(result.success, status == 200);
        if (status != 200) {
            QVERIFY2(text.contains(QStringLiteral("worker is busy")), qPrintable(text));
            // The failure has to name the worker as well as the reason given by the console,
            // because several operations may run at the same time.
            QVERIFY2(text.contains(instance_id), qPrintable(text));
            QVERIFY2(!text.contains(QStringLiteral("not available")), qPrintable(text));
        }
        if (status == 401)
            QVERIFY(result.is_unauthorized);
    }

    void manager_stop_of_a_k8s_worker_reaches_the_console()
    {
        server->set_response("POST", "/api/v1/workers/w-1/stop", json(200, "{}"));
        server->set_response("GET", "/api/v1/workers", ScriptedResponse::json(200, QByteArray(ONE_WORKER)));
        const auto region = region_of(account(server->url_text(), "stop@x"));
        CloudAppManager m;
        m.set_region_list({region});
        auto node = std::make_shared<velmoracore::CloudNode>();
        node->region = region;
        node->instance_id = QStringLiteral("w-1");
        node->name = QStringLiteral("one");
        node->ready = true;
        velmora::test::ModalBoxDriver boxes;
        m.stop_node(node);
        // The worker stops being ready within the call itself, before the wait for the background
        // task, so no new work is given to it while the stop is under way.
        QVERIFY(!node->ready);
        QTRY_VERIFY_WITH_TIMEOUT(m.lifecycle_tasks_running() == 0, velmora_test::wait_ms());
        // Looks through the whole log instead of at one index, because the manager may also ask
        // for the worker list around the stop.
        bool stopped = false;
        for (const auto &r : server->requests())
            stopped = stopped || (r.method == "POST" && r.path == QStringLiteral("/api/v1/workers/w-1/stop"));
        QVERIFY(stopped);
        QCOMPARE(boxes.count(), 0); // a success: no error box
    }

    void k8s_worker_services_come_through_the_console()
    {
        // The console says where the worker's notebook listens (here: a scripted page on loopback)
        // and its token; the tunnel forwards a local port there.
        ScriptedHttpServer service;
        service.set_response("GET", QStringLiteral("/tree"), ScriptedResponse::json(200, QByteArray(R"({"page":"notebook"})")));
        ScriptedHttpServer console;
        // Anything not scripted gets a 404. The service name `other` further down depends on this
        // to stand for a failure of the console.
        console.set_fallback(json(404, R"({"message":"no such thing"})"));
        console.add_response("POST", QStringLiteral("/api/v1/auth/refresh"), token_answer("A1"));
        console.set_response("GET", QStringLiteral("/api/v1/workers/w-1/services/jupyter_lab"),
                             ScriptedResponse::json(200, QJsonDocument(QJsonObject{{"host", "127.0.0.1"},
                                                                                   {"port", service.url().port()},
                                                                                   {"token", "JT"}})));
        // The port is a proper number, so the refusal can only come from the host text.
        console.set_response("GET", QStringLiteral("/api/v1/workers/w-1/services/mlflow"),
                             json(200, R"({"host":"evil host; rm -rf /","port":5000})"));
        const K8sConfig acc = account(console.url_text(), QStringLiteral("svc@example.com"), QStringLiteral("R-svc"));
        auto node = std::make_shared<velmoracore::CloudNode>();
        node->instance_id = QStringLiteral("w-1");
        node->name = QStringLiteral("one");
        node->region = region_of(acc);

        velmoracore::TCPTunnelManager tunnels(false);
        const auto opened = tunnels.get_or_start_known_service(QStringLiteral("jupyter_lab"), node, true, true, {});
        QCOMPARE(opened.options.value(QStringLiteral("token")).toString(), QStringLiteral("JT"));
        QVERIFY(opened.local_port && tunnels.has_tunnel_on_port(*opened.local_port));
        QUrl through(QStringLiteral("http://127.0.0.1/tree"));
        // The page is fetched from the local port and not from the service directly, so receiving
        // its body proves that the tunnel really forwards.
        through.setPort(*opened.local_port);
        const velmoracore::HttpReply page = velmoracore::HttpJsonCall::get(through);
        QVERIFY2(page.ok(), qPrintable(page.error_text));
        QCOMPARE(page.body, QByteArray(R"({"page":"notebook"})"));
        bool asked = false;
        for (const auto &req : console.requests())
            if (req.path.endsWith(QStringLiteral("/services/jupyter_lab"))) {
                asked = true;
                QCOMPARE(req.header("Authorization"), QByteArray("Bearer A1"));
            }
        QVERIFY(asked);
        // A second tab reuses the tunnel.
        const auto again = tunnels.get_or_start_known_service(QStringLiteral("jupyter_lab"), node, true, true, {});
        QCOMPARE(again.local_port, opened.local_port);

        // An address that is not a plain host is refused; so is a console failure.
        for (const QString svc : {QStringLiteral("mlflow"), QStringLiteral("other")}) {
            bool refused = false;
            try {
                tunnels.get_or_start_known_service(svc, node, true, true, {});
            } catch (const velmoracore::ConnectionError &e) {
                refused = e.message().contains(QStringLiteral("Could not open the service ") + svc);
            }
            QVERIFY2(refused, qPrintable(svc));
        }
        // Closes the tunnels while the scripted page they lead to still exists.
        tunnels.disconnect_all_tcp_tunnels(std::nullopt);
    }

    void k8s_access_token_renewed_ahead_of_its_end()
    {
        // A token that runs out in 70 s is kept for a request, renewed by a background renewal
        // that looks 120 s ahead.
        ScriptedHttpServer console;
        console.add_response("POST", QStringLiteral("/api/v1/auth/refresh"),
                             ScriptedResponse::json(200, QJsonDocument(QJsonObject{{"access_token", "T1"}, {"expires_in", 100}})));
        console.add_response("POST", QStringLiteral("/api/v1/auth/refresh"),
                             ScriptedResponse::json(200, QJsonDocument(QJsonObject{{"access_token", "T2"}, {"expires_in", 100}})));
        const K8sConfig acc = account(console.url_text(), QStringLiteral("renew@example.com"), QStringLiteral("R-renew"));
        auto node = std::make_shared<velmoracore::CloudNode>();
        node->region = region_of(acc);
        QCOMPARE(node->get_jwt_access_token(), QString()); // nothing held, nothing fetched
        // The argument says how many seconds ahead to look. With 0 a token that is still valid is
        // kept; with none held, as here, the first request is made.
        QVERIFY(node->renew_jwt_access_token(0));
        QCOMPARE(node->get_jwt_access_token(), QStringLiteral("T1"));
        QVERIFY(node->renew_jwt_access_token(0)); // still good: no request
        QCOMPARE(console.request_count(), 1);
        // T1 was issued for 100 s, which is less than the 120 s looked ahead, so it counts as
        // running out and is replaced, although the call with 0 just accepted it.
        QVERIFY(node->renew_jwt_access_token(velmora::WebPageWidget::TOKEN_RENEW_AHEAD_SECS));
        QCOMPARE(console.request_count(), 2);
        QCOMPARE(node->get_jwt_access_token(), QStringLiteral("T2"));
        QVERIFY(!std::make_shared<velmoracore::CloudNode>()->renew_jwt_access_token(120)); // no Kubernetes region
    }

private:
    // Declared first and so destroyed last: the spy below watches the status bar of this window
    // and has to go before it.
    std::unique_ptr<velmora::test::MainWinFixture> win;
    std::unique_ptr<ScriptedHttpServer> server;
    std::unique_ptr<QSignalSpy> status;

};

// Supplies `main()` with the application object that the widgets need. The class is declared in a
// source file, so the generated `.moc` has to be included after it, or the meta-object code would
// be missing at link time.
QTEST_MAIN(TstFleetK8s)
#include "tst_fleet_k8s.moc"
