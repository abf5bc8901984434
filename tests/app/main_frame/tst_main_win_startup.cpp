/*
 * Builds real main windows and drives them through start-up: the reveal of the welcome page's
 * button, the staged work that follows a click on it, the version check and the tutorial offer.
 * Delays come from the shared MainWin::timings(), which init() shortens before each test and
 * single tests override. Stored dates and the core configuration are process-wide too, so a test
 * sets the ones it depends on before it acts. Results are read back from captured log lines,
 * scripted message boxes and recorders of opened files, tutorials and addresses.
 */
#include "main_win_support.h"

#include "app/pane_hub/test_kinds.h"
#include "support/modal_box_driver.h"

#include "app/common_visuals/get_available_container_image_versions_thread.h"
#include "app/main_frame/welcome_holder_widget.h"
#include "app/preferences_store/app_conf.h"
#include "appdefs/app_def.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/core_conf.h"
#include "core/base/log_manager.h"

#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QElapsedTimer>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QToolBar>
#include <QtTest>

using namespace velmora;
using velmoracore::LogCapture;
using velmoracore::LogLevel;

namespace {

// These texts are matched against captured log records, so a change of wording in the application
// must be repeated here.
const QString kLoading = QStringLiteral("Application still loading..");
const QString kChecking = QStringLiteral("Checking for new Cloud Worker version");
const QString kTaskFailed = QStringLiteral("GetAvailableContainerImageVersionsThread failed. ");

// Puts a last-check date into the state a test needs, where nullopt means that no check was ever
// recorded. The key must be "tutorial" or "node_version": with a date given, whatever is not
// "tutorial" is written as the node version date.
void set_stored(const char *key, std::optional<QDateTime> when)
{
    AppConf &conf = preferences_store_glbl();
    if (!when) {
        conf.config().remove_option(QStringLiteral("last_check_dates"), QString::fromLatin1(key));
        // The removal acts on the config object directly, so the save is asked for explicitly.
        conf._save();
    } else if (qstrcmp(key, "tutorial") == 0) {
        conf.last_check_dates__tutorial(*when);
    } else {
        conf.last_check_dates__node_version(*when);
    }
}

// When a widget was first shown, taken as it happens.
struct ShowTime : QObject {
    explicit ShowTime(QWidget *widget) { widget->installEventFilter(this); }
    bool eventFilter(QObject *, QEvent *event) override
    {
        // The negative start value doubles as "not shown yet", so a later hide and show cannot
        // overwrite the first time.
        if (event->type() == QEvent::Show && at < 0)
            at = QDateTime::currentMSecsSinceEpoch();
        // Returning false passes the event on, so watching the widget does not change how it
        // behaves.
        return false;
    }
    qint64 at = -1;
};

// Accepts fractions and negative values, cut to whole seconds: 0.01 gives a time 864 seconds ago,
// and -2.0 one 172800 seconds ahead, which the "in the future" rows use.
QDateTime days_ago(double days)
{
    return QDateTime::currentDateTime().addSecs(qint64(-days * 86400));
}

} // namespace

// Qt Test runs these slots one by one, and a slot ending in _data supplies the rows for the test
// named before that suffix.
class tst_MainWinStartup : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // Nothing listens there: the image lookup fails at once, without a network.
        velmoracore::core_conf_glbl().container__registry_url = QStringLiteral("http://127.0.0.1:9");
    }

    // Runs before each test and each data row. The whole struct is replaced, so fields not named
    // here, such as tutorial_recheck, also lose what an earlier test gave them. Values are in
    // milliseconds.
    void init()
    {
        MainWin::timings() = MainWin::Timings{.first_entry_check = 100,
                                              .entry_recheck = 20,
                                              .async_stage = 20,
                                              .sync_stage = 60,
                                              .version_check = 300,
                                              .tutorial_question = 40,
                                              // The offers come whatever the test typed before them.
                                              .tutorial_quiet = 0};
        // Off by default, so a test that goes through the stages gets no version check unless it
        // turns this on itself.
        velmoracore::core_conf_glbl().cloud__local_container_enabled = false;
    }

    // Welcome entry.

    void entry_ready_at_the_first_check()
    {
        LogCapture cap;
        // Taken before the window exists, so the interval measured from it can only be longer than
        // the window's own delay, and the lower bound below holds on a slow machine too.
        const qint64 built_at = QDateTime::currentMSecsSinceEpoch();
        auto w = mwtest::make_window();
        QPushButton *button = w->welcome_holder_widget->ui.start_exploring_button;
        ShowTime shown(button);
        // Showing the window right away makes the entry ready before the first check, which then
        // reveals the button without counting a failed attempt.
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        QTRY_VERIFY(button->isVisible());
        QVERIFY(shown.at - built_at >= MainWin::timings().first_entry_check);
        QVERIFY(!w->welcome_holder_widget->ui.starting_up_label->isVisible());
        QCOMPARE(w->_enable_entry_count, 0);
        QCOMPARE(cap.count(kLoading, LogLevel::DEBUG), 0);
    }

    // The window is never shown, so the checks keep failing until the limit reveals the button
    // anyway. With a first check at 100 ms and rechecks 20 ms apart, the eleventh falls near 300
    // ms.
    void entry_never_ready()
    {
        LogCapture cap;
        auto w = mwtest::make_window();
        QPushButton *button = w->welcome_holder_widget->ui.start_exploring_button;
        // isHidden() reads the button's own state. isVisible() would stay false here because the
        // parent window is not on screen.
        QTRY_VERIFY(!button->isHidden());
        QCOMPARE(w->_enable_entry_count, 11);
        QCOMPARE(cap.count(kLoading, LogLevel::DEBUG), 11);
        QVERIFY(w->welcome_holder_widget->ui.starting_up_label->isHidden());
        // Five recheck intervals of 20 ms, enough for a timer that was still running to add lines.
        QTest::qWait(100);
        QCOMPARE(cap.count(kLoading, LogLevel::DEBUG), 11); // no check after the reveal
    }

    // The window is shown only after three failed checks, so the reveal has to come from a later
    // check that succeeds.
    void entry_ready_in_between()
    {
        LogCapture cap;
        auto w = mwtest::make_window();
        QTRY_VERIFY(w->_enable_entry_count >= 3);
        w->show();
        QPushButton *button = w->welcome_holder_widget->ui.start_exploring_button;
        QTRY_VERIFY(button->isVisible());
        const int count = w->_enable_entry_count;
        // A count below 11 tells this reveal apart from the one forced by the limit in
        // entry_never_ready().
        QVERIFY(count >= 3 && count < 11);
        QCOMPARE(cap.count(kLoading, LogLevel::DEBUG), count);
    }

    void welcome_looks_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }

    // Compares the holder with an untouched copy of the same form, so sizes and light-mode styles
    // are checked relative to the form and not against copied numbers.
    void welcome_looks()
    {
        QFETCH(bool, dark);
        QWidget plain;
        Ui_GreetingForm base;
        setup_greeting_form(base, &plain);
        WelcomeHolderWidget holder(nullptr, dark);
        QCOMPARE(holder.is_dark_mode, dark);
        QVERIFY(holder.ui.start_exploring_button->isHidden());
        QVERIFY(!holder.ui.starting_up_label->isHidden());
        if (dark) {
            QCOMPARE(holder.ui.welcome_layout_widget->styleSheet(),
                     QStringLiteral("QWidget { border-image: url(:/rc/img/welcome/bgDark.png) 0 0 0 0 stretch "
                                    "stretch; }"));
            // Only the start and the end of this style sheet are pinned; the text in between may
            // change without failing the test.
            QVERIFY(holder.ui.start_exploring_button->styleSheet().startsWith(
                QStringLiteral("\nQPushButton {\nbackground-color: qlineargradient(x1: 0, y1: 0, x2: 0, y2: 1, "
                               "stop: 0 #3b8af1, stop: 1 #1a66d7);\nborder-radius: 10px;\n}\n")));
            QVERIFY(holder.ui.start_exploring_button->styleSheet().endsWith(QStringLiteral("#3b8af1);\n}\n")));
            QVERIFY(!holder.ui.title_label->pixmap().isNull());
            // The cache key identifies the pixmap data, so a different key shows that the title no
            // longer shares the plain form's image.
            QVERIFY(holder.ui.title_label->pixmap().cacheKey() != base.title_label->pixmap().cacheKey());
        } else {
            QCOMPARE(holder.ui.welcome_layout_widget->styleSheet(), base.welcome_layout_widget->styleSheet());
            QCOMPARE(holder.ui.start_exploring_button->styleSheet(), base.start_exploring_button->styleSheet());
        }
        // On Qt 6's scale 200 is ExtraLight and 300 is Light, so dark mode uses the thinner text.
        const int weight = dark ? 200 : 300;
        // The order matters, because the loop below picks the expected size by index: 0 to 4 are
        // the _label_2 widgets, 5 to 9 the _label_3 widgets, and the last two stand alone.
        const QList<QPair<QWidget *, QWidget *>> pairs = {
            {holder.ui.explore_label_2, base.explore_label_2}, {holder.ui.analyze_label_2, base.analyze_label_2},
            {holder.ui.prepare_label_2, base.prepare_label_2}, {holder.ui.model_label_2, base.model_label_2},
            {holder.ui.deploy_label_2, base.deploy_label_2},   {holder.ui.explore_label_3, base.explore_label_3},
            {holder.ui.analyze_label_3, base.analyze_label_3}, {holder.ui.prepare_label_3, base.prepare_label_3},
            {holder.ui.model_label_3, base.model_label_3},     {holder.ui.deploy_label_3, base.deploy_label_3},
            {holder.ui.starting_up_label, base.starting_up_label},
            {holder.ui.start_exploring_button, base.start_exploring_button},
        };
        for (int i = 0; i < pairs.size(); ++i) {
            // The _label_3 texts grow by 2 points and the rest by 6: index 7, prepare_label_3,
            // gets 2, while index 10, starting_up_label, gets 6.
            const int increment = (i >= 5 && i < 10) ? 2 : 6;
            QCOMPARE(pairs[i].first->font().pointSize(), pairs[i].second->font().pointSize() + increment);
            QCOMPARE(int(pairs[i].first->font().weight()), weight);
        }
    }

    // The second round proves that a repeated call changes nothing: the stack still holds one
    // page, and the bars and tabs stay visible.
    void leaving_the_welcome_page_twice()
    {
        auto w = mwtest::make_window();
        w->show();
        for (int i = 0; i < 2; ++i) {
            w->turn_welcome_screen_off();
            QCOMPARE(w->central_stacked_widget->currentWidget(), w->central_widget);
            QCOMPARE(w->central_stacked_widget->count(), 1);
            QVERIFY(w->toolbar->isVisible() && w->menubar->isVisible() && w->tab_holder->isVisible());
        }
        // The page has left the stack, but the window's pointer to it is still set.
        QVERIFY(w->welcome_holder_widget && !w->welcome_holder_widget->isVisible());
    }

    // Staged start-up.

    void stages_run_in_order()
    {
        // With local containers on and both dates absent, the version check and the tutorial
        // question are both due, so each stage has something to do.
        velmoracore::core_conf_glbl().cloud__local_container_enabled = true;
        set_stored("node_version", std::nullopt);
        set_stored("tutorial", std::nullopt);
        QTemporaryDir dir;
        const QString data = dir.filePath(QStringLiteral("x.csv"));
        // Opening for writing creates an empty file, so the path on the command line exists when
        // the window gets to it.
        QFile(data).open(QIODevice::WriteOnly);
        LogCapture cap;
        mwtest::RegistryRecorder reg;
        // When each stage acted, taken as it acts, so a slow machine only makes them later.
        qint64 opened_at = -1;
        qint64 tutorial_at = -1;
        // Declared after the two times the handlers write to, so it is destroyed before them.
        QObject ctx;
        runtime_snapshot_glbl().signals->connect_to_on_open_sheet_pane(
            &ctx, [&](const QString &, const QString &, bool) { opened_at = QDateTime::currentMSecsSinceEpoch(); });
        runtime_snapshot_glbl().signals->connect_to_on_open_tutorial(
            &ctx, [&](bool) { tutorial_at = QDateTime::currentMSecsSinceEpoch(); });
        test::ModalBoxDriver boxes({test::ModalAction::press(QMessageBox::Yes)});
        // Spreads the stages out: at nominal speed the file opens 60 ms after the click, the
        // question follows near 260 ms and the version check at 520 ms.
        MainWin::timings().tutorial_question = 200;
        MainWin::timings().version_check = 500;
        auto w = mwtest::make_window();
        // The first entry takes the place of the program name, so only the second is opened. It is
        // set before the click because the later stage acts on it.
        w->command_line_override = QStringList{QStringLiteral("velmora"), data};
        int explore_requests = 0;
        w->pane_hub->creators.explore2 = [&](const Explore2TabArgs &a) -> TabPtr {
            ++explore_requests;
            return make_tab<test::TestOther>(test::KindKnobs{}, TabKind::EXPLORER, a.tab_id, a.tab_name);
        };
        w->show();
        // Read before the click, so that the delays measured from it are never understated. The
        // click does not wait for the button's reveal.
        const qint64 clicked_at = QDateTime::currentMSecsSinceEpoch();
        QTest::mouseClick(w->welcome_holder_widget->ui.start_exploring_button, Qt::LeftButton);
        // At once: the manager made and handed over, the explorer asked for, the page left.
        QVERIFY(w->fleet_control);
        QCOMPARE(w->fleet_control, &CloudAppManagerFactory::get_singleton());
        QCOMPARE(w->pane_hub->fleet_control, w->fleet_control);
        QCOMPARE(explore_requests, 1);
        QCOMPARE(w->central_stacked_widget->currentWidget(), w->central_widget);
        // Opening the file belongs to the blocking stage, so it must not have happened within the
        // click itself.
        QVERIFY(reg.opened.isEmpty());

        QTRY_COMPARE(reg.opened, QStringList{data});
        QTRY_COMPARE(boxes.count(), 1);
        QCOMPARE(boxes.last().title, QStringLiteral("Tutorial"));
        QCOMPARE(reg.tutorials, QList<bool>{false});
        QTRY_COMPARE(cap.count(kChecking, LogLevel::DEBUG), 1);
        QDateTime checked_at;
        // Uses the time stored in the record, because QTRY_COMPARE notices the line only at a
        // later poll and that delay could hide a check that ran too early.
        for (const velmoracore::LogRecord &r : cap.records(LogLevel::DEBUG)) {
            if (r.text.contains(kChecking))
                checked_at = r.time;
        }
        // Blocking stage at 60 ms, the tutorial 200 ms after the opening returned, the
        // version check 500 ms after the non-blocking stage at 20 ms.
        QVERIFY(opened_at - clicked_at >= 60);
        QVERIFY(tutorial_at - opened_at >= 200);
        QVERIFY(checked_at.toMSecsSinceEpoch() - clicked_at >= 520);
        // The lookup fails against the closed port: one error line, no box.
        QTRY_COMPARE(cap.count(kTaskFailed, LogLevel::ERROR), 1);
        // Leaves time for an unwanted second box to appear before the count is taken again.
        QTest::qWait(50);
        QCOMPARE(boxes.count(), 1);
    }

    // The offer waits while a menu is open, so it neither closes the menu nor lands under it.
    void tutorial_waits_for_an_open_menu()
    {
        velmoracore::core_conf_glbl().cloud__local_container_enabled = false;
        set_stored("tutorial", std::nullopt);
        test::ModalBoxDriver boxes({test::ModalAction::press(QMessageBox::No)});
        // The offer falls due about 110 ms after the click, 60 for the blocking stage plus 50,
        // which leaves room for some 27 rechecks in the wait below.
        MainWin::timings().tutorial_question = 50;
        MainWin::timings().tutorial_recheck = 50;
        auto w = mwtest::make_window();
        w->command_line_override = QStringList{QStringLiteral("velmora")};
        w->pane_hub->creators.explore2 = [&](const Explore2TabArgs &a) -> TabPtr {
            return make_tab<test::TestOther>(test::KindKnobs{}, TabKind::EXPLORER, a.tab_id, a.tab_name);
        };
        w->show();
        QMenu menu(w.get());
        menu.addAction(QStringLiteral("Open"));
        menu.popup(QPoint(10, 10));
        // The menu has to be the active popup before the click starts the stages, or the offer
        // might find nothing to wait for.
        QTRY_VERIFY(QApplication::activePopupWidget() == &menu);
        QTest::mouseClick(w->welcome_holder_widget->ui.start_exploring_button, Qt::LeftButton);
        // Long past the offer's time and several rechecks: the menu is still open, no box.
        QTest::qWait(1500);
        QVERIFY(menu.isVisible());
        QCOMPARE(boxes.count(), 0);
        menu.close();
        // Closing the menu is the only change, so the box must come from a recheck and not from a
        // new request.
        QTRY_COMPARE(boxes.count(), 1);
        QCOMPARE(boxes.last().title, QStringLiteral("Tutorial"));
    }

    // The offer waits while the user types, so no key meant for a field answers it; it comes
    // once the user paused for its quiet time, and every key reached the field.
    void tutorial_waits_while_the_user_types()
    {
        set_stored("tutorial", std::nullopt);
        test::ModalBoxDriver boxes({test::ModalAction::press(QMessageBox::No)});
        // Rechecks every 20 ms against a quiet time of 1000 ms, so an offer that ignored the
        // typing would show up between two keys.
        MainWin::timings().tutorial_recheck = 20;
        MainWin::timings().tutorial_quiet = 1000;
        auto w = mwtest::make_window();
        w->command_line_override = QStringList{QStringLiteral("velmora")};
        w->pane_hub->creators.explore2 = [&](const Explore2TabArgs &a) -> TabPtr {
            return make_tab<test::TestOther>(test::KindKnobs{}, TabKind::EXPLORER, a.tab_id, a.tab_name);
        };
        w->show();
        // Without an active window the field would not become the application's focus widget.
        QVERIFY(QTest::qWaitForWindowActive(w.get()));
        QTest::mouseClick(w->welcome_holder_widget->ui.start_exploring_button, Qt::LeftButton);
        auto *field = new QLineEdit(w.get());
        field->show();
        field->setFocus();
        QTRY_VERIFY(QApplication::focusWidget() == field);
        QElapsedTimer since_key;
        since_key.start();
        QString typed;
        // Keys for a while past the offer's time, each soon after the one before.
        for (int i = 0; i < 40; ++i) {
            QTest::qWait(50);
            // Measured after the wait, during which a box can appear, so the gap covers the whole
            // time from the last key to the box.
            const qint64 gap = since_key.elapsed();
            // An offer between two keys came only after a pause of its quiet time.
            QVERIFY2(boxes.count() == 0 || gap >= MainWin::timings().tutorial_quiet,
                     qPrintable(QStringLiteral("the offer came %1 ms after a key").arg(gap)));
            // On a stalled machine a 50 ms wait may last 1200 ms. The offer is then legitimate,
            // and typing stops instead of failing the test.
            if (boxes.count())
                break;
            // Sent to whatever has the focus, like a real key, so a box that stole the focus would
            // leave the field short of a letter in the final comparison. Letters wrap after z: i =
            // 26 types a again.
            QTest::keyClick(QApplication::focusWidget(), char('a' + i % 26));
            typed += QChar(u'a' + i % 26);
            since_key.restart();
        }
        QTRY_COMPARE(boxes.count(), 1);
        QCOMPARE(boxes.last().title, QStringLiteral("Tutorial"));
        QVERIFY2(since_key.elapsed() >= MainWin::timings().tutorial_quiet, "the offer came before the pause");
        QCOMPARE(field->text(), typed);
    }

    void version_check_due_data()
    {
        QTest::addColumn<bool>("stored");
        QTest::addColumn<double>("days");
        QTest::addColumn<bool>("due");
        // Rows are set off from the day limits so that the time spent running cannot tip them
        // over: N + 0.01 is 864 seconds past the limit, N - 0.5 half a day short of it. A date in
        // the future counts as due.
        const double n = AppDef::CHECK_NEW_NODE_VERSION_DAYS;
        QTest::newRow("no date") << false << 0.0 << true;
        QTest::newRow("N - 1 days") << true << n - 1 + 0.5 << false;
        QTest::newRow("N days") << true << n + 0.01 << true;
        QTest::newRow("today") << true << 0.01 << false;
        QTest::newRow("in the future") << true << -2.0 << true;
    }

    void version_check_due()
    {
        QFETCH(bool, stored);
        QFETCH(double, days);
        QFETCH(bool, due);
        const QDateTime before = days_ago(days);
        set_stored("node_version", stored ? std::optional<QDateTime>(before) : std::nullopt);
        LogCapture cap;
        auto w = mwtest::make_window();
        // Called directly, so the local container setting that init() turned off plays no part.
        // The line is logged within the call, which is why the count is read without waiting.
        w->_check_for_newer_node_versions_async();
        QCOMPARE(cap.count(kChecking, LogLevel::DEBUG), due ? 1 : 0);
        const std::optional<QDateTime> after = preferences_store_glbl().last_check_dates__node_version();
        if (due) {
            // The new date is expected before the lookup's outcome is known, so a lookup that
            // fails still counts as a check.
            QVERIFY(after);
            QVERIFY(qAbs(after->secsTo(QDateTime::currentDateTime())) <= 2);
            // The task must end before the window goes.
            QTRY_COMPARE(cap.count(kTaskFailed, LogLevel::ERROR), 1);
        } else {
            QVERIFY(after);
            // Compared in whole seconds, so a fraction lost in storage would not matter.
            QCOMPARE(after->toSecsSinceEpoch(), before.toSecsSinceEpoch());
        }
    }

    void version_check_off_without_local_containers()
    {
        // A missing date would make the check due, so the setting alone has to hold it back.
        set_stored("node_version", std::nullopt);
        LogCapture cap;
        auto w = mwtest::make_window();
        w->_delayed_start_tasks_async_non_blocking();
        // Waits 400 ms, 100 past the moment the check would have run.
        QTest::qWait(MainWin::timings().version_check + 100);
        QCOMPARE(cap.count(kChecking), 0);
        QVERIFY(!preferences_store_glbl().last_check_dates__node_version());
    }

    void version_check_completion_data()
    {
        QTest::addColumn<bool>("success");
        QTest::addColumn<QString>("newer");
        QTest::addColumn<int>("answer");
        // The answer in the first two rows goes unused, since no box may appear there.
        QTest::newRow("failed") << false << QString() << int(QMessageBox::Yes);
        QTest::newRow("nothing newer") << true << QString() << int(QMessageBox::Yes);
        QTest::newRow("newer, yes") << true << QStringLiteral("9.9.9") << int(QMessageBox::Yes);
        QTest::newRow("newer, no") << true << QStringLiteral("9.9.9") << int(QMessageBox::No);
    }

    void version_check_completion()
    {
        QFETCH(bool, success);
        QFETCH(QString, newer);
        QFETCH(int, answer);
        LogCapture cap;
        mwtest::UrlRecorder urls;
        test::ModalBoxDriver boxes({test::ModalAction::press(QMessageBox::StandardButton(answer))});
        auto w = mwtest::make_window();
        // The task is never started: its result is filled in by hand and the handler called
        // directly, so no lookup takes part. Declared after its parent window, it is destroyed
        // first and the window does not try to delete an object on the stack.
        GetAvailableContainerImageVersionsThread task(w.get());
        task.op_result.success = success;
        task.op_result.msgs = QStringList{QStringLiteral("registry down")};
        // Left unset when nothing newer exists, which the handler has to tell apart from a found
        // version.
        if (!newer.isEmpty())
            task.latest_possible_image_v = newer;
        w->check_vmr_available_container_image_thread_finished(&task);
        QCOMPARE(cap.count(kTaskFailed + QStringLiteral("registry down"), LogLevel::ERROR), success ? 0 : 1);
        // Counts error lines of any text, so a failure may log only the expected one and a success
        // none.
        QCOMPARE(cap.records(LogLevel::ERROR).size(), success ? 0 : 1);
        if (!success || newer.isEmpty()) {
            QCOMPARE(boxes.count(), 0);
            QVERIFY(urls.urls.isEmpty());
            return;
        }
        QCOMPARE(boxes.count(), 1);
        QCOMPARE(boxes.last().title, QStringLiteral("New version available"));
        QCOMPARE(boxes.last().text,
                 QStringLiteral("A newer Velmora AI Cloud Worker version 9.9.9 is available and it is not compatible "
                                "with your app version ") +
                     AppDef::APP_VERSION() +
                     QStringLiteral("\n\nWould you like to open the download page to update your app?"));
        QCOMPARE(boxes.last().buttons, QMessageBox::Yes | QMessageBox::No);
        QCOMPARE(boxes.last().default_button, QMessageBox::Yes);
        if (answer == QMessageBox::Yes)
            QCOMPARE(urls.urls, QList<QUrl>{QUrl(QStringLiteral("https://velmora.example.com/get-started/"))});
        else
            QVERIFY(urls.urls.isEmpty());
    }

    void tutorial_question_data()
    {
        QTest::addColumn<bool>("stored");
        QTest::addColumn<double>("days");
        QTest::addColumn<bool>("asked");
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("ticked");
        QTest::addColumn<bool>("opens");
        QTest::addColumn<bool>("stores");
        // Unlike the version check, which is due at N whole days, the question returns only at N +
        // 1. Only "no" with the box ticked stores a date; a tick together with "yes" is not
        // remembered. The answer 0 belongs to a row where no box appears.
        const double n = AppDef::ASK_TO_SHOW_TUTORIALS_IN_DAYS;
        QTest::newRow("yes, ticked") << false << 0.0 << true << int(QMessageBox::Yes) << true << true << false;
        QTest::newRow("yes") << false << 0.0 << true << int(QMessageBox::Yes) << false << true << false;
        QTest::newRow("no, ticked") << false << 0.0 << true << int(QMessageBox::No) << true << false << true;
        QTest::newRow("no") << false << 0.0 << true << int(QMessageBox::No) << false << false << false;
        QTest::newRow("N days") << true << n + 0.01 << false << 0 << false << false << false;
        QTest::newRow("N + 1 days") << true << n + 1.01 << true << int(QMessageBox::No) << false << false << false;
        QTest::newRow("in the future") << true << -3.0 << true << int(QMessageBox::No) << false << false << false;
    }

    void tutorial_question()
    {
        QFETCH(bool, stored);
        QFETCH(double, days);
        QFETCH(bool, asked);
        QFETCH(int, answer);
        QFETCH(bool, ticked);
        QFETCH(bool, opens);
        QFETCH(bool, stores);
        const QDateTime before = days_ago(days);
        set_stored("tutorial", stored ? std::optional<QDateTime>(before) : std::nullopt);
        mwtest::RegistryRecorder reg;
        test::ModalBoxDriver boxes({test::ModalAction::press(QMessageBox::StandardButton(answer), ticked)});
        auto w = mwtest::make_window();
        // Called directly, so neither the stage delays nor the waiting for menus and typing take
        // part.
        w->_ask_to_show_tutorial_startup_blocking();
        QCOMPARE(boxes.count(), asked ? 1 : 0);
        if (asked) {
            QCOMPARE(boxes.last().title, QStringLiteral("Tutorial"));
            QCOMPARE(boxes.last().text,
                     QStringLiteral("Would you like to view a quick tutorial to learn how to use Velmora AI?\n"));
            QVERIFY(boxes.last().has_checkbox);
            QCOMPARE(boxes.last().checkbox_text, QStringLiteral("Do not ask again"));
            QCOMPARE(boxes.last().default_button, QMessageBox::Yes);
        }
        QCOMPARE(reg.tutorials, opens ? QList<bool>{false} : QList<bool>{});
        const std::optional<QDateTime> after = preferences_store_glbl().last_check_dates__tutorial();
        if (stores) {
            // Refusing with a tick stores the current time, so the question stays away for the
            // configured days.
            QVERIFY(after && qAbs(after->secsTo(QDateTime::currentDateTime())) <= 2);
        } else if (stored) {
            QVERIFY(after);
            // Asking alone must not touch the date: in the "N + 1 days" row the question is asked
            // and refused without a tick, and the old date stays.
            QCOMPARE(after->toSecsSinceEpoch(), before.toSecsSinceEpoch());
        } else {
            QVERIFY(!after);
        }
    }

    void tutorial_yes_and_help_open_the_configured_addresses_in_the_browser()
    {
        velmoracore::CoreConf &conf = velmoracore::core_conf_glbl();
        // The two addresses differ, so the comparison below shows which action opened which one
        // and in what order.
        conf.general__docs_url = QStringLiteral("https://docs.corp.example.net/");
        conf.general__tutorial_url = QStringLiteral("https://docs.corp.example.net/first-steps/");
        set_stored("tutorial", std::nullopt);
        mwtest::UrlRecorder urls;
        test::ModalBoxDriver boxes({test::ModalAction::press(QMessageBox::Yes)});
        auto w = mwtest::make_window();
        // Drops whatever was collected while the window was built, so only errors from the two
        // calls count.
        mwtest::quiet_errors().clear();
        w->_ask_to_show_tutorial_startup_blocking();
        w->_on_help();
        // The extra parentheses keep the macro from splitting its argument at the comma inside the
        // braces.
        QCOMPARE(urls.urls, (QList<QUrl>{QUrl(QStringLiteral("https://docs.corp.example.net/first-steps/")),
                                         QUrl(QStringLiteral("https://docs.corp.example.net/"))}));
        // The question and nothing else: no error box.
        QCOMPARE(boxes.count(), 1);
        QVERIFY2(mwtest::quiet_errors().isEmpty(), qPrintable(mwtest::quiet_errors().join(u'\n')));
        // init() does not reset these two, so they are put back here for whatever uses the shared
        // configuration next.
        conf.general__docs_url = conf.general__docs_url.default_value();
        conf.general__tutorial_url = conf.general__tutorial_url.default_value();
    }
};

// The class with Q_OBJECT is defined in this source file, so its moc output is included at the
// end, after the full definition.
QTEST_MAIN(tst_MainWinStartup)
#include "tst_main_win_startup.moc"
