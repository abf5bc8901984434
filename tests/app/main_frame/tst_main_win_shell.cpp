/*
 * Checks the main window's shell: modifier keys, theme changes, the application log viewer,
 * closing, shutdown and the memory report. The tests call a window's handlers or send it events
 * directly, then compare shared state, captured output, log records or the modal boxes that were
 * answered. Modal dialogs are met by drivers set up beforehand, because the handler under test
 * does not come back until its dialog is closed. Much of what is changed here is process-wide (the
 * debug and trace switches, the runtime state, the log path, the save dialog hook), so a test that
 * sets one of these has to put it back for those that follow.
 */
#include "main_win_support.h"

#include "app/bootstrap/std_capture.h"
#include "app/pane_hub/test_kinds.h"
#include "support/failing_opener.h"
#include "support/modal_box_driver.h"

#include "appdefs/app_def.h"
#include "core/base/core_conf.h"
#include "core/base/core_def.h"
#include "core/base/log_manager.h"
#include "core/base/memory_report.h"
#include "core/base/memory_tracer.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/cloud/tcp_tunnel_manager.h"
#include "core/data/conn_conf.h"
#include "worksheet/prep_prompts/activity_log_dialog.h"
#include "support/test_waits.h"

#include <QCloseEvent>
#include <csignal>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

using namespace velmora;
using velmoracore::LogCapture;
using velmoracore::LogLevel;

namespace {

// One key event: "+Key" a press, "-Key" a release, with the modifiers the event reports in
// brackets: S Shift, C Control, M Meta. "+A[S]" is A pressed while Shift is held.
void send_key(QWidget *w, const QString &step)
{
    // The names a step may use. A name missing here would silently send key 0, since QMap::value
    // falls back to a default.
    static const QMap<QString, int> keys = {{"Shift", Qt::Key_Shift},
                                            {"Control", Qt::Key_Control},
                                            {"Meta", Qt::Key_Meta},
                                            {"A", Qt::Key_A}};
    // "-Meta[CM]" is read as a release: the bracket is at index 4 of "Meta[CM]", the letters are
    // "CM", and the key name left over is "Meta".
    const bool press = step.startsWith(u'+');
    QString rest = step.mid(1);
    Qt::KeyboardModifiers mods;
    const qsizetype bracket = rest.indexOf(u'[');
    if (bracket >= 0) {
        // chopped(1) drops the closing bracket. "[]" therefore leaves no letters and means the
        // same as no brackets at all.
        const QString m = rest.mid(bracket + 1).chopped(1);
        if (m.contains(u'S'))
            mods |= Qt::ShiftModifier;
        if (m.contains(u'C'))
            mods |= Qt::ControlModifier;
        if (m.contains(u'M'))
            mods |= Qt::MetaModifier;
        rest = rest.left(bracket);
    }
    QKeyEvent e(press ? QEvent::KeyPress : QEvent::KeyRelease, keys.value(rest), mods);
    // sendEvent delivers before it returns, so the event can live on the stack and the caller can
    // compare the state at once.
    QApplication::sendEvent(w, &e);
}

// The viewer's text, and what to press in it.
struct ViewerDriver {
    // Make the driver before the call that opens the viewer, and keep it alive until that call
    // returns: the callback holds `this` and writes its findings here. A modal of another kind is
    // left unpressed, and `shown` stays false.
    explicit ViewerDriver(bool save)
    {
        mwtest::when_modal([this, save](QWidget *modal) {
            auto *viewer = qobject_cast<ActivityLogDialog *>(modal);
            if (!viewer)
                return false;
            // The title and text are copied before the click, because the click ends the dialog
            // they are read from.
            shown = true;
            title = viewer->windowTitle();
            text = viewer->ui.activityLogsTextEdit->toPlainText();
            viewer->ui.buttonBox->button(save ? QDialogButtonBox::Save : QDialogButtonBox::Ok)->click();
            return true;
        });
    }
    bool shown = false;
    QString title;
    QString text;
};

// Only the addresses of these bytes are used, as keys for made-up allocations. Nothing is stored
// in them.
char g_blocks[16];

} // namespace

// The slots run in the order they are declared, with initTestCase first. The temporary directory
// lasts as long as the test object, so log files from separate tests share it.
class tst_MainWinShell : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

    // Replaces the one log file with these raw bytes and points the log manager at it. Taking
    // bytes rather than a string lets a test write text that is not valid UTF-8. Each call
    // overwrites what the last one wrote.
    QString write_log(const QByteArray &bytes)
    {
        const QString path = m_dir.filePath(QStringLiteral("app.log"));
        QFile f(path);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(bytes);
        f.close();
        velmoracore::log_manager_glbl().set_log_file_path(path);
        return path;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Assigning a whole new Timings puts the members not named here at their defaults. The
        // timings are static, so this holds for the windows made by the later tests too.
        MainWin::timings() = MainWin::Timings{.first_entry_check = 60000};
        velmoracore::log_manager_glbl().set_max_bytes(0);
    }

    // Keys.

    void modifier_flags_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<bool>("shift");
        QTest::addColumn<bool>("ctl");
        QTest::newRow("shift pressed") << QStringList{"+Shift"} << true << false;
        QTest::newRow("shift released") << QStringList{"+Shift", "-Shift[]"} << false << false;
        QTest::newRow("letter while shift is held") << QStringList{"+Shift", "+A[S]"} << true << false;
        QTest::newRow("letter without shift") << QStringList{"+Shift", "-Shift", "+A"} << false << false;
        QTest::newRow("control pressed") << QStringList{"+Control"} << false << true;
        QTest::newRow("shift while control is held") << QStringList{"+Control", "+Shift[C]"} << true << true;
        QTest::newRow("control released") << QStringList{"+Control", "-Control"} << false << false;
        QTest::newRow("meta pressed and released") << QStringList{"+Meta", "-Meta"} << false << false;
        // Meta alone sets the control flag, so the flag stands for either key.
        QTest::newRow("meta held") << QStringList{"+Meta"} << false << true;
        // The release of one of the two keys still reports both modifiers, its own included. The
        // flag has to stay on because the other key is down.
        QTest::newRow("meta released, control held") << QStringList{"+Control", "+Meta[C]", "-Meta[CM]"} << false
                                                     << true;
        QTest::newRow("control released, meta held") << QStringList{"+Meta", "+Control[M]", "-Control[CM]"}
                                                     << false << true;
        QTest::newRow("letter while control is held") << QStringList{"+Control", "+A[C]"} << false << true;
        // The release of A reports no modifiers, yet both flags are expected to stay. Only the
        // release of a modifier key itself may clear its flag.
        QTest::newRow("release of another key") << QStringList{"+Control", "+Shift[C]", "-A[]"} << true << true;
    }

    void modifier_flags()
    {
        QFETCH(QStringList, steps);
        QFETCH(bool, shift);
        QFETCH(bool, ctl);
        auto w = mwtest::make_window();
        AppState &state = runtime_snapshot_glbl();
        // The state is global and outlives the window, so a row that ends with a key held would
        // otherwise leak into the next row.
        state.shift_pressed = false;
        state.ctl_pressed = false;
        for (const QString &step : steps)
            send_key(w.get(), step);
        QCOMPARE(state.shift_pressed, shift);
        QCOMPARE(state.ctl_pressed, ctl);
    }

    // Theme.

    void palette_change_follows_the_desktop()
    {
        // The "Dark mode change detected" line is looked for on standard output with debug on, so
        // the switch is set before the window exists.
        velmoracore::CoreDef::DEBUG = true;
        mwtest::TestTheme theme;
        // The window starts light. The first event below finds the desktop light as well, so it
        // must detect once and apply nothing.
        auto w = mwtest::make_window(&theme, false);
        LogCapture cap;
        QEvent palette(QEvent::PaletteChange);

        {
            StdCapture out(1);
            QApplication::sendEvent(w.get(), &palette);
            QCOMPARE(theme.detect_count, 1);
            QVERIFY(theme.applied.isEmpty());
            QVERIFY(!out.text().contains(QStringLiteral("Dark mode change detected")));
        }
        QCOMPARE(cap.count(QStringLiteral("Palette change (dark/light mode?) detected"), LogLevel::DEBUG), 1);

        // The key changes when the icon is built anew, which lets the check below tell a remade
        // icon from the old one.
        const qint64 light_key = icons_glbl().open_icon.cacheKey();
        theme.dark_answer = true;
        {
            StdCapture out(1);
            QApplication::sendEvent(w.get(), &palette);
            // The whole line is compared, with its capitalised False and True and its line end.
            QVERIFY(out.text().contains(
                QStringLiteral("Dark mode change detected. prev is dark: False current is dark: True\n")));
        }
        QCOMPARE(theme.applied.size(), 1);
        QCOMPARE(theme.applied[0].palette, QStringLiteral("dark"));
        // The state and the catalogue were updated, and the icons made again, before the palette.
        QVERIFY(theme.applied[0].state_dark);
        QVERIFY(theme.applied[0].icons_dark);
        QVERIFY(theme.applied[0].open_icon_key != light_key);
        QVERIFY(w->is_dark_mode);

        theme.dark_answer = false;
        QApplication::sendEvent(w.get(), &palette);
        QCOMPARE(theme.applied.size(), 2);
        QCOMPARE(theme.applied[1].palette, QStringLiteral("light"));
        // The dark flag is kept in three places, the runtime state, the icon catalogue and the
        // window, and they have to agree after a change.
        QVERIFY(!runtime_snapshot_glbl().is_dark_mode && !icons_glbl().is_dark_mode && !w->is_dark_mode);

        // Other change events are left alone.
        const int detected = theme.detect_count;
        // These arrive through the same change event path as a palette change, so the detect count
        // shows that the type is tested before the desktop is asked.
        for (QEvent::Type type : {QEvent::ActivationChange, QEvent::FontChange, QEvent::WindowStateChange}) {
            QEvent other(type);
            QApplication::sendEvent(w.get(), &other);
        }
        QCOMPARE(theme.detect_count, detected);
        velmoracore::CoreDef::DEBUG = false;
    }

    void theme_failure_data()
    {
        QTest::addColumn<bool>("debug");
        QTest::newRow("debug on") << true;
        QTest::newRow("debug off") << false;
    }

    void theme_failure()
    {
        QFETCH(bool, debug);
        velmoracore::CoreDef::DEBUG = debug;
        mwtest::TestTheme theme;
        theme.throw_on_detect = true;
        // The window starts dark, so the later check on is_dark_mode can tell "kept as it was"
        // from "reset to light".
        auto w = mwtest::make_window(&theme, true);
        LogCapture cap;
        QString err;
        QString out_text;
        {
            StdCapture out(1);
            StdCapture errs(2);
            QEvent palette(QEvent::PaletteChange);
            QApplication::sendEvent(w.get(), &palette);
            // Both texts are copied out while the captures still exist, and debug is turned off
            // before the first check that could leave the function.
            err = errs.text();
            out_text = out.text();
        }
        velmoracore::CoreDef::DEBUG = false;
        QVERIFY(theme.applied.isEmpty());
        QVERIFY(w->is_dark_mode);
        // A failed theme query is not an error for the log in either mode. With debug on it is
        // told on standard error; with debug off it leaves no trace.
        QCOMPARE(cap.records(LogLevel::ERROR).size(), 0);
        if (debug) {
            QVERIFY(err.contains(QStringLiteral("Could not process dark theme change. theme query failed")));
        } else {
            QVERIFY(err.isEmpty());
            QVERIFY(!out_text.contains(QStringLiteral("theme")));
            QCOMPARE(cap.records().size(), 0);
        }
    }

    // Application log.

    void log_text_to_show_data()
    {
        // An empty header means that the log is shown uncut. Otherwise the first figure comes from
        // the limit and the second from the log's length, both divided by 1024 and rounded down:
        // 2049 over a limit of 2048 gives 2 and 2.
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("limit");
        QTest::addColumn<QString>("header");
        QTest::newRow("at the limit") << 2048 << 2048 << QString();
        QTest::newRow("one over") << 2049 << 2048 << QStringLiteral("2 KBytes only.\nYou can view entire log file (2 KBytes)");
        QTest::newRow("2047 characters count as 1 KB")
            << 2047 << 1500 << QStringLiteral("1 KBytes only.\nYou can view entire log file (1 KBytes)");
        // 2047 / 1024 is 1 for the part shown, while 2048 / 1024 is 2 for the whole file, so the
        // two figures can differ by one for a single dropped character.
        QTest::newRow("limit not a multiple of 1024")
            << 2048 << 2047 << QStringLiteral("1 KBytes only.\nYou can view entire log file (2 KBytes)");
        QTest::newRow("empty") << 0 << 10 << QString();
    }

    void log_text_to_show()
    {
        QFETCH(int, length);
        QFETCH(int, limit);
        QFETCH(QString, header);
        // The letters run through the alphabet, so a tail that starts one place off would not
        // match.
        QString log;
        for (int i = 0; i < length; ++i)
            log.append(QChar(u'a' + i % 26));
        const QString path = QStringLiteral("/home/u/.velmora/logs/velmora.log");
        const QString shown = MainWin::_app_log_text_to_show(log, limit, path);
        if (header.isEmpty()) {
            QCOMPARE(shown, log);
            return;
        }
        QVERIFY(shown.startsWith(QStringLiteral("Truncated top of log, displaying bottom ") + header +
                                 QStringLiteral(" located in ") + path + QStringLiteral("\n\n... ")));
        // Together with the size below, this shows that exactly `limit` characters follow the
        // marker. For the "one over" row the size is 110 + 2 + 33 + 2048 = 2193.
        QCOMPARE(shown.right(limit), log.right(limit));
        // Fixed parts 110 characters, two one-digit figures, the path, the tail.
        QCOMPARE(shown.size(), 110 + 2 + path.size() + limit);
    }

    void log_cut_counts_characters()
    {
        // Each face is one character in two UTF-16 units.
        const QString faces = QStringLiteral("ab\U0001F600\U0001F601\U0001F602");
        // Five characters in eight UTF-16 units: a count of units would cut this at a limit of 5.
        QCOMPARE(MainWin::_app_log_text_to_show(faces, 5, QStringLiteral("p")), faces);
        const QString shown = MainWin::_app_log_text_to_show(faces, 2, QStringLiteral("p"));
        QCOMPARE(shown, QStringLiteral("Truncated top of log, displaying bottom 0 KBytes only.\nYou can view entire "
                                       "log file (0 KBytes) located in p\n\n... \U0001F601\U0001F602"));
        QVERIFY(MainWin::_app_log_text_to_show(faces, 3, QStringLiteral("p"))
                    .endsWith(QStringLiteral("p\n\n... \U0001F600\U0001F601\U0001F602")));
        // A tail that would start at a keycap's mark or a flag's second half starts after it.
        QVERIFY(MainWin::_app_log_text_to_show(QStringLiteral("ab1\u20E3cd"), 3, QStringLiteral("p")).endsWith("p\n\n... cd"));
        // One character more and the tail starts at the digit, so the keycap is kept whole. With 3
        // it began at the mark, and only "cd" was left, shorter than the limit.
        QVERIFY(MainWin::_app_log_text_to_show(QStringLiteral("ab1\u20E3cd"), 4, QStringLiteral("p"))
                    .endsWith(QStringLiteral("p\n\n... 1\u20E3cd")));
        // The last two characters are the flag's second half and "b". Half a flag is not shown, so
        // one character remains.
        QVERIFY(MainWin::_app_log_text_to_show(QStringLiteral("a\U0001F1EB\U0001F1F7b"), 2, QStringLiteral("p"))
                    .endsWith("p\n\n... b"));
    }

    void log_viewer_shows_whole_or_cut_data()
    {
        QTest::addColumn<int>("extra");
        QTest::newRow("exactly L characters") << 0;
        QTest::newRow("L + 1 characters") << 1;
    }

    void log_viewer_shows_whole_or_cut()
    {
        QFETCH(int, extra);
        // The log built here is plain ASCII, so bytes and characters are the same count and the
        // limit can be met exactly.
        const qint64 limit = AppDef::APP_LOG_TO_VIEW_MAX_BYTES;
        QByteArray log;
        log.reserve(limit + extra);
        // Lines of 64 bytes, appended until the size is reached or passed, then truncated to the
        // exact length.
        const QByteArray line = QByteArray(63, 'x') + '\n';
        while (log.size() < limit + extra)
            log.append(line);
        log.truncate(limit + extra);
        if (extra)
            log[0] = '#'; // the one character the cut drops
        const QString path = write_log(log);
        auto w = mwtest::make_window();
        ViewerDriver viewer(false);
        w->_on_app_log();
        QVERIFY(viewer.shown);
        QCOMPARE(viewer.title, QStringLiteral("Velmora AI Application Log"));
        if (!extra) {
            QCOMPARE(viewer.text, QString::fromUtf8(log));
        } else {
            QVERIFY(viewer.text.startsWith(QStringLiteral("Truncated top of log")));
            QVERIFY(viewer.text.contains(path));
            // With one byte too many, the cut drops just the "#" at the front, so the tail is the
            // log from its second byte on.
            QVERIFY(viewer.text.endsWith(QString::fromUtf8(log.mid(1))));
            QVERIFY(!viewer.text.contains(u'#'));
        }
    }

    void log_viewer_reads_damaged_and_empty_logs()
    {
        auto w = mwtest::make_window();
        write_log(QByteArray("ok \xff\xfe end\n"));
        {
            ViewerDriver viewer(false);
            w->_on_app_log();
            // Neither 0xFF nor 0xFE can occur in UTF-8. Each becomes one replacement character and
            // the text around them survives.
            QCOMPARE(viewer.text, QStringLiteral("ok \uFFFD\uFFFD end\n"));
        }
        write_log(QByteArray());
        {
            ViewerDriver viewer(false);
            w->_on_app_log();
            QVERIFY(viewer.shown);
            QVERIFY(viewer.text.isEmpty());
        }
        // No log file: the error leaves the handler and no viewer opens.
        velmoracore::log_manager_glbl().set_log_file_path(m_dir.filePath(QStringLiteral("missing/none.log")));
        // Makes sure the file is absent when the handler reads it, whatever setting the path may
        // have done.
        QFile::remove(m_dir.filePath(QStringLiteral("missing/none.log")));
        // Refused before any viewer is built.
        QVERIFY_THROWS_EXCEPTION(velmoracore::IOError, w->_on_app_log());
        QVERIFY(!QApplication::activeModalWidget());
    }

    void log_viewer_saves_the_shown_text()
    {
        // The accent and the dash take several bytes each in UTF-8, so the byte comparison of the
        // saved file also covers the way from bytes to text and back.
        const QByteArray log = QStringLiteral("café — line one\nline two\n").toUtf8();
        write_log(log);
        auto w = mwtest::make_window();
        mwtest::FileOpenRecorder opener;
        test::ModalBoxDriver boxes({test::ModalAction::enter()});
        const QString target = m_dir.filePath(QStringLiteral("saved.log"));
        QStringList filters;
        // The hook stands in for the file dialog and returns the chosen paths. It refers to locals
        // of this test, so it must not outlive them.
        MainWin::save_log_dialog() = [&](const QString &filter) {
            filters << filter;
            return QStringList{target};
        };
        LogCapture cap;
        {
            ViewerDriver viewer(true);
            w->_on_app_log();
        }
        QCOMPARE(filters, QStringList{QStringLiteral("Log File (*.log)")});
        QCOMPARE(cap.count(QStringLiteral("Save Clicked"), LogLevel::DEBUG), 1);
        QFile saved(target);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), log);
        QCOMPARE(opener.paths, QStringList{target});
        QCOMPARE(boxes.count(), 1);
        QCOMPARE(boxes.last().text, QStringLiteral("App logs saved to : ") + target);

        // The desktop cannot open it: saved all the same, and told as the explorer tells it.
        const QString told = QStringLiteral("The system could not open saved.log.\n\nPlease open it with a program of your choice.");
        opener.fail = true;
        // Without this the file from the first save would satisfy the check that the second one
        // was written.
        QFile::remove(target);
        {
            ViewerDriver viewer(true);
            w->_on_app_log();
        }
        QVERIFY(QFile::exists(target));
        // What was done first, then the opener's failure: no box says the file is opening.
        QCOMPARE(boxes.count(), 3);
        // The boxes are numbered across the whole test: 0 is the first save, 1 and 2 are this save
        // and its failed opening.
        QCOMPARE(boxes.records()[1].text, QStringLiteral("App logs saved to : ") + target);
        QCOMPARE(boxes.last().text, told);
        QCOMPARE(boxes.last().detailed_text, QStringLiteral("no opener"));
        // An opener that starts and then ends with an error.
        {
            test::FailingOpener failing;
            ViewerDriver viewer(true);
            w->_on_app_log();
            // The opener's failure comes only when its process has ended, so the fifth box is
            // waited for: three before, then the saved message and the failure. The wait stays
            // inside the block to keep the failing opener alive until then.
            QTRY_COMPARE_WITH_TIMEOUT(boxes.count(), 5, velmora_test::wait_ms());
        }
        QCOMPARE(boxes.records()[3].text, QStringLiteral("App logs saved to : ") + target);
        QCOMPARE(boxes.records()[4].text, told);
        QVERIFY(boxes.records()[4].detailed_text.contains(QStringLiteral("exit code 3")));
        for (const auto &r : boxes.records())
            QVERIFY2(!r.text.contains(QStringLiteral("Opening file")), qPrintable(r.text));
        opener.fail = false;
        // From here on a file to be opened is only added to the recorder's list.
        velmoracore::OSHelper::set_open_file_handler([&opener](const QString &path) { opener.paths.append(path); });
        const int shown = boxes.count();

        // OK, or a cancelled save dialog: nothing written.
        QFile::remove(target);
        {
            ViewerDriver viewer(false);
            w->_on_app_log();
        }
        // An empty list is how the hook says that the dialog was cancelled.
        MainWin::save_log_dialog() = [](const QString &) { return QStringList(); };
        {
            ViewerDriver viewer(true);
            w->_on_app_log();
        }
        QVERIFY(!QFile::exists(target));
        QCOMPARE(boxes.count(), shown);
        // The hook is static. Left set, it would cancel the save in any later test that uses it.
        MainWin::save_log_dialog() = nullptr;
    }

    // Closing and shutdown.

    void closing_asks_about_unsaved_work()
    {
        // The answers are used in order: No refuses the first close, Yes lets the second one
        // through.
        test::ModalBoxDriver boxes({test::ModalAction::press(QMessageBox::No), test::ModalAction::press(QMessageBox::Yes)});
        auto w = mwtest::make_window();
        bool unsaved = true;
        w->pane_hub->creators.sheet_pane = [&](const SheetPaneArgs &a) -> std::shared_ptr<SheetPaneBase> {
            // The sheet reports unsaved changes through this knob, which is what makes the close
            // ask.
            return make_tab<test::TestSheet>(test::KindKnobs{.has_changes = unsaved}, a);
        };
        w->show();
        w->turn_welcome_screen_off();
        auto tab = w->pane_hub->create_sheet_pane(std::make_shared<velmoracore::LocalFileConnConf>("/tmp/a.csv"), "a");
        w->pane_hub->add_tab(tab);
        // QWidget::close returns false when the close event is ignored, so the window must still
        // be visible.
        QVERIFY(!w->close());
        QVERIFY(w->isVisible());
        QCOMPARE(boxes.count(), 1);
        QCOMPARE(boxes.last().title, QStringLiteral("Not Saved"));
        QCOMPARE(boxes.last().text, QStringLiteral("You have unsaved work in \"a\".\n\nDo you still want to close the app?"));
        QVERIFY(w->close());
        QCOMPARE(boxes.count(), 2);

        // Nothing unsaved: no question.
        auto w2 = mwtest::make_window();
        w2->show();
        QVERIFY(w2->close());
        QCOMPARE(boxes.count(), 2);
    }

    void shutdown_without_a_cloud_worker_manager()
    {
        auto w = mwtest::make_window();
        // The member stays empty until create_fleet_control is called, and shutdown has to cope
        // with that without logging an error.
        QVERIFY(!w->fleet_control);
        int closed = 0;
        // The tunnel's close callback counts its calls, so a tunnel closed twice would show as
        // well as one never closed.
        runtime_snapshot_glbl().tcp_tunnel_manager->add_tunnel(
            {.instance_id = "i-1", .service_name = "jupyter_lab", .close = [&] { ++closed; }});
        LogCapture cap;
        QElapsedTimer t;
        t.start();
        w->run_shutdown_cleanup_tasks();
        // The cleanup blocks its caller for at least a second, even with no worker manager to
        // stop.
        QVERIFY(t.elapsed() >= 1000);
        QCOMPARE(closed, 1);
        QCOMPARE(cap.count(QStringLiteral("Killing active threads"), LogLevel::DEBUG), 1);
        QCOMPARE(cap.records(LogLevel::ERROR).size(), 0);
    }

    void shutdown_with_a_cloud_worker_manager()
    {
        auto w = mwtest::make_window();
        w->create_fleet_control();
        QVERIFY(w->fleet_control);
        // A running local worker that ignores the stop is ended after the grace period.
        auto &cm = velmoracore::cloud_manager_glbl();
        cm.worker_program = QStringLiteral(VELMORA_OUT_DIR "/velmora-worker");
        cm.extra_worker_args = {QStringLiteral("--ignore-stop")};
        // A short grace period, because the worker ignores the request to stop and the full time
        // will be waited out.
        cm.stop_grace_msecs = 300;
        QVERIFY(cm.start_local_worker().success);
        // Read now, since the process is gone by the time it is needed.
        const qint64 pid = cm.local_worker_pid();
        LogCapture cap;
        w->run_shutdown_cleanup_tasks();
        QVERIFY(!cm.local_worker_running());
        // Signal 0 sends nothing and only asks whether the process exists. A zombie would still
        // give 0, so -1 shows that the worker was reaped too.
        QCOMPARE(::kill(pid_t(pid), 0), -1);
        QCOMPARE(cap.count(QStringLiteral("Killing active threads"), LogLevel::DEBUG), 1);
        QCOMPARE(cap.records(LogLevel::ERROR).size(), 0);
    }

    void shutdown_step_failing_still_stops_the_tasks()
    {
        auto w = mwtest::make_window();
        auto tunnels = runtime_snapshot_glbl().tcp_tunnel_manager;
        // With no tunnel manager the disconnect step has to fail. The pointer is put back before
        // the checks, so a failed check cannot leave the later tests without one.
        runtime_snapshot_glbl().tcp_tunnel_manager.reset();
        LogCapture cap;
        w->run_shutdown_cleanup_tasks();
        runtime_snapshot_glbl().tcp_tunnel_manager = tunnels;
        QCOMPARE(cap.count(QStringLiteral("Shutdown step failed: disconnect TCP tunnels"), LogLevel::ERROR), 1);
        // The failed step is logged once by its name, and the step that ends the threads still
        // runs.
        QCOMPARE(cap.count(QStringLiteral("Killing active threads"), LogLevel::DEBUG), 1);
    }

    void memory_report_needs_the_switch()
    {
        AppDef::TRACE_MEMORY = false;
        StdCapture out(1);
        try {
            MainWin::print_top_memory_trace();
            QFAIL("no error");
        } catch (const velmoracore::SystemError &e) {
            // The refusal comes before any output, so not even the heading may have been printed.
            QCOMPARE(e.message(), QStringLiteral("Memory trace not enabled"));
        }
        QVERIFY(out.text().isEmpty());
    }

    void memory_report_lists_the_largest_first()
    {
        AppDef::TRACE_MEMORY = true;
        velmoracore::MemoryTracer::start();
        // Sites in a shared library, so that their names can be looked up.
        auto *a = reinterpret_cast<void *>(&qVersion);
        auto *b = reinterpret_cast<void *>(&qSharedBuild);
        // The smaller site is recorded first, so the report cannot get its order from the order of
        // recording. qVersion has two blocks of 512 bytes, 1.0 KiB in total, against 100 bytes for
        // qSharedBuild.
        velmoracore::MemoryTracer::on_alloc(&g_blocks[0], 100, b);
        velmoracore::MemoryTracer::on_alloc(&g_blocks[1], 512, a);
        velmoracore::MemoryTracer::on_alloc(&g_blocks[2], 512, a);
        QStringList lines;
        {
            StdCapture out(1);
            MainWin::print_top_memory_trace();
            lines = out.lines();
        }
        // The made-up blocks are freed at the same addresses while the tracer still runs, so it
        // keeps no record of memory that was never allocated.
        for (int i = 0; i < 3; ++i)
            velmoracore::MemoryTracer::on_free(&g_blocks[i]);
        velmoracore::MemoryTracer::stop();
        AppDef::TRACE_MEMORY = false;
        // Six lines: the heading, two sites, the second heading, the totals of the largest site,
        // and where that site is.
        QCOMPARE(lines.size(), 6);
        QCOMPARE(lines[0], QStringLiteral("[ Top 10 memory consumers ]"));
        QVERIFY(lines[1].contains(QStringLiteral("qVersion")));
        QVERIFY(lines[1].contains(QStringLiteral("size=1.0 KiB, count=2")));
        QVERIFY(lines[2].contains(QStringLiteral("qSharedBuild")));
        QCOMPARE(lines[3], QStringLiteral("[ Top Traceback ]"));
        QCOMPARE(lines[4], QStringLiteral("2 memory blocks: 1.0 KiB"));
        QVERIFY(lines[5].contains(QStringLiteral("qVersion")));

        // At most ten entries; 512 bytes print as 0.5.
        QList<velmoracore::MemorySiteStats> many;
        for (int i = 0; i < 12; ++i)
            many.append({QStringLiteral("s%1").arg(i), 1, 512});
        const QStringList report = velmoracore::MemoryReport::top_lines(many);
        // Twelve sites go in and ten come out, between one heading and the three closing lines.
        // The second heading is therefore at index 11.
        QCOMPARE(report.size(), 1 + 10 + 3);
        QCOMPARE(report[11], QStringLiteral("[ Top Traceback ]"));
        QCOMPARE(report[12], QStringLiteral("1 memory blocks: 0.5 KiB"));
    }
};

// QTEST_MAIN creates the application object before the test object, which the widgets need. The
// moc include after it is required because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(tst_MainWinShell)
#include "tst_main_win_shell.moc"
