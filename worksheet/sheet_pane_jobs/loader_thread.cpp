#include "worksheet/sheet_pane_jobs/loader_thread.h"

#include "core/data/io/read_stop.h"

#include "core/base/core_def.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/cloud/api/api_manager.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/cloud/api/webs_client.h"
#include "core/cloud/cloud_node.h"
#include "core/data/conn_conf.h"
#include "core/data/eng_conf.h"
#include "core/data/worksheet_manager.h"

namespace velmora {

LoaderThread::LoaderThread(QObject *parent, const std::shared_ptr<velmoracore::WorksheetManager> &wsm,
                           const std::optional<QString> &success_msg, const std::optional<QString> &error_msg,
                           velmoracore::ConnConfPtr conn_conf_, velmoracore::EngConfPtr node_eng_conf_)
    : VMRThread(parent, success_msg, error_msg), conn_conf(std::move(conn_conf_)),
      node_eng_conf(std::move(node_eng_conf_))
{
    loaded_wsm = std::make_shared<velmoracore::WorksheetManager>(wsm ? wsm->node : nullptr,
                                                                 wsm ? wsm->sampling_settings : std::nullopt,
                                                                 wsm ? wsm->tab_name() : QStringLiteral("Sheet"));
}

LoaderThread::LoaderThread(QObject *parent, std::shared_ptr<velmoracore::WorksheetManager> wsm_,
                           velmoracore::ConnConfPtr conn_conf_, velmoracore::EngConfPtr node_eng_conf_,
                           std::optional<velmoracore::DataFrame> instant_df_,
                           const std::optional<QString> &success_msg, const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), wsm(std::move(wsm_)), conn_conf(std::move(conn_conf_)),
      node_eng_conf(std::move(node_eng_conf_)), instant_df(std::move(instant_df_))
{
    if (!conn_conf && !instant_df)
        throw velmoracore::AssertionError(QString());
    loaded_wsm = wsm;
}

LoaderThread::~LoaderThread() = default;

void LoaderThread::purge_payload()
{
    if (loaded_wsm)
        loaded_wsm->delete_();
    loaded_wsm.reset();
}

velmoracore::OPResult LoaderThread::_load_once()
{
    const velmoracore::EngConf eng = node_eng_conf ? *node_eng_conf : velmoracore::EngConf();
    // A load whose tab closed, a quit or the user's Cancel ends its read on the worker and its server.
    const auto stopped = stop_token(*this);
    const auto *local = dynamic_cast<const velmoracore::LocalFileConnConf *>(conn_conf.get());
    if (local && local->file_path.endsWith(velmoracore::CoreDef::APP_FILE_TYPE)) {
        // A worksheet file: its steps and log come with it; a file saved without data loads
        // its data from the source of its loading step (the steps are replayed afterwards).
        if (opened_file) {
            loaded_wsm = std::move(opened_file);
            opened_file.reset();
            m_file_open = true;
        } else if (!m_file_open) {
            loaded_wsm->open_ws(local->file_path);
            m_file_open = true;
        }
        opened_ws_file = true;
        if (!file_col_view_stats)
            file_col_view_stats = loaded_wsm->ws.col_view_stat_list;
        if (loaded_wsm->opened_with_data())
            return velmoracore::OPResult({.success = true});
        const velmoracore::ConnConfPtr source = loaded_wsm->ws.load_step_conn_conf();
        if (!source)
            throw velmoracore::ValueError(QStringLiteral("The worksheet file has neither data nor a data source"));
        read_from_source = true;
        // The file's query runs only once the user has said so.
        if (!loaded_wsm->ws.code_trusted && loaded_wsm->ws.step_list.first().carries_code()) {
            source_needs_trust = true;
            return velmoracore::OPResult({.success = true});
        }
        source_needs_trust = false;
        const bool read_here = source->conn_type == velmoracore::VMRConn::LOCAL_FILE ||
                               source->conn_type == velmoracore::VMRConn::IN_MEMORY;
        if (!read_here && !loaded_wsm->node) {
            auto [picked, why_not] = _pick_worker(*source);
            if (!picked)
                return velmoracore::OPResult::fail(why_not);
            loaded_wsm->node = picked;
            // On the engine the worksheet was saved with, unless the tab asks for one.
            return loaded_wsm->load(source, node_eng_conf ? *node_eng_conf : loaded_wsm->node_eng_conf, stopped);
        }
        return loaded_wsm->load(source, eng, stopped);
    }
    return loaded_wsm->load(conn_conf, eng, stopped);
}

namespace {
// The local worker counts as available: the application starts it on first use.
bool available(const velmoracore::CloudNodePtr &n) { return n->is_local_container || n->is_active(); }
} // namespace

velmoracore::CloudNodePtr LoaderThread::named_worker(const velmoracore::WorksheetManager::SavedWorker &saved,
                                                     const QList<velmoracore::CloudNodePtr> &candidates)
{
    for (const auto &n : candidates) {
        if (!n)
            continue;
        const bool same_region = saved.region_key.isEmpty() || !n->region || n->region->hash_key() == saved.region_key;
        if (n->instance_id == saved.instance_id && same_region && available(n))
            return n;
    }
    return nullptr;
}

std::pair<velmoracore::CloudNodePtr, QString> LoaderThread::_pick_worker(const velmoracore::ConnConf &source) const
{
    const QString what = source.friendly_long_desc();
    if (const auto &saved = loaded_wsm->saved_worker) {
        if (auto n = named_worker(*saved, worker_candidates))
            return {n, QString()};
        const QString name = saved->name.isEmpty() ? saved->instance_id : saved->name;
        const QString where = saved->region_name.isEmpty() ? QString() : QStringLiteral(" in %1").arg(saved->region_name);
        return {nullptr, QStringLiteral("Could not load %1: the worksheet reads it on the Cloud Worker \"%2\"%3, which "
                                        "is not running. Start that Cloud Worker, then open the worksheet again.")
                             .arg(what, name, where)};
    }
    QList<velmoracore::CloudNodePtr> running;
    for (const auto &n : worker_candidates)
        if (available(n))
            running << n;
    if (running.size() == 1)
        return {running.first(), QString()};
    if (running.isEmpty())
        return {nullptr, QStringLiteral("Could not load %1: the worksheet reads it on a Cloud Worker, and none is "
                                        "running. Start the Cloud Worker that holds it, then open the worksheet again.")
                             .arg(what)};
    QStringList names;
    for (const auto &n : running)
        names << QStringLiteral("\"%1\"").arg(n->name.isEmpty() ? n->instance_id : n->name);
    return {nullptr, QStringLiteral("Could not load %1: the worksheet reads it on a Cloud Worker, and its file does not "
                                    "say which of the running ones (%2) holds it.")
                         .arg(what, names.join(QStringLiteral(", ")))};
}

void LoaderThread::_run()
{
    if (!loaded_wsm)
        throw velmoracore::ValueError(QStringLiteral("Nothing to load into"));
    // This process's reads refuse to start past the memory the machine has free; the refusal
    // is the box's text, with what the read needs and what is free.
    loaded_wsm->check_free_memory = true;
    try {
        op_result = _load_once();
    } catch (const velmoracore::MemoryError &e) {
        op_result = velmoracore::OPResult::fail(e.message());
        return;
    } catch (const velmoracore::ReadCancelled &e) {
        if (!cancel_requested)
            throw;
        op_result = velmoracore::OPResult::fail(e.message(), std::nullopt, true);
    } catch (const velmoracore::RequestStoppedError &e) {
        // The Cancel came while the worker sent the rows: its answer to the cancel is the word.
        if (!cancel_requested)
            throw;
        op_result = velmoracore::OPResult::fail(e.message(), std::nullopt, true);
    }
    if (cancel_requested && !op_result.success) {
        // Stopped by the user: what the read or the Cloud Worker said is the tab's word.
        stopped = true;
        return;
    }
    if (op_result.success || !op_result.details || !op_result.details->contains(QStringLiteral("404")))
        return;
    // A "404" means something only for a worksheet on a Cloud Worker: its worker process is gone.
    const auto node = loaded_wsm->node;
    if (!node)
        return;
    logger().warning(QStringLiteral("Cloud Worker load returned 404. Flushing workers and retying."));
    velmoracore::CloudManager &cloud =
        loaded_wsm->api_manager ? loaded_wsm->api_manager->cloud_manager : velmoracore::cloud_manager_glbl();
    const QList<int> flushed_workers = cloud.flush_webs_client_pool(node->uuid);
    if (flushed_workers.isEmpty())
        return;
    if (loaded_wsm->api_manager)
        loaded_wsm->api_manager->kill_workers(node, flushed_workers, false);
    // The flushed client is closed: the next load makes a new worker process.
    loaded_wsm->webs_client.reset();
    loaded_wsm->worker_uuid.reset();
    op_result = _load_once();
}

} // namespace velmora
