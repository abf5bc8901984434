// The local files page on the test's temporary home, driven through its tree's events:
// selection and preview, the default path, double-click and OK by task, what reaches the
// desktop, refusals, and the delayed scroll.
#include "app/common_visuals/sampling_settings_widget.h"
#include "app/job_coordination/thread_coordinator.h"
#include "app/tab/tab.h"
#include "explorer/machine_source/exp2_worker_node_widget.h"
#include "core/base/core_def.h"
#include "core/base/log_manager.h"
#include "core/conn/defined_connection.h"
#include "core/data/worksheet_manager.h"
#include "core/os/os_helper.h"
#include "explorer/disk_source/exp2_local_file_conn_mgr.h"
#include "explorer/disk_source/exp2_local_file_conn_widget.h"
#include "explorer/source_browser_common/exp2_action_buttons_widget.h"
#include "explorer/source_browser_common/exp2_selected_key_widget.h"
#include "explorer/source_browser_common/exp2_selected_key_widget_mgr.h"
#include "explorer/source_hierarchy_browsing/exp2_tree_nav_widget.h"
#include "explorer/source_link_core/exp2_conn_mgr_events.h"
#include "explorer/source_peek/exp2_preview_widget.h"
#include "forms/source_peek_form/source_peek_form.h"
#include "explorer/source_subset_options/exp2_sampling_settings_widget_mgr.h"
#include "support/data_kind_files.h"
#include "support/held_local_read.h"
#include "support/modal_box_driver.h"
#include "support/typed_key_box.h"
#include "worksheet/grid_feed/vmrtm.h"
#include "support/test_waits.h"
#include "support/workbook_bomb.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace velmora;
using velmora::test::ModalBoxDriver;

namespace {

QString home_path(const QString &rel) { return QDir(QDir::homePath()).filePath(rel); }

void make_file(const QString &path, const QByteArray &bytes, bool executable = false)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    f.close();
    if (executable)
        f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
}

VMRDirectoryTreeElement::Ptr element(const QString &key, bool is_folder)
{
    return std::make_shared<VMRDirectoryTreeElement>(QFileInfo(key).fileName(), key, QFileInfo(key).path(),
                                                     std::nullopt, is_folder, std::nullopt,
                                                     std::vector<VMRDirectoryTreeElement::Ptr>{}, true);
}

struct Page {
    QWidget holder;
    std::shared_ptr<Exp2LocalFileConnMgr> mgr;
    QList<Explore2ResultPtr> announced;
    int cancels = 0;
    explicit Page(Explore2Mode mode, Explore2TaskArgs args = {}, bool shown = true)
    {
        auto conn = std::make_shared<velmoracore::LocalFileConnection>();
        conn->uuid = QStringLiteral("local");
        conn->region = velmoracore::CloudRegions::get_local_region();
        conn->conn_conf = std::make_shared<velmoracore::LocalFileConnConf>();
        mgr = Exp2ConnMgr::make<Exp2LocalFileConnMgr>(conn, std::make_shared<const Explore2Task>(mode, args), &holder);
        mgr->events->connect_connection_ok([this](Exp2ConnMgr *m) {
            announced << std::dynamic_pointer_cast<Explore2Result>(m->explore2_result);
        });
        mgr->events->connect_connection_cancel([this](Exp2ConnMgr *) { ++cancels; });
        // The page fills its holder, as it fills the explorer's pane.
        auto *fill = new QVBoxLayout(&holder);
        fill->setContentsMargins(0, 0, 0, 0);
        fill->addWidget(mgr->conn_widget);
        holder.resize(900, 700);
        mgr->conn_widget->setVisible(true);
        if (shown)
            holder.show();
    }
    Exp2LocalFileConnWidget *w() const { return mgr->page_widget(); }
    Exp2TreeNavWidget *tree() const { return w()->nav_widget()->tree_nav_widget; }
    void select(const QString &key, bool folder = false) { tree()->events->on_nav_element_selected(element(key, folder)); }
    void double_click(const QString &key, bool folder = false)
    {
        tree()->events->on_nav_element_double_clicked(element(key, folder));
    }
    QString box() const { return mgr->selected_key_widget_mgr->selected_key(); }
    // Where the tree shows a file's row, scrolled into view.
    QPoint row_at(const QString &key) const
    {
        const QModelIndex at = tree()->model()->find_by_key(key);
        tree()->navigate_tree_view->scrollTo(at);
        return tree()->navigate_tree_view->visualRect(at).center();
    }
    QWidget *viewport() const { return tree()->navigate_tree_view->viewport(); }
    bool preview_visible() const { return w()->preview_widget->isVisibleTo(w()); }
    bool sampling_visible() const { return w()->sampling_settings_widget->isVisibleTo(w()); }
};

} // namespace

Q_DECLARE_METATYPE(velmora::Explore2Mode)

class TstLocalFilePage : public QObject {
    Q_OBJECT
    QStringList handed_over;

private Q_SLOTS:
    void initTestCase()
    {
        velmoracore::OSHelper::set_open_file_handler([this](const QString &p) { handed_over << p; });
        make_file(home_path(QStringLiteral("data/a.csv")), "x,y\n1,2\n3,4\n");
        make_file(home_path(QStringLiteral("data/x.parquet")), "PAR1");
        make_file(home_path(QStringLiteral("data/x.PARQUET")), "PAR1");
        make_file(home_path(QStringLiteral("data/notes.pdf")), QByteArray("\x00\x01\x02", 3));
        make_file(home_path(QStringLiteral("data/run.sh")), "#!/bin/sh\necho hi\n", true);
        make_file(home_path(QStringLiteral("data/app.desktop")), "[Desktop Entry]\nExec=xterm\n");
    }
    void init() { handed_over.clear(); }

    void construction_by_mode()
    {
        Page save(Explore2Mode::SAVE, {.ok_button_text = QStringLiteral("Save")});
        QCOMPARE(save.mgr->exp2_tree_type, Exp2Tree::LOCAL_FILE);
        QVERIFY(!save.mgr->node && !save.mgr->webs_client_mgr);
        QVERIFY(save.w()->selected_key_widget->isVisibleTo(save.w()));
        QVERIFY(save.w()->action_buttons_widget->isVisibleTo(save.w()));
        QVERIFY(!save.w()->wn_widget->isVisibleTo(save.w()));
        QVERIFY(!save.preview_visible() && !save.sampling_visible());
        QVERIFY(!save.tree()->selected_element());

        Page load(Explore2Mode::LOAD);
        QVERIFY(!load.w()->selected_key_widget->isVisibleTo(load.w()));
        QVERIFY(!load.w()->action_buttons_widget->isVisibleTo(load.w()));
        // Nothing typed yet: the home folder is the page's location.
        QCOMPARE(load.mgr->get_selected_key(), QDir::homePath());
    }

    void selection_and_preview()
    {
        Page p(Explore2Mode::LOAD);
        p.select(home_path(QStringLiteral("data/a.csv")));
        QCOMPARE(p.mgr->local_conn_conf()->file_path, home_path(QStringLiteral("data/a.csv")));
        QCOMPARE(p.mgr->preview_conn_conf->file_path, home_path(QStringLiteral("data/a.csv")));
        QVERIFY(p.preview_visible());
        QVERIFY(p.sampling_visible());
        QCOMPARE(p.box(), home_path(QStringLiteral("data/a.csv")));
        auto *pane = static_cast<Exp2PreviewWidget *>(p.w()->preview_widget);
        QTRY_VERIFY(pane->ui->table_view->isVisibleTo(pane));

        for (const QString &rel : {QStringLiteral("data/x.parquet"), QStringLiteral("data/x.PARQUET"), QStringLiteral("data")}) {
            p.select(home_path(rel), rel == QLatin1String("data"));
            QVERIFY2(!p.preview_visible() && !p.sampling_visible(), qPrintable(rel));
        }
        // A worksheet file is a zip archive: the pane says what it is instead of its bytes.
        const QString sheet = home_path(QStringLiteral("data/book.vmr"));
        make_file(sheet, QByteArray("PK\x03\x04\x14\x00\x00\x00", 8) + QByteArray(300, '\x9c'));
        p.select(sheet);
        QTRY_VERIFY(pane->ui->text_edit->isVisibleTo(pane));
        QVERIFY(p.preview_visible() && !p.sampling_visible());
        QCOMPARE(pane->ui->text_edit->toPlainText(),
                 QStringLiteral("This is a Velmora AI worksheet file: its bytes are not text, so they are not shown. "
                                "Open it to see its worksheet."));

        // A file that cannot be previewed shows why in the pane, and no row count.
        p.select(home_path(QStringLiteral("data/missing.csv")));
        QTRY_VERIFY(p.preview_visible() && pane->ui->text_edit->isVisibleTo(pane) && !p.sampling_visible());
        QVERIFY2(pane->ui->text_edit->toPlainText().contains(QStringLiteral("missing.csv")),
                 qPrintable(pane->ui->text_edit->toPlainText()));

        // The copy is separate: a later change of one configuration does not reach the other.
        p.mgr->local_conn_conf()->sheet_name = QStringLiteral("S");
        QVERIFY(p.mgr->preview_conn_conf->sheet_name.isEmpty());
    }

    // The tree's row count is the file's, or marked as an estimate when the preview scaled it.
    void tree_marks_an_estimated_row_count()
    {
        const QString many = home_path(QStringLiteral("rows/many.jsonl"));
        const QString few = home_path(QStringLiteral("rows/few.csv"));
        make_file(many, QByteArray("{\"id\": 1234567}\n").repeated(1500));
        make_file(few, "x\n1\n2\n3\n");
        Page p(Explore2Mode::LOAD);
        QVERIFY(p.tree()->go_to_path(home_path(QStringLiteral("rows"))));
        const auto rows_shown = [&p](const QString &key) {
            const QModelIndex at = p.tree()->model()->find_by_key(key);
            return at.siblingAtColumn(VMRDirectoryTreeModel::COLUMN_INDEX_TOTAL_ROWS).data().toString();
        };
        p.select(many);
        QTRY_VERIFY(!rows_shown(many).isEmpty());
        QVERIFY2(QRegularExpression(QStringLiteral("^~1,[45]\\d\\d rows$")).match(rows_shown(many)).hasMatch(),
                 qPrintable(rows_shown(many)));
        p.select(few);
        QTRY_COMPARE(rows_shown(few), QStringLiteral("3 rows"));
        QVERIFY(rows_shown(many).startsWith(QLatin1Char('~')));
    }

    // A preview still reading is stopped when the page moves on, and never shows: another
    // file's preview, a folder, Cancel, a Load and the page's end each stop the read.
    void a_running_preview_stops_when_the_page_moves_on_data()
    {
        QTest::addColumn<QString>("how");
        for (const char *how : {"another file", "a folder", "cancel", "load starts", "the page goes"})
            QTest::newRow(how) << QString::fromLatin1(how);
    }
    void a_running_preview_stops_when_the_page_moves_on()
    {
        QFETCH(QString, how);
        const QString big = home_path(QStringLiteral("big/big.csv"));
        QDir().mkpath(QFileInfo(big).path());
        QVERIFY(velmoratest::write_big_csv(big));
        auto p = std::make_unique<Page>(Explore2Mode::LOAD);
        auto *pane = static_cast<Exp2PreviewWidget *>(p->w()->preview_widget);
        velmoratest::HeldLocalRead held;
        p->mgr->preview_widget_mgr->read = held.fn();
        p->select(big);
        const auto &started = p->mgr->preview_widget_mgr->thread_manager._instance_thread_id_history_list;
        QVERIFY(!started.isEmpty()); // the read is a task
        const quint64 id = started.last();
        QTRY_VERIFY(held.started);
        QVERIFY(p->preview_visible() && pane->running_row->isVisibleTo(pane));
        p->mgr->preview_widget_mgr->read = {};
        if (how == QLatin1String("another file"))
            p->select(home_path(QStringLiteral("data/a.csv")));
        else if (how == QLatin1String("a folder"))
            p->select(home_path(QStringLiteral("data")), true);
        else if (how == QLatin1String("cancel"))
            p->mgr->close_selection();
        else if (how == QLatin1String("load starts"))
            p->mgr->stop_preview();
        else
            p.reset();
        QTRY_VERIFY(held.cancelled);
        QTRY_VERIFY(!thread_coordinator_glbl()._find_thread(id));
        if (!p)
            return;
        if (how == QLatin1String("another file")) {
            QTRY_VERIFY(pane->ui->table_view->isVisibleTo(pane));
            QCOMPARE(pane->grid_feed->rowCount(), 2);
            QVERIFY(p->sampling_visible());
        } else {
            QVERIFY(!p->preview_visible());
            // A Load goes on with the sampling chosen.
            QCOMPARE(p->sampling_visible(), how == QLatin1String("load starts"));
        }
    }

    void default_path_data()
    {
        QTest::addColumn<QVariant>("default_name");
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("is_folder");
        QTest::addColumn<QString>("expected");
        const QVariant none;
        QTest::newRow("folder") << QVariant("result.csv") << "/data" << true << "/data/result.csv";
        QTest::newRow("folder with slash") << QVariant("result.csv") << "/data/" << true << "/data/result.csv";
        QTest::newRow("other suffix") << QVariant("result.csv") << "/data/a.txt" << false << "/data/a.txt.csv";
        QTest::newRow("same suffix kept") << QVariant("result.csv") << "/data/b.csv" << false << "/data/b.csv";
        QTest::newRow("no suffix, file") << QVariant("notes") << "/data/a.txt" << false << "/data/a.txt";
        QTest::newRow("no suffix, folder") << QVariant("notes") << "/data" << true << "/data/notes";
        QTest::newRow("dot first") << QVariant(".hidden") << "/data/a.txt" << false << "/data/a.txt";
        QTest::newRow("no default, file") << none << "/data/a.txt" << false << "/data/a.txt";
        QTest::newRow("no default, folder") << none << "/data" << true << "/data";
    }
    void default_path()
    {
        QFETCH(QVariant, default_name);
        QFETCH(QString, key);
        QFETCH(bool, is_folder);
        QFETCH(QString, expected);
        Explore2TaskArgs args;
        if (default_name.isValid())
            args.default_file_name = default_name.toString();
        Page p(Explore2Mode::SAVE, args);
        QCOMPARE(p.mgr->_create_default_selected_path(*element(key, is_folder)), expected);
    }

    void double_click_and_ok_by_task_data()
    {
        QTest::addColumn<Explore2Mode>("mode");
        QTest::addColumn<QString>("rel");
        QTest::addColumn<bool>("announced");
        QTest::addColumn<QString>("handed");
        QTest::newRow("load csv") << Explore2Mode::LOAD << "data/a.csv" << true << "";
        QTest::newRow("load binary to desktop") << Explore2Mode::LOAD << "data/notes.pdf" << false << "data/notes.pdf";
        QTest::newRow("load script: its folder") << Explore2Mode::LOAD << "data/run.sh" << false << "data";
        QTest::newRow("load launcher: its folder") << Explore2Mode::LOAD << "data/app.desktop" << false << "data";
        QTest::newRow("save binary") << Explore2Mode::SAVE << "data/notes.pdf" << true << "";
        QTest::newRow("select path binary") << Explore2Mode::SELECT_PATH << "data/notes.pdf" << true << "";
    }
    void double_click_and_ok_by_task()
    {
        QFETCH(Explore2Mode, mode);
        QFETCH(QString, rel);
        QFETCH(bool, announced);
        QFETCH(QString, handed);
        for (const bool by_ok : {false, true}) {
            handed_over.clear();
            Page p(mode);
            if (by_ok) {
                p.mgr->selected_key_widget_mgr->show(home_path(rel));
                Q_EMIT p.w()->action_buttons_widget->events->on_ok();
            } else {
                p.double_click(home_path(rel));
            }
            QCOMPARE(p.announced.size(), announced ? 1 : 0);
            if (announced) {
                QCOMPARE(p.announced[0].get(), p.mgr->explore2_result.get());
                // Its own copy of the page's configuration, taken when it was announced.
                QVERIFY(p.announced[0]->conn_conf.get() != p.mgr->conn_conf.get());
                QVERIFY(p.announced[0]->conn_conf->equals(*p.mgr->conn_conf));
                QCOMPARE(p.mgr->local_conn_conf()->file_path, home_path(rel));
                QVERIFY(p.announced[0]->eng_conf && p.announced[0]->sampling_settings);
                QVERIFY(handed_over.isEmpty());
            } else {
                QVERIFY(!p.mgr->explore2_result);
                QCOMPARE(handed_over, QStringList{home_path(handed)});
            }
        }
        // A folder's double-click does nothing in any task.
        Page p(mode);
        p.double_click(home_path(QStringLiteral("data")), true);
        QVERIFY(p.announced.isEmpty());
    }

    // OK on one file, then a double-click on another: the second opens with all its rows,
    // not with the row count the first one's sampling pane gave OK.
    void double_click_after_ok_on_another_file()
    {
        const QString few = home_path(QStringLiteral("pair/few.csv")), more = home_path(QStringLiteral("pair/more.csv"));
        make_file(few, "x\n1\n2\n3\n");
        make_file(more, "x\n1\n2\n3\n4\n5\n6\n7\n");
        Page p(Explore2Mode::LOAD);
        QVERIFY(p.tree()->go_to_path(home_path(QStringLiteral("pair"))));
        QVERIFY(QTest::qWaitForWindowExposed(&p.holder));
        QTest::mouseClick(p.viewport(), Qt::LeftButton, {}, p.row_at(few));
        QTRY_VERIFY(p.sampling_visible());
        auto *ok = p.w()->action_buttons_widget->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok);
        QTest::mouseClick(ok, Qt::LeftButton);
        // A double-click: the first press's click, then the double-click.
        QTest::mouseClick(p.viewport(), Qt::LeftButton, {}, p.row_at(more));
        QTest::mouseDClick(p.viewport(), Qt::LeftButton, {}, p.row_at(more));
        QCOMPARE(p.announced.size(), 2);
        const auto rows_read = [](const Explore2ResultPtr &r) {
            velmoracore::WorksheetManager wsm(nullptr, *r->sampling_settings);
            if (!wsm.load(r->conn_conf, *r->eng_conf).success)
                return std::int64_t(-1);
            return std::int64_t(wsm.ws.df.num_rows());
        };
        QCOMPARE(velmoracore::file_path_of(p.announced[0]->conn_conf.get()), std::optional<QString>(few));
        QCOMPARE(rows_read(p.announced[0]), std::int64_t(3));
        QCOMPARE(velmoracore::file_path_of(p.announced[1]->conn_conf.get()), std::optional<QString>(more));
        QCOMPARE(rows_read(p.announced[1]), std::int64_t(7));
    }

    // At the size the page has in a 1100x720 window, with nothing selected, the first click of
    // a double-click on a row that the opened preview would cover: the tree takes what room the
    // preview can spare and scrolls for the rest, so the row stays shown, the preview keeps its
    // part, and a double-click on the row where it is opens its file.
    void first_click_keeps_the_row_at_1100x720()
    {
        for (const QString &name : {QStringLiteral("boston.csv"), QStringLiteral("city_weather.csv"), QStringLiteral("store_sales.csv")})
            make_file(home_path(QStringLiteral("velmora/samples/") + name), "x,y\n1,2\n3,4\n");
        for (int i = 0; i < 30; ++i)
            make_file(home_path(QStringLiteral("velmora/samples/t%1.csv").arg(i, 2, 10, QLatin1Char('0'))), "x\n1\n");
        // The application's own folder exists, as it does once the application has started.
        QVERIFY(QDir().mkpath(velmoracore::CoreDef::CONFIG_DIR()));
        Page p(Explore2Mode::LOAD);
        p.holder.resize(750, 435);
        QVERIFY(QTest::qWaitForWindowExposed(&p.holder));
        QTreeView *view = p.tree()->navigate_tree_view;
        QVERIFY(!view->selectionModel()->hasSelection());
        const QString key = home_path(QStringLiteral("velmora/samples/store_sales.csv"));
        const QPersistentModelIndex row = p.tree()->model()->find_by_key(key);
        QVERIFY(row.isValid());
        // Mid-way down the tree, where the preview's opening takes the room.
        view->scrollTo(row, QAbstractItemView::PositionAtCenter);
        const QRect before = view->visualRect(row);
        QVERIFY2(view->viewport()->rect().contains(before), "the row is shown before the click");
        const QPoint at = before.center();

        QTest::mouseClick(p.viewport(), Qt::LeftButton, {}, at);
        QTRY_VERIFY(p.preview_visible());
        QCOMPARE(p.box(), key);
        QTest::qWait(250); // a scroll after the preview would come 100 ms after it
        const QRect after = view->visualRect(row);
        QVERIFY2(view->viewport()->rect().contains(after), "what the click opened does not cover the row");
        QVERIFY(p.w()->preview_widget->height() * 4 >= p.w()->conn_splitter->height());

        QTest::mouseClick(p.viewport(), Qt::LeftButton, {}, after.center());
        QTest::mouseDClick(p.viewport(), Qt::LeftButton, {}, after.center());
        QCOMPARE(p.announced.size(), 1);
        QCOMPARE(velmoracore::file_path_of(p.announced[0]->conn_conf.get()), std::optional<QString>(key));
    }

    // What is highlighted is what the path box names and what OK takes, whichever way the
    // highlight moved after a first file was shown: a double-click on a file handed to the
    // desktop, a double-click on a file the application loads, a key.
    void ok_takes_the_highlighted_file_data()
    {
        QTest::addColumn<QString>("second");
        QTest::addColumn<QString>("how");
        QTest::newRow("double-click, handed over") << "notes.txt" << "double-click";
        QTest::newRow("double-click, loaded") << "zeta.csv" << "double-click";
        QTest::newRow("down key") << "zeta.csv" << "key";
    }
    void ok_takes_the_highlighted_file()
    {
        QFETCH(QString, second);
        QFETCH(QString, how);
        const QString first = home_path(QStringLiteral("hl/store_sales.csv"));
        const QString other = home_path(QStringLiteral("hl/") + second);
        make_file(first, "x,y\n1,2\n");
        make_file(other, "x\n1\n2\n");
        Page p(Explore2Mode::LOAD);
        QVERIFY(p.tree()->go_to_path(home_path(QStringLiteral("hl"))));
        QVERIFY(QTest::qWaitForWindowExposed(&p.holder));
        QTest::mouseClick(p.viewport(), Qt::LeftButton, {}, p.row_at(first));
        QTRY_COMPARE(p.box(), first);
        QTRY_VERIFY(p.sampling_visible());
        QTreeView *view = p.tree()->navigate_tree_view;
        if (how == QLatin1String("key")) {
            QCOMPARE(QApplication::focusWidget(), view);
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
        } else {
            QTest::mouseClick(p.viewport(), Qt::LeftButton, {}, p.row_at(other));
            QTest::mouseDClick(p.viewport(), Qt::LeftButton, {}, p.row_at(other));
        }
        QCOMPARE(p.tree()->model()->find_by_key(other), view->currentIndex().siblingAtColumn(0));
        QTRY_COMPARE(p.box(), other);
        const int announced = p.announced.size();
        handed_over.clear();
        auto *ok = p.w()->action_buttons_widget->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok);
        QTRY_VERIFY(ok->isVisible());
        QTest::mouseClick(ok, Qt::LeftButton);
        if (second.endsWith(QLatin1String(".txt"))) {
            QCOMPARE(handed_over, QStringList{other});
            QCOMPARE(p.announced.size(), announced);
        } else {
            QCOMPARE(p.announced.size(), announced + 1);
            QCOMPARE(velmoracore::file_path_of(p.announced.last()->conn_conf.get()), std::optional<QString>(other));
        }
    }

    // Focus that comes to the tree from the keyboard or the window (as when a box over it
    // closes) makes its first row current without highlighting it: the page names nothing
    // then, and the next click names the row clicked.
    void focus_alone_names_no_row_data()
    {
        QTest::addColumn<Qt::FocusReason>("reason");
        QTest::newRow("tab") << Qt::TabFocusReason;
        QTest::newRow("back tab") << Qt::BacktabFocusReason;
        QTest::newRow("window activated") << Qt::ActiveWindowFocusReason;
        QTest::newRow("other") << Qt::OtherFocusReason;
    }
    void focus_alone_names_no_row()
    {
        QFETCH(Qt::FocusReason, reason);
        const QString file = home_path(QStringLiteral("fo/a.csv"));
        make_file(file, "x,y\n1,2\n");
        Page p(Explore2Mode::LOAD, {}, false);
        auto *elsewhere = new QLineEdit(&p.holder);
        p.holder.layout()->addWidget(elsewhere);
        elsewhere->setFocus();
        p.holder.show();
        QVERIFY(QTest::qWaitForWindowExposed(&p.holder));
        p.holder.activateWindow();
        QTRY_COMPARE(QApplication::focusWidget(), elsewhere);
        QTreeView *view = p.tree()->navigate_tree_view;
        QVERIFY(!view->currentIndex().isValid());
        view->setFocus(reason);
        QTRY_COMPARE(QApplication::focusWidget(), view);
        QVERIFY(view->currentIndex().isValid()); // made current by the view, not highlighted
        QTest::qWait(QApplication::doubleClickInterval() + 200);
        QVERIFY(!view->selectionModel()->hasSelection());
        QCOMPARE(p.box(), QString());
        QVERIFY(!p.w()->action_buttons_widget->isVisibleTo(p.w()));
        QVERIFY(p.tree()->go_to_path(home_path(QStringLiteral("fo"))));
        QTest::mouseClick(p.viewport(), Qt::LeftButton, {}, p.row_at(file));
        QTRY_COMPARE(p.box(), file);
    }

    // At the size the page has in a 1100x720 window, a click on a row at the bottom of the
    // shown rows: the panel the selection opens takes room from the tree, the row stays in
    // view and the preview it opened keeps a part of the page to show the file in.
    void a_clicked_low_row_stays_in_view_at_1100x720_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("file17") << "file17.csv";
        QTest::newRow("file18") << "file18.csv";
        QTest::newRow("file39, the last") << "file39.csv";
    }
    void a_clicked_low_row_stays_in_view_at_1100x720()
    {
        QFETCH(QString, name);
        for (int i = 0; i < 40; ++i)
            make_file(home_path(QStringLiteral("forty/file%1.csv").arg(i, 2, 10, QLatin1Char('0'))), "x,y\n1,2\n3,4\n");
        Page p(Explore2Mode::LOAD);
        p.holder.resize(750, 435);
        QVERIFY(p.tree()->go_to_path(home_path(QStringLiteral("forty"))));
        QVERIFY(QTest::qWaitForWindowExposed(&p.holder));
        QTreeView *view = p.tree()->navigate_tree_view;
        const QString key = home_path(QStringLiteral("forty/") + name);
        const QPersistentModelIndex row = p.tree()->model()->find_by_key(key);
        QVERIFY(row.isValid());
        view->scrollTo(row, QAbstractItemView::PositionAtBottom);
        QVERIFY(view->viewport()->rect().contains(view->visualRect(row)));
        QTest::mouseClick(p.viewport(), Qt::LeftButton, {}, view->visualRect(row).center());
        QTRY_VERIFY(p.sampling_visible());
        QCOMPARE(p.box(), key);
        // Each layout change of the opened panel: the row is in view after all of them.
        QTRY_VERIFY(p.w()->action_buttons_widget->isVisible());
        QTest::qWait(250);
        QVERIFY2(view->viewport()->rect().contains(view->visualRect(row)), "the clicked row is in view");
        QCOMPARE(QPersistentModelIndex(view->currentIndex()), row);
        QWidget *preview = p.w()->preview_widget;
        QVERIFY(preview->isVisible());
        const int splitter_height = p.w()->conn_splitter->height();
        QVERIFY2(preview->height() * 4 >= splitter_height,
                 qPrintable(QStringLiteral("preview %1 of %2").arg(preview->height()).arg(splitter_height)));
        QVERIFY(preview->visibleRegion().boundingRect().height() * 4 >= splitter_height);
    }

    // Load of a file, as a user does it: a click on its row, then Load; and a double-click.
    // Every kind the readers read loads as data in any letter case; a Parquet file (read on a
    // Cloud Worker) and a text file reach the desktop.
    void loads_every_data_kind_in_any_letter_case_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("loads");
        for (const QString &name : velmoratest::MIXED_CASE_TEXT_KINDS + QStringList{"rec.json", "REC2.Json", "plain.csv", "PLAIN2.CSV"})
            QTest::newRow(qPrintable(name)) << name << true;
        QTest::newRow("parquet: a Cloud Worker's") << "cols.pq" << false;
        QTest::newRow("text: notes") << "notes.txt" << false;
    }
    void loads_every_data_kind_in_any_letter_case()
    {
        QFETCH(QString, name);
        QFETCH(bool, loads);
        const QString file = home_path(QStringLiteral("kinds/") + name);
        make_file(file, velmoratest::data_kind_bytes(name));
        Page p(Explore2Mode::LOAD);
        QVERIFY(p.tree()->go_to_path(home_path(QStringLiteral("kinds"))));
        QVERIFY(QTest::qWaitForWindowExposed(&p.holder));
        QTest::mouseClick(p.viewport(), Qt::LeftButton, {}, p.row_at(file));
        QTRY_COMPARE(p.box(), file);
        auto *ok = p.w()->action_buttons_widget->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok);
        QTRY_VERIFY(ok->isVisible());
        QTest::mouseClick(ok, Qt::LeftButton);
        QTest::mouseDClick(p.viewport(), Qt::LeftButton, {}, p.row_at(file));
        if (loads) {
            QCOMPARE(p.announced.size(), 2);
            for (const auto &r : p.announced)
                QCOMPARE(velmoracore::file_path_of(r->conn_conf.get()), std::optional<QString>(file));
            QVERIFY(handed_over.isEmpty());
        } else {
            QVERIFY(p.announced.isEmpty());
            QCOMPARE(handed_over, (QStringList{file, file}));
        }
    }

    // Load of a folder says to choose a file: by its row and Load, or typed into the box.
    // Every refusal of the readers shows its reason in the preview pane where the rows would be,
    // clicked from the tree as a user does, with no row count.
    void a_refused_preview_shows_its_reason_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("reason");
        QTest::newRow("odd UTF-16") << "odd16.csv" << QByteArray("\xff\xfe" "a\x00,\x00b\x00\n", 9)
                                    << "it holds an odd byte at the end of the text";
        QTest::newRow("xlsx bomb") << "bomb.xlsx" << QByteArray() << "Cannot read Excel file";
        QTest::newRow("damaged workbook") << "torn.xlsx" << QByteArray("PK\x03\x04 not a zip", 18) << "torn.xlsx";
        QTest::newRow("no read permission") << "locked.csv" << QByteArray("a\n1\n") << "locked.csv";
    }
    void a_refused_preview_shows_its_reason()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, reason);
        const QString path = home_path(QStringLiteral("refused/") + name);
        QDir().mkpath(QFileInfo(path).path());
        if (name == QLatin1String("bomb.xlsx")) {
            QVERIFY(velmoratest::write_workbook_bomb(path, home_path(QStringLiteral("refused/book.xlsx"))));
        } else {
            make_file(path, bytes);
        }
        if (name == QLatin1String("locked.csv")) {
            if (::geteuid() == 0)
                QSKIP("root reads a file without read permission");
            QFile::setPermissions(path, QFileDevice::WriteOwner);
        }
        Page p(Explore2Mode::LOAD);
        QVERIFY(QTest::qWaitForWindowExposed(&p.holder));
        QVERIFY(p.tree()->go_to_path(QFileInfo(path).path()));
        QTRY_VERIFY(p.tree()->model()->find_by_key(path).isValid());
        QTest::mouseClick(p.viewport(), Qt::LeftButton, {}, p.row_at(path));
        QTRY_COMPARE(p.box(), path);
        auto *pane = static_cast<Exp2PreviewWidget *>(p.w()->preview_widget);
        QTRY_VERIFY2(p.preview_visible() && pane->ui->text_edit->isVisibleTo(pane) &&
                         pane->ui->text_edit->toPlainText().contains(reason),
                     qPrintable(pane->ui->text_edit->toPlainText()));
        QVERIFY(!p.sampling_visible());
    }

    void folder_load_says_choose_a_file()
    {
        ModalBoxDriver boxes;
        const QString folder = home_path(QStringLiteral("kinds/inner"));
        make_file(folder + QStringLiteral("/a.csv"), "a\n1\n");
        Page p(Explore2Mode::LOAD);
        QVERIFY(p.tree()->go_to_path(home_path(QStringLiteral("kinds"))));
        QVERIFY(QTest::qWaitForWindowExposed(&p.holder));
        QTest::mouseClick(p.viewport(), Qt::LeftButton, {}, p.row_at(folder));
        QTRY_COMPARE(p.box(), folder);
        auto *ok = p.w()->action_buttons_widget->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok);
        QTRY_VERIFY(ok->isVisible());
        QTest::mouseClick(ok, Qt::LeftButton);
        QTRY_COMPARE(boxes.count(), 1);
        QCOMPARE(boxes.last().text, QStringLiteral("Please select a file to load, not a folder"));
        // Typed, with its slash.
        QVERIFY(test::type_over_box(p.w()->selected_key_widget, folder + QLatin1Char('/')));
        QTest::mouseClick(ok, Qt::LeftButton);
        QTRY_COMPARE(boxes.count(), 2);
        QCOMPARE(boxes.last().text, QStringLiteral("Please select a file to load, not a folder"));
        QVERIFY(p.announced.isEmpty());
        QVERIFY(handed_over.isEmpty());
    }

    // A named pipe or a device is no data and no document: clicking its row reads nothing of it
    // (a pipe's read would wait for ever) and the preview says why, and Load or a double-click
    // refuses it with its reason, handing nothing to the desktop.
    void non_regular_file_is_refused_with_its_reason_data()
    {
        QTest::addColumn<QString>("which");
        QTest::addColumn<QString>("kind");
        QTest::newRow("named pipe") << "fifo" << "a named pipe (FIFO)";
        QTest::newRow("/dev/null") << "/dev/null" << "a character device";
    }
    void non_regular_file_is_refused_with_its_reason()
    {
        QFETCH(QString, which);
        QFETCH(QString, kind);
        QTemporaryDir dir(home_path(QStringLiteral("pipes-XXXXXX")));
        QVERIFY(dir.isValid());
        QString file = which;
        if (which == QLatin1String("fifo")) {
            file = dir.filePath(QStringLiteral("feed.csv"));
            QCOMPARE(::mkfifo(QFile::encodeName(file).constData(), 0600), 0);
        }
        ModalBoxDriver boxes;
        Page p(Explore2Mode::LOAD);
        QVERIFY(QTest::qWaitForWindowExposed(&p.holder));
        const QString reason = QStringLiteral("'%1' is %2, not a regular file: only regular files are read").arg(file, kind);
        auto *ok = p.w()->action_buttons_widget->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok);
        // The tree browses the home: a pipe there is clicked and double-clicked, a device typed.
        const bool listed = p.tree()->go_to_path(QFileInfo(file).path());
        if (listed) {
            QTest::mouseClick(p.viewport(), Qt::LeftButton, {}, p.row_at(file));
            QTRY_COMPARE(p.box(), file);
            auto *pane = static_cast<Exp2PreviewWidget *>(p.w()->preview_widget);
            QTRY_VERIFY2(p.preview_visible() && pane->ui->text_edit->toPlainText() == reason && !p.sampling_visible(),
                         qPrintable(pane->ui->text_edit->toPlainText()));
            QTest::mouseDClick(p.viewport(), Qt::LeftButton, {}, p.row_at(file));
            QTRY_COMPARE(boxes.count(), 1);
            QCOMPARE(boxes.last().text, reason);
        } else {
            QVERIFY(test::click_tree_row(p.tree(), home_path(QStringLiteral("data"))));
            QTRY_VERIFY(ok->isVisible());
            QVERIFY(test::type_over_box(p.w()->selected_key_widget, file));
        }
        QTRY_VERIFY(ok->isVisible());
        QTest::mouseClick(ok, Qt::LeftButton);
        QTRY_COMPARE(boxes.count(), listed ? 2 : 1);
        QCOMPARE(boxes.last().text, reason);
        QVERIFY(p.preview_visible() == listed && !p.sampling_visible());
        QVERIFY(p.announced.isEmpty());
        QVERIFY(handed_over.isEmpty());
    }

    void ok_with_empty_key_refused()
    {
        ModalBoxDriver boxes;
        Page p(Explore2Mode::SAVE);
        p.mgr->selected_key_widget_mgr->show(QString());
        Q_EMIT p.w()->action_buttons_widget->events->on_ok();
        QTRY_COMPARE(boxes.count(), 1);
        QCOMPARE(boxes.last().text, QStringLiteral("Please select a file or folder"));
        QVERIFY(p.announced.isEmpty());
        QCOMPARE(p.mgr->get_selected_key(), QDir::homePath());
    }

    void cancel_refresh_and_unregister()
    {
        Page p(Explore2Mode::SAVE);
        p.select(home_path(QStringLiteral("data/a.csv")));
        p.mgr->selected_key_widget_mgr->show(QStringLiteral("/typed/name.csv"));
        p.mgr->refresh();
        QVERIFY(!p.preview_visible() && !p.sampling_visible());
        QCOMPARE(p.box(), QStringLiteral("/typed/name.csv")); // a save task keeps the text
        QVERIFY(p.w()->selected_key_widget->isVisibleTo(p.w()));

        Page load(Explore2Mode::LOAD);
        load.select(home_path(QStringLiteral("data/a.csv")));
        load.mgr->refresh();
        QVERIFY(!load.w()->selected_key_widget->isVisibleTo(load.w()));
        QVERIFY(!load.w()->action_buttons_widget->isVisibleTo(load.w()));

        Q_EMIT p.w()->action_buttons_widget->events->on_cancel();
        QCOMPARE(p.cancels, 1);
        p.mgr->_un_register_events();
        p.mgr->_un_register_events();
        Q_EMIT p.w()->action_buttons_widget->events->on_cancel();
        Q_EMIT p.w()->action_buttons_widget->events->on_ok();
        p.double_click(home_path(QStringLiteral("data/a.csv")));
        QCOMPARE(p.cancels, 1);
        QVERIFY(p.announced.isEmpty());
    }

    void scroll_after_page_destroyed()
    {
        auto p = std::make_unique<Page>(Explore2Mode::LOAD);
        p->select(home_path(QStringLiteral("data/a.csv")));
        p.reset(); // the tree goes within the 100 ms
        QTest::qWait(250);
        QVERIFY(true); // reaching here: the dropped scroll touched nothing
    }

    // The desktop's opener failing is told, with what to do: a Parquet file opens on a Cloud
    // Worker; another file with a program of the user's choice.
    void refused_handover_is_told_data()
    {
        QTest::addColumn<QString>("rel");
        QTest::addColumn<bool>("by_ok");
        QTest::addColumn<QString>("told");
        const QString parquet = QStringLiteral("The system could not open %1.\n\nA Parquet file opens on a Cloud Worker: "
                                               "copy it to the Cloud Worker's files, then double-click it there.");
        QTest::newRow("parquet, double-click") << "data/x.parquet" << false << parquet.arg("x.parquet");
        QTest::newRow("PARQUET, OK") << "data/x.PARQUET" << true << parquet.arg("x.PARQUET");
        QTest::newRow("other kind") << "data/notes.pdf" << false
                                    << "The system could not open notes.pdf.\n\nPlease open it with a program of your choice.";
    }
    void refused_handover_is_told()
    {
        QFETCH(QString, rel);
        QFETCH(bool, by_ok);
        QFETCH(QString, told);
        velmoracore::OSHelper::set_open_file_handler([](const QString &) {
            throw velmoracore::SystemError(QStringLiteral("Could not start xdg-open"));
        });
        const auto restore = qScopeGuard(
            [this] { velmoracore::OSHelper::set_open_file_handler([this](const QString &path) { handed_over << path; }); });
        velmoracore::LogCapture log;
        ModalBoxDriver boxes;
        Page p(Explore2Mode::LOAD);
        if (by_ok) {
            p.mgr->selected_key_widget_mgr->show(home_path(rel));
            Q_EMIT p.w()->action_buttons_widget->events->on_ok();
        } else {
            p.double_click(home_path(rel));
        }
        QTRY_COMPARE(boxes.count(), 1);
        QCOMPARE(boxes.last().text, told);
        QCOMPARE(boxes.last().detailed_text, QStringLiteral("Could not start xdg-open"));
        QCOMPARE(log.count(QStringLiteral("Issue opening ") + home_path(rel) + QStringLiteral(" with OS")), 1);
        QVERIFY(p.announced.isEmpty());
    }

    // An opener that starts and then ends with an error (xdg-open with no program for the
    // file's kind), or no opener on the path at all, is told in the same box with its cause.
    void opener_failure_is_told_data()
    {
        QTest::addColumn<QByteArray>("opener");
        QTest::addColumn<QStringList>("details");
        QTest::newRow("ends with an error")
            << QByteArray("#!/bin/sh\necho \"xdg-open: no method available for opening '$1'\"\nexit 3\n")
            << QStringList{QStringLiteral("exit code 3"), QStringLiteral("no method available for opening '%1")};
        QTest::newRow("not installed") << QByteArray() << QStringList{QStringLiteral("Could not start xdg-open to open %1")};
        QTest::newRow("cannot run") << QByteArray("#!/no/such/interpreter\n")
                                    << QStringList{QStringLiteral("Could not start xdg-open to open %1")};
    }
    void opener_failure_is_told()
    {
        QFETCH(QByteArray, opener);
        QFETCH(QStringList, details);
        QTemporaryDir bin;
        QVERIFY(bin.isValid());
        if (!opener.isEmpty())
            make_file(bin.filePath(QStringLiteral("xdg-open")), opener, true);
        // Only our folder is searched, so a desktop's own opener is never found.
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", bin.path().toLocal8Bit());
        velmoracore::OSHelper::set_open_file_handler({});
        const auto restore = qScopeGuard([this, path] {
            qputenv("PATH", path);
            velmoracore::OSHelper::set_open_file_handler([this](const QString &p) { handed_over << p; });
        });
        velmoracore::LogCapture log;
        ModalBoxDriver boxes;
        Page p(Explore2Mode::LOAD);
        const QString file = home_path(QStringLiteral("data/x.parquet"));
        p.double_click(file);
        QTRY_COMPARE_WITH_TIMEOUT(boxes.count(), 1, velmora_test::wait_ms());
        QCOMPARE(boxes.last().text, QStringLiteral("The system could not open x.parquet.\n\nA Parquet file opens on a Cloud "
                                                   "Worker: copy it to the Cloud Worker's files, then double-click it there."));
        for (const QString &said : details)
            QVERIFY2(boxes.last().detailed_text.contains(said.contains(QLatin1String("%1")) ? said.arg(file) : said),
                     qPrintable(boxes.last().detailed_text));
        QVERIFY(p.announced.isEmpty());
        QTest::qWait(200); // told once
        QCOMPARE(boxes.count(), 1);
        QCOMPARE(log.count(QStringLiteral("The desktop could not open ") + file), 1);
    }

    // The tab's own road to the desktop takes the same rule as the page's.
    void scripts_reach_the_desktop_as_their_folder()
    {
        velmoracore::OSHelper::open_document(home_path(QStringLiteral("data/run.sh")));
        QCOMPARE(handed_over, QStringList{home_path(QStringLiteral("data"))});
    }
};

QTEST_MAIN(TstLocalFilePage)
#include "tst_local_file_page.moc"
