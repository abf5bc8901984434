// The explorer selection dialog: titles by mode, the size rule over the main window, the OK
// and rejection endings (the registry torn down once on each, also when the teardown times
// out), and the picker every feature opens returning a local file picked in the dialog.
#include "app/outline_structures/directory_tree.h"
#include "app/runtime_snapshot/app_state.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/log_manager.h"
#include "core/base/timed_lock.h"
#include "explorer/disk_source/exp2_local_file_conn_mgr.h"
#include "explorer/disk_source/exp2_local_file_conn_widget.h"
#include "explorer/source_browser_hub/exp2_widget.h"
#include "explorer/source_browser_hub/exp2_widget_mgr.h"
#include "explorer/source_browser_window/exp2_dialog.h"
#include "explorer/source_browser_window/exp2_picker.h"
#include "explorer/source_hierarchy_browsing/exp2_tree_nav_widget.h"
#include "explorer/source_hierarchy_browsing/exp2_tree_nav_widget_events.h"
#include "support/main_win_fixture.h"
#include "support/modal_box_driver.h"
#include "worksheet/recipe_editor/steps_dialog.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <thread>

using namespace velmora;
using velmoracore::LogCapture;

namespace {

// Builds a task in which everything but the mode keeps its default.
Explore2TaskPtr task(Explore2Mode mode) { return std::make_shared<const Explore2Task>(mode); }

// Runs fn on the dialog once its modal run has started.
void when_running(Exp2Dialog &d, std::function<void()> fn)
{
    // exec() blocks, so this has to be queued before it; the zero timer fires once the event loop
    // turns. Passing the dialog as context drops the call if the dialog is destroyed first, and fn
    // is captured by copy because the parameter is gone by then.
    QTimer::singleShot(0, &d, [&d, fn] {
        QTRY_VERIFY(d.isVisible());
        fn();
    });
}

} // namespace

// The main window fixture is shared by all tests. It is empty until the end of initTestCase(),
// which QtTest runs before the other slots.
class TstExp2Dialog : public QObject {
    Q_OBJECT
    std::unique_ptr<velmora::test::MainWinFixture> win;

private Q_SLOTS:
    void initTestCase()
    {
        // The flag is read when the manager is constructed, so it has to be cleared before the
        // singleton is created.
        CloudAppManager::start_account_refresh_on_construction = false;
        CloudAppManagerFactory::create_singleton();
        // Without a registered main window the fallback size.
        QVERIFY(!runtime_snapshot_glbl().main_frame);
        // This check must come before the fixture is built, since afterwards a main window would
        // be registered and the fallback size could not be seen.
        Exp2Dialog d(nullptr, task(Explore2Mode::SELECT_PATH));
        QCOMPARE(d.size(), QSize(1100, 600));
        win = std::make_unique<velmora::test::MainWinFixture>();
    }

    void titles_by_mode()
    {
        const QList<std::pair<Explore2Mode, QString>> table = {
            {Explore2Mode::SELECT_PATH, "Data Input Connection"}, {Explore2Mode::SAVE, "Data Output Connection"},
            {Explore2Mode::LOAD, "Data Load Connection"},         {Explore2Mode::SELECT_MODEL, "Select Model"},
            {Explore2Mode::SELECT_MODEL_PATH, "Select Model or Model prefix"}};
        for (const auto &[mode, title] : table) {
            Exp2Dialog d(nullptr, task(mode));
            QCOMPARE(d.windowTitle(), title);
        }
        // The capture starts after the loop, so the count of one covers only the dialog with the
        // odd mode.
        LogCapture logs;
        // The value 42 is none of the modes in the table. The dialog logs an error and keeps an
        // empty title, but still builds its manager and layout.
        Exp2Dialog odd(nullptr, task(Explore2Mode(42)));
        QVERIFY(odd.windowTitle().isEmpty());
        QCOMPARE(logs.count(QStringLiteral("Unknown task "), velmoracore::LogLevel::ERROR), 1);
        QVERIFY(odd.source_browser_hub_mgr); // construction went on
        QCOMPARE(odd.layout(), odd.primary_h_layout);
        QCOMPARE(odd.primary_h_layout->itemAt(0)->widget(), odd.source_browser_hub);
    }

    // Width and height are worked out separately. A side within range becomes the main window's
    // side less 200: a height of 1080 gives 880. Outside the range it takes the fallback of 1100
    // or 600. Widths of 800 and 1800 and heights of 600 and 1400 still count as within it, while
    // 1801 by 1401 and 700 by 500 do not.
    void size_from_main_window()
    {
        const QList<std::pair<QSize, QSize>> table = {
            {{1920, 1080}, {1100, 880}}, {{800, 600}, {600, 400}},  {{1800, 1400}, {1600, 1200}},
            {{1801, 1401}, {1100, 600}}, {{700, 500}, {1100, 600}},
        };
        for (const auto &[main, expected] : table)
            QCOMPARE(Exp2Dialog::size_for_main_window(main), expected);
        // The static rule was tested on plain sizes; this shows that the constructor applies it to
        // the registered main window.
        win->resize(1920, 1080);
        Exp2Dialog d(nullptr, task(Explore2Mode::SAVE));
        QCOMPARE(d.size(), QSize(1100, 880));
    }

    // OK hands back the very result, and the registry is torn down before the dialog closes.
    void ok_returns_the_result_and_tears_down()
    {
        Exp2Dialog d(nullptr, task(Explore2Mode::SELECT_PATH));
        // Makes sure a manager exists beforehand, as otherwise the null found after on_ok() would
        // not prove a teardown.
        QVERIFY(d.source_browser_hub_mgr->get_current_conn_mgr()); // the default page
        auto result = std::make_shared<Explore2Result>(std::make_shared<velmoracore::LocalFileConnConf>(),
                                                       velmoracore::CloudRegions::get_local_region());
        bool torn_down_before_close = false;
        when_running(d, [&] {
            // Extra calls after the first change nothing.
            d.source_browser_hub_mgr->events->on_ok(result);
            // Read straight after on_ok() returns and still inside the modal run, so a null
            // manager here means the teardown did not wait for exec() to end.
            torn_down_before_close = !d.source_browser_hub_mgr->get_current_conn_mgr();
        });
        LogCapture logs;
        QCOMPARE(d.exec(), int(QDialog::Accepted));
        // Compares addresses: the dialog must hand back the same object, not an equal copy.
        QCOMPARE(d.explore2_result.get(), result.get());
        QVERIFY(torn_down_before_close);
        // The start message of the teardown thread is counted to prove that the teardown ran
        // exactly once.
        QCOMPARE(logs.count(QStringLiteral("Starting DeleteConnMgrThread")), 1);
    }

    void every_rejection_tears_down_once_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("page cancel") << "cancel";
        QTest::newRow("escape") << "escape";
        QTest::newRow("close button") << "close";
    }
    void every_rejection_tears_down_once()
    {
        QFETCH(QString, how);
        // The capture is declared outside the inner block so that it outlives the dialog and would
        // also record a teardown started by the destructor.
        LogCapture logs;
        {
            Exp2Dialog d(nullptr, task(Explore2Mode::SELECT_PATH));
            // The three branches enter by different routes, the page's cancel event, a key press
            // and closing the window, and all have to end in the same rejected state.
            when_running(d, [&] {
                if (how == "cancel")
                    d.source_browser_hub_mgr->events->on_cancel();
                else if (how == "escape")
                    QTest::keyClick(&d, Qt::Key_Escape);
                else
                    d.close();
            });
            QCOMPARE(d.exec(), int(QDialog::Rejected));
            QVERIFY(!d.explore2_result);
            QVERIFY(!d.source_browser_hub_mgr->get_current_conn_mgr());
        } // dropping the dialog does not tear down again
        QCOMPARE(logs.count(QStringLiteral("Starting DeleteConnMgrThread")), 1);
    }

    // A teardown that cannot take its lock is logged, and the dialog still closes.
    void teardown_timeout_still_closes()
    {
        Exp2Dialog d(nullptr, task(Explore2Mode::SELECT_PATH));
        // Both flags are shared between the test thread and the holder, hence atomic. One reports
        // that the lock is taken, the other lets it go.
        std::atomic<bool> held{false}, release{false};
        std::thread holder([&] {
            velmoracore::TimedLockGuard guard(d.source_browser_hub_mgr->_conn_mgrs_map_lock);
            held = true;
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        });
        // Without this wait the dialog could reach the lock first, and the teardown would succeed
        // instead of timing out.
        QTRY_VERIFY(held);
        LogCapture logs;
        when_running(d, [&] { d.reject(); });
        const int code = d.exec();
        // The lock is released only after exec() has returned, so the dialog must have closed
        // while it was still held.
        release = true;
        // The exit code is stored and compared only after the join, because a failing QCOMPARE
        // returns from the function and destroying a thread that is still joinable ends the
        // program.
        holder.join();
        QCOMPARE(code, int(QDialog::Rejected));
        QVERIFY(logs.contains(QStringLiteral("Could not close the explorer"), velmoracore::LogLevel::ERROR));
    }

    // The picker the features open is the dialog: a local file picked in it comes back.
    void picker_returns_a_picked_local_file()
    {
        const QString path = QDir(QDir::homePath()).filePath(QStringLiteral("data/picked.csv"));
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("a,b\n1,2\n");
        f.close();

        // Makes the dialog the picker that run_exp2_picker() and the steps dialog reach; the last
        // line of this test clears it again.
        register_exp2_dialog_picker();
        QWidget opener;
        QString dialog_title;
        QWidget *dialog_parent = nullptr;
        // Queued before the blocking picker call. The picker creates the dialog itself, so the
        // callback finds it as the active modal widget and copies the title and parent into locals
        // that can be checked after the run.
        QTimer::singleShot(0, this, [&] {
            Exp2Dialog *d = nullptr;
            QTRY_VERIFY((d = qobject_cast<Exp2Dialog *>(QApplication::activeModalWidget())));
            dialog_title = d->windowTitle();
            dialog_parent = d->parentWidget();
            auto page = std::dynamic_pointer_cast<Exp2LocalFileConnMgr>(d->source_browser_hub_mgr->get_current_conn_mgr());
            QVERIFY(page);
            auto element = std::make_shared<VMRDirectoryTreeElement>(
                QFileInfo(path).fileName(), path, QFileInfo(path).path(), std::nullopt, false, std::nullopt,
                std::vector<VMRDirectoryTreeElement::Ptr>{}, true);
            // Raises the tree's double-click event directly, without mouse input. From there the
            // choice travels through the page and the dialog until run_exp2_picker() returns it.
            page->page_widget()->nav_widget()->tree_nav_widget->events->on_nav_element_double_clicked(element);
        });
        const auto picked = run_exp2_picker(&opener, Explore2Task(Explore2Mode::SELECT_PATH, {.ok_button_text = "Select"}));
        QCOMPARE(dialog_title, QStringLiteral("Data Input Connection"));
        QCOMPARE(dialog_parent, &opener);
        auto result = std::dynamic_pointer_cast<Explore2Result>(picked);
        QVERIFY(result);
        auto conf = std::dynamic_pointer_cast<velmoracore::LocalFileConnConf>(result->conn_conf);
        QVERIFY(conf);
        QCOMPARE(conf->file_path, path);

        // A cancelled run gives nothing.
        QTimer::singleShot(0, this, [&] {
            QDialog *d = nullptr;
            QTRY_VERIFY((d = qobject_cast<Exp2Dialog *>(QApplication::activeModalWidget())));
            d->reject();
        });
        // After a rejection the caller receives a null pointer, so it must test the result before
        // using it.
        QVERIFY(!run_exp2_picker(&opener, Explore2Task(Explore2Mode::SELECT_PATH)));

        // The steps dialog's change of a loading step's source goes through the same dialog.
        velmoracore::StepList steps{velmoracore::Step(
            velmoracore::StepType::LOAD,
            {{velmoracore::StepParam::CONN_CONF, QVariant(velmoracore::LocalFileConnConf(QStringLiteral("/data/old.csv")).to_dict())}})};
        StepsDialog steps_dialog(nullptr, steps);
        // The load step has to be the current row before the button is clicked, since the edit
        // applies to the selected step.
        steps_dialog.ui.stepsListWidget->setCurrentRow(0, QItemSelectionModel::ClearAndSelect);
        QString steps_title;
        QTimer::singleShot(0, this, [&] {
            Exp2Dialog *d = nullptr;
            QTRY_VERIFY((d = qobject_cast<Exp2Dialog *>(QApplication::activeModalWidget())));
            steps_title = d->windowTitle();
            auto page = std::dynamic_pointer_cast<Exp2LocalFileConnMgr>(d->source_browser_hub_mgr->get_current_conn_mgr());
            QVERIFY(page);
            auto element = std::make_shared<VMRDirectoryTreeElement>(
                QFileInfo(path).fileName(), path, QFileInfo(path).path(), std::nullopt, false, std::nullopt,
                std::vector<VMRDirectoryTreeElement::Ptr>{}, true);
            page->page_widget()->nav_widget()->tree_nav_widget->events->on_nav_element_double_clicked(element);
        });
        velmora::test::ModalBoxDriver boxes;
        // The click does not return until the source dialog has closed, so the timer queued above
        // must already be in place to drive it.
        steps_dialog.ui.viewEditStepPushButton->click();
        QCOMPARE(steps_title, QStringLiteral("Data Input Connection"));
        // The step keeps its configuration as a variant built from a dictionary, so it is turned
        // back into a connection object before its path is compared. It must now be the picked
        // file and no longer /data/old.csv.
        const auto now = std::dynamic_pointer_cast<velmoracore::LocalFileConnConf>(velmoracore::ConnConfFactory::create_or_get(
            steps_dialog.updated_step_list[0].step_params.value(velmoracore::StepParam::CONN_CONF)));
        QVERIFY(now);
        QCOMPARE(now->file_path, path);
        QVERIFY(steps_dialog.load_step_changed);
        set_exp2_picker({});
    }
};

// Unlike the records test, this one opens real widgets and therefore needs the main function that
// creates a full application object.
QTEST_MAIN(TstExp2Dialog)
#include "tst_exp2_dialog.moc"
