// A Cancel of a load (CSV and the other kinds), a preview, a step run and an export (to a file,
// a table, an S3 key, from the Dask engine) through the worker's protocol, sent as the work's
// progress records come and after it ended: its answer says what happened, and the work agrees
// with it: work stopped ends cancelled and keeps nothing (no rows, no step, no file, no table
// row, no key), work that had finished says so and keeps all it made.

#include "core/cloud/api/api_def.h"
#include "core/cloud/api/api_manager.h"
#include "core/data/conn_conf.h"
#include "core/data/conn_conf_class.h"
#include "core/data/eng_conf.h"
#include "core/data/io/csv_reader.h"
#include "core/data/step.h"
#include "support/db_servers.h"
#include "support/peer_missing.h"
#include "support/s3rver_fixture.h"
#include "support/worker_fixture.h"
#include "worker_peer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <charconv>
#include <map>

using namespace velmoracore;
using velmoratest::DbServer;
using velmoratest::WorkerFixture;

namespace {

// 10,000,000 rows of five columns (about 480 MB): a load that takes a while on any machine.
constexpr qint64 ROWS = 10'000'000;
// The same rows, fewer of them, with another separator, a long quoted text that holds the
// separator and quotes in each row, or as UTF-16 (little-endian) without a byte-order mark.
struct BigText {
    qint64 rows = ROWS;
    char sep = ',';
    bool long_texts = false;
    bool utf16 = false;
};
bool write_big_csv(const QString &path, const BigText &how = {})
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    std::string buf, wide;
    buf.reserve(std::size_t(8) << 20);
    const char sep = how.sep;
    buf += std::string("id,amount,count,name,flag") + (how.long_texts ? ",note\n" : "\n");
    std::replace(buf.begin(), buf.end(), ',', sep);
    char num[32];
    const auto flush = [&] {
        const std::string *out = &buf;
        if (how.utf16) {
            wide.assign(buf.size() * 2, '\0');
            for (std::size_t k = 0; k < buf.size(); ++k)
                wide[2 * k] = buf[k];
            out = &wide;
        }
        const bool ok = f.write(out->data(), qint64(out->size())) == qint64(out->size());
        buf.clear();
        return ok;
    };
    for (qint64 i = 0; i < how.rows; ++i) {
        buf.append(num, std::to_chars(num, num + sizeof num, i).ptr);
        buf += sep;
        buf.append(num, std::to_chars(num, num + sizeof num, double(i % 100003) * 0.25).ptr);
        buf += sep;
        buf.append(num, std::to_chars(num, num + sizeof num, (i * 7919) % 1000003).ptr);
        buf += sep;
        buf += "name_";
        buf.append(num, std::to_chars(num, num + sizeof num, i % 5000).ptr);
        buf += sep;
        buf += i % 3 ? "True" : "False";
        if (how.long_texts) {
            buf += sep;
            buf += '"';
            for (int k = 0; k < 8; ++k)
                buf += "a text, \"\"quoted\"\" and long ";
            buf += '"';
        }
        buf += '\n';
        if (buf.size() > (std::size_t(8) << 20) - 512 && !flush())
            return false;
    }
    return flush();
}

// What a request and the Cancel sent for it were answered.
struct Told {
    Peer::Answer work, cancel;
    QString text() const
    {
        return QStringLiteral("work: %1 %2; cancel: %3 %4").arg(work.success).arg(work.msg).arg(cancel.success).arg(cancel.msg);
    }
    // The cancel said that it stopped the work.
    bool stopped() const { return cancel.success; }
    // The cancel came while the work still connected: it could not stop that, and the work ends
    // as cancelled once connected.
    bool while_connecting() const { return !cancel.success && cancel.msg.contains(QStringLiteral("still connecting")); }
    // Nothing of the work is kept: it was stopped, or it ended cancelled after its connect.
    bool nothing_kept() const { return stopped() || (while_connecting() && !work.success); }
    // Empty when the two answers tell one story: the cancel says "was stopped" and the work ended
    // with stop_word in its answer, or the cancel says the work had finished and the work
    // succeeded. Else what does not agree.
    QString disagreement(const char *stop_word) const
    {
        if (cancel.success && cancel.msg.contains(QStringLiteral("stopped before it started"))) {
            // The cancel came before the work began (a busy machine): it never ran.
            if (work.success || !work.msg.contains(QStringLiteral("was not run")))
                return QStringLiteral("the work the cancel stopped before it started did not end as not run");
        } else if (cancel.success) {
            if (!cancel.msg.contains(QStringLiteral("was stopped")))
                return QStringLiteral("the cancel succeeded without saying that it stopped the work");
            if (work.success || !work.msg.contains(QLatin1String(stop_word)))
                return QStringLiteral("the work the cancel stopped did not end as stopped");
        } else if (while_connecting()) {
            if (work.success || !work.msg.contains(QLatin1String(stop_word)))
                return QStringLiteral("the work the cancel found connecting did not end as stopped");
        } else {
            if (!cancel.msg.contains(QStringLiteral("had finished")) && !cancel.msg.contains(QStringLiteral("it was answered")))
                return QStringLiteral("the cancel failed without saying that the work had finished");
            if (!work.success)
                return QStringLiteral("the work the cancel found finished did not succeed");
        }
        return {};
    }
};

// The cancel's and the work's answers tell one story (Told::disagreement); said is the case's
// account for the failure.
#define ANSWERS_AGREE(told, stop_word, said)                                                                 \
    do {                                                                                                     \
        const QString why_ = (told).disagreement(stop_word);                                                \
        QVERIFY2(why_.isEmpty(), qPrintable(why_ + QStringLiteral("; ") + (said)));                         \
    } while (0)

// A worker of the case's own, killed and its watcher closed when the case ends.
struct OwnWorker {
    WebsClientPtr watcher;
    int id = 0;
    OPResult made;
    explicit OwnWorker(const CloudNodePtr &node) { std::tie(watcher, id, made) = api_manager_glbl().create_worker(node); }
    ~OwnWorker()
    {
        if (!watcher)
            return;
        api_manager_glbl().get_op_result(watcher, KillWorkerRequest());
        watcher->close();
    }
    OwnWorker(const OwnWorker &) = delete;
    OwnWorker &operator=(const OwnWorker &) = delete;
};

} // namespace

class TstWorkerLoadCancel : public QObject {
    Q_OBJECT

    // The worker's home, where the file is made, is the test's own.
    QTemporaryDir m_dir;
    // Progress records often, so that the load's own records time the cancels.
    WorkerFixture m_worker{{.home = m_dir.filePath(QStringLiteral("home")),
                            .extra_args = {QStringLiteral("--progress-interval-ms"), QStringLiteral("25")}}};
    QString m_csv;
    // The other kinds of file a load reads, and their rows.
    std::map<QString, std::pair<QString, qint64>> m_files;
    // The servers a table is written to, started by the first row that needs them.
    std::unique_ptr<DbServer> m_pg, m_my;
    QString m_servers_error;
    std::unique_ptr<velmoratest::S3rverFixture> m_s3;
    // A worker whose cancels are held once they ended their request's reads, started by the
    // first row that needs it.
    std::unique_ptr<WorkerFixture> m_held_cancels;

    // Starts the database servers once; false (with the reason in m_servers_error) when one
    // does not start.
    bool servers_started()
    {
        if (!m_pg) {
            m_pg = std::make_unique<DbServer>(DbServer::Kind::Postgres);
            m_my = std::make_unique<DbServer>(DbServer::Kind::MariaDb);
            if (!m_pg->start())
                m_servers_error += m_pg->error();
            if (!m_my->start())
                m_servers_error += m_my->error();
        }
        return m_servers_error.isEmpty();
    }
    // The reads of a sleeping query still running on the server.
    int sleeping_on(const QString &kind)
    {
        QString out;
        const bool asked =
            kind == QLatin1String("postgres")
                ? m_pg->admin_sql(QStringLiteral("select count(*) from pg_stat_activity where wait_event = 'PgSleep'"), &out)
                : m_my->admin_sql(QStringLiteral("select count(*) from information_schema.processlist where "
                                                 "info like concat('%sleep(6', '00)%') and id <> connection_id()"),
                                  &out);
        return asked ? out.trimmed().toInt() : -1;
    }

    std::shared_ptr<RelationalConnConf> table_conf(const QString &kind) const
    {
        if (kind == QLatin1String("sqlite"))
            return std::dynamic_pointer_cast<RelationalConnConf>(
                ConnConfClassFactory::get_conn_conf_class(VMRConn::SQLITE)->create({{"database", "written.db"}}));
        const DbServer &s = kind == QLatin1String("postgres") ? *m_pg : *m_my;
        return std::dynamic_pointer_cast<RelationalConnConf>(
            ConnConfClassFactory::get_conn_conf_class(kind == QLatin1String("postgres") ? VMRConn::POSTGRESQL : VMRConn::MYSQL)
                ->create({{"host", "127.0.0.1"}, {"port", QString::number(s.port())}, {"database", DbServer::DATABASE},
                          {"username", DbServer::USER}, {"password", DbServer::PASSWORD}}));
    }

    // The worksheet of the watcher's worker runs something now (a load, a run or an export
    // under way, not one still waiting to start).
    static std::function<bool()> busy(const WebsClientPtr &watcher)
    {
        return [watcher] {
            try {
                const auto beat = std::dynamic_pointer_cast<HeartBeatResponse>(api_manager_glbl().get_response(watcher, HeartBeatRequest()));
                return beat && beat->busy;
            } catch (const VMRError &) {
                return false;
            }
        };
    }

    // Waits until request 1 is far enough for its cancel: records progress records and under way,
    // or answered (records <= 0: answered). Decided once: asked again, a busy worksheet may have
    // finished while the answer is still unread.
    static bool time_to_cancel(Peer &peer, int records, const std::function<bool()> &under_way)
    {
        return QTest::qWaitFor([&] {
            if (peer.answers.count(1) || peer.gone())
                return true;
            return records > 0 && peer.progress[1] >= records && (!under_way || under_way());
        }, velmora_test::wait_ms());
    }
    // Why the worker closed the peer's connection, from its log (a new connection asks it).
    static QString why_closed(const CloudNodePtr &node)
    {
        try {
            auto [client, id, made] = api_manager_glbl().create_worker(node);
            if (!made.success)
                return made.msg.value_or(QString());
            const auto logs = std::dynamic_pointer_cast<ViewLogsResponse>(api_manager_glbl().get_response(client, ViewLogsRequest()));
            client->close();
            return logs ? logs->logs.split(QLatin1Char('\n')).filter(QStringLiteral("connection was closed")).join(QLatin1Char('\n')) : QString();
        } catch (const VMRError &e) {
            return e.message();
        }
    }

    // Sends request as id 1 on its own connection to worker_id and a Cancel of it after this
    // many progress records that named it (-1: after its answer).
    // With records > 0 the cancel goes once that many progress records named the work and, when
    // under_way is given, once it says the work began: a record names work still waiting to start.
    static void ask_and_cancel(int worker_id, const CloudNodePtr &node, const QJsonObject &request, int records, Told &told,
                               const std::function<bool()> &under_way = {})
    {
        Peer peer(node->port, node->access_token().toUtf8(), false);
        QVERIFY(peer.open);
        peer.ask_progress = true;
        peer.read_answers();
        auto leave = qScopeGuard([&] { peer.abort(); });
        peer.send(1, request, {}, worker_id);
        QVERIFY(time_to_cancel(peer, records, under_way));
        CancelRequest cancel;
        cancel.cancel_request_id = 1;
        peer.send(2, cancel.to_json(), {}, worker_id);
        QTRY_VERIFY_WITH_TIMEOUT((peer.answers.count(1) && peer.answers.count(2)) || peer.gone(), velmora_test::wait_ms());
        if (!peer.answers.count(1) || !peer.answers.count(2))
            QFAIL(qPrintable(QStringLiteral("the worker closed the connection: ") + why_closed(node)));
        told.work = peer.answers.at(1);
        told.cancel = peer.answers.at(2);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY2(m_worker.start(), qPrintable(m_worker.error()));
        m_csv = m_worker.home() + QStringLiteral("/ten_million.csv");
        QVERIFY(write_big_csv(m_csv));
        const QString home = m_worker.home();
        // An empty file is an empty SQLite database, which the table exports write to.
        QVERIFY(QFile(home + QStringLiteral("/written.db")).open(QIODevice::WriteOnly));
        m_files[QStringLiteral("TSV")] = {home + QStringLiteral("/ten_million.tsv"), ROWS};
        QVERIFY(write_big_csv(m_files[QStringLiteral("TSV")].first, {.sep = '\t'}));
        m_files[QStringLiteral("long quoted texts")] = {home + QStringLiteral("/long_texts.csv"), 1'000'000};
        QVERIFY(write_big_csv(m_files[QStringLiteral("long quoted texts")].first, {.rows = 1'000'000, .long_texts = true}));
        m_files[QStringLiteral("UTF-16 without a mark")] = {home + QStringLiteral("/utf16.csv"), 3'000'000};
        QVERIFY(write_big_csv(m_files[QStringLiteral("UTF-16 without a mark")].first, {.rows = 3'000'000, .utf16 = true}));
        // The other kinds as the worker writes them, of fewer rows than the CSV.
        for (const auto &[suffix, rows] : {std::pair{QStringLiteral("json"), qint64(1'000'000)},
                                           std::pair{QStringLiteral("parquet"), ROWS},
                                           std::pair{QStringLiteral("xlsx"), qint64(300'000)}}) {
            const QString csv = rows == ROWS ? m_csv : home + QStringLiteral("/source_%1.csv").arg(rows);
            if (!QFileInfo::exists(csv))
                QVERIFY(write_big_csv(csv, {.rows = rows}));
            auto [client, id, made] = api_manager_glbl().create_worker(m_worker.node());
            QVERIFY2(made.success, qPrintable(made.msg.value_or(QString())));
            auto close = qScopeGuard([client = client] {
                api_manager_glbl().get_op_result(client, KillWorkerRequest());
                client->close();
            });
            LoadWSRequest load;
            load.conn_conf = NodeFileConnConf(csv).to_dict();
            const OPResult loaded = api_manager_glbl().get_op_result(client, load);
            QVERIFY2(loaded.success, qPrintable(loaded.msg.value_or(QString())));
            const QString out = home + QStringLiteral("/data.") + suffix;
            ExportDataRequest exp;
            exp.conn_conf = NodeFileConnConf(out).to_dict();
            exp.eng_conf = EngConf().to_dict();
            const OPResult written = api_manager_glbl().get_op_result(client, exp);
            QVERIFY2(written.success, qPrintable(written.msg.value_or(QString())));
            m_files[suffix.toUpper()] = {out, rows};
        }
    }

    void a_cancel_says_what_it_did_and_the_load_agrees_data()
    {
        // After this many progress records that named the load; -1: after the load's answer.
        QTest::addColumn<int>("records");
        QTest::newRow("after the first record") << 1;
        QTest::newRow("after the fourth record") << 4;
        QTest::newRow("after the eighth record") << 8;
        QTest::newRow("after the load ended") << -1;
    }
    void a_cancel_says_what_it_did_and_the_load_agrees()
    {
        QFETCH(int, records);
        // Its worksheet's rows go with the row, so that the rows never hold more than one.
        OwnWorker own(m_worker.node());
        QVERIFY2(own.made.success, qPrintable(own.made.msg.value_or(QString())));
        const WebsClientPtr &watcher = own.watcher;
        const int worker_id = own.id;
        Peer peer(m_worker.port(), m_worker.node()->access_token().toUtf8(), false);
        QVERIFY(peer.open);
        peer.ask_progress = true;
        peer.read_answers();
        auto leave = qScopeGuard([&] { peer.abort(); });

        LoadWSRequest load;
        load.conn_conf = NodeFileConnConf(m_csv).to_dict();
        peer.send(1, load.to_json(), {}, worker_id);
        const std::function<bool()> under_way = busy(watcher);
        QVERIFY(time_to_cancel(peer, records, under_way));
        CancelRequest cancel;
        cancel.cancel_request_id = 1;
        peer.send(2, cancel.to_json(), {}, worker_id);
        QTRY_VERIFY_WITH_TIMEOUT(peer.answers.count(1) && peer.answers.count(2), velmora_test::wait_ms());
        const Peer::Answer loaded = peer.answers.at(1), cancelled = peer.answers.at(2);
        const QString told = QStringLiteral("load: %1 %2; cancel: %3 %4")
                                 .arg(loaded.success).arg(loaded.msg).arg(cancelled.success).arg(cancelled.msg);

        // What the worksheet holds now.
        const APIResponsePtr state = api_manager_glbl().get_response(watcher, GetWSStateRequest());
        const auto *st = dynamic_cast<const GetWSStateResponse *>(state.get());
        QVERIFY2(st && st->op_result.success, qPrintable(told));
        if (cancelled.success) {
            // Stopped: the load ends cancelled and keeps nothing.
            QVERIFY2(cancelled.msg.contains(QStringLiteral("was stopped")), qPrintable(told));
            QVERIFY2(!loaded.success && loaded.msg.contains(QStringLiteral("cancelled")), qPrintable(told));
            QVERIFY2(st->total_rows == 0, qPrintable(told + QStringLiteral("; rows kept: %1").arg(st->total_rows)));
        } else {
            // Not stopped: it says the load had finished, and the load has every row.
            QVERIFY2(cancelled.msg.contains(QStringLiteral("had finished")) || cancelled.msg.contains(QStringLiteral("it was answered")),
                     qPrintable(told));
            QVERIFY2(loaded.success && loaded.msg == QStringLiteral("Loaded %1 rows").arg(ROWS), qPrintable(told));
            QCOMPARE(st->total_rows, ROWS);
        }
        // A cancel as the load's first record comes reaches it under way on any machine: the
        // read looks at it within its passes.
        if (records == 1)
            QVERIFY2(cancelled.success, qPrintable(told));
        if (records < 0)
            QVERIFY2(!cancelled.success, qPrintable(told));
    }

    // The other kinds of file, cancelled as the load's first record comes.
    void a_cancel_of_another_kind_of_load_says_what_it_did_data()
    {
        QTest::addColumn<QString>("kind");
        for (const char *kind : {"TSV", "long quoted texts", "UTF-16 without a mark", "JSON", "PARQUET", "XLSX"})
            QTest::newRow(kind) << QString::fromLatin1(kind);
    }
    void a_cancel_of_another_kind_of_load_says_what_it_did()
    {
        QFETCH(QString, kind);
        const auto [path, rows] = m_files.at(kind);
        OwnWorker own(m_worker.node());
        QVERIFY2(own.made.success, qPrintable(own.made.msg.value_or(QString())));
        const WebsClientPtr &watcher = own.watcher;
        const int worker_id = own.id;
        LoadWSRequest load;
        load.conn_conf = NodeFileConnConf(path).to_dict();
        Told told;
        ask_and_cancel(worker_id, m_worker.node(), load.to_json(), 1, told, busy(watcher));
        if (QTest::currentTestFailed())
            return;
        const APIResponsePtr state = api_manager_glbl().get_response(watcher, GetWSStateRequest());
        const auto *st = dynamic_cast<const GetWSStateResponse *>(state.get());
        QVERIFY2(st && st->op_result.success, qPrintable(told.text()));
        const QString said = told.text() + QStringLiteral("; rows kept: %1").arg(st->total_rows);
        ANSWERS_AGREE(told, "cancelled", said);
        // Only a load that ended before the cancel came may say so, with every row.
        QCOMPARE(st->total_rows, told.nothing_kept() ? 0 : rows);
        if (!told.nothing_kept())
            QCOMPARE(told.work.msg, QStringLiteral("Loaded %1 rows").arg(rows));
        // A load this short may end before a cancel sent at its first record comes on a busy
        // machine: either way its answer must be what happened, as checked above.
    }

    // Previews of the files, cancelled as the preview's first record comes.
    void a_cancel_of_a_preview_says_what_it_did_data()
    {
        QTest::addColumn<QString>("kind");
        for (const char *kind : {"CSV", "UTF-16 without a mark", "JSON", "PARQUET", "XLSX"})
            QTest::newRow(kind) << QString::fromLatin1(kind);
    }
    void a_cancel_of_a_preview_says_what_it_did()
    {
        QFETCH(QString, kind);
        const QString path = kind == QLatin1String("CSV") ? m_csv : m_files.at(kind).first;
        OwnWorker own(m_worker.node());
        QVERIFY2(own.made.success, qPrintable(own.made.msg.value_or(QString())));
        const int worker_id = own.id;
        PreviewRequest preview;
        preview.conn_conf = NodeFileConnConf(path).to_dict();
        preview.preview_rows = 100;
        Told told;
        ask_and_cancel(worker_id, m_worker.node(), preview.to_json(), 1, told);
        if (QTest::currentTestFailed())
            return;
        ANSWERS_AGREE(told, "stopped", told.text());
    }

    // A query's load and preview, cancelled as its first record comes: it ends on its server.
    // Also cancelled while the server runs it by a cancel whose thread, once it ended the read,
    // is held (as a busy machine may leave it unrun) while the read's end ends the request.
    void a_cancel_of_a_query_says_what_it_did_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("load");
        QTest::addColumn<bool>("held");
        for (const char *kind : {"sqlite", "postgres", "mariadb"})
            for (const bool load : {true, false}) {
                QTest::addRow("%s, %s", kind, load ? "a load" : "a preview") << QString::fromLatin1(kind) << load << false;
                if (QLatin1String(kind) != QLatin1String("sqlite"))
                    QTest::addRow("%s, %s, the cancel held", kind, load ? "a load" : "a preview") << QString::fromLatin1(kind) << load << true;
            }
    }
    void a_cancel_of_a_query_says_what_it_did()
    {
        QFETCH(QString, kind);
        QFETCH(bool, load);
        QFETCH(bool, held);
        const bool lite = kind == QLatin1String("sqlite");
        if (!lite && !servers_started())
            VELMORA_PEER_MISSING(qPrintable(QStringLiteral("a database server could not start: ") + m_servers_error));
        if (held && !m_held_cancels) {
            m_held_cancels = std::make_unique<WorkerFixture>(velmoratest::WorkerFixtureOptions{
                .extra_args = {QStringLiteral("--progress-interval-ms"), QStringLiteral("25"), QStringLiteral("--hold-cancels-ms"),
                               QStringLiteral("1000")}});
            QVERIFY2(m_held_cancels->start(), qPrintable(m_held_cancels->error()));
        }
        WorkerFixture &worker = held ? *m_held_cancels : m_worker;
        OwnWorker own(worker.node());
        QVERIFY2(own.made.success, qPrintable(own.made.msg.value_or(QString())));
        const WebsClientPtr &watcher = own.watcher;
        const int worker_id = own.id;
        auto c = table_conf(kind);
        // Counts far past what SQLite counts in minutes; the servers sleep ten minutes.
        c->sql_query = lite ? QStringLiteral("with recursive n(i) as (select 1 union all select i + 1 from n where i < 1000000000000) "
                                             "select count(*) as id from n")
                            : kind == QLatin1String("postgres") ? QStringLiteral("select pg_sleep(600) as id")
                                                                : QStringLiteral("select sleep(600) as id");
        QJsonObject request;
        if (load) {
            LoadWSRequest l;
            l.conn_conf = worker_dict_of(*c);
            request = l.to_json();
        } else {
            PreviewRequest p;
            p.conn_conf = worker_dict_of(*c);
            p.preview_rows = 10;
            request = p.to_json();
        }
        Told told;
        ask_and_cancel(worker_id, worker.node(), request, 1, told,
                       held ? std::function<bool()>([&] { return sleeping_on(kind) == 1; }) : std::function<bool()>());
        if (QTest::currentTestFailed())
            return;
        // A cancel that comes while the worker still connects (a busy machine) says it cannot
        // stop that and that the read ends once connected; either way nothing is read.
        QVERIFY2(told.while_connecting() || (told.cancel.success && told.cancel.msg.contains(QStringLiteral("was stopped"))), qPrintable(told.text()));
        QVERIFY2(!told.work.success && told.work.msg.contains(QStringLiteral("cancel")), qPrintable(told.text()));
        const APIResponsePtr state = api_manager_glbl().get_response(watcher, GetWSStateRequest());
        const auto *st = dynamic_cast<const GetWSStateResponse *>(state.get());
        QVERIFY2(st && st->op_result.success && st->total_rows == 0, qPrintable(told.text()));
        if (!lite)
            QTRY_COMPARE_WITH_TIMEOUT(sleeping_on(kind), 0, velmora_test::wait_ms());
    }

    // Exports of a million rows to a table, cancelled as the write goes and after it ended.
    void a_cancel_of_a_table_export_says_what_it_did_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("records");
        for (const char *kind : {"sqlite", "postgres", "mariadb"}) {
            QTest::addRow("%s, after the first record", kind) << QString::fromLatin1(kind) << 1;
            QTest::addRow("%s, after it ended", kind) << QString::fromLatin1(kind) << -1;
        }
    }
    void a_cancel_of_a_table_export_says_what_it_did()
    {
        QFETCH(QString, kind);
        QFETCH(int, records);
        if (kind != QLatin1String("sqlite") && !servers_started())
            VELMORA_PEER_MISSING(qPrintable(QStringLiteral("a database server could not start: ") + m_servers_error));
        constexpr qint64 rows = 1'000'000;
        OwnWorker own(m_worker.node());
        QVERIFY2(own.made.success, qPrintable(own.made.msg.value_or(QString())));
        const WebsClientPtr &watcher = own.watcher;
        const int worker_id = own.id;
        LoadWSRequest load;
        load.conn_conf = NodeFileConnConf(m_worker.home() + QStringLiteral("/source_%1.csv").arg(rows)).to_dict();
        const OPResult loaded = api_manager_glbl().get_op_result(watcher, load);
        QVERIFY2(loaded.success, qPrintable(loaded.msg.value_or(QString())));

        const QString table = QStringLiteral("out_%1").arg(records < 0 ? QStringLiteral("ended") : QStringLiteral("under_way"));
        auto out = table_conf(kind);
        out->target_table_name = table;
        ExportDataRequest exp;
        exp.conn_conf = worker_dict_of(*out);
        Told told;
        ask_and_cancel(worker_id, m_worker.node(), exp.to_json(), records, told, busy(watcher));
        if (QTest::currentTestFailed())
            return;

        // What the table holds now: a write stopped leaves no row (MariaDB keeps the table its
        // CREATE committed).
        auto count = table_conf(kind);
        count->sql_query = QStringLiteral("select count(*) as n from ") + table;
        PreviewRequest ask;
        ask.conn_conf = worker_dict_of(*count);
        ask.preview_rows = 1;
        // A table that is not there holds none (its read fails).
        const APIResponsePtr counted = api_manager_glbl().get_response(watcher, ask);
        const auto *preview = dynamic_cast<const PreviewResponse *>(counted.get());
        const qint64 held = preview && counted->op_result.success
                                ? read_csv_bytes(preview->csv_str.value_or(QString()).toUtf8()).cell(0, 0).as_int()
                                : 0;
        const QString said = told.text() + QStringLiteral("; rows in the table: %1 (%2)")
                                               .arg(held).arg(counted->op_result.msg.value_or(QString()));
        ANSWERS_AGREE(told, "cancel", said);
        QVERIFY2(held == (told.nothing_kept() ? 0 : rows), qPrintable(said));
        // Work this short may end before a cancel sent at its first record comes on a busy
        // machine: either way its answer must be what happened, as checked above.
        if (records < 0)
            QVERIFY2(!told.cancel.success, qPrintable(said));
    }

    // An export to an S3 key, cancelled as its file is written (ten million rows) and after it
    // ended (a million).
    void a_cancel_of_an_export_to_a_key_says_what_it_did_data()
    {
        QTest::addColumn<int>("records");
        QTest::newRow("after the first record") << 1;
        QTest::newRow("after it ended") << -1;
    }
    void a_cancel_of_an_export_to_a_key_says_what_it_did()
    {
        QFETCH(int, records);
        using velmoratest::S3rverFixture;
        if (!m_s3) {
            m_s3 = std::make_unique<S3rverFixture>();
            if (!m_s3->start())
                m_servers_error += m_s3->error();
        }
        if (m_s3->port() == 0 || !m_servers_error.isEmpty())
            VELMORA_PEER_MISSING(qPrintable(QStringLiteral("s3rver could not start: ") + m_s3->error()));
        const qint64 rows = records < 0 ? 1'000'000 : ROWS;
        OwnWorker own(m_worker.node());
        QVERIFY2(own.made.success, qPrintable(own.made.msg.value_or(QString())));
        const WebsClientPtr &watcher = own.watcher;
        const int worker_id = own.id;
        LoadWSRequest load;
        load.conn_conf = NodeFileConnConf(rows == ROWS ? m_csv : m_worker.home() + QStringLiteral("/source_%1.csv").arg(rows)).to_dict();
        const OPResult loaded = api_manager_glbl().get_op_result(watcher, load);
        QVERIFY2(loaded.success, qPrintable(loaded.msg.value_or(QString())));

        const QString key = QStringLiteral("out/%1.csv").arg(records < 0 ? QStringLiteral("ended") : QStringLiteral("under_way"));
        S3ConnConf out(S3rverFixture::BUCKET + QLatin1Char('/'));
        out.s3_bucket = S3rverFixture::BUCKET;
        out.endpoint_url = m_s3->url();
        out.aws_access_key_id = S3rverFixture::KEY_ID;
        out.aws_secret_access_key = S3rverFixture::SECRET;
        out.aws_region = S3rverFixture::REGION;
        out.s3_keys = QStringList{S3rverFixture::BUCKET + QLatin1Char('/') + key};
        ExportDataRequest exp;
        exp.conn_conf = worker_dict_of(out);
        Told told;
        ask_and_cancel(worker_id, m_worker.node(), exp.to_json(), records, told, busy(watcher));
        if (QTest::currentTestFailed())
            return;
        const bool written = m_s3->list_keys(QStringLiteral("out/")).contains(key);
        const QString said = told.text() + QStringLiteral("; the key %1").arg(written ? QStringLiteral("was written") : QStringLiteral("is not there"));
        if (told.cancel.msg.contains(QStringLiteral("could not be stopped"))) {
            // Cancelled as it uploaded: the upload goes on to its end.
            QVERIFY2(!told.stopped() && told.work.success, qPrintable(said));
        } else {
            ANSWERS_AGREE(told, "stopped", said);
        }
        QVERIFY2(written == !told.nothing_kept(), qPrintable(said));
        // Work this short may end before a cancel sent at its first record comes on a busy
        // machine: either way its answer must be what happened, as checked above.
        if (records < 0)
            QVERIFY2(!told.cancel.success, qPrintable(said));
    }

    // A worksheet on the Dask engine written to a file partition by partition.
    void a_cancel_of_a_dask_export_says_what_it_did_data()
    {
        QTest::addColumn<int>("records");
        QTest::newRow("after the first record") << 1;
        QTest::newRow("after it ended") << -1;
    }
    void a_cancel_of_a_dask_export_says_what_it_did()
    {
        QFETCH(int, records);
        constexpr qint64 rows = 1'000'000;
        OwnWorker own(m_worker.node());
        QVERIFY2(own.made.success, qPrintable(own.made.msg.value_or(QString())));
        const WebsClientPtr &watcher = own.watcher;
        const int worker_id = own.id;
        EngConf dask;
        dask.eng = VMREng::DASK;
        LoadWSRequest load;
        load.conn_conf = NodeFileConnConf(m_worker.home() + QStringLiteral("/source_%1.csv").arg(rows)).to_dict();
        load.eng_conf = dask.to_dict();
        const OPResult loaded = api_manager_glbl().get_op_result(watcher, load);
        QVERIFY2(loaded.success, qPrintable(loaded.msg.value_or(QString())));
        const QString out_dir = m_worker.home() + QStringLiteral("/dask_out_%1").arg(records);
        QVERIFY(QDir().mkpath(out_dir));
        const QString out = out_dir + QStringLiteral("/data.csv");
        ExportDataRequest exp;
        exp.conn_conf = NodeFileConnConf(out).to_dict();
        exp.eng_conf = dask.to_dict();
        Told told;
        ask_and_cancel(worker_id, m_worker.node(), exp.to_json(), records, told, busy(watcher));
        if (QTest::currentTestFailed())
            return;
        const QStringList in_folder = QDir(out_dir).entryList(QDir::Files | QDir::Hidden);
        const QString said = told.text() + QStringLiteral("; folder [%1]").arg(in_folder.join(QLatin1Char(',')));
        ANSWERS_AGREE(told, "stopped", said);
        QVERIFY2(in_folder == (told.nothing_kept() ? QStringList() : QStringList{QStringLiteral("data.csv")}), qPrintable(said));
        // Work this short may end before a cancel sent at its first record comes on a busy
        // machine: either way its answer must be what happened, as checked above.
        if (records < 0)
            QVERIFY2(!told.cancel.success, qPrintable(said));
        QDir(out_dir).removeRecursively();
    }

    // A long run of steps on the Dask engine: the step under way on the cluster is cancelled
    // there, the steps before it are kept, and the cancel says so.
    void a_cancel_of_a_dask_step_run_says_what_it_did()
    {
        OwnWorker own(m_worker.node());
        QVERIFY2(own.made.success, qPrintable(own.made.msg.value_or(QString())));
        const WebsClientPtr &watcher = own.watcher;
        const int worker_id = own.id;
        EngConf dask;
        dask.eng = VMREng::DASK;
        LoadWSRequest load;
        load.conn_conf = NodeFileConnConf(m_worker.home() + QStringLiteral("/source_1000000.csv")).to_dict();
        load.eng_conf = dask.to_dict();
        const OPResult loaded = api_manager_glbl().get_op_result(watcher, load);
        QVERIFY2(loaded.success, qPrintable(loaded.msg.value_or(QString())));
        StepList many;
        for (int i = 0; i < 2000; ++i)
            many << Step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, QStringLiteral("col[id] >= %1").arg(i % 2)}});
        RunStepsRequest run;
        run.step_dict_list = steps_to_dict(many);
        Told told;
        ask_and_cancel(worker_id, m_worker.node(), run.to_json(), 1, told, busy(watcher));
        if (QTest::currentTestFailed())
            return;
        const APIResponsePtr state = api_manager_glbl().get_response(watcher, GetWSStateRequest());
        const auto *st = dynamic_cast<const GetWSStateResponse *>(state.get());
        QVERIFY2(st && st->op_result.success, qPrintable(told.text()));
        const QString said = told.text() + QStringLiteral("; steps %1").arg(st->step_dict_list.size());
        QVERIFY2(told.cancel.success && told.cancel.msg.contains(QStringLiteral("the worksheet keeps the steps before it")), qPrintable(said));
        QVERIFY2(!told.work.success && told.work.msg.contains(QStringLiteral("was stopped")), qPrintable(said));
        QVERIFY2(st->step_dict_list.size() >= 1 && st->step_dict_list.size() < 1 + many.size(), qPrintable(said));
    }

    // Steps and exports over the loaded ten million rows.
    void a_cancel_of_a_run_or_an_export_says_what_it_did_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("records");
        for (const char *kind : {"sort", "group by", "export csv", "export parquet", "export json"}) {
            QTest::addRow("%s, after the first record", kind) << QString::fromLatin1(kind) << 1;
            QTest::addRow("%s, after it ended", kind) << QString::fromLatin1(kind) << -1;
        }
    }
    void a_cancel_of_a_run_or_an_export_says_what_it_did()
    {
        QFETCH(QString, kind);
        QFETCH(int, records);
        // Its worksheet's rows go with the row, so that the rows never hold more than one.
        OwnWorker own(m_worker.node());
        QVERIFY2(own.made.success, qPrintable(own.made.msg.value_or(QString())));
        const WebsClientPtr &watcher = own.watcher;
        const int worker_id = own.id;
        LoadWSRequest load;
        load.conn_conf = NodeFileConnConf(m_csv).to_dict();
        const OPResult loaded = api_manager_glbl().get_op_result(watcher, load);
        QVERIFY2(loaded.success, qPrintable(loaded.msg.value_or(QString())));

        const bool exporting = kind.startsWith(QLatin1String("export"));
        const QString out_dir = m_worker.home() + QStringLiteral("/out_%1").arg(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('_'));
        QVERIFY(QDir().mkpath(out_dir));
        const QString out = out_dir + QStringLiteral("/data.") + kind.section(QLatin1Char(' '), 1);
        QJsonObject request;
        if (exporting) {
            ExportDataRequest exp;
            exp.conn_conf = NodeFileConnConf(out).to_dict();
            exp.eng_conf = EngConf().to_dict();
            request = exp.to_json();
        } else {
            const Step step = kind == QLatin1String("sort")
                                  ? Step(StepType::SORT, {{StepParam::COLUMN_LIST, QStringList{QStringLiteral("count")}},
                                                          {StepParam::ASCENDING_LIST, QVariantList{false}}})
                                  : Step(StepType::GROUP_BY, {{StepParam::COLUMN_LIST, QStringList{QStringLiteral("name")}},
                                                              {StepParam::GROUP_BY_AGG_DICT,
                                                               make_step_table({{QStringLiteral("amount"), QStringList{QStringLiteral("sum")}}})}});
            RunStepsRequest run;
            run.step_dict_list = steps_to_dict({step});
            request = run.to_json();
        }
        Told told;
        ask_and_cancel(worker_id, m_worker.node(), request, records, told, busy(watcher));
        if (QTest::currentTestFailed())
            return;

        const APIResponsePtr state = api_manager_glbl().get_response(watcher, GetWSStateRequest());
        const auto *st = dynamic_cast<const GetWSStateResponse *>(state.get());
        QVERIFY2(st && st->op_result.success, qPrintable(told.text()));
        // What the folder holds besides the file: a temporary left would be there.
        const QStringList in_folder = QDir(out_dir).entryList(QDir::Files | QDir::Hidden);
        const QString held = QStringLiteral("; steps %1, rows %2, folder [%3]")
                                 .arg(st->step_dict_list.size()).arg(st->total_rows).arg(in_folder.join(QLatin1Char(',')));
        const QString said = told.text() + held;
        ANSWERS_AGREE(told, "stopped", said);
        if (told.stopped()) {
            // Stopped: the work keeps nothing of what it made.
            QVERIFY2(st->step_dict_list.size() == 1 && st->total_rows == ROWS, qPrintable(said));
            QVERIFY2(in_folder.isEmpty(), qPrintable(said));
        } else {
            // Not stopped: the work kept what it made.
            if (exporting) {
                QVERIFY2(in_folder == QStringList{QFileInfo(out).fileName()}, qPrintable(said));
                QVERIFY2(QFileInfo(out).size() > ROWS, qPrintable(said));
            } else {
                QVERIFY2(st->step_dict_list.size() == 2, qPrintable(said));
                QVERIFY2(st->total_rows == (kind == QLatin1String("sort") ? ROWS : 5000), qPrintable(said));
            }
        }
        // Work this short may end before a cancel sent at its first record comes on a busy
        // machine: either way its answer must be what happened, as checked above.
        if (records < 0)
            QVERIFY2(!told.cancel.success, qPrintable(said));
        QDir(out_dir).removeRecursively();
    }
};

QTEST_GUILESS_MAIN(TstWorkerLoadCancel)
#include "tst_worker_load_cancel.moc"
