// The Cloud Workers tab's commands through the real manager, on real Cloud Workers
// (velmora-worker on loopback): the local worker's lifecycle commands, the log of the chosen
// worker and a replication between two workers.
#include "app/job_base/vmr_thread.h"
#include "app/outline_structures/cloud_node_tree.h"
#include "appdefs/app_def.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "cloud/fleet_pane/cloud_tab.h"
#include "app/preferences_store/app_conf.h"
#include "core/base/core_conf.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/cloud/regions.h"
#include "app/common_visuals/vmr_status_bar.h"
#include "app/notifier/notifier.h"
#include "support/main_win_fixture.h"
#include "support/modal_box_driver.h"
#include "support/worker_fixture.h"
#include "support/test_waits.h"

#include <QApplication>
#include <QComboBox>
#include <QScopeGuard>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QStatusBar>
#include <QVBoxLayout>
#include <QPointer>
#include <QMessageBox>
#include <QTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>

using namespace velmora;
using velmora::test::DialogAction;
using velmora::test::ModalAction;
using velmora::test::ModalBoxDriver;
using velmoracore::CloudRegionPtr;

namespace {
// Watches the message boxes of a launch as they show and go. The starting box is left to
// close by itself (answered only if it is still open a minute on, so that the test ends);
// every other box is answered once shown.
class BoxWatch : public QObject {
public:
    BoxWatch()
    {
        qApp->installEventFilter(this);
        m_guard.setSingleShot(true);
        m_guard.setInterval(60000);
        QObject::connect(&m_guard, &QTimer::timeout, this, [this] {
            if (m_starting && m_starting->isVisible()) {
                starting_box_answered_by_test = true;
                m_starting->accept();
            }
        });
    }
    ~BoxWatch() override { qApp->removeEventFilter(this); }

    QStringList shown;
    bool stacked = false;
    bool starting_box_answered_by_test = false;
    std::optional<bool> running_when_starting_box_went;

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *box = qobject_cast<QMessageBox *>(watched);
        if (!box || (event->type() != QEvent::Show && event->type() != QEvent::Hide))
            return false;
        auto &cm = velmoracore::cloud_manager_glbl();
        if (event->type() == QEvent::Hide) {
            m_open.removeAll(box);
            if (box == m_starting && !running_when_starting_box_went)
                running_when_starting_box_went = cm.local_worker_running();
            return false;
        }
        if (m_open.contains(box))
            return false;
        m_open.removeAll(nullptr);
        stacked = stacked || !m_open.isEmpty();
        m_open.append(box);
        shown << box->text();
        if (box->text().startsWith(QStringLiteral("Starting your Cloud Worker"))) {
            m_starting = box;
            m_guard.start();
        } else {
            QPointer<QMessageBox> answer = box;
            QTimer::singleShot(0, box, [answer] {
                if (answer)
                    answer->accept();
            });
        }
        return false;
    }

private:
    QList<QPointer<QMessageBox>> m_open;
    QPointer<QMessageBox> m_starting;
    QTimer m_guard;
};
} // namespace

class TstCloudTabWorker : public QObject {
    Q_OBJECT
    std::unique_ptr<velmora::test::MainWinFixture> win;
    CloudRegionPtr local;

    CloudAppManager &m() { return CloudAppManagerFactory::get_singleton(); }
    velmoracore::CloudManager &cm() { return velmoracore::cloud_manager_glbl(); }
    void wait_refreshes()
    {
        for (const auto &r : m().get_region_list())
            QTRY_VERIFY_WITH_TIMEOUT(!m().is_refreshing(r), velmora_test::wait_ms());
    }
    std::shared_ptr<CloudTab> open_on(const CloudRegionPtr &region)
    {
        auto tab = make_tab<CloudTab>(AppDef::TAB_ID_CLOUD, QStringLiteral("Cloud Workers"), TabState::READY);
        tab->open();
        tab->cloud_region_combo->setCurrentIndex(tab->cloud_region_combo->findData(region->hash_key()));
        wait_refreshes();
        return tab;
    }
    // Makes the worker's row current; false when the tree does not list it.
    bool choose(CloudTab &tab, const QString &instance_id)
    {
        tab.refresh_node_views();
        auto *model = tab.nodes_tree_view->model();
        for (int r = 0; model && r < model->rowCount(); ++r)
            if (model->index(r, VMRCloudNodeTreeModel::COLUMN_INDEX_INSTANCE_ID).data().toString() == instance_id) {
                tab.nodes_tree_view->setCurrentIndex(model->index(r, 0));
                return true;
            }
        return false;
    }
    bool choose_local_worker(CloudTab &tab)
    {
        const auto node = cm().local_node();
        return node && choose(tab, node->instance_id);
    }
    // The task a command started and every task that follows from it have ended.
    bool lifecycle_settled() { return m().lifecycle_tasks_running() == 0 && !m().is_refreshing(local); }

private Q_SLOTS:
    void initTestCase()
    {
        CloudAppManager::start_account_refresh_on_construction = false;
        velmoracore::core_conf_glbl().cloud__local_container_enabled = true;
        win = std::make_unique<velmora::test::MainWinFixture>();
        win->show();
        const QString failed = velmoratest::WorkerFixture::start_as_local_worker();
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
        CloudAppManagerFactory::create_singleton(win.get());
        local = cm().local_region();
        QVERIFY(local);
    }
    void cleanupTestCase()
    {
        cm().stop_local_worker();
    }

    // Opened with no region chosen before, while the local worker runs, the tab shows the
    // local container's workers; a region the user chose before is kept.
    void opens_on_the_running_local_worker()
    {
        preferences_store_glbl().cloud__last_region_key(QString());
        QVERIFY(cm().local_worker_running());
        auto tab = make_tab<CloudTab>(AppDef::TAB_ID_CLOUD, QStringLiteral("Cloud Workers"), TabState::READY);
        tab->open();
        QCOMPARE(tab->selected_region() ? tab->selected_region()->hash_key() : QString(), local->hash_key());
        QVERIFY(tab->cloud_region_combo->currentText() != QStringLiteral("Please select"));
        const QString id = cm().local_node() ? cm().local_node()->instance_id : QString();
        QVERIFY(!id.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(tab->nodes_tree_view->model() && tab->nodes_tree_view->model()->rowCount() > 0 &&
                                     tab->nodes_tree_view->model()
                                             ->index(0, VMRCloudNodeTreeModel::COLUMN_INDEX_INSTANCE_ID)
                                             .data()
                                             .toString() == id,
                                 velmora_test::wait_ms());
        wait_refreshes();
        tab->delete_();
    }

    // "Worker Log" reads the chosen worker's log through the manager and shows it.
    void log_of_the_chosen_worker()
    {
        ModalBoxDriver boxes;
        QStringList titles;
        QString shown_log;
        CloudAppManager::set_log_dialog_factory([&](QWidget *, const QString &log, const QString &title) {
            titles << title;
            shown_log = log;
            struct Closed : CloudAppManager::LogDialogHandle {
                bool exec() override { return false; }
                bool save_clicked() const override { return false; }
            };
            return std::unique_ptr<CloudAppManager::LogDialogHandle>(std::make_unique<Closed>());
        });
        auto tab = open_on(local);
        QVERIFY(choose_local_worker(*tab));
        tab->_find_action(QStringLiteral("node_log"))->popup_action->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(titles, QStringList{QStringLiteral("Cloud Worker Log")}, velmora_test::wait_ms());
        QCOMPARE(boxes.count(), 0);
        CloudAppManager::set_log_dialog_factory(nullptr);
        tab->delete_();
    }

    // The local worker's row shows its disk and process figures beside its percentages, and a
    // stopped worker's row shows none of the figures of its last run.
    void figures_of_the_running_local_worker_and_none_once_stopped()
    {
        using M = VMRCloudNodeTreeModel;
        if (!cm().local_worker_running())
            QVERIFY(cm().start_local_worker().success);
        auto tab = open_on(local);
        const auto cell = [&](int column) {
            tab->refresh_node_views();
            auto *model = tab->nodes_tree_view->model();
            const QString id = cm().local_node() ? cm().local_node()->instance_id : QString();
            for (int r = 0; model && r < model->rowCount(); ++r)
                if (model->index(r, M::COLUMN_INDEX_INSTANCE_ID).data().toString() == id)
                    return model->index(r, column).data().toString();
            return QStringLiteral("(no row)");
        };
        QTRY_VERIFY_WITH_TIMEOUT(!cell(M::COLUMN_INDEX_DISK_FREE_PERCENTAGE).isEmpty() &&
                                     cell(M::COLUMN_INDEX_DISK_FREE_PERCENTAGE) != QStringLiteral("(no row)"),
                                 velmora_test::wait_ms());
        for (const int column : {M::COLUMN_INDEX_DISK_TOTAL, M::COLUMN_INDEX_DISK_FREE, M::COLUMN_INDEX_MAX_WORKERS})
            QVERIFY2(!cell(column).isEmpty(), qPrintable(QString::number(column)));
        QVERIFY(!tab->nodes_tree_view->isColumnHidden(M::COLUMN_INDEX_DISK_TOTAL));
        QVERIFY(cell(M::COLUMN_INDEX_DISK_TOTAL).contains(QLatin1Char('B')));
        QCOMPARE(cell(M::COLUMN_INDEX_MAX_WORKERS).toInt() > 0, true);

        ModalBoxDriver boxes;
        QVERIFY(choose_local_worker(*tab));
        tab->_find_action(QStringLiteral("stop"))->popup_action->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(lifecycle_settled(), velmora_test::wait_ms());
        QVERIFY(!cm().local_worker_running());
        wait_refreshes();
        for (const int column : {M::COLUMN_INDEX_FREE_MEM, M::COLUMN_INDEX_FREE_MEM_PERCENTAGE, M::COLUMN_INDEX_DISK_FREE,
                                 M::COLUMN_INDEX_DISK_FREE_PERCENTAGE, M::COLUMN_INDEX_WORKERS})
            QVERIFY2(cell(column).isEmpty(), qPrintable(QStringLiteral("%1: %2").arg(column).arg(cell(column))));
        QVERIFY(cm().start_local_worker().success);
        tab->delete_();
    }

    // Each lifecycle command of the tab on the local worker, in turn, with the answer given to
    // the manager's question: whether the worker runs afterwards, whether its process is a new
    // one, and the last box the user saw ("" for none).
    void lifecycle_commands_on_the_local_worker()
    {
        struct Case {
            const char *action;
            std::optional<QMessageBox::StandardButton> answer;
            bool running_after;
            bool new_process;
            const char *last_box;
            bool told_ready; // "Your Cloud Worker is ready." on the status line
        };
        const Case cases[] = {
            {"stop", {}, false, false, "", false},
            {"start", {}, true, true, "", true},
            {"reboot", {}, true, true, "", true},
            {"reset", QMessageBox::No, true, false, "Resetting a Cloud Worker will terminate all active processes", false},
            {"reset", QMessageBox::Yes, true, true, "Resetting a Cloud Worker will terminate all active processes", false},
            {"terminate", QMessageBox::No, true, false, "Would you like to continue terminating cloud worker?", false},
            {"terminate", QMessageBox::Yes, false, false, "Would you like to continue terminating cloud worker?", false},
            {"launch", {}, true, true, "Starting your Cloud Worker.", true},
        };
        auto tab = open_on(local);
        QStringList lines;
        const auto conn = connect(win->statusbar, &QStatusBar::messageChanged, this, [&](const QString &m) { lines << m; });
        const auto unwatch = qScopeGuard([conn] { disconnect(conn); });
        const auto told_ready = [&] {
            return std::any_of(lines.begin(), lines.end(),
                               [](const QString &m) { return m.startsWith(QStringLiteral("Your Cloud Worker is ready.")); });
        };
        for (const Case &c : cases) {
            const QString what = QStringLiteral("%1 %2").arg(QLatin1String(c.action)).arg(c.answer ? int(*c.answer) : 0);
            // Each command's notice on a free line (an earlier one stays readable for a while).
            win->statusbar->clear_messages_and_hide();
            lines.clear();
            ModalBoxDriver boxes;
            if (c.answer)
                boxes.push(ModalAction::press(*c.answer));
            const qint64 pid = cm().local_worker_pid();
            QVERIFY2(choose_local_worker(*tab), qPrintable(what));
            tab->_find_action(QString::fromLatin1(c.action))->popup_action->trigger();
            QTRY_VERIFY2_WITH_TIMEOUT(lifecycle_settled(), qPrintable(what), velmora_test::wait_ms());
            QCOMPARE(cm().local_worker_running(), c.running_after);
            if (c.running_after)
                QCOMPARE(cm().local_worker_pid() != pid, c.new_process);
            QTRY_COMPARE_WITH_TIMEOUT(bool(cm().local_node()->ready), c.running_after, velmora_test::wait_ms());
            if (*c.last_box)
                QVERIFY2(boxes.count() > 0 && boxes.last().text.startsWith(QString::fromUtf8(c.last_box)),
                         qPrintable(what + ": " + boxes.last().text));
            else
                QVERIFY2(boxes.count() == 0, qPrintable(what + ": " + boxes.last().text));
            if (c.told_ready)
                QTRY_VERIFY2_WITH_TIMEOUT(told_ready(), qPrintable(what + ": " + lines.join(" / ")), velmora_test::wait_ms());
            else
                QVERIFY2(!told_ready(), qPrintable(what));
            // The tree shows what the manager knows.
            wait_refreshes();
            QVERIFY(choose_local_worker(*tab));
            QCOMPARE(tab->_get_selected_node()->ready, c.running_after);
        }
        tab->delete_();
    }

    // A worker start while keys are typed into a form (a Reboot here): no box comes, every key
    // reaches the form, and the ready notice stays on the status line past the messages after it.
    void keys_typed_while_the_worker_starts_reach_the_form()
    {
        auto tab = open_on(local);
        if (!cm().local_worker_running())
            QVERIFY(cm().start_local_worker().success);
        QVERIFY(choose_local_worker(*tab));
        win->statusbar->clear_messages_and_hide();
        QWidget form;
        auto *rows = new QLineEdit(&form);
        (new QVBoxLayout(&form))->addWidget(rows);
        form.show();
        form.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        QTest::mouseClick(rows, Qt::LeftButton);
        QTRY_COMPARE(QApplication::focusWidget(), rows);
        BoxWatch watch;
        QString typed;
        const auto type = [&](QChar c) {
            QTest::keyClick(QApplication::focusWidget(), c.toLatin1());
            typed += c;
        };
        const QString ready = QStringLiteral("Your Cloud Worker is ready.");
        tab->_find_action(QStringLiteral("reboot"))->popup_action->trigger();
        int i = 0;
        while (!win->statusbar->currentMessage().startsWith(ready) && !velmora_test::near_limit()) {
            type(QChar(u'a' + (i++ % 26)));
            QTest::qWait(20);
        }
        for (const QChar c : QStringLiteral(" 100"))
            type(c);
        QVERIFY2(win->statusbar->currentMessage().startsWith(ready), qPrintable(win->statusbar->currentMessage()));
        QVERIFY2(watch.shown.isEmpty(), qPrintable(watch.shown.join(" / ")));
        QCOMPARE(QApplication::focusWidget(), rows);
        QCOMPARE(rows->text(), typed);
        // A message after it (the worker's files being listed) shows beside it.
        notifier_glbl().show_status_bar(QStringLiteral("Reading files list from Cloud Worker"));
        QVERIFY(win->statusbar->currentMessage().startsWith(ready));
        QTRY_VERIFY_WITH_TIMEOUT(lifecycle_settled(), velmora_test::wait_ms());
        wait_refreshes();
        tab->delete_();
    }

    // The local worker is stopped while its start is followed (here: just before the wait
    // begins, so the order is certain): the wait ends at once instead of running out its
    // fifteen minutes, which kept a task alive past the window that owns it, and the user gets
    // a note, not an error box.
    void local_worker_stopped_while_its_start_is_followed()
    {
        ModalBoxDriver boxes;
        auto tab = open_on(local);
        QVERIFY(choose_local_worker(*tab));
        tab->_find_action(QStringLiteral("stop"))->popup_action->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(lifecycle_settled(), velmora_test::wait_ms());
        QVERIFY(!cm().local_worker_running());
        QStringList started;
        m().task_started_observer = [&](VMRThread *t) {
            started << t->class_name();
            if (t->class_name() == QLatin1String("WaitNodeUntilReadyThread"))
                cm().stop_local_worker();
        };
        QVERIFY(choose_local_worker(*tab));
        tab->_find_action(QStringLiteral("start"))->popup_action->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(started.contains(QStringLiteral("WaitNodeUntilReadyThread")), velmora_test::wait_ms());
        QTRY_VERIFY_WITH_TIMEOUT(m().lifecycle_tasks_running() == 0, velmora_test::wait_ms());
        m().task_started_observer = nullptr;
        QVERIFY(!cm().local_worker_running());
        for (const auto &b : boxes.records())
            QVERIFY2(false, qPrintable(b.text));
        // Started again, the worker is ready as usual, told on the status line.
        win->statusbar->clear_messages_and_hide();
        QVERIFY(choose_local_worker(*tab));
        tab->_find_action(QStringLiteral("start"))->popup_action->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(lifecycle_settled(), velmora_test::wait_ms());
        QVERIFY(cm().local_worker_running());
        QTRY_VERIFY_WITH_TIMEOUT(win->statusbar->currentMessage().startsWith(QStringLiteral("Your Cloud Worker is ready.")), velmora_test::wait_ms());
        QCOMPARE(boxes.count(), 0);
        tab->delete_();
    }

    // Start New on the local region shows "Starting your Cloud Worker" while the worker starts,
    // and no longer: the box closes by itself once the worker runs, nobody answering it. The
    // worker's being ready is then told on the status line, with the worker ready, and no box.
    void launch_boxes_follow_the_worker()
    {
        cm().stop_local_worker();
        auto tab = open_on(local);
        BoxWatch watch;
        win->statusbar->clear_messages_and_hide();
        std::optional<bool> ready_when_told;
        const auto conn = connect(win->statusbar, &QStatusBar::messageChanged, this, [&](const QString &m) {
            if (m.startsWith(QStringLiteral("Your Cloud Worker is ready.")) && !ready_when_told)
                ready_when_told = cm().local_node()->ready && cm().local_worker_running();
        });
        const auto unwatch = qScopeGuard([conn] { disconnect(conn); });
        tab->_find_action(QStringLiteral("launch"))->popup_action->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(lifecycle_settled() && ready_when_told, velmora_test::wait_ms());
        QTRY_VERIFY_WITH_TIMEOUT(QApplication::activeModalWidget() == nullptr, velmora_test::wait_ms());
        QVERIFY(!watch.starting_box_answered_by_test);
        QCOMPARE(watch.running_when_starting_box_went, std::optional<bool>(true));
        QCOMPARE(ready_when_told, std::optional<bool>(true));
        QVERIFY(!watch.stacked);
        QCOMPARE(watch.shown.size(), 1);
        QVERIFY2(watch.shown[0].startsWith(QStringLiteral("Starting your Cloud Worker.")), qPrintable(watch.shown[0]));
        QVERIFY(cm().local_worker_running());
        tab->delete_();
    }

    // Replicate copies every file of the chosen running worker to the target the user picks,
    // through both workers' own connections.
    void replication_between_two_workers()
    {
        QTemporaryDir source_home, target_home;
        velmoratest::WorkerFixture source({.home = source_home.path()});
        velmoratest::WorkerFixture target({.home = target_home.path()});
        QVERIFY2(source.start(), qPrintable(source.error()));
        QVERIFY2(target.start(), qPrintable(target.error()));
        auto aws = std::make_shared<velmoracore::AWSRegion>(QStringLiteral("eu-west-1"));
        aws->account = QStringLiteral("123456789012");
        aws->long_name = QStringLiteral("AWS eu-west-1");
        const auto src = source.node();
        const auto tgt = target.node();
        src->instance_id = QStringLiteral("i-src");
        src->name = QStringLiteral("source");
        tgt->instance_id = QStringLiteral("i-tgt");
        tgt->name = QStringLiteral("target");
        for (const auto &n : {src, tgt})
            n->region = aws;
        cm().store_node_list(aws, {src, tgt});
        const auto regions = m().get_region_list();
        m().set_region_list({aws, local});
        QDir(source.home()).mkpath(QStringLiteral("notes"));
        QFile file(QDir(source.home()).filePath(QStringLiteral("notes/plan.txt")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("first line\nsecond line\n");
        file.close();

        ModalBoxDriver boxes;
        auto tab = open_on(aws);
        QVERIFY(choose(*tab, QStringLiteral("i-src")));
        boxes.push_dialog(DialogAction::item(QStringLiteral("target (i-tgt)")));
        tab->_find_action(QStringLiteral("replicate"))->popup_action->trigger();
        QCOMPARE(boxes.dialog_records().size(), 1);
        QCOMPARE(boxes.dialog_records().last().items, QStringList{QStringLiteral("target (i-tgt)")});
        QTRY_VERIFY_WITH_TIMEOUT(m().lifecycle_tasks_running() == 0, velmora_test::wait_ms());
        QFile copied(QDir(target.home()).filePath(QStringLiteral("notes/plan.txt")));
        QVERIFY(copied.open(QIODevice::ReadOnly));
        QCOMPARE(copied.readAll(), QByteArray("first line\nsecond line\n"));
        for (const auto &b : boxes.records())
            QVERIFY2(!b.text.contains(QStringLiteral("Could not")), qPrintable(b.text));
        tab->delete_();
        m().set_region_list(regions);
    }
};

QTEST_MAIN(TstCloudTabWorker)
#include "tst_cloud_tab_worker.moc"
