// Worksheets on the Dask engine: loading, steps and exports of a worksheet whose data lives
// on a dask.distributed cluster.

#include "worker/worker_service.h"
#include "worker/worker_answers.h"
#include "worker/relational_source.h"

#include "core/base/atomic_file.h"
#include "core/base/vmr_error.h"
#include "core/data/io/csv_writer.h"
#include "core/data/io/parquet.h"
#include "core/data/io/read_stop.h"
#include "core/data/step_secrets.h"

#include <QFileInfo>

namespace velmora::worker {

using namespace velmoracore;

std::shared_ptr<APIResponse> WorkerService::dask_load(Slot &s, const ConnConfPtr &conf, const EngConf &eng,
                                                      const StopToken &stop)
{
    if (std::dynamic_pointer_cast<S3ConnConf>(conf) || std::dynamic_pointer_cast<RelationalConnConf>(conf))
        return failed<OPResultResponse>(QStringLiteral("The engine DASK reads CSV and Parquet files of this Cloud Worker; "
                                                       "choose the engine Auto or Pandas for %1").arg(conf->friendly_long_desc()));
    const ConnConfPtr local = to_local(conf);
    const QString path = local->to_dict().value(QStringLiteral("file_path")).toString();
    // A new cluster session per load: the one before it ends here, and its data on the cluster go.
    s.dask.reset();
    auto session = std::make_shared<DaskSession>(dask_options);
    // A Cancel ends the partitions' reads on the cluster; the session and its cluster go with it.
    const QStringList warnings = session->load_file(path, stop);
    const std::int64_t rows = session->num_rows();
    const int cols = session->num_cols();
    // The worksheet keeps its steps and the columns; its rows stay on the cluster.
    const OPResult loaded = s.wsm.load(std::make_shared<InMemoryConnConf>(conf->ws_uuid, session->sample(QStringLiteral("TOP"), 0)), eng);
    if (!loaded.success)
        return failed<OPResultResponse>(loaded.msg.value_or(QStringLiteral("Could not load ") + path));
    s.wsm.ws.step_list[0].step_params.insert(StepParam::CONN_CONF, conf->to_dict());
    s.wsm.conn_conf = conf;
    s.dask = std::move(session);
    s.dask_rows = rows;
    s.dask_cols = cols;
    log(QStringLiteral("worksheet on the Dask engine: %1 rows in %2 partitions").arg(rows).arg(s.dask->num_partitions()));
    const QString note = s.dask->connection_note();
    auto resp = ok(QStringLiteral("Loaded %1 rows").arg(rows) + (note.isEmpty() ? QString() : QStringLiteral(". ") + note));
    // What the read noticed reaches the window with the load, as the core engine's does.
    resp->op_result.warnings = warnings;
    return resp;
}

std::shared_ptr<APIResponse> WorkerService::dask_run_steps(Slot &s, const RunStepsRequest &r, const StopToken &stop,
                                                           const std::function<void(const QString &)> &say_when_stopped)
{
    // A step on the cluster looks at the stop as it waits there: its work there is cancelled.
    say_when_stopped(QStringLiteral("Request %1 was stopped: the step under way on the cluster is cancelled there and "
                                    "nothing of it is kept; the worksheet keeps the steps before it, and no step after it runs"));
    const StepList given = get_steps_from_dict(QVariant(r.step_dict_list));
    const StepList steps = with_joined_sources_read(s, confined_steps(given));
    StepList kept;
    if (r.reset_steps) {
        if (!s.wsm.ws.step_list.isEmpty() && is_load_step(s.wsm.ws.step_list.first().step_type))
            kept.append(s.wsm.ws.step_list.first());
        // A replay starts again from the loaded data.
        s.dask->reset();
    } else {
        kept = s.wsm.ws.step_list;
    }
    // A step's warnings go back as the core engine's do, named by the step; how a step was
    // computed follows the run's message.
    QStringList notes, warnings;
    auto resp = std::make_shared<OPResultResponse>();
    bool failed_step = false;
    for (qsizetype i = 0; i < steps.size(); ++i) {
        const Step &step = steps[i];
        if (is_load_step(step.step_type))
            continue;
        if (stop && stop()) {
            resp->op_result.set_error(stopped_text(QStringLiteral("The run of the steps")) +
                                      QStringLiteral(". %1 was not run: the run was stopped").arg(step.get_friendly_name()));
            failed_step = true;
            break;
        }
        try {
            const DaskSession::StepTold told = s.dask->run_step(step, stop);
            if (!told.warning.isEmpty())
                for (const QString &w : told.warning.split(QLatin1Char('\n')))
                    warnings << QStringLiteral("%1: %2").arg(step.get_friendly_name(), w);
            if (!told.note.isEmpty())
                notes << QStringLiteral("%1: %2").arg(step.get_friendly_name(), told.note);
        } catch (const ReadCancelled &) {
            resp->op_result.set_error(stopped_text(QStringLiteral("The run of the steps")) +
                                      QStringLiteral(". %1 was stopped on the cluster and nothing of it was kept: "
                                                     "the worksheet keeps the steps before it")
                                          .arg(step.get_friendly_name()));
            failed_step = true;
            break;
        } catch (const VMRError &e) {
            // The worksheet keeps the steps before this one and their data.
            resp->op_result.set_error(e.message());
            failed_step = true;
            break;
        }
        kept.append(given[i]);
    }
    drop_step_secrets(kept);
    s.wsm.ws.step_list = kept;
    s.dask_rows = s.dask->num_rows();
    s.dask_cols = s.dask->num_cols();
    if (!failed_step) {
        QString msg = QStringLiteral("Ran %1 steps").arg(steps.size());
        if (!notes.isEmpty())
            msg += QStringLiteral(". ") + notes.join(QLatin1Char(' '));
        resp->op_result.set_success(msg);
    }
    // An unauthenticated connection to the cluster is told with every run, a failed one too.
    try {
        if (const QString note = s.dask->connection_note(); !note.isEmpty())
            warnings << note;
    } catch (const VMRError &) {
        // A failed run's answer keeps its own error.
    }
    resp->op_result.warnings = warnings;
    return resp;
}

DataFrame WorkerService::dask_training_rows(Slot &s, const ModelConfig &config)
{
    // The build's own seed and sample size: the rows it would draw from the whole frame.
    const QVariantMap setup = config.setup_params.value_or(QVariantMap());
    const int seed = setup.value(QStringLiteral("seed"), setup.value(QStringLiteral("session_id"), 123)).toInt();
    std::optional<std::int64_t> n;
    if (config.re_sample_size > 0)
        n = config.re_sample_size;
    return s.dask->gather(n, seed);
}

std::shared_ptr<APIResponse> WorkerService::dask_export_table(Slot &s, const RelationalConnConf &conf, const WriteStop *stop)
{
    RelationalSource source(conf, m_paths);
    const DataFrame schema = s.dask->sample(QStringLiteral("TOP"), 0);
    std::int64_t rows = 0;
    const QStringList losses = source.write_parts(
        schema,
        [&](const std::function<void(const DataFrame &)> &part) {
            s.dask->for_each_partition([&](const DataFrame &p) {
                if (p.columns() != schema.columns())
                    throw ValueError(QStringLiteral("A partition of the worksheet has other columns than its first one; nothing was written"));
                part(p);
                rows += p.num_rows();
            });
        },
        conf.target_table_name, stop);
    auto resp = std::make_shared<OPResultResponse>();
    resp->op_result.set_success(QStringLiteral("Wrote %1 rows to %2").arg(rows).arg(conf.target_table_name));
    resp->op_result.warnings = losses;
    return resp;
}

std::shared_ptr<APIResponse> WorkerService::dask_export(Slot &s, const QString &path, const WriteStop *stop)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == QLatin1String("csv") || suffix == QLatin1String("part")) {
        // Partition by partition: the whole frame is never in this process.
        AtomicFile file(path);
        file.set_stop(stop);
        file.open();
        std::int64_t rows = 0;
        bool first = true;
        CsvExportCheck check;
        s.dask->for_each_partition([&](const DataFrame &part) {
            CsvWriteOptions o;
            o.header = first;
            if (first || part.num_rows() > 0)
                file.write(to_csv_bytes(part, o));
            first = false;
            check.add(part);
            rows += part.num_rows();
        });
        file.commit();
        auto resp = std::make_shared<OPResultResponse>();
        resp->op_result.set_success(QStringLiteral("Exported %1 rows to %2").arg(rows).arg(QFileInfo(path).fileName()));
        resp->op_result.warnings = check.warnings();
        return resp;
    }
    if (suffix == QLatin1String("parquet")) {
        // One file of the partitions' row groups, as the CSV above.
        AtomicFile file(path);
        file.set_stop(stop);
        file.open();
        ParquetPartsWriter writer([&](const char *p, std::size_t n) { file.write(p, n); });
        std::int64_t rows = 0;
        s.dask->for_each_partition([&](const DataFrame &part) {
            writer.add(part);
            rows += part.num_rows();
        });
        writer.finish();
        file.commit();
        return ok(QStringLiteral("Exported %1 rows to %2").arg(rows).arg(QFileInfo(path).fileName()));
    }
    WorksheetManager temp;
    temp.load(std::make_shared<InMemoryConnConf>(QString(), s.dask->sample(QStringLiteral("ALL"), std::nullopt)));
    OPResult res;
    if (suffix == QLatin1String("json"))
        res = temp.export_to_json(path, stop);
    else if (suffix == QLatin1String("xlsx"))
        res = temp.export_to_xl(path, {}, std::nullopt, false, stop);
    else
        return failed<OPResultResponse>(QStringLiteral("Exporting to file type not implemented: ") + path);
    auto resp = std::make_shared<OPResultResponse>();
    resp->op_result = res;
    return resp;
}

} // namespace velmora::worker
