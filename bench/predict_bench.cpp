// velmora-predict-bench: predictions with a built model on the benchmark's rows. NODE_PREDICT
// through the real local worker (the step's round trip, and the rows fetched back) and
// PREDICT_API against a scripted model host on loopback, beside the peer: the same saved pipeline
// loaded and its predict called by python3 with pandas on the same rows (bench/predict_bench.py).
#include "bench/bench_data.h"
#include "bench/bench_worker.h"

#include "core/cloud/api/api_def_model.h"
#include "core/cloud/api/api_manager.h"
#include "core/cloud/cloud_node.h"
#include "core/data/conn_conf.h"
#include "core/data/worksheet_manager.h"
#include "core/data/steps/predict_api.h"
#include "core/data/steps/step_executor.h"
#include "support/scripted_http_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QThread>

#include <cstdio>

using namespace velmoracore;

// Sizes are measured one after another on one worker process. Within a size the order is fixed:
// the load fills the sheet, the column drop shapes the training data, the finished build supplies
// model_dir for both NODE_PREDICT and the pandas peer, and the fetched frame becomes the input of
// PREDICT_API. Most failures return 1 at once, but a failed PREDICT_API run is still printed.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    check_bench_args(app.arguments(), QStringLiteral("predictions with a built model through the worker and a model host, beside the saved pipeline in pandas"),
                     {});
    const BenchArgs args = parse_bench_args(app.arguments());
    // The worker's home is a folder of its own under the bench directory. The CSV files are
    // requested there too, so the worker can find them by name.
    const QString home = QDir(args.dir).filePath(QStringLiteral("predict_home"));
    QDir().mkpath(home);
    QProcess proc;
    // proc belongs to main and is declared outside the loop, so the worker process outlives all
    // the clients made below. On an early return the QProcess destructor kills it.
    auto node = start_bench_worker(proc, home);
    if (!node) {
        std::fprintf(stderr, "the worker did not start\n");
        return 1;
    }
    auto &api = api_manager_glbl();
    for (qint64 rows : args.sizes) {
        const QString csv = bench_csv(home, rows);
        // A client is created per size on the same node, and the load, the build and the
        // predictions of that size all go through it.
        auto [client, id, made] = api.create_worker(node);
        if (!made.success)
            return 1;
        LoadWSRequest load;
        // The file name goes without its folder, because the CSV lies in the home folder the
        // worker was started with.
        load.conn_conf = NodeFileConnConf(QFileInfo(csv).fileName()).to_dict();
        load.eng_conf = EngConf().to_dict();
        double t = now_s();
        if (!api.get_op_result(client, load).success)
            return 1;
        const double load_s = now_s() - t;
        RunStepsRequest keep;
        // amount, the target, and the three inputs named in the predict step are not in this list,
        // so they stay in the sheet for the build.
        keep.step_dict_list = steps_to_dict({Step(StepType::DELETE_COLUMNS,
            {{StepParam::COLUMN_LIST, QStringList{"order_id", "customer_id", "store_id", "category", "city", "comment",
                                                  "ordered_at", "is_member"}}})});
        api.get_op_result(client, keep);
        // A small linear model of amount, trained on 20,000 sampled rows.
        CreateModelRequest build;
        // The row count is part of the name, so 1000000 rows give bench_1000000 and the models of
        // different sizes do not share a name.
        build.model_config.model_name = QStringLiteral("bench_%1").arg(rows);
        build.model_config.problem_type = QStringLiteral("REGRESSION");
        build.model_config.target = QStringLiteral("amount");
        build.model_config.limit_to_models = QStringLiteral("lr");
        build.model_config.re_sample_size = 20000;
        // The cast gives null when there is no answer or one of another type, and the run then
        // stops before model_config is read.
        auto first = std::dynamic_pointer_cast<CreateModelResponse>(api.get_response(client, build, 600000));
        if (!first)
            return 1;
        ModelConfig c = first->model_config;
        // The build goes on after the first answer, so its state is polled with a 100 ms pause
        // between questions. The build is not timed, so the pause does not touch the figures.
        while (c.state != ModelConfig::STATE_COMPLETED) {
            QThread::msleep(100);
            CreateModelRequest check;
            // The request carries the configuration from the latest answer, and status_check marks
            // it as a question about that build, unlike the first request.
            check.model_config = c;
            check.status_check = true;
            auto r = std::dynamic_pointer_cast<CreateModelResponse>(api.get_response(client, check, 600000));
            if (!r)
                return 1;
            c = r->model_config;
        }
        // A completed state alone does not mean success: errors is looked at after the loop,
        // before model_dir is used.
        if (c.errors) {
            std::fprintf(stderr, "build failed: %s\n", qPrintable(*c.errors));
            return 1;
        }
        RunStepsRequest predict;
        predict.step_dict_list = steps_to_dict({Step(StepType::NODE_PREDICT,
            {{StepParam::MODEL_CONF_FILE, *c.model_dir + QStringLiteral("/model_conf.json")},
             {StepParam::NEW_COLUMN_NAME, QStringLiteral("predicted amount")},
             {StepParam::COLUMN_LIST, QStringList{"quantity", "unit_price", "discount"}}})});
        // The prediction runs in another process, so the sampler is given the worker's process id.
        // It starts before the clock and finishes after it, which keeps its set-up and its result
        // out of the time.
        PeakSampler worker_peak(proc.processId());
        t = now_s();
        const OPResult pr = api.get_op_result(client, predict);
        const double node_predict_s = now_s() - t;
        const std::int64_t worker_peak_bytes = worker_peak.finish();
        if (!pr.success) {
            std::fprintf(stderr, "predict failed: %s\n", qPrintable(pr.msg.value_or(QString())));
            return 1;
        }
        t = now_s();
        auto [df, got] = api.get_df(client, GetDFRequest());
        const double fetch_s = now_s() - t;
        // The fetch counts as good only with the full row count; a shorter frame would make the
        // transfer time and the PREDICT_API run below cover fewer rows than the report says.
        if (!df || df->num_rows() != rows)
            return 1;

        // The model service road: the same rows in batches, LZ4 above the threshold.
        velmoratest::ScriptedHttpServer host;
        // The scripted model counts the records under "data" and answers one constant per record,
        // so the time measured is that of the road and not of a model. Three records give
        // {"predictions":[1.5,1.5,1.5]}, and none give an empty array.
        host.set_handler([](const velmoratest::RecordedRequest &r) -> std::optional<velmoratest::ScriptedResponse> {
            const QByteArray body = lz4_unpack(r.body);
            const qsizetype n = QJsonDocument::fromJson(body).object().value(QStringLiteral("data")).toArray().size();
            QByteArray out = "{\"predictions\":[";
            for (qsizetype i = 0; i < n; ++i)
                out += i ? ",1.5" : "1.5";
            out += "]}";
            return velmoratest::ScriptedResponse::json(200, out);
        });
        // The input is cut from the frame just fetched and holds the three feature columns alone,
        // without the worker's own prediction column.
        DataFrame local = df->select({"quantity", "unit_price", "discount"});
        Step api_step(StepType::PREDICT_API, {{StepParam::PREDICT_API_URL, host.url_text() + QStringLiteral("/predict")},
                                              {StepParam::PREDICT_API_TOKEN, QStringLiteral("bench")},
                                              {StepParam::COLUMN_LIST, QStringList{"quantity", "unit_price", "discount"}},
                                              {StepParam::PREDICT_API_BATCH_SIZE, 10000},
                                              {StepParam::NEW_COLUMN_NAME, QStringLiteral("score")},
                                              {StepParam::COMPRESSION_ALGO, QStringLiteral("lz4")}});
        // No process id this time: run_step is called in this process, and so is the scripted
        // host, whose memory therefore falls in the same sample.
        PeakSampler self_peak;
        t = now_s();
        const OPResult ar = run_step(local, api_step);
        const double api_s = now_s() - t;
        const std::int64_t api_peak = self_peak.finish();

        const QJsonObject peer = args.pandas ? run_pandas_script(QStringLiteral(VELMORA_PREDICT_BENCH_SCRIPT),
                                                                 {csv, *c.model_dir + QStringLiteral("/model.pkl")})
                                             : QJsonObject();
        // A missing read_s counts as -1 and a missing predict_s as 0, so an empty peer result
        // totals -1. With a read of 2.0 s and a predict of 3.0 s the total is 5.0.
        const double peer_s = peer.value("read_s").toDouble(-1) + peer.value("predict_s").toDouble(0);
        std::printf("rows %lld\n", static_cast<long long>(rows));
        std::printf("  worker load              %s\n", qPrintable(fmt_seconds(load_s)));
        // The shift by 20 turns bytes into whole units of 1,048,576 and drops the rest:
        // 300,000,000 bytes print as 286.
        std::printf("  NODE_PREDICT on worker   %s (peak +%lld MB of the worker)\n", qPrintable(fmt_seconds(node_predict_s)),
                    static_cast<long long>(worker_peak_bytes >> 20));
        std::printf("  rows back (transfer)     %s\n", qPrintable(fmt_seconds(fetch_s)));
        std::printf("  PREDICT_API, lz4        %s%s (peak +%lld MB)\n", qPrintable(fmt_seconds(api_s)),
                    ar.success ? "" : " FAILED", static_cast<long long>(api_peak >> 20));
        std::printf("  pandas peer: read %s, load+predict %s, total %s (peak %lld MB)\n",
                    qPrintable(fmt_seconds(peer.value("read_s").toDouble(-1))),
                    qPrintable(fmt_seconds(peer.value("predict_s").toDouble(-1))), qPrintable(fmt_seconds(peer_s)),
                    static_cast<long long>(qint64(peer.value("peak_rss_bytes").toDouble()) >> 20));
        // Flushed per size, so finished figures show up at once even when the output goes to a
        // file or a pipe.
        std::fflush(stdout);
    }
    // The worker is asked to end and gets up to five seconds. If it is still running then, the
    // QProcess destructor kills it.
    proc.terminate();
    proc.waitForFinished(5000);
    return 0;
}
