// The explorer page manager base: construction, hiding, the two teardowns and the signal hub.

#include "probe_page.h"

#include "core/base/log_manager.h"
#include "core/cloud/api/api_manager.h"
#include "support/worker_fixture.h"
#include "support/test_waits.h"

#include <QtTest>

using namespace velmora;
using namespace velmora::test;
using velmoracore::LogCapture;
using velmoracore::LogLevel;

namespace {

// Filters by text so that other debug output cannot upset a comparison with an exact list; the
// order of the records is kept.
QStringList debug_lines(const LogCapture &cap, const QString &part)
{
    QStringList out;
    for (const auto &r : cap.records(LogLevel::DEBUG))
        if (r.text.contains(part))
            out << r.text;
    return out;
}

// Asks through the observer's own client, not the manager's, so it still works after the manager's
// client is gone. An answer of another type gives an empty list, so a check that an id is present
// also shows that the request worked.
QList<int> worker_ids(const velmoracore::WebsClientPtr &observer)
{
    auto resp = velmoracore::api_manager_glbl().get_response(observer, velmoracore::GetSystemStatRequest(), 30000);
    auto stat = std::dynamic_pointer_cast<velmoracore::GetSystemStatResponse>(resp);
    return stat ? stat->worker_id_list : QList<int>{};
}

} // namespace

// The pages are children of one holder shared by the cases. A case that ends up with a page
// deletes it itself, so the next one finds the holder as it was.
class TstConnMgr : public QObject {
    Q_OBJECT
    QWidget holder;

private Q_SLOTS:
    void construction();
    void construction_failures_leave_nothing_data();
    void construction_failures_leave_nothing();
    void hide();
    void teardown_lines();
    void signal_hub();
    void teardown_releases_the_worker_client_once();
};

void TstConnMgr::construction()
{
    auto conn = probe_conn();
    auto task = probe_task();
    auto mgr = Exp2ConnMgr::make<ProbeMgr>(conn, task, &holder);
    QVERIFY(mgr->conn_widget);
    QCOMPARE(mgr->conn_widget->parentWidget(), &holder);
    QVERIFY(mgr->conn_widget->isHidden());
    // The widget was built before the hub existed, the kind's own set-up after it.
    QCOMPARE(mgr->calls, (QStringList{"create_conn_widget", "_set_up"}));
    QVERIFY(!mgr->events_existed_at_create);
    QVERIFY(mgr->events);
    QCOMPARE(mgr->exp2_tree_type, Exp2Tree::WN_FILE);
    QVERIFY(!mgr->explore2_result);
    QCOMPARE(mgr->uuid, QStringLiteral("conn-1"));
    QCOMPARE(mgr->conn, conn);
    QCOMPARE(mgr->conn_conf, conn->conn_conf);
    QCOMPARE(mgr->region, conn->region);
    QCOMPARE(mgr->explore2_task, task);
    QVERIFY(!mgr->node && !mgr->webs_client_mgr);
    QCOMPARE(mgr->alerts->parent.data(), &holder);

    QVERIFY(!mgr->is_editable());
    // Changed on the shared connection after the manager was built: is_editable must follow the
    // connection's present state, not a copy taken at construction.
    conn->editable = true;
    QVERIFY(mgr->is_editable());
    QVERIFY(!mgr->can_install_driver());
    // Called although can_install_driver is false: it must return without throwing for such a
    // page.
    mgr->on_install_driver();

    // With a worker: one client manager, made from that worker; nothing is connected yet.
    auto node = std::make_shared<velmoracore::CloudNode>();
    auto with_worker = Exp2ConnMgr::make<ProbeMgr>(probe_conn(), task, &holder, node);
    QVERIFY(with_worker->webs_client_mgr);
    QCOMPARE(with_worker->webs_client_mgr->node, velmoracore::CloudNodePtr(node));
    QCOMPARE(with_worker->node, velmoracore::CloudNodePtr(node));
    delete mgr->conn_widget.data();
    delete with_worker->conn_widget.data();
}

void TstConnMgr::construction_failures_leave_nothing_data()
{
    QTest::addColumn<int>("kind"); // 0 no create_conn_widget, 1 no widget stored, 2 set-up fails, 3 no connection
    QTest::addColumn<QString>("error_kind");
    QTest::newRow("create_conn_widget not supplied") << 0 << "NotImplementedError";
    QTest::newRow("no page widget stored") << 1 << "InternalError";
    QTest::newRow("the kind's set-up fails") << 2 << "ValueError";
    QTest::newRow("no saved connection") << 3 << "ValueError";
}

void TstConnMgr::construction_failures_leave_nothing()
{
    QFETCH(int, kind);
    QFETCH(QString, error_kind);
    // Counts descendants at any depth. When the set-up fails, the page has already been added to
    // the holder: with 0 children before, the count rises to 1, and make must bring it back to 0
    // before the error gets out.
    const int children_before = holder.findChildren<QWidget *>().size();
    QString got;
    try {
        // Kind 1 gives build_widget false and fail_set_up false; kind 2 gives true and true, so
        // the page exists when the set-up throws.
        if (kind == 0)
            Exp2ConnMgr::make<BareMgr>(probe_conn(), probe_task(), &holder);
        else if (kind == 3)
            Exp2ConnMgr::make<ProbeMgr>(nullptr, probe_task(), &holder);
        else
            Exp2ConnMgr::make<ProbeMgr>(probe_conn(), probe_task(), &holder, nullptr,
                                        ProbeOptions{.build_widget = kind != 1, .fail_set_up = kind == 2});
    } catch (const velmoracore::VMRError &e) {
        // If nothing is thrown, got stays empty and the comparison below fails.
        got = e.kind();
    }
    QCOMPARE(got, error_kind);
    QCOMPARE(holder.findChildren<QWidget *>().size(), children_before);
}

void TstConnMgr::hide()
{
    auto mgr = Exp2ConnMgr::make<ProbeMgr>(probe_conn(), probe_task(), &holder);
    // The holder is never shown, so the page is not visible on screen even now. The test therefore
    // uses isHidden, which tells whether the widget itself was hidden.
    mgr->conn_widget->show();
    mgr->hide();
    QVERIFY(mgr->conn_widget->isHidden());
    {
        // A failure while hiding is logged with its trace and goes no further.
        LogCapture cap;
        mgr->probe_widget()->fail_hide = true;
        // The page is hidden already, but hiding it again still reaches the overridden setVisible,
        // so the failure occurs.
        mgr->hide();
        const auto warnings = cap.records(LogLevel::WARNING);
        QCOMPARE(warnings.size(), 1);
        QCOMPARE(warnings[0].text, QStringLiteral("Couldn't make conn widget invisible"));
        QVERIFY(warnings[0].details && warnings[0].details->contains(QStringLiteral("the page cannot hide")));
    }
    delete mgr->conn_widget.data();
    // Opened after the page is deleted, so that just the records of the next call count. With no
    // page left, hide must do nothing and log nothing.
    LogCapture cap;
    mgr->hide();
    QVERIFY(cap.records().isEmpty());
}

void TstConnMgr::teardown_lines()
{
    // The first line is logged before unregistering and the second after it, so a throw in between
    // leaves just the first.
    const QStringList both{"Deleting conn mgr uuid: conn-1", "Unregistered from events. conn mgr uuid: conn-1"};
    for (const bool async : {false, true}) {
        auto mgr = Exp2ConnMgr::make<ProbeMgr>(probe_conn(), probe_task(), &holder);
        {
            LogCapture cap;
            async ? mgr->delete_async() : mgr->delete_();
            QCOMPARE(debug_lines(cap, QStringLiteral("conn mgr uuid")), both);
            QCOMPARE(mgr->calls.count(QStringLiteral("_un_register_events")), 1);
        }
        // Nothing is cleared by a teardown.
        QVERIFY(mgr->events && mgr->conn_widget);
        // The same manager is torn down a second time, which works because the first teardown left
        // its hub and page in place.
        mgr->fail_unregister = true;
        LogCapture cap;
        QVERIFY_THROWS_EXCEPTION(velmoracore::ValueError, async ? mgr->delete_async() : mgr->delete_());
        QCOMPARE(debug_lines(cap, QStringLiteral("conn mgr uuid")), QStringList{both[0]});
        delete mgr->conn_widget.data();
    }
}

void TstConnMgr::signal_hub()
{
    auto mgr = Exp2ConnMgr::make<ProbeMgr>(probe_conn(), probe_task(), &holder);
    mgr->events->on_connection_ok(mgr.get()); // no handler yet
    QList<std::pair<QString, Exp2ConnMgr *>> seen;
    mgr->events->connect_connection_ok([&](Exp2ConnMgr *m) { seen.append({QStringLiteral("ok1"), m}); });
    mgr->events->connect_connection_ok([&](Exp2ConnMgr *m) { seen.append({QStringLiteral("ok2"), m}); });
    mgr->events->connect_connection_cancel([&](Exp2ConnMgr *m) { seen.append({QStringLiteral("cancel"), m}); });
    mgr->events->on_connection_ok(mgr.get());
    // Handlers run in the order they were connected, and each gets the manager passed to the call.
    // The cancel handler stays silent.
    QCOMPARE(seen, (QList<std::pair<QString, Exp2ConnMgr *>>{{"ok1", mgr.get()}, {"ok2", mgr.get()}}));
    seen.clear();
    mgr->events->on_connection_cancel(mgr.get());
    QCOMPARE(seen, (QList<std::pair<QString, Exp2ConnMgr *>>{{"cancel", mgr.get()}}));
    // A worker switch: detach, register again; the creation-time handlers still answer.
    seen.clear();
    mgr->delete_async();
    mgr->events->on_connection_ok(mgr.get());
    // The two are ok1 and ok2: the teardown disconnected neither.
    QCOMPARE(seen.size(), 2);
    delete mgr->conn_widget.data();
}

void TstConnMgr::teardown_releases_the_worker_client_once()
{
    velmoratest::WorkerFixture worker;
    QVERIFY2(worker.start(), qPrintable(worker.error()));
    auto [observer, observer_id, made] = velmoracore::api_manager_glbl().create_worker(worker.node());
    QVERIFY(made.success);
    auto mgr = Exp2ConnMgr::make<ProbeMgr>(probe_conn(), probe_task(), &holder, worker.node());
    // Lives to the end of the test, so the release counts add up: 0 after the failed teardown, 1
    // after the good one, still 1 after a repeat, 2 after delete_async.
    LogCapture cap;
    const auto released = [&] { return cap.count(QStringLiteral("Released the Cloud Worker client")); };

    // A failed unregistering releases nothing.
    auto [client, got] = mgr->webs_client_mgr->get_webs_client();
    QVERIFY(got.success);
    const int first = client->worker_id;
    QVERIFY(worker_ids(observer).contains(first));
    mgr->fail_unregister = true;
    QVERIFY_THROWS_EXCEPTION(velmoracore::ValueError, mgr->delete_());
    // The client outlives the throw, so unregistering has to come before the release. In the other
    // order a failed teardown would already have ended the worker.
    QVERIFY(worker_ids(observer).contains(first));
    QCOMPARE(released(), 0);

    mgr->fail_unregister = false;
    mgr->delete_();
    QCOMPARE(released(), 1);
    // Checked without waiting: by the time delete_ returns, the worker must be gone.
    QVERIFY(!worker_ids(observer).contains(first));
    mgr->delete_(); // nothing left to release
    QCOMPARE(released(), 1);

    // delete_async returns at once; the worker ends soon after.
    auto [again, got_again] = mgr->webs_client_mgr->get_webs_client();
    QVERIFY(got_again.success);
    const int second = again->worker_id;
    // After a release the same manager can hand out a client again, and it must belong to a new
    // worker rather than the ended one.
    QVERIFY(second != first);
    mgr->delete_async();
    // The worker's end and the log line are polled separately, since neither need have happened
    // when delete_async returns.
    QTRY_VERIFY_WITH_TIMEOUT(!worker_ids(observer).contains(second), velmora_test::wait_ms());
    QTRY_COMPARE_WITH_TIMEOUT(released(), 2, velmora_test::wait_ms());
    // The observer's worker must survive the manager's releases. Its presence also shows that the
    // list was really fetched and not empty for want of an answer.
    QVERIFY(worker_ids(observer).contains(observer_id));
    delete mgr->conn_widget.data();
}

// The macro creates the application object before the test object, which the holder widget inside
// it needs.
QTEST_MAIN(TstConnMgr)
#include "tst_conn_mgr.moc"
