/*
 * Runs code tabs against a worker that is started once for the whole class, and checks what a test
 * or an apply brings back: the result table, the console text, the message boxes and the
 * worksheet's new step. Before each test a small csv is written into the worker's home and opened
 * there as the shared worksheet, on which a helper opens code tabs set to run on the worker. Tests
 * about uploads, types or column kinds open a worksheet of their own beside it. Boxes are
 * collected by a driver that lives as long as the test's body, and a count of zero means that
 * nothing was reported. The worker and its node object are shared state, so the test that kills
 * the worker has to stay at the end.
 */
#include "code_tab_fixture.h"

#include "core/cloud/api/webs_client.h"
#include "core/cloud/cloud_node.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/cloud/regions.h"
#include "core/data/conn_conf.h"
#include "core/data/io/parquet.h"
#include "core/data/io/xlsx.h"
#include "modeling/modeling_prompts/cloud_worker_config_dialog.h"
#include "forms/machine_profile_form/machine_profile_form.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QPushButton>
#include "support/worker_fixture.h"
#include "support/test_waits.h"

#include <QDir>

using namespace velmora;
using namespace velmora::test;

// Tests and applies of code tabs whose worksheet lives on the real local Cloud Worker.
class TstCodeTabWorker : public QObject {
    Q_OBJECT
    CodeFixture fx;
    velmoratest::WorkerFixture worker;
    // Opened anew by init() for each test and each data row, and let go in cleanup().
    std::shared_ptr<WSTab> ws;
    // Set only by the test that kills the worker. It is a member because it has to answer boxes
    // during cleanup(), when that test's own driver has already gone out of scope.
    std::unique_ptr<ModalBoxDriver> late_boxes;

    // Opens a code tab on the shared worksheet, picks the worker as its engine and fills in the
    // code; null when no tab opened. The sampling stays as the tab has it, so a test that depends
    // on which rows are sampled sets it afterwards.
    std::shared_ptr<CodeTab> node_tab(const QString &mode, const QString &code)
    {
        auto tab = fx.open_code(ws, mode);
        if (tab) {
            tab->engine_combo->setCurrentText(CodeTab::RUN_ON_NODE);
            fx.set_code(*tab, code);
        }
        return tab;
    }

private Q_SLOTS:
    void initTestCase()
    {
        fx.start();
        // Qt Test runs no test function after initTestCase() has failed, so the worker's own error
        // text is given as the message here.
        QVERIFY2(worker.start(), qPrintable(worker.error()));
    }
    void init()
    {
        fx.fresh();
        // A region makes the application count as online.
        CloudAppManagerFactory::get_singleton().set_region_list(
            {std::make_shared<velmoracore::K8sRegion>(QStringLiteral("k8s"))});
        // The file is rewritten for each test, because follows_its_worksheet_to_the_worker() names
        // this same path as the target of its move.
        const QString path = QDir(worker.home()).filePath(QStringLiteral("sales.csv"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("region,units\nNorth,3\nSouth,5\nEast,7\n");
        // Closing flushes the buffered bytes; without it the worksheet could be opened on a file
        // that is still empty.
        f.close();
        auto tab = fx.tm->create_sheet_pane(std::make_shared<velmoracore::NodeFileConnConf>(path),
                                            QStringLiteral("sales"), worker.node());
        ws = std::dynamic_pointer_cast<WSTab>(tab);
        QVERIFY(ws && ws->open());
        fx.tm->add_tab(ws);
        // A true open() does not mean that the rows are in. The tests read the frame at once, so
        // loading has to be over before they begin.
        QTRY_VERIFY_WITH_TIMEOUT(!ws->_loading && ws->ready(), velmora_test::wait_ms());
    }
    void cleanup()
    {
        // This also runs after a failed test. The reference held here is dropped first, so that
        // finish() does not work with a worksheet this class still keeps alive.
        ws.reset();
        fx.finish();
    }

    // Qt Test calls these slots in the order of their declaration, and a slot ending in _data
    // supplies the rows for the slot named without that ending.
    void python_and_sql_on_worker();
    void worker_failures();
    void apply_runs_on_worker();
    void follows_its_worksheet_to_the_worker();
    void each_upload_road_moves_the_code_to_the_worker_data();
    void each_upload_road_moves_the_code_to_the_worker();
    void printed_text_and_types_come_back_from_the_worker();
    void unread_columns_keep_their_values_data();
    void unread_columns_keep_their_values();
    // Last: it ends the worker.
    void worker_killed_mid_test();
};

void TstCodeTabWorker::python_and_sql_on_worker()
{
    ModalBoxDriver boxes;
    // The column name and the value are not ASCII, so the text must survive both ways: in the code
    // sent to the worker and in the frame that comes back.
    auto py = node_tab(QStringLiteral("python"),
                       QString::fromUtf8("def f(df):\n    df['größe'] = 'Größe ✓'\n    return df\n"));
    // Bottom with size 2 takes the last two of North, South and East, so row 0 of the result is
    // South and row 1 is East.
    py->sampling_combo->setCurrentText(QStringLiteral("Bottom"));
    py->sample_size_edit->setText(QStringLiteral("2"));
    QVERIFY(fx.test_and_wait(*py));
    QCOMPARE(boxes.count(), 0);
    QCOMPARE(fx.headers(*py), (QStringList{"region", "units", QString::fromUtf8("größe")}));
    QCOMPARE(py->grid_feed->rowCount(), 2);
    QCOMPARE(py->grid_feed->df.column("region").cell_text(0), QStringLiteral("South"));
    QCOMPARE(py->grid_feed->df.column(QString::fromUtf8("größe")).cell_text(1), QString::fromUtf8("Größe ✓"));
    // The reply stands above the line that announced the start, hence startsWith() for the one and
    // contains() for the other.
    QVERIFY(py->console_text_edit->toPlainText().startsWith(QStringLiteral("Response from Cloud Worker:\n")));
    QVERIFY(py->console_text_edit->toPlainText().contains(QStringLiteral("Started testing code in Cloud Worker at ")));
    QVERIFY(ws->ready());

    // SQL reaches the worksheet under its tab name, sales. Of the units 3, 5 and 7 the filter
    // keeps 5 and 7, which gives two rows once all rows are sampled.
    auto sql = node_tab(QStringLiteral("sql"), QString::fromUtf8("SELECT region, 'é' AS e FROM \"sales\" WHERE units > 4"));
    sql->sampling_combo->setCurrentText(QStringLiteral("All"));
    QVERIFY(fx.test_and_wait(*sql));
    QCOMPARE(boxes.count(), 0);
    QCOMPARE(fx.headers(*sql), (QStringList{"region", "e"}));
    QCOMPARE(sql->grid_feed->rowCount(), 2);
    QCOMPARE(sql->grid_feed->df.column("e").cell_text(0), QString::fromUtf8("é"));
}

void TstCodeTabWorker::worker_failures()
{
    ModalBoxDriver boxes;
    auto bad = node_tab(QStringLiteral("python"), QStringLiteral("def f(df):\n    return 1 / 0\n"));
    QVERIFY(fx.test_and_wait(*bad));
    // The driver counts through the whole test: one box after the division by zero, two after the
    // frame without columns.
    QCOMPARE(boxes.count(), 1);
    QCOMPARE(boxes.last().title, QStringLiteral("Code error"));
    QVERIFY2(boxes.last().text.contains(QStringLiteral("ZeroDivisionError")), qPrintable(boxes.last().text));
    // After the failed run the result table still has the worksheet's two columns.
    QCOMPARE(fx.headers(*bad), (QStringList{"region", "units"}));
    QVERIFY(ws->ready());

    // A result without columns comes back as one (its frame travels with its types) and is
    // told as a test here tells it.
    auto empty = node_tab(QStringLiteral("python"),
                          QStringLiteral("import pandas as pd\ndef f(df):\n    return pd.DataFrame()\n"));
    QVERIFY(fx.test_and_wait(*empty));
    QCOMPARE(boxes.count(), 2);
    QVERIFY2(boxes.last().text.startsWith(QStringLiteral("Cannot refresh table, dataframe has no columns.")),
             qPrintable(boxes.last().text));
    QVERIFY(ws->ready());
}

void TstCodeTabWorker::apply_runs_on_worker()
{
    ModalBoxDriver boxes;
    auto tab = node_tab(QStringLiteral("sql"), QStringLiteral("SELECT region FROM \"sales\" WHERE units < 6"));
    QTest::mouseClick(tab->apply_code_button, Qt::LeftButton);
    // Waiting for ready() alone could pass before the apply has begun. The worksheet starts with
    // two columns and the query selects one, so the count of 1 marks the arrival of the result;
    // units 3 and 5 are below 6, so two rows remain.
    QTRY_VERIFY_WITH_TIMEOUT(ws->ready() && ws->wsm()->ws.df.num_cols() == 1, velmora_test::wait_ms());
    const auto &step = ws->wsm()->ws.step_list.last();
    QCOMPARE(step.step_type, velmoracore::StepType::RUN_SQL);
    QVERIFY(step.run_on_node);
    QCOMPARE(ws->wsm()->ws.df.num_rows(), 2);
    QCOMPARE(boxes.count(), 0);
}

void TstCodeTabWorker::worker_killed_mid_test()
{
    ModalBoxDriver boxes;
    // The loop never ends by itself, so the test can only finish through the loss of the worker.
    auto tab = node_tab(QStringLiteral("python"), QStringLiteral("def f(df):\n    while True:\n        pass\n"));
    QTest::mouseClick(tab->test_code_button, Qt::LeftButton);
    QVERIFY(tab->task_running());
    // qWait() keeps the event loop running, which gives the request time to reach the worker
    // before it is killed.
    QTest::qWait(500);
    worker.kill_now();
    const bool ended = QTest::qWaitFor([&]() { return !tab->task_running(); }, velmora_test::wait_ms());
    QVERIFY(ended);
    QCOMPARE(boxes.count(), 1);
    QCOMPARE(boxes.last().title, QStringLiteral("Code error"));
    QVERIFY2(boxes.last().text.contains(QStringLiteral("Could not test code")), qPrintable(boxes.last().text));
    // The lost connection is the reason, told after what failed; the details do not name its kind.
    const QString told = boxes.last().text.section(QStringLiteral("Could not test code"), 1);
    // Only the text after the first "Could not test code" is searched, so a mention of the worker
    // before it does not count. Any one of the three wordings is enough.
    QVERIFY2(told.contains(QStringLiteral("Cloud Worker"), Qt::CaseInsensitive) ||
                 told.contains(QStringLiteral("web socket"), Qt::CaseInsensitive) ||
                 told.contains(QStringLiteral("connection"), Qt::CaseInsensitive),
             qPrintable(boxes.last().text));
    QVERIFY2(!boxes.last().detailed_text.contains(QStringLiteral("WebSocketError")), qPrintable(boxes.last().detailed_text));
    // Losing the worker must not leave the tab locked: its button and its table can be used again,
    // and the worksheet is not stuck in processing.
    QVERIFY(tab->test_code_button->isEnabled() && tab->code_result_table_view->isEnabled());
    QVERIFY(ws->state() != TabState::PROCESSING);
    // The worksheet's own clean-up reports the lost worker when it closes.
    late_boxes = std::make_unique<ModalBoxDriver>();
}

// The worksheet's data goes to the worker (its tab is replaced by one there): the code tab
// opened before tests and applies on the new tab.
void TstCodeTabWorker::follows_its_worksheet_to_the_worker()
{
    ModalBoxDriver boxes;
    auto local = fx.open_ready(fx.csv(QStringLiteral("local.csv")));
    QVERIFY(local);
    auto tab = fx.open_code(local, QStringLiteral("python"));
    QVERIFY(tab && tab->parent_sheet_pane() == local.get());
    fx.tm->_on_replace_sheet_pane(local->tab_id, worker.node(),
                                  std::make_shared<velmoracore::NodeFileConnConf>(
                                      QDir(worker.home()).filePath(QStringLiteral("sales.csv"))),
                                  nullptr, nullptr, nullptr, false);
    // The local pointer keeps the replaced worksheet alive, so its state can still be read here
    // and its address cannot be reused, which makes the pointer comparison below meaningful.
    QTRY_VERIFY_WITH_TIMEOUT(local->state() == TabState::DELETED, velmora_test::wait_ms());
    WSTab *replacement = tab->parent_sheet_pane();
    QVERIFY(replacement && replacement != local.get());
    QTRY_VERIFY_WITH_TIMEOUT(replacement->ready(), velmora_test::wait_ms());
    // The name comes from the old tab, local.csv, and not from the target file, sales.csv.
    QCOMPARE(replacement->tab_name(), QStringLiteral("local"));
    QVERIFY(tab->node_available());

    tab->engine_combo->setCurrentText(CodeTab::RUN_ON_NODE);
    fx.set_code(*tab, QStringLiteral("def f(df):\n    df['twice'] = df['units'] * 2\n    return df\n"));
    QVERIFY(fx.test_and_wait(*tab));
    QVERIFY2(boxes.count() == 0, qPrintable(boxes.last().text));
    QCOMPARE(fx.headers(*tab), (QStringList{"region", "units", "twice"}));
    QVERIFY(tab->console_text_edit->toPlainText().startsWith(QStringLiteral("Response from Cloud Worker:\n")));

    QTest::mouseClick(tab->apply_code_button, Qt::LeftButton);
    // The apply has to land on the replacement, although the code tab was opened on the worksheet
    // that is now deleted.
    QTRY_VERIFY_WITH_TIMEOUT(replacement->ready() && replacement->wsm()->ws.df.columns().contains(QStringLiteral("twice")),
                             velmora_test::wait_ms());
    QCOMPARE(replacement->wsm()->ws.step_list.last().step_type, velmoracore::StepType::RUN_CODE);
    QVERIFY2(boxes.count() == 0, qPrintable(boxes.last().text));
}

// The worksheet's own commands upload it: the Worker menu's Upload To Cloud, and the Worker
// button of a worksheet that has no worker yet. The code tab opened before goes with it: its
// test runs on the worker and shows what the code printed there.
void TstCodeTabWorker::each_upload_road_moves_the_code_to_the_worker_data()
{
    QTest::addColumn<QString>("action");
    QTest::newRow("Upload To Cloud") << QStringLiteral("upload_to_cloud");
    QTest::newRow("Worker button") << WSTab::CLOUD_WORKER_CONFIG;
}

void TstCodeTabWorker::each_upload_road_moves_the_code_to_the_worker()
{
    QFETCH(QString, action);
    ModalBoxDriver boxes;
    auto local = fx.open_ready(fx.csv(QStringLiteral("local.csv")));
    QVERIFY(local);
    auto tab = fx.open_code(local, QStringLiteral("python"));
    QVERIFY(tab);
    QCOMPARE(tab->engine_combo->currentText(), CodeTab::RUN_LOCAL);
    // The real worker is the one ready worker the dialog's selector lists.
    const velmoracore::CloudRegionPtr region = velmoracore::CloudRegions::get_local_container_region();
    // This changes the shared node itself, so the region stays set for the tests that follow. The
    // region list set next is put back by the next init().
    worker.node()->region = region;
    CloudAppManagerFactory::get_singleton().set_region_list({region});
    velmoracore::cloud_manager_glbl().store_node_list(region, {worker.node()});
    // Plays the user's part in the dialog. The entry is found by its node and not by its text or
    // position. A failing QCOMPARE returns from the lambda only: OK is then not clicked, and the
    // test goes on to the wait for the deleted tab.
    local->cloud_worker_config_dialog_runner = [&](CloudWorkerConfigDialog &d) {
        QComboBox *combo = d.ui->cloud_nodes_combo;
        for (int i = 0; i < combo->count(); ++i)
            if (combo->itemData(i).value<velmoracore::CloudNodePtr>() == worker.node())
                combo->setCurrentIndex(i);
        QCOMPARE(d.get_selected_node(), worker.node());
        QCOMPARE(d.task, CloudWorkerConfigTask::UPLOAD_TO_CLOUD);
        d.ui->buttonBox->button(QDialogButtonBox::Ok)->click();
    };
    // An action may have a menu entry, a toolbar entry or both; the menu entry is preferred where
    // there is one.
    TabAction *entry = local->_find_action(action);
    QVERIFY(entry);
    (entry->popup_action ? entry->popup_action : entry->toolbar_action)->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(local->state() == TabState::DELETED, velmora_test::wait_ms());
    WSTab *replacement = tab->parent_sheet_pane();
    QVERIFY(replacement && replacement != local.get());
    QTRY_VERIFY_WITH_TIMEOUT(replacement->ready(), velmora_test::wait_ms());
    QVERIFY(replacement->wsm()->node);

    // Nobody chose this engine: the tab stood on RUN_LOCAL before the upload, and the move alone
    // switched it.
    QCOMPARE(tab->engine_combo->currentText(), CodeTab::RUN_ON_NODE);
    fx.set_code(*tab, QStringLiteral("def f(df):\n    print('hello from ' + str(len(df)) + ' rows')\n    return df\n"));
    QVERIFY(fx.test_and_wait(*tab));
    const QString console = tab->console_text_edit->toPlainText();
    QVERIFY2(console.contains(QStringLiteral("Started testing code in Cloud Worker")), qPrintable(console));
    QVERIFY2(console.contains(QStringLiteral("Response from Cloud Worker:\n")), qPrintable(console));
    QVERIFY2(console.contains(QStringLiteral("Console Output:\nhello from 3 rows")), qPrintable(console));
    // The upload may report its own completion, so boxes are allowed here as long as they have
    // that title; a count of zero would be too strict.
    for (const auto &b : boxes.records())
        QVERIFY2(b.title == QStringLiteral("Upload completed"), qPrintable(b.title + ": " + b.text));
}

// What the code printed and the frame's types come back as a test here gives them: a
// workbook's date column stays a date, whole numbers stay whole; SQL keeps them too.
void TstCodeTabWorker::printed_text_and_types_come_back_from_the_worker()
{
    ModalBoxDriver boxes;
    const QString path = QDir(worker.home()).filePath(QStringLiteral("days.xlsx"));
    using velmoracore::Column;
    // A day in nanoseconds, the unit of datetime64[ns]. The LL suffixes keep the product in 64
    // bits. 19000 days after the start of 1970 is 8 January 2022.
    const std::int64_t day = 86400LL * 1000000000LL;
    velmoracore::write_xlsx(velmoracore::DataFrame::from_columns(
                                {"day", "units", "price"},
                                {Column::from_datetime({19000 * day, 19001 * day}), Column::from_int64({3, 5}),
                                 Column::from_double({1.5, 2.25})}),
                            path);
    auto tab = fx.tm->create_sheet_pane(std::make_shared<velmoracore::NodeFileConnConf>(path), QStringLiteral("days"),
                                        worker.node());
    auto days = std::dynamic_pointer_cast<WSTab>(tab);
    QVERIFY(days && days->open());
    fx.tm->add_tab(days);
    QTRY_VERIFY_WITH_TIMEOUT(!days->_loading && days->ready(), velmora_test::wait_ms());
    // Gives the type names in column order, so comparing two lists also catches columns that
    // changed places.
    const auto types = [](const velmoracore::DataFrame &df) {
        QStringList out;
        for (const QString &c : df.columns())
            out << velmoracore::dtype_name(df.column(c).dtype());
        return out;
    };
    const QStringList read_here = types(days->wsm()->ws.df);
    QCOMPARE(read_here.first(), QStringLiteral("datetime64[ns]"));
    struct Case {
        const char *mode;
        const char *code;
        // An empty text skips the console check and the comparison with the types the worksheet
        // was read with.
        const char *printed;
    };
    const Case cases[] = {
        {"python", "def f(df):\n    print('hello')\n    print(df['day'].dtype)\n    return df\n", "hello\ndatetime64[ns]"},
        {"sql", "SELECT * FROM \"days\"", ""},
    };
    for (const Case &c : cases) {
        auto code = fx.open_code(days, QString::fromLatin1(c.mode));
        QVERIFY(code);
        fx.set_code(*code, QString::fromLatin1(c.code));
        // The same test here gives the types the worker's answer must hold.
        code->engine_combo->setCurrentText(CodeTab::RUN_LOCAL);
        QVERIFY(fx.test_and_wait(*code));
        // Taken as a list of names now, because the run on the worker shows its own result in the
        // same tab.
        const QStringList local_types = types(code->grid_feed->df);
        code->engine_combo->setCurrentText(CodeTab::RUN_ON_NODE);
        QVERIFY(fx.test_and_wait(*code));
        QVERIFY2(boxes.count() == 0, qPrintable(boxes.last().text));
        QCOMPARE(types(code->grid_feed->df), local_types);
        const QString console = code->console_text_edit->toPlainText();
        // The Python code returns its frame unchanged, so its types must also equal those read
        // from the workbook. For SQL only the two engines are compared with each other.
        if (*c.printed) {
            QCOMPARE(local_types, read_here);
            QVERIFY2(console.contains(QStringLiteral("Response from Cloud Worker:\nCompleted running code, displaying new "
                                                     "data in table..\nConsole Output:\n") +
                                      QString::fromLatin1(c.printed)),
                     qPrintable(console));
        }
    }
}

namespace {

// n rows of every kind of column the engine holds, with missing values.
velmoracore::DataFrame every_kind(int n)
{
    using velmoracore::Column;
    using velmoracore::DType;
    std::vector<std::int64_t> i64, dt, td;
    std::vector<double> f64;
    std::vector<bool> b;
    QStringList text;
    velmoracore::Buffer<std::uint8_t> u8;
    velmoracore::Buffer<std::int32_t> codes;
    std::vector<std::uint8_t> valid;
    for (int r = 0; r < n; ++r) {
        // Row 0 has a missing f64, and row 1 a missing i64_na and text. The category is first
        // missing in row 2 and the date in row 4, so of the sizes tested only 1000 rows cover
        // those two.
        i64.push_back(r * 7 - 3);
        f64.push_back(r % 3 ? r / 4.0 : std::nan(""));
        b.push_back(r % 2);
        text << (r % 4 == 1 ? QString() : QString::fromUtf8("t%1 ü😀").arg(r));
        // Wraps after 255: row 256 holds 0 again.
        u8.push_back(std::uint8_t(r % 256));
        dt.push_back(r % 5 == 4 ? velmoracore::NAT : 1700000000000000000LL + r * 86400000000000LL);
        td.push_back(r * 1000LL);
        // Codes index the categories low and high, and -1 stands for missing. Rows 0 to 3 give
        // low, high, missing, high.
        codes.push_back(r % 3 == 2 ? -1 : r % 2);
        valid.push_back(r % 3 != 1);
    }
    // Same numbers as i64, but with a mask of one entry per row in which 0 means missing, so rows
    // 1, 4, 7 and so on have no value.
    Column na = Column::from_int64(i64);
    na.mutable_data().validity.assign(valid.begin(), valid.end());
    // Names and columns are paired by position. The test expects nine columns, so a kind added
    // here changes that number too.
    return velmoracore::DataFrame::from_columns(
        {"i64", "i64_na", "f64", "b", "text", "u8", "dt", "td", "cat"},
        {Column::from_int64(i64), na, Column::from_double(f64), Column::from_bool(b), Column::from_qstrings(text),
         Column::from_values<std::uint8_t>(DType::UINT8, std::move(u8)), Column::from_datetime(dt),
         Column::from_timedelta(td), Column::from_category(std::move(codes), Column::from_strings({"low", "high"}))});
}

// Where an unread column of the result differs from the worksheet's, or empty.
QString unread_difference(const velmoracore::DataFrame &got, const velmoracore::DataFrame &sheet, const QString &read)
{
    // Equal row counts come first, since the loop below uses one row index for both frames.
    if (got.num_rows() != sheet.num_rows())
        return QStringLiteral("%1 rows for %2").arg(got.num_rows()).arg(sheet.num_rows());
    // Walks the worksheet's columns, so a column that the code added to the result is no
    // difference.
    for (const QString &c : sheet.columns()) {
        if (c == read)
            continue;
        if (!got.columns().contains(c))
            return QStringLiteral("no column ") + c;
        if (got.column(c).dtype() != sheet.column(c).dtype())
            return c + QStringLiteral(": ") + velmoracore::dtype_name(got.column(c).dtype());
        // Cells are compared as text, so a NaN matches a NaN, which it would not do as a double. A
        // difference that the cell text does not show goes unnoticed.
        for (std::int64_t r = 0; r < got.num_rows(); ++r)
            if (got.column(c).cell_text(r) != sheet.column(c).cell_text(r))
                return QStringLiteral("%1 row %2: %3").arg(c).arg(r).arg(got.column(c).cell_text(r));
    }
    return {};
}

} // namespace

void TstCodeTabWorker::unread_columns_keep_their_values_data()
{
    QTest::addColumn<bool>("on_worker");
    QTest::addColumn<int>("rows");
    for (bool on_worker : {false, true})
        for (int rows : {0, 1, 2, 1000})
            QTest::addRow("%s, %d rows", on_worker ? "worker" : "local", rows) << on_worker << rows;
}

// A code step reads one column; the columns it never reads keep their values and types on
// Test and on Apply, whatever the worksheet's size.
void TstCodeTabWorker::unread_columns_keep_their_values()
{
    QFETCH(bool, on_worker);
    QFETCH(int, rows);
    ModalBoxDriver boxes;
    // The row count in the name keeps the sizes apart; the local and the worker run of one size
    // write the same file again.
    const QString path = QDir(worker.home()).filePath(QStringLiteral("kinds_%1.parquet").arg(rows));
    velmoracore::write_parquet(every_kind(rows), path);
    std::shared_ptr<WSTab> sheet;
    if (on_worker) {
        sheet = std::dynamic_pointer_cast<WSTab>(fx.tm->create_sheet_pane(std::make_shared<velmoracore::NodeFileConnConf>(path),
                                                                          QStringLiteral("kinds"), worker.node()));
        QVERIFY(sheet && sheet->open());
        fx.tm->add_tab(sheet);
        QTRY_VERIFY_WITH_TIMEOUT(!sheet->_loading && sheet->ready(), velmora_test::wait_ms());
    } else {
        sheet = fx.open_ready(path);
        QVERIFY(sheet && sheet->ready());
    }
    // A copy, because the apply changes the worksheet's frame and both results are compared with
    // the state before it.
    const velmoracore::DataFrame before = sheet->wsm()->ws.df;
    QCOMPARE(before.num_rows(), std::int64_t(rows));
    QCOMPARE(before.num_cols(), 9);
    auto tab = fx.open_code(sheet, QStringLiteral("python"));
    QVERIFY(tab);
    tab->engine_combo->setCurrentText(on_worker ? CodeTab::RUN_ON_NODE : CodeTab::RUN_LOCAL);
    // With a smaller sample the row counts would differ and the comparison would stop there.
    tab->sampling_combo->setCurrentText(QStringLiteral("All"));
    // The default snippet's shape: one column read, one added.
    fx.set_code(*tab, QStringLiteral("def some_operation(df):\n    print('hello')\n    df['i64 x 2'] = df['i64'] * 2\n"
                                     "\n    return df\n"));
    QVERIFY(fx.test_and_wait(*tab));
    QVERIFY2(boxes.count() == 0, qPrintable(boxes.last().text));
    QVERIFY(tab->grid_feed);
    QString diff = unread_difference(tab->grid_feed->df, before, QStringLiteral("i64"));
    QVERIFY2(diff.isEmpty(), qPrintable(QStringLiteral("test: ") + diff));
    QCOMPARE(tab->grid_feed->df.columns().last(), QStringLiteral("i64 x 2"));

    QTest::mouseClick(tab->apply_code_button, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(sheet->ready() && sheet->wsm()->ws.df.columns().contains(QStringLiteral("i64 x 2")), velmora_test::wait_ms());
    QVERIFY2(boxes.count() == 0, qPrintable(boxes.last().text));
    const velmoracore::DataFrame &after = sheet->wsm()->ws.df;
    diff = unread_difference(after, before, QStringLiteral("i64"));
    QVERIFY2(diff.isEmpty(), qPrintable(QStringLiteral("apply: ") + diff));
    // Row 0 gives -3 * 2 = -6 and row 2 gives 11 * 2 = 22, expected as whole numbers without a
    // decimal point. With no rows there is nothing to compare.
    for (std::int64_t r = 0; r < after.num_rows(); ++r)
        QCOMPARE(after.column(QStringLiteral("i64 x 2")).cell_text(r), QString::number((r * 7 - 3) * 2));
}

QTEST_MAIN(TstCodeTabWorker)
#include "tst_code_tab_worker.moc"
