// The worker's known services against small stand-in programs: a start that never accepts
// is stopped and not handed out again, and the next request starts a fresh instance.
#include "core/base/vmr_error.h"
#include "worker/known_services.h"
#include "support/test_waits.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>
#include <optional>
#include <sys/stat.h>

using velmora::worker::KnownServices;

namespace {

QString write_program(const QTemporaryDir &dir, const QString &name, const QByteArray &text)
{
    const QString path = dir.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size())
        return {};
    // Closing flushes what QFile still buffers, so the whole script is on disk before anything
    // runs it.
    f.close();
    // A newly written file has no execute bit. Without ExeOwner the script could not be started by
    // its path.
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

// Pids of the running processes whose command line holds the text.
QStringList pids_with(const QString &text)
{
    // Walks the numbered process folders along with the other folders in /proc. Those without a
    // cmdline, such as /proc/sys, fail to open and are skipped, and so is a process that ends
    // during the walk.
    QStringList out;
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile f(QStringLiteral("/proc/%1/cmdline").arg(pid));
        // The kernel separates the arguments in cmdline with NUL bytes. Turning them into spaces
        // gives one line of text, in which a script's path is found after its interpreter's.
        if (f.open(QIODevice::ReadOnly) && QString::fromUtf8(f.readAll().replace('\0', ' ')).contains(text))
            out << pid;
    }
    return out;
}

// Tells whether a client can connect to what get_or_start handed out. A non-empty socket path is
// tried as a Unix socket, otherwise the port is tried on the loopback address. waitForConnected
// blocks by itself, so no event loop has to run here.
bool accepts(const KnownServices::Running &running)
{
    if (!running.socket.isEmpty()) {
        QLocalSocket s;
        s.connectToServer(running.socket);
        return s.waitForConnected(velmora_test::wait_ms());
    }
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, quint16(running.port));
    return s.waitForConnected(velmora_test::wait_ms());
}

// Asks from a thread of its own, as the worker's requests do, while this thread runs the
// events the processes need. The port, or the failure's text.
struct Attempt {
    // Stays empty when get_or_start threw. In that case error holds the exception's text, and
    // after a success error is empty.
    std::optional<KnownServices::Running> running;
    QString error;
};

// Starts a thread for one get_or_start call and returns when that thread has finished. The lambda
// captures got, svc and args by reference, which holds because the loop below does not let this
// function return earlier.
Attempt ask(KnownServices &services, const QString &svc = QStringLiteral("jupyter_lab"), const QStringList &args = {})
{
    Attempt got;
    std::unique_ptr<QThread> t(QThread::create([&]() {
        try {
            got.running = services.get_or_start(svc, args, {});
        } catch (const std::exception &e) {
            // The exception has to be caught inside the thread: one that left the thread's
            // function would end the whole test program instead of failing one test.
            got.error = QString::fromUtf8(e.what());
        }
    }));
    t->start();
    // wait(10) gives false after 10 ms while the thread still runs, and the pending events are
    // then handled before the next wait. A plain wait() would block this thread's events for the
    // whole start. Once it gives true, got is complete and can be read without a lock.
    while (!t->wait(10))
        QCoreApplication::processEvents();
    return got;
}

} // namespace

// Qt Test runs the private slots one after another, with initTestCase first and cleanupTestCase
// last. The tests share the program set through jupyter_program(), the environment variables and
// the folder dir, so a test sets what it needs before it asks, and they could not run side by
// side.
class TstKnownServices : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    QString silent;
    QString serving;
    QString recording;

private Q_SLOTS:
    // Writes the programs before the first test. When a check fails here, Qt Test skips the test
    // functions, so they need not check these paths again.
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        // Runs but never listens, like a server stuck in its start.
        silent = write_program(dir, QStringLiteral("silent-notebook"), "#!/bin/sh\nexec sleep 600\n");
        // Listens on the socket it is given, as the notebook server does.
        serving = write_program(dir, QStringLiteral("serving-notebook"),
                                "#!/usr/bin/python3\n"
                                "import socket, sys, time\n"
                                "path = [a for a in sys.argv if a.startswith('--sock=')][0][7:]\n"
                                "s = socket.socket(socket.AF_UNIX); s.bind(path); s.listen()\n"
                                "while True: s.accept()\n");
        // Records its arguments, then listens on the port it is given, in either spelling.
        const QByteArray records = "#!/usr/bin/python3\n"
                                   "import os, socket, sys\n"
                                   "args = sys.argv[1:]\n"
                                   "open(os.environ['SERVICE_RECORD'], 'w').write('\\n'.join(args))\n"
                                   "open(os.environ['SERVICE_RECORD'] + '.where', 'w').write('\\n'.join(\n"
                                   "    [os.getcwd(), os.environ.get('MLFLOW_BACKEND_STORE_URI', ''),\n"
                                   "     os.environ.get('JUPYTER_RUNTIME_DIR', '')]))\n"
                                   "sock = [a[7:] for a in args if a.startswith('--sock=')]\n"
                                   "if sock:\n"
                                   "    s = socket.socket(socket.AF_UNIX); s.bind(sock[0])\n"
                                   "else:\n"
                                   "    s = socket.socket(); s.bind(('127.0.0.1', int(args[args.index('--port') + 1])))\n"
                                   "s.listen()\n"
                                   "while True: s.accept()\n";
        // The arguments go to the file named by SERVICE_RECORD, one a line. A second file ending
        // in .where gets three lines: the working folder, MLFLOW_BACKEND_STORE_URI and
        // JUPYTER_RUNTIME_DIR, with an empty line for an unset variable. Both are written before
        // the script listens, so they exist by the time a connection can succeed.
        recording = write_program(dir, QStringLiteral("recording-notebook"), records);
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("bin")));
        QVERIFY(!write_program(dir, QStringLiteral("bin/mlflow"), records).isEmpty());
        QVERIFY(!silent.isEmpty() && !serving.isEmpty() && !recording.isEmpty());
    }

    void a_start_that_never_accepts_is_stopped_and_not_reused()
    {
        KnownServices services(dir.path(), 1500);
        KnownServices::jupyter_program() = silent;
        const Attempt hung = ask(services);
        QVERIFY2(hung.error.contains(QStringLiteral("did not start on this Cloud Worker")), qPrintable(hung.error));
        // The hung process was stopped with its failure.
        QVERIFY(pids_with(silent).isEmpty());
        // A failed start leaves no port on record for the service.
        QVERIFY(!services.port_of(QStringLiteral("jupyter_lab")));

        // The next request starts a new instance, one that accepts.
        KnownServices::jupyter_program() = serving;
        // The same services object is asked again, so anything the failed start had left in it
        // would show up here.
        const Attempt got = ask(services);
        QVERIFY2(got.running, qPrintable(got.error));
        QVERIFY(accepts(*got.running));
        QCOMPARE(pids_with(serving).size(), 1);
        QCOMPARE(services.port_of(QStringLiteral("jupyter_lab")), got.running->port);
        // And that one is kept.
        const Attempt again = ask(services);
        QVERIFY(again.running);
        QCOMPARE(again.running->socket, got.running->socket);
        // Still one process after two successful requests: the second was answered with the
        // running instance, not with another start.
        QCOMPARE(pids_with(serving).size(), 1);
    }

    // Here the program exits by itself with status 3, where the test above has one that keeps
    // running. All three requests go to one services object.
    void a_start_that_ends_before_accepting_is_not_kept()
    {
        KnownServices services(dir.path(), 60000);
        KnownServices::jupyter_program() = write_program(dir, QStringLiteral("failing-notebook"), "#!/bin/sh\nexit 3\n");
        // The second round shows that the first failure was not remembered as a running service:
        // the request fails again with the same text.
        for (int i = 0; i < 2; ++i)
            QVERIFY(ask(services).error.contains(QStringLiteral("did not start on this Cloud Worker")));
        KnownServices::jupyter_program() = serving;
        const Attempt got = ask(services);
        QVERIFY2(got.running, qPrintable(got.error));
        QVERIFY(accepts(*got.running));
    }

    // A request names what to start: the token, the address, the port and the authentication
    // stay the worker's, whatever arguments it carries.
    void start_arguments_the_application_does_not_send_refused_data()
    {
        QTest::addColumn<QString>("svc");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");
        const QString jupyter = QStringLiteral("The Cloud Worker does not start jupyter_lab with the argument \"%1\": it sets "
                                               "the service's token, address and port itself and takes no arguments from a request");
        const QString mlflow = QStringLiteral("The Cloud Worker does not start mlflow with the argument \"%1\": it sets the "
                                              "service's token, address and port itself and takes only --default-artifact-root "
                                              "and --artifacts-destination from a request, each with its value");
        const QString no_value = QStringLiteral("The Cloud Worker does not start mlflow with the argument \"%1\" without its value");
        QTest::newRow("no token") << "jupyter_lab" << QStringList{"--NotebookApp.token="} << jupyter.arg("--NotebookApp.token");
        // The message names the argument up to its equals sign, so the value "chosen-secret" does
        // not appear in it.
        QTest::newRow("a token of its own") << "jupyter_lab" << QStringList{"--NotebookApp.token=chosen-secret"}
                                            << jupyter.arg("--NotebookApp.token");
        // The value is an argument of its own here, and an empty one. The name alone is enough for
        // the refusal.
        QTest::newRow("no password") << "jupyter_lab" << QStringList{"--NotebookApp.password", ""} << jupyter.arg("--NotebookApp.password");
        QTest::newRow("every address") << "jupyter_lab" << QStringList{"--ip=0.0.0.0"} << jupyter.arg("--ip");
        QTest::newRow("a port") << "jupyter_lab" << QStringList{"--port=8888"} << jupyter.arg("--port");
        // This option is accepted for mlflow, but what is accepted depends on the service, and
        // jupyter_lab takes none.
        QTest::newRow("MLflow's option") << "jupyter_lab" << QStringList{"--default-artifact-root", "/srv/a"}
                                         << jupyter.arg("--default-artifact-root");
        QTest::newRow("mlflow address") << "mlflow" << QStringList{"--host", "0.0.0.0"} << mlflow.arg("--host");
        QTest::newRow("mlflow port") << "mlflow" << QStringList{"--port", "80"} << mlflow.arg("--port");
        QTest::newRow("mlflow authentication") << "mlflow" << QStringList{"--app-name", "basic-auth"} << mlflow.arg("--app-name");
        // The first pair is accepted, so the refusal of --host shows that checking goes on through
        // the whole list.
        QTest::newRow("after the application's") << "mlflow" << QStringList{"--default-artifact-root", "/srv/a", "--host", "0.0.0.0"}
                                                 << mlflow.arg("--host");
        // What follows the option begins with "--" and does not count as its value, so the message
        // names the option before it, not --host.
        QTest::newRow("option as a value") << "mlflow" << QStringList{"--artifacts-destination", "--host=0.0.0.0"}
                                           << no_value.arg("--artifacts-destination");
        QTest::newRow("no value") << "mlflow" << QStringList{"--default-artifact-root"} << no_value.arg("--default-artifact-root");
        // A long name is told by its start, which ends before a character its bound runs through.
        const QString long_name = "--" + QString(77, u'x');
        // long_name has 2 + 77 = 79 UTF-16 units. The emoji takes two more, the 80th and 81st, so
        // a cut after 80 would leave half a surrogate pair. The expected name therefore ends at
        // 79.
        QTest::newRow("long name, emoji at the bound") << "jupyter_lab" << QStringList{long_name + QString::fromUtf8("\U0001F600=1")}
                                                       << jupyter.arg(long_name);
        // The digit 1 is the 80th unit and the combining keycap the 81st. A cut after 80 would
        // split no surrogate pair but would leave a bare 1, so the name again ends at 79.
        QTest::newRow("long name, keycap at the bound") << "jupyter_lab" << QStringList{long_name + QString::fromUtf8("1\u20E3=1")}
                                                        << jupyter.arg(long_name);
    }

    // Both services are set to the recording script, so a start that slipped through would leave a
    // record file behind. Its absence shows that the arguments were refused before any program
    // ran.
    void start_arguments_the_application_does_not_send_refused()
    {
        QFETCH(QString, svc);
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        const QString record = dir.filePath(QStringLiteral("refused-record"));
        // The rows share one record path, so a file left by an earlier row would be mistaken for a
        // start in this one.
        QFile::remove(record);
        qputenv("SERVICE_RECORD", record.toUtf8());
        KnownServices::jupyter_program() = recording;
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", dir.filePath(QStringLiteral("bin")).toUtf8() + ':' + path);
        KnownServices services(dir.path(), 30000);
        const Attempt got = ask(services, svc, args);
        // PATH is put back before the checks, because a failing QVERIFY or QCOMPARE returns from
        // the function at once and later tests would inherit the changed value.
        qputenv("PATH", path);
        QVERIFY(!got.running);
        QCOMPARE(got.error, message);
        QVERIFY(!QFile::exists(record));
        QVERIFY(!services.port_of(svc));
    }

    // Uses the recording script as mlflow and compares what it was given, argument by argument,
    // with what the worker should add and what the request carried.
    void the_applications_own_arguments_start_the_service()
    {
        const QString record = dir.filePath(QStringLiteral("mlflow-record"));
        qputenv("SERVICE_RECORD", record.toUtf8());
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", dir.filePath(QStringLiteral("bin")).toUtf8() + ':' + path);
        QTemporaryDir folders;
        KnownServices services(dir.path(), 30000, folders.path());
        // As the application adds them from its MLflow settings.
        const QStringList own{"--default-artifact-root", "s3://bucket/runs", "--artifacts-destination", "s3://bucket/runs"};
        const Attempt got = ask(services, QStringLiteral("mlflow"), own);
        qputenv("PATH", path);
        QVERIFY2(got.running, qPrintable(got.error));
        QVERIFY(accepts(*got.running));
        QFile f(record);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QStringList recorded = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
        // The worker's own arguments come first, with the same port it handed out, and the
        // request's follow unchanged and in order.
        QCOMPARE(recorded, QStringList({"server", "--host", "127.0.0.1", "--port", QString::number(got.running->port)}) + own);
        // It runs in a folder of its own, whose files (gunicorn.conf.py) no request writes,
        // and keeps its runs in home.
        QFile where(record + QStringLiteral(".where"));
        QVERIFY(where.open(QIODevice::ReadOnly));
        // The last entry matches the script's empty third line: no notebook runtime folder is set
        // for mlflow. A null QString compares equal to an empty one.
        QCOMPARE(QString::fromUtf8(where.readAll()).split(QLatin1Char('\n')),
                 QStringList({folders.filePath(QStringLiteral("mlflow")), dir.filePath(QStringLiteral("mlruns")), QString()}));
    }

    // Its kernels' sockets, connection files and the server's own file with its token lie in a
    // folder of this run that only its user opens, short enough for every socket's path, and
    // gone once the server stops.
    void notebook_runtime_folder_is_private_to_its_run()
    {
        const QString record = dir.filePath(QStringLiteral("jupyter-record"));
        qputenv("SERVICE_RECORD", record.toUtf8());
        KnownServices::jupyter_program() = recording;
        QTemporaryDir folders;
        // Declared outside the block so that the path can still be checked after both services
        // objects are destroyed.
        QString runtime;
        {
            KnownServices services(dir.path(), 30000, folders.path());
            const Attempt got = ask(services);
            QVERIFY2(got.running, qPrintable(got.error));
            QFile f(record);
            QVERIFY(f.open(QIODevice::ReadOnly));
            const QStringList args = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
            QVERIFY2(args.contains(QStringLiteral("--KernelManager.transport=ipc")), qPrintable(args.join(' ')));
            QFile where(record + QStringLiteral(".where"));
            QVERIFY(where.open(QIODevice::ReadOnly));
            // The third line is JUPYTER_RUNTIME_DIR. value(2) gives an empty string if the record
            // is shorter, where an index would be out of range.
            runtime = QString::fromUtf8(where.readAll()).split(QLatin1Char('\n')).value(2);
            QCOMPARE(QFileInfo(runtime).absolutePath(), QDir::tempPath());
            struct stat st {};
            QCOMPARE(::stat(QFile::encodeName(runtime).constData(), &st), 0);
            QVERIFY(S_ISDIR(st.st_mode));
            // The mask drops the file type bits but keeps setuid, setgid and sticky, so the mode
            // has to be exactly 0700.
            QCOMPARE(st.st_mode & 07777, mode_t(0700));
            // A Unix socket's path has 108 bytes on Linux, one of them for the closing NUL. The
            // kernel file's name with its slash takes 8 + 36 + 6 = 50, which leaves the runtime
            // folder 57. The encoded bytes are counted, since a character can take more than one.
            QVERIFY(QFile::encodeName(runtime + QStringLiteral("/kernel-00000000-0000-0000-0000-000000000000-ipc-5")).size() <= 107);
            // A second worker's server has a folder of its own.
            KnownServices other(dir.path(), 30000, folders.filePath(QStringLiteral("other")));
            // This start overwrites the .where file, so the first server's folder had to be read
            // before it.
            const Attempt second = ask(other);
            QVERIFY2(second.running, qPrintable(second.error));
            QFile where2(record + QStringLiteral(".where"));
            QVERIFY(where2.open(QIODevice::ReadOnly));
            const QString runtime2 = QString::fromUtf8(where2.readAll()).split(QLatin1Char('\n')).value(2);
            QVERIFY2(!runtime2.isEmpty() && runtime2 != runtime, qPrintable(runtime2));
        }
        // Both services objects are gone at this point, and the first one's runtime folder must
        // have gone with it.
        QVERIFY2(!QFileInfo::exists(runtime), qPrintable(runtime));
    }

    // Where the system's temporary folder is too long for a kernel's socket, the start says so
    // and names the path, and leaves nothing running.
    void kernel_sockets_past_a_sockets_bytes_refused_by_name()
    {
        QTemporaryDir folders;
        const QByteArray tmp = qgetenv("TMPDIR");
        // The 90 letters and the 50 bytes of a kernel socket's name already make 140, past 107
        // wherever dir lies. As one folder name, 90 is still short enough to be created.
        const QString long_tmp = dir.filePath(QString(90, u't'));
        QVERIFY(QDir().mkpath(long_tmp));
        qputenv("TMPDIR", long_tmp.toUtf8());
        // This program would listen if it were started, so the failure can come from the path's
        // length and not from the program.
        KnownServices::jupyter_program() = serving;
        Attempt got;
        {
            KnownServices services(dir.path(), 30000, folders.path());
            got = ask(services);
        }
        // The services object was destroyed by the end of the block, while TMPDIR still named the
        // long folder. The variable is put back before the checks, which may return early.
        qputenv("TMPDIR", tmp);
        QVERIFY(!got.running);
        QVERIFY2(got.error.startsWith(QStringLiteral("Could not start jupyter_lab on this Cloud Worker: the path of its kernels' "
                                                     "sockets, such as %1/velmora-nb-")
                                          .arg(long_tmp)),
                 qPrintable(got.error));
        // The path is compared in two parts, its start above and its end here, because the
        // folder's name differs from one server to the next.
        QVERIFY2(got.error.contains(QStringLiteral("-ipc-5, is longer than a socket's 107 bytes")), qPrintable(got.error));
        QVERIFY(pids_with(serving).isEmpty());
        // Nothing of it is left in the temporary folder.
        QCOMPARE(QDir(long_tmp).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
    }

    // MLflow is not packaged for Debian: where none is on PATH the start fails with the reason
    // the README's list of what is not done yet quotes.
    void missing_mlflow_named_as_the_readme_says()
    {
        const QByteArray path = qgetenv("PATH");
        // PATH is replaced, not extended, and names a folder that does not exist, so an mlflow
        // installed on the test machine is not found either.
        qputenv("PATH", dir.filePath(QStringLiteral("nothing-here")).toUtf8());
        KnownServices services(dir.path(), 30000);
        const Attempt got = ask(services, QStringLiteral("mlflow"));
        qputenv("PATH", path);
        QVERIFY(!got.running);
        QCOMPARE(got.error, QStringLiteral("MLflow is not installed on this Cloud Worker"));

        QFile readme(QStringLiteral(VELMORA_TEST_DATA_DIR "/../../README.md"));
        QVERIFY(readme.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(readme.readAll());
        // The line breaks on both sides make this match the whole heading line and not a mention
        // of it within a sentence.
        const qsizetype from = text.indexOf(QStringLiteral("\n## What it does not do yet\n"));
        QVERIFY(from >= 0);
        // Starting at from + 1 skips the line break before this heading, so the search finds the
        // next "## " heading and not this one again. simplified() turns line breaks into single
        // spaces, so a phrase wrapped over two lines is still found.
        const QString section = text.mid(from + 1, text.indexOf(QStringLiteral("\n## "), from + 1) - from).simplified();
        QVERIFY2(section.contains(QStringLiteral("MLflow is not packaged for Debian")), qPrintable(section));
        // The message has to stand in the README word for word and in double quotes, so a change
        // to its text needs the same change there.
        QVERIFY2(section.contains(QStringLiteral("\"") + got.error + QStringLiteral("\"")), qPrintable(section));
        QVERIFY(section.contains(QStringLiteral("the MLflow tab")) && section.contains(QStringLiteral("model tracking")));
    }

    // The setting is shared by the whole class and would otherwise keep the path of a script whose
    // folder is removed along with this object.
    void cleanupTestCase() { KnownServices::jupyter_program() = QStringLiteral("jupyter-notebook"); }
};

// Supplies a main with a QCoreApplication, which processEvents in ask needs, and no display. The
// moc output is included below because the Q_OBJECT class is defined in this source file and not
// in a header.
QTEST_GUILESS_MAIN(TstKnownServices)
#include "tst_known_services.moc"
