// A worksheet's Cloud Worker configuration and reconfiguration, and the steps dialog's
// handlers, on real tabs through the real tab manager; the upload against the real local
// Cloud Worker. The dialogs are answered through the tab's seams.
#include "sheet_pane_fixture.h"

#include "core/base/core_conf.h"
#include "core/cloud/cloud_conf_manager.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/cloud/api/webs_client.h"
#include "core/cloud/cloud_node.h"
#include "core/cloud/regions.h"
#include "core/data/conn_conf.h"
#include "support/worker_fixture.h"
#include "worksheet/recipe_editor/steps_dialog.h"
#include "modeling/modeling_prompts/cloud_worker_config_dialog.h"
#include "worksheet/sheet_pane_jobs/reconfigure_worksheet_thread.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QPushButton>
#include "forms/machine_profile_form/machine_profile_form.h"
#include "app/common_visuals/sampling_settings_widget.h"
#include "support/test_waits.h"
#include <QDir>

using namespace velmora;
using namespace velmora::test;
using velmoracore::Step;
using velmoracore::StepList;
using velmoracore::StepParam;
using velmoracore::StepType;

namespace {

} // namespace

// Drives worksheet tabs through worker configuration, upload, step editing and the lookup of
// worker figures. Dialogs are not operated by hand: a test puts a lambda into the tab's runner,
// which receives the dialog, changes it and presses a button or returns an answer. A
// reconfiguration runs as a task object under the main window and may end with a new tab taking
// the old one's place, so tests compare task lists before and after, and look tabs up again by id.
// The worker is shared by all tests, so a test that needs a dead one starts its own.
class TstSheetPaneConfig : public QObject {
    Q_OBJECT
    SheetFixture fx;
    velmoratest::WorkerFixture worker;

    // Waits for any step run that follows the opening, so tests begin with an idle tab. A null tab
    // is passed on, and callers verify it.
    std::shared_ptr<WSTab> open(const QString &name = QStringLiteral("sales.csv"))
    {
        auto tab = fx.open_ready(fx.csv(name));
        if (tab)
            QTest::qWaitFor([&]() { return tab->ready() && !tab->_step_run_running; }, velmora_test::wait_ms());
        return tab;
    }
    // Returns at once when the tab is already idle and gives false on a timeout. Call it after the
    // command, since before it there is nothing to wait for.
    static bool settle(const std::shared_ptr<WSTab> &tab)
    {
        return QTest::qWaitFor([&]() { return tab->ready() && !tab->_step_run_running; }, velmora_test::wait_ms());
    }
    // Reconfiguration tasks that have not ended yet (a task whose tab closed first stays as an
    // ended object of the window, so only running ones count).
    int reconfigure_tasks() const
    {
        int n = 0;
        for (auto *t : fx.win->findChildren<ReconfigureWorksheetThread *>())
            n += t->run_returned() ? 0 : 1;
        return n;
    }
    // Counts ended tasks too, so it is only useful as a difference: the count after an action
    // minus the count before it.
    int reconfigure_tasks_made() const { return int(fx.win->findChildren<ReconfigureWorksheetThread *>().size()); }
    // Waits until every reconfiguration task has ended and its completion had its turn.
    bool tasks_done() const
    {
        const bool ended = QTest::qWaitFor([&]() { return reconfigure_tasks() == 0; }, velmora_test::wait_ms());
        // Runs the event loop a little longer, because a task's run can have returned while its
        // completion is still queued.
        QTest::qWait(50);
        return ended;
    }

private Q_SLOTS:
    void initTestCase()
    {
        fx.start();
        velmoracore::core_conf_glbl().cloud__local_container_enabled = true;
        QVERIFY2(worker.start(), qPrintable(worker.error()));
    }
    void init() { fx.fresh(); }
    void cleanup() { fx.finish(); }

    void worker_button_task_data();
    void worker_button_task();
    void ok_change_detection_data();
    void ok_change_detection();
    void reload_refused_while_busy();
    void upload_to_worker_replaces_tab();
    void failed_reconfiguration_releases_hold();
    void steps_dialog_removal_replays();
    void steps_dialog_new_source_only_reconfigures();
    void data_prep_steps_appended();
    void step_list_queries();
    void credentials_only_in_the_copy();
    void worker_details_show_the_refreshed_figures();
};

// The expected task and the kind of original are passed as plain integers, so the table needs no
// metatype for the enum.
void TstSheetPaneConfig::worker_button_task_data()
{
    QTest::addColumn<bool>("with_worker");
    QTest::addColumn<int>("original"); // 0 none recorded, 1 local file, 2 S3
    QTest::addColumn<int>("task");
    QTest::newRow("no worker, local load step") << false << 1 << int(CloudWorkerConfigTask::UPLOAD_TO_CLOUD);
    QTest::newRow("no worker, nothing recorded") << false << 0 << int(CloudWorkerConfigTask::UPLOAD_TO_CLOUD);
    QTest::newRow("no worker, loadable original") << false << 2
                                                  << int(CloudWorkerConfigTask::LOAD_FROM_ORIGINAL_SOURCE);
    QTest::newRow("worker") << true << 2 << int(CloudWorkerConfigTask::DEFAULT);
}

// Shapes the tab to match the row, clicks the worker button and records which task the dialog was
// opened with. The dialog is only inspected, never confirmed.
void TstSheetPaneConfig::worker_button_task()
{
    QFETCH(bool, with_worker);
    QFETCH(int, original);
    QFETCH(int, task);
    ModalBoxDriver boxes;
    auto tab = open();
    QVERIFY(tab);
    // A reference to the tab's own list, so the edits below change what the click handler sees.
    auto &steps = tab->wsm()->ws.step_list;
    if (original == 0)
        steps.first().step_params.remove(StepParam::CONN_CONF);
    else if (original == 2)
        steps.first().step_params.insert(StepParam::CONN_CONF,
                                         velmoracore::S3ConnConf(QStringLiteral("bucket/x.csv")).to_dict());
    // Only the tab's node is set and no connection is made, which is why the worker row also
    // expects no worker id.
    if (with_worker)
        tab->node = worker.node();
    QList<int> tasks;
    // Starts at -2 so that the later check for an empty value proves the runner wrote to it; had
    // it not run, -2 would still be there and the check would fail.
    std::optional<int> worker_id = -2;
    tab->cloud_worker_config_dialog_runner = [&](CloudWorkerConfigDialog &d) {
        tasks << int(d.task);
        worker_id = d.worker_id;
        // The tab's pointer names this dialog while it is open and must be null again after the
        // click. A failed comparison here leaves only the lambda, though Qt Test still records the
        // failure.
        QCOMPARE(tab->cloud_worker_config_prep_prompts.data(), &d);
    };
    tab->_on_cloud_worker_config_clicked();
    // Comparing the whole list also shows that the dialog was opened exactly once.
    QCOMPARE(tasks, QList<int>{task});
    QVERIFY(!worker_id); // no web-socket client: no worker id
    QVERIFY(!tab->cloud_worker_config_prep_prompts);
    QCOMPARE(boxes.count(), 0);
}

void TstSheetPaneConfig::ok_change_detection_data()
{
    // Holds space-separated words that are matched with contains, so one row can combine changes:
    // "node upload" picks a worker and also switches the task to upload.
    QTest::addColumn<QString>("change"); // what the user changed in the dialog
    QTest::addColumn<bool>("reconfigures");
    QTest::addColumn<bool>("upload");
    QTest::newRow("nothing") << "" << false << false;
    QTest::newRow("node picked") << "node" << true << false;
    QTest::newRow("node picked for upload") << "node upload" << true << true;
    QTest::newRow("sampling") << "sampling" << true << false;
    QTest::newRow("source") << "source" << true << false;
    QTest::newRow("replica") << "replicate" << true << false;
    // Sampling and source are both edited here, yet pressing reload must start no reconfiguration.
    QTest::newRow("reload with changes") << "reload sampling source" << false << false;
}

// Applies the row's changes inside the configuration dialog, presses the matching button and
// checks whether a reconfiguration task appeared and whether it wants an upload.
void TstSheetPaneConfig::ok_change_detection()
{
    QFETCH(QString, change);
    QFETCH(bool, reconfigures);
    QFETCH(bool, upload);
    ModalBoxDriver boxes;
    auto tab = open();
    QVERIFY(tab);
    // Taken as dictionaries before the dialog opens, so that a later write into the shared
    // connection objects shows up as a difference.
    const auto conn_before = tab->conn_conf->to_dict();
    const auto load_before = tab->wsm()->ws.load_step_conn_conf()->to_dict();
    bool upload_task = false;
    // The real worker is the one ready worker the selector lists.
    const velmoracore::CloudRegionPtr region = velmoracore::CloudRegions::get_local_container_region();
    worker.node()->region = region;
    CloudAppManagerFactory::get_singleton().set_region_list({region});
    // Filled before the dialog opens, so that the selector has the worker to offer.
    velmoracore::cloud_manager_glbl().store_node_list(region, {worker.node()});
    tab->cloud_worker_config_dialog_runner = [&](CloudWorkerConfigDialog &d) {
        QComboBox *combo = d.ui->cloud_nodes_combo;
        if (change.contains(QStringLiteral("node"))) {
            // The real local worker's entry.
            for (int i = 0; i < combo->count(); ++i)
                if (combo->itemData(i).value<velmoracore::CloudNodePtr>() == worker.node())
                    combo->setCurrentIndex(i);
            // If the worker was missing from the selector, the runner ends here and no button is
            // pressed.
            QCOMPARE(d.get_selected_node(), worker.node());
        }
        if (change.contains(QStringLiteral("upload")))
            d.task = CloudWorkerConfigTask::UPLOAD_TO_CLOUD;
        if (change.contains(QStringLiteral("sampling"))) {
            // The widget may hold no settings yet. It is given a default set first, because the
            // next line writes through the returned pointer.
            if (!d.sampling_settings_widget->get_selected_sampling_settings())
                d.sampling_settings_widget->initialize(std::make_shared<velmoracore::SamplingSettings>());
            d.sampling_settings_widget->get_selected_sampling_settings()->sample_size_app = 2;
        }
        if (change.contains(QStringLiteral("source")))
            d.conn_conf = std::make_shared<velmoracore::LocalFileConnConf>(fx.csv(QStringLiteral("other.csv")));
        // Read before the button press: ended tasks stay children of the window, so only those
        // absent from this list belong to the press.
        const auto before = fx.win->findChildren<ReconfigureWorksheetThread *>();
        if (change.contains(QStringLiteral("reload")))
            d.ui->reload_button->click();
        else if (change.contains(QStringLiteral("replicate")))
            d.ui->replicate_button->click();
        else
            d.ui->buttonBox->button(QDialogButtonBox::Ok)->click();
        QCOMPARE(reconfigure_tasks_made() - int(before.size()), reconfigures ? 1 : 0);
        for (auto *t : fx.win->findChildren<ReconfigureWorksheetThread *>())
            if (!before.contains(t))
                upload_task = upload_task || t->requires_cloud_upload;
    };
    tab->start_cloud_worker_config_task(CloudWorkerConfigTask::DEFAULT);
    QCOMPARE(upload_task, upload);
    // The task must have ended before the connections are compared, or a late write into them
    // would go unnoticed.
    QVERIFY(tasks_done());
    // The worksheet's own connections were not written into.
    QCOMPARE(tab->conn_conf->to_dict(), conn_before);
    QCOMPARE(tab->wsm()->ws.load_step_conn_conf()->to_dict(), load_before);
    QVERIFY(fx.errors.isEmpty());
}

// Covers two refusals: a busy tab with a worker shows one box and keeps its state, and a tab
// without a worker stays ready.
void TstSheetPaneConfig::reload_refused_while_busy()
{
    ModalBoxDriver boxes;
    auto tab = open();
    QVERIFY(tab);
    // Set on the model, not on the tab, so that the first call gets past the no-worker case and
    // reaches the busy check.
    tab->wsm()->node = worker.node();
    tab->set_ready(false);
    tab->_on_cloud_reload();
    QCOMPARE(boxes.count(), 1);
    QCOMPARE(boxes.last().title, QStringLiteral("Busy"));
    QCOMPARE(tab->state(), TabState::PROCESSING);
    tab->wsm()->node = nullptr;
    tab->set_ready(true);
    // Without a Cloud Worker there is nothing to reload.
    tab->_on_cloud_reload();
    QVERIFY(tab->ready());
}

// Follows an upload from start to end: the old tab is held, a box reports the new location, and a
// second tab loads the uploaded file with the old steps and takes over.
void TstSheetPaneConfig::upload_to_worker_replaces_tab()
{
    ModalBoxDriver boxes;
    auto tab = open(QStringLiteral("up.csv"));
    QVERIFY(tab);
    tab->_run_step(sort_step(QStringLiteral("units"), false));
    QVERIFY(settle(tab));
    // The test's own pointer keeps the old tab object alive, so only a lookup by id tells whether
    // the manager has let go of it.
    const int old_id = tab->tab_id;
    const auto conn_before = tab->conn_conf->to_dict();
    velmoracore::SamplingSettings settings;
    settings.sample_size_app = 2;
    tab->_reconfigure_worksheet(worker.node(), settings, nullptr, true, false);
    // The old tab takes no command while it is being replaced.
    QVERIFY(!tab->_ws_ready_check());
    // Searches all recorded boxes by title, since the refused command just above can leave a box
    // of its own and the last one need not be the upload's.
    auto upload_box = [&]() {
        for (const auto &r : boxes.records())
            if (r.title == QStringLiteral("Upload completed"))
                return std::optional<ModalBoxRecord>(r);
        return std::optional<ModalBoxRecord>();
    };
    QTRY_VERIFY2_WITH_TIMEOUT(upload_box(), qPrintable(boxes.last().title + ": " + boxes.last().text), velmora_test::wait_ms());
    QVERIFY2(upload_box()->text.endsWith(QStringLiteral("New file location on Cloud Worker: uploads/up.csv")),
             qPrintable(upload_box()->text));
    QCOMPARE(tab->conn_conf->to_dict(), conn_before);
    // The new tab loads the uploaded file on the worker with the old steps, then takes the old one's place.
    QTRY_VERIFY_WITH_TIMEOUT(!fx.tm->get_tab(old_id) || fx.tm->get_tab(old_id)->kind() == TabKind::DELETED, velmora_test::wait_ms());
    auto replacing = fx.last_ws_tab();
    QVERIFY(replacing && replacing.get() != tab.get());
    QTRY_VERIFY_WITH_TIMEOUT(replacing->ready() && !replacing->_step_run_running, velmora_test::wait_ms());
    QCOMPARE(replacing->node, worker.node());
    QCOMPARE(step_names(*replacing), (QStringList{"load", "units"}));
    auto *nf = dynamic_cast<velmoracore::NodeFileConnConf *>(replacing->conn_conf.get());
    // The cast yields null for any other connection type, so this proves that the new tab reads
    // from the worker before the path is compared.
    QVERIFY(nf);
    QCOMPARE(nf->file_path, QStringLiteral("uploads/up.csv"));
    // The sampling travels with the settings (the uploaded file's connection is a new one).
    QCOMPARE(replacing->sampling_settings().value_or(velmoracore::SamplingSettings()).sample_size_app,
             std::optional<std::int64_t>(2));
}

// Reconfigures towards a worker that has gone away. The tab must refuse commands during the
// attempt, accept them again afterwards, and remain the current worksheet.
void TstSheetPaneConfig::failed_reconfiguration_releases_hold()
{
    ModalBoxDriver boxes;
    auto tab = open(QStringLiteral("hold.csv"));
    QVERIFY(tab);
    // A separate worker is stopped here, because the shared one must keep running for the other
    // tests.
    velmoratest::WorkerFixture down(velmoratest::WorkerFixtureOptions{.home = velmoratest::WorkerFixture::home_with_files_of(worker.home())});
    QVERIFY2(down.start(), qPrintable(down.error()));
    // Taken while the worker still runs, so that the node describes a real endpoint which then
    // stops answering.
    const auto gone = down.node();
    down.stop_unreachable();
    tab->_reconfigure_worksheet(gone, tab->sampling_settings(), nullptr, true, false);
    QVERIFY(!tab->_ws_ready_check());
    QVERIFY(tasks_done());
    QTRY_VERIFY(tab->_ws_ready_check());
    QVERIFY(boxes.count() >= 2); // the refusal and the task's failure, in either order under load
    QStringList texts;
    // The order of the boxes is not fixed, so the texts are joined and searched as a whole.
    for (const auto &r : boxes.records())
        texts << r.text;
    QVERIFY2(texts.join(QLatin1Char('\n')).contains(QStringLiteral("Could not reconfigure worker")),
             qPrintable(texts.join(QStringLiteral(" | "))));
    // No replacing tab was left behind by the failed attempt.
    QCOMPARE(fx.last_ws_tab(), tab);
}

// Removes a step in the steps dialog and expects a replay with the shorter list; a second
// confirmation without changes must do nothing.
void TstSheetPaneConfig::steps_dialog_removal_replays()
{
    ModalBoxDriver boxes;
    auto tab = open();
    QVERIFY(tab);
    tab->_run_step_list({sort_step(QStringLiteral("units")), sort_step(QStringLiteral("price"))});
    QVERIFY(settle(tab));
    // Put there only so that the test can see the replay empty the undo list.
    tab->undo_step_list = {sort_step(QStringLiteral("region"))};
    QCOMPARE(step_names(*tab), (QStringList{"load", "units", "price"}));
    tab->steps_dialog_runner = [&](StepsDialog &d) {
        // Index 0 is the load step, so this drops the units sort and leaves load and price.
        d.updated_step_list.removeAt(1);
        d.change_made = true;
        d.accept();
        d._on_ok(&d);
        return true;
    };
    tab->on_steps();
    QVERIFY(settle(tab));
    QCOMPARE(step_names(*tab), (QStringList{"load", "price"}));
    QVERIFY(tab->undo_step_list.isEmpty());
    QCOMPARE(tab->wsm()->ws.activity_log.entries().at(tab->wsm()->ws.activity_log.entries().size() - 1).text.isEmpty(),
             false);
    // The whole log is searched, since entries written by the replay can follow this one.
    bool logged = false;
    for (const auto &e : tab->wsm()->ws.activity_log.entries())
        logged = logged || e.text == QStringLiteral("Steps changed, applying new steps again");
    QVERIFY(logged);
    // Confirmed without a change: nothing runs, nothing is logged.
    const int entries = int(tab->wsm()->ws.activity_log.entries().size());
    // change_made is left unset this time, and that alone separates this confirmation from the
    // first.
    tab->steps_dialog_runner = [&](StepsDialog &d) {
        d._on_ok(&d);
        return true;
    };
    tab->on_steps();
    QVERIFY(tab->ready());
    QCOMPARE(int(tab->wsm()->ws.activity_log.entries().size()), entries);
}

// Drops a step and changes the load step's file in one edit. The changed source leads to a new
// tab, and the old tab must not replay the edited list in the meantime.
void TstSheetPaneConfig::steps_dialog_new_source_only_reconfigures()
{
    ModalBoxDriver boxes;
    auto tab = open(QStringLiteral("first.csv"));
    QVERIFY(tab);
    tab->_run_step_list({sort_step(QStringLiteral("units")), sort_step(QStringLiteral("price"))});
    QVERIFY(settle(tab));
    const int old_id = tab->tab_id;
    const QString other = fx.csv(QStringLiteral("second.csv"));
    tab->steps_dialog_runner = [&](StepsDialog &d) {
        d.updated_step_list.removeAt(1);
        d.updated_step_list.first().step_params.insert(StepParam::CONN_CONF,
                                                       velmoracore::LocalFileConnConf(other).to_dict());
        // Set together with change_made: this flag separates a new source from a plain step edit,
        // which would be replayed in the same tab.
        d.load_step_changed = true;
        d.change_made = true;
        d._on_ok(&d);
        return true;
    };
    tab->on_steps();
    // No run in this tab: its steps stay, and a replacing tab opens with the steps after the load.
    QCOMPARE(step_names(*tab), (QStringList{"load", "units", "price"}));
    QVERIFY(tab->ready() && !tab->_step_run_running);
    QTRY_VERIFY_WITH_TIMEOUT(!fx.tm->get_tab(old_id) || fx.tm->get_tab(old_id)->kind() == TabKind::DELETED, velmora_test::wait_ms());
    auto replacing = fx.last_ws_tab();
    QVERIFY(replacing && replacing.get() != tab.get());
    QTRY_VERIFY_WITH_TIMEOUT(replacing->ready() && !replacing->_step_run_running, velmora_test::wait_ms());
    // The new tab has the edited list, without the units sort, and not the three steps the old tab
    // still holds.
    QCOMPARE(step_names(*replacing), (QStringList{"load", "price"}));
    auto *lf = dynamic_cast<velmoracore::LocalFileConnConf *>(replacing->wsm()->ws.load_step_conn_conf().get());
    QVERIFY(lf);
    QCOMPARE(lf->file_path, other);
}

// Steps taken from the dialog are added after the existing ones when it is accepted, and ignored
// when it is declined.
void TstSheetPaneConfig::data_prep_steps_appended()
{
    ModalBoxDriver boxes;
    auto tab = open();
    QVERIFY(tab);
    tab->_run_step(sort_step(QStringLiteral("units")));
    QVERIFY(settle(tab));
    struct Case {
        bool accept;
        QStringList steps;
    };
    // The declined case has to come first: both run on the same tab, and after the accepted one
    // the list would already contain price.
    for (const Case &c : {Case{false, {"load", "units"}}, Case{true, {"load", "units", "price"}}}) {
        tab->steps_dialog_runner = [&](StepsDialog &d) {
            d.updated_step_list = {sort_step(QStringLiteral("price"))};
            d.change_made = true;
            // The dialog is edited the same way in both cases, so the returned value alone decides
            // whether the steps are appended.
            return c.accept;
        };
        tab->_handle_dp_file(QString());
        QVERIFY(settle(tab));
        QCOMPARE(step_names(*tab), c.steps);
    }
}

// Puts hand-made step lists into the tab and asks its lookup methods about them; nothing is run.
void TstSheetPaneConfig::step_list_queries()
{
    auto tab = open();
    QVERIFY(tab);
    auto &steps = tab->wsm()->ws.step_list;
    // A copy, because the loop below replaces the list that this step comes from.
    const Step load = steps.first();
    auto ts = [](const QString &col, const std::optional<QString> &freq) {
        Step s(StepType::TIME_SAMPLE, {{StepParam::TIME_SAMPLE_DATE_COL, col}});
        // Without a frequency the parameter is left out altogether, which gives the lookup a
        // time-sample step that it has to skip.
        if (freq)
            s.step_params.insert(StepParam::TIME_SAMPLE_FREQUENCY, *freq);
        return s;
    };
    struct Case {
        StepList steps;
        int existing; // -1: none
        std::optional<QString> freq_of_d;
    };
    // Existing steps are those after a leading load: load, a, b gives 2, while load alone, or a
    // list without a load, gives none. For column d the step without a frequency is passed over
    // and the first one found, f1, wins over f2; a step on column e does not count.
    const QList<Case> cases{
        {{load, sort_step("a"), sort_step("b")}, 2, std::nullopt},
        {{load}, -1, std::nullopt},
        {{sort_step("a"), sort_step("b")}, -1, std::nullopt},
        {{load, ts("d", std::nullopt), ts("d", QStringLiteral("f1")), ts("d", QStringLiteral("f2"))}, 3,
         QStringLiteral("f1")},
        {{load, ts("e", QStringLiteral("f1"))}, 1, std::nullopt},
    };
    for (const Case &c : cases) {
        steps = c.steps;
        const auto existing = tab->_get_existing_steps();
        QCOMPARE(existing ? int(existing->size()) : -1, c.existing);
        QCOMPARE(tab->_get_time_frequency_from_steps(QStringLiteral("d")), c.freq_of_d);
    }
    QVERIFY(!tab->_has_predict_api_step({}));
    QVERIFY(tab->_has_predict_api_step({sort_step("a"), Step(StepType::PREDICT_API, {})}));
    // Leaves the tab with its load step only, instead of the last hand-made list.
    steps = {load};
}

// Keys from the stored cloud configuration may reach the connection handed to the task, but not
// the worksheet, the tab's connection or the auto-save file.
void TstSheetPaneConfig::credentials_only_in_the_copy()
{
    ModalBoxDriver boxes;
    // The default cloud configuration, with dummy keys, in the test's home.
    velmoracore::CloudConf user;
    user.user_name = QStringLiteral("dummy");
    user.account_id = QStringLiteral("123456789012");
    user.cloud_region_name = QStringLiteral("us-east-1");
    user.cloud_auth = std::make_shared<velmoracore::AWSCloudAuth>(
        velmoracore::AwsCredentials{QStringLiteral("AKDUMMY"), QStringLiteral("dummy-secret"), {}});
    const auto stored = velmoracore::CloudConfManager().add_cloud_config(user);
    auto tab = open(QStringLiteral("creds.csv"));
    QVERIFY(tab);
    // An S3 original whose service is a closed loopback port: nothing reaches the network.
    velmoracore::S3ConnConf original(QStringLiteral("bucket/x.csv"));
    original.endpoint_url = QStringLiteral("http://127.0.0.1:1");
    tab->wsm()->ws.step_list.first().step_params.insert(StepParam::CONN_CONF, original.to_dict());
    const auto conn_before = tab->conn_conf->to_dict();
    const auto before = fx.win->findChildren<ReconfigureWorksheetThread *>();
    tab->_reconfigure_worksheet(nullptr, tab->sampling_settings(), nullptr, false, true);
    ReconfigureWorksheetThread *task = nullptr;
    // Picks the task that was not there before the call, since ended tasks of earlier tests can
    // still be children of the window.
    for (auto *t : fx.win->findChildren<ReconfigureWorksheetThread *>())
        if (!before.contains(t))
            task = t;
    QVERIFY(task);
    auto *handed = dynamic_cast<velmoracore::S3ConnConf *>(task->conn_conf.get());
    QVERIFY(handed);
    QCOMPARE(handed->aws_secret_access_key, QStringLiteral("dummy-secret"));
    // Cloned before the wait, so that the filled-in connection can still be used below whatever
    // becomes of the task once it has ended.
    const velmoracore::ConnConfPtr handed_copy = handed->clone();
    QVERIFY(tasks_done());
    // Neither the worksheet's load step nor the tab's connection took the keys.
    auto *load = dynamic_cast<velmoracore::S3ConnConf *>(tab->wsm()->ws.load_step_conn_conf().get());
    QVERIFY(load);
    QVERIFY(load->aws_secret_access_key.isEmpty() && load->aws_access_key_id.isEmpty());
    QCOMPARE(tab->conn_conf->to_dict(), conn_before);
    // A worksheet whose load step holds the filled-in copy writes no secret to its auto-save file.
    QTRY_VERIFY_WITH_TIMEOUT(settle(tab), velmora_test::wait_ms());
    // Forces the keys into the load step, so that the save itself has to leave them out.
    tab->wsm()->ws.step_list.first().step_params.insert(StepParam::CONN_CONF, handed_copy->to_dict());
    // With the earlier file gone, what is read below can only come from this save. The file is
    // opened right after ws_changed, so it must be written by the time that call returns.
    QFile::remove(tab->_get_autosave_path());
    tab->ws_changed(true);
    QFile saved(tab->_get_autosave_path());
    QVERIFY(saved.open(QIODevice::ReadOnly));
    const QByteArray text = saved.readAll();
    // An empty file would pass the next check without proving anything.
    QVERIFY(!text.isEmpty());
    QVERIFY(!text.contains("dummy-secret"));
    // Takes the dummy entry out again, so that later tests in the same home do not pick up its
    // keys.
    velmoracore::CloudConfManager().delete_cloud_config(stored);
}

// Opens the worker details twice: the first time the figures arrive while the dialog is open, the
// second time they are already known. It then lowers the free memory in the live record and
// expects the model build to ask.
void TstSheetPaneConfig::worker_details_show_the_refreshed_figures()
{
    ModalBoxDriver boxes;
    // The real local worker as its region lists it, with no figures read yet.
    const velmoracore::CloudRegionPtr region = velmoracore::CloudRegions::get_local_container_region();
    worker.node()->region = region;
    CloudAppManagerFactory::get_singleton().set_region_list({region});
    velmoracore::cloud_manager_glbl().store_node_list(region, {worker.node()});
    QVERIFY(!worker.node()->system_stat);
    {
        // The inner block closes the file, and so flushes it, before the worker is asked to load
        // it.
        QFile f(QDir(worker.home()).filePath(QStringLiteral("sales.csv")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("region,units\nNorth,3\nSouth,5\n");
    }
    auto tab = std::dynamic_pointer_cast<WSTab>(fx.tm->create_sheet_pane(
        std::make_shared<velmoracore::NodeFileConnConf>(QStringLiteral("sales.csv")), QStringLiteral("sales"), worker.node()));
    QVERIFY(tab && tab->open());
    fx.tm->add_tab(tab);
    QVERIFY(QTest::qWaitFor([&]() { return !tab->_loading && tab->ready(); }, velmora_test::wait_ms()));
    QVERIFY(tab->wsm()->webs_client);
    const int worker_id = tab->wsm()->webs_client->worker_id;

    // Through the tab's own opener: the refresh it starts ends while the dialog is open.
    QStringList shown;
    tab->cloud_worker_config_dialog_runner = [&](CloudWorkerConfigDialog &d) {
        const auto &u = *d.ui;
        // The wait runs the event loop while the dialog is open, which lets the refresh deliver
        // its result. A filled process id label is taken as the sign that it has arrived.
        QTest::qWaitFor([&]() { return !u.process_id_value_label->text().isEmpty(); }, velmora_test::wait_ms());
        // The texts are copied out because the dialog is not available after the runner returns.
        shown = {u.free_memory_value_label->text(), u.workers_value_label->text(), u.worker_id_value_label->text(),
                 u.process_id_value_label->text(), u.worker_memory_value_label->text()};
    };
    tab->start_cloud_worker_config_task(CloudWorkerConfigTask::VIEW_NODE_DETAILS);
    // Guards the indexes below; the list would still be empty if the dialog had never opened.
    QCOMPARE(shown.size(), 5);
    QVERIFY2(!shown[0].isEmpty() && !shown[1].isEmpty() && !shown[4].isEmpty(), qPrintable(shown.join(" | ")));
    // The worker id and process id have known values to compare with, while the memory figures
    // vary and are only checked for being present.
    QCOMPARE(shown[2], QString::number(worker_id));
    QCOMPARE(shown[3], QString::number(worker.pid()));

    // Opened again after the refresh: the figures are there at once, from the live record the
    // tab looks up (the one it was made with was never written).
    tab->cloud_worker_config_dialog_runner = [&](CloudWorkerConfigDialog &d) {
        // Read without any wait, so an empty label here means that the figures were not known at
        // the time of opening.
        shown = {d.ui->free_memory_value_label->text(), d.ui->process_id_value_label->text()};
    };
    // This opening starts a refresh of its own; it ends before the record below is stored, or
    // its figures would replace that record's.
    int refreshed = 0;
    QObject refresh_context;
    CloudAppManagerFactory::get_singleton().events->connect_node_refreshed(&refresh_context,
                                                                           [&](const velmoracore::CloudNodePtr &) { ++refreshed; });
    tab->start_cloud_worker_config_task(CloudWorkerConfigTask::VIEW_NODE_DETAILS);
    QTRY_VERIFY_WITH_TIMEOUT(refreshed >= 1, velmora_test::wait_ms());
    QVERIFY(!shown[0].isEmpty());
    QCOMPARE(shown[1], QString::number(worker.pid()));
    // The tab's own node still has no figures, so those just shown must have come from the
    // separate live record looked up next.
    QVERIFY(!tab->node->system_stat);
    const velmoracore::CloudNodePtr live = CloudAppManagerFactory::get_singleton().current_node_record(tab->node);
    QVERIFY(live && live != tab->node && live->free_mem_bytes);
    // Removes the runner, whose lambda refers to local variables of this test, before the tab is
    // used further.
    tab->cloud_worker_config_dialog_runner = {};

    // The model build's low-memory question reads the live record too: a refresh that found
    // 1 GB free asks, though the tab's own record never had figures.
    auto low = std::make_shared<velmoracore::CloudNode>(*live);
    low->free_mem_bytes = qint64(1) << 30;
    velmoracore::cloud_manager_glbl().store_node_list(region, {low});
    boxes.push(ModalAction::press(QMessageBox::No));
    // Answering No has to make the questions return false, so the build would not go ahead.
    QVERIFY(!tab->_model_start_questions());
    QCOMPARE(boxes.last().title, QStringLiteral("Low memory"));
}

QTEST_MAIN(TstSheetPaneConfig)
#include "tst_sheet_pane_config.moc"
