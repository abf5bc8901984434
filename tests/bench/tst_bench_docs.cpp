// The README's performance table must be the first of the latest benchmark runs of
// bench/README.md, figure for figure: every time it gives is printed in that run's row of the
// same operation at the table's row count, each peer's time in that peer's column, and every
// ratio is the quotient of the two times beside it. The lines around the table quote the same
// runs, times and ratios alike.
#include <algorithm>
#include <cmath>
#include <optional>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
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

// A row of the latest runs' tables, with the header of its table and the run it belongs to
// (the sections headed "..., second run" are the second).
struct BenchRow {
    int run = 1;
    QStringList header;
    QStringList cells;
};

QList<BenchRow> bench_rows_of(const QStringList &latest)
{
    QList<BenchRow> out;
    int run = 1;
    QStringList header;
    for (qsizetype i = 0; i < latest.size(); ++i) {
        if (latest[i].startsWith(QStringLiteral("### ")))
            run = latest[i].contains(QStringLiteral("second run")) ? 2 : 1;
        const QStringList c = cells(latest[i]);
        if (c.isEmpty()) {
            header.clear();
            continue;
        }
        if (is_separator(c))
            continue;
        if (i + 1 < latest.size() && is_separator(cells(latest[i + 1]))) {
            header = c;
            continue;
        }
        out << BenchRow{run, header, c};
    }
    return out;
}

// The rows a bench row was measured at: its "rows" (or "points") column, else "<n> rows" in a
// cell; -1 when it does not say.
qint64 rows_of(const BenchRow &b)
{
    for (int i = 0; i < b.header.size() && i < b.cells.size(); ++i)
        if (b.header[i] == QStringLiteral("rows") || b.header[i] == QStringLiteral("points"))
            return QString(b.cells[i]).remove(u',').toLongLong();
    static const QRegularExpression re(QStringLiteral("\\b(\\d+) rows\\b"));
    for (const QString &c : b.cells)
        if (const auto m = re.match(c); m.hasMatch())
            return m.captured(1).toLongLong();
    return -1;
}

// The word that names a peer in a table: "Polars", "pandas", "step" for "the step engine".
QString peer_key(const QString &peer)
{
    QStringList words = peer.split(u' ', Qt::SkipEmptyParts);
    if (!words.isEmpty() && words.first() == QStringLiteral("the"))
        words.removeFirst();
    return words.isEmpty() ? QString() : words.first().toLower();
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

    const QList<BenchRow> bench_rows = bench_rows_of(latest);

    int rows = 0;
    bool header = true;
    qint64 table_rows = -1; // "operation at 10M rows"
    QStringList table_ratios;
    for (const QString &line : perf) {
        const QStringList c = cells(line);
        if (c.isEmpty() || is_separator(c))
            continue;
        if (header) {
            header = false;
            static const QRegularExpression at_re(QStringLiteral("at (\\d+)M rows"));
            if (const auto m = at_re.match(c.value(0)); m.hasMatch())
                table_rows = m.captured(1).toLongLong() * 1000000;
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
        QList<Ratio> peers;
        for (int i = 2; i < 4; ++i) {
            if (c[i] == QStringLiteral("—"))
                continue;
            const auto r = ratio_cell(c[i]);
            if (!r) {
                faults << op + QStringLiteral(": not a ratio with its peer: ") + c[i];
                continue;
            }
            figures << r->time;
            peers << *r;
            table_ratios << r->ratio;
            // The benchmark divides its unrounded times: the ratio lies within what the
            // printed times allow, give or take its own rounding.
            const double t = own[0].toDouble(), p = r->time.toDouble(), half = 0.0005;
            const double lo = (t - half) / (p + half), hi = (t + half) / std::max(p - half, half);
            const double ratio = r->ratio.toDouble();
            if (ratio < lo - 0.005 || ratio > hi + 0.005)
                faults << op + QStringLiteral(": %1 / %2 is %3, not %4").arg(own[0], r->time).arg(t / p, 0, 'f', 3).arg(r->ratio);
        }
        // One row of the first of the latest runs names the operation and prints every figure,
        // at the table's row count, each peer's time in that peer's column.
        QString why = QStringLiteral("no row of the latest runs prints ") + figures.join(QStringLiteral(", "));
        bool found = false;
        for (const BenchRow &b : bench_rows) {
            if (!b.cells.contains(op))
                continue;
            const QStringList printed = times(b.cells.join(u'|'));
            if (!std::all_of(figures.begin(), figures.end(), [&](const QString &f) { return printed.contains(f); }))
                continue;
            if (b.run != 1) {
                why = QStringLiteral("quotes the second run; the table is the first run's");
                continue;
            }
            if (const qint64 n = rows_of(b); table_rows > 0 && n >= 0 && n != table_rows) {
                why = QStringLiteral("quotes the row of %1 rows, not %2").arg(n).arg(table_rows);
                continue;
            }
            QString wrong_peer;
            for (const Ratio &r : peers) {
                bool named = false;
                for (int k = 0; k < b.cells.size(); ++k)
                    if (times(b.cells[k]).contains(r.time) &&
                        (b.header.value(k).toLower().contains(peer_key(r.peer)) || b.cells[k].toLower().contains(peer_key(r.peer))))
                        named = true;
                if (!named)
                    wrong_peer = QStringLiteral("%1 s is not %2's time in its row").arg(r.time, r.peer);
            }
            if (!wrong_peer.isEmpty()) {
                why = wrong_peer;
                continue;
            }
            found = true;
            break;
        }
        if (!found)
            faults << op + QStringLiteral(": ") + why;
    }
    if (rows == 0)
        faults << QStringLiteral("the README's performance table has no rows");
    // The lines around the table quote the same runs: their times are printed there, and each
    // ratio ("1.27x") is one of the table's or one that the latest runs' account of where the
    // goals stand gives, as is a range measured elsewhere ("1.22-1.31x").
    const QStringList printed = times(latest.join(u'\n'));
    QString goals;
    bool in_goals = false;
    for (const QString &line : latest) {
        if (line.startsWith(QStringLiteral("### ")))
            in_goals = line.startsWith(QStringLiteral("### Where the goals stand"));
        else if (in_goals)
            goals += line + u'\n';
    }
    static const QRegularExpression figure_re(QStringLiteral("(?<![\\d.])(\\d+\\.\\d+)(?![\\d])(?!\\s*(s|ms|µs|MB|GB|KB)\\b)"));
    QSet<QString> goal_figures;
    for (auto it = figure_re.globalMatch(goals); it.hasNext();)
        goal_figures.insert(it.next().captured(1));
    static const QRegularExpression range_re(QStringLiteral("(?<![\\d.])\\d+\\.\\d+-\\d+\\.\\d+x"));
    static const QRegularExpression ratio_re(QStringLiteral("(?<![\\d.-])(\\d+\\.\\d+)x"));
    for (const QString &line : perf) {
        if (!cells(line).isEmpty())
            continue;
        for (const QString &t : times(line))
            if (!printed.contains(t))
                faults << QStringLiteral("the latest runs print no %1 s: ").arg(t) + line;
        for (auto it = range_re.globalMatch(line); it.hasNext();)
            if (const QString range = it.next().captured(0); !goals.contains(range))
                faults << QStringLiteral("the latest runs give no %1: ").arg(range) + line;
        for (auto it = ratio_re.globalMatch(line); it.hasNext();)
            if (const QString r = it.next().captured(1); !table_ratios.contains(r) && !goal_figures.contains(r))
                faults << QStringLiteral("the latest runs give no %1x: ").arg(r) + line;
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

    // The check itself: a stale figure, a wrong ratio, a missing row, another peer's time,
    // another row count, the other run and a line's stale ratio are each found.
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
        QTest::newRow("other peer's time") << "| sort by a decimal | 1.114 s | 0.30 (DuckDB 3.769 s) | 0.09 (pandas 11.963 s) |"
                                           << "3.769 s is not DuckDB's time";
        QTest::newRow("row of other rows") << "| sort by a decimal | 0.023 s | 0.37 (Polars 0.063 s) | — |"
                                           << "quotes the row of 1000000 rows, not 10000000";
        QTest::newRow("second run") << "| sort by a decimal | 1.200 s | 0.32 (Polars 3.800 s) | — |"
                                    << "quotes the second run";
        const QString row = QStringLiteral("| sort by a decimal | 1.114 s | 0.30 (Polars 3.769 s) | 0.09 (pandas 11.963 s) |\n\n");
        QTest::newRow("line ratio of the goals") << row + "The text sort is 1.02x Polars, goal 0.8x; elsewhere 0.9-1.1x." << "";
        QTest::newRow("line ratio of the table") << row + "The sort is 0.30x Polars." << "";
        QTest::newRow("stale line ratio") << row + "The sort is 0.33x Polars." << "give no 0.33x";
        QTest::newRow("stale range") << row + "Elsewhere 0.9-1.2x." << "give no 0.9-1.2x";
    }

    void stale_tables_are_caught()
    {
        QFETCH(QString, readme_row);
        QFETCH(QString, fault);
        const QString readme = QStringLiteral("## Performance\n\nRun of 2026-12-29.\n\n| operation at 10M rows | velmora | ÷ best peer | ÷ pandas |\n"
                                              "|---|---|---|---|\n") + readme_row + QStringLiteral("\n\n## Next\n");
        const QString bench = QStringLiteral(
            "## Latest runs: 2026-12-29\n\n### Where the goals stand\n\n- Within 0.8x of the best peer: not met by the "
            "free-text sort (1.02); 0.9-1.1x on another machine.\n\n### steps\n\n| rows | operation | velmora | DuckDB | Polars | velmora ÷ best peer | pandas |\n"
            "|---|---|---|---|---|---|---|\n"
            "| 10000000 | sort by a decimal | 1.114 s | 8.128 s | 3.769 s | 0.30 | 11.963 s |\n"
            "| 10000000 | sort by the free-text column | 5.876 s | 10.178 s | 5.786 s | 1.02 | 62.413 s |\n"
            "| 10000000 | group by | 0.008 s | 0.016 s | 0.182 s | 0.49 | 0.223 s |\n"
            "| 1000000 | sort by a decimal | 0.023 s | 0.165 s | 0.063 s | 0.37 | 0.528 s |\n"
            "\n### steps, second run\n\n| rows | operation | velmora | DuckDB | Polars | velmora ÷ best peer | pandas |\n"
            "|---|---|---|---|---|---|---|\n"
            "| 10000000 | sort by a decimal | 1.200 s | 8.000 s | 3.800 s | 0.32 | 12.000 s |\n");
        const QStringList faults = disagreements(readme, bench);
        if (fault.isEmpty())
            QVERIFY2(faults.isEmpty(), qPrintable(faults.join(u'\n')));
        else
            QVERIFY2(faults.size() == 1 && faults[0].contains(fault), qPrintable(faults.join(u'\n')));
    }
};

QTEST_GUILESS_MAIN(TstBenchDocs)
#include "tst_bench_docs.moc"
