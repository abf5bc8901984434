// Previews asked of the real velmora-worker through the real task coordinator: tables,
// text, failures, the missing-driver box, a stopped worker and only the latest preview shown.

#include "cloud/fleet_control/cloud_app_manager.h"
#include "app/job_coordination/thread_coordinator.h"
#include "app/common_visuals/vmr_status_bar.h"
#include "core/base/core_def.h"
#include "core/base/log_manager.h"
#include "core/cloud/api/api_manager.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/data/conn_conf.h"
#include "explorer/source_peek/exp2_cloud_preview_widget_mgr.h"
#include "explorer/source_peek/exp2_preview_widget.h"
#include "explorer/source_peek/preview_thread.h"
#include "support/main_win_fixture.h"
#include "support/modal_box_driver.h"
#include "support/worker_fixture.h"
#include "worksheet/grid_feed/vmrtm.h"
#include "support/test_waits.h"

#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QTableView>
#include <QTest>

using namespace velmora;
using velmoracore::ConnConf;
using velmoracore::NodeFileConnConf;

namespace {

// Sends previews through a preview manager to a worker and checks what reaches the pane, the log,
// the status bar and the worker's listed record. A Page ties a pane to one manager and keeps a
// Ready for the events it reports; start_preview returns before the outcome, so cases call
// settle() or poll the log before they read it. Cases that look at the worker's figures start from
// fresh_node() and follow the replaced record with listed(). Others skip the worker and hand a
// PreviewThread straight to the completion step. The window, app manager and main worker are
// shared by the cases.
struct Ready {
    bool has_df = false;
    std::optional<QString> key;
    // Optional so that an unknown figure differs from 0: a failed preview leaves sample_rows
    // unset.
    std::optional<std::int64_t> sample_rows, total_rows, total_size;
    bool total_rows_estimated = false;
};

// A page: the pane, its manager over one worker, and the events it heard.
struct Page {
    // Declared before mgr and so destroyed after it: the pane, a child of this widget, outlives
    // the manager that points to it.
    QWidget widget;
    Exp2PreviewWidget *pane;
    std::unique_ptr<Exp2CloudPreviewWidgetMgr> mgr;
    QList<Ready> events;

    explicit Page(const velmoracore::CloudNodePtr &node)
    {
        widget.resize(600, 400);
        widget.show();
        pane = new Exp2PreviewWidget(&widget);
        mgr = std::make_unique<Exp2CloudPreviewWidgetMgr>(pane, std::make_shared<velmoracore::WebsClientManager>(node));
        mgr->events->connect_preview_ready(nullptr, [this](bool has_df, const std::optional<QString> &key,
                                                           std::optional<std::int64_t> s, std::optional<std::int64_t> t,
                                                           std::optional<std::int64_t> b, bool estimated) {
            events.append({has_df, key, s, t, b, estimated});
        });
    }
    QString text() const { return pane->ui->text_edit->toPlainText(); }
};

// The worker reports these figures; a record shows them once its figures were refreshed.
constexpr double WORKER_FREE_MEM = 37;

const velmoracore::CloudRegionPtr &listing_region()
{
    // One region object serves the whole run, so storing and looking up a list use the same
    // region.
    static const velmoracore::CloudRegionPtr region = std::make_shared<velmoracore::AWSRegion>(QStringLiteral("preview"));
    return region;
}

// A fresh record of the fixture's worker, without figures, listed in a region: a figures
// refresh puts a new record in its place (the one given is never written). A refresh an
// earlier case started ends first, so only this case's own can replace the record.
velmoracore::CloudNodePtr fresh_node(const velmoratest::WorkerFixture &worker)
{
    // The lock is taken anew at each poll and released in between, so the coordinator can remove
    // finished threads while the wait goes on. qWaitFor also keeps the event loop running.
    const bool quiet = QTest::qWaitFor([] {
        QMutexLocker lock(&thread_coordinator_glbl()._active_thread_lock);
        for (const auto &e : thread_coordinator_glbl()._active_thread_dict)
            if (e.class_name == QLatin1String("RefreshMemoryStatThread"))
                return false;
        return true;
    }, velmora_test::wait_ms());
    // The function returns a value, so QVERIFY, which ends with a plain return, cannot be used
    // here; the case goes on after the warning.
    if (!quiet)
        qWarning("a figures refresh of an earlier case still runs");
    auto node = std::make_shared<velmoracore::CloudNode>(*worker.node());
    // With the figure cleared on this copy, a later 37 in the list can only have come from a
    // refresh.
    node->free_mem_percentage.reset();
    velmoracore::cloud_manager_glbl().store_node_list(listing_region(), {node});
    return node;
}

// The listed record of that worker now.
velmoracore::CloudNodePtr listed(const velmoracore::CloudNodePtr &node)
{
    const auto list = velmoracore::cloud_manager_glbl().get_node_list(listing_region());
    // Matching is by uuid because a refresh puts in another object for the same worker. Comparing
    // the result with the given pointer therefore tells whether a refresh took place.
    if (list)
        for (const auto &n : *list)
            if (n->uuid == node->uuid)
                return n;
    // With nothing listed the given record comes back. One from fresh_node holds no figure, so a
    // wait for the figure does not pass by accident.
    return node;
}

} // namespace

class TstCloudPreview : public QObject {
    Q_OBJECT
    std::unique_ptr<velmora::test::MainWinFixture> m_win;
    std::unique_ptr<velmoratest::WorkerFixture> m_worker;

    // Files go into the worker's home because previews name them by bare file name. The QFile
    // closes when it leaves scope, so the content is written before a preview is asked for. A
    // failed open marks the case as failed but leaves only this helper.
    void write(const QString &name, const QByteArray &content)
    {
        QFile f(QDir(m_worker->home()).filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    // Waits for the task's completion to have run (the pane leaves its starting state or an
    // event arrives); a fixed minimum so that a dropped completion also had its chance.
    static void settle(Page &page, int events)
    {
        // The wait ends as soon as the count is reached, so it says nothing about events that come
        // later; a case that expects no more must check the count again.
        QTRY_VERIFY_WITH_TIMEOUT(page.events.size() >= events, velmora_test::wait_ms());
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The window comes first because the app manager is created on it. cleanupTestCase takes
        // things down in the opposite order: worker, app manager, window.
        m_win = std::make_unique<velmora::test::MainWinFixture>();
        m_win->show();
        CloudAppManagerFactory::create_singleton(m_win.get());
        m_worker = std::make_unique<velmoratest::WorkerFixture>(
            velmoratest::WorkerFixtureOptions{.figures = velmoratest::WorkerFigures{.free_mem_percentage = WORKER_FREE_MEM}});
        QVERIFY2(m_worker->start(), qPrintable(m_worker->error()));
        write(QStringLiteral("data.csv"), "a,b\n1,x\n2,y\n");
        write(QStringLiteral("notes.md"), "# Notes\nline\n");
    }
    void cleanupTestCase()
    {
        m_worker.reset();
        CloudAppManagerFactory::destroy_singleton();
        m_win.reset();
    }

    // Rows past the preview of a file the worker could not count are an estimate, and said to be.
    void worker_estimate_is_marked()
    {
        // A line is 16 bytes, so the file holds 1500 * 16 = 24000 bytes. As the lines are equally
        // long, an estimate should land close to 1500.
        write(QStringLiteral("many.jsonl"), QByteArray("{\"id\": 1234567}\n").repeated(1500));
        Page page(fresh_node(*m_worker));
        QVERIFY(page.mgr->start_preview(std::make_shared<NodeFileConnConf>(QStringLiteral("many.jsonl")),
                                        QStringLiteral("many.jsonl")));
        settle(page, 1);
        const Ready &e = page.events[0];
        QVERIFY(e.has_df);
        QVERIFY(e.total_rows_estimated);
        QVERIFY2(e.total_rows.value_or(0) > 1400 && e.total_rows.value_or(0) < 1600,
                 qPrintable(QString::number(e.total_rows.value_or(-1))));
    }

    void worker_csv_shows_a_table_with_figures()
    {
        const auto node = fresh_node(*m_worker);
        Page page(node);
        auto conf = std::make_shared<NodeFileConnConf>(QStringLiteral("data.csv"));
        QVERIFY(page.mgr->start_preview(conf, QStringLiteral("data.csv")));
        QVERIFY(page.events.isEmpty()); // the outcome comes after start_preview returned
        settle(page, 1);
        const Ready &e = page.events[0];
        QVERIFY(e.has_df);
        QCOMPARE(e.key, QStringLiteral("data.csv"));
        // The header line is not a row: the file has three lines and gives two rows. Its size is 3
        // * 4 = 12 bytes.
        QCOMPARE(e.sample_rows.value_or(-1), 2);
        QCOMPARE(e.total_rows.value_or(-1), 2);
        QCOMPARE(e.total_size.value_or(-1), 12);
        QVERIFY(!e.total_rows_estimated);
        QVERIFY(!page.pane->isHidden() && !page.pane->ui->table_view->isHidden());
        QCOMPARE(page.pane->grid_feed->rowCount(), 2);
        // The worker's figures are fetched again after the preview.
        QTRY_COMPARE_WITH_TIMEOUT(listed(node)->free_mem_percentage.value_or(-1), WORKER_FREE_MEM, velmora_test::wait_ms());
        // The page's configuration is untouched by the defaults the request carried.
        QVERIFY(!conf->sample_size);
        QVERIFY(conf->sampling_method.isEmpty());
    }

    void worker_text_file()
    {
        Page page(m_worker->node());
        page.mgr->start_preview(std::make_shared<NodeFileConnConf>(QStringLiteral("notes.md")), QStringLiteral("notes.md"));
        settle(page, 1);
        QVERIFY(!page.events[0].has_df);
        QCOMPARE(page.text(), QStringLiteral("# Notes\nline\n"));
        QVERIFY(!page.pane->ui->text_edit->isHidden());
    }

    void empty_worker_file_hides_the_pane()
    {
        write(QStringLiteral("empty.csv"), QByteArray());
        const auto node = fresh_node(*m_worker);
        Page page(node);
        page.pane->display_as_loading();
        // Capture has to begin before the preview starts, or the line that marks its end could be
        // missed; this road sends no event to wait for.
        velmoracore::LogCapture log;
        page.mgr->start_preview(std::make_shared<NodeFileConnConf>(QStringLiteral("empty.csv")), QStringLiteral("empty.csv"));
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("There is no preview data for key : empty.csv"),
                                              velmoracore::LogLevel::DEBUG),
                                 velmora_test::wait_ms());
        QVERIFY(page.pane->isHidden());
        QVERIFY(page.events.isEmpty());
        // The worker's figures are fetched again on this road too.
        QTRY_COMPARE_WITH_TIMEOUT(listed(node)->free_mem_percentage.value_or(-1), WORKER_FREE_MEM, velmora_test::wait_ms());
    }

    void failed_answer_takes_the_failure_road()
    {
        const auto node = fresh_node(*m_worker);
        Page page(node);
        velmoracore::LogCapture log;
        page.mgr->start_preview(std::make_shared<NodeFileConnConf>(QStringLiteral("nope.csv")), QStringLiteral("nope.csv"));
        settle(page, 1);
        QVERIFY(!page.events[0].has_df && !page.events[0].sample_rows);
        QCOMPARE(page.text(), QStringLiteral("File not found: nope.csv"));
        QVERIFY(!page.pane->ui->table_view->isEnabled());
        QVERIFY(log.contains(QStringLiteral("Explore preview error: File not found: nope.csv"), velmoracore::LogLevel::ERROR));
        QCOMPARE(m_win->statusbar->currentMessage(), Exp2CloudPreviewWidgetMgr::STATUS_BAR_ERROR_TEXT);
        // The failure road does not refresh the worker's figures.
        QTest::qWait(300);
        // The same pointer is still listed, so no refresh has replaced the record. The pause
        // before gave one the time to do so.
        QCOMPARE(listed(node), node);
        QVERIFY(!node->free_mem_percentage);
    }

    void missing_driver_box_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("box"); // empty: no box
        QTest::addColumn<QString>("reason"); // the worker's reason, in the preview text
        QTest::newRow("extension kind") << int(velmoracore::VMRConn::ELASTICSEARCH)
                                        << "The Cloud Worker you are using does not have the necessary driver installed "
                                           "for ElasticSearch.\n\nPlease install the driver by clicking 'Install Driver' "
                                           "at the top, or use a cloud option with the required driver already installed."
                                        << velmoracore::CoreDef::NO_SUCH_MODULE_ERROR;
        QTest::newRow("relational extension kind") << int(velmoracore::VMRConn::SNOWFLAKE)
                                                   << "The Cloud Worker you are using does not have the necessary driver "
                                                      "installed for Snowflake database.\n\nPlease install the driver by "
                                                      "clicking 'Install Driver' at the top, or use a cloud option with the "
                                                      "required driver already installed."
                                                   << velmoracore::CoreDef::NO_SUCH_MODULE_ERROR + QStringLiteral("snowflake");
        // The worker has this driver: the failure is the database's, and no box follows.
        QTest::newRow("not an extension") << int(velmoracore::VMRConn::POSTGRESQL) << ""
                                          << QStringLiteral("Could not connect to the PostgreSQL database");
    }
    void missing_driver_box()
    {
        QFETCH(int, kind);
        QFETCH(QString, box);
        QFETCH(QString, reason);
        Page page(m_worker->node());
        velmora::test::ModalBoxDriver driver;
        // Only the kind is set, with no host or login, so no database has to be at hand.
        auto conf = std::make_shared<velmoracore::RelationalConnConf>(velmoracore::VMRConn(kind));
        // A query has no key, so none is given; the last argument is the text expected at the head
        // of the pane.
        page.mgr->start_preview(conf, std::nullopt, true, QStringLiteral("Could not run the query"));
        settle(page, 1);
        // The caller's failure text heads the worker's reason.
        QVERIFY2(page.text().startsWith(QStringLiteral("Could not run the query")), qPrintable(page.text()));
        QVERIFY2(page.text().contains(reason), qPrintable(page.text()));
        if (box.isEmpty()) {
            // A box could follow the event, so a short pause gives an unwanted one the time to
            // appear before the count is read.
            QTest::qWait(100);
            QCOMPARE(driver.count(), 0);
            return;
        }
        QTRY_COMPARE(driver.count(), 1);
        QCOMPARE(driver.last().text, box);
        QVERIFY(!driver.last().icon_pixmap.isNull()); // the kind's icon
    }

    void stopped_worker_gives_no_client()
    {
        velmoratest::WorkerFixture gone;
        QVERIFY2(gone.start(), qPrintable(gone.error()));
        // The record is taken while the worker runs; after the stop it still describes a worker
        // that no longer answers.
        auto node = gone.node();
        gone.stop_unreachable();
        Page page(node);
        page.mgr->start_preview(std::make_shared<NodeFileConnConf>(QStringLiteral("data.csv")), QStringLiteral("data.csv"));
        settle(page, 1);
        QVERIFY(!page.events[0].has_df);
        QVERIFY(!page.text().isEmpty());
        QVERIFY(!page.pane->ui->text_edit->isHidden());
    }

    void only_the_latest_preview_counts()
    {
        // Answers are held back for 400 ms, so the first preview is still waiting when the second
        // starts.
        velmoratest::WorkerFixture slow({.hold_answers_msecs = 400});
        QVERIFY2(slow.start(), qPrintable(slow.error()));
        for (const char *name : {"first.csv", "second.csv"}) {
            QFile f(QDir(slow.home()).filePath(QString::fromLatin1(name)));
            QVERIFY(f.open(QIODevice::WriteOnly));
            // The only data cell in a file is its own name, so cell (0, 0) of the grid tells which
            // preview is shown.
            f.write(QByteArray("n\n") + QByteArray(name) + "\n");
        }
        Page page(slow.node());
        velmoracore::LogCapture log;
        page.mgr->start_preview(std::make_shared<NodeFileConnConf>(QStringLiteral("first.csv")), QStringLiteral("first.csv"));
        // The id must be read before the second start, since last() would then give the second
        // preview's id.
        const quint64 first = page.mgr->thread_manager._instance_thread_id_history_list.last();
        page.mgr->start_preview(std::make_shared<NodeFileConnConf>(QStringLiteral("second.csv")), QStringLiteral("second.csv"));
        settle(page, 1);
        // The earlier one is stopped (its answer no longer awaited), or dropped when it ends.
        QTRY_VERIFY_WITH_TIMEOUT(!thread_coordinator_glbl()._find_thread(first) ||
                                     log.contains(QStringLiteral("Preview of key first.csv dropped")),
                                 velmora_test::wait_ms());
        // Counted only after the first preview is out of the way, so an event from it would be
        // seen here.
        QCOMPARE(page.events.size(), 1);
        QCOMPARE(page.events[0].key, QStringLiteral("second.csv"));
        QCOMPARE(page.pane->grid_feed->data(page.pane->grid_feed->index(0, 0), Qt::DisplayRole).toString(), QStringLiteral("second.csv"));
    }

    // Answers the worker does not give on its own, handed to the completion step directly.
    void answers_table_data()
    {
        // Optional columns keep a field the answer lacks apart from one that is empty.
        QTest::addColumn<std::optional<QString>>("csv");
        QTest::addColumn<std::optional<QString>>("text");
        QTest::addColumn<bool>("answered");
        QTest::addColumn<bool>("event");
        QTest::addColumn<bool>("has_df");
        QTest::addColumn<QString>("pane_text");
        QTest::addColumn<bool>("hidden");
        using S = std::optional<QString>;
        QTest::newRow("one-column csv") << S("a\n1") << S() << true << true << true << "" << false;
        // A header alone still counts as a table and wins over the text; in the next row an empty
        // csv gives way to the text.
        QTest::newRow("short csv with text") << S("a\n") << S("t") << true << true << true << "" << false;
        QTest::newRow("empty csv, text") << S("") << S("hello") << true << true << false << "hello" << false;
        // Blanks count as no csv, and the text is empty too, so the pane hides and no event is
        // sent.
        QTest::newRow("nothing") << S("  \n") << S("") << true << false << false << "" << true;
        // The quote is never closed, so the csv cannot be read. The empty pane text here means not
        // compared; answers_table looks for the word quote instead.
        QTest::newRow("unreadable csv") << S("a\n\"open") << S() << true << true << false << "" << false;
        QTest::newRow("no response") << S() << S() << false << true << false
                                     << Exp2CloudPreviewWidgetMgr::NO_ANSWER_TEXT << false;
    }
    void answers_table()
    {
        QFETCH(std::optional<QString>, csv);
        QFETCH(std::optional<QString>, text);
        QFETCH(bool, answered);
        QFETCH(bool, event);
        QFETCH(bool, has_df);
        QFETCH(QString, pane_text);
        QFETCH(bool, hidden);
        // No node is needed, because nothing is sent: the case fills in the thread's result by
        // hand.
        Page page(nullptr);
        page.pane->display_as_loading();
        auto *t = new PreviewThread(page.pane, page.mgr->webs_client_mgr, std::make_shared<NodeFileConnConf>("k.csv"),
                                    QStringLiteral("k.csv"));
        // Success is set even in the row without a response, so its failure text must come from
        // the missing response and not from the flag.
        t->op_result.set_success();
        if (answered) {
            t->preview_response = std::make_shared<velmoracore::PreviewResponse>();
            t->preview_response->csv_str = csv;
            t->preview_response->preview_text = text;
        }
        // The thread is never started, so this direct call is synchronous and the results can be
        // checked without a wait.
        page.mgr->_on_api_get_preview_data(t);
        QCOMPARE(page.events.size(), event ? 1 : 0);
        if (event)
            QCOMPARE(page.events[0].has_df, has_df);
        QCOMPARE(page.pane->isHidden(), hidden);
        if (!pane_text.isEmpty())
            QCOMPARE(page.text(), pane_text);
        if (QTest::currentDataTag() == QLatin1String("unreadable csv"))
            QVERIFY(page.text().contains(QStringLiteral("quote"), Qt::CaseInsensitive));
        delete t;
    }

    void defaults_fill_only_what_is_unset()
    {
        auto conf = std::make_shared<NodeFileConnConf>(QStringLiteral("k.csv"));
        // Zero is a set size and must survive: for the size a missing value counts as unset, for
        // the method an empty string.
        conf->sample_size = 0;
        conf->sampling_method = QStringLiteral("RANDOM");
        PreviewThread kept(m_win.get(), nullptr, conf);
        QCOMPARE(kept.conn_conf->sample_size, std::optional<std::int64_t>(0));
        QCOMPARE(kept.conn_conf->sampling_method, QStringLiteral("RANDOM"));
        conf->sample_size.reset();
        conf->sampling_method.clear();
        PreviewThread filled(m_win.get(), nullptr, conf);
        QCOMPARE(filled.conn_conf->sample_size, std::optional<std::int64_t>(PreviewThread::DEFAULT_PREVIEW_SIZE));
        QCOMPARE(filled.conn_conf->sampling_method, PreviewThread::DEFAULT_PREVIEW_METHOD);
        // The defaults went into the thread's own copy; the caller's configuration stays unset.
        QVERIFY(!conf->sample_size && conf->sampling_method.isEmpty());
    }

    void failure_flags()
    {
        Page page(nullptr);
        velmoracore::LogCapture log;
        // One thread is handed in four times, and its flags and messages add up from call to call,
        // so the order of the steps matters.
        auto *t = new PreviewThread(page.pane, page.mgr->webs_client_mgr, std::make_shared<NodeFileConnConf>("k.csv"));
        // Flagged neither and without messages: nothing logged, the pane only greyed out.
        page.pane->display_as_loading();
        page.mgr->_on_api_get_preview_data(t);
        QCOMPARE(page.events.size(), 1);
        QVERIFY(!page.events[0].has_df);
        QVERIFY(!log.contains(QStringLiteral("Explore preview")));
        QVERIFY(!page.pane->ui->loading_label->isHidden() && page.pane->ui->text_edit->isHidden());
        QVERIFY(!page.pane->ui->text_edit->isEnabled() && !page.pane->ui->table_view->isEnabled());
        // Flagged neither, with messages: still nothing logged, the messages in the pane.
        t->op_result.msgs = QStringList{QStringLiteral("careful")};
        page.mgr->_on_api_get_preview_data(t);
        QVERIFY(!log.contains(QStringLiteral("Explore preview")));
        QCOMPARE(page.text(), QStringLiteral("careful"));
        QVERIFY(!page.pane->ui->text_edit->isHidden() && page.pane->ui->text_edit->isEnabled());
        t->op_result.warning = true;
        page.mgr->_on_api_get_preview_data(t);
        QVERIFY(log.contains(QStringLiteral("Explore preview warning: careful"), velmoracore::LogLevel::WARNING));
        QVERIFY(!log.contains(QStringLiteral("Explore preview error")));
        // The warning flag is still set: with both flags the outcome is logged as an error and not
        // as a warning too.
        t->op_result.error = true;
        // Without this the warning logged a moment ago would still be found and fail the check
        // below.
        log.clear();
        page.mgr->_on_api_get_preview_data(t);
        QVERIFY(log.contains(QStringLiteral("Explore preview error: careful"), velmoracore::LogLevel::ERROR));
        QVERIFY(!log.contains(QStringLiteral("Explore preview warning")));
        QCOMPARE(page.events.size(), 4);
        QCOMPARE(page.text(), QStringLiteral("careful"));
        delete t;
    }
};

QTEST_MAIN(TstCloudPreview)
#include "tst_cloud_preview.moc"
