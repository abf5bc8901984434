/*
 * Drives the ZIP writer and reader against real files in temporary directories, so the checks see
 * what lands on disk. The writer goes through open, then add or add_file, then commit; the reader
 * goes through open, then lookups, read and extraction. The checks on member names and paths are
 * static calls that need no archive. The slots share no state, so they can run in any order.
 */
#include "core/base/vmr_error.h"
#include "core/base/zip_archive.h"
#include "core/base/private_folders.h"
#include "support/test_waits.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace velmoracore;

class TstZipArchive : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void round_trip_and_atomic_replace()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("a.zip"));
        {
            ZipWriter w(path);
            QVERIFY(w.open());
            w.add(QStringLiteral("manifest.json"), "{\"v\":1}");
            w.add(QStringLiteral("data/big.bin"), QByteArray(100000, 'x'), 9);
            w.add(QStringLiteral("stored.txt"), "plain", 0);
            w.commit();
        }
        {
            ZipWriter w(path); // a writer that is never committed leaves the old archive
            QVERIFY(w.open());
            w.add(QStringLiteral("other"), "y");
        }
        QVERIFY(ZipReader::is_zip_file(path));
        // The listing must hold a.zip alone: neither the committed writer nor the abandoned one
        // may leave a working file beside it.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("a.zip")});
        ZipReader r(path);
        QVERIFY(r.open());
        QCOMPARE(r.entries().size(), 3);
        QVERIFY(r.has(QStringLiteral("stored.txt")));
        QVERIFY(!r.has(QStringLiteral("other")));
        QCOMPARE(r.read(QStringLiteral("manifest.json")), QByteArray("{\"v\":1}"));
        QCOMPARE(r.read(QStringLiteral("data/big.bin")).size(), 100000);
        // The second argument caps the unpacked size: 100000 bytes against a cap of 1000 must
        // throw, not return a cut member.
        QVERIFY_THROWS_EXCEPTION(IOError, r.read(QStringLiteral("data/big.bin"), 1000));
        QVERIFY_THROWS_EXCEPTION(IOError, r.read(QStringLiteral("missing")));
        const QStringList files = r.extract_all(dir.filePath(QStringLiteral("out")));
        QCOMPARE(files.size(), 3);
        QFile f(dir.filePath(QStringLiteral("out/stored.txt")));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("plain"));
    }

    void member_names_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("safe");
        QTest::newRow("plain") << "samples/a.csv" << true;
        // Two dots count only as a whole path part, so "a..b" is an ordinary folder name.
        QTest::newRow("dots in name") << "a..b/c" << true;
        QTest::newRow("parent") << "../evil" << false;
        // One step in and two steps out end above the root, although the name does not begin with
        // "..".
        QTest::newRow("inner parent") << "a/../../evil" << false;
        QTest::newRow("absolute") << "/etc/passwd" << false;
        QTest::newRow("drive") << "C:/x" << false;
        QTest::newRow("backslash") << "a\\b" << false;
        QTest::newRow("empty") << "" << false;
    }
    void member_names()
    {
        QFETCH(QString, name);
        QFETCH(bool, safe);
        QCOMPARE(ZipReader::is_safe_member_name(name), safe);
    }

    void not_an_archive()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("x.vmr"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The content decides, not the file ending: this is plain text.
        f.write("[add_cloud_config]\n");
        f.close();
        QVERIFY(!ZipReader::is_zip_file(path));
        ZipReader r(path);
        QString why;
        QVERIFY(!r.open(&why));
        QVERIFY(why.contains(QStringLiteral("Not a readable ZIP")));
        ZipReader missing(dir.filePath(QStringLiteral("none.zip")));
        // The variable still holds the first message, so the next check passes only if this open
        // writes its own.
        QVERIFY(!missing.open(&why));
        QVERIFY(why.contains(QStringLiteral("File not found")));
    }

    // Members are regular files of mode 0600, so an unpacked worksheet file is readable by its
    // owner only; the application's own unpacking into its private folder gives 0600 too.
    void member_modes()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("ws.vmr"));
        const QString source = dir.filePath(QStringLiteral("df.parquet"));
        {
            QFile f(source);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(5000, 'p'));
        }
        {
            ZipWriter w(path);
            QVERIFY(w.open());
            w.add(QStringLiteral("manifest.json"), "{}");
            w.add(QStringLiteral("stored.json"), "[]", 0);
            w.add_file(QStringLiteral("data/df.parquet"), source, 0);
            w.commit();
        }
        QProcess py;
        // Python's zipfile acts as an independent reader. The upper 16 bits of external_attr hold
        // the Unix mode, and 0o100600 is a regular file (0o100000) with mode 0600; create_system 3
        // means Unix.
        py.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"), QStringLiteral("import sys, zipfile\n"
                                                       "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
                                                       "    print(i.filename, i.create_system, oct(i.external_attr >> 16))"),
                  path});
        QVERIFY(py.waitForFinished(velmora_test::wait_ms()));
        QCOMPARE(QString::fromUtf8(py.readAllStandardOutput()).trimmed().split(QLatin1Char('\n')),
                 (QStringList{"manifest.json 3 0o100600", "stored.json 3 0o100600", "data/df.parquet 3 0o100600"}));
        ZipReader r(path);
        QVERIFY(r.open());
        QTemporaryDir own(QDir(velmoracore::process_temp_dir()).filePath(QStringLiteral("ws-XXXXXX")));
        r.extract_to(QStringLiteral("data/df.parquet"), own.filePath(QStringLiteral("df.parquet")));
        // Qt reports owner bits and current-user bits separately, so mode 0600 reads as four
        // flags; a group or other bit would break the equality.
        QCOMPARE(QFile::permissions(own.filePath(QStringLiteral("df.parquet"))),
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
    }

    void is_inside_resolves_links()
    {
        QTemporaryDir dir;
        QDir(dir.path()).mkdir(QStringLiteral("target"));
        // Neither "new" nor "file" exists yet, so the check must also work for a path about to be
        // created.
        QVERIFY(ZipReader::is_inside(dir.path(), dir.filePath(QStringLiteral("target/new/file"))));
        QVERIFY(!ZipReader::is_inside(dir.filePath(QStringLiteral("target")), dir.filePath(QStringLiteral("other"))));
        QVERIFY(QFile::link(QStringLiteral("/tmp"), dir.filePath(QStringLiteral("target/link"))));
        // As text the path lies under target, but the link leads to /tmp, so it resolves to /tmp/x
        // outside it.
        QVERIFY(!ZipReader::is_inside(dir.filePath(QStringLiteral("target")), dir.filePath(QStringLiteral("target/link/x"))));
    }
};

QTEST_GUILESS_MAIN(TstZipArchive)
#include "tst_zip_archive.moc"
