// Every export reads back equal, by pandas, json.load and our own readers, or says what it
// changed: texts of bytes (a BLOB's 0xFF00FF41), NULs, control characters, a carriage return and
// a literal _xHHHH_, at 0, 1, 2 and many rows.

#include "core/data/data_frame.h"
#include "core/data/io/csv_writer.h"
#include "core/data/io/file_reader.h"
#include "core/data/io/json_io.h"
#include "core/data/io/xlsx.h"

#include "support/test_waits.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace velmoracore;

namespace {

// Each column: one kind of text, repeated; "plain" holds nothing any format changes.
const std::vector<std::pair<QString, std::string>> &kinds()
{
    static const std::vector<std::pair<QString, std::string>> all{
        {QStringLiteral("plain"), "caf\xC3\xA9 1"},
        {QStringLiteral("blob"), std::string("\xFF\x00\xFF" "A", 4)},
        {QStringLiteral("nul"), std::string("\x00", 1)},
        {QStringLiteral("inner_nul"), std::string("q\x00r", 3)},
        {QStringLiteral("control"), "a\x01" "b"},
        {QStringLiteral("return"), "a\rb"},
        {QStringLiteral("escape_like"), "_x0041_"},
    };
    return all;
}

DataFrame frame(std::int64_t rows)
{
    QStringList names;
    std::vector<Column> cols;
    for (const auto &[name, text] : kinds()) {
        names << name;
        cols.push_back(Column::from_strings(std::vector<std::string>(std::size_t(rows), text)));
    }
    return DataFrame::from_columns(names, std::move(cols));
}

// What pandas (or json.load) reads of the file: {column: [first value or null, rows]}.
const char *const READ_PY = R"PY(
import json, sys
import pandas as pd
path, kind = sys.argv[1], sys.argv[2]
if kind == "csv":
    df = pd.read_csv(path, dtype=object, keep_default_na=True)
elif kind == "xlsx":
    df = pd.read_excel(path, dtype=object)
elif kind == "json-load":
    records = json.load(open(path, encoding="utf-8"))
    df = pd.DataFrame.from_records(records) if records else pd.DataFrame()
else:
    df = pd.read_json(path, dtype=False)
out = {}
for c in df.columns:
    v = df[c].iloc[0] if len(df) else None
    out[str(c)] = [None if v is None or (isinstance(v, float) and v != v) else str(v), len(df)]
json.dump(out, sys.stdout)
)PY";

} // namespace

class TstExportReadBack : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void read_back_equal_or_told_data();
    void read_back_equal_or_told();
};

void TstExportReadBack::read_back_equal_or_told_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<qint64>("rows");
    for (const char *kind : {"csv", "xlsx", "json"})
        for (const qint64 rows : {0, 1, 2, 3000})
            QTest::addRow("%s, %lld rows", kind, rows) << QString::fromLatin1(kind) << rows;
    // Past 200,000 cells the workbook's texts are inline, where openpyxl keeps a literal _xHHHH_'s escape.
    QTest::addRow("xlsx, 30000 rows") << QStringLiteral("xlsx") << qint64(30000);
}

void TstExportReadBack::read_back_equal_or_told()
{
    QFETCH(QString, kind);
    QFETCH(qint64, rows);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("out.") + kind);
    const DataFrame df = frame(rows);
    QStringList told;
    if (kind == QLatin1String("csv")) {
        write_csv(df, path);
        told = csv_export_warnings(df);
    } else if (kind == QLatin1String("xlsx")) {
        write_xlsx(df, path);
        told = xlsx_export_warnings(df);
    } else {
        write_json(df, path);
        told = json_export_warnings(df);
    }
    const auto told_of = [&](const QString &column) {
        return std::any_of(told.cbegin(), told.cend(), [&](const QString &w) { return w.startsWith(QStringLiteral("Column '%1'").arg(column)); });
    };
    // The frame's text as a reader that decodes UTF-8 gives it.
    const auto as_read = [](const std::string &s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); };

    // Our reader: every row, and each value as written (U+FFFD for bytes that are no UTF-8, told).
    QStringList ours_told;
    const DataFrame back = read_data_file(path, DataFileReadOptions{.warnings = &ours_told});
    QCOMPARE(back.num_rows(), rows);
    if (rows > 0) {
        for (const auto &[name, text] : kinds()) {
            const int c = back.col_index(name);
            QVERIFY2(c >= 0, qPrintable(name));
            const bool equal = !back.column(c).is_na(0) && back.cell_text(0, c) == as_read(text);
            QVERIFY2(equal || told_of(name), qPrintable(QStringLiteral("%1: ours read '%2' without a word")
                                                            .arg(name, back.column(c).is_na(0) ? QStringLiteral("<NA>") : back.cell_text(0, c))));
        }
    }

    // pandas, and json.load for JSON: every row, and each value equal or told.
    for (const QString &reader : kind == QLatin1String("json") ? QStringList{QStringLiteral("json"), QStringLiteral("json-load")}
                                                              : QStringList{kind}) {
        QProcess py;
        py.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QString::fromLatin1(READ_PY), path, reader});
        QVERIFY2(py.waitForFinished(velmora_test::wait_ms()), "python3 did not end");
        QVERIFY2(py.exitCode() == 0, py.readAllStandardError().constData());
        const QJsonObject got = QJsonDocument::fromJson(py.readAllStandardOutput()).object();
        for (const auto &[name, text] : kinds()) {
            const QJsonArray v = got.value(name).toArray();
            if (rows == 0 && kind != QLatin1String("csv"))
                continue; // a workbook or JSON of no rows: its names are told apart
            QVERIFY2(v.size() == 2, qPrintable(reader + QStringLiteral(": no column ") + name));
            QCOMPARE(v.at(1).toInteger(), rows);
            if (rows == 0)
                continue;
            const bool equal = !v.at(0).isNull() && v.at(0).toString() == as_read(text);
            QVERIFY2(equal || told_of(name), qPrintable(QStringLiteral("%1, %2: read '%3' without a word (told: %4)")
                                                            .arg(reader, name, v.at(0).isNull() ? QStringLiteral("<NA>") : v.at(0).toString(),
                                                                 told.join(QStringLiteral(" | ")))));
        }
    }
    // Nothing is told of the plain column.
    QVERIFY2(!told_of(QStringLiteral("plain")), qPrintable(told.join('\n')));
}

QTEST_GUILESS_MAIN(TstExportReadBack)
#include "tst_export_read_back.moc"
