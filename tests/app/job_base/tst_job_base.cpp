/*
 * Runs small tasks on the shared thread base class and checks what they leave behind: result,
 * messages, log lines, Qt parent and times. Most tests give ProbeThread a lambda as its body, run
 * it through run_to_end and then read the task's fields from the test thread. The configuration
 * and the runtime snapshot are global, so initTestCase has to come before any other task is made,
 * and the test that sets a main window clears it again.
 */
#include "app/job_base/vmr_thread.h"
#include "app/runtime_snapshot/app_state.h"
#include "core/base/core_conf.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "support/test_waits.h"

#include <QMainWindow>
#include <QTest>

#include <functional>

using namespace velmora;
using namespace velmoracore;

namespace {

// A task whose body is given by the test.
class ProbeThread : public VMRThread {
    Q_OBJECT
public:
    ProbeThread(QObject *owner, std::function<void(ProbeThread *)> body, std::optional<bool> verbose = false)
        : VMRThread(owner, u"done"_qs, u"went wrong"_qs, verbose), m_body(std::move(body))
    {
    }
    // Minus one means the body never wrote here; a real reading is zero or more.
    double seen_second_passed = -1;

protected:
    void _run() override { m_body(this); }

private:
    std::function<void(ProbeThread *)> m_body;
};

// A task that forgot to give a body.
class BodylessThread : public VMRThread {
    Q_OBJECT
public:
    using VMRThread::VMRThread;
};

// Joins before returning, so the caller may read the result without racing the body. QVERIFY
// returns only from this helper: after a timeout the calling test still goes on to its own checks.
void run_to_end(VMRThread &t)
{
    t.start();
    QVERIFY(t.join(QDeadlineTimer(velmora_test::wait_ms())));
}

} // namespace

class TstJobBase : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void outcome_of_the_body_data();
    void outcome_of_the_body();
    void body_that_throws_logs_once_with_details();
    void missing_body_fails_with_not_implemented();
    void owner_is_required_and_qt_parent_is_the_main_window();
    void second_passed_counts_from_the_start_of_run();
    void initialized_line_names_the_subclass();

private:
    // Lives as long as the test object, so it outlasts the tasks, which are locals of the test
    // functions.
    QObject m_owner;
};

// Runs first: the default of verbose_logging is the setting as read by the first task.
void TstJobBase::initTestCase()
{
    core_conf_glbl().verbose_logging__threading = true;
    // An empty optional asks for the default, unlike ProbeThread's own default argument, which is
    // an explicit false.
    ProbeThread first(&m_owner, [](ProbeThread *) {}, std::nullopt);
    QVERIFY(first.verbose_logging);
    core_conf_glbl().verbose_logging__threading = false;
    // The setting is off by now, yet the task is still verbose: the value read for the first task
    // is kept. This is why the other tests pass the flag explicitly.
    ProbeThread later(&m_owner, [](ProbeThread *) {}, std::nullopt);
    QVERIFY(later.verbose_logging);
    QVERIFY(later.thread_id() > first.thread_id());
}

void TstJobBase::outcome_of_the_body_data()
{
    // Selects the branch the body takes in outcome_of_the_body; 0 matches none of them and leaves
    // the result untouched.
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("msg");
    QTest::addColumn<int>("error_lines");
    QTest::newRow("untouched result: success with success_msg") << 0 << true << u"done"_qs << 0;
    QTest::newRow("replaced by a failure: kept as it is") << 1 << false << u"own failure"_qs << 0;
    QTest::newRow("decided success kept") << 2 << true << u"own success"_qs << 0;
    QTest::newRow("success_msg changed by the body") << 3 << true << u"changed"_qs << 0;
}

void TstJobBase::outcome_of_the_body()
{
    QFETCH(int, kind);
    QFETCH(bool, success);
    QFETCH(QString, msg);
    QFETCH(int, error_lines);
    LogCapture cap;
    // The body runs on the task's own thread, so kind is captured by value.
    ProbeThread t(&m_owner, [kind](ProbeThread *self) {
        if (kind == 1)
            self->op_result = OPResult::fail(u"own failure"_qs);
        else if (kind == 2)
            self->op_result.set_success(u"own success"_qs);
        else if (kind == 3)
            self->success_msg = u"changed"_qs;
    });
    run_to_end(t);
    QCOMPARE(t.success(), success);
    // For kind 3 the expected text is "changed" and not "done", which shows that success_msg is
    // read after the body has ended, not when the task is made.
    QCOMPARE(t.op_result.msg.value_or(QString()), msg);
    QCOMPARE(cap.records(LogLevel::ERROR).size(), error_lines);
    QVERIFY(cap.records(LogLevel::DEBUG).isEmpty()); // not verbose
}

void TstJobBase::body_that_throws_logs_once_with_details()
{
    LogCapture cap;
    ProbeThread t(&m_owner, [](ProbeThread *) { throw ValueError(u"bad column"_qs); }, true);
    run_to_end(t);
    QVERIFY(!t.success());
    QCOMPARE(t.op_result.status, OPResult::STATUS_ERROR);
    // What went wrong, then why.
    QCOMPARE(t.op_result.msg, std::optional<QString>(u"went wrong\n\nbad column"_qs));
    // The box's details add nothing to a refusal; the log keeps its report.
    QVERIFY2(t.op_result.details.value_or(QString()).isEmpty(), qPrintable(t.op_result.details.value_or(QString())));
    const auto errors = cap.records(LogLevel::ERROR);
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors[0].text, u"went wrong"_qs);
    QVERIFY(errors[0].details && errors[0].details->contains(u"bad column"_qs));
    const QString id = QString::number(t.thread_id());
    QVERIFY(cap.contains(u"Starting thread ProbeThread id: "_qs + id, LogLevel::DEBUG));
    // Even a verbose task writes no finishing line when its body threw.
    QVERIFY(!cap.contains(u"Finished thread "_qs));

    // Not verbose: no debug line, the error line still.
    cap.clear();
    // A plain standard exception, not one of the program's own types, must also be caught at the
    // thread's edge and turned into a failed result.
    ProbeThread quiet(&m_owner, [](ProbeThread *) { throw std::runtime_error("plain"); }, false);
    run_to_end(quiet);
    QVERIFY(!quiet.success());
    QVERIFY(cap.records(LogLevel::DEBUG).isEmpty());
    QCOMPARE(cap.records(LogLevel::ERROR).size(), 1);
}

void TstJobBase::missing_body_fails_with_not_implemented()
{
    LogCapture cap;
    // Neither a success nor an error message is given, so the error line has to find its text
    // elsewhere.
    BodylessThread t(&m_owner, std::nullopt, std::nullopt, false);
    run_to_end(t);
    QVERIFY(!t.success());
    const auto errors = cap.records(LogLevel::ERROR);
    QCOMPARE(errors.size(), 1);
    // No error_msg: the line still names the task and carries the failure.
    QVERIFY(errors[0].text.contains(u"BodylessThread"_qs));
    QVERIFY(errors[0].details->contains(u"Implement thread run() code here"_qs));
}

void TstJobBase::owner_is_required_and_qt_parent_is_the_main_window()
{
    try {
        // The constructor must throw here; reaching QFAIL means a null owner was accepted.
        ProbeThread t(nullptr, [](ProbeThread *) {});
        QFAIL("made a task without owner");
    } catch (const InternalError &e) {
        QCOMPARE(e.message(), u"VMRThread parent is none"_qs);
    }

    {
        ProbeThread before(&m_owner, [](ProbeThread *) {});
        // No main window is set at this point, so the task has no Qt parent and still runs
        // normally.
        QCOMPARE(before.parent(), nullptr);
        run_to_end(before);
        QVERIFY(before.success());
    }

    QMainWindow win;
    runtime_snapshot_glbl().main_frame = &win;
    QPointer<ProbeThread> t = new ProbeThread(&m_owner, [](ProbeThread *) {});
    QCOMPARE(t->parent(), &win);
    // The owner that handles the result and the Qt parent that holds the object are two separate
    // links.
    QCOMPARE(t->handling_parent.data(), &m_owner);
    // Cleared while win still exists, so that tasks made by later tests do not take a destroyed
    // window as their parent.
    runtime_snapshot_glbl().main_frame = nullptr;
    delete t.data();
}

void TstJobBase::second_passed_counts_from_the_start_of_run()
{
    ProbeThread t(&m_owner, [](ProbeThread *self) { self->seen_second_passed = self->second_passed(); });
    // Puts 120 ms between making and starting the task. Counted from creation, the body would see
    // at least 0.12 s; counted from the start of the run it sees almost nothing, hence the limit
    // of 0.05 s below.
    QTest::qSleep(120);
    QVERIFY(t.second_passed() >= 0.1);
    const QDateTime made = t.start_time;
    run_to_end(t);
    QVERIFY(t.seen_second_passed >= 0);
    QVERIFY2(t.seen_second_passed < 0.05, qPrintable(QString::number(t.seen_second_passed)));
    QVERIFY(t.start_time >= made.addMSecs(100));
}

void TstJobBase::initialized_line_names_the_subclass()
{
    LogCapture cap;
    ProbeThread t(&m_owner, [](ProbeThread *) {}, true);
    // While a base constructor runs, virtual calls still resolve to the base class, so the
    // subclass can be named only later. This turn of the event loop lets a queued write happen
    // before the explicit call.
    QCoreApplication::processEvents();
    t.log_initialized_once(); // a second call writes nothing more
    QCOMPARE(cap.count(u"Initialized thread ProbeThread  id: "_qs + QString::number(t.thread_id())), 1);
}

// QMainWindow needs a QApplication, which this macro creates when the test is built with Qt
// Widgets.
QTEST_MAIN(TstJobBase)
#include "tst_job_base.moc"
