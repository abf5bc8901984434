#pragma once

#include "core/base/op_result.h"
#include "core/data/code/python_runtime.h"
#include "core/data/col_stats.h"
#include "core/data/conn_conf.h"
#include "core/data/eng_conf.h"
#include "core/data/sampling_settings.h"
#include "core/data/step.h"
#include "core/data/worksheet.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QVariantList>

#include <atomic>
#include <functional>

#include <memory>
#include <mutex>
#include <optional>

namespace velmoracore {

class CloudNode;
struct WriteStop;
class WebsClient;
class APIManager;

// The worksheet engine of one worksheet tab: loads the data, runs the steps, computes
// statistics, keeps the activity log, saves and exports.
class WorksheetManager {
public:
    // The version written into worksheet files; files of every earlier version open.
    static constexpr int WS_FILE_VERSION = 2;

    explicit WorksheetManager(std::shared_ptr<CloudNode> node = nullptr,
                              std::optional<SamplingSettings> sampling_settings = std::nullopt,
                              const QString &tab_name = QStringLiteral("Sheet"));
    ~WorksheetManager();

    Worksheet ws;
    std::shared_ptr<CloudNode> node;
    std::optional<SamplingSettings> sampling_settings;
    ConnConfPtr conn_conf;
    EngConf node_eng_conf;

    const QString &tab_name() const { return ws.tab_name; }
    void set_tab_name(const QString &name) { ws.tab_name = name; }
    QString friendly_desc() const { return conn_conf ? conn_conf->friendly_desc() : QString(); }

    // Loads local files and in-memory data into ws.df (and original_df). The loading step
    // becomes the first step of step_list (replacing an earlier one; later steps stay for
    // the caller to replay). Rows are sampled by the connection's sampling_method and
    // sample_size_app, else by the sampling settings. All or nothing: on failure the
    // worksheet is unchanged and the error is thrown (IOError, ValueError; NotImplementedError
    // for sources that need a Cloud Worker).
    // A worker file (NodeFileConnConf), and any source other than a local file or in-memory
    // data of a worksheet bound to a Cloud Worker (node), loads on the worker through
    // webs_client (a worker process is made first when there is none); the rows come back
    // sampled; the worker's loading step replaces an earlier one, later steps stay. A failure
    // there comes back as the failed result (a "404" in its details when the worker process
    // is gone), not as an error. should_stop, when given, is polled while the worker's answers
    // are awaited: once it is true the request is cancelled on the worker (a database read
    // ends on its server) and the load fails. A local file's read polls it as it goes, and a
    // read stopped throws ReadCancelled with the worksheet unchanged. keep, when given, is asked
    // once a local load's rows are read, before the worksheet takes them: false ends the load
    // so too (a cancel that came as the read ended).
    OPResult load(const ConnConfPtr &conn_conf, const EngConf &node_eng_conf = {},
                  const std::function<bool()> &should_stop = {}, const std::function<bool()> &keep = {});

    // --- Cloud Worker
    // The client of the worksheet's worker process, the sender of its requests and the
    // worker process's identifier.
    std::shared_ptr<WebsClient> webs_client;
    APIManager *api_manager = nullptr;
    std::optional<QString> worker_uuid;
    // Sends the steps to the worksheet's worker process, which runs them on the full data.
    // A connection that is gone (the Cloud Worker was stopped and resumed, with a new address,
    // port or token) or a worker process the Cloud Worker lost is made again first
    // (reconnect_node). A worker that cannot be reached fails with error_code NODE_OFFLINE.
    // should_stop, when given, is polled while the worker runs them: once it is true the run is
    // cancelled there and fails with what the worker said it stopped (the record of what the
    // worker holds is then read from it).
    OPResult run_step_list_on_node(const StepList &step_list, bool reset_steps = false,
                                   const std::function<bool()> &should_stop = {});
    static constexpr int NODE_OFFLINE = 1503;
    // The client as it is now (a reconnection on another thread replaces it).
    std::shared_ptr<WebsClient> client() const;
    // A new connection to the worksheet's Cloud Worker through its current record, and a new
    // worker process there that reads the worksheet's source (conn_conf, node_eng_conf) again
    // and replays the steps the old one held. Nothing is done when the client is no longer
    // `failed` (another task reconnected meanwhile) and is connected. On failure the client
    // stays as it was.
    OPResult reconnect_node(const std::shared_ptr<WebsClient> &failed);
    // The steps after the loading step that the worker process holds, as last learnt from it.
    StepList node_step_list() const;
    // Shares from's record of the worker process's steps (a load's manager handing its worker
    // process to the tab's).
    void adopt_node_link(const WorksheetManager &from) { m_link = from.m_link; }
    // Asks the worker process behind webs_client to start a data profile named profile_uuid.
    OPResult create_profile(const std::shared_ptr<WebsClient> &webs_client, const QString &profile_uuid,
                            const QString &profile_title, bool compare_to_original = false);
    // What the last load noticed without failing (text bytes that were not valid UTF-8...),
    // for the load's result.
    QStringList load_warnings;

    // --- steps (the step engine's part of this class)
    // Runs the steps on the rows in the application, one result per step. reset_steps
    // starts again from original_df and replaces the steps after the loading step.
    // stop_token (the task's stop request) interrupts code steps and user-defined functions;
    // a step that ends after it was stopped keeps nothing of what it made. keep is asked once
    // the last step has run (the run's point of no return): false ends that step as stopped.
    QList<OPResult> run_step_list(const StepList &step_list, bool reset_steps = false, const StopToken &stop_token = {},
                                  const std::function<bool()> &keep = {});
    // Replaces the step list (from a Cloud Worker's state). A list that brings code the user
    // has not run or handed over here (note_trusted_code) makes the worksheet untrusted, as a
    // file's list does: its code runs in the application only once the user says so.
    void update_steps(const StepList &new_step_list);
    // Records the code steps of a list the user runs or hands to the Cloud Worker while the
    // worksheet is trusted, so the worker's list bringing them back stays trusted.
    void note_trusted_code(const StepList &step_list);
    // Makes df the worksheet's data (from a Cloud Worker); the column states follow it.
    void update_df(const DataFrame &df);
    // Starts the column view list afresh: default states in df's column order (unlike
    // Worksheet::reset_col_view_stat_list, which keeps the states of kept columns).
    void reset_col_view_stat_list();
    static StepList get_steps_from_dict(const QVariant &step_dict_list) {
        return velmoracore::get_steps_from_dict(step_dict_list);
    }

    // --- statistics (KeyError for an unknown column)
    ColStats get_col_stats(const QString &col_name) const;
    QVariantList get_unique_values(const QString &col_name, int rows_to_return = -1) const;
    std::int64_t get_unique_values_count(const QString &col_name) const;
    DataFrame describe() const;

    // Lets go of the worksheet's data (the tab is closing). Repeating it changes nothing; the
    // Cloud Worker link stays readable for the clean-up that follows.
    void delete_() { ws.delete_(); }
    // The worksheet's tab is gone: a task still running for it never makes a new worker
    // process (its steps would read their sources again for no one).
    void close_node_link() { m_link->closed = true; }

    // --- activity log
    void add_comment(const QString &text) { ws.activity_log.add_comment(text); }
    void add_sys_log_success(const QString &text) { ws.activity_log.add_sys_log_success(text); }
    void add_sys_log_err(const QString &text) { ws.activity_log.add_sys_log_err(text); }
    bool has_others_comment_in_activities() const { return ws.activity_log.has_others_comment(); }

    // --- worksheet files (CoreDef::APP_FILE_TYPE, a zip archive)
    // Saves to the path the worksheet was last saved to or opened from (ValueError when none).
    OPResult save_ws(bool include_data = true);
    // Writes the worksheet file through a temporary name; include_data adds the data.
    // Remembers the path unless it is an auto-save file. Throws IOError on failure.
    OPResult save_ws_to_local_path(const QString &path, bool include_data = true, bool is_auto_save = false);
    // Writes the worksheet to the file conn_conf names: a local file, or a Cloud Worker file
    // (written here, then sent to the worksheet's worker, which keeps it inside its home).
    // A TOP or BOTTOM sampling_method with a sample_size keeps that many rows. Changes nothing
    // of the manager, so a task may run it while the worksheet stays as it is; the caller
    // records the location. Throws IOError, ValueError, NotImplementedError for other kinds;
    // a stop WriteCancelled before the file replaces its target (a Cloud Worker file's before
    // it is sent).
    OPResult save_ws(const ConnConf &conn_conf, bool include_data, const WriteStop *stop = nullptr);
    // A local read (load() of a local file, open_ws) whose frame would take more than the
    // machine has free, less a margin, is refused before it starts (MemoryError). Set by the
    // application for its own reads; a Cloud Worker's reads keep to its memory budget.
    bool check_free_memory = false;
    // Opens a worksheet file into this manager (all or nothing). Files without data come
    // with an empty df: the caller loads the data through load_step_conn_conf() and
    // replays the steps. Throws ValueError for damaged, unsafe or newer files.
    void open_ws(const QString &path);
    static std::unique_ptr<WorksheetManager> open_ws_file(const QString &path);
    // True when the last opened file held data.
    bool opened_with_data() const { return m_opened_with_data; }
    // The Cloud Worker a worksheet was bound to when its file was saved, as the file names it
    // (files of a worksheet on no worker, and older files, name none): a source read on a
    // worker is read there again on opening.
    struct SavedWorker {
        QString instance_id;
        QString name;
        QString region_key;  // CloudRegion::hash_key
        QString region_name; // as shown to the user
    };
    std::optional<SavedWorker> saved_worker;
    // The auto-save file: beside the saved file, or under CoreDef::AUTOSAVE_PATH keyed on
    // ws_uuid for a worksheet never saved.
    QString get_autosave_path() const;

    // Has the worksheet's Cloud Worker write the model's workbook of num_rows rows; returns
    // the workbook's path on the worker and the outcome. xl_path gives the file's name.
    std::pair<QString, OPResult> export_to_xl_model(const QString &model_conf_path, const QString &xl_path,
                                                    std::int64_t num_rows);
    // The tab name as an identifier for generated code: letters, digits and "_" only, not
    // starting with a digit.
    QString get_code_friendly_ws_name() const;

    // --- exports of ws.df; a failure throws (IOError, ValueError), a stop WriteCancelled
    // before the file replaces its target
    OPResult export_to_csv(const QString &export_file_path, const WriteStop *stop = nullptr);
    OPResult export_to_json(const QString &export_file_path, const WriteStop *stop = nullptr);
    OPResult export_to_parquet(const QString &export_file_path, const WriteStop *stop = nullptr);
    // sampling_method and sample_size pick the rows (as in sample_frame); for_xl_prep
    // writes a sample for the spreadsheet round trip. Frames past CoreDef::MAX_EXCEL_ROWS
    // are refused with a message.
    // With for_xl_prep a hidden sheet records what the import compares against: the
    // exported column names and types and the worksheet rows the sheet's rows came from.
    OPResult export_to_xl(const QString &export_file_path, const QString &sampling_method = {},
                          std::optional<std::int64_t> sample_size = std::nullopt, bool for_xl_prep = false,
                          const WriteStop *stop = nullptr);

    // --- the spreadsheet round trip's changes (the command text is defined in xl_prep.h)
    // The steps a data-preparation command text describes, and the report of the commands
    // that could not be read ("" when none). Never throws for bad commands.
    static std::pair<StepList, QString> process_dp_commands(const QString &dp_content);
    struct XLImportResult {
        QString changes;             // the command text of the detected changes
        QString errors_and_warnings; // edits no step expresses, and other notes ("" when none)
        OPResult op_result;
    };
    // Compares a workbook written by export_to_xl(for_xl_prep) and then edited with this
    // worksheet's data. A workbook not written for the round trip, a damaged one, or one whose
    // worksheet has changed since is refused with a failed op_result; ws is never changed.
    // should_stop, when given, is asked between the reads and the comparison: true throws
    // StepStopped.
    XLImportResult import_from_xl(const QString &import_file_path, const std::function<bool()> &should_stop = {}) const;

private:
    // The worksheet file writer behind the saves; sampling "TOP" or "BOTTOM" (empty: all rows).
    OPResult _write_ws_file(const QString &path, bool include_data, const QString &sampling,
                            std::optional<std::int64_t> sample_size, const WriteStop *stop = nullptr) const;
    OPResult load_on_node(const ConnConfPtr &conn_conf, const EngConf &node_eng_conf,
                          const std::function<bool()> &should_stop);
    bool m_opened_with_data = false;
    // What the worksheet's worker process holds, and the swap of webs_client on reconnection.
    struct NodeLink {
        mutable std::mutex m;
        std::mutex reconnecting;
        StepList steps;
        // Its tab is gone: a lost worker process is not made again.
        std::atomic<bool> closed{false};
    };
    std::shared_ptr<NodeLink> m_link = std::make_shared<NodeLink>();
    void set_node_steps(const StepList &after_load);
    // Refreshes the record of the worker process's steps from its own state.
    void learn_node_steps(const std::shared_ptr<WebsClient> &client);
    OPResult send_steps(const std::shared_ptr<WebsClient> &client, const StepList &step_list, bool reset_steps,
                        const std::function<bool()> &should_stop = {});
    // The code steps the user trusted here (note_trusted_code), as their dictionary text.
    QSet<QString> m_trusted_code;
};

} // namespace velmoracore
