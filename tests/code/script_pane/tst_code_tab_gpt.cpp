/*
 * Drives the AI mode of a code tab against a loopback HTTP server that plays the cloud console,
 * and checks what is sent, what reaches the editors and what stays untouched. The server lives for
 * the whole run, while init gives each test clean request records, a default Python answer, one
 * region and a new worksheet. A test usually sets a scripted answer, types a question, triggers a
 * toolbar or exec method, waits for the background task to end, then compares the recorded
 * requests with the tab's state. Settings that shape a request must be in place before the
 * trigger.
 */
#include "code_tab_fixture.h"

#include "code/script_pane/gpt_thread.h"
#include "core/base/core_conf.h"
#include "core/base/core_def.h"
#include "core/cloud/cloud_node.h"
#include "core/cloud/regions.h"
#include "support/scripted_http_server.h"

#include "core/base/log_manager.h"
#include "support/test_waits.h"

#include <QJsonObject>
#include <QMutex>
#include <QToolButton>

using namespace velmora;
using namespace velmora::test;
using velmoratest::ScriptedHttpServer;
using velmoratest::ScriptedResponse;

namespace {

// Shared by the scripted answers and the request filter, so both refer to the same endpoint. The
// filter compares the whole path, not a prefix.
const QString GPT_PATH = QStringLiteral("/api/v1/gpt/code");

std::shared_ptr<velmoracore::K8sRegion> region_at(const ScriptedHttpServer &server, const QString &name)
{
    // Each call makes a new region. The URL is read from the server here, so the server must still
    // exist at this point, though the region itself can outlive it.
    auto r = std::make_shared<velmoracore::K8sRegion>(name);
    r->k8s_config.host_url = server.url_text();
    return r;
}

// The code-generation requests a server received (the cloud manager asks the console other things).
QList<velmoratest::RecordedRequest> gpt_requests(const ScriptedHttpServer &server)
{
    QList<velmoratest::RecordedRequest> out;
    for (const auto &r : server.requests())
        if (r.method == "POST" && r.path == GPT_PATH)
            out << r;
    return out;
}

ScriptedResponse code_answer(const QString &code)
{
    // The generated text travels in the "code" field of a JSON object. A 200 answer without that
    // field counts as a failure, as the "malformed" row of failed_requests shows.
    return ScriptedResponse::json(200, QJsonDocument(QJsonObject{{QStringLiteral("code"), code}}));
}

} // namespace

// The AI mode against the code-generation endpoint of a scripted console on loopback.
class TstCodeTabGpt : public QObject {
    Q_OBJECT
    CodeFixture fx;
    // Reopened by init for each test function and data row. It can already be null in cleanup,
    // because the cancel test closes the worksheet itself and lets go of it.
    std::shared_ptr<WSTab> ws;
    std::unique_ptr<ScriptedHttpServer> console;

    std::shared_ptr<CodeTab> ai_tab()
    {
        // The mode is picked by the "gpt" argument. The advanced pane follows a stored preference
        // and may start closed, so it is opened here for the tests that look at the editors.
        auto tab = fx.open_code(ws, QStringLiteral("gpt"));
        if (tab && !tab->advanced_options_on())
            tab->_on_advanced_button();
        return tab;
    }
    // Fills in the question and sends nothing; a test still has to call a toolbar or exec method.
    static void ask(CodeTab &tab, const QString &query) { tab.gpt_text_edit->set_value(query); }
    // Runs the event loop until the task ends and gives false on a timeout, so callers wrap it in
    // QVERIFY. It also returns true at once if no task was started, which is how the rejected
    // queries in request_checks pass it.
    static bool wait(CodeTab &tab) { return QTest::qWaitFor([&]() { return !tab.task_running(); }, velmora_test::wait_ms()); }

private Q_SLOTS:
    void initTestCase()
    {
        fx.start();
        console = std::make_unique<ScriptedHttpServer>();
        QVERIFY(console->is_listening());
        // Points the console URL at the loopback server before a worksheet is opened.
        velmoracore::core_conf_glbl().k8s__console_url = console->url_text();
    }
    void init()
    {
        fx.fresh();
        console->clear_requests();
        // Set again for every test because the server is shared and several tests replace this
        // answer. With the three-row table, head(2) gives a result that is easy to tell from the
        // untouched data.
        console->set_response("POST", GPT_PATH, code_answer(QStringLiteral("df = df.head(2)")));
        CloudAppManagerFactory::get_singleton().set_region_list({region_at(*console, QStringLiteral("hosted"))});
        // A limit high enough to stay out of the way; request_checks overwrites it row by row, and
        // this line puts it back for the next test.
        preferences_store_glbl()._save_value(QStringLiteral("gpt"), QStringLiteral("max_words"), QStringLiteral("250"));
        ws = fx.open_ready(fx.csv());
        QVERIFY(ws);
    }
    void cleanup()
    {
        // region_choice attaches a hand-made node to the worksheet. It is detached here too, so
        // that a test that ends early does not carry it into the closing steps.
        if (ws)
            ws->wsm()->node.reset();
        ws.reset();
        fx.finish();
    }

    void answer_shaping_data();
    void answer_shaping();
    void sql_answers_data();
    void sql_answers();
    void generated_code_is_shown_never_run();
    void region_choice();
    void failed_requests_data();
    void failed_requests();
    void request_checks_data();
    void request_checks();
    void overwrite_question_and_apply();
    void credentials_and_debug_log();
    void cancel_and_close_during_a_request();
    void language_box_during_a_request();
};

void TstCodeTabGpt::answer_shaping_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("function");
    // The answer is wrapped into a function: the question becomes comment lines, the code is
    // indented by four spaces, and a return line closes it. The quotes around the answer are
    // removed.
    QTest::newRow("worked example") << "First 5 rows" << "\"df = df.head()\""
                                    << "def gpt_code(df):\n    # GPT request:\n    # First 5 rows\n\n"
                                       "    df = df.head()\n\n    return df\n    ";
    // One JSON string is decoded once: its \n breaks lines, its \\n stays an escape in a literal.
    QTest::newRow("json string") << "q" << "\"df['a'] = 'x\\\\ny'\\nprint(1)\""
                                 << "def gpt_code(df):\n    # GPT request:\n    # q\n\n    df['a'] = 'x\\ny'\n"
                                    "    print(1)\n\n    return df\n    ";
    // Without surrounding quotes the answer is not decoded, so the backslash and the n inside the
    // literal remain two characters and the code stays on one line.
    QTest::newRow("plain answer keeps backslashes") << "q" << "s = 'a\\nb'"
                                                   << "def gpt_code(df):\n    # GPT request:\n    # q\n\n"
                                                      "    s = 'a\\nb'\n\n    return df\n    ";
    // The common indent of two spaces is replaced by four, so "      if c:" goes from six spaces
    // to eight and the nesting survives. The blank line in the code is dropped, and so is the one
    // in the question, whose remaining lines are also trimmed.
    QTest::newRow("nested block") << "two\n\n  lines "
                                  << "  for c in df.columns:\n      if c:\n          print(c)\n\n  df = df"
                                  << "def gpt_code(df):\n    # GPT request:\n    # two\n    # lines\n\n"
                                     "    for c in df.columns:\n        if c:\n            print(c)\n    df = df\n"
                                     "\n    return df\n    ";
    // An empty body adds no line of its own, so two blank lines stand between the question and the
    // return.
    QTest::newRow("empty") << "q" << "\"\""
                           << "def gpt_code(df):\n    # GPT request:\n    # q\n\n\n    return df\n    ";
    // This is not one valid JSON string, so a single quote mark is taken from each end: three
    // become two.
    QTest::newRow("triple quotes keep two") << "q" << "\"\"\"x\"\"\""
                                            << "def gpt_code(df):\n    # GPT request:\n    # q\n\n    \"\"x\"\"\n\n"
                                               "    return df\n    ";
}

void TstCodeTabGpt::answer_shaping()
{
    QFETCH(QString, query);
    QFETCH(QString, answer);
    QFETCH(QString, function);
    QCOMPARE(CodeTab::prepare_gpt_python(query, answer), function);
}

void TstCodeTabGpt::sql_answers_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("query_text");
    QTest::addColumn<bool>("warned");
    // The placeholder my_table is replaced by the worksheet's table name in double quotes. The
    // flag in the last column says whether a warning is expected.
    QTest::newRow("example") << "\"SELECT city, AVG(price) FROM my_table GROUP BY city\""
                             << "SELECT city, AVG(price) FROM \"sales\" GROUP BY city" << false;
    QTest::newRow("twice") << "SELECT * FROM my_table JOIN my_table USING (a)"
                           << "SELECT * FROM \"sales\" JOIN \"sales\" USING (a)" << false;
    // The placeholder must match as a whole name. my_table_2 merely starts with it, so nothing is
    // replaced and the user is warned.
    QTest::newRow("longer name") << "SELECT * FROM my_table_2" << "SELECT * FROM my_table_2" << true;
    // Text inside single quotes is left alone, while the name after FROM is replaced. That one
    // replacement is enough to avoid the warning.
    QTest::newRow("in a literal") << "SELECT 'my_table' FROM my_table" << "SELECT 'my_table' FROM \"sales\"" << false;
    // The warning depends on whether a replacement took place, not on whether the query names the
    // right table, so even a correct "sales" is warned about.
    QTest::newRow("no placeholder") << "SELECT * FROM sales" << "SELECT * FROM sales" << true;
}

void TstCodeTabGpt::sql_answers()
{
    QFETCH(QString, answer);
    QFETCH(QString, query_text);
    QFETCH(bool, warned);
    auto tab = ai_tab();
    QCOMPARE(tab->sql_table_name, QStringLiteral("sales"));
    const QString before = tab->console_text_edit->toPlainText();
    // The question follows the SQL as comments, with a "-- " in front of each of its lines;
    // otherwise the second line, "by city", would be read as SQL.
    QCOMPARE(tab->prepare_gpt_sql(QStringLiteral("Average price\nby city"), answer),
             query_text + QStringLiteral("\n\n-- GPT request:\n-- Average price\n-- by city\n"));
    QCOMPARE(tab->console_text_edit->toPlainText().startsWith(
                 QStringLiteral("SQL might not run. Please replace table name with \"sales\" and try again")),
             warned);
    // A successful replacement must leave the console text exactly as it was, not just free of the
    // warning.
    if (!warned)
        QCOMPARE(tab->console_text_edit->toPlainText(), before);
}

void TstCodeTabGpt::generated_code_is_shown_never_run()
{
    ModalBoxDriver boxes;
    // The pane has to start closed here to show that an answer opens it, so the tab is opened
    // directly instead of through ai_tab, which would open the pane.
    preferences_store_glbl().gpt__advanced_on(false);
    auto tab = fx.open_code(ws, QStringLiteral("gpt"));
    QVERIFY(!tab->advanced_options_on());
    ask(*tab, QStringLiteral("First two rows"));
    const qsizetype steps = ws->wsm()->ws.step_list.size();
    tab->_on_test_toolbar();
    // Checked before the event loop runs again: the task has begun and the worksheet is held by
    // the time the toolbar call returns.
    QVERIFY(tab->task_running());
    QVERIFY(!ws->ready());
    QVERIFY(wait(*tab));
    QCOMPARE(boxes.count(), 0);
    QCOMPARE(tab->gpt_last_user_query, QStringLiteral("First two rows"));
    const QString expected = QStringLiteral("def gpt_code(df):\n    # GPT request:\n    # First two rows\n\n"
                                            "    df = df.head(2)\n\n    return df\n    ");
    QCOMPARE(tab->gpt_generated_python_code, expected);
    QCOMPARE(tab->code_python_text_edit->value(), expected);
    QVERIFY(tab->gpt_generated_sql_code.isEmpty());
    // Shown for review: the pane opens, nothing runs, the table and the worksheet are as they were.
    QVERIFY(tab->advanced_options_on());
    // The pane was opened for this tab alone; the stored preference keeps the value set at the
    // start.
    QVERIFY(!preferences_store_glbl().gpt__advanced_on());
    QVERIFY(!tab->task_running());
    // Still the three rows of the source table. Had the generated head(2) been run, there would be
    // two.
    QCOMPARE(tab->grid_feed->rowCount(), 3);
    QCOMPARE(ws->wsm()->ws.step_list.size(), steps);
    QVERIFY(ws->ready());
    QVERIFY(tab->console_text_edit->toPlainText().startsWith(QStringLiteral("The generated Python code is in the editor.")));
    // Changes are measured against the generated code, so an editor that holds exactly that code
    // counts as unchanged.
    QCOMPARE(tab->has_changes(), false);

    // The request: the text as typed, the language and a one-row sample.
    QCOMPARE(gpt_requests(*console).size(), 1);
    const QJsonObject body = gpt_requests(*console).first().json().object();
    QCOMPARE(body.value("user_query").toString(), QStringLiteral("First two rows"));
    QCOMPARE(body.value("code_language").toString(), QStringLiteral("python"));
    QCOMPARE(body.value("sample_data").toString(), QStringLiteral("region,units,price\nNorth,3,1.5\n"));

    // An SQL answer goes to the SQL side only.
    tab->gpt_engine_combo->setCurrentText(CodeTab::GPT_SQL);
    console->set_response("POST", GPT_PATH, code_answer(QStringLiteral("SELECT region FROM my_table")));
    // With the language switched to SQL, the same button sends a new request instead of testing
    // the Python code already generated.
    tab->_on_test_toolbar();
    QVERIFY(wait(*tab));
    QCOMPARE(gpt_requests(*console).last().json().object().value("code_language").toString(), QStringLiteral("sql"));
    QVERIFY(tab->code_sql_text_edit->value().startsWith(QStringLiteral("SELECT region FROM \"sales\"")));
    QCOMPARE(tab->gpt_generated_python_code, expected);
    // The generated code is tested only when the user asks.
    QVERIFY(fx.test_and_wait(*tab));
    // The SQL selects one column, so a single header proves that the SQL was run and not the
    // Python code, which keeps all three.
    QCOMPARE(fx.headers(*tab), QStringList{"region"});
}

void TstCodeTabGpt::region_choice()
{
    ModalBoxDriver boxes;
    ScriptedHttpServer own;
    own.set_response("POST", GPT_PATH, code_answer(QStringLiteral("df = df")));
    struct Case {
        const char *name;
        bool node_in_own_region;
        bool regions;
    };
    // The order of preference is the region of the worksheet's own node, then the region list,
    // then an error. In the first case both are available, so a request at the wrong server would
    // show up in the counts.
    for (const Case &c : {Case{"worker's region", true, true}, Case{"preferred region", false, true},
                          Case{"no region", false, false}}) {
        // Both servers outlive the loop, so their records are emptied on each turn; otherwise an
        // earlier turn's request would be counted again.
        console->clear_requests();
        own.clear_requests();
        CloudAppManagerFactory::get_singleton().set_region_list(
            c.regions ? QList<velmoracore::CloudRegionPtr>{region_at(*console, QStringLiteral("hosted"))}
                      : QList<velmoracore::CloudRegionPtr>{});
        if (c.node_in_own_region) {
            auto node = std::make_shared<velmoracore::CloudNode>();
            node->region = region_at(own, QStringLiteral("own"));
            ws->wsm()->node = node;
        } else {
            ws->wsm()->node.reset();
        }
        auto tab = ai_tab();
        ask(*tab, QStringLiteral("any request"));
        // The driver keeps counting across the loop, so each turn compares with the number of
        // boxes seen before it.
        const int before = boxes.count();
        tab->_on_exec_gpt();
        QVERIFY(wait(*tab));
        ws->wsm()->node.reset();
        if (!c.regions) {
            QCOMPARE(boxes.count(), before + 1);
            QCOMPARE(boxes.last().title, QStringLiteral("GPT error"));
            QVERIFY(boxes.last().detailed_text.contains(QStringLiteral("Could not use GPT")));
            // With no region the failure comes before any network traffic: neither server sees a
            // request.
            QCOMPARE(gpt_requests(*console).size() + gpt_requests(own).size(), 0);
            continue;
        }
        QCOMPARE(boxes.count(), before);
        QCOMPARE(gpt_requests(own).size(), c.node_in_own_region ? 1 : 0);
        QCOMPARE(gpt_requests(*console).size(), c.node_in_own_region ? 0 : 1);
    }
    // The failure's own text is in the log's traceback: the region rule is stated.
}

void TstCodeTabGpt::failed_requests_data()
{
    QTest::addColumn<int>("kind"); // 0: an error answer, 1: malformed, 2: unreachable
    QTest::addColumn<QString>("details");
    QTest::newRow("error answer") << 0 << "quota used up";
    QTest::newRow("malformed") << 1 << "Could not use GPT";
    QTest::newRow("unreachable") << 2 << "Could not use GPT";
}

void TstCodeTabGpt::failed_requests()
{
    QFETCH(int, kind);
    QFETCH(QString, details);
    ScriptedHttpServer *server = console.get();
    std::unique_ptr<ScriptedHttpServer> gone;
    if (kind == 0)
        console->set_response("POST", GPT_PATH,
                              ScriptedResponse::json(500, QByteArray(R"({"message": "quota used up"})")));
    else if (kind == 1)
        console->set_response("POST", GPT_PATH, ScriptedResponse::json(200, QByteArray(R"({"result": 1})")));
    if (kind == 2) {
        // A server is started to obtain a real loopback address and then destroyed. The region
        // must be built in between, since it takes the address from the living server.
        gone = std::make_unique<ScriptedHttpServer>();
        auto region = region_at(*gone, QStringLiteral("gone"));
        gone.reset(); // its port answers no more
        CloudAppManagerFactory::get_singleton().set_region_list({region});
        // There is no server left to ask, so the request count at the end is skipped for this
        // kind.
        server = nullptr;
    }
    ModalBoxDriver boxes;
    auto tab = ai_tab();
    ask(*tab, QStringLiteral("some request"));
    tab->_on_apply_toolbar(); // before any request: generate
    QVERIFY(wait(*tab));
    QCOMPARE(boxes.count(), 1);
    QCOMPARE(boxes.last().title, QStringLiteral("GPT error"));
    QCOMPARE(boxes.last().text, QStringLiteral("A GPT service error occurred. Please try again later."));
    QVERIFY2(boxes.last().detailed_text.contains(details), qPrintable(boxes.last().detailed_text));
    // Nothing changed but the console; nothing was applied.
    QVERIFY(tab->gpt_generated_python_code.isEmpty());
    QVERIFY(tab->code_python_text_edit->value().startsWith(QStringLiteral("# Type your GPT question")));
    // The one step is what the opened worksheet starts with; a failed request must add none.
    QCOMPARE(ws->wsm()->ws.step_list.size(), 1);
    QVERIFY(ws->ready() && tab->test_code_button->isEnabled());
    if (server)
        QCOMPARE(gpt_requests(*server).size(), 1);
}

void TstCodeTabGpt::request_checks_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<int>("max_words");
    QTest::addColumn<QString>("error");
    const QString short_text = QStringLiteral("Please type a GPT request");
    const QString too_long = QStringLiteral("Your GPT request is too long. Please make your query shorter.");
    QTest::newRow("empty") << "" << 250 << short_text;
    QTest::newRow("two characters") << "ab" << 250 << short_text;
    // An empty error column means that the request must be sent. Three characters is the shortest
    // accepted length.
    QTest::newRow("three characters") << "abc" << 250 << "";
    // The length is taken before any trimming, so three spaces pass.
    QTest::newRow("three spaces") << "   " << 250 << "";
    // The limit is inclusive: "a b c" has three words and passes with a limit of 3, while "a b c
    // d" does not.
    QTest::newRow("at the limit") << "a b c" << 3 << "";
    QTest::newRow("over the limit") << "a b c d" << 3 << too_long;
    // Words are the pieces between single spaces. "ab  cd" splits into "ab", an empty piece and
    // "cd", which makes three and exceeds the limit of 2.
    QTest::newRow("two spaces count") << "ab  cd" << 2 << too_long;
    // Line breaks are not separators, so this text is one word and passes with a limit of 1.
    QTest::newRow("line breaks do not split") << "a\nb\nc\nd" << 1 << "";
    QTest::newRow("short and long") << "a b" << 1 << too_long;
}

void TstCodeTabGpt::request_checks()
{
    QFETCH(QString, query);
    QFETCH(int, max_words);
    QFETCH(QString, error);
    preferences_store_glbl()._save_value(QStringLiteral("gpt"), QStringLiteral("max_words"), QString::number(max_words));
    ModalBoxDriver boxes;
    auto tab = ai_tab();
    ask(*tab, query);
    tab->_on_exec_gpt();
    QVERIFY(wait(*tab));
    if (error.isEmpty()) {
        QCOMPARE(boxes.count(), 0);
        QCOMPARE(gpt_requests(*console).size(), 1);
        // The question arrives unaltered, spaces and line breaks included; the checks do not
        // normalise it.
        QCOMPARE(gpt_requests(*console).first().json().object().value("user_query").toString(), query);
        return;
    }
    QCOMPARE(boxes.count(), 1);
    QCOMPARE(boxes.last().title, QStringLiteral("GPT query error"));
    QCOMPARE(boxes.last().text, error);
    QCOMPARE(gpt_requests(*console).size(), 0);
    // A rejected question is not remembered as the last one sent.
    QVERIFY(tab->gpt_last_user_query.isEmpty());
}

void TstCodeTabGpt::overwrite_question_and_apply()
{
    ModalBoxDriver boxes;
    auto tab = ai_tab();
    ask(*tab, QStringLiteral("First two rows"));
    // Apply before any request generates and shows; it applies nothing yet.
    tab->_on_apply_toolbar();
    QVERIFY(wait(*tab));
    QCOMPARE(gpt_requests(*console).size(), 1);
    QCOMPARE(ws->wsm()->ws.step_list.size(), 1);
    // The editor holds what was generated: no change yet.
    QVERIFY(!tab->has_changes());
    // Edited generated code: a new request asks first; No sends nothing.
    tab->code_python_text_edit->moveCursor(QTextCursor::End);
    tab->code_python_text_edit->insert_value_text(QStringLiteral("\n# mine"));
    // The reply is queued first because the box is modal: _on_exec_gpt does not return until the
    // box has been answered.
    boxes.push(ModalAction::press(QMessageBox::No));
    tab->_on_exec_gpt();
    QCOMPARE(boxes.count(), 1);
    QCOMPARE(boxes.last().title, QStringLiteral("Overwrite code?"));
    QVERIFY(boxes.last().text.startsWith(
        QStringLiteral("You have made some changes to the previously generated Python code.")));
    QCOMPARE(boxes.last().default_button, QMessageBox::Yes);
    QVERIFY(!tab->task_running());
    QCOMPARE(gpt_requests(*console).size(), 1);
    QVERIFY(tab->code_python_text_edit->value().endsWith(QStringLiteral("# mine")));
    QVERIFY(tab->has_changes());
    // The next Apply applies the code in the editor, edits included.
    tab->_on_apply_toolbar();
    // Applying runs in the background, so the test waits for its result. Two rows out of three
    // show that head(2) really changed the table, which readiness alone would not.
    QTRY_VERIFY_WITH_TIMEOUT(ws->ready() && ws->wsm()->ws.df.num_rows() == 2, velmora_test::wait_ms());
    QCOMPARE(ws->wsm()->ws.step_list.last().step_type, velmoracore::StepType::RUN_CODE);
    // Still the first request: this Apply used the editor's code and did not generate again.
    QCOMPARE(gpt_requests(*console).size(), 1);
}

void TstCodeTabGpt::credentials_and_debug_log()
{
    // A logged-in account: the request carries the access token; the debug log never holds a token.
    auto region = region_at(*console, QStringLiteral("account"));
    region->k8s_config.email = QStringLiteral("user@example.com"); // another account than init's
    // With a refresh token the client first fetches an access token from the refresh endpoint
    // scripted below, so that answer must be set before the question is sent.
    region->k8s_config.set_refresh_token(QStringLiteral("refresh-secret-1"));
    CloudAppManagerFactory::get_singleton().set_region_list({region});
    console->set_response("POST", QStringLiteral("/api/v1/auth/refresh"),
                          ScriptedResponse::json(200, QByteArray(R"({"access_token": "access-secret-2", "expires_in": 3600})")));
    QMutex log_mutex;
    QStringList log_lines;
    const int sink = velmoracore::log_manager_glbl().add_sink([&](const velmoracore::LogRecord &r) {
        // Guards the list in case a record is logged on a thread other than the test's. The
        // details are joined to the text so that a token in either part would be found.
        QMutexLocker lock(&log_mutex);
        log_lines << r.text + r.details.value_or(QString());
    });
    velmoracore::CoreDef::DEBUG = true;
    ModalBoxDriver boxes;
    auto tab = ai_tab();
    ask(*tab, QStringLiteral("Rows with many units"));
    tab->_on_exec_gpt();
    QVERIFY(wait(*tab));
    velmoracore::CoreDef::DEBUG = false;
    velmoracore::log_manager_glbl().remove_sink(sink);
    QCOMPARE(boxes.count(), 0);
    const auto sent = gpt_requests(*console);
    QCOMPARE(sent.size(), 1);
    // The header must carry the token returned by the refresh call, not the refresh token itself.
    QCOMPARE(sent.first().header("authorization"), QByteArray("Bearer access-secret-2"));
    const QString log = log_lines.join(QLatin1Char('\n'));
    // Finding the question and the answer in the log proves that the sink was recording, which
    // gives the check for absent tokens its meaning.
    QVERIFY2(log.contains(QStringLiteral("Submitting GPT Query to generate python:\nRows with many units")), qPrintable(log));
    QVERIFY(log.contains(QStringLiteral("GPT Response:\ndf = df.head(2)")));
    QVERIFY(!log.contains(QStringLiteral("refresh-secret-1")) && !log.contains(QStringLiteral("access-secret-2")));
}

void TstCodeTabGpt::cancel_and_close_during_a_request()
{
    ModalBoxDriver boxes;
    // An answer that comes long after the waits below: only a stopped request ends the task.
    ScriptedResponse late = code_answer(QStringLiteral("df = df"));
    // Ten minutes in milliseconds.
    late.delay_msecs = 600000;
    console->set_response("POST", GPT_PATH, late);
    // A weak pointer does not keep the manager alive, so its expiry at the end shows that no
    // stopped request still holds on to the worksheet.
    const std::weak_ptr<velmoracore::WorksheetManager> held = ws->wsm_ptr;
    // The first pass stops the request with the Cancel button, the second by closing the tab.
    for (const bool cancel : {true, false}) {
        auto tab = ai_tab();
        ask(*tab, QStringLiteral("any request"));
        tab->_on_exec_gpt();
        QVERIFY(tab->task_running() && !ws->ready());
        // Waits until the server has the request, so that the stop hits one that is under way and
        // not one still to be sent.
        QTRY_VERIFY_WITH_TIMEOUT(!gpt_requests(*console).isEmpty(), velmora_test::wait_ms());
        // Without this the second pass would find the first pass's request and go on too early.
        console->clear_requests();
        // The tab is brought to the front so that the simulated click meets a visible button.
        fx.tm->tab_holder()->setCurrentWidget(tab->tab_widget);
        if (cancel)
            QTest::mouseClick(tab->cancel_button, Qt::LeftButton);
        else
            fx.tm->on_close_tab(tab.get(), -1, -1, false);
        // Gone at once, the worksheet given back.
        QVERIFY(!fx.tm->get_tab(tab->tab_id) || fx.tm->get_tab(tab->tab_id)->kind() == TabKind::DELETED);
        QVERIFY(!tab->task_running());
        QVERIFY(ws->ready());
    }
    fx.tm->on_close_tab(ws.get(), -1, -1, false);
    // The test's own reference has to go too, or the manager could not expire.
    ws.reset();
    QTRY_VERIFY_WITH_TIMEOUT(held.expired(), velmora_test::wait_ms());
    QCOMPARE(boxes.count(), 0);
}

void TstCodeTabGpt::language_box_during_a_request()
{
    ModalBoxDriver boxes;
    auto tab = ai_tab();
    const QString sql_before = tab->code_sql_text_edit->value();
    ask(*tab, QStringLiteral("First row"));
    console->set_response("POST", GPT_PATH, code_answer(QStringLiteral("df = df.head(1)")));
    tab->_on_exec_gpt();
    QVERIFY(tab->task_running());
    QVERIFY(!tab->gpt_engine_combo->isEnabled());
    // Even a switch that gets through: the Python answer goes to the Python editor.
    tab->gpt_engine_combo->setCurrentText(CodeTab::GPT_SQL);
    QVERIFY(wait(*tab));
    QVERIFY(tab->gpt_engine_combo->isEnabled());
    QVERIFY(tab->code_python_text_edit->value().contains(QStringLiteral("df = df.head(1)")));
    // The answer follows the language the request was sent with, not the one selected on arrival,
    // so the SQL editor keeps its text.
    QCOMPARE(tab->code_sql_text_edit->value(), sql_before);
    QVERIFY(tab->gpt_generated_sql_code.isEmpty());
    QCOMPARE(boxes.count(), 0);
}

// Supplies main with an application object and runs the private slots as tests. The moc include
// after it is needed because the Q_OBJECT class is defined in a source file, not in a header.
QTEST_MAIN(TstCodeTabGpt)
#include "tst_code_tab_gpt.moc"
