// The real velmora-worker started with values it cannot serve with: each is refused with its
// reason on standard error and exit code 2, never replaced by a default or read in part; good
// values start.

#include "core/base/core_def.h"
#include "core/cloud/api/cloud_manager.h"
#include "support/peer_missing.h"
#include "support/worker_fixture.h"
#include "support/test_waits.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QTest>

#include <csignal>
#include <thread>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

using velmoracore::OPResult;
using velmoratest::WorkerFixture;

class TstWorkerStartValues : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    // %HOME% is a fresh folder of the test's, %FILE% a plain file. The test's own option
    // comes first, so that a row's last option may lack its value.
    QStringList args_of(QStringList args) const
    {
        // The list came in by value, so the row's own data keeps its placeholders. The replacement
        // works inside a longer argument too: "%HOME%/deeper" becomes a folder below the test's
        // home.
        for (QString &a : args) {
            a.replace(QStringLiteral("%HOME%"), m_dir.filePath(QStringLiteral("home")));
            a.replace(QStringLiteral("%FILE%"), m_dir.filePath(QStringLiteral("a-file")));
        }
        // The option in front shifts the row's arguments by one. good_values_start reads its home
        // at index 2 and so counts on exactly one option here and on --home opening the row.
        return QStringList{QStringLiteral("--exit-with-parent")} + args;
    }

    // A home on a file system with no room left: a small tmpfs filled up, mounted in a mount
    // namespace of the worker's own (as root of a user namespace, so any user can), where the
    // worker then starts. Empty when the system cannot make one.
    QString on_full_file_system(QString &program, QStringList &args) const
    {
        // A trial run of "true" in new namespaces tells whether this system lets the user make
        // them, as having the program installed is not enough. On the empty return, program and
        // args are still as the caller gave them.
        const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
        if (unshare.isEmpty() || QProcess::execute(unshare, {QStringLiteral("-rm"), QStringLiteral("true")}) != 0)
            return {};
        const QString mnt = m_dir.filePath(QStringLiteral("full"));
        QDir().mkpath(mnt);
        // The arguments pass through a shell, so each goes in single quotes, and a quote inside
        // closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
        QStringList quoted;
        for (const QString &a : args_of(args))
            quoted << QLatin1Char('\'') + QString(a).replace(QLatin1Char('\''), QStringLiteral("'\\''")) + QLatin1Char('\'');
        // dd is meant to fail once the 256k are used up, hence the semicolon after it and not &&.
        // A failed mount ends with 99, which refused() cannot take for the worker's 2. The exec
        // puts the worker in the shell's place, so its exit code is the one QProcess sees. The
        // three-value arg() fills all markers in one pass, so a percent sign in a path is not
        // taken for a marker.
        const QString script = QStringLiteral("mount -t tmpfs -o size=256k none '%1' || exit 99; "
                                              "dd if=/dev/zero of='%1/fill' bs=4k 2>/dev/null; exec '%2' %3")
                                   .arg(mnt, WorkerFixture::program(), quoted.join(u' '));
        program = unshare;
        // -r maps the user to root in a new user namespace, which the mount needs, and -m keeps
        // the mount out of the system's own view; it goes away with the last process in that
        // namespace.
        args = QStringList{QStringLiteral("-rm"), QStringLiteral("sh"), QStringLiteral("-c"), script};
        return mnt;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // An empty file is enough: it has to exist where a row asks for a folder. The home folder
        // is not made here, so the worker meets a path that may not exist yet.
        QFile f(m_dir.filePath(QStringLiteral("a-file")));
        QVERIFY(f.open(QIODevice::WriteOnly));
    }

    // Qt Test pairs this slot with the test of the same name by the _data ending and runs that
    // test once for each row.
    void bad_values_are_refused_with_their_reason_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("says");
        const QStringList home{QStringLiteral("--home"), QStringLiteral("%HOME%")};
        // The marker stays open until a row fills it, so the row "70000" expects a message ending
        // in not "70000". The last value of the loop ends in an Arabic-Indic zero, a digit to
        // Unicode but not an ASCII one.
        const QString port = QStringLiteral("--port wants a whole number from 0 to 65535, not \"%1\"");
        // A value is read whole: no blank, sign or text around its digits.
        for (const char *p : {"-1", "70000", "abc", "", "1.5", "65536", " 80", "80 ", "+0", "80abc", "0x50", "8\u0660"})
            QTest::addRow("port %s", p) << home + QStringList{QStringLiteral("--port"), QString::fromUtf8(p)}
                                        << port.arg(QString::fromUtf8(p));
        QTest::newRow("no home") << QStringList{QStringLiteral("--port"), QStringLiteral("0")} << "--home is missing";
        // An empty value gets the same answer as no option at all, and is not taken as the current
        // folder.
        QTest::newRow("an empty home") << QStringList{QStringLiteral("--home"), QString()} << "--home is missing";
        // /proc exists, yet not even root can create a file in it, so this row and the next hold
        // for any user, where a folder closed by permission bits would let root through. This row
        // meets a folder that is there, the next one that has to be made.
        QTest::newRow("home in /proc") << QStringList{QStringLiteral("--home"), QStringLiteral("/proc")}
                                       << "--home /proc is not a folder the worker can write";
        QTest::newRow("home below /proc") << QStringList{QStringLiteral("--home"), QStringLiteral("/proc/velmora-home")}
                                          << "--home /proc/velmora-home cannot be made";
        // Only the end of the message is compared, because args_of fills placeholders in the
        // arguments and not in the expected text.
        QTest::newRow("home a file") << QStringList{QStringLiteral("--home"), QStringLiteral("%FILE%")} << "cannot be made";
        // 1e3 would be 1000 and within the range, so it is the exponent form itself that is
        // refused, as is hexadecimal.
        const QString grace = QStringLiteral("--stop-grace-secs wants a number of seconds above 0 and at most 1000000, not \"%1\"");
        for (const char *g : {"nan", "inf", "-inf", "0", "-1", "1e9", "1e3", "1E0", "abc", " 2", "2s", "+2", "0x10"})
            QTest::addRow("stop grace %s", g) << home + QStringList{QStringLiteral("--stop-grace-secs"), QString::fromUtf8(g)}
                                              << grace.arg(QString::fromUtf8(g));
        // Under a millisecond, the waits' unit, is no grace at all.
        QTest::newRow("stop grace 0.0001") << home + QStringList{QStringLiteral("--stop-grace-secs"), QStringLiteral("0.0001")}
                                           << "--stop-grace-secs wants at least 0.001 seconds";
        // Seconds that feed a timer of milliseconds fit its int.
        for (const char *o : {"bulk-frame-timeout-secs", "idle-worker-secs", "send-timeout-secs", "bulk-idle-timeout-secs"})
            for (const char *v : {"2147484", "4294967297"})
                QTest::addRow("%s %s", o, v) << home + QStringList{QStringLiteral("--") + QLatin1String(o), QLatin1String(v)}
                                             << QStringLiteral("--%1 wants a whole number from 1 to 2147483, not \"%2\"")
                                                    .arg(QLatin1String(o), QLatin1String(v));
        // The check asks just for the option's name, so these rows prove a refusal but not which
        // figure caused it.
        for (const char *f : {"abc,def,ghi", "101,,", ",-1,", ",,1.5", ",,,0", "1,2", "1,2,3,4,5"})
            QTest::addRow("report figures %s", f) << home + QStringList{QStringLiteral("--report-figures"), QLatin1String(f)}
                                                  << "--report-figures";
        // This text and the next row's are in the words of Qt's QCommandLineParser, so the rows
        // depend on that wording.
        QTest::newRow("an unknown option") << home + QStringList{QStringLiteral("--no-such-option")} << "Unknown option 'no-such-option'";
        QTest::newRow("a missing value") << home + QStringList{QStringLiteral("--port")} << "Missing value after '--port'";
        QTest::newRow("an argument past the options") << home + QStringList{QStringLiteral("--port"), QStringLiteral("80"), QStringLiteral("x")}
                                                      << "takes only options, not \"x\"";
        // .5e1 would be 5 and in range. The row "timer bounds" below starts with .5, so the
        // leading point is accepted and the exponent is not.
        for (const char *c : {"nan", "1e3", ".5e1"})
            QTest::addRow("code test limit %s", c) << home + QStringList{QStringLiteral("--code-test-time-limit-secs"), QLatin1String(c)}
                                                   << QStringLiteral("--code-test-time-limit-secs wants a number of seconds above 0 "
                                                                     "and at most 1000000, not \"%1\"").arg(QLatin1String(c));
        // An address is read whole too: Qt's own parse takes blanks around it and short forms.
        for (const char *a : {" 127.0.0.1", "127.0.0.1 ", "127.1", "127.0.0.1.5", "localhost", "", "::1 ", "1.2.3.4:80"})
            QTest::addRow("address '%s'", a) << home + QStringList{QStringLiteral("--address"), QLatin1String(a)}
                                             << QStringLiteral("--address wants an IPv4 address of four numbers or an IPv6 address, "
                                                               "nothing around it, not \"%1\"").arg(QLatin1String(a));
        // A scheduler that no load could reach is refused at the start, not at the first Dask load.
        for (const char *d : {"tcp://127.0.0.1:notaport", "tcp://127.0.0.1", "tcp://127.0.0.1:0", "tcp://127.0.0.1:70000",
                              "http://127.0.0.1:8786", " tcp://127.0.0.1:8786", "tcp://127.0.0.1:8786/", "tcp://:8786",
                              "tcp://[::1]8786"})
            QTest::addRow("dask scheduler '%s'", d) << home + QStringList{QStringLiteral("--dask-scheduler"), QLatin1String(d)}
                                                    << QStringLiteral("the Dask scheduler's address wants the form [tcp://]host:port "
                                                                      "with a port from 1 to 65535, not \"%1\"").arg(QLatin1String(d));
        QTest::newRow("idle secs abc") << home + QStringList{QStringLiteral("--idle-worker-secs"), QStringLiteral("abc")}
                                       << "--idle-worker-secs wants a whole number from 1 to 2147483, not \"abc\"";
        // 4294967297 is 2^32 + 1: cut to 32 bits it would become 1, a value inside the range, and
        // a worker that narrowed before checking would start.
        QTest::newRow("idle secs past int") << home + QStringList{QStringLiteral("--idle-worker-secs"), QStringLiteral("4294967297")}
                                            << "--idle-worker-secs wants a whole number from 1 to 2147483";
        QTest::newRow("dask processes -2") << home + QStringList{QStringLiteral("--dask-processes"), QStringLiteral("-2")}
                                           << "--dask-processes wants a whole number from 0 to 2147483647, not \"-2\"";
        // Read in part, 1k would be 1. The least value accepted, 1048576, is 1024 times 1024.
        QTest::newRow("unsent budget 1k") << home + QStringList{QStringLiteral("--unsent-budget-bytes"), QStringLiteral("1k")}
                                          << "--unsent-budget-bytes wants a whole number of at least 1048576";
    }
    void bad_values_are_refused_with_their_reason()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, says);
        refused(WorkerFixture::program(), args_of(args), says);
    }

    // A home whose file system is full takes the write check's name but not its bytes.
    void a_home_without_room_is_refused()
    {
        QString program;
        QStringList args{QStringLiteral("--home"), m_dir.filePath(QStringLiteral("full/home"))};
        // program and args are both input and output: on success they now name unshare and the
        // script that runs the worker, with the home lying inside the filled mount.
        if (on_full_file_system(program, args).isEmpty())
            VELMORA_PEER_MISSING("unshare cannot make a mount namespace here: no full file system to start on");
        // The path is compared from /full on, as the temporary folder's name differs between runs.
        // The reason after the colon is the system's text for ENOSPC.
        refused(program, args, QStringLiteral("/full/home has no room for the worker's files: No space left on device"));
    }

    // Qt Test runs slots without parameters as tests, so this one is just a helper although it
    // stands among them. A failed check in it returns from here and not from the calling test,
    // which is why the callers do nothing after it.
    void refused(const QString &program, const QStringList &args, const QString &says)
    {
        QProcess p;
        p.start(program, args);
        QVERIFY2(p.waitForStarted(velmora_test::wait_ms()), qPrintable(p.errorString()));
        // A refusal ends the process on its own; a worker that started would print its line.
        QVERIFY2(p.waitForFinished(velmora_test::wait_ms()), "the worker did not end");
        const QString out = QString::fromUtf8(p.readAllStandardOutput());
        const QString err = QString::fromUtf8(p.readAllStandardError());
        // A worker that did start is caught by its ready line before the exit state is looked at,
        // and the failure then shows that line.
        QVERIFY2(!out.contains(QStringLiteral("VELMORA_WORKER")), qPrintable(out));
        // The exit code has a meaning only after a normal exit, so a crash has to be ruled out
        // first.
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QVERIFY2(p.exitCode() == 2, qPrintable(QStringLiteral("exit %1: %2").arg(p.exitCode()).arg(err)));
        QVERIFY2(err.contains(says), qPrintable(err));
    }

    void good_values_start_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("defaults") << QStringList{QStringLiteral("--home"), QStringLiteral("%HOME%")};
        // Port 0 lets the system choose a free port, so rows do not collide with a port in use.
        // The zeros for the Dask processes and the memory budget and the 1000000 seconds are
        // values at the edge that must still be accepted.
        QTest::newRow("bounds") << QStringList{QStringLiteral("--home"), QStringLiteral("%HOME%/deeper"), QStringLiteral("--port"),
                                               QStringLiteral("0"), QStringLiteral("--stop-grace-secs"), QStringLiteral("0.5"),
                                               QStringLiteral("--code-test-time-limit-secs"), QStringLiteral("1000000"),
                                               QStringLiteral("--dask-processes"), QStringLiteral("0"),
                                               QStringLiteral("--memory-budget-bytes"), QStringLiteral("0")};
        // 2147483 seconds are 2147483000 milliseconds, just under the int's 2147483647; one second
        // more gives 2147484000 and is refused above. A grace of 0.001 seconds is one millisecond,
        // the least accepted.
        QTest::newRow("timer bounds") << QStringList{QStringLiteral("--home"), QStringLiteral("%HOME%"),
                                                     QStringLiteral("--bulk-frame-timeout-secs"), QStringLiteral("2147483"),
                                                     QStringLiteral("--idle-worker-secs"), QStringLiteral("2147483"),
                                                     QStringLiteral("--send-timeout-secs"), QStringLiteral("2147483"),
                                                     QStringLiteral("--bulk-idle-timeout-secs"), QStringLiteral("2147483"),
                                                     QStringLiteral("--stop-grace-secs"), QStringLiteral("0.001"),
                                                     QStringLiteral("--code-test-time-limit-secs"), QStringLiteral(".5")};
        // Addresses as written, and schedulers of every form a load reaches (none is asked at the start).
        QTest::newRow("addresses") << QStringList{QStringLiteral("--home"), QStringLiteral("%HOME%"), QStringLiteral("--address"),
                                                  QStringLiteral("127.0.0.1"), QStringLiteral("--dask-scheduler"),
                                                  QStringLiteral("tls://[::1]:8786")};
        // The scheme may be left out and the host may be a name; the name need not resolve for the
        // worker to start.
        QTest::newRow("a scheduler by name") << QStringList{QStringLiteral("--home"), QStringLiteral("%HOME%"), QStringLiteral("--dask-scheduler"),
                                                            QStringLiteral("scheduler.example:8786")};
        // A figure may be left empty between its commas, here the second of four.
        QTest::newRow("figures") << QStringList{QStringLiteral("--home"), QStringLiteral("%HOME%"), QStringLiteral("--report-figures"),
                                                QStringLiteral("50,,3,1000000")};
    }
    void good_values_start()
    {
        QFETCH(QStringList, args);
        QProcess p;
        p.start(WorkerFixture::program(), args_of(args));
        QVERIFY2(p.waitForStarted(velmora_test::wait_ms()), qPrintable(p.errorString()));
        QDeadlineTimer deadline(velmora_test::wait_ms());
        // Waits for a whole line, since a first read may bring part of one. The loop also ends
        // when the process does, so a refused start fails at once with its reason and does not use
        // up the deadline.
        while (!p.canReadLine() && p.state() == QProcess::Running && !deadline.hasExpired())
            p.waitForReadyRead(1000);
        const QString line = QString::fromUtf8(p.readLine());
        const QString err = QString::fromUtf8(p.readAllStandardError());
        // The worker is ended before its line is judged, so a wrong line does not leave it
        // running, and the exit code below is that of a stop by SIGTERM.
        p.terminate();
        QVERIFY(p.waitForFinished(velmora_test::wait_ms()));
        QVERIFY2(line.startsWith(QStringLiteral("VELMORA_WORKER port=")), qPrintable(line + err));
        QCOMPARE(p.exitCode(), 0);
        // Its write check leaves nothing in the home.
        const QDir home(args_of(args).at(2));
        // The name starts with a dot, so without QDir::Hidden the list would be empty even with a
        // file left behind.
        QVERIFY2(home.entryList({QStringLiteral(".velmora-write-check*")}, QDir::Files | QDir::Hidden).isEmpty(),
                 qPrintable(home.path()));
    }

    // The application's restart of its local worker: a start while a stop is still ending the
    // old worker (one that ignores the stop signal, ended by a kill after the grace) waits for
    // it, so the new one does not meet the old one's hold of the home.
    void a_restart_waits_for_the_stopped_worker()
    {
        auto &cm = velmoracore::cloud_manager_glbl();
        cm.worker_program = WorkerFixture::program();
        // A worker that ignores the stop signal makes the stop last for the whole grace of 2
        // seconds, which gives the second start time to fall into it.
        cm.extra_worker_args = WorkerFixture::test_args({.ignore_stop = true});
        cm.stop_grace_msecs = 2000;
        const OPResult first = cm.start_local_worker(velmora_test::wait_ms());
        QVERIFY2(first.success, qPrintable(first.msg.value_or(QString())));
        const qint64 old = cm.local_worker_pid();
        // The stop blocks until the old worker is gone, so it needs a thread of its own for this
        // one to start a worker meanwhile.
        std::thread stopper([&cm] { cm.stop_local_worker(); });
        // Runs on a failed check as well: destroying a thread that was not joined would end the
        // whole test program. The join comes first, so that the second stop meets the new worker
        // and not the stop still under way.
        auto joined = qScopeGuard([&] {
            stopper.join();
            cm.stop_local_worker();
        });
        // Waits until the manager no longer reports the old worker as running; a start made
        // earlier would not fall into the stop.
        QTRY_VERIFY_WITH_TIMEOUT(!cm.local_worker_running(), velmora_test::wait_ms());
        const OPResult again = cm.start_local_worker(velmora_test::wait_ms());
        QVERIFY2(again.success, qPrintable(again.msg.value_or(QString())));
        QVERIFY(cm.local_worker_pid() != old);
        // Signal 0 delivers nothing and just asks whether the process exists. An ended process not
        // yet reaped would still count as existing, so -1 also shows that the old worker was
        // reaped.
        QCOMPARE(::kill(pid_t(old), 0), -1); // ended before the new one started
    }

    // A local worker that ended by itself is reaped when the application asks whether it
    // runs, and then forgotten: a later stop signals nothing, not even a process that got its
    // process id since (made here, as root, by setting the system's last process id).
    void a_reaped_worker_is_never_signalled()
    {
        auto &cm = velmoracore::cloud_manager_glbl();
        cm.worker_program = WorkerFixture::program();
        cm.extra_worker_args = WorkerFixture::test_args({});
        const OPResult started = cm.start_local_worker(velmora_test::wait_ms());
        QVERIFY2(started.success, qPrintable(started.msg.value_or(QString())));
        const pid_t old = pid_t(cm.local_worker_pid());
        // Guards the kill below: an id of 0 would signal the test's own process group, and -1
        // every process it may signal.
        QVERIFY(old > 0);
        QCOMPARE(::kill(old, SIGKILL), 0);
        // The repeated question is what reaps the worker. Until then its id stays taken by the
        // dead process and no new one could get it.
        QTRY_VERIFY_WITH_TIMEOUT(!cm.local_worker_running(), velmora_test::wait_ms());
        QCOMPARE(cm.local_worker_pid(), qint64(0));

        // A process of the old id, SIGTERM blocked, so that a signal sent to it stays pending.
        pid_t victim = -1;
        // Covers every way out, the skip and failed checks included. The test for a positive id
        // matters because victim is -1 when no child was made.
        const auto ended = qScopeGuard([&] {
            if (victim > 0) {
                ::kill(victim, SIGKILL);
                ::waitpid(victim, nullptr, 0);
            }
        });
        QFile last(QStringLiteral("/proc/sys/kernel/ns_last_pid"));
        sigset_t term, before;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        // On Linux the next process gets the id after the one written here: for an old id of 4321
        // it writes 4320, and the fork gets 4321 unless another process starts in between. A child
        // with the wrong id is ended and the next round tries again. Without root the loop does
        // not run at all.
        for (int tries = 0; ::geteuid() == 0 && tries < 2000 && victim != old; ++tries) {
            if (victim > 0) {
                ::kill(victim, SIGKILL);
                ::waitpid(victim, nullptr, 0);
                victim = -1;
            }
            // If the file cannot be opened or written, further rounds would not help; victim is
            // still -1 and the test ends in the skip below.
            if (!last.open(QIODevice::WriteOnly) || last.write(QByteArray::number(old - 1)) <= 0) {
                last.close();
                break;
            }
            last.close();
            // Blocked before the fork, because the child inherits the mask. Blocking it in the
            // child would leave a moment in which a SIGTERM ends it and leaves no trace to read.
            pthread_sigmask(SIG_BLOCK, &term, &before);
            victim = ::fork();
            if (victim == 0) {
                // The child stays here until it is killed, so it never returns into the test's
                // code as a second copy of it.
                for (;;)
                    ::pause();
            }
            pthread_sigmask(SIG_SETMASK, &before, nullptr);
        }
        // Called whether or not a child got the old id.
        cm.stop_local_worker();
        if (victim != old)
            QSKIP("no process could be given the ended worker's id here (it needs root, and a moment without other "
                  "processes starting); its id was forgotten, which is checked above");
        QFile status(QStringLiteral("/proc/%1/status").arg(victim));
        QVERIFY(status.open(QIODevice::ReadOnly));
        const QByteArray text = status.readAll();
        // ShdPnd holds the signals pending for the process as a whole, which is where one sent by
        // kill() is kept; SigPnd would show just those sent to a single thread.
        const qsizetype at = text.indexOf("ShdPnd:");
        QVERIFY(at >= 0);
        // The 7 is the length of "ShdPnd:", and the rest of the line is a hexadecimal mask. Signal
        // n is bit n - 1, so a pending SIGTERM, number 15, would show as 4000.
        const qulonglong pending = text.mid(at + 7, text.indexOf('\n', at) - at - 7).trimmed().toULongLong(nullptr, 16);
        QVERIFY2(!(pending & (1ull << (SIGTERM - 1))), "the stop signalled the process that took the ended worker's id");
    }

    // kind selects the set-up in the test, and every text in says must be found in the one
    // message. Markers such as %1 stay open because ids and ports are not known until the test
    // runs.
    void a_worker_that_cannot_start_says_why_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QStringList>("says");
        QTest::newRow("held home") << QStringLiteral("held")
                                   << QStringList{QStringLiteral("--home %1 is held by another Cloud Worker (process %2, listening on 127.0.0.1:%3)"),
                                                  QStringLiteral("Another Velmora AI of yours on this computer uses that folder: close it")};
        QTest::newRow("program missing") << QStringLiteral("missing")
                                         << QStringList{QStringLiteral("is missing or cannot be run"), QStringLiteral("Install Velmora AI again")};
        QTest::newRow("port taken") << QStringLiteral("port")
                                    << QStringList{QStringLiteral("Cannot listen on 127.0.0.1:%1"),
                                                   QStringLiteral("Another program may hold the port")};
        QTest::newRow("crash at start") << QStringLiteral("crash")
                                        << QStringList{QStringLiteral("it ended on signal 11"), QStringLiteral("the start broke here"),
                                                       QStringLiteral("velmora.log")};
        // The 2 seconds are the timeout of 2000 milliseconds that the test sets for this kind; the
        // two have to change together.
        QTest::newRow("no answer") << QStringLiteral("silent")
                                   << QStringList{QStringLiteral("it did not answer within 2 seconds"), QStringLiteral("wait a moment")};
    }

    // Each way the local worker's start can fail comes back as why, in the worker's own words
    // where it said them, and what the user can do; no worker is left running.
    void a_worker_that_cannot_start_says_why()
    {
        QFETCH(QString, kind);
        QFETCH(QStringList, says);
        auto &cm = velmoracore::cloud_manager_glbl();
        // Ends a worker that an earlier test may have left, so that the start below has to launch
        // a new one.
        cm.stop_local_worker();
        cm.worker_program = WorkerFixture::program();
        cm.extra_worker_args = WorkerFixture::test_args({});
        int timeout = velmora_test::wait_ms();
        // The holder and the listening socket are declared out here because they must keep the
        // home and the port until the start has failed.
        std::unique_ptr<WorkerFixture> holder;
        QTcpServer taken;
        const QString script = m_dir.filePath(QStringLiteral("worker-") + kind);
        const auto write_script = [&](const QByteArray &body) {
            QFile f(script);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("#!/bin/sh\n" + body);
            // Closed before it is run: the text has to be written out, and Linux refuses to
            // execute a file that is still open for writing.
            f.close();
            QVERIFY(f.setPermissions(f.permissions() | QFileDevice::ExeOwner));
            cm.worker_program = script;
        };
        if (kind == QLatin1String("held")) {
            // The other worker takes the home the manager's worker would use, so the two meet on
            // its hold.
            holder = std::make_unique<WorkerFixture>(velmoratest::WorkerFixtureOptions{.home = velmoracore::CoreDef::NODE_HOME_PATH()});
            QVERIFY2(holder->start(), qPrintable(holder->error()));
            // Each arg() fills the lowest marker left, so the order has to be home, process id,
            // port.
            says[0] = says[0].arg(velmoracore::CoreDef::NODE_HOME_PATH()).arg(holder->pid()).arg(holder->port());
        } else if (kind == QLatin1String("missing")) {
            cm.worker_program = m_dir.filePath(QStringLiteral("no-such-worker"));
        } else if (kind == QLatin1String("port")) {
            // The system picks a free port and this socket keeps it, so the worker is sure to find
            // it taken.
            QVERIFY(taken.listen(QHostAddress::LocalHost, 0));
            cm.extra_worker_args << QStringLiteral("--port") << QString::number(taken.serverPort());
            says[0] = says[0].arg(taken.serverPort());
        } else if (kind == QLatin1String("crash")) {
            // The script speaks first and then ends itself with SIGSEGV, number 11, so the message
            // must carry both the signal and the worker's last words.
            write_script("echo 'velmora-worker: the start broke here' >&2\nkill -SEGV $$\n");
        } else {
            // With exec the sleep takes over the shell's process id, so ending the started process
            // ends the sleep itself and not just a shell around it.
            write_script("exec sleep 600\n");
            timeout = 2000;
        }
        // The manager outlives this test, while the script goes with the temporary folder, so its
        // path must not stay set after a failed check either.
        const auto restore = qScopeGuard([&] {
            cm.worker_program = WorkerFixture::program();
            cm.extra_worker_args.clear();
        });
        const OPResult r = cm.start_local_worker(timeout);
        QVERIFY(!r.success);
        const QString msg = r.msg.value_or(QString());
        QVERIFY2(msg.startsWith(QLatin1String("The local Cloud Worker did not start")), qPrintable(msg));
        for (const QString &part : says)
            QVERIFY2(msg.contains(part), qPrintable(QStringLiteral("no \"%1\" in: %2").arg(part, msg)));
        QVERIFY(!cm.local_worker_running());
        QCOMPARE(cm.local_worker_pid(), qint64(0));
        // Nothing it started is left: the script's sleep ended with it.
        if (kind == QLatin1String("silent")) {
            // -f matches the whole command line and -P keeps to children of this test process, so
            // a sleep 600 started by someone else on the machine is not counted.
            QProcess pgrep;
            pgrep.start(QStringLiteral("pgrep"), {QStringLiteral("-f"), QStringLiteral("^sleep 600$"), QStringLiteral("-P"),
                                                  QString::number(::getpid())});
            QVERIFY(pgrep.waitForFinished(velmora_test::wait_ms()));
            QCOMPARE(pgrep.readAllStandardOutput().trimmed(), QByteArray());
        }
    }
};

// Gives the tests a QCoreApplication, which QProcess and the timed waits need, without asking for
// a display.
QTEST_GUILESS_MAIN(TstWorkerStartValues)
#include "tst_worker_start_values.moc"
