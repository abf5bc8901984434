// A Cancel of a CSV load, a step run and an export through the worker's protocol, sent as the
// work's progress records come and after it ended: its answer says what happened, and the work
// agrees with it: work stopped ends cancelled and keeps nothing (no rows, no step, no file),
// work that had finished says so and keeps all it made.

#include "core/cloud/api/api_def.h"
#include "core/cloud/api/api_manager.h"
#include "core/data/conn_conf.h"
#include "core/data/eng_conf.h"
#include "core/data/step.h"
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

    // Sends request as id 1 on its own connection to worker_id and a Cancel of it after this
    // many progress records that named it (-1: after its answer).
    static void ask_and_cancel(int worker_id, const QByteArray &token, int port, const QJsonObject &request, int records, Told &told)
    {
        Peer peer(port, token, false);
        QVERIFY(peer.open);
        peer.ask_progress = true;
        peer.read_answers();
        auto leave = qScopeGuard([&] { peer.abort(); });
        peer.send(1, request, {}, worker_id);
        if (records > 0)
            QTRY_VERIFY_WITH_TIMEOUT(peer.progress[1] >= records || peer.answers.count(1), 120000);
        else
            QTRY_VERIFY_WITH_TIMEOUT(peer.answers.count(1), 120000);
        CancelRequest cancel;
        cancel.cancel_request_id = 1;
        peer.send(2, cancel.to_json(), {}, worker_id);
        QTRY_VERIFY_WITH_TIMEOUT(peer.answers.count(1) && peer.answers.count(2), 120000);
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
        auto [watcher, worker_id, made] = api_manager_glbl().create_worker(m_worker.node());
        QVERIFY2(made.success, qPrintable(made.msg.value_or(QString())));
        // Its worksheet's rows go with the row, so that the rows never hold more than one.
        auto close_watcher = qScopeGuard([watcher = watcher] {
            api_manager_glbl().get_op_result(watcher, KillWorkerRequest());
            watcher->close();
        });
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
        auto [watcher, worker_id, made] = api_manager_glbl().create_worker(m_worker.node());
        QVERIFY2(made.success, qPrintable(made.msg.value_or(QString())));
        auto close_watcher = qScopeGuard([watcher = watcher] {
            api_manager_glbl().get_op_result(watcher, KillWorkerRequest());
            watcher->close();
        });
        LoadWSRequest load;
        load.conn_conf = NodeFileConnConf(path).to_dict();
        Told told;
        ask_and_cancel(worker_id, m_worker.node()->access_token().toUtf8(), m_worker.port(), load.to_json(), 1, told);
        if (QTest::currentTestFailed())
            return;
        const APIResponsePtr state = api_manager_glbl().get_response(watcher, GetWSStateRequest());
        const auto *st = dynamic_cast<const GetWSStateResponse *>(state.get());
        QVERIFY2(st && st->op_result.success, qPrintable(told.text()));
        const QString said = told.text() + QStringLiteral("; rows kept: %1").arg(st->total_rows);
        if (told.cancel.success) {
            QVERIFY2(told.cancel.msg.contains(QStringLiteral("was stopped")), qPrintable(said));
            QVERIFY2(!told.work.success && told.work.msg.contains(QStringLiteral("cancelled")), qPrintable(said));
            QCOMPARE(st->total_rows, 0);
        } else {
            // Only a load that ended before the cancel came may say so, with every row.
            QVERIFY2(told.cancel.msg.contains(QStringLiteral("had finished")) || told.cancel.msg.contains(QStringLiteral("it was answered")),
                     qPrintable(said));
            QVERIFY2(told.work.success && told.work.msg == QStringLiteral("Loaded %1 rows").arg(rows), qPrintable(said));
            QCOMPARE(st->total_rows, rows);
        }
        QVERIFY2(told.cancel.success, qPrintable(said));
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
        auto [watcher, worker_id, made] = api_manager_glbl().create_worker(m_worker.node());
        QVERIFY2(made.success, qPrintable(made.msg.value_or(QString())));
        // Its worksheet's rows go with the row, so that the rows never hold more than one.
        auto close_watcher = qScopeGuard([watcher = watcher] {
            api_manager_glbl().get_op_result(watcher, KillWorkerRequest());
            watcher->close();
        });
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
        ask_and_cancel(worker_id, m_worker.node()->access_token().toUtf8(), m_worker.port(), request, records, told);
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
        if (told.cancel.success) {
            // Stopped: the work ends cancelled and keeps nothing of what it made.
            QVERIFY2(told.cancel.msg.contains(QStringLiteral("was stopped")), qPrintable(said));
            QVERIFY2(!told.work.success && told.work.msg.contains(QStringLiteral("stopped")), qPrintable(said));
            QVERIFY2(st->step_dict_list.size() == 1 && st->total_rows == ROWS, qPrintable(said));
            QVERIFY2(in_folder.isEmpty(), qPrintable(said));
        } else {
            // Not stopped: it says the work had finished, and the work kept what it made.
            QVERIFY2(told.cancel.msg.contains(QStringLiteral("had finished")) || told.cancel.msg.contains(QStringLiteral("it was answered")),
                     qPrintable(said));
            QVERIFY2(told.work.success, qPrintable(said));
            if (exporting) {
                QVERIFY2(in_folder == QStringList{QFileInfo(out).fileName()}, qPrintable(said));
                QVERIFY2(QFileInfo(out).size() > ROWS, qPrintable(said));
            } else {
                QVERIFY2(st->step_dict_list.size() == 2, qPrintable(said));
                QVERIFY2(st->total_rows == (kind == QLatin1String("sort") ? ROWS : 5000), qPrintable(said));
            }
        }
        if (records == 1)
            QVERIFY2(told.cancel.success, qPrintable(said));
        if (records < 0)
            QVERIFY2(!told.cancel.success, qPrintable(said));
        QDir(out_dir).removeRecursively();
    }
};

QTEST_GUILESS_MAIN(TstWorkerLoadCancel)
#include "tst_worker_load_cancel.moc"
