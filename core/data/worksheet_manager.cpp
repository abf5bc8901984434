/*
 * Fills one worksheet with rows, read in this process or by a Cloud Worker, and writes those rows
 * out as CSV, JSON or Parquet. A load on the worker leaves the full data there and brings back its
 * steps and the rows asked for. Later steps are sent to the worker, and when the connection is
 * lost a new worker process is made and the steps are sent once more. That relies on the record in
 * m_link of the steps the worker holds after its load, which a reconnect replays. The source and
 * engine settings of the last successful load must be known before a reconnect can work.
 */
#include "core/data/worksheet_manager.h"
#include "core/data/large_buffers.h"
#include "core/data/tracking_uri.h"
#include "core/data/step_secrets.h"
#include "core/base/core_conf.h"

#include "core/base/core_def.h"
#include "core/base/vmr_error.h"
#include "core/base/log_manager.h"
#include "core/cloud/api/api_def_model.h"
#include "core/cloud/api/api_manager.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/cloud/api/webs_client.h"
#include "core/cloud/cloud_node.h"
#include "core/data/io/csv_reader.h"
#include "core/data/io/csv_writer.h"
#include "core/data/io/file_reader.h"
#include "core/data/io/json_io.h"
#include "core/data/io/parquet.h"
#include "core/data/io/read_budget.h"
#include "core/data/io/xlsx.h"
#include "core/data/sampling.h"

#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>
#include <QThread>

namespace velmoracore {

namespace {
// How soon a worker still running a stopped list is asked again for its state.
constexpr unsigned long NODE_BUSY_RECHECK_MSEC = 100;
} // namespace

// A null node is allowed: sources that can be read in this process still load, and the methods
// that need a worker report its absence. The API manager is the global one, held by plain pointer
// and not owned.
WorksheetManager::WorksheetManager(std::shared_ptr<CloudNode> n, std::optional<SamplingSettings> s, const QString &tab_name)
    : node(std::move(n)), sampling_settings(std::move(s)), api_manager(&api_manager_glbl()) {
    ws.tab_name = tab_name;
}

WorksheetManager::~WorksheetManager() = default;

// Wrong or cancelled input is reported by exception, while an untrusted query and a worker's
// refusal come back as a failed OPResult, so a caller has to handle both. Both callbacks may be
// empty. keep is asked on the path that reads here and is not handed to load_on_node.
OPResult WorksheetManager::load(const ConnConfPtr &conf, const EngConf &eng, const std::function<bool()> &should_stop,
                               const std::function<bool()> &keep) {
    if (!conf)
        throw ValueError(QStringLiteral("ConnConf is mandatory to load a worksheet"));
    // A query that came with a file (or a worker's list) runs only once the user trusted it.
    if (!ws.code_trusted && Step(StepType::LOAD, {{StepParam::CONN_CONF, conf->to_dict()}}).carries_code())
        return OPResult::fail(QStringLiteral("The database query of this worksheet is not trusted: it was not run"));
    // A NODE_FILE source goes to the worker path even with no node, where it is refused with an
    // exception. With a node, other sources go there too, except local files and in-memory frames,
    // which this process reads itself.
    if (conf->conn_type == VMRConn::NODE_FILE ||
        (node && conf->conn_type != VMRConn::LOCAL_FILE && conf->conn_type != VMRConn::IN_MEMORY))
        return load_on_node(conf, eng, should_stop);
    // Which rows: the connection's own sampling first, then the worksheet's settings.
    QString technique = conf->sampling_method;
    // Technique and size are taken as a pair from one place. If the connection names a technique,
    // its own size is used even when it is unset, and the size in the worksheet's settings is not
    // mixed in.
    std::optional<std::int64_t> n = conf->sample_size_app;
    if (technique.isEmpty() && sampling_settings) {
        technique = sampling_settings->sampling_technique;
        n = sampling_settings->sample_size_app;
    }
    // No technique means ALL, and upper case lets "top" match the comparisons below. ALL drops the
    // size, so a leftover size cannot cut the rows.
    technique = technique.isEmpty() ? QStringLiteral("ALL") : technique.toUpper();
    if (technique == QLatin1String("ALL"))
        n.reset();

    DataFrame df;
    QStringList warnings;
    SourceExtent extent;
    // A sample drawn from the rows read leaves out those it did not draw.
    const auto sampled = [&](const DataFrame &read) {
        // The flag is only ever raised here: 1000 rows read and 100 drawn sets it, while a sample
        // as long as its input leaves what the reader reported. The extent must therefore be
        // filled before this runs, or filling it would wipe the flag.
        DataFrame part = sample_frame(read, technique, n);
        if (part.num_rows() < read.num_rows())
            extent.rows_left_out = true;
        return part;
    };
    switch (conf->conn_type) {
    case VMRConn::LOCAL_FILE: {
        const auto *lf = dynamic_cast<const LocalFileConnConf *>(conf.get());
        if (!lf)
            throw ValueError(QStringLiteral("A local-file connection needs a LocalFileConnConf"));
        DataFileReadOptions opts;
        opts.sheet_name = lf->sheet_name;
        // Only TOP can be cut short while reading, as the first n rows are all it needs. Other
        // techniques draw from the rows read, so no row limit is passed to the reader for them.
        if (technique == QLatin1String("TOP"))
            opts.nrows = n;
        opts.warnings = &warnings;
        opts.check_free_memory = check_free_memory;
        opts.extent = &extent;
        opts.should_stop = should_stop;
        try {
            df = sampled(read_data_file(lf->file_path, opts));
        } catch (const std::bad_alloc &) {
            // Whatever of the load ran out of memory, the load is refused as a read that does not
            // fit, with what it takes, once what it took is given back.
            df = DataFrame();
            give_back_after_refusal();
            // Stays at -1 when the estimate itself throws. That second failure is swallowed so
            // that the caller still gets the memory error and not the estimate's. The
            // ScopedReadNeed object is still in scope while the message is built.
            std::int64_t need = -1;
            try {
                need = estimate_read_bytes(lf->file_path, opts);
            } catch (...) {
            }
            const ScopedReadNeed stated(need);
            const QString name = QFileInfo(lf->file_path).fileName();
            throw MemoryError(out_of_memory_message(name, QStringLiteral("Not enough memory to read %1: close other worksheets or "
                                                                         "programs, or load only part of its rows. Nothing was read.")
                                                              .arg(name)));
        }
        break;
    }
    case VMRConn::IN_MEMORY: {
        const auto *im = dynamic_cast<const InMemoryConnConf *>(conf.get());
        if (!im)
            throw ValueError(QStringLiteral("An in-memory connection needs an InMemoryConnConf"));
        // Set before sampling: the whole frame counts as read, so 500 rows give 500 read of 500,
        // and sampled then marks rows as left out if it draws fewer.
        extent = SourceExtent{false, im->df.num_rows(), im->df.num_rows()};
        df = sampled(im->df);
        break;
    }
    default:
        throw NotImplementedError(QStringLiteral("Loading %1 needs a Cloud Worker").arg(conf->friendly_long_desc()));
    }
    // The last point where the load can be dropped. It is asked after the read as well, because a
    // stop may come once the reader has finished; the rows then die with the local df and the
    // worksheet keeps its old ones.
    if ((should_stop && should_stop()) || (keep && !keep()))
        throw ReadCancelled(QStringLiteral("The load of %1 was cancelled: nothing of it was kept").arg(conf->friendly_desc()));
    // Nothing above changed the worksheet; from here on nothing can fail.
    Step load_step(StepType::LOAD, StepParams{{StepParam::CONN_CONF, conf->to_dict()},
                                              {StepParam::NODE_ENG_CONF, eng.to_dict()}});
    // Keeps a single loading step at the front. [LOAD, A, B] becomes [new LOAD, A, B], and [A]
    // becomes [LOAD, A]. The later steps are kept but not run here, so the rows set below are
    // those of the source before A and B.
    if (!ws.step_list.isEmpty() && is_load_step(ws.step_list.first().step_type))
        ws.step_list[0] = load_step;
    else
        ws.step_list.prepend(load_step);
    ws.df = df;
    ws.original_df = df;
    ws.held_part.reset();
    ws.source_extent = extent;
    // Reads the columns of ws.df, so it must come after the new frame is in place.
    ws.reset_col_view_stat_list();
    conn_conf = conf;
    node_eng_conf = eng;
    load_warnings = warnings;
    return OPResult::ok();
}

// Makes a worker process if none is connected, then asks it for three things in turn: the load,
// its state and the rows. The worksheet's steps and rows are changed only after those answers are
// in, so a failed request leaves them as they were, though a newly made client stays in use.
OPResult WorksheetManager::load_on_node(const ConnConfPtr &conf, const EngConf &eng,
                                        const std::function<bool()> &should_stop) {
    if (!node)
        throw NotImplementedError(QStringLiteral("Loading %1 needs a Cloud Worker").arg(conf->friendly_long_desc()));
    if (!webs_client || !webs_client->is_connected()) {
        auto [client, worker_id, made] = api_manager->create_worker(node);
        (void)worker_id;
        if (!made.success)
            return made;
        {
            // The lock covers just the pointer swap, since client() may read it from another
            // thread. The slow call that makes the worker is done before taking it.
            std::lock_guard lock(m_link->m);
            webs_client = client;
        }
        worker_uuid = client->worker_uuid;
    }
    LoadWSRequest req;
    // A source from a file or an earlier run gets its saved connection's secrets here.
    req.conn_conf = worker_dict_of(*with_stored_secrets(conf));
    req.eng_conf = eng.to_dict();
    OPResult loaded = api_manager->get_op_result(webs_client, req, should_stop);
    if (!loaded.success)
        return loaded;
    // The worker holds the full data; the worksheet gets its steps and sampled rows.
    const APIResponsePtr state = api_manager->get_response(webs_client, GetWSStateRequest(), std::nullopt, should_stop);
    if (!state->op_result.success)
        return state->op_result;
    GetDFRequest df_req;
    // The same precedence as for a load in this process: the connection's sampling first, then the
    // worksheet's. With neither, the request goes out with its own defaults.
    if (!conf->sampling_method.isEmpty()) {
        df_req.sampling_method = conf->sampling_method;
        df_req.sample_size_app = conf->sample_size_app;
    } else if (sampling_settings) {
        df_req.sampling_method = sampling_settings->sampling_technique;
        df_req.sample_size_app = sampling_settings->sample_size_app;
    }
    auto [df, got] = api_manager->get_df(webs_client, df_req, should_stop);
    if (!got.success || !df)
        return got;
    if (const auto *st = dynamic_cast<const GetWSStateResponse *>(state.get())) {
        // The worker's loading step; the steps after an earlier one stay for the caller to
        // replay, as a load here keeps them.
        StepList later;
        // Taken before the list is overwritten below. With a tab at [LOAD, A, B], later becomes
        // [A, B].
        if (!ws.step_list.isEmpty() && is_load_step(ws.step_list.first().step_type))
            later = ws.step_list.mid(1);
        ws.step_list = get_steps_from_dict(QVariant(st->step_dict_list));
        // The record leaves out the worker's first entry, its loading step. It is written before
        // the tab's own later steps are added back, because the worker has not run those yet;
        // recording them here would make a reconnect replay steps it never held.
        set_node_steps(ws.step_list.isEmpty() ? StepList() : ws.step_list.mid(1));
        if (!later.isEmpty()) {
            // Only the worker's loading step is kept when the tab brings its own steps, so a
            // worker list of [LOAD, X] and later steps [A, B] give [LOAD, A, B].
            if (!ws.step_list.isEmpty() && is_load_step(ws.step_list.first().step_type))
                ws.step_list = ws.step_list.mid(0, 1);
            ws.step_list.append(later);
        }
    }
    ws.df = *df;
    ws.original_df = *df;
    ws.held_part.reset();
    // What the tab's rows leave out: the rows the worker holds past them, and those its own
    // read left out, as it says (an older worker does not: unknown).
    ws.source_extent.reset();
    if (const auto *st = dynamic_cast<const GetWSStateResponse *>(state.get()); st && st->source_rows_left_out) {
        SourceExtent e;
        e.rows_read = st->total_rows;
        // Rows can be missing at two stages. If the worker read all of a source of 10000 rows and
        // the tab got 500, rows are left out and the source size is known to be 10000. If the
        // worker's own read was partial, its row count is not the source's, so the size is set
        // only when the worker states it.
        e.rows_left_out = *st->source_rows_left_out || df->num_rows() < st->total_rows;
        if (!*st->source_rows_left_out)
            e.source_rows = st->total_rows;
        else if (st->source_rows)
            e.source_rows = *st->source_rows;
        ws.source_extent = e;
    }
    ws.reset_col_view_stat_list();
    conn_conf = conf;
    node_eng_conf = eng;
    load_warnings = loaded.warnings;
    return loaded;
}

// Sends the steps at most twice: once over the present connection and, if that is gone, once after
// a reconnect. A refusal of the steps themselves is returned as it is, since a new worker would
// not change it. One untrusted step that carries code stops the whole list before anything is
// sent.
OPResult WorksheetManager::run_step_list_on_node(const StepList &step_list, bool reset_steps,
                                                 const std::function<bool()> &should_stop) {
    if (!ws.code_trusted)
        for (const Step &step : step_list)
            if (step.carries_code())
                return OPResult::fail(QStringLiteral("The code of %1 is not trusted: it was not run").arg(step.get_friendly_name()));
    if (!node && !client())
        return OPResult::fail(QStringLiteral("The worksheet has no Cloud Worker"));
    // This copy is handed to reconnect_node later, which compares it with the client then in place
    // to see whether another thread has already replaced it.
    WebsClientPtr c = client();
    if (c && c->is_connected()) {
        const OPResult sent = send_steps(c, step_list, reset_steps, should_stop);
        // A failure of the connection, or of a worker process the Cloud Worker no longer has,
        // is not the steps' own: they go again once the worksheet is reconnected.
        const bool gone = APIManager::is_webs_error(sent) || sent.details.value_or(QString()).startsWith(QLatin1String("404"));
        // A requested stop also ends here, so that cancelling does not start a reconnect and a
        // second run.
        if (sent.success || !gone || (should_stop && should_stop()))
            return sent;
        get_logger().info(QStringLiteral("The Cloud Worker connection of %1 is gone (%2): reconnecting")
                              .arg(ws.tab_name, sent.msg.value_or(QString())));
    }
    const OPResult again = reconnect_node(c);
    if (!again.success) {
        OPResult offline = OPResult::fail(
            QStringLiteral("The Cloud Worker of this worksheet cannot be reached: the steps were not run there."),
            again.msg.value_or(QString()) + (again.details ? QStringLiteral("\n") + *again.details : QString()));
        // Lets the caller tell an unreachable worker from steps that failed. The reason for the
        // failed reconnect goes into the details.
        offline.error_code = NODE_OFFLINE;
        return offline;
    }
    // The client is asked for again, as the reconnect put a new one in place. The steps held
    // before have been replayed there, so a list sent without reset_steps continues from the same
    // state as on the first try.
    return send_steps(client(), step_list, reset_steps, should_stop);
}

// Runs a list on the given client, which during a reconnect is not yet the worksheet's own, and
// then updates the record of what the worker holds.
OPResult WorksheetManager::send_steps(const WebsClientPtr &c, const StepList &step_list, bool reset_steps,
                                      const std::function<bool()> &should_stop) {
    RunStepsRequest req;
    // A model service's token goes with this run only; the worker keeps no copy of it.
    req.step_dict_list = steps_to_wire(step_list);
    // A prediction step keeps the tracking address masked; the worker gets the stored one.
    const QString key = step_param_name(StepParam::NODE_MODEL_MLFLOW_TRACKING_URI);
    // Read at most once, and only if a step carries a tracking address, so other lists do not
    // touch the setting.
    std::optional<QString> stored;
    for (QVariant &d : req.step_dict_list) {
        QVariantMap m = d.toMap();
        QVariantMap params = m.value(QStringLiteral("step_params")).toMap();
        if (!params.contains(key))
            continue;
        if (!stored)
            stored = core_conf_glbl().mlflow__db_conn_str.value();
        // toMap returns copies, so the changed value has to be put back at both levels: params
        // into the step, then the step into the list. Without either, the worker would get the
        // masked address.
        params.insert(key, unmask_tracking_uri(params.value(key).toString(), *stored));
        m.insert(QStringLiteral("step_params"), params);
        d = m;
    }
    req.reset_steps = reset_steps;
    const OPResult r = api_manager->get_op_result(c, req, should_stop);
    if (r.success) {
        // With a record of [A], sending [B] makes it [A, B], or just [B] when reset_steps is set.
        // Loading steps are skipped because a reconnect loads the source itself before replaying.
        // After a connection error the record is left alone, so the steps from before the failure
        // can still be replayed.
        StepList held = reset_steps ? StepList() : node_step_list();
        for (const Step &s : step_list)
            if (!is_load_step(s.step_type))
                held.append(s);
        set_node_steps(held);
    } else if (!APIManager::is_webs_error(r)) {
        // A list the worker refused may have been run in part: its own state says what it holds.
        learn_node_steps(c);
    }
    return r;
}

// Hands out a copy of the pointer taken under the lock, so a caller works with one client
// throughout even if a reconnect swaps it meanwhile.
WebsClientPtr WorksheetManager::client() const {
    std::lock_guard lock(m_link->m);
    return webs_client;
}

// The steps the worker is known to hold after its loading step, as a copy. They can differ from
// ws.step_list, which may have steps the worker has not run.
StepList WorksheetManager::node_step_list() const {
    std::lock_guard lock(m_link->m);
    return m_link->steps;
}

void WorksheetManager::set_node_steps(const StepList &after_load) {
    std::lock_guard lock(m_link->m);
    m_link->steps = after_load;
}

// Replaces the record with the worker's own account. If the worker gives no usable answer the
// record stays as it was, and an error is logged and not passed on, so the caller still returns
// the result of its own run.
void WorksheetManager::learn_node_steps(const WebsClientPtr &c) {
    try {
        // A stopped or refused run may still hold the worksheet there (a Cancel is answered
        // before the step under way has ended): a busy answer carries no steps, so the worker
        // is asked again until its run is over.
        for (;;) {
            const APIResponsePtr state = api_manager->get_response(c, GetWSStateRequest());
            const auto *st = dynamic_cast<const GetWSStateResponse *>(state.get());
            if (!st || !state->op_result.success)
                return;
            if (st->busy) {
                QThread::msleep(NODE_BUSY_RECHECK_MSEC);
                continue;
            }
            const StepList held = get_steps_from_dict(QVariant(st->step_dict_list));
            // Drops the loading step at the front, to match what the record holds elsewhere.
            set_node_steps(held.isEmpty() ? StepList() : held.mid(1));
            return;
        }
    } catch (const VMRError &e) {
        get_logger().warning(QStringLiteral("Could not read the steps the Cloud Worker holds: ") + e.message());
    }
}

// Builds a complete replacement before touching the current client: a new worker process loads the
// source, replays the recorded steps and only then becomes webs_client. The argument is the client
// the caller saw fail, and may be null.
OPResult WorksheetManager::reconnect_node(const WebsClientPtr &failed) {
    if (m_link->closed)
        return OPResult::fail(QStringLiteral("The worksheet was closed"));
    // Held for the whole reconnect, so threads that lost the same connection do not each make a
    // worker process. It is separate from m, which client() needs, so readers are not held up by
    // the load and replay.
    std::lock_guard reconnecting(m_link->reconnecting);
    // If two threads fail on client X, the first puts Y in place; the second then gets the lock,
    // finds Y connected and different from X, and is done.
    if (const WebsClientPtr now = client(); now && now != failed && now->is_connected())
        return OPResult::ok();
    if (!node)
        return OPResult::fail(QStringLiteral("The worksheet has no Cloud Worker"));
    if (!conn_conf)
        return OPResult::fail(QStringLiteral("The worksheet's source is not known, so its Cloud Worker cannot read it again"));
    // A stopped Cloud Worker stays stopped (the local one would be started by a new process).
    const CloudNodePtr current = api_manager->cloud_manager.current_record(node);
    if (!current || !current->ready)
        return OPResult::fail(QStringLiteral("The Cloud Worker %1 is not running").arg(node->name));
    auto [made_client, worker_id, made] = api_manager->create_worker(node);
    (void)worker_id;
    // Success without a client is turned into a failure, as there would be nothing to load with.
    if (!made.success || !made_client)
        return made.success ? OPResult::fail(QStringLiteral("The Cloud Worker made no worker process")) : made;
    // The new worker process reads the source again and replays what the old one held.
    LoadWSRequest load;
    load.conn_conf = worker_dict_of(*with_stored_secrets(conn_conf));
    load.eng_conf = node_eng_conf.to_dict();
    OPResult r = api_manager->get_op_result(made_client, load);
    const StepList held = node_step_list();
    // Goes straight to the new client, which is not in place yet. With reset set, the replayed
    // list replaces whatever steps the new process has, and the record ends up as that list and
    // not doubled.
    if (r.success && !held.isEmpty())
        r = send_steps(made_client, held, true);
    if (!r.success) {
        // This client was not put in place, so nothing else would close it. The old one remains in
        // webs_client.
        made_client->close();
        return r;
    }
    WebsClientPtr old;
    {
        std::lock_guard lock(m_link->m);
        old = webs_client;
        webs_client = made_client;
    }
    // Closed outside the lock, so client() is not blocked while the old connection shuts down.
    if (old && old != made_client)
        old->close();
    get_logger().info(QStringLiteral("%1 reconnected to its Cloud Worker (worker process %2)")
                          .arg(ws.tab_name)
                          .arg(made_client->worker_id.load()));
    return OPResult::ok();
}

// Works on the client passed in and not on webs_client, so the caller decides which connection
// carries the request.
OPResult WorksheetManager::create_profile(const std::shared_ptr<WebsClient> &client, const QString &profile_uuid,
                                          const QString &profile_title, bool compare_to_original) {
    if (!client)
        return OPResult::fail(QStringLiteral("The worksheet has no Cloud Worker"));
    CreateProfileRequest req;
    req.profile_uuid = profile_uuid;
    req.profile_title = profile_title;
    req.compare_to_original = compare_to_original;
    return (api_manager ? *api_manager : api_manager_glbl()).get_op_result(client, req);
}

// Returns the path of the workbook on the worker along with the result. Nothing is downloaded
// here, and xl_path serves only to derive a name: a file called report.xlsx is asked for as
// model_report.xlsx.
std::pair<QString, OPResult> WorksheetManager::export_to_xl_model(const QString &model_conf_path,
                                                                  const QString &xl_path, std::int64_t num_rows) {
    if (!webs_client)
        return {QString(), OPResult::fail(QStringLiteral("The worksheet has no Cloud Worker"))};
    ExportToXLModelRequest req;
    req.model_conf_path = model_conf_path;
    // Its own name, so the download never lands on the user's file.
    req.xl_file_name = QStringLiteral("model_") + QFileInfo(xl_path).fileName();
    req.num_rows = num_rows;
    APIManager &api = api_manager ? *api_manager : api_manager_glbl();
    const APIResponsePtr resp = api.get_response(webs_client, req);
    const auto *r = dynamic_cast<const ExportToXLModelResponse *>(resp.get());
    // A success without the expected kind of response has no path to give, so it is reported as a
    // failure. A failed response keeps its own result.
    if (resp->op_result.success && !r)
        return {QString(), OPResult::fail(QStringLiteral("The Cloud Worker did not name the workbook"))};
    return {r ? r->node_xl_path : QString(), resp->op_result};
}

// Turns the tab name into something usable as an identifier: "2024 sales-Q1" becomes
// "2024_sales_Q1" and then "_2024_sales_Q1", and an empty name becomes "_". Letters outside ASCII
// become underscores too. The result need not be unique, as "a b" and "a-b" both give "a_b".
QString WorksheetManager::get_code_friendly_ws_name() const {
    static const QRegularExpression other(QStringLiteral("[^A-Za-z0-9_]"));
    QString name = ws.tab_name;
    name.replace(other, QStringLiteral("_"));
    if (name.isEmpty() || name.front().isDigit())
        name.prepend(QLatin1Char('_'));
    return name;
}

// Starts from an empty list, so no earlier column entries are passed on to the new one.
void WorksheetManager::reset_col_view_stat_list() {
    ws.col_view_stat_list = rebuild_col_view_stats({}, ws.df.columns());
}

// Worked out on every call from the tab's rows. After a sampled load the figures describe the
// sample and not the whole source; the same holds for the unique values and describe below.
ColStats WorksheetManager::get_col_stats(const QString &col_name) const {
    return compute_col_stats(ws.df, col_name);
}

QVariantList WorksheetManager::get_unique_values(const QString &col_name, int rows_to_return) const {
    return unique_values(ws.df.column(col_name), rows_to_return);
}

std::int64_t WorksheetManager::get_unique_values_count(const QString &col_name) const {
    return unique_values_count(ws.df.column(col_name));
}

// The namespace is needed: inside the class, a plain describe would find this method and not the
// free function.
DataFrame WorksheetManager::describe() const { return velmoracore::describe(ws.df); }

// Writes the rows of the tab, so after a sampled load the count in the message is that of the
// sample. The result is built once the writer has returned; if it throws, the exception goes to
// the caller and no success is reported.
OPResult WorksheetManager::export_to_csv(const QString &path, const WriteStop *stop) {
    CsvWriteOptions opts;
    opts.stop = stop;
    write_csv(ws.df, path, opts);
    OPResult r = OPResult::ok(QStringLiteral("Exported %1 rows to %2").arg(ws.df.num_rows()).arg(QFileInfo(path).fileName()));
    r.warnings = csv_export_warnings(ws.df);
    return r;
}

OPResult WorksheetManager::export_to_json(const QString &path, const WriteStop *stop) {
    write_json(ws.df, path, stop);
    OPResult r = OPResult::ok(QStringLiteral("Exported %1 rows to %2").arg(ws.df.num_rows()).arg(QFileInfo(path).fileName()));
    // The warnings come from a check made for this format, so the same rows can give different
    // ones as CSV or Parquet.
    r.warnings = json_export_warnings(ws.df);
    return r;
}

OPResult WorksheetManager::export_to_parquet(const QString &path, const WriteStop *stop) {
    ParquetWriteOptions opts;
    // Here the stop handle travels in the options, as for CSV, while the JSON writer takes it as
    // an argument.
    opts.stop = stop;
    write_parquet(ws.df, path, opts);
    OPResult r = OPResult::ok(QStringLiteral("Exported %1 rows to %2").arg(ws.df.num_rows()).arg(QFileInfo(path).fileName()));
    r.warnings = parquet_export_warnings(ws.df);
    return r;
}

} // namespace velmoracore
