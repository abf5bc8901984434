// The file transfer tab: its page, the progress column, and transfers between the local disk
// and the real local Cloud Worker.
#include "app/glyph_library/icon_manager.h"
#include "app/outline_structures/file_transfer_tree.h"
#include "app/runtime_snapshot/app_state.h"
#include "appdefs/text_util.h"
#include "cloud/copy_queue_pane/file_transfer_tab.h"
#include "cloud/copy_queue_pane/file_transfer_tab_ui.h"
#include "cloud/copy_queue_pane/progress_delegate.h"
#include "core/cloud/api/api_def.h"
#include "core/cloud/api/api_manager.h"
#include "core/cloud/api/file_transfer_manager.h"
#include "core/data/conn_conf.h"
#include "support/main_win_fixture.h"
#include "support/modal_box_driver.h"
#include "support/s3rver_fixture.h"
#include "support/worker_fixture.h"
#include "support/test_waits.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>

#include <thread>

using namespace velmora;

namespace {

// Creates the parent folders, then writes `size` bytes of 'x'. Opening for writing truncates, so a
// second call on the same path replaces the content, which skip_unchanged_applies_to_s3() uses to
// go from 40 to 41 bytes. As all content is alike, the tests tell files apart by path and length.
// A failed QVERIFY in here returns only from this helper.
void write_file(const QString &path, qint64 size)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(size, 'x'));
}

// Gives "<missing>" for a file that cannot be opened, so that an empty file, expected for
// empty.bin, stays distinct from one that did not arrive.
QByteArray read_file(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

} // namespace

// Tests the transfers at two levels. Some tests open a tab and watch its buttons, labels and tree;
// others use FileTransferManager directly and call get_ready(), check it, and then call
// transfer(). One window and one worker serve the whole run, so files a test leaves in the
// worker's home are still there for the next one; that is why each test writes to folder names of
// its own. The transfers move real bytes, and the results are read back from disk or from the S3
// fixture.
class TstFileTransferTab : public QObject {
    Q_OBJECT
    std::unique_ptr<test::MainWinFixture> win;
    // A running worker whose home folder the tests can read and write directly, which is how they
    // check what arrived there.
    std::unique_ptr<velmoratest::WorkerFixture> worker;

    // Builds the tab, puts its page into the window and opens it, which starts the preparation at
    // once: callers find Start disabled on return. The definition is taken by value and moved into
    // shared ownership, so the caller's own copy can still be used for comparisons. Each caller
    // ends the tab itself with delete_().
    std::shared_ptr<FileTransferTab> open_tab(velmoracore::FileTransferDef def)
    {
        auto tab = make_tab<FileTransferTab>(5, QStringLiteral("File Transfer"),
                                             std::make_shared<velmoracore::FileTransferDef>(std::move(def)),
                                             TabState::READY);
        win->tab_holder->addTab(tab->tab_widget, tab->tab_name());
        tab->open();
        return tab;
    }

    // Where the worker keeps the files of S3 transfers under way.
    QString staging_folder() const { return worker->home() + QStringLiteral("/.velmora_transfers"); }

    // The tests' sign that work has ended. Start goes off when a preparation or a transfer begins
    // and comes back once it has ended with files ready, so the same wait serves for both. A
    // refused preparation does not bring it back.
    static bool start_enabled(FileTransferTab &tab) { return tab.ui->start_transfer_button->isEnabled(); }

    // Reads the completed column of each row as text, in the order of the rows. Before a
    // preparation has succeeded the tree has no model, and the result is an empty list.
    static QStringList percentages(FileTransferTab &tab)
    {
        QStringList out;
        auto *m = tab.ui->file_transfer_tree_view->model();
        for (int r = 0; m && r < m->rowCount(); ++r)
            out << m->index(r, VMRFileTransferTreeModel::COLUMN_INDEX_COMPLETED_PERCENTAGE).data().toString();
        return out;
    }

private Q_SLOTS:
    void initTestCase()
    {
        win = std::make_unique<test::MainWinFixture>();
        win->show();
        // Small parts, so the 3000-byte file goes to S3 as a multipart upload.
        velmoratest::WorkerFixtureOptions opts;
        // With 1024 bytes to a part, 3000 bytes make three parts of 1024, 1024 and 952, while the
        // 10-byte file fits into one.
        opts.s3_part_bytes = 1024;
        worker = std::make_unique<velmoratest::WorkerFixture>(opts);
        // A failure here keeps QtTest from running any of the tests, which would all fail without
        // a worker; the message carries the worker's own error.
        QVERIFY2(worker->start(), qPrintable(worker->error()));
    }

    // Builds the page alone, without a tab or a transfer, so what is checked is the state before
    // any preparation.
    void the_page_is_built_on_the_tab_page()
    {
        QWidget page;
        FileTransferTabUI ui(&page);
        QCOMPARE(page.size(), QSize(800, 595));
        QCOMPARE(page.layout(), static_cast<QLayout *>(ui.main_vertical_layout));
        // The object that builds the page stays empty itself: layouts and widgets belong to
        // `page`, so they live and die with the tab page.
        QVERIFY(!ui.layout() && ui.findChildren<QWidget *>().isEmpty());
        // Widget, row, column and text of each label. The rows are not consecutive, so an
        // insertion in the grid shows up here.
        const QList<std::tuple<QWidget *, int, int, QString>> cells{
            {ui.source_header_label, 1, 0, "Source:"},        {ui.source_label, 1, 1, ""},
            {ui.target_header_label, 6, 0, "Target:"},        {ui.target_label, 6, 1, ""},
            {ui.total_files_header_label, 8, 0, "Total Files:"}, {ui.total_files_label, 8, 1, ""},
            {ui.total_size_header_label, 9, 0, "Total Size:"}, {ui.total_size_label, 9, 1, ""},
        };
        for (const auto &[w, row, col, text] : cells) {
            const int i = ui.gridLayout->indexOf(w);
            // Both start at -1. A widget that is not in the grid gives index -1, for which
            // getItemPosition() changes nothing, and the comparison below then fails with a
            // readable value.
            int r = -1, c = -1, rs = 0, cs = 0;
            ui.gridLayout->getItemPosition(i, &r, &c, &rs, &cs);
            QCOMPARE(QPoint(r, c), QPoint(row, col));
            QCOMPARE(static_cast<QLabel *>(w)->text(), text);
            // Finds the widget again by its object name, which shows both that the name is set and
            // that the widget belongs to the page.
            QCOMPARE(page.findChild<QWidget *>(w->objectName()), w);
        }
        QCOMPARE(ui.start_transfer_button->text(), QStringLiteral("Start Transfer"));
        // Enabled in the bare page. It is the tab that disables it while a preparation runs.
        QVERIFY(ui.start_transfer_button->isEnabled());
        QCOMPARE(ui.source_label->minimumWidth(), 300);
        QCOMPARE(ui.gridLayout->horizontalSpacing(), 50);
        QCOMPARE(ui.verticalLayout->spacing(), 0);
        QCOMPARE(ui.verticalLayout->sizeConstraint(), QLayout::SetMaximumSize);
        QCOMPARE(ui.verticalLayout->contentsMargins().bottom(), 0);
        QCOMPARE(ui.horizontalLayout_2->contentsMargins().top(), 20);
        QCOMPARE(ui.file_transfer_tree_view->styleSheet(), QStringLiteral("QTreeView::item { padding: 2px 0; }"));
        // No model until a preparation has succeeded; percentages() depends on being able to tell
        // this.
        QVERIFY(!ui.file_transfer_tree_view->model());
        for (const char *name : {"main_vertical_layout", "verticalLayout", "horizontalLayout_1", "gridLayout",
                                 "horizontalLayout_2", "horizontalLayout_6"})
            QVERIFY2(page.findChild<QLayout *>(QString::fromLatin1(name)), name);
        // The button comes before the tree in the focus order.
        QVERIFY(ui.start_transfer_button->nextInFocusChain() == ui.file_transfer_tree_view ||
                page.children().indexOf(ui.start_transfer_button) < page.children().indexOf(ui.file_transfer_tree_view));
    }

    void the_progress_column_paints_a_bar_above_zero_data()
    {
        QTest::addColumn<int>("value");
        QTest::addColumn<bool>("drawn");
        QTest::newRow("0") << 0 << false;
        QTest::newRow("1") << 1 << true;
        QTest::newRow("100") << 100 << true;
        // A value above 100 must still paint a bar and not be dropped as out of range.
        QTest::newRow("120") << 120 << true;
    }

    void the_progress_column_paints_a_bar_above_zero()
    {
        QFETCH(int, value);
        QFETCH(bool, drawn);
        QStandardItemModel model(1, 1);
        model.setData(model.index(0, 0), value);
        ProgressDelegate delegate;
        // Starts fully transparent and in the same format as the blank image below, so the two
        // differ exactly when the delegate has painted something.
        QImage image(200, 24, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        {
            // The inner scope ends the painter before the image is compared; an image should not
            // be read while a painter is still active on it.
            QPainter p(&image);
            QStyleOptionViewItem option;
            option.rect = image.rect();
            delegate.paint(&p, option, model.index(0, 0));
        }
        QImage blank(200, 24, QImage::Format_ARGB32);
        blank.fill(Qt::transparent);
        // Only whether something was drawn is compared, not how it looks, so the test does not
        // depend on style or font.
        QCOMPARE(image != blank, drawn);
    }

    void target_paths_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("cut");
        QTest::addColumn<QString>("target");
        // Without a cut, the whole source path is kept below the folder in a form fit for the
        // target: "C:" loses its colon, the backslashes become slashes and the blank becomes an
        // underscore.
        QTest::newRow("windows path") << "/data/in/" << "C:\\Users\\me\\my file.csv" << "" << "/data/in/C/Users/me/my_file.csv";
        // The prefix is cut from the source as written, backslashes included, and the rest is then
        // converted: "my file.csv" becomes "my_file.csv".
        QTest::newRow("cut") << "/data/in/" << "C:\\Users\\me\\my file.csv" << "C:\\Users\\me\\" << "/data/in/my_file.csv";
        // The folder ends in a slash and the source begins with one, but the result has just one
        // between them.
        QTest::newRow("one seam slash") << "/t/" << "/a.csv" << "" << "/t/a.csv";
        // Cutting "x/" from "x/x/y" leaves "x/y". Removing each occurrence would give "/t/y" and
        // lose a folder.
        QTest::newRow("first cut only") << "/t/" << "x/x/y" << "x/" << "/t/x/y";
    }

    void target_paths()
    {
        QFETCH(QString, folder);
        QFETCH(QString, source);
        QFETCH(QString, cut);
        QFETCH(QString, target);
        QCOMPARE(FileTransferTab::_generate_path_for_target(folder, source, cut), target);
    }

    // Neither side names a connection or a worker, so both ends are local, a pairing the
    // preparation refuses.
    void a_refused_kind_of_transfer_keeps_start_disabled()
    {
        test::ModalBoxDriver boxes;
        velmoracore::FileTransferDef def;
        def.src_path_list = {QStringLiteral("/nowhere")};
        def.target_folder_path = QStringLiteral("/also/local");
        auto tab = open_tab(def);
        // Icons have no equality operator, so their cache keys are compared. A transfer that is
        // not an upload gets the download icon, this refused one included.
        QCOMPARE(tab->icon().cacheKey() == tab->icons().download_icon().cacheKey(), true);
        QVERIFY(!tab->_get_ready_action->toolbar_action->isEnabled()); // preparing
        tab->_get_redy(); // refused while preparing
        // Waits for Get Ready and not for Start, because after a refusal Start does not come back.
        QTRY_VERIFY_WITH_TIMEOUT(tab->_get_ready_action->toolbar_action->isEnabled(), velmora_test::wait_ms());
        // One box in total for the failed preparation and for the call made while it was still
        // running.
        QCOMPARE(boxes.count(), 1);
        QVERIFY(!start_enabled(*tab));
        // A refused preparation leaves the tree without a model, so no rows suggest that there is
        // something to move.
        QVERIFY(!tab->ui->file_transfer_tree_view->model());
        tab->delete_();
    }

    void local_files_go_to_the_worker_and_back()
    {
        test::ModalBoxDriver boxes;
        QTemporaryDir src;
        // The three files cover a plain one, an empty one and one in a subfolder: 10 + 0 + 500
        // gives the 510 bytes expected on the page.
        write_file(src.filePath(QStringLiteral("up/a.bin")), 10);
        write_file(src.filePath(QStringLiteral("up/empty.bin")), 0);
        write_file(src.filePath(QStringLiteral("up/sub/c.bin")), 500);
        velmoracore::FileTransferDef up;
        up.src_conn_conf = std::make_shared<velmoracore::LocalFileConnConf>();
        up.src_path_list = {src.filePath(QStringLiteral("up"))};
        // The part of the source path that is not repeated at the target. With it cut, the file
        // keeps "up/sub/c.bin", and below the folder "in" that gives "in/up/sub/c.bin".
        up.src_path_prefix_to_cut = src.path();
        up.target_conn_conf = std::make_shared<velmoracore::NodeFileConnConf>();
        up.target_node = worker->node();
        // A relative folder, which the worker takes as lying in its home; the checks below look
        // for the files there.
        up.target_folder_path = QStringLiteral("in");
        auto tab = open_tab(up);
        QCOMPARE(tab->icon().cacheKey(), tab->icons().upload_icon().cacheKey());
        QCOMPARE(tab->ui->source_label->text(), up.source_text());
        QCOMPARE(tab->ui->source_label->toolTip(), up.source_text());
        // The preparation is under way as soon as the tab is open, so Start is off before the
        // event loop has run.
        QVERIFY(!start_enabled(*tab));
        QTRY_VERIFY_WITH_TIMEOUT(start_enabled(*tab), velmora_test::wait_ms());
        QCOMPARE(tab->ui->total_files_label->text(), QStringLiteral("3"));
        QCOMPARE(tab->ui->total_size_label->text(), TextUtil::bytes_to_text(510));
        QStringList before = percentages(*tab);
        // Sorted because the order of the rows is not part of what is tested. As text, "0" comes
        // before "100".
        before.sort();
        QCOMPARE(before, (QStringList{"0", "0", "100"})); // the empty file is complete from the start

        tab->_on_start_transfer();
        // Both actions go off before the call returns: a new preparation during a transfer would
        // change the list that is being worked on.
        QVERIFY(!tab->_get_ready_action->toolbar_action->isEnabled());
        QVERIFY(!start_enabled(*tab));
        QTRY_VERIFY_WITH_TIMEOUT(start_enabled(*tab), velmora_test::wait_ms());
        QVERIFY(tab->_get_ready_action->toolbar_action->isEnabled());
        QCOMPARE(percentages(*tab), (QStringList{"100", "100", "100"}));
        QCOMPARE(read_file(worker->home() + QStringLiteral("/in/up/sub/c.bin")), QByteArray(500, 'x'));
        // An empty result can only mean that an empty file is there, since read_file() answers
        // "<missing>" otherwise.
        QCOMPARE(read_file(worker->home() + QStringLiteral("/in/up/empty.bin")), QByteArray());
        tab->delete_();

        // And back to a local folder.
        QTemporaryDir back;
        velmoracore::FileTransferDef down;
        down.src_conn_conf = std::make_shared<velmoracore::NodeFileConnConf>();
        down.src_node = worker->node();
        down.src_path_list = {worker->home() + QStringLiteral("/in/up")};
        // The source path is absolute here, so the prefix has to be as well. Cutting home + "/in"
        // leaves "/up/...", which is then placed below the local folder.
        down.src_path_prefix_to_cut = worker->home() + QStringLiteral("/in");
        down.target_conn_conf = std::make_shared<velmoracore::LocalFileConnConf>();
        down.target_folder_path = back.path();
        auto tab2 = open_tab(down);
        QCOMPARE(tab2->icon().cacheKey(), tab2->icons().download_icon().cacheKey());
        QTRY_VERIFY_WITH_TIMEOUT(start_enabled(*tab2), velmora_test::wait_ms());
        QCOMPARE(tab2->ui->total_files_label->text(), QStringLiteral("3"));
        // Its end is announced with its own definition, for the pages showing the target.
        QObject watcher;
        QStringList announced;
        // Connected only after the upload has ended, so the list below can hold nothing but this
        // download.
        runtime_snapshot_glbl().signals->connect_to_on_file_transfer_finished(
            &watcher, [&](const velmoracore::FileTransferDefPtr &def) { announced << (def ? def->target_folder_path : QString()); });
        tab2->_on_start_transfer();
        QTRY_VERIFY_WITH_TIMEOUT(start_enabled(*tab2), velmora_test::wait_ms());
        // Exactly one announcement, and it has come by the time Start is enabled again.
        QCOMPARE(announced, QStringList{back.path()});
        QCOMPARE(read_file(back.filePath(QStringLiteral("up/sub/c.bin"))), QByteArray(500, 'x'));
        QCOMPARE(read_file(back.filePath(QStringLiteral("up/a.bin"))), QByteArray(10, 'x'));
        tab2->delete_();
    }

    // Start must not be usable on a list that is just being rebuilt. The test prepares twice and
    // presses Start in the middle of the second preparation.
    void start_waits_for_a_second_preparation()
    {
        test::ModalBoxDriver boxes;
        QTemporaryDir src;
        write_file(src.filePath(QStringLiteral("p.bin")), 25);
        velmoracore::FileTransferDef up;
        up.src_conn_conf = std::make_shared<velmoracore::LocalFileConnConf>();
        up.src_path_list = {src.filePath(QStringLiteral("p.bin"))};
        up.src_path_prefix_to_cut = src.path();
        up.target_conn_conf = std::make_shared<velmoracore::NodeFileConnConf>();
        up.target_node = worker->node();
        up.target_folder_path = QStringLiteral("again_ready");
        auto tab = open_tab(up);
        QTRY_VERIFY_WITH_TIMEOUT(start_enabled(*tab), velmora_test::wait_ms());

        // Get Ready again: Start, on the page and in the tool bar, waits for it to end, and
        // pressing it meanwhile starts nothing.
        tab->_get_redy();
        QVERIFY(!start_enabled(*tab));
        QVERIFY(!tab->_start_transfer_action->toolbar_action->isEnabled());
        // Called directly, past the disabled button, to show that the method itself refuses while
        // a preparation runs.
        tab->_on_start_transfer();
        // Get Ready comes back at the end of a preparation whatever its result, so Start can be
        // checked separately afterwards.
        QTRY_VERIFY_WITH_TIMEOUT(tab->_get_ready_action->toolbar_action->isEnabled(), velmora_test::wait_ms());
        QVERIFY(start_enabled(*tab));
        QVERIFY(tab->_start_transfer_action->toolbar_action->isEnabled());
        // READY and not COMPLETED: the press during the preparation was neither carried out nor
        // remembered for later.
        QCOMPARE(tab->file_transfer_mgr->status(), velmoracore::FileTransferStatus::READY);
        QCOMPARE(boxes.count(), 0);

        tab->_on_start_transfer();
        QTRY_VERIFY_WITH_TIMEOUT(start_enabled(*tab), velmora_test::wait_ms());
        // The same call that was ignored before now runs the transfer to its end.
        QCOMPARE(tab->file_transfer_mgr->status(), velmoracore::FileTransferStatus::COMPLETED);
        QCOMPARE(read_file(worker->home() + QStringLiteral("/again_ready/p.bin")), QByteArray(25, 'x'));
        QCOMPARE(boxes.count(), 0);
        tab->delete_();
    }

    // A source that cannot be moved counts as one failed file and must not stop the others. The
    // manager is used directly here, because the result and its details are what matters.
    void a_bad_source_fails_alone()
    {
        test::ModalBoxDriver boxes;
        QTemporaryDir src;
        write_file(src.filePath(QStringLiteral("good.bin")), 20);
        velmoracore::FileTransferDef up;
        up.src_conn_conf = std::make_shared<velmoracore::LocalFileConnConf>();
        // A missing file and a name that climbs out of the target folder.
        up.src_path_list = {src.filePath(QStringLiteral("good.bin")), src.filePath(QStringLiteral("missing.bin")),
                            src.path() + QStringLiteral("/x/../../escape.bin")};
        // Cutting this leaves "/x/../../escape.bin" for the third source. Below the folder "bad"
        // that would be bad/x/../../escape.bin, which resolves to escape.bin in the worker's home,
        // one level above the target.
        up.src_path_prefix_to_cut = src.path();
        up.target_conn_conf = std::make_shared<velmoracore::NodeFileConnConf>();
        up.target_node = worker->node();
        up.target_folder_path = QStringLiteral("bad");
        velmoracore::FileTransferManager mgr(up);
        // The preparation succeeds even with the file that does not exist; the failures are found
        // file by file in transfer().
        QVERIFY(mgr.get_ready().success);
        const velmoracore::OPResult r = mgr.transfer();
        QVERIFY(!r.success);
        // The missing file and the climbing name are the two. The good one still arrives, as
        // checked below.
        QCOMPARE(r.msg.value_or(QString()), QStringLiteral("Could not transfer 2 of 3 files"));
        QVERIFY(r.details->contains(QStringLiteral("would leave the target folder")));
        QCOMPARE(read_file(worker->home() + QStringLiteral("/bad/good.bin")), QByteArray(20, 'x'));
        // This is the place where the climbing name would have landed, so nothing may be found
        // there.
        QVERIFY(!QFileInfo::exists(worker->home() + QStringLiteral("/escape.bin")));
        // No empty file may be left at the target for a source that could not be read.
        QVERIFY(!QFileInfo::exists(worker->home() + QStringLiteral("/bad/missing.bin")));
        // Callable again without a new preparation.
        QCOMPARE(mgr.status(), velmoracore::FileTransferStatus::FAILED);
        // The two bad sources are still bad, so the second run fails as well, but it runs and
        // reports instead of insisting on get_ready().
        QVERIFY(!mgr.transfer().success);
    }

    // Transfers one file twice. The second run uses a new manager with the skip flag set, so it
    // can only learn from the target that the file is already there.
    void skip_unchanged_files_move_nothing()
    {
        QTemporaryDir src;
        write_file(src.filePath(QStringLiteral("s.bin")), 30);
        velmoracore::FileTransferDef up;
        // No source connection is set here: with neither a connection nor a worker, the source
        // counts as local.
        up.src_path_list = {src.filePath(QStringLiteral("s.bin"))};
        up.src_path_prefix_to_cut = src.path();
        up.target_conn_conf = std::make_shared<velmoracore::NodeFileConnConf>();
        up.target_node = worker->node();
        up.target_folder_path = QStringLiteral("skip");
        velmoracore::FileTransferManager first(up);
        QVERIFY(first.get_ready().success);
        QVERIFY(first.transfer().success);
        up.skip_if_not_changed = true;
        qint64 reported = 0;
        // Collects the bytes reported through the progress callback.
        velmoracore::FileTransferManager again(up, [&](const QString &, qint64 n) { reported += n; });
        QVERIFY(again.get_ready().success);
        QVERIFY(again.transfer().success);
        QCOMPARE(again.handler.target_file_status_list.first().message, QStringLiteral("Not changed"));
        // The 30 bytes are reported although none were moved, so a progress display that adds them
        // up still reaches the full size.
        QCOMPARE(reported, 30);
    }

    // Follows one set of files along a chain: local to S3, back through a tab, the worker's own
    // files to S3 and back, S3 to S3, and worker to worker. Later steps read what earlier ones
    // wrote, so their order cannot be changed freely. Before each S3 step the definition is asked
    // for its type, which it derives from the ends that are set.
    void local_files_go_to_s3_and_back_through_the_worker()
    {
        velmoratest::S3rverFixture s3;
        QVERIFY2(s3.start(), qPrintable(s3.error()));
        auto conf = std::make_shared<velmoracore::S3ConnConf>();
        conf->endpoint_url = s3.url();
        conf->aws_access_key_id = velmoratest::S3rverFixture::KEY_ID;
        conf->aws_secret_access_key = velmoratest::S3rverFixture::SECRET;
        conf->aws_region = velmoratest::S3rverFixture::REGION;
        QTemporaryDir src;
        write_file(src.filePath(QStringLiteral("up/a.bin")), 10);
        write_file(src.filePath(QStringLiteral("up/sub/c.bin")), 3000);
        velmoracore::FileTransferDef up;
        up.src_conn_conf = std::make_shared<velmoracore::LocalFileConnConf>();
        up.src_path_list = {src.filePath(QStringLiteral("up"))};
        up.src_path_prefix_to_cut = src.path();
        up.target_conn_conf = conf;
        // The end of this transfer is S3, yet a worker is named too: it takes the local bytes and
        // passes them on.
        up.target_node = worker->node();
        // The first part is the bucket and the rest is the start of the object key, so up/a.bin is
        // stored under the key "in/up/a.bin".
        up.target_folder_path = velmoratest::S3rverFixture::BUCKET + QStringLiteral("/in/");
        QCOMPARE(up.file_transfer_type(), velmoracore::FileTransferType::LOCAL_TO_CLOUD);
        qint64 sent = 0;
        velmoracore::FileTransferManager to_s3(up, [&](const QString &, qint64 n) { sent += n; });
        QVERIFY(to_s3.get_ready().success);
        const velmoracore::OPResult r = to_s3.transfer();
        QVERIFY2(r.success, qPrintable(r.details.value_or(r.msg.value_or(QString()))));
        // 10 + 3000. Each byte is counted once, although it travels to the worker first and from
        // there to S3.
        QCOMPARE(sent, 3010);
        QCOMPARE(s3.get_object(QStringLiteral("in/up/sub/c.bin")).value_or("<none>"), QByteArray(3000, 'x'));
        QCOMPARE(s3.get_object(QStringLiteral("in/up/a.bin")).value_or("<none>"), QByteArray(10, 'x'));
        // The worker's staging files are gone, and their folder with them.
        QVERIFY(!QFileInfo::exists(staging_folder()));

        QTemporaryDir back;
        velmoracore::FileTransferDef down;
        down.src_conn_conf = conf;
        down.src_node = worker->node();
        down.src_path_list = {velmoratest::S3rverFixture::BUCKET + QStringLiteral("/in/")};
        // With the bucket and "in/" cut, the object becomes "up/a.bin" again, the layout the local
        // folder had at the start.
        down.src_path_prefix_to_cut = velmoratest::S3rverFixture::BUCKET + QStringLiteral("/in/");
        down.target_conn_conf = std::make_shared<velmoracore::LocalFileConnConf>();
        down.target_folder_path = back.path();
        QCOMPARE(down.file_transfer_type(), velmoracore::FileTransferType::CLOUD_TO_LOCAL);
        // This direction goes through the tab, so that the labels and percentages are checked for
        // an S3 source as well.
        auto tab = open_tab(down);
        QTRY_VERIFY_WITH_TIMEOUT(start_enabled(*tab), velmora_test::wait_ms());
        QCOMPARE(tab->ui->total_files_label->text(), QStringLiteral("2"));
        QCOMPARE(tab->ui->total_size_label->text(), TextUtil::bytes_to_text(3010));
        tab->_on_start_transfer();
        QTRY_VERIFY_WITH_TIMEOUT(start_enabled(*tab), velmora_test::wait_ms());
        QCOMPARE(read_file(back.filePath(QStringLiteral("up/sub/c.bin"))), QByteArray(3000, 'x'));
        QCOMPARE(read_file(back.filePath(QStringLiteral("up/a.bin"))), QByteArray(10, 'x'));
        QCOMPARE(percentages(*tab), (QStringList{"100", "100"}));
        tab->delete_();

        // The worker's own files to S3 and back into its home, each object moved by the worker.
        write_file(worker->home() + QStringLiteral("/out/n.bin"), 2500);
        velmoracore::FileTransferDef node_up;
        // A worker without a connection means the worker's own files; together with an S3 target
        // that gives NODE_TO_CLOUD.
        node_up.src_node = worker->node();
        node_up.src_path_list = {worker->home() + QStringLiteral("/out")};
        node_up.src_path_prefix_to_cut = worker->home();
        node_up.target_conn_conf = conf;
        node_up.target_folder_path = velmoratest::S3rverFixture::BUCKET + QStringLiteral("/from-node/");
        QCOMPARE(node_up.file_transfer_type(), velmoracore::FileTransferType::NODE_TO_CLOUD);
        qint64 node_sent = 0;
        velmoracore::FileTransferManager node_to_s3(node_up, [&](const QString &, qint64 n) { node_sent += n; });
        QVERIFY(node_to_s3.get_ready().success);
        // The folder named as the source is expanded by the preparation into the one file it
        // holds.
        QCOMPARE(node_to_s3.handler.source_file_status_list.size(), 1);
        const velmoracore::OPResult up_r = node_to_s3.transfer();
        QVERIFY2(up_r.success, qPrintable(up_r.details.value_or(up_r.msg.value_or(QString()))));
        // The 2500 bytes take three parts of 1024, 1024 and 452, and the callback still adds up to
        // the file's size.
        QCOMPARE(node_sent, 2500);
        QCOMPARE(s3.get_object(QStringLiteral("from-node/out/n.bin")).value_or("<none>"), QByteArray(2500, 'x'));

        velmoracore::FileTransferDef node_down;
        node_down.src_conn_conf = conf;
        node_down.src_path_list = {velmoratest::S3rverFixture::BUCKET + QStringLiteral("/from-node/")};
        node_down.src_path_prefix_to_cut = velmoratest::S3rverFixture::BUCKET + QStringLiteral("/from-node/");
        node_down.target_node = worker->node();
        node_down.target_folder_path = worker->home() + QStringLiteral("/back");
        QCOMPARE(node_down.file_transfer_type(), velmoracore::FileTransferType::CLOUD_TO_NODE);
        // An empty callback is allowed: the transfer then runs without reporting progress.
        velmoracore::FileTransferManager s3_to_node(node_down, {});
        QVERIFY(s3_to_node.get_ready().success);
        const velmoracore::OPResult down_r = s3_to_node.transfer();
        QVERIFY2(down_r.success, qPrintable(down_r.details.value_or(down_r.msg.value_or(QString()))));
        QCOMPARE(read_file(worker->home() + QStringLiteral("/back/out/n.bin")), QByteArray(2500, 'x'));

        // S3 to S3 through a file of the worker's, and worker to worker (two processes of one
        // worker here) through a private local file.
        velmoracore::FileTransferDef copy;
        copy.src_conn_conf = conf;
        // Both ends are S3, so this worker is the one that does the copying.
        copy.src_node = worker->node();
        copy.src_path_list = {velmoratest::S3rverFixture::BUCKET + QStringLiteral("/from-node/")};
        copy.src_path_prefix_to_cut = velmoratest::S3rverFixture::BUCKET + QStringLiteral("/from-node/");
        copy.target_conn_conf = conf;
        copy.target_folder_path = velmoratest::S3rverFixture::BUCKET + QStringLiteral("/copied/");
        QCOMPARE(copy.file_transfer_type(), velmoracore::FileTransferType::CLOUD_TO_CLOUD);
        velmoracore::FileTransferManager s3_to_s3(copy, {});
        QVERIFY(s3_to_s3.get_ready().success);
        const velmoracore::OPResult copy_r = s3_to_s3.transfer();
        QVERIFY2(copy_r.success, qPrintable(copy_r.details.value_or(copy_r.msg.value_or(QString()))));
        QCOMPARE(s3.get_object(QStringLiteral("copied/out/n.bin")).value_or("<none>"), QByteArray(2500, 'x'));

        velmoracore::FileTransferDef between;
        between.src_node = worker->node();
        between.src_path_list = {worker->home() + QStringLiteral("/back")};
        // The source folder itself is cut, so only what lies below it, out/n.bin, is repeated
        // under "again".
        between.src_path_prefix_to_cut = worker->home() + QStringLiteral("/back");
        between.target_node = worker->node();
        between.target_folder_path = worker->home() + QStringLiteral("/again");
        QCOMPARE(between.file_transfer_type(), velmoracore::FileTransferType::NODE_TO_NODE);
        qint64 moved = 0;
        velmoracore::FileTransferManager node_to_node(between, [&](const QString &, qint64 n) { moved += n; });
        QVERIFY(node_to_node.get_ready().success);
        const velmoracore::OPResult between_r = node_to_node.transfer();
        QVERIFY2(between_r.success, qPrintable(between_r.details.value_or(between_r.msg.value_or(QString()))));
        // The bytes are read from one end and written to the other, but each is reported once:
        // 2500 and not 5000.
        QCOMPARE(moved, 2500);
        QCOMPARE(read_file(worker->home() + QStringLiteral("/again/out/n.bin")), QByteArray(2500, 'x'));
        // Asked again at the end, since the S3 copy above also went through a file of the
        // worker's.
        QVERIFY(!QFileInfo::exists(staging_folder()));
    }

    // The staging folder goes with the last transfer's own folder in it, never with one that
    // another transfer still uses; transfers that start and end at once all arrive.
    void staging_folder_goes_with_the_last_transfer()
    {
        // The client made here serves the direct calls below, so `made` has to be checked before
        // it is used.
        auto [client, id, made] = velmoracore::api_manager_glbl().create_worker(worker->node());
        QVERIFY(made.success);
        QTemporaryDir src;
        write_file(src.filePath(QStringLiteral("f.bin")), 100);
        // Two subfolders stand for two transfers that are under way at the same time.
        for (const QString &t : {QStringLiteral("A"), QStringLiteral("B")})
            QVERIFY(velmoracore::api_manager_glbl()
                        .upload_file(src.filePath(QStringLiteral("f.bin")), staging_folder() + "/" + t + "/f.bin", client)
                        .success);
        velmoracore::DeleteKeysRequest clean;
        // Needed because the keys named below are folders with a file in them.
        clean.delete_sub_keys = true;
        clean.keys = {staging_folder() + QStringLiteral("/A")};
        QVERIFY(velmoracore::api_manager_glbl().get_op_result(client, clean).success);
        // "B" still has its file, so removing "A" must leave the parent folder alone.
        QVERIFY(QFileInfo::exists(staging_folder() + QStringLiteral("/B/f.bin")));
        clean.keys = {staging_folder() + QStringLiteral("/B")};
        QVERIFY(velmoracore::api_manager_glbl().get_op_result(client, clean).success);
        // The request named only "B". The parent goes as well, because nothing is left in it.
        QVERIFY(!QFileInfo::exists(staging_folder()));

        velmoratest::S3rverFixture s3;
        QVERIFY2(s3.start(), qPrintable(s3.error()));
        auto conf = std::make_shared<velmoracore::S3ConnConf>();
        conf->endpoint_url = s3.url();
        conf->aws_access_key_id = velmoratest::S3rverFixture::KEY_ID;
        conf->aws_secret_access_key = velmoratest::S3rverFixture::SECRET;
        conf->aws_region = velmoratest::S3rverFixture::REGION;
        // Few and small files, so the transfers start and end close together and the making and
        // removing of the shared folder overlap.
        constexpr int TRANSFERS = 4, FILES = 6;
        for (int f = 0; f < FILES; ++f)
            write_file(src.filePath(QStringLiteral("many/%1.bin").arg(f)), 50 + f);
        // Held by pointer, so each manager keeps its address while the vector grows.
        std::vector<std::unique_ptr<velmoracore::FileTransferManager>> managers;
        for (int t = 0; t < TRANSFERS; ++t) {
            velmoracore::FileTransferDef up;
            up.src_conn_conf = std::make_shared<velmoracore::LocalFileConnConf>();
            up.src_path_list = {src.filePath(QStringLiteral("many"))};
            up.src_path_prefix_to_cut = src.path();
            up.target_conn_conf = conf;
            up.target_node = worker->node();
            // Each transfer writes under a prefix of its own, so four copies of the same files do
            // not overwrite each other and can be counted separately.
            up.target_folder_path = velmoratest::S3rverFixture::BUCKET + QStringLiteral("/at-once-%1/").arg(t);
            managers.push_back(std::make_unique<velmoracore::FileTransferManager>(up));
            // Prepared one after the other on this thread, so that only the transfers themselves
            // run side by side.
            QVERIFY(managers.back()->get_ready().success);
        }
        // Sized before the threads start. Each thread writes its own element and the vector does
        // not grow, so no lock is needed.
        std::vector<velmoracore::OPResult> results(TRANSFERS);
        std::vector<std::thread> runs;
        // `t` is captured by value, because the loop goes on changing it while the threads run.
        for (int t = 0; t < TRANSFERS; ++t)
            runs.emplace_back([&, t] { results[std::size_t(t)] = managers[std::size_t(t)]->transfer(); });
        // The results may be read only after this. No checking macro stands between starting and
        // joining either: its early return would destroy threads that can still be joined, which
        // ends the program.
        for (auto &r : runs)
            r.join();
        for (const auto &r : results)
            QVERIFY2(r.success, qPrintable(r.details.value_or(r.msg.value_or(QString()))));
        // 6 objects under each of the 4 prefixes: no file was lost when another transfer cleared
        // its staging files.
        for (int t = 0; t < TRANSFERS; ++t)
            QCOMPARE(s3.list_keys(QStringLiteral("at-once-%1/").arg(t)).size(), FILES);
        QVERIFY(!QFileInfo::exists(staging_folder()));
    }

    // Runs each kind of transfer with S3 at one end or both, first plainly and then with the skip
    // flag. Afterwards it changes the source to show that the flag does not hold back a file that
    // has changed.
    void skip_unchanged_applies_to_s3()
    {
        velmoratest::S3rverFixture s3;
        QVERIFY2(s3.start(), qPrintable(s3.error()));
        auto conf = std::make_shared<velmoracore::S3ConnConf>();
        conf->endpoint_url = s3.url();
        conf->aws_access_key_id = velmoratest::S3rverFixture::KEY_ID;
        conf->aws_secret_access_key = velmoratest::S3rverFixture::SECRET;
        conf->aws_region = velmoratest::S3rverFixture::REGION;
        const QString bucket = velmoratest::S3rverFixture::BUCKET;
        QTemporaryDir src, back;
        write_file(src.filePath(QStringLiteral("k/a.bin")), 40);
        write_file(worker->home() + QStringLiteral("/skip-out/n.bin"), 50);

        velmoracore::FileTransferDef local_up;
        local_up.src_conn_conf = std::make_shared<velmoracore::LocalFileConnConf>();
        local_up.src_path_list = {src.filePath(QStringLiteral("k"))};
        local_up.src_path_prefix_to_cut = src.path();
        local_up.target_conn_conf = conf;
        local_up.target_node = worker->node();
        local_up.target_folder_path = bucket + QStringLiteral("/skip/");
        velmoracore::FileTransferDef node_up;
        node_up.src_node = worker->node();
        node_up.src_path_list = {worker->home() + QStringLiteral("/skip-out")};
        node_up.src_path_prefix_to_cut = worker->home();
        node_up.target_conn_conf = conf;
        node_up.target_folder_path = bucket + QStringLiteral("/skip-node/");
        velmoracore::FileTransferDef down;
        down.src_conn_conf = conf;
        down.src_node = worker->node();
        down.src_path_list = {bucket + QStringLiteral("/skip/")};
        down.src_path_prefix_to_cut = bucket + QStringLiteral("/skip/");
        down.target_conn_conf = std::make_shared<velmoracore::LocalFileConnConf>();
        down.target_folder_path = back.path();
        // Starts as a copy of the download and then swaps its target. The local connection has to
        // go along with the source worker; what remains is S3 on one side and a worker on the
        // other, which makes it CLOUD_TO_NODE.
        velmoracore::FileTransferDef node_down = down;
        node_down.src_node.reset();
        node_down.target_conn_conf.reset();
        node_down.target_node = worker->node();
        node_down.target_folder_path = worker->home() + QStringLiteral("/skip-back");
        // Keeps the source worker of `down`, which does the copying, and replaces only the target.
        velmoracore::FileTransferDef copy = down;
        copy.target_conn_conf = conf;
        copy.target_folder_path = bucket + QStringLiteral("/skip-copy/");

        // The order counts: the first entry puts the object under "skip/" that the last three
        // read. `node_up` has a source and a prefix of its own.
        const QList<std::pair<velmoracore::FileTransferType, velmoracore::FileTransferDef>> kinds{
            {velmoracore::FileTransferType::LOCAL_TO_CLOUD, local_up}, {velmoracore::FileTransferType::NODE_TO_CLOUD, node_up},
            {velmoracore::FileTransferType::CLOUD_TO_LOCAL, down},     {velmoracore::FileTransferType::CLOUD_TO_NODE, node_down},
            {velmoracore::FileTransferType::CLOUD_TO_CLOUD, copy}};
        // Moved once; with skip-unchanged, the same transfer again moves nothing.
        const auto run = [](velmoracore::FileTransferDef def, bool skip) {
            def.skip_if_not_changed = skip;
            velmoracore::FileTransferManager mgr(def);
            const velmoracore::OPResult ready = mgr.get_ready();
            // If the preparation fails, its result takes the place of the transfer's, so one check
            // covers both.
            const velmoracore::OPResult r = ready.success ? mgr.transfer() : ready;
            QList<velmoracore::TargetFileStatus> out = mgr.handler.target_file_status_list;
            // A failure adds a row of its own. The callers expect exactly one row or read its
            // text, so the reason shows up in the test's message.
            if (!r.success)
                out.append({QStringLiteral("(failed)"), false, r.details.value_or(r.msg.value_or(QString()))});
            return out;
        };
        for (const auto &[type, def] : kinds) {
            QCOMPARE(def.file_transfer_type(), type);
            const auto first = run(def, false);
            // Each source holds a single file, so one row is expected; a second one would be the
            // added "(failed)" entry.
            QCOMPARE(first.size(), 1);
            QVERIFY2(first[0].transferred, qPrintable(first[0].file_path + QStringLiteral(": ") + first[0].message));
            const auto again = run(def, true);
            QCOMPARE(again.size(), 1);
            QVERIFY2(!again[0].transferred && again[0].message == QStringLiteral("Not changed"),
                     qPrintable(QStringLiteral("%1 of type %2: %3").arg(again[0].file_path).arg(int(type)).arg(again[0].message)));
        }

        // An object of the same size but older than its source, or of another size, moves again.
        QFile touched(src.filePath(QStringLiteral("k/a.bin")));
        // Opened for reading and writing so that the content is kept: the size must stay at 40
        // bytes for the time alone to differ. Changing the file time needs an open file.
        QVERIFY(touched.open(QIODevice::ReadWrite));
        // An hour ahead makes the source newer than the object beyond doubt, whatever the few
        // moments since its upload.
        QVERIFY(touched.setFileTime(QDateTime::currentDateTimeUtc().addSecs(3600), QFileDevice::FileModificationTime));
        touched.close();
        QVERIFY(run(local_up, true).value(0).transferred);
        // One byte more than the stored object: 41 against 40.
        write_file(src.filePath(QStringLiteral("k/a.bin")), 41);
        QVERIFY(run(local_up, true).value(0).transferred);
        // The stored object has the new length, so the last run really replaced it and did not
        // only report so.
        QCOMPARE(s3.get_object(QStringLiteral("skip/k/a.bin")).value_or("<none>"), QByteArray(41, 'x'));
    }

    void a_refused_multipart_upload_fails_the_file()
    {
        // S3 refusing the upload (here: no such bucket) fails that file, reported as S3 gave it.
        velmoratest::S3rverFixture s3;
        QVERIFY2(s3.start(), qPrintable(s3.error()));
        auto conf = std::make_shared<velmoracore::S3ConnConf>();
        conf->endpoint_url = s3.url();
        conf->aws_access_key_id = velmoratest::S3rverFixture::KEY_ID;
        conf->aws_secret_access_key = velmoratest::S3rverFixture::SECRET;
        conf->aws_region = velmoratest::S3rverFixture::REGION;
        QTemporaryDir src;
        // 5000 bytes at 1024 to a part make five parts, so this goes the multipart way.
        write_file(src.filePath(QStringLiteral("big.bin")), 5000);
        velmoracore::FileTransferDef up;
        up.src_conn_conf = std::make_shared<velmoracore::LocalFileConnConf>();
        up.src_path_list = {src.filePath(QStringLiteral("big.bin"))};
        up.target_conn_conf = conf;
        up.target_node = worker->node();
        up.target_folder_path = QStringLiteral("no-such-bucket/in/");
        velmoracore::FileTransferManager to_s3(up, {});
        // The bucket is not looked at during the preparation, so the refusal appears only in
        // transfer().
        QVERIFY(to_s3.get_ready().success);
        const velmoracore::OPResult r = to_s3.transfer();
        QVERIFY(!r.success);
        QVERIFY2(r.details.value_or(QString()).contains(QStringLiteral("S3 refused")), qPrintable(r.details.value_or(QString())));
        // The failed file keeps its row, marked as not transferred, so a reader of the list sees
        // which one it was.
        QCOMPARE(to_s3.handler.target_file_status_list.size(), 1);
        QVERIFY(!to_s3.handler.target_file_status_list[0].transferred);
    }

    void cleanupTestCase()
    {
        // Taken down in the reverse order of initTestCase(): the worker first and the window after
        // it.
        worker.reset();
        win.reset();
    }
};

// The moc include below is needed because the Q_OBJECT class is defined in this source file and
// not in a header.
QTEST_MAIN(TstFileTransferTab)
#include "tst_file_transfer_tab.moc"
