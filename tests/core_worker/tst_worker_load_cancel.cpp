// A Cancel of a CSV load through the worker's protocol, sent as the load's progress records
// come and after it ended: its answer says what happened, and the load agrees with it: one
// stopped ends cancelled with no rows kept, one that had finished says so.

#include "core/cloud/api/api_def.h"
#include "core/cloud/api/api_manager.h"
#include "core/data/conn_conf.h"
#include "support/worker_fixture.h"
#include "worker_peer.h"

#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <charconv>

using namespace velmoracore;
using velmoratest::WorkerFixture;

namespace {

// 10,000,000 rows of five columns (about 480 MB): a load that takes a while on any machine.
constexpr qint64 ROWS = 10'000'000;
bool write_big_csv(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    std::string buf;
    buf.reserve(std::size_t(8) << 20);
    buf += "id,amount,count,name,flag\n";
    char num[32];
    for (qint64 i = 0; i < ROWS; ++i) {
        buf.append(num, std::to_chars(num, num + sizeof num, i).ptr);
        buf += ',';
        buf.append(num, std::to_chars(num, num + sizeof num, double(i % 100003) * 0.25).ptr);
        buf += ',';
        buf.append(num, std::to_chars(num, num + sizeof num, (i * 7919) % 1000003).ptr);
        buf += ",name_";
        buf.append(num, std::to_chars(num, num + sizeof num, i % 5000).ptr);
        buf += i % 3 ? ",True\n" : ",False\n";
        if (buf.size() > (std::size_t(8) << 20) - 128) {
            if (f.write(buf.data(), qint64(buf.size())) != qint64(buf.size()))
                return false;
            buf.clear();
        }
    }
    return f.write(buf.data(), qint64(buf.size())) == qint64(buf.size());
}

} // namespace

class TstWorkerLoadCancel : public QObject {
    Q_OBJECT

    // The worker's home, where the file is made, is the test's own.
    QTemporaryDir m_dir;
    // Progress records often, so that the load's own records time the cancels.
    WorkerFixture m_worker{{.home = m_dir.filePath(QStringLiteral("home")),
                            .extra_args = {QStringLiteral("--progress-interval-ms"), QStringLiteral("25")}}};
    QString m_csv;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY2(m_worker.start(), qPrintable(m_worker.error()));
        m_csv = m_worker.home() + QStringLiteral("/ten_million.csv");
        QVERIFY(write_big_csv(m_csv));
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
        auto [watcher, worker_id, made] = api_manager_glbl().create_worker(m_worker.node());
        QVERIFY2(made.success, qPrintable(made.msg.value_or(QString())));
        auto close_watcher = qScopeGuard([watcher = watcher] { watcher->close(); });
        Peer peer(m_worker.port(), m_worker.node()->access_token().toUtf8(), false);
        QVERIFY(peer.open);
        peer.ask_progress = true;
        peer.read_answers();
        auto leave = qScopeGuard([&] { peer.abort(); });

        LoadWSRequest load;
        load.conn_conf = NodeFileConnConf(m_csv).to_dict();
        peer.send(1, load.to_json(), {}, worker_id);
        if (records > 0)
            QTRY_VERIFY_WITH_TIMEOUT(peer.progress[1] >= records || peer.answers.count(1), 120000);
        else
            QTRY_VERIFY_WITH_TIMEOUT(peer.answers.count(1), 120000);
        CancelRequest cancel;
        cancel.cancel_request_id = 1;
        peer.send(2, cancel.to_json(), {}, worker_id);
        QTRY_VERIFY_WITH_TIMEOUT(peer.answers.count(1) && peer.answers.count(2), 120000);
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
};

QTEST_GUILESS_MAIN(TstWorkerLoadCancel)
#include "tst_worker_load_cancel.moc"
