// The save dialog: operations and their rows, the default destination, the included data,
// local paths through the save-file chooser, the answers, and the explorer choices through a
// test picker.
#include "modeling/modeling_prompts/save_dialog.h"

#include "support/button_places.h"
#include "support/modal_box_driver.h"

#include "app/runtime_snapshot/app_state.h"
#include "appdefs/app_def.h"
#include "core/base/core_def.h"
#include "core/cloud/cloud_node.h"
#include "core/cloud/regions.h"
#include "core/data/conn_conf.h"
#include "core/data/eng_conf.h"
#include "core/data/step.h"
#include "core/data/worksheet_manager.h"
#include "explorer/source_browser_window/exp2_picker.h"

#include <QDir>
#include <QPushButton>
#include <QtTest>

using namespace velmora;
using velmora::test::ModalAction;
using velmora::test::ModalBoxDriver;
using velmoracore::CloudNode;
using velmoracore::LocalFileConnConf;
using velmoracore::NodeFileConnConf;
using velmoracore::VMRConn;

namespace {

// Counts above this limit make the dialog open on "Include Top" with the advanced section
// unfolded. A count equal to it does not, so the data rows below test both MAX + 5 and MAX itself.
constexpr qint64 MAX = AppDef::MAX_RECOMMENDED_ROWS_TO_SAVE;

// Each call builds its own region object, so two workers in "r1" share a region name but not a
// region pointer. The name is "worker " plus the id, and the warning texts expected further down
// spell it out, for example "worker i-1".
std::shared_ptr<CloudNode> worker(const QString &id, const QString &region)
{
    auto n = std::make_shared<CloudNode>();
    n->instance_id = id;
    n->name = QStringLiteral("worker ") + id;
    n->region = std::make_shared<velmoracore::CloudRegion>(region);
    return n;
}

// A manager bound to node (none: local data), its load step reading load_conf.
std::unique_ptr<velmoracore::WorksheetManager> manager(std::shared_ptr<CloudNode> node = nullptr,
                                                       velmoracore::ConnConfPtr load_conf = nullptr)
{
    // A null node makes the manager one for local data. Callers must pass the dialog a local flag
    // that agrees with this choice.
    auto wsm = std::make_unique<velmoracore::WorksheetManager>(node, std::nullopt, QStringLiteral("sales"));
    // The load step carries the configuration in its dictionary form, not as the object itself.
    // Without load_conf this helper adds no step.
    if (load_conf)
        wsm->ws.step_list << velmoracore::Step(velmoracore::StepType::LOAD,
                                               {{velmoracore::StepParam::CONN_CONF, load_conf->to_dict()}});
    return wsm;
}

// What the picker was asked, and what it answers.
struct Picker {
    // The task reaches the picker by reference, so a copy is kept here for the test to inspect
    // after the call has returned.
    QList<std::shared_ptr<const Explore2Task>> asked;
    QList<Explore2ResultBasePtr> answers;
    // The picker hook is global and the lambda captures this. The object must therefore stay where
    // it was built, and must outlive any browse click that should reach it. A second Picker alive
    // at the same time would replace the first one's hook.
    Picker()
    {
        set_exp2_picker([this](QWidget *, const Explore2Task &task) -> Explore2ResultBasePtr {
            asked << std::make_shared<Explore2Task>(task);
            // Answers are handed out in the order they were queued. An empty queue gives null,
            // which the dialog treats as a cancelled pick, so a test cancels simply by queuing
            // nothing.
            return answers.isEmpty() ? nullptr : answers.takeFirst();
        });
    }
    // Clearing the hook keeps a later test from calling a lambda whose Picker is gone.
    ~Picker() { set_exp2_picker({}); }
};

// Stands in for the save-file chooser through a static hook of SaveDialog, with the same lifetime
// rule as Picker: set in the constructor, cleared in the destructor. An empty answer means the
// user cancelled.
struct Chooser {
    QString answer;
    QStringList calls; // caption | start | filter | initial
    Chooser()
    {
        SaveDialog::local_file_chooser = [this](QWidget *, const QString &caption, const QString &start,
                                                const QString &filter, const QString &initial) {
            // The four arguments are joined into one string, so a single comparison checks the
            // caption, start path, filter list and initial filter together.
            calls << (QStringList{caption, start, filter, initial}.join(QLatin1Char('|')));
            return answer;
        };
    }
    ~Chooser() { SaveDialog::local_file_chooser = {}; }
};

// Turns the region restriction into text a data row can state. An unset list gives "<all>", while
// a list that is set but empty gives an empty string, so the two cases stay apart. The local
// region is recognised by its type and not by its name.
QString region_names(const Explore2Task &t)
{
    if (!t.regions)
        return QStringLiteral("<all>");
    QStringList out;
    for (const auto &r : *t.regions)
        out << (dynamic_cast<velmoracore::LocalRegion *>(r.get()) ? QStringLiteral("local") : r->name);
    return out.join(QLatin1Char(','));
}

} // namespace

// Qt Test runs each private slot as a test, and a slot whose name ends in _data supplies the rows
// for the test named before the suffix. The tests share no members: each builds its own manager,
// dialog and hooks, so their order does not matter.
class TestSaveDialog : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void operations_data();
    void operations();
    void apply_steps_refused_without_worker();
    void default_destination();
    void include_data_data();
    void include_data();
    void local_paths_data();
    void local_paths();
    void answers_follow_the_operation();
    void rows_are_checked_on_ok();
    void worker_only_kinds_refused_on_ok();
    void explorer_restrictions_data();
    void explorer_restrictions();
    void explorer_picks_and_warnings();
    void buttons_keep_their_place_data();
    void buttons_keep_their_place();
};

void TestSaveDialog::operations_data()
{
    // The mode is the number given to SaveMode::from_value: 0 save, 1 save as, 2 export data, 3
    // apply steps. It doubles as the index in the operation combo.
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("local");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("shown");
    // Shown among: advanced, edit, summary, input, cloud note.
    QTest::newRow("save") << 0 << true << "Save Worksheet" << "advanced,edit";
    QTest::newRow("save as") << 1 << true << "Save Worksheet" << "advanced,edit";
    // Export of local data keeps the editable path but loses the advanced button, since the
    // included-data choice goes with the two save operations.
    QTest::newRow("export local") << 2 << true << "Export Data" << "edit";
    QTest::newRow("export on worker") << 2 << false << "Export Data" << "summary";
    // Apply Steps is the one row that shows the input browse button and the cloud note. It appears
    // here with a worker because the dialog refuses it for local data, which a separate test
    // covers.
    QTest::newRow("apply steps on worker") << 3 << false << "Apply Steps" << "summary,input,cloud";
}

void TestSaveDialog::operations()
{
    QFETCH(int, mode);
    QFETCH(bool, local);
    QFETCH(QString, title);
    QFETCH(QString, shown);
    // The node and the local flag come from the same column, so the manager and the dialog agree
    // on where the data lives.
    auto wsm = manager(local ? nullptr : worker("i-1", "r1"));
    SaveDialog d(nullptr, local, QStringLiteral("sales"), SaveMode::from_value(mode), 10, wsm.get());
    QCOMPARE(d.ui.operation_combo->count(), 4);
    QCOMPARE(d.ui.operation_combo->currentIndex(), mode);
    QCOMPARE(d.ui.operation_combo->itemText(3), QStringLiteral("Apply Steps to another Data Source"));
    QCOMPARE(d.ui.operation_combo->itemData(2).toInt(), 2);
    QCOMPARE(d.windowTitle(), title);
    // The three flags exclude one another, and save_mode covers both save operations. Mode 1, for
    // example, gives true, false, false.
    QCOMPARE(d.save_mode, mode <= 1);
    QCOMPARE(d.export_data_mode, mode == 2);
    QCOMPARE(d.apply_steps_mode, mode == 3);
    QStringList visible;
    // The dialog is not shown in this test, so isVisible() would be false for its widgets whatever
    // the mode. isHidden() reports whether the widget itself was hidden, which is what the
    // operation decides. The names are added in the order used by the "shown" column, because the
    // joined text is compared as a whole.
    if (!d.ui.advanced_button->isHidden())
        visible << "advanced";
    if (!d.ui.output_conn_edit->isHidden())
        visible << "edit";
    if (!d.ui.output_conn_summary_label->isHidden())
        visible << "summary";
    if (!d.ui.input_conn_browse_button->isHidden())
        visible << "input";
    if (!d.ui.cloud_node_label->isHidden())
        visible << "cloud";
    QCOMPARE(visible.join(QLatin1Char(',')), shown);
    QVERIFY(!d.ui.output_conn_browse_button->isHidden());
    QVERIFY(d.ui.warning_label->isHidden());
    QVERIFY(d.ui.include_data_frame->isHidden());
    QVERIFY(d.ui.output_conn_img_label->isHidden());
    QVERIFY(d.ui.input_conn_img_label->isHidden());
    // Data is included from the start, and the row field already holds the count given to the
    // constructor.
    QVERIFY(d.include_data);
    QCOMPARE(d.ui.include_data_rows_edit->text(), QStringLiteral("10"));
}

void TestSaveDialog::apply_steps_refused_without_worker()
{
    // The escape is queued before the dialog is built because the refusal box opens inside the
    // constructor, before the test could react to it.
    ModalBoxDriver boxes{{ModalAction::escape()}};
    auto wsm = manager();
    QWidget window;
    window.setGeometry(200, 150, 700, 500);
    window.show();
    SaveDialog d(&window, true, QStringLiteral("sales"), SaveMode::APPLY_STEPS, 10, wsm.get());
    QCOMPARE(boxes.count(), 1);
    // Opened before the dialog shows, the box goes over the window, not a hidden dialog.
    QCOMPARE(boxes.last().parent.data(), &window);
    QVERIFY(boxes.last().text.startsWith(
        QStringLiteral("Applying steps to a different data source is not supported for Local Files.\n\n")));
    // After the refusal the dialog falls back to the first operation, and the combo, the flag and
    // the title must agree on it.
    QCOMPARE(d.ui.operation_combo->currentIndex(), 0);
    QVERIFY(d.save_mode);
    QCOMPARE(d.windowTitle(), QStringLiteral("Save Worksheet"));
}

void TestSaveDialog::default_destination()
{
    const QString folder = QDir::home().filePath(QStringLiteral("velmora"));
    // The folder is removed first, so finding it again after the constructor proves that the
    // dialog creates it.
    QDir(folder).removeRecursively();
    auto wsm = manager();
    // The tab name becomes one file-name component.
    SaveDialog d(nullptr, true, QStringLiteral("q3/../sales"), SaveMode::SAVE, 10, wsm.get());
    QVERIFY(QFileInfo(folder).isDir());
    // The four characters "/../" in the tab name come out as three underscores. Left as they were,
    // the separators would make the name span several path components instead of naming one file
    // in the folder.
    const QString expected = QDir(folder).filePath(QStringLiteral("q3___sales") + velmoracore::CoreDef::APP_FILE_TYPE);
    QCOMPARE(d.ui.output_conn_edit->text(), expected);
    // The configuration is derived from the path field and the included-data choice. With nothing
    // changed that means sampling "ALL" and the 10 rows given to the constructor.
    auto conf = std::dynamic_pointer_cast<LocalFileConnConf>(d.output_conn_conf());
    QVERIFY(conf);
    QCOMPARE(conf->file_path, expected);
    QCOMPARE(conf->sampling_method, QStringLiteral("ALL"));
    QCOMPARE(conf->sample_size, std::optional<std::int64_t>(10));
    // A name that already ends with the suffix keeps it once; export proposes nothing.
    SaveDialog named(nullptr, true, QStringLiteral("sales") + velmoracore::CoreDef::APP_FILE_TYPE, SaveMode::SAVE_AS,
                     1, wsm.get());
    // The tab name "sales.vmr" must give "sales.vmr" and not "sales.vmr.vmr".
    QCOMPARE(QFileInfo(named.ui.output_conn_edit->text()).fileName(),
             QStringLiteral("sales") + velmoracore::CoreDef::APP_FILE_TYPE);
    SaveDialog exporting(nullptr, true, QStringLiteral("sales"), SaveMode::EXPORT_DATA, 1, wsm.get());
    QVERIFY(exporting.ui.output_conn_edit->text().isEmpty());
    // An empty path field yields a null configuration, not one with an empty path. Callers have to
    // test for null.
    QVERIFY(!exporting.output_conn_conf());
}

void TestSaveDialog::include_data_data()
{
    // The choice is the index in the sampling combo: 0 for all rows, 1 for top, 2 for bottom, 3
    // for no data. The text, flag and sampling columns are what the dialog must show after that
    // choice.
    QTest::addColumn<qint64>("rows");
    QTest::addColumn<int>("choice");
    QTest::addColumn<QString>("rows_text");
    QTest::addColumn<bool>("included");
    QTest::addColumn<QString>("sampling");
    const qint64 big = MAX + 5;
    // The limit caps the proposal for top and bottom but not for all: with MAX + 5 rows, "all"
    // still shows MAX + 5, while the next two rows show MAX.
    QTest::newRow("all, big") << big << 0 << QString::number(big) << true << "ALL";
    QTest::newRow("top, big") << big << 1 << QString::number(MAX) << true << "TOP";
    QTest::newRow("bottom, big") << big << 2 << QString::number(MAX) << true << "BOTTOM";
    QTest::newRow("top, at the maximum") << MAX << 1 << QString::number(MAX) << true << "TOP";
    // Zero rows is not the same as no data. The field also reads "0" here, but the data still
    // counts as included and the sampling stays "BOTTOM".
    QTest::newRow("bottom, none") << qint64(0) << 2 << "0" << true << "BOTTOM";
    // Choosing no data turns the 40 into "0" and reports the sampling as "ALL", so include_data is
    // what tells this case from a full save.
    QTest::newRow("no data") << qint64(40) << 3 << "0" << false << "ALL";
}

void TestSaveDialog::include_data()
{
    QFETCH(qint64, rows);
    QFETCH(int, choice);
    QFETCH(QString, rows_text);
    QFETCH(bool, included);
    QFETCH(QString, sampling);
    auto wsm = manager();
    SaveDialog d(nullptr, true, QStringLiteral("sales"), SaveMode::SAVE, rows, wsm.get());
    // Above the maximum the dialog opens on "Include Top" with the advanced options open.
    QCOMPARE(d.advanced_options_on(), rows > MAX);
    // The comparison is strict: a count of exactly MAX opens on index 0 with the section folded.
    QCOMPARE(d.ui.include_data_sampling_combo->currentIndex(), rows > MAX ? 1 : 0);
    QCOMPARE(!d.ui.include_data_frame->isHidden(), rows > MAX);
    // Leave "Do not include data" first, so each row's choice is a change.
    d.ui.include_data_sampling_combo->setCurrentIndex(3);
    // The value 123 matches none of the expected texts, so a correct text afterwards shows that
    // the dialog rewrote the field when the choice changed.
    d.ui.include_data_rows_edit->setText(QStringLiteral("123"));
    // A combo box signals only a real change of index. For choice 3 the combo already stands on 3,
    // so it goes to 0 here and back to 3 just below, which makes the handler run again.
    d.ui.include_data_sampling_combo->setCurrentIndex(choice == 3 ? 0 : choice);
    if (choice == 3)
        d.ui.include_data_sampling_combo->setCurrentIndex(3);
    QCOMPARE(d.ui.include_data_rows_edit->text(), rows_text);
    QCOMPARE(d.include_data, included);
    QCOMPARE(d._get_include_data_sampling_combo_value(), sampling);
    QCOMPARE(d.ui.include_data_rows_edit->isHidden(), !included);
    QCOMPARE(d.ui.include_data_rows_label->isHidden(), !included);
    QCOMPARE(d.ui.warning_label->isHidden(), included);
    if (!included)
        QVERIFY(d.ui.warning_label->text().startsWith(QStringLiteral("Warning: If you do not include any data")));
    // The advanced button folds the row; a fold hides the warning.
    const bool open = d.advanced_options_on();
    // The signal is emitted directly, so whatever is connected to pressed() runs without a mouse
    // event. A handler connected to clicked() would not react to it.
    d.ui.advanced_button->pressed();
    QCOMPARE(d.advanced_options_on(), !open);
    QCOMPARE(!d.ui.include_data_frame->isHidden(), !open);
    // This holds for each data row, whichever way the press moved the section. In the "no data"
    // row the warning was showing just before it.
    QVERIFY(d.ui.warning_label->isHidden());
}

void TestSaveDialog::local_paths_data()
{
    // The title is the operation the dialog ends on after the path is chosen. It starts as a
    // worksheet save, and a name that does not end in the worksheet suffix, or has no suffix,
    // moves it to Export Data. The rows in capitals show that letter case in the suffix makes no
    // difference.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("title");
    QTest::addColumn<bool>("refused");
    QTest::newRow("worksheet") << "q3.vmr" << "Save Worksheet" << false;
    QTest::newRow("worksheet, capitals") << "q3.VMR" << "Save Worksheet" << false;
    QTest::newRow("csv") << "q3.csv" << "Export Data" << false;
    QTest::newRow("no suffix") << "q3" << "Export Data" << false;
    QTest::newRow("parquet") << "q3.parquet" << "Export Data" << true;
    QTest::newRow("parquet, capitals") << "q3.PARQUET" << "Export Data" << true;
    QTest::newRow("csv part") << "q3.part" << "Export Data" << true;
}

void TestSaveDialog::local_paths()
{
    QFETCH(QString, name);
    QFETCH(QString, title);
    QFETCH(bool, refused);
    // The file names and filter texts in this test spell the suffix out, so a changed constant
    // fails here first with a clear message.
    QCOMPARE(velmoracore::CoreDef::APP_FILE_TYPE, QStringLiteral(".vmr"));
    ModalBoxDriver boxes;
    Chooser chooser;
    auto wsm = manager();
    SaveDialog d(nullptr, true, QStringLiteral("sales"), SaveMode::SAVE, 10, wsm.get());
    const QString start = d.ui.output_conn_edit->text();
    // Cancelled: nothing changes.
    runtime_snapshot_glbl().last_used_folder = QStringLiteral("/before");
    // The chooser's answer is still empty, so this first click is the cancelled one. The
    // remembered folder was set to a marker beforehand to show that a cancel leaves it alone.
    d.ui.output_conn_browse_button->click();
    QCOMPARE(d.windowTitle(), QStringLiteral("Save Worksheet"));
    QCOMPARE(d.ui.output_conn_edit->text(), start);
    QCOMPARE(runtime_snapshot_glbl().last_used_folder, QStringLiteral("/before"));
    QCOMPARE(chooser.calls.size(), 1);
    // The chooser starts at the path currently in the field, and the worksheet filter is
    // preselected because the dialog is in a save operation.
    QCOMPARE(chooser.calls.first(),
             QStringLiteral("Save File|") + start +
                 QStringLiteral("|Velmora AI Worksheet (*.vmr);; Comma Separated (*.csv);; Excel (*.xlsx);; Parquet "
                                "(*.parquet);; Csv Part (*.part);; JavaScript Object Notation (*.json);;|Velmora AI "
                                "Worksheet (*.vmr)"));

    const QString path = QDir::home().filePath(QStringLiteral("out/") + name);
    chooser.answer = path;
    d.ui.output_conn_browse_button->click();
    QCOMPARE(d.windowTitle(), title);
    // The folder of the chosen file is remembered even when the file kind is then refused, since
    // this check stands before the two cases part.
    QCOMPARE(runtime_snapshot_glbl().last_used_folder, QDir::home().filePath(QStringLiteral("out")));
    // A refusal does not undo the whole choice. The dialog has already moved to Export Data, but
    // the path is emptied, so no destination is left to read. For "q3.parquet" that means the new
    // title, one box, an empty field and a null configuration.
    if (refused) {
        QCOMPARE(boxes.count(), 1);
        QCOMPARE(boxes.last().title, QStringLiteral("Cloud Worker needed"));
        QVERIFY(boxes.last().text.endsWith(QStringLiteral(
            " files need to be processed on a Cloud Worker. \nPlease select a Cloud Worker file as data destination")));
        QVERIFY(d.ui.output_conn_edit->text().isEmpty());
        QVERIFY(!d.output_conn_conf());
    } else {
        QCOMPARE(boxes.count(), 0);
        QCOMPARE(d.ui.output_conn_edit->text(), path);
        // The summary label gets the same path as the field, although the field is the one shown
        // for local data.
        QCOMPARE(d.ui.output_conn_summary_label->text(), path);
        auto conf = std::dynamic_pointer_cast<LocalFileConnConf>(d.output_conn_conf());
        QVERIFY(conf);
        QCOMPARE(conf->file_path, path);
        // Each read builds a new configuration.
        QVERIFY(d.output_conn_conf() != d.output_conn_conf());
    }
}

void TestSaveDialog::answers_follow_the_operation()
{
    Picker picker;
    auto node = worker("i-1", "r1");
    auto wsm = manager(node);
    SaveDialog d(nullptr, false, QStringLiteral("sales"), SaveMode::APPLY_STEPS, 10, wsm.get());
    QVERIFY(!d.input_conn_conf());
    auto source = std::make_shared<NodeFileConnConf>(QStringLiteral("/home/w/other.csv"));
    auto dest = std::make_shared<NodeFileConnConf>(QStringLiteral("/home/w/out.csv"));
    // The queue order must match the two clicks below: the source first, then the destination.
    picker.answers << std::make_shared<Explore2Result>(source, node->region, node)
                   << std::make_shared<Explore2Result>(dest, node->region, node);
    // The input has to come first, because in Apply Steps the dialog asks for an input before it
    // opens the output explorer.
    d.ui.input_conn_browse_button->click();
    d.ui.output_conn_browse_button->click();
    // Shared pointers compare by address, so this expects the very object that was picked. A local
    // path differs: its configuration is built anew on each read.
    QCOMPARE(d.input_conn_conf(), source);
    QCOMPARE(d.output_conn_conf(), dest);
    QCOMPARE(d.ui.input_conn_summary_label->text(), source->friendly_long_desc());
    QVERIFY(!d.ui.output_conn_img_label->isHidden());
    // Switching to Export Data: neither the source nor the destination picked for Apply Steps
    // is an answer any more.
    d.ui.operation_combo->setCurrentIndex(SaveMode::EXPORT_DATA);
    QVERIFY(!d.input_conn_conf());
    QVERIFY(!d.output_conn_conf());
    // The image goes with the picked destination, so it must disappear when the pick stops
    // counting.
    QVERIFY(d.ui.output_conn_img_label->isHidden());
    // Save keeps no default destination once the mode changed: a typed path is the answer.
    d.ui.operation_combo->setCurrentIndex(SaveMode::SAVE);
    QVERIFY(!d.output_conn_conf());
    d.ui.output_conn_edit->setText(QStringLiteral("/tmp/typed.vmr"));
    auto typed = std::dynamic_pointer_cast<LocalFileConnConf>(d.output_conn_conf());
    QVERIFY(typed);
    QCOMPARE(typed->file_path, QStringLiteral("/tmp/typed.vmr"));
    // Clicking OK with nothing chosen still accepts.
    SaveDialog empty(nullptr, true, QStringLiteral("sales"), SaveMode::EXPORT_DATA, 10, wsm.get());
    // exec() blocks, so the click is posted beforehand and runs once the dialog's event loop has
    // started.
    QTimer::singleShot(0, &empty, [&] { empty.ui.buttonBox->button(QDialogButtonBox::Ok)->click(); });
    QCOMPARE(empty.exec(), int(QDialog::Accepted));
}

void TestSaveDialog::rows_are_checked_on_ok()
{
    ModalBoxDriver boxes;
    auto wsm = manager();
    SaveDialog d(nullptr, true, QStringLiteral("sales"), SaveMode::SAVE, 100, wsm.get());
    // The row check is tested with "Include Top" chosen, where the number typed decides how much
    // is saved.
    d.ui.include_data_sampling_combo->setCurrentIndex(1);
    for (const QString &bad : {QString(), QStringLiteral("0")}) {
        d.ui.include_data_rows_edit->setText(bad);
        d.ui.buttonBox->button(QDialogButtonBox::Ok)->click();
        // The result of a dialog that has not been accepted is Rejected from the start, so this
        // shows that OK did not go through. The box counted after the loop shows why.
        QCOMPARE(d.result(), int(QDialog::Rejected));
    }
    QCOMPARE(boxes.count(), 2);
    QVERIFY(boxes.last().text.startsWith(QStringLiteral("Please enter the number of rows to include")));
    // Letters never reach the field.
    d.ui.include_data_rows_edit->setText(QString());
    // The letters are sent as key events because setText() on a line edit bypasses its validator
    // and would not show what typing does.
    QTest::keyClicks(d.ui.include_data_rows_edit, QStringLiteral("ab"));
    QVERIFY(d.ui.include_data_rows_edit->text().isEmpty());
    // The spaces around the number are tolerated: " 25 " is accepted at OK and ends as a sample
    // size of 25.
    d.ui.include_data_rows_edit->setText(QStringLiteral(" 25 "));
    QTimer::singleShot(0, &d, [&] { d.ui.buttonBox->button(QDialogButtonBox::Ok)->click(); });
    QCOMPARE(d.exec(), int(QDialog::Accepted));
    // The count is still 2, one box each for the empty text and the "0", so the valid number
    // raised none.
    QCOMPARE(boxes.count(), 2);
    auto conf = std::dynamic_pointer_cast<LocalFileConnConf>(d.output_conn_conf());
    QCOMPARE(conf->sampling_method, QStringLiteral("TOP"));
    QCOMPARE(conf->sample_size, std::optional<std::int64_t>(25));
}

// A Parquet or Csv Part path typed into the destination is refused at OK, before any export
// starts, as the file chooser refuses it.
void TestSaveDialog::worker_only_kinds_refused_on_ok()
{
    ModalBoxDriver boxes;
    auto wsm = manager();
    SaveDialog d(nullptr, true, QStringLiteral("sales"), SaveMode::EXPORT_DATA, 10, wsm.get());
    // The dialog is shown so that the isVisible() check after each refusal can tell a dialog that
    // stayed open from one that closed.
    d.show();
    for (const QString &name : {QStringLiteral("cars.parquet"), QStringLiteral("cars.part")}) {
        d.ui.output_conn_edit->setText(QDir::home().filePath(name));
        QTest::mouseClick(d.ui.buttonBox->button(QDialogButtonBox::Ok), Qt::LeftButton);
        QCOMPARE(d.result(), int(QDialog::Rejected));
        QVERIFY(d.isVisible());
        QCOMPARE(boxes.last().title, QStringLiteral("Cloud Worker needed"));
        QVERIFY2(boxes.last().text.contains(QStringLiteral("files need to be processed on a Cloud Worker")),
                 qPrintable(boxes.last().text));
    }
    // One box for each refused path. The csv path that follows goes through in the same dialog, so
    // a refusal leaves it usable.
    QCOMPARE(boxes.count(), 2);
    d.ui.output_conn_edit->setText(QDir::home().filePath(QStringLiteral("cars.csv")));
    QTest::mouseClick(d.ui.buttonBox->button(QDialogButtonBox::Ok), Qt::LeftButton);
    QCOMPARE(d.result(), int(QDialog::Accepted));
    QCOMPARE(boxes.count(), 2);
}

void TestSaveDialog::explorer_restrictions_data()
{
    // In the expected texts "<all>" stands for a restriction that was not set. The other values
    // are joined in the order the dialog lists them.
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("with_worker");
    QTest::addColumn<QString>("regions");
    QTest::addColumn<QString>("kinds");
    QTest::addColumn<QString>("ids");
    QTest::addColumn<QString>("file_name");
    // A worksheet from a worker may be saved locally or on a worker in its region, so two regions
    // and two file kinds are allowed and no single worker is required. The tab name "sales" gives
    // the proposed name "sales.vmr".
    QTest::newRow("save on a worker") << 0 << true << "local,r1" << "local,node" << "<all>" << "sales.vmr";
    // Exported data has to stay on the worker that holds it, so both the region and the worker id
    // are pinned, while the kind of connection is left open.
    QTest::newRow("export on a worker") << 2 << true << "r1" << "<all>" << "i-1" << "";
    QTest::newRow("export of local data") << 2 << false << "local" << "<all>" << "<all>" << "";
}

void TestSaveDialog::explorer_restrictions()
{
    QFETCH(int, mode);
    QFETCH(bool, with_worker);
    QFETCH(QString, regions);
    QFETCH(QString, kinds);
    QFETCH(QString, ids);
    QFETCH(QString, file_name);
    Picker picker;
    // One column decides both the manager's node and, negated, the dialog's local flag, which
    // keeps them consistent.
    auto wsm = manager(with_worker ? worker("i-1", "r1") : nullptr);
    SaveDialog d(nullptr, !with_worker, QStringLiteral("sales"), SaveMode::from_value(mode), 10, wsm.get());
    d.ui.output_conn_browse_button->click();
    QCOMPARE(picker.asked.size(), 1);
    const Explore2Task &t = *picker.asked.first();
    QCOMPARE(t.mode, Explore2Mode::SAVE);
    QCOMPARE(t.ok_button_text, QStringLiteral("Select output"));
    QCOMPARE(region_names(t), regions);
    QStringList k;
    // The list is optional, so it is read only when set. Otherwise the comparison below uses
    // "<all>".
    if (t.allowed_conn_types)
        for (VMRConn c : *t.allowed_conn_types)
            k << (c == VMRConn::LOCAL_FILE ? "local" : c == VMRConn::NODE_FILE ? "node" : "other");
    QCOMPARE(t.allowed_conn_types ? k.join(QLatin1Char(',')) : QStringLiteral("<all>"), kinds);
    QCOMPARE(t.allowed_node_instance_ids ? t.allowed_node_instance_ids->join(QLatin1Char(',')) : QStringLiteral("<all>"),
             ids);
    // An unset name is read as an empty string, so the empty entries in the data rows stand for no
    // proposed name.
    QCOMPARE(t.default_file_name.value_or(QString()), file_name);
}

void TestSaveDialog::explorer_picks_and_warnings()
{
    ModalBoxDriver boxes;
    Picker picker;
    // The two workers have the same region name and differ by id, so the warning below must come
    // from the worker and not from the region.
    auto first = worker("i-1", "r1");
    auto second = worker("i-2", "r1");
    // Loaded from a worker file: the input explorer keeps to the worker.
    auto wsm = manager(first, std::make_shared<NodeFileConnConf>(QStringLiteral("/home/w/in.csv")));
    SaveDialog d(nullptr, false, QStringLiteral("sales"), SaveMode::APPLY_STEPS, 10, wsm.get());
    // No output before an input.
    d.ui.output_conn_browse_button->click();
    QCOMPARE(boxes.count(), 1);
    QCOMPARE(boxes.last().text, QStringLiteral("Please select input data source first"));
    // The request for an input ends the click before the explorer is asked, so nothing was
    // recorded.
    QVERIFY(picker.asked.isEmpty());

    auto pandas = std::make_shared<velmoracore::EngConf>(velmoracore::EngConf{velmoracore::VMREng::PANDAS});
    auto dask = std::make_shared<velmoracore::EngConf>(velmoracore::EngConf{velmoracore::VMREng::DASK});
    picker.answers << std::make_shared<Explore2Result>(std::make_shared<NodeFileConnConf>(QStringLiteral("/a.csv")),
                                                       first->region, first, pandas);
    d.ui.input_conn_browse_button->click();
    QCOMPARE(picker.asked.last()->mode, Explore2Mode::SELECT_PATH);
    QCOMPARE(picker.asked.last()->ok_button_text, QStringLiteral("Select input"));
    // The limits come from the manager's own worker: its region "r1" here, its id "i-1" in the
    // next check.
    QCOMPARE(region_names(*picker.asked.last()), QStringLiteral("r1"));
    QCOMPARE(picker.asked.last()->allowed_node_instance_ids, std::optional<QStringList>(QStringList{"i-1"}));
    // The note combines the name of the picked worker with the engine of the same pick.
    QCOMPARE(d.ui.cloud_node_label->text(),
             QStringLiteral("worker i-1 Cloud Worker and PANDAS data processing engine will be used to apply steps."));
    QVERIFY(!d.ui.input_conn_img_label->isHidden());

    // Another worker with the same engine: the worker warning.
    picker.answers << std::make_shared<Explore2Result>(std::make_shared<NodeFileConnConf>(QStringLiteral("/b.csv")),
                                                       second->region, second, pandas);
    // The test picker records the restriction to "i-1" but does not enforce it. That is how an
    // answer from "i-2" can reach the dialog and bring up the warning.
    d.ui.output_conn_browse_button->click();
    QCOMPARE(picker.asked.last()->allowed_node_instance_ids, std::optional<QStringList>(QStringList{"i-1"}));
    QVERIFY(!d.ui.warning_label->isHidden());
    QCOMPARE(d.ui.warning_label->text(),
             QStringLiteral("Warning: Data source and destination Cloud Workers are different. \nSource: worker i-1 "
                            "(will be used)\nDestination: worker i-2 (will be ignored)"));
    // Another engine too: the engine warning wins.
    picker.answers << std::make_shared<Explore2Result>(std::make_shared<NodeFileConnConf>(QStringLiteral("/b.csv")),
                                                       second->region, second, dask);
    // Now both the worker and the engine differ from the source. Only one text fits the label, and
    // the engine is the difference reported.
    d.ui.output_conn_browse_button->click();
    QCOMPARE(d.ui.warning_label->text(),
             QStringLiteral("Warning: Data processing engines are different. \nSource: PANDAS (will be used)\n"
                            "Destination: DASK (will be ignored)"));
    // A cancelled pick changes nothing.
    const auto before = d.output_conn_conf();
    // The answer queue is empty again, so the picker returns null. The check after it compares
    // addresses, so the earlier pick itself must still be in place.
    d.ui.output_conn_browse_button->click();
    QCOMPARE(d.output_conn_conf(), before);
    // A pick without a configuration hides and clears the image.
    picker.answers << std::make_shared<Explore2Result>(nullptr, second->region, second, dask);
    // This result is not null, so it is no cancel. It replaces the earlier pick with one that has
    // no configuration to draw.
    d.ui.output_conn_browse_button->click();
    QVERIFY(d.ui.output_conn_img_label->isHidden());
    QVERIFY(d.ui.output_conn_img_label->pixmap().isNull());
}

void TestSaveDialog::buttons_keep_their_place_data()
{
    // The helper supplies the "window" column that the test fetches, so the whole sequence runs
    // once for each host window size.
    test::add_window_sizes();
}

// Each choice leaves OK and Cancel where the pointer left them and the dialog's size as it was:
// each operation with its own rows, the included data with its warning, sources and destinations
// picked with their long descriptions and the warnings they bring.
void TestSaveDialog::buttons_keep_their_place()
{
    using test::choose_item;
    QFETCH(QSize, window);
    test::HostWindow main(window);
    ModalBoxDriver boxes;
    // Waiting until the window is exposed lets the layout settle before positions are recorded.
    // The lambda returns the outcome so that QVERIFY can stop the test if the window never
    // appears.
    auto show = [](QDialog &d) {
        d.show();
        return QTest::qWaitForWindowExposed(&d);
    };
    {
        auto wsm = manager();
        SaveDialog d(&main, true, QStringLiteral("sales"), SaveMode::SAVE, 10, wsm.get());
        QVERIFY(show(d));
        // The included data is in the advanced section, which grows the dialog as the user asks.
        test::click(d.ui.advanced_button);
        // The section has to be open before moves_over starts, because opening it changes the
        // dialog's size and would be counted as a move.
        QVERIFY(d.advanced_options_on());
        // The steps run in order on the same dialog, and each returns false if its choice could
        // not be made. An empty result means nothing moved; otherwise the text goes into the
        // failure message.
        const QString moved = test::moves_over(d, d.ui.buttonBox, {
            // The longest warning is read whole in its room, not cut.
            {"no data included, its warning", [&] {
                 return choose_item(d.ui.include_data_sampling_combo, "Do not include data") && !d.grab().isNull() &&
                        d.ui.warning_label->toolTip().isEmpty();
             }},
            {"top rows", [&] { return choose_item(d.ui.include_data_sampling_combo, "Include Top"); }},
            {"export data", [&] { return choose_item(d.ui.operation_combo, "Export Data"); }},
            {"save as", [&] { return choose_item(d.ui.operation_combo, "Save Worksheet As"); }},
        });
        QVERIFY2(moved.isEmpty(), qPrintable("local: " + moved));
    }
    {
        // The Picker lives in this block because the worker dialog's browse buttons ask the
        // explorer, while the block above clicks none.
        Picker picker;
        auto first = worker("i-1", "r1");
        // The name is long on purpose: it appears in the worker warning, which then needs the most
        // room.
        auto second = worker("i-2-of-the-analytics-team-with-a-long-name-in-the-west-region", "r1");
        auto wsm = manager(first, std::make_shared<NodeFileConnConf>(QStringLiteral("/home/w/in.csv")));
        SaveDialog d(&main, false, QStringLiteral("sales"), SaveMode::EXPORT_DATA, 10, wsm.get());
        QVERIFY(show(d));
        auto pandas = std::make_shared<velmoracore::EngConf>(velmoracore::EngConf{velmoracore::VMREng::PANDAS});
        auto dask = std::make_shared<velmoracore::EngConf>(velmoracore::EngConf{velmoracore::VMREng::DASK});
        const QString long_path = "/home/w/" + QString(12, u'd') + "/quarterly_sales_of_every_region_with_returns.csv";
        // Builds a step for moves_over and does not click yet. The answer is queued when the step
        // runs, just before its own click, so the answers cannot get out of order.
        auto pick = [&](QAbstractButton *b, std::shared_ptr<CloudNode> on, std::shared_ptr<velmoracore::EngConf> eng,
                        const QString &path) {
            // The parameters of pick are captured by value because the step runs after pick has
            // returned. The picker is captured by reference, since the step must fill the live
            // queue.
            return [&, b, on, eng, path] {
                picker.answers << std::make_shared<Explore2Result>(std::make_shared<NodeFileConnConf>(path), on->region, on, eng);
                test::click(b);
                // An empty queue shows that the click reached the button and the dialog took the
                // answer. A click that opened no explorer would leave the answer behind and fail
                // the step.
                return picker.answers.isEmpty();
            };
        };
        // The order matters. The source is picked before the destinations that are compared with
        // it, then the worker warning appears, the engine warning replaces it, and a pick from the
        // source's own worker and engine clears it. The last step returns to the operation the
        // dialog opened with.
        const QString moved = test::moves_over(d, d.ui.buttonBox, {
            {"long destination", pick(d.ui.output_conn_browse_button, first, pandas, long_path)},
            {"apply steps", [&] { return choose_item(d.ui.operation_combo, "Apply Steps to another Data Source"); }},
            {"long source", pick(d.ui.input_conn_browse_button, first, pandas, long_path)},
            {"another worker's destination, its warning", pick(d.ui.output_conn_browse_button, second, pandas, "/b.csv")},
            {"another engine, its warning", pick(d.ui.output_conn_browse_button, second, dask, "/b.csv")},
            {"same worker, no warning", pick(d.ui.output_conn_browse_button, first, pandas, "/b.csv")},
            {"export data again", [&] { return choose_item(d.ui.operation_combo, "Export Data"); }},
        });
        QVERIFY2(moved.isEmpty(), qPrintable("worker: " + moved));
    }
}

// The tests build widgets, so the generated main must create a QApplication. The moc output is
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestSaveDialog)
#include "tst_save_dialog.moc"
