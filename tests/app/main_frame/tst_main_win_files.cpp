/*
 * Drives a main window through opening files from the command line, the request list and the file
 * dialog, and checks what is opened, what is asked and which errors surface. initTestCase fills
 * one temporary folder that the tests read by name. A test loads the modal box driver with its
 * answers, starts the recorders, builds a window and triggers the opening. Configuration reads run
 * on another thread, so records are compared once _opening_files() has turned false. Tests that
 * look at the middle of a read first put a held read into the window.
 */
#include "main_win_support.h"

#include "support/held_local_read.h"
#include "support/modal_box_driver.h"

#include "app/job_coordination/thread_coordinator.h"
#include "app/job_coordination/thread_manager.h"

#include "core/base/core_def.h"
#include "core/base/log_manager.h"
#include "support/test_waits.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

#include <memory>

using namespace velmora;

namespace {

// auto_config searches the log for the host name in this text, so a change to the address has to
// be made there too, or that check would pass without testing anything.
const QString kConfigText = QStringLiteral("[general]\nwebsite_url = https://corp.example.net\n");

void write_file(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// "%D" stands for the fixture folder.
QStringList in_dir(const QStringList &entries, const QString &dir)
{
    // Each entry is copied first, since replace() changes the string in place. With dir "/tmp/a",
    // "%D/x.csv" becomes "/tmp/a/x.csv", while "velmora" passes through unchanged.
    QStringList out;
    for (const QString &e : entries)
        out << QString(e).replace(QStringLiteral("%D"), dir);
    return out;
}

// The window's configuration reads, each held at its start (see HeldLocalRead).
ConfigFileReadThread::Read held_config_read(velmoratest::HeldLocalRead &held)
{
    // held is captured by reference, so it has to exist for as long as a read may still call this
    // function; the tests wait for the reads to end before they return.
    return [&held](const QString &path, ConfigFileReadThread::Part part, const std::function<bool()> &should_stop) {
        held.hold(should_stop);
        return ConfigFileReadThread::read_file(path, part, should_stop);
    };
}

struct AutoConfigAnswer {
    bool answered = false;
    bool handled = false;
    std::exception_ptr error;
};

// _handle_auto_config to its answer.
void handle_auto_config(MainWin &w, const QString &path, AutoConfigAnswer &out)
{
    // Shared with the callback rather than writing to out directly: if the wait below times out,
    // this function returns and the caller's variable may be gone when a late answer arrives.
    auto answer = std::make_shared<AutoConfigAnswer>();
    w._handle_auto_config(path, [answer](bool handled, std::exception_ptr error) {
        QVERIFY(!answer->answered);
        *answer = {true, handled, error};
    });
    // On a timeout the macro returns from this helper and out keeps its defaults, which look like
    // an unhandled file. Callers therefore check currentTestFailed() before they read out.
    QTRY_VERIFY_WITH_TIMEOUT(answer->answered, velmora_test::wait_ms());
    out = *answer;
}

struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

void choose_files(const QStringList &paths)
{
    // The dialog function is static, so a choice stays in force for later windows until it is
    // replaced. The lambda holds its own copy of the list.
    MainWin::open_files_dialog() = [paths](QWidget *, const QString &, const QString &, const QString &) { return paths; };
}

} // namespace

class tst_MainWinFiles : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    QString d;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        d = m_dir.path();
        write_file(d + "/x.csv", "a,b\n1,2\n");
        write_file(d + "/book.xlsx", "not checked here");
        write_file(d + "/data.json", "[]");
        write_file(d + "/setup.EXE", "MZ");
        write_file(d + "/tool.py", "print(1)");
        write_file(d + "/start_app", "#!/bin/sh");
        write_file(d + "/lib.so", "");
        write_file(d + "/archive.tar.gz", "");
        write_file(d + "/.hidden", "");
        QDir(d).mkpath(QStringLiteral("folder"));
        // A worksheet is a zip archive; a non-zip file with the worksheet extension is configuration.
        write_file(d + "/ws" + velmoracore::CoreDef::APP_FILE_TYPE, QByteArray("PK\x03\x04rest", 8));
        write_file(d + "/cfg" + velmoracore::CoreDef::APP_FILE_TYPE, kConfigText.toUtf8());
        // Same text as cfg but with the extension in upper case: the rows expect it to open like
        // data, without a question, so the extension is compared with its case.
        write_file(d + "/upper" + velmoracore::CoreDef::APP_FILE_TYPE.toUpper(), kConfigText.toUtf8());
        // A folder with the extension: the question comes, then reading it fails.
        QDir(d).mkpath(QStringLiteral("broken") + velmoracore::CoreDef::APP_FILE_TYPE);
        // An open of a named pipe blocks until a writer comes: it is never opened.
        QCOMPARE(::mkfifo(QFile::encodeName(d + "/pipe.vmr").constData(), 0600), 0);
        const qint64 bound = ConfigFileReadThread::MAX_CONFIG_BYTES;
        // One '#', bound - 2 fillers and one newline make exactly bound bytes: 1 + 1048574 + 1 =
        // 1048576. The next file has one filler more and so exceeds the bound by a single byte.
        write_file(d + "/at_bound.vmr", "#" + QByteArray(bound - 2, 'x') + "\n");
        write_file(d + "/over_bound.vmr", "#" + QByteArray(bound - 1, 'x') + "\n");
        write_file(d + "/y.csv", "c\n3\n");
    }

    void init()
    {
        MainWin::timings() = MainWin::Timings{.first_entry_check = 60000};
    }

    void start_up_opening_data()
    {
        QTest::addColumn<QStringList>("command_line");
        QTest::addColumn<QStringList>("requests");
        QTest::addColumn<QStringList>("opened");
        // Kept apart from opened because the two can differ: a command line whose entries are all
        // skipped opens nothing and still counts as a request.
        QTest::addColumn<bool>("requested");
        QTest::newRow("mixed command line: the files the app opens")
            << QStringList{"velmora", "%D/x.csv", "%D/tool.py", "%D/start_app", "%D/gone.csv", "%D/setup.EXE"}
            << QStringList{} << QStringList{"%D/x.csv", "%D/setup.EXE"} << true;
        QTest::newRow("nothing") << QStringList{"velmora"} << QStringList{} << QStringList{} << false;
        QTest::newRow("requests only") << QStringList{"velmora"} << QStringList{"%D/data.json", "%D/lib.so"}
                                       << QStringList{"%D/data.json"} << true;
        // x.csv appears in both lists and is opened once; the command line comes first, and then
        // the requests that it did not already name.
        QTest::newRow("request also on the command line")
            << QStringList{"velmora", "%D/x.csv"} << QStringList{"%D/x.csv", "%D/data.json"}
            << QStringList{"%D/x.csv", "%D/data.json"} << true;
        // Duplicates are found by comparing the path text, not the file behind it: "%D/./x.csv"
        // differs from "%D/x.csv" as text, so the same file is opened twice.
        QTest::newRow("request in another form of the path")
            << QStringList{"velmora", "%D/x.csv"} << QStringList{"%D/./x.csv"}
            << QStringList{"%D/x.csv", "%D/./x.csv"} << true;
        QTest::newRow("skipped entries still count as requested")
            << QStringList{"velmora", "%D/tool.py"} << QStringList{} << QStringList{} << true;
        QTest::newRow("extensions by the last dot of the name")
            << QStringList{"velmora", "%D/archive.tar.gz", "%D/.hidden", "%D/folder"} << QStringList{}
            << QStringList{"%D/archive.tar.gz", "%D/.hidden", "%D/folder"} << true;
        // cfg.vmr is missing from the opened list because it raises the question, which the test
        // answers with No; either answer takes the file out of the opening.
        QTest::newRow("worksheets and configuration")
            << QStringList{"velmora", "%D/ws.vmr", "%D/cfg.vmr", "%D/upper.VMR"} << QStringList{}
            << QStringList{"%D/ws.vmr", "%D/upper.VMR"} << true;
    }

    void start_up_opening()
    {
        QFETCH(QStringList, command_line);
        QFETCH(QStringList, requests);
        QFETCH(QStringList, opened);
        QFETCH(bool, requested);
        test::ModalBoxDriver boxes({test::ModalAction::press(QMessageBox::No)});
        mwtest::RegistryRecorder reg;
        // Declared before the window, which keeps a pointer to this list, and so destroyed after
        // it.
        QStringList files = in_dir(requests, d);
        auto w = mwtest::make_window(nullptr, false, &files);
        w->command_line_override = in_dir(command_line, d);
        QCOMPARE(w->_has_initial_files_requested(), requested);
        w->_open_initial_files_startup_blocking();
        QTRY_VERIFY_WITH_TIMEOUT(!w->_opening_files(), velmora_test::wait_ms());
        QCOMPARE(reg.opened, in_dir(opened, d));
        for (const QStringList &args : reg.open_args)
            QCOMPARE(args, QStringList({QString(), QStringLiteral("keep")}));
        // Only the non-zip worksheet file asks.
        QCOMPARE(boxes.count(), command_line.contains(QStringLiteral("%D/cfg.vmr")) ? 1 : 0);
        QVERIFY(reg.settings.isEmpty());
    }

    void auto_config_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("answer");
        // handled means that the file was configuration and needs no tab, whatever the answer;
        // applied means that the settings were asked for, which takes a Yes.
        QTest::addColumn<bool>("handled");
        QTest::addColumn<bool>("applied");
        QTest::newRow("zip worksheet") << "ws.vmr" << int(QMessageBox::Yes) << false << false;
        QTest::newRow("configuration, yes") << "cfg.vmr" << int(QMessageBox::Yes) << true << true;
        QTest::newRow("configuration, no") << "cfg.vmr" << int(QMessageBox::No) << true << false;
        // -1 is no button: the test turns it into Escape. Closing the box counts as No, and the
        // file is still handled.
        QTest::newRow("configuration, box closed") << "cfg.vmr" << -1 << true << false;
        QTest::newRow("extension in other case") << "upper.VMR" << int(QMessageBox::Yes) << false << false;
        QTest::newRow("data file") << "x.csv" << int(QMessageBox::Yes) << false << false;
    }

    void auto_config()
    {
        QFETCH(QString, file);
        QFETCH(int, answer);
        QFETCH(bool, handled);
        QFETCH(bool, applied);
        velmoracore::LogCapture cap;
        // Rows that expect no question load an answer too; if a box came up, it would be answered
        // and counted, and the test would fail on the count instead of hanging.
        test::ModalBoxDriver boxes(
            {answer < 0 ? test::ModalAction::escape() : test::ModalAction::press(QMessageBox::StandardButton(answer))});
        mwtest::RegistryRecorder reg;
        auto w = mwtest::make_window();
        AutoConfigAnswer got;
        handle_auto_config(*w, d + u'/' + file, got);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(got.handled, handled);
        QVERIFY(!got.error);
        QCOMPARE(boxes.count(), handled ? 1 : 0);
        if (handled) {
            QCOMPARE(boxes.last().title, QStringLiteral("Add configuration?"));
            QCOMPARE(boxes.last().text,
                     QStringLiteral("The file you are about to open contains some configuration, which can help "
                                    "you setup quicker.\n\nWould you like to open app settings to view this "
                                    "configuration?"));
            QCOMPARE(boxes.last().buttons, QMessageBox::Yes | QMessageBox::No);
            QCOMPARE(boxes.last().default_button, QMessageBox::Yes);
        }
        const QList<QStringList> expected_settings = applied ? QList<QStringList>{{kConfigText, QString()}} : QList<QStringList>{};
        QCOMPARE(reg.settings, expected_settings);
        // The handler itself opens no tab in any row; when handled is false, opening the file is
        // left to the code that called it.
        QVERIFY(reg.opened.isEmpty());
        // The configuration may hold secrets: it never reaches the log.
        QCOMPARE(cap.count(QStringLiteral("corp.example.net")), 0);
    }

    void open_command()
    {
        test::ModalBoxDriver boxes({test::ModalAction::press(QMessageBox::Yes)});
        mwtest::RegistryRecorder reg;
        auto w = mwtest::make_window();
        runtime_snapshot_glbl().last_used_folder = d;
        QStringList asked;
        MainWin::open_files_dialog() = [&](QWidget *parent, const QString &caption, const QString &dir,
                                           const QString &filter) {
            asked << (parent == w.get() ? QStringLiteral("window") : QStringLiteral("other")) << caption << dir
                  << filter;
            // Of these five files cfg.vmr is the one that raises the question. The driver answers
            // Yes, which gives one settings request, and the other four are opened in this order.
            return QStringList{d + "/x.csv", d + "/book.xlsx", d + "/cfg.vmr", d + "/ws.vmr", d + "/upper.VMR"};
        };
        w->action_open_menu->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(!w->_opening_files(), velmora_test::wait_ms());
        QCOMPARE(asked, QStringList({"window", "Open File", d, "Data and Velmora AI files (*.csv *.vmr *.xlsx *.json)"}));
        QCOMPARE(reg.opened, QStringList({d + "/x.csv", d + "/book.xlsx", d + "/ws.vmr", d + "/upper.VMR"}));
        QCOMPARE(reg.settings, (QList<QStringList>{{kConfigText, QString()}}));
        QCOMPARE(boxes.count(), 1);
        QCOMPARE(runtime_snapshot_glbl().last_used_folder, d);

        // Cancelled: nothing.
        MainWin::open_files_dialog() = [](QWidget *, const QString &, const QString &, const QString &) {
            return QStringList();
        };
        w->action_open->trigger();
        QCOMPARE(reg.opened.size(), 4);
        QCOMPARE(boxes.count(), 1);
    }

    void open_failure_reaches_the_hook()
    {
        test::ModalBoxDriver boxes({test::ModalAction::press(QMessageBox::Yes), test::ModalAction::press(QMessageBox::Yes)});
        mwtest::RegistryRecorder reg;
        auto w = mwtest::make_window();
        mwtest::UncaughtRecorder hook;
        // broken.vmr is a folder: the question comes, the driver says Yes, and the read that
        // follows fails. x.csv is already open by then, and data.json behind it is dropped.
        choose_files({d + "/x.csv", d + "/broken.vmr", d + "/data.json"});
        w->action_open_menu->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(!w->_opening_files(), velmora_test::wait_ms());
        QCOMPARE(reg.opened, QStringList{d + "/x.csv"}); // the paths after the failure are not handled
        // Paths chosen later open again.
        choose_files({d + "/data.json"});
        w->action_open_menu->trigger();
        // No wait is needed: with no configuration check ahead of it, a data file opens within
        // trigger().
        QCOMPARE(reg.opened, QStringList({d + "/x.csv", d + "/data.json"}));
        // (The tab manager here has no worksheet kind and reports each opened path too.)
        const qsizetype at = hook.texts.indexOf(QStringLiteral("IOError: Couldn't open file"));
        QVERIFY(at >= 0);
        QCOMPARE(hook.texts.filter(QStringLiteral("IOError")).size(), 1);
        // The cause travels with it.
        try {
            std::rethrow_exception(hook.errors.at(at));
        } catch (const velmoracore::IOError &e) {
            try {
                // rethrow_if_nested returns quietly when nothing is nested, and the QFAIL after it
                // then reports the missing cause. An attached IOError lands in the inner catch,
                // where its message must name the file.
                std::rethrow_if_nested(e);
                QFAIL("no cause attached");
            } catch (const velmoracore::IOError &cause) {
                QVERIFY(cause.message().contains(QStringLiteral("broken.vmr")));
            }
        }
    }

    // What cannot be read, or is larger than settings text may be, fails after the Yes with
    // the path and the reason; a file of exactly the bound is whole.
    void configuration_read_failures_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("error");
        // The expected reason is taken from the system by trying to open the folder here, since
        // its wording can differ between platforms and languages.
        const QString dir_path = d + "/broken.vmr";
        QFile dir_file(dir_path);
        QVERIFY(!dir_file.open(QIODevice::ReadOnly | QIODevice::Text));
        QTest::newRow("a folder: the system's reason")
            << "broken.vmr" << "IOError: Could not read " + dir_path + ": " + dir_file.errorString();
        QTest::newRow("a named pipe is not opened")
            << "pipe.vmr"
            << "IOError: Could not read " + d + "/pipe.vmr: '" + d +
                   "/pipe.vmr' is a named pipe (FIFO), not a regular file: only regular files are read";
        QTest::newRow("over the bound")
            << "over_bound.vmr"
            << "IOError: Could not read " + d +
                   "/over_bound.vmr: a configuration file holds at most 1 MiB (1048576 bytes); this one is larger";
        QTest::newRow("at the bound") << "at_bound.vmr" << QString();
    }

    void configuration_read_failures()
    {
        QFETCH(QString, file);
        QFETCH(QString, error);
        test::ModalBoxDriver boxes({test::ModalAction::press(QMessageBox::Yes)});
        mwtest::RegistryRecorder reg;
        auto w = mwtest::make_window();
        AutoConfigAnswer got;
        handle_auto_config(*w, d + u'/' + file, got);
        if (QTest::currentTestFailed())
            return;
        // handled is true even where the read failed, since the question came first; the failure
        // arrives beside it as error.
        QVERIFY(got.handled);
        QCOMPARE(boxes.count(), 1);
        QCOMPARE(got.error ? velmoracore::Err::describe(got.error) : QString(), error);
        QCOMPARE(reg.settings.size(), error.isEmpty() ? 1 : 0);
        // The file is plain ASCII, so its 1048576 bytes become as many characters; a shorter text
        // would mean that the end was cut off.
        if (error.isEmpty())
            QCOMPARE(reg.settings.first().first().size(), ConfigFileReadThread::MAX_CONFIG_BYTES);
    }

    // Both reads run on a task: while one is held the window paints and takes events, and
    // the question waits for it.
    void configuration_is_read_off_the_ui_thread()
    {
        test::ModalBoxDriver boxes({test::ModalAction::press(QMessageBox::Yes)});
        mwtest::RegistryRecorder reg;
        auto w = mwtest::make_window();
        velmoratest::HeldLocalRead held;
        w->config_file_read = held_config_read(held);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        choose_files({d + "/cfg.vmr"});
        w->action_open_menu->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(held.started, velmora_test::wait_ms());
        QVERIFY(held.thread.load() != QThread::currentThread());
        PaintCounter counter;
        w->installEventFilter(&counter);
        bool timer_ran = false;
        // Both the timer and the paint requested by update() need the event loop to run. If the
        // read blocked the UI thread, neither would come and the wait would time out.
        QTimer::singleShot(0, w.get(), [&] { timer_ran = true; });
        w->update();
        QTRY_VERIFY_WITH_TIMEOUT(timer_ran && counter.paints > 0, velmora_test::wait_ms());
        w->removeEventFilter(&counter);
        QCOMPARE(boxes.count(), 0);
        QVERIFY(w->_opening_files());
        // Cleared before the release, so that the last check sees the thread of the second read.
        // The other way round, the second read could store its thread first and have it wiped;
        // without the clearing, the value of the first read would pass.
        held.thread = nullptr;
        held.release = true;
        QTRY_VERIFY_WITH_TIMEOUT(!w->_opening_files(), velmora_test::wait_ms());
        QCOMPARE(boxes.count(), 1);
        QCOMPARE(reg.settings, (QList<QStringList>{{kConfigText, QString()}}));
        // The text's read after the Yes ran on a task too.
        QVERIFY(held.thread.load() && held.thread.load() != QThread::currentThread());
    }

    // Chosen files open, and the question comes, in the order chosen, whatever a read holds.
    void mixed_choices_keep_their_order()
    {
        test::ModalBoxDriver boxes({test::ModalAction::press(QMessageBox::Yes)});
        mwtest::RegistryRecorder reg;
        auto w = mwtest::make_window();
        velmoratest::HeldLocalRead held;
        w->config_file_read = held_config_read(held);
        choose_files({d + "/x.csv", d + "/cfg.vmr", d + "/ws.vmr", d + "/y.csv"});
        w->action_open_menu->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(held.started, velmora_test::wait_ms());
        QCOMPARE(reg.events, QStringList{"open " + d + "/x.csv"});
        held.release = true;
        QTRY_VERIFY_WITH_TIMEOUT(!w->_opening_files(), velmora_test::wait_ms());
        QCOMPARE(reg.events, QStringList({"open " + d + "/x.csv", "settings", "open " + d + "/ws.vmr", "open " + d + "/y.csv"}));
        QCOMPARE(boxes.count(), 1);

        // A second choice made while the first waits comes after all of the first.
        boxes.push(test::ModalAction::press(QMessageBox::No));
        reg.events.clear();
        // Both flags are set back before the trigger; a release left at true would let the new
        // read through at once, and an old started would end the wait below too early.
        held.started = false;
        held.release = false;
        choose_files({d + "/cfg.vmr", d + "/x.csv"});
        w->action_open_menu->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(held.started, velmora_test::wait_ms());
        choose_files({d + "/y.csv"});
        w->action_open_menu->trigger();
        // Not even y.csv has opened, although nothing in its own choice needs a read.
        QVERIFY(reg.events.isEmpty());
        held.release = true;
        QTRY_VERIFY_WITH_TIMEOUT(!w->_opening_files(), velmora_test::wait_ms());
        QCOMPARE(reg.events, QStringList({"open " + d + "/x.csv", "open " + d + "/y.csv"}));
        QCOMPARE(boxes.count(), 2);
    }

    // A window that goes while its read is held: the read ends, and nothing comes after it.
    void window_destroyed_during_the_read()
    {
        test::ModalBoxDriver boxes({test::ModalAction::press(QMessageBox::Yes)});
        mwtest::RegistryRecorder reg;
        mwtest::UncaughtRecorder hook;
        auto w = mwtest::make_window();
        velmoratest::HeldLocalRead held;
        w->config_file_read = held_config_read(held);
        choose_files({d + "/cfg.vmr", d + "/x.csv"});
        w->action_open_menu->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(held.started, velmora_test::wait_ms());
        // The reference points into the window's thread manager, so the id has to be copied out
        // before w.reset().
        const QList<quint64> &started = w->thread_manager->_instance_thread_id_history_list;
        QVERIFY(!started.isEmpty()); // the read is a task
        const quint64 id = started.last();
        w.reset();
        // The window's going stops the held read.
        QTRY_VERIFY_WITH_TIMEOUT(held.stop_seen, velmora_test::wait_ms());
        // The thread coordinator is global and outlives the window. Waiting until it no longer
        // knows the thread also keeps held, which the read uses by reference, in place until the
        // read is over.
        QTRY_VERIFY_WITH_TIMEOUT(!thread_coordinator_glbl()._find_thread(id), velmora_test::wait_ms());
        // Room for what a completion would have posted.
        QTest::qWait(50);
        QCOMPARE(boxes.count(), 0);
        QVERIFY(reg.events.isEmpty());
        QVERIFY(hook.texts.isEmpty());
    }

    void cleanupTestCase()
    {
        MainWin::open_files_dialog() = nullptr;
    }
};

QTEST_MAIN(tst_MainWinFiles)
#include "tst_main_win_files.moc"
