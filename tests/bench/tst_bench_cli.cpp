// The benchmark programs answer --help with their usage and refuse an unknown option, a count
// that is not one, a case they do not run and a data folder that cannot be one with its name,
// before they make any data: a mistyped option must not start an hour-long run.
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include "support/test_waits.h"

// One data row per program, with two flags telling which options it takes. The test builds its
// command lines from those flags, so a new program needs just a row with the right flags.
class TstBenchCli : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void options_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<bool>("has_dir");
        QTest::addColumn<bool>("has_only");
        for (const char *p : {"velmora-bench", "velmora-steps-bench", "velmora-code-bench", "velmora-grid-bench",
                              "velmora-worker-bench", "velmora-dialogs-bench", "velmora-commands-bench",
                              "velmora-explorer-bench", "velmora-preview-bench", "velmora-roundtrip-bench",
                              "velmora-sources-bench", "velmora-snippets-bench", "velmora-predict-bench",
                              "velmora-graph-bench"}) {
            const QString name = QString::fromLatin1(p);
            const bool has_only = name == QLatin1String("velmora-bench") || name == QLatin1String("velmora-steps-bench") ||
                                  name == QLatin1String("velmora-code-bench");
            QTest::newRow(p) << name << true << has_only;
        }
        // This program is listed apart because it has neither option, so it gets only the three
        // cases common to every program.
        QTest::newRow("velmora-tree-bench") << QStringLiteral("velmora-tree-bench") << false << false;
    }

    void options()
    {
        QFETCH(QString, program);
        QFETCH(bool, has_dir);
        QFETCH(bool, has_only);
        const QString exe = QDir(QStringLiteral(VELMORA_OUT_DIR)).filePath(program);
        // Checked first so that an unbuilt program is reported by its path rather than as a failed
        // wait.
        QVERIFY2(QFileInfo::exists(exe), qPrintable(exe));
        QTemporaryDir tmp;
        // Only a path; the folder is deliberately not created, because its absence after every run
        // is the proof that no data was made.
        const QString data = tmp.filePath(QStringLiteral("data"));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Anything a program puts under its home folder lands in the temporary one and is removed
        // with it.
        env.insert(QStringLiteral("HOME"), tmp.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));

        // An empty out_has or err_has means that stream is not checked for that case.
        struct Case {
            QStringList args;
            int code;
            QString out_has, err_has;
        };
        // Empty for a program without the option, so the same expressions below give valid command
        // lines for both kinds.
        const QStringList dir = has_dir ? QStringList{QStringLiteral("--dir"), data} : QStringList{};
        // The folder comes before the bad option in one case and after it in another, so a refusal
        // may not depend on the order. With the cases added below, velmora-bench runs ten: three
        // here, four counts, two folders and one for --only.
        QList<Case> cases{
            {dir + QStringList{QStringLiteral("--help")}, 0, QStringLiteral("usage: ") + program, {}},
            {dir + QStringList{QStringLiteral("--rwos"), QStringLiteral("5")}, 2, {}, QStringLiteral("unknown option --rwos")},
            {QStringList{QStringLiteral("--bogus")} + dir, 2, {}, QStringLiteral("usage: ") + program},
        };
        // A count that is not one, and one of nothing.
        if (has_dir)
            for (const char *bad : {"abc", "0", "-5", "2.5"})
                cases.append({dir + QStringList{QStringLiteral("--rows"), QString::fromLatin1(bad)}, 2, {},
                              QStringLiteral("option --rows needs a whole number above 0 (N), not '%1'").arg(QLatin1String(bad))});
        // A data folder that is a file, or lies under one.
        const QString file = tmp.filePath(QStringLiteral("plain-file"));
        // Holds exactly one byte, so the size check after each run shows whether a program
        // truncated or wrote to the file it was wrongly given as a folder.
        QFile plain(file);
        QVERIFY(plain.open(QIODevice::WriteOnly) && plain.write("x") == 1);
        // Closing flushes the buffered byte to disk; before that the size seen by others could
        // still be 0.
        plain.close();
        if (has_dir) {
            cases.append({{QStringLiteral("--dir"), file}, 2, {},
                          QStringLiteral("option --dir needs a folder for the data: '%1' is a file").arg(file)});
            // One arg() call fills both places marked %1, since it replaces every occurrence of
            // the lowest marker.
            cases.append({{QStringLiteral("--dir"), file + QStringLiteral("/sub")}, 2, {},
                          QStringLiteral("option --dir needs a folder for the data: '%1/sub' cannot be made: %1 is a file").arg(file)});
        }
        // A case that no run has.
        if (has_only)
            cases.append({dir + QStringList{QStringLiteral("--only"), QStringLiteral("nonsense")}, 2, QString(),
                          QStringLiteral("option --only takes one of ")});
        for (const Case &c : cases) {
            QProcess p;
            p.setProcessEnvironment(env);
            p.start(exe, c.args);
            // False on a timeout and also when the program could not be started.
            QVERIFY(p.waitForFinished(velmora_test::wait_ms()));
            const QString out = QString::fromUtf8(p.readAllStandardOutput());
            const QString err = QString::fromUtf8(p.readAllStandardError());
            // Comes before the exit code, which means nothing after a crash.
            QCOMPARE(p.exitStatus(), QProcess::NormalExit);
            QVERIFY2(p.exitCode() == c.code, qPrintable(c.args.join(u' ') + QStringLiteral(": ") + err));
            if (!c.out_has.isEmpty())
                QVERIFY2(out.contains(c.out_has), qPrintable(out));
            if (!c.err_has.isEmpty())
                QVERIFY2(err.contains(c.err_has), qPrintable(err));
            // Each refusal has to print the usage on the error stream as well as its own message;
            // --help, with code 0, prints it on standard output.
            if (c.code == 2)
                QVERIFY2(err.contains(QStringLiteral("usage: ") + program), qPrintable(err));
            // Inside the loop because the cases share one temporary folder: checking after each
            // run ties leftover data to the command line that made it.
            QVERIFY2(!QFileInfo::exists(data), "data was made before the command line was checked");
            QCOMPARE(QFileInfo(file).size(), 1);
        }
    }
};

QTEST_GUILESS_MAIN(TstBenchCli)
#include "tst_bench_cli.moc"
