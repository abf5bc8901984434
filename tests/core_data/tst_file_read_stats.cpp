// Previews of local files read a bounded prefix: the first rows of data files, the first
// kilobytes of others, with an estimate of the whole file's rows.

#include "core/base/vmr_error.h"
#include "core/data/file_read_stats.h"
#include "core/data/io/csv_reader.h"
#include "core/data/io/file_reader.h"
#include "core/data/io/json_io.h"
#include "core/data/io/parquet.h"
#include "core/data/io/parquet_detail.h"
#include "core/data/io/xlsx.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

using namespace velmoracore;

namespace {
QString fixture(const QString &name) { return QStringLiteral(VELMORA_TEST_DATA_DIR "/preview/") + name; }

QString write(const QTemporaryDir &dir, const QString &name, const QByteArray &content)
{
    const QString path = dir.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(path));
    f.write(content);
    return path;
}
} // namespace

class TstFileReadStats : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void kinds_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("table");
        QTest::addColumn<qint64>("rows");     // frame rows, or -1 for text
        QTest::addColumn<QString>("first");   // first column name, or the start of the text
        QTest::newRow("csv") << "people.csv" << true << qint64(3) << "name";
        QTest::newRow("tab-separated") << "people.tsv" << true << qint64(2) << "name";
        QTest::newRow("json lines") << "people.jsonl" << true << qint64(3) << "name";
        QTest::newRow("json records") << "people.json" << true << qint64(2) << "name";
        QTest::newRow("json columns as text") << "columns.json" << false << qint64(-1) << "{\"name\"";
        QTest::newRow("text") << "notes.md" << false << qint64(-1) << "# Notes";
        QTest::newRow("empty") << "empty.csv" << false << qint64(-1) << "";
    }
    void kinds()
    {
        QFETCH(QString, file);
        QFETCH(bool, table);
        QFETCH(qint64, rows);
        QFETCH(QString, first);
        const FileReadStats st = LocalFile::get_file_read_stats(fixture(file));
        QCOMPARE(st.file_size, QFileInfo(fixture(file)).size());
        QCOMPARE(st.preview_df.has_value(), table);
        if (table) {
            QVERIFY(!st.preview_text);
            QCOMPARE(st.preview_df->num_rows(), rows);
            QCOMPARE(st.preview_df->columns().first(), first);
            QCOMPARE(st.estimated_rows, rows); // small files: exact
        } else {
            QVERIFY(st.preview_text);
            QVERIFY2(first.isEmpty() ? st.preview_text->isEmpty() : st.preview_text->startsWith(first),
                     qPrintable(*st.preview_text));
        }
    }

    // A file that is not text is not shown as text: the preview says what it is.
    void binary_files_are_named_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("said"); // empty: shown as its own text; not "This is...": shown as this text
        const QByteArray zip = QByteArray("PK\x03\x04\x14\x00\x00\x00\x08\x00", 10) + QByteArray(200, 'z');
        QTest::newRow("worksheet") << "sales.vmr" << zip << "This is a Velmora AI worksheet file";
        QTest::newRow("worksheet, upper case") << "SALES.VMR" << zip << "This is a Velmora AI worksheet file";
        QTest::newRow("zip") << "pack.zip" << zip << "This is a zip archive";
        QTest::newRow("NUL bytes") << "image.bin" << QByteArray("\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR", 16)
                                   << "This is a binary file";
        QTest::newRow("bytes that are no characters") << "blob.dat" << QByteArray("\xff\xfe\x81\x82\x83 ab\x84\x85")
                                                      << "This is a binary file";
        QTest::newRow("Latin-1 accents stay text") << "lettre.md" << QByteArray("Cher ami, voil\xe0 la lettre.\n") << "";
        QTest::newRow("UTF-8 stays text") << "notes.log" << QByteArray("Zürich → Genève\n") << "";
        // UTF-16's NULs beside ASCII are text, with a mark or without.
        QTest::newRow("UTF-16, no mark") << "notes.log" << QByteArray("Z\0\xfc\0r\0i\0c\0h\0\n\0", 14) << "Zürich\n";
        QTest::newRow("UTF-16 big-endian, marked") << "notes.log" << QByteArray("\xfe\xff\0Z\0\xfc\0r\0i\0c\0h", 14) << "Zürich";
        // Without a mark, text past ASCII whose only NULs are its line end's.
        QTest::newRow("UTF-16, no mark, CJK") << "notes.log" << QByteArray("\x71\x67\xac\x4e\xfd\x90\x0b\x6e\x37\x8c\x3a\x53\n\0", 14)
                                              << QStringLiteral("\u6771\u4eac\u90fd\u6e0b\u8c37\u533a\n");
        QTest::newRow("UTF-16 big-endian, no mark, Cyrillic") << "notes.log" << QByteArray("\x04\x1c\x04\x3e\x04\x41\x04\x3a\x04\x32\x04\x30\0\n", 14)
                                                              << QStringLiteral("\u041c\u043e\u0441\u043a\u0432\u0430\n");
    }
    void binary_files_are_named()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(QString, said);
        QTemporaryDir dir;
        const FileReadStats st = LocalFile::get_file_read_stats(write(dir, name, content));
        QVERIFY(!st.preview_df);
        QVERIFY(st.preview_text);
        QCOMPARE(st.file_size, content.size());
        if (said.isEmpty() || !said.startsWith(QStringLiteral("This is"))) {
            if (said.isEmpty())
                QCOMPARE(st.preview_text->left(4), QString::fromUtf8(content).left(4));
            else
                QCOMPARE(*st.preview_text, said);
            QCOMPARE(st.estimated_rows, 1);
        } else {
            QVERIFY2(st.preview_text->startsWith(said), qPrintable(*st.preview_text));
            QVERIFY(!st.estimated_rows);
        }
    }

    // A preview and a load of the same file agree on whether it can be read: a JSON-lines file
    // whose first record is nested past the reader's depth is refused by both (the preview read
    // it as an object of columns and showed its text); a file of no kind a load reads (a
    // compressed CSV) is shown, and the preview says a load refuses it.
    void preview_and_load_agree_on_reading()
    {
        QTemporaryDir dir;
        const QString deep = write(dir, QStringLiteral("deep.jsonl"),
                                   "{\"a\":" + QByteArray(200000, '[') + QByteArray(200000, ']') + "}\n{\"a\":1}\n");
        const auto error_of = [](const std::function<void()> &read) -> QString {
            try {
                read();
            } catch (const VMRError &e) {
                return e.message();
            }
            return {};
        };
        const QString load = error_of([&] { read_data_file(deep); });
        QVERIFY2(load.contains(QStringLiteral("nesting too deep")), qPrintable(load));
        QCOMPARE(error_of([&] { LocalFile::get_file_read_stats(deep, 10); }), load);
        // A record of arrays on JSON lines is one row, as the load reads it.
        const QString lines = write(dir, QStringLiteral("arrays.jsonl"), "{\"a\":[1,2],\"b\":[3,4]}\n");
        const FileReadStats st = LocalFile::get_file_read_stats(lines, 10);
        QVERIFY(st.preview_df);
        QCOMPARE(st.preview_df->num_rows(), read_data_file(lines).num_rows());
        const QString gz = write(dir, QStringLiteral("t.csv.gz"), QByteArray("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) + QByteArray(40, '\x7f'));
        QVERIFY(!error_of([&] { read_data_file(gz); }).isEmpty());
        const FileReadStats shown = LocalFile::get_file_read_stats(gz, 10);
        QVERIFY2(shown.warnings == QStringList{QStringLiteral("'t.csv.gz' is no kind of file a load reads (CSV, TSV, TXT, JSON, "
                                                              "JSONL, NDJSON, XLSX or Parquet, by its last extension): the preview "
                                                              "shows its first bytes, and a load refuses it.")},
                 qPrintable(shown.warnings.join('|')));
        // Notes are only shown.
        QVERIFY(LocalFile::get_file_read_stats(write(dir, QStringLiteral("notes.md"), "# Notes\n"), 10).warnings.isEmpty());
    }

    // A JSON-lines preview keeps the start of a long value (a text, escapes and characters cut
    // whole, or a nested value's text) and says so, while a load keeps it whole.
    void json_preview_holds_the_start_of_a_long_value()
    {
        const qsizetype cut = qsizetype(FileReadStats::PREVIEW_VALUE_BYTES);
        QTemporaryDir dir;
        const struct {
            QByteArray value; // as the file holds it
            QString shown;
        } cases[] = {
            {'"' + QByteArray(3 * cut, 'x') + '"', QString(cut, QLatin1Char('x'))},
            {'"' + QByteArray(cut - 1, 'e') + "\xc3\xa9" + QByteArray(cut, 'e') + '"', QString(cut - 1, QLatin1Char('e'))},
            {'"' + QByteArray(cut - 1, 'n') + QByteArray("\\n").repeated(cut) + '"', QString(cut - 1, QLatin1Char('n')) + '\n'},
            {"[" + QByteArray("1,").repeated(cut) + "1]", QString::fromLatin1("[" + QByteArray("1,").repeated(cut / 2)).left(cut)},
        };
        for (const auto &c : cases) {
            const QString path = write(dir, QStringLiteral("long.jsonl"), "{\"id\":1,\"text\":" + c.value + ",\"n\":5}\n{\"id\":2,\"text\":\"s\",\"n\":6}\n");
            const FileReadStats st = LocalFile::get_file_read_stats(path, 10);
            QVERIFY(st.preview_df && st.preview_df->num_rows() == 2);
            QCOMPARE(st.preview_df->cell_text(0, 1), c.shown);
            QCOMPARE(st.preview_df->cell_text(0, 2), QStringLiteral("5"));
            QCOMPARE(st.preview_df->cell_text(1, 1), QStringLiteral("s"));
            QCOMPARE(st.warnings, QStringList{QStringLiteral("'long.jsonl': the preview shows the first 64 KB of the values longer "
                                                             "than that in column 'text'; a load keeps them whole.")});
            const DataFrame loaded = read_data_file(path);
            QVERIFY(loaded.cell_text(0, 1).startsWith(c.shown) && loaded.cell_text(0, 1).size() > cut);
        }
    }

    void excel_sheet_is_cut_at_the_bound()
    {
        QTemporaryDir dir;
        const std::int64_t n = 2500;
        std::vector<std::int64_t> ids(n);
        for (std::int64_t i = 0; i < n; ++i)
            ids[std::size_t(i)] = i;
        const DataFrame df = DataFrame::from_columns({QStringLiteral("id")}, {Column::from_int64(ids)});
        const QString path = dir.filePath(QStringLiteral("Book.XLSX"));
        write_xlsx(df, path);
        const FileReadStats st = LocalFile::get_file_read_stats(path);
        QVERIFY(st.preview_df);
        QCOMPARE(st.preview_df->num_rows(), FileReadStats::PREVIEW_ROWS);
        QCOMPARE(st.estimated_rows, n); // from the sheet's dimension
    }

    void failures_name_the_file_data()
    {
        QTest::addColumn<QString>("file");
        QTest::newRow("missing") << fixture("no_such_file.csv");
        QTest::newRow("malformed in the first rows") << fixture("broken.csv");
    }
    void failures_name_the_file()
    {
        QFETCH(QString, file);
        try {
            LocalFile::get_file_read_stats(file);
            QFAIL("no error");
        } catch (const VMRError &e) {
            QVERIFY2(e.message().contains(QFileInfo(file).fileName()), qPrintable(e.message()));
        }
    }

    // What lies past the bound is never parsed: a malformed tail does not stop the preview.
    void malformed_past_the_bound_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<QByteArray>("row");
        QTest::addColumn<QByteArray>("bad");
        QTest::newRow("csv") << "t.csv" << QByteArray("a,b\n") << QByteArray("1,2\n") << QByteArray("\"open,3,4,5\n");
        QTest::newRow("json lines") << "t.jsonl" << QByteArray() << QByteArray("{\"a\": 1}\n") << QByteArray("{\"a\": \n");
        QTest::newRow("json records") << "t.json" << QByteArray("[") << QByteArray("{\"a\": 1},\n") << QByteArray("{oops");
    }
    void malformed_past_the_bound()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, head);
        QFETCH(QByteArray, row);
        QFETCH(QByteArray, bad);
        QTemporaryDir dir;
        const QString path = write(dir, name, head + row.repeated(1500) + bad);
        const FileReadStats st = LocalFile::get_file_read_stats(path);
        QVERIFY(st.preview_df);
        QCOMPARE(st.preview_df->num_rows(), FileReadStats::PREVIEW_ROWS);
        QVERIFY(st.estimated_rows > 1400 && st.estimated_rows < 1600);
    }

    // A file the preview can count within its bound shows its own row count, however uneven
    // its rows: the count the reader gives for the whole file.
    void rows_of_a_file_past_the_preview_are_counted_data()
    {
        QTest::addColumn<QByteArray>("content");
        const QByteArray head("date,precipitation,weather\n");
        QByteArray uneven = head;
        for (int i = 0; i < 1461; ++i)
            uneven += i < 1000 ? QByteArray("2012-01-01,0.0,sun\n") : QByteArray("2015-12-31,12.5,\"rain and, later, fog\"\n");
        QTest::newRow("short first rows, longer later") << uneven;
        QByteArray quoted = head;
        for (int i = 0; i < 1300; ++i)
            quoted += i % 7 ? QByteArray("2012-01-01,1,sun\n") : QByteArray("2012-01-02,2,\"two\nlines\"\n");
        QTest::newRow("line ends inside quotes") << quoted;
        QByteArray blanks = head;
        for (int i = 0; i < 1200; ++i)
            blanks += i % 100 ? QByteArray("2012-01-01,1,sun\r\n") : QByteArray("2012-01-01,1,sun\r\n \t\r\n\n");
        blanks += "2012-01-09,3,snow"; // no line end after the last record
        QTest::newRow("blank lines and no final line end") << blanks;
        // A quote opens a field only at its start, as the reader reads it.
        QTest::newRow("inch marks") << QByteArray("name,height\nann,5\"\nbob,6\ncid,7\n");
        QTest::newRow("quote mid-field, then a quoted line end")
            << QByteArray("a,b\n1,x\"y\n2,\"p\nq\"\n3,z\"\n4,w\n");
        QTest::newRow("text after a closing quote") << QByteArray("a,b\n1,\"x\"y\"\n2,3\n3,\"\"\"\"\n4,5\n");
        QTest::newRow("doubled quotes over lines") << QByteArray("a,b\n1,\"say \"\"hi\"\"\n there\"\n2,3\n");
        QTest::newRow("semicolons") << QByteArray("a;b\n1;\"x\ny\"\n2;5\"\n3;4\n");
        QTest::newRow("carriage returns only") << QByteArray("a,b\r1,5\"\r2,3\r\r4,4\r");
        QTest::newRow("inch marks past the preview") << "h,w\n" + QByteArray("x,5\"\n").repeated(1500);
    }
    void rows_of_a_file_past_the_preview_are_counted()
    {
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        const QString path = write(dir, QStringLiteral("weather.csv"), content);
        const FileReadStats st = LocalFile::get_file_read_stats(path);
        QVERIFY(st.preview_df && st.preview_df->num_rows() <= FileReadStats::PREVIEW_ROWS);
        QCOMPARE(st.estimated_rows, std::optional<std::int64_t>(read_csv(path).num_rows()));
    }

    void estimate_of_a_large_file_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<QByteArray>("row");
        QTest::newRow("csv") << "big.csv" << QByteArray("id,label\n") << QByteArray("1234567,\"a, b\"\n");
        QTest::newRow("json lines") << "big.jsonl" << QByteArray() << QByteArray("{\"id\": 1234567}\n");
        QTest::newRow("csv with inch marks") << "big.csv" << QByteArray("id,height\n") << QByteArray("1234567,5\"\n");
    }
    void estimate_of_a_large_file()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, head);
        QFETCH(QByteArray, row);
        QTemporaryDir dir;
        const std::int64_t n = 200000;
        const QString path = write(dir, name, head + row.repeated(n));
        // A counting bound below the file's size: the rows are scaled from the first ones.
        const FileReadStats st = LocalFile::get_file_read_stats(path, FileReadStats::PREVIEW_ROWS, {}, 1 << 20);
        QCOMPARE(st.preview_df->num_rows(), FileReadStats::PREVIEW_ROWS);
        QVERIFY(st.rows_estimated);
        QVERIFY2(st.estimated_rows && std::abs(*st.estimated_rows - n) <= n / 100,
                 qPrintable(QString::number(st.estimated_rows.value_or(-1))));
    }

    // A count is the file's own unless the preview says it is scaled from the rows it read.
    void rows_estimated_only_when_scaled_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content"); // empty: a parquet or Excel file of `rows` rows
        QTest::addColumn<qint64>("exact_bytes"); // files up to this size are counted
        QTest::addColumn<qint64>("rows");
        QTest::addColumn<bool>("estimated");
        const qint64 bound = LocalFile::EXACT_COUNT_BYTES;
        const QByteArray csv = "id,label\n" + QByteArray("1234567,\"a, b\"\n").repeated(3000);
        QTest::newRow("csv within the bound") << "w.csv" << csv << bound << qint64(3000) << false;
        QTest::newRow("csv past the bound") << "w.csv" << csv << qint64(4096) << qint64(3000) << true;
        QTest::newRow("csv past the bound, read to its end")
            << "w.csv" << "id\n" + QByteArray("1\n").repeated(500) << qint64(64) << qint64(500) << false;
        QTest::newRow("json lines past the preview")
            << "w.jsonl" << QByteArray("{\"id\": 1234567}\n").repeated(3000) << bound << qint64(3000) << true;
        QTest::newRow("json lines within the preview")
            << "w.jsonl" << QByteArray("{\"id\": 1}\n").repeated(800) << bound << qint64(800) << false;
        // Past the text prefix the preview shows: counted within the bound, scaled past it.
        const QByteArray text = QByteArray("a line of a log\n").repeated(8000);
        QTest::newRow("text within the bound") << "w.log" << text << bound << qint64(8000) << false;
        QTest::newRow("text past the bound") << "w.log" << text << qint64(4096) << qint64(8000) << true;
        // Their counts come from the file's metadata, whatever the bound.
        QTest::newRow("parquet") << "w.parquet" << QByteArray() << qint64(0) << qint64(3000) << false;
        QTest::newRow("excel") << "w.xlsx" << QByteArray() << qint64(0) << qint64(3000) << false;
    }
    void rows_estimated_only_when_scaled()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(qint64, exact_bytes);
        QFETCH(qint64, rows);
        QFETCH(bool, estimated);
        QTemporaryDir dir;
        QString path;
        if (content.isEmpty()) {
            std::vector<std::int64_t> ids(std::size_t(rows), 7);
            const DataFrame df = DataFrame::from_columns({QStringLiteral("id")}, {Column::from_int64(ids)});
            path = dir.filePath(name);
            if (name.endsWith(QLatin1String(".xlsx"))) {
                write_xlsx(df, path);
            } else {
                ParquetWriteOptions o;
                o.row_group_size = 500;
                write_parquet(df, path, o);
            }
        } else {
            path = write(dir, name, content);
        }
        const FileReadStats st = LocalFile::get_file_read_stats(path, FileReadStats::PREVIEW_ROWS, {}, exact_bytes);
        QVERIFY(st.estimated_rows);
        QCOMPARE(st.rows_estimated, estimated);
        if (estimated)
            QVERIFY2(std::abs(*st.estimated_rows - rows) <= rows / 20, qPrintable(QString::number(*st.estimated_rows)));
        else
            QCOMPARE(*st.estimated_rows, rows);
    }

    // The preview reads as the load does and says what the load will say of the file.
    void preview_carries_the_read_s_warnings()
    {
        QTemporaryDir dir;
        const FileReadStats latin = LocalFile::get_file_read_stats(write(dir, QStringLiteral("towns.csv"), "town\nM\xfcnchen\n"));
        QVERIFY(latin.preview_df);
        QCOMPARE(latin.preview_df->cell_text(0, 0), QStringLiteral("M\u00fcnchen"));
        QCOMPARE(latin.warnings.size(), 1);
        QVERIFY2(latin.warnings[0].contains(QStringLiteral("Windows-1252")), qPrintable(latin.warnings[0]));
        QVERIFY(LocalFile::get_file_read_stats(write(dir, QStringLiteral("plain.csv"), "town\nRome\n")).warnings.isEmpty());
    }
    void text_prefix_is_bounded_and_utf8_safe_data()
    {
        QTest::addColumn<QByteArray>("tail"); // the prefix's last bytes
        QTest::addColumn<QString>("ends_with"); // what the text ends with
        QTest::newRow("two-byte character cut") << QByteArray("b\xc3") << "ab";
        QTest::newRow("two-byte character whole") << QByteArray("b\xc3\xa9") << "b\u00e9";
        QTest::newRow("three-byte character cut") << QByteArray("b\xe2\x82") << "ab";
        QTest::newRow("three-byte character whole") << QByteArray("b\xe2\x82\xac") << "b\u20ac";
        QTest::newRow("four-byte character cut") << QByteArray("b\xf0\x9f\x98") << "ab";
        QTest::newRow("four-byte character whole") << QByteArray("b\xf0\x9f\x98\x80") << "b\U0001F600";
    }
    void text_prefix_is_bounded_and_utf8_safe()
    {
        QFETCH(QByteArray, tail);
        QFETCH(QString, ends_with);
        QTemporaryDir dir;
        // An invalid byte early on is replaced; the prefix ends with tail, more text follows.
        QByteArray content = "x\xff\n";
        content += QByteArray(FileReadStats::PREVIEW_TEXT_BYTES - content.size() - tail.size(), 'a');
        content += tail;
        content += "\xa9\x80 and more text after the prefix\n";
        const QString path = write(dir, QStringLiteral("log.out"), content);
        const FileReadStats st = LocalFile::get_file_read_stats(path);
        QVERIFY(st.preview_text);
        QVERIFY(st.preview_text->startsWith(QStringLiteral("x\uFFFD\n")));
        QVERIFY(!st.preview_text->contains(QStringLiteral("more text")));
        QVERIFY2(st.preview_text->endsWith(ends_with), qPrintable(st.preview_text->right(4)));
        QCOMPARE(st.file_size, qint64(content.size()));
    }

    void parquet_reads_only_the_first_row_groups()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("big.parquet"));
        std::vector<std::int64_t> v(200000);
        for (std::size_t i = 0; i < v.size(); ++i)
            v[i] = std::int64_t(i);
        ParquetWriteOptions o;
        o.row_group_size = 1000;
        write_parquet(DataFrame::from_columns({QStringLiteral("n")}, {Column::from_int64(v)}), path, o);
        // Room for a few row groups, not for the whole file.
        pq::set_reader_memory_limit(std::int64_t(1) << 20);
        QVERIFY_THROWS_EXCEPTION(MemoryError, read_parquet(path));
        const FileReadStats st = LocalFile::get_file_read_stats(path);
        const FileReadStats few = LocalFile::get_file_read_stats(path, 1500);
        pq::set_reader_memory_limit(0);
        QCOMPARE(st.preview_df->num_rows(), FileReadStats::PREVIEW_ROWS);
        QCOMPARE(st.estimated_rows, std::optional<std::int64_t>(200000));
        QCOMPARE(few.preview_df->num_rows(), 1500);
        QCOMPARE(few.preview_df->column(0).value<std::int64_t>(1499), 1499);
    }

    void json_layout_is_told_from_the_first_line()
    {
        QTemporaryDir dir;
        // A record line whose first value is a list is still JSON lines.
        const QString lines = write(dir, QStringLiteral("n.json"), "{\"a\": [1, 2]}\n{\"a\": [3]}\n");
        QCOMPARE(detect_json_layout(lines), JsonLayout::LINES);
        const QString cols = write(dir, QStringLiteral("c.json"), "{\"a\": [1, 2], \"b\": [3, 4]}\n");
        QCOMPARE(detect_json_layout(cols), JsonLayout::COLUMNS);
        QCOMPARE(detect_json_layout(fixture("columns.json")), JsonLayout::COLUMNS);
        QCOMPARE(detect_json_layout(fixture("people.json")), JsonLayout::RECORDS);
    }
};

QTEST_GUILESS_MAIN(TstFileReadStats)
#include "tst_file_read_stats.moc"
