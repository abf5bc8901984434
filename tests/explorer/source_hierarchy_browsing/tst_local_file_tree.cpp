// The file tree widget and the local disk's manager on the test's temporary home: lazy
// expansion, the start folder, folder creation and deletion with their refusals and failures.
#include "core/cloud/file_transfer_def.h"
#include "app/runtime_snapshot/app_state.h"
#include "core/base/core_def.h"
#include "core/base/log_manager.h"
#include "core/data/conn_conf.h"
#include "core/data/worksheet_manager.h"
#include "explorer/source_hierarchy_browsing/local_file_tree_nav_widget_mgr.h"
#include "support/modal_box_driver.h"
#include "support/file_times.h"
#include "support/test_waits.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QInputDialog>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QCursor>
#include <QElapsedTimer>
#include <QTimer>

#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>

using namespace velmora;
using velmora::test::DialogAction;
using velmora::test::ModalAction;
using velmora::test::ModalBoxDriver;
using velmoracore::LogCapture;
using velmoracore::LogLevel;

namespace {

QString home() { return QDir::homePath(); }
QString in_home(const QString &rel) { return QDir(home()).filePath(rel); }

void make_file(const QString &path, const QByteArray &bytes = "a,b\n1,2\n")
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// A widget, its manager and counters of the hub's announcements.
struct Tree {
    QWidget host;
    Exp2TreeNavWidget *w = nullptr;
    std::unique_ptr<LocalFileTreeNavWidgetMgr> mgr;
    int completed = 0;
    QStringList load_requests;
    Tree()
    {
        w = new Exp2TreeNavWidget(&host);
        host.resize(500, 300);
        w->resize(500, 300);
        w->events->connect_load_completed(&host, [this] { ++completed; });
        w->events->connect_load_elements(&host, [this](const QString &p, const QString &) { load_requests << p; });
        mgr = make_tree_nav_widget_mgr<LocalFileTreeNavWidgetMgr>(std::make_shared<velmoracore::LocalFileConnConf>(), w);
        host.show();
    }
    VMRDirectoryTreeModel *model() const { return w->model(); }
    QModelIndex at(const QString &key) const { return model() ? model()->find_by_key(key) : QModelIndex(); }
    VMRDirectoryTreeElement::Ptr element(const QString &key) const { return Exp2TreeNavWidget::element_at(at(key)); }
    bool expanded(const QString &key) const { return at(key).isValid() && w->navigate_tree_view->isExpanded(at(key)); }
    void select(const QString &key) { w->navigate_tree_view->setCurrentIndex(at(key)); }
    QStringList child_names(const QString &key) const
    {
        QStringList names;
        for (const auto &e : element(key)->sub_elements)
            names << e->name;
        return names;
    }
};

// Answers the name dialog with text; with next_open, records the text the dialog opened with.
DialogAction name_dialog(const QString &text, bool ok = true, QStringList *opened_with = nullptr)
{
    DialogAction a = DialogAction::text(text, ok);
    if (opened_with)
        a.before = [opened_with](QDialog *d) { *opened_with << static_cast<QInputDialog *>(d)->textValue(); };
    return a;
}

// The UI thread's longest stretch away from its events, seen by a 1 ms timer.
struct Watchdog {
    QTimer timer;
    QElapsedTimer since;
    qint64 longest = 0;
    Watchdog()
    {
        timer.setInterval(1);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            longest = std::max(longest, since.restart());
        });
        since.start();
        timer.start();
    }
};

// The rows a model announces as inserted, removed or changed, and its resets.
struct RowSpy {
    struct Range {
        QModelIndex parent;
        int first;
        int last;
    };
    QList<Range> inserted, removed, changed;
    int resets = 0;
    explicit RowSpy(QAbstractItemModel *m)
    {
        QObject::connect(m, &QAbstractItemModel::rowsInserted, m,
                         [this](const QModelIndex &p, int f, int l) { inserted << Range{p, f, l}; });
        QObject::connect(m, &QAbstractItemModel::rowsRemoved, m,
                         [this](const QModelIndex &p, int f, int l) { removed << Range{p, f, l}; });
        QObject::connect(m, &QAbstractItemModel::dataChanged, m, [this](const QModelIndex &a, const QModelIndex &b) {
            changed << Range{a.parent(), a.row(), b.row()};
        });
        QObject::connect(m, &QAbstractItemModel::modelReset, m, [this] { ++resets; });
        QObject::connect(m, &QAbstractItemModel::layoutChanged, m, [this] { ++resets; });
    }
};

} // namespace

class TestLocalFileTree : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void a_transfer_into_a_listed_folder_lists_it_again();
    void a_watched_folder_applies_only_what_changed();
    void a_file_changed_in_place_shows_its_new_figures();
    void own_autosave_files_are_not_listed();
    void a_relist_during_a_double_click_keeps_the_row_under_the_pointer();
    void level_changes_by_key();
    void new_dates_and_sizes_shown_whole();
    void star_key_expands_listed_folders_and_resizes_once();
    void init();
    void widget_binding_and_events();
    void initialize_opens_the_start_folder_data();
    void initialize_opens_the_start_folder();
    void expansion_lists_before_the_columns_are_sized();
    void listing_conversion();
    void refresh_keeps_open_folders_open();
    void a_worksheet_saved_into_a_listed_folder_shows();
    void new_folder_goes_under_the_right_element_data();
    void new_folder_goes_under_the_right_element();
    void new_folder_over_the_top_level_keeps_it();
    void refused_folder_names_data();
    void refused_folder_names();
    void failed_creation_keeps_the_tree();
    void delete_file_and_folder();
    void delete_refusals_and_failures();
    void failing_expansion_keeps_the_placeholder();
    void total_rows();
    void local_times_across_daylight_saving_data();
    void local_times_across_daylight_saving();
};

void TestLocalFileTree::init()
{
    for (const QString &name : QDir(home()).entryList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot))
        if (name != QLatin1String(".velmora"))
            QFileInfo(in_home(name)).isDir() ? (void)QDir(in_home(name)).removeRecursively() : (void)QFile::remove(in_home(name));
}

void TestLocalFileTree::widget_binding_and_events()
{
    Tree t;
    // Before any binding: no model, nothing selected, the root path is "/".
    QVERIFY(!t.w->selected_element());
    QCOMPARE(t.w->root_path(), QStringLiteral("/"));
    QCOMPARE(t.w->navigate_tree_view->objectName(), QStringLiteral("navigate_tree_view"));
    QCOMPARE(t.w->ui.exp2_tree_view_nav_widget_vl->itemAt(0)->widget(), t.w->navigate_tree_view);

    // An empty top level still shows the headers and announces completion once.
    QVERIFY(t.w->bind_elements({}));
    QCOMPARE(t.completed, 1);
    QCOMPARE(t.model()->rowCount(), 0);
    QStringList headers;
    for (int c = 0; c < VMRDirectoryTreeModel::COLUMN_COUNT; ++c)
        headers << t.model()->headerData(c, Qt::Horizontal).toString();
    QCOMPARE(headers, QStringList({"Name", "Last Modified", "Size", "Total Rows"}));

    auto folder = std::make_shared<VMRDirectoryTreeElement>("f", "/x/f", "/x", std::nullopt, true, std::nullopt,
                                                            std::vector<VMRDirectoryTreeElement::Ptr>{VMRDirectoryTreeElement::dummy_element()}, false);
    auto file = std::make_shared<VMRDirectoryTreeElement>("a.csv", "/x/a.csv", "/x", 8, false, std::nullopt,
                                                          std::vector<VMRDirectoryTreeElement::Ptr>{}, false);
    t.w->bind_elements({folder, file}, QString()); // empty uuid: the whole tree
    QCOMPARE(t.completed, 2);
    QCOMPARE(t.w->root_path(), QStringLiteral("/x"));

    // Selection and double-click events carry the model's own element; the placeholder and
    // folders send no double-click.
    QList<VMRDirectoryTreeElement::Ptr> selected, doubled;
    const auto sel = t.w->events->connect_nav_element_selected(&t.host, [&](const auto &e) { selected << e; });
    t.w->events->connect_nav_element_double_clicked(&t.host, [&](const auto &e) { doubled << e; });
    t.w->_on_tree_view_item_click(t.at("/x/f"));
    t.w->_on_tree_view_item_double_click(t.at("/x/f"));
    t.w->_on_tree_view_item_double_click(t.at("/x/a.csv"));
    t.w->_on_tree_view_item_click(t.model()->index(0, 0, t.at("/x/f"))); // "Loading..."
    QCOMPARE(selected.size(), 1);
    QCOMPARE(selected[0].get(), folder.get());
    QCOMPARE(doubled.size(), 1);
    QCOMPARE(doubled[0].get(), file.get());
    QVERIFY(!(t.model()->flags(t.model()->index(0, 0, t.at("/x/f"))) & Qt::ItemIsSelectable));
    t.w->events->disconnect_nav_element_selected(sel);
    t.w->events->disconnect_nav_element_selected(sel); // gone already: nothing happens
    t.w->_on_tree_view_item_click(t.at("/x/f"));
    QCOMPARE(selected.size(), 1);

    // Expanding an unlisted folder asks for it; an empty listing makes it loaded for good.
    ModalBoxDriver driver;
    t.w->navigate_tree_view->expand(t.at("/x/f"));
    QCOMPARE(t.load_requests.size(), 1); // the local manager lists "/x/f", which fails: nothing bound
    QCOMPARE(driver.count(), 1);
    QCOMPARE(t.completed, 2);
    QVERIFY(t.w->bind_elements({}, folder->uuid));
    QVERIFY(folder->children_loaded);
    QCOMPARE(t.model()->rowCount(t.at("/x/f")), 0);
    t.w->navigate_tree_view->collapse(t.at("/x/f"));
    t.w->navigate_tree_view->expand(t.at("/x/f"));
    QCOMPARE(t.load_requests.size(), 1);

    // A listing for an element of an earlier tree is dropped, nothing announced.
    t.w->bind_elements({folder->dummy_element()});
    QVERIFY(!t.w->bind_elements({}, folder->uuid));
    QCOMPARE(t.completed, 4);
}

void TestLocalFileTree::initialize_opens_the_start_folder_data()
{
    QTest::addColumn<QString>("make");          // the deepest folder that exists
    QTest::addColumn<QStringList>("expanded");  // relative to home; "" is home itself
    QTest::addColumn<bool>("scrolls");
    QTest::newRow("all levels") << "velmora/samples/data" << QStringList{"", "velmora", "velmora/samples", "velmora/samples/data"} << true;
    QTest::newRow("no data") << "velmora/samples" << QStringList{"", "velmora", "velmora/samples"} << true;
    QTest::newRow("no samples") << "velmora" << QStringList{"", "velmora"} << true;
    QTest::newRow("no velmora") << "" << QStringList{""} << false;
}

void TestLocalFileTree::initialize_opens_the_start_folder()
{
    QFETCH(QString, make);
    QFETCH(QStringList, expanded);
    QFETCH(bool, scrolls);
    // Many folders before "velmora", so its row starts out of sight in a short view.
    for (int i = 0; i < 120; ++i)
        QDir().mkpath(in_home(QStringLiteral("a%1").arg(i, 3, 10, QLatin1Char('0'))));
    if (!make.isEmpty())
        QDir().mkpath(in_home(make));
    make_file(in_home("velmora_notes.txt"));
    Tree t;
    QSignalSpy selected(t.w->events.get(), &Exp2TreeNavWidgetEvents::_on_nav_element_selected);
    t.mgr->initialize();
    QCOMPARE(QDir(velmoracore::CoreDef::WORKING_DIR()).absolutePath(), in_home("velmora"));
    // Top level: home and the root.
    QCOMPARE(t.model()->rowCount(), 2);
    QCOMPARE(t.element(home())->prefix, QString());
    QVERIFY(t.at("/").isValid());
    QStringList open;
    for (const QString &rel : {QString(), QStringLiteral("velmora"), QStringLiteral("velmora/samples"), QStringLiteral("velmora/samples/data")})
        if (t.expanded(rel.isEmpty() ? home() : in_home(rel)))
            open << rel;
    QCOMPARE(open, expanded);
    QVERIFY(!t.expanded("/"));
    QCOMPARE(selected.count(), 0);
    QVERIFY(!t.w->selected_element());
    QTest::qWait(0);
    const QRect view = t.w->navigate_tree_view->viewport()->rect();
    if (scrolls) {
        QVERIFY(view.intersects(t.w->navigate_tree_view->visualRect(t.at(in_home("velmora")))));
        QVERIFY(t.w->navigate_tree_view->verticalScrollBar()->value() > 0);
    } else {
        QCOMPARE(t.w->navigate_tree_view->verticalScrollBar()->value(), 0);
    }
}

void TestLocalFileTree::expansion_lists_before_the_columns_are_sized()
{
    const QString long_name = QString(120, QLatin1Char('n')) + QStringLiteral(".csv");
    make_file(in_home("deep/" + long_name));
    Tree t;
    t.mgr->initialize();
    const int before = t.w->navigate_tree_view->columnWidth(0);
    QVERIFY(t.w->go_to_path(in_home("deep")));
    // Listed within the expansion, folders first, and the name column sized for the new row.
    QCOMPARE(t.child_names(in_home("deep")), QStringList{long_name});
    QVERIFY(t.element(in_home("deep"))->children_loaded);
    const int needed = t.w->navigate_tree_view->fontMetrics().horizontalAdvance(long_name);
    QVERIFY2(t.w->navigate_tree_view->columnWidth(0) >= needed, qPrintable(QString::number(before)));
    // A loaded folder is not listed again.
    const int completions = t.completed;
    t.w->navigate_tree_view->collapse(t.at(in_home("deep")));
    QVERIFY(t.w->go_to_path(in_home("deep")));
    QCOMPARE(t.completed, completions);
    // A path two levels below what is loaded is not found; level by level it is.
    QDir().mkpath(in_home("deep/x/y"));
    t.mgr->refresh();
    QVERIFY(!t.mgr->_go_to_path(in_home("deep/x/y")));
    QVERIFY(t.mgr->_go_to_path(home()));
    QVERIFY(t.mgr->_go_to_path(in_home("deep")));
    QVERIFY(t.mgr->_go_to_path(in_home("deep/x")));
    QVERIFY(t.mgr->_go_to_path(in_home("deep/x/y")));
    // Folders before files, each group by name.
    make_file(in_home("deep/x/b.txt"));
    make_file(in_home("deep/x/a.txt"));
    QDir().mkpath(in_home("deep/x/z"));
    t.mgr->refresh();
    for (const QString &p : {home(), in_home("deep"), in_home("deep/x")})
        QVERIFY(t.mgr->_go_to_path(p));
    QCOMPARE(t.child_names(in_home("deep/x")), QStringList({"y", "z", "a.txt", "b.txt"}));
    QVERIFY(t.element(in_home("deep/x/a.txt"))->size == 8);
}

void TestLocalFileTree::listing_conversion()
{
    using velmoracore::ObjectStorageMeta;
    using velmoracore::StorageMetaChildrenLoadStatus;
    auto meta = [](const QString &key, bool folder, StorageMetaChildrenLoadStatus status = StorageMetaChildrenLoadStatus::NOT_LOADED) {
        ObjectStorageMeta m;
        m.name = key.section(QLatin1Char('/'), -1);
        m.key = key;
        m.prefix = key.section(QLatin1Char('/'), 0, -2);
        m.is_folder = folder;
        m.children_loaded = status;
        return m;
    };
    Tree t;
    // Folders first, each group in the listing's own order (not by name), the caller's list too.
    QList<ObjectStorageMeta> listing = {meta("/s/z.txt", false), meta("/s/b", true), meta("/s/a.txt", false),
                                        meta("/s/a", true, StorageMetaChildrenLoadStatus::PARTIALLY_LOADED),
                                        meta("/s/e", true, StorageMetaChildrenLoadStatus::LOADED)};
    const auto elements = t.mgr->_convert_to_tree_element_list(listing);
    QStringList names;
    for (const auto &e : elements)
        names << e->name;
    QCOMPARE(names, QStringList({"b", "a", "e", "z.txt", "a.txt"}));
    QCOMPARE(listing.front().key, QStringLiteral("/s/b"));
    for (const auto &e : elements) {
        const bool loaded = e->name == QLatin1String("e");
        QCOMPARE(e->children_loaded, loaded);
        if (!e->is_folder || loaded) {
            QVERIFY(e->sub_elements.empty()); // files, and a loaded empty folder
        } else {
            QCOMPARE(e->sub_elements.size(), std::size_t(1)); // any other status: the placeholder
            QVERIFY(e->sub_elements[0]->disabled && e->sub_elements[0]->key.isEmpty());
        }
    }
    QVERIFY(t.mgr->_convert_to_tree_element_list(listing = {}).empty());

    // A listing that includes a folder's entries, to the full depth, opens it without asking.
    make_file(in_home("two/one/deep/f.csv"));
    make_file(in_home("two/one/g.csv"));
    listing = velmoracore::LocalFileMetaTree(2, false).get_tree(in_home("two"));
    t.w->bind_elements(t.mgr->_convert_to_tree_element_list(listing));
    QVERIFY(t.element(in_home("two/one"))->children_loaded);
    QVERIFY(t.element(in_home("two/one/deep"))->children_loaded);
    QVERIFY(t.w->go_to_path(in_home("two/one")));
    QVERIFY(t.w->go_to_path(in_home("two/one/deep")));
    QVERIFY(t.at(in_home("two/one/deep/f.csv")).isValid());
    QVERIFY(t.load_requests.isEmpty());
}

// A reload lists the tree anew and opens again what was open, and only that: a folder the user
// closed stays closed, with what was open inside it. The current row stays current.
void TestLocalFileTree::refresh_keeps_open_folders_open()
{
    QDir().mkpath(in_home("velmora/samples/data"));
    make_file(in_home("work/sub/f.csv"));
    make_file(in_home("work/other/g.csv"));
    Tree t;
    t.mgr->initialize();
    QVERIFY(t.w->go_to_path(in_home("work")));
    QVERIFY(t.w->go_to_path(in_home("work/sub")));
    t.w->navigate_tree_view->collapse(t.at(in_home("velmora/samples")));
    t.select(in_home("work/sub/f.csv"));
    make_file(in_home("work/sub/new.csv"));
    const auto *old_model = t.model();
    t.mgr->refresh();
    QVERIFY(t.model() != old_model);
    QCOMPARE(t.model()->rowCount(), 2);
    QVERIFY(t.expanded(home()));
    for (const char *open : {"velmora", "work", "work/sub"})
        QVERIFY2(t.expanded(in_home(open)), open);
    QVERIFY(t.at(in_home("velmora/samples")).isValid());
    QVERIFY(!t.expanded(in_home("velmora/samples")));
    QVERIFY(!t.at(in_home("velmora/samples/data")).isValid()); // inside a closed folder: not listed
    QVERIFY(!t.expanded(in_home("work/other")));
    QVERIFY(t.at(in_home("work/sub/new.csv")).isValid());
    QVERIFY(t.w->selected_element());
    QCOMPARE(t.w->selected_element()->key, in_home("work/sub/f.csv"));
}

// A worksheet saved into a folder the tree lists shows there without a reload; the folders open
// inside that folder stay open and its files keep their row counts; a file removed from it goes.
void TestLocalFileTree::a_worksheet_saved_into_a_listed_folder_shows()
{
    make_file(in_home("books/old.csv"), "x\n1\n");
    make_file(in_home("books/inner/deep.csv"));
    make_file(in_home("elsewhere/a.csv"));
    Tree t;
    t.mgr->initialize();
    QVERIFY(t.w->go_to_path(in_home("books")));
    QVERIFY(t.w->go_to_path(in_home("books/inner")));
    // The count a preview gave a file stays with it while the file is unchanged.
    t.w->set_total_rows(in_home("books/old.csv"), 1);
    velmoracore::WorksheetManager wsm;
    QVERIFY(wsm.load(std::make_shared<velmoracore::LocalFileConnConf>(in_home("books/old.csv")), {}).success);
    const QString saved = in_home("books/sheet") + velmoracore::CoreDef::APP_FILE_TYPE;
    QVERIFY(wsm.save_ws_to_local_path(saved).success);
    QTRY_VERIFY(t.at(saved).isValid());
    QCOMPARE(t.child_names(in_home("books")).size(), 3);
    QVERIFY(t.expanded(in_home("books/inner")));
    QVERIFY(t.at(in_home("books/inner/deep.csv")).isValid());
    QCOMPARE(t.element(in_home("books/old.csv"))->total_rows, std::optional<qint64>(1));
    QVERIFY(QFile::remove(in_home("books/old.csv")));
    QTRY_VERIFY(!t.at(in_home("books/old.csv")).isValid());
    QVERIFY(t.at(saved).isValid());
}

void TestLocalFileTree::new_folder_goes_under_the_right_element_data()
{
    QTest::addColumn<QString>("select");   // relative to home; empty: nothing
    QTest::addColumn<QString>("expected"); // where the new folder is, relative to home
    QTest::addColumn<QString>("holder");   // the element it is listed under; empty: the top level
    QTest::newRow("nothing selected") << "" << "work/New_Folder" << "";
    QTest::newRow("folder") << "work/sub" << "work/sub/New_Folder" << "work/sub";
    QTest::newRow("file in a folder") << "work/sub/f.csv" << "work/sub/New_Folder" << "work/sub";
    QTest::newRow("file at the top") << "work/g.csv" << "work/New_Folder" << "";
}

void TestLocalFileTree::new_folder_goes_under_the_right_element()
{
    QFETCH(QString, select);
    QFETCH(QString, expected);
    QFETCH(QString, holder);
    make_file(in_home("work/sub/f.csv"));
    make_file(in_home("work/g.csv"));
    Tree t;
    // The tree shows the folder "work" as its top level.
    QVERIFY(t.mgr->_load_tree_view_elements(in_home("work")));
    QCOMPARE(t.w->root_path(), in_home("work"));
    QVERIFY(t.w->go_to_path(in_home("work/sub")));
    if (!select.isEmpty())
        t.select(in_home(select));
    ModalBoxDriver driver;
    driver.push_dialog(name_dialog(QStringLiteral("New_Folder")));
    t.mgr->on_new_folder();
    QCOMPARE(driver.dialog_records().size(), 1);
    QCOMPARE(driver.dialog_records()[0].title, QStringLiteral("Create new folder"));
    const QString target = QFileInfo(in_home(expected)).absolutePath() + QLatin1Char('/');
    QCOMPARE(driver.dialog_records()[0].label_text, QStringLiteral("Create New Folder under : \n ") + target);
    QVERIFY(QFileInfo(in_home(expected)).isDir());
    QCOMPARE(driver.count(), 0);
    const QModelIndex row = t.at(in_home(expected));
    QVERIFY(row.isValid());
    QCOMPARE(Exp2TreeNavWidget::element_at(row.parent()) ? Exp2TreeNavWidget::element_at(row.parent())->key : QString(),
             holder.isEmpty() ? QString() : in_home(holder));
}

void TestLocalFileTree::new_folder_over_the_top_level_keeps_it()
{
    // Nothing selected over home and root: the folder goes into "/", whose row is relisted;
    // the top level stays. The tests run as root; a user who may not write "/" sees the refusal.
    const QString made = QStringLiteral("/velmora-tree-test-%1").arg(QCoreApplication::applicationPid());
    struct Cleanup {
        QString path;
        ~Cleanup() { QDir().rmdir(path); }
    } cleanup{made};
    Tree t;
    t.mgr->initialize();
    QVERIFY(!t.w->selected_element());
    ModalBoxDriver driver;
    driver.push_dialog(name_dialog(made.mid(1)));
    t.mgr->on_new_folder();
    QCOMPARE(driver.dialog_records().value(0).label_text, QStringLiteral("Create New Folder under : \n /"));
    QCOMPARE(t.model()->rowCount(), 2);
    QVERIFY(t.at(home()).isValid());
    if (!QFileInfo(made).isDir()) {
        QCOMPARE(driver.count(), 1);
        QCOMPARE(driver.last().title, QStringLiteral("Error"));
        return;
    }
    QCOMPARE(driver.count(), 0);
    const QModelIndex row = t.at(made);
    QVERIFY(row.isValid());
    QCOMPARE(Exp2TreeNavWidget::element_at(row.parent())->key, QStringLiteral("/"));
    QVERIFY(t.element("/")->children_loaded);
}

void TestLocalFileTree::refused_folder_names_data()
{
    QTest::addColumn<QString>("name");
    for (const char *n : {"", "   ", ".", "..", "a/b", "../x", "a\\b"})
        QTest::newRow(n[0] ? n : "empty") << QString::fromLatin1(n);
}

void TestLocalFileTree::refused_folder_names()
{
    QFETCH(QString, name);
    QDir().mkpath(in_home("work"));
    Tree t;
    QVERIFY(t.mgr->_load_tree_view_elements(in_home("work")));
    const QStringList before = QDir(in_home("work")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    ModalBoxDriver driver;
    QStringList opened_with;
    driver.push_dialog(name_dialog(name, true, &opened_with));
    driver.push_dialog(name_dialog(QString(), false, &opened_with)); // then Cancel
    t.mgr->on_new_folder();
    QCOMPARE(opened_with, QStringList({"New_Folder", name}));
    QCOMPARE(driver.count(), 1); // the refusal
    QVERIFY(!driver.last().text.startsWith(QStringLiteral("An error occurred"))); // the user's error
    QCOMPARE(QDir(in_home("work")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
    QVERIFY(!QFileInfo::exists(in_home("New_Folder")) && !QFileInfo::exists("/x"));
}

void TestLocalFileTree::failed_creation_keeps_the_tree()
{
    make_file(in_home("work/New_Folder")); // a file in the way
    Tree t;
    QVERIFY(t.mgr->_load_tree_view_elements(in_home("work")));
    const int completions = t.completed;
    ModalBoxDriver driver;
    driver.push_dialog(name_dialog(QStringLiteral("New_Folder")));
    t.mgr->on_new_folder();
    QCOMPARE(driver.count(), 1);
    QCOMPARE(driver.last().title, QStringLiteral("Error"));
    QVERIFY2(driver.last().text.contains(QStringLiteral("Could not create the folder '%1': a file of that name exists")
                                             .arg(in_home("work/New_Folder"))),
             qPrintable(driver.last().text));
    QVERIFY(QFileInfo(in_home("work/New_Folder")).isFile());
    QCOMPARE(t.completed, completions);
}

void TestLocalFileTree::delete_file_and_folder()
{
    make_file(in_home("work/sub/f.csv"));
    make_file(in_home("work/g.csv"));
    Tree t;
    QVERIFY(t.mgr->_load_tree_view_elements(in_home("work")));
    LogCapture log;
    ModalBoxDriver driver({ModalAction::press(QMessageBox::Yes), ModalAction::press(QMessageBox::No),
                           ModalAction::press(QMessageBox::Yes)});
    t.select(in_home("work/g.csv"));
    t.mgr->on_nav_tree_item_delete_request();
    QCOMPARE(driver.last().title, QStringLiteral("Confirm delete"));
    QCOMPARE(driver.last().text, QStringLiteral("Are you sure to delete\n") + in_home("work/g.csv"));
    QCOMPARE(driver.last().default_button, QMessageBox::Yes);
    QVERIFY(!QFileInfo::exists(in_home("work/g.csv")));
    QVERIFY(!t.at(in_home("work/g.csv")).isValid());
    QVERIFY(log.contains(QStringLiteral("Deleted file/folder: ") + in_home("work/g.csv"), LogLevel::INFO));

    // No keeps the folder; Yes removes it with everything under it.
    t.select(in_home("work/sub"));
    t.mgr->on_nav_tree_item_delete_request();
    QCOMPARE(driver.last().text, QStringLiteral("Are you sure to delete\nall files and folders under:\n") + in_home("work/sub"));
    QVERIFY(QFileInfo::exists(in_home("work/sub/f.csv")));
    t.mgr->on_nav_tree_item_delete_request();
    QVERIFY(!QFileInfo::exists(in_home("work/sub")));
    QVERIFY(!t.at(in_home("work/sub")).isValid());
    QCOMPARE(driver.count(), 3);
}

void TestLocalFileTree::delete_refusals_and_failures()
{
    make_file(in_home("work/g.csv"));
    Tree t;
    t.mgr->initialize();
    ModalBoxDriver driver;
    // Nothing selected.
    t.mgr->on_nav_tree_item_delete_request();
    QCOMPARE(driver.last().text, QStringLiteral("Please select an item to delete"));
    // The made-up top-level entries: told, nothing asked.
    for (const QString &top : {home(), QStringLiteral("/")}) {
        t.select(top);
        t.mgr->on_nav_tree_item_delete_request();
        QCOMPARE(driver.last().title, QStringLiteral("Info"));
        QVERIFY(QFileInfo(top).isDir());
    }
    QCOMPARE(driver.count(), 3);
    // A file removed behind the tree's back: the failure is shown and the row stays.
    QVERIFY(t.w->go_to_path(home()));
    QVERIFY(t.w->go_to_path(in_home("work")));
    QVERIFY(QFile::remove(in_home("work/g.csv")));
    t.select(in_home("work/g.csv"));
    driver.push(ModalAction::press(QMessageBox::Yes));
    t.mgr->on_nav_tree_item_delete_request();
    QCOMPARE(driver.count(), 5);
    QCOMPARE(driver.last().title, QStringLiteral("Error"));
    QVERIFY(driver.last().text.contains(in_home("work/g.csv")));
    QVERIFY(t.at(in_home("work/g.csv")).isValid());
}

void TestLocalFileTree::failing_expansion_keeps_the_placeholder()
{
    QDir().mkpath(in_home("gone"));
    Tree t;
    t.mgr->initialize();
    QVERIFY(QDir(in_home("gone")).removeRecursively());
    ModalBoxDriver driver;
    LogCapture log;
    const int completions = t.completed;
    QVERIFY(t.w->go_to_path(in_home("gone")));
    QCOMPARE(driver.count(), 1);
    QCOMPARE(driver.last().title, QStringLiteral("Error"));
    QVERIFY(driver.last().text.contains(QStringLiteral("Could not read the folder '%1'").arg(in_home("gone"))));
    QVERIFY(log.contains(QStringLiteral("Could not list the folder"), LogLevel::ERROR));
    QCOMPARE(t.completed, completions);
    QVERIFY(t.element(in_home("gone"))->needs_load());
    QCOMPARE(t.model()->rowCount(t.at(in_home("gone"))), 1);
    // It is asked again at the next expansion.
    QDir().mkpath(in_home("gone/back"));
    t.w->navigate_tree_view->collapse(t.at(in_home("gone")));
    QVERIFY(t.w->go_to_path(in_home("gone")));
    QCOMPARE(t.child_names(in_home("gone")), QStringList{"back"});
}

void TestLocalFileTree::total_rows()
{
    make_file(in_home("work/g.csv"));
    Tree t;
    LogCapture log;
    t.w->set_total_rows(in_home("work/g.csv"), 5);
    QCOMPARE(log.count("model is not VMRDirectoryTreeModel or is none", LogLevel::ERROR), 1);
    QVERIFY(t.mgr->_load_tree_view_elements(in_home("work")));
    log.clear();
    t.mgr->set_total_rows(QString(), 5);
    t.mgr->set_total_rows(std::nullopt, 5);
    t.mgr->set_total_rows(in_home("work/g.csv"), std::nullopt);
    QCOMPARE(log.records().size(), 0);
    // A count for a path that is not listed (typed, say) is no error: it changes no row.
    t.mgr->set_total_rows(in_home("work/nope.csv"), 5);
    QVERIFY(log.records(LogLevel::ERROR).isEmpty());
    QVERIFY(!t.element(in_home("work/g.csv"))->total_rows);
    QSignalSpy changed(t.model(), &QAbstractItemModel::dataChanged);
    t.mgr->set_total_rows(in_home("work/g.csv"), 1234567);
    QCOMPARE(t.element(in_home("work/g.csv"))->total_rows, std::optional<qint64>(1234567));
    QCOMPARE(changed.count(), 1);
    const QModelIndex cell = t.at(in_home("work/g.csv")).siblingAtColumn(VMRDirectoryTreeModel::COLUMN_INDEX_TOTAL_ROWS);
    QCOMPARE(t.model()->data(cell).toString(), QStringLiteral("1,234,567 rows"));
    // An estimate is shown as one; a count that follows it is shown as the file's.
    t.mgr->set_total_rows(in_home("work/g.csv"), 1457, true);
    QCOMPARE(t.model()->data(cell).toString(), QStringLiteral("~1,457 rows"));
    t.mgr->set_total_rows(in_home("work/g.csv"), 1461);
    QCOMPARE(t.model()->data(cell).toString(), QStringLiteral("1,461 rows"));
    t.mgr->set_total_rows(in_home("work/g.csv"), 0);
    QCOMPARE(t.element(in_home("work/g.csv"))->total_rows, std::optional<qint64>(0));
    QVERIFY(t.model()->data(cell).toString().isEmpty());
}

namespace {

using velmoratest::set_mtime;
using velmoratest::utc_ms;
using velmoratest::ZoneScope;

} // namespace

void TestLocalFileTree::local_times_across_daylight_saving_data()
{
    QTest::addColumn<QByteArray>("tz");
    QTest::addColumn<QList<qint64>>("times");  // modification times, ms since the epoch
    QTest::addColumn<int>("spread");           // more files, every `spread` hours over two years
    QTest::addColumn<QStringList>("known");    // texts of the first times, where given

    const QList<qint64> berlin = {utc_ms(2024, 3, 31, 0, 59, 59, 999), utc_ms(2024, 3, 31, 1, 0, 0),
                                  utc_ms(2024, 10, 27, 0, 59, 59), utc_ms(2024, 10, 27, 1, 0, 0),
                                  utc_ms(2024, 7, 1, 12, 0, 0), utc_ms(2025, 1, 15, 23, 30, 0)};
    QTest::newRow("Berlin, both changes of 2024") << QByteArray("Europe/Berlin") << berlin << 0
        << QStringList{"2024-03-31  01:59:59", "2024-03-31  03:00:00", "2024-10-27  02:59:59",
                       "2024-10-27  02:00:00", "2024-07-01  14:00:00", "2025-01-16  00:30:00"};
    QTest::newRow("Berlin, one time only") << QByteArray("Europe/Berlin") << QList<qint64>{utc_ms(2024, 3, 31, 1, 0, 0)}
                                           << 0 << QStringList{"2024-03-31  03:00:00"};
    QTest::newRow("Sydney, southern changes") << QByteArray("Australia/Sydney")
        << QList<qint64>{utc_ms(2024, 4, 6, 15, 59, 59), utc_ms(2024, 4, 6, 16, 0, 0), utc_ms(2024, 10, 5, 16, 0, 0)} << 0
        << QStringList{"2024-04-07  02:59:59", "2024-04-07  02:00:00", "2024-10-06  03:00:00"};
    QTest::newRow("rule string, no file of zone data") << QByteArray("EST5EDT,M3.2.0,M11.1.0")
        << QList<qint64>{utc_ms(2024, 3, 10, 6, 59, 59), utc_ms(2024, 3, 10, 7, 0, 0), utc_ms(2024, 11, 3, 6, 0, 0)} << 0
        << QStringList{"2024-03-10  01:59:59", "2024-03-10  03:00:00", "2024-11-03  01:00:00"};
    QTest::newRow("UTC, and times outside the offset range") << QByteArray("UTC")
        << QList<qint64>{utc_ms(2024, 5, 1, 10, 0, 0), 0, -1500, utc_ms(1960, 6, 1, 0, 0, 0), utc_ms(2100, 6, 1, 0, 0, 0)} << 0
        << QStringList{"2024-05-01  10:00:00", "1970-01-01  00:00:00", "1969-12-31  23:59:58"};
    QTest::newRow("Berlin, before 1970 and after 2038") << QByteArray("Europe/Berlin")
        << QList<qint64>{utc_ms(1960, 7, 1, 0, 0, 0), utc_ms(2100, 7, 1, 0, 0, 0), utc_ms(2038, 1, 19, 3, 14, 7)} << 0
        << QStringList{};
    // Over 4,096 entries the listing runs on several threads.
    QTest::newRow("New York, 4,400 files over two years") << QByteArray("America/New_York") << QList<qint64>{} << 4
                                                          << QStringList{};
}

void TestLocalFileTree::local_times_across_daylight_saving()
{
    QFETCH(QByteArray, tz);
    QFETCH(QList<qint64>, times);
    QFETCH(int, spread);
    QFETCH(QStringList, known);
    const ZoneScope zone(tz);
    if (spread > 0)
        for (qint64 t = utc_ms(2023, 1, 1, 0, 30, 17); times.size() < 4400; t += qint64(spread) * 3600 * 1000 + 61001)
            times << t;
    const QString dir = in_home("times");
    QStringList names;
    for (int i = 0; i < times.size(); ++i) {
        names << QStringLiteral("f%1.csv").arg(i, 5, 10, QLatin1Char('0'));
        make_file(QDir(dir).filePath(names.back()));
        QVERIFY(set_mtime(QDir(dir).filePath(names.back()), times[i]));
    }
    Tree t;
    QVERIFY(t.mgr->_load_tree_view_elements(dir));
    QCOMPARE(t.model()->rowCount(), int(times.size()));
    for (int i = 0; i < times.size(); ++i) {
        const auto e = t.element(QDir(dir).filePath(names[i]));
        QVERIFY(e && e->last_modified);
        // The same instant, and the text that Qt's own local time gives, with no empty zone brackets.
        QCOMPARE(e->last_modified->toMSecsSinceEpoch(), times[i]);
        const QDateTime local = QDateTime::fromMSecsSinceEpoch(times[i], Qt::LocalTime);
        const QString want = local.toString(QStringLiteral("yyyy-MM-dd  HH:mm:ss"));
        QCOMPARE(e->last_modified_text, want);
        if (i < known.size())
            QCOMPARE(e->last_modified_text, known[i]);
        QCOMPARE(t.model()->data(t.at(e->key).siblingAtColumn(VMRDirectoryTreeModel::COLUMN_INDEX_LAST_MODIFIED)).toString(),
                 want);
    }
}

void TestLocalFileTree::a_transfer_into_a_listed_folder_lists_it_again()
{
    make_file(in_home("inbox/old.csv"));
    Tree t;
    t.mgr->initialize();
    QVERIFY(t.w->go_to_path(in_home("inbox")));
    QCOMPARE(t.child_names(in_home("inbox")), QStringList{QStringLiteral("old.csv")});
    make_file(in_home("inbox/new.csv"));
    auto def = std::make_shared<velmoracore::FileTransferDef>();
    def->target_folder_path = in_home("inbox");
    // A transfer to another kind of storage leaves the tree as it is.
    def->target_conn_conf = std::make_shared<velmoracore::S3ConnConf>();
    runtime_snapshot_glbl().signals->on_file_transfer_finished(def);
    QCOMPARE(t.child_names(in_home("inbox")), QStringList{QStringLiteral("old.csv")});
    def->target_conn_conf = std::make_shared<velmoracore::LocalFileConnConf>();
    runtime_snapshot_glbl().signals->on_file_transfer_finished(def);
    QTRY_COMPARE(t.child_names(in_home("inbox")), (QStringList{QStringLiteral("new.csv"), QStringLiteral("old.csv")}));
    QVERIFY(t.expanded(in_home("inbox")));
}

namespace {
// Counts the column resizes the widget really does.
class CountingTreeNav : public Exp2TreeNavWidget {
public:
    using Exp2TreeNavWidget::Exp2TreeNavWidget;
    int resizes = 0;

protected:
    void _resize_columns_now() override
    {
        ++resizes;
        Exp2TreeNavWidget::_resize_columns_now();
    }
};
} // namespace

void TestLocalFileTree::star_key_expands_listed_folders_and_resizes_once()
{
    using E = VMRDirectoryTreeElement;
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
    std::vector<E::Ptr> folders;
    for (int f = 0; f < 300; ++f) {
        const QString dir = QStringLiteral("/data/d%1/").arg(f, 3, 10, QLatin1Char('0'));
        std::vector<E::Ptr> files;
        for (int i = 0; i < 20; ++i)
            files.push_back(std::make_shared<E>(QStringLiteral("f%1.csv").arg(i), dir + QStringLiteral("f%1.csv").arg(i), dir,
                                                10, false, when, std::vector<E::Ptr>{}, true));
        // Every third folder holds one more folder that was never listed.
        if (f % 3 == 0)
            files.push_back(std::make_shared<E>(QStringLiteral("later"), dir + QStringLiteral("later/"), dir, std::nullopt,
                                                true, when, std::vector<E::Ptr>{E::dummy_element()}, false));
        folders.push_back(std::make_shared<E>(QStringLiteral("d%1").arg(f, 3, 10, QLatin1Char('0')), dir,
                                              QStringLiteral("/data/"), std::nullopt, true, when, files, true));
    }
    auto root = std::make_shared<E>(QStringLiteral("data"), QStringLiteral("/data/"), QStringLiteral("/"), std::nullopt, true,
                                    when, folders, true);
    QWidget host;
    auto *w = new CountingTreeNav(&host);
    host.resize(500, 300);
    QStringList load_requests;
    w->events->connect_load_elements(&host, [&](const QString &p, const QString &) { load_requests << p; });
    QVERIFY(w->bind_elements({root}));
    host.show();
    QCoreApplication::processEvents();
    const QModelIndex root_index = w->model()->find_by_key(QStringLiteral("/data/"));
    w->navigate_tree_view->setCurrentIndex(root_index);
    w->navigate_tree_view->setFocus();
    const int before = w->resizes;
    QTest::keyClick(w->navigate_tree_view, Qt::Key_Asterisk);
    QCoreApplication::processEvents();
    // Every listed folder is open, the unlisted ones stay closed and ask for nothing, and the
    // columns are sized once for the whole burst.
    QVERIFY(w->navigate_tree_view->isExpanded(root_index));
    for (const QString key : {QStringLiteral("/data/d000/"), QStringLiteral("/data/d150/"), QStringLiteral("/data/d299/")})
        QVERIFY2(w->navigate_tree_view->isExpanded(w->model()->find_by_key(key)), qPrintable(key));
    QVERIFY(!w->navigate_tree_view->isExpanded(w->model()->find_by_key(QStringLiteral("/data/d000/later/"))));
    QVERIFY2(load_requests.isEmpty(), qPrintable(load_requests.join(u',')));
    QCOMPARE(w->resizes - before, 1);
}

// A folder of many files, written into while it is shown: each change is read off the UI
// thread and applied as the rows it touches, so the selection and the model stay.
void TestLocalFileTree::a_watched_folder_applies_only_what_changed()
{
    constexpr int FILES = 20000;
    const QDir big(in_home(QStringLiteral("big")));
    QVERIFY(QDir().mkpath(big.path()));
    const auto name = [](int i) { return QStringLiteral("f%1.csv").arg(i, 5, 10, QLatin1Char('0')); };
    for (int i = 0; i < FILES; ++i) {
        QFile f(big.filePath(name(i)));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("a\n");
    }
    Tree t;
    t.mgr->initialize();
    QVERIFY(t.w->go_to_path(big.path()));
    QCOMPARE(t.model()->rowCount(t.at(big.path())), FILES);
    const QString current = big.filePath(name(10000));
    t.select(current);
    VMRDirectoryTreeModel *const model = t.model();
    RowSpy spy(model);
    const QPersistentModelIndex folder = t.at(big.path());
    Watchdog dog;

    QStringList added;
    for (int i = 0; i < 4; ++i) {
        added << big.filePath(QStringLiteral("g%1.csv").arg(i));
        make_file(added.last());
        QTRY_VERIFY_WITH_TIMEOUT(t.at(added.last()).isValid(), velmora_test::wait_ms());
    }
    const QString gone = big.filePath(name(5));
    const QString grown = big.filePath(name(7));
    QVERIFY(QFile::remove(gone));
    make_file(grown, QByteArray(4096, 'x'));
    QTRY_VERIFY_WITH_TIMEOUT(!t.at(gone).isValid(), velmora_test::wait_ms());
    QTRY_COMPARE_WITH_TIMEOUT(t.element(grown)->size, std::optional<qint64>(4096), velmora_test::wait_ms());
    QTRY_COMPARE(t.mgr->relists_running(), 0);

    QCOMPARE(t.model(), model);
    QCOMPARE(spy.resets, 0);
    QCOMPARE(spy.inserted.size(), added.size());
    for (const auto &r : spy.inserted) {
        QCOMPARE(r.parent, QModelIndex(folder));
        QCOMPARE(r.last, r.first);
    }
    QCOMPARE(spy.removed.size(), 1);
    QCOMPARE(spy.removed[0].parent, QModelIndex(folder));
    QCOMPARE(spy.removed[0].last, spy.removed[0].first);
    // Under the folder only the rewritten file is redrawn (the folder's own row may be, above).
    for (const auto &r : spy.changed) {
        if (r.parent != folder)
            continue;
        QCOMPARE(r.first, r.last);
        QCOMPARE(Exp2TreeNavWidget::element_at(model->index(r.first, 0, folder))->key, grown);
    }
    QCOMPARE(t.model()->rowCount(folder), FILES + int(added.size()) - 1);
    QCOMPARE(t.w->selected_element()->key, current);
    // A generous bound: listing 20,000 entries on the UI thread each time would be far over it
    // on a slow machine too, while the events around the merges are short.
    QVERIFY2(dog.longest < 2000, qPrintable(QString::number(dog.longest)));
}

// The application's own auto-save files are never listed, at the first listing or when
// written into a listed folder; other hidden files and worksheets are.
void TestLocalFileTree::own_autosave_files_are_not_listed()
{
    velmoracore::WorksheetManager wsm;
    wsm.ws.file_path = in_home(QStringLiteral("books/prep7.vmr"));
    const QString manager_autosave = wsm.get_autosave_path();
    QCOMPARE(QFileInfo(manager_autosave).absolutePath(), in_home(QStringLiteral("books")));
    for (const QString &rel : {QStringLiteral("books/prep7.vmr"), QStringLiteral("books/.prep7.user.vmr"),
                               QStringLiteral("books/.notes.csv"), QStringLiteral("books/.v.vmr")})
        make_file(in_home(rel));
    make_file(manager_autosave);
    make_file(QDir(velmoracore::CoreDef::AUTOSAVE_PATH()).filePath(QStringLiteral("0f6e-uuid.vmr")));
    Tree t;
    t.mgr->initialize();
    QVERIFY(t.w->go_to_path(in_home(QStringLiteral("books"))));
    const QStringList shown{QStringLiteral(".notes.csv"), QStringLiteral(".v.vmr"), QStringLiteral("prep7.vmr")};
    QCOMPARE(t.child_names(in_home(QStringLiteral("books"))), shown);

    // Written while the folder is shown (as a step writes one): still not listed.
    make_file(in_home(QStringLiteral("books/.sheet.someone.vmr")));
    make_file(in_home(QStringLiteral("books/z.csv")));
    QTRY_VERIFY_WITH_TIMEOUT(t.at(in_home(QStringLiteral("books/z.csv"))).isValid(), velmora_test::wait_ms());
    QCOMPARE(t.child_names(in_home(QStringLiteral("books"))), shown + QStringList{QStringLiteral("z.csv")});

    // The folder of worksheets never saved holds only auto-save files.
    QVERIFY(t.w->go_to_path(velmoracore::CoreDef::CONFIG_DIR()));
    QVERIFY(t.w->go_to_path(velmoracore::CoreDef::AUTOSAVE_PATH()));
    QVERIFY(t.child_names(velmoracore::CoreDef::AUTOSAVE_PATH()).isEmpty());
}

// A file written between the two clicks of a double-click sorts above the clicked row: the
// row stays under the pointer, so the double-click opens the file first clicked.
void TestLocalFileTree::a_relist_during_a_double_click_keeps_the_row_under_the_pointer()
{
    const QDir list(in_home(QStringLiteral("list")));
    for (int i = 0; i < 200; ++i)
        make_file(list.filePath(QStringLiteral("m%1.csv").arg(i, 3, 10, QLatin1Char('0'))));
    Tree t;
    t.mgr->initialize();
    QVERIFY(t.w->go_to_path(list.path()));
    const QString target = list.filePath(QStringLiteral("m100.csv"));
    QTreeView *view = t.w->navigate_tree_view;
    view->scrollTo(t.at(target), QAbstractItemView::PositionAtCenter);
    const QPoint p = view->visualRect(t.at(target)).center();
    QCursor::setPos(view->viewport()->mapToGlobal(p));
    QList<VMRDirectoryTreeElement::Ptr> doubled;
    t.w->events->connect_nav_element_double_clicked(&t.host, [&](const auto &e) { doubled << e; });

    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, p);
    QCOMPARE(t.w->selected_element()->key, target);
    const int scrolled = view->verticalScrollBar()->value();
    make_file(list.filePath(QStringLiteral("a.csv")));
    make_file(list.filePath(QStringLiteral("b.csv")));
    QTRY_VERIFY_WITH_TIMEOUT(t.at(list.filePath(QStringLiteral("b.csv"))).isValid(), velmora_test::wait_ms());
    QTRY_COMPARE(t.mgr->relists_running(), 0);
    QCOMPARE(view->indexAt(p), t.at(target));
    QVERIFY(view->verticalScrollBar()->value() != scrolled);
    QCOMPARE(t.w->selected_element()->key, target);
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, p);
    QCOMPARE(doubled.size(), 1);
    QCOMPARE(doubled[0]->key, target);
}

// What differs is worked out by key: a row whose kind changed goes and comes back; kept rows
// out of the listing's order take the whole listing; changes that do not match the rows (the
// level changed meanwhile) are refused and change nothing.
void TestLocalFileTree::level_changes_by_key()
{
    const auto el = [](const QString &name, bool folder, qint64 size = 1) {
        return std::make_shared<VMRDirectoryTreeElement>(name, "/x/" + name, "/x",
                                                         folder ? std::nullopt : std::optional<qint64>(size), folder,
                                                         std::nullopt, std::vector<VMRDirectoryTreeElement::Ptr>{}, false);
    };
    const std::vector<LevelStamp> rows{{"/x/a", "a", true, {}, {}},
                                       {"/x/b.csv", "b.csv", false, 1, {}},
                                       {"/x/c", "c", false, 1, {}},
                                       {"/x/d.csv", "d.csv", false, 1, {}}};
    LevelChanges ch = LevelChanges::between(rows, {el("a", true), el("c", true), el("b.csv", false, 2), el("d.csv", false)});
    QVERIFY(!ch.whole);
    QCOMPARE(ch.removed, QStringList{"/x/c"});
    QCOMPARE(ch.changed.size(), std::size_t(1));
    QCOMPARE(ch.changed[0]->key, QStringLiteral("/x/b.csv"));
    QCOMPARE(ch.inserted.size(), std::size_t(1));
    QCOMPARE(ch.inserted[0]->key, QStringLiteral("/x/c"));
    QVERIFY(LevelChanges::between(rows, {el("a", true), el("b.csv", false), el("c", false), el("d.csv", false)}).empty());
    const std::vector<LevelStamp> unsorted{rows[1], rows[0]};
    QVERIFY(LevelChanges::between(unsorted, {el("a", true), el("b.csv", false)}).whole);

    Tree t;
    auto top = el("x", true);
    top->key = "/x";
    top->prefix = "/";
    top->children_loaded = true;
    top->sub_elements = {el("a", true), el("b.csv", false)};
    QVERIFY(t.w->bind_elements({top}));
    const QPersistentModelIndex folder = t.at("/x");
    LevelChanges stale;
    stale.removed << "/x/gone.csv";
    stale.inserted.push_back(el("c.csv", false));
    QVERIFY(!t.w->apply_level_changes(folder, std::move(stale)));
    QCOMPARE(t.model()->rowCount(folder), 2);
    LevelChanges fine;
    fine.removed << "/x/a";
    fine.inserted.push_back(el("c.csv", false));
    QVERIFY(t.w->apply_level_changes(folder, std::move(fine)));
    QCOMPARE(t.child_names("/x"), (QStringList{"b.csv", "c.csv"}));
}

// Rows that come into a listing (a relisting's new and changed rows, rows scrolled into view)
// with wider dates or sizes than those the columns were sized for are shown whole.
void TestLocalFileTree::new_dates_and_sizes_shown_whole()
{
    const auto el = [](const QString &name, std::optional<qint64> size, std::optional<QDateTime> when) {
        return std::make_shared<VMRDirectoryTreeElement>(name, "/x/" + name, "/x", size, false, when,
                                                         std::vector<VMRDirectoryTreeElement::Ptr>{}, false);
    };
    Tree t;
    auto top = std::make_shared<VMRDirectoryTreeElement>("x", "/x", "/", std::nullopt, true, std::nullopt,
                                                         std::vector<VMRDirectoryTreeElement::Ptr>{}, true);
    top->sub_elements = {el("a.csv", 1, std::nullopt), el("b.csv", 2, std::nullopt)};
    QVERIFY(t.w->bind_elements({top}));
    t.w->navigate_tree_view->expand(t.at("/x"));
    QTest::qWait(0);
    LevelChanges ch;
    ch.changed.push_back(el("b.csv", 113LL * 1024 * 1024 * 1024, QDateTime(QDate(2026, 1, 6), QTime(23, 59, 58))));
    ch.inserted.push_back(el("c.csv", 987654321, QDateTime(QDate(2026, 1, 6), QTime(10, 0, 0))));
    QVERIFY(t.w->apply_level_changes(t.at("/x"), std::move(ch)));
    VMRTreeView *view = t.w->navigate_tree_view;
    for (const int column : {VMRDirectoryTreeModel::COLUMN_INDEX_LAST_MODIFIED, VMRDirectoryTreeModel::COLUMN_INDEX_SIZE}) {
        QTRY_VERIFY2(view->columnWidth(column) >= view->shown_column_width(column),
                     qPrintable(QStringLiteral("column %1: %2 < %3").arg(column).arg(view->columnWidth(column))
                                    .arg(view->shown_column_width(column))));
        const QString text = t.model()->index(1, column, t.at("/x")).data().toString();
        QVERIFY(!text.isEmpty());
        QVERIFY2(view->columnWidth(column) > view->fontMetrics().horizontalAdvance(text), qPrintable(text));
    }
}

QTEST_MAIN(TestLocalFileTree)
// A file rewritten in place tells its folder nothing: the row shows its new size, time and
// count once it is clicked (listed again off the UI thread), whichever comes first of that
// listing and the preview's count; a count read at the size the file has stays.
void TestLocalFileTree::a_file_changed_in_place_shows_its_new_figures()
{
    const QString file = in_home("grow/sales.csv");
    make_file(file, "id,v\n1,a\n2,b\n3,c\n4,d\n");
    QVERIFY(set_mtime(file, utc_ms(2020, 1, 2, 3, 4, 5)));
    Tree t;
    t.mgr->initialize();
    QVERIFY(t.w->go_to_path(in_home("grow")));
    QVERIFY(t.at(file).isValid());
    const auto cell = [&](int column) { return t.model()->data(t.at(file).siblingAtColumn(column)).toString(); };
    const auto click = [&] {
        QTreeView *view = t.w->navigate_tree_view;
        view->scrollTo(t.at(file));
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(t.at(file)).center());
    };
    // Written as an editor or a program appends: the folder's watch hears nothing of it.
    const auto append = [&](const QByteArray &bytes) {
        QFile f(file);
        QVERIFY(f.open(QIODevice::Append));
        f.write(bytes);
    };
    // The preview's count, read at the size listed.
    t.mgr->set_total_rows(file, 4, false, QFileInfo(file).size());
    QCOMPARE(cell(VMRDirectoryTreeModel::COLUMN_INDEX_TOTAL_ROWS), QStringLiteral("4 rows"));
    const QString old_size = cell(VMRDirectoryTreeModel::COLUMN_INDEX_SIZE);

    // Grown, then clicked: the listing comes first and drops the old count.
    append("5,e\n");
    const qint64 grown = QFileInfo(file).size();
    const QString old_time = cell(VMRDirectoryTreeModel::COLUMN_INDEX_LAST_MODIFIED);
    click();
    QTRY_COMPARE_WITH_TIMEOUT(t.element(file)->size, std::optional<qint64>(grown), velmora_test::wait_ms());
    QTRY_COMPARE(t.mgr->relists_running(), 0);
    QVERIFY(cell(VMRDirectoryTreeModel::COLUMN_INDEX_SIZE) != old_size);
    QVERIFY(cell(VMRDirectoryTreeModel::COLUMN_INDEX_LAST_MODIFIED) != old_time);
    QVERIFY(!t.element(file)->total_rows);
    t.mgr->set_total_rows(file, 5, false, grown);
    QCOMPARE(cell(VMRDirectoryTreeModel::COLUMN_INDEX_TOTAL_ROWS), QStringLiteral("5 rows"));

    // Grown again, and the preview's count comes before the listing: the row takes the size
    // the preview read at once, and the listing after it keeps the count.
    append("6,f\n");
    const qint64 again = QFileInfo(file).size();
    t.mgr->set_total_rows(file, 6, false, again);
    QCOMPARE(t.element(file)->size, std::optional<qint64>(again));
    // A time the listing cannot miss (this one the folder's watch hears too).
    QVERIFY(set_mtime(file, utc_ms(2030, 2, 2, 3, 4, 5)));
    const QString grown_time = cell(VMRDirectoryTreeModel::COLUMN_INDEX_LAST_MODIFIED);
    click();
    QTRY_VERIFY_WITH_TIMEOUT(cell(VMRDirectoryTreeModel::COLUMN_INDEX_LAST_MODIFIED) != grown_time, velmora_test::wait_ms());
    QTRY_COMPARE(t.mgr->relists_running(), 0);
    QCOMPARE(cell(VMRDirectoryTreeModel::COLUMN_INDEX_TOTAL_ROWS), QStringLiteral("6 rows"));
    QCOMPARE(t.element(file)->size, std::optional<qint64>(again));
}

#include "tst_local_file_tree.moc"
