#pragma once

#include "explorer/source_browsing_core/exp2_conn_nav_base_widget.h"
#include "explorer/sql_source/exp2_relational_conn_nav_widget_events.h"

#include <QDateTime>
#include <QString>

#include <memory>
#include <optional>

class Ui_sql_browsing_form_widget;

namespace velmora {

class MsgBox;

// The relational page's query area. In load mode an SQL editor pre-filled with the kind's
// sample query, Run Query (announced through events) and Search Tables; in write mode only
// the destination table name, pre-filled with a time-stamped default. Runs nothing itself.
class Exp2RelationalConnNavWidget : public Exp2ConnNavBaseWidget {
    Q_OBJECT
public:
    // The clock the default table name is read from; a test may fix it before building.
    static inline std::optional<QDateTime> fixed_now;

    Exp2RelationalConnNavWidget(QWidget *parent, Explore2TaskPtr explore2_task,
                                velmoracore::WebsClientManagerPtr webs_client_mgr = nullptr,
                                velmoracore::DefinedConnectionPtr conn = nullptr);
    ~Exp2RelationalConnNavWidget() override;

    std::unique_ptr<Ui_sql_browsing_form_widget> ui;
    std::unique_ptr<MsgBox> alerts;
    std::unique_ptr<Exp2RelationalConnNavWidgetEvents> events;

    // The editor's whole plain text, untrimmed (empty in write mode).
    QString current_sql() const;
    void set_current_sql(const QString &sql);

    static const QString GENERIC_SAMPLE_SQL;
    static const QString ORACLE_SAMPLE_SQL;
    static const QString MSSQL_SAMPLE_SQL;
    static const QString SQLITE_SAMPLE_SQL;
    static const QString STANDARD_TABLE_SEARCH_SQL;
    static const QString SQLITE_TABLE_SEARCH_SQL;
    static const QString REDSHIFT_TABLE_SEARCH_SQL;
    static const QString ORACLE_TABLE_SEARCH_SQL;
    static const QString DB2_TABLE_SEARCH_SQL;
    static const QString TERADATA_TABLE_SEARCH_SQL;
    static const QString HANA_TABLE_SEARCH_SQL;

    static const QString NO_WORKER_MSG;
    static const QString SEARCH_HINT_MSG;

    void _register_events();
    void _on_run_query();
    void _on_search_tables();
    void _setup_view();
    void _setup_sql_query_text_edit();
    QString _get_sample_sql() const;
    std::optional<QString> _get_table_search_sql() const;
};

} // namespace velmora
