// Code export of a worksheet tab: the dependency flow over join steps, the notebook pages asked
// for after an export, the completion's boxes, and the request built from the code export
// dialog and sent to the real local velmora-worker.
#include "sheet_pane_fixture.h"

#include "app/event_hub/signal_registry.h"
#include "app/job_base/vmr_thread.h"
#include "core/cloud/api/api_def_model.h"
#include "core/cloud/cloud_node.h"
#include "core/cloud/node_paths.h"
#include "core/data/conn_conf.h"
#include "core/data/eng_conf.h"
#include "worksheet/prep_prompts/code_export_dialog.h"
#include "worksheet/sheet_pane_jobs/cancellable_task.h"
#include "worksheet/sheet_pane_jobs/export_code_thread.h"
#include "support/worker_fixture.h"
#include "support/test_waits.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QThread>
#include <QStatusBar>

#include <map>

using namespace velmora;
using namespace velmora::test;
using velmoracore::Step;
using velmoracore::StepParam;
using velmoracore::StepType;
using velmoracore::WorksheetManager;

namespace {

// One recorded emission of the signal that asks for an external service page. The signal's
// trailing int is not kept, so tests cannot check it here.
struct OpenRequest {
    QString ext_svc_name, tab_name, url_suffix, tool_tip;
    velmoracore::CloudNodePtr node;
};

// Builds a JOIN step with nothing but the right-hand worksheet's id, which is what the flow walk
// follows. The step is put straight into a step_list and is not run by these tests.
Step join_step(const QString &right_uuid)
{
    return Step(StepType::JOIN, {{StepParam::RIGHT_WS_UUID, right_uuid}});
}

// Worksheets named by letters: "W:A,B;A:C" joins W to A and B, A to C. Every letter of the
// spec is open and exports its data unless listed in no_export; letters in closed are not open.
struct Sheets {
    // by_name owns the managers and list borrows raw pointers to them, so a Sheets object must
    // outlive every use of its list. A closed sheet stays owned here but is left out of list.
    std::map<QString, std::unique_ptr<WorksheetManager>> by_name;
    QList<WorksheetManager *> list;

    // Finds or creates the sheet for a letter, so a letter named several times in a spec stands
    // for one worksheet. For "A" the id is "uuid-A" and the tab name "sheet A".
    WorksheetManager *get(const QString &name)
    {
        // The reference is to the map's own slot, which operator[] creates as null on first use.
        // Assigning through it below stores the new manager in the map.
        auto &w = by_name[name];
        if (!w) {
            w = std::make_unique<WorksheetManager>();
            w->ws.ws_uuid = QStringLiteral("uuid-") + name;
            w->set_tab_name(QStringLiteral("sheet ") + name);
            // Exporting is the default for every letter; the constructor takes it away again for
            // those in no_export.
            w->ws.export_data_step = Step(StepType::SAVE);
        }
        return w.get();
    }

    Sheets(const QString &spec, const QString &no_export, const QString &closed)
    {
        get(QStringLiteral("W"));
        // "W:A,B;A:C" gives the entries "W:A,B" and "A:C". An empty spec gives none, which leaves
        // W alone because it is created before the loop.
        for (const QString &entry : spec.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            const QStringList parts = entry.split(QLatin1Char(':'));
            WorksheetManager *w = get(parts[0]);
            // value(1) yields an empty string for an entry without a colon, so such an entry
            // declares a sheet with no joins. A letter repeated on the right, as in "W:A,A", adds
            // two join steps to the same sheet.
            for (const QString &right : parts.value(1).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
                get(right);
                w->ws.step_list << join_step(QStringLiteral("uuid-") + right);
            }
        }
        for (const QChar c : no_export)
            get(c)->ws.export_data_step.reset();
        // The map iterates in key order, so list is alphabetical whatever the order of the spec:
        // A, B, W for "W:A,B". Join steps that point at a closed sheet are kept, so their id finds
        // no match in list.
        for (auto &[name, w] : by_name)
            if (!closed.contains(name))
                list << w.get();
    }
    // Letters back from a flow of ids.
    static QString letters(QString flow) { return flow.remove(QStringLiteral("uuid-")); }
};

} // namespace

// The tests share one fixture and one worker. Page requests reach them through the signal
// connection made in initTestCase, which appends to requests, and init empties that list before
// each test.
class TstSheetPaneExportCode : public QObject {
    Q_OBJECT
    SheetFixture fx;
    // Started once in initTestCase. Tabs from open_on_worker read their data from its home folder,
    // and the export tests look for generated files there.
    velmoratest::WorkerFixture worker;
    QList<OpenRequest> requests;

    // Opens a CSV tab without giving it a worker node. It returns null on failure instead of
    // asserting, because QVERIFY contains a bare return and cannot stand in a function that
    // returns a value; callers verify the pointer.
    std::shared_ptr<WSTab> open_local()
    {
        auto tab = fx.open_ready(fx.csv());
        return tab && tab->ready() ? tab : nullptr;
    }

    // Writes a small CSV into the worker's home and opens it through the worker's node, waiting
    // until the tab is usable. The name becomes both the file's base name and the tab name, which
    // later shows up in flows and in module names such as sales.py.
    std::shared_ptr<WSTab> open_on_worker(const QString &name)
    {
        const QString path = QDir(worker.home()).filePath(name + QStringLiteral(".csv"));
        QFile f(path);
        // WriteOnly truncates, so several tests can open a tab under the same name and each starts
        // from the same two rows.
        f.open(QIODevice::WriteOnly);
        f.write("region,units\nNorth,3\nSouth,5\n");
        f.close();
        auto tab = std::dynamic_pointer_cast<WSTab>(
            fx.tm->create_sheet_pane(std::make_shared<velmoracore::NodeFileConnConf>(path), name, worker.node()));
        if (!tab || !tab->open())
            return nullptr;
        fx.tm->add_tab(tab);
        // Both conditions are needed: loading must have ended and the tab must accept work.
        // qWaitFor keeps the event loop running meanwhile, so queued results can arrive.
        if (!QTest::qWaitFor([&]() { return !tab->_loading && tab->ready(); }, velmora_test::wait_ms()))
            return nullptr;
        return tab;
    }

    // Answers the next code export dialog: untick everything, then tick the named boxes and
    // set the export name.
    static DialogAction answer(const QStringList &boxes, const std::optional<QString> &export_name = std::nullopt)
    {
        // The lambda copies its captures because it runs later, when the dialog is up and the
        // arguments of answer() are gone.
        return DialogAction::accept(QStringLiteral("velmora::CodeExportDialog"), [=](QDialog *d) {
            // The dialog starts with an engine and the notebook ticked, so these are cleared first
            // to make the named boxes the whole selection. The suffix test limits this to the
            // engine and template boxes; other check boxes keep their state.
            for (QCheckBox *box : d->findChildren<QCheckBox *>())
                if (box->objectName().endsWith(QLatin1String("CheckBox")))
                    box->setChecked(false);
            // The names must be object names that exist in the dialog, since findChild returns
            // null for an unknown one.
            for (const QString &name : boxes)
                d->findChild<QCheckBox *>(name)->setChecked(true);
            // Without a value the name proposed by the dialog stays. An empty string is different:
            // it would overwrite the proposal.
            if (export_name)
                d->findChild<QLineEdit *>(QStringLiteral("export_name_edit"))->setText(*export_name);
        });
    }

private Q_SLOTS:
    void initTestCase()
    {
        fx.start();
        QVERIFY2(worker.start(), qPrintable(worker.error()));
        // Connected once for the whole run with this object as receiver, so the recorder survives
        // the disconnect done in init, which names another receiver.
        runtime_snapshot_glbl().signals->connect_to_on_open_ext_svc_web_page(
            this, [this](const QString &svc, const velmoracore::CloudNodePtr &node, const QString &tab_name,
                         const QString &suffix, const QString &tool_tip, int) {
                requests << OpenRequest{svc, tab_name, suffix, tool_tip, node};
            });
    }
    void init()
    {
        // Comes before the disconnect so that the connection removed is that of the tab manager
        // this test will use. The null slot removes whatever that context has connected to this
        // signal and leaves the recorder alone.
        fx.fresh();
        // The requests are only recorded here: the tab manager's notebook tabs stay closed.
        QObject::disconnect(runtime_snapshot_glbl().signals, &SignalRegistry::_on_open_ext_svc_web_page,
                            fx.tm->context(), nullptr);
        // Tests compare exact counts and orders of requests, so nothing may be carried over from
        // the test before.
        requests.clear();
    }
    void cleanup() { fx.finish(); }

    // Qt Test calls a slot ending in _data first and then runs the slot of the same name once per
    // row it added.
    void dag_flow_data();
    void dag_flow();
    void dag_flow_depth_limit();
    void final_details_of_unknown_and_empty_flows();
    void display_data();
    void display();
    void view_files_of_the_ticked_templates_data();
    void view_files_of_the_ticked_templates();
    void display_without_worker_or_view();
    void finished_boxes_data();
    void finished_boxes();
    void dialog_defaults();
    void refused_requests();
    void request_values_data();
    void request_values();
    void export_on_the_worker();
    void export_opens_what_was_ticked_data();
    void export_opens_what_was_ticked();
    void a_long_export_shows_its_cancel_and_tells_the_workers_answer();
};

// In the expected text "X >> Y" means X is exported before Y, and brackets group the upstream
// sheets of one join target. final_list holds the sheets in order of first appearance in that
// text, without repeats.
void TstSheetPaneExportCode::dag_flow_data()
{
    QTest::addColumn<QString>("spec");
    QTest::addColumn<QString>("no_export");
    QTest::addColumn<QString>("closed");
    QTest::addColumn<QString>("flow");
    QTest::addColumn<QString>("final_list");
    QTest::newRow("no joins") << "" << "" << "" << "W" << "W";
    QTest::newRow("one join") << "W:A" << "" << "" << "A >> W" << "AW";
    QTest::newRow("two joins") << "W:A,B" << "" << "" << "[A, B] >> W" << "ABW";
    QTest::newRow("chain") << "W:A;A:X" << "" << "" << "X >> A >> W" << "XAW";
    QTest::newRow("mixed") << "W:A,B;A:C,D" << "" << "" << "[[C, D] >> A, B] >> W" << "CDABW";
    // Brackets depend on the upstream text, not on the number of joins: A is W's single upstream,
    // but "[C, D] >> A" contains a comma and so is bracketed. Compare "chain", where "X >> A" is
    // not.
    QTest::newRow("single upstream with a comma") << "W:A;A:C,D" << "" << "" << "[[C, D] >> A] >> W" << "CDAW";
    // Two joins to A give two entries in the flow text but one entry in the final list.
    QTest::newRow("joined twice") << "W:A,A" << "" << "" << "[A, A] >> W" << "AW";
    // C is reached through both A and B and appears under each, so having been visited in another
    // branch is no reason to drop a sheet. The final list still has C once, at its first position.
    QTest::newRow("diamond") << "W:A,B;A:C;B:C" << "" << "" << "[C >> A, C >> B] >> W" << "CABW";
    // A has no export step, so the walk stops there. X goes too, although it exports, because it
    // is reached only through A.
    QTest::newRow("joined without export") << "W:A;A:X" << "A" << "" << "W" << "W";
    // The sheet being exported is the root of the walk and is included whether or not it has an
    // export step of its own.
    QTest::newRow("exporting sheet needs no export") << "W:A" << "W" << "" << "A >> W" << "AW";
    // A's id is in W's join step but not in the list of open sheets, so the join is skipped. One
    // upstream is left and the brackets disappear.
    QTest::newRow("joined not open") << "W:A,B" << "" << "A" << "B >> W" << "BW";
    // A join back into the walk contributes nothing (the walk does not fail).
    QTest::newRow("cycle") << "W:A;A:W" << "" << "" << "A >> W" << "AW";
    QTest::newRow("cycle, exporting sheet without export") << "W:A;A:W" << "W" << "" << "A >> W" << "AW";
    QTest::newRow("joins itself") << "W:W" << "" << "" << "W" << "W";
    // The loop lies between A and B, away from the root. The walk goes W, A, B and drops B's join
    // back to A because A is already on the current path, which ends the recursion.
    QTest::newRow("cycle below") << "W:A;A:B;B:A" << "" << "" << "B >> A >> W" << "BAW";
}

// Runs the two halves in sequence: the walk turns join steps into a text of ids, then the second
// function turns that text into the ordered sheets and a text of names.
void TstSheetPaneExportCode::dag_flow()
{
    QFETCH(QString, spec);
    QFETCH(QString, no_export);
    QFETCH(QString, closed);
    QFETCH(QString, flow);
    QFETCH(QString, final_list);
    auto tab = open_local();
    QVERIFY(tab);
    Sheets sheets(spec, no_export, closed);
    const QString with_uuids = tab->_generate_dag_flow(sheets.list, QStringLiteral("uuid-W"));
    QCOMPARE(Sheets::letters(with_uuids), flow);
    const auto [wsms, final_flow] = WSTab::_get_final_dag_flow_details(sheets.list, with_uuids);
    // Tab names end in the sheet's letter, so their last characters joined together show both
    // which sheets came back and in what order.
    QString letters;
    for (WorksheetManager *w : wsms)
        letters += w->ws.tab_name.back();
    QCOMPARE(letters, final_list);
    // The final text names each sheet by its code-friendly name, with the same brackets and arrows.
    QString expected = flow;
    // Rewrites each lone capital, so "[A, B] >> W" becomes "[sheet_A, sheet_B] >> sheet_W". The
    // tab name "sheet A" has a blank, and the underscore is what its code-friendly form puts
    // there.
    expected.replace(QRegularExpression(QStringLiteral("\\b([A-Z])\\b")), QStringLiteral("sheet_\\1"));
    QCOMPARE(final_flow, expected);
}

// Pins the recursion limit from both sides: a chain reaching depth 501 must throw, and one ending
// at depth 500 must come out whole.
void TstSheetPaneExportCode::dag_flow_depth_limit()
{
    auto tab = open_local();
    QVERIFY(tab);
    // A chain of distinct worksheets: the last of 501 is reached at depth 500, of 502 at 501.
    std::vector<std::unique_ptr<WorksheetManager>> owned;
    QList<WorksheetManager *> list;
    // Makes 502 sheets with ids "0" to "501", each joined by the one before it. Sheet 0 is at
    // depth 0, so sheet i is at depth i.
    for (int i = 0; i <= 501; ++i) {
        owned.push_back(std::make_unique<WorksheetManager>());
        owned.back()->ws.ws_uuid = QString::number(i);
        owned.back()->ws.export_data_step = Step(StepType::SAVE);
        if (i > 0)
            owned[i - 1]->ws.step_list << join_step(QString::number(i));
        list << owned.back().get();
    }
    QVERIFY_THROWS_EXCEPTION(velmoracore::ValueError, tab->_generate_dag_flow(list, QStringLiteral("0")));
    // The depth is checked before the joined sheet is looked up: drop the last join too.
    list.removeLast();
    // Sheet 500 is now the last in the list but would still hold a join to 501. Following it would
    // reach depth 501 and throw, even though that sheet is no longer listed.
    owned[500]->ws.step_list.clear();
    const QString flow = tab->_generate_dag_flow(list, QStringLiteral("0"));
    // Upstream comes first, so the deepest sheet opens the text and the root closes it. No sheet
    // has two upstreams, hence no brackets.
    QVERIFY(flow.startsWith(QStringLiteral("500 >> 499 >> ")));
    QVERIFY(flow.endsWith(QStringLiteral(" >> 1 >> 0")));
}

void TstSheetPaneExportCode::final_details_of_unknown_and_empty_flows()
{
    Sheets sheets{QString(), QString(), QString()};
    // Names that match no sheet, here "gone" and "x", stay in the text as they are and add nothing
    // to the sheet list. Only the id of W is replaced.
    const auto [wsms, flow] = WSTab::_get_final_dag_flow_details(sheets.list, QStringLiteral("[gone, uuid-W] >> x"));
    QCOMPARE(wsms.size(), 1);
    QCOMPARE(flow, QStringLiteral("[gone, sheet_W] >> x"));
    // An empty flow is accepted and gives no sheets and no text.
    const auto [none, empty] = WSTab::_get_final_dag_flow_details(sheets.list, QString());
    QVERIFY(none.isEmpty());
    QVERIFY(empty.isEmpty());
}

void TstSheetPaneExportCode::display_data()
{
    // files is everything the export produced, shown is the part meant for reading, and suffixes
    // are the expected page requests in order. Requests run from the last shown file to the first,
    // so the first ends up on top.
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("shown");
    QTest::addColumn<QStringList>("suffixes");
    // The home prefix that is cut from a path before it goes into the address:
    // "/home/ubuntu/x/a.py" is asked for as "x/a.py".
    const QString h = QStringLiteral("/home/ubuntu/");
    // A file with no other result in its folder opens under /doc/tree. The next row adds a
    // requirements.txt beside the notebook and expects /lab/tree instead.
    QTest::newRow("lone file") << QStringList{h + "code/x/a.ipynb"} << QStringList{h + "code/x/a.ipynb"}
                               << QStringList{"/doc/tree/code/x/a.ipynb"};
    // The files that serve a notebook or a module list after it: they never open in its place.
    QTest::newRow("notebook before its folder's other files")
        << QStringList{h + "x/a.ipynb", h + "x/requirements.txt"} << QStringList{h + "x/a.ipynb"}
        << QStringList{"/lab/tree/x/a.ipynb"};
    QTest::newRow("notebook and module, the first on top")
        << QStringList{h + "x/a.ipynb", h + "x/p/a.py", h + "x/p/__init__.py", h + "x/requirements.txt"}
        << QStringList{h + "x/a.ipynb", h + "x/p/a.py"} << QStringList{"/lab/tree/x/p/a.py", "/lab/tree/x/a.ipynb"};
    // "e2" begins with "e", so a plain prefix comparison would count b.py as a neighbour of a.py.
    // Folders must be compared whole, which leaves both files alone and under /doc/tree.
    QTest::newRow("sibling with the folder's name as prefix")
        << QStringList{h + "e/a.py", h + "e2/b.py"} << QStringList{h + "e/a.py", h + "e2/b.py"}
        << QStringList{"/doc/tree/e2/b.py", "/doc/tree/e/a.py"};
    // The same path twice counts as one file, so it has no neighbour and stays under /doc/tree.
    QTest::newRow("repeated entry") << QStringList{h + "x/a.py", h + "x/a.py"} << QStringList{h + "x/a.py"}
                                    << QStringList{"/doc/tree/x/a.py"};
    // A blank becomes %20 and the hash %23, which would otherwise start a URL fragment. The
    // slashes between segments stay.
    QTest::newRow("segments encoded") << QStringList{h + "my code/a#1.py"} << QStringList{h + "my code/a#1.py"}
                                      << QStringList{"/doc/tree/my%20code/a%231.py"};
    // Outside the worker's home nothing is asked for (the status bar says so).
    QTest::newRow("outside the home") << QStringList{"/data/a.py", h + "x/a.py"}
                                      << QStringList{"/data/a.py", h + "x/a.py"} << QStringList{"/doc/tree/x/a.py"};
    // A bare name has no home prefix to cut, so it is handled like a path outside the home: no
    // request, and the status bar message.
    QTest::newRow("no folder") << QStringList{"a.py"} << QStringList{"a.py"} << QStringList{};
    // A result exists but none of it is for reading. This gives no request and also no status bar
    // message, unlike the row above.
    QTest::newRow("nothing to read") << QStringList{h + "x/requirements.txt"} << QStringList{} << QStringList{};
}

// Feeds _display_exported_code from a task object that is filled by hand and not started, so no
// worker is needed and the file lists can take any shape.
void TstSheetPaneExportCode::display()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, shown);
    QFETCH(QStringList, suffixes);
    auto tab = open_local();
    QVERIFY(tab);
    auto node = std::make_shared<velmoracore::CloudNode>();
    node->name = QStringLiteral("w1");
    tab->wsm_ptr->node = node;
    // An earlier message left in the status bar could be mistaken for the refusal compared at the
    // end.
    fx.win->statusbar->clearMessage();
    ExportCodeThread task(fx.win.get(), {}, {}, {}, QString());
    task.result_file_list = files;
    task.view_file_list = shown;
    tab->_display_exported_code(&task);
    QStringList got;
    for (const OpenRequest &r : requests) {
        got << r.url_suffix;
        QCOMPARE(r.ext_svc_name, QStringLiteral("jupyter_lab"));
        QCOMPARE(r.tab_name, QStringLiteral("w1 notebook"));
        QCOMPARE(r.tool_tip, QStringLiteral("jupyter notebook on w1"));
        QCOMPARE(r.node, velmoracore::CloudNodePtr(node));
    }
    QCOMPARE(got, suffixes);
    // The two refused rows are recognised by their first shown file. value(0) gives an empty
    // string for an empty list, so the row with nothing to read counts as not refused.
    const bool refused = shown.value(0) == QLatin1String("/data/a.py") || shown.value(0) == QLatin1String("a.py");
    // Comparing two booleans checks both directions: the message must appear for refused files and
    // must be absent for the others.
    QCOMPARE(fx.win->statusbar->currentMessage() == velmoracore::NodePaths::NOT_OPENABLE_IN_JUPYTER_MSG, refused);
    tab->wsm_ptr->node.reset();
}

void TstSheetPaneExportCode::view_files_of_the_ticked_templates_data()
{
    QTest::addColumn<QStringList>("templates");
    QTest::addColumn<bool>("worker_names_them");
    QTest::addColumn<QStringList>("shown");
    // No ticked templates means no filter, so whatever the worker names is kept.
    QTest::newRow("what the worker names") << QStringList{} << true
                                           << QStringList{"p/nb.ipynb", "p/pkg/ws.py", "p/pkg_workflow.py"};
    QTest::newRow("only the ticked ones") << QStringList{"AIRFLOW"} << true << QStringList{"p/pkg_workflow.py"};
    // The package's __init__.py, requirements.txt and the helper under models are not picked by
    // name. The workflow file would be, but AIRFLOW is not among the ticked templates here.
    QTest::newRow("an older worker: by their names") << QStringList{"JUPYTER", "PYTHON_LIB"} << false
                                                     << QStringList{"p/nb.ipynb", "p/pkg/ws.py"};
}

// What an answer names for reading, filtered by what the user ticked; a worker that names
// nothing gets its notebooks, workflows and package modules by their names.
void TstSheetPaneExportCode::view_files_of_the_ticked_templates()
{
    QFETCH(QStringList, templates);
    QFETCH(bool, worker_names_them);
    QFETCH(QStringList, shown);
    velmoracore::GenerateCodeResponse code;
    code.generated_file_paths = {"p/nb.ipynb", "p/pkg/ws.py", "p/pkg/__init__.py", "p/requirements.txt",
                                 "p/pkg_workflow.py", "p/models/m/helper.py"};
    if (worker_names_them) {
        // The two lists run in parallel: the template at an index belongs to the path at the same
        // index. With AIRFLOW ticked, index 2 matches and p/pkg_workflow.py is kept.
        code.view_file_paths = {"p/nb.ipynb", "p/pkg/ws.py", "p/pkg_workflow.py"};
        code.view_file_templates = {"JUPYTER", "PYTHON_LIB", "AIRFLOW"};
    }
    ExportCodeThread task(fx.win.get(), {}, {}, {}, QString());
    task.view_templates = templates;
    task.note_view_files(code);
    task.note_view_files(code); // a second answer naming the same files adds none
    QCOMPARE(task.view_file_list, shown);
}

// Calls _display_exported_code twice, first on a tab without a node and then with a node but the
// view flag off, and expects no page request from either.
void TstSheetPaneExportCode::display_without_worker_or_view()
{
    auto tab = open_local();
    QVERIFY(tab);
    ExportCodeThread task(fx.win.get(), {}, {}, {}, QString());
    task.result_file_list = {QStringLiteral("/home/ubuntu/x/a.py")};
    tab->_display_exported_code(&task);
    QVERIFY(requests.isEmpty());
    tab->wsm_ptr->node = std::make_shared<velmoracore::CloudNode>();
    task.view_exported_code_after_complete = false;
    tab->_display_exported_code(&task);
    QVERIFY(requests.isEmpty());
    tab->wsm_ptr->node.reset();
}

// Covers all four combinations, since the note about several workers is shown after a failure as
// well as after a success.
void TstSheetPaneExportCode::finished_boxes_data()
{
    QTest::addColumn<bool>("success");
    QTest::addColumn<bool>("multiple_nodes");
    QTest::newRow("success") << true << false;
    QTest::newRow("success, several workers") << true << true;
    QTest::newRow("failure") << false << false;
    QTest::newRow("failure, several workers") << false << true;
}

// Calls the completion handler directly with a prepared result, then checks the tab's state, the
// page requests and the message boxes.
void TstSheetPaneExportCode::finished_boxes()
{
    QFETCH(bool, success);
    QFETCH(bool, multiple_nodes);
    ModalBoxDriver boxes;
    auto tab = open_local();
    QVERIFY(tab);
    tab->wsm_ptr->node = std::make_shared<velmoracore::CloudNode>();
    // Puts the tab in the state of a running export, so the ready check after the handler shows
    // that the handler itself released it.
    tab->set_ready(false);
    ExportCodeThread task(fx.win.get(), {}, {}, {}, QString(), std::nullopt, std::nullopt, std::nullopt, true, true, false,
                          QStringLiteral("Code export completed."), QStringLiteral("Could not export code."));
    task.result_file_list = {QStringLiteral("/home/ubuntu/x/a.py")};
    task.view_file_list = task.result_file_list;
    task.op_result = success ? velmoracore::OPResult::ok(QStringLiteral("Code location in Cloud Worker:\nx\n"))
                             : velmoracore::OPResult::fail(QStringLiteral("Could not export code."), QStringLiteral("no"));
    task.generated_code_on_multiple_nodes = multiple_nodes;
    tab->_on_export_code_finished(&task);
    QVERIFY(tab->ready());
    // The file lists are filled in the failure rows too, so the missing request is due to the
    // failed result and not to an empty list.
    QCOMPARE(requests.size(), success ? 1 : 0);
    // Retried because the boxes may come up after the handler has returned. The result box is
    // first and the note about several workers second, which is why the checks below use the first
    // and the last record.
    QTRY_COMPARE(boxes.count(), multiple_nodes ? 2 : 1);
    QVERIFY(boxes.records().at(0).text.contains(success ? QStringLiteral("Code location") : QStringLiteral("Could not")));
    if (multiple_nodes)
        QVERIFY(boxes.last().text.endsWith(QStringLiteral("Some of the generated code are not on the same node.\n\n"
                                                          "Please manually copy files to one of the selected Cloud Workers.")));
    tab->wsm_ptr->node.reset();
}

// For each engine the dialog must come up with that engine's box and the notebook box ticked and
// no other; AUTO counts as pandas.
void TstSheetPaneExportCode::dialog_defaults()
{
    struct Case {
        velmoracore::VMREng eng;
        const char *box;
    };
    for (const Case &c : {Case{velmoracore::VMREng::AUTO, "pandasCheckBox"}, Case{velmoracore::VMREng::PANDAS, "pandasCheckBox"},
                          Case{velmoracore::VMREng::DASK, "daskCheckBox"}, Case{velmoracore::VMREng::RAPIDS, "rapidsCheckBox"},
                          Case{velmoracore::VMREng::RAPIDS_DASK, "rapidsDaskCheckBox"},
                          Case{velmoracore::VMREng::SPARK, "sparkCheckBox"}}) {
        CodeExportDialog d(nullptr, QStringLiteral("sales_q3"), c.eng);
        QStringList ticked;
        for (QCheckBox *box : d.findChildren<QCheckBox *>())
            if (box->isChecked() && box->objectName().endsWith(QLatin1String("CheckBox")))
                ticked << box->objectName();
        // findChildren follows the object tree, whose order means nothing here, so both lists are
        // sorted before they are compared.
        ticked.sort();
        QStringList expected{QString::fromLatin1(c.box), QStringLiteral("jupyterCheckBox")};
        expected.sort();
        QCOMPARE(ticked, expected);
        QCOMPARE(d.ui.export_name_edit->text(), QStringLiteral("sales_q3"));
        QVERIFY(!d.get_selected_schedule_interval()); // the prompt is no interval
        // The header shows its image, not the form's placeholder text (clipped at 50 pixels).
        QVERIFY(!d.ui.header_img_label->pixmap().isNull());
        QVERIFY(d.ui.header_img_label->pixmap().width() <= 50 && d.ui.header_img_label->pixmap().height() <= 50);
        QVERIFY(d.get_selected_schedule_start_date_ts() > 0);
        // A logo button ticks its box, however often it is clicked.
        d.ui.sparkPushButton->click();
        // In the SPARK case the box was already ticked before the click, so this also shows that
        // the button sets the box and does not toggle it.
        QVERIFY(d.ui.sparkCheckBox->isChecked());
    }
}

// Goes through the ways an export can end before a request is built: no worker, an incomplete
// selection, a cancelled dialog and a busy tab.
void TstSheetPaneExportCode::refused_requests()
{
    ModalBoxDriver boxes;
    // Without a Cloud Worker: the upload question, No, and nothing more.
    auto local = open_local();
    QVERIFY(local);
    // Queued before the call because on_export_code asks its question while it runs and returns
    // only after the answer.
    boxes.push(ModalAction::press(QMessageBox::No));
    local->on_export_code();
    QCOMPARE(boxes.count(), 1);
    QCOMPARE(boxes.last().title, QStringLiteral("Cloud Worker required"));
    QVERIFY(boxes.dialog_records().isEmpty());

    auto tab = open_on_worker(QStringLiteral("sales"));
    QVERIFY(tab);
    bool started = false;
    // The hook sees a request once it has been built. It stays set for all the attempts below, and
    // the final check on started covers them together.
    tab->export_code_request_seen = [&](const ExportCodeThread &) { started = true; };
    // An engine without a template, a template without an engine.
    for (const QStringList &ticks : {QStringList{"pandasCheckBox"}, QStringList{"airflowCheckBox"}}) {
        boxes.push_dialog(answer(ticks));
        tab->on_export_code();
        QCOMPARE(boxes.last().title, QStringLiteral("Error"));
        QVERIFY(boxes.last().text.endsWith(
            QStringLiteral("Please select at least one data platform and one code template to generate code.")));
    }
    // Cancelled.
    boxes.push_dialog(DialogAction::reject(QStringLiteral("velmora::CodeExportDialog")));
    // count() covers message boxes, while dialogs are recorded separately, so a cancelled dialog
    // must leave it unchanged. The value is used again for the busy tab below.
    const int before = boxes.count();
    tab->on_export_code();
    QCOMPARE(boxes.count(), before);
    // A busy tab opens no dialog.
    tab->set_ready(false);
    const int dialogs = int(boxes.dialog_records().size());
    tab->on_export_code();
    // The busy tab answers with a message box that may appear late, hence the retry; the dialog
    // count must not move.
    QTRY_VERIFY(boxes.count() > before);
    QCOMPARE(int(boxes.dialog_records().size()), dialogs);
    // No job is running that would release the tab, so the test has to undo its own
    // set_ready(false).
    tab->set_ready(true);
    QVERIFY(!started);
    QVERIFY(tab->ready());
}

// with_flow tells whether the dependency flow and the joined sheet go along. That is so for the
// library and the workflow but not for a notebook alone.
void TstSheetPaneExportCode::request_values_data()
{
    QTest::addColumn<QStringList>("ticks");
    QTest::addColumn<QString>("export_name");
    QTest::addColumn<QStringList>("engines");
    QTest::addColumn<QStringList>("templates");
    QTest::addColumn<QString>("expected_name");
    QTest::addColumn<bool>("with_flow");
    // Ticked in a different order from the engines expected in the request, which shows that the
    // request has its own fixed order.
    const QStringList all_engines{"sparkCheckBox", "rapidsDaskCheckBox", "daskCheckBox", "rapidsCheckBox", "pandasCheckBox"};
    QTest::newRow("notebook alone") << (QStringList{"pandasCheckBox", "jupyterCheckBox"}) << "q3" << QStringList{"PANDAS"}
                                    << QStringList{"JUPYTER"} << "q3" << false;
    QTest::newRow("all engines in fixed order")
        << (all_engines + QStringList{"jupyterCheckBox"}) << "q3"
        << QStringList{"PANDAS", "DASK", "RAPIDS", "RAPIDS_DASK", "SPARK"} << QStringList{"JUPYTER"} << "q3" << false;
    // Only the workflow is ticked, yet the library is sent too, appended after it. In "all
    // templates" the library is ticked itself, so it keeps its regular place before AIRFLOW and is
    // not added twice.
    QTest::newRow("workflow brings the library") << (QStringList{"daskCheckBox", "airflowCheckBox"}) << "q3"
                                                 << QStringList{"DASK"} << QStringList{"AIRFLOW", "PYTHON_LIB"} << "q3"
                                                 << true;
    QTest::newRow("notebook and library")
        << (QStringList{"pandasCheckBox", "pythonLibCheckBox", "jupyterCheckBox"}) << "q3" << QStringList{"PANDAS"}
        << QStringList{"JUPYTER", "PYTHON_LIB"} << "q3" << true;
    QTest::newRow("all templates") << (QStringList{"pandasCheckBox", "airflowCheckBox", "pythonLibCheckBox", "jupyterCheckBox"})
                                   << "q3" << QStringList{"PANDAS"} << QStringList{"JUPYTER", "PYTHON_LIB", "AIRFLOW"}
                                   << "q3" << true;
    // Asterisks are removed from the name. "***" leaves nothing, and the tab's name "main" takes
    // its place.
    QTest::newRow("asterisks only") << (QStringList{"pandasCheckBox", "jupyterCheckBox"}) << "***" << QStringList{"PANDAS"}
                                    << QStringList{"JUPYTER"} << "main" << false;
    // " a*b* c " loses its two asterisks and becomes " ab c "; the outer blanks are not trimmed.
    QTest::newRow("inner asterisks, blanks kept") << (QStringList{"pandasCheckBox", "jupyterCheckBox"}) << " a*b* c "
                                                  << QStringList{"PANDAS"} << QStringList{"JUPYTER"} << " ab c " << false;
}

void TstSheetPaneExportCode::request_values()
{
    QFETCH(QStringList, ticks);
    QFETCH(QString, export_name);
    QFETCH(QStringList, engines);
    QFETCH(QStringList, templates);
    QFETCH(QString, expected_name);
    QFETCH(bool, with_flow);
    ModalBoxDriver boxes;
    // "main" joins "side"; "other" is open but not joined.
    auto side = open_on_worker(QStringLiteral("side"));
    auto other = open_on_worker(QStringLiteral("other"));
    auto tab = open_on_worker(QStringLiteral("main"));
    QVERIFY(side && other && tab);
    // A joined sheet without an export step is left out of the flow, so side needs one to appear.
    // other gets one as well, so that the missing join is what keeps it out.
    side->wsm_ptr->ws.export_data_step = Step(StepType::SAVE);
    other->wsm_ptr->ws.export_data_step = Step(StepType::SAVE);
    tab->wsm_ptr->ws.step_list << join_step(side->wsm_ptr->ws.ws_uuid);
    bool seen = false;
    QStringList seen_wsms;
    // A QCOMPARE that fails in this lambda returns from the lambda alone. seen is set on its last
    // line, so the check after on_export_code also catches a hook that stopped halfway.
    tab->export_code_request_seen = [&](const ExportCodeThread &t) {
        QCOMPARE(t.engine_list, engines);
        QCOMPARE(t.template_list, templates);
        QCOMPARE(t.export_name, expected_name);
        QCOMPARE(t.dag_flow.value_or(QStringLiteral("<none>")), with_flow ? QStringLiteral("side >> main") : QString());
        for (const auto &w : t.wsm_list)
            seen_wsms << w->tab_name();
        // The schedule goes along whatever the templates.
        QVERIFY(t.schedule_start_date_ts.value_or(0) > 0);
        QVERIFY(!t.schedule_interval); // the untouched prompt
        QVERIFY(t.view_exported_code_after_complete);
        QVERIFY(!t.save_cloud_credentials);
        seen = true;
    };
    boxes.push_dialog(answer(ticks, export_name));
    tab->on_export_code();
    QVERIFY(seen);
    // The sheets come in flow order, joined sheet first. other is open and exports but is absent
    // in both cases.
    const QStringList expected_wsms = with_flow ? QStringList{"side", "main"} : QStringList{"main"};
    QCOMPARE(seen_wsms, expected_wsms);
    QVERIFY(!tab->ready());
    // The request goes to the real worker, so the test waits for the export to end and for its box
    // before the driver and the captured locals go out of scope.
    QTRY_VERIFY_WITH_TIMEOUT(tab->ready(), velmora_test::wait_ms());
    QTRY_VERIFY(boxes.count() >= 1);
}

// Runs a whole export for two engines and checks it in three places: the text of the box, the
// files in the worker's home and the pages asked for.
void TstSheetPaneExportCode::export_on_the_worker()
{
    ModalBoxDriver boxes;
    auto tab = open_on_worker(QStringLiteral("sales"));
    QVERIFY(tab);
    boxes.push_dialog(answer({"pandasCheckBox", "daskCheckBox", "jupyterCheckBox"}, QStringLiteral("so*le")));
    tab->on_export_code();
    QVERIFY(!tab->ready());
    QTRY_VERIFY_WITH_TIMEOUT(tab->ready(), velmora_test::wait_ms());
    QTRY_COMPARE(boxes.count(), 1);
    QVERIFY2(boxes.last().text.contains(QStringLiteral("Code location in Cloud Worker:\n~/code/sole/pandas/sole.ipynb\n"
                                                       "~/code/sole/dask/sole.ipynb")),
             qPrintable(boxes.last().text));
    // A folder per engine in the export's folder, each with its notebook, named as the export
    // is (the user gave "so*le"; the worksheet is "sales"); each lone notebook
    // opens in the simple view, the newest first, addressed below the worker's home.
    for (const char *engine : {"pandas", "dask"})
        QVERIFY(QFile::exists(QDir(worker.home()).filePath(QStringLiteral("code/sole/%1/sole.ipynb").arg(engine))));
    // One request per notebook. Each sits alone in its engine's folder, hence /doc/tree; pandas is
    // asked for last and so ends up on top.
    QCOMPARE(requests.size(), 2);
    QCOMPARE(requests[0].url_suffix, QStringLiteral("/doc/tree/code/sole/dask/sole.ipynb"));
    QCOMPARE(requests[1].url_suffix, QStringLiteral("/doc/tree/code/sole/pandas/sole.ipynb"));
    const QString worker_tab = worker.node()->name + QStringLiteral(" notebook");
    QCOMPARE(requests[0].tab_name, worker_tab);
}

void TstSheetPaneExportCode::export_opens_what_was_ticked_data()
{
    QTest::addColumn<QStringList>("ticks");
    QTest::addColumn<QStringList>("suffixes");
    // d is for a file alone in its folder and l for one with neighbours. The same sole.ipynb is
    // expected under d when only the notebook is ticked and under l when the library is exported
    // with it.
    const QString d = QStringLiteral("/doc/tree/code/sole/pandas/"), l = QStringLiteral("/lab/tree/code/sole/pandas/");
    QTest::newRow("notebook") << QStringList{"jupyterCheckBox"} << QStringList{d + "sole.ipynb"};
    // The package folder carries the export's name, "sole", while the module in it is named after
    // the worksheet, "sales".
    QTest::newRow("python library") << QStringList{"pythonLibCheckBox"} << QStringList{l + "sole/sales.py"};
    QTest::newRow("notebook and python library")
        << QStringList{"jupyterCheckBox", "pythonLibCheckBox"} << QStringList{l + "sole/sales.py", l + "sole.ipynb"};
    // The library is generated along with the workflow, but its module is not opened because its
    // box was not ticked.
    QTest::newRow("workflow alone") << QStringList{"airflowCheckBox"} << QStringList{l + "sole_workflow.py"};
    QTest::newRow("every template")
        << QStringList{"jupyterCheckBox", "pythonLibCheckBox", "airflowCheckBox"}
        << QStringList{l + "sole_workflow.py", l + "sole/sales.py", l + "sole.ipynb"};
}

// Each set of ticks through the real worker: the tabs asked for are the notebook, the
// library's module and the workflow that were ticked, the first ticked on top.
void TstSheetPaneExportCode::export_opens_what_was_ticked()
{
    QFETCH(QStringList, ticks);
    QFETCH(QStringList, suffixes);
    ModalBoxDriver boxes;
    auto tab = open_on_worker(QStringLiteral("sales"));
    QVERIFY(tab);
    // pandas is added to every row because a template without an engine is refused before any
    // request is made.
    boxes.push_dialog(answer(QStringList{"pandasCheckBox"} + ticks, QStringLiteral("sole")));
    tab->on_export_code();
    QTRY_VERIFY_WITH_TIMEOUT(tab->ready(), velmora_test::wait_ms());
    QTRY_COMPARE(boxes.count(), 1);
    QVERIFY2(boxes.last().text.contains(QStringLiteral("Code location in Cloud Worker:")), qPrintable(boxes.last().text));
    QStringList got;
    for (const OpenRequest &r : requests)
        got << r.url_suffix;
    QCOMPARE(got, suffixes);
}


// A code export that goes on past the busy delay shows its name and a Cancel under the grid; the
// Cancel, clicked, ends the wait for the worker's answer and the status line tells what the worker
// said of the request, with no box.
void TstSheetPaneExportCode::a_long_export_shows_its_cancel_and_tells_the_workers_answer()
{
    ModalBoxDriver boxes;
    auto tab = open_on_worker(QStringLiteral("sales"));
    QVERIFY(tab);
    // The export's wait for the worker looks for its Cancel before each poll: held there until it comes.
    const auto looks = std::make_shared<std::atomic<int>>(0);
    // Shared pointers captured by value, so the hook's copies keep both flags alive even if the
    // export's thread is still inside the hook when this function returns.
    const auto released = std::make_shared<std::atomic<bool>>(false);
    CancellableTask::set_look_hook([looks, released](const std::atomic<bool> &cancel) {
        ++*looks;
        // Holds the export's thread, not the GUI thread, so the bar can appear and be clicked
        // meanwhile. Either the Cancel or released ends the loop.
        while (!cancel && !*released)
            QThread::msleep(1);
    });
    // A failed check returns early, and without this guard the held thread would go on looping.
    // The hook is removed first so that no later look is held, then the one in progress is let go.
    auto unhook = qScopeGuard([released] {
        CancellableTask::set_look_hook({});
        *released = true;
    });
    // Records every status message, since one may be replaced by the next before the test gets to
    // look at it.
    QSignalSpy said(fx.win->statusbar, &QStatusBar::messageChanged);
    boxes.push_dialog(answer({"pandasCheckBox", "jupyterCheckBox"}, QStringLiteral("held")));
    tab->on_export_code();
    QVERIFY(!tab->ready());
    QWidget *bar = tab->ui->step_run_bar;
    QTRY_VERIFY_WITH_TIMEOUT(bar->isVisible(), velmora_test::wait_ms());
    QCOMPARE(tab->ui->step_run_label->text(), QStringLiteral("Running Code export ..."));
    // Makes sure the export has reached its wait for the worker before Cancel is clicked; an
    // earlier click would test a different moment.
    QTRY_VERIFY_WITH_TIMEOUT(*looks > 0, velmora_test::wait_ms());
    click_bar_cancel(tab);
    QTRY_VERIFY_WITH_TIMEOUT(tab->ready(), velmora_test::wait_ms());
    QVERIFY(!bar->isVisible());
    const QString all = said_text(said);
    // The worker's own word on the request (held here, it may have been answered already), not ours.
    QVERIFY2(all.contains(QStringLiteral("Stopped by Cancel: Stopped waiting for the Cloud Worker's answer to ")) &&
                 all.contains(QStringLiteral("the Cloud Worker said: ")) && !all.contains(QStringLiteral("took the cancel")) &&
                 !all.contains(QStringLiteral("did not say")),
             qPrintable(all));
    // A cancelled export reports in the status bar alone, and no page is asked for.
    QCOMPARE(boxes.count(), 0);
    QVERIFY(requests.isEmpty());
    // Without a Cancel the export ends as before, its bar gone with it.
    CancellableTask::set_look_hook({});
    // Exports again under the same name with the hook gone. This shows that the earlier cancel
    // leaves nothing behind that stops the tab from completing a later export.
    boxes.push_dialog(answer({"pandasCheckBox", "jupyterCheckBox"}, QStringLiteral("held")));
    tab->on_export_code();
    QTRY_VERIFY_WITH_TIMEOUT(tab->ready(), velmora_test::wait_ms());
    QVERIFY(!bar->isVisible());
    QTRY_COMPARE(boxes.count(), 1);
    QVERIFY2(boxes.last().text.contains(QStringLiteral("Code location in Cloud Worker:")), qPrintable(boxes.last().text));
}

// Supplies main() with a QApplication, which the widgets need. The .moc include below it is
// required because the Q_OBJECT class is declared in a .cpp file.
QTEST_MAIN(TstSheetPaneExportCode)
#include "tst_sheet_pane_export_code.moc"
