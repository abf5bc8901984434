// Requests whose length the data decides, on the real velmora-worker with PostgreSQL and MariaDB
// servers started on loopback: the client waits as long as the worker says it works on them (a
// short silence limit stands for the default two minutes), gives up on a silent worker, and a
// wait given up, stopped or left ends its read on the worker and on its server.
#include "core/cloud/api/api_def_svc.h"
#include "core/cloud/api/api_manager.h"
#include "core/data/conn_conf.h"
#include "core/data/conn_conf_class.h"
#include "core/data/data_frame.h"
#include "core/data/worksheet_manager.h"
#include "stoppable_ask.h"
#include "support/db_servers.h"
#include "support/worker_fixture.h"
#include "support/peer_missing.h"
#include "worker_peer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

using namespace velmoracore;
using velmoratest::DbServer;
using velmoratest::WorkerFixture;

namespace {
// The client's silence limit in these tests, and how often the worker names what it runs: forty
// records a limit, which a busy machine's worker keeps (three seconds were past it now and then,
// a cold disk under other servers' reads stalling it).
constexpr int SILENCE_MSECS = 10000;
const QStringList PROGRESS_OFTEN{QStringLiteral("--progress-interval-ms"), QStringLiteral("250")};
// What a connection answered before the frames behind which its control answers are asked, and
// when they are asked.
enum First { NOTHING_FIRST, REFUSAL_FIRST, FRAME_FIRST };
enum Moment { WHILE_READING, AT_ONCE, AFTER_A_PAUSE_BEFORE_READING, AFTER_A_PAUSE_WHILE_READING };
// How a client reads what it is sent.
enum Reader { READS_ALL, STOPS_READING, NEVER_READS };
} // namespace

class TstWorkerLongWaits : public QObject {
    Q_OBJECT
    std::unique_ptr<DbServer> m_pg, m_my;
    QString m_pg_error, m_my_error;
    WorkerFixture m_worker{{.extra_args = PROGRESS_OFTEN}};
    // The same, on the web socket alone (a worker without the bulk road): a frame goes beside the load.
    WorkerFixture m_ws_only{{.extra_args = PROGRESS_OFTEN + QStringList{QStringLiteral("--no-bulk-road")}}};
    // One that never says it works on anything, as an older worker.
    WorkerFixture m_silent{{.extra_args = {QStringLiteral("--progress-interval-ms"), QStringLiteral("0")}}};
    // Both: it writes nothing to a connection while its requests wait.
    WorkerFixture m_silent_ws_only{{.extra_args = {QStringLiteral("--progress-interval-ms"), QStringLiteral("0"), QStringLiteral("--no-bulk-road")}}};

    std::shared_ptr<RelationalConnConf> conf(const QString &kind, const QString &sql) const
    {
        const bool pg = kind == QLatin1String("postgres");
        const DbServer &s = pg ? *m_pg : *m_my;
        auto c = ConnConfClassFactory::get_conn_conf_class(pg ? VMRConn::POSTGRESQL : VMRConn::MYSQL)
                     ->create({{"host", "127.0.0.1"}, {"port", QString::number(s.port())}, {"database", DbServer::DATABASE},
                               {"username", DbServer::USER}, {"password", DbServer::PASSWORD}});
        auto r = std::dynamic_pointer_cast<RelationalConnConf>(c);
        r->sql_query = sql;
        return r;
    }
    static QString sleeping(const QString &kind, int secs)
    {
        return (kind == QLatin1String("postgres") ? QStringLiteral("select pg_sleep(%1) as id") : QStringLiteral("select sleep(%1) as id"))
            .arg(secs);
    }
    // The sleeping queries the server runs now (-1 when it cannot be asked). Those that sleep,
    // not those whose text holds a sleep: the worker's check prepares a read's statement several
    // times before it runs it, which a count by text took for the read, then for none.
    int running(const QString &kind) const
    {
        QString out;
        const bool asked = kind == QLatin1String("postgres")
                               ? m_pg->admin_sql(QStringLiteral("select count(*) from pg_stat_activity where wait_event = 'PgSleep'"), &out)
                               : m_my->admin_sql(QStringLiteral("select count(*) from information_schema.processlist where "
                                                                "state = 'User sleep' and id <> connection_id()"),
                                                 &out);
        return asked ? out.trimmed().toInt() : -1;
    }
    bool can_run(const QString &kind) const
    {
        return kind == QLatin1String("postgres") ? m_pg_error.isEmpty() : m_my_error.isEmpty();
    }
    static void add_kinds()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("postgres") << QStringLiteral("postgres");
        QTest::newRow("mariadb") << QStringLiteral("mariadb");
    }
    // A CSV of 800,000 rows (20 MB) in the worker's home, made once.
    static QString twenty_mb_csv(const WorkerFixture &w)
    {
        const QString csv = QDir(w.home()).filePath(QStringLiteral("twenty_mb.csv"));
        if (QFile::exists(csv))
            return csv;
        QFile f(csv + QStringLiteral(".part"));
        if (!f.open(QIODevice::WriteOnly))
            return {};
        QByteArray text = "id,value,name\n";
        for (int i = 0; i < 800000; ++i)
            text += QByteArray::number(i) + ',' + QByteArray::number(i * 3.25) + ",name_" + QByteArray::number(i) + '\n';
        if (f.write(text) != text.size())
            return {};
        f.close();
        return f.rename(csv) ? csv : QString();
    }
    static std::shared_ptr<LoadWSRequest> load_of(const std::shared_ptr<RelationalConnConf> &c)
    {
        auto load = std::make_shared<LoadWSRequest>();
        load->conn_conf = worker_dict_of(*c);
        return load;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(m_worker.start(), qPrintable(m_worker.error()));
        QVERIFY2(m_ws_only.start(), qPrintable(m_ws_only.error()));
        QVERIFY2(m_silent.start(), qPrintable(m_silent.error()));
        QVERIFY2(m_silent_ws_only.start(), qPrintable(m_silent_ws_only.error()));
        m_pg = std::make_unique<DbServer>(DbServer::Kind::Postgres);
        m_my = std::make_unique<DbServer>(DbServer::Kind::MariaDb);
        if (!m_pg->start())
            m_pg_error = m_pg->error();
        if (!m_my->start())
            m_my_error = m_my->error();
    }

    // A load or a query that runs past the silence limit is answered with its rows: the worker
    // says meanwhile that it works on it. A frame asked behind the load waits for it the same way.
    void a_read_past_the_silence_limit_is_answered_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("load");
        for (const char *kind : {"postgres", "mariadb"}) {
            QTest::addRow("%s, a load and its frame", kind) << QString::fromLatin1(kind) << true;
            QTest::addRow("%s, a preview", kind) << QString::fromLatin1(kind) << false;
        }
    }
    void a_read_past_the_silence_limit_is_answered()
    {
        QFETCH(QString, kind);
        QFETCH(bool, load);
        if (!can_run(kind))
            VELMORA_PEER_MISSING(qPrintable(kind + QStringLiteral(" could not start: ") + m_pg_error + m_my_error));
        const int secs = 2 * SILENCE_MSECS / 1000;
        auto [client, id, made] = api_manager_glbl().create_worker(m_worker.node());
        QVERIFY(made.success);
        client->timeout_msecs = SILENCE_MSECS;
        const auto c = conf(kind, sleeping(kind, secs));
        QElapsedTimer clock;
        clock.start();
        if (!load) {
            PreviewRequest req;
            req.conn_conf = worker_dict_of(*c);
            req.preview_rows = 10;
            APIResponsePtr answer;
            try {
                answer = api_manager_glbl().get_response(client, req);
            } catch (const VMRError &e) {
                QFAIL(qPrintable(e.message()));
            }
            QVERIFY2(answer->op_result.success, qPrintable(answer->op_result.msg.value_or(QString())));
            QVERIFY(clock.elapsed() >= secs * 1000);
            return;
        }
        // The frame is sent while the load still runs: it waits for the worksheet, then answers.
        std::optional<DataFrame> frame;
        OPResult frame_result;
        std::thread framing;
        auto join = qScopeGuard([&] {
            if (framing.joinable())
                framing.join();
        });
        const OPResult loaded = api_manager_glbl().get_op_result(client, *load_of(c), [&] {
            if (!framing.joinable())
                framing = std::thread([&, client = client] {
                    try {
                        auto [df, got] = api_manager_glbl().get_df(client, GetDFRequest());
                        frame = std::move(df);
                        frame_result = got;
                    } catch (const VMRError &e) {
                        frame_result = OPResult::fail(e.message());
                    }
                });
            return false;
        });
        QVERIFY2(loaded.success, qPrintable(loaded.msg.value_or(QString())));
        QVERIFY(clock.elapsed() >= secs * 1000);
        framing.join();
        join.dismiss();
        QVERIFY2(frame_result.success, qPrintable(frame_result.msg.value_or(QString())));
        QVERIFY(frame);
        QCOMPARE(frame->num_rows(), 1);
    }

    // User code that runs past the silence limit is answered the same way.
    void user_code_past_the_silence_limit_is_answered()
    {
        const QString csv = QDir(m_worker.home()).filePath(QStringLiteral("small.csv"));
        QFile f(csv);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("a,b\n1,2\n3,4\n");
        f.close();
        WorksheetManager wsm(m_worker.node());
        const OPResult loaded = wsm.load(std::make_shared<NodeFileConnConf>(csv));
        QVERIFY2(loaded.success, qPrintable(loaded.msg.value_or(QString())));
        wsm.webs_client->timeout_msecs = SILENCE_MSECS;
        const int secs = 2 * SILENCE_MSECS / 1000;
        TestCodeRequest req;
        req.sampling_method = QStringLiteral("TOP");
        req.sample_size = 2;
        req.code_block_encoded = QString::fromLatin1(
            QStringLiteral("import time\ndef f(df):\n    time.sleep(%1)\n    return df\n").arg(secs).toUtf8().toBase64());
        QElapsedTimer clock;
        clock.start();
        try {
            const auto answer = api_manager_glbl().get_response(wsm.webs_client, req);
            QVERIFY2(answer->op_result.success, qPrintable(answer->op_result.msg.value_or(QString())));
        } catch (const VMRError &e) {
            QFAIL(qPrintable(e.message()));
        }
        QVERIFY(clock.elapsed() >= secs * 1000);
    }

    // Long user code, in a step or a code test of Python or SQL, ends on the worker as soon as its
    // client cancels it or leaves, not when the code would (minutes on): the request is answered
    // as stopped, the worksheet keeps the steps that ran before it, and the next request on it is
    // served.
    void stopped_or_left_code_ends_on_the_worker_data()
    {
        QTest::addColumn<QString>("what");
        QTest::addColumn<bool>("leave");
        for (const char *what : {"a code step", "a code test", "an SQL test"})
            for (const bool leave : {false, true})
                QTest::addRow("%s, %s", what, leave ? "its client left" : "cancelled") << QString::fromLatin1(what) << leave;
    }
    void stopped_or_left_code_ends_on_the_worker()
    {
        QFETCH(QString, what);
        QFETCH(bool, leave);
        const bool code_test = what != QLatin1String("a code step");
        const bool sql = what == QLatin1String("an SQL test");
        const QString csv = QDir(m_worker.home()).filePath(QStringLiteral("stopped_code.csv"));
        QFile f(csv);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("a,b\n1,2\n3,4\n");
        f.close();
        auto [client, id, made] = api_manager_glbl().create_worker(m_worker.node());
        QVERIFY(made.success);
        auto [watcher, watcher_id, watcher_made] = api_manager_glbl().create_worker(m_worker.node());
        QVERIFY(watcher_made.success);
        LoadWSRequest load;
        load.conn_conf = NodeFileConnConf(csv).to_dict();
        QVERIFY(api_manager_glbl().get_op_result(client, load).success);

        const QString code = QStringLiteral("import time\ndef f(df):\n    for i in range(1200):\n        time.sleep(0.1)\n    return df\n");
        const Step twice(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, QStringLiteral("c")},
                                                 {StepParam::FORMULA_EXPRESSION, QStringLiteral("col[a] * 2")}});
        const Step sort(StepType::SORT, {{StepParam::COLUMN_LIST, QStringList{QStringLiteral("a")}}, {StepParam::ASCENDING_LIST, QVariantList{false}}});
        RunStepsRequest run;
        run.step_dict_list = steps_to_dict(
            {twice, Step(StepType::RUN_CODE, {{StepParam::CODE_BLOCK, encode_code_block(code)}, {StepParam::CODE_BLOCK_IS_ENCODED, true}}), sort});
        TestCodeRequest probe;
        probe.sampling_method = QStringLiteral("TOP");
        probe.sample_size = 2;
        // Counts far past what SQLite counts in minutes.
        const QString query = QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000000000) "
                                             "SELECT count(*) AS n FROM c");
        probe.code_block_encoded = QString::fromLatin1((sql ? query : code).toUtf8().toBase64());
        probe.is_sql = sql;
        const APIRequest &req = code_test ? static_cast<const APIRequest &>(probe) : run;

        velmoratest::StoppableAsk ask([&, client = client](const std::function<bool()> &stopped) {
            api_manager_glbl().get_response(client, req, 900000, stopped);
        });
        // Gone before the ask, whose end waits for it.
        auto closing = qScopeGuard([&, client = client] {
            ask.stop = true;
            client->close();
        });
        const auto state_of = [](const WebsClientPtr &c) {
            return std::dynamic_pointer_cast<GetWSStateResponse>(api_manager_glbl().get_response(c, GetWSStateRequest()));
        };
        // The code runs: the worksheet is busy, and stays so.
        QTRY_VERIFY_WITH_TIMEOUT(state_of(client)->busy, velmora_test::wait_ms());
        QTest::qWait(1000);
        QVERIFY2(!ask.ended, qPrintable(ask.outcome));
        QVERIFY(state_of(client)->busy);
        if (leave)
            client->close();
        else
            ask.stop = true;
        QTRY_VERIFY_WITH_TIMEOUT(ask.ended, velmora_test::wait_ms());
        if (!leave)
            QCOMPARE(ask.outcome, QStringLiteral("stopped"));

        // The worker's answer, read from its log by another client.
        const QString failed_line = QStringLiteral("worker %1 %2 failed: ").arg(id).arg(req.kind());
        QStringList lines;
        QTRY_VERIFY_WITH_TIMEOUT(!(lines = std::dynamic_pointer_cast<ViewLogsResponse>(api_manager_glbl().get_response(watcher, ViewLogsRequest()))
                                               ->logs.split(QLatin1Char('\n'))
                                               .filter(failed_line))
                                      .isEmpty(), velmora_test::wait_ms());
        QCOMPARE(lines.size(), 1);
        const QString told = code_test ? QStringLiteral("The code test was stopped: the request was cancelled or its client left")
                                       : QStringLiteral("The run of the steps was stopped: the request was cancelled or its client left. "
                                                        "Custom Code failed: The code was stopped");
        QVERIFY2(lines[0].contains(told), qPrintable(lines[0]));

        // The worksheet holds the load and the step before the code; the next request on it is
        // served, from the same connection or, once its client left, from another.
        const WebsClientPtr next = leave ? watcher : client;
        next->worker_id = id;
        const auto state = state_of(next);
        QVERIFY(!state->busy);
        const StepList kept = get_steps_from_dict(QVariant(state->step_dict_list));
        QCOMPARE(kept.size(), code_test ? 1 : 2);
        QCOMPARE(kept.first().step_type, StepType::LOAD);
        if (!code_test)
            QCOMPARE(kept.last(), twice);
        RunStepsRequest after;
        after.step_dict_list = steps_to_dict({sort});
        const OPResult sorted = api_manager_glbl().get_op_result(next, after);
        QVERIFY2(sorted.success, qPrintable(sorted.msg.value_or(QString())));
    }

    // A worker that says nothing of the request leaves the client waiting no longer than the
    // silence limit; the client that gives up ends the read on the worker and on its server.
    void a_silent_worker_times_out_and_the_read_ends_data() { add_kinds(); }
    void a_silent_worker_times_out_and_the_read_ends()
    {
        QFETCH(QString, kind);
        if (!can_run(kind))
            VELMORA_PEER_MISSING(qPrintable(kind + QStringLiteral(" could not start: ") + m_pg_error + m_my_error));
        QCOMPARE(running(kind), 0);
        auto [client, id, made] = api_manager_glbl().create_worker(m_silent.node());
        QVERIFY(made.success);
        QElapsedTimer clock;
        clock.start();
        QString error;
        try {
            api_manager_glbl().get_response(client, *load_of(conf(kind, sleeping(kind, 600))), SILENCE_MSECS);
        } catch (const TimeoutError &e) {
            error = e.message();
        }
        QCOMPARE(error, QStringLiteral("The Cloud Worker did not answer LoadWSRequest within %1 seconds").arg(SILENCE_MSECS / 1000));
        QVERIFY(clock.elapsed() >= SILENCE_MSECS);
        QTRY_COMPARE_WITH_TIMEOUT(running(kind), 0, velmora_test::wait_ms());
        // The client goes on with the next request.
        QVERIFY(api_manager_glbl().get_op_result(client, HeartBeatRequest()).success);
    }

    // A client that did not run for longer than the silence limit (a busy or a suspended
    // machine) reads what the worker said meanwhile before it calls the worker silent: a load
    // and a frame waiting for it on the bulk road wait on, and the load ends when stopped.
    void a_client_stopped_past_the_silence_limit_waits_on()
    {
        const QString kind = QStringLiteral("postgres");
        if (!can_run(kind))
            VELMORA_PEER_MISSING(qPrintable(QStringLiteral("postgres could not start: ") + m_pg_error));
        QCOMPARE(running(kind), 0);
        auto [client, id, made] = api_manager_glbl().create_worker(m_worker.node());
        QVERIFY(made.success);
        QVERIFY(client->uses_bulk_road());
        client->timeout_msecs = SILENCE_MSECS;
        const auto load = load_of(conf(kind, sleeping(kind, 600)));
        velmoratest::StoppableAsk ask([&, client = client](const std::function<bool()> &stopped) {
            api_manager_glbl().get_response(client, *load, std::nullopt, stopped);
        });
        QTRY_VERIFY2_WITH_TIMEOUT(ask.ended || running(kind) == 1,
                                  qPrintable(QStringLiteral("%1 sleeping read(s) on the server").arg(running(kind))),
                                  velmora_test::wait_ms());
        QVERIFY2(!ask.ended, qPrintable(ask.outcome));
        std::atomic<bool> frame_sent{false};
        velmoratest::StoppableAsk frame([&, client = client](const std::function<bool()> &stopped) {
            api_manager_glbl().get_df(client, GetDFRequest(), [&] {
                frame_sent = true;
                return stopped();
            });
        });
        QTRY_VERIFY_WITH_TIMEOUT(frame_sent, velmora_test::wait_ms());
        // This whole process stops for longer than the limit; the worker goes on meanwhile.
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString resumed = dir.filePath(QStringLiteral("resumed"));
        const QString pid = QString::number(QCoreApplication::applicationPid());
        QVERIFY(QProcess::startDetached(QStringLiteral("/bin/sh"),
                                        {QStringLiteral("-c"), QStringLiteral("kill -STOP %1 && sleep %2 && : > '%3'; kill -CONT %1")
                                                                   .arg(pid)
                                                                   .arg(SILENCE_MSECS / 1000 + 2)
                                                                   .arg(resumed)}));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(resumed), velmora_test::wait_ms());
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 2 * SILENCE_MSECS && !ask.ended && !frame.ended)
            QTest::qWait(100);
        QVERIFY2(!ask.ended, qPrintable(ask.outcome));
        QVERIFY2(!frame.ended, qPrintable(frame.outcome));
        QCOMPARE(running(kind), 1);
        ask.stop = true;
        frame.stop = true;
        QTRY_VERIFY_WITH_TIMEOUT(ask.ended, velmora_test::wait_ms());
        QCOMPARE(ask.outcome, QStringLiteral("stopped"));
        QTRY_VERIFY_WITH_TIMEOUT(frame.ended, velmora_test::wait_ms());
        QTRY_COMPARE_WITH_TIMEOUT(running(kind), 0, velmora_test::wait_ms());
    }

    // A load the user stops long after the silence limit (it waited meanwhile) ends on the server,
    // whatever its connection holds queued behind it: frames waiting for the load's worksheet on
    // the web socket (past the first the worker holds them for room) or on the bulk road. Run
    // again and again, as a cancel read late passes now and then.
    void a_stopped_long_load_ends_on_the_server_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("frames");
        QTest::addColumn<bool>("bulk");
        for (const char *kind : {"postgres", "mariadb"}) {
            for (int frames = 0; frames <= 4; ++frames)
                QTest::addRow("%s, %d frames on the web socket", kind, frames) << QString::fromLatin1(kind) << frames << false;
            QTest::addRow("%s, 2 frames on the bulk road", kind) << QString::fromLatin1(kind) << 2 << true;
        }
    }
    void a_stopped_long_load_ends_on_the_server()
    {
        QFETCH(QString, kind);
        QFETCH(int, frames);
        QFETCH(bool, bulk);
        if (!can_run(kind))
            VELMORA_PEER_MISSING(qPrintable(kind + QStringLiteral(" could not start: ") + m_pg_error + m_my_error));
        auto [client, id, made] = api_manager_glbl().create_worker((bulk ? m_worker : m_ws_only).node());
        QVERIFY(made.success);
        QCOMPARE(client->uses_bulk_road(), bulk);
        client->timeout_msecs = SILENCE_MSECS;
        const auto load = load_of(conf(kind, sleeping(kind, 600)));
        for (int run = 0; run < 20; ++run) {
            QCOMPARE(running(kind), 0);
            velmoratest::StoppableAsk ask([&, client = client](const std::function<bool()> &stopped) {
                api_manager_glbl().get_response(client, *load, std::nullopt, stopped);
            });
            // The read runs on the server, or what ended the wait says why it does not.
            QTRY_VERIFY2_WITH_TIMEOUT(ask.ended || running(kind) == 1,
                                      qPrintable(QStringLiteral("%1 sleeping read(s) on the server").arg(running(kind))),
                                  velmora_test::wait_ms());
            QVERIFY2(!ask.ended, qPrintable(ask.outcome));
            // Each frame is on its way once its wait began; the cancel goes after them.
            std::deque<std::atomic<bool>> sent;
            std::atomic<bool> stop_frames{false};
            std::vector<std::thread> framing;
            auto join = qScopeGuard([&] {
                stop_frames = true;
                for (std::thread &t : framing)
                    t.join();
            });
            for (int i = 0; i < frames; ++i) {
                std::atomic<bool> *flag = &sent.emplace_back(false);
                framing.emplace_back([&, flag, client = client] {
                    try {
                        api_manager_glbl().get_df(client, GetDFRequest(), [&, flag] {
                            *flag = true;
                            return stop_frames.load();
                        });
                    } catch (...) {
                    }
                });
                QTRY_VERIFY_WITH_TIMEOUT(*flag, velmora_test::wait_ms());
            }
            if (run == 0) {
                QElapsedTimer clock;
                clock.start();
                while (clock.elapsed() < 2 * SILENCE_MSECS && !ask.ended)
                    QTest::qWait(100);
                QVERIFY2(!ask.ended, qPrintable(ask.outcome));
                // What the server runs, and what ended the wait if it ended meanwhile.
                const int reads = running(kind);
                if (reads != 1) {
                    // Only to tell what ended it: the failure comes either way.
                    (void)QTest::qWaitFor([&] { return ask.ended.load(); }, 10000);
                    QFAIL(qPrintable(QStringLiteral("%1 sleeping read(s) on the server after %2 ms (%3); the wait %4")
                                         .arg(reads)
                                         .arg(clock.elapsed())
                                         .arg(reads < 0 ? (kind == QLatin1String("postgres") ? m_pg : m_my)->error() : QString(),
                                              ask.ended ? QStringLiteral("ended: ") + ask.outcome : QStringLiteral("goes on"))));
                }
            }
            ask.stop = true;
            QTRY_VERIFY_WITH_TIMEOUT(ask.ended, velmora_test::wait_ms());
            QCOMPARE(ask.outcome, QStringLiteral("stopped"));
            QTRY_COMPARE_WITH_TIMEOUT(running(kind), 0, velmora_test::wait_ms());
        }
    }

    // Frames held for room past what a connection keeps of them in memory wait on disk, and the
    // connection is read on: a cancel behind them all is acted on at once, and one naming a held
    // frame, in memory or on disk, answers it as not made. Every other frame is answered.
    void a_cancel_behind_frames_held_on_disk_is_read()
    {
        const QString kind = QStringLiteral("postgres");
        if (!can_run(kind))
            VELMORA_PEER_MISSING(qPrintable(QStringLiteral("postgres could not start: ") + m_pg_error));
        QCOMPARE(running(kind), 0);
        auto [watcher, id, made] = api_manager_glbl().create_worker(m_ws_only.node());
        QVERIFY(made.success);
        Peer peer(m_ws_only.port(), m_ws_only.node()->access_token().toUtf8(), false);
        QVERIFY(peer.open);
        peer.read_answers();
        auto leave = qScopeGuard([&] { peer.abort(); });
        peer.send(1, load_of(conf(kind, sleeping(kind, 600)))->to_json(), {}, id);
        QTRY_COMPARE_WITH_TIMEOUT(running(kind), 1, velmora_test::wait_ms());
        // The first waits for the load's worksheet, the others for room; each carries 1 KB
        // more than it needs, so most of them pass the memory bound.
        constexpr int FRAMES = 300;
        QJsonObject frame = GetDFRequest().to_json();
        frame.insert(QStringLiteral("padding"), QString(1024, QLatin1Char('x')));
        for (int i = 0; i < FRAMES; ++i)
            peer.send(100 + i, frame, {}, id);
        const QList<qint64> cancelled{110, 100 + FRAMES - 20};
        for (const qint64 target : cancelled + QList<qint64>{1}) {
            CancelRequest cancel;
            cancel.cancel_request_id = target;
            peer.send(10000 + target, cancel.to_json(), {}, id);
        }
        QTRY_COMPARE_WITH_TIMEOUT(running(kind), 0, velmora_test::wait_ms());
        QTRY_VERIFY_WITH_TIMEOUT(peer.answers.size() == std::size_t(FRAMES + 4), velmora_test::wait_ms());
        for (int i = 0; i < FRAMES; ++i)
            QVERIFY2(peer.answers.count(100 + i), qPrintable(QString::number(100 + i)));
        for (const qint64 target : cancelled)
            QVERIFY(!peer.answers.at(target).success);
        const QStringList not_made = std::dynamic_pointer_cast<ViewLogsResponse>(api_manager_glbl().get_response(watcher, ViewLogsRequest()))
                                         ->logs.split(QLatin1Char('\n'))
                                         .filter(QStringLiteral("worker %1 GetDFRequest").arg(id))
                                         .filter(QStringLiteral("was not made"));
        QCOMPARE(not_made.size(), cancelled.size());
    }

    // Answers still being sent never hold back a cancel on their connection: a running load with
    // two whole frames of a 20 MB worksheet, or two 16 MB file chunks, asked after it that the
    // client does not read or reads at 40 or 200 KiB/s, and 0 to 6 frames behind them, ends on
    // its server at the cancel. Twenty runs each, a new connection each.
    void a_cancel_behind_answers_being_sent_ends_the_read_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("frames_ahead");
        QTest::addColumn<qint64>("read_rate");
        for (const char *kind : {"postgres", "mariadb"})
            for (const bool frames_ahead : {true, false})
                for (const qint64 rate : {qint64(0), qint64(40) << 10, qint64(200) << 10})
                    QTest::addRow("%s, %s %s", kind, frames_ahead ? "frames" : "chunks",
                                  rate == 0 ? "unread" : qPrintable(QStringLiteral("read at %1 KiB/s").arg(rate >> 10)))
                        << QString::fromLatin1(kind) << frames_ahead << rate;
    }
    void a_cancel_behind_answers_being_sent_ends_the_read()
    {
        QFETCH(QString, kind);
        QFETCH(bool, frames_ahead);
        QFETCH(qint64, read_rate);
        if (!can_run(kind))
            VELMORA_PEER_MISSING(qPrintable(kind + QStringLiteral(" could not start: ") + m_pg_error + m_my_error));
        QCOMPARE(running(kind), 0);
        const QDir home(m_ws_only.home());
        const QString csv = twenty_mb_csv(m_ws_only), bin = home.filePath(QStringLiteral("sixteen_mb.bin"));
        QVERIFY(!csv.isEmpty());
        if (!QFile::exists(bin))
            QVERIFY(write_file(bin, random_bytes(qint64(16) << 20, 61)));
        auto [watcher, big, made] = api_manager_glbl().create_worker(m_ws_only.node());
        QVERIFY(made.success);
        LoadWSRequest load_csv;
        load_csv.conn_conf = NodeFileConnConf(csv).to_dict();
        const OPResult loaded = api_manager_glbl().get_op_result(watcher, load_csv);
        QVERIFY2(loaded.success, qPrintable(loaded.msg.value_or(QString())));
        auto [sleeper, sleeping_id, sleeper_made] = api_manager_glbl().create_worker(m_ws_only.node());
        QVERIFY(sleeper_made.success);
        // Their worker processes are free for the next rows once no client names them.
        auto close_clients = qScopeGuard([&, watcher = watcher, sleeper = sleeper] {
            watcher->close();
            sleeper->close();
        });
        const QJsonObject load = load_of(conf(kind, sleeping(kind, 600)))->to_json();
        const QByteArray token = m_ws_only.node()->access_token().toUtf8();
        for (int run = 0; run < 20; ++run) {
            QCOMPARE(running(kind), 0);
            Peer peer(m_ws_only.port(), token, false, true);
            QVERIFY(peer.open);
            auto leave = qScopeGuard([&] { peer.abort(); });
            peer.send(10, load, {}, sleeping_id);
            QTRY_COMPARE_WITH_TIMEOUT(running(kind), 1, velmora_test::wait_ms());
            for (qint64 id = 1; id <= 2; ++id)
                peer.send(id, frames_ahead ? GetDFRequest().to_json() : chunk_of(bin, 0, qint64(16) << 20).to_json(), {}, big);
            // The first answer is on its way and fills what the peer's socket takes.
            QTRY_VERIFY_WITH_TIMEOUT(peer.received() > 0, velmora_test::wait_ms());
            if (read_rate > 0)
                peer.read_slowly(read_rate);
            for (int i = 0; i < run % 7; ++i)
                peer.send(20 + i, GetDFRequest().to_json(), {}, sleeping_id);
            CancelRequest cancel;
            cancel.cancel_request_id = 10;
            peer.send(30, cancel.to_json(), {}, sleeping_id);
            QTRY_COMPARE_WITH_TIMEOUT(running(kind), 0, velmora_test::wait_ms());
        }
    }

    // Answers being sent never hold back a control answer on their connection: a heartbeat and
    // then the cancel of a running load, asked behind 90 MB of frames that the client reads at
    // 40 or 200 KiB/s (they would take many minutes), are answered at the next end of a part
    // message, long before the frames end, on either road; the cancelled load's answer comes as
    // soon. On the web socket the worker writes little past what the client's program has read
    // (its pings' answers tell), so whatever the connection answered first, whatever the
    // client's receive buffer, on a new connection and after the client paused, it reads at most
    // a second of its pace before each answer; one that answers no ping is still served.
    void control_answers_pass_the_frames_being_sent_data()
    {
        QTest::addColumn<bool>("bulk");
        QTest::addColumn<int>("receive_buffer"); // 0: the system's default
        QTest::addColumn<qint64>("read_rate");
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("moment");
        QTest::addColumn<bool>("answers_pings");
        const qint64 slow = qint64(40) << 10, faster = qint64(200) << 10;
        const auto buffer_name = [](int buffer) { return buffer ? "a 4 MB" : "the default"; };
        // Little waits unread in the peer's own system: what waits ahead is the worker's.
        for (const bool bulk : {false, true})
            QTest::addRow("%s, an 8 KB receive buffer", bulk ? "the bulk road" : "the web socket")
                << bulk << (8 << 10) << slow << int(NOTHING_FIRST) << int(WHILE_READING) << true;
        const char *firsts[] = {"frames first", "a refusal first", "a small frame first"};
        for (const int first : {NOTHING_FIRST, REFUSAL_FIRST, FRAME_FIRST})
            for (const int buffer : {0, 4 << 20})
                for (const qint64 rate : {slow, faster})
                    QTest::addRow("%s, %s receive buffer, read at %lld KiB/s", firsts[first], buffer_name(buffer), (long long)(rate >> 10))
                        << false << buffer << rate << first << int(WHILE_READING) << true;
        const char *moments[] = {"", "asked at once on a new connection", "after a 3 s pause before reading",
                                 "after a 3 s pause while reading"};
        for (const int moment : {AT_ONCE, AFTER_A_PAUSE_BEFORE_READING, AFTER_A_PAUSE_WHILE_READING})
            for (const int buffer : {0, 4 << 20})
                for (const qint64 rate : {slow, faster})
                    QTest::addRow("%s, %s receive buffer, read at %lld KiB/s", moments[moment], buffer_name(buffer), (long long)(rate >> 10))
                        << false << buffer << rate << int(NOTHING_FIRST) << moment << true;
        QTest::newRow("a client that answers no ping") << false << 0 << faster << int(NOTHING_FIRST) << int(WHILE_READING) << false;
    }
    void control_answers_pass_the_frames_being_sent()
    {
        QFETCH(bool, bulk);
        QFETCH(int, receive_buffer);
        QFETCH(qint64, read_rate);
        QFETCH(int, first);
        QFETCH(int, moment);
        QFETCH(bool, answers_pings);
        const QString kind = QStringLiteral("postgres");
        if (!can_run(kind))
            VELMORA_PEER_MISSING(qPrintable(QStringLiteral("postgres could not start: ") + m_pg_error));
        QCOMPARE(running(kind), 0);
        WorkerFixture &worker = bulk ? m_worker : m_ws_only;
        const QString csv = twenty_mb_csv(worker);
        QVERIFY(!csv.isEmpty());
        auto [watcher, big, made] = api_manager_glbl().create_worker(worker.node());
        QVERIFY(made.success);
        auto [sleeper, sleeping_id, sleeper_made] = api_manager_glbl().create_worker(worker.node());
        QVERIFY(sleeper_made.success);
        auto close_clients = qScopeGuard([&, watcher = watcher, sleeper = sleeper] {
            watcher->close();
            sleeper->close();
        });
        LoadWSRequest load_csv;
        load_csv.conn_conf = NodeFileConnConf(csv).to_dict();
        const OPResult loaded = api_manager_glbl().get_op_result(watcher, load_csv);
        QVERIFY2(loaded.success, qPrintable(loaded.msg.value_or(QString())));
        const auto one = api_manager_glbl().get_response(watcher, GetDFRequest());
        QVERIFY(one->op_result.success);
        const qint64 frame_bytes = one->binary.size();
        const int frames = int((qint64(90) << 20) / frame_bytes) + 1;

        Peer peer(worker.port(), worker.node()->access_token().toUtf8(), bulk, false, receive_buffer);
        QVERIFY2(peer.open, qPrintable(peer.failure));
        peer.answers_pings = answers_pings;
        auto leave = qScopeGuard([&] { peer.abort(); });
        if (moment != AFTER_A_PAUSE_BEFORE_READING)
            peer.read_slowly(read_rate);
        if (first == REFUSAL_FIRST) {
            // A load refused at once, its answer read before anything else is asked.
            peer.send(900, LoadWSRequest().to_json(), {}, sleeping_id);
            QTRY_VERIFY_WITH_TIMEOUT(peer.answers.count(900), velmora_test::wait_ms());
            QVERIFY(!peer.answers.at(900).success);
        } else if (first == FRAME_FIRST) {
            GetDFRequest top;
            top.sampling_method = QStringLiteral("TOP");
            top.sample_size_app = 10;
            peer.send(901, top.to_json(), {}, big);
            QTRY_VERIFY_WITH_TIMEOUT(peer.answers.count(901), velmora_test::wait_ms());
            QVERIFY(peer.answers.at(901).success && peer.answers.at(901).size > 0);
        }
        // The load runs before the frames fill the connection's bound (a request after them waits
        // unstarted); then the frames.
        peer.send(1000, load_of(conf(kind, sleeping(kind, 600)))->to_json(), {}, sleeping_id);
        QTRY_COMPARE_WITH_TIMEOUT(running(kind), 1, velmora_test::wait_ms());
        for (int i = 0; i < frames; ++i)
            peer.send(1 + i, GetDFRequest().to_json(), {}, big);
        switch (moment) {
        case WHILE_READING:
            // Two seconds of the pace into the first frame, past what the peer's system took
            // while it did not read.
            QTRY_VERIFY_WITH_TIMEOUT(peer.bytes_taken > 2 * read_rate, velmora_test::wait_ms());
            break;
        case AT_ONCE:
            QTRY_VERIFY_WITH_TIMEOUT(peer.bytes_taken > 0, velmora_test::wait_ms());
            break;
        case AFTER_A_PAUSE_BEFORE_READING:
            // The client's program is busy for three seconds from the first bytes that reach it.
            QTRY_VERIFY_WITH_TIMEOUT(peer.received() > 0, velmora_test::wait_ms());
            QTest::qWait(3000);
            peer.read_slowly(read_rate);
            break;
        case AFTER_A_PAUSE_WHILE_READING:
            QTRY_VERIFY_WITH_TIMEOUT(peer.bytes_taken > 2 * read_rate, velmora_test::wait_ms());
            peer.pause_reading(3000);
            QTRY_VERIFY_WITH_TIMEOUT(!peer.paused(), velmora_test::wait_ms());
            break;
        }
        // The heartbeat, then the cancel of the running load, each once the one before was
        // answered: the bytes the client read before each answer.
        constexpr qint64 HEARTBEAT = 2000, CANCEL = 2001;
        qint64 ahead[2] = {0, 0};
        qint64 msecs[2] = {0, 0};
        for (const qint64 control : {HEARTBEAT, CANCEL}) {
            const qint64 taken = peer.bytes_taken;
            QElapsedTimer clock;
            clock.start();
            if (control == CANCEL) {
                CancelRequest c;
                c.cancel_request_id = 1000;
                peer.send(control, c.to_json(), {}, sleeping_id);
            } else {
                peer.send(control, HeartBeatRequest().to_json(), {}, big);
            }
            QTRY_VERIFY_WITH_TIMEOUT(peer.answers.count(control), velmora_test::wait_ms());
            QVERIFY(peer.answers.at(control).success);
            msecs[control - HEARTBEAT] = clock.elapsed();
            ahead[control - HEARTBEAT] = peer.answers.at(control).taken_before - taken;
        }
        qInfo("answered in %lld and %lld ms, behind %lld and %lld KiB of frames of %d x %lld MB", (long long)msecs[0],
              (long long)msecs[1], (long long)(ahead[0] >> 10), (long long)(ahead[1] >> 10), frames, (long long)(frame_bytes >> 20));
        // The frames would take many minutes; what went ahead is a piece of one.
        QVERIFY(!peer.answers.count(1));
        for (int i = 0; i < 2; ++i) {
            const QString said = QStringLiteral("the %1 was answered behind %2 bytes, in %3 ms")
                                     .arg(i ? QStringLiteral("cancel") : QStringLiteral("heartbeat"))
                                     .arg(ahead[i])
                                     .arg(msecs[i]);
            if (receive_buffer == (8 << 10)) {
                QVERIFY2(ahead[i] < (128 << 10), qPrintable(said));
                QVERIFY2(msecs[i] < 5000, qPrintable(said));
            } else if (answers_pings) {
                // About half a second of the reader's pace, whatever its system holds (112 KiB
                // and more at 40 KiB/s when the worker filled it); two seconds' worth leaves room
                // for a busy machine's stalls of this reader's own program, which its pings' waits
                // count as its pace.
                QVERIFY2(ahead[i] <= 2 * read_rate, qPrintable(said));
            }
        }
        if (!answers_pings) {
            const QString logs = std::dynamic_pointer_cast<ViewLogsResponse>(api_manager_glbl().get_response(watcher, ViewLogsRequest()))->logs;
            QVERIFY(logs.contains(QStringLiteral("a web socket client answered no ping")));
        }
        QTRY_COMPARE_WITH_TIMEOUT(running(kind), 0, velmora_test::wait_ms());
        QTRY_VERIFY_WITH_TIMEOUT(peer.answers.count(1000), velmora_test::wait_ms());
        QVERIFY(!peer.answers.at(1000).success);
        QVERIFY(!peer.answers.count(1));
    }

    // A client that reads all it is sent is never closed by the send time-out, however long its
    // request runs and however little the worker has for it meanwhile: its progress records, a
    // few bytes each in flight, wait on no one (they waited for the client system's delayed
    // acknowledgement, which a check took for answers left unread). On both roads. One that
    // stops reading, or never reads, while a 16 MB chunk comes is still closed.
    void send_time_out_closes_only_a_client_that_does_not_read_data()
    {
        QTest::addColumn<bool>("bulk");
        QTest::addColumn<int>("reader");
        QTest::newRow("a web socket client that reads all") << false << int(READS_ALL);
        QTest::newRow("a bulk client that reads all") << true << int(READS_ALL);
        QTest::newRow("a web socket client that stops reading") << false << int(STOPS_READING);
        QTest::newRow("a web socket client that never reads") << false << int(NEVER_READS);
    }
    void send_time_out_closes_only_a_client_that_does_not_read()
    {
        QFETCH(bool, bulk);
        QFETCH(int, reader);
        const QString kind = QStringLiteral("postgres");
        if (reader == READS_ALL && !can_run(kind))
            VELMORA_PEER_MISSING(qPrintable(QStringLiteral("postgres could not start: ") + m_pg_error));
        constexpr int SEND_TIMEOUT_SECS = 2, PROGRESS_MSECS = 25;
        WorkerFixture worker({.extra_args = {QStringLiteral("--send-timeout-secs"), QString::number(SEND_TIMEOUT_SECS),
                                             QStringLiteral("--progress-interval-ms"), QString::number(PROGRESS_MSECS)}});
        QVERIFY2(worker.start(), qPrintable(worker.error()));
        auto [watcher, id, made] = api_manager_glbl().create_worker(worker.node());
        QVERIFY(made.success);
        const auto closed_lines = [&] {
            const QString logs = std::dynamic_pointer_cast<ViewLogsResponse>(api_manager_glbl().get_response(watcher, ViewLogsRequest()))->logs;
            return logs.split(QLatin1Char('\n')).filter(QStringLiteral("connection was closed"));
        };
        Peer peer(worker.port(), worker.node()->access_token().toUtf8(), bulk);
        QVERIFY2(peer.open, qPrintable(peer.failure));
        auto leave = qScopeGuard([&] { peer.abort(); });
        if (reader != READS_ALL) {
            const QString path = QDir(worker.home()).filePath(QStringLiteral("sixteen_mb.bin"));
            QVERIFY(write_file(path, random_bytes(qint64(16) << 20, 62)));
            if (reader == STOPS_READING) {
                // Its first answers read (its pings' among them), then nothing.
                peer.read_answers();
                peer.send(1, HeartBeatRequest().to_json(), {}, id);
                QTRY_VERIFY_WITH_TIMEOUT(peer.answers.count(1), velmora_test::wait_ms());
                peer.stop_reading();
            }
            peer.send(2, chunk_of(path, 0, qint64(16) << 20).to_json(), {}, id);
            QStringList closed;
            QTRY_VERIFY_WITH_TIMEOUT(!(closed = closed_lines()).isEmpty(), velmora_test::wait_ms());
            QVERIFY2(closed.size() == 1 && closed.first().contains(QStringLiteral("were left unread")), qPrintable(closed.join(QLatin1Char('\n'))));
            return;
        }
        QCOMPARE(running(kind), 0);
        peer.ask_progress = true;
        peer.read_answers();
        peer.send(1, load_of(conf(kind, sleeping(kind, 600)))->to_json(), {}, id);
        QTRY_COMPARE_WITH_TIMEOUT(running(kind), 1, velmora_test::wait_ms());
        // Records for four windows of the time-out, read as they come (or the connection ends).
        const int records = 4 * SEND_TIMEOUT_SECS * 1000 / PROGRESS_MSECS;
        QTRY_VERIFY_WITH_TIMEOUT(peer.progress[1] >= records || peer.gone(), velmora_test::wait_ms());
        const QStringList closed = closed_lines();
        QVERIFY2(!peer.gone() && closed.isEmpty(), qPrintable(closed.join(QLatin1Char('\n'))));
        CancelRequest cancel;
        cancel.cancel_request_id = 1;
        peer.send(2, cancel.to_json(), {}, id);
        QTRY_VERIFY_WITH_TIMEOUT(peer.answers.count(1) && peer.answers.count(2), velmora_test::wait_ms());
        QVERIFY(peer.answers.at(2).success);
        QTRY_COMPARE_WITH_TIMEOUT(running(kind), 0, velmora_test::wait_ms());
    }

    // A cancel names only its own connection's requests under way: one naming another
    // connection's running load, a request never asked or one already answered is refused, and
    // the load runs on until its own connection cancels it.
    void a_cancel_of_another_s_request_is_refused()
    {
        const QString kind = QStringLiteral("postgres");
        if (!can_run(kind))
            VELMORA_PEER_MISSING(qPrintable(QStringLiteral("postgres could not start: ") + m_pg_error));
        QCOMPARE(running(kind), 0);
        auto [watcher, id, made] = api_manager_glbl().create_worker(m_ws_only.node());
        QVERIFY(made.success);
        auto close_watcher = qScopeGuard([watcher = watcher] { watcher->close(); });
        const QByteArray token = m_ws_only.node()->access_token().toUtf8();
        Peer owner(m_ws_only.port(), token, false), other(m_ws_only.port(), token, false);
        QVERIFY(owner.open && other.open);
        owner.read_answers();
        other.read_answers();
        auto leave = qScopeGuard([&] {
            owner.abort();
            other.abort();
        });
        owner.send(1, HeartBeatRequest().to_json(), {}, id);
        QTRY_VERIFY_WITH_TIMEOUT(owner.answers.count(1), velmora_test::wait_ms());
        owner.send(7, load_of(conf(kind, sleeping(kind, 600)))->to_json(), {}, id);
        QTRY_COMPARE_WITH_TIMEOUT(running(kind), 1, velmora_test::wait_ms());
        const auto cancel_of = [](qint64 target) {
            CancelRequest cancel;
            cancel.cancel_request_id = target;
            return cancel.to_json();
        };
        struct Refused {
            Peer *peer;
            qint64 cancel_id, target;
        };
        for (const Refused &r : {Refused{&other, 100, 7}, Refused{&owner, 101, 999}, Refused{&owner, 102, 1}}) {
            r.peer->send(r.cancel_id, cancel_of(r.target), {}, id);
            QTRY_VERIFY_WITH_TIMEOUT(r.peer->answers.count(r.cancel_id), velmora_test::wait_ms());
            const Peer::Answer &a = r.peer->answers.at(r.cancel_id);
            QVERIFY2(!a.success, qPrintable(QString::number(r.target)));
            QVERIFY2(a.msg.contains(QStringLiteral("Nothing was cancelled")), qPrintable(a.msg));
        }
        // Anything the refused cancels did to the load would have come before this answer.
        owner.send(2, HeartBeatRequest().to_json(), {}, id);
        QTRY_VERIFY_WITH_TIMEOUT(owner.answers.count(2), velmora_test::wait_ms());
        QVERIFY(!owner.answers.count(7));
        QCOMPARE(running(kind), 1);
        owner.send(8, cancel_of(7), {}, id);
        QTRY_VERIFY_WITH_TIMEOUT(owner.answers.count(8) && owner.answers.count(7), velmora_test::wait_ms());
        QVERIFY(owner.answers.at(8).success);
        QVERIFY(!owner.answers.at(7).success);
        QTRY_COMPARE_WITH_TIMEOUT(running(kind), 0, velmora_test::wait_ms());
    }

    // A frame stopped while it waits behind a running load is answered as cancelled at once and
    // never made, on either road, also behind another frame (which the worker holds for room);
    // the load runs on until it is stopped too.
    void a_stopped_frame_behind_a_load_is_not_made_data()
    {
        QTest::addColumn<bool>("bulk");
        QTest::addColumn<int>("ahead");
        for (const bool bulk : {true, false})
            for (const int ahead : {0, 1})
                QTest::addRow("%s, %d frames ahead", bulk ? "the bulk road" : "the web socket", ahead) << bulk << ahead;
    }
    void a_stopped_frame_behind_a_load_is_not_made()
    {
        QFETCH(bool, bulk);
        QFETCH(int, ahead);
        const QString kind = QStringLiteral("postgres");
        if (!can_run(kind))
            VELMORA_PEER_MISSING(qPrintable(QStringLiteral("postgres could not start: ") + m_pg_error));
        QCOMPARE(running(kind), 0);
        WorkerFixture &worker = bulk ? m_worker : m_ws_only;
        auto [client, id, made] = api_manager_glbl().create_worker(worker.node());
        QVERIFY(made.success);
        QCOMPARE(client->uses_bulk_road(), bulk);
        auto [watcher, watcher_id, watcher_made] = api_manager_glbl().create_worker(worker.node());
        QVERIFY(watcher_made.success);
        std::atomic<bool> stop_load{false}, stop_frame{false}, stop_ahead{false};
        std::thread loading([&, client = client] {
            try {
                api_manager_glbl().get_response(client, *load_of(conf(kind, sleeping(kind, 600))), std::nullopt,
                                                [&] { return stop_load.load(); });
            } catch (...) {
            }
        });
        // What the asking threads use outlives them.
        std::deque<std::atomic<bool>> sent;
        QString frame_outcome;
        std::atomic<bool> frame_sent{false};
        std::vector<std::thread> waiting;
        std::thread framing;
        auto join = qScopeGuard([&] {
            stop_load = true;
            stop_ahead = true;
            stop_frame = true;
            loading.join();
            if (framing.joinable())
                framing.join();
            for (std::thread &t : waiting)
                t.join();
        });
        QTRY_COMPARE_WITH_TIMEOUT(running(kind), 1, velmora_test::wait_ms());
        for (int i = 0; i < ahead; ++i) {
            std::atomic<bool> *flag = &sent.emplace_back(false);
            waiting.emplace_back([&, flag, client = client] {
                try {
                    api_manager_glbl().get_df(client, GetDFRequest(), [&, flag] {
                        *flag = true;
                        return stop_ahead.load();
                    });
                } catch (...) {
                }
            });
            QTRY_VERIFY_WITH_TIMEOUT(*flag, velmora_test::wait_ms());
        }
        framing = std::thread([&, client = client] {
            try {
                api_manager_glbl().get_df(client, GetDFRequest(), [&] {
                    frame_sent = true;
                    return stop_frame.load();
                });
            } catch (const RequestStoppedError &) {
                frame_outcome = QStringLiteral("stopped");
            } catch (...) {
            }
        });
        // Stopped once it is on its way: its cancel follows it on its connection.
        QTRY_VERIFY_WITH_TIMEOUT(frame_sent, velmora_test::wait_ms());
        stop_frame = true;
        framing.join();
        QCOMPARE(frame_outcome, QStringLiteral("stopped"));
        const auto frame_lines = [&, watcher = watcher] {
            return std::dynamic_pointer_cast<ViewLogsResponse>(api_manager_glbl().get_response(watcher, ViewLogsRequest()))
                ->logs.split(QLatin1Char('\n'))
                .filter(QStringLiteral("worker %1 GetDFRequest").arg(id));
        };
        QTRY_COMPARE_WITH_TIMEOUT(frame_lines().filter(QStringLiteral("was not made")).size(), 1, velmora_test::wait_ms());
        QCOMPARE(running(kind), 1);
        stop_load = true;
        QTRY_COMPARE_WITH_TIMEOUT(running(kind), 0, velmora_test::wait_ms());
        // The frames ahead are answered once the load ended; the stopped one was never made.
        QTRY_COMPARE_WITH_TIMEOUT(frame_lines().size(), 1 + ahead, velmora_test::wait_ms());
        QCOMPARE(frame_lines().filter(QStringLiteral("was not made")).size(), 1);
    }

    // A client that leaves while its load runs, with another load and a frame queued behind it,
    // leaves nothing running: the read ends on its server, and what it queued is dropped (the
    // frame never made, the second load never run). On either road of the frame; also with a
    // second frame on the web socket, which the worker holds for room until the first is made,
    // on a worker that writes nothing meanwhile.
    void a_leaving_client_drops_what_it_queued_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("bulk");
        QTest::addColumn<int>("frames");
        for (const char *kind : {"postgres", "mariadb"}) {
            QTest::addRow("%s, the frame on the bulk road", kind) << QString::fromLatin1(kind) << true << 1;
            QTest::addRow("%s, the web socket alone", kind) << QString::fromLatin1(kind) << false << 1;
            QTest::addRow("%s, two frames on the web socket", kind) << QString::fromLatin1(kind) << false << 2;
        }
    }
    void a_leaving_client_drops_what_it_queued()
    {
        QFETCH(QString, kind);
        QFETCH(bool, bulk);
        QFETCH(int, frames);
        if (!can_run(kind))
            VELMORA_PEER_MISSING(qPrintable(kind + QStringLiteral(" could not start: ") + m_pg_error + m_my_error));
        WorkerFixture &worker = bulk ? m_worker : frames == 1 ? m_ws_only : m_silent_ws_only;
        auto [watcher, watcher_id, watcher_made] = api_manager_glbl().create_worker(worker.node());
        QVERIFY(watcher_made.success);
        const auto load = load_of(conf(kind, sleeping(kind, 600)));
        for (int run = 0; run < 10; ++run) {
            QCOMPARE(running(kind), 0);
            auto [client, id, made] = api_manager_glbl().create_worker(worker.node());
            QVERIFY(made.success);
            QCOMPARE(client->uses_bulk_road(), bulk);
            std::vector<std::thread> asking;
            std::deque<std::atomic<bool>> sent;
            const auto ask_aside = [&](std::function<void(const StopCheck &)> ask) {
                std::atomic<bool> *flag = &sent.emplace_back(false);
                asking.emplace_back([ask, flag] {
                    try {
                        ask([flag] {
                            *flag = true;
                            return false;
                        });
                    } catch (...) {
                    }
                });
                QTRY_VERIFY_WITH_TIMEOUT(*flag, velmora_test::wait_ms());
            };
            auto join = qScopeGuard([&] {
                client->close();
                for (std::thread &t : asking)
                    t.join();
            });
            const auto send_load = [&, client = client] {
                ask_aside([&, client](const StopCheck &s) { api_manager_glbl().get_response(client, *load, 900000, s); });
            };
            send_load();
            QTRY_COMPARE_WITH_TIMEOUT(running(kind), 1, velmora_test::wait_ms());
            send_load();
            for (int i = 0; i < frames; ++i)
                ask_aside([&, client = client](const StopCheck &s) { api_manager_glbl().get_df(client, GetDFRequest(), s); });
            // Read by the worker once the heartbeat sent after them on the same connection is
            // answered (the frames' road aside): frames waiting for their worksheet or for room
            // leave the connection read.
            QVERIFY(api_manager_glbl().get_op_result(client, HeartBeatRequest()).success);
            client->close();
            QTRY_COMPARE_WITH_TIMEOUT(running(kind), 0, velmora_test::wait_ms());
            for (std::thread &t : asking)
                t.join();
            join.dismiss();
            // The worker's log: the first load failed as its read ended, the second was not run,
            // and no frame was made.
            const QRegularExpression of_it(QStringLiteral("worker %1 ").arg(id));
            QStringList lines;
            QTRY_VERIFY_WITH_TIMEOUT((lines = std::dynamic_pointer_cast<ViewLogsResponse>(
                                                  api_manager_glbl().get_response(watcher, ViewLogsRequest()))
                                                  ->logs.split(QLatin1Char('\n'))
                                                  .filter(of_it))
                                             .filter(QStringLiteral("LoadWSRequest failed"))
                                             .size() == 2, velmora_test::wait_ms());
            QCOMPARE(lines.filter(QStringLiteral("GetDFRequest")).size(), 0);
            QCOMPARE(lines.filter(QStringLiteral("was not run")).size(), 1);
        }
    }
};

QTEST_GUILESS_MAIN(TstWorkerLongWaits)
#include "tst_worker_long_waits.moc"
