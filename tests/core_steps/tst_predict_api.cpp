// Predictions by a model service against a scripted host on loopback: batches of the asked
// size in row order, LZ4 bodies, the token only in the header, and the host's failures.
#include "core/data/data_frame.h"
#include "core/data/step.h"
#include "core/data/steps/predict_api.h"
#include "core/data/steps/step_executor.h"
#include "support/scripted_http_server.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

using namespace velmoracore;
using velmoratest::RecordedRequest;
using velmoratest::ScriptedHttpServer;
using velmoratest::ScriptedResponse;

namespace {

// x holds the row number itself, so an answer of x * 10 tells which row it belongs to: row 4 must
// score 40 whichever batch carried it. Zero rows still give a frame with both columns, which the
// batches test relies on.
DataFrame frame(int rows)
{
    std::vector<std::int64_t> x;
    QStringList name;
    for (int i = 0; i < rows; ++i) {
        x.push_back(i);
        name << QStringLiteral("r%1").arg(i);
    }
    return DataFrame::from_columns({"x", "name"}, {Column::from_int64(x), Column::from_qstrings(name)});
}

// The host answers each row with x * 10, reading the body as the step sent it.
void answer_times_ten(ScriptedHttpServer &host)
{
    host.set_handler([](const RecordedRequest &r) -> std::optional<ScriptedResponse> {
        // The header decides whether the body is unpacked, not the test's own lz4 flag. A body
        // packed without that header would not parse as JSON, the loop below would find no rows,
        // and the answer would hold no predictions for the rows sent.
        const QByteArray body = r.header("content-encoding") == "lz4" ? lz4_unpack(r.body) : r.body;
        const QJsonObject o = QJsonDocument::fromJson(body).object();
        QJsonArray out;
        for (const QJsonValue &row : o.value("data").toArray())
            out.append(row.toArray().at(0).toInteger() * 10);
        return ScriptedResponse::json(200, QJsonDocument(QJsonObject{{"predictions", out}}));
    });
}

// With lz4 false the step has no COMPRESSION_ALGO at all, rather than one naming some other value.
// The step lists x before name, and answer_times_ten() takes the first cell of a row as x, so
// swapping the two would break its arithmetic.
Step step_for(const QString &url, int batch, bool lz4, const QString &token = QStringLiteral("T0KEN"))
{
    Step s(StepType::PREDICT_API, {{StepParam::PREDICT_API_URL, url},
                                   {StepParam::PREDICT_API_TOKEN, token},
                                   {StepParam::COLUMN_LIST, QStringList{"x", "name"}},
                                   {StepParam::PREDICT_API_BATCH_SIZE, batch},
                                   {StepParam::NEW_COLUMN_NAME, "score"}});
    if (lz4)
        s.step_params.insert(StepParam::COMPRESSION_ALGO, QStringLiteral("lz4"));
    return s;
}

} // namespace

class TstPredictApi : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void batches_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("batch");
        QTest::addColumn<bool>("lz4");
        // The rows expected in each request, in sending order. Seven rows in batches of 3 give 3,
        // 3 and 1; six give 3 and 3 with no empty request after them; a frame without rows sends
        // no request, yet the step succeeds and still adds its column.
        QTest::addColumn<QList<int>>("sizes");
        QTest::newRow("one batch") << 3 << 10 << false << QList<int>{3};
        QTest::newRow("exact batches") << 6 << 3 << false << QList<int>{3, 3};
        QTest::newRow("a short last batch, lz4") << 7 << 3 << true << QList<int>{3, 3, 1};
        QTest::newRow("no rows") << 0 << 3 << false << QList<int>{};
    }
    void batches()
    {
        QFETCH(int, rows);
        QFETCH(int, batch);
        QFETCH(bool, lz4);
        QFETCH(QList<int>, sizes);
        ScriptedHttpServer host;
        answer_times_ten(host);
        DataFrame df = frame(rows);
        const OPResult r = run_step(df, step_for(host.url_text() + "/models/m1/predict", batch, lz4));
        QVERIFY2(r.success, qPrintable(r.msg.value_or(QString()) + r.details.value_or(QString())));
        QCOMPARE(df.columns(), QStringList({"x", "name", "score"}));
        for (int i = 0; i < rows; ++i)
            QCOMPARE(df.column("score").cell_text(i), QString::number(i * 10));
        QList<int> got;
        for (const RecordedRequest &q : host.requests()) {
            QCOMPARE(q.method, QByteArray("POST"));
            QCOMPARE(q.header("authorization"), QByteArray("Bearer T0KEN"));
            QVERIFY(!q.body.contains("T0KEN"));
            QCOMPARE(q.header("content-encoding") == "lz4", lz4);
            const QByteArray body = lz4 ? lz4_unpack(q.body) : q.body;
            // A plain JSON object starts with a brace, so a body that is marked as lz4 but went
            // out unpacked is caught here.
            if (lz4)
                QVERIFY(!q.body.startsWith("{"));
            const QJsonObject o = QJsonDocument::fromJson(body).object();
            QCOMPARE(o.value("columns").toArray(), QJsonArray({"x", "name"}));
            got << int(o.value("data").toArray().size());
        }
        QCOMPARE(got, sizes);
    }

    // The answers become one typed column, in row order, whatever mix of values they hold.
    void answer_types_data()
    {
        // Raw JSON text, pasted unquoted into the host's reply, so null, whole numbers, decimals
        // and texts reach the step just as written. Each row holds three answers because
        // answer_types() builds a frame of three rows.
        QTest::addColumn<QByteArray>("answers");
        QTest::addColumn<QString>("dtype");
        QTest::addColumn<QStringList>("cells"); // "-" for a missing value
        QTest::newRow("whole numbers") << QByteArray("[1,2,3]") << "int64" << QStringList{"1", "2", "3"};
        QTest::newRow("whole numbers, one missing") << QByteArray("[1,null,3]") << "int64" << QStringList{"1", "-", "3"};
        QTest::newRow("numbers") << QByteArray("[1.5,2,null]") << "float64" << QStringList{"1.5", "2.0", "-"};
        QTest::newRow("numbers, then a text") << QByteArray(R"([1,null,"high"])") << "object"
                                             << QStringList{"1", "-", "high"};
        QTest::newRow("truth values") << QByteArray("[true,null,false]") << "bool" << QStringList{"True", "-", "False"};
        // One number among truth values makes the column object, and its cells then read true and
        // false in lower case, where a bool column writes True and False. The expected cells thus
        // tell the two types apart as well as the dtype does.
        QTest::newRow("a number among truth values") << QByteArray("[true,2,false]") << "object"
                                                     << QStringList{"true", "2", "false"};
        QTest::newRow("only missing") << QByteArray("[null,null,null]") << "bool" << QStringList{"-", "-", "-"};
    }
    void answer_types()
    {
        QFETCH(QByteArray, answers);
        QFETCH(QString, dtype);
        QFETCH(QStringList, cells);
        ScriptedHttpServer host;
        host.set_fallback(ScriptedResponse::json(200, QByteArray(R"({"predictions":)") + answers + "}"));
        DataFrame df = frame(3);
        const OPResult r = run_step(df, step_for(host.url_text() + "/p", 10, false));
        QVERIFY2(r.success, qPrintable(r.msg.value_or(QString()) + r.details.value_or(QString())));
        const Column &c = df.column("score");
        QCOMPARE(dtype_name(c.dtype()), dtype);
        QStringList got;
        for (int i = 0; i < 3; ++i)
            got << (c.is_na(i) ? QStringLiteral("-") : c.cell_text(i));
        QCOMPARE(got, cells);
    }

    void failures_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("message");
        // The host would answer 200 here, so the failure comes from the empty token and not from
        // the status.
        QTest::newRow("no token") << 200 << QByteArray("{}") << "" << "The access token of this model is not available";
        QTest::newRow("refused") << 401 << QByteArray("{}") << "T" << "refused the prediction (401)";
        QTest::newRow("too few answers") << 200 << QByteArray(R"({"predictions":[1]})") << "T" << "answered 1 predictions for 2 rows";
    }
    void failures()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, answer);
        QFETCH(QString, token);
        QFETCH(QString, message);
        ScriptedHttpServer host;
        host.set_fallback(ScriptedResponse::json(status, answer));
        DataFrame df = frame(2);
        const OPResult r = run_step(df, step_for(host.url_text() + "/p", 10, false, token));
        QVERIFY(!r.success);
        // The text is looked for in msg and details together, so the test holds whichever of the
        // two carries it. With 2 rows and a batch of 10 one request would carry both rows; a
        // single prediction for it gives the message about 1 for 2, and no score column may
        // appear.
        QVERIFY2((r.msg.value_or(QString()) + r.details.value_or(QString())).contains(message),
                 qPrintable(r.msg.value_or(QString())));
        QCOMPARE(df.columns(), QStringList({"x", "name"}));
    }
};

QTEST_GUILESS_MAIN(TstPredictApi)
#include "tst_predict_api.moc"
