/*
 * Sends table rows to a prediction service over HTTP and adds the returned values to the table as
 * a new column. run_predict_api_step cuts the rows into batches and posts them one after another,
 * blocking in a local event loop until each reply has finished. Answers gathers the values across
 * batches, and its column() picks the column type once the last batch is in. A failure in one
 * batch throws before the result table is made, so no partly filled column is returned. lz4_pack
 * and lz4_unpack are the two directions of the optional body compression.
 */
#include "core/data/steps/predict_api.h"

#include "core/base/vmr_error.h"
#include "core/net/http_json_call.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QtEndian>

#include <lz4.h>

#include <limits>

namespace velmoracore {

QByteArray lz4_pack(const QByteArray &raw)
{
    // The bound is the largest size LZ4 can need for this input, so the block fits in out; the
    // unused tail is cut off below.
    const int bound = LZ4_compressBound(int(raw.size()));
    QByteArray out(4 + bound, Qt::Uninitialized);
    // The size goes first because an LZ4 block does not record its own original length: a 300-byte
    // body starts with 2C 01 00 00.
    qToLittleEndian<quint32>(quint32(raw.size()), out.data());
    const int n = LZ4_compress_default(raw.constData(), out.data() + 4, int(raw.size()), bound);
    if (n <= 0)
        throw ValueError(QStringLiteral("Could not compress the rows"));
    out.resize(4 + n);
    return out;
}

QByteArray lz4_unpack(const QByteArray &packed)
{
    // Checked before the prefix is read, since the size takes four bytes.
    if (packed.size() < 4)
        throw ValueError(QStringLiteral("Not an LZ4 body"));
    const quint32 size = qFromLittleEndian<quint32>(packed.constData());
    QByteArray out(qsizetype(size), Qt::Uninitialized);
    const int n = LZ4_decompress_safe(packed.constData() + 4, out.data(), int(packed.size() - 4), int(size));
    // A negative result is a malformed block. A block that decodes to fewer bytes than the prefix
    // promised is refused too, as the end of out would stay uninitialized.
    if (n < 0 || quint32(n) != size)
        throw ValueError(QStringLiteral("A damaged LZ4 body"));
    return out;
}

namespace {

// The answers as one typed column: whole numbers, numbers, truth values or texts.
Column answers_column(const QVariantList &v)
{
    // Missing answers rule out no type, so a list of nothing but missing answers still has all
    // three flags set and becomes a truth value column with no valid entry. An empty list fails
    // the isEmpty test and becomes an integer column.
    bool all_int = true, all_num = true, all_bool = true;
    for (const QVariant &x : v) {
        if (x.isNull())
            continue;
        const bool is_bool = x.typeId() == QMetaType::Bool;
        const bool is_num = !is_bool && (x.typeId() == QMetaType::Double || x.typeId() == QMetaType::LongLong ||
                                         x.typeId() == QMetaType::Int);
        all_bool = all_bool && is_bool;
        all_num = all_num && is_num;
        // A number counts as whole when it survives the trip through qint64: 3.0 does, 2.5 comes
        // back as 2 and does not.
        all_int = all_int && is_num && x.toDouble() == double(qint64(x.toDouble()));
    }
    if (all_bool && !v.isEmpty()) {
        std::vector<bool> b;
        std::vector<std::uint8_t> valid;
        for (const QVariant &x : v) {
            b.push_back(x.toBool());
            valid.push_back(x.isNull() ? 0 : 1);
        }
        return Column::from_bool(b, valid);
    }
    if (all_int) {
        std::vector<std::int64_t> n;
        std::vector<std::uint8_t> valid;
        for (const QVariant &x : v) {
            n.push_back(qint64(x.toDouble()));
            valid.push_back(x.isNull() ? 0 : 1);
        }
        return Column::from_int64(n, valid);
    }
    if (all_num) {
        std::vector<double> n;
        for (const QVariant &x : v)
            n.push_back(x.isNull() ? std::numeric_limits<double>::quiet_NaN() : x.toDouble());
        return Column::from_double(n);
    }
    // Truth values mixed with numbers or texts also end here: 1, true and "a" become the texts
    // "1", "true" and "a".
    QStringList t;
    for (const QVariant &x : v)
        t << (x.isNull() ? QString() : x.toString());
    return Column::from_qstrings(t);
}

// The answers as they arrive: numbers go straight into one array (a million answers as
// variants would take four times the column's size); the first text or truth value moves
// what came so far to variants, typed at the end as answers_column does.
class Answers {
public:
    void add(const QJsonValue &v)
    {
        if (m_mixed) {
            m_other << v.toVariant();
            return;
        }
        // JSON numbers arrive as doubles, so whether the column holds integers is tracked value by
        // value in m_all_int.
        if (v.isDouble()) {
            const double x = v.toDouble();
            m_nums.push_back(x);
            m_valid.push_back(1);
            m_all_int = m_all_int && x == double(qint64(x));
            m_any = true;
        } else if (v.isNull() || v.isUndefined()) {
            // The 0 only keeps m_nums and m_valid the same length; column() relies on the flag to
            // tell a gap from a real zero.
            m_nums.push_back(0);
            m_valid.push_back(0);
        } else {
            // Replayed in arrival order, gaps as null variants, so that an answer's place in
            // m_other is still its row number. From here on m_nums and m_valid stay empty.
            for (std::size_t i = 0; i < m_nums.size(); ++i)
                m_other << (m_valid[i] ? QVariant(m_nums[i]) : QVariant());
            m_nums = {};
            m_valid = {};
            m_mixed = true;
            m_other << v.toVariant();
        }
    }
    // Moves the collected arrays out, so it is called once, after the last add. The answers 1,
    // null, 2 give integers with a gap, while 1, null, 2.5 give decimals with NaN in the middle.
    Column column()
    {
        // Only missing answers: typed as answers_column types them.
        if (m_mixed || !m_any)
            return answers_column(m_mixed ? m_other : QVariantList(qsizetype(m_nums.size())));
        if (m_all_int) {
            std::vector<std::int64_t> n(m_nums.size());
            for (std::size_t i = 0; i < n.size(); ++i)
                n[i] = qint64(m_nums[i]);
            m_nums = {};
            return Column::from_int64(std::move(n), std::move(m_valid));
        }
        for (std::size_t i = 0; i < m_nums.size(); ++i)
            if (!m_valid[i])
                m_nums[i] = std::numeric_limits<double>::quiet_NaN();
        return Column::from_double(std::move(m_nums));
    }

private:
    std::vector<double> m_nums;
    std::vector<std::uint8_t> m_valid;
    QVariantList m_other;
    bool m_mixed = false, m_all_int = true, m_any = false;
};

} // namespace

DataFrame run_predict_api_step(const DataFrame &df, const Step &step, const StepContext &ctx)
{
    const auto &p = step.step_params;
    const QString token = p.value(StepParam::PREDICT_API_TOKEN).toString();
    if (token.isEmpty())
        throw ValueError(QStringLiteral("The access token of this model is not available. Please choose the model again in "
                                        "Predict."));
    const QString url = p.value(StepParam::PREDICT_API_URL).toString();
    const QStringList columns = p.value(StepParam::COLUMN_LIST).toStringList();
    QStringList names = p.value(StepParam::MODEL_COLUMN_LIST).toStringList();
    // Names are paired with columns by position, so a list of another length cannot be used and
    // the table's own names are sent.
    if (names.size() != columns.size())
        names = columns;
    const QString new_col = p.value(StepParam::NEW_COLUMN_NAME).toString();
    // At least 1, because the loop advances by this amount and would never end on 0. With the
    // default, 25000 rows go out as 10000, 10000 and 5000.
    const qint64 batch = std::max<qint64>(1, p.value(StepParam::PREDICT_API_BATCH_SIZE, 10000).toLongLong());
    const bool lz4 = p.value(StepParam::COMPRESSION_ALGO).toString().compare(QLatin1String("lz4"), Qt::CaseInsensitive) == 0;
    // Pointers into df, looked up once for all batches; they stay usable because df is not changed
    // here.
    std::vector<const Column *> cols;
    for (const QString &c : columns)
        cols.push_back(&df.column(c));

    // One manager serves all batches, which lets Qt reuse an open connection. A table without rows
    // sends no request and still gets its new column, empty.
    QNetworkAccessManager net;
    Answers predictions;
    const qint64 rows = df.num_rows();
    for (qint64 start = 0; start < rows; start += batch) {
        // Asked before the batch is built, so no further request goes out once a stop is seen.
        if (ctx.stop_token && ctx.stop_token())
            throw VMRError(QStringLiteral("The prediction was stopped"), QStringLiteral("StopRequested"));
        const qint64 end = std::min(rows, start + batch);
        QJsonArray data;
        for (qint64 r = start; r < end; ++r) {
            QJsonArray row;
            for (const Column *c : cols)
                row.append(QJsonValue::fromVariant(c->cell_variant(r)));
            data.append(row);
        }
        QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("columns"), QJsonArray::fromStringList(names)},
                                                    {QStringLiteral("data"), data}})
                              .toJson(QJsonDocument::Compact);
        QNetworkRequest req{QUrl(url)};
        req.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        req.setRawHeader("Authorization", "Bearer " + token.toUtf8());
        // Done after the JSON is complete; the header is set only together with the packed body,
        // as the receiver needs it to know how to read the bytes.
        if (lz4) {
            body = lz4_pack(body);
            req.setRawHeader("Content-Encoding", "lz4");
        }
        req.setTransferTimeout(120000);
        QNetworkReply *reply = net.post(req, body);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QTimer poll;
        if (ctx.stop_token) {
            // abort() makes the reply emit finished, which ends the event loop, so a stop is
            // noticed within about 100 ms instead of after the whole answer.
            QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
                if (ctx.stop_token())
                    reply->abort();
            });
            poll.start(100);
        }
        // If the reply has already finished, its signal is past and exec() would wait for a quit
        // that never comes.
        if (!reply->isFinished())
            loop.exec();
        // Everything needed is copied out of the reply before deleteLater hands it over for
        // deletion. The status is 0 when no HTTP response arrived.
        const QByteArray answer = reply->readAll();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QString err = reply->errorString();
        const bool failed = reply->error() != QNetworkReply::NoError;
        {
            HttpReply logged;
            logged.http_status = status;
            logged.error_text = err;
            HttpJsonCall::log_request("POST", req.url(), logged);
        }
        reply->deleteLater();
        if (failed)
            throw ValueError(QStringLiteral("The model service refused the prediction (%1): %2").arg(status).arg(err));
        // A body that is not JSON or has no "predictions" array turns into an empty array here. A
        // batch has at least one row, so the length check below refuses it.
        const QJsonArray got = QJsonDocument::fromJson(answer).object().value(QLatin1String("predictions")).toArray();
        if (got.size() != end - start)
            throw ValueError(QStringLiteral("The model service answered %1 predictions for %2 rows").arg(got.size()).arg(end - start));
        for (const QJsonValue &v : got)
            predictions.add(v);
    }
    DataFrame out = df;
    out.set_column(new_col.isEmpty() ? QStringLiteral("prediction") : new_col, predictions.column());
    return out;
}

} // namespace velmoracore
