/*
 * Drives a worksheet tab through its unsaved mark, its activity pane, the export of its activity
 * log, its closing and the opening of saved worksheet files. The slots act on a tab opened through
 * the shared SheetFixture and then compare the tab's state, the text on the tab strip and the
 * files on disk. Dialogs block the call that opens them, so each answer has to be arranged first:
 * answer_log_dialog for the activity log dialog, a replaced file chooser for the file dialog, and
 * a ModalBoxDriver for message boxes.
 */
#include "sheet_pane_fixture.h"

#include "app/common_visuals/vmr_status_bar.h"
#include "core/base/core_def.h"
#include "core/conn/vmr_conn.h"
#include "core/data/conn_conf.h"
#include "core/data/step.h"
#include "worksheet/prep_prompts/activity_log_dialog.h"
#include "support/test_waits.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>

using namespace velmora;
using namespace velmora::test;

namespace {

// Answers the next activity log dialog: "save", "ok" or "escape".
void answer_log_dialog(const QString &how)
{
    // The timer has to outlive this function, as the dialog opens later, inside on_activity_log,
    // and it fires from that dialog's own event loop. It looks again every 20 ms until an
    // ActivityLogDialog is the active modal window. Arm it once per expected dialog: one left
    // waiting would answer the next log dialog to appear.
    auto *timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, how]() {
        auto *d = qobject_cast<ActivityLogDialog *>(QApplication::activeModalWidget());
        if (!d)
            return;
        // Stopped before the click, since a click can run a further event loop in which the timer
        // would fire again. deleteLater is used because this code runs inside the timer's own
        // signal.
        timer->stop();
        timer->deleteLater();
        if (how == QLatin1String("save"))
            d->ui.buttonBox->button(QDialogButtonBox::Save)->click();
        else if (how == QLatin1String("ok"))
            d->ui.buttonBox->button(QDialogButtonBox::Ok)->click();
        else
            QTest::keyClick(d, Qt::Key_Escape);
    });
    timer->start();
}

// Reads the text the user sees on the strip, which carries the " *" mark; tab_name() is compared
// separately because it has to stay without it.
QString strip_text(const SheetFixture &fx, const WSTab &tab)
{
    return fx.win->tab_holder->tabText(fx.win->tab_holder->indexOf(tab.tab_widget));
}

// Gives an empty array for a file that cannot be opened, so a missing file shows up as a failed
// comparison with the expected bytes.
QByteArray read_all(const QString &path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

} // namespace

class TstSheetPaneActivity : public QObject {
    Q_OBJECT
    SheetFixture fx;

private Q_SLOTS:
    void initTestCase() { fx.start(); }
    void init() { fx.fresh(); }
    void cleanup() { fx.finish(); }

    void change_tracking();
    void activity_pane_rules_data();
    void activity_pane_rules();
    void comment_with_ctrl_return();
    void activity_log_suffixes_data();
    void activity_log_suffixes();
    void activity_log_dismissed_and_failing();
    void closing_releases_at_once();
    void cached_data_from_another_source();
    void untrusted_code_data();
    void untrusted_code();
};

void TstSheetPaneActivity::change_tracking()
{
    // Starting without the folder lets the later check show that neither opening a tab nor calling
    // has_changes() creates it.
    QDir(velmoracore::CoreDef::AUTOSAVE_PATH()).removeRecursively();
    QVERIFY(!QDir(velmoracore::CoreDef::AUTOSAVE_PATH()).exists());
    auto tab = fx.open_ready(fx.csv());
    QVERIFY(tab && tab->ready());
    QVERIFY(!tab->has_changes());
    QVERIFY(!QDir(velmoracore::CoreDef::AUTOSAVE_PATH()).exists()); // asking creates nothing
    QCOMPARE(strip_text(fx, *tab), QStringLiteral("sales"));

    // The call without an argument is the one checked for leaving an autosave file; the later
    // calls with false are followed only by checks of the strip text.
    tab->ws_changed();
    QVERIFY(QFile::exists(tab->_get_autosave_path()));
    QVERIFY(tab->has_changes());
    QCOMPARE(strip_text(fx, *tab), QStringLiteral("sales *"));
    QCOMPARE(tab->tab_name(), QStringLiteral("sales"));

    // A rename keeps the unsaved work in view; the name never carries the mark.
    tab->update_tab_name(QStringLiteral("renamed"));
    QVERIFY(tab->has_changes());
    QCOMPARE(tab->tab_name(), QStringLiteral("renamed"));
    QCOMPARE(tab->wsm()->tab_name(), QStringLiteral("renamed"));
    tab->ws_changed(false);
    QCOMPARE(strip_text(fx, *tab), QStringLiteral("renamed *"));

    // Without data there are no changes, file or not.
    const velmoracore::DataFrame kept = tab->wsm()->ws.df;
    tab->wsm()->ws.df = velmoracore::DataFrame();
    QVERIFY(!tab->has_changes());
    tab->ws_changed(false);
    QCOMPARE(strip_text(fx, *tab), QStringLiteral("renamed"));
    // The rows go back before cleanup() so that the fixture finishes with the tab as it was
    // loaded.
    tab->wsm()->ws.df = kept;
}

// Steps are action names, except "change", which stands for an edit of the worksheet. With three
// log entries the full view gives 3 bubbles, system activities 2, errors 1 and comments 1. The
// count is of the bubbles the pane holds, shown or not: "activity" twice hides the pane and still
// leaves 3, and an edit while it is hidden leaves the single comment of the last filter.
void TstSheetPaneActivity::activity_pane_rules_data()
{
    QTest::addColumn<QStringList>("steps");   // what the user does, in order
    QTest::addColumn<bool>("visible");
    QTest::addColumn<int>("bubbles");
    // The log holds: a system entry, a failed one, the user's comment.
    QTest::newRow("activity shows all") << QStringList{"activity"} << true << 3;
    QTest::newRow("activity twice hides") << QStringList{"activity", "activity"} << false << 3;
    QTest::newRow("comments filter while hidden shows")
        << QStringList{"view_user_comments_only"} << true << 1;
    QTest::newRow("filter while shown refills")
        << QStringList{"activity", "view_system_activities_only"} << true << 2;
    QTest::newRow("same filter twice stays shown")
        << QStringList{"view_system_activity_errors_only", "view_system_activity_errors_only"} << true << 1;
    QTest::newRow("activity after a filter hides, again shows all")
        << QStringList{"view_user_comments_only", "activity", "activity"} << true << 3;
    QTest::newRow("a change refills with all")
        << QStringList{"view_user_comments_only", "change"} << true << 3;
    QTest::newRow("a change while hidden does not refill")
        << QStringList{"view_user_comments_only", "activity", "change"} << false << 1;
    QTest::newRow("view all") << QStringList{"view_all_activity_popup"} << true << 3;
}

void TstSheetPaneActivity::activity_pane_rules()
{
    QFETCH(QStringList, steps);
    QFETCH(bool, visible);
    QFETCH(int, bubbles);
    auto tab = fx.open_ready(fx.csv());
    QVERIFY(tab);
    // The tab must be the displayed one, as isVisible() is false for a widget whose parent is
    // hidden and the visibility check would then say nothing about the pane.
    fx.tm->_display_tab(tab.get());
    auto *wsm = tab->wsm();
    wsm->add_sys_log_success(QStringLiteral("Loaded"));
    wsm->add_sys_log_err(QStringLiteral("Step failed"));
    wsm->add_comment(QStringLiteral("<b>looks</b> fine"));
    for (const QString &s : steps) {
        if (s == QLatin1String("change"))
            tab->ws_changed(false);
        else
            tab->_find_action(s)->on_action();
    }
    QCOMPARE(tab->ui->right_section_widget->isVisible(), visible);
    QCOMPARE(int(tab->ui->colab_widget->bubbles().size()), bubbles);
}

void TstSheetPaneActivity::comment_with_ctrl_return()
{
    auto tab = fx.open_ready(fx.csv());
    QVERIFY(tab);
    fx.tm->_display_tab(tab.get());
    // The window is made active first because the text box can take the keyboard focus only in an
    // active window.
    fx.win->activateWindow();
    tab->_start_activity_task(ColabTask::VIEW_COMMENTS);
    WSColabWidget *pane = tab->ui->colab_widget;
    // An empty box adds nothing.
    pane->ui.add_msg_tool_button->click();
    QCOMPARE(tab->wsm()->ws.activity_log.entries().size(), 0);
    pane->ui.msg_text_edit->setFocus();
    QTest::keyClicks(pane->ui.msg_text_edit, QStringLiteral("<i>typed</i>"));
    QTest::keyClick(pane->ui.msg_text_edit, Qt::Key_Return, Qt::ControlModifier);
    QTRY_COMPARE(tab->wsm()->ws.activity_log.entries().size(), 1);
    QCOMPARE(tab->wsm()->ws.activity_log.entries().first().text, QStringLiteral("<i>typed</i>"));
    QVERIFY(pane->ui.msg_text_edit->value().isEmpty());
    QVERIFY(QFile::exists(tab->_get_autosave_path()));
    QCOMPARE(strip_text(fx, *tab), QStringLiteral("sales *"));
    // The pane was opened on comments alone; adding one moves it to the view of all entries.
    QCOMPARE(pane->task, ColabTask::VIEW_ALL);
    const auto shown = pane->bubbles();
    QCOMPARE(shown.size(), 1);
    auto *bubble = dynamic_cast<WSColabOutboundMsgWidget *>(shown.first());
    QVERIFY(bubble);
    // Plain text format is what keeps the typed tags visible as characters; as rich text the label
    // would show "typed" in italics.
    QCOMPARE(bubble->ui.content_label->textFormat(), Qt::PlainText);
    QCOMPARE(bubble->ui.content_label->text(), QStringLiteral("<i>typed</i>"));
}

// Markdown needs exactly ".md" in lower case with a name before the dot. "log.md" gets it, while
// "log.MD", "log.markdown" and a file called just ".md" get plain text.
void TstSheetPaneActivity::activity_log_suffixes_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("markdown");
    QTest::newRow(".md") << "log.md" << true;
    QTest::newRow(".txt") << "log.txt" << false;
    QTest::newRow(".MD") << "log.MD" << false;
    QTest::newRow(".markdown") << "log.markdown" << false;
    QTest::newRow("no dot") << "logmd" << false;
    QTest::newRow("trailing dot") << "log." << false;
    QTest::newRow(".md alone") << ".md" << false;
}

void TstSheetPaneActivity::activity_log_suffixes()
{
    QFETCH(QString, name);
    QFETCH(bool, markdown);
    auto tab = fx.open_ready(fx.csv());
    QVERIFY(tab);
    tab->wsm()->add_comment(QStringLiteral("first line"));
    const QString path = fx.dir.filePath(name);
    QFile::remove(path);
    // Stands in for the file dialog: a list with one path means a file was chosen, an empty
    // optional means Cancel.
    tab->activity_log_file_chooser = [path]() { return std::optional<QStringList>(QStringList{path}); };
    answer_log_dialog(QStringLiteral("save"));
    tab->on_activity_log();
    const QByteArray want = tab->wsm()->ws.get_activity_text(markdown).toUtf8();
    QCOMPARE(read_all(path), want);
    QVERIFY(!read_all(path).startsWith("\xEF\xBB\xBF"));
    // If both formats gave the same text, the comparison above would pass whichever one was
    // written, so they are required to differ.
    QVERIFY(tab->wsm()->ws.get_activity_text(true) != tab->wsm()->ws.get_activity_text(false));
    QCOMPARE(fx.win->statusbar->currentMessage(), QStringLiteral("Saved activity log to ") + path);
}

void TstSheetPaneActivity::activity_log_dismissed_and_failing()
{
    auto tab = fx.open_ready(fx.csv());
    QVERIFY(tab);
    const QString path = fx.write(QStringLiteral("kept.txt"), "old content");
    int asked = 0;
    tab->activity_log_file_chooser = [&]() {
        ++asked;
        return std::optional<QStringList>(QStringList{path});
    };
    // OK and Escape both close the log dialog without saving, so the chooser must not be called
    // and the count stays at 0.
    for (const QString &how : {QStringLiteral("ok"), QStringLiteral("escape")}) {
        answer_log_dialog(how);
        tab->on_activity_log();
    }
    QCOMPARE(asked, 0);
    // Save, then Cancel in the file dialog.
    tab->activity_log_file_chooser = [&]() {
        ++asked;
        return std::optional<QStringList>();
    };
    answer_log_dialog(QStringLiteral("save"));
    tab->on_activity_log();
    QCOMPARE(asked, 1);
    QCOMPARE(read_all(path), QByteArray("old content"));

    // A write that cannot happen leaves the existing file whole and reaches the caller.
    const QString locked_dir = fx.dir.filePath(QStringLiteral("locked"));
    QDir().mkpath(locked_dir);
    const QString locked = fx.write(QStringLiteral("locked/log.txt"), "keep me");
    // Without write permission on the folder no file can be created, renamed or removed in it; the
    // permissions of the file itself are left alone.
    QFile::setPermissions(locked_dir, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    // Permissions do not stop root: the immutable flag does, where the file system has it.
    const bool immutable = QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), locked_dir}) == 0;
    tab->activity_log_file_chooser = [&]() { return std::optional<QStringList>(QStringList{locked}); };
    answer_log_dialog(QStringLiteral("save"));
    bool failed = false;
    try {
        tab->on_activity_log();
    } catch (const velmoracore::IOError &) {
        failed = true;
    }
    // The flag goes first, because an immutable folder refuses a change of permissions. Both are
    // undone before the checks below, as a failing QVERIFY returns at once and would leave a
    // folder that cannot be cleared away.
    if (immutable)
        QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), locked_dir});
    QFile::setPermissions(locked_dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // Only a folder that stays writable lets the write through; the file is then replaced whole.
    if (immutable)
        QVERIFY(failed);
    if (failed)
        QCOMPARE(read_all(locked), QByteArray("keep me"));
    else
        QVERIFY(read_all(locked) != QByteArray("keep me"));
}

void TstSheetPaneActivity::closing_releases_at_once()
{
    auto tab = fx.open_ready(fx.csv());
    QVERIFY(tab);
    tab->ws_changed();
    const QString autosave = tab->_get_autosave_path();
    QVERIFY(QFile::exists(autosave));
    tab->col_stats_cache_list << velmoracore::ColStats();
    QPointer<QTableView> old_view = tab->ui->table_view.data();
    // Watches the tab's lifetime without prolonging it, so the end of the test can tell when the
    // last owner let go.
    std::weak_ptr<WSTab> weak = tab;
    ModalBoxDriver boxes;
    fx.tm->on_close_tab(tab.get(), -1, -1, true); // unsaved: asked first
    QCOMPARE(boxes.count(), 1);
    QCOMPARE(boxes.last().title, QStringLiteral("Not Saved"));
    QCOMPARE(tab->state(), TabState::READY); // Escape: kept open
    // Queued only now: the first close had to meet a driver without an answer, which dismisses the
    // box with Escape.
    boxes.push(ModalAction::press(QMessageBox::Yes));
    fx.tm->on_close_tab(tab.get(), -1, -1, true);
    // Released at once, before the clean-up task has ended.
    QCOMPARE(tab->state(), TabState::DELETED);
    QVERIFY(!tab->grid_feed);
    QVERIFY(tab->wsm()->ws.df.empty());
    QVERIFY(!QFile::exists(autosave));
    QVERIFY(tab->col_stats_cache_list.isEmpty());
    QVERIFY(tab->ui->table_view != old_view);
    QVERIFY(tab->ui->table_view->model() == nullptr);
    QVERIFY(tab->_find_action(QStringLiteral("graph"))->popup_action->isVisible());
    tab.reset();
    // Delivers only the pending deferred deletions. Other queued events stay queued, so the
    // completion of the clean-up has not run and the weak pointer must still be alive on the next
    // check.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The clean-up completion holds the tab; it goes once that has run.
    QVERIFY(!weak.expired());
    QTRY_VERIFY_WITH_TIMEOUT(weak.expired(), velmora_test::wait_ms());
}

void TstSheetPaneActivity::cached_data_from_another_source()
{
    // A worksheet file holding data first read from an S3 object.
    velmoracore::WorksheetManager maker;
    maker.load(std::make_shared<velmoracore::LocalFileConnConf>(fx.csv()));
    const auto s3 = std::make_shared<velmoracore::ConnConf>(velmoracore::VMRConn::S3);
    // Only the load step is swapped for one that names S3; the frame keeps the three rows read
    // from the CSV, which the file then carries as its cached data.
    maker.ws.step_list[0] =
        velmoracore::Step(velmoracore::StepType::LOAD, {{velmoracore::StepParam::CONN_CONF, s3->to_dict()}});
    const QString path = fx.dir.filePath(QStringLiteral("cached") + velmoracore::CoreDef::APP_FILE_TYPE);
    maker.save_ws_to_local_path(path, true);

    ModalBoxDriver boxes({ModalAction::press(QMessageBox::No)});
    auto tab = fx.open_ready(path);
    QVERIFY(tab);
    QTRY_VERIFY_WITH_TIMEOUT(tab->ready(), velmora_test::wait_ms());
    QCOMPARE(boxes.count(), 1);
    QCOMPARE(boxes.last().title, QStringLiteral("Load data from its original source?"));
    QVERIFY(boxes.last().text.startsWith(QStringLiteral("Displaying cached data inside the saved worksheet file.")));
    QCOMPARE(boxes.last().default_button, QMessageBox::Yes);
    // No keeps the cached rows; the tab saves back to its file.
    QCOMPARE(tab->grid_feed->rowCount(), 3);
    QCOMPARE(tab->save_conn_conf, tab->conn_conf);
    QVERIFY(tab->_find_action(QStringLiteral("load_from_original"))->popup_action->isVisible());

    // A plain CSV asks nothing.
    ModalBoxDriver quiet;
    QVERIFY(fx.open_ready(fx.csv(QStringLiteral("plain.csv"))));
    QCOMPARE(quiet.count(), 0);
}

void TstSheetPaneActivity::untrusted_code_data()
{
    QTest::addColumn<bool>("run");
    QTest::newRow("No closes the tab") << false;
    QTest::newRow("Yes replays") << true;
}

void TstSheetPaneActivity::untrusted_code()
{
    QFETCH(bool, run);
    // A worksheet file with a code step.
    velmoracore::WorksheetManager maker;
    maker.load(std::make_shared<velmoracore::LocalFileConnConf>(fx.csv()));
    // The step is appended without being run, so the saved rows do not yet show its effect and the
    // file merely carries the code.
    maker.ws.step_list << velmoracore::Step(
        velmoracore::StepType::RUN_CODE,
        {{velmoracore::StepParam::CODE_BLOCK, velmoracore::encode_code_block(QStringLiteral("df['units'] = 0"))},
         {velmoracore::StepParam::CODE_BLOCK_IS_ENCODED, true}});
    const QString path = fx.dir.filePath(QStringLiteral("coded") + velmoracore::CoreDef::APP_FILE_TYPE);
    maker.save_ws_to_local_path(path, true);
    const QByteArray file_before = read_all(path);

    ModalBoxDriver boxes({ModalAction::press(run ? QMessageBox::Yes : QMessageBox::No)});
    // Opened through the signal and then waited on by _loading, since after No the tab ends as
    // DELETED and does not become ready.
    runtime_snapshot_glbl().signals->on_open_sheet_pane(path);
    auto tab = fx.last_ws_tab();
    QVERIFY(tab);
    QTRY_VERIFY_WITH_TIMEOUT(!tab->_loading, velmora_test::wait_ms());
    QCOMPARE(boxes.records().first().text, QStringLiteral("This worksheet runs Python code that came with its file. Run it?"));
    QCOMPARE(boxes.records().first().default_button, QMessageBox::No);
    QVERIFY(!boxes.records().first().detailed_text.isEmpty());
    if (!run) {
        QTRY_COMPARE(tab->state(), TabState::DELETED);
        QCOMPARE(boxes.count(), 1);
        QVERIFY(!tab->_step_run_running);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(tab->ready() && !tab->_step_run_running, velmora_test::wait_ms());
        QVERIFY(tab->wsm()->ws.code_trusted);
        QCOMPARE(fx.win->tab_holder->indexOf(tab->tab_widget) >= 0, true);
    }
    // Holds for both answers: neither refusing the code nor running it may write to the worksheet
    // file.
    QCOMPARE(read_all(path), file_before);
}

QTEST_MAIN(TstSheetPaneActivity)
#include "tst_sheet_pane_activity.moc"
