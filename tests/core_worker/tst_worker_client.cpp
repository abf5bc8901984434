// The Cloud Worker client against the real velmora-worker on loopback.

#include "core/base/core_def.h"
#include "core/cloud/api/api_def_svc.h"
#include "core/cloud/api/api_manager.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/cloud/api/wire.h"
#include "core/data/io/csv_writer.h"
#include "core/data/io/parquet.h"
#include "core/data/worksheet_manager.h"
#include "support/frame_compare.h"
#include "support/held_python_call.h"
#include "support/worker_fixture.h"
#include "stream_service.h"
#include "support/test_waits.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QtEndian>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTcpServer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <csignal>
#include <functional>
#include <thread>

using namespace velmoracore;
using velmoratest::WorkerFixture;

namespace {
// A request kind the worker has no handler for. bad_requests_answered_connection_stays sends it to
// get the refusal "Unknown request kind: BogusRequest", which repeats this class's name, so
// renaming the class changes the expected text.
class BogusRequest : public APIRequest {
    VMR_API_RECORD(BogusRequest, APIRequest, 1)
    VMR_NO_FIELDS
};

// Builds the same list on every call, so worksheet_end_to_end can run it on the worker, run it
// locally and compare it with the list the worker reports back.
StepList three_steps()
{
    // The order matters for the result: the filter drops rows with an amount of 5 or less before
    // the code adds double, and false in the ascending list puts the largest amount first. The
    // head(2) comparison in worksheet_end_to_end rests on that sort.
    return {Step(StepType::RUN_FILTER, StepParams{{StepParam::FILTER_EXPRESSION, QStringLiteral("col[amount] > 5")}}),
            Step(StepType::RUN_CODE, StepParams{{StepParam::CODE_BLOCK, encode_code_block(QStringLiteral(
                                                     "def add_double(df):\n    df['double'] = df['amount'] * 2\n    return df\n"))},
                                                 {StepParam::CODE_BLOCK_IS_ENCODED, true}}),
            Step(StepType::SORT, StepParams{{StepParam::COLUMN_LIST, QStringList{QStringLiteral("amount")}},
                                            {StepParam::ASCENDING_LIST, QVariantList{false}}})};
}

// The bulk road spoken by hand: the upgrade head with the given authorization line, then frames.
class RawBulk {
public:
    // Connects and waits for the answer to the upgrade head, blocking, so status is ready when the
    // constructor returns. The authorization must bring its own line end, or be empty for a head
    // without that line. If no connection is made, status stays empty and the callers' startsWith
    // checks fail.
    RawBulk(int port, const QByteArray &authorization)
    {
        m_s.connectToHost(QHostAddress::LocalHost, quint16(port));
        if (!m_s.waitForConnected(velmora_test::wait_ms()))
            return;
        // The last line end closes the head. With an authorization of "Authorization: Bearer
        // abc\r\n" it forms the blank line after it; with an empty one it forms the blank line
        // after Connection.
        m_s.write(QByteArray("GET ") + wire::BULK_PATH + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: " + wire::BULK_PROTOCOL +
                  "\r\nConnection: Upgrade\r\n" + authorization + "\r\n");
        // Bytes already buffered are taken before waiting, because waitForReadyRead() waits for
        // new ones and could run into its time-out while the answer is already there.
        while (!m_in.contains("\r\n\r\n") && (m_s.bytesAvailable() || m_s.waitForReadyRead(velmora_test::wait_ms())))
            m_in += m_s.readAll();
        status = m_in.left(m_in.indexOf("\r\n"));
        // Only the head and its blank line are dropped. Frames that came in the same read stay in
        // m_in, where next_envelope() finds them.
        m_in.remove(0, m_in.indexOf("\r\n\r\n") + 4);
    }
    QByteArray status; // the status line of the worker's answer

    // write() only fills the socket's buffer. These tests often run no event loop between sending
    // and waiting, so flush() hands over at once what the system takes.
    void send(const QByteArray &frame)
    {
        m_s.write(frame);
        m_s.flush();
    }
    // Tells the state the socket last noticed. A close by the worker shows only after a wait call
    // or a turn of the event loop, so a loop that polls this must do one of the two, as
    // cut_frames_closed does with QTest::qWait.
    bool is_open() const { return m_s.state() == QAbstractSocket::ConnectedState; }
    // The next frame's envelope; empty when none comes.
    QJsonObject next_envelope()
    {
        // need() is 0 until the header is in, so the loop first waits for the header alone and
        // then for the lengths it declares. A header declaring 40 bytes of JSON and 10 of payload
        // raises the goal to the header plus 50.
        while (m_in.size() < wire::BULK_HEADER_BYTES + need() && (m_s.bytesAvailable() || m_s.waitForReadyRead(velmora_test::wait_ms())))
            m_in += m_s.readAll();
        // The time ran out or the connection closed in the middle of a frame. What came stays in
        // m_in and bytes keeps the previous frame's payload, so callers must look at the envelope
        // before they use bytes.
        if (m_in.size() < wire::BULK_HEADER_BYTES + need())
            return {};
        const qint64 json = qFromLittleEndian<qint64>(m_in.constData());
        const QJsonObject env = QJsonDocument::fromJson(m_in.mid(wire::BULK_HEADER_BYTES, json)).object();
        // With a payload length of -1, need() equals json and bytes becomes empty, so a frame
        // without a payload and one with an empty payload look alike here.
        bytes = m_in.mid(wire::BULK_HEADER_BYTES + json, need() - json);
        // Must come last: need() reads the lengths at the front of m_in, and after the removal it
        // would speak of the next frame.
        m_in.remove(0, wire::BULK_HEADER_BYTES + need());
        return env;
    }
    QByteArray bytes; // the bytes of the frame next_envelope() read
    // Closed by the worker within the time.
    bool closed_by_worker()
    {
        // What still arrives is read and thrown away, so a last answer sent before the close does
        // not end the wait. Each arrival starts a new wait; one that times out with the connection
        // still open makes the result false.
        while (m_s.state() == QAbstractSocket::ConnectedState && m_s.waitForReadyRead(velmora_test::wait_ms()))
            m_s.readAll();
        return m_s.state() != QAbstractSocket::ConnectedState;
    }

private:
    // The JSON and payload lengths together, without the header; 0 while the header is incomplete.
    // The payload length is -1 when a frame has none, and the max() keeps that from shortening the
    // sum: lengths 40 and -1 give 40, not 39.
    qint64 need() const
    {
        if (m_in.size() < wire::BULK_HEADER_BYTES)
            return 0;
        return qFromLittleEndian<qint64>(m_in.constData()) + std::max<qint64>(0, qFromLittleEndian<qint64>(m_in.constData() + 8));
    }
    QTcpSocket m_s;
    QByteArray m_in;
};

// The smallest request that shows a bulk road is alive: the answer must carry the same id. It
// names no worker id, so it needs no worksheet process, and the -1 says that no payload follows.
QByteArray heartbeat_frame(qint64 id)
{
    return wire::bulk_head({{QStringLiteral("request_id"), id}, {QStringLiteral("record"), HeartBeatRequest().to_json()}}, -1);
}

// A web socket spoken by hand: the handshake with the token, then raw frame bytes.
class RawWs {
public:
    // Takes the bare token, unlike RawBulk, which takes the whole authorization line. Bytes that
    // follow the answer's head are dropped, since the class is used only for its status line and
    // for seeing the connection close.
    RawWs(int port, const QByteArray &token)
    {
        m_s.connectToHost(QHostAddress::LocalHost, quint16(port));
        if (!m_s.waitForConnected(velmora_test::wait_ms()))
            return;
        // The key may be a fixed one because nothing here checks the accept value the worker
        // derives from it.
        m_s.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nAuthorization: Bearer " +
                  token + "\r\n\r\n");
        QByteArray in;
        while (!in.contains("\r\n\r\n") && (m_s.bytesAvailable() || m_s.waitForReadyRead(velmora_test::wait_ms())))
            in += m_s.readAll();
        status = in.left(in.indexOf("\r\n"));
    }
    QByteArray status;
    // The head of a masked binary frame declaring length payload bytes, and the first of them.
    void send_cut_frame(qint64 length, const QByteArray &first_bytes)
    {
        // Two bytes of flags and short length, eight of the long length, four of mask. 0x82 is a
        // final binary frame; 0x80 sets the mask bit, which a client's frames must have, and 127
        // says that the real length follows in 64 bits.
        QByteArray head(2 + 8 + 4, '\0');
        head[0] = char(0x82);
        head[1] = char(0x80 | 127);
        // Web socket lengths are big-endian, while the bulk road's header is little-endian.
        qToBigEndian<quint64>(quint64(length), head.data() + 2);
        m_s.write(head + first_bytes); // a zero mask leaves the bytes as they are
        m_s.flush();
    }
    bool is_open() const { return m_s.state() == QAbstractSocket::ConnectedState; }

private:
    QTcpSocket m_s;
};

// A figure of a process's /proc status in KiB: "VmSize" is its address space (what a buffer
// reserved for a declared size takes at once), "VmRSS" the memory it holds.
qint64 status_kib(qint64 pid, const QByteArray &field)
{
    // Gives -1 when the process is gone or its status lacks the field, so callers that need a real
    // figure check for a positive one, as cut_frames_closed does with its first reading.
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    // The colon belongs to the match so that a field name matches whole. A line such as "VmRSS:
    // 123456 kB" is cut after the colon, trimmed and split at the blank, which leaves 123456.
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').first().toLongLong();
    return -1;
}
qint64 vm_size_kib(qint64 pid) { return status_kib(pid, "VmSize"); }
qint64 rss_kib(qint64 pid) { return status_kib(pid, "VmRSS"); }

// Samples a process's resident memory without running the event loop (so that no socket of the
// test reads) until it has not grown for two seconds; the peak seen.
qint64 settled_rss_peak_kib(qint64 pid, const std::function<bool()> &done_early = {})
{
    qint64 peak = rss_kib(pid);
    QElapsedTimer quiet, all;
    quiet.start();
    all.start();
    // Three ways out: two quiet seconds, 60 seconds in all, or done_early, which may be left
    // empty. With the cap, a process that keeps growing still yields a peak for the caller to
    // judge.
    while (quiet.elapsed() < 2000 && all.elapsed() < 60000 && !(done_early && done_early())) {
        QThread::msleep(50);
        const qint64 now = rss_kib(pid);
        // Compared before the peak is raised, otherwise no sample could exceed it. Growth of up to
        // 1 MB between two samples raises the peak but counts as quiet, so small movements of the
        // allocator do not prolong the wait.
        if (now > peak + 1024)
            quiet.restart();
        peak = std::max(peak, now);
    }
    return peak;
}

// The old copy goes first because QFile::copy() does not overwrite, and several tests put the same
// sales.csv into the shared worker's home. The returned path is the one to load; a copy that
// failed shows up in that load.
QString copy_into(const QString &home, const QString &name)
{
    const QString to = QDir(home).filePath(name);
    QFile::remove(to);
    QFile::copy(QStringLiteral(VELMORA_TEST_DATA_DIR "/steps/") + name, to);
    return to;
}
} // namespace

// Drives the application's client classes, and connections spoken by hand, against real worker
// processes. Tests that only need a running worker share m_worker, which ensure_worker() starts at
// first use; those that need special options, kill the worker or measure its memory start a
// fixture of their own. Qt Test runs the slots in their declared order and calls a slot named with
// _data first for the rows of its test. Files left in the shared home are seen by later tests, so
// the tests write or remove what they need themselves.
class TstWorkerClient : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void worksheet_end_to_end();
    void step_warnings_come_back();
    void read_warnings_come_back();
    void unknown_worker_id_is_404();
    void test_code_on_the_worker();
    void held_python_refuses_other_clients_and_stop_ends_the_worker();
    void unavailable_engine_refused();
    void wrong_token_refused();
    void bulk_road_checks_the_token_data();
    void bulk_road_checks_the_token();
    void bulk_road_refuses_a_bad_frame_data();
    void bulk_road_refuses_a_bad_frame();
    void bulk_reader_room_grows_with_bytes();
    void cut_frames_closed_data();
    void cut_frames_closed();
    void bad_requests_answered_connection_stays();
    void tls_checks_off_only_for_a_typed_address();
    void worker_killed_mid_request();
    void ended_process_leaves_the_others_connected();
    void slow_answer_times_out_client_stays_usable();
    void four_threads_one_client();
    void crossing_answers_reach_their_callers();
    void large_frame_comes_back_whole_data();
    void large_frame_comes_back_whole();
    void paths_outside_home_refused_data();
    void paths_outside_home_refused();
    void download_outside_client_dir_refused_data();
    void download_outside_client_dir_refused();
    void unread_chunk_answers_wait_data();
    void unread_chunk_answers_wait();
    void unread_frames_wait_data();
    void unread_frames_wait();
    void unread_service_stream_held_within_a_bound();
    void idle_bulk_connections_closed();
    void request_cut_by_an_idle_close_goes_again();

private:
    WorkerFixture m_worker;
    // Reuses the shared worker while it has a node and a process id, and starts it otherwise. The
    // tests that use m_worker call this first, so a single one can be run alone.
    bool ensure_worker()
    {
        if (m_worker.node() && m_worker.pid() > 0)
            return true;
        return m_worker.start();
    }
};

void TstWorkerClient::worksheet_end_to_end()
{
    QVERIFY2(ensure_worker(), qPrintable(m_worker.error()));
    const QString path = copy_into(m_worker.home(), QStringLiteral("sales.csv"));

    // Given a node, the manager works on the worker; the one built without a node further down
    // works in this process and supplies the expected frame.
    WorksheetManager remote(m_worker.node());
    const OPResult loaded = remote.load(std::make_shared<NodeFileConnConf>(path));
    QVERIFY2(loaded.success, qPrintable(loaded.msg.value_or(QString()) + loaded.details.value_or(QString())));
    QVERIFY(remote.webs_client);
    QVERIFY(remote.webs_client->worker_id >= 0);
    QVERIFY(remote.worker_uuid && !remote.worker_uuid->isEmpty());
    // Compared in canonical form, so a temporary home that is reached through a link still
    // matches.
    QCOMPARE(m_worker.node()->home_path, QDir(m_worker.home()).canonicalPath());

    const OPResult ran = remote.run_step_list_on_node(three_steps());
    QVERIFY2(ran.success, qPrintable(ran.msg.value_or(QString())));

    auto state = std::dynamic_pointer_cast<GetWSStateResponse>(
        remote.api_manager->get_response(remote.webs_client, GetWSStateRequest()));
    QVERIFY(state && state->op_result.success);
    QCOMPARE(state->step_dict_list.size(), 4); // the loading step and the three
    // The step list from the worker begins with the loading step, which three_steps() does not
    // have; mid(1) drops it. The comparison shows that the parameters, the encoded code among
    // them, survive the way there and back.
    QCOMPARE(remote.get_steps_from_dict(QVariant(state->step_dict_list)).mid(1), three_steps());

    auto [df, got] = remote.api_manager->get_df(remote.webs_client, GetDFRequest());
    QVERIFY2(got.success, qPrintable(got.msg.value_or(QString())));
    QVERIFY(df);

    WorksheetManager local;
    local.load(std::make_shared<LocalFileConnConf>(QStringLiteral(VELMORA_TEST_DATA_DIR "/steps/sales.csv")));
    for (const OPResult &r : local.run_step_list(three_steps()))
        QVERIFY(r.success);
    COMPARE_FRAMES(*df, local.ws.df);

    // Sampled as asked.
    GetDFRequest top2;
    // The sample is taken from the frame as the steps left it, so TOP with 2 must give the two
    // largest amounts, the same rows as head(2) of the local result.
    top2.sampling_method = QStringLiteral("TOP");
    top2.sample_size_app = 2;
    auto [two, got2] = remote.api_manager->get_df(remote.webs_client, top2);
    QVERIFY(got2.success && two);
    COMPARE_FRAMES(*two, local.ws.df.head(2));
}

void TstWorkerClient::read_warnings_come_back()
{
    // What a read of the worker's own file notices without failing reaches the application with
    // the preview and the load, in the words a local read of the same file gives.
    QVERIFY2(ensure_worker(), qPrintable(m_worker.error()));
    const QString path = QDir(m_worker.home()).filePath(QStringLiteral("w1252.csv"));
    {
        // The inner block closes the file before anything reads it; otherwise the bytes could
        // still sit in QFile's buffer.
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The byte 0xFC cannot occur in UTF-8, and in Windows-1252 it is u with umlaut, so the
        // reader has to fall back and say so. The escape ends before the r because r is no hex
        // digit; a text going on with a to f or a digit would be swallowed by it.
        f.write("city,sales\nZ\xfcrich,10\nOslo,20\n");
    }
    WorksheetManager local;
    QVERIFY(local.load(std::make_shared<LocalFileConnConf>(path)).success);
    // The local read supplies the expected warning, so its wording is not written out here a
    // second time beyond the name of the encoding.
    QCOMPARE(local.load_warnings.size(), 1);
    QVERIFY2(local.load_warnings.first().contains(QStringLiteral("Windows-1252")), qPrintable(local.load_warnings.first()));

    WorksheetManager remote(m_worker.node());
    const OPResult loaded = remote.load(std::make_shared<NodeFileConnConf>(path));
    QVERIFY2(loaded.success, qPrintable(loaded.msgs.join('\n')));
    QCOMPARE(remote.load_warnings, local.load_warnings);
    QCOMPARE(remote.ws.df.column("city").scalar(0).to_string(), QStringLiteral("Z\u00fcrich"));

    PreviewRequest preview;
    // The preview goes over the client that load() put into remote.webs_client, so it has to come
    // after the load.
    preview.conn_conf = NodeFileConnConf(path).to_dict();
    preview.preview_rows = 10;
    const auto answer = std::dynamic_pointer_cast<PreviewResponse>(api_manager_glbl().get_response(remote.webs_client, preview));
    QVERIFY(answer);
    QVERIFY2(answer->op_result.success, qPrintable(answer->op_result.msgs.join('\n')));
    QCOMPARE(answer->op_result.warnings, local.load_warnings);
}

void TstWorkerClient::step_warnings_come_back()
{
    // What a step tells of the values it changed comes back from the worker with the run, named
    // by its step and its result column, at a run and at a replay, as it does here.
    QVERIFY2(ensure_worker(), qPrintable(m_worker.error()));
    const QString path = QDir(m_worker.home()).filePath(QStringLiteral("wholes.csv"));
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // 18446744073709551615 and 9223372036854775808 both lie past the largest signed 64-bit
        // number, 9223372036854775807. They make u an unsigned column and leave only the 5 as a
        // value that the CAST to INTEGER can keep, which is what the first step's warning is
        // about.
        f.write("u,i\n18446744073709551615,1\n5,2\n9223372036854775808,3\n");
    }
    // Three of the four steps have something to tell; the sort between them has not. That shows
    // that the worker's warnings are matched to the right step and that a silent step adds no
    // empty entry.
    const StepList steps{Step(StepType::RUN_SQL, StepParams{{StepParam::CODE_BLOCK, encode_code_block(QStringLiteral(
                                                                 "SELECT CAST(u AS INTEGER) AS c, MAX(u) OVER () AS top FROM df"))},
                                                             {StepParam::TABLE_NAME, QStringLiteral("df")}}),
                         Step(StepType::SORT, StepParams{{StepParam::COLUMN_LIST, QStringList{QStringLiteral("c")}},
                                                         {StepParam::ASCENDING_LIST, QVariantList{true}}}),
                         Step(StepType::RUN_CODE, StepParams{{StepParam::CODE_BLOCK, encode_code_block(QStringLiteral(
                                                                  "def half(df):\n    df['h'] = df['c'].astype('float16')\n    return df\n"))},
                                                              {StepParam::CODE_BLOCK_IS_ENCODED, true}}),
                         // Over float32 alone, pandas keeps float32: a result past it is told.
                         Step(StepType::RUN_FORMULA, StepParams{{StepParam::NEW_COLUMN_NAME, QStringLiteral("x")},
                                                                {StepParam::FORMULA_EXPRESSION, QStringLiteral("col[h] * 1e38")}})};
    WorksheetManager local;
    QVERIFY(local.load(std::make_shared<LocalFileConnConf>(path)).success);
    const QList<OPResult> here = local.run_step_list(steps);
    QCOMPARE(here.size(), 4);
    QVERIFY(here[0].success && here[1].success && here[2].success && here[3].success);
    // h holds float32 after the code step. The row with 5 gives 5 * 1e38 = 5e38, past float32's
    // largest value of about 3.4e38, so the formula step has to warn.
    QVERIFY2(here[3].warnings.size() == 1 && here[3].warnings.first().startsWith(QStringLiteral("Column 'h' is float32")),
             qPrintable(here[3].warnings.join('\n')));
    QCOMPARE(here[0].warnings.size(), 1);
    QVERIFY2(here[0].warnings.first().startsWith(QStringLiteral("Result column 'c'")), qPrintable(here[0].warnings.first()));
    QCOMPARE(here[2].warnings, QStringList{QStringLiteral("Converted columns: h: float16 as float32")});
    // Column 1 is top, the largest u, 18446744073709551615. It fits only an unsigned 64-bit
    // column, so it shows that the SQL step did not turn it into a signed or floating one.
    QCOMPARE(local.ws.df.column(1).dtype(), DType::UINT64);

    WorksheetManager remote(m_worker.node());
    QVERIFY(remote.load(std::make_shared<NodeFileConnConf>(path)).success);
    // Locally the warnings come per step and without the step's name; from the worker they come as
    // one list with the name in front. The expected list is therefore put together here, in step
    // order and without the sort.
    const QStringList told{steps[0].get_friendly_name() + QStringLiteral(": ") + here[0].warnings.first(),
                           steps[2].get_friendly_name() + QStringLiteral(": ") + here[2].warnings.first(),
                           steps[3].get_friendly_name() + QStringLiteral(": ") + here[3].warnings.first()};
    // The second round runs the same list with the replay flag. Both must tell the same, and the
    // frame compared below must equal that of a single local run, so the steps may not have been
    // applied twice.
    for (const bool replay : {false, true}) {
        const OPResult ran = remote.run_step_list_on_node(steps, replay);
        QVERIFY2(ran.success, qPrintable(ran.msg.value_or(QString())));
        QCOMPARE(ran.warnings, told);
    }
    auto [df, got] = remote.api_manager->get_df(remote.webs_client, GetDFRequest());
    QVERIFY2(got.success && df, qPrintable(got.msg.value_or(QString())));
    COMPARE_FRAMES(*df, local.ws.df);
}

void TstWorkerClient::unknown_worker_id_is_404()
{
    QVERIFY2(ensure_worker(), qPrintable(m_worker.error()));
    auto client = std::make_shared<WebsClient>(m_worker.node());
    client->connect_();
    // The client is connected by hand and not made by create_worker(), so it has no worksheet
    // process behind it. The id only has to be one the worker has not given out.
    client->worker_id = 987654;
    const OPResult r = api_manager_glbl().get_op_result(client, GetWSStateRequest());
    QVERIFY(!r.success);
    QVERIFY(r.details.value_or(QString()).contains(QStringLiteral("404")));
    // A heartbeat is no exception: although heartbeat_frame() is answered without a worker id, one
    // that names an unknown id gets the 404 too.
    const OPResult hb = api_manager_glbl().get_op_result(client, HeartBeatRequest());
    QVERIFY(hb.details.value_or(QString()).contains(QStringLiteral("404")));
}

void TstWorkerClient::test_code_on_the_worker()
{
    QVERIFY2(ensure_worker(), qPrintable(m_worker.error()));
    const QString path = copy_into(m_worker.home(), QStringLiteral("sales.csv"));
    WorksheetManager wsm(m_worker.node());
    QVERIFY(wsm.load(std::make_shared<NodeFileConnConf>(path)).success);
    auto run = [&](const QString &code, bool is_sql) {
        TestCodeRequest req;
        // The code runs on the first three rows only, which keeps the expected output short: their
        // amounts are 10, 5 and 7, so the Python call below gives 100, 50 and 70.
        req.sampling_method = QStringLiteral("TOP");
        req.sample_size = 3;
        req.code_block_encoded = QString::fromLatin1(code.toUtf8().toBase64());
        req.is_sql = is_sql;
        return std::dynamic_pointer_cast<TestCodeResponse>(api_manager_glbl().get_response(wsm.webs_client, req));
    };
    auto py = run(QStringLiteral("def f(df):\n    return df[['amount']] * 10\n"), false);
    QVERIFY(py);
    QVERIFY2(py->op_result.success, qPrintable(py->op_result.msg.value_or(QString())));
    // The result comes back as Parquet bytes. They are turned into CSV so that the column, the
    // float type and the order can be checked in one comparison.
    QCOMPARE(QString::fromUtf8(velmoracore::to_csv_bytes(velmoracore::read_parquet_bytes(py->binary))), QStringLiteral("amount\n100.0\n50.0\n70.0\n"));
    auto sql = run(QStringLiteral("SELECT region, SUM(amount) AS total FROM df GROUP BY region ORDER BY region"), true);
    QVERIFY(sql);
    QVERIFY2(sql->op_result.success, qPrintable(sql->op_result.msg.value_or(QString())));
    QVERIFY(velmoracore::to_csv_bytes(velmoracore::read_parquet_bytes(sql->binary)).startsWith("region,total\n"));
    // An error raised in the tested code is an answer like the others: get_response() returns it
    // with a failed op_result that names the Python exception, and does not throw.
    auto bad = run(QStringLiteral("def f(df):\n    return 1 / 0\n"), false);
    QVERIFY(bad && !bad->op_result.success);
    QVERIFY(bad->op_result.msg->contains(QStringLiteral("ZeroDivisionError")));
}

void TstWorkerClient::held_python_refuses_other_clients_and_stop_ends_the_worker()
{
    // A worker of its own: the held call is never freed, only the stop signal ends it.
    velmoratest::WorkerFixtureOptions opts;
    // One second, so that the held call passes its limit quickly; the refusal below repeats the
    // number as "time limit of 1 s".
    opts.extra_args = {QStringLiteral("--code-test-time-limit-secs"), QStringLiteral("1")};
    velmoratest::WorkerFixture worker(opts);
    QVERIFY2(worker.start(), qPrintable(worker.error()));
    const QString path = copy_into(worker.home(), QStringLiteral("sales.csv"));
    // Two worksheets on one worker: the first one's code holds Python, the second must then learn
    // why its own cannot run.
    WorksheetManager first(worker.node()), second(worker.node());
    QVERIFY(first.load(std::make_shared<NodeFileConnConf>(path)).success);
    QVERIFY(second.load(std::make_shared<NodeFileConnConf>(path)).success);
    auto run = [](WorksheetManager &wsm, const QString &code) {
        TestCodeRequest req;
        req.sampling_method = QStringLiteral("TOP");
        req.sample_size = 3;
        req.code_block_encoded = QString::fromLatin1(code.toUtf8().toBase64());
        return std::dynamic_pointer_cast<TestCodeResponse>(api_manager_glbl().get_response(wsm.webs_client, req));
    };
    // One call that never gives the interpreter back while the test runs.
    velmoratest::HeldPythonCall hold;
    QVERIFY(hold.ok());
    // The statements take the place of %1 right after the def line, so they must bring their own
    // indentation and line end; the return that follows is already indented.
    const auto held = run(first, QStringLiteral("def f(df):\n%1    return df\n").arg(hold.statements()));
    QVERIFY(held && !held->op_result.success);
    QVERIFY2(held->op_result.msg.value_or(QString()).contains(QStringLiteral("time limit of 1 s")),
             qPrintable(held->op_result.msg.value_or(QString())));
    // Another client's run is told what holds Python and what to do.
    const auto other = run(second, QStringLiteral("def f(df):\n    return df\n"));
    QVERIFY(other && !other->op_result.success);
    const QString msg = other->op_result.msg.value_or(QString());
    // The time the code was started stands in the middle of the message and differs from run to
    // run, so only the text before and after it is compared.
    QVERIFY2(msg.startsWith(QStringLiteral("Python is still running code that passed its time limit (the code test of sales.csv, started "))
                 && msg.endsWith(QStringLiteral("): it cannot be stopped from inside; restart the Cloud Worker")),
             qPrintable(msg));
    // The stop signal still ends the worker, after its grace period.
    const qint64 pid = worker.pid();
    // Needed before the kill() below: a pid of 0 would signal the test's own process group and -1
    // every process it may signal.
    QVERIFY(pid > 0);
    // A process that has ended but was not yet waited for by its parent still has a /proc entry,
    // in state Z, so that counts as not running. The state follows the command name, which may
    // itself hold brackets; therefore the last one is looked for. From "123 (name) S 1" this takes
    // the S.
    auto running = [pid] {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            return false;
        const QByteArray text = stat.readAll();
        return text.mid(text.lastIndexOf(')') + 2, 1) != "Z";
    };
    QVERIFY(running());
    ::kill(pid_t(pid), SIGTERM);
    QTRY_VERIFY_WITH_TIMEOUT(!running(), velmora_test::wait_ms());
}

void TstWorkerClient::unavailable_engine_refused()
{
    QVERIFY2(ensure_worker(), qPrintable(m_worker.error()));
    const QString path = copy_into(m_worker.home(), QStringLiteral("sales.csv"));
    WorksheetManager wsm(m_worker.node());
    EngConf spark;
    spark.eng = VMREng::SPARK;
    // The refusal must arrive as a failed result whose message is the whole text. Empty details
    // show that it was not reported as an unexpected exception.
    const OPResult r = wsm.load(std::make_shared<NodeFileConnConf>(path), spark);
    QVERIFY(!r.success);
    QCOMPARE(r.msg.value_or(QString()), QStringLiteral("The engine SPARK is not available on this Cloud Worker."));
    QVERIFY2(r.details.value_or(QString()).isEmpty(), qPrintable(r.details.value_or(QString())));
}

void TstWorkerClient::wrong_token_refused()
{
    QVERIFY2(ensure_worker(), qPrintable(m_worker.error()));
    auto stale = std::make_shared<CloudNode>(*m_worker.node());
    // Clients are pooled by the node's uuid. With its own uuid the copy shares no pooled
    // connection with the good node, so the wrong token is really tried.
    stale->uuid = QStringLiteral("stale-token-node");
    stale->set_access_token(QStringLiteral("not-the-token"));
    WebsClientManager mgr(stale);
    auto [client, result] = mgr.get_webs_client();
    QVERIFY(!client);
    QVERIFY(!result.success);
    QVERIFY2(result.msg.value_or(QString()).contains(CoreDef::WEBSOCKET_BAD_STATUS_EXCEPTION),
             qPrintable(result.msg.value_or(QString())));
    QVERIFY(APIManager::is_webs_error(result));
    // The text never carries the token, nor the details the kind again.
    for (const QString &told : {result.msg.value_or(QString()), result.details.value_or(QString())}) {
        QVERIFY(!told.contains(QStringLiteral("not-the-token")));
        QVERIFY(!told.contains(m_worker.node()->access_token()));
        QVERIFY2(!told.contains(QStringLiteral("WebSocketError")), qPrintable(told));
    }
}

void TstWorkerClient::bulk_road_checks_the_token_data()
{
    // TOKEN stands for the worker's token, SHORT for all of it but its last character.
    QTest::addColumn<QByteArray>("authorization");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("the token") << QByteArray("Authorization: Bearer TOKEN\r\n") << true;
    QTest::newRow("another token") << QByteArray("Authorization: Bearer not-the-token\r\n") << false;
    QTest::newRow("the token and more") << QByteArray("Authorization: Bearer TOKENx\r\n") << false;
    QTest::newRow("the token cut short") << QByteArray("Authorization: Bearer SHORT\r\n") << false;
    QTest::newRow("not a bearer token") << QByteArray("Authorization: Basic TOKEN\r\n") << false;
    QTest::newRow("two spaces before the token") << QByteArray("Authorization: Bearer  TOKEN\r\n") << false;
    QTest::newRow("a tab before the token") << QByteArray("Authorization: Bearer\tTOKEN\r\n") << false;
    // Blanks around a header's value do not belong to it, so this row is accepted. Between Bearer
    // and the token exactly one space is expected, which is why the two rows before it are
    // refused.
    QTest::newRow("blanks around the value") << QByteArray("Authorization:  Bearer TOKEN \r\n") << true;
    QTest::newRow("no authorization") << QByteArray() << false;
}

void TstWorkerClient::bulk_road_checks_the_token()
{
    QFETCH(QByteArray, authorization);
    QFETCH(bool, accepted);
    QVERIFY2(ensure_worker(), qPrintable(m_worker.error()));
    const QByteArray token = m_worker.node()->access_token().toUtf8();
    // The placeholders are filled in here because the rows are made before the worker's token is
    // known. For a token abcd, SHORT becomes abc and TOKENx becomes abcdx; replace() heeds case,
    // so not-the-token stays as it is.
    authorization.replace("SHORT", token.left(token.size() - 1)).replace("TOKEN", token);
    RawBulk bulk(m_worker.port(), authorization);
    if (!accepted) {
        QVERIFY2(bulk.status.startsWith("HTTP/1.1 401"), bulk.status.constData());
        // Nothing sent after a refused head is read.
        bulk.send(heartbeat_frame(1));
        QVERIFY(bulk.closed_by_worker());
        return;
    }
    QVERIFY2(bulk.status.startsWith("HTTP/1.1 101"), bulk.status.constData());
    bulk.send(heartbeat_frame(7));
    const QJsonObject env = bulk.next_envelope();
    // The id is echoed from the request, which ties this answer to the heartbeat sent just before.
    QCOMPARE(env.value(QStringLiteral("request_id")).toInteger(), 7);
    QVERIFY(OPResult::from_json(env.value(QStringLiteral("record")).toObject().value(QStringLiteral("op_result")).toObject()).success);
}

void TstWorkerClient::bulk_road_refuses_a_bad_frame_data()
{
    QTest::addColumn<QByteArray>("frame");
    QByteArray oversized(wire::BULK_HEADER_BYTES, '\0');
    qToLittleEndian<qint64>(2, oversized.data());
    // A frame starts with two little-endian 64-bit numbers, the JSON's length and the payload's.
    // Here they are 2 and 65 MB, or 68157440, just past the 64 MB that the refusal names, so the
    // frame must be refused on its lengths alone.
    qToLittleEndian<qint64>(qint64(65) << 20, oversized.data() + 8);
    QTest::newRow("bytes past a message's size") << oversized + "{}";
    QByteArray not_json(wire::BULK_HEADER_BYTES, '\0');
    // The lengths are in order here, 5 bytes of JSON and no payload, so the refusal can only come
    // from the text itself.
    qToLittleEndian<qint64>(5, not_json.data());
    qToLittleEndian<qint64>(-1, not_json.data() + 8);
    QTest::newRow("an envelope that is not JSON") << not_json + "{{{{{";
    QByteArray negative(wire::BULK_HEADER_BYTES, '\0');
    qToLittleEndian<qint64>(-5, negative.data());
    QTest::newRow("a negative length") << negative;
}

void TstWorkerClient::bulk_road_refuses_a_bad_frame()
{
    QFETCH(QByteArray, frame);
    QVERIFY2(ensure_worker(), qPrintable(m_worker.error()));
    const QByteArray auth = "Authorization: Bearer " + m_worker.node()->access_token().toUtf8() + "\r\n";
    RawBulk bulk(m_worker.port(), auth);
    QVERIFY(bulk.status.startsWith("HTTP/1.1 101"));
    bulk.send(frame);
    const QJsonObject env = bulk.next_envelope();
    // The worker could not read an id from such a frame, so it answers with -1 instead of the id
    // of some request.
    QCOMPARE(env.value(QStringLiteral("request_id")).toInteger(), -1);
    const OPResult r = OPResult::from_json(env.value(QStringLiteral("record")).toObject().value(QStringLiteral("op_result")).toObject());
    QVERIFY(!r.success);
    QVERIFY2(r.msg.value_or(QString()).contains(QStringLiteral("64 MB")), qPrintable(r.msg.value_or(QString())));
    // The connection has to end with the refusal: once a length is wrong, nothing tells where the
    // next frame would begin.
    QVERIFY(bulk.closed_by_worker());
    // The worker goes on.
    RawBulk next(m_worker.port(), auth);
    next.send(heartbeat_frame(2));
    QCOMPARE(next.next_envelope().value(QStringLiteral("request_id")).toInteger(), 2);
}

// A frame that declares much and sends little holds little: the room grows with the bytes that
// came, and the frame still arrives whole. A trusted peer's frame is read into its full size.
void TstWorkerClient::bulk_reader_room_grows_with_bytes()
{
    const qint64 step = 256 * 1024;
    // The 17 extra bytes keep the payload from being a multiple of the step, so the last, partly
    // filled stretch of room is tested too. The fixed seed below gives the same bytes in every
    // run.
    QByteArray payload(3 * 1024 * 1024 + 17, '\0');
    QRandomGenerator gen(3);
    for (qsizetype i = 0; i < payload.size(); ++i)
        payload[i] = char(gen.bounded(256));
    // The pad makes the envelope a little over 1000 bytes, so that the first piece fed below ends
    // in the middle of the JSON.
    const QJsonObject env{{QStringLiteral("request_id"), 5}, {QStringLiteral("pad"), QString(1000, QLatin1Char('p'))}};
    const QByteArray frame = wire::bulk_head(env, payload.size()) + payload;
    int frames = 0;
    QByteArray got;
    // A failed check in here leaves only the lambda and not the test, but Qt Test still counts the
    // test as failed.
    const auto on_frame = [&](const QJsonObject &e, const QByteArray &bytes, bool has_bytes) {
        ++frames;
        QCOMPARE(e, env);
        QVERIFY(has_bytes);
        got = bytes;
    };
    // Each piece comes from a new device that ends with it, as when a socket has no more to give
    // for now. What the reader got so far must therefore be kept in the reader itself.
    const auto feed = [&](wire::BulkReader &reader, qsizetype from, qsizetype to) {
        QByteArray piece = frame.mid(from, to - from);
        QBuffer dev(&piece);
        dev.open(QIODevice::ReadOnly);
        QString why;
        QVERIFY2(reader.read_from(dev, on_frame, why), qPrintable(why));
    };
    wire::BulkReader reader(qint64(80) << 20, step);
    feed(reader, 0, wire::BULK_HEADER_BYTES + 20);
    QVERIFY(reader.in_frame());
    // At this point the header has declared over 3 MB but only 20 bytes of the envelope came. One
    // step of 256 KB is allowed, and 2048 bytes for the envelope.
    QVERIFY2(reader.reserved_bytes() <= step + 2048, qPrintable(QString::number(reader.reserved_bytes())));
    // 1100 bytes past the header cover the envelope, so this cut lies about 1 MB into the payload.
    // The checks below let the room run ahead of the bytes, up to 2 MB, but not reach the 3 MB
    // declared.
    const qsizetype mb = wire::BULK_HEADER_BYTES + 1100 + 1024 * 1024;
    feed(reader, wire::BULK_HEADER_BYTES + 20, mb);
    QVERIFY(reader.reserved_bytes() <= 2 * 1024 * 1024 + 2048);
    QVERIFY(reader.reserved_bytes() < payload.size());
    QCOMPARE(frames, 0);
    feed(reader, mb, frame.size());
    QCOMPARE(frames, 1);
    QVERIFY(got == payload);
    QVERIFY(!reader.in_frame());

    // Without a step the reader reserves the declared size at once: the same 20 bytes after the
    // header must already give room for all 3145745 bytes of payload.
    wire::BulkReader trusting(qint64(80) << 20);
    feed(trusting, 0, wire::BULK_HEADER_BYTES + 20);
    QVERIFY(trusting.reserved_bytes() >= payload.size());
}

void TstWorkerClient::cut_frames_closed_data()
{
    QTest::addColumn<bool>("bulk_road");
    QTest::newRow("bulk road") << true;
    QTest::newRow("web socket") << false;
}

// Frames that declare 60 MB and stop after a few bytes: the worker takes no room for what
// was declared, closes each connection once no byte came for its time-out (a bulk connection
// without a frame under way stays), and goes on serving.
void TstWorkerClient::cut_frames_closed()
{
    QFETCH(bool, bulk_road);
    const int timeout_secs = 1;
    WorkerFixture w({.extra_args = {QStringLiteral("--bulk-frame-timeout-secs"), QString::number(timeout_secs)}});
    QVERIFY2(w.start(), qPrintable(w.error()));
    const QByteArray token = w.node()->access_token().toUtf8();
    const QByteArray auth = "Authorization: Bearer " + token + "\r\n";
    // Kept under the 64 MB limit on purpose: a larger frame would be refused at once for its size,
    // and the waiting for missing bytes would not be tested.
    const qint64 declared = qint64(60) << 20;
    // Opened before the others, so it is the oldest connection. If the time-out also counted
    // connections without a frame under way, this one would be closed first.
    RawBulk idle(w.port(), auth);
    QVERIFY(idle.status.startsWith("HTTP/1.1 101"));

    constexpr int CUT = 8;
    // Held through pointers because Qt's sockets can be neither copied nor moved, which a growing
    // vector would need.
    std::vector<std::unique_ptr<RawBulk>> bulks;
    std::vector<std::unique_ptr<RawWs>> sockets;
    const qint64 before = vm_size_kib(w.pid());
    QVERIFY(before > 0);
    QElapsedTimer since;
    since.start();
    for (int i = 0; i < CUT; ++i) {
        if (bulk_road) {
            bulks.push_back(std::make_unique<RawBulk>(w.port(), auth));
            QVERIFY(bulks.back()->status.startsWith("HTTP/1.1 101"));
            const QJsonObject env{{QStringLiteral("request_id"), i}, {QStringLiteral("record"), HeartBeatRequest().to_json()}};
            // The whole envelope and ten payload bytes arrive, so the worker knows the declared 60
            // MB and has begun to wait for them when the sending stops.
            bulks.back()->send(wire::bulk_head(env, declared) + "0123456789");
        } else {
            sockets.push_back(std::make_unique<RawWs>(w.port(), token));
            QVERIFY2(sockets.back()->status.startsWith("HTTP/1.1 101"), sockets.back()->status.constData());
            sockets.back()->send_cut_frame(declared, "0123456789");
        }
    }
    // Until the worker closes them: its address space never holds the room the frames declared.
    qint64 peak_kib = 0;
    const auto any_open = [&] {
        for (int i = 0; i < CUT; ++i)
            if (bulk_road ? bulks[i]->is_open() : sockets[i]->is_open())
                return true;
        return false;
    };
    // near_limit() ends the wait when the connections stay open, so that the check below reports
    // it. qWait() runs the event loop, without which the sockets would not notice that they were
    // closed.
    while (any_open() && !velmora_test::near_limit()) {
        peak_kib = std::max(peak_kib, vm_size_kib(w.pid()) - before);
        QTest::qWait(50);
    }
    QVERIFY(!any_open());
    // Eight frames of 60 MB declare 491520 KiB together; the worker may grow by less than half of
    // that, 245760 KiB. The other half leaves room for threads and the allocator, which also take
    // address space.
    QVERIFY2(peak_kib < CUT * (declared / 1024) / 2, qPrintable(QStringLiteral("%1 KiB").arg(peak_kib)));
    // The clock was started before the first frame went out, so this is a lower bound: a close
    // before the time-out of one second would mean that the worker dropped the frames for another
    // reason.
    QVERIFY2(since.elapsed() >= timeout_secs * 1000, qPrintable(QString::number(since.elapsed())));
    // The connection that sent whole frames only stayed open past the time-out, and the
    // worker answers new ones.
    idle.send(heartbeat_frame(2));
    QCOMPARE(idle.next_envelope().value(QStringLiteral("request_id")).toInteger(), 2);
    RawBulk next(w.port(), auth);
    next.send(heartbeat_frame(3));
    QCOMPARE(next.next_envelope().value(QStringLiteral("request_id")).toInteger(), 3);
}

void TstWorkerClient::bad_requests_answered_connection_stays()
{
    QVERIFY2(ensure_worker(), qPrintable(m_worker.error()));
    auto [client, id, made] = api_manager_glbl().create_worker(m_worker.node());
    QVERIFY(made.success);
    const OPResult unknown = api_manager_glbl().get_op_result(client, BogusRequest());
    QVERIFY(!unknown.success);
    QCOMPARE(unknown.msg.value_or(QString()), QStringLiteral("Unknown request kind: BogusRequest"));
    // Goes over the same client as the refused request, so it shows that the refusal did not cost
    // the connection.
    QVERIFY(api_manager_glbl().get_op_result(client, HeartBeatRequest()).success);

    // Text that is no record at all, on a raw socket.
    QWebSocket raw;
    QNetworkRequest req(QUrl(m_worker.node()->ws_url()));
    req.setRawHeader("Authorization", "Bearer " + m_worker.node()->access_token().toUtf8());
    // The spies are set up before open() so that no signal can be missed.
    QSignalSpy connected(&raw, &QWebSocket::connected);
    QSignalSpy answers(&raw, &QWebSocket::textMessageReceived);
    raw.open(req);
    QVERIFY(connected.wait(velmora_test::wait_ms()));
    // Three ways to be wrong: no JSON at all, JSON that is no object, and an object with an id but
    // no record. All three must get the same kind of answer.
    for (const QByteArray &bad : {QByteArray("{not json"), QByteArray("[1,2]"), QByteArray("{\"request_id\": 5}")}) {
        // Emptied before each send, so that answers.first() is the answer to this text and not to
        // the one before.
        answers.clear();
        raw.sendTextMessage(QString::fromUtf8(bad));
        QVERIFY(answers.wait(velmora_test::wait_ms()));
        const QJsonObject env = QJsonDocument::fromJson(answers.first().first().toString().toUtf8()).object();
        const OPResult r = OPResult::from_json(env.value(QStringLiteral("record")).toObject().value(QStringLiteral("op_result")).toObject());
        QVERIFY(!r.success);
        QVERIFY(r.msg->startsWith(QStringLiteral("Malformed request")));
    }
    answers.clear();
    QJsonObject hb{{QStringLiteral("request_id"), 9}, {QStringLiteral("record"), HeartBeatRequest().to_json()}};
    raw.sendTextMessage(QString::fromUtf8(QJsonDocument(hb).toJson()));
    QVERIFY(answers.wait(velmora_test::wait_ms()));
    // A proper request on the same socket was answered after the three bad ones, and the worker
    // has not closed it.
    QCOMPARE(raw.state(), QAbstractSocket::ConnectedState);
}

void TstWorkerClient::tls_checks_off_only_for_a_typed_address()
{
    auto node = std::make_shared<CloudNode>();
    node->uuid = QStringLiteral("tls-node");
    // Names under .invalid are reserved and do not resolve. An attempt to connect would fail with
    // another text, so the exact message below shows that the refusal comes before it.
    node->dns_address = QStringLiteral("worker.invalid");
    node->port = 443;
    node->tls_verify = false;
    auto [client, id, made] = api_manager_glbl().create_worker(node);
    QVERIFY(!client && !made.success);
    QCOMPARE(made.msg.value_or(QString()), QStringLiteral("Certificate checks can only be switched off for an address you typed"));
    QCOMPARE(node->ws_url(), QStringLiteral("wss://worker.invalid:443/"));
}

void TstWorkerClient::worker_killed_mid_request()
{
    // Answers are held for 1.5 seconds, so the request is still waiting when the worker is killed
    // 200 ms after the thread started.
    WorkerFixture slow({.hold_answers_msecs = 1500});
    QVERIFY2(slow.start(), qPrintable(slow.error()));
    auto [client, id, made] = api_manager_glbl().create_worker(slow.node());
    QVERIFY(made.success);
    // One pooled client now gives the check for an empty pool further down its meaning: the
    // failure must have taken it out.
    QCOMPARE(cloud_manager_glbl().pooled_clients(slow.node()->uuid).size(), 1);
    std::exception_ptr error;
    // client comes from a structured binding, so it is captured through a copy named c. The thread
    // is needed because get_response() blocks while this one kills the worker.
    std::thread t([&, c = client] {
        try {
            // The 60 seconds are far more than the test needs, so the error seen is the lost
            // connection and not a time-out.
            api_manager_glbl().get_response(c, GetWSStateRequest(), 60000);
        } catch (...) {
            // An exception that left the thread's function would end the whole program, so it is
            // kept and looked at after join(), when no other thread touches it.
            error = std::current_exception();
        }
    });
    QTest::qWait(200);
    slow.kill_now();
    t.join();
    QVERIFY(error);
    QVERIFY(APIManager::is_webs_error(error));
    QVERIFY(cloud_manager_glbl().pooled_clients(slow.node()->uuid).isEmpty());
    // The dead client can still be asked: get_op_result() gives the connection error back as a
    // result where get_response() throws it.
    QVERIFY(APIManager::is_webs_error(api_manager_glbl().get_op_result(client, HeartBeatRequest())));
}

// A worksheet's worker process ended (its tab closed or replaced) while one of its tasks still
// asks: that task's failure must not close the other worksheets' connections to the worker.
void TstWorkerClient::ended_process_leaves_the_others_connected()
{
    // A worker of its own, since the pool is counted exactly below and the shared worker's pool
    // may hold clients of other tests.
    WorkerFixture w;
    QVERIFY2(w.start(), qPrintable(w.error()));
    auto [old_client, old_id, old_made] = api_manager_glbl().create_worker(w.node());
    auto [other, other_id, other_made] = api_manager_glbl().create_worker(w.node());
    QVERIFY(old_made.success && other_made.success);
    QCOMPARE(cloud_manager_glbl().pooled_clients(w.node()->uuid).size(), 2);

    QVERIFY(api_manager_glbl().kill_worker(w.node(), old_id).success);
    // Asked again, the process has ended already: that is no failure.
    QVERIFY(api_manager_glbl().kill_worker(w.node(), old_id).success);
    // The request fails with the same kind of error as a lost connection. In
    // worker_killed_mid_request that leaves the pool empty; here it may take out the old client
    // only.
    QVERIFY(APIManager::is_webs_error(api_manager_glbl().get_op_result(old_client, GetWSStateRequest())));

    QVERIFY(other->is_connected());
    // The pool must be exactly the other client: the old one is gone, and the surviving one was
    // not replaced by a new connection.
    QCOMPARE(cloud_manager_glbl().pooled_clients(w.node()->uuid), QList<WebsClientPtr>{other});
    const OPResult r = api_manager_glbl().get_op_result(other, HeartBeatRequest());
    QVERIFY2(r.success, qPrintable(r.msg.value_or(QString())));
    // Empties the pool for this node, whose worker ends with the test.
    cloud_manager_glbl().flush_webs_client_pool(w.node()->uuid);
}

void TstWorkerClient::slow_answer_times_out_client_stays_usable()
{
    WorkerFixture slow({.hold_answers_msecs = 1000});
    QVERIFY2(slow.start(), qPrintable(slow.error()));
    auto [client, id, made] = api_manager_glbl().create_worker(slow.node());
    QVERIFY(made.success);
    // The answer is held for 1000 ms and the caller waits for 100, so the time-out strikes while
    // the request is still open on the worker.
    QVERIFY_THROWS_EXCEPTION(TimeoutError, api_manager_glbl().get_response(client, HeartBeatRequest(), 100));
    // The late answer is dropped; the next request gets its own.
    auto resp = api_manager_glbl().get_response(client, GetWSStateRequest(), 30000);
    QVERIFY(std::dynamic_pointer_cast<GetWSStateResponse>(resp));
    // The heartbeat's answer arrives while this second request is waiting. The cast above would
    // give null if it were handed over in its place.
    QVERIFY(resp->op_result.success);
}

void TstWorkerClient::four_threads_one_client()
{
    QVERIFY2(ensure_worker(), qPrintable(m_worker.error()));
    const QString path = copy_into(m_worker.home(), QStringLiteral("sales.csv"));
    WorksheetManager wsm(m_worker.node());
    QVERIFY(wsm.load(std::make_shared<NodeFileConnConf>(path)).success);
    const WebsClientPtr client = wsm.webs_client;
    // Qt Test's checks return from the function they stand in and are not used in the threads;
    // these count instead and the totals are checked after the joins. They are atomic because four
    // threads raise them.
    std::atomic<int> wrong{0}, failed{0};
    // Takes the request's maker and the answer's check as auto because each thread uses other
    // types. Failed and wrong are counted apart: a failed request got no good answer, a wrong one
    // got an answer meant for another. In all, 4 times 25 requests cross on one client.
    auto run = [&](auto make, auto check) {
        for (int i = 0; i < 25; ++i) {
            try {
                auto resp = api_manager_glbl().get_response(client, make());
                if (!resp->op_result.success)
                    ++failed;
                else if (!check(*resp))
                    ++wrong;
            } catch (...) {
                ++failed;
            }
        }
    };
    std::thread a([&] {
        run([] { return HeartBeatRequest(); }, [](const APIResponse &r) { return r.kind() == HeartBeatResponse::KIND; });
    });
    std::thread b([&] {
        run([] { return GetWSStateRequest(); }, [](const APIResponse &r) {
            auto *s = dynamic_cast<const GetWSStateResponse *>(&r);
            // When the state was read normally, its 6 rows are those of sales.csv.
            return s && (s->busy || s->total_rows == 6); // busy: the slot is running another request
        });
    });
    std::thread c([&] {
        run([] { GetColStatsRequest r; r.col_name = QStringLiteral("amount"); return r; }, [](const APIResponse &r) {
            auto *s = dynamic_cast<const GetColStatsResponse *>(&r);
            return s && s->col_stats.value(QStringLiteral("col_name")) == QStringLiteral("amount");
        });
    });
    std::thread d([&] {
        run([] { GetDFRequest r; r.sampling_method = QStringLiteral("TOP"); r.sample_size_app = 3; return r; },
            [](const APIResponse &r) {
                auto *s = dynamic_cast<const GetDFResponse *>(&r);
                // The row count is checked in the record and in the Parquet bytes, so a record
                // joined with another request's bytes is found out.
                return s && s->sample_rows == 3 && read_parquet_bytes(r.binary).num_rows() == 3;
            });
    });
    a.join();
    b.join();
    c.join();
    d.join();
    QCOMPARE(failed.load(), 0);
    QCOMPARE(wrong.load(), 0);
}

void TstWorkerClient::crossing_answers_reach_their_callers()
{
    QVERIFY2(ensure_worker(), qPrintable(m_worker.error()));
    auto [client, id, made] = api_manager_glbl().create_worker(m_worker.node());
    QVERIFY(made.success);
    // The script waits for a file the test writes after the heartbeat has come back, so the
    // script's answer is sent last although it was asked first.
    const QString flag = QDir(m_worker.home()).filePath(QStringLiteral("go.flag"));
    // A flag left by an earlier run in this home would let the script end at once and spoil the
    // order.
    QFile::remove(flag);
    QFile script(QDir(m_worker.home()).filePath(QStringLiteral("wait.sh")));
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write("while [ ! -f go.flag ]; do sleep 0.05; done\necho done\n");
    script.close();
    // A shared counter that each side raises when its answer is in: the heartbeat must draw 1 and
    // the script 2.
    std::atomic<int> order{0};
    int script_done_at = 0;
    QString script_out;
    std::thread slow([&, c = client] {
        RunScriptRequest req;
        req.script_path = QStringLiteral("wait.sh");
        auto resp = std::dynamic_pointer_cast<RunScriptResponse>(api_manager_glbl().get_response(c, req, 60000));
        script_out = resp ? resp->std_out.value_or(QString()) : QString();
        script_done_at = ++order;
    });
    auto hb = api_manager_glbl().get_response(client, HeartBeatRequest(), 60000);
    // Drawn before the flag is written. The script cannot end without the flag, so the numbers do
    // not depend on how fast the two threads run.
    const int hb_done_at = ++order;
    QFile go(flag);
    QVERIFY(go.open(QIODevice::WriteOnly));
    // An empty file is enough, as the script only asks whether it exists.
    go.close();
    slow.join();
    QCOMPARE(hb->kind(), HeartBeatResponse::KIND);
    QCOMPARE(hb_done_at, 1);
    QCOMPARE(script_done_at, 2);
    QCOMPARE(script_out, QStringLiteral("done\n"));
}

void TstWorkerClient::large_frame_comes_back_whole_data()
{
    QTest::addColumn<bool>("bulk_road");
    QTest::newRow("bulk road") << true;
    QTest::newRow("web socket of a worker without the bulk road") << false;
}

void TstWorkerClient::large_frame_comes_back_whole()
{
    QFETCH(bool, bulk_road);
    QVERIFY2(ensure_worker(), qPrintable(m_worker.error()));
    // A home of its own: a home serves one worker.
    WorkerFixture older({.extra_args = {QStringLiteral("--no-bulk-road")}});
    if (!bulk_road)
        QVERIFY2(older.start(), qPrintable(older.error()));
    const auto node = bulk_road ? m_worker.node() : older.node();
    // Random text does not compress: the Parquet bytes pass the size sent in parts.
    QByteArray csv = "n,hex\n";
    QRandomGenerator gen(11);
    for (int i = 0; i < 300000; ++i)
        csv += QByteArray::number(i) + ',' + QByteArray::number(gen.generate64(), 16) + QByteArray::number(gen.generate64(), 16) + '\n';
    const QString path = QDir(bulk_road ? m_worker.home() : older.home()).filePath(QStringLiteral("large.csv"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(csv);
    f.close();
    WorksheetManager wsm(node);
    QVERIFY(wsm.load(std::make_shared<NodeFileConnConf>(path)).success);
    // Makes sure that the intended road is in use. Otherwise the web socket row could pass over
    // the bulk road without testing the joining of parts.
    QCOMPARE(wsm.webs_client->uses_bulk_road(), bulk_road);
    GetDFRequest all;
    all.sampling_method = QStringLiteral("ALL");
    auto resp = api_manager_glbl().get_response(wsm.webs_client, all);
    QVERIFY(resp->binary.size() > 2 * wire::PART_BYTES); // three parts or more on the web socket
    // Asked for a second time through get_df(), which gives the decoded frame for the comparison;
    // the first request was only there for the size of the raw bytes.
    auto [df, got] = api_manager_glbl().get_df(wsm.webs_client, all);
    QVERIFY(got.success && df);
    WorksheetManager local;
    local.load(std::make_shared<LocalFileConnConf>(path));
    COMPARE_FRAMES(*df, local.ws.df);
}

void TstWorkerClient::paths_outside_home_refused_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("dot-dot") << QStringLiteral("../outside.csv");
    // Starts in a folder of the home but resolves to ../outside.csv, so looking only at how the
    // path begins would not catch it.
    QTest::newRow("dot-dot inside a name") << QStringLiteral("sub/../../outside.csv");
    QTest::newRow("absolute elsewhere") << QStringLiteral("/etc/passwd");
    QTest::newRow("link pointing out") << QStringLiteral("link_out/passwd");
    QTest::newRow("link file pointing out") << QStringLiteral("passwd_link");
}

void TstWorkerClient::paths_outside_home_refused()
{
    QFETCH(QString, path);
    QVERIFY2(ensure_worker(), qPrintable(m_worker.error()));
    // The links stay in the shared home, so from the second row on these calls find them in place
    // and change nothing.
    QFile::link(QStringLiteral("/etc"), QDir(m_worker.home()).filePath(QStringLiteral("link_out")));
    QFile::link(QStringLiteral("/etc/passwd"), QDir(m_worker.home()).filePath(QStringLiteral("passwd_link")));
    auto [client, id, made] = api_manager_glbl().create_worker(m_worker.node());
    QVERIFY(made.success);
    PreviewRequest preview;
    // The same path goes through three kinds of request, the preview, the file chunk and the
    // deletion, since each of them takes a path from the client.
    preview.conn_conf = NodeFileConnConf(path).to_dict();
    const OPResult p = api_manager_glbl().get_op_result(client, preview);
    QVERIFY(!p.success);
    QVERIFY2(p.msg->contains(QStringLiteral("outside the Cloud Worker's home folder")), qPrintable(*p.msg));
    // The refusal's text is all of it: no kind name in the details.
    QVERIFY2(p.details.value_or(QString()).isEmpty(), qPrintable(p.details.value_or(QString())));
    GetFileChunkRequest chunk;
    chunk.node_path = path;
    QVERIFY(!api_manager_glbl().get_op_result(client, chunk).success);
    DeleteKeysRequest del;
    del.keys = {path};
    QVERIFY(!api_manager_glbl().get_op_result(client, del).success);
    // The rows that lead to this file also went through the deletion, which must have removed
    // neither it nor what a link points to.
    QVERIFY(QFileInfo::exists(QStringLiteral("/etc/passwd")));
}

void TstWorkerClient::download_outside_client_dir_refused_data()
{
    QTest::addColumn<QString>("node_path");
    QTest::addColumn<QString>("cut");
    QTest::newRow("not under the cut") << QStringLiteral("other/x.csv") << QStringLiteral("data");
    // With data/ cut off, ../../x.csv would be left, which climbs out of the client's folder when
    // it is appended to it.
    QTest::newRow("climbs out of the cut") << QStringLiteral("data/../../x.csv") << QStringLiteral("data");
    // database begins with the letters of data without lying in it. A plain comparison of the
    // text's start would accept it and leave base/x.csv.
    QTest::newRow("a sibling with the same start") << QStringLiteral("database/x.csv") << QStringLiteral("data");
}

void TstWorkerClient::download_outside_client_dir_refused()
{
    QFETCH(QString, node_path);
    QFETCH(QString, cut);
    QVERIFY2(ensure_worker(), qPrintable(m_worker.error()));
    const QString home = QDir(m_worker.home()).canonicalPath();
    QDir(home).mkpath(QStringLiteral("other"));
    QDir(home).mkpath(QStringLiteral("database"));
    // A real file, copied into database below, so that those two rows are not refused merely
    // because there is nothing to download.
    QFile f(home + QStringLiteral("/other/x.csv"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("a\n1\n");
    f.close();
    QFile::copy(home + QStringLiteral("/other/x.csv"), home + QStringLiteral("/database/x.csv"));
    auto [client, id, made] = api_manager_glbl().create_worker(m_worker.node());
    QVERIFY(made.success);
    QTemporaryDir local;
    const OPResult r = api_manager_glbl().download_files({.node_path_list = {home + QLatin1Char('/') + node_path},
                                                          .client_dir_path = local.path() + QStringLiteral("/in"),
                                                          .node_path_to_cut = home + QLatin1Char('/') + cut,
                                                          .webs_client = client});
    QVERIFY(!r.success);
    // Not even the folder in may exist: the refusal has to come before anything is created on the
    // client's side.
    QVERIFY(QDir(local.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

void TstWorkerClient::unread_chunk_answers_wait_data()
{
    QTest::addColumn<bool>("bulk_road");
    QTest::newRow("bulk road") << true;
    QTest::newRow("web socket") << false;
}

namespace {
struct UnreadAnswers {
    // The worker's resident memory before the requests, and the most seen until all were read.
    qint64 base_kib = 0;
    qint64 peak_kib = 0;
    // Per request id: the answer's record, and its bytes' size and digest.
    struct Answer {
        QJsonObject record;
        qint64 size = 0;
        QByteArray digest;
    };
    std::map<qint64, Answer> answers;
    QString error;
    // In whole megabytes and against the figure taken after the warm-up, so start-up costs are not
    // part of it.
    qint64 growth_mb() const { return (peak_kib - base_kib) / 1024; }
};

// Sends the asked requests (request(0) ... request(asked - 1)) on a bulk road or a web socket of
// the worker and reads none of their answers until the worker's memory has settled; then reads
// them all. request(WARM_UP) goes first and is read, so that the worker's first use is not counted.
constexpr int WARM_UP = 1000;
UnreadAnswers ask_without_reading(const WorkerFixture &w, bool bulk_road, int asked, const std::function<QJsonObject(int)> &request)
{
    UnreadAnswers out;
    const qint64 pid = w.pid();
    const QByteArray token = w.node()->access_token().toUtf8();
    std::map<qint64, QByteArray> parts;
    // A part adds to its request's bytes; the record ends them.
    const auto take = [&](const QJsonObject &env, const QByteArray &bytes) {
        // Answers may come mixed and in parts, so the parts are collected by request id until a
        // message without the part flag brings the record.
        const qint64 id = env.value(QStringLiteral("request_id")).toInteger();
        parts[id] += bytes;
        if (env.value(QStringLiteral("part")).toBool())
            return;
        // Only the size and digest are kept. With 24 answers of 16 MB the test would otherwise
        // hold 384 MB itself.
        out.answers[id] = {env.value(QStringLiteral("record")).toObject(), parts[id].size(),
                           QCryptographicHash::hash(parts[id], QCryptographicHash::Sha1)};
        parts.erase(id);
    };
    if (bulk_road) {
        RawBulk bulk(w.port(), "Authorization: Bearer " + token + "\r\n");
        // The return below sets the error and, through the comma operator, gives back the whole
        // struct, so a caller must look at error before it trusts the figures.
        if (!bulk.status.startsWith("HTTP/1.1 101"))
            return out.error = QStringLiteral("no bulk road"), out;
        // The warm-up's id of 1000 lies above the ids asked for later. request() must cope with it
        // too: for the file chunks 1000 % 4 = 0 makes it an ordinary first chunk.
        bulk.send(wire::bulk_head(request(WARM_UP), -1));
        while (!out.answers.count(WARM_UP)) {
            const QJsonObject env = bulk.next_envelope();
            if (env.isEmpty())
                return out.error = QStringLiteral("no answer to the first request"), out;
            take(env, bulk.bytes);
        }
        out.answers.clear();
        out.base_kib = rss_kib(pid);
        // RawBulk reads only inside next_envelope(), so from here until the memory has settled the
        // answers pile up on the worker's side and in the system's socket buffers.
        for (int i = 0; i < asked; ++i)
            bulk.send(wire::bulk_head(request(i), -1));
        out.peak_kib = settled_rss_peak_kib(pid);
        while (out.answers.size() < size_t(asked)) {
            const QJsonObject env = bulk.next_envelope();
            if (env.isEmpty())
                return out.error = QStringLiteral("%1 answers came").arg(out.answers.size()), out;
            take(env, bulk.bytes);
            // Sampled during the reading as well: as the client takes answers the worker goes on
            // with the waiting ones, and its memory must stay within the bound then too.
            out.peak_kib = std::max(out.peak_kib, rss_kib(pid));
        }
        return out;
    }
    QWebSocket ws;
    QNetworkRequest req(QUrl(w.node()->ws_url()));
    req.setRawHeader("Authorization", "Bearer " + token);
    QSignalSpy connected(&ws, &QWebSocket::connected);
    // Answers with bytes come as binary messages; unpack() fills env and sets at to where the
    // bytes begin. Answers without bytes come as text, through the connection made below.
    QObject::connect(&ws, &QWebSocket::binaryMessageReceived, [&](const QByteArray &msg) {
        QJsonObject env;
        qsizetype at = 0;
        if (wire::unpack(msg, env, at))
            take(env, msg.mid(at));
    });
    QObject::connect(&ws, &QWebSocket::textMessageReceived,
                     [&](const QString &msg) { take(QJsonDocument::fromJson(msg.toUtf8()).object(), {}); });
    ws.open(req);
    if (!connected.wait(velmora_test::wait_ms()))
        return out.error = QStringLiteral("no web socket"), out;
    const auto send = [&](int i) { ws.sendTextMessage(QString::fromUtf8(QJsonDocument(request(i)).toJson(QJsonDocument::Compact))); };
    send(WARM_UP);
    while (!out.answers.count(WARM_UP) && !velmora_test::near_limit())
        QTest::qWait(20);
    out.answers.clear();
    out.base_kib = rss_kib(pid);
    for (int i = 0; i < asked; ++i)
        send(i);
    // settled_rss_peak_kib() runs no event loop, so without the flush the requests could stay in
    // this socket's buffer and the worker would have nothing to answer.
    ws.flush();
    out.peak_kib = settled_rss_peak_kib(pid);
    // Here the event loop does the reading: each qWait() delivers messages to the handlers above,
    // which fill out.answers.
    while (out.answers.size() < size_t(asked) && !velmora_test::near_limit()) {
        QTest::qWait(20);
        out.peak_kib = std::max(out.peak_kib, rss_kib(pid));
    }
    if (out.answers.size() < size_t(asked))
        out.error = QStringLiteral("%1 answers came").arg(out.answers.size());
    return out;
}
} // namespace

// 24 file chunks of 16 MB asked for at once and left unread: the worker holds a bounded part of
// the answers (the next chunks wait, unread from disk, until the client takes the ones before),
// and every answer comes whole once the client reads.
void TstWorkerClient::unread_chunk_answers_wait()
{
    QFETCH(bool, bulk_road);
    WorkerFixture w;
    QVERIFY2(w.start(), qPrintable(w.error()));
    constexpr qint64 CHUNK = qint64(16) << 20;
    constexpr int FILE_CHUNKS = 4, ASKED = 24;
    const QString path = QDir(w.home()).filePath(QStringLiteral("chunks.bin"));
    std::vector<QByteArray> digests;
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QRandomGenerator gen(5);
        QByteArray chunk(CHUNK, Qt::Uninitialized);
        for (int k = 0; k < FILE_CHUNKS; ++k) {
            // fillRange() counts in 32-bit words: 16 MB are 4194304 of them, with no bytes left
            // over.
            gen.fillRange(reinterpret_cast<quint32 *>(chunk.data()), chunk.size() / 4);
            f.write(chunk);
            digests.push_back(QCryptographicHash::hash(chunk, QCryptographicHash::Sha1));
        }
    }
    // The requests below go over a connection spoken by hand, so they must name the worksheet
    // process themselves; its id comes from here.
    auto [client, worker_id, made] = api_manager_glbl().create_worker(w.node());
    QVERIFY(made.success);
    const UnreadAnswers got = ask_without_reading(w, bulk_road, ASKED, [&, worker_id = worker_id](int i) {
        GetFileChunkRequest r;
        r.node_path = path;
        // The 24 requests go round the file's four chunks six times, so a 64 MB file stands for
        // 384 MB of answers. Request 5 asks for chunk 1, at offset 16777216.
        r.offset = (i % FILE_CHUNKS) * CHUNK;
        r.chunk_size = CHUNK;
        return QJsonObject{{QStringLiteral("request_id"), i}, {QStringLiteral("worker_id"), worker_id}, {QStringLiteral("record"), r.to_json()}};
    });
    QVERIFY2(got.error.isEmpty(), qPrintable(got.error));
    // Far below the 384 MB asked for: room for the bound, the chunks being read (on the web socket
    // also their copies in its frames) and the allocator.
    QVERIFY2(got.growth_mb() < 128, qPrintable(QStringLiteral("the worker grew by %1 MB").arg(got.growth_mb())));
    for (int i = 0; i < ASKED; ++i) {
        const UnreadAnswers::Answer &a = got.answers.at(i);
        GetFileChunkResponse r;
        r.read_json(a.record);
        QVERIFY2(r.op_result.success, qPrintable(r.op_result.msg.value_or(QString())));
        // The offset shows that the answer belongs to this request, and the digest that its bytes
        // are whole and in order.
        QCOMPARE(r.offset, (i % FILE_CHUNKS) * CHUNK);
        QCOMPARE(a.digest, digests[i % FILE_CHUNKS]);
    }
}

void TstWorkerClient::unread_frames_wait_data()
{
    QTest::addColumn<bool>("bulk_road");
    QTest::newRow("bulk road") << true;
    QTest::newRow("web socket") << false;
}

// Six whole frames of about 55 MB asked for and left unread: on either road the frame's encoding
// waits while the connection holds its bound, and the next frames wait unstarted until the client
// took the one before. All six come whole.
void TstWorkerClient::unread_frames_wait()
{
    QFETCH(bool, bulk_road);
    WorkerFixture w;
    QVERIFY2(w.start(), qPrintable(w.error()));
    // Each row has two random 64-bit numbers of about 16 hex digits, so 1500000 rows bring some 48
    // MB of text before the counter n.
    constexpr int ROWS = 1500000, ASKED = 6;
    const QString path = QDir(w.home()).filePath(QStringLiteral("wide.csv"));
    {
        // Random text does not compress.
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QByteArray csv = "n,a,b\n";
        QRandomGenerator gen(17);
        for (int i = 0; i < ROWS; ++i)
            csv += QByteArray::number(i) + ',' + QByteArray::number(gen.generate64(), 16) + ',' +
                   QByteArray::number(gen.generate64(), 16) + '\n';
        f.write(csv);
    }
    WorksheetManager wsm(w.node());
    QVERIFY(wsm.load(std::make_shared<NodeFileConnConf>(path)).success);
    GetDFRequest all;
    all.sampling_method = QStringLiteral("ALL");
    // Fetched once in the normal way, to learn the size and digest the unread answers are measured
    // against.
    const auto whole = api_manager_glbl().get_response(wsm.webs_client, all);
    QVERIFY(whole->op_result.success);
    const qint64 frame_mb = whole->binary.size() >> 20;
    // Guards the test itself: a small frame would fit into the bound whole, and the limit below
    // would then prove nothing.
    QVERIFY2(frame_mb > 40, qPrintable(QString::number(frame_mb)));
    const QByteArray digest = QCryptographicHash::hash(whole->binary, QCryptographicHash::Sha1);
    const UnreadAnswers got = ask_without_reading(w, bulk_road, ASKED, [&](int i) {
        return QJsonObject{{QStringLiteral("request_id"), i},
                           {QStringLiteral("worker_id"), wsm.webs_client->worker_id.load()},
                           {QStringLiteral("record"), all.to_json()}};
    });
    QVERIFY2(got.error.isEmpty(), qPrintable(got.error));
    // What the worker holds besides the frame in its worksheet: the bound and one frame's
    // encoding. Never the six, nor one frame whole beside its copy in the socket.
    const qint64 limit_mb = frame_mb + 64;
    qInfo("the worker grew by %lld MB for frames of %lld MB", (long long)got.growth_mb(), (long long)frame_mb);
    QVERIFY2(got.growth_mb() < limit_mb,
             qPrintable(QStringLiteral("the worker grew by %1 MB for frames of %2 MB").arg(got.growth_mb()).arg(frame_mb)));
    for (int i = 0; i < ASKED; ++i) {
        const UnreadAnswers::Answer &a = got.answers.at(i);
        QVERIFY(OPResult::from_json(a.record.value(QStringLiteral("op_result")).toObject()).success);
        // All six answers must have the bytes of the first fetch, so waiting in the middle of the
        // encoding may not change what is written.
        QCOMPARE(a.digest, digest);
    }
}

// Two readers of a service's stream through the tunnel that read nothing: the worker stops
// reading from the service once a connection holds its bound, so the service is slowed instead
// of the worker growing, and each reader still gets every byte when it reads.
void TstWorkerClient::unread_service_stream_held_within_a_bound()
{
    constexpr qint64 STREAM = qint64(256) << 20;
    constexpr int READERS = 2;
    // 64 MB for each of the two readers, 131072 KiB in all, against the 512 MB the service would
    // like to send.
    constexpr qint64 LIMIT_KIB = READERS * 64 * 1024;
    QTemporaryDir dir;
    const QString record = dir.filePath(QStringLiteral("sent"));
    WorkerFixture w;
    std::shared_ptr<WebsClient> client;
    const QString failed = velmoratest::start_stream_service(w, STREAM, record, client);
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    // The service notes in this file how many bytes it has sent. A file that does not exist yet
    // counts as 0.
    const auto sent = [&] {
        QFile f(record);
        return f.open(QIODevice::ReadOnly) ? f.readAll().toLongLong() : 0;
    };

    const qint64 pid = w.pid();
    const qint64 base = rss_kib(pid);
    std::vector<std::unique_ptr<QTcpSocket>> readers;
    for (int r = 0; r < READERS; ++r) {
        auto s = std::make_unique<QTcpSocket>();
        s->connectToHost(QHostAddress::LocalHost, quint16(w.port()));
        QVERIFY(s->waitForConnected(velmora_test::wait_ms()));
        s->write("GET /vmr-service/mlflow HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: velmora-service\r\nConnection: Upgrade\r\n"
                 "Authorization: Bearer " + w.node()->access_token().toUtf8() + "\r\n\r\n");
        QByteArray head;
        while (!head.contains("\r\n\r\n") && s->waitForReadyRead(velmora_test::wait_ms()))
            head += s->readAll();
        QVERIFY2(head.startsWith("HTTP/1.1 101"), head.constData());
        // The stream is started only after the answer's head was read. Stream bytes that came
        // together with the head would end up in head and be missing from the count below.
        s->write("GO\n");
        // No event loop runs while the memory is watched, so the word has to be on its way before
        // that begins.
        QVERIFY(s->waitForBytesWritten(velmora_test::wait_ms()));
        readers.push_back(std::move(s));
    }
    // Until the service can send no more (or has sent it all, which only an unbounded pipe lets it).
    qint64 last = -1;
    QElapsedTimer still;
    still.start();
    // Also ends the watching once the service's count has stood still for two seconds or has
    // reached all 512 MB. Starting last at -1 makes the first look count as a change.
    qint64 peak = settled_rss_peak_kib(pid, [&] {
        const qint64 now = sent();
        if (now != last)
            still.restart();
        last = now;
        return now >= READERS * STREAM || still.elapsed() > 2000;
    });
    QVERIFY2(peak - base < LIMIT_KIB, qPrintable(QStringLiteral("the worker grew by %1 MB").arg((peak - base) / 1024)));
    // Small memory alone could also mean that the data went elsewhere. A count below the full 512
    // MB shows that the service itself was held back.
    QVERIFY2(sent() < READERS * STREAM, qPrintable(QStringLiteral("the service sent %1 MB").arg(sent() >> 20)));

    for (auto &s : readers) {
        qint64 got = 0;
        QByteArray tail;
        // Buffered bytes are asked for first, because after the service's close the socket is no
        // longer connected but may still hold the end of the stream.
        while (s->bytesAvailable() > 0 || (s->state() == QAbstractSocket::ConnectedState && s->waitForReadyRead(velmora_test::wait_ms()))) {
            const QByteArray part = s->readAll();
            got += part.size();
            // Keeps the last three bytes across the reads, so the end mark is found even when it
            // is split: a read ending in E followed by one of ND still gives END.
            tail = (tail + part).right(3);
            peak = std::max(peak, rss_kib(pid));
        }
        // The stream's own bytes and the three of END, so nothing was lost or doubled while the
        // worker held back.
        QCOMPARE(got, STREAM + 3);
        QCOMPARE(tail, QByteArray("END"));
    }
    QVERIFY2(peak - base < LIMIT_KIB, qPrintable(QStringLiteral("the worker grew by %1 MB").arg((peak - base) / 1024)));
}

// Bulk connections that send nothing are closed once the idle time-out passed, each told so
// first; one with a frame under way is not idle; and a client whose road was closed opens a new
// one for its next transfer.
void TstWorkerClient::idle_bulk_connections_closed()
{
    constexpr int IDLE_SECS = 1;
    WorkerFixture w({.extra_args = {QStringLiteral("--bulk-idle-timeout-secs"), QString::number(IDLE_SECS)}});
    QVERIFY2(w.start(), qPrintable(w.error()));
    const QByteArray auth = "Authorization: Bearer " + w.node()->access_token().toUtf8() + "\r\n";
    QElapsedTimer since;
    since.start();
    constexpr int IDLE = 20;
    std::vector<std::unique_ptr<RawBulk>> idle;
    for (int i = 0; i < IDLE; ++i) {
        idle.push_back(std::make_unique<RawBulk>(w.port(), auth));
        QVERIFY(idle.back()->status.startsWith("HTTP/1.1 101"));
    }
    // Opened with the idle ones but given a part of a frame, ten bytes, which is less than the two
    // lengths in the header. Even so little must count as a frame under way.
    RawBulk slow(w.port(), auth);
    const QByteArray frame = heartbeat_frame(4);
    slow.send(frame.left(10));
    for (auto &c : idle) {
        const QJsonObject notice = c->next_envelope();
        QCOMPARE(notice.value(QStringLiteral("closing")).toString(), QStringLiteral("idle"));
        // The clock started before the first connection, so this only shows that no notice came
        // before the time-out.
        QVERIFY(since.elapsed() >= IDLE_SECS * 1000);
        QVERIFY(c->closed_by_worker());
    }
    // Three time-outs pass, and the event loop runs meanwhile, so a close of the slow connection
    // would show in is_open().
    QTest::qWait(3 * IDLE_SECS * 1000);
    QVERIFY(slow.is_open());
    slow.send(frame.mid(10));
    QCOMPARE(slow.next_envelope().value(QStringLiteral("request_id")).toInteger(), 4);

    const QString path = QDir(w.home()).filePath(QStringLiteral("small.bin"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("0123456789");
    f.close();
    auto [client, id, made] = api_manager_glbl().create_worker(w.node());
    QVERIFY(made.success);
    QVERIFY(client->uses_bulk_road());
    // The client sends nothing, so its road must be closed by the worker in turn, and the client
    // must notice that without being asked for anything.
    QTRY_VERIFY_WITH_TIMEOUT(!client->uses_bulk_road(), velmora_test::wait_ms());
    GetFileChunkRequest chunk;
    chunk.node_path = path;
    const auto got = api_manager_glbl().get_response(client, chunk);
    QVERIFY2(got->op_result.success, qPrintable(got->op_result.msg.value_or(QString())));
    QCOMPARE(got->binary, QByteArray("0123456789"));
    // The transfer opened a new road by itself and did not fall back to the web socket.
    QVERIFY(client->uses_bulk_road());
}

namespace {
// Speaks the worker's web socket and bulk road just far enough to close the first bulk road as
// idle right after a request came on it, which a real worker does only when the two cross.
class IdleClosingPeer : public QObject {
public:
    // Web socket and bulk road come in on the same port, as on the worker, so a socket's head must
    // be read before it is known which of the two it is. Port 0 lets the system choose a free
    // port, which port() then tells.
    IdleClosingPeer()
    {
        connect(&m_tcp, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = m_tcp.nextPendingConnection())
                connect(s, &QTcpSocket::readyRead, this, [this, s] { on_head(s); });
        });
        m_tcp.listen(QHostAddress::LocalHost, 0);
    }
    quint16 port() const { return m_tcp.serverPort(); }
    // Raised by handlers that run in the thread of the peer's event loop, the test's main one,
    // which also reads the counts afterwards, so plain numbers are enough.
    int bulk_roads = 0;
    int requests = 0; // as they came on the bulk roads

private:
    void on_head(QTcpSocket *s)
    {
        // Only peeked at, because QWebSocketServer must read the handshake itself. An incomplete
        // head is left in place and looked at again when more bytes arrive.
        const QByteArray head = s->peek(16 * 1024);
        const qsizetype end = head.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        // The head is dealt with once; what comes later belongs to the web socket server or to the
        // bulk reader below.
        disconnect(s, &QTcpSocket::readyRead, this, nullptr);
        if (!head.startsWith(QByteArray("GET ") + wire::BULK_PATH)) {
            m_ws.handleConnection(s);
            // The handshake has already arrived, so the socket may not signal again by itself. The
            // queued call makes the server look at it once this handler has returned.
            QMetaObject::invokeMethod(s, "readyRead", Qt::QueuedConnection);
            return;
        }
        // Takes the head and its blank line only; frame bytes behind it stay in the socket for the
        // reader.
        s->read(end + 4);
        s->write(QByteArray("HTTP/1.1 101 Switching Protocols\r\nUpgrade: ") + wire::BULK_PROTOCOL + "\r\nConnection: Upgrade\r\n\r\n");
        const int road = ++bulk_roads;
        // Shared with the handler below, so that it lives as long as the connection and keeps a
        // half-read frame between two signals.
        auto reader = std::make_shared<wire::BulkReader>(qint64(1) << 20);
        connect(s, &QTcpSocket::readyRead, this, [this, s, reader, road] {
            QString why;
            reader->read_from(*s, [&](const QJsonObject &env, const QByteArray &, bool) {
                const qint64 id = env.value(QStringLiteral("request_id")).toInteger();
                // Counted before the close, so a request that is cut off and sent again counts
                // twice.
                ++requests;
                if (road == 1) {
                    // The notice carries id -1, as it answers no request. disconnectFromHost()
                    // still sends what was written before it closes, so the client learns the
                    // reason before it loses the road.
                    s->write(wire::bulk_head({{QStringLiteral("request_id"), -1}, {QStringLiteral("closing"), QStringLiteral("idle")}}, -1));
                    s->disconnectFromHost();
                    return;
                }
                GetFileChunkResponse r;
                r.is_last = true;
                // Matches the three bytes of abc sent as the payload, so the client sees a
                // complete file in one chunk.
                r.total_size = 3;
                r.op_result.set_success();
                s->write(wire::bulk_head({{QStringLiteral("request_id"), id}, {QStringLiteral("record"), r.to_json()}}, 3) + "abc");
            }, why);
        });
    }
    QTcpServer m_tcp;
    // Does not listen itself; it only takes over the sockets that on_head() passes on.
    QWebSocketServer m_ws{QStringLiteral("idle-closing-peer"), QWebSocketServer::NonSecureMode};
};
} // namespace

// A request sent on the bulk road as the worker closes it as idle was never read by the worker:
// the client opens a new road and the request goes again, instead of failing.
void TstWorkerClient::request_cut_by_an_idle_close_goes_again()
{
    IdleClosingPeer peer;
    auto node = std::make_shared<CloudNode>();
    node->uuid = QStringLiteral("idle-closing-peer");
    node->dns_address = QStringLiteral("127.0.0.1");
    node->port = peer.port();
    node->set_access_token(QStringLiteral("token"));
    WebsClient client(node);
    std::atomic<bool> done{false};
    QString error;
    QByteArray bytes;
    // The client's calls block, and the peer lives on the event loop of the main thread. Run in
    // the main thread, the two would wait for each other.
    std::thread t([&] {
        try {
            client.connect_();
            client.open_bulk_road();
            GetFileChunkRequest chunk;
            chunk.node_path = QStringLiteral("x.bin");
            bytes = client.send(chunk, 30000).binary;
        } catch (const VMRError &e) {
            error = e.message();
        }
        // Set last, after bytes or error was written; the main thread reads those only after
        // join().
        done = true;
    });
    // Runs the event loop while it waits, which is what lets the peer answer.
    QTRY_VERIFY_WITH_TIMEOUT(done, velmora_test::wait_ms());
    t.join();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(bytes, QByteArray("abc"));
    QCOMPARE(peer.bulk_roads, 2);
    // One request on each of the two roads: the one cut by the close and its repetition. More
    // would mean that the client sent it too often.
    QCOMPARE(peer.requests, 2);
    QVERIFY(client.uses_bulk_road());
}

// Makes a program with an event loop for the sockets and timers but without a GUI, so it needs no
// display. The moc file is included after it because the class with Q_OBJECT is defined in this
// source file.
QTEST_GUILESS_MAIN(TstWorkerClient)
#include "tst_worker_client.moc"
