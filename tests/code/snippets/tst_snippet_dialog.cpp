// The snippet library dialog over fixture snippet folders (two system categories copied from
// the shipped snippets and a top-level template; a user category and top-level snippets, one
// that does not parse) and a real worksheet: the catalogue, the search, OK and the step, the
// test on a sample through the coordinator and the engine, Customize and New, outside texts.
#include "worksheet/sheet_pane/sheet_pane_fixture.h"

#include "app/event_hub/signal_registry.h"
#include "app/job_coordination/thread_coordinator.h"
#include "code/snippets/snippet_dialog.h"
#include "code/snippets/test_snippet_thread.h"
#include "core/base/core_def.h"
#include "core/base/log_manager.h"
#include "core/data/code/python_runtime.h"
#include "core/data/data_prep_c.h"
#include "core/data/steps/step_executor.h"
#include "support/held_python_call.h"
#include "support/test_waits.h"

#include <QAbstractItemModelTester>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableView>
#include <QTreeView>

using namespace velmora;
using namespace velmora::test;
using velmoracore::Step;
using velmoracore::StepParam;
using velmoracore::StepType;

namespace {

// VELMORA_SOURCE_DIR is a string macro joined to the literal at compile time, so the shipped
// snippets are read straight from the source tree. The tests copy from here or open files
// read-only; renames and removals are done on the copies in the application's own folders.
const QString kShipped = QStringLiteral(VELMORA_SOURCE_DIR "/app/bootstrap/supporting_files/system_snippets");

// Parent folders are made on the way, so a path such as Mine/four.py creates its category too. A
// failed QVERIFY returns from this helper alone: the running test function is marked as failed,
// but the caller goes on with its next statement.
void write_file(const QString &path, const QByteArray &text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(text);
}

// Copies the files directly in the folder and does not descend into subfolders. QFile::copy
// refuses to overwrite, so a target that already holds a file of the same name fails the check.
void copy_dir(const QString &from, const QString &to)
{
    QDir().mkpath(to);
    for (const QFileInfo &fi : QDir(from).entryInfoList(QDir::Files))
        QVERIFY(QFile::copy(fi.absoluteFilePath(), QDir(to).filePath(fi.fileName())));
}

// The first docstring line becomes the row's key, "Shout", while the file is shout.py. The umlaut
// and sharp s stand both in the printed text and in the code, so encoding is exercised on the way
// to the console output and on the way into the step. The one added column takes the fixture sheet
// from 3 columns to 4.
const QByteArray kShout = "def shout(df):\n"
                          "    \"\"\"Shout\n\n    Adds a greeting column and says hello.\n    \"\"\"\n"
                          "    print('hello Grüße')\n"
                          "    df['shout'] = 'Grüße'\n"
                          "    return df\n";
// Four mandatory parameters are one more than the warning box lists, so it has to shorten its
// list. D is a column parameter and is filled through a combo box, the other three through a line
// edit; E is optional and may stay empty.
const QByteArray kFour = "def four(df, a, b, c, d, e=None):\n"
                         "    \"\"\"Four mandatory\n\n    Needs four values.\n\n"
                         "    :param a: A | type=STR |\n"
                         "    :param b: B | type=INT |\n"
                         "    :param c: C | type=FLOAT |\n"
                         "    :param d: D | type=STR, column=true |\n"
                         "    :param e: E | type=STR, optional=true |\n"
                         "    \"\"\"\n"
                         "    df['a'] = a\n    return df\n";

// Records the URLs the application asks to open.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    // Qt finds the slot by the name in the string, at run time. From here on, links of these three
    // schemes end in the list instead of a browser or file manager, for as long as this object
    // lives.
    UrlRecorder()
    {
        for (const char *s : {"https", "http", "file"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(s), this, "open");
    }
    // URL handlers are process-wide, so the same three schemes are given back here; otherwise
    // later test functions would still be routed to an object that is gone.
    ~UrlRecorder() override
    {
        for (const char *s : {"https", "http", "file"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(s));
    }
    QList<QUrl> urls;
public Q_SLOTS:
    // The name has to stay equal to the "open" string given to setUrlHandler; a rename of one
    // alone still compiles.
    void open(const QUrl &url) { urls << url; }
};

// One request for a script pane, as the signal delivered it. The parent pointer is borrowed and
// serves for comparison with the worksheet's tab.
struct CodeTabRequest {
    Tab *parent = nullptr;
    QString mode;
    QString code;
};

} // namespace

// The test functions run in the order they are declared and share one worksheet and one pair of
// snippet folders, while the dialogs are made anew inside them. A function that moves a fixture
// file or adds a folder therefore has to put things back, or the catalogue seen by later functions
// changes.
class TstSnippetDialog : public QObject {
    Q_OBJECT
    SheetFixture fx;
    // Opened once in initTestCase and used as the dialogs' worksheet throughout.
    std::shared_ptr<WSTab> tab;
    // Context object of the signal connection made in initTestCase; it lives as long as the test
    // class whose list the lambda fills.
    QObject receiver;
    // Grows with each request across test functions, so those that count entries clear it first.
    QList<CodeTabRequest> code_tabs;

    QString user(const QString &rel) const { return QDir(AppDef::USER_SNIPPET_PATH()).filePath(rel); }

    // The index of the shown tree's row with this key, searched depth first.
    static QModelIndex find(SnippetDialog &d, const QString &key, const QModelIndex &parent = {})
    {
        // Looks in the model on show, which during a search is the reduced one. A key is the text
        // of column 0, that is the snippet's title or the category's name, not the file name. A
        // row is compared before its children, so with equal keys the upper one wins.
        auto *m = d.shown_model();
        for (int r = 0; r < m->rowCount(parent); ++r) {
            const QModelIndex i = m->index(r, 0, parent);
            if (i.data().toString() == key)
                return i;
            if (const QModelIndex c = find(d, key, i); c.isValid())
                return c;
        }
        return {};
    }
    // Root rows in the order shown, so a comparison with a list pins the order as well as the
    // contents.
    static QStringList top_keys(SnippetDialog &d)
    {
        QStringList out;
        auto *m = d.shown_model();
        for (int r = 0; r < m->rowCount(); ++r)
            out << m->index(r, 0).data().toString();
        return out;
    }
    // Clicks the row with this key; false when there is none.
    static bool click(SnippetDialog &d, const QString &key)
    {
        const QModelIndex i = find(d, key);
        if (!i.isValid()) {
            qWarning("No row %s", qPrintable(key));
            return false;
        }
        // The slot is called directly instead of sending a mouse click, so a row inside a
        // collapsed category, such as "Clip outliers by quantile", can be chosen without expanding
        // or scrolling the tree.
        d._on_tree_view_item_click(i);
        return true;
    }
    // Shown without exec(), so the test function keeps control and can look at the widgets between
    // actions. The dialog has the fixture window as parent, but the unique_ptr destroys it at the
    // end of the caller's scope, well before that window goes.
    std::unique_ptr<SnippetDialog> dialog()
    {
        auto d = std::make_unique<SnippetDialog>(fx.win.get(), tab.get());
        d->show();
        return d;
    }
    // The Test button is disabled while a test runs, so its being enabled again marks the end.
    // Call this after the click that starts the test, or it returns at once. qWaitFor keeps the
    // event loop turning, which lets the worker's result reach the dialog; the wait gives up after
    // wait_ms().
    static bool wait_test(SnippetDialog &d)
    {
        return QTest::qWaitFor([&]() { return d.ui.test_button->isEnabled(); }, velmora_test::wait_ms());
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The folders are filled before the application is started and before a dialog reads them.
        // Just two shipped categories are copied, which keeps the catalogue's row counts small;
        // every_shipped_snippet brings in the third for itself.
        const QString sys = AppDef::SYSTEM_SNIPPET_PATH();
        copy_dir(kShipped + QStringLiteral("/Analysis"), sys + QStringLiteral("/Analysis"));
        copy_dir(kShipped + QStringLiteral("/Data Cleaning"), sys + QStringLiteral("/Data Cleaning"));
        QVERIFY(QFile::copy(kShipped + QStringLiteral("/new_snippet_template.py"), AppDef::NEW_SNIPPET_TEMPLATE_PATH()));
        write_file(user(QStringLiteral("Mine/four.py")), kFour);
        // Markup stands in the title, in the description and around a file address, and the
        // parameter's help is a plain https address. outside_texts expects the first three to be
        // shown as text and the last as a link.
        write_file(user(QStringLiteral("Mine/outside.py")),
                   "def outside(df, note=None):\n"
                   "    \"\"\"Outside <b>bold</b>\n\n"
                   "    <img src=\"file:///etc/a.png\"> <a href=\"file:///etc/passwd\">open</a>\n\n"
                   "    :param note: Note | type=STR, optional=true | https://example.com/doc\n"
                   "    \"\"\"\n    return df\n");
        // An earlier test function, code after it, and the snippet's function last.
        write_file(user(QStringLiteral("Mine/customized.py")),
                   "import math\n"
                   "\ndef test_velmora_snippet(df):\n    df = add_one(df=df, column='old')\n\n    return df\n"
                   "\nHELPER = 1\n\n"
                   "def add_one(df, column):\n"
                   "    \"\"\"Add one\n\n    Adds one to a column.\n\n"
                   "    :param column: Column | type=INT, column=true | The column\n    \"\"\"\n"
                   "    df[column] = df[column] + HELPER\n    return df\n");
        write_file(user(QStringLiteral("shout.py")), kShout);
        // Output comes before the exception, so the snippet fails after it has already done
        // something.
        write_file(user(QStringLiteral("fails.py")), "def fails(df):\n    \"\"\"Fails loudly\n\n    Prints, then raises.\n    \"\"\"\n"
                                                    "    print('before')\n    raise ValueError('snippet broke')\n");
        // The parameter list is never closed, so Python cannot parse the file; catalogue expects
        // no row for it.
        write_file(user(QStringLiteral("broken.py")), "def broken(df:\n    return df\n");
        write_file(user(QStringLiteral("back\\slash.py")), "def back_slash(df):\n    \"\"\"Backslash\n\n    Kept.\n    \"\"\"\n"
                                                           "    df['b'] = 1\n    return df\n");
        fx.start();
        fx.fresh();
        tab = fx.open_ready(fx.csv());
        QVERIFY(tab);
        QVERIFY(QTest::qWaitFor([&]() { return tab->ready(); }, velmora_test::wait_ms()));
        // The signal stands in for a real script pane: the requests are recorded, and the tests
        // compare the code that would have been put into the editor.
        runtime_snapshot_glbl().signals->connect_to_on_create_script_pane(
            &receiver, [this](Tab *t, const QString &mode, const QString &code) { code_tabs << CodeTabRequest{t, mode, code}; });
    }

    void cleanupTestCase()
    {
        // This reference to the worksheet is dropped before the fixture is shut down, so the test
        // class does not keep the tab alive past it.
        tab.reset();
        fx.finish();
    }

    void catalogue()
    {
        auto d = dialog();
        // System categories, user categories, then the user's own snippets; the system
        // folder's template and the snippet that does not parse are not shown.
        QCOMPARE(top_keys(*d), QStringList({"Analysis", "Data Cleaning", "Mine", "Backslash", "Fails loudly", "Shout"}));
        auto *m = d->shown_model();
        // The tester checks the model for consistent indexes, parents and row counts, and reports
        // a violation as a failure of this test function.
        QAbstractItemModelTester tester(m, QAbstractItemModelTester::FailureReportingMode::QtTest);
        // These counts follow the shipped files: 5 snippets in Analysis and 6 in Data Cleaning.
        // Adding or removing one means changing the number here and the total in
        // every_shipped_snippet.
        QCOMPARE(m->rowCount(m->index(0, 0)), 5);
        QCOMPARE(m->rowCount(m->index(1, 0)), 6);
        QCOMPARE(m->columnCount(), 2);
        QCOMPARE(m->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Snippet"));
        QCOMPARE(m->headerData(1, Qt::Horizontal).toString(), QStringLiteral("Description"));
        QVERIFY(!m->headerData(2, Qt::Horizontal).isValid());
        QVERIFY(!m->headerData(0, Qt::Vertical).isValid());
        // Item data per role: a category, then a snippet.
        const QModelIndex cat = m->index(1, 0);
        // A category has a name and an icon in column 0 and nothing in column 1, neither text nor
        // icon.
        QVERIFY(!m->index(1, 1).data().isValid());
        QCOMPARE(cat.data(Qt::WhatsThisRole).toString(), QStringLiteral("Data Cleaning"));
        QVERIFY(!cat.data(Qt::DecorationRole).value<QIcon>().isNull());
        QVERIFY(!m->index(1, 1).data(Qt::DecorationRole).isValid());
        const QModelIndex clip = find(*d, QStringLiteral("Clip outliers by quantile"));
        // The element belongs to the model and is borrowed here; it gives the expected texts and
        // the uuid to compare the roles with.
        const auto *e = m->element(clip);
        QCOMPARE(m->index(clip.row(), 1, clip.parent()).data().toString(),
                 QStringLiteral("Limits a numeric column to the range between two of its quantiles."));
        // The help text is built from key, short description and long description, one below the
        // other. The uuid has a role of its own and must not show up in a text meant for the user.
        QCOMPARE(clip.data(Qt::WhatsThisRole).toString(),
                 e->key + "\n" + e->snippet_meta->short_desc + "\n" + e->snippet_meta->long_desc);
        QVERIFY(!clip.data(Qt::WhatsThisRole).toString().contains(e->uuid));
        QCOMPARE(clip.data(SnippetTreeModel::UUID_ROLE).toString(), e->uuid);
        // Looking the uuid up has to lead back to the same index, including its parent row.
        QCOMPARE(m->find_by_uuid(e->uuid), clip);
        QVERIFY(!clip.data(Qt::DecorationRole).value<QIcon>().isNull());
        QVERIFY(!clip.data(Qt::ToolTipRole).isValid());
        QCOMPARE(e->description(), e->snippet_meta->short_desc);
        QVERIFY(!m->element(cat)->description());
        // Columns fit what is shown, also after expanding.
        d->ui.snippets_tree->expand(cat);
        // QTreeView makes sizeHintForColumn protected, while the base class has it public, so the
        // call goes through a base pointer. Expanding the category brings longer texts into view,
        // and the widths have to follow.
        const QAbstractItemView *view = d->ui.snippets_tree;
        QVERIFY(d->ui.snippets_tree->columnWidth(1) >= view->sizeHintForColumn(1));
        QVERIFY(d->ui.snippets_tree->columnWidth(0) >= view->sizeHintForColumn(0));
        // The first view: nothing chosen, OK disabled, details, code and test hidden.
        QVERIFY(!d->selected_snippet);
        QVERIFY(!d->ui.buttonBox->button(QDialogButtonBox::Ok)->isEnabled());
        // isHidden() asks for the widget's own hidden state, so the answer does not depend on
        // whether a parent is on screen yet.
        for (QWidget *w : {static_cast<QWidget *>(d->ui.snippet_groupbox), static_cast<QWidget *>(d->ui.code_container_groupbox),
                           static_cast<QWidget *>(d->ui.snippet_actions_widget), static_cast<QWidget *>(d->ui.test_table_view),
                           static_cast<QWidget *>(d->ui.test_back_button)})
            QVERIFY2(w->isHidden(), qPrintable(w->objectName()));
        QVERIFY(!d->ui.new_snippet_button->isHidden());
        // A snippet, then a category: OK follows the choice.
        QVERIFY(click(*d, QStringLiteral("Shout")));
        QVERIFY(d->ui.buttonBox->button(QDialogButtonBox::Ok)->isEnabled());
        QVERIFY(!d->ui.snippet_groupbox->isHidden() && !d->ui.snippet_actions_widget->isHidden());
        // Choosing a snippet opens the details and the actions but not the code, which waits for
        // the View code button.
        QVERIFY(d->ui.code_edit->isHidden());
        // Clicking a category takes the earlier choice back: no snippet, OK disabled, details
        // gone. The getters then return nothing instead of the code or path of the snippet chosen
        // before.
        d->_on_tree_view_item_click(cat);
        QVERIFY(!d->selected_snippet);
        QVERIFY(!d->ui.buttonBox->button(QDialogButtonBox::Ok)->isEnabled());
        QVERIFY(d->ui.snippet_groupbox->isHidden());
        QVERIFY(!d->get_snippet_code() && !d->get_snippet_sharing_friendly_path());
    }

    // With the user folder missing, the dialog has to come up with the system categories alone.
    void empty_user_folder()
    {
        const QString aside = AppDef::USER_SNIPPET_PATH() + QStringLiteral(".aside");
        QVERIFY(QDir().rename(AppDef::USER_SNIPPET_PATH(), aside));
        auto d = dialog();
        const QStringList keys = top_keys(*d);
        // The folder is put back before the comparison, because a failed QCOMPARE leaves the
        // function at once and the later tests would find no user snippets.
        QVERIFY(QDir().rename(aside, AppDef::USER_SNIPPET_PATH()));
        QCOMPARE(keys, QStringList({"Analysis", "Data Cleaning"}));
    }

    void search_data()
    {
        // Hits are the top-level rows after the search. A snippet that matches is lifted out of
        // its category, so "clip" gives the row "Clip outliers by quantile" and no "Data Cleaning"
        // above it; a category that matches by name stays as a category.
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("hits"); // empty with full: the whole tree stays
        QTest::addColumn<bool>("full");
        QTest::newRow("by name") << "clip" << QStringList{"Clip outliers by quantile"} << false;
        QTest::newRow("any case") << "CLiP OUT" << QStringList{"Clip outliers by quantile"} << false;
        QTest::newRow("by short description") << "quantiles." << QStringList{"Clip outliers by quantile"} << false;
        QTest::newRow("by long description") << "missing values stay" << QStringList{"Clip outliers by quantile"} << false;
        QTest::newRow("a category with its contents") << "mine" << QStringList{"Mine"} << false;
        // Filtering starts at three characters. "cl" leaves the tree as it was although it occurs
        // in "Clip", while "fi " counts its blank as the third character, is searched with it, and
        // finds nothing.
        QTest::newRow("two letters") << "cl" << QStringList{} << true;
        QTest::newRow("two letters and a blank") << "fi " << QStringList{} << false;
        QTest::newRow("two marks") << "##" << QStringList{} << true;
        // These have three or more characters, so they do filter, and the result must be empty.
        // Several consist of hex digits and dashes, as a uuid does, and would give chance hits if
        // the uuid were searched along with the texts.
        for (const char *q : {"abc", "dead", "-4a", "###", "e##", "4a-"})
            QTest::newRow(q) << q << QStringList{} << false;
    }

    void search()
    {
        QFETCH(QString, query);
        QFETCH(QStringList, hits);
        QFETCH(bool, full);
        auto d = dialog();
        const QStringList all = top_keys(*d);
        // Chosen before the search, so the checks below can tell whether narrowing the tree loses
        // a choice whose row is no longer shown.
        QVERIFY(click(*d, QStringLiteral("Shout")));
        d->ui.search_edit->setText(query);
        QCOMPARE(top_keys(*d), full ? all : hits);
        QCOMPARE(d->displaying_tree_subset, !full);
        QCOMPARE(d->shown_model()->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Snippet"));
        // The choice survives the search; clearing brings the whole tree back.
        QCOMPARE(d->selected_snippet->key, QStringLiteral("Shout"));
        QVERIFY(d->ui.buttonBox->button(QDialogButtonBox::Ok)->isEnabled());
        d->ui.search_edit->clear();
        QCOMPARE(top_keys(*d), all);
        QVERIFY(!d->displaying_tree_subset);
    }

    // Typing sets off a search per key, and the models of earlier searches must not pile up as
    // children of the tree or the dialog.
    void search_keeps_one_model()
    {
        auto d = dialog();
        const QString text = QStringLiteral("percent of total, then some more words to type");
        // Fifty keys from a text of 46 characters: the index starts at 1 and wraps, so i = 46
        // types character 0 again.
        for (int i = 1; i <= 50; ++i)
            QTest::keyClick(d->ui.search_edit, text.at(i % text.size()).toLatin1());
        // The search below the tree is recursive, the one below the dialog covers its direct
        // children; each has to find exactly one model after the typing.
        QCOMPARE(d->ui.snippets_tree->findChildren<SnippetTreeModel *>().size(), 1);
        QCOMPARE(d->findChildren<SnippetTreeModel *>(Qt::FindDirectChildrenOnly).size(), 1);
    }

    void missing_values()
    {
        // Has to exist before a click can open a message box, since it answers and records the
        // boxes; otherwise click() would not return until someone closed the box.
        ModalBoxDriver boxes;
        auto d = dialog();
        QVERIFY(click(*d, QStringLiteral("Four mandatory")));
        // One container per documented parameter, in docstring order, so indexes 0 to 4 below are
        // A to E. The df argument has no container.
        QCOMPARE(d->snippet_param_container_list.size(), size_t(5));
        // The details pane is given room for its rows, the tree keeps its minimum.
        QVERIFY(QTest::qWaitFor([&]() { return d->ui.snippet_groupbox->height() > 150; }, velmora_test::wait_ms()));
        QVERIFY(d->ui.top_area_widget->height() >= 120);
        d->ui.buttonBox->button(QDialogButtonBox::Ok)->click();
        QCOMPARE(boxes.last().title, QStringLiteral("Missing parameter values"));
        // Three names at most, then dots: with A, B, C and D missing the box shows A, B, C and
        // "...". Once A is filled, exactly three remain and the dots disappear. E is optional and
        // is not listed.
        QCOMPARE(boxes.last().text, QStringLiteral("Please fill in the below mandatory parameters to continue.\n\nA\nB\nC\n..."));
        // A refused OK leaves the dialog open, so what was already typed is kept.
        QVERIFY(d->isVisible());
        d->snippet_param_container_list[0]->ui.param_edit->setText(QStringLiteral("x"));
        d->ui.buttonBox->button(QDialogButtonBox::Ok)->click();
        QCOMPARE(boxes.last().text, QStringLiteral("Please fill in the below mandatory parameters to continue.\n\nB\nC\nD"));
        // 0 is a value; the optional one may stay empty.
        d->snippet_param_container_list[1]->ui.param_edit->setText(QStringLiteral("0"));
        d->snippet_param_container_list[2]->ui.param_edit->setText(QStringLiteral("2.5"));
        // D takes one of the worksheet's columns, hence the combo box and the existing column name
        // "units".
        d->snippet_param_container_list[3]->ui.param_combo->setCurrentText(QStringLiteral("units"));
        QSignalSpy accepted(d.get(), &QDialog::accepted);
        d->ui.buttonBox->button(QDialogButtonBox::Ok)->click();
        QCOMPARE(accepted.count(), 1);
        QCOMPARE(boxes.count(), 2);
        // The step is read after the dialog has been accepted, so the inputs must still be there
        // at that point.
        const auto step = d->get_current_snippet_as_step();
        QVERIFY(step);
        // The typed texts have become values of the documented types: "0" an integer, "2.5" a
        // floating-point number. The empty optional E keeps its entry with an invalid QVariant,
        // and the order is that of the parameters.
        QCOMPARE(velmoracore::step_table_entries(step->step_params.value(StepParam::SNIPPET_PARAMS)),
                 (velmoracore::StepTableEntries{{"a", QStringLiteral("x")}, {"b", qlonglong(0)}, {"c", 2.5},
                                                {"d", QStringLiteral("units")}, {"e", QVariant()}}));
    }

    void step_of_a_snippet_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("column"); // what the step adds
        QTest::newRow("no parameters, non-ASCII code") << "Shout" << "~/velmora/user_snippets/shout.py" << "shout";
        // On Linux a backslash is part of the file's name.
        QTest::newRow("backslash in the name") << "Backslash" << "~/velmora/user_snippets/back\\slash.py" << "b";
    }

    void step_of_a_snippet()
    {
        QFETCH(QString, key);
        QFETCH(QString, path);
        QFETCH(QString, column);
        auto d = dialog();
        QVERIFY(click(*d, key));
        QSignalSpy accepted(d.get(), &QDialog::accepted);
        d->ui.buttonBox->button(QDialogButtonBox::Ok)->click();
        QCOMPARE(accepted.count(), 1);
        const auto step = d->get_current_snippet_as_step();
        QVERIFY(step);
        // The path is stored with ~ in place of the home folder, and the code travels in encoded
        // form; decoding it has to give back exactly what the editor shows.
        QCOMPARE(step->step_type, StepType::RUN_SNIPPET);
        QCOMPARE(step->step_params.value(StepParam::SNIPPET_PATH).toString(), path);
        QCOMPARE(velmoracore::decode_code_block(step->step_params.value(StepParam::CODE_BLOCK).toString()),
                 d->ui.code_edit->toPlainText());
        QVERIFY(velmoracore::step_table_entries(step->step_params.value(StepParam::SNIPPET_PARAMS)).isEmpty());
        if (key == QLatin1String("Shout"))
            QVERIFY(d->ui.code_edit->toPlainText().contains(QStringLiteral("Grüße")));
        // The step runs, and runs again from its path alone.
        QVERIFY(velmoracore::apply_step(d->df, *step).columns().contains(column));
        // Without the code block the step has to read the snippet from its file, which means
        // turning ~ back into the home folder. The flag describes the block, so both are removed
        // together.
        Step by_path = *step;
        by_path.step_params.remove(StepParam::CODE_BLOCK);
        by_path.step_params.remove(StepParam::CODE_BLOCK_IS_ENCODED);
        QVERIFY(velmoracore::apply_step(d->df, by_path).columns().contains(column));
    }

    void sharing_friendly_path_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("friendly");
        QTest::newRow("under home") << "/h/al/s/x.py" << "~/s/x.py";
        QTest::newRow("home alone") << "/h/al" << "~";
        // /h/al is the start of /h/alice as text but not as a folder, so replacing it by comparing
        // characters alone would wrongly give ~ice/x.py.
        QTest::newRow("a longer name") << "/h/alice/x.py" << "/h/alice/x.py";
        QTest::newRow("elsewhere") << "/opt/s/x.py" << "/opt/s/x.py";
        QTest::newRow("backslash kept") << "/h/al/a\\b.py" << "~/a\\b.py";
    }

    void sharing_friendly_path()
    {
        QFETCH(QString, path);
        QFETCH(QString, friendly);
        // HOME belongs to the whole process and the snippet paths of the other tests lie below it.
        // It is set back before QCOMPARE, which would otherwise leave the function with the false
        // home in place.
        const QByteArray home = qgetenv("HOME");
        qputenv("HOME", "/h/al");
        const QString got = velmoracore::SnippetHelper::get_sharing_friendly_path(path);
        qputenv("HOME", home);
        QCOMPARE(got, friendly);
    }

    void unreadable_file()
    {
        ModalBoxDriver boxes;
        // The file exists while the dialog builds its catalogue and is gone by the time its row is
        // clicked, so the row is there but reading it fails.
        write_file(user(QStringLiteral("gone.py")), "def gone(df):\n    \"\"\"Gone\n\n    Soon.\n    \"\"\"\n    return df\n");
        auto d = dialog();
        QVERIFY(QFile::remove(user(QStringLiteral("gone.py"))));
        // A working snippet is chosen first: the failed one must clear this choice and its code,
        // or OK would run "Shout" while the user had clicked "Gone".
        QVERIFY(click(*d, QStringLiteral("Shout")));
        QVERIFY(click(*d, QStringLiteral("Gone")));
        QVERIFY(!d->selected_snippet);
        QVERIFY(d->ui.code_edit->toPlainText().isEmpty());
        QVERIFY(!d->ui.buttonBox->button(QDialogButtonBox::Ok)->isEnabled());
        QVERIFY(!d->get_current_snippet_as_step());
        QCOMPARE(boxes.count(), 1);
        QVERIFY(boxes.last().text.contains(QStringLiteral("gone.py")));
    }

    void code_view()
    {
        auto d = dialog();
        QVERIFY(click(*d, QStringLiteral("Clip outliers by quantile")));
        QVERIFY(!d->view_code_on());
        // The layout needs a few turns of the event loop before the button has its size; a press
        // sent earlier could miss it.
        QVERIFY(QTest::qWaitFor([&]() { return d->ui.view_code_button->height() > 10; }, velmora_test::wait_ms()));
        // The editor starts at the function's definition line.
        const QStringList lines = d->ui.code_edit->toPlainText().split(QLatin1Char('\n'));
        // Takes the first line that starts with the definition, counted from 0. The loop condition
        // stops the search as soon as a line is found.
        int def_line = -1;
        for (int i = 0; i < lines.size() && def_line < 0; ++i)
            if (lines[i].startsWith(QStringLiteral("def clip_outliers(")))
                def_line = i;
        // QPlainTextEdit scrolls vertically by lines, not pixels, so the scroll bar's value can be
        // compared with a line index directly.
        QCOMPARE(d->ui.code_edit->verticalScrollBar()->value(), def_line);
        // The code opens on the press, which is why the checks stand between press and release; a
        // handler tied to the full click would not have run yet.
        QTest::mousePress(d->ui.view_code_button, Qt::LeftButton);
        QVERIFY(d->view_code_on());
        QVERIFY(!d->ui.code_edit->isHidden());
        QCOMPARE(d->ui.code_container_groupbox->maximumSize(), QSize(10000, 10000));
        QTest::mouseRelease(d->ui.view_code_button, Qt::LeftButton);
        // Another snippet keeps the view open.
        QVERIFY(click(*d, QStringLiteral("Shout")));
        QVERIFY(!d->ui.code_edit->isHidden());
        d->_on_view_code_button();
        QVERIFY(d->ui.code_edit->isHidden());
        // Closed, the box is limited to a height of 50 and gives its space back to the tree; open,
        // the limit of 10000 is in effect none.
        QCOMPARE(d->ui.code_container_groupbox->maximumSize(), QSize(10000, 50));
    }

    void test_on_a_sample()
    {
        ModalBoxDriver boxes;
        auto d = dialog();
        QVERIFY(click(*d, QStringLiteral("Shout")));
        // Blanks around the number are accepted: " 2 " gives a sample of 2 rows.
        d->ui.sample_size_edit->setText(QStringLiteral(" 2 "));
        d->ui.test_button->click();
        // Disabled within the click itself, before the worker has reported anything, so a second
        // test cannot be started on top of the first.
        QVERIFY(!d->ui.test_button->isEnabled());
        QVERIFY(wait_test(*d));
        QCOMPARE(boxes.count(), 0);
        QVERIFY(!d->ui.test_table_view->isHidden());
        QVERIFY(d->ui.snippets_tree_container_widget->isHidden());
        QVERIFY(!d->ui.test_back_button->isHidden());
        // Two sampled rows, and four columns: the three of the sheet plus "shout". The new column,
        // index 3, is made current so that it comes into view, but nothing is selected.
        QCOMPARE(d->grid_feed->rowCount(), 2);
        QCOMPARE(d->grid_feed->columnCount(), 4);
        QCOMPARE(d->ui.test_table_view->currentIndex().column(), 3);
        QVERIFY(d->ui.test_table_view->selectionModel()->selectedIndexes().isEmpty());
        d->ui.test_back_button->click();
        QVERIFY(d->ui.test_table_view->isHidden());
        QVERIFY(!d->ui.snippets_tree_container_widget->isHidden());
        QVERIFY(d->ui.test_back_button->isHidden());
        // "All" reads no size.
        d->ui.sampling_combo->setCurrentText(QStringLiteral("All"));
        d->ui.sample_size_edit->setText(QStringLiteral("abc"));
        d->ui.test_button->click();
        QVERIFY(wait_test(*d));
        QCOMPARE(d->grid_feed->rowCount(), 3);
        // A failing snippet: reported, Test usable again, the view as it was.
        d->_on_test_back_button();
        QVERIFY(click(*d, QStringLiteral("Fails loudly")));
        // A size of 100 on a sheet of 3 rows is accepted, which leaves the snippet's own exception
        // as the one reason for the failure.
        d->ui.sampling_combo->setCurrentText(QStringLiteral("Top"));
        d->ui.sample_size_edit->setText(QStringLiteral("100"));
        d->ui.test_button->click();
        QVERIFY(wait_test(*d));
        // The message box may open after the button is enabled again, so it gets a wait of its
        // own. A count of 1 also confirms that the two earlier runs opened none.
        QVERIFY(QTest::qWaitFor([&]() { return boxes.count() == 1; }, velmora_test::wait_ms()));
        QVERIFY(boxes.last().text.contains(QStringLiteral("snippet broke")));
        QVERIFY(d->ui.test_table_view->isHidden());
        QVERIFY(d->ui.test_button->isEnabled());
    }

    void sample_size_refused_data()
    {
        QTest::addColumn<QString>("size");
        // The empty text needs a name for its data row, hence the choice on its first character.
        // Zero, negative and fractional sizes are refused just like text that is no number.
        for (const char *s : {"", "abc", "0", "-2", "2.5"})
            QTest::newRow(s[0] ? s : "empty") << QString::fromLatin1(s);
    }

    void sample_size_refused()
    {
        QFETCH(QString, size);
        ModalBoxDriver boxes;
        auto d = dialog();
        QVERIFY(click(*d, QStringLiteral("Shout")));
        d->ui.sample_size_edit->setText(size);
        d->ui.test_button->click();
        QCOMPARE(boxes.count(), 1);
        QVERIFY(boxes.last().text.endsWith(QStringLiteral("Please enter an integer for sample row count")));
        QVERIFY(d->ui.test_button->isEnabled());
        // Leaves time for a test that was started by mistake to deliver; the grid feed stays null
        // because no result ever arrived.
        QTest::qWait(50);
        QVERIFY(!d->grid_feed);
    }

    void test_messages_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("params"); // column=units when set
        QTest::addColumn<QString>("message");
        // A snippet that prints gets a console part after the success message, with the newline
        // that print() adds. One that prints nothing gets the success message alone, without an
        // empty console heading.
        QTest::newRow("printed output") << user(QStringLiteral("shout.py")) << ""
                                        << TestSnippetThread::SUCCESS_MSG + "\nConsole Output:\nhello Grüße\n";
        QTest::newRow("shipped snippet, silent")
            << kShipped + QStringLiteral("/Data Cleaning/clip_outliers.py") << "units" << TestSnippetThread::SUCCESS_MSG;
    }

    void test_messages()
    {
        QFETCH(QString, file);
        QFETCH(QString, params);
        QFETCH(QString, message);
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        velmoracore::StepTableEntries p;
        if (!params.isEmpty())
            p.append({QStringLiteral("column"), params});
        QObject owner;
        ThreadManager tm;
        std::optional<velmoracore::OPResult> result;
        std::optional<velmoracore::DataFrame> out;
        // The worker is run here without a dialog, so that its result can be examined directly:
        // two random rows, the given code and parameters, no message box in between.
        auto *t = new TestSnippetThread(&owner, tab->wsm()->ws.df, QStringLiteral("RANDOM"), 2, file,
                                        QString::fromUtf8(f.readAll()), p, std::nullopt, QStringLiteral("Could not test snippet"));
        // The callback receives the base class; the cast is valid because the thread started is
        // the one created just above. Result and frame are copied out, since the thread object is
        // deleted before the function ends.
        tm.start_thread(t, [&](VMRThread *done) {
            result = done->op_result;
            out = static_cast<TestSnippetThread *>(done)->test_df;
        });
        QVERIFY(QTest::qWaitFor([&]() { return result.has_value(); }, velmora_test::wait_ms()));
        QVERIFY(result->success);
        QCOMPARE(result->msg.value_or(QString()), message);
        QCOMPARE(out->num_rows(), 2);
        // The result can arrive while the thread is still winding down, so it is joined before it
        // is deleted; destroying a running QThread aborts the program.
        QVERIFY(t->join());
        delete t;
    }

    // A test that fails: an error of the code keeps its Python traceback in the details; any
    // other (a result that is no frame) is told by its text alone, with no trace of ours.
    void test_failures_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("details"); // contained; empty: no details
        QTest::newRow("error of the code") << QStringLiteral("def shout(df):\n    return 1 / 0\n") << "ZeroDivisionError"
                                           << "Traceback";
        // An empty expected message is contained in every text, so for this row the check comes
        // down to there being a message at all; the empty details ask for no details.
        QTest::newRow("result is no frame") << QStringLiteral("def shout(df):\n    return 1\n") << "" << "";
    }
    void test_failures()
    {
        QFETCH(QString, code);
        QFETCH(QString, message);
        QFETCH(QString, details);
        QObject owner;
        ThreadManager tm;
        std::optional<velmoracore::OPResult> result;
        // The path names shout.py, but the code passed beside it is what runs. That is also how
        // the dialog can test text that has been changed in its editor.
        auto *t = new TestSnippetThread(&owner, tab->wsm()->ws.df, QStringLiteral("RANDOM"), 2, user(QStringLiteral("shout.py")),
                                        code, {}, std::nullopt, QStringLiteral("Could not test snippet"));
        tm.start_thread(t, [&](VMRThread *done) { result = done->op_result; });
        QVERIFY(QTest::qWaitFor([&]() { return result.has_value(); }, velmora_test::wait_ms()));
        QVERIFY(!result->success);
        // The presence of the optional is tested before it is read, and value_or keeps the failure
        // text printable when there is no message.
        QVERIFY2(result->msg && !result->msg->isEmpty() && result->msg->contains(message), qPrintable(result->msg.value_or("-")));
        if (details.isEmpty())
            QVERIFY2(!result->details || result->details->isEmpty(), qPrintable(result->details.value_or(QString())));
        else
            QVERIFY2(result->details && result->details->contains(details), qPrintable(result->details.value_or("-")));
        QVERIFY(t->join());
        delete t;
    }

    void customize()
    {
        ModalBoxDriver boxes;
        code_tabs.clear();
        auto d = dialog();
        QVERIFY(click(*d, QStringLiteral("Percent of total")));
        d->snippet_param_container_list[0]->ui.param_combo->setCurrentText(QStringLiteral("units"));
        const QString code = d->ui.code_edit->toPlainText();
        const auto step = d->get_current_snippet_as_step();
        // The 8 is the indentation in blanks, matching the arguments of a call inside a function
        // body, as the check below shows for the column argument.
        const QString assigner =
            velmoracore::DataPrepC::get_snippet_params_assigner(*step, *d->selected_snippet->snippet_meta, 8, false, true);
        QVERIFY(assigner.contains(QStringLiteral("        column='units',\n")));
        QSignalSpy rejected(d.get(), &QDialog::rejected);
        d->ui.customize_snippet_button->click();
        // Customize closes the dialog by rejecting it, so a caller waiting for OK adds no step.
        QCOMPARE(rejected.count(), 1);
        QCOMPARE(code_tabs.size(), 1);
        QCOMPARE(code_tabs[0].parent, static_cast<Tab *>(tab.get()));
        QCOMPARE(code_tabs[0].mode, QStringLiteral("python"));
        // The tab receives the snippet unchanged, two line breaks, and a generated test function
        // that calls it with the values entered in the dialog. The text is compared in full, so
        // blanks and line breaks count.
        QCOMPARE(code_tabs[0].code, code + QStringLiteral("\n\ndef ") + velmoracore::CoreDef::TEST_SNIPPET_FUNC_NAME +
                                        QStringLiteral("(df):\n    df = percent_of_total(\n        df=df,\n") + assigner +
                                        QStringLiteral("    )\n    return df\n"));
        // An earlier test function is replaced; what follows it stays.
        auto d2 = dialog();
        QVERIFY(click(*d2, QStringLiteral("Add one")));
        d2->snippet_param_container_list[0]->ui.param_combo->setCurrentText(QStringLiteral("units"));
        d2->_on_customize_snippet();
        const QString c = code_tabs.last().code;
        // customized.py already has a test function in the middle. It is cut out and a new one
        // with the current values goes to the end; HELPER, which add_one needs, keeps its place
        // before the function.
        QCOMPARE(c.count(QStringLiteral("def test_velmora_snippet(df):")), 1);
        QVERIFY(!c.contains(QStringLiteral("column='old'")));
        QVERIFY(c.startsWith(QStringLiteral("import math\n\nHELPER = 1\n\ndef add_one(df, column):")));
        QVERIFY(c.contains(QStringLiteral("    df = add_one(\n        df=df,\n        column='units',\n    )\n    return df\n")));
        // The worksheet gets no step from a customised snippet.
        const qsizetype steps = tab->wsm()->ws.step_list.size();
        // Here the worksheet opens the dialog itself and waits for it, so the actions must be
        // queued beforehand. The driver runs them on the dialog of the named class once it is up.
        boxes.push_dialog(DialogAction::reject(QStringLiteral("velmora::SnippetDialog"), [](QDialog *dlg) {
            auto *s = static_cast<SnippetDialog *>(dlg);
            QVERIFY(click(*s, QStringLiteral("Shout")));
            s->ui.customize_snippet_button->click();
        }));
        tab->on_snippets();
        QTest::qWait(50);
        QCOMPARE(tab->wsm()->ws.step_list.size(), steps);
        // Two requests from the dialogs above and one from the dialog opened by the worksheet.
        QCOMPARE(code_tabs.size(), 3);
    }

    void new_snippet()
    {
        ModalBoxDriver boxes;
        code_tabs.clear();
        QFile t(AppDef::NEW_SNIPPET_TEMPLATE_PATH());
        QVERIFY(t.open(QIODevice::ReadOnly));
        const QString template_text = QString::fromUtf8(t.readAll());
        t.close();
        {
            auto d = dialog();
            QSignalSpy rejected(d.get(), &QDialog::rejected);
            d->ui.new_snippet_button->click();
            QCOMPARE(rejected.count(), 1);
        }
        // With the template moved aside, New has to fall back to a minimal snippet that returns
        // the frame unchanged. The file is renamed back before the comparisons, since a failing
        // one would leave the function.
        QVERIFY(QFile::rename(AppDef::NEW_SNIPPET_TEMPLATE_PATH(), AppDef::NEW_SNIPPET_TEMPLATE_PATH() + ".aside"));
        // The temporary dialog lives to the end of this statement, so the click is handled in full
        // before it is destroyed.
        dialog()->ui.new_snippet_button->click();
        QVERIFY(QFile::rename(AppDef::NEW_SNIPPET_TEMPLATE_PATH() + ".aside", AppDef::NEW_SNIPPET_TEMPLATE_PATH()));
        QCOMPARE(code_tabs.size(), 2);
        QCOMPARE(code_tabs[0].code, template_text);
        QCOMPARE(code_tabs[0].mode, QStringLiteral("python"));
        QCOMPARE(code_tabs[0].parent, static_cast<Tab *>(tab.get()));
        QCOMPARE(code_tabs[1].code, QStringLiteral("def my_snippet(df):\n    return df"));
        // The shipped template is itself a snippet.
        QVERIFY(!velmoracore::SnippetHelper::get_snippet_meta({}, template_text).last_func_name.isEmpty());
    }

    void outside_texts()
    {
        // Set up before the click below, so the address is recorded and no browser opens.
        UrlRecorder urls;
        auto d = dialog();
        // The tree keeps the title as written, tags included; the escaping is done for the details
        // label, which shows rich text.
        QVERIFY(click(*d, QStringLiteral("Outside <b>bold</b>")));
        const QString details = d->ui.snippet_details_label->text();
        QVERIFY(details.startsWith(QStringLiteral("<b>Outside &lt;b&gt;bold&lt;/b&gt;</b> &nbsp;")));
        QVERIFY(!details.contains(QStringLiteral("<img")) && !details.contains(QStringLiteral("<a ")));
        // Found exactly once: the description is neither dropped nor repeated, and its link has
        // become readable text that cannot be clicked.
        QCOMPARE(details.count(QStringLiteral("open&lt;/a&gt;")), 1);
        QVERIFY(details.contains(QStringLiteral("&lt;a href=&quot;file:///etc/passwd&quot;&gt;open&lt;/a&gt;")));
        // The https address in the help is a link, opened through the desktop services.
        QLabel *help = d->snippet_param_container_list[0]->ui.param_help_label;
        QCOMPARE(help->text(), QStringLiteral("<a href=\"https://example.com/doc\">https://example.com/doc</a>"));
        // The click needs real geometry: the window exposed, the label visible and wide enough for
        // the chosen point to lie on the link text.
        QVERIFY(QTest::qWaitForWindowExposed(d.get()));
        QVERIFY(QTest::qWaitFor([&]() { return help->isVisible() && help->width() > 40; }, velmora_test::wait_ms()));
        // Eight pixels right of the label's indent and half way down, so the point falls on the
        // first characters of the address.
        const QPoint at(help->indent() + 8, help->height() / 2);
        QTest::mouseClick(help, Qt::LeftButton, {}, at);
        QCOMPARE(urls.urls, QList<QUrl>({QUrl(QStringLiteral("https://example.com/doc"))}));
    }

    void every_shipped_snippet()
    {
        // The third shipped category is present for this function alone and is removed below,
        // because catalogue counts on two system categories.
        const QString fe = AppDef::SYSTEM_SNIPPET_PATH() + QStringLiteral("/Feature Engineering");
        copy_dir(kShipped + QStringLiteral("/Feature Engineering"), fe);
        // Capturing starts before the dialog is built, so messages logged while the parameters are
        // set up are caught too.
        velmoracore::LogCapture log;
        ModalBoxDriver boxes;
        auto d = dialog();
        int seen = 0;
        auto *m = d->shown_model();
        // System categories come before the user's own, so the first three rows are the shipped
        // ones.
        for (int c = 0; c < 3; ++c) {
            const QModelIndex cat = m->index(c, 0);
            for (int r = 0; r < m->rowCount(cat); ++r) {
                d->_on_tree_view_item_click(m->index(r, 0, cat));
                QVERIFY(d->selected_snippet);
                const auto &meta = *d->selected_snippet->snippet_meta;
                // The editor must hold the function that was parsed last, as this is the one the
                // generated code calls.
                QVERIFY2(d->ui.code_edit->toPlainText().contains("def " + meta.last_func_name + "("), qPrintable(meta.snippet_path));
                QCOMPARE(d->snippet_param_container_list.size(), size_t(meta.params.size()));
                const auto step = d->get_current_snippet_as_step();
                QVERIFY(step);
                // A null text is what fails here; a snippet without parameters may well give an
                // empty one.
                QVERIFY(!velmoracore::DataPrepC::get_snippet_params_assigner(*step, meta, 8, false, true).isNull());
                ++seen;
            }
        }
        QDir(fe).removeRecursively();
        // 5 in Analysis, 6 in Data Cleaning and 7 in Feature Engineering make 18. The count also
        // guards against the loops passing because they found no rows.
        QCOMPARE(seen, 18);
        QCOMPARE(boxes.count(), 0);
        QVERIFY(!log.contains(QStringLiteral("Could not get value")));
    }

    void closed_dialog_is_not_touched()
    {
        ModalBoxDriver boxes;
        auto d = dialog();
        QVERIFY(click(*d, QStringLiteral("Shout")));
        d->ui.test_button->click();
        // Destroyed while the test is still on its way. The wait afterwards gives a late result
        // time to arrive, and it must neither reach the dead dialog nor open a box.
        d.reset();
        QTest::qWait(300);
        QCOMPARE(boxes.count(), 0);
    }

    // A snippet test held inside one call past the time limit: the next test is told at once
    // what holds Python, and tests run again once the call ends.
    void held_python_answers_the_next_test_at_once()
    {
        // Supplies statements that keep a Python call busy until release() is called, and is
        // declared first so that it outlives the dialog using them.
        velmoratest::HeldPythonCall hold;
        QVERIFY(hold.ok());
        ModalBoxDriver boxes;
        auto d = dialog();
        // Shortened to one second, so that running into the limit does not hold up the test.
        d->test_time_limit_s = 1.0;
        QVERIFY(click(*d, QStringLiteral("Shout")));
        auto test_and_wait = [&] {
            QTest::mouseClick(d->ui.test_button, Qt::LeftButton);
            return QTest::qWaitFor([&]() { return d->ui.test_button->isEnabled(); }, velmora_test::wait_ms());
        };
        // The editor's text is what gets tested, not the file, so the blocking statements can be
        // put into the function body without touching shout.py.
        d->ui.code_edit->setPlainText(QStringLiteral("def shout(df):\n%1    return df\n").arg(hold.statements()));
        QVERIFY(test_and_wait());
        QTRY_COMPARE(boxes.count(), 1);
        QVERIFY2((boxes.last().text + boxes.last().detailed_text).contains(QStringLiteral("time limit of 1 s")),
                 qPrintable(boxes.last().text));
        // Harmless code this time: the box it brings is due to the earlier call, which still holds
        // Python, and has to name that test and not the new one.
        d->ui.code_edit->setPlainText(QStringLiteral("def shout(df):\n    return df\n"));
        QVERIFY(test_and_wait());
        QTRY_COMPARE(boxes.count(), 2);
        const QString shown = boxes.last().text + boxes.last().detailed_text;
        QVERIFY2(shown.contains(QStringLiteral("Python is still running code that passed its time limit (the test of the snippet shout.py, started "))
                     && shown.contains(QStringLiteral("): it cannot be stopped from inside; restart the application to free it")),
                 qPrintable(shown));
        hold.release();
        // Releasing the call takes effect once Python has come out of it, so the next test waits
        // until no holder is reported.
        QTRY_VERIFY_WITH_TIMEOUT(!velmoracore::PythonRuntime::held_message(), velmora_test::wait_ms());
        QVERIFY(test_and_wait());
        // Time for a late box to show up. The count stays at 2, so the third test went through
        // without an error.
        QTest::qWait(200);
        QCOMPARE(boxes.count(), 2);
    }

    // A snippet that never returns, by a loop in Python or a call that blocks outside it: ended
    // by the test's time limit, or stopped when the dialog is closed or destroyed, without
    // waiting for a blocked call to return.
    void endless_snippet_data()
    {
        // The loop keeps executing Python code and can be interrupted between instructions, while
        // the sleep sits in one call of 600 s that does not return to the interpreter. The two
        // need different ways of being ended.
        QTest::addColumn<QString>("endless");
        QTest::newRow("loop") << QStringLiteral("def shout(df):\n    while True:\n        pass\n");
        QTest::newRow("blocking call") << QStringLiteral("def shout(df):\n    import time\n    time.sleep(600)\n");
    }
    void endless_snippet()
    {
        QFETCH(QString, endless);
        ModalBoxDriver boxes;
        {
            auto d = dialog();
            d->test_time_limit_s = 1.0;
            QVERIFY(click(*d, QStringLiteral("Shout")));
            d->ui.code_edit->setPlainText(endless);
            d->ui.test_button->click();
            QVERIFY(QTest::qWaitFor([&]() { return d->ui.test_button->isEnabled(); }, velmora_test::wait_ms()));
            QVERIFY(QTest::qWaitFor([&]() { return boxes.count() == 1; }, velmora_test::wait_ms()));
            // Text and details are joined, so the check does not depend on which of the two
            // carries the reason.
            const QString shown = boxes.last().text + boxes.last().detailed_text;
            QVERIFY2(shown.contains(QStringLiteral("time limit")), qPrintable(shown));
        }
        for (const bool destroyed : {false, true}) {
            auto d = dialog();
            // An hour is far beyond the waits here, so if the test ends, it was closing or
            // destroying the dialog that ended it and not the limit.
            d->test_time_limit_s = 3600.0;
            QVERIFY(click(*d, QStringLiteral("Shout")));
            d->ui.code_edit->setPlainText(endless);
            d->ui.test_button->click();
            // The thread object may be deleted as soon as it is done. QPointer then turns null,
            // which the wait below counts as finished, where a plain pointer would dangle.
            QPointer<VMRThread> task;
            // The dialog's worker is found by class name among the coordinator's active threads;
            // requiring it to be running passes over finished ones that are still listed.
            for (const auto &e : thread_coordinator_glbl()._active_thread_dict)
                if (e.class_name == QLatin1String("TestSnippetThread") && e.thread && e.thread->isRunning())
                    task = e.thread;
            QVERIFY(task);
            if (destroyed)
                d.reset();
            else
                d->ui.buttonBox->button(QDialogButtonBox::Cancel)->click();
            QTRY_VERIFY_WITH_TIMEOUT(!task || task->isFinished(), velmora_test::wait_ms());
        }
        // The one box is from the time limit in the first part. Stopping a test by closing or
        // destroying the dialog reports nothing.
        QCOMPARE(boxes.count(), 1);
    }
};

// Creates the application object the widgets need and runs the private slots. The moc file is
// included below because classes with Q_OBJECT are defined in this source file and not in a
// header.
QTEST_MAIN(TstSnippetDialog)
#include "tst_snippet_dialog.moc"
