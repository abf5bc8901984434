// The Cloud Worker records and their JSON form (no worker needed).

#include "core/cloud/api/api_def.h"
#include "core/cloud/api/storage_listing.h"
#include "core/cloud/cloud_node.h"

#include <QJsonDocument>
#include <QTest>

using namespace velmoracore;

namespace {
// Kept by hand: every_kind_round_trips() covers only the kinds named here, so a new record kind
// has to be added to this list to be tested. The ending matters too, since a name ending in
// "Response" is expected to belong to a record derived from APIResponse.
const QStringList ALL_KINDS = {
    "CreateWorkerRequest", "CreateWorkerResponse", "KillWorkerRequest", "HeartBeatRequest", "HeartBeatResponse",
    "GetSystemStatRequest", "GetSystemStatResponse", "LoadWSRequest", "RunStepsRequest", "GetWSStateRequest",
    "GetWSStateResponse", "GetDFRequest", "GetDFResponse", "GetColStatsRequest", "GetColStatsResponse",
    "ExportDataRequest", "TestCodeRequest", "TestCodeResponse", "PreviewRequest", "PreviewResponse",
    "RunScriptRequest", "RunScriptResponse", "GetObjectStorageMetaRequest", "GetObjectStorageMetaResponse",
    "CreateFolderRequest", "DeleteKeysRequest", "GetFileStatusRequest", "GetFileStatusResponse",
    "SendFileChunkRequest", "GetFileChunkRequest", "GetFileChunkResponse", "OPResultResponse",
    "GetModelMetaRequest", "GetModelMetaResponse", "SearchModelsRequest", "SearchModelsResponse"};

// Malformed text gives an empty object, not an error. api_record_from_json() answers that with
// null, so a typo in a literal shows up as a missing record in the test that uses it.
QJsonObject parse(const char *text) { return QJsonDocument::fromJson(QByteArray(text)).object(); }
} // namespace

// Checks the records from the outside, through their factory, their JSON and their text forms. The
// empty records of every kind show that the kinds are registered, the filled rows show that fields
// survive, and the remaining tests cover defaults, refusals and the packed listing. Each test
// builds its own data, so they share no state and can run in any order. The class is declared in a
// .cpp file, which is why the generated moc file is included at the end.
class TstWorkerRecords : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void every_kind_round_trips();
    // QTest does not run a slot ending in _data as a test. It calls it first to build the rows,
    // then runs the slot of the same name once per row, so the two names must stay in step.
    void filled_records_round_trip_data();
    void filled_records_round_trip();
    void older_version_reads_with_defaults();
    void unknown_kind_is_null();
    void op_result_round_trip_data();
    void op_result_round_trip();
    void node_state_texts();
    void text_forms_hold_no_secret();
    void packed_listing_page();
};

void TstWorkerRecords::every_kind_round_trips()
{
    // A failing check returns from the whole function, so the first bad kind hides those after it.
    // The QVERIFY2 message names the kind when the factory does not know it.
    for (const QString &kind : ALL_KINDS) {
        auto rec = make_api_record(kind);
        QVERIFY2(rec, qPrintable(kind));
        QCOMPARE(rec->kind(), kind);
        const QJsonObject j = rec->to_json();
        QCOMPARE(j.value("kind").toString(), kind);
        QCOMPARE(j.value("version").toInt(), rec->current_version());
        auto back = api_record_from_json(j);
        QVERIFY(back);
        // These records hold only defaults, so a field that from_json() forgot to read would still
        // compare equal here. The filled rows further down are what catch that.
        QCOMPARE(back->to_json(), j);
        // Ties the naming rule to the class tree in both directions: a request derived from
        // APIResponse fails just as a response that is not.
        QCOMPARE(bool(dynamic_cast<APIResponse *>(rec.get())), kind.endsWith("Response"));
    }
}

void TstWorkerRecords::filled_records_round_trip_data()
{
    // The column name and type must match the QFETCH in filled_records_round_trip(), which looks
    // the value up by that name at run time.
    QTest::addColumn<QByteArray>("json");
    // The comparison is exact, so this text also fixes which keys are written. An unknown
    // source_rows is written as null, while an op_result without an error leaves out details and
    // error_code. The entry of async_op_issues_json_list is JSON inside a string and must come
    // back as that string, not as an object.
    QTest::newRow("state") << QByteArray(R"({"kind":"GetWSStateResponse","version":1,"busy":true,
        "step_dict_list":[{"step_type":"SORT","step_params":{"COLUMN_LIST":["a"]},"run_on_node":false}],
        "async_op_issues_json_list":["{\"success\":false}"],"total_rows":5,"total_cols":2,
        "source_rows_left_out":true,"source_rows":null,
        "op_result":{"success":true,"error":false,"user_error":false,"status":"success","msgs":["ok"],
        "msg":"ok","exc_info":false,"exc_msg_in_details_only":false}})");
    // Covers nesting: the child must be read and written by the same rules as its parent. The date
    // has to return with its milliseconds and the Z, and a null size must not turn into 0.
    QTest::newRow("listing with children") << QByteArray(R"({"kind":"GetObjectStorageMetaResponse","version":1,
        "meta_list":[{"name":"d","key":"/h/d","prefix":"/h","size":null,"is_folder":true,
        "last_modified":"2024-05-01T10:00:00.000Z","children_loaded":"LOADED",
        "children":[{"name":"f \"q\".csv","key":"/h/d/f \"q\".csv","prefix":"/h/d","size":12,"is_folder":false,
        "last_modified":null,"children_loaded":"NOT_LOADED","children":[]}]}],
        "next_token":"d","is_truncated":true,"element_uuid":"e1","meta_form":null,"listing_id":null,
        "total_entries":null,"listing_expired":false,
        "op_result":{"success":true,"error":false,"user_error":false,"status":"success","msgs":[],
        "exc_info":false,"exc_msg_in_details_only":false}})");
    // total_rows_estimated is true here because false is what a missing field reads as, so a
    // reader that skipped it would go unnoticed with false.
    QTest::newRow("preview") << QByteArray(R"({"kind":"PreviewResponse","version":1,"csv_str":"a\n1\n",
        "preview_text":null,"selection_stats":{"sample_rows":1,"total_rows":10,"total_size_in_bytes":99,
        "total_rows_estimated":true},
        "op_result":{"success":true,"error":false,"user_error":false,"status":"success","msgs":[],
        "exc_info":false,"exc_msg_in_details_only":false}})");
    QTest::newRow("test code") << QByteArray(R"({"kind":"TestCodeRequest","version":1,"sampling_method":"TOP",
        "sample_size":100,"code_block_encoded":"ZGYgPSBkZg==","is_sql":false,"sql_table_name":null})");
    QTest::newRow("export") << QByteArray(R"({"kind":"ExportDataRequest","version":1,
        "source_conn_conf":{"conn_type":"NODE_FILE","file_path":"a b.csv"},
        "conn_conf":{"conn_type":"NODE_FILE","file_path":"out.parquet"},"eng_conf":{"eng":"AUTO"},
        "step_dict_list":null})");
    // A file_size of 0 must stay 0 and not become null. The failed op_result shows the keys that
    // the successful rows lack: details and error_code.
    QTest::newRow("file status") << QByteArray(R"({"kind":"GetFileStatusResponse","version":1,
        "file_status_list":[{"file_path":"/h/p.html","file_size":0,"is_folder":false,"last_modified":null}],
        "op_result":{"success":false,"error":true,"user_error":false,"status":"error","msgs":["x"],"msg":"x",
        "details":"404","error_code":7,"exc_info":false,"exc_msg_in_details_only":false}})");
    QTest::newRow("script") << QByteArray(R"({"kind":"RunScriptRequest","version":1,"script_path":"s.sh",
        "run_as_sudo":true,"wait_for_end":true})");
    // Several byte counts do not fit in 32 bits: free_mem_bytes is 2147483648, one more than a
    // signed 32-bit integer holds. The percentages 40.5 and 12.25 are exact in binary, so
    // comparing them as doubles is reliable.
    QTest::newRow("system") << QByteArray(R"({"kind":"GetSystemStatResponse","version":1,"free_mem_percentage":40.5,
        "disk_free_percentage":12.25,"free_workers":3,"worker_id_list":[1,4],"home_path":"/h","worker_version":"1.0.0",
        "total_mem_bytes":17179869184,"free_mem_bytes":2147483648,"cpu_count":8,"gpu_count":0,"process_id":4242,
        "process_rss_bytes":104857600,"disk_total_bytes":500000000000,"disk_free_bytes":61250000000,"max_workers":32,
        "op_result":{"success":true,"error":false,"user_error":false,"status":"success","msgs":[],
        "exc_info":false,"exc_msg_in_details_only":false}})");
}

void TstWorkerRecords::filled_records_round_trip()
{
    QFETCH(QByteArray, json);
    const QJsonObject in = QJsonDocument::fromJson(json).object();
    // Stops a row with broken JSON here, so that it is not mistaken for a record that failed to
    // load.
    QVERIFY(!in.isEmpty());
    auto rec = api_record_from_json(in);
    QVERIFY(rec);
    // Whole objects are compared, so a lost key, an extra key or a changed value fails. Key order
    // plays no part in QJsonObject equality.
    QCOMPARE(rec->to_json(), in);
}

void TstWorkerRecords::older_version_reads_with_defaults()
{
    // Reading must tolerate both directions of version skew: fields that are absent take their
    // defaults, and a field nobody knows is ignored instead of making the record fail.
    auto rec = api_record_from_json(parse(R"({"kind":"GetObjectStorageMetaRequest","version":0,"prefix":"data",
                                              "a_field_of_a_newer_version":1})"));
    auto *r = dynamic_cast<GetObjectStorageMetaRequest *>(rec.get());
    QVERIFY(r);
    // The version that was read is kept and not raised to the current one. When the key is missing
    // altogether, as in the next record, it reads as 1.
    QCOMPARE(r->version, 0);
    QCOMPARE(r->prefix, QStringLiteral("data"));
    QCOMPARE(r->max_size, 1000);
    QVERIFY(!r->starting_token);
    QVERIFY(r->conn_conf.isEmpty());

    auto resp = api_record_from_json(parse(R"({"kind":"GetWSStateResponse"})"));
    auto *s = dynamic_cast<GetWSStateResponse *>(resp.get());
    QVERIFY(s);
    QCOMPARE(s->version, 1);
    QVERIFY(!s->busy);
    QVERIFY(!s->async_op_issues_json_list);
    // An older worker does not say what its load left out: not known, never "nothing".
    QVERIFY(!s->source_rows_left_out && !s->source_rows);
    // A response without an op_result must not pass for a success. Its status stays unknown, so a
    // caller cannot confuse silence with a good answer.
    QVERIFY(!s->op_result.success);
    QCOMPARE(s->op_result.status, OPResult::STATUS_UNKNOWN);

    // An older worker says nothing of estimates: its row count reads as counted.
    auto preview = api_record_from_json(parse(R"({"kind":"PreviewResponse","version":1,
                                                  "selection_stats":{"sample_rows":1,"total_rows":10}})"));
    auto *p = dynamic_cast<PreviewResponse *>(preview.get());
    QVERIFY(p && p->selection_stats);
    QCOMPARE(p->selection_stats->total_rows, std::optional<qint64>(10));
    QVERIFY(!p->selection_stats->total_rows_estimated);

    // The two flags have opposite defaults: without the keys a script is waited for, and it is not
    // run with sudo.
    auto run = api_record_from_json(parse(R"({"kind":"RunScriptRequest","script_path":"x"})"));
    QVERIFY(dynamic_cast<RunScriptRequest *>(run.get())->wait_for_end);
    QVERIFY(!dynamic_cast<RunScriptRequest *>(run.get())->run_as_sudo);
}

// An unknown kind, a missing kind and an empty object all give a null record, so callers have to
// test the pointer before using it.
void TstWorkerRecords::unknown_kind_is_null()
{
    QVERIFY(!api_record_from_json(parse(R"({"kind":"NoSuchRequest"})")));
    QVERIFY(!api_record_from_json(parse(R"({"prefix":"x"})")));
    QVERIFY(!api_record_from_json(QJsonObject()));
}

void TstWorkerRecords::op_result_round_trip_data()
{
    QTest::addColumn<bool>("fail");
    QTest::addColumn<QString>("msg");
    QTest::addColumn<QString>("details");
    // With fail false and no message the test calls neither setter, so this row sends an untouched
    // OPResult through JSON.
    QTest::newRow("undecided") << false << QString() << QString();
    QTest::newRow("success with message") << false << QStringLiteral("Saved") << QString();
    QTest::newRow("failure with details") << true << QStringLiteral("Load failed") << QStringLiteral("404: worker 3 not found");
    QTest::newRow("non-ASCII and quotes") << true << QStringLiteral("Fehler \"ä\"") << QStringLiteral("line1\nline2");
    QTest::newRow("unauthorized") << true << QStringLiteral("Login refused") << QStringLiteral("HTTP 401");
}

void TstWorkerRecords::op_result_round_trip()
{
    QFETCH(bool, fail);
    QFETCH(QString, msg);
    QFETCH(QString, details);
    OPResult r;
    if (fail) {
        r.set_error(msg, details, true);
        r.error_code = 42;
        r.add_msg(QStringLiteral("second"));
        // The flag hangs on the row's tag. Renaming the "unauthorized" row would leave it false
        // everywhere, and the test would still pass without covering it.
        r.is_unauthorized = QByteArray(QTest::currentDataTag()) == "unauthorized";
    } else if (!msg.isEmpty()) {
        r.set_success(msg);
    }
    // Goes through real JSON bytes and not just a QJsonObject, so the quotes, the umlaut and the
    // line break in the rows are truly escaped and parsed again.
    const OPResult back = OPResult::from_json(QJsonDocument::fromJson(QJsonDocument(r.to_json()).toJson()).object());
    QCOMPARE(back.success, r.success);
    QCOMPARE(back.error, r.error);
    QCOMPARE(back.user_error, r.user_error);
    QCOMPARE(back.msg, r.msg);
    QCOMPARE(back.msgs, r.msgs);
    QCOMPARE(back.details, r.details);
    QCOMPARE(back.status, r.status);
    QCOMPARE(back.error_code, r.error_code);
    QCOMPARE(back.is_unauthorized, r.is_unauthorized);
    // Also catches a difference in any written field that has no comparison of its own above.
    QCOMPARE(back.to_json(), r.to_json());
}

void TstWorkerRecords::node_state_texts()
{
    // Written out by hand, so a new NodeState has to be added here to be covered.
    const QList<NodeState> all = {NodeState::PENDING, NodeState::STARTING, NodeState::RUNNING, NodeState::STOPPING,
                                  NodeState::STOPPED, NodeState::SHUTTING_DOWN, NodeState::TERMINATED, NodeState::CAPACITY_NOT_AVAILABLE,
                                  NodeState::UNKNOWN};
    QSet<QString> texts;
    for (NodeState s : all) {
        // node_state_from_text() accepts both spellings, the enum-like name such as RUNNING and
        // the text such as shutting-down.
        QCOMPARE(node_state_from_text(node_state_name(s)), s);
        QCOMPARE(node_state_from_text(node_state_text(s)), s);
        texts << node_state_text(s);
    }
    // The set drops duplicates, so equal sizes prove that no two states share a text.
    QCOMPARE(texts.size(), all.size());
    QCOMPARE(node_state_name(NodeState::RUNNING), QStringLiteral("RUNNING"));
    QCOMPARE(node_state_text(NodeState::SHUTTING_DOWN), QStringLiteral("shutting-down"));
    // A text nobody knows maps to UNKNOWN and is not an error.
    QCOMPARE(node_state_from_text(QStringLiteral("gone")), NodeState::UNKNOWN);
}

void TstWorkerRecords::text_forms_hold_no_secret()
{
    LocalTestCloudNode node;
    node.port = 4242;
    node.set_access_token(QStringLiteral("s3cr3t-token"));
    // Looks for just the start of the token, so a shortened form of it in the text would fail too.
    QVERIFY(!node.to_string().contains(QStringLiteral("s3cr3t")));
    QVERIFY(node.to_string().contains(QStringLiteral("4242")));
    QCOMPARE(node.ws_url(), QStringLiteral("ws://127.0.0.1:4242/"));
    node.dns_address = QStringLiteral("worker.example.org");
    QCOMPARE(node.ws_url(), QStringLiteral("wss://worker.example.org:4242/")); // TLS off loopback
    // An IPv6 loopback address counts as loopback and keeps plain ws. It needs the brackets in the
    // URL, or its colons would run into the one before the port.
    node.dns_address = QStringLiteral("::1");
    QVERIFY(node.is_loopback());
    QCOMPARE(node.ws_url(), QStringLiteral("ws://[::1]:4242/"));

    RunScriptRequest req;
    req.script_path = QStringLiteral("secret-param.sh");
    QCOMPARE(req.to_string(), QStringLiteral("RunScriptRequest")); // params never in the text form
}

void TstWorkerRecords::packed_listing_page()
{
    using namespace storage_listing;
    // The first argument comes back as the prefix of each entry, and the second is put before the
    // name to form the key: "/h/ä/" plus "sub" gives "/h/ä/sub". The entries themselves carry only
    // names.
    storage_listing::PackedPageWriter w(QStringLiteral("/h/ä"), QStringLiteral("/h/ä/"));
    // Awkward values on purpose: a name with quotes, a line break and a character outside the
    // 16-bit range, a size of 21474836480 that needs more than 32 bits, and a time 1.5 seconds
    // before 1970.
    w.add(QStringLiteral("a \"b\"\n😀"), false, qint64(5) << 32, -1500);
    // A time of 0 is a real date, the start of 1970, and must stay distinct from the missing time
    // of the next entry.
    w.add(QStringLiteral("sub"), true, std::nullopt, 0);
    w.add(QString(), false, std::nullopt, std::nullopt);
    const QByteArray bytes = w.finish();
    GetObjectStorageMetaResponse page;
    page.meta_form = PACKED_FORM;
    page.binary = bytes;
    QVERIFY(unpack_meta_list(page));
    QCOMPARE(page.meta_list.size(), 3);
    // Unpacking works in place: it fills meta_list and clears meta_form and binary, so the page
    // then looks like one that came as plain JSON.
    QVERIFY(!page.meta_form && page.binary.isEmpty());
    const ObjectStorageMeta &a = page.meta_list[0];
    QCOMPARE(a.name, QStringLiteral("a \"b\"\n😀"));
    QCOMPARE(a.key, QStringLiteral("/h/ä/a \"b\"\n😀"));
    QCOMPARE(a.prefix, QStringLiteral("/h/ä"));
    QCOMPARE(a.size, std::optional<qint64>(qint64(5) << 32));
    QCOMPARE(a.last_modified, std::optional<QDateTime>(QDateTime::fromMSecsSinceEpoch(-1500, Qt::UTC)));
    // QDateTime equality compares moments in time, so a local-time value could pass the check
    // above. The time spec needs its own check.
    QCOMPARE(a.last_modified->timeSpec(), Qt::UTC);
    QVERIFY(page.meta_list[1].is_folder && !page.meta_list[1].size && page.meta_list[1].last_modified);
    QVERIFY(!page.meta_list[2].is_folder && !page.meta_list[2].size && !page.meta_list[2].last_modified);

    // Bytes from a peer: every cut, a byte too many, a count past the entries, another form.
    QList<std::pair<QString, QByteArray>> bad;
    // Runs from the empty buffer up to one byte short of the full page, so there is no cut point
    // at which a truncated page is accepted.
    for (qsizetype n = 0; n < bytes.size(); ++n)
        bad.append({QStringLiteral("cut at %1").arg(n), bytes.left(n)});
    bad.append({QStringLiteral("trailing byte"), bytes + 'x'});
    QByteArray counted = bytes;
    // Only three entries were written, so a reader that trusted the count would run off the end of
    // the buffer.
    counted[0] = char(200);
    bad.append({QStringLiteral("count past the entries"), counted});
    QByteArray long_name = bytes;
    long_name[4] = char(0xff);
    long_name[7] = char(0x7f);
    bad.append({QStringLiteral("length past the end"), long_name});
    for (const auto &[what, b] : bad) {
        GetObjectStorageMetaResponse p;
        p.meta_form = PACKED_FORM;
        p.binary = b;
        QVERIFY2(!unpack_meta_list(p), qPrintable(what));
        // Refusal is all or nothing: entries read before the damage was found must not be left in
        // the list.
        QVERIFY(p.meta_list.isEmpty());
    }
    GetObjectStorageMetaResponse other;
    other.meta_form = QStringLiteral("packed-9");
    other.binary = bytes;
    // The bytes are valid, so it is the form name alone that gets this page refused.
    QVERIFY(!unpack_meta_list(other));
    // A page in the JSON form is left as it is.
    GetObjectStorageMetaResponse json;
    json.meta_list.append(ObjectStorageMeta{.name = QStringLiteral("x")});
    // True means that meta_list is ready to use, not that something was unpacked, so callers can
    // pass every page through without looking at its form first.
    QVERIFY(unpack_meta_list(json));
    QCOMPARE(json.meta_list.size(), 1);
}

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TstWorkerRecords)
#include "tst_worker_records.moc"
