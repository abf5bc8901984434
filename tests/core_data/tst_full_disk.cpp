// Writers on a full file system: every failure names the system's reason and the file, and
// leaves nothing behind but what was there before.

#include "core/base/vmr_error.h"
#include "support/peer_missing.h"
#include "core/data/data_frame.h"
#include "core/data/io/csv_writer.h"
#include "core/data/io/parquet.h"
#include "core/data/io/xlsx.h"
#include "core/data/worksheet_manager.h"
#include "support/test_waits.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

using namespace velmoracore;

namespace {

using Writer = std::function<void(const QString &path)>;

DataFrame small_frame() {
    return DataFrame::from_columns({QStringLiteral("city"), QStringLiteral("n")},
                                   {Column::from_strings({"Oslo", "Lima", "Pune"}), Column::from_int64({1, 2, 3})});
}

// 300,000 cells: the workbook is streamed to disk row by row.
DataFrame large_frame() {
    std::vector<std::int64_t> n(100000);
    std::vector<double> x(100000);
    std::vector<std::string> s(100000);
    for (std::size_t i = 0; i < n.size(); ++i) {
        n[i] = std::int64_t(i);
        x[i] = double(i) / 7;
        s[i] = "row " + std::to_string(i);
    }
    return DataFrame::from_columns({QStringLiteral("n"), QStringLiteral("x"), QStringLiteral("s")},
                                   {Column::from_int64(n), Column::from_double(x), Column::from_strings(s)});
}

// Whatever the save throws passes straight to the caller, so the test sees the manager's own
// error.
void save_worksheet(const QString &path, bool include_data) {
    WorksheetManager wsm;
    wsm.ws.df = small_frame();
    wsm.ws.original_df = wsm.ws.df;
    wsm.ws.reset_col_view_stat_list();
    wsm.save_ws_to_local_path(path, include_data);
}

} // namespace

// QTest::addColumn and QFETCH carry Writer values in a QVariant, which needs this declaration; it
// has to stand at global scope, after the alias.
Q_DECLARE_METATYPE(Writer)

class TestFullDisk : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_mount;
    // Stays false unless the mount succeeded; both the unmount and the test body depend on it.
    bool m_mounted = false;

    // Fills what is left of the file system with one file.
    void fill() {
        // Runs once per data row. Append keeps the filler of earlier rows and takes up only space
        // that has become free since.
        QFile f(QDir(m_mount).filePath(QStringLiteral("filler")));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Append));
        const QByteArray block(4096, 'f');
        // Without the flush, write() could succeed into QFile's buffer while the disk is already
        // full. At most 16 blocks of 4096 bytes fit in 64 KB, so the loop ends soon.
        while (f.write(block) == block.size() && f.flush()) {
        }
    }

private Q_SLOTS:
    void initTestCase() {
        m_mount = m_dir.filePath(QStringLiteral("full"));
        QVERIFY(QDir().mkpath(m_mount));
        QProcess mount;
        mount.start(QStringLiteral("mount"), {"-t", "tmpfs", "-o", "size=64k", "tmpfs", m_mount});
        // A mount that cannot start, times out, crashes or returns non-zero leaves the flag false
        // and fails nothing here; the rows report it themselves.
        m_mounted = mount.waitForFinished(velmora_test::wait_ms()) && mount.exitStatus() == QProcess::NormalExit && mount.exitCode() == 0;
    }

    void cleanupTestCase() {
        // Must come before m_dir is destroyed, since a folder that is still a mount point cannot
        // be removed.
        if (m_mounted)
            QProcess::execute(QStringLiteral("umount"), {m_mount});
    }

    void write_failure_names_its_cause_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<Writer>("write");
        QTest::newRow("CSV export") << "out.csv" << Writer([](const QString &p) { write_csv(small_frame(), p); });
        QTest::newRow("Parquet export") << "out.parquet" << Writer([](const QString &p) { write_parquet(small_frame(), p); });
        QTest::newRow("Excel export") << "out.xlsx" << Writer([](const QString &p) { write_xlsx(small_frame(), p); });
        QTest::newRow("Excel export streamed by rows") << "large.xlsx" << Writer([](const QString &p) { write_xlsx(large_frame(), p); });
        QTest::newRow("small worksheet save") << "small.vmr" << Writer([](const QString &p) { save_worksheet(p, false); });
        // Differs from the row above only in include_data, so the table is asked for as well.
        QTest::newRow("worksheet save with its data") << "data.vmr" << Writer([](const QString &p) { save_worksheet(p, true); });
    }

    void write_failure_names_its_cause() {
        QFETCH(QString, file);
        QFETCH(Writer, write);
        if (!m_mounted)
            VELMORA_PEER_MISSING("cannot mount a 64 KB tmpfs here (it needs root or a user namespace)");
        fill();
        // Listed after fill(), so the filler counts as already there. Hidden entries are included
        // so that a leftover dot file shows up too.
        const QStringList before = QDir(m_mount).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        const QString path = QDir(m_mount).filePath(file);
        try {
            write(path);
            // QFAIL records the failure and returns; it throws nothing the handler below could
            // catch.
            QFAIL("the write succeeded on a full file system");
        } catch (const IOError &e) {
            // This is the system's untranslated text for ENOSPC, so another message locale would
            // not match.
            QVERIFY2(e.message().contains(QLatin1String("No space left on device")), qPrintable(e.message()));
            QVERIFY2(e.message().contains(file), qPrintable(e.message()));
        }
        // Compares names, not sizes: a partial out.csv or a stray temporary file would appear as
        // an extra entry. The filters must match those of the first listing.
        QCOMPARE(QDir(m_mount).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), before);
    }
};

QTEST_GUILESS_MAIN(TestFullDisk)
#include "tst_full_disk.moc"
