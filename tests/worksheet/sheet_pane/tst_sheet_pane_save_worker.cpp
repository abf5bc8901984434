// Saving and exporting a worksheet on the real local velmora-worker: a save to a worker file,
// a data export that keeps the tab busy until the worker is free, applying the steps to
// another source, a Csv Part file, and a worksheet file whose data is read on a worker
// opened again.
#include "sheet_pane_fixture.h"

#include "app/job_base/vmr_thread.h"
#include "support/failing_opener.h"

#include "core/base/core_def.h"
#include "core/cloud/cloud_node.h"
#include "core/cloud/regions.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/data/conn_conf.h"
#include "core/data/conn_conf_class.h"
#include "core/data/io/csv_reader.h"
#include "worksheet/sheet_pane_layout/ws_tab_ui.h"
#include "explorer/source_browser_records/explore2_result.h"
#include "core/data/eng_conf.h"
#include "core/data/sampling_settings.h"
#include "explorer/source_browser_window/exp2_picker.h"
#include "modeling/modeling_prompts/save_dialog.h"
#include "app/runtime_snapshot/app_state.h"
#include "worksheet/prep_prompts/xl_prep_dialog.h"
#include "worksheet/recipe_editor/steps_dialog.h"
#include "worksheet/sheet_pane_jobs/export_data_thread.h"
#include "support/worker_fixture.h"
#include "support/test_waits.h"

#include <QApplication>
#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QProcess>
#include <QTableView>
#include <QSqlDatabase>
#include <QSqlQuery>

using namespace velmora;
using namespace velmora::test;
using velmoracore::NodeFileConnConf;
using velmoracore::Step;
using velmoracore::StepParam;
using velmoracore::StepType;

// Two workers run for the whole class: the fixture's own, which most tests hand to the tab
// themselves, and the application's local one, which reopened files find by its id. A test queues
// file choices in picks and dialog answers in a ModalBoxDriver, then calls the tab and waits for
// it to settle. The order counts: dialogs are answered from inside the call, so the answers must
// be queued before it.
class TstSheetPaneSaveWorker : public QObject {
    Q_OBJECT
    SheetFixture fx;
    // Not the default home, which the application's own local worker takes.
    velmoratest::WorkerFixture worker{{.home = QDir::homePath() + QStringLiteral("/fixture-worker-home")}};
    // The files the explorer will "choose", handed out one for each browse click, first in, first
    // out. With an input and an output to pick, the input goes in first. An empty list makes the
    // picker return null.
    QList<Explore2ResultBasePtr> picks;

    // A file in the fixture's home, or (local) in the application's own local worker's, which
    // the files opened again name.
    QString worker_file(const QString &name, const QByteArray &content = {}, bool local = false)
    {
        // Without content just the path is built and nothing is created, so callers that name a
        // subfolder make it and write the file themselves. With content an existing file is
        // overwritten, which gives a repeated test the same rows again.
        const QString path = QDir(local ? velmoracore::CoreDef::NODE_HOME_PATH() : worker.home()).filePath(name);
        if (!content.isEmpty()) {
            QFile f(path);
            f.open(QIODevice::WriteOnly);
            f.write(content);
        }
        return path;
    }

    Explore2ResultBasePtr pick(const QString &path)
    {
        // The explorer answers with the worker's region (the local containers' one here).
        velmoracore::CloudRegionPtr region = worker.node()->region;
        // A worker node may carry no region, and the result is given one in either case.
        if (!region)
            region = velmoracore::CloudRegions::get_local_container_region();
        return std::make_shared<Explore2Result>(std::make_shared<NodeFileConnConf>(path), region, worker.node());
    }

    // Writes sales.csv afresh, opens it in a new tab bound to the fixture's worker and waits for
    // the load. Null when the tab can't be created, refuses to open or isn't ready in time, so
    // callers check the pointer before anything else.
    std::shared_ptr<WSTab> open_on_worker(const QByteArray &csv = "region,units\nNorth,3\nSouth,5\nEast,4\n")
    {
        const QString path = worker_file(QStringLiteral("sales.csv"), csv);
        auto tab = std::dynamic_pointer_cast<WSTab>(fx.tm->create_sheet_pane(std::make_shared<NodeFileConnConf>(path),
                                                                             QStringLiteral("sales"), worker.node()));
        if (!tab || !tab->open())
            return nullptr;
        // The tab joins the manager only after open() has succeeded, so a refused one never
        // reaches the tab list.
        fx.tm->add_tab(tab);
        if (!QTest::qWaitFor([&]() { return !tab->_loading && tab->ready(); }, velmora_test::wait_ms()))
            return nullptr;
        return tab;
    }

    // A step on the worker runs in a thread of its own, so the tab counts as settled only once
    // that thread pointer is cleared too, besides being ready with no step running.
    static bool settle(const std::shared_ptr<WSTab> &tab)
    {
        return QTest::qWaitFor(
            [&]() { return tab->ready() && !tab->_step_run_running && !tab->current_step_node_thread; }, velmora_test::wait_ms());
    }

    // Answers the next save dialog: the operation, then the browse buttons in order.
    DialogAction answer(int operation, bool browse_input)
    {
        return DialogAction::accept(QStringLiteral("velmora::SaveDialog"), [=](QDialog *d) {
            auto *s = static_cast<SaveDialog *>(d);
            // The SaveMode value is used directly as the combo's index, so the order of the
            // combo's entries has to match the enum. The operation is set before the browse
            // buttons are pressed.
            s->ui.operation_combo->setCurrentIndex(operation);
            if (browse_input)
                s->ui.input_conn_browse_button->click();
            // Each click goes through the picker set in initTestCase and takes one entry from
            // picks. The output comes last, so it gets the second entry when an input was browsed
            // and the first when not.
            s->ui.output_conn_browse_button->click();
        });
    }

    QString tab_text(const WSTab &tab) const
    {
        return fx.win->tab_holder->tabText(fx.win->tab_holder->indexOf(tab.tab_widget));
    }
    // The application's own local worker, as the worker list knows it.
    static velmoracore::CloudNodePtr local_worker()
    {
        // The list is asked for on each call, and an absent list or one without the id gives null.
        const auto list = CloudAppManagerFactory::get_singleton().get_node_list(
            velmoracore::CloudRegions::get_local_container_region());
        if (list)
            for (const auto &n : *list)
                if (n && n->instance_id == QLatin1String("local-worker"))
                    return n;
        return nullptr;
    }

private Q_SLOTS:
    void initTestCase()
    {
        fx.start();
        QVERIFY2(worker.start(), qPrintable(worker.error()));
        // The application's own local worker, in a home of its own, for the files opened again.
        const QString local = velmoratest::WorkerFixture::start_as_local_worker();
        QVERIFY2(local.isEmpty(), qPrintable(local));
        CloudAppManagerFactory::get_singleton().set_region_list({velmoracore::CloudRegions::get_local_container_region()});
        // Takes the explorer window's place for the whole class, so a browse button gets its
        // answer at once and no window opens.
        set_exp2_picker([this](QWidget *, const Explore2Task &) -> Explore2ResultBasePtr {
            return picks.isEmpty() ? nullptr : picks.takeFirst();
        });
    }
    // The picker captures this object, so it is taken out before the object goes.
    void cleanupTestCase() { set_exp2_picker({}); }
    // Runs before each test and each data row, with cleanup after it, so rows of the same test
    // don't share tabs.
    void init() { fx.fresh(); }
    void cleanup() { fx.finish(); }

    void save_to_a_worker_file();
    void export_to_a_worker_file_data();
    void export_to_a_worker_file();
    void apply_steps_to_another_source();
    void apply_steps_asks_before_sending_code();
    void round_trip_export_and_import();
    void round_trip_edited_in_a_spreadsheet();
    void round_trip_changes_file_data();
    void round_trip_changes_file();
    void round_trip_without_a_worker();
    void reopened_worker_file_worksheet_data();
    void reopened_worker_file_worksheet();
    void reopened_dask_file_with_its_rows_on_no_worker();
    void load_of_part_of_its_source_on_a_worker_data();
    void load_of_part_of_its_source_on_a_worker();
    void reopened_worksheet_keeps_its_layout_data();
    void reopened_worksheet_keeps_its_layout();
};

// The first save asks for a place and the second reuses it. The link between them is
// save_conn_conf, which the first save leaves set to the chosen worker file.
void TstSheetPaneSaveWorker::save_to_a_worker_file()
{
    ModalBoxDriver boxes;
    auto tab = open_on_worker();
    QVERIFY(tab);
    tab->_run_step(sort_step(QStringLiteral("units"), false));
    QVERIFY(settle(tab));
    const QString path = worker_file(QStringLiteral("saved/q3") + velmoracore::CoreDef::APP_FILE_TYPE);
    // One pick for one browse click: the answer below presses only the output button.
    picks << pick(path);
    boxes.push_dialog(answer(SaveMode::SAVE, false));
    tab->save(SaveMode::SAVE);
    QVERIFY(settle(tab));
    QVERIFY2(QFile::exists(path), qPrintable(boxes.last().text));
    QVERIFY(std::dynamic_pointer_cast<NodeFileConnConf>(tab->save_conn_conf));
    // The tab is renamed after the file, possibly a little after the save settles, hence the
    // polling.
    QTRY_COMPARE(tab->tab_name(), QStringLiteral("q3"));
    auto saved = velmoracore::WorksheetManager::open_ws_file(path);
    // The load and the sort. The three rows were saved along with the steps and must equal the
    // tab's own in their sorted order.
    QCOMPARE(saved->ws.step_list.size(), 2);
    QCOMPARE(saved->ws.df.num_rows(), 3);
    QVERIFY(saved->ws.df.equals(tab->wsm()->ws.df));
    // A worker file's auto-save lies in the auto-save folder.
    QVERIFY(tab->_get_autosave_path().startsWith(velmoracore::CoreDef::AUTOSAVE_PATH()));
    // Then Save writes straight there again.
    tab->save(SaveMode::SAVE);
    QVERIFY(settle(tab));
    // No answer was queued for the second save, so the proof that it didn't ask is the dialog
    // count, still at 1.
    QCOMPARE(boxes.pending_dialog_actions(), 0);
    QCOMPARE(boxes.dialog_records().size(), 1);
}

// The rows differ in nothing but the file's ending; no format is set anywhere else in the test.
void TstSheetPaneSaveWorker::export_to_a_worker_file_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("csv") << "out.csv";
    QTest::newRow("csv part") << "out.part";
    QTest::newRow("parquet") << "out.parquet";
}

void TstSheetPaneSaveWorker::export_to_a_worker_file()
{
    QFETCH(QString, name);
    ModalBoxDriver boxes;
    auto tab = open_on_worker();
    QVERIFY(tab);
    const QString path = worker_file(name);
    // Whatever an earlier run left is removed, so the file found at the end was written by this
    // export.
    QFile::remove(path);
    picks << pick(path);
    boxes.push_dialog(answer(SaveMode::EXPORT_DATA, false));
    // Returns while the export is still under way, so the busy check must come straight after,
    // before any event is processed.
    tab->save(SaveMode::EXPORT_DATA);
    // Busy through the export and the state fetch that follows it.
    QVERIFY(!tab->ready());
    QVERIFY(settle(tab));
    // Two boxes are expected: the notice that the export has started and the one that it is
    // complete. The second may arrive after the tab has settled, so it is waited for.
    QTRY_VERIFY_WITH_TIMEOUT(boxes.count() >= 2, velmora_test::wait_ms());
    QVERIFY(boxes.records().at(0).text.contains(QStringLiteral("You will be notified when the export is completed.")));
    QVERIFY(boxes.last().text.contains(QStringLiteral("Completed exporting data.")));
    QVERIFY(QFile::exists(path));
    // The export leaves its step on the worksheet, in contrast to applying the steps elsewhere,
    // which leaves this null.
    QVERIFY(tab->wsm()->ws.export_data_step);
    if (name.endsWith(QLatin1String(".part"))) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY(f.readAll().startsWith("region,units"));
    }
}

// The steps recorded on sales.csv are replayed on other.csv. Sorting by units, descending, turns
// West 1, North 9, South 2 into North 9, South 2, West 1, an order that neither source has by
// itself.
void TstSheetPaneSaveWorker::apply_steps_to_another_source()
{
    ModalBoxDriver boxes;
    auto tab = open_on_worker();
    QVERIFY(tab);
    tab->_run_step(sort_step(QStringLiteral("units"), false));
    QVERIFY(settle(tab));
    const QString other = worker_file(QStringLiteral("other.csv"), "region,units\nWest,1\nNorth,9\nSouth,2\n");
    const QString out = worker_file(QStringLiteral("applied.csv"));
    QFile::remove(out);
    // Input first, then output, as the answer presses the browse buttons.
    picks << pick(other) << pick(out);
    boxes.push_dialog(answer(SaveMode::APPLY_STEPS, true));
    tab->save(SaveMode::APPLY_STEPS);
    QVERIFY(settle(tab));
    QTRY_VERIFY_WITH_TIMEOUT(boxes.count() >= 1, velmora_test::wait_ms());
    QVERIFY(boxes.records().at(0).text.contains(
        QStringLiteral("Completed applying steps to a new data source and saving the result.")));
    QFile f(out);
    QVERIFY(f.open(QIODevice::ReadOnly));
    // Line ends are evened out first, so the comparison is about the rows and their order.
    QCOMPARE(f.readAll().replace("\r\n", "\n"), QByteArray("region,units\nNorth,9\nSouth,2\nWest,1\n"));
    // Applying steps is not a data export.
    QVERIFY(!tab->wsm()->ws.export_data_step);
    QCOMPARE(tab->wsm()->ws.df.num_rows(), 3);
}

void TstSheetPaneSaveWorker::apply_steps_asks_before_sending_code()
{
    // The No is queued at once, because the question comes up inside the first save call.
    ModalBoxDriver boxes({ModalAction::press(QMessageBox::No)});
    auto tab = open_on_worker();
    QVERIFY(tab);
    // A worksheet whose file brought a code step: it leaves a marker wherever it runs.
    const QString marker = worker_file(QStringLiteral("code-ran.marker"));
    QFile::remove(marker);
    // The marker's path is put in single quotes to make a Python string literal. The function
    // returns its frame unchanged, so the marker file is the one trace the code leaves.
    const QString code = QStringLiteral("def f(df):\n    open(%1, 'w').write('ran')\n    return df\n")
                             .arg(QLatin1Char('\'') + marker + QLatin1Char('\''));
    // Appended to the list without being run, so the marker can't exist before a save sends the
    // steps. The flag tells the reader of the step that its code block is encoded.
    tab->wsm()->ws.step_list << Step(StepType::RUN_CODE, {{StepParam::CODE_BLOCK, velmoracore::encode_code_block(code)},
                                                          {StepParam::CODE_BLOCK_IS_ENCODED, true}});
    // Set by hand to put the worksheet in the state of one whose code came from a file, which is
    // what makes the save ask.
    tab->wsm()->ws.code_trusted = false;
    const QString other = worker_file(QStringLiteral("other.csv"), "region,units\nWest,1\nNorth,9\n");
    const QString out = worker_file(QStringLiteral("applied.csv"));
    QFile::remove(out);

    // No: asked before anything goes, and nothing is sent.
    picks << pick(other) << pick(out);
    boxes.push_dialog(answer(SaveMode::APPLY_STEPS, true));
    // Counted before the save and compared after: threads left from other work may still hang on
    // the window, so the difference matters and not the number itself.
    const qsizetype tasks_before = fx.win->findChildren<ExportDataThread *>().size();
    tab->save(SaveMode::APPLY_STEPS);
    // Checked as soon as save returns: the question is put within the call, before any thread is
    // made.
    QCOMPARE(boxes.count(), 1);
    QVERIFY2(boxes.last().text.contains(QStringLiteral("came with its file")), qPrintable(boxes.last().text));
    QCOMPARE(fx.win->findChildren<ExportDataThread *>().size(), tasks_before);
    QVERIFY(tab->ready());
    // Leaves time for a task started by mistake to write its file; without the pause the two
    // checks below would pass too early to mean anything.
    QTest::qWait(500);
    QVERIFY(!QFile::exists(out));
    QVERIFY(!QFile::exists(marker));
    QVERIFY(!tab->wsm()->ws.code_trusted);

    // Yes: the steps go, their code runs on the worker, and the worksheet is trusted.
    boxes.push(ModalAction::press(QMessageBox::Yes));
    // The refused attempt had already used up both picks and its dialog answer, so all of them are
    // queued again.
    picks << pick(other) << pick(out);
    boxes.push_dialog(answer(SaveMode::APPLY_STEPS, true));
    tab->save(SaveMode::APPLY_STEPS);
    // The second question, again asked within the call. The third box is the completion notice,
    // which comes later and is waited for.
    QCOMPARE(boxes.count(), 2);
    QVERIFY(settle(tab));
    QTRY_VERIFY_WITH_TIMEOUT(boxes.count() >= 3, velmora_test::wait_ms());
    QVERIFY2(boxes.records().at(2).text.contains(QStringLiteral("Completed applying steps to a new data source")),
             qPrintable(boxes.records().at(2).text));
    QVERIFY(QFile::exists(out));
    QVERIFY(QFile::exists(marker));
    // The Yes is remembered on the worksheet itself, where the refusal had left the flag false.
    QVERIFY(tab->wsm()->ws.code_trusted);
}

// Answers the next round-trip dialog by pressing export or import, the chooser giving path.
static DialogAction answer_xl(bool export_it, const QString &path)
{
    // The dialog's file choosers are static functions, replaced just for the length of the click.
    // That is enough because a click runs its handler before it returns, and clearing them
    // afterwards keeps this path from reaching a later dialog.
    return DialogAction::accept(QStringLiteral("velmora::XLPrepDialog"), [=](QDialog *d) {
        auto *x = static_cast<XLPrepDialog *>(d);
        XLPrepDialog::save_file_chooser = [=](QWidget *, const QString &, const QString &, const QString &) { return path; };
        // Both choosers return the same path, so it doesn't matter which of them the pressed
        // button uses.
        XLPrepDialog::open_file_chooser = XLPrepDialog::save_file_chooser;
        (export_it ? x->ui.exportPushButton : x->ui.importPushButton)->click();
        XLPrepDialog::save_file_chooser = {};
        XLPrepDialog::open_file_chooser = {};
    });
}

// Three passes over one workbook: export and decline to open it, export and fail to open it, then
// import. The box count runs through all three, at 1, 3 and still 3.
void TstSheetPaneSaveWorker::round_trip_export_and_import()
{
    ModalBoxDriver boxes;
    auto tab = open_on_worker();
    QVERIFY(tab);
    const QString book = fx.dir.filePath(QStringLiteral("trip/sales.xlsx"));
    // A folder below the fixture's own, so the remembered folder checked later must have been
    // taken from the chosen file.
    QDir().mkpath(QFileInfo(book).absolutePath());
    boxes.push_dialog(answer_xl(true, book));
    boxes.push(ModalAction::press(QMessageBox::No));
    tab->on_xl_prep();
    // The export runs in the background: the tab is busy when on_xl_prep returns, while the folder
    // has already been remembered.
    QVERIFY(!tab->ready());
    QCOMPARE(runtime_snapshot_glbl().last_used_folder, QFileInfo(book).absolutePath());
    QVERIFY(settle(tab));
    QTRY_COMPARE_WITH_TIMEOUT(boxes.count(), 1, velmora_test::wait_ms()); // the result goes to the status bar
    QCOMPARE(boxes.last().title, QStringLiteral("Export completed"));
    QCOMPARE(boxes.last().text,
             QStringLiteral("Export to sales.xlsx is completed.\n\nWould you like to open the file in Excel?"));
    QVERIFY(QFile::exists(book));

    // Yes, and the desktop's opener ends with an error: told as the explorer tells it.
    int boxes_seen = 0;
    {
        // In force until the end of this block. It makes the desktop's opener end with an error,
        // whose exit code must reach the box's detailed text.
        FailingOpener failing;
        boxes.push_dialog(answer_xl(true, book));
        boxes.push(ModalAction::press(QMessageBox::Yes));
        tab->on_xl_prep();
        QVERIFY(settle(tab));
        // Two more than before: the question whether to open the file, then the report that it
        // couldn't be opened.
        QTRY_COMPARE_WITH_TIMEOUT(boxes.count(), 3, velmora_test::wait_ms());
        QCOMPARE(boxes.last().text,
                 QStringLiteral("The system could not open sales.xlsx.\n\nPlease open it with a program of your choice."));
        QVERIFY2(boxes.last().detailed_text.contains(QStringLiteral("exit code 3")), qPrintable(boxes.last().detailed_text));
        boxes_seen = boxes.count();
    }

    // The workbook back: the steps dialog opens only once the completion has returned.
    int shown = 0;
    // Recorded from inside the runner, at the moment the dialog would show. Checked afterwards
    // instead, it would be true in any case and prove nothing.
    bool ready_when_shown = false;
    tab->steps_dialog_runner = [&](StepsDialog &) {
        ++shown;
        ready_when_shown = tab->ready();
        return false;
    };
    boxes.push_dialog(answer_xl(false, book));
    tab->on_xl_prep();
    QVERIFY(!tab->ready());
    QTRY_COMPARE_WITH_TIMEOUT(shown, 1, velmora_test::wait_ms());
    QVERIFY(ready_when_shown);
    QVERIFY(settle(tab));
    QCOMPARE(boxes.count(), boxes_seen); // no success notice for an import
    // The runner refers to local variables of this test, so it is removed before they go out of
    // scope. The other tests that set one do the same.
    tab->steps_dialog_runner = {};
}

// Export, an edit by a separate program, then import. The differences come back as commands where
// a command exists and as notes where none does: a renamed and a dropped column are commands, a
// single changed cell is a note.
void TstSheetPaneSaveWorker::round_trip_edited_in_a_spreadsheet()
{
    ModalBoxDriver boxes;
    // The extra note column is there to be dropped by the edit, leaving region and units for the
    // other two changes.
    auto tab = open_on_worker("region,units,note\nNorth,3,a\nSouth,5,b\nEast,4,c\n");
    QVERIFY(tab);
    const QString book = fx.dir.filePath(QStringLiteral("edited.xlsx"));
    boxes.push_dialog(answer_xl(true, book));
    boxes.push(ModalAction::press(QMessageBox::No));
    tab->on_xl_prep();
    QVERIFY(settle(tab));
    // Both conditions are needed before the script touches the workbook: the file exists and the
    // question about opening it has been answered.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(book) && boxes.count() == 1, velmora_test::wait_ms());
    // A spreadsheet program's edits: a column renamed, another dropped, one cell changed.
    const QString script = fx.write(QStringLiteral("edit.py"), R"(import sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
ws = next(s for s in wb.worksheets if s.sheet_state == "visible")
head = [c.value for c in ws[1]]
ws.cell(row=1, column=head.index("units") + 1, value="qty")
ws.cell(row=3, column=head.index("region") + 1, value="Sud")
ws.delete_cols(head.index("note") + 1)
wb.save(sys.argv[1])
)");
    // The script runs as its own process and must end before the import. openpyxl counts from 1
    // and row 1 holds the headers, so row 3 is the second data row, South, which the report calls
    // cell A3.
    QProcess py;
    py.start(QStringLiteral("/usr/bin/python3"), {script, book});
    QVERIFY(py.waitForFinished(velmora_test::wait_ms()));
    QVERIFY2(py.exitCode() == 0, py.readAllStandardError().constData());
    QString shown, notes;
    // Copies what the dialog was given instead of showing it. False is returned, so the dialog
    // counts as not accepted.
    tab->steps_dialog_runner = [&](StepsDialog &d) {
        shown = d.dp_content;
        notes = d.dp_errors;
        return false;
    };
    boxes.push_dialog(answer_xl(false, book));
    tab->on_xl_prep();
    QTRY_VERIFY_WITH_TIMEOUT(!shown.isEmpty(), velmora_test::wait_ms());
    QVERIFY2(shown.contains(QStringLiteral("DELETE \"note\"")), qPrintable(shown));
    QVERIFY2(shown.contains(QStringLiteral("RENAME \"units\" \"qty\"")), qPrintable(shown + QStringLiteral(" | ") + notes));
    // The cell no command expresses reaches the dialog's report.
    QVERIFY2(notes.contains(QStringLiteral("Cell A3 of column 'region' was changed from 'South' to 'Sud'")), qPrintable(notes));
    QVERIFY(settle(tab));
    tab->steps_dialog_runner = {};
}

// The ending alone decides whether the file is read, and capitals must not matter.
void TstSheetPaneSaveWorker::round_trip_changes_file_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("read");
    QTest::newRow("changes file") << "edits.dp" << true;
    QTest::newRow("changes file, capitals") << "EDITS.DP" << true;
    QTest::newRow("another ending") << "edits.txt" << false;
}

void TstSheetPaneSaveWorker::round_trip_changes_file()
{
    QFETCH(QString, name);
    QFETCH(bool, read);
    ModalBoxDriver boxes;
    auto tab = open_on_worker();
    QVERIFY(tab);
    // The new name holds characters outside ASCII, so a reader that took the bytes for anything
    // but UTF-8 would fail the exact comparison below.
    const QString path = fx.write(name, QStringLiteral("RENAME \"region\" \"Région ✓\"\n").toUtf8());
    QString shown;
    tab->steps_dialog_runner = [&](StepsDialog &d) {
        shown = d.dp_content;
        return false;
    };
    boxes.push_dialog(answer_xl(false, path));
    tab->on_xl_prep();
    if (read) {
        // Read in a task: on_xl_prep returned before the file's text reached the dialog.
        QVERIFY(shown.isEmpty() && !tab->ready());
        QTRY_COMPARE(shown, QStringLiteral("RENAME \"region\" \"Région ✓\"\n"));
        QCOMPARE(boxes.count(), 0);
    } else {
        // The refusal comes within the call, so nothing needs to be waited for: the box is there
        // and the runner wasn't reached.
        QVERIFY(shown.isEmpty());
        QCOMPARE(boxes.count(), 1);
        QCOMPARE(boxes.last().text, QStringLiteral("Please choose an Excel workbook (.xlsx) or a changes file (.dp)."));
    }
    // Holds for both branches: the folder is remembered even when the file chosen in it was
    // refused.
    QCOMPARE(runtime_snapshot_glbl().last_used_folder, fx.dir.path());
    QTRY_VERIFY(tab->ready());
    tab->steps_dialog_runner = {};
}

void TstSheetPaneSaveWorker::round_trip_without_a_worker()
{
    ModalBoxDriver boxes;
    // Opened from a local file and without a worker, which is the state the import has to ask
    // about.
    auto tab = fx.open_ready(fx.csv());
    QVERIFY(tab);
    QList<int> tasks;
    // Only counts that the worker configuration would have opened; a single entry is expected.
    tab->cloud_worker_config_dialog_runner = [&](CloudWorkerConfigDialog &) { tasks << 1; };
    // The import button asks a question of its own, so it is pressed from a timer, not from
    // the driver (which answers that question).
    QTimer poll;
    // on_xl_prep blocks in its modal dialog, so the timer has to be running before the call. Until
    // the dialog is up the cast gives null and the timer simply fires again.
    poll.setInterval(20);
    connect(&poll, &QTimer::timeout, &poll, [&poll] {
        if (auto *x = qobject_cast<XLPrepDialog *>(QApplication::activeModalWidget())) {
            // Stopped before the click, because the question opened by the click runs an event
            // loop of its own, in which the timer would go on firing.
            poll.stop();
            x->ui.importPushButton->click();
        }
    });
    poll.start();
    boxes.push(ModalAction::press(QMessageBox::Yes));
    const QString before = runtime_snapshot_glbl().last_used_folder;
    tab->on_xl_prep();
    QCOMPARE(boxes.records().first().title, QStringLiteral("Cloud Worker required"));
    QCOMPARE(tasks.size(), 1);
    // The import stopped at the question, before a file was chosen, so the remembered folder is
    // untouched.
    QCOMPARE(runtime_snapshot_glbl().last_used_folder, before);
    tab->cloud_worker_config_dialog_runner = {};
}

// An empty worker writes a file that names none; an empty refusal means the worksheet must load.
// With a refusal the test ends after checking the box.
void TstSheetPaneSaveWorker::reopened_worker_file_worksheet_data()
{
    QTest::addColumn<QString>("worker");
    QTest::addColumn<QString>("refusal");
    QTest::addColumn<bool>("dask"); // saved on the Dask engine, its steps run on the worker alone
    QTest::newRow("the file names its worker") << "local-worker" << "" << false;
    QTest::newRow("the file names its worker, DASK") << "local-worker" << "" << true;
    QTest::newRow("an older file names none: the one running") << "" << "" << false;
    QTest::newRow("the file names a worker that is not running")
        << "i-0gone" << "the worksheet reads it on the Cloud Worker \"analytics\" in US East, which is not running"
        << false;
}

// A worksheet file saved without its data, whose data is a worker file, opened on no worker.
void TstSheetPaneSaveWorker::reopened_worker_file_worksheet()
{
    QFETCH(QString, worker);
    QFETCH(QString, refusal);
    QFETCH(bool, dask);
    ModalBoxDriver boxes;
    // Just the path, in the application's local worker's home. The worksheet below names the same
    // file as uploads/iris.csv, relative to that home.
    const QString source = worker_file(QStringLiteral("uploads/iris.csv"), {}, true);
    QDir().mkpath(QFileInfo(source).absolutePath());
    {
        QFile f(source);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("species,petal\nsetosa,1.4\nvirginica,6.0\nversicolor,4.5\n");
    }
    // What the worksheet was: the source as the worker names it, sorted, saved by a tab on `worker`.
    velmoracore::WorksheetManager maker;
    // The file is put together without a tab: a load and a descending sort. Nothing has run yet,
    // so the sorted rows seen later can come only from replaying the steps.
    maker.ws.step_list
        << Step(StepType::LOAD, {{StepParam::CONN_CONF, NodeFileConnConf(QStringLiteral("uploads/iris.csv")).to_dict()}})
        << sort_step(QStringLiteral("petal"), false);
    if (dask) {
        maker.node_eng_conf.eng = velmoracore::VMREng::DASK;
        velmoracore::SamplingSettings settings;
        settings.run_steps_only_on_cloud = true;
        maker.sampling_settings = settings;
    }
    if (!worker.isEmpty()) {
        // A description, not a running worker: the file needs just the id, name and region. The id
        // decides whether it is found when opened; the name and the region's long name are what
        // the refusal quotes.
        auto on = std::make_shared<velmoracore::CloudNode>();
        on->instance_id = worker;
        on->name = worker == QLatin1String("local-worker") ? QStringLiteral("Local Cloud Worker") : QStringLiteral("analytics");
        auto region = std::make_shared<velmoracore::AWSRegion>(QStringLiteral("us-east-1"));
        region->long_name = QStringLiteral("US East");
        on->region = worker == QLatin1String("local-worker") ? velmoracore::CloudRegions::get_local_container_region()
                                                             : region;
        maker.node = on;
    }
    const QString path = fx.dir.filePath(QStringLiteral("iris") + velmoracore::CoreDef::APP_FILE_TYPE);
    QVERIFY(maker.save_ws_to_local_path(path, false).success);
    // The maker gives up its node once the file is written, so what the opened tab knows of a
    // worker comes from the file.
    maker.node.reset();

    auto tab = fx.open_ready(path);
    QVERIFY(tab);
    // More than ready is asked for: opening goes through loading and then replaying the steps on
    // the worker, and any of the flags may still be set between the two.
    QTRY_VERIFY_WITH_TIMEOUT(tab->state() != TabState::LOADING && !tab->_loading && !tab->_step_run_running &&
                                 !tab->current_step_node_thread && tab->state() != TabState::PROCESSING,
                             velmora_test::wait_ms());
    QVERIFY2(fx.errors.isEmpty(), qPrintable(fx.errors.join(QLatin1Char('\n'))));
    // Whatever the row, no box may show a raw Python error, neither an unimplemented call nor a
    // traceback.
    for (const auto &r : boxes.records()) {
        QVERIFY2(!(r.text + r.detailed_text).contains(QStringLiteral("NotImplementedError")), qPrintable(r.text));
        QVERIFY2(!r.detailed_text.contains(QStringLiteral("Traceback")), qPrintable(r.detailed_text));
    }
    if (!refusal.isEmpty()) {
        QCOMPARE(boxes.count(), 1);
        QVERIFY2(boxes.last().text.contains(refusal), qPrintable(boxes.last().text));
        QVERIFY(boxes.last().text.contains(QStringLiteral("Cloud Worker File: uploads/iris.csv")));
        // A refused load leaves the tab without a worker; it isn't moved to another one.
        QVERIFY(!tab->node);
        return;
    }
    // Loaded on the application's local worker, the file's steps replayed there and here.
    QVERIFY2(boxes.count() == 0, qPrintable(boxes.last().title + QStringLiteral(": ") + boxes.last().text));
    QVERIFY(tab->node);
    QCOMPARE(tab->node->instance_id, QStringLiteral("local-worker"));
    QVERIFY(tab->wsm()->webs_client);
    // A sort step shows under its column's name. Petal, descending, gives 6.0, 4.5, 1.4, so
    // virginica must be in the first row although setosa is first in the source.
    QCOMPARE(step_names(*tab), (QStringList{"load", "petal"}));
    QCOMPARE(tab->grid_feed->rowCount(), 3);
    QCOMPARE(tab->grid_feed->data(tab->grid_feed->index(0, 0), Qt::DisplayRole).toString(), QStringLiteral("virginica"));
    QCOMPARE(tab->wsm()->node_eng_conf.eng, dask ? velmoracore::VMREng::DASK : velmoracore::VMREng::AUTO);
    // Opening changed nothing.
    QCOMPARE(fx.win->tab_holder->tabText(fx.win->tab_holder->indexOf(tab->tab_widget)), QStringLiteral("iris"));
    // An auto-save file would mean that replaying the steps had counted as a change by the user.
    QVERIFY(!QFile::exists(tab->_get_autosave_path()));
}

// A DASK worksheet of a worker file saved with its rows, opened after a restart with no worker
// running: loading it again from its source goes to the worker the file names, started as on
// first use, with the file's engine, sampling and run-on-cloud choice; no worker is asked for.
void TstSheetPaneSaveWorker::reopened_dask_file_with_its_rows_on_no_worker()
{
    auto &cm = velmoracore::cloud_manager_glbl();
    ModalBoxDriver boxes;
    boxes.push(velmora::test::ModalAction::press(QMessageBox::Yes)); // load from the original source
    // Queued in case a worker is asked for, so the test would fail on the dialog count instead of
    // hanging. The expected number of dialogs is zero.
    boxes.push_dialog(DialogAction::reject(QStringLiteral("velmora::CloudWorkerConfigDialog")));
    const QByteArray csv = "species,petal\nsetosa,1.4\nvirginica,6.0\nversicolor,4.5\n";
    const QString source = worker_file(QStringLiteral("uploads/iris.csv"), {}, true);
    QDir().mkpath(QFileInfo(source).absolutePath());
    {
        QFile f(source);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(csv);
    }
    velmoracore::WorksheetManager maker;
    maker.ws.step_list
        << Step(StepType::LOAD, {{StepParam::CONN_CONF, NodeFileConnConf(QStringLiteral("uploads/iris.csv")).to_dict()}})
        << sort_step(QStringLiteral("petal"), false);
    // Unlike in the test above, the rows go into the file: the original in source order and the
    // current frame already sorted by petal, descending. Having rows is what leads to the question
    // about loading from the source.
    maker.ws.original_df = velmoracore::read_csv_bytes(csv);
    maker.ws.df = velmoracore::read_csv_bytes("species,petal\nvirginica,6.0\nversicolor,4.5\nsetosa,1.4\n");
    maker.ws.reset_col_view_stat_list();
    maker.node_eng_conf.eng = velmoracore::VMREng::DASK;
    velmoracore::SamplingSettings settings;
    settings.engine = velmoracore::VMREng::DASK;
    settings.run_steps_only_on_cloud = true;
    settings.total_rows = 150;
    // The totals are settings to be carried through the file, not measures of the data: the source
    // has 3 rows, yet 150 and 4551 must come back unchanged.
    settings.total_size_in_bytes = 4551;
    settings.change_with_sample_size_app(150, true);
    maker.sampling_settings = settings;
    auto on = std::make_shared<velmoracore::CloudNode>();
    on->instance_id = QStringLiteral("local-worker");
    on->name = QStringLiteral("Local Cloud Worker");
    on->region = velmoracore::CloudRegions::get_local_container_region();
    maker.node = on;
    const QString path = fx.dir.filePath(QStringLiteral("iris rows") + velmoracore::CoreDef::APP_FILE_TYPE);
    QVERIFY(maker.save_ws_to_local_path(path, true).success);
    maker.node.reset();
    // After a restart: no worker runs.
    cm.stop_local_worker();
    // The list is refreshed after the stop, so the manager no longer counts the worker as running
    // when the file is opened.
    QVERIFY(cm.refresh_node_list(cm.local_region()).success);

    auto tab = fx.open_ready(path);
    QVERIFY(tab);
    std::shared_ptr<WSTab> fresh;
    // The new load comes in another tab than the one opened, so the wait asks for a tab that
    // differs and has a node, and for its load and steps to be over.
    QTRY_VERIFY_WITH_TIMEOUT((fresh = fx.last_ws_tab()) && fresh != tab && fresh->node && !fresh->_loading &&
                                 fresh->ready() && !fresh->_step_run_running && !fresh->current_step_node_thread,
                             velmora_test::wait_ms());
    QVERIFY2(fx.errors.isEmpty(), qPrintable(fx.errors.join(QLatin1Char('\n'))));
    // The queued rejection wasn't used: the worker was started without asking for one.
    QCOMPARE(boxes.dialog_records().size(), 0);
    QCOMPARE(boxes.count(), 1);
    QCOMPARE(boxes.last().title, QStringLiteral("Load data from its original source?"));
    QCOMPARE(fresh->node->instance_id, QStringLiteral("local-worker"));
    QVERIFY(cm.local_worker_running());
    QVERIFY(fresh->wsm()->webs_client);
    const auto back = fresh->sampling_settings();
    QVERIFY(back);
    QCOMPARE(back->engine, std::optional(velmoracore::VMREng::DASK));
    QVERIFY(back->run_steps_only_on_cloud);
    QCOMPARE(back->sample_size_app, std::optional<std::int64_t>(150));
    QCOMPARE(back->total_rows, std::optional<std::int64_t>(150));
    QCOMPARE(back->total_size_in_bytes, std::optional<std::int64_t>(4551));
    QCOMPARE(fresh->wsm()->node_eng_conf.eng, velmoracore::VMREng::DASK);
    QCOMPARE(step_names(*fresh), (QStringList{"load", "petal"}));
    // All rows of the source, although the sample size allows 150; the sort is replayed on them.
    QCOMPARE(fresh->grid_feed->rowCount(), 3);
    QCOMPARE(fresh->grid_feed->data(fresh->grid_feed->index(0, 0), Qt::DisplayRole).toString(), QStringLiteral("virginica"));
}

void TstSheetPaneSaveWorker::load_of_part_of_its_source_on_a_worker_data()
{
    QTest::addColumn<QString>("source"); // a worker file, or a table of a database the worker reads
    QTest::addColumn<QString>("technique");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("total"); // the preview's estimate
    QTest::addColumn<QString>("notice");
    // The worker reads its file whole: it counted the rows.
    QTest::newRow("count above the rows, estimate above") << "file" << "Top" << 10 << 80 << "";
    QTest::newRow("last rows, count above the rows") << "file" << "Bottom" << 10 << 80 << "";
    // Two of three rows are held, so one is left out and the notice has to name the count.
    QTest::newRow("count below the rows") << "file" << "Top" << 2 << 3 << "the first 2 of 3 rows";
    // The estimate of 1 is below even the rows loaded, yet the notice must say 3, the number the
    // worker counted.
    QTest::newRow("count reached, estimate too low") << "file" << "Top" << 2 << 1 << "the first 2 of 3 rows";
    // Nothing is left out, so there is no notice, although 36 alone would suggest that most rows
    // are.
    QTest::newRow("count equal to the rows, estimate above") << "file" << "Top" << 3 << 36 << "";
    QTest::newRow("last rows, count below, estimate above") << "file" << "Bottom" << 2 << 36 << "the last 2 of 3 rows";
    // A query stops at its count, one row past it: it knows a row follows, not how many.
    QTest::newRow("table, count below the rows") << "table" << "Top" << 2 << 36 << "the first 2 of at least 3 rows";
    // One row past the count of 3 is looked for and not found, so the table is known to be
    // complete.
    QTest::newRow("table, count equal to the rows") << "table" << "Top" << 3 << 36 << "";
    QTest::newRow("table, count above the rows") << "table" << "Top" << 5 << 36 << "";
    // To give the last rows the whole table has to be known, so the notice can name 3 exactly,
    // without "at least".
    QTest::newRow("table, last rows, count below") << "table" << "Bottom" << 2 << 36 << "the last 2 of 3 rows";
    QTest::newRow("table, last rows, count equal") << "table" << "Bottom" << 3 << 36 << "";
    QTest::newRow("table, sample below") << "table" << "Random" << 2 << 36 << "a sample of 2 of 3 rows";
}

// As on a local file: the notice speaks of rows left out only when they were, with the
// source's rows as counted or the least they can be.
void TstSheetPaneSaveWorker::load_of_part_of_its_source_on_a_worker()
{
    QFETCH(QString, source);
    QFETCH(QString, technique);
    QFETCH(int, count);
    QFETCH(int, total);
    QFETCH(QString, notice);
    ModalBoxDriver boxes;
    velmoracore::ConnConfPtr conf;
    if (source == QLatin1String("file")) {
        conf = std::make_shared<NodeFileConnConf>(worker_file(QStringLiteral("sales.csv"), "region,units\nNorth,3\nSouth,5\nEast,4\n"));
    } else {
        {
            // The inner scope lets the connection and its query go before removeDatabase, which Qt
            // requires: removing a connection still in use leaves its queries invalid.
            auto sqlite = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("capped_read"));
            sqlite.setDatabaseName(QDir(worker.home()).filePath(QStringLiteral("capped.db")));
            QVERIFY(sqlite.open());
            QSqlQuery q(sqlite);
            // The same database file serves each table row of the test, so the table left by the
            // one before is dropped first.
            QVERIFY(q.exec(QStringLiteral("drop table if exists sales")));
            QVERIFY(q.exec(QStringLiteral("create table sales (region varchar(20), units integer)")));
            QVERIFY(q.exec(QStringLiteral("insert into sales values ('North', 3), ('South', 5), ('East', 4)")));
        }
        QSqlDatabase::removeDatabase(QStringLiteral("capped_read"));
        // Named without a folder, and the worker resolves it in its home, where the database was
        // just written.
        auto rel = std::dynamic_pointer_cast<velmoracore::RelationalConnConf>(
            velmoracore::ConnConfClassFactory::get_conn_conf_class(velmoracore::VMRConn::SQLITE)
                ->create({{"database", "capped.db"}}));
        QVERIFY(rel);
        // SQL promises no order by itself; with rowid the first and last rows are the ones
        // inserted first and last.
        rel->sql_query = QStringLiteral("select * from sales order by rowid");
        conf = rel;
    }
    // The choice is set twice, on the connection and in the sampling settings that travel beside
    // it, and the two must agree.
    conf->sampling_method = technique;
    conf->sample_size_app = count;
    conf->sample_size = count;
    auto sampling = std::make_shared<velmoracore::SamplingSettings>();
    sampling->sampling_technique = technique;
    sampling->sample_size_app = count;
    sampling->sample_size_node = count;
    // The preview's estimate, deliberately wrong in several rows; the notice must not rest on it.
    sampling->total_rows = total;
    velmoracore::CloudRegionPtr region = worker.node()->region;
    if (!region)
        region = velmoracore::CloudRegions::get_local_container_region();
    // Calls the handler for an accepted explorer directly, with the connection, worker, engine and
    // sampling a real choice would bring. The picker and picks play no part here.
    fx.tm->_on_explore_2_ok(std::make_shared<Explore2Result>(
        conf, region, worker.node(), std::make_shared<velmoracore::EngConf>(sampling->create_eng_conf()), sampling));
    auto ws = fx.last_ws_tab();
    QVERIFY(ws);
    QVERIFY(settle(ws));
    QVERIFY2(fx.errors.isEmpty(), qPrintable(fx.errors.join(QLatin1Char('\n'))));
    // The source has 3 rows, so a count of 10 gives 3 and a count of 2 gives 2.
    const int rows = std::min(count, 3);
    QCOMPARE(ws->wsm()->ws.df.num_rows(), rows);
    // The first (or last) rows of the source, in order, with their types.
    const QStringList all{"North", "South", "East"};
    // With a count of 2, Bottom gives mid(1), South and East, and Top gives mid(0, 2), North and
    // South. The last rows keep their source order and aren't reversed.
    const QStringList shown = technique == QLatin1String("Bottom") ? all.mid(3 - rows) : all.mid(0, rows);
    QCOMPARE(ws->grid_feed->rowCount(), rows);
    // Which rows a random sample holds isn't fixed, so for it just their number is checked.
    if (technique != QLatin1String("Random"))
        for (int r = 0; r < rows; ++r)
            QCOMPARE(ws->grid_feed->data(ws->grid_feed->index(r, 0), Qt::DisplayRole).toString(), shown[r]);
    QCOMPARE(ws->wsm()->ws.df.column(1).dtype(), velmoracore::DType::INT64);
    QLabel *label = ws->ui->held_part_label.data();
    QCOMPARE(label->isVisible(), !notice.isEmpty());
    if (!notice.isEmpty())
        QVERIFY2(label->text().contains(notice), qPrintable(label->text()));
    // The word would mark an estimated total, and each notice here has a counted number or a lower
    // bound.
    QVERIFY2(!label->text().contains(QStringLiteral("about")), qPrintable(label->text()));
}

void TstSheetPaneSaveWorker::reopened_worksheet_keeps_its_layout_data()
{
    QTest::addColumn<QString>("road");
    QTest::addColumn<bool>("yes"); // the answer to loading fresh data from the source
    QTest::addColumn<bool>("with_data"); // without: the source is read again, unasked
    QTest::addColumn<QString>("hide");
    QTest::addColumn<QStringList>("saved");
    // A hidden column keeps its place with an empty header. From region, units, price: price moves
    // left, units becomes qty, and hiding region leaves "", price, qty.
    const QStringList region_hidden{"", "price", "qty"};
    // The same move and rename with the renamed column hidden, so the hiding has to follow the new
    // name, not the one in the source.
    const QStringList renamed_hidden{"region", "price", ""};
    QTest::newRow("local file") << "local" << false << true << "region" << region_hidden;
    QTest::newRow("worker file, fresh data") << "worker" << true << true << "region" << region_hidden;
    QTest::newRow("worker file, cached data") << "worker" << false << true << "region" << region_hidden;
    QTest::newRow("cloud-only, fresh data") << "cloud-only" << true << true << "region" << region_hidden;
    QTest::newRow("cloud-only, cached data") << "cloud-only" << false << true << "region" << region_hidden;
    QTest::newRow("worker file, renamed one hidden") << "worker" << true << true << "qty" << renamed_hidden;
    QTest::newRow("local file, steps only") << "local" << false << false << "qty" << renamed_hidden;
    QTest::newRow("worker file, steps only") << "worker" << false << false << "qty" << renamed_hidden;
    QTest::newRow("cloud-only, steps only") << "cloud-only" << false << false << "qty" << renamed_hidden;
}

// A worksheet with a column moved, one renamed and one hidden, saved with its data, opened
// again: the columns as saved, and nothing marked changed, on every road and either answer.
void TstSheetPaneSaveWorker::reopened_worksheet_keeps_its_layout()
{
    QFETCH(QString, road);
    QFETCH(bool, yes);
    QFETCH(bool, with_data);
    QFETCH(QString, hide);
    QFETCH(QStringList, saved);
    ModalBoxDriver boxes;
    const QByteArray csv = "region,units,price\nNorth,3,1.5\nSouth,5,2.25\nEast,7,0.5\n";
    std::shared_ptr<WSTab> tab;
    if (road == QLatin1String("local")) {
        tab = fx.open_ready(fx.write(QStringLiteral("sales.csv"), csv));
    } else {
        // The application's local worker, not the fixture's: the saved file names its worker, and
        // on opening that one has to be found.
        const auto on = local_worker();
        QVERIFY(on);
        worker_file(QStringLiteral("sales.csv"), csv, true);
        tab = std::dynamic_pointer_cast<WSTab>(fx.tm->create_sheet_pane(
            std::make_shared<NodeFileConnConf>(QStringLiteral("sales.csv")), QStringLiteral("sales"), on));
        QVERIFY(tab && tab->open());
        fx.tm->add_tab(tab);
        QVERIFY(settle(tab));
        // Set on the loaded worksheet before the first change, so the steps made below already run
        // on the worker alone.
        if (road == QLatin1String("cloud-only")) {
            velmoracore::SamplingSettings settings = tab->sampling_settings().value_or(velmoracore::SamplingSettings());
            settings.run_steps_only_on_cloud = true;
            tab->wsm()->sampling_settings = settings;
        }
    }
    QVERIFY(tab && settle(tab));
    QVERIFY(click_header(*tab, QStringLiteral("price")));
    QVERIFY(trigger(*tab, QStringLiteral("move_left_column")));
    boxes.push_dialog(DialogAction::text(QStringLiteral("qty")));
    QVERIFY(click_header(*tab, QStringLiteral("units")));
    QVERIFY(trigger(*tab, QStringLiteral("rename_column")));
    // The header changes once the rename has come through, which for a worker may be after the
    // command returned.
    QTRY_VERIFY_WITH_TIMEOUT(headers(*tab).contains(QStringLiteral("qty")), velmora_test::wait_ms());
    QVERIFY(settle(tab));
    // Selected by its current name, so rows that hide qty depend on the rename being complete.
    QVERIFY(click_header(*tab, hide));
    QVERIFY(trigger(*tab, QStringLiteral("toggle_visible_column")));
    QCOMPARE(headers(*tab), saved);
    const QString path = fx.dir.filePath(QStringLiteral("layout ") + road + velmoracore::CoreDef::APP_FILE_TYPE);
    QVERIFY(tab->wsm()->save_ws_to_local_path(path, with_data).success);
    // Closed and released before the file is opened, so nothing of the layout can come from the
    // old tab.
    fx.tm->on_close_tab(tab.get(), -1, -1, false);
    tab.reset();

    // The question about fresh data is expected only for a worker's source saved with its rows. A
    // local file isn't asked about, and without rows the source has to be read anyway.
    const bool asks = road != QLatin1String("local") && with_data;
    if (asks)
        boxes.push(ModalAction::press(yes ? QMessageBox::Yes : QMessageBox::No));
    // Remembered before opening, so the later check counts just the boxes that opening brings.
    const int asked = boxes.count();
    auto opened = fx.open_ready(path);
    QVERIFY(opened);
    std::shared_ptr<WSTab> shown = opened;
    if (yes) {
        // The fresh data comes in a tab that takes the opened one's place.
        QTRY_VERIFY_WITH_TIMEOUT((shown = fx.last_ws_tab()) && shown != opened && !shown->_loading &&
                                     opened->state() == TabState::DELETED,
                                 velmora_test::wait_ms());
    }
    QVERIFY(settle(shown));
    // On this road the tab may look settled before the worker's rows are back, so the log entry
    // that ends the replay is waited for, and then the tab once more.
    if (road == QLatin1String("cloud-only") && (yes || !with_data)) {
        // Its steps run on the worker alone; the rows fetched back end the replay.
        QTRY_VERIFY_WITH_TIMEOUT(std::any_of(shown->wsm()->ws.activity_log.entries().begin(),
                                             shown->wsm()->ws.activity_log.entries().end(),
                                             [](const auto &e) { return e.text == QStringLiteral("Finished running step on Cloud Worker"); }),
                                 velmora_test::wait_ms());
        QVERIFY(settle(shown));
    }
    QVERIFY2(fx.errors.isEmpty(), qPrintable(fx.errors.join(QLatin1Char('\n'))));
    QCOMPARE(boxes.count(), asked + (asks ? 1 : 0));
    QCOMPARE(headers(*shown), saved);
    // Row 1, column 1 is South's price, 2.25, with the move kept. With the source's column order
    // the same cell would hold units, 5.
    QCOMPARE(shown->grid_feed->data(shown->grid_feed->index(1, 1), Qt::DisplayRole).toString(), QStringLiteral("2.25"));
    // Compared without a star: restoring the layout must not count as a change, and no auto-save
    // may have been written either.
    QCOMPARE(tab_text(*shown), QStringLiteral("layout ") + road);
    QVERIFY(!QFile::exists(shown->_get_autosave_path()));
}

QTEST_MAIN(TstSheetPaneSaveWorker)
#include "tst_sheet_pane_save_worker.moc"
