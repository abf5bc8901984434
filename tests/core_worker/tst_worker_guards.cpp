// What the real velmora-worker refuses or frees on its own: step paths outside its home, worker
// processes of clients that left, requests too large, transfers that cannot fit, and
// heartbeats that must not wait behind long work.

#include "core/cloud/api/api_manager.h"
#include "core/cloud/api/wire.h"
#include "core/data/conn_conf.h"
#include "core/data/worksheet_manager.h"
#include "support/reachable_build.h"
#include "support/worker_fixture.h"
#include "support/test_waits.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QWebSocket>

#include <memory>

#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

Q_DECLARE_METATYPE(velmoracore::Step)

using namespace velmoracore;
using velmoratest::WorkerFixture;
using velmoratest::WorkerFixtureOptions;

namespace {
void write_file(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(bytes), bytes.size());
}

// A web-socket of its own on the worker, sending envelopes and reading answers by request id.
class RawClient {
public:
    explicit RawClient(const WorkerFixture &w)
    {
        QNetworkRequest req(QUrl(w.node()->ws_url()));
        req.setRawHeader("Authorization", "Bearer " + w.node()->access_token().toUtf8());
        m_ws.setOutgoingFrameSize(512 * 1024);
        QObject::connect(&m_ws, &QWebSocket::textMessageReceived, [this](const QString &t) {
            const QJsonObject env = QJsonDocument::fromJson(t.toUtf8()).object();
            const qint64 id = env.value(QStringLiteral("request_id")).toInteger(-1);
            m_answers.insert(id, env.value(QStringLiteral("record")).toObject());
            m_every[id] << env.value(QStringLiteral("record")).toObject();
        });
        // A frame's answer: its record comes with the last of its messages.
        QObject::connect(&m_ws, &QWebSocket::binaryMessageReceived, [this](const QByteArray &msg) {
            QJsonObject env;
            qsizetype at = 0;
            if (!velmoracore::wire::unpack(msg, env, at) || env.value(QStringLiteral("part")).toBool())
                return;
            const qint64 id = env.value(QStringLiteral("request_id")).toInteger(-1);
            m_answers.insert(id, env.value(QStringLiteral("record")).toObject());
            m_every[id] << env.value(QStringLiteral("record")).toObject();
        });
        QSignalSpy connected(&m_ws, &QWebSocket::connected);
        m_ws.open(req);
        m_open = connected.wait(velmora_test::wait_ms());
    }
    bool is_open() const { return m_open; }
    QWebSocket &socket() { return m_ws; }

    qint64 send(const APIRequest &req, int worker_id = -1) { return send_as(m_next++, req, worker_id); }
    // Under an id of the caller's choosing.
    qint64 send_as(qint64 id, const APIRequest &req, int worker_id = -1)
    {
        QJsonObject env{{QStringLiteral("request_id"), id}, {QStringLiteral("record"), req.to_json()}};
        if (worker_id >= 0)
            env.insert(QStringLiteral("worker_id"), worker_id);
        m_ws.sendTextMessage(QString::fromUtf8(QJsonDocument(env).toJson(QJsonDocument::Compact)));
        return id;
    }
    bool has(qint64 id) const { return m_answers.contains(id); }
    // The answer's record, waiting for it; empty when none came.
    QJsonObject answer(qint64 id, int timeout_msecs = velmora_test::wait_ms())
    {
        QDeadlineTimer deadline(timeout_msecs);
        while (!m_answers.contains(id) && !deadline.hasExpired() && m_ws.state() == QAbstractSocket::ConnectedState)
            QTest::qWait(10);
        return m_answers.value(id);
    }
    QJsonObject ask(const APIRequest &req, int worker_id = -1) { return answer(send(req, worker_id)); }
    // Every answer that carried the id, in the order they came.
    QList<QJsonObject> answers_of(qint64 id) const { return m_every.value(id); }
    // Waits until n answers carried the id.
    bool wait_for_answers(qint64 id, int n, int timeout_msecs = 120000)
    {
        QDeadlineTimer deadline(timeout_msecs);
        while (m_every.value(id).size() < n && !deadline.hasExpired() && m_ws.state() == QAbstractSocket::ConnectedState)
            QTest::qWait(10);
        return m_every.value(id).size() >= n;
    }
    void close()
    {
        QSignalSpy closed(&m_ws, &QWebSocket::disconnected);
        m_ws.close();
        if (m_ws.state() != QAbstractSocket::UnconnectedState)
            closed.wait(10000);
    }

private:
    QWebSocket m_ws;
    QHash<qint64, QJsonObject> m_answers;
    QHash<qint64, QList<QJsonObject>> m_every;
    qint64 m_next = 1;
    bool m_open = false;
};

OPResult result_of(const QJsonObject &record)
{
    return OPResult::from_json(record.value(QStringLiteral("op_result")).toObject());
}

QList<int> worker_ids(RawClient &c)
{
    QList<int> ids;
    for (const QJsonValue &v : c.ask(GetSystemStatRequest()).value(QStringLiteral("worker_id_list")).toArray())
        ids << v.toInt();
    return ids;
}

int create_worker(RawClient &c)
{
    const QJsonObject r = c.ask(CreateWorkerRequest());
    return result_of(r).success ? r.value(QStringLiteral("worker_id")).toInt(-1) : -1;
}

Step join_step(const QVariantMap &right)
{
    return Step(StepType::JOIN, StepParams{{StepParam::CONN_CONF, right},
                                           {StepParam::LEFT_KEY_COLUMN_NAME, QStringLiteral("region")},
                                           {StepParam::RIGHT_KEY_COLUMN_NAME, QStringLiteral("region")},
                                           {StepParam::JOIN_TECHNIQUE, QStringLiteral("left")},
                                           {StepParam::JOIN_SUFFIX_FOR_OVERLAP, QStringLiteral("_r")}});
}
} // namespace

class TstWorkerGuards : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void step_paths_outside_home_refused_data();
    void step_paths_outside_home_refused();
    void join_inside_home_reads_its_source();
    void ids_of_a_client_that_left_are_freed();
    void ids_freed_after_the_idle_time_out();
    void heartbeat_answered_while_pool_busy();
    void request_id_in_use_refused();
    void request_id_held_on_disk_refused();
    void worker_under_a_process_limit_answers_data();
    void worker_under_a_process_limit_answers();
    void every_process_limit_refuses_or_works_and_stops_data();
    void every_process_limit_refuses_or_works_and_stops();
    void stop_with_a_dask_cluster_under_a_process_limit_data();
    void stop_with_a_dask_cluster_under_a_process_limit();
    void dask_load_under_a_process_limit_answers_data();
    void dask_load_under_a_process_limit_answers();
    void cluster_process_engine_under_a_process_limit_data();
    void cluster_process_engine_under_a_process_limit();
    void oversized_message_refused();
    void transfer_larger_than_free_space_refused();
    void worker_home_made_owner_only();

private:
    WorkerFixture m_worker;
    QString m_home;
    QString m_outside;
};

void TstWorkerGuards::initTestCase()
{
    QVERIFY2(m_worker.start(), qPrintable(m_worker.error()));
    m_home = QDir(m_worker.home()).canonicalPath();
    write_file(m_home + QStringLiteral("/sales.csv"), "region,amount\nN,10\nS,5\nN,7\n");
    write_file(m_home + QStringLiteral("/regions.csv"), "region,name\nN,North\nS,South\n");
    // Rows the worker must never read: they lie beside its home, not in it.
    m_outside = QDir::homePath() + QStringLiteral("/outside/secret.csv");
    write_file(m_outside, "region,name\nN,SECRET\nS,SECRET\n");
    QVERIFY(!m_outside.startsWith(m_home + QLatin1Char('/')));
}

void TstWorkerGuards::step_paths_outside_home_refused_data()
{
    QTest::addColumn<Step>("step");
    QTest::newRow("join, local file elsewhere") << join_step(LocalFileConnConf(m_outside).to_dict());
    QTest::newRow("join, worker file climbing out") << join_step(NodeFileConnConf(QStringLiteral("../../outside/secret.csv")).to_dict());
    QTest::newRow("join, worker file by absolute path") << join_step(NodeFileConnConf(m_outside).to_dict());
    QTest::newRow("snippet read from elsewhere")
        << Step(StepType::RUN_SNIPPET, StepParams{{StepParam::SNIPPET_PATH, m_outside}});
}

void TstWorkerGuards::step_paths_outside_home_refused()
{
    QFETCH(Step, step);
    WorksheetManager remote(m_worker.node());
    const OPResult loaded = remote.load(std::make_shared<NodeFileConnConf>(m_home + QStringLiteral("/sales.csv")));
    QVERIFY2(loaded.success, qPrintable(loaded.msg.value_or(QString())));

    const OPResult ran = remote.run_step_list_on_node({step});
    QVERIFY(!ran.success);
    QVERIFY2(ran.msg.value_or(QString()).contains(QStringLiteral("outside the Cloud Worker's home folder")), qPrintable(ran.msg.value_or(QString())));
    auto [df, got] = remote.api_manager->get_df(remote.webs_client, GetDFRequest());
    QVERIFY(got.success && df);
    QCOMPARE(df->num_cols(), 2); // nothing was joined

    // An export that runs the same step writes nothing into home.
    ExportDataRequest exp;
    exp.source_conn_conf = NodeFileConnConf(m_home + QStringLiteral("/sales.csv")).to_dict();
    exp.step_dict_list = steps_to_dict({step});
    exp.conn_conf = NodeFileConnConf(QStringLiteral("exported.csv")).to_dict();
    exp.eng_conf = EngConf().to_dict();
    const OPResult exported = remote.api_manager->get_op_result(remote.webs_client, exp);
    QVERIFY(!exported.success);
    QVERIFY2(exported.msg.value_or(QString()).contains(QStringLiteral("outside the Cloud Worker's home folder")),
             qPrintable(exported.msg.value_or(QString())));
    QVERIFY(!QFileInfo::exists(m_home + QStringLiteral("/exported.csv")));
}

void TstWorkerGuards::join_inside_home_reads_its_source()
{
    // A worker file named relative to home is read from home, and the list keeps it as sent.
    WorksheetManager remote(m_worker.node());
    QVERIFY(remote.load(std::make_shared<NodeFileConnConf>(m_home + QStringLiteral("/sales.csv"))).success);
    const Step join = join_step(NodeFileConnConf(QStringLiteral("regions.csv")).to_dict());
    const OPResult ran = remote.run_step_list_on_node({join});
    QVERIFY2(ran.success, qPrintable(ran.msg.value_or(QString()) + ran.details.value_or(QString())));
    auto [df, got] = remote.api_manager->get_df(remote.webs_client, GetDFRequest());
    QVERIFY(got.success && df);
    QVERIFY(df->has_column(QStringLiteral("name")));
    auto state = std::dynamic_pointer_cast<GetWSStateResponse>(remote.api_manager->get_response(remote.webs_client, GetWSStateRequest()));
    QVERIFY(state);
    const Step kept = remote.get_steps_from_dict(QVariant(state->step_dict_list)).last();
    QCOMPARE(kept.step_type, StepType::JOIN);
    const QVariantMap source = kept.step_params.value(StepParam::CONN_CONF).toMap();
    QCOMPARE(source.value(QStringLiteral("file_path")).toString(), QStringLiteral("regions.csv"));
    QCOMPARE(source.value(QStringLiteral("conn_type")).toString(), QStringLiteral("NODE_FILE"));
}

void TstWorkerGuards::ids_of_a_client_that_left_are_freed()
{
    // A worker whose idle time-out (the default) never passes during the test: what happens
    // here does not depend on the machine's speed.
    WorkerFixture worker;
    QVERIFY2(worker.start(), qPrintable(worker.error()));
    write_file(QDir(worker.home()).filePath(QStringLiteral("sales.csv")), "region,amount\nN,10\nS,5\n");

    // A client that loads a worksheet and leaves; it comes back within the time-out.
    int kept_id = -1;
    {
        RawClient c(worker);
        QVERIFY(c.is_open());
        kept_id = create_worker(c);
        QVERIFY(kept_id > 0);
        LoadWSRequest load;
        load.conn_conf = NodeFileConnConf(QStringLiteral("sales.csv")).to_dict();
        load.eng_conf = EngConf().to_dict();
        QVERIFY(result_of(c.ask(load, kept_id)).success);
        c.close();
    }
    {
        RawClient back(worker);
        const QJsonObject state = back.ask(GetWSStateRequest(), kept_id);
        QVERIFY2(result_of(state).success, qPrintable(result_of(state).msg.value_or(QString())));
        QCOMPARE(state.value(QStringLiteral("total_rows")).toInteger(), 2);
        back.close();
    }

    // Forty clients that each take a process and leave: the pool of 32 never runs out, the
    // ones idle longest are freed first.
    QList<int> made;
    for (int i = 0; i < 40; ++i) {
        RawClient c(worker);
        QVERIFY(c.is_open());
        const int id = create_worker(c);
        QVERIFY2(id > 0, qPrintable(QStringLiteral("round %1").arg(i + 1)));
        made << id;
        c.close();
    }
    RawClient watcher(worker);
    const QList<int> alive = worker_ids(watcher);
    QCOMPARE(alive.size(), 32);
    QVERIFY(!alive.contains(kept_id));
    QVERIFY(!alive.contains(made.first()));
    QVERIFY(alive.contains(made.last()));

    // Processes whose clients stay connected are never taken; a full pool says how large it is.
    std::vector<std::unique_ptr<RawClient>> holders;
    for (int i = 0; i < 32; ++i) {
        holders.push_back(std::make_unique<RawClient>(worker));
        QVERIFY(create_worker(*holders.back()) > 0);
    }
    const OPResult full = result_of(watcher.ask(CreateWorkerRequest()));
    QVERIFY(!full.success);
    QVERIFY2(full.msg.value_or(QString()).contains(QStringLiteral("all 32")), qPrintable(full.msg.value_or(QString())));
}

void TstWorkerGuards::ids_freed_after_the_idle_time_out()
{
    WorkerFixtureOptions opts;
    opts.idle_worker_secs = 2;
    WorkerFixture worker(opts);
    QVERIFY2(worker.start(), qPrintable(worker.error()));
    RawClient watcher(worker);
    RawClient holder(worker);
    const int held = create_worker(holder);
    {
        RawClient c(worker);
        QVERIFY(create_worker(c) > 0);
        c.close();
    }
    // The one left is freed with no request at all; the one still held stays.
    QTRY_VERIFY_WITH_TIMEOUT(worker_ids(watcher) == QList<int>{held}, velmora_test::wait_ms());
}

void TstWorkerGuards::heartbeat_answered_while_pool_busy()
{
    // More scripts than the worker has threads, each waiting until the test lets it end.
    const QString release = m_home + QStringLiteral("/release");
    QFile::remove(release);
    write_file(m_home + QStringLiteral("/wait.sh"),
               "while [ ! -e \"" + release.toUtf8() + "\" ]; do sleep 0.05; done\necho done\n");
    RawClient c(m_worker);
    QVERIFY(c.is_open());
    const int id = create_worker(c);
    QVERIFY(id > 0);
    QList<qint64> scripts;
    RunScriptRequest script;
    script.script_path = QStringLiteral("wait.sh");
    for (int i = 0; i < QThread::idealThreadCount() + 4; ++i)
        scripts << c.send(script, id);
    QTest::qWait(200);

    const QJsonObject beat = c.answer(c.send(HeartBeatRequest(), id), 60000);
    const bool scripts_waiting = !c.has(scripts.first()) && !c.has(scripts.last());
    const QJsonObject state = c.answer(c.send(GetWSStateRequest(), id), 60000);
    write_file(release, "");
    QVERIFY2(result_of(beat).success, "no heartbeat answer while the scripts ran");
    QVERIFY(result_of(state).success);
    QVERIFY(scripts_waiting);
    for (qint64 s : scripts)
        QVERIFY(result_of(c.answer(s, velmora_test::wait_ms())).success);
}

// An id names one request of its connection until it is answered: another one sent under it
// meanwhile is refused with the reason, of every kind, and the first keeps its id, its cancel and
// its own answer.
void TstWorkerGuards::request_id_in_use_refused()
{
    RawClient c(m_worker);
    QVERIFY(c.is_open());
    const int id = create_worker(c);
    QVERIFY(id > 0);
    const QString release = m_home + QStringLiteral("/release-ids");
    QFile::remove(release);
    write_file(m_home + QStringLiteral("/hold-ids.sh"), "while [ ! -e \"" + release.toUtf8() + "\" ]; do sleep 0.05; done\necho held\n");
    RunScriptRequest script;
    script.script_path = QStringLiteral("hold-ids.sh");
    const qint64 first = c.send(script, id);
    HeartBeatRequest beat;
    CancelRequest cancel_other;
    cancel_other.cancel_request_id = first + 1000;
    const QList<const APIRequest *> again{&script, &beat, &cancel_other};
    for (const APIRequest *req : again) {
        const int before = c.answers_of(first).size();
        c.send_as(first, *req, id);
        QVERIFY(c.wait_for_answers(first, before + 1));
        const OPResult r = result_of(c.answers_of(first).last());
        QVERIFY2(!r.success, qPrintable(req->kind()));
        QVERIFY2(r.msg.value_or(QString()).contains(QStringLiteral("request %1 is still under way with that id").arg(first)),
                 qPrintable(r.msg.value_or(QString())));
    }
    // The first is still the id's: its cancel finds it (a script runs to its end).
    CancelRequest cancel;
    cancel.cancel_request_id = first;
    const OPResult cancelled = result_of(c.ask(cancel, id));
    QVERIFY2(cancelled.msg.value_or(QString()).contains(QStringLiteral("Request %1 (RunScriptRequest) could not be stopped").arg(first)),
             qPrintable(cancelled.msg.value_or(QString())));
    write_file(release, "");
    QVERIFY(c.wait_for_answers(first, int(again.size()) + 1));
    const QJsonObject ran = c.answers_of(first).last();
    QVERIFY(result_of(ran).success);
    QCOMPARE(ran.value(QStringLiteral("std_out")).toString().trimmed(), QStringLiteral("held"));
    // Answered, the id is free again.
    QVERIFY(result_of(c.answer(c.send_as(first, beat, id))).success);
}

// An id is the first request's wherever that one waits: frames held for room past what the
// connection keeps in memory wait on disk, and one sent again under such an id is refused as a
// running one is; the first is answered once, and a cancel of the id reaches it. The same id
// on another connection is that connection's own, and an answered one is free again.
void TstWorkerGuards::request_id_held_on_disk_refused()
{
    RawClient c(m_worker);
    QVERIFY(c.is_open());
    const int id = create_worker(c);
    QVERIFY(id > 0);
    LoadWSRequest load;
    load.conn_conf = NodeFileConnConf(m_home + QStringLiteral("/sales.csv")).to_dict();
    QVERIFY(result_of(c.ask(load, id)).success);
    // A step that holds the worksheet until the test lets it go: the frames wait behind it.
    const QString release = m_home + QStringLiteral("/release-held");
    QFile::remove(release);
    RunStepsRequest hold;
    hold.step_dict_list = steps_to_dict({Step(
        StepType::RUN_CODE,
        StepParams{{StepParam::CODE_BLOCK, encode_code_block(QStringLiteral("def wait(df):\n    import os, time\n"
                                                                           "    while not os.path.exists(%1):\n"
                                                                           "        time.sleep(0.05)\n    return df\n")
                                                                .arg(QLatin1Char('"') + release + QLatin1Char('"')))},
                   {StepParam::CODE_BLOCK_IS_ENCODED, true}})});
    const qint64 held = c.send(hold, id);
    auto let_go = qScopeGuard([&] { write_file(release, ""); });
    // Each frame carries 1 KB it does not need, so that most of them pass the memory bound.
    constexpr int FRAMES = 200;
    constexpr qint64 FIRST = 5000;
    const auto frame = [&](qint64 rid) {
        QJsonObject record = GetDFRequest().to_json();
        record.insert(QStringLiteral("padding"), QString(1024, QLatin1Char('x')));
        const QJsonObject env{{QStringLiteral("request_id"), rid}, {QStringLiteral("worker_id"), id}, {QStringLiteral("record"), record}};
        c.socket().sendTextMessage(QString::fromUtf8(QJsonDocument(env).toJson(QJsonDocument::Compact)));
    };
    for (int i = 0; i < FRAMES; ++i)
        frame(FIRST + i);
    // The last ones wait on disk: sent again, each is refused at once with the reason.
    const qint64 on_disk = FIRST + FRAMES - 10;
    frame(on_disk);
    QVERIFY(c.wait_for_answers(on_disk, 1));
    OPResult r = result_of(c.answers_of(on_disk).first());
    QVERIFY(!r.success);
    QVERIFY2(r.msg.value_or(QString()).contains(QStringLiteral("request %1 is still under way with that id").arg(on_disk)),
             qPrintable(r.msg.value_or(QString())));
    // Another connection's id is its own.
    {
        RawClient other(m_worker);
        QVERIFY(other.is_open());
        QVERIFY(result_of(other.answer(other.send_as(on_disk, HeartBeatRequest()))).success);
    }
    CancelRequest cancel;
    cancel.cancel_request_id = on_disk;
    const OPResult cancelled = result_of(c.ask(cancel, id));
    QVERIFY2(cancelled.msg.value_or(QString()).contains(QStringLiteral("Request %1 was stopped before it started").arg(on_disk)),
             qPrintable(cancelled.msg.value_or(QString())));
    let_go.dismiss();
    write_file(release, "");
    QVERIFY(result_of(c.answer(held)).success);
    for (int i = 0; i < FRAMES; ++i)
        QVERIFY2(c.wait_for_answers(FIRST + i, FIRST + i == on_disk ? 2 : 1), qPrintable(QString::number(FIRST + i)));
    // The first under that id is answered once, as not made; every other frame is made.
    const QList<QJsonObject> answers = c.answers_of(on_disk);
    QCOMPARE(answers.size(), 2);
    r = result_of(answers.last());
    QVERIFY(!r.success);
    QVERIFY2(r.msg.value_or(QString()).contains(QStringLiteral("its request was cancelled")), qPrintable(r.msg.value_or(QString())));
    QVERIFY(result_of(c.answers_of(FIRST).first()).success);
    QVERIFY(result_of(c.answers_of(FIRST + FRAMES - 1).first()).success);
    // Answered, the id is free again.
    QVERIFY(result_of(c.answer(c.send_as(on_disk + 1000, HeartBeatRequest(), id))).success);
    const int before = c.answers_of(on_disk).size();
    c.send_as(on_disk, HeartBeatRequest(), id);
    QVERIFY(c.wait_for_answers(on_disk, before + 1));
    QVERIFY(result_of(c.answers_of(on_disk).last()).success);
}

void TstWorkerGuards::worker_under_a_process_limit_answers_data()
{
    QTest::addColumn<int>("limit");
    for (int limit : {6, 12, 24, 64})
        QTest::newRow(qPrintable(QStringLiteral("%1 processes and threads").arg(limit))) << limit;
}

// Under a process limit, the worker's threads and what its requests start take every slot: a
// request that finds no thread is refused with the reason, and the worker goes on answering.
void TstWorkerGuards::worker_under_a_process_limit_answers()
{
    QFETCH(int, limit);
    WorkerFixtureOptions opts;
    opts.nproc_limit = limit;
    WorkerFixture w(opts);
    QVERIFY2(w.start(), qPrintable(w.error()));
    const QString home = w.home();
    write_file(home + QStringLiteral("/sales.csv"), "region,amount\nN,10\nS,5\nN,7\n");
    const QString release = home + QStringLiteral("/release");
    write_file(home + QStringLiteral("/wait.sh"), "while [ ! -e \"" + release.toUtf8() + "\" ]; do sleep 0.05; done\necho done\n");
    RawClient busy(w);
    QVERIFY(busy.is_open());
    const int id = create_worker(busy);
    QVERIFY(id > 0);
    // Scripts that hold threads and processes (a shell and its sleep each), fewer than the
    // request threads: past a low limit they take every slot left.
    QList<qint64> scripts;
    RunScriptRequest script;
    script.script_path = QStringLiteral("wait.sh");
    for (int i = 0; i < std::min(4, QThread::idealThreadCount() - 1); ++i)
        scripts << busy.send(script, id);
    QTest::qWait(300);

    RawClient other(w);
    QVERIFY(other.is_open());
    QVERIFY2(result_of(other.ask(HeartBeatRequest(), -1)).success, "no heartbeat answer under the limit");
    auto told = [](const OPResult &r) {
        const QString msg = r.msg.value_or(QString());
        return r.success || msg.contains(QLatin1String("could not start")) || msg.contains(QLatin1String("Resource temporarily unavailable"));
    };
    {
        WorksheetManager remote(w.node());
        const OPResult loaded = remote.load(std::make_shared<NodeFileConnConf>(home + QStringLiteral("/sales.csv")));
        QVERIFY2(told(loaded), qPrintable(loaded.msg.value_or(QStringLiteral("no word"))));
        qInfo("load under the limit: %s", qPrintable(loaded.success ? QStringLiteral("read") : *loaded.msg));
    }
    write_file(release, "");
    for (qint64 s : scripts) {
        const QJsonObject a = busy.answer(s, velmora_test::wait_ms());
        QVERIFY2(!a.isEmpty(), "a script was never answered");
        QVERIFY2(!result_of(a).msg.value_or(QString()).isEmpty() || result_of(a).success, "refused without a reason");
    }
    // Still there, and serving loads once the threads are free again.
    QVERIFY2(result_of(other.ask(HeartBeatRequest(), -1)).success, "no heartbeat answer after the scripts");
    WorksheetManager remote(w.node());
    const OPResult loaded = remote.load(std::make_shared<NodeFileConnConf>(home + QStringLiteral("/sales.csv")));
    QVERIFY2(told(loaded), qPrintable(loaded.msg.value_or(QStringLiteral("no word"))));
    QVERIFY(::kill(pid_t(w.pid()), 0) == 0);
}

void TstWorkerGuards::every_process_limit_refuses_or_works_and_stops_data()
{
    QTest::addColumn<int>("limit");
    for (int limit = 2; limit <= 64; ++limit)
        QTest::newRow(qPrintable(QStringLiteral("nproc %1").arg(limit))) << limit;
}

// Under every process limit the worker either refuses to start with the reason (never an
// abort), or answers a load and a Dask load with the rows or the reason; a stop signal then
// ends it by itself, with every process it started.
void TstWorkerGuards::every_process_limit_refuses_or_works_and_stops()
{
    QFETCH(int, limit);
    WorkerFixtureOptions opts;
    opts.nproc_limit = limit;
    opts.keep_errors = true;
    opts.extra_args << QStringLiteral("--dask-processes") << QStringLiteral("1");
    WorkerFixture w(opts);
    if (!w.start()) {
        const QString why = w.error();
        QVERIFY2(why.contains(QLatin1String("could not start: Resource temporarily unavailable")), qPrintable(why));
        QVERIFY2(why.contains(QLatin1String("(exit code ")) && !why.contains(QLatin1String("(exit code 0)")), qPrintable(why));
        qInfo("refused: %s", qPrintable(why));
    } else {
        write_file(w.home() + QStringLiteral("/sales.csv"), "region,amount\nN,10\nS,5\nN,7\n");
        const auto file = std::make_shared<NodeFileConnConf>(w.home() + QStringLiteral("/sales.csv"));
        EngConf dask;
        dask.eng = VMREng::DASK;
        for (const EngConf &eng : {EngConf(), dask}) {
            WorksheetManager remote(w.node());
            const OPResult loaded = remote.load(file, eng);
            const QString msg = loaded.msg.value_or(QString());
            qInfo("%s load: %s", eng.eng == VMREng::DASK ? "dask" : "plain", qPrintable(loaded.success ? QStringLiteral("read") : msg));
            if (loaded.success) {
                auto state = std::dynamic_pointer_cast<GetWSStateResponse>(
                    remote.api_manager->get_response(remote.webs_client, GetWSStateRequest()));
                QVERIFY(state);
                QCOMPARE(state->total_rows, qint64(3));
            } else {
                QVERIFY2(msg.contains(QLatin1String("could not start")) || msg.contains(QLatin1String("process limit")) ||
                             msg.contains(QLatin1String("Resource temporarily unavailable")),
                         qPrintable(msg));
            }
        }
        QVERIFY2(w.stops_by_itself(velmora_test::wait_ms()), qPrintable(QStringLiteral("no end of its own after the stop signal: ") + w.errors()));
        QVERIFY2(!w.errors().contains(QLatin1String("terminate called")), qPrintable(w.errors()));
    }
    // Nothing it started outlives it (a cluster's processes would hold the user's limit).
    QTRY_VERIFY2_WITH_TIMEOUT(w.processes_of_limited_user() == 0, "processes of the worker's user are left", velmora_test::wait_ms());
}

void TstWorkerGuards::stop_with_a_dask_cluster_under_a_process_limit_data()
{
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("processes");
    QTest::newRow("40, one process") << 40 << 1;
    QTest::newRow("48, two processes") << 48 << 2;
    QTest::newRow("4096, two processes") << 4096 << 2;
}

// A stop signal while a Dask load starts its cluster or reads, near the process limit and far
// from it, ends the worker by itself and every process of the cluster with it, whatever they do.
void TstWorkerGuards::stop_with_a_dask_cluster_under_a_process_limit()
{
    QFETCH(int, limit);
    QFETCH(int, processes);
    WorkerFixtureOptions opts;
    opts.nproc_limit = limit;
    opts.keep_errors = true;
    opts.extra_args << QStringLiteral("--dask-processes") << QString::number(processes);
    WorkerFixture w(opts);
    QVERIFY2(w.start(), qPrintable(w.error()));
    write_file(w.home() + QStringLiteral("/sales.csv"), "region,amount\nN,10\nS,5\nN,7\n");
    // The load is sent and not waited for: the stop comes whether it was answered or not.
    RawClient c(w);
    QVERIFY(c.is_open());
    const int id = create_worker(c);
    QVERIFY(id > 0);
    EngConf dask;
    dask.eng = VMREng::DASK;
    LoadWSRequest load;
    load.conn_conf = NodeFileConnConf(QStringLiteral("sales.csv")).to_dict();
    load.eng_conf = dask.to_dict();
    c.send(load, id);
    // The worker and Python's resource tracker, then the cluster's processes.
    QTRY_VERIFY_WITH_TIMEOUT(w.processes_of_limited_user() >= 3, velmora_test::wait_ms());
    QVERIFY2(w.stops_by_itself(velmora_test::wait_ms()), qPrintable(QStringLiteral("no end of its own after the stop signal: ") + w.errors()));
    QTRY_VERIFY2_WITH_TIMEOUT(w.processes_of_limited_user() == 0, "processes of the cluster are left", velmora_test::wait_ms());
}

void TstWorkerGuards::dask_load_under_a_process_limit_answers_data()
{
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("processes");
    QTest::addColumn<bool>("must_read");
    // One process per core asks for more than these limits leave; two processes fit in the
    // larger ones; a limit far above the need reads as it always did.
    QTest::newRow("32, one per core") << 32 << 0 << false;
    QTest::newRow("48, one per core") << 48 << 0 << false;
    for (int limit : {40, 44, 46, 48, 52, 56})
        QTest::newRow(qPrintable(QStringLiteral("%1, two processes").arg(limit))) << limit << 2 << false;
    QTest::newRow("120, two processes") << 120 << 2 << true;
    QTest::newRow("4096, one per core") << 4096 << 0 << true;
}

// A local Dask cluster that cannot get its processes and threads refuses the load with both
// figures, at once, where its processes would restart without end.
void TstWorkerGuards::dask_load_under_a_process_limit_answers()
{
    QFETCH(int, limit);
    QFETCH(int, processes);
    QFETCH(bool, must_read);
    WorkerFixtureOptions opts;
    opts.nproc_limit = limit;
    if (processes > 0)
        opts.extra_args << QStringLiteral("--dask-processes") << QString::number(processes);
    WorkerFixture w(opts);
    QVERIFY2(w.start(), qPrintable(w.error()));
    write_file(w.home() + QStringLiteral("/sales.csv"), "region,amount\nN,10\nS,5\nN,7\n");
    EngConf dask;
    dask.eng = VMREng::DASK;
    WorksheetManager remote(w.node());
    const OPResult loaded = remote.load(std::make_shared<NodeFileConnConf>(w.home() + QStringLiteral("/sales.csv")), dask);
    const QString msg = loaded.msg.value_or(QString());
    qInfo("dask load under %d: %s", limit, qPrintable(loaded.success ? QStringLiteral("read") : msg));
    if (must_read || loaded.success) {
        QVERIFY2(loaded.success, qPrintable(msg));
        auto state = std::dynamic_pointer_cast<GetWSStateResponse>(remote.api_manager->get_response(remote.webs_client, GetWSStateRequest()));
        QVERIFY(state);
        QCOMPARE(state->total_rows, qint64(3));
    } else {
        QVERIFY2(msg.contains(QLatin1String("process limit")), qPrintable(msg));
    }
    // The worker goes on answering, and a load on one machine still reads.
    WorksheetManager plain(w.node());
    const OPResult again = plain.load(std::make_shared<NodeFileConnConf>(w.home() + QStringLiteral("/sales.csv")));
    QVERIFY2(again.success || again.msg.value_or(QString()).contains(QLatin1String("could not start")),
             qPrintable(again.msg.value_or(QStringLiteral("no word"))));
    QVERIFY(::kill(pid_t(w.pid()), 0) == 0);
}

void TstWorkerGuards::cluster_process_engine_under_a_process_limit_data()
{
    QTest::addColumn<int>("limit");
    QTest::newRow("no limit") << 0;
    for (int limit : {4, 8, 12})
        QTest::newRow(qPrintable(QStringLiteral("%1 processes and threads").arg(limit))) << limit;
}

// The core engine in a Dask process (the partition module in Debian's python3) under a process
// limit: a sort large enough to want the pool's threads runs with the threads it could make,
// where a refused thread start ended the process from inside the pool.
void TstWorkerGuards::cluster_process_engine_under_a_process_limit()
{
    QFETCH(int, limit);
    QTemporaryDir dir(QStringLiteral("/tmp/velmora-partition-XXXXXX"));
    QVERIFY(dir.isValid());
    ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
    const QString out = velmoratest::reachable_out_dir(dir.filePath(QStringLiteral("bin")));
    QVERIFY(!out.isEmpty());
    const QByteArray script = R"(
import json
import numpy as np, pandas as pd
import velmora_partition as vp
n = 3000000
pdf = pd.DataFrame({'x': np.random.default_rng(1).integers(0, 1 << 40, n), 'i': np.arange(n)})
out = vp.apply_step(pdf, json.dumps([{'step_type': 'SORT', 'step_params': {'COLUMN_LIST': ['x'], 'ASCENDING_LIST': [True]}}]))
print(len(out), bool(out['x'].is_monotonic_increasing), sorted(out['i'].tolist()[:5]) != list(range(5)))
)";
    QProcess py;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PYTHONPATH"), out + QStringLiteral("/python"));
    env.insert(QStringLiteral("LD_LIBRARY_PATH"), out);
    env.insert(QStringLiteral("HOME"), dir.path());
    py.setProcessEnvironment(env);
    py.setWorkingDirectory(dir.path());
    // As root, which the limit does not hold, as a user of its own that nothing else runs as.
    const bool root = ::getuid() == 0;
    const uid_t uid = uid_t(300000 + ::getpid() % 100000);
    const rlim_t lim = rlim_t(limit);
    py.setChildProcessModifier([root, uid, lim] {
        if (root && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0))
            ::_exit(126);
        const rlimit r{lim, lim};
        if (lim > 0 && ::setrlimit(RLIMIT_NPROC, &r) != 0)
            ::_exit(126);
    });
    py.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QString::fromUtf8(script)});
    QVERIFY2(py.waitForFinished(velmora_test::wait_ms()), "the Python child under its process limit did not end");
    const QString err = QString::fromLocal8Bit(py.readAllStandardError());
    QVERIFY2(py.exitStatus() == QProcess::NormalExit && py.exitCode() == 0,
             qPrintable(QStringLiteral("exit %1: %2").arg(py.exitCode()).arg(err)));
    QVERIFY2(!err.contains(QLatin1String("terminate called")), qPrintable(err));
    QCOMPARE(QString::fromUtf8(py.readAllStandardOutput()).trimmed(), QStringLiteral("3000000 True True"));
    // A pool cut short by the limit says so.
    if (limit > 0 && limit <= 8)
        QVERIFY2(err.contains(QLatin1String("could not start")), qPrintable(err));
}

void TstWorkerGuards::oversized_message_refused()
{
    RawClient c(m_worker);
    QVERIFY(c.is_open());
    QSignalSpy closed(&c.socket(), &QWebSocket::disconnected);
    CreateFolderRequest big;
    big.full_path = QString(65 * 1024 * 1024, QLatin1Char('a'));
    c.send(big);
    const QJsonObject refused = c.answer(-1, velmora_test::wait_ms());
    const OPResult r = result_of(refused);
    QVERIFY(!r.success);
    QVERIFY2(r.msg.value_or(QString()).contains(QStringLiteral("64 MB")), qPrintable(r.msg.value_or(QString())));
    // The worker itself goes on.
    RawClient next(m_worker);
    QVERIFY(result_of(next.ask(HeartBeatRequest())).success);
}

void TstWorkerGuards::transfer_larger_than_free_space_refused()
{
    auto [client, id, made] = api_manager_glbl().create_worker(m_worker.node());
    QVERIFY(made.success);
    const qint64 free_bytes = QStorageInfo(m_home).bytesAvailable();
    QVERIFY(free_bytes > 0);
    SendFileChunkRequest first;
    first.node_path = QStringLiteral("huge.bin");
    first.transfer_id = QStringLiteral("huge-1");
    first.offset = 0;
    first.total_size = free_bytes + (qint64(1) << 40);
    first.binary = QByteArray(1024, 'x');
    const OPResult r = api_manager_glbl().get_op_result(client, first);
    QVERIFY(!r.success);
    QVERIFY2(r.msg.value_or(QString()).contains(QStringLiteral("does not fit")), qPrintable(r.msg.value_or(QString())));

    // A chunk placed past the size it declared is refused too (it would make a sparse giant).
    SendFileChunkRequest past;
    past.node_path = QStringLiteral("huge.bin");
    past.transfer_id = QStringLiteral("huge-2");
    past.offset = qint64(1) << 40;
    past.total_size = 2048;
    past.binary = QByteArray(1024, 'x');
    QVERIFY(!api_manager_glbl().get_op_result(client, past).success);

    QStringList left = QDir(m_home).entryList({QStringLiteral("huge*"), QStringLiteral(".huge*")}, QDir::Files | QDir::Hidden);
    QVERIFY2(left.isEmpty(), qPrintable(left.join(QLatin1Char(' '))));
}

void TstWorkerGuards::worker_home_made_owner_only()
{
    // The local worker's home lies in the per-user folder: a worker started before anything
    // else made it makes every folder on the way owner-only.
    QTemporaryDir fresh;
    const QString config = fresh.filePath(QStringLiteral(".velmora"));
    const QString home = config + QStringLiteral("/node_home");
    const mode_t mask = ::umask(022);
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), fresh.path());
    p.setProcessEnvironment(env);
    p.start(WorkerFixture::program(), {QStringLiteral("--home"), home, QStringLiteral("--port"), QStringLiteral("0"),
                                       QStringLiteral("--exit-with-parent")});
    ::umask(mask);
    QVERIFY(p.waitForStarted(velmora_test::wait_ms()));
    QDeadlineTimer deadline(velmora_test::wait_ms());
    while (!p.canReadLine() && !deadline.hasExpired())
        p.waitForReadyRead(1000);
    QVERIFY(QString::fromUtf8(p.readLine()).startsWith(QStringLiteral("VELMORA_WORKER")));
    for (const QString &dir : {config, home, home + QStringLiteral("/velmora"), home + QStringLiteral("/velmora/connectors")}) {
        struct stat st {};
        QVERIFY2(::stat(QFile::encodeName(dir).constData(), &st) == 0, qPrintable(dir));
        QVERIFY2((st.st_mode & 07777) == 0700, qPrintable(dir + QStringLiteral(": ") + QString::number(st.st_mode & 07777, 8)));
    }
    p.terminate();
    p.waitForFinished(10000);
}

QTEST_GUILESS_MAIN(TstWorkerGuards)
#include "tst_worker_guards.moc"
