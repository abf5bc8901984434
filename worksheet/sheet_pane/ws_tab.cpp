#include "worksheet/sheet_pane/ws_tab.h"

#include "app/alerts/msg_box.h"
#include "app/bounded_text/text_bounds.h"
#include "app/event_hub/signal_registry.h"
#include "app/glyph_library/icon_manager.h"
#include "app/job_coordination/thread_manager.h"
#include "app/notifier/notifier.h"
#include "app/runtime_snapshot/app_state.h"
#include "app/runtime_snapshot/main_win_iface.h"
#include "app/runtime_snapshot/tab_manager_iface.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/autosave_files.h"
#include "core/base/core_def.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/cloud/cloud_node.h"
#include "core/cloud/regions.h"
#include "core/data/conn_conf.h"
#include "core/data/eng_conf.h"
#include "core/data/worksheet_manager.h"
#include "worksheet/grid_feed/vmrtm.h"
#include "worksheet/sheet_pane_jobs/busy_notification_thread.h"
#include "worksheet/sheet_pane_jobs/clean_up_thread.h"
#include "worksheet/sheet_pane_jobs/loader_thread.h"
#include "worksheet/sheet_pane_jobs/step_on_node_thread.h"
#include "worksheet/sheet_pane_layout/ws_tab_ui.h"

#include <QFile>
#include <QUuid>
#include <QMainWindow>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QScrollBar>
#include <QTableView>
#include <QCoreApplication>
#include <QTimer>

#include <malloc.h>

namespace velmora {

using velmoracore::AssertionError;

WSTab::WSTab(int tab_id, const QString &tab_name, velmoracore::ConnConfPtr conn_conf_, velmoracore::CloudNodePtr node_,
             velmoracore::EngConfPtr node_eng_conf_, velmoracore::SamplingSettingsPtr sampling_settings,
             TabState state)
    : SheetPaneBase(tab_id, tab_name, QString(), state)
{
    fleet_control = &CloudAppManagerFactory::get_singleton();
    autosave_key = velmoracore::new_autosave_key();
    if (autosave_key.isEmpty())
        autosave_key = QUuid::createUuid().toString(QUuid::Id128).left(12);
    conn_conf = std::move(conn_conf_);
    node = std::move(node_);
    node_eng_conf = std::move(node_eng_conf_);
    if (!conn_conf)
        throw AssertionError(QStringLiteral("ConnConf is mandatory while creating a WSTab"));
    const bool local_source = dynamic_cast<velmoracore::LocalFileConnConf *>(conn_conf.get()) ||
                              dynamic_cast<velmoracore::InMemoryConnConf *>(conn_conf.get());
    if (!local_source && !node)
        throw AssertionError(QStringLiteral("Cloud Worker is mandatory while creating a WSTab if ConnConf is not "
                                            "LocalFileConnConf or InMemoryConnConf"));
    if (local_source)
        region = std::make_shared<velmoracore::LocalRegion>();
    else
        region = node->region;
    experiment_services.reset();
    save_conn_conf.reset();
    if (auto *lf = dynamic_cast<velmoracore::LocalFileConnConf *>(conn_conf.get())) {
        // An opened file is the user's, whatever its name: no auto-save writes or removes it.
        velmoracore::claim_user_file(lf->file_path);
        if (lf->file_path.endsWith(velmoracore::CoreDef::APP_FILE_TYPE))
            save_conn_conf = conn_conf;
    } else if (auto *nf = dynamic_cast<velmoracore::NodeFileConnConf *>(conn_conf.get())) {
        if (nf->file_path.endsWith(velmoracore::CoreDef::APP_FILE_TYPE))
            save_conn_conf = conn_conf;
    }
    _remove_left_autosaves();
    wsm_ptr = std::make_shared<velmoracore::WorksheetManager>(
        node, sampling_settings ? std::optional<velmoracore::SamplingSettings>(*sampling_settings) : std::nullopt);
    wsm_ptr->set_tab_name(tab_name);
    _register_wsm(wsm_ptr);
    // The remaining fields keep their initial values (see the header); the base's
    // thread_manager serves the tab.
}

WSTab::~WSTab() = default;

void WSTab::_release_task(VMRThread *task)
{
    // The handler runs from the coordinator's copy: the task lets go of what it captured
    // (a closed tab, the data) and goes once the event loop is back.
    task->final_on_finished = nullptr;
    // The completion can come before the thread has left run(): delete it only once it has
    // (a QThread destroyed while running aborts the process).
    QObject::connect(task, &QThread::finished, task, &QObject::deleteLater);
    if (task->isFinished())
        task->deleteLater();
}

void WSTab::_declared(const char *operation) const
{
    logger().debug(QStringLiteral("WSTab.") + QLatin1String(operation) + QStringLiteral(" is not available yet"));
}

// The tab interface.

QIcon WSTab::icon() const { return icons().table_mini_icon(); }

std::optional<velmoracore::SamplingSettings> WSTab::sampling_settings() const
{
    return wsm_ptr ? wsm_ptr->sampling_settings : std::nullopt;
}

std::pair<std::optional<QStringList>, std::optional<QList<QAction *>>> WSTab::get_tab_name_right_click_actions()
{
    return {QStringList{QStringLiteral("save"), QStringLiteral("save_as"), QStringLiteral("rename")}, std::nullopt};
}

QString WSTab::tab_name() const { return SheetPaneBase::tab_name(); }

void WSTab::set_tab_name(const QString &value)
{
    if (wsm_ptr)
        wsm_ptr->set_tab_name(value);
    SheetPaneBase::set_tab_name(value);
}

QStringList WSTab::column_names() const
{
    return wsm_ptr ? wsm_ptr->ws.df.columns() : QStringList();
}

void WSTab::add_sys_log_success(const QString &text)
{
    if (wsm_ptr)
        wsm_ptr->add_sys_log_success(text);
}

void WSTab::delete_worksheet_data()
{
    if (wsm_ptr)
        wsm_ptr->delete_();
}

// Readiness.

bool WSTab::ready() const { return state() == TabState::READY; }

void WSTab::set_ready(bool is_ready)
{
    set_state(is_ready ? TabState::READY : TabState::PROCESSING);
    const bool enabled = ready();
    set_actions_enabled(enabled, QStringList{CLOUD_WORKER_CONFIG, ACTIVITY});
    if (ui && ui->action_filter_hist_show_low)
        ui->action_filter_hist_show_low->setEnabled(enabled);
    if (ui && ui->action_filter_hist_show_high)
        ui->action_filter_hist_show_high->setEnabled(enabled);
}

bool WSTab::_ws_ready_check()
{
    if (state() == TabState::READY && !_reconfigure_pending)
        return true;
    notifier().popup_error(QStringLiteral("Worksheet is busy.."), {.title = QStringLiteral("Busy"), .user_error = true});
    return false;
}

void WSTab::_busy_notification_check(VMRThread *busy_notification_thread)
{
    // The notice names the load, so it is shown only while the load itself runs.
    if (!busy_notification_thread || !_loading || state() == TabState::READY)
        return;
    show_tab_is_busy_msg(busy_notification_thread->success_msg.value_or(QString()));
}

void WSTab::show_tab_is_busy_msg(const QString &busy_msg)
{
    ui->tab_is_busy_label->setText(busy_msg);
    ui->tab_is_busy_label->setVisible(true);
    if (ui->table_view)
        ui->table_view->setVisible(false);
}

void WSTab::hide_tab_is_busy_msg()
{
    ui->tab_is_busy_label->setText(QString());
    ui->tab_is_busy_label->setVisible(false);
    if (!ui->table_view)
        return;
    ui->table_view->setVisible(true);
}

void WSTab::update_progress_bar(int percent, const QString &text)
{
    QProgressBar *bar = ui->progress_bar;
    if (bar->value() != percent)
        bar->setValue(percent);
    // The bar's format expands %p, %v and %m, and this Qt has no escape for "%": a zero-width
    // space after each "%" keeps a worker's text as sent.
    QString format = text;
    format.replace(QLatin1Char('%'), QStringLiteral("%\u200B"));
    if (bar->format() != format)
        bar->setFormat(format);
}

void WSTab::_update_data_tab_with_loaded_data()
{
    _update_tab();
    set_state(TabState::READY);
    clear_selection();
}

void WSTab::_report_replace_failed()
{
    if (!replacing_current_tab_id)
        return;
    const int current_id = *replacing_current_tab_id;
    const int my_id = tab_id;
    const bool was_replicate = replicate;
    replacing_current_tab_id.reset();
    replicate = false;
    // No context: the report must come even when this tab is gone by then.
    QTimer::singleShot(0, [current_id, my_id, was_replicate]() {
        if (auto *reg = runtime_snapshot_glbl().signals)
            reg->on_replace_sheet_pane_finished(current_id, my_id, false, was_replicate);
    });
}

void WSTab::_send_replace_finished_signal(bool success)
{
    if (!replacing_current_tab_id)
        return;
    const int current_id = *replacing_current_tab_id;
    const bool was_replicate = replicate;
    replacing_current_tab_id.reset();
    replicate = false;
    signals().on_replace_sheet_pane_finished(current_id, tab_id, success, was_replicate);
}

void WSTab::_reset_tab_name_with_edited_info()
{
    _update_tab_text(has_changes() ? tab_name() + QStringLiteral(" *") : tab_name());
}

// Opening and loading.

bool WSTab::open(const std::optional<OpenDict> &open_dict)
{
    if (open_dict) {
        if (auto it = open_dict->find(QStringLiteral("initial_steps")); it != open_dict->end()) {
            if (const auto *p = std::any_cast<velmoracore::StepListPtr>(&it->second)) {
                if (*p)
                    initial_steps = **p;
            } else if (const auto *l = std::any_cast<velmoracore::StepList>(&it->second)) {
                initial_steps = *l;
            }
        }
        if (auto it = open_dict->find(QStringLiteral("replacing_current_tab_id")); it != open_dict->end())
            replacing_current_tab_id = std::any_cast<int>(it->second);
        if (auto it = open_dict->find(QStringLiteral("replicate")); it != open_dict->end())
            replicate = std::any_cast<bool>(it->second);
        if (auto it = open_dict->find(QStringLiteral("col_view_stat_list")); it != open_dict->end())
            _saved_layout = std::any_cast<QList<velmoracore::ColViewStat>>(it->second);
        if (auto it = open_dict->find(QStringLiteral("replays_unchanged_file")); it != open_dict->end())
            _replays_unchanged_file = std::any_cast<bool>(it->second);
    }
    load();
    _start_get_experiment_services();
    return true;
}

void WSTab::add_replacement_open_items(OpenDict &open_dict) const
{
    if (!wsm_ptr->ws.col_view_stat_list.isEmpty())
        open_dict[QStringLiteral("col_view_stat_list")] = wsm_ptr->ws.col_view_stat_list;
    if (_replacement_replays_unchanged_file)
        open_dict[QStringLiteral("replays_unchanged_file")] = true;
}

void WSTab::_put_back_saved_layout()
{
    if (!_saved_layout)
        return;
    auto &ws = wsm_ptr->ws;
    ws.col_view_stat_list = velmoracore::rebuild_col_view_stats(*_saved_layout, ws.df.columns());
    _saved_layout.reset();
}

void WSTab::load()
{
    set_state(TabState::LOADING);
    auto *loader = new LoaderThread(main_frame(), wsm_ptr, QStringLiteral("Load complete"),
                                    QStringLiteral("Load failed"), conn_conf, node_eng_conf);
    loader->worker_candidates = _known_workers_for_file();
    set_ready(false);
    _loading = true;
    _start_load(loader);
    _watch_busy_task(loader, QStringLiteral("Loading ") + conn_conf->friendly_desc(), true);
    auto *busy = new BusyNotificationThread(main_frame(), QStringLiteral("Loading ") + conn_conf->friendly_desc());
    thread_manager->start_thread(busy, [this](VMRThread *t) {
        _release_task(t);
        _busy_notification_check(t);
    });
}

QList<velmoracore::CloudNodePtr> WSTab::_known_workers_for_file() const
{
    const auto *lf = dynamic_cast<const velmoracore::LocalFileConnConf *>(conn_conf.get());
    if (node || !fleet_control || !lf || !lf->file_path.endsWith(velmoracore::CoreDef::APP_FILE_TYPE))
        return {};
    QList<velmoracore::CloudNodePtr> out;
    try {
        for (const auto &r : fleet_control->get_region_list())
            if (r)
                if (const auto nodes = fleet_control->get_node_list(r))
                    for (const auto &n : *nodes)
                        if (n)
                            out << n;
    } catch (...) {
        logger().warning(QStringLiteral("Could not list the Cloud Workers for a worksheet file"), true);
    }
    return out;
}

void WSTab::_take_loaded_worksheet(LoaderThread *loader)
{
    if (!loader->loaded_wsm)
        throw velmoracore::ValueError(QStringLiteral("The loaded worksheet is missing"));
    velmoracore::WorksheetManager &loaded = *loader->loaded_wsm;
    velmoracore::Worksheet ws = loaded.ws;
    const velmoracore::Worksheet &mine = wsm_ptr->ws;
    if (!loader->opened_ws_file)
        ws.ws_uuid = mine.ws_uuid; // a fresh load keeps the tab's identity (its auto-save key)
    ws.tab_name = mine.tab_name;
    // Entries written while the load ran (on this thread) stay, after the loaded ones.
    for (const auto &a : mine.activity_log.entries())
        ws.activity_log.add(a);
    wsm_ptr->ws = std::move(ws);
    wsm_ptr->conn_conf = loaded.conn_conf;
    wsm_ptr->node_eng_conf = loaded.node_eng_conf;
    wsm_ptr->load_warnings = loaded.load_warnings;
    if (loader->opened_ws_file) {
        // The file's sampling, engine and run-on-cloud choice, and the worker it names, come
        // with it, also while no worker holds it yet.
        wsm_ptr->saved_worker = loaded.saved_worker;
        if (loaded.sampling_settings)
            wsm_ptr->sampling_settings = loaded.sampling_settings;
    }
    // A worksheet file whose data was read on a Cloud Worker: the tab is now on that worker,
    // with the engine and sampling the file was saved with.
    if (!node && loaded.node) {
        node = loaded.node;
        region = node->region ? node->region : velmoracore::CloudRegions::get_local_container_region();
        wsm_ptr->node = node;
        if (!node_eng_conf)
            node_eng_conf = std::make_shared<velmoracore::EngConf>(loaded.node_eng_conf);
        if (loaded.sampling_settings)
            wsm_ptr->sampling_settings = loaded.sampling_settings;
    }
    // The worker process the load made now serves the tab.
    if (loaded.webs_client) {
        wsm_ptr->webs_client = loaded.webs_client;
        wsm_ptr->worker_uuid = loaded.worker_uuid;
        wsm_ptr->api_manager = loaded.api_manager;
        wsm_ptr->adopt_node_link(loaded);
    }
    loader->loaded_wsm.reset();
}

void WSTab::_load_finished(VMRThread *load_thread)
{
    auto *loader = static_cast<LoaderThread *>(load_thread);
    _loading = false;
    const bool cancelled = _end_busy_task(loader);
    const bool success = loader && loader->success();
    bool close_tab = false;
    std::exception_ptr failure;
    // The file's loading query waited for the question: its source is read once the user says so.
    if (success && loader->source_needs_trust && state() != TabState::DELETED) {
        try {
            if (_read_trusted_file_source(loader))
                return;
        } catch (...) {
            failure = std::current_exception();
        }
        close_tab = true;
    }
    try {
        if (cancelled && !success && loader && loader->stopped)
            // The user's own Cancel: a notice on the status line, which the tab's going leaves
            // readable, and no failure box.
            notifier().show_status_bar_notice(QStringLiteral("Stopped by Cancel: ") +
                                              TextBounds::shown(loader->op_result.msg.value_or(QString())));
        else if (!close_tab)
            notifier().notify_thread_result(loader);
        if (success && !close_tab) {
            _take_loaded_worksheet(loader);
            // What the read said of its source (an encoding it fell back to, bytes it
            // replaced) is told in the status line and the log, and stays above the grid.
            notifier().show_status_bar_warnings(wsm_ptr->load_warnings);
            if (loader->opened_ws_file && loader->file_col_view_stats)
                _saved_layout = loader->file_col_view_stats;
            // Shown at once as far as the loaded columns allow; put back again once a replay
            // of the steps has made the columns they were saved with.
            const std::optional<QList<velmoracore::ColViewStat>> layout = _saved_layout;
            _put_back_saved_layout();
            _saved_layout = layout;
            // A file that holds part of its source shows its own frame: its steps run again
            // on the part would make another one.
            const bool held_part = loader->opened_ws_file && wsm_ptr->ws.held_part;
            _held_frame_is_files = held_part;
            _show_held_part_notice();
            // Nor are the steps of a file whose steps run only on a worker replayed on a tab
            // that has none: the file's frame is what they made, and loading fresh data from
            // the source reads and replays them on the worker the file names.
            const auto settings = sampling_settings();
            const bool on_worker_only =
                !node && ((settings && settings->run_steps_only_on_cloud) ||
                          (loader->opened_ws_file && _is_node_only(wsm_ptr->ws.steps_without_load_step())));
            // Columns without rows are a worksheet too: the grid names them and takes commands.
            if (_holds_frame()) {
                _update_data_tab_with_loaded_data();
                if (!held_part && !(loader->opened_ws_file && on_worker_only)) {
                    if (_confirm_untrusted_code())
                        _run_initial_step_list(!loader->opened_ws_file && !_replays_unchanged_file,
                                               loader->opened_ws_file && !loader->read_from_source);
                    else
                        close_tab = true;
                }
            }
            // No replay runs: nothing is left to put back.
            if (!_step_run_running && !current_step_node_thread)
                _saved_layout.reset();
            if (!close_tab) {
                // Data just read from the original source is not cached data to refresh.
                if (!loader->read_from_source)
                    _check_to_load_from_original_source();
                _send_replace_finished_signal(true);
                _start_refresh_node_memory_stat_thread();
                keep_heart_beat_on = true;
                _start_node_heart_beat_thread();
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        _delete_file_after_open(success && !failure);
        if (!success || failure) {
            set_state(TabState::ERROR);
            set_actions_enabled(false, QStringList{CLOUD_WORKER_CONFIG, ACTIVITY});
            if (ui->action_filter_hist_show_low)
                ui->action_filter_hist_show_low->setEnabled(false);
            if (ui->action_filter_hist_show_high)
                ui->action_filter_hist_show_high->setEnabled(false);
        } else {
            // A replay started here keeps the tab busy until it ends.
            set_ready(!_step_run_running);
        }
        hide_tab_is_busy_msg();
        on_reset_toolbar_actions();
    } catch (...) {
        if (!failure)
            failure = std::current_exception();
    }
    const int my_id = tab_id;
    if ((!success || failure || close_tab) && replacing_current_tab_id) {
        // Reported once this handler has returned: the tab manager then closes this tab, and
        // the tab it was to replace takes commands again.
        _report_replace_failed();
    } else if (close_tab || !success || failure) {
        // A failed load leaves nothing to work on: the tab goes once the user was told why.
        QTimer::singleShot(0, context(), [my_id]() {
            AppState &state = runtime_snapshot_glbl();
            if (state.main_win && state.main_win->get_pane_hub())
                state.main_win->get_pane_hub()->close_refused_tab(my_id);
        });
    }
    if (failure)
        std::rethrow_exception(failure);
}

bool WSTab::_read_trusted_file_source(LoaderThread *loader)
{
    const auto opened = loader->loaded_wsm;
    if (!opened || !_confirm_untrusted(opened->ws, opened->ws.step_list))
        return false;
    auto *next = new LoaderThread(main_frame(), wsm_ptr, QStringLiteral("Load complete"), QStringLiteral("Load failed"),
                                  conn_conf, node_eng_conf);
    next->worker_candidates = loader->worker_candidates;
    next->opened_file = opened;
    loader->loaded_wsm.reset();
    _loading = true;
    _start_load(next);
    _watch_busy_task(next, QStringLiteral("Loading ") + conn_conf->friendly_desc(), true);
    return true;
}

void WSTab::_start_load(LoaderThread *loader)
{
    _loads.removeAll(nullptr);
    _loads.append(loader);
    // Without auto-disconnect: a load whose tab closed meanwhile still says how it ended.
    std::weak_ptr<Tab> weak = weak_from_this();
    const QString what = QStringLiteral("Loading ") + (conn_conf ? conn_conf->friendly_desc() : tab_name());
    thread_manager->start_thread(
        loader,
        [weak, what](VMRThread *t) {
            _release_task(t);
            auto self = std::static_pointer_cast<WSTab>(weak.lock());
            if (self && self->state() != TabState::DELETED) {
                self->_load_finished(t);
                return;
            }
            // Nothing of it is shown: what it read goes, and the status line tells what the
            // read (on a Cloud Worker, the worker) said of its end.
            const bool read = t->success();
            const QString said = t->op_result.msg.value_or(QString());
            t->purge_payload();
            notifier_glbl().show_status_bar_notice(
                read ? QStringLiteral("%1 ended after its tab was closed: nothing of it was kept").arg(TextBounds::shown(what))
                     : QStringLiteral("%1 was stopped as its tab was closed: %2")
                           .arg(TextBounds::shown(what), TextBounds::shown(said.isEmpty() ? QStringLiteral("nothing of it was kept") : said)));
        },
        false);
}

void WSTab::_show_held_part_notice()
{
    QLabel *label = ui ? ui->held_part_label.data() : nullptr;
    if (!label)
        return;
    const auto &part = wsm_ptr->ws.held_part;
    if (!part) {
        // A load that read part of its source says so too.
        QStringList notes{_read_part_text()};
        notes.removeAll(QString());
        notes += wsm_ptr->load_warnings;
        const QString read = notes.join(QLatin1Char('\n'));
        label->setText(read);
        label->setVisible(!read.isEmpty());
        return;
    }
    const NumberFormatUtil counts(false, true);
    const auto count = [&](std::int64_t n) { return counts.format_int(n); };
    const std::int64_t rows = wsm_ptr->ws.df.num_rows();
    const std::int64_t source = wsm_ptr->ws.original_df ? wsm_ptr->ws.original_df->num_rows() : rows;
    if (part->sampling_method.isEmpty()) {
        // A file that did not say which rows it kept.
        QString text = _held_frame_is_files
                           ? QStringLiteral("This worksheet file was saved with part of its data: it holds %1 rows and "
                                            "%2 source rows")
                                 .arg(count(rows), count(source))
                           : QStringLiteral("This worksheet file was saved with part of its data: it holds %1 source rows")
                                 .arg(count(source));
        if (_replayed_rows && _held_frame_is_files)
            text += QStringLiteral(", on which its steps give %1 rows").arg(count(*_replayed_rows));
        label->setText(text + (_held_frame_is_files ? QStringLiteral(". The tab shows the rows it holds; steps run again "
                                                                     "start from its source rows.")
                                                    : QStringLiteral(". Steps run again start from its source rows.")));
        label->show();
        return;
    }
    const QString which = part->sampling_method == QLatin1String("BOTTOM") ? QStringLiteral("last") : QStringLiteral("first");
    const QString read = source < part->original_num_rows
                             ? QStringLiteral("the %1 %2 of its %3 source rows").arg(which, count(source), count(part->original_num_rows))
                             : QStringLiteral("all its %1 source rows").arg(count(source));
    QString held = read;
    if (_held_frame_is_files)
        held = (rows < part->num_rows ? QStringLiteral("the %1 %2 of its %3 rows").arg(which, count(rows), count(part->num_rows))
                                      : QStringLiteral("all its %1 rows").arg(count(rows))) +
               QStringLiteral(", and ") + read;
    label->setText(QStringLiteral("This worksheet file holds part of its data: %1. Steps run again start from "
                                  "the source rows it holds.")
                       .arg(held));
    label->show();
}

QString WSTab::_read_part_text() const
{
    const auto conf = wsm_ptr->conn_conf;
    const auto settings = sampling_settings();
    QString technique = conf ? conf->sampling_method.toUpper() : QString();
    std::optional<std::int64_t> cap = conf ? conf->sample_size_app : std::nullopt;
    if (technique.isEmpty() && settings) {
        technique = settings->technique_upper();
        cap = settings->sample_size_app;
    }
    if (technique.isEmpty() || technique == QLatin1String("ALL"))
        return {};
    const auto &ws = wsm_ptr->ws;
    const std::int64_t rows = ws.original_df ? ws.original_df->num_rows() : ws.df.num_rows();
    const NumberFormatUtil counts(false, true);
    const QString which = technique == QLatin1String("BOTTOM")   ? QStringLiteral("the last %1")
                          : technique == QLatin1String("RANDOM") ? QStringLiteral("a sample of %1")
                                                                 : QStringLiteral("the first %1");
    const QString read = which.arg(counts.format_int(rows));
    // The load said what it left out: a count it made, or at least the row past its count.
    // The preview's estimate is never shown as the source's rows.
    if (ws.source_extent && ws.source_extent->rows_left_out) {
        const velmoracore::SourceExtent &extent = *ws.source_extent;
        if (!*extent.rows_left_out)
            return {};
        const QString total = extent.source_rows
                                  ? counts.format_int(*extent.source_rows)
                                  : QStringLiteral("at least %1").arg(counts.format_int(std::max(extent.rows_read, rows) + 1));
        return QStringLiteral("This worksheet was loaded with part of its source: %1 of %2 rows, as chosen when it was "
                              "loaded. Load it with all rows to work on every row.")
            .arg(read, total);
    }
    // A load that could not tell (an older worker): on a worker its own read of the source may
    // stop first, at its count.
    const bool read_on_worker = wsm_ptr->node && conf && conf->conn_type != velmoracore::VMRConn::LOCAL_FILE &&
                                conf->conn_type != velmoracore::VMRConn::IN_MEMORY;
    std::optional<std::int64_t> node_cap = conf ? conf->sample_size : std::nullopt;
    if (conf && conf->sampling_method.isEmpty() && settings)
        node_cap = settings->sample_size_node;
    if (read_on_worker && node_cap && (!cap || *node_cap < *cap))
        cap = node_cap;
    // A read that stopped before its count read the whole source; one that reached it may
    // have left rows out.
    if (!cap || rows < *cap)
        return {};
    return QStringLiteral("This worksheet was loaded with %1 rows of its source, as many as chosen when it was "
                          "loaded: the source may hold more. Load it with all rows to work on every row.")
        .arg(read);
}

void WSTab::_held_frame_changed()
{
    _held_frame_is_files = false;
    auto &part = wsm_ptr->ws.held_part;
    // Steps run on all the source rows leave nothing held back.
    if (part && !part->sampling_method.isEmpty()) {
        const auto &ws = wsm_ptr->ws;
        if ((ws.original_df ? ws.original_df->num_rows() : ws.df.num_rows()) >= part->original_num_rows)
            part.reset();
    }
    _show_held_part_notice();
}

void WSTab::_run_initial_step_list(bool trigger_auto_save, bool keep_file_frame)
{
    if (initial_steps && !initial_steps->isEmpty()) {
        const velmoracore::StepList steps = *initial_steps;
        _run_step_list(steps, false, true, trigger_auto_save);
        initial_steps.reset();
    } else if (!wsm_ptr->ws.step_list.isEmpty()) {
        StepRunRequest request{wsm_ptr->ws.steps_without_load_step(), false, true, trigger_auto_save, std::nullopt, {}, {}};
        if (keep_file_frame) {
            // A file saved with part of its source by an earlier version says nothing of it: its
            // steps run again on the rows it holds then make another frame than the one it
            // saved, which the tab keeps, saying why. (The shapes tell; no rows are compared.)
            const velmoracore::DataFrame saved = wsm_ptr->ws.df;
            std::weak_ptr<Tab> weak = weak_from_this();
            request.before_put_back = [weak, saved](bool ok, velmoracore::Worksheet &ws) {
                auto self = std::static_pointer_cast<WSTab>(weak.lock());
                if (!self || !ok || (ws.df.num_rows() == saved.num_rows() && ws.df.columns() == saved.columns()))
                    return;
                self->_replayed_rows = ws.df.num_rows();
                ws.df = saved;
                ws.reset_col_view_stat_list();
                ws.held_part = velmoracore::Worksheet::HeldPart{
                    QString(), saved.num_rows(), ws.original_df ? ws.original_df->num_rows() : saved.num_rows()};
            };
            request.on_done = [weak](bool) {
                if (auto self = std::static_pointer_cast<WSTab>(weak.lock())) {
                    // The file's frame was put back in place of the replay's.
                    self->_held_frame_is_files = bool(self->_replayed_rows);
                    self->_show_held_part_notice();
                }
            };
        }
        _run_step_request(std::move(request));
    }
}

void WSTab::_check_to_load_from_original_source()
{
    // Only a worksheet file carries cached data; a source loaded fresh has nothing to refresh.
    const auto *lf = dynamic_cast<const velmoracore::LocalFileConnConf *>(conn_conf.get());
    const auto *nf = dynamic_cast<const velmoracore::NodeFileConnConf *>(conn_conf.get());
    const QString path = lf ? lf->file_path : nf ? nf->file_path : QString();
    if (!path.endsWith(velmoracore::CoreDef::APP_FILE_TYPE))
        return;
    if (!_has_loadable_original_conn_conf())
        return;
    const auto original = _original_conn_conf();
    const auto reply = alerts->question(
        QStringLiteral("Displaying cached data inside the saved worksheet file.\n\nWould you like to load fresh data "
                       "from the below data source and re-apply steps?\n\n") +
            (original ? original->friendly_long_desc() : QString()),
        {.title = QStringLiteral("Load data from its original source?"),
         .buttons = QMessageBox::Yes | QMessageBox::No,
         .default_button = QMessageBox::Yes});
    if (reply != QMessageBox::Yes)
        return;
    // The file's loading query runs only once the user lets it.
    if (!_confirm_untrusted(wsm_ptr->ws, wsm_ptr->ws.step_list))
        return;
    // A source read on a worker is read again on the worker the file names, with the file's
    // settings; only a file naming none that can serve leaves the choice to the user.
    if (original && !node && wsm_ptr->saved_worker && original->conn_type != velmoracore::VMRConn::LOCAL_FILE &&
        original->conn_type != velmoracore::VMRConn::IN_MEMORY)
        if (const auto named = LoaderThread::named_worker(*wsm_ptr->saved_worker, _known_workers_for_file())) {
            _reconfigure_worksheet(named, sampling_settings());
            return;
        }
    start_cloud_worker_config_task(CloudWorkerConfigTask::LOAD_FROM_ORIGINAL_SOURCE);
}

velmoracore::ConnConfPtr WSTab::_original_conn_conf() const
{
    velmoracore::ConnConfPtr original = wsm_ptr ? wsm_ptr->ws.load_step_conn_conf() : nullptr;
    return original ? original : conn_conf;
}

bool WSTab::_has_loadable_original_conn_conf() const
{
    const velmoracore::ConnConfPtr original = _original_conn_conf();
    if (!original || (conn_conf && *original == *conn_conf))
        return false;
    return original->conn_type != velmoracore::VMRConn::LOCAL_FILE &&
           original->conn_type != velmoracore::VMRConn::IN_MEMORY;
}

// Closing.

void WSTab::delete_()
{
    // A replacing tab closed before its load ended: the tab it was to replace goes on.
    _report_replace_failed();
    thread_manager->disconnect();
    // No one wants what a running load reads any more: it stops as on a Cancel (its read ends
    // on the worker and its server), and its completion says so.
    for (const QPointer<VMRThread> &load : std::as_const(_loads))
        if (auto *c = dynamic_cast<CancellableTask *>(load.data()))
            c->cancel_requested = true;
        else if (load)
            load->requestInterruption();
    _loads.clear();
    // Nor what a step run or another task on the data here makes.
    if (_step_run)
        _step_run->requestInterruption();
    // The worker's step run ends there; its completion still runs, to forget it.
    if (_busy_task && _busy_task->task && !qobject_cast<StepOnNodeThread *>(_busy_task->task.data()) &&
        !qobject_cast<LoaderThread *>(_busy_task->task.data()))
        _busy_task->task->requestInterruption();
    keep_heart_beat_on = false;
    // The handler holds the tab until it has run.
    std::shared_ptr<WSTab> self = std::static_pointer_cast<WSTab>(shared_from_this());
    if (!CleanUpThread::has_worker_process(wsm_ptr)) {
        // Nothing to end on a worker: no thread, which a process limit may refuse, and then
        // a box after the window closed would hold the program's end.
        QTimer::singleShot(0, QCoreApplication::instance(), [self] { self->_on_clean_up_thread_finished(nullptr); });
    } else {
        auto *clean_up = new CleanUpThread(main_frame(), wsm_ptr);
        thread_manager->start_thread(
            clean_up,
            [self](VMRThread *t) {
                _release_task(t);
                static_cast<CleanUpThread *>(t)->wsm.reset();
                self->_on_clean_up_thread_finished(t);
            },
            false);
    }
    if (grid_feed)
        grid_feed->delete_();
    if (ui) {
        QTableView *old_view = ui->table_view;
        ui->table_view = new QTableView(tab_widget);
        WSTabUI::set_table_view_settings(ui->table_view);
        ui->table_view->setVisible(false);
        if (old_view) {
            old_view->setModel(nullptr);
            old_view->deleteLater();
        }
    }
    grid_feed.reset();
    if (wsm_ptr) {
        wsm_ptr->close_node_link();
        wsm_ptr->delete_();
    }
    velmoracore::remove_autosave(_get_autosave_path());
    col_stats_cache_list.clear();
}

void WSTab::_on_clean_up_thread_finished(VMRThread *clean_up_thread)
{
    if (clean_up_thread && !clean_up_thread->success())
        notifier().notify_thread_result(clean_up_thread,
                                        {.intro_msg = QStringLiteral("Could not clean up node after worksheet is closed")});
    if (wsm_ptr && wsm_ptr->node)
        fleet_control->refresh_node_system_stat(wsm_ptr->node);
    SheetPaneBase::delete_();
    malloc_trim(0);
}

} // namespace velmora
