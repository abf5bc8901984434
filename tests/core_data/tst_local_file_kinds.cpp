// Which files load as data on each engine, and which paths are no file to read: the rule every
// file page and every read asks.
#include "core/base/vmr_error.h"
#include "core/data/file_read_stats.h"
#include "core/data/io/file_reader.h"
#include "core/os/local_file.h"

#include <QFile>
#include <QLocalServer>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace velmoracore;

// Checks two separate decisions about a path: whether its name marks it as loadable data, and
// whether what lies on disk may be read at all. The name checks run on made-up paths, once for an
// engine that reads Parquet and once for the application's own. The disk check builds a regular
// file, a pipe, a socket and links in a temporary folder, then compares the exact refusal texts.
// The reading functions are then held to those same refusals, so a change of wording or order in
// one place shows up here.
class TstLocalFileKinds : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void loads_as_data_by_engine_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("on_worker"); // an engine that reads Parquet
        QTest::addColumn<bool>("in_app");    // the application's own, which does not
        for (const char *name : {"a.csv", "A.CSV", "t.tsv", "T.Tsv", "e.jsonl", "E.JSONL", "r.ndjson", "R.NdJson",
                                 "j.json", "J.JSON", "b.xlsx", "B.XLSX"})
            QTest::newRow(name) << QString::fromLatin1(name) << true << true;
        for (const char *name : {"p.pq", "P.PQ", "p.parquet", "P.Parquet"})
            QTest::newRow(name) << QString::fromLatin1(name) << true << false;
        // Only the last suffix counts, so "a.csv.txt" is text and not CSV, and the closing slash
        // of "d.csv/" rules it out despite the suffix before it.
        for (const char *name : {"notes.txt", "NOTES.TXT", "a.csv.txt", "a.xls", "Makefile", ".bashrc", "run.py", "d.csv/"})
            QTest::newRow(name) << QString::fromLatin1(name) << false << false;
    }
    void loads_as_data_by_engine()
    {
        QFETCH(QString, name);
        QFETCH(bool, on_worker);
        QFETCH(bool, in_app);
        // Nothing is created under /w/, so the answer has to come from the text of the path.
        const QString path = QStringLiteral("/w/") + name;
        QCOMPARE(LocalFile::loads_as_data(path, true), on_worker);
        QCOMPARE(LocalFile::loads_as_data(path, false), in_app);
        // Opening in the app follows the engine without Parquet: "p.parquet" loads on the worker,
        // yet this is false for it.
        QCOMPARE(LocalFile::can_app_open(path), in_app);
    }

    void worksheet_files_open_in_the_app()
    {
        QVERIFY(LocalFile::can_app_open(QStringLiteral("/w/ws.vmr")));
        QVERIFY(LocalFile::can_app_open(QStringLiteral("/w/WS.VMR")));
        // A worksheet opens in the app but is not data, even for the engine that takes more kinds.
        QVERIFY(!LocalFile::loads_as_data(QStringLiteral("/w/ws.vmr"), true));
    }

    // Each kind of path by what it is; a link by what it leads to. A pipe's read never starts:
    // it would wait for a writer that never comes.
    void paths_that_are_no_file_to_read()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString file = dir.filePath(QStringLiteral("a.csv"));
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("a\n1\n");
        f.close();
        const QString fifo = dir.filePath(QStringLiteral("feed.csv"));
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        QVERIFY(QFile::link(file, dir.filePath(QStringLiteral("to_file.csv"))));
        QVERIFY(QFile::link(fifo, dir.filePath(QStringLiteral("to_fifo.csv"))));
        QLocalServer socket;
        // The server must outlive the checks below, as closing it removes the socket file.
        QVERIFY(socket.listen(dir.filePath(QStringLiteral("s.sock"))));

        QCOMPARE(LocalFile::refusal_to_read(file), QString());
        QCOMPARE(LocalFile::refusal_to_read(dir.filePath(QStringLiteral("to_file.csv"))), QString());
        // A missing path gets no refusal either, so an empty answer does not prove that a file is
        // there.
        QCOMPARE(LocalFile::refusal_to_read(dir.filePath(QStringLiteral("missing.csv"))), QString());
        QCOMPARE(LocalFile::refusal_to_read(dir.path()),
                 QStringLiteral("Please select a file to load, not a folder: '%1' is a folder").arg(dir.path()));
        // Both values go into one arg() call, so a "%2" inside the path would not be taken for the
        // second placeholder.
        const auto not_regular = [](const QString &path, const char *kind) {
            return QStringLiteral("'%1' is %2, not a regular file: only regular files are read").arg(path, QLatin1String(kind));
        };
        QCOMPARE(LocalFile::refusal_to_read(fifo), not_regular(fifo, "a named pipe (FIFO)"));
        const QString to_fifo = dir.filePath(QStringLiteral("to_fifo.csv"));
        // The message names the link as it was given, while the kind is that of its target.
        QCOMPARE(LocalFile::refusal_to_read(to_fifo), not_regular(to_fifo, "a named pipe (FIFO)"));
        QCOMPARE(LocalFile::refusal_to_read(QStringLiteral("/dev/null")), not_regular(QStringLiteral("/dev/null"), "a character device"));
        QCOMPARE(LocalFile::refusal_to_read(socket.fullServerName()), not_regular(socket.fullServerName(), "a socket"));

        // The reads say the same, at once.
        for (const QString &path : {fifo, to_fifo, dir.path()}) {
            const QString why = LocalFile::refusal_to_read(path);
            try {
                read_data_file(path, {.check_free_memory = true});
                QFAIL("read a pipe or a folder");
            } catch (const IOError &e) {
                QCOMPARE(e.message(), why);
            }
            QVERIFY_THROWS_EXCEPTION(IOError, estimate_read_bytes(path));
        }
        QVERIFY_THROWS_EXCEPTION(IOError, LocalFile::get_file_read_stats(fifo));
        // The regular file still reads: "a" is the header, which leaves "1" as the single row.
        QCOMPARE(read_data_file(file).num_rows(), 1);
    }
};

QTEST_GUILESS_MAIN(TstLocalFileKinds)
#include "tst_local_file_kinds.moc"
