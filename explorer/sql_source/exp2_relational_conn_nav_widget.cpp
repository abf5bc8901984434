/*
 * Builds the query area of a relational page and fills it with text chosen by database kind: a
 * sample query at the start, a catalogue query when the user searches for tables. Run Query hands
 * the editor's text to the events hub, whose subscriber count shows whether anyone was there to
 * take it. The task's mode, read at construction, decides between the SQL editor and the table
 * name field. The sample also serves as the mark of an untouched editor, which lets a search
 * replace it without asking.
 */
#include "explorer/sql_source/exp2_relational_conn_nav_widget.h"

#include "app/alerts/msg_box.h"
#include "app/common_visuals/vmr_sql_highlighter.h"
#include "core/conn/vmr_conn.h"
#include "core/data/conn_conf.h"
#include "forms/sql_browsing_form/sql_browsing_form.h"

#include <QApplication>
#include <QFont>
#include <QPushButton>

namespace velmora {

using velmoracore::VMRConn;

namespace {
// Joins with "\n" and adds none at the end: {"a", "b"} gives "a\nb", and a single part comes back
// unchanged. Trailing spaces in a part are kept and count when texts are compared.
QString lines(std::initializer_list<const char *> parts)
{
    QStringList out;
    for (const char *p : parts)
        out << QString::fromUtf8(p);
    return out.join(QLatin1Char('\n'));
}
} // namespace

// These strings are built during static initialisation, so a static initialiser in another source
// file must not count on them being ready.
const QString Exp2RelationalConnNavWidget::GENERIC_SAMPLE_SQL = lines({"SELECT * FROM TABLE", "LIMIT 1000"});
// ROWNUM starts at 1, so "< 1000" returns at most 999 rows, one fewer than the LIMIT 1000 of the
// generic sample.
const QString Exp2RelationalConnNavWidget::ORACLE_SAMPLE_SQL = lines({"SELECT * FROM TABLE", "WHERE ROWNUM < 1000"});
// SQL Server has no LIMIT clause; the cap goes right after SELECT.
const QString Exp2RelationalConnNavWidget::MSSQL_SAMPLE_SQL = lines({"SELECT TOP(1000) * FROM TABLE"});
const QString Exp2RelationalConnNavWidget::SQLITE_SAMPLE_SQL =
    lines({"select artists.Name, albums.Title ", "from artists, albums ", "where artists.ArtistId = albums.ArtistId ",
           "-- and Name ==  'Miles Davis'", "LIMIT 1000"});
// The optional filter sits between "from" and "order by", so removing its "--" leaves a valid
// statement. The view search below is commented out as a whole and has to be enabled line by line.
const QString Exp2RelationalConnNavWidget::STANDARD_TABLE_SEARCH_SQL =
    lines({"-- You can use the below query to search tables", "-- Please consider filtering to limit the result",
           "        ", "select table_schema, table_name from information_schema.tables",
           "-- where table_name like '%_add_table_name_here_%'", "order by table_schema, table_name", "",
           "-- You can also search for views ", "-- select table_schema, table_name from information_schema.views",
           "-- where table_name like '%_add_view_name_here_%'", "-- order by table_schema, table_name"});
// The NOT LIKE condition leaves out SQLite's internal tables, such as sqlite_sequence.
const QString Exp2RelationalConnNavWidget::SQLITE_TABLE_SEARCH_SQL =
    lines({"-- You can use the below query to search tables", "                ", "SELECT name FROM sqlite_schema",
           "WHERE type = 'table' and name NOT LIKE 'sqlite_%'", "-- AND name like '%_add_table_name_here_%'"});
// pg_table_def holds one row per column, so without "distinct" a table of 12 columns would be
// listed 12 times. It covers only schemas on the search path.
const QString Exp2RelationalConnNavWidget::REDSHIFT_TABLE_SEARCH_SQL =
    lines({"-- You can use the below query to search tables", "-- Please consider filtering to limit the result",
           "                ", "select distinct schemaname, tablename", "from pg_table_def",
           "-- where tablename like '%_add_table_name_here_%'", "order by schemaname, tablename"});
// Each half has its own ROWNUM limit, so at most 99 tables and 99 views, 198 rows, come back. The
// limit applies before the final sort, so it does not pick the first names alphabetically; the
// filters narrow the list before the cut.
const QString Exp2RelationalConnNavWidget::ORACLE_TABLE_SEARCH_SQL =
    lines({"-- You can use the below query to lists all tables and views accessible to the current user ",
           "-- Please consider filtering by owner or name to limit the result", "",
           "SELECT 'Table' as TYPE, OWNER, TABLE_NAME as NAME ", "FROM ALL_TABLES", "WHERE ROWNUM < 100",
           "-- AND LOWER(TABLE_NAME) like '%_add_table_name_here_%'", "-- AND LOWER(OWNER) like '%_add_owner_here_%'",
           "UNION ALL", "SELECT 'View', OWNER, VIEW_NAME", "FROM ALL_VIEWS", "WHERE ROWNUM < 100",
           "-- AND LOWER(VIEW_NAME) like '%_add_view_name_here_%'", "-- AND LOWER(OWNER) like '%_add_owner_here_%'",
           "ORDER BY TYPE, OWNER, NAME ASC"});
// Type 'T' keeps views out, and the schema condition drops DB2's own SYS schemas.
const QString Exp2RelationalConnNavWidget::DB2_TABLE_SEARCH_SQL =
    lines({"-- You can use the below query to search tables", "-- Please consider filtering to limit the result",
           "                ", "select tab.tabschema as schema_name,", "    tab.tabname as table_name",
           "from syscat.tables tab", "where tab.type = 'T' and tab.tabschema not like 'SYS%'",
           "-- and tab.tabname like '%_add_table_name_here_%'", "order by tab.tabschema, tab.tabname"});
const QString Exp2RelationalConnNavWidget::TERADATA_TABLE_SEARCH_SQL =
    lines({"-- You can use the below query to search tables", "-- Please consider filtering to limit the result",
           "                ", "SELECT  DatabaseName, TableName", "FROM    DBC.TablesV", "WHERE   TableKind = 'T'",
           "-- AND TableName like '%_add_table_name_here_%'", "ORDER BY DatabaseName, TableName"});
const QString Exp2RelationalConnNavWidget::HANA_TABLE_SEARCH_SQL =
    lines({"-- You can use the below query to search tables", "-- Please consider filtering to limit the result", "",
           "select * from tables"});

const QString Exp2RelationalConnNavWidget::NO_WORKER_MSG =
    QStringLiteral("Please select a Cloud Worker (upper right) to run queries.");
const QString Exp2RelationalConnNavWidget::SEARCH_HINT_MSG =
    QStringLiteral("Please update the query to filter (optional, but recommended) and click the 'Run Query' button to "
                   "view the result.");

Exp2RelationalConnNavWidget::Exp2RelationalConnNavWidget(QWidget *parent, Explore2TaskPtr explore2_task_,
                                                         velmoracore::WebsClientManagerPtr webs_client_mgr_,
                                                         velmoracore::DefinedConnectionPtr conn_)
    : Exp2ConnNavBaseWidget(parent, std::move(explore2_task_), std::move(webs_client_mgr_), std::move(conn_)),
      ui(std::make_unique<Ui_sql_browsing_form_widget>())
{
    // The order matters: registering and laying out both dereference the form's widgets, and
    // _setup_view() also reads the task and connection that the base class already holds.
    ui->setupUi(this);
    alerts = std::make_unique<MsgBox>(this);
    events = std::make_unique<Exp2RelationalConnNavWidgetEvents>();
    _register_events();
    _setup_view();
}

// Defined here because the header only forward-declares the form and MsgBox, and unique_ptr needs
// the complete types to delete them.
Exp2RelationalConnNavWidget::~Exp2RelationalConnNavWidget() = default;

QString Exp2RelationalConnNavWidget::current_sql() const { return ui->sql_query_text_edit->value(); }

void Exp2RelationalConnNavWidget::set_current_sql(const QString &sql) { ui->sql_query_text_edit->set_value(sql); }

void Exp2RelationalConnNavWidget::_register_events()
{
    connect(ui->run_query_button, &QPushButton::clicked, this, [this] { _on_run_query(); });
    connect(ui->search_tables_button, &QPushButton::clicked, this, [this] { _on_search_tables(); });
}

void Exp2RelationalConnNavWidget::_on_run_query()
{
    events->on_run_query(current_sql());
    // The page's manager subscribes once a worker is picked, so a count of zero means that the
    // query just announced reached nobody.
    if (events->connected_count == 0)
        alerts->information(NO_WORKER_MSG);
}

void Exp2RelationalConnNavWidget::_on_search_tables()
{
    const std::optional<QString> search = _get_table_search_sql();
    if (!search)
        return;
    const QString text = current_sql();
    // Exact comparison: once the user has enabled a filter line, the text no longer matches and
    // the question below is asked instead of the hint.
    if (text == *search) {
        alerts->information(SEARCH_HINT_MSG);
        return;
    }
    // An untouched sample is replaced silently. Any other text asks first, an emptied editor
    // included, since it differs from the sample too.
    if (text != _get_sample_sql()) {
        const auto answer = alerts->question(
            QStringLiteral("You made some changes to the SQL query and searching for tables will remove it.\n\n"
                           "Continue to remove existing SQL query?"),
            {.title = QStringLiteral("Remove current Query"),
             .buttons = QMessageBox::Yes | QMessageBox::No,
             .default_button = QMessageBox::Yes});
        if (answer != QMessageBox::Yes)
            return;
    }
    // Replaces the text only; the search runs when the user clicks Run Query.
    ui->sql_query_text_edit->set_value(*search);
}

void Exp2RelationalConnNavWidget::_setup_view()
{
    // Without a task the pane falls back to load mode.
    const bool write = explore2_task && explore2_task->can_write();
    ui->sql_query_text_edit->setVisible(!write);
    ui->destination_table_edit->setVisible(write);
    ui->run_query_button->setVisible(!write);
    ui->bottom_spacer_widget->setVisible(write);
    // Hidden for kinds without a search query, so the early return in _on_search_tables() is a
    // second guard.
    ui->search_tables_button->setVisible(!write && _get_table_search_sql().has_value());
    if (write) {
        ui->header_label->setText(QStringLiteral("Destination Table Name"));
        const QDateTime now = fixed_now.value_or(QDateTime::currentDateTime());
        // Each part takes two digits, so a clock at 14:07:09 ends the name in "_140709". Two pages
        // built within the same second propose the same name.
        ui->destination_table_edit->setText(QStringLiteral("table_") + now.toString(QStringLiteral("yyMMdd_HHmmss")));
        // The editor is left unfilled here, which is why current_sql() is empty in write mode.
        return;
    }
    ui->header_label->setText(QStringLiteral("SQL Query"));
    _setup_sql_query_text_edit();
}

void Exp2RelationalConnNavWidget::_setup_sql_query_text_edit()
{
    QFont font = QApplication::font();
    // One point above the application's font: 9 pt becomes 10 pt.
    font.setPointSize(font.pointSize() + 1);
    ui->sql_query_text_edit->setFont(font);
    // The editor's document owns the highlighter.
    new VMRSQLHighlighter(ui->sql_query_text_edit->document());
    ui->sql_query_text_edit->set_value(_get_sample_sql());
}

// Has to give the same text for the same connection at each call, because _on_search_tables()
// compares the editor with a fresh result to detect changes.
QString Exp2RelationalConnNavWidget::_get_sample_sql() const
{
    if (!conn || !conn->conn_conf)
        return GENERIC_SAMPLE_SQL;
    switch (conn->conn_conf->conn_type) {
    case VMRConn::SQLITE:
        return SQLITE_SAMPLE_SQL;
    case VMRConn::ORACLE:
        return ORACLE_SAMPLE_SQL;
    case VMRConn::MSSQL:
        return MSSQL_SAMPLE_SQL;
    default:
        return GENERIC_SAMPLE_SQL;
    }
}

// The answer is used twice: _setup_view() shows the search button only when there is one, and
// _on_search_tables() inserts it.
std::optional<QString> Exp2RelationalConnNavWidget::_get_table_search_sql() const
{
    if (!conn || !conn->conn_conf)
        return std::nullopt;
    switch (conn->conn_conf->conn_type) {
    case VMRConn::POSTGRESQL:
    case VMRConn::MYSQL:
    case VMRConn::SNOWFLAKE:
    case VMRConn::COCKROACHDB:
    case VMRConn::TRINO:
    // Shares the standard text although its sample query differs: the search has no row limit, the
    // part that needs SQL Server's own syntax.
    case VMRConn::MSSQL:
    case VMRConn::CLOUDERA:
        return STANDARD_TABLE_SEARCH_SQL;
    case VMRConn::SQLITE:
        return SQLITE_TABLE_SEARCH_SQL;
    case VMRConn::REDSHIFT:
        return REDSHIFT_TABLE_SEARCH_SQL;
    case VMRConn::ORACLE:
        return ORACLE_TABLE_SEARCH_SQL;
    case VMRConn::DB2:
        return DB2_TABLE_SEARCH_SQL;
    case VMRConn::TERADATA:
        return TERADATA_TABLE_SEARCH_SQL;
    case VMRConn::HANA:
        return HANA_TABLE_SEARCH_SQL;
    // A kind not listed above gets no search button, whereas _get_sample_sql() still gives it the
    // generic sample.
    default:
        return std::nullopt;
    }
}

} // namespace velmora
