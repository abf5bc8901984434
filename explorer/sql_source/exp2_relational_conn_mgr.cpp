/*
 * Drives the page of a relational connection: a picked Cloud Worker gives the page a client and
 * its managers, Run Query previews the typed SQL, and OK turns the page into an Explore2Result.
 * Two configurations move in step, the page's own and a clone that previews run on, and both
 * receive the query text before a run. The remembered queries (previewed, sampled, refused) tie
 * the sampling pane to the text it belongs to. Page subscriptions are cut and rebound at a worker
 * switch, while the selector's subscription stays until teardown.
 */
#include "explorer/sql_source/exp2_relational_conn_mgr.h"

#include "app/common_visuals/sampling_settings_widget.h"
#include "app/notifier/notifier.h"
#include "core/base/vmr_error.h"
#include "core/cloud/cloud_node.h"
#include "core/cloud/node_paths.h"
#include "core/conn/vmr_conn.h"
#include "core/data/conn_secrets.h"
#include "core/data/sampling_settings.h"
#include "explorer/machine_source/exp2_worker_node_mgr.h"
#include "explorer/machine_source/exp2_worker_node_widget.h"
#include "explorer/source_browser_common/exp2_action_buttons_widget.h"
#include "explorer/source_browser_common/exp2_action_buttons_widget_mgr.h"
#include "explorer/source_peek/exp2_cloud_preview_widget_mgr.h"
#include "explorer/source_peek/exp2_preview_widget.h"
#include "explorer/source_subset_options/exp2_sampling_settings_widget_mgr.h"
#include "explorer/sql_source/exp2_relational_conn_widget.h"
#include "forms/sql_browsing_form/sql_browsing_form.h"

#include <QLineEdit>
#include <QPlainTextEdit>

namespace velmora {

namespace {
// The worker's home (the one place it comes from), ending in "/".
QString home_of(const velmoracore::CloudNode &node)
{
    QString home = velmoracore::node_home_path(node);
    // Callers append a relative path directly, so exactly one separator has to be there:
    // "/home/user" and "/home/user/" both come out as "/home/user/".
    if (!home.endsWith(QLatin1Char('/')))
        home += QLatin1Char('/');
    return home;
}
} // namespace

Exp2RelationalConnMgr::Exp2RelationalConnMgr(velmoracore::DefinedConnectionPtr conn_, Explore2TaskPtr explore2_task_,
                                             QWidget *conn_holder_widget_, velmoracore::CloudNodePtr node_)
    : Exp2ConnMgr(std::move(conn_), std::move(explore2_task_), conn_holder_widget_, std::move(node_))
{
    // The only checked cast of conn_conf; rel_conn_conf() relies on it afterwards. The arguments
    // were moved into the base, so the body has to read members and not parameters. A null
    // configuration fails this test too.
    auto relational = std::dynamic_pointer_cast<velmoracore::RelationalConnConf>(conn_conf);
    if (!relational)
        throw velmoracore::AssertionError();
    // Cloned so that the table name and sampling fields OK writes into conn_conf stay out of the
    // previews.
    preview_conn_conf = std::static_pointer_cast<velmoracore::RelationalConnConf>(relational->clone());
}

// Also runs after _prepare_teardown(), when m_torn_down keeps it away from the page's widgets.
// Cutting a connection that is already cut does nothing in Qt.
Exp2RelationalConnMgr::~Exp2RelationalConnMgr() { _un_register_page_events(); QObject::disconnect(m_worker_changed); }

std::shared_ptr<velmoracore::RelationalConnConf> Exp2RelationalConnMgr::rel_conn_conf() const
{
    // Returns the same object as conn_conf under its derived type, so a write through it ends up
    // in the result that OK clones.
    return std::static_pointer_cast<velmoracore::RelationalConnConf>(conn_conf);
}

Exp2RelationalConnWidget *Exp2RelationalConnMgr::page_widget() const
{
    // Null when there is no widget or it is of another type, which is why handlers that may run
    // late test the result first.
    return qobject_cast<Exp2RelationalConnWidget *>(conn_widget.data());
}

void Exp2RelationalConnMgr::create_conn_widget()
{
    conn_widget = Exp2ConnBaseWidget::make<Exp2RelationalConnWidget>(conn_holder_widget.data(), explore2_task,
                                                                     webs_client_mgr, conn);
}

void Exp2RelationalConnMgr::_set_up()
{
    exp2_tree_type = Exp2Tree::DATA_CONNECTION;
    auto *page = page_widget();
    wn_mgr = std::make_unique<Exp2WorkerNodeMgr>(page->wn_widget, region, conn, explore2_task);
    // Subscribed once for the page's life: a switch re-binds only the page's other handlers.
    m_worker_changed = page->wn_widget->events->connect_worker_node_changed(page, [this] { _on_worker_node_changed(); });
    // Comes after the subscription above, so a worker change announced during initialisation still
    // reaches _on_worker_node_changed().
    wn_mgr->initialize();
}

// Needs webs_client_mgr to hold the new client already. Each assignment destroys the manager of
// the previous worker, so handlers bound to the old ones must be cut before this is called.
void Exp2RelationalConnMgr::_create_managers()
{
    auto *page = page_widget();
    preview_widget_mgr = std::make_unique<Exp2CloudPreviewWidgetMgr>(static_cast<Exp2PreviewWidget *>(page->preview_widget),
                                                                     webs_client_mgr);
    sampling_settings_widget_mgr = std::make_unique<Exp2SamplingSettingsWidgetMgr>(page->sampling_settings_widget);
    action_buttons_widget_mgr = std::make_unique<Exp2ActionButtonsWidgetMgr>(page->action_buttons_widget, explore2_task);
}

// Each handle is kept for _un_register_page_events(). Calling this twice without that step would
// overwrite the handles and leave the first handlers bound, so one click on Run Query would be
// handled twice.
void Exp2RelationalConnMgr::_register_events()
{
    auto *page = page_widget();
    m_run_query = page->nav_widget()->events->connect_run_query(page, [this](const QString &sql) { _on_run_query(sql); });
    // A query edited away from the one previewed no longer has that preview's row count.
    m_query_edited = QObject::connect(page->nav_widget()->ui->sql_query_text_edit, &QPlainTextEdit::textChanged, page, [this] {
        auto *p = page_widget();
        if (!p || !p->navigation_widget || !sampling_settings_widget_mgr)
            return;
        const QString sql = p->nav_widget()->current_sql();
        // A query edited away from a refused one gets its Read row back, so its row count
        // can be set before it runs.
        if (m_refused_sql && sql != *m_refused_sql) {
            // Forgotten at the first differing edit: once "SELEC 1" was refused, adding the
            // missing T brings the row back, and deleting the T again does not hide it.
            m_refused_sql.reset();
            m_sampled_sql.reset();
            if (!explore2_task->can_write())
                sampling_settings_widget_mgr->show_default();
            return;
        }
        // Either no figures are on show or the text still matches them, so nothing is out of date.
        if (!m_sampled_sql || sql == *m_sampled_sql)
            return;
        m_sampled_sql.reset();
        // isHidden() tells whether the pane itself was hidden; isVisible() would also be false
        // whenever a parent is off screen. A pane hidden on purpose stays hidden.
        if (!p->sampling_settings_widget->isHidden())
            sampling_settings_widget_mgr->show_default();
    });
    m_ok = page->action_buttons_widget->events->connect_ok(page, [this] { _on_ok(); });
    m_cancel = page->action_buttons_widget->events->connect_cancel(page, [this] { _on_cancel(); });
    if (preview_widget_mgr)
        m_preview_ready = preview_widget_mgr->events->connect_preview_ready(
            page, [this](bool has_df, const std::optional<QString> &key, std::optional<std::int64_t> sample_rows,
                         std::optional<std::int64_t> total_rows, std::optional<std::int64_t> total_size_in_bytes) {
                _on_preview_ready(has_df, key, sample_rows, total_rows, total_size_in_bytes);
            });
}

// Leaves m_worker_changed alone, because a worker switch calls this from inside that very
// subscription's handler.
void Exp2RelationalConnMgr::_un_register_page_events()
{
    // Reads the page's widgets, so UI thread only; once the teardown has begun (the widgets
    // may be going) it cuts the connections directly. The pane's hub counts only what it
    // really disconnected.
    auto *page = m_torn_down ? nullptr : page_widget();
    // Goes through the hub so that its connected_count drops as well; the SQL pane reads that
    // count to decide whether to ask for a worker.
    if (page && page->navigation_widget)
        page->nav_widget()->events->disconnect_run_query(m_run_query);
    else
        QObject::disconnect(m_run_query);
    QObject::disconnect(m_ok);
    QObject::disconnect(m_cancel);
    QObject::disconnect(m_preview_ready);
    QObject::disconnect(m_query_edited);
}

void Exp2RelationalConnMgr::_prepare_teardown()
{
    _un_register_events();
    // Set last: _un_register_events() returns at once when the flag is up, so setting it earlier
    // would leave everything connected.
    m_torn_down = true;
}

void Exp2RelationalConnMgr::_un_register_events()
{
    // The teardown task finds this done on the UI thread.
    if (m_torn_down)
        return;
    QObject::disconnect(m_worker_changed);
    _un_register_page_events();
    if (wn_mgr)
        wn_mgr->un_register_events();
}

// Rebuilds the page around the picked worker. Page handlers are cut before _create_managers()
// replaces the managers they listen to, and bound again only once the new ones exist.
void Exp2RelationalConnMgr::_on_worker_node_changed()
{
    const velmoracore::CloudNodePtr new_node = wn_mgr->get_current_node();
    if (!new_node)
        return;
    // Compared by uuid, so another object describing the same worker does not discard the client
    // and managers in use.
    if (node && node->uuid == new_node->uuid)
        return;
    // The new client first: if it cannot be made the page stays whole on its old worker.
    velmoracore::WebsClientManagerPtr client;
    try {
        client = std::make_shared<velmoracore::WebsClientManager>(new_node);
    } catch (const velmoracore::VMRError &e) {
        logger.warning(QStringLiteral("Could not make a client for Cloud Worker ") + new_node->name + QStringLiteral(": ") +
                       e.message());
        notifier.show_status_bar(QStringLiteral("Could not connect to the Cloud Worker ") + new_node->name);
        return;
    }
    logger.debug(QStringLiteral("Switching conn mgr uuid: ") + uuid + QStringLiteral(" to Cloud Worker ") + new_node->name);
    _un_register_page_events();
    // Must come before the assignment below, which gives up this page's hold on the old client.
    if (webs_client_mgr)
        webs_client_mgr->delete_async();
    node = new_node;
    webs_client_mgr = std::move(client);
    _create_managers();
    _register_events();
    preview_widget_mgr->disable();
    action_buttons_widget_mgr->show();
    sampling_settings_widget_mgr->show_default();
    // The editor can be used before a worker is picked, so both configurations catch up with
    // whatever was typed until now.
    _update_conn_conf(page_widget()->nav_widget()->current_sql());
}

// conn_conf feeds the result and preview_conn_conf feeds start_preview(). Writing only one would
// let the user accept a different query from the one previewed.
void Exp2RelationalConnMgr::_update_conn_conf(const QString &query_text)
{
    rel_conn_conf()->sql_query = query_text;
    preview_conn_conf->sql_query = query_text;
}

// An empty editor gives an empty string; nullopt means the page has no query to offer at all.
std::optional<QString> Exp2RelationalConnMgr::typed_query() const
{
    // A page that writes has a table name, not a query.
    if (m_torn_down || explore2_task->can_write() || !page_widget() || !page_widget()->navigation_widget)
        return std::nullopt;
    return page_widget()->nav_widget()->current_sql();
}

void Exp2RelationalConnMgr::restore_typed_query(const QString &query)
{
    if (explore2_task->can_write() || !page_widget() || !page_widget()->navigation_widget)
        return;
    page_widget()->nav_widget()->set_current_sql(query);
    // Otherwise the configurations would keep the former query until the next run, OK or worker
    // switch.
    _update_conn_conf(query);
}

void Exp2RelationalConnMgr::on_display()
{
    // The selector offers or starts a Cloud Worker when none suited to the page is running.
    wn_mgr->on_display();
}

void Exp2RelationalConnMgr::refresh()
{
    logger.debug(QStringLiteral("Refresh Started for Exp2RelationalConnMgr"));
    if (preview_widget_mgr)
        preview_widget_mgr->refresh();
    logger.debug(QStringLiteral("Refresh Finished for Exp2RelationalConnMgr"));
    if (action_buttons_widget_mgr) {
        // A table name can be confirmed without any preview, so a write page keeps its buttons; on
        // a load page Run Query brings them back.
        if (explore2_task->can_write())
            action_buttons_widget_mgr->show();
        else
            action_buttons_widget_mgr->hide();
    }
}

void Exp2RelationalConnMgr::close_selection()
{
    // The query, its worker and the page stay; what Run Query opened closes.
    if (preview_widget_mgr) {
        preview_widget_mgr->drop_running();
        preview_widget_mgr->hide();
    }
    if (sampling_settings_widget_mgr)
        sampling_settings_widget_mgr->hide();
    // With both forgotten, later edits find nothing to compare with and leave the hidden pane
    // alone.
    m_sampled_sql.reset();
    m_refused_sql.reset();
    if (action_buttons_widget_mgr && !explore2_task->can_write())
        action_buttons_widget_mgr->hide();
}

// Ends the run only; unlike close_selection() it neither hides a pane nor forgets a query itself.
void Exp2RelationalConnMgr::stop_preview()
{
    if (preview_widget_mgr)
        preview_widget_mgr->stop_running();
}

void Exp2RelationalConnMgr::_on_cancel() { events->on_connection_cancel(this); }

// True tells the caller to stop. Run Query and OK each ask anew, so OK does not rest on an answer
// given at an earlier run.
bool Exp2RelationalConnMgr::_refuse_missing_secret()
{
    const QString text = velmoracore::ConnSecrets::missing_text(*conn_conf);
    if (text.isEmpty())
        return false;
    alerts->error(text, {.user_error = true});
    return true;
}

void Exp2RelationalConnMgr::_on_run_query(const QString &query_text)
{
    if (_refuse_missing_secret())
        return;
    _update_conn_conf(query_text);
    // Kept as sent, since the editor may have changed by the time the preview answers;
    // _on_preview_ready() files its outcome under this text.
    m_previewed_sql = query_text;
    m_sampled_sql.reset();
    action_buttons_widget_mgr->show();
    // Hiding the pane also makes OK read the query without a row count.
    if (!preview_widget_mgr->start_preview(preview_conn_conf, std::nullopt, true, RUN_SQL_ERROR_MSG))
        sampling_settings_widget_mgr->hide();
}

void Exp2RelationalConnMgr::_on_preview_ready(bool has_df, const std::optional<QString> &,
                                              std::optional<std::int64_t> sample_rows,
                                              std::optional<std::int64_t> total_rows,
                                              std::optional<std::int64_t> total_size_in_bytes)
{
    logger.debug(QStringLiteral("Node _on_review_ready - has_df : ") + (has_df ? QStringLiteral("True") : QStringLiteral("False")) +
                 QStringLiteral(" - sample_rows: ") + opt_text(sample_rows) + QStringLiteral(" - total_rows : ") +
                 opt_text(total_rows) + QStringLiteral(" - total_size_in_bytes: ") + opt_text(total_size_in_bytes));
    // On a load page the query ends up in exactly one marker: m_sampled_sql when there is data,
    // m_refused_sql when there is none. A write page sets neither and keeps the pane hidden.
    if (has_df && !explore2_task->can_write()) {
        sampling_settings_widget_mgr->show(nullptr, sample_rows, total_rows, total_size_in_bytes);
        m_sampled_sql = m_previewed_sql;
        m_refused_sql.reset();
    } else {
        sampling_settings_widget_mgr->hide();
        m_sampled_sql.reset();
        if (!explore2_task->can_write())
            m_refused_sql = m_previewed_sql;
    }
}

void Exp2RelationalConnMgr::_on_ok()
{
    if (_refuse_missing_secret())
        return;
    auto *page = page_widget();
    if (explore2_task->can_write()) {
        // A blank name would reach the database as no table at all.
        const QString table = page->nav_widget()->ui->destination_table_edit->text().trimmed();
        if (table.isEmpty()) {
            alerts->error(NO_TABLE_NAME_MSG, {.user_error = true});
            return;
        }
        rel_conn_conf()->target_table_name = table;
        explore2_result = std::make_shared<Explore2Result>(conn_conf->clone(), region, node);
    } else {
        // OK takes the text as it stands now, whether or not it was previewed.
        if (page && page->navigation_widget)
            _update_conn_conf(page->nav_widget()->current_sql());
        // The pane's row count is the query's it shows (a failed preview hid it): a query
        // without one is read with no count of its own.
        auto sampling = page && !page->sampling_settings_widget->isHidden()
                            ? sampling_settings_widget_mgr->get_selected_sampling_settings()
                            : nullptr;
        if (!sampling) {
            sampling = std::make_shared<velmoracore::SamplingSettings>();
            // conn_conf outlives a single OK, so values from an earlier one would be cloned into
            // this result. The default object made above is still needed for create_eng_conf().
            conn_conf->sampling_method.clear();
            conn_conf->sample_size_app.reset();
            conn_conf->sample_size.reset();
        }
        else if (!sampling->sampling_technique.isEmpty()) {
            // sample_size receives the node's count, while the application's count has a field of
            // its own.
            conn_conf->sampling_method = sampling->sampling_technique;
            conn_conf->sample_size_app = sampling->sample_size_app;
            conn_conf->sample_size = sampling->sample_size_node;
        }
        // The configuration is cloned and the EngConf is built at this moment, but the sampling
        // settings are handed over as the shared object itself.
        explore2_result = std::make_shared<Explore2Result>(
            conn_conf->clone(), region, node, std::make_shared<velmoracore::EngConf>(sampling->create_eng_conf()), sampling);
    }
    // Comes last because listeners receive this manager and need explore2_result to be filled in.
    events->on_connection_ok(this);
}

bool Exp2RelationalConnMgr::can_install_driver() const
{
    return conn_conf && velmoracore::is_extension(conn_conf->conn_type);
}

QString Exp2RelationalConnMgr::driver_script_path() const
{
    const QString driver = velmoracore::to_string(conn_conf->conn_type).toLower();
    // A kind whose text is "DB2" on a worker with home "/home/user" gives
    // "/home/user/velmora/connectors/install_db2_driver.sh". DEFAULT_CLOUD_HOME does not pass
    // through home_of(), so it has to end in "/" itself.
    return (node ? home_of(*node) : velmoracore::NodePaths::DEFAULT_CLOUD_HOME) + DRIVER_SCRIPT_PATH.arg(driver);
}

void Exp2RelationalConnMgr::on_install_driver()
{
    if (!can_install_driver())
        return;
    // Both are required: the node supplies the script's path and the client reaches the worker
    // that runs it.
    if (!node || !webs_client_mgr) {
        alerts->error(SELECT_WORKER_MSG, {.user_error = true});
        return;
    }
    const QString driver = velmoracore::to_string(conn_conf->conn_type).toLower();
    notifier.show_status_bar(QStringLiteral("Starting to install ") + driver + QStringLiteral(" driver."));
    _start_run_script_thread(driver_script_path(), false);
}

} // namespace velmora
