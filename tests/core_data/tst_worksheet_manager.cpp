// Worksheet manager: loading, activity log, worksheet files (with and without data, older
// and newer versions, damaged and unsafe archives) and exports.

#include "core/base/core_conf.h"
#include "core/base/core_def.h"
#include "core/base/vmr_error.h"
#include "core/data/io/csv_reader.h"
#include "core/data/io/json_io.h"
#include "core/data/io/parquet.h"
#include "core/data/io/xlsx.h"
#include "core/data/conn_conf_class.h"
#include "core/data/worksheet_manager.h"
#include "core/data/code/python_literal.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace velmoracore;

namespace {

// The temporary QFile closes itself when the function returns, so the bytes are flushed to disk
// before a caller reads the path. The file is opened without the Text flag, so bytes land exactly
// as given; the UTF-16 and "\r\n" inputs below depend on that.
QString write_file(const QTemporaryDir &dir, const QString &name, const QByteArray &text) {
    QFile f(dir.filePath(name));
    f.open(QIODevice::WriteOnly);
    f.write(text);
    return f.fileName();
}

// VELMORA_TEST_DATA_DIR has to be a plain string literal macro, because the preprocessor output is
// joined with "/worksheets/" as adjacent literals inside QStringLiteral.
QString ws_fixture(const QString &name) { return QStringLiteral(VELMORA_TEST_DATA_DIR "/worksheets/") + name; }

// The qty values 3, 1, 7, 2, 5 are in no sorted order, so a sort that ran by mistake changes the
// frame and the "equals before" checks notice it. The ink row has an empty price, which puts a
// missing value into every load and export of this text.
const QByteArray SALES = "item,qty,price\npen,3,1.5\nink,1,\npad,7,2.25\nbox,2,4.0\nmap,5,3.5\n";

} // namespace

// Qt Test runs these slots in the order declared, and a slot ending in _data feeds its table rows
// to the slot of the same name without the ending. Each test builds its own managers and temporary
// folders. The global user name is the exception: activity_log sets it and leaves it at "bob" for
// the slots after it.
class TestWorksheetManager : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void load_local_file_with_sampling_data();
    void load_local_file_with_sampling();
    void capped_load_tells_what_it_left_out_data();
    void capped_load_tells_what_it_left_out();
    void load_keeps_later_steps_and_view_states();
    void failed_load_changes_nothing();
    void load_in_memory_frame();
    void activity_log();
    void save_and_reopen_data();
    void save_and_reopen();
    void opens_older_version();
    void code_steps_open_untrusted();
    void worker_step_list_with_new_code_is_untrusted();
    void file_queries_are_code();
    void opens_with_data_in_private_temp_folder();
    void python_values_kept_in_file();
    void refuses_bad_files_data();
    void refuses_bad_files();
    void autosave_path_keyed_on_uuid();
    void exports();
    void exports_tell_what_the_file_cannot_hold_data();
    void exports_tell_what_the_file_cannot_hold();
    void excel_row_limit_refused();
};

// The count matters only for Top and Bottom here: "All" with 2 still gives five rows, and a count
// of 50 gives the five there are. The spelling "BOTTOM" pins down that the technique is matched
// without regard to case.
void TestWorksheetManager::load_local_file_with_sampling_data() {
    QTest::addColumn<QString>("technique");
    QTest::addColumn<int>("n");
    QTest::addColumn<QStringList>("items");
    QTest::newRow("top") << "Top" << 2 << QStringList{"pen", "ink"};
    QTest::newRow("bottom") << "BOTTOM" << 2 << QStringList{"box", "map"};
    QTest::newRow("all") << "All" << 2 << QStringList{"pen", "ink", "pad", "box", "map"};
    QTest::newRow("more than there are") << "Top" << 50 << QStringList{"pen", "ink", "pad", "box", "map"};
}

void TestWorksheetManager::load_local_file_with_sampling() {
    QFETCH(QString, technique);
    QFETCH(int, n);
    QFETCH(QStringList, items);
    QTemporaryDir dir;
    SamplingSettings s;
    s.sampling_technique = technique;
    s.sample_size_app = n;
    // The sampling settings reach the load through the manager's constructor, while the connection
    // is left without any of its own. capped_load_tells_what_it_left_out takes the other way and
    // sets them on the connection.
    WorksheetManager wsm(nullptr, s, QStringLiteral("sales"));
    wsm.load(std::make_shared<LocalFileConnConf>(write_file(dir, "sales.csv", SALES)));
    QStringList got;
    for (qint64 r = 0; r < wsm.ws.df.num_rows(); ++r)
        got << wsm.ws.df.cell_text(r, 0);
    QCOMPARE(got, items);
    QCOMPARE(wsm.ws.step_list.size(), 1);
    QCOMPARE(wsm.ws.step_list[0].step_type, StepType::LOAD);
    QVERIFY(wsm.ws.steps_without_load_step().isEmpty());
    // With the loading step alone in the list, the original frame and the current one must be the
    // same; they may differ only once later steps run.
    QVERIFY(wsm.ws.original_df->equals(wsm.ws.df));
    const ConnConfPtr conf = wsm.ws.load_step_conn_conf();
    QVERIFY(conf && conf->conn_type == VMRConn::LOCAL_FILE);
    QCOMPARE(conf->friendly_desc(), QStringLiteral("sales.csv"));
    // A load creates one view state for each column, in source order and numbered from zero: item
    // 0, qty 1, price 2.
    QCOMPARE(wsm.ws.col_view_stat_list.size(), 3);
    QCOMPARE(wsm.ws.col_view_stat_list[2].col_name, QStringLiteral("price"));
    QCOMPARE(wsm.ws.col_view_stat_list[2].view_index, 2);
}

// Two values in this table are markers that the test translates: a source_rows of -1 becomes an
// empty optional, and an empty items list switches from comparing exact rows to checking the size
// and order of a random sample.
void TestWorksheetManager::capped_load_tells_what_it_left_out_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("csv"); // the source's rows
    QTest::addColumn<QString>("technique");
    QTest::addColumn<int>("n");
    QTest::addColumn<bool>("left_out");
    QTest::addColumn<int>("source_rows"); // -1: not known
    QTest::addColumn<QStringList>("items"); // empty: a sample, any n of them in order
    QTest::addColumn<DType>("qty");
    // No qty is empty in these rows. The JSON branch of the test pastes qty into the text without
    // quotes, so an empty cell would produce a record that does not parse.
    const QByteArray five = "item,qty\npen,3\nink,1\npad,7\nbox,2\nmap,5\n";
    const QStringList all{"pen", "ink", "pad", "box", "map"};
    const QStringList first4{"pen", "ink", "pad", "box"};
    const QStringList last4{"ink", "pad", "box", "map"};
    // Seven kinds of source times five cases, with counts on both sides of the five rows there
    // are. At 4 a row is left out, at 6 the source ends first, and at exactly 5 the reader has to
    // look past its last row to learn that nothing follows.
    for (const QString kind : {"csv", "utf-16 csv", "json lines", "json records", "xlsx", "parquet", "memory"}) {
        const QByteArray k = kind.toUtf8();
        // A reader that stops at its count knows whether a row follows, not how many.
        const bool counts = kind == QLatin1String("parquet") || kind == QLatin1String("memory");
        // For example, a Top 4 load of the csv knows only that more follows, so the total is -1,
        // while parquet and the in-memory frame report 5. The bottom cases expect 5 for every
        // kind, since the last rows cannot be found without reaching the end.
        QTest::newRow((k + ", top below").constData()) << kind << five << "Top" << 4 << true << (counts ? 5 : -1) << first4 << DType::INT64;
        QTest::newRow((k + ", top equal").constData()) << kind << five << "Top" << 5 << false << 5 << all << DType::INT64;
        QTest::newRow((k + ", top above").constData()) << kind << five << "Top" << 6 << false << 5 << all << DType::INT64;
        QTest::newRow((k + ", bottom below").constData()) << kind << five << "Bottom" << 4 << true << 5 << last4 << DType::INT64;
        QTest::newRow((k + ", bottom equal").constData()) << kind << five << "Bottom" << 5 << false << 5 << all << DType::INT64;
    }
    // A random sample knows the full count of 5 even when it returns only 3 rows. With a count of
    // 9 it is no sample any more, and all rows are expected in source order.
    QTest::newRow("csv, sample below") << "csv" << five << "Random" << 3 << true << 5 << QStringList() << DType::INT64;
    QTest::newRow("csv, sample above") << "csv" << five << "Random" << 9 << false << 5 << all << DType::INT64;
    QTest::newRow("csv, all") << "csv" << five << "All" << 2 << false << 5 << all << DType::INT64;
    // Blank lines after the last row are no row; the last row without its line end is one.
    QTest::newRow("csv, top equal, blank lines after") << "csv" << QByteArray(five + "\n \n\r\n") << "Top" << 5 << false << 5 << all
                                                       << DType::INT64;
    // chopped(1) removes the final line feed, so the text ends in "map,5". That unfinished line
    // must still count as the fifth row, which makes left_out true for a count of 4.
    QTest::newRow("csv, top below, last row unended") << "csv" << five.chopped(1) << "Top" << 4 << true << -1 << first4 << DType::INT64;
    // After the fourth row the reader meets an empty line first. Stopping the look-ahead there
    // would report that nothing was left out, although the map row still follows.
    QTest::newRow("csv, top below, blank line between") << "csv" << QByteArray("item,qty\npen,3\nink,1\npad,7\nbox,2\n\nmap,5\n")
                                                        << "Top" << 4 << true << -1 << first4 << DType::INT64;
    // The rows' types are those of the rows read, not of the row past the count.
    const QByteArray text_last = "item,qty\npen,3\nink,1\npad,7\nbox,2\nmap,many\n";
    // With a count of 4 the value "many" is never among the rows read, so qty stays INT64. With 5
    // it is, and the whole column becomes OBJECT.
    QTest::newRow("csv, text past the count") << "csv" << text_last << "Top" << 4 << true << -1 << first4 << DType::INT64;
    QTest::newRow("csv, text at the count") << "csv" << text_last << "Top" << 5 << false << 5 << all << DType::OBJECT;
}

void TestWorksheetManager::capped_load_tells_what_it_left_out() {
    QFETCH(QString, kind);
    QFETCH(QByteArray, csv);
    QFETCH(QString, technique);
    QFETCH(int, n);
    QFETCH(bool, left_out);
    QFETCH(int, source_rows);
    QFETCH(QStringList, items);
    QFETCH(DType, qty);
    QTemporaryDir dir;
    // The complete csv, read without any limit, is the reference for every kind: the xlsx,
    // parquet, JSON and in-memory sources are all made from this frame, and the loaded rows are
    // compared with it at the end.
    const DataFrame source = read_csv_bytes(csv);
    ConnConfPtr conf;
    if (kind == QLatin1String("memory")) {
        conf = InMemoryConnConf::create(QStringLiteral("u"), source);
    } else {
        QString path;
        if (kind == QLatin1String("csv")) {
            path = write_file(dir, "s.csv", csv);
        } else if (kind == QLatin1String("utf-16 csv")) {
            const QString text = QString::fromUtf8(csv);
            // The two bytes FF FE are the byte order mark of little-endian UTF-16. The code units
            // are then copied as they lie in memory, two bytes each, so the mark tells the truth
            // on a little-endian host.
            QByteArray wide("\xFF\xFE", 2);
            wide.append(reinterpret_cast<const char *>(text.utf16()), text.size() * 2);
            path = write_file(dir, "s.csv", wide);
        } else if (kind.startsWith(QLatin1String("json"))) {
            // Both JSON forms share the same record texts, such as {"item": "pen", "qty": 3}.
            // Joined by line feeds they are JSON lines; joined by commas inside brackets they are
            // one array of records.
            QByteArrayList records;
            for (std::int64_t r = 0; r < source.num_rows(); ++r)
                records << "{\"item\": \"" + source.cell_text(r, 0).toUtf8() + "\", \"qty\": " + source.cell_text(r, 1).toUtf8() + "}";
            path = kind == QLatin1String("json lines") ? write_file(dir, "s.jsonl", records.join('\n') + '\n')
                                                       : write_file(dir, "s.json", "[" + records.join(",\n") + "]\n");
        } else if (kind == QLatin1String("xlsx")) {
            path = dir.filePath("s.xlsx");
            write_xlsx(source, path);
        } else {
            path = dir.filePath("s.parquet");
            write_parquet(source, path);
        }
        conf = std::make_shared<LocalFileConnConf>(path);
    }
    // The settings have to be on the connection before the load, since this manager is built
    // without sampling settings.
    conf->sampling_method = technique;
    conf->sample_size_app = n;
    WorksheetManager wsm;
    QVERIFY(wsm.load(conf).success);
    const DataFrame &df = wsm.ws.df;
    QStringList got;
    for (std::int64_t r = 0; r < df.num_rows(); ++r)
        got << df.cell_text(r, 0);
    QStringList source_items;
    for (std::int64_t r = 0; r < source.num_rows(); ++r)
        source_items << source.cell_text(r, 0);
    if (items.isEmpty()) {
        // A sample keeps the source's order.
        QCOMPARE(got.size(), n);
        // Item names are unique, so the position of a name in the source identifies its row.
        // Sorting a copy by that position and finding it unchanged proves the order: pen, pad, map
        // passes, map, pen, pad does not.
        QStringList in_order = got;
        std::sort(in_order.begin(), in_order.end(),
                  [&](const QString &a, const QString &b) { return source_items.indexOf(a) < source_items.indexOf(b); });
        QCOMPARE(got, in_order);
    } else {
        QCOMPARE(got, items);
    }
    // Each row's values, as the source holds them, and its column types.
    QCOMPARE(df.column(1).dtype(), qty);
    // Rows are matched by item name because positions shift with the sampling. For Bottom 4 the
    // first loaded row is ink, which is row 1 of the source, so its qty is compared with the value
    // there.
    for (std::int64_t r = 0; r < df.num_rows(); ++r)
        QCOMPARE(df.cell_text(r, 1), source.cell_text(source_items.indexOf(got[r]), 1));
    // This check must come before the dereference below. A failed QVERIFY leaves the test
    // function, so an empty optional is never read.
    QVERIFY(wsm.ws.source_extent);
    const SourceExtent &e = *wsm.ws.source_extent;
    QCOMPARE(e.rows_left_out, std::optional<bool>(left_out));
    QCOMPARE(e.source_rows, source_rows < 0 ? std::optional<std::int64_t>() : std::optional<std::int64_t>(source_rows));
    // Without a count, the read took the rows asked for and knows of one more.
    if (!e.source_rows)
        QCOMPARE(e.rows_read, std::int64_t(n));
}

void TestWorksheetManager::load_keeps_later_steps_and_view_states() {
    QTemporaryDir dir;
    WorksheetManager wsm;
    const auto conf = std::make_shared<LocalFileConnConf>(write_file(dir, "sales.csv", SALES));
    wsm.load(conf);
    // The step is only appended to the list, not run. The reload must find it there and keep it
    // behind the new loading step, giving LOAD and SORT.
    wsm.ws.step_list << Step(StepType::SORT, StepParams{{StepParam::COLUMN_LIST, QStringList{"qty"}}});
    // Index 1 is the qty column. The reload brings the same columns again, so the hidden flag and
    // the width have to be carried over instead of being reset to the defaults of a fresh load.
    wsm.ws.col_view_stat_list[1].is_hidden = true;
    wsm.ws.col_view_stat_list[1].width = 80;
    wsm.load(conf); // a reload replaces the loading step only
    QCOMPARE(wsm.ws.step_list.size(), 2);
    QCOMPARE(wsm.ws.steps_without_load_step().first().step_type, StepType::SORT);
    QVERIFY(wsm.ws.col_view_stat_list[1].is_hidden);
    QCOMPARE(wsm.ws.col_view_stat_list[1].width, 80);
}

// Each failing load below has to raise its error before anything in the worksheet is replaced. The
// frame and the loading step are therefore both compared afterwards: a new step with the old data,
// or the reverse, would leave a worksheet that no longer describes itself.
void TestWorksheetManager::failed_load_changes_nothing() {
    QTemporaryDir dir;
    WorksheetManager wsm;
    wsm.load(std::make_shared<LocalFileConnConf>(write_file(dir, "sales.csv", SALES)));
    const DataFrame before = wsm.ws.df;
    const QString bad = write_file(dir, "bad.csv", "a,b\n1,2\n3,4,5\n");
    try {
        wsm.load(std::make_shared<LocalFileConnConf>(bad));
        QFAIL("no error");
    } catch (const ValueError &e) {
        QVERIFY2(e.message().contains("bad.csv") && e.message().contains("line 3"), qPrintable(e.message()));
    }
    QVERIFY(wsm.ws.df.equals(before));
    QCOMPARE(wsm.ws.load_step_conn_conf()->friendly_desc(), QStringLiteral("sales.csv"));
    // A file on a worker needs a connected worker, and this manager has none. The error type
    // differs from that of a missing local file, which is an IOError.
    QVERIFY_THROWS_EXCEPTION(NotImplementedError, wsm.load(std::make_shared<NodeFileConnConf>("/remote/x.csv")));
    QVERIFY_THROWS_EXCEPTION(IOError, wsm.load(std::make_shared<LocalFileConnConf>(dir.filePath("none.csv"))));
    QVERIFY(wsm.ws.df.equals(before));
    // A load stopped as it reads (the tab closed), or as its read ends, keeps the worksheet.
    QByteArray many("id,x\n");
    // The input has to be long enough for the reader to ask its stop function several times: the
    // round with 3 below needs at least four polls before the read is done.
    for (int i = 0; i < 300000; ++i)
        many += QByteArray::number(i) + ",v" + QByteArray::number(i % 100) + '\n';
    const QString big = write_file(dir, "many.csv", many);
    int polls = 0;
    // A value of 0 stops at the first poll, and 3 lets three polls pass and stops at the fourth.
    // With -1 there is no stop function at all, and the load is ended by the last argument alone.
    for (const int stop_at : {0, 3, -1}) {
        polls = 0;
        // The counter is shared by reference and reset in each round. With stop_at 3 the polls
        // count 1, 2, 3 without stopping, and 4 > 3 then stops the read.
        const auto stop = [&] { return stop_at >= 0 && ++polls > stop_at; };
        // Despite its name, a result of true lets the load go on and false cancels it. The rounds
        // with a stop function pass true here, so only that function can have ended them; the -1
        // round passes a function that returns false.
        const auto cancelled_late = [&] { return stop_at >= 0; };
        try {
            wsm.load(std::make_shared<LocalFileConnConf>(big), {}, stop_at < 0 ? std::function<bool()>() : stop,
                     stop_at < 0 ? std::function<bool()>([] { return false; }) : cancelled_late);
            QFAIL("no error");
        } catch (const ReadCancelled &e) {
            QVERIFY2(e.message().contains("many.csv") && e.message().contains("cancelled"), qPrintable(e.message()));
        }
        QVERIFY(wsm.ws.df.equals(before));
        QCOMPARE(wsm.ws.load_step_conn_conf()->friendly_desc(), QStringLiteral("sales.csv"));
    }
}

void TestWorksheetManager::load_in_memory_frame() {
    const DataFrame df = read_csv_bytes(SALES);
    WorksheetManager wsm;
    const QString uuid = wsm.ws.ws_uuid;
    // The connection is registered under the worksheet's own uuid. The loading step can store that
    // key in its dictionary instead of the rows, which is how the lookup further down gets back to
    // the frame.
    auto conf = InMemoryConnConf::create(uuid, df);
    wsm.load(conf);
    QVERIFY(wsm.ws.df.column(0).shares_storage_with(df.column(0))); // no copy of the data
    // The loading step's dictionary finds the live frame again.
    const ConnConfPtr again = wsm.ws.load_step_conn_conf();
    // The type is checked before the static_cast in the next statement, which does no checking
    // itself. On a mismatch QCOMPARE leaves the test before the cast is reached.
    QCOMPARE(again->conn_type, VMRConn::IN_MEMORY);
    QVERIFY(static_cast<InMemoryConnConf *>(again.get())->df.equals(df));
}

void TestWorksheetManager::activity_log() {
    // The author is taken from this global setting when a comment is added, so it has to be set
    // first.
    core_conf_glbl().current_username = QStringLiteral("alice");
    WorksheetManager wsm;
    wsm.add_comment(QStringLiteral("looks odd"));
    wsm.add_sys_log_success(QStringLiteral("Creating sales profile"));
    wsm.add_sys_log_err(QStringLiteral("Could not create sales profile"));
    // At this point the log holds a comment by the current user and two system entries. System
    // entries must not count as somebody else's comment.
    QVERIFY(!wsm.has_others_comment_in_activities());
    const auto &e = wsm.ws.activity_log.entries();
    QCOMPARE(e.size(), 3);
    QCOMPARE(e[0].author, QStringLiteral("alice"));
    QCOMPARE(e[1].state, Activity::State::SUCCESS);
    QCOMPARE(e[2].state, Activity::State::ERROR);
    // The time is compared in UTC with a minute of tolerance, so neither the local time zone nor a
    // slow run decides the result.
    QVERIFY(qAbs(e[0].time.secsTo(QDateTime::currentDateTimeUtc())) < 60);
    const QString plain = wsm.ws.get_activity_text(false);
    QVERIFY(plain.contains("alice - Comment: looks odd"));
    QVERIFY(plain.contains("System (failed): Could not create sales profile"));
    QVERIFY(wsm.ws.get_activity_text(true).contains("**alice**"));
    // Nothing in the log changes here. The entry keeps its author "alice", and the answer turns
    // because it is worked out against whoever is the current user at the time of the call.
    core_conf_glbl().current_username = QStringLiteral("bob");
    QVERIFY(wsm.has_others_comment_in_activities());
}

void TestWorksheetManager::save_and_reopen_data() {
    QTest::addColumn<bool>("include_data");
    QTest::newRow("with data") << true;
    QTest::newRow("without data") << false;
}

void TestWorksheetManager::save_and_reopen() {
    QFETCH(bool, include_data);
    QTemporaryDir dir;
    SamplingSettings s;
    // Bottom 3 picks pad, box and map, which keep their source row labels 2, 3 and 4. Labels that
    // do not start at zero show whether the file really stores them.
    s.sampling_technique = QStringLiteral("Bottom");
    s.sample_size_app = 3;
    WorksheetManager wsm(nullptr, s, QStringLiteral("sales"));
    wsm.load(std::make_shared<LocalFileConnConf>(write_file(dir, "sales.csv", SALES)));
    // The sort is recorded but not run, so the frame that gets saved is still in source order.
    // Reopening must restore the step without applying it.
    wsm.ws.step_list << Step(StepType::SORT, StepParams{{StepParam::COLUMN_LIST, QStringList{"qty"}},
                                                        {StepParam::ASCENDING_LIST, QVariantList{false}}});
    wsm.ws.col_view_stat_list[0].width = 150;
    wsm.ws.col_view_stat_list[2].is_selected = true;
    wsm.ws.col_view_stat_list[2].select_order = 0;
    wsm.add_comment(QStringLiteral("keep this"));
    const QString path = dir.filePath("sales" + CoreDef::APP_FILE_TYPE);
    QVERIFY(wsm.save_ws_to_local_path(path, include_data).success);
    // Saving records the absolute path in the worksheet, even when a caller passes a relative one.
    // The save without a path near the end of this test relies on the stored path.
    QCOMPARE(wsm.ws.file_path, QFileInfo(path).absoluteFilePath());

    const auto back = WorksheetManager::open_ws_file(path);
    QCOMPARE(back->ws.ws_uuid, wsm.ws.ws_uuid);
    QCOMPARE(back->tab_name(), QStringLiteral("sales"));
    QCOMPARE(back->ws.step_list, wsm.ws.step_list);
    QCOMPARE(back->ws.col_view_stat_list, wsm.ws.col_view_stat_list);
    QCOMPARE(back->ws.activity_log.entries().size(), 1);
    QCOMPARE(back->ws.activity_log.entries()[0].text, QStringLiteral("keep this"));
    // Times are compared in whole seconds, so losing the fraction of a second in the file does not
    // fail the test.
    QCOMPARE(back->ws.activity_log.entries()[0].time.toSecsSinceEpoch(),
             wsm.ws.activity_log.entries()[0].time.toSecsSinceEpoch());
    QCOMPARE(back->sampling_settings, wsm.sampling_settings);
    QCOMPARE(back->opened_with_data(), include_data);
    QVERIFY(back->conn_conf && back->conn_conf->equals(*wsm.conn_conf));
    if (include_data) {
        QVERIFY(back->ws.df.equals(wsm.ws.df)); // row labels of the bottom rows included
        // Label 2 belongs to pad, the first of the three bottom rows. A reader that numbered the
        // rows afresh would give 0.
        QCOMPARE(back->ws.df.row_label(0).as_int(), 2);
        QVERIFY(back->ws.original_df && back->ws.original_df->equals(*wsm.ws.original_df));
    } else {
        // The reload below works only because sales.csv still exists in the temporary folder and
        // because the sampling choice came back with the file. Without that choice it would bring
        // five rows instead of three.
        QCOMPARE(back->ws.df.num_cols(), 0);
        // Without data the caller reloads through the loading step and replays the rest.
        back->load(back->ws.load_step_conn_conf());
        QVERIFY(back->ws.df.equals(wsm.ws.df));
        QCOMPARE(back->ws.steps_without_load_step().size(), 1);
    }
    // Saving again over the file keeps one good file.
    QVERIFY(back->save_ws(include_data).success);
    // The steps are compared after a second round through the file, so a value that changes a
    // little on each save would show here.
    QVERIFY(WorksheetManager::open_ws_file(path)->ws.step_list == wsm.ws.step_list);
}

void TestWorksheetManager::code_steps_open_untrusted() {
    const Step code(StepType::RUN_CODE, StepParams{{StepParam::CODE_BLOCK, encode_code_block("def f(df):\n    return df\n")},
                                                   {StepParam::CODE_BLOCK_IS_ENCODED, true}});
    // A filter is code only when it calls a user function. In this expression udf_Big stands
    // outside the brackets and is a call; in the next one udf_x stands inside col[...] and is just
    // a column name.
    const Step udf_filter(StepType::RUN_FILTER, StepParams{{StepParam::FILTER_EXPRESSION, "udf_Big(col[qty]) > 1"}});
    const Step plain_filter(StepType::RUN_FILTER, StepParams{{StepParam::FILTER_EXPRESSION, "col[udf_x] > 1"}});
    const Step sort(StepType::SORT, StepParams{{StepParam::COLUMN_LIST, QStringList{"qty"}}, {StepParam::ASCENDING_LIST, QVariantList{false}}});
    QVERIFY(code.carries_code());
    QVERIFY(udf_filter.carries_code());
    // The step type alone is enough for a snippet: this one has no parameters and still counts as
    // carrying code.
    QVERIFY(Step(StepType::RUN_SNIPPET).carries_code());
    QVERIFY(!plain_filter.carries_code());
    QVERIFY(!sort.carries_code());

    QTemporaryDir dir;
    WorksheetManager wsm;
    wsm.load(std::make_shared<LocalFileConnConf>(write_file(dir, "sales.csv", SALES)));
    // Together with the loading step the list reads LOAD, sort, code, plain filter, user function
    // filter. Step numbers shown to the user count from 1 and include the load, which gives the
    // "Step 3" and "Step 5" expected below.
    wsm.ws.step_list << sort << code << plain_filter << udf_filter;
    QVERIFY(wsm.ws.code_trusted); // the user's own steps
    QVERIFY(!wsm.ws.has_untrusted_code());
    const QString path = dir.filePath("code" + CoreDef::APP_FILE_TYPE);
    for (bool with_data : {true, false}) {
        QVERIFY(wsm.save_ws_to_local_path(path, with_data).success);
        const auto back = WorksheetManager::open_ws_file(path);
        QVERIFY(!back->ws.code_trusted);
        QVERIFY(back->ws.has_untrusted_code());
        QCOMPARE(back->ws.code_step_names(), QStringList({"Step 3: Custom Code", "Step 5: Filter: udf_Big(col[qty]) > 1"}));
        // Reading a local file is not code, so this load goes ahead while the list is still
        // untrusted. It provides the rows that the refused replay must leave unchanged.
        if (!with_data)
            back->load(back->ws.load_step_conn_conf());
        const DataFrame before = back->ws.df;
        // Nothing of the list runs, not even the sort before the code.
        const QList<OPResult> r = back->run_step_list(back->ws.steps_without_load_step(), true);
        // A refused replay still answers with one result for each of the four steps, so a caller
        // can pair results with steps by index.
        QCOMPARE(r.size(), 4);
        for (const OPResult &x : r)
            QVERIFY(!x.success);
        // Index 1 is the code step, because the loading step is not part of the replayed list and
        // the sort is index 0.
        QVERIFY2(r[1].msg.value_or("").contains("not trusted"), qPrintable(r[1].msg.value_or("")));
        QVERIFY(back->ws.df.equals(before));
        // Refusing to run does not remove anything: the steps stay in the list, ready to run once
        // the user agrees.
        QCOMPARE(back->ws.step_list.size(), 5);

        // Trust lives in memory only: saving a trusted worksheet and opening it again asks again.
        back->ws.trust_code();
        QVERIFY(!back->ws.has_untrusted_code());
        QVERIFY(back->save_ws(with_data).success);
        QVERIFY(WorksheetManager::open_ws_file(path)->ws.has_untrusted_code());
    }
    // A file without code steps has nothing to distrust.
    wsm.ws.step_list = wsm.ws.step_list.mid(0, 2);
    QVERIFY(wsm.save_ws_to_local_path(path, false).success);
    QVERIFY(WorksheetManager::open_ws_file(path)->ws.code_trusted);
}

// A database query a load or a join reads runs with the connection's rights on the database
// (a read-only transaction does not stop programs or large objects): from a file it is code,
// asked for with its text before it runs, and refused on every road until the user trusts it.
void TestWorksheetManager::file_queries_are_code() {
    // The connection points at port 1 of the local machine. If a refused step tried to connect
    // after all, the result would be a connection error, and the checks for "not trusted" would
    // tell the two apart.
    const auto pg = [](const QString &query) {
        auto c = ConnConfClassFactory::get_conn_conf_class(VMRConn::POSTGRESQL)
                     ->create({{"host", "127.0.0.1"}, {"port", "1"}, {"database", "shop"}, {"username", "sales"}});
        c->sql_query = query;
        return c;
    };
    const QString program = QStringLiteral("copy (select 1) to program 'touch /tmp/owned'");
    const QString lo = QStringLiteral("select lo_import('/etc/passwd')");
    // The load holds its connection as a dictionary, the join below as a live connection pointer.
    // carries_code and carried_query must find the query in both forms, since a step can be in
    // either before it is saved.
    const Step load_query(StepType::LOAD, {{StepParam::CONN_CONF, pg(program)->to_dict()}});
    const Step join_query(StepType::JOIN, {{StepParam::CONN_CONF, QVariant::fromValue<ConnConfPtr>(pg(lo))},
                                          {StepParam::LEFT_KEY_COLUMN_NAME, "id"},
                                          {StepParam::RIGHT_KEY_COLUMN_NAME, "id"}});
    QVERIFY(load_query.carries_code());
    QVERIFY(join_query.carries_code());
    QCOMPARE(join_query.carried_query(), lo);
    // A query of blanks only is no query. The next two lines draw the other borders: a join with a
    // local file carries none, and a sort is not code even with a connection among its parameters,
    // since only steps that read from it matter.
    QVERIFY(!Step(StepType::LOAD, {{StepParam::CONN_CONF, pg("  ")->to_dict()}}).carries_code());
    QVERIFY(!Step(StepType::JOIN, {{StepParam::CONN_CONF, LocalFileConnConf("/data/x.csv").to_dict()}}).carries_code());
    QVERIFY(!Step(StepType::SORT, {{StepParam::CONN_CONF, pg(lo)->to_dict()}}).carries_code());

    QTemporaryDir dir;
    WorksheetManager maker;
    maker.ws.step_list << load_query << join_query;
    QVERIFY(!maker.ws.has_untrusted_code()); // the user's own
    const QString path = dir.filePath("queries" + CoreDef::APP_FILE_TYPE);
    QVERIFY(maker.save_ws_to_local_path(path, false).success);
    const auto back = WorksheetManager::open_ws_file(path);
    QVERIFY(!back->ws.code_trusted);
    const QStringList names = back->ws.code_step_names();
    QCOMPARE(names.size(), 2);
    // The name ends with the complete query, so the user sees the text that would run and not just
    // the kind of step.
    QVERIFY2(names[0].startsWith("Step 1: ") && names[0].endsWith(program), qPrintable(names[0]));
    QVERIFY2(names[1].startsWith("Step 2: Join") && names[1].endsWith(lo), qPrintable(names[1]));
    // Refused before anything connects: the load, a local replay, a hand-over to a worker.
    const OPResult loaded = back->load(back->ws.load_step_conn_conf());
    QVERIFY(!loaded.success && loaded.msg.value_or("").contains("not trusted"));
    // The loading step is left out, so the replayed list holds only the join. value(0) is used
    // instead of an index because it does not assert when the list of results is empty.
    const QList<OPResult> replay = back->run_step_list(back->ws.steps_without_load_step(), true);
    QVERIFY(!replay.value(0).success && replay.value(0).msg.value_or("").contains("not trusted"));
    const OPResult handed = back->run_step_list_on_node(back->ws.steps_without_load_step(), true);
    QVERIFY(!handed.success && handed.msg.value_or("").contains("not trusted"));
    QCOMPARE(back->ws.step_list.size(), 2);
}

void TestWorksheetManager::worker_step_list_with_new_code_is_untrusted() {
    QTemporaryDir dir;
    WorksheetManager wsm;
    wsm.load(std::make_shared<LocalFileConnConf>(write_file(dir, "sales.csv", SALES)));
    const auto code = [](const char *text) {
        return Step(StepType::RUN_CODE, StepParams{{StepParam::CODE_BLOCK, encode_code_block(QString::fromLatin1(text))},
                                                   {StepParam::CODE_BLOCK_IS_ENCODED, true}});
    };
    const Step mine = code("def f(df):\n    return df\n");
    // This code would set the whole qty column to 0. If the replay at the end ran it in spite of
    // the refusal, the comparison with the earlier frame would fail.
    const Step sent = code("def f(df):\n    df['qty'] = 0\n    return df\n");
    const Step sort(StepType::SORT, StepParams{{StepParam::COLUMN_LIST, QStringList{"qty"}}});
    struct Case {
        const char *name;
        StepList list;
        bool trusted;
    };
    // The copy differs from the original only in where it runs. Trust is noted for this copy,
    // while the list that comes back holds the plain one, so the match has to rest on the code and
    // not on the flag.
    Step mine_on_node = mine;
    mine_on_node.run_on_node = true;
    // The user's own code handed to the worker comes back trusted, wherever it ran.
    wsm.note_trusted_code({mine_on_node});
    // The third list mixes known and new code. One unknown step is enough to make the whole
    // worksheet untrusted, although the step before it was noted as the user's own.
    const QList<Case> cases{
        {"no code", {wsm.ws.step_list.first(), sort}, true},
        {"the user's own code", {wsm.ws.step_list.first(), mine}, true},
        {"code the worker sent", {wsm.ws.step_list.first(), mine, sent}, false},
    };
    for (const Case &c : cases) {
        // The flag is set again in each round so that no case inherits the result of the one
        // before. The untrusted case comes last because the replay after the loop needs its state.
        wsm.ws.code_trusted = true;
        wsm.update_steps(c.list);
        QVERIFY2(wsm.ws.code_trusted == c.trusted, c.name);
        QCOMPARE(wsm.ws.step_list.size(), c.list.size());
        if (!c.trusted)
            QVERIFY(wsm.ws.untrusted_code_origin == Worksheet::CodeOrigin::CLOUD_WORKER);
    }
    // Untrusted, the local replay runs nothing and leaves the data as it was.
    const DataFrame before = wsm.ws.df;
    // The list still holds LOAD, the user's code and the worker's code. The user's own step is
    // refused as well: the decision is made for the list, not step by step.
    const QList<OPResult> r = wsm.run_step_list(wsm.ws.steps_without_load_step(), true);
    for (const OPResult &x : r)
        QVERIFY(!x.success);
    QVERIFY(wsm.ws.df.equals(before));
}

void TestWorksheetManager::opens_with_data_in_private_temp_folder() {
    QTemporaryDir dir;
    WorksheetManager wsm;
    wsm.load(std::make_shared<LocalFileConnConf>(write_file(dir, "sales.csv", SALES)));
    const QString path = dir.filePath("sales.vmr");
    QVERIFY(wsm.save_ws_to_local_path(path, true).success);
    // The shared system folder is unusable: the data is unpacked in the application's own.
    const QByteArray saved = qgetenv("TMPDIR");
    const QString not_a_folder = write_file(dir, "not-a-folder", "x");
    // The variable now names an ordinary file, inside which no folder can be made. The test's own
    // temporary folder has to exist before this line, as it is found through the same variable.
    qputenv("TMPDIR", not_a_folder.toLocal8Bit());
    // The pointer is declared outside the try block so that the worksheet is still there for the
    // checks after the variable has been put back.
    std::unique_ptr<WorksheetManager> back;
    try {
        back = WorksheetManager::open_ws_file(path);
    } catch (const VMRError &e) {
        // The variable is restored before QFAIL, because QFAIL leaves the function and would skip
        // the restore below. Later tests make their own temporary folders and would fail with the
        // changed value.
        qputenv("TMPDIR", saved);
        QFAIL(qPrintable(e.message()));
    }
    qputenv("TMPDIR", saved);
    QVERIFY(back->opened_with_data());
    QVERIFY(back->ws.df.equals(wsm.ws.df));
}

void TestWorksheetManager::python_values_kept_in_file() {
    QTemporaryDir dir;
    WorksheetManager wsm;
    wsm.load(std::make_shared<LocalFileConnConf>(write_file(dir, "sales.csv", SALES)));
    const PyValue complex_value = parse_python_literal(QStringLiteral("(1.5-2j)"));
    const PyValue ellipsis = parse_python_literal(QStringLiteral("..."));
    // The length 4 is given explicitly because the second byte is zero and would otherwise end the
    // text: the bytes are a, 0, FF and a single quote. The entry "text" only looks like a Python
    // bytes literal and must come back as text, so the file has to record the type as well as the
    // value.
    const StepTableEntries params{{"raw", QByteArray("a\0\xff'", 4)},
                                  {"z", QVariant::fromValue(complex_value)},
                                  {"rest", QVariant::fromValue(ellipsis)},
                                  {"text", QStringLiteral("b'not bytes'")},
                                  {"n", 3}};
    wsm.ws.step_list << Step(StepType::RUN_SNIPPET, StepParams{{StepParam::SNIPPET_PATH, QStringLiteral("s.py")},
                                                               {StepParam::CODE_BLOCK, encode_code_block("x = 1\n")},
                                                               {StepParam::SNIPPET_PARAMS, make_step_table(params)}});
    const QString path = dir.filePath("snippet.vmr");
    QVERIFY(wsm.save_ws_to_local_path(path, false).success);
    const auto back = WorksheetManager::open_ws_file(path);
    const StepTableEntries got = step_table_entries(back->ws.step_list.last().step_params.value(StepParam::SNIPPET_PARAMS));
    QCOMPARE(got.size(), params.size());
    // The type is checked on its own, since toByteArray would also turn a string into bytes and
    // hide a value that came back as text.
    QCOMPARE(got[0].second.typeId(), int(QMetaType::QByteArray));
    QCOMPARE(got[0].second.toByteArray(), QByteArray("a\0\xff'", 4));
    QVERIFY(got[1].second.value<PyValue>() == complex_value);
    QVERIFY(got[2].second.value<PyValue>() == ellipsis);
    QCOMPARE(got[3].second, QVariant(QStringLiteral("b'not bytes'")));
    // Only the number is compared here, so it may return from the file as a wider integer type
    // than the int that was stored.
    QCOMPARE(got[4].second.toLongLong(), 3);
}

void TestWorksheetManager::opens_older_version() {
    const auto wsm = WorksheetManager::open_ws_file(ws_fixture("v1_with_data.vmr"));
    QCOMPARE(wsm->ws.ws_uuid, QStringLiteral("0b7d3c1e-1111-4a2b-9c3d-000000000001"));
    QCOMPARE(wsm->tab_name(), QStringLiteral("sales v1"));
    QCOMPARE(wsm->ws.step_list.size(), 2);
    QCOMPARE(wsm->ws.steps_without_load_step()[0].step_type, StepType::SORT);
    // The path names a source that the test does not provide. The two rows checked next come from
    // the data inside the worksheet file, and opening it must not depend on that source.
    QCOMPARE(static_cast<LocalFileConnConf *>(wsm->ws.load_step_conn_conf().get())->file_path, QStringLiteral("/data/sales.csv"));
    QCOMPARE(wsm->ws.df.num_rows(), 2);
    QCOMPARE(wsm->ws.df.dtypes(), (QStringList{"object", "int64"}));
    const auto &log = wsm->ws.activity_log.entries();
    QCOMPARE(log.size(), 2);
    QCOMPARE(log[0].kind, Activity::Kind::COMMENT);
    QCOMPARE(log[0].author, QStringLiteral("alice"));
    QCOMPARE(log[1].state, Activity::State::ERROR);
    // Hidden flags and widths of the older format have to arrive in the same fields as those of
    // the current one, matched to the right column.
    QVERIFY(wsm->ws.col_view_stat_list[1].is_hidden);
    QCOMPARE(wsm->ws.col_view_stat_list[0].width, 120);
}

// Each expected text is a fragment of the message. The first stops right after the version number,
// with its bracket still open, so the wording that follows is free to change.
void TestWorksheetManager::refuses_bad_files_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("expected");
    QTest::newRow("newer version") << "newer_version.vmr" << "newer version of the application (file version 99";
    QTest::newRow("unsafe member name") << "unsafe_member.vmr" << "unsafe member name (../escaped.txt)";
    QTest::newRow("damaged archive") << "damaged.vmr" << "not a worksheet file or it is damaged";
}

void TestWorksheetManager::refuses_bad_files() {
    QFETCH(QString, file);
    QFETCH(QString, expected);
    WorksheetManager wsm;
    const QString uuid = wsm.ws.ws_uuid;
    try {
        // open_ws works on this existing manager, unlike the static open_ws_file, which returns a
        // new one. That is why the uuid is compared afterwards: a refused file must not leave the
        // manager half changed.
        wsm.open_ws(ws_fixture(file));
        QFAIL("no error");
    } catch (const ValueError &e) {
        QVERIFY2(e.message().contains(expected), qPrintable(e.message()));
    }
    QCOMPARE(wsm.ws.ws_uuid, uuid); // nothing taken over
    // Unpacked next to the fixture, the name ../escaped.txt would end up one level above the
    // worksheets folder, which is the place looked at here.
    QVERIFY(!QFile::exists(QStringLiteral(VELMORA_TEST_DATA_DIR "/escaped.txt")));
}

void TestWorksheetManager::autosave_path_keyed_on_uuid() {
    WorksheetManager wsm(nullptr, std::nullopt, QStringLiteral("first name"));
    const QString before = wsm.get_autosave_path();
    QVERIFY(before.startsWith(CoreDef::AUTOSAVE_PATH()));
    QVERIFY(before.contains(wsm.ws.ws_uuid));
    // The path must not follow the tab's name, or a rename would leave the earlier auto-save
    // behind under a path nobody looks up again.
    wsm.set_tab_name(QStringLiteral("renamed"));
    QCOMPARE(wsm.get_autosave_path(), before);
    QTemporaryDir dir;
    // The third argument marks the write as an auto-save. The file is written, but the worksheet's
    // own path stays empty, so the tab does not count as saved there.
    QVERIFY(wsm.save_ws_to_local_path(wsm.get_autosave_path(), false, true).success);
    QVERIFY(wsm.ws.file_path.isEmpty()); // an auto-save is not a save
    // A real save moves the auto-save next to the chosen file under a hidden name derived from it:
    // kept.vmr gives .kept.autosave.vmr.
    wsm.save_ws_to_local_path(dir.filePath("kept.vmr"), false);
    QCOMPARE(wsm.get_autosave_path(), dir.filePath(".kept.autosave.vmr"));
}

void TestWorksheetManager::exports() {
    QTemporaryDir dir;
    WorksheetManager wsm;
    wsm.load(std::make_shared<LocalFileConnConf>(write_file(dir, "sales.csv", SALES)));
    QVERIFY(wsm.export_to_csv(dir.filePath("out.csv")).success);
    // Reading the file back and comparing whole frames covers column types and the missing ink
    // price too, not just the visible texts.
    QVERIFY(read_csv(dir.filePath("out.csv")).equals(wsm.ws.df));
    QVERIFY(wsm.export_to_json(dir.filePath("out.json")).success);
    QVERIFY(read_json(dir.filePath("out.json")).equals(wsm.ws.df));
    QVERIFY_THROWS_EXCEPTION(IOError, wsm.export_to_csv(dir.filePath("no/such/dir/out.csv")));
}

void TestWorksheetManager::exports_tell_what_the_file_cannot_hold_data() {
    QTest::addColumn<QString>("ending");
    QTest::addColumn<bool>("edges"); // the frame of edge values, else one of plain values
    QTest::addColumn<QStringList>("warnings"); // the start of each, in column order
    const QStringList csv{"Column 't': 3 texts read back as missing values (an empty text, \"NA\", \"null\")",
                          "Column 'c': 1 text reads back as a missing value (an empty text)"};
    // Each warning counts the affected values in one column. The warnings follow the column order
    // f, dt, td, t, c, and the test compares them by index, so a change of order fails it.
    const QStringList xlsx{"Column 'f': 1 infinity written as its text (inf, -inf): an Excel cell holds no infinity",
                           "Column 'dt': 1 value loses its nanoseconds: an Excel cell holds times to the microsecond", "Column 'td': 1 value loses",
                           "Column 't': 1 empty text written as an empty cell", "Column 'c': 1 empty text"};
    QTest::newRow("csv") << "csv" << true << csv;
    QTest::newRow("csv, plain") << "csv" << false << QStringList();
    QTest::newRow("workbook") << "xlsx" << true << xlsx;
    QTest::newRow("workbook, plain") << "xlsx" << false << QStringList();
    QTest::newRow("json, no rows") << "json" << true << QStringList{"The file holds no column names: an array of records without rows has none (5 columns: f, dt, td, t, c)"};
    QTest::newRow("json, plain") << "json" << false << QStringList();
    // The word after the blank is not part of the file ending. It tells the test to name the
    // fourth column "f" as well, which a JSON record cannot keep apart from the first.
    QTest::newRow("json, names alike") << "json alike" << false << QStringList{"Column 'f': more than one column has this name"};
    QTest::newRow("parquet") << "parquet" << true << QStringList();
}

// A value the file cannot hold as it is, or gives back as another, is named with its column.
void TestWorksheetManager::exports_tell_what_the_file_cannot_hold() {
    QFETCH(QString, ending);
    QFETCH(bool, edges);
    QFETCH(QStringList, warnings);
    // Datetimes and timedeltas are counted in nanoseconds, so this is one second, and 123456000
    // added to it is 0.123456 seconds, a whole number of microseconds.
    const std::int64_t s = 1000000000;
    Column f = Column::from_double({1.5, edges ? INFINITY : 2.5, 0.25});
    // Whole microseconds are kept; a nanosecond is not.
    Column dt = Column::from_datetime({1704164645 * s + 123456000, edges ? -1 : 0, NAT});
    // One nanosecond is below what an Excel cell can hold, while the 1000 used for the plain frame
    // is exactly one microsecond and must cause no warning.
    Column td = Column::from_timedelta({edges ? 1 : 1000, 86400 * s, 0});
    // "NAN!" resembles a missing value marker but is not one, so the plain frame checks that only
    // exact matches are reported.
    Column t = Column::from_strings({edges ? "" : "x", edges ? "NA" : "NAN!", edges ? "null" : "n"});
    // The validity list marks the third value as missing. It must not be counted, since a missing
    // value reads back as missing anyway; only the empty text in the second row changes its
    // meaning, which gives the count of 1.
    Column c = Column::from_strings({"a", edges ? "" : "b", "a"}, {1, 1, 0}).cast(DType::CATEGORY);
    DataFrame df = DataFrame::from_columns({"f", "dt", "td", ending.endsWith(" alike") ? "f" : "t", "c"}, {f, dt, td, t, c});
    if (ending == QLatin1String("json") && edges)
        df = df.head(0);
    // The suffix may be cut off only now, because the column names and the choice of an empty
    // frame above still look at the full text.
    ending = ending.section(u' ', 0, 0);
    WorksheetManager wsm;
    wsm.load(InMemoryConnConf::create(wsm.ws.ws_uuid, df));
    QTemporaryDir dir;
    const QString path = dir.filePath("out." + ending);
    const OPResult r = ending == QLatin1String("csv")    ? wsm.export_to_csv(path)
                       : ending == QLatin1String("xlsx") ? wsm.export_to_xl(path, {}, std::nullopt, false)
                       : ending == QLatin1String("json") ? wsm.export_to_json(path)
                                                         : wsm.export_to_parquet(path);
    QVERIFY(r.success);
    QCOMPARE(r.warnings.size(), warnings.size());
    for (qsizetype i = 0; i < warnings.size(); ++i)
        QVERIFY2(r.warnings[i].startsWith(warnings[i]), qPrintable(r.warnings[i]));
    if (ending == QLatin1String("xlsx")) {
        // Microseconds read back whole, a nanosecond does not.
        const DataFrame back = read_xlsx(path);
        // Row 0 has whole microseconds and must return unchanged. In row 1 the edge frame holds -1
        // nanosecond, which must come back different, while the plain frame holds 0, which must
        // come back equal.
        QCOMPARE(back.column(1).value<std::int64_t>(0), df.column(1).value<std::int64_t>(0));
        QCOMPARE(back.column(1).value<std::int64_t>(1) == df.column(1).value<std::int64_t>(1), !edges);
    }
    // A workbook for the spreadsheet round trip tells the same.
    if (ending == QLatin1String("xlsx"))
        QCOMPARE(wsm.export_to_xl(dir.filePath("prep.xlsx"), {}, std::nullopt, true).warnings, r.warnings);
}

void TestWorksheetManager::excel_row_limit_refused() {
    QTemporaryDir dir;
    // An Excel sheet has 1,048,576 rows and the header takes one, which leaves 1,048,575 for data.
    // This frame is one row over that, the smallest size that has to be refused.
    std::vector<std::int64_t> v(std::size_t(CoreDef::MAX_EXCEL_ROWS) + 1, 7);
    const DataFrame big = DataFrame::from_columns({"a"}, {Column::from_int64(std::move(v))});
    WorksheetManager wsm;
    wsm.load(InMemoryConnConf::create(wsm.ws.ws_uuid, big));
    const QString path = dir.filePath("big.xlsx");
    try {
        wsm.export_to_xl(path);
        QFAIL("no error");
    } catch (const ValueError &e) {
        QVERIFY2(e.message().contains("1,048,576 rows") && e.message().contains("1,048,575"), qPrintable(e.message()));
    }
    // The size is checked before the file is created, so a refused export leaves no empty or
    // partial workbook behind.
    QVERIFY(!QFile::exists(path));
    // A sample within the limit is written.
    QVERIFY(wsm.export_to_xl(path, QStringLiteral("TOP"), 10, true).success);
    QVERIFY(QFile::exists(path));
}

// The guiless main creates a QCoreApplication only, so the tests run without a display. The moc
// file is included below because the class with Q_OBJECT is defined in this source file and not in
// a header.
QTEST_GUILESS_MAIN(TestWorksheetManager)
#include "tst_worksheet_manager.moc"
