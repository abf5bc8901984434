// The explorer tab through the real tab manager on the fixture window: its layout, the
// fifty-four actions in creation order, the visibility of the file commands by page, the
// "New Conn" list and the confirmed local CSV reaching the tab manager.
#include "app/pane_hub/tab_creators.h"
#include "app/pane_hub/test_kinds.h"
#include "app/pane_hub/tab_manager.h"
#include "app/tab/tab_action.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/conn/vmr_conn.h"
#include "explorer/disk_source/exp2_local_file_conn_mgr.h"
#include "explorer/source_browser_hub/exp2_widget.h"
#include "explorer/source_browser_hub/exp2_widget_mgr.h"
#include "explorer/source_browser_pane/exp2_tab.h"
#include "support/main_win_fixture.h"
#include "support/modal_box_driver.h"
#include "support/typed_key_box.h"

#include "explorer/disk_source/exp2_local_file_conn_widget.h"
#include "explorer/source_browser_common/exp2_action_buttons_widget.h"
#include "explorer/source_browser_common/exp2_selected_key_widget.h"
#include "explorer/source_browser_common/exp2_selected_key_widget_mgr.h"
#include "forms/source_chosen_item_form/source_chosen_item_form.h"
#include "explorer/source_hierarchy_browsing/exp2_tree_nav_widget.h"
#include "explorer/source_peek/exp2_preview_widget.h"
#include "forms/source_browser_form/source_browser_form.h"
#include "worksheet/grid_feed/vmrtm.h"
#include "core/data/sampling_settings.h"
#include "core/data/conn_conf.h"

#include <QDialogButtonBox>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeView>
#include <QtTest>

using namespace velmora;

class TstExplorerTab : public QObject {
    Q_OBJECT
    std::unique_ptr<velmora::test::MainWinFixture> win;
    std::unique_ptr<velmora::test::ModalBoxDriver> boxes;
    std::unique_ptr<TabManager> tm;
    Exp2Tab *tab = nullptr;
    QList<std::shared_ptr<velmora::test::TestSheet>> sheets;

    TabAction *action(const QString &name) const
    {
        for (const auto &a : tab->tab_action_list)
            if (a->name == name)
                return a.get();
        return nullptr;
    }
    // Offered on the toolbar: there (always, in its place) and usable.
    bool shown(const QString &name) const
    {
        const QAction *a = action(name)->toolbar_action;
        return a->isVisible() && a->isEnabled();
    }

private Q_SLOTS:
    void initTestCase()
    {
        win = std::make_unique<velmora::test::MainWinFixture>();
        win->show();
        boxes = std::make_unique<velmora::test::ModalBoxDriver>();
        // The start-up account refresh would refresh every region at a moment no test chooses.
        CloudAppManager::start_account_refresh_on_construction = false;
        CloudAppManagerFactory::create_singleton();
        tm = std::make_unique<TabManager>();
        win->pane_hub = tm.get();
        tm->creators.explore2 = default_tab_creators().explore2;
        // Worksheet tabs are recorded: the road ends at the tab manager's worksheet request.
        tm->creators.sheet_pane = [this](const SheetPaneArgs &a) -> std::shared_ptr<SheetPaneBase> {
            auto t = make_tab<velmora::test::TestSheet>(velmora::test::KindKnobs{}, a);
            sheets << t;
            return t;
        };
        tm->on_explore2();
        tab = dynamic_cast<Exp2Tab *>(tm->single_explore2_tab.get());
        QVERIFY(tab);
    }
    void cleanupTestCase()
    {
        win->pane_hub = nullptr;
        tm.reset();
    }

    // A path typed after the start is the one loaded, whatever the tree did meanwhile: a row
    // clicked just before (the folder "/", whose click is shown once the double-click time has
    // passed) does not take the box over the typed text, and a path typed while the tree has
    // the focus goes into the box instead of the tree's search taking the row "/".
    void first_typed_path_after_the_start_is_loaded_data()
    {
        QTest::addColumn<bool>("into_tree"); // typed while the tree has focus, else into the box
        QTest::newRow("into the box after a click on /") << false;
        QTest::newRow("while the tree has focus") << true;
    }
    void first_typed_path_after_the_start_is_loaded()
    {
        QFETCH(bool, into_tree);
        // Outside the home: the tree reaches it through its "/" row.
        QTemporaryDir outside(QStringLiteral("/tmp/velmora-typed-XXXXXX"));
        QVERIFY(outside.isValid());
        const QString file = outside.filePath(QStringLiteral("first.csv"));
        {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("a,b\n1,2\n");
        }
        win->resize(1600, 1000);
        win->tab_holder->setCurrentWidget(tab->tab_widget);
        auto page = std::dynamic_pointer_cast<Exp2LocalFileConnMgr>(tab->current_conn_mgr());
        QVERIFY(page);
        page->refresh();
        Exp2TreeNavWidget *tree = page->page_widget()->nav_widget()->tree_nav_widget;
        QTRY_VERIFY(tree->model() && tree->model()->find_by_key(QStringLiteral("/")).isValid());
        QLineEdit *box = page->page_widget()->selected_key_widget->ui->selected_key_line_edit;
        win->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(win.get()));
        // The click's row is shown once the double-click time has passed: long enough here
        // that the typing surely comes first, as a quick user's does.
        const int interval = QApplication::doubleClickInterval();
        QApplication::setDoubleClickInterval(3000);
        auto restore = qScopeGuard([interval] { QApplication::setDoubleClickInterval(interval); });
        const auto click_shown = [tree] {
            for (const QTimer *t : tree->findChildren<QTimer *>())
                if (t->isActive() && t->interval() == 3000)
                    return false;
            return true;
        };
        QVERIFY(velmora::test::click_tree_row(tree, QStringLiteral("/")));
        if (into_tree) {
            QTRY_VERIFY(click_shown());
            QTRY_COMPARE(page->selected_key_widget_mgr->selected_key(), QStringLiteral("/"));
            QCOMPARE(QApplication::focusWidget(), tree->navigate_tree_view);
        } else {
            QTest::mouseClick(box, Qt::LeftButton);
            QTRY_COMPARE(QApplication::focusWidget(), box);
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
        }
        // Each key to the widget that has the focus as it comes, as a user's keys go.
        for (const QChar c : file)
            QTest::keyClick(QApplication::focusWidget(), c.toLatin1());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QTRY_VERIFY(click_shown());
        QCOMPARE(box->text(), file);
        const int before = sheets.size();
        const int shown_boxes = boxes->count();
        velmora::test::click_ok(page->page_widget()->action_buttons_widget);
        QTRY_VERIFY(sheets.size() == before + 1 || boxes->count() > shown_boxes);
        QVERIFY2(boxes->count() == shown_boxes, qPrintable(boxes->last().text));
        QCOMPARE(std::static_pointer_cast<velmoracore::LocalFileConnConf>(sheets.last()->args.conn_conf)->file_path, file);
        // The tests after this one count the worksheets from none.
        for (const auto &t : std::exchange(sheets, {}))
            tm->on_close_tab(t.get(), -1, -1, false);
    }

    void one_explorer_widget_in_the_layout()
    {
        auto *layout = tab->tab_widget->findChild<QHBoxLayout *>(QStringLiteral("primary_h_layout"));
        QVERIFY(layout);
        QCOMPARE(layout->count(), 1);
        QCOMPARE(layout->itemAt(0)->widget(), tab->source_browser_hub.data());
        QCOMPARE(layout->contentsMargins(), QMargins(0, 0, 0, 0));
        QVERIFY(std::dynamic_pointer_cast<Exp2LocalFileConnMgr>(tab->current_conn_mgr()));
        tm->on_explore2();
        QCOMPARE(tm->single_explore2_tab.get(), tab); // the same tab again
    }

    void actions_in_creation_order()
    {
        QStringList names;
        for (const auto &a : tab->tab_action_list)
            names << a->name;
        QStringList expected = {"explore2_menu", "region_popup", "reload", "copy", "paste", "upload_main", "upload",
                                "upload_files", "upload_directory", "download", "new_folder", "delete", "run_script",
                                "install_driver", "deploy", "new_connection_main", "new_connection"};
        for (const auto &[kind, suffix] : Exp2Tab::new_connection_kinds())
            expected << QStringLiteral("new_connection") + suffix;
        expected << QStringList{"edit_connection", "delete_connection", "conn_popup", "edit_connection_conn_popup",
                                "delete_connection_conn_popup", "launch", "worker_conn_popup", "ssh", "notebook", "mlflow",
                                "worker_log", "stop", "start", "reboot", "reset", "terminate"};
        QCOMPARE(names, expected);
        QCOMPARE(names.size(), 54);
        QCOMPARE(names.value(37), QStringLiteral("new_connection_Custom_DB")); // row 38

        QCOMPARE(action("paste")->text, QStringLiteral("Paste"));
        QCOMPARE(action("start")->text, QStringLiteral("Resume"));
        QCOMPARE(action("ssh")->text, QStringLiteral("Terminal"));
        const QString pg = velmoracore::VMRConnNames::get_name(velmoracore::VMRConn::POSTGRESQL);
        QCOMPARE(action("new_connection_PostgreSQL")->text, pg);
        QCOMPARE(action("new_connection_PostgreSQL")->tooltip, QStringLiteral("New ") + pg + QStringLiteral(" Connection"));
        QCOMPARE(action("notebook")->tooltip,
                 QStringLiteral("Start and connect Jupyter Lab Server and connect on Cloud Worker\nConsumes ~100MB RAM"));
        QCOMPARE(action("reload")->popup_action->objectName(),
                 QStringLiteral("popup_action_tab_%1_both__reload").arg(tab->tab_id));

        // The same twenty-one kinds in the drop-down and at the top of the region menu.
        QMenu *drop = tab->new_conn_toolbar_tab_action->popup_menu;
        QVERIFY(drop);
        QStringList drop_texts;
        for (QAction *a : drop->actions())
            drop_texts << a->text();
        QCOMPARE(drop_texts.size(), 21);
        QCOMPARE(drop_texts.first(), velmoracore::VMRConnNames::get_name(velmoracore::VMRConn::S3));
        QMenu *region = action("region_popup")->popup_menu;
        QVERIFY(region);
        const auto region_actions = region->actions();
        QCOMPARE(region_actions.size(), 23); // the kinds, a separator, "New Worker"
        QVERIFY(region_actions[21]->isSeparator());
        QCOMPARE(region_actions[22]->text(), QStringLiteral("New Worker"));
        int separators = 0;
        for (QAction *a : action("worker_conn_popup")->popup_menu->actions())
            separators += a->isSeparator();
        QCOMPARE(separators, 1);
    }

    void file_commands_on_the_local_page()
    {
        tab->_change_actions_visibility();
        for (const char *name : {"copy", "paste", "new_folder", "delete", "deploy"})
            QVERIFY2(shown(name), name);
        for (const char *name : {"upload", "download", "run_script", "install_driver", "edit_connection", "delete_connection"})
            QVERIFY2(!shown(name), name);
        QVERIFY(shown("reload"));
    }

    void confirmed_csv_opens_a_worksheet()
    {
        const auto file = [](const QString &name) {
            const QString path = QDir(QDir::homePath()).filePath(name);
            QFile f(path);
            f.open(QIODevice::WriteOnly);
            f.write("a,b\n1,2\n");
            return path;
        };
        const QString path = file(QStringLiteral("sales.csv"));
        const QString other = file(QStringLiteral("other.csv"));
        auto page = std::dynamic_pointer_cast<Exp2LocalFileConnMgr>(tab->current_conn_mgr());
        QVERIFY(page);
        const auto element = [](const QString &p) {
            return std::make_shared<VMRDirectoryTreeElement>(QFileInfo(p).fileName(), p, QDir::homePath(), std::nullopt, false,
                                                             std::nullopt, std::vector<VMRDirectoryTreeElement::Ptr>{}, true);
        };
        page->_on_nav_element_double_clicked(element(path));
        QTRY_COMPARE(sheets.size(), 1);
        const auto source = [&] { return std::static_pointer_cast<velmoracore::LocalFileConnConf>(sheets[0]->args.conn_conf); };
        QCOMPARE(source()->file_path, path);
        // A click on another file afterwards changes the page's selection only: the opened
        // worksheet keeps its own source.
        page->_on_nav_element_selected(element(other));
        QCOMPARE(page->local_conn_conf()->file_path, other);
        QVERIFY(sheets[0]->args.conn_conf.get() != page->conn_conf.get());
        QCOMPARE(source()->file_path, path);
        QCOMPARE(sheets.size(), 1);
    }

    // Cancel on the load panel closes the panel only: the local page stays with its open
    // folders, nothing is highlighted, and the explorer does not ask for a connection.
    void cancel_keeps_the_connection_and_its_open_folders()
    {
        const QString folder = QDir(QDir::homePath()).filePath(QStringLiteral("kept"));
        QVERIFY(QDir().mkpath(folder + QStringLiteral("/inner")));
        const QString file = folder + QStringLiteral("/inner/a.csv");
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("a,b\n1,2\n");
        f.close();
        win->resize(1100, 720);
        win->tab_holder->setCurrentWidget(tab->tab_widget);
        auto page = std::dynamic_pointer_cast<Exp2LocalFileConnMgr>(tab->current_conn_mgr());
        QVERIFY(page);
        page->refresh(); // lists the home as it is now
        Exp2TreeNavWidget *tree = page->page_widget()->nav_widget()->tree_nav_widget;
        QTreeView *view = tree->navigate_tree_view;
        QTRY_VERIFY(tree->model() && tree->model()->find_by_key(folder).isValid());
        QVERIFY(tree->go_to_path(folder));
        QTRY_VERIFY(tree->model()->find_by_key(folder + QStringLiteral("/inner")).isValid());
        QVERIFY(tree->go_to_path(folder + QStringLiteral("/inner")));
        QTRY_VERIFY(tree->model()->find_by_key(file).isValid());
        const QModelIndex row = tree->model()->find_by_key(file);
        view->scrollTo(row);
        QTRY_VERIFY(view->viewport()->height() > 0);
        QVERIFY2(view->isVisible() && view->viewport()->rect().contains(view->visualRect(row)),
                 qPrintable(QStringLiteral("view shown %1, tab shown %2, row %3,%4 in %5x%6")
                                .arg(view->isVisible()).arg(tab->tab_widget->isVisible())
                                .arg(view->visualRect(row).x()).arg(view->visualRect(row).y())
                                .arg(view->viewport()->width()).arg(view->viewport()->height())));
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(row).center());
        auto *buttons = page->page_widget()->action_buttons_widget->findChild<QDialogButtonBox *>();
        QTRY_COMPARE(page->selected_key_widget_mgr->selected_key(), file);
        QVERIFY2(buttons->isVisible(), qPrintable(QStringLiteral("view shown %1, window shown %2")
                                                      .arg(view->isVisible()).arg(tab->tab_widget->isVisible())));

        QTest::mouseClick(buttons->button(QDialogButtonBox::Cancel), Qt::LeftButton);
        QCOMPARE(tab->current_conn_mgr(), page);
        QVERIFY(page->conn_widget->isVisible());
        QVERIFY(!tab->source_browser_hub->ui->please_select_label->isVisible());
        QVERIFY(view->isExpanded(tree->model()->find_by_key(folder)));
        QVERIFY(view->isExpanded(tree->model()->find_by_key(folder + QStringLiteral("/inner"))));
        QVERIFY(!view->currentIndex().isValid());
        QVERIFY(!view->selectionModel()->hasSelection());
        QVERIFY(!buttons->isVisible());
        QVERIFY(!page->page_widget()->preview_widget->isVisible());
        QTest::qWait(QApplication::doubleClickInterval() + 100); // nothing shows itself again
        QVERIFY(!buttons->isVisible());
    }

    // A path typed into the load panel's box is the item the panel shows: its row is
    // highlighted, its preview and its row count are shown, and Load reads that file whole.
    // Collapsing the folder of the highlighted file makes the folder the item.
    void typed_path_is_the_item_the_panel_shows()
    {
        const auto write = [](const QString &path, const QByteArray &rows) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("a,b\n" + rows);
        };
        const QString home = QDir::homePath();
        const QString two = QDir(home).filePath(QStringLiteral("two.csv"));
        const QString three = QDir(home).filePath(QStringLiteral("three.csv"));
        const QString folder = QDir(home).filePath(QStringLiteral("inside"));
        const QString inner = folder + QStringLiteral("/inner.csv");
        write(two, "1,2\n3,4\n");
        write(three, "1,2\n3,4\n5,6\n");
        QVERIFY(QDir().mkpath(folder));
        write(inner, "1,2\n");
        win->resize(1100, 720);
        win->tab_holder->setCurrentWidget(tab->tab_widget);
        auto page = std::dynamic_pointer_cast<Exp2LocalFileConnMgr>(tab->current_conn_mgr());
        QVERIFY(page);
        page->refresh();
        Exp2TreeNavWidget *tree = page->page_widget()->nav_widget()->tree_nav_widget;
        QTreeView *view = tree->navigate_tree_view;
        QTRY_VERIFY(tree->model() && tree->model()->find_by_key(three).isValid() && tree->model()->find_by_key(two).isValid());
        auto *preview = static_cast<Exp2PreviewWidget *>(page->page_widget()->preview_widget);
        const auto click_row = [&](const QString &key) {
            const QModelIndex row = tree->model()->find_by_key(key);
            view->scrollTo(row);
            QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(row).center());
        };
        const auto highlighted = [&] {
            const auto e = Exp2TreeNavWidget::element_at(view->currentIndex());
            return e && view->selectionModel()->isSelected(view->currentIndex()) ? e->key : QString();
        };
        click_row(two);
        QTRY_COMPARE(page->selected_key_widget_mgr->selected_key(), two);
        QTRY_VERIFY(preview->grid_feed && preview->grid_feed->rowCount() == 2);

        // The other file's path typed over the box, as a user types it.
        QLineEdit *box = page->page_widget()->selected_key_widget->ui->selected_key_line_edit;
        win->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(win.get()));
        QTest::mouseClick(box, Qt::LeftButton);
        QTRY_COMPARE(QApplication::focusWidget(), box);
        QWidget *focus = QApplication::focusWidget();
        QTest::keyClick(focus, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(focus, three);
        QCOMPARE(box->text(), three);
        QTRY_VERIFY(preview->grid_feed && preview->grid_feed->rowCount() == 3);
        QCOMPARE(highlighted(), three);
        QCOMPARE(page->local_conn_conf()->file_path, three);
        const int before = sheets.size();
        QTest::mouseClick(page->page_widget()->action_buttons_widget->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok),
                          Qt::LeftButton);
        QTRY_COMPARE(sheets.size(), before + 1);
        const auto &args = sheets.last()->args;
        QCOMPARE(std::static_pointer_cast<velmoracore::LocalFileConnConf>(args.conn_conf)->file_path, three);
        // Its own three rows, read whole: no count of the two-row file.
        QVERIFY(args.sampling_settings);
        QCOMPARE(args.sampling_settings->sampling_technique, QStringLiteral("All"));
        QCOMPARE(args.conn_conf->sampling_method, QStringLiteral("All"));

        // Typed, then Load at once: the typed file, whole.
        QTest::mouseClick(box, Qt::LeftButton);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(QApplication::focusWidget(), two);
        QTest::mouseClick(page->page_widget()->action_buttons_widget->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok),
                          Qt::LeftButton);
        QTRY_COMPARE(sheets.size(), before + 2);
        QCOMPARE(std::static_pointer_cast<velmoracore::LocalFileConnConf>(sheets.last()->args.conn_conf)->file_path, two);
        QCOMPARE(highlighted(), two);

        // The highlighted file's folder collapsed: the folder is what is highlighted and shown.
        win->tab_holder->setCurrentWidget(tab->tab_widget); // the worksheets took the front
        QVERIFY(tree->go_to_path(folder));
        QTRY_VERIFY(tree->model()->find_by_key(inner).isValid());
        click_row(inner);
        QTRY_COMPARE(page->selected_key_widget_mgr->selected_key(), inner);
        QTRY_VERIFY2(preview->isVisible() && preview->grid_feed && preview->grid_feed->rowCount() == 1,
                     qPrintable(QStringLiteral("shown %1, rows %2, key %3").arg(preview->isVisible())
                                    .arg(preview->grid_feed ? preview->grid_feed->rowCount() : -1)
                                    .arg(page->selected_key_widget_mgr->selected_key())));
        const QModelIndex folder_row = tree->model()->find_by_key(folder);
        const QRect at = view->visualRect(folder_row);
        // The branch arrow left of the folder's name.
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, QPoint(at.left() - view->indentation() / 2, at.center().y()));
        QTRY_VERIFY(!view->isExpanded(tree->model()->find_by_key(folder)));
        QCOMPARE(highlighted(), folder);
        QTRY_COMPARE(page->selected_key_widget_mgr->selected_key(), folder);
        QVERIFY(!preview->isVisible());
        // Load of the folder says what to choose; nothing opens, nothing goes to the desktop.
        const int shown_boxes = boxes->count();
        const int sheets_before = sheets.size();
        velmora::test::click_ok(page->page_widget()->action_buttons_widget);
        QTRY_COMPARE(boxes->count(), shown_boxes + 1);
        QCOMPARE(boxes->last().text, QStringLiteral("Please select a file to load, not a folder"));
        QCOMPARE(sheets.size(), sheets_before);
    }

    // A typed path with a space after it, or in folders not opened since the start, is the
    // item too: highlighted (its folders opened), previewed and counted, and Load reads it.
    void typed_path_trimmed_or_in_closed_folders_data()
    {
        QTest::addColumn<QString>("rel");
        QTest::addColumn<QString>("trail");
        QTest::newRow("trailing space") << "spaced.csv" << " ";
        QTest::newRow("two closed folders") << "closed/inner/deep.csv" << "";
        QTest::newRow("closed folders, trailing space") << "closed/inner/deep2.csv" << "  ";
    }
    void typed_path_trimmed_or_in_closed_folders()
    {
        QFETCH(QString, rel);
        QFETCH(QString, trail);
        const QString path = QDir(QDir::homePath()).filePath(rel);
        const QString two = QDir::homePath() + QStringLiteral("/two.csv");
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        for (const auto &[file, rows] : {std::pair{path, QByteArray("1,2\n3,4\n5,6\n")}, std::pair{two, QByteArray("1,2\n3,4\n")}}) {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("a,b\n" + rows);
        }
        win->resize(1100, 720);
        win->tab_holder->setCurrentWidget(tab->tab_widget);
        auto page = std::dynamic_pointer_cast<Exp2LocalFileConnMgr>(tab->current_conn_mgr());
        QVERIFY(page);
        page->refresh(); // every folder closed
        Exp2TreeNavWidget *tree = page->page_widget()->nav_widget()->tree_nav_widget;
        QTRY_VERIFY(tree->model() && tree->model()->find_by_key(two).isValid());
        auto *preview = static_cast<Exp2PreviewWidget *>(page->page_widget()->preview_widget);
        QVERIFY(velmora::test::click_tree_row(tree, two));
        QTRY_VERIFY(preview->grid_feed && preview->grid_feed->rowCount() == 2);

        QVERIFY(velmora::test::type_over_box(page->page_widget()->selected_key_widget, path + trail));
        QTRY_VERIFY(preview->grid_feed && preview->grid_feed->rowCount() == 3);
        QTRY_COMPARE(velmora::test::highlighted_key(tree), path);
        const auto row = Exp2TreeNavWidget::element_at(tree->model()->find_by_key(path));
        QVERIFY(row);
        QCOMPARE(row->total_rows, std::optional<qint64>(3));
        const int before = sheets.size();
        const int shown_boxes = boxes->count();
        velmora::test::click_ok(page->page_widget()->action_buttons_widget);
        QTRY_COMPARE(sheets.size(), before + 1);
        QCOMPARE(std::static_pointer_cast<velmoracore::LocalFileConnConf>(sheets.last()->args.conn_conf)->file_path, path);
        QCOMPARE(boxes->count(), shown_boxes);
    }
};

QTEST_MAIN(TstExplorerTab)
#include "tst_explorer_tab.moc"
