#pragma once

#include "core/data/conn_conf.h"
#include "explorer/source_link_core/exp2_conn_mgr.h"

#include <QMetaObject>

#include <cstdint>
#include <memory>
#include <optional>

namespace velmora {

class Exp2ActionButtonsWidgetMgr;
class Exp2CloudPreviewWidgetMgr;
class Exp2RelationalConnWidget;
class Exp2SamplingSettingsWidgetMgr;
class Exp2WorkerNodeMgr;

// The page of a relational database, queried through the Cloud Worker picked in its
// selector. Until one is picked only the selector is live; each pick makes a new client
// (before the old one is dropped), new preview, sampling and OK/Cancel managers, and binds
// the query runs of the SQL pane. The result is a query (load) or a destination table (write).
class Exp2RelationalConnMgr : public Exp2ConnMgr {
public:
    static inline const QString RUN_SQL_ERROR_MSG =
        QStringLiteral("Could not run SQL.\n\nPlease check your SQL statement and try again.");
    static inline const QString NO_TABLE_NAME_MSG = QStringLiteral("Please provide a table name to write");
    static inline const QString SELECT_WORKER_MSG = QStringLiteral("Please select a Cloud Worker");
    static inline const QString DRIVER_SCRIPT_PATH = QStringLiteral("velmora/connectors/install_%1_driver.sh");

    // Throws AssertionError when the configuration is not a RelationalConnConf.
    Exp2RelationalConnMgr(velmoracore::DefinedConnectionPtr conn, Explore2TaskPtr explore2_task,
                          QWidget *conn_holder_widget, velmoracore::CloudNodePtr node = nullptr);
    ~Exp2RelationalConnMgr() override;

    std::shared_ptr<velmoracore::RelationalConnConf> rel_conn_conf() const;
    // A separate copy the previews run on; only its query follows the page.
    std::shared_ptr<velmoracore::RelationalConnConf> preview_conn_conf;
    std::unique_ptr<Exp2WorkerNodeMgr> wn_mgr;
    // All three null until a Cloud Worker is picked, then all bound to webs_client_mgr.
    std::unique_ptr<Exp2CloudPreviewWidgetMgr> preview_widget_mgr;
    std::unique_ptr<Exp2SamplingSettingsWidgetMgr> sampling_settings_widget_mgr;
    std::unique_ptr<Exp2ActionButtonsWidgetMgr> action_buttons_widget_mgr;

    Exp2RelationalConnWidget *page_widget() const;

    void create_conn_widget() override;
    void on_display() override;
    void refresh() override;
    void close_selection() override;
    void stop_preview() override;
    void _un_register_events() override;
    std::optional<QString> typed_query() const override;
    void restore_typed_query(const QString &query) override;
    bool can_install_driver() const override;
    void on_install_driver() override;
    // The install script's path on the page's Cloud Worker.
    QString driver_script_path() const;

    void _create_managers();
    void _register_events();
    void _on_worker_node_changed();
    void _update_conn_conf(const QString &query_text);
    void _on_cancel();
    void _on_run_query(const QString &query_text);
    void _on_preview_ready(bool has_df, const std::optional<QString> &key = std::nullopt,
                           std::optional<std::int64_t> sample_rows = std::nullopt,
                           std::optional<std::int64_t> total_rows = std::nullopt,
                           std::optional<std::int64_t> total_size_in_bytes = std::nullopt);
    void _on_ok();
    // A saved secret the store no longer has: the user is told so, and nothing runs.
    bool _refuse_missing_secret();

    // Unsubscribes everything on the UI thread; the teardown task then reads no widget.
    void _prepare_teardown() override;

protected:
    void _set_up() override;

private:
    // Set on the UI thread before the teardown task starts.
    bool m_torn_down = false;
    // The query of the preview running or last shown, and the one whose figures the row
    // count pane shows (null when it shows none): OK uses the pane only for that query.
    QString m_previewed_sql;
    std::optional<QString> m_sampled_sql;
    // The query whose preview was refused: the Read row is hidden for it alone.
    std::optional<QString> m_refused_sql;
    // The page's own subscriptions (not the selector's, which live as long as the page).
    void _un_register_page_events();
    QMetaObject::Connection m_worker_changed, m_run_query, m_ok, m_cancel, m_preview_ready, m_query_edited;
};

} // namespace velmora
