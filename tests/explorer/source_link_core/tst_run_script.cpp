// Scripts run on the real velmora-worker through a page manager: boxes, status bar, the
// worker that served the run, the time limit and the page closing during a run.

#include "probe_page.h"

#include "app/common_visuals/vmr_status_bar.h"
#include "core/base/core_conf.h"
#include "core/cloud/api/api_manager.h"
#include "explorer/source_link_core/run_script_thread.h"
#include "support/main_win_fixture.h"
#include "support/modal_box_driver.h"
#include "support/worker_fixture.h"
#include "support/test_waits.h"

#include <QDeadlineTimer>
#include <QPointer>
#include <QScopeGuard>
#include <QtTest>

using namespace velmora;
using namespace velmora::test;

namespace {

struct StatusLine {
    QString text;
    int boxes_before; // boxes opened when the message appeared
    int ticks;        // turns of the UI thread's timer by then
};

} // namespace

class TstRunScript : public QObject {
    Q_OBJECT
    std::unique_ptr<MainWinFixture> win;
    std::unique_ptr<ModalBoxDriver> driver;
    velmoratest::WorkerFixture worker;
    velmoracore::WebsClientPtr observer;
    QList<StatusLine> status;
    QTimer ticker;
    int ticks = 0;
    int ticks_at_start = 0;

    QList<int> worker_ids()
    {
        auto resp = velmoracore::api_manager_glbl().get_response(observer, velmoracore::GetSystemStatRequest(), 30000);
        auto stat = std::dynamic_pointer_cast<velmoracore::GetSystemStatResponse>(resp);
        return stat ? stat->worker_id_list : QList<int>{};
    }
    void write_script(const QString &name, const QByteArray &body)
    {
        QFile f(QDir(worker.home()).filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(body);
    }
    std::shared_ptr<ProbeMgr> page(velmoracore::CloudNodePtr node)
    {
        return Exp2ConnMgr::make<ProbeMgr>(probe_conn(), probe_task(), win->centralWidget(), std::move(node));
    }
    // The box texts shown since the record at position from.
    QStringList texts_since(int from) const
    {
        QStringList out;
        for (int i = from; i < driver->count(); ++i)
            out << driver->records()[i].text;
        return out;
    }
    // Starts a run and waits for its outcome's box; "Starting running script" was shown too,
    // before the outcome or under it, however soon the outcome closed it.
    void run(ProbeMgr &mgr, const QString &path, bool sudo)
    {
        const int before = driver->count();
        mgr._start_run_script_thread(path, sudo);
        const QString starting = QStringLiteral("Starting running script");
        QTRY_VERIFY2_WITH_TIMEOUT(texts_since(before).size() > texts_since(before).count(starting),
                                  qPrintable(QStringLiteral("no outcome box; boxes: ") + texts_since(before).join(u'|')),
                                  velmora_test::wait_ms());
        QVERIFY2(texts_since(before).count(starting) == 1 && texts_since(before).size() == 2,
                 qPrintable(QStringLiteral("boxes: ") + texts_since(before).join(u'|')));
    }
    ModalBoxRecord completion_box() const
    {
        const auto &r = driver->records();
        return r.last().text == QStringLiteral("Starting running script") ? r[r.size() - 2] : r.last();
    }
    int completion_position() const
    {
        const auto &r = driver->records();
        return r.last().text == QStringLiteral("Starting running script") ? int(r.size()) - 2 : int(r.size()) - 1;
    }

private Q_SLOTS:
    void initTestCase();
    void init()
    {
        // A message repeated from the case before would not be announced again.
        win->statusbar->clearMessage();
        status.clear();
    }
    void outcomes_data();
    void outcomes();
    void no_client_sends_nothing();
    void time_limit_fails_and_ends_the_worker();
    void closing_the_page_ends_the_run();
    void worker_not_ended_keeps_the_scripts_result();
    void the_start_notice_goes_when_the_outcome_comes();
    void a_start_notice_its_outcome_closes_at_once_is_told();
};

void TstRunScript::initTestCase()
{
    win = std::make_unique<MainWinFixture>();
    win->setCentralWidget(new QWidget);
    win->show();
    driver = std::make_unique<ModalBoxDriver>();
    connect(win->statusbar, &QStatusBar::messageChanged, this, [this](const QString &text) {
        if (!text.isEmpty())
            status.append({text, driver->count(), ticks});
    });
    connect(&ticker, &QTimer::timeout, this, [this] { ++ticks; });
    ticker.start(10);
    QVERIFY2(worker.start(), qPrintable(worker.error()));
    auto [client, id, made] = velmoracore::api_manager_glbl().create_worker(worker.node());
    QVERIFY(made.success);
    observer = client;
}

void TstRunScript::outcomes_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QString>("path"); // empty: the script written to the worker's home
    QTest::addColumn<bool>("sudo");
    QTest::addColumn<bool>("clean"); // the information box, nothing in the status bar
    QTest::addColumn<QString>("status_text");
    QTest::addColumn<QString>("details"); // exact, or the start when it ends with "..."
    QTest::newRow("output only") << QByteArray("echo hello\n") << QString() << false << true << QString()
                                 << "std err: \n\nstd out: hello\n";
    QTest::newRow("a line on standard error")
        << QByteArray("echo out\necho oops >&2\n") << QString() << false << false << "Run script finished"
        << "std err: oops\n\n\nstd out: out\n";
    QTest::newRow("failing script") << QByteArray("echo partial\nexit 3\n") << QString() << false << false
                                    << "Error occurred while running script"
                                    << "std err: \n\nstd out: partial\n\n\nCause: The script ended with exit code 3";
    QTest::newRow("superuser refused")
        << QByteArray("echo never\n") << QString() << true << false << "Error occurred while running script"
        << "std err: None\n\nstd out: None\n\nCause: Scripts are not run as the superuser on this Cloud Worker. "
           "Run the script without \"Run As Sudo?\".";
    QTest::newRow("path outside the worker's home")
        << QByteArray() << "/bin/echo" << false << false << "Error occurred while running script"
        << "std err: None\n\nstd out: None\n\nCause: The path \"/bin/echo\" is outside the Cloud Worker's home folder";
}

void TstRunScript::outcomes()
{
    QFETCH(QByteArray, script);
    QFETCH(QString, path);
    QFETCH(bool, sudo);
    QFETCH(bool, clean);
    QFETCH(QString, status_text);
    QFETCH(QString, details);
    if (path.isEmpty()) {
        path = QStringLiteral("run.sh");
        write_script(path, script);
    }
    const QList<int> workers_before = worker_ids();
    auto mgr = page(worker.node());
    run(*mgr, path, sudo);
    const ModalBoxRecord box = completion_box();
    QCOMPARE(box.detailed_text, details);
    if (clean) {
        QCOMPARE(box.title, QStringLiteral("Script completed"));
        QCOMPARE(box.text, QStringLiteral("Your script completed running successfully"));
        QVERIFY(status.isEmpty());
    } else {
        QCOMPARE(box.title, QStringLiteral("Script completed with errors"));
        QCOMPARE(box.text, QStringLiteral("Your script completed running with some potential errors or warnings.\n\n"
                                          "Please check details for more information."));
        // The status bar first, then the box.
        QVERIFY(!status.isEmpty());
        QCOMPARE(status.first().text, status_text);
        QVERIFY(status.first().boxes_before <= completion_position());
    }
    // The worker that served the run was ended.
    QCOMPARE(worker_ids(), workers_before);
    delete mgr->conn_widget.data();
}

void TstRunScript::no_client_sends_nothing()
{
    velmoratest::WorkerFixture stopped;
    QVERIFY2(stopped.start(), qPrintable(stopped.error()));
    stopped.stop_unreachable();
    auto mgr = page(stopped.node());
    velmoracore::LogCapture cap;
    run(*mgr, QStringLiteral("run.sh"), false);
    QCOMPARE(completion_box().title, QStringLiteral("Script completed with errors"));
    QCOMPARE(completion_box().detailed_text, QStringLiteral("std err: None\n\nstd out: None"));
    QVERIFY(!status.isEmpty());
    QVERIFY(!cap.contains(QStringLiteral("Run Script Response")));
    QVERIFY(!cap.contains(QStringLiteral("Could not end the worker")));
    delete mgr->conn_widget.data();
}

void TstRunScript::time_limit_fails_and_ends_the_worker()
{
    auto &limit = velmoracore::core_conf_glbl().cloud__run_script_timeout_secs;
    const int old_limit = limit;
    limit = 2;
    QFile::remove(QDir(worker.home()).filePath(QStringLiteral("release.flag")));
    write_script(QStringLiteral("wait.sh"), "while [ ! -f release.flag ]; do sleep 0.1; done\n");
    const QList<int> workers_before = worker_ids();
    auto mgr = page(worker.node());
    QElapsedTimer clock;
    clock.start();
    ticks_at_start = ticks;
    run(*mgr, QStringLiteral("wait.sh"), false);
    QVERIFY(clock.elapsed() >= 2000);
    QCOMPARE(completion_box().title, QStringLiteral("Script completed with errors"));
    QVERIFY2(completion_box().detailed_text.startsWith(
                 QStringLiteral("std err: None\n\nstd out: None\n\nCause: The Cloud Worker did not answer RunScriptRequest within 2 seconds")),
             qPrintable(completion_box().detailed_text));
    // The UI thread kept turning while the run waited.
    QVERIFY(status.first().ticks - ticks_at_start >= 1);
    QCOMPARE(status.first().text, QStringLiteral("Error occurred while running script\n\n"
                                                 "The Cloud Worker did not answer RunScriptRequest within 2 seconds"));
    QCOMPARE(worker_ids(), workers_before);
    limit = old_limit;
    QFile release(QDir(worker.home()).filePath(QStringLiteral("release.flag")));
    QVERIFY(release.open(QIODevice::WriteOnly));
    delete mgr->conn_widget.data();
}

void TstRunScript::closing_the_page_ends_the_run()
{
    QFile::remove(QDir(worker.home()).filePath(QStringLiteral("release.flag")));
    write_script(QStringLiteral("wait.sh"), "while [ ! -f release.flag ]; do sleep 0.1; done\n");
    const QList<int> workers_before = worker_ids();
    auto mgr = page(worker.node());
    const int boxes = driver->count();
    mgr->_start_run_script_thread(QStringLiteral("wait.sh"), false);
    // The run's worker exists while the script waits; closing the page ends the wait long
    // before the hour-long limit, and the worker is still ended.
    QTRY_COMPARE_WITH_TIMEOUT(worker_ids().size(), workers_before.size() + 1, velmora_test::wait_ms());
    delete mgr->conn_widget.data();
    QTRY_COMPARE_WITH_TIMEOUT(worker_ids(), workers_before, velmora_test::wait_ms());
    QTest::qWait(200);
    QCOMPARE(driver->count(), boxes + 1); // only "Starting running script": no completion for a closed page
    QFile release(QDir(worker.home()).filePath(QStringLiteral("release.flag")));
    QVERIFY(release.open(QIODevice::WriteOnly));
}

void TstRunScript::worker_not_ended_keeps_the_scripts_result()
{
    QFile::remove(QDir(worker.home()).filePath(QStringLiteral("release.flag")));
    QFile::remove(QDir(worker.home()).filePath(QStringLiteral("started.flag")));
    write_script(QStringLiteral("wait_started.sh"),
                 "touch started.flag\nwhile [ ! -f release.flag ]; do sleep 0.1; done\necho done\n");
    const QList<int> workers_before = worker_ids();
    auto mgr = page(worker.node());
    velmoracore::LogCapture cap;
    const int boxes = driver->count();
    mgr->_start_run_script_thread(QStringLiteral("wait_started.sh"), false);
    QTRY_COMPARE_WITH_TIMEOUT(worker_ids().size(), workers_before.size() + 1, velmora_test::wait_ms());
    // The script runs before its worker is ended: a worker ended before the run began would
    // refuse it (a busy machine's worker took the run in after the test had ended it).
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(QDir(worker.home()).filePath(QStringLiteral("started.flag"))), velmora_test::wait_ms());
    int run_worker = -1;
    for (int id : worker_ids())
        if (!workers_before.contains(id))
            run_worker = id;
    // The run's worker is ended from elsewhere while its script still runs, so ending it
    // after the answer fails.
    velmoracore::KillWorkerRequest kill;
    kill.kill_worker_id = run_worker;
    QVERIFY(velmoracore::api_manager_glbl().get_response(observer, kill, 30000)->op_result.success);
    QFile release(QDir(worker.home()).filePath(QStringLiteral("release.flag")));
    QVERIFY(release.open(QIODevice::WriteOnly));
    release.close();
    QTRY_COMPARE_WITH_TIMEOUT(driver->count(), boxes + 2, velmora_test::wait_ms());
    const ModalBoxRecord box = completion_box();
    QVERIFY2(box.title == QStringLiteral("Script completed"), qPrintable(box.title + " | " + box.text + " | " + box.detailed_text));
    // A worker already ended is no failure to end it.
    QCOMPARE(box.detailed_text, QStringLiteral("std err: \n\nstd out: done\n"));
    QVERIFY(status.isEmpty());
    QVERIFY(!cap.contains(QStringLiteral("Could not end the worker")));
    delete mgr->conn_widget.data();
}

// A user who leaves "Starting running script" open: the outcome replaces it, and nothing
// saying the script is starting stays behind the outcome's box.
void TstRunScript::the_start_notice_goes_when_the_outcome_comes()
{
    write_script(QStringLiteral("quick.sh"), "echo hi\n");
    driver.reset();
    auto restore = qScopeGuard([this] { driver = std::make_unique<ModalBoxDriver>(); });
    auto mgr = page(worker.node());
    const QString starting = QStringLiteral("Starting running script");
    auto open_boxes = [] {
        QList<QMessageBox *> boxes;
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible())
                boxes.append(box);
        return boxes;
    };
    QStringList beside_outcome; // what else was open while the outcome showed
    QString outcome;
    bool start_left_open = false;
    QTimer poll;
    connect(&poll, &QTimer::timeout, this, [&] {
        for (QMessageBox *box : open_boxes()) {
            if (box->text() != starting) {
                outcome = box->text();
                for (QMessageBox *other : open_boxes())
                    if (other != box)
                        beside_outcome.append(other->text());
                box->done(QMessageBox::Ok);
                return;
            }
        }
        // Only the notice open once the outcome was answered: it stayed behind.
        if (!outcome.isEmpty())
            for (QMessageBox *box : open_boxes()) {
                start_left_open = true;
                box->done(QMessageBox::Ok);
            }
    });
    poll.start(20);
    mgr->_start_run_script_thread(QStringLiteral("quick.sh"), false);
    poll.stop();
    QCOMPARE(outcome, QStringLiteral("Your script completed running successfully"));
    QCOMPARE(beside_outcome, QStringList());
    QVERIFY(!start_left_open);
    delete mgr->conn_widget.data();
}

// A busy machine's UI thread that turns again only once the run has ended: the outcome then
// closes "Starting running script" in the first turn after its showing, before any timer of
// the test's has fired, and the notice is still one of the run's two boxes.
void TstRunScript::a_start_notice_its_outcome_closes_at_once_is_told()
{
    write_script(QStringLiteral("quick.sh"), "echo hi\n");
    auto mgr = page(worker.node());
    QList<QPointer<RunScriptThread>> earlier;
    for (RunScriptThread *t : win->findChildren<RunScriptThread *>())
        earlier << t;
    const auto run_ended = [this, earlier] {
        for (RunScriptThread *t : win->findChildren<RunScriptThread *>())
            if (std::none_of(earlier.begin(), earlier.end(), [t](const QPointer<RunScriptThread> &e) { return e == t; }))
                return t->isFinished();
        return false;
    };
    // Holds the UI thread as the notice shows, until the run's task has ended.
    struct HoldAtNotice : QObject {
        std::function<bool()> ended;
        bool held = false;
        bool eventFilter(QObject *watched, QEvent *event) override
        {
            auto *box = qobject_cast<QMessageBox *>(watched);
            if (held || event->type() != QEvent::ShowToParent || !box || box->text() != QStringLiteral("Starting running script"))
                return false;
            held = true;
            const QDeadlineTimer deadline(velmora_test::wait_ms());
            while (!ended() && !deadline.hasExpired())
                QThread::msleep(5);
            return false;
        }
    } hold;
    hold.ended = run_ended;
    qApp->installEventFilter(&hold);
    run(*mgr, QStringLiteral("quick.sh"), false);
    QVERIFY(hold.held);
    QCOMPARE(completion_box().title, QStringLiteral("Script completed"));
    delete mgr->conn_widget.data();
}

QTEST_MAIN(TstRunScript)
#include "tst_run_script.moc"
