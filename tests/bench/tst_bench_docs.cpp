// The README's performance table must be the latest benchmark runs of bench/README.md, figure
// for figure: every time it gives is printed in that run's row of the same operation, and every
// ratio is the quotient of the two times beside it.
#include <algorithm>
#include <cmath>
#include <optional>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

namespace {

QString read_text(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll());
}

// The lines of the level-2 section whose heading starts with `heading`, up to the next one.
QStringList section(const QString &text, const QString &heading)
{
    QStringList out;
    bool in = false;
    for (const QString &line : text.split(u'\n')) {
        if (line.startsWith(QStringLiteral("## "))) {
            if (in)
                break;
            in = line.startsWith(heading);
            if (in)
                out << line;
            continue;
        }
        if (in)
            out << line;
    }
    return out;
}

QStringList cells(const QString &row)
{
    QString r = row.trimmed();
    if (!r.startsWith(u'|') || !r.endsWith(u'|'))
        return {};
    QStringList c = r.mid(1, r.size() - 2).split(u'|');
    for (QString &s : c)
        s = s.trimmed();
    return c;
}

bool is_separator(const QStringList &c)
{
    return !c.isEmpty() && std::all_of(c.begin(), c.end(), [](const QString &s) { return s.startsWith(QStringLiteral("---")); });
}

// Every "<number> s" of a text, as written.
QStringList times(const QString &text)
{
    static const QRegularExpression re(QStringLiteral("(?<![\\d.,])(\\d+\\.\\d+) s\\b"));
    QStringList out;
    for (auto it = re.globalMatch(text); it.hasNext();)
        out << it.next().captured(1);
    return out;
}

struct Ratio {
    QString ratio, peer, time;
};

// "0.56 (Polars 1.254 s)"; empty for a cell without a peer ("—").
std::optional<Ratio> ratio_cell(const QString &c)
{
    static const QRegularExpression re(QStringLiteral("^(\\d+\\.\\d\\d) \\((.+) (\\d+\\.\\d+) s\\)$"));
    const auto m = re.match(c);
    if (!m.hasMatch())
        return std::nullopt;
    return Ratio{m.captured(1), m.captured(2), m.captured(3)};
}

QString strip_code(QString s)
{
    return s.remove(u'`');
}

// What is wrong with the README's table against the latest runs; empty when they agree.
QStringList disagreements(const QString &readme, const QString &bench)
{
    QStringList faults;
    const QStringList perf = section(readme, QStringLiteral("## Performance"));
    const QStringList latest = section(bench, QStringLiteral("## Latest runs"));
    if (perf.isEmpty())
        return {QStringLiteral("README.md has no Performance section")};
    if (latest.isEmpty())
        return {QStringLiteral("bench/README.md has no Latest runs section")};

    static const QRegularExpression date_re(QStringLiteral("\\d{4}-\\d\\d-\\d\\d"));
    const QString latest_date = date_re.match(latest.first()).captured(0);
    if (latest_date.isEmpty() || !perf.join(u'\n').contains(latest_date))
        faults << QStringLiteral("the README does not name the latest runs' date ") + latest_date;

    QList<QStringList> bench_rows;
    for (const QString &line : latest) {
        const QStringList c = cells(line);
        if (!c.isEmpty() && !is_separator(c))
            bench_rows << c;
    }

    int rows = 0;
    bool header = true;
    for (const QString &line : perf) {
        const QStringList c = cells(line);
        if (c.isEmpty() || is_separator(c))
            continue;
        if (header) {
            header = false;
            continue;
        }
        ++rows;
        if (c.size() != 4) {
            faults << QStringLiteral("row of %1 cells: ").arg(c.size()) + line;
            continue;
        }
        const QString op = strip_code(c[0]);
        const QStringList own = times(c[1]);
        if (own.size() != 1) {
            faults << op + QStringLiteral(": the engine's time is not one figure in seconds");
            continue;
        }
        QStringList figures = own;
        for (int i = 2; i < 4; ++i) {
            if (c[i] == QStringLiteral("—"))
                continue;
            const auto r = ratio_cell(c[i]);
            if (!r) {
                faults << op + QStringLiteral(": not a ratio with its peer: ") + c[i];
                continue;
            }
            figures << r->time;
            // The benchmark divides its unrounded times: the ratio lies within what the
            // printed times allow, give or take its own rounding.
            const double t = own[0].toDouble(), p = r->time.toDouble(), half = 0.0005;
            const double lo = (t - half) / (p + half), hi = (t + half) / std::max(p - half, half);
            const double ratio = r->ratio.toDouble();
            if (ratio < lo - 0.005 || ratio > hi + 0.005)
                faults << op + QStringLiteral(": %1 / %2 is %3, not %4").arg(own[0], r->time).arg(t / p, 0, 'f', 3).arg(r->ratio);
        }
        // One row of the latest runs names the operation and prints every figure.
        bool found = false;
        for (const QStringList &b : bench_rows) {
            if (!b.contains(op))
                continue;
            const QStringList printed = times(b.join(u'|'));
            if (std::all_of(figures.begin(), figures.end(), [&](const QString &f) { return printed.contains(f); })) {
                found = true;
                break;
            }
        }
        if (!found)
            faults << op + QStringLiteral(": no row of the latest runs prints ") + figures.join(QStringLiteral(", "));
    }
    if (rows == 0)
        faults << QStringLiteral("the README's performance table has no rows");
    // The lines around the table quote the same run.
    const QStringList printed = times(latest.join(u'\n'));
    for (const QString &line : perf) {
        if (!cells(line).isEmpty())
            continue;
        for (const QString &t : times(line))
            if (!printed.contains(t))
                faults << QStringLiteral("the latest runs print no %1 s: ").arg(t) + line;
    }
    return faults;
}

} // namespace

class TstBenchDocs : public QObject {
    Q_OBJECT

    const QString root = QDir(QStringLiteral(VELMORA_TEST_DATA_DIR "/../..")).absolutePath();

private Q_SLOTS:
    void readme_table_is_the_latest_run()
    {
        const QString readme = read_text(root + QStringLiteral("/README.md"));
        const QString bench = read_text(root + QStringLiteral("/bench/README.md"));
        QVERIFY(!readme.isEmpty() && !bench.isEmpty());
        const QStringList faults = disagreements(readme, bench);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(u'\n')));
    }

    // The check itself: a stale figure, a wrong ratio and a missing row are each found.
    void stale_tables_are_caught_data()
    {
        QTest::addColumn<QString>("readme_row");
        QTest::addColumn<QString>("fault");
        QTest::newRow("agrees") << "| sort by a decimal | 1.114 s | 0.30 (Polars 3.769 s) | 0.09 (pandas 11.963 s) |" << "";
        QTest::newRow("stale time") << "| sort by a decimal | 1.110 s | 0.29 (Polars 3.769 s) | 0.09 (pandas 11.963 s) |"
                                    << "no row of the latest runs";
        QTest::newRow("wrong ratio") << "| sort by a decimal | 1.114 s | 0.25 (Polars 3.769 s) | 0.09 (pandas 11.963 s) |"
                                     << "not 0.25";
        QTest::newRow("line quotes the run") << "| sort by a decimal | 1.114 s | 0.30 (Polars 3.769 s) | 0.09 (pandas 11.963 s) |\n\n"
                                                   "Quoted: 5.786 s." << "";
        QTest::newRow("ratio of unrounded times") << "| group by | 0.008 s | 0.49 (DuckDB 0.016 s) | 0.04 (pandas 0.223 s) |" << "";
        QTest::newRow("stale line") << "| sort by a decimal | 1.114 s | 0.30 (Polars 3.769 s) | 0.09 (pandas 11.963 s) |\n\n"
                                       "The free-text sort took 5.876 s, then 5.790 s." << "print no 5.790 s";
        QTest::newRow("other run's row") << "| sort by the free-text column | 1.114 s | 0.30 (Polars 3.769 s) | — |"
                                         << "no row of the latest runs";
    }

    void stale_tables_are_caught()
    {
        QFETCH(QString, readme_row);
        QFETCH(QString, fault);
        const QString readme = QStringLiteral("## Performance\n\nRun of 2026-12-29.\n\n| operation | velmora | ÷ best peer | ÷ pandas |\n"
                                              "|---|---|---|---|\n") + readme_row + QStringLiteral("\n\n## Next\n");
        const QString bench = QStringLiteral(
            "## Latest runs: 2026-12-29\n\n| rows | operation | velmora | DuckDB | Polars | velmora ÷ best peer | pandas |\n"
            "|---|---|---|---|---|---|---|\n"
            "| 10000000 | sort by a decimal | 1.114 s | 8.128 s | 3.769 s | 0.30 | 11.963 s |\n"
            "| 10000000 | sort by the free-text column | 5.876 s | 10.178 s | 5.786 s | 1.02 | 62.413 s |\n"
            "| 10000000 | group by | 0.008 s | 0.016 s | 0.182 s | 0.49 | 0.223 s |\n");
        const QStringList faults = disagreements(readme, bench);
        if (fault.isEmpty())
            QVERIFY2(faults.isEmpty(), qPrintable(faults.join(u'\n')));
        else
            QVERIFY2(faults.size() == 1 && faults[0].contains(fault), qPrintable(faults.join(u'\n')));
    }
};

QTEST_GUILESS_MAIN(TstBenchDocs)
#include "tst_bench_docs.moc"
