// The profile tab through the real tab manager and the real local Cloud Worker: a worksheet on
// the worker asks for its profile, the worker builds it, the tab polls, downloads and shows it;
// its file names, the long-wait hint, deletion while waiting, and saving a copy.
#include "worksheet/summary_report_pane/profile_tab.h"

#include "app/tab/tab_action.h"
#include "cloud/site_view/web_page_widget.h"
#include "core/base/private_folders.h"
#include "core/cloud/cloud_node.h"
#include "core/cloud/regions.h"
#include "core/data/conn_conf.h"
#include "support/modal_box_driver.h"
#include "support/worker_fixture.h"
#include "worksheet/sheet_pane/sheet_pane_fixture.h"
#include "support/test_waits.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QWebEnginePage>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QtTest>

using namespace velmora;
using namespace velmora::test;

namespace {

// Drives profile tabs from the request on a worksheet to the page shown and the copies saved, with
// a local worker doing the work. The sheet fixture and the worker belong to the test object and
// serve its slots in turn; cleanup deletes the profile tabs left in the manager and restores the
// long-wait time. The clock is fixed, so file names can be compared in full. Tabs made by
// waiting_tab stay outside the manager, and their test deletes them itself. Reading a missing file
// gives the same empty bytes as reading an empty one.
QByteArray read_all(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The 30 seconds do not show in the expected names, which stop at the minute (05.06). That makes
// two profiles of one test compete for the same minute.
const QDateTime SET_TIME(QDate(2026, 3, 4), QTime(5, 6, 30));

} // namespace

class TstProfileTab : public QObject {
    Q_OBJECT
    SheetFixture fx;
    velmoratest::WorkerFixture worker;

    // Each failure on the way returns null, so the caller's QVERIFY(ws) is what reports it. The
    // tab is opened before it is added to the manager, and the wait ends when loading is over and
    // the tab is ready.
    std::shared_ptr<WSTab> open_on_worker()
    {
        const QString path = QDir(worker.home()).filePath(QStringLiteral("sales.csv"));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            return nullptr;
        f.write("region,units\nNorth,3\nSouth,5\nEast,4\n");
        f.close();
        auto tab = std::dynamic_pointer_cast<WSTab>(fx.tm->create_sheet_pane(
            std::make_shared<velmoracore::NodeFileConnConf>(path), QStringLiteral("Sales data"), worker.node()));
        if (!tab || !tab->open())
            return nullptr;
        fx.tm->add_tab(tab);
        if (!QTest::qWaitFor([&]() { return !tab->_loading && tab->ready(); }, velmora_test::wait_ms()))
            return nullptr;
        return tab;
    }
    // Online with the local worker, whatever refreshed the regions meanwhile (a window system's
    // events can).
    static void online()
    {
        CloudAppManagerFactory::get_singleton().set_region_list({velmoracore::CloudRegions::get_local_container_region()});
    }
    QList<std::shared_ptr<ProfileTab>> profile_tabs() const
    {
        // A new list, so callers can delete tabs while walking it although the manager's own list
        // changes.
        QList<std::shared_ptr<ProfileTab>> out;
        for (const auto &t : fx.tm->tab_list)
            if (auto p = std::dynamic_pointer_cast<ProfileTab>(t))
                out << p;
        return out;
    }
    // A tab of its own (not through the manager) for a profile the worker never writes.
    std::shared_ptr<ProfileTab> waiting_tab(const QString &name)
    {
        return make_tab<ProfileTab>(900, name, worker.node(), QStringLiteral("never-written"));
    }
    static bool shown(const std::shared_ptr<ProfileTab> &tab)
    {
        // Both conditions are needed: the path can be set while the page is still loading, and the
        // site view can be idle before there is a file.
        return QTest::qWaitFor([&]() { return tab->profile_to_display && !tab->site_view->is_busy(); }, velmora_test::wait_ms());
    }

private Q_SLOTS:
    void initTestCase()
    {
        fx.start();
        QVERIFY2(worker.start(), qPrintable(worker.error()));
        CloudAppManagerFactory::get_singleton().set_region_list({velmoracore::CloudRegions::get_local_container_region()});
        AppDef::SLEEP_TO_RECHECK_PROFILE = 0;
        // Readable file names carry the time, so the fixed clock is what lets the tests spell them
        // out.
        ProfileTab::clock() = [] { return SET_TIME; };
    }
    void init() { fx.fresh(); }
    void cleanup()
    {
        // Profile tabs go before fx.finish() ends the fixture they live in.
        for (const auto &p : profile_tabs())
            fx.tm->delete_tab(p.get());
        fx.finish();
        // The default is held in minutes and the setting in milliseconds, hence 60 * 1000. The
        // long-wait test lowers it to 100.
        ProfileTab::long_wait_msecs() = ProfileTab::PROFILER_TAKING_TOO_LONG_HINT_MIN * 60 * 1000;
    }

    void readable_names_data();
    void readable_names();
    void a_new_tab_waits_with_its_own_page_settings();
    void profile_asked_on_the_worker_is_shown_and_saved();
    void long_wait_hint_and_deletion_while_polling();
};

void TstProfileTab::readable_names_data()
{
    QTest::addColumn<QString>("tab_name");
    QTest::addColumn<QString>("file_name");
    QTest::newRow("spaces") << "Sales data profile" << "Sales_data_profile_2026-03-04_05.06.html";
    // The two dots and the slash each become an underscore, so the name cannot lead out of its
    // folder.
    QTest::newRow("parent folder") << "../x" << "___x_2026-03-04_05.06.html";
    QTest::newRow("separator") << "a/b" << "a_b_2026-03-04_05.06.html";
    QTest::newRow("hidden") << ".hidden" << "_hidden_2026-03-04_05.06.html";
    QTest::newRow("control") << QString("a\nb") << "a_b_2026-03-04_05.06.html";
}

void TstProfileTab::readable_names()
{
    QFETCH(QString, tab_name);
    QFETCH(QString, file_name);
    QCOMPARE(ProfileTab::readable_file_name(tab_name, SET_TIME), file_name);
}

void TstProfileTab::a_new_tab_waits_with_its_own_page_settings()
{
    ModalBoxDriver boxes;
    auto tab = make_tab<ProfileTab>(901, QStringLiteral("p"), worker.node(), QStringLiteral("u"));
    QLabel *label = tab->site_view->label_working;
    QCOMPARE(label->text(), QStringLiteral(".. Generating Advanced Profile .."));
    QVERIFY(label->wordWrap());
    QCOMPARE(label->textInteractionFlags(), Qt::TextInteractionFlags(Qt::TextSelectableByMouse));
    QVERIFY(tab->site_view->web_browser_enabled);
    // The loop looks for one action that has both the name and the text; either alone does not
    // count.
    bool menu_named = false;
    for (const auto &a : tab->tab_action_list)
        menu_named = menu_named || (a->name == QLatin1String("web_menu") && a->text == QLatin1String("Profile"));
    QVERIFY(menu_named);
    const QWebEngineSettings *s = tab->site_view->page->settings();
    QVERIFY(!s->testAttribute(QWebEngineSettings::JavascriptEnabled));
    QVERIFY(!s->testAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls));
    QVERIFY(!s->testAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls));
    // Nothing downloaded: every save mode answers alike, and no dialog opens.
    int chooser_calls = 0;
    // Stands in for the file dialog. The counter proves that save() stops before asking for a name
    // when there is no profile.
    tab->save_file_chooser = [&]() -> std::optional<QStringList> {
        ++chooser_calls;
        return std::nullopt;
    };
    for (auto mode : {SaveMode::SAVE, SaveMode::SAVE_AS, SaveMode::EXPORT_DATA, SaveMode::APPLY_STEPS})
        tab->save(mode);
    // One message for each of the four modes.
    QCOMPARE(boxes.count(), 4);
    for (const auto &b : boxes.records())
        QCOMPARE(b.text, QStringLiteral("Profile not ready yet"));
    QCOMPARE(chooser_calls, 0);
    // The tab was never opened, and deleting it must still mark the profiler as completed and
    // leave no thread behind.
    tab->delete_();
    QVERIFY(*tab->profiler_completed);
    QVERIFY(!tab->download_profile_thread);
}

void TstProfileTab::profile_asked_on_the_worker_is_shown_and_saved()
{
    ModalBoxDriver boxes;
    auto ws = open_on_worker();
    QVERIFY(ws);
    online();
    QStringList status;
    // Declared after the status list and so destroyed before it, which cuts the connection while
    // the list it captures still exists.
    QObject listening; // the connection ends with this function's list
    QObject::connect(fx.win->statusbar, &QStatusBar::messageChanged, &listening,
                     [&status](const QString &m) { status << m; });
    ws->on_profile();
    // The tab appears some time after on_profile() returns, so the test waits for it in place of
    // looking at once.
    QTRY_COMPARE_WITH_TIMEOUT(profile_tabs().size(), 1, velmora_test::wait_ms());
    auto tab = profile_tabs().first();
    QCOMPARE(tab->tab_name(), QStringLiteral("Sales data profile"));
    QVERIFY(shown(tab));
    QVERIFY(*tab->profiler_completed);
    // The readable name, in the process's own folder; the page shows it.
    const QString folder = QFileInfo(velmoracore::process_temp_dir()).absoluteFilePath();
    QCOMPARE(*tab->profile_to_display, QDir(folder).filePath("Sales_data_profile_2026-03-04_05.06.html"));
    QCOMPARE(tab->site_view->web_view->url(), QUrl::fromLocalFile(*tab->profile_to_display));
    QVERIFY(read_all(*tab->profile_to_display).contains("<title>Sales data Profile</title>"));
    QVERIFY2(status.contains(QStringLiteral("Sales data profile is ready")), qPrintable(status.join('|')));
    // While it is current the six commands are hidden, save and paste are not.
    fx.tm->tab_holder()->setCurrentWidget(tab->tab_widget);
    QTRY_VERIFY(!fx.win->toggle_action_lists.isEmpty());
    QCOMPARE(fx.win->toggle_action_lists.last(), ProfileTab::main_frame_actions_to_hide());
    QVERIFY(!ProfileTab::main_frame_actions_to_hide().contains("save"));

    // A second profile in the same minute whose readable name is taken keeps its uuid name and
    // leaves the other file alone.
    const QString taken = QDir(folder).filePath("Sales_data_profile_2_2026-03-04_05.06.html");
    // The fixed clock gives the second profile exactly this name, so the file made here blocks it.
    // The tab must then fall back to its uuid name.
    QFile other(taken);
    QVERIFY(other.open(QIODevice::WriteOnly));
    other.write("someone else's");
    other.close();
    fx.tm->tab_holder()->setCurrentWidget(ws->tab_widget);
    online();
    ws->on_profile();
    QTRY_COMPARE_WITH_TIMEOUT(profile_tabs().size(), 2, velmora_test::wait_ms());
    auto second = profile_tabs().last();
    QCOMPARE(second->tab_name(), QStringLiteral("Sales data profile 2"));
    QVERIFY(shown(second));
    QCOMPARE(*second->profile_to_display, QDir(folder).filePath(second->profile_uuid + ".html"));
    QCOMPARE(read_all(taken), QByteArray("someone else's"));

    // Saving: a name without extension as given, in every mode alike; onto the source refused;
    // an unwritable folder and a vanished file reported.
    QTemporaryDir out;
    const QByteArray page = read_all(*tab->profile_to_display);
    QString target;
    int saved = 0;
    tab->save_file_chooser = [&]() -> std::optional<QStringList> { return QStringList{target}; };
    // The files become copy0 to copy3, one for each mode, so a later copy cannot hide that an
    // earlier one failed.
    for (auto mode : {SaveMode::SAVE, SaveMode::SAVE_AS, SaveMode::EXPORT_DATA, SaveMode::APPLY_STEPS}) {
        target = out.filePath(QStringLiteral("copy%1").arg(saved++));
        tab->save(mode);
        QCOMPARE(read_all(target), page);
        QCOMPARE(boxes.records().last().text, QStringLiteral("Profile saved to: ") + target);
    }
    // The real dialog asks for an HTML file to save; cancelling it writes nothing and says nothing.
    tab->save_file_chooser = nullptr;
    const int boxes_before_cancel = boxes.count();
    bool save_dialog = false;
    boxes.push_dialog(DialogAction::reject(QStringLiteral("QFileDialog"), [&](QDialog *d) {
        auto *fd = qobject_cast<QFileDialog *>(d);
        save_dialog = fd && fd->acceptMode() == QFileDialog::AcceptSave &&
                      fd->nameFilters() == QStringList{QStringLiteral("Html file (*.html)")};
    }));
    tab->save(SaveMode::SAVE);
    QVERIFY(save_dialog);
    QCOMPARE(boxes.count(), boxes_before_cancel);
    tab->save_file_chooser = [&]() -> std::optional<QStringList> { return QStringList{target}; };
    // The target is the profile's own file. The save must be refused, and the comparison below
    // shows the file kept its bytes.
    target = *tab->profile_to_display;
    tab->save(SaveMode::SAVE);
    QVERIFY(boxes.records().last().text.contains(QStringLiteral("Could not save profile to: ") + target));
    QCOMPARE(read_all(target), page);
    // A folder that cannot be written, whoever runs the test: its parent is a file.
    QFile plain(out.filePath("plain"));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    target = out.filePath("plain/p.html");
    tab->save(SaveMode::SAVE);
    QVERIFY(boxes.records().last().text.contains(QStringLiteral("Could not save profile to: ") + target));
    QVERIFY(!QFileInfo::exists(target));
    // Takes the source away under the open tab, so the save meets a file that was there when the
    // page was shown.
    QVERIFY(QFile::remove(*tab->profile_to_display));
    const int before = boxes.count();
    tab->save(SaveMode::SAVE);
    QCOMPARE(boxes.count(), before + 1);
    QVERIFY(boxes.records().last().text.contains(QStringLiteral("Could not locate profile ")));
    QVERIFY(fx.errors.isEmpty());
}

void TstProfileTab::long_wait_hint_and_deletion_while_polling()
{
    AppDef::SLEEP_TO_RECHECK_PROFILE = 1;
    ProfileTab::long_wait_msecs() = 100;
    auto tab = waiting_tab(QStringLiteral("slow"));
    QVERIFY(tab->open());
    // A QPointer turns null when the thread object is deleted, which is how the test sees below
    // that both tasks are gone.
    QPointer<DownloadProfileThread> task = tab->download_profile_thread;
    QVERIFY(task);
    QVERIFY(!*tab->profiler_completed);
    QLabel *label = tab->site_view->label_working;
    QTRY_COMPARE_WITH_TIMEOUT(label->text(), ProfileTab::TAKING_TOO_LONG_HINT, velmora_test::wait_ms());
    QVERIFY(label->text().startsWith("Profiler taking too long?\n"));
    QVERIFY(label->text().endsWith("\nProfiler.profile(df)"));
    QTRY_VERIFY_WITH_TIMEOUT(task->status_requests >= 1, velmora_test::wait_ms());

    // Deleted while polling: the task stops and goes, no completion runs, no hint comes back.
    auto other = waiting_tab(QStringLiteral("deleted early"));
    QVERIFY(other->open());
    QLabel *other_label = other->site_view->label_working;
    QPointer<DownloadProfileThread> other_task = other->download_profile_thread;
    // Deleted straight after opening, before its hint was seen, while the first tab is deleted in
    // the middle of its polling. The two cover both moments.
    other->delete_();
    tab->delete_();
    QTRY_VERIFY_WITH_TIMEOUT(!task && !other_task, velmora_test::wait_ms());
    // Three times the 100 ms hint delay, so a timer that outlived its tab would have changed the
    // label by now.
    QTest::qWait(300);
    QCOMPARE(other_label->text(), ProfileTab::LOADING_MSG);
    QVERIFY(label->text() != QStringLiteral("Displaying profile.."));
    QVERIFY(!tab->profile_to_display);
    AppDef::SLEEP_TO_RECHECK_PROFILE = 0;
}

int main(int argc, char **argv)
{
    // Set before QApplication exists, since the web engine reads its flags from the environment
    // when it starts. Flags already in the variable are kept in front.
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", qgetenv("QTWEBENGINE_CHROMIUM_FLAGS") + " --disable-gpu --no-sandbox");
    QApplication app(argc, argv);
    TstProfileTab t;
    // qExec is evaluated first, so the tests are over before end_threads runs with their result.
    return velmoracore::end_threads(QTest::qExec(&t, argc, argv));
}

#include "tst_profile_tab.moc"
