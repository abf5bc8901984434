#include "main_win_support.h"

#include "support/modal_box_driver.h"

#include "core/base/core_def.h"
#include "core/base/log_manager.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace velmora;

namespace {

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
    QStringList out;
    for (const QString &e : entries)
        out << QString(e).replace(QStringLiteral("%D"), dir);
    return out;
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
        write_file(d + "/upper" + velmoracore::CoreDef::APP_FILE_TYPE.toUpper(), kConfigText.toUtf8());
        // A folder with the extension: the question comes, then reading it fails.
        QDir(d).mkpath(QStringLiteral("broken") + velmoracore::CoreDef::APP_FILE_TYPE);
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
        QTest::addColumn<bool>("requested");
        QTest::newRow("mixed command line: the files the app opens")
            << QStringList{"velmora", "%D/x.csv", "%D/tool.py", "%D/start_app", "%D/gone.csv", "%D/setup.EXE"}
            << QStringList{} << QStringList{"%D/x.csv", "%D/setup.EXE"} << true;
        QTest::newRow("nothing") << QStringList{"velmora"} << QStringList{} << QStringList{} << false;
        QTest::newRow("requests only") << QStringList{"velmora"} << QStringList{"%D/data.json", "%D/lib.so"}
                                       << QStringList{"%D/data.json"} << true;
        QTest::newRow("request also on the command line")
            << QStringList{"velmora", "%D/x.csv"} << QStringList{"%D/x.csv", "%D/data.json"}
            << QStringList{"%D/x.csv", "%D/data.json"} << true;
        QTest::newRow("request in another form of the path")
            << QStringList{"velmora", "%D/x.csv"} << QStringList{"%D/./x.csv"}
            << QStringList{"%D/x.csv", "%D/./x.csv"} << true;
        QTest::newRow("skipped entries still count as requested")
            << QStringList{"velmora", "%D/tool.py"} << QStringList{} << QStringList{} << true;
        QTest::newRow("extensions by the last dot of the name")
            << QStringList{"velmora", "%D/archive.tar.gz", "%D/.hidden", "%D/folder"} << QStringList{}
            << QStringList{"%D/archive.tar.gz", "%D/.hidden", "%D/folder"} << true;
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
        QStringList files = in_dir(requests, d);
        auto w = mwtest::make_window(nullptr, false, &files);
        w->command_line_override = in_dir(command_line, d);
        QCOMPARE(w->_has_initial_files_requested(), requested);
        w->_open_initial_files_startup_blocking();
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
        QTest::addColumn<bool>("handled");
        QTest::addColumn<bool>("applied");
        QTest::newRow("zip worksheet") << "ws.vmr" << int(QMessageBox::Yes) << false << false;
        QTest::newRow("configuration, yes") << "cfg.vmr" << int(QMessageBox::Yes) << true << true;
        QTest::newRow("configuration, no") << "cfg.vmr" << int(QMessageBox::No) << true << false;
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
        test::ModalBoxDriver boxes(
            {answer < 0 ? test::ModalAction::escape() : test::ModalAction::press(QMessageBox::StandardButton(answer))});
        mwtest::RegistryRecorder reg;
        auto w = mwtest::make_window();
        QCOMPARE(w->_handle_auto_config(d + u'/' + file), handled);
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
            return QStringList{d + "/x.csv", d + "/book.xlsx", d + "/cfg.vmr", d + "/ws.vmr", d + "/upper.VMR"};
        };
        w->action_open_menu->trigger();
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
        MainWin::open_files_dialog() = [&](QWidget *, const QString &, const QString &, const QString &) {
            return QStringList{d + "/x.csv", d + "/broken.vmr", d + "/data.json"};
        };
        QVERIFY_THROWS_EXCEPTION(velmoracore::IOError, w->_on_open());
        reg.opened.clear();
        w->action_open_menu->trigger();
        QCOMPARE(reg.opened, QStringList{d + "/x.csv"}); // the paths after the failure are not handled
        // (The tab manager here has no worksheet kind and reports each opened path too.)
        const qsizetype at = hook.texts.indexOf(QStringLiteral("IOError: Couldn't open file"));
        QVERIFY(at >= 0);
        QCOMPARE(hook.texts.filter(QStringLiteral("IOError")).size(), 1);
        // The cause travels with it.
        try {
            std::rethrow_exception(hook.errors.at(at));
        } catch (const velmoracore::IOError &e) {
            try {
                std::rethrow_if_nested(e);
                QFAIL("no cause attached");
            } catch (const velmoracore::IOError &cause) {
                QVERIFY(cause.message().contains(QStringLiteral("broken.vmr")));
            }
        }
    }

    void cleanupTestCase()
    {
        MainWin::open_files_dialog() = nullptr;
    }
};

QTEST_MAIN(tst_MainWinFiles)
#include "tst_main_win_files.moc"
