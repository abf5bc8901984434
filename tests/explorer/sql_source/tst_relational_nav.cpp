// The SQL pane of the relational page on its own: the kinds' ready-made queries, its two
// faces, Search Tables and Run Query with and without a subscriber.

#include "core/conn/defined_connection.h"
#include "core/data/conn_conf.h"
#include "explorer/sql_source/exp2_relational_conn_nav_widget.h"
#include "forms/sql_browsing_form/sql_browsing_form.h"
#include "support/modal_box_driver.h"

#include <QApplication>
#include <QClipboard>
#include <QtTest>

using namespace velmora;
using velmoracore::VMRConn;
using velmora::test::ModalAction;
using velmora::test::ModalBoxDriver;
using Nav = Exp2RelationalConnNavWidget;

// Exercises the SQL pane alone, with no page around it and no worker behind it. A pane is built
// for a mode and a connection kind, its buttons are clicked, and the outcome is read from the
// editor text, from the message boxes the ModalBoxDriver records and from the pane's event hub.
// The hub's subscriber count decides whether Run Query shows its notice. The metatype declared
// here lets the table of kinds carry an optional search query.
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {
// Builds the least a pane needs here: an identifier and a configuration of the given kind, with no
// region and no field values.
velmoracore::DefinedConnectionPtr connection(VMRConn kind)
{
    auto c = std::make_shared<velmoracore::DefinedConnection>();
    c->uuid = QStringLiteral("db");
    c->conn_conf = std::make_shared<velmoracore::RelationalConnConf>(kind);
    return c;
}

Explore2TaskPtr task(Explore2Mode mode) { return std::make_shared<const Explore2Task>(mode); }
} // namespace

class TstRelationalNav : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void query_texts_are_exact()
    {
        QCOMPARE(Nav::GENERIC_SAMPLE_SQL, QStringLiteral("SELECT * FROM TABLE\nLIMIT 1000"));
        // The length counts the line break: 19 characters, 1 newline and 10 characters make 30.
        // The sizes below pin the longer texts the same way, so that even one changed space fails.
        QCOMPARE(Nav::GENERIC_SAMPLE_SQL.size(), 30);
        QCOMPARE(Nav::ORACLE_SAMPLE_SQL.size(), 39);
        QCOMPARE(Nav::MSSQL_SAMPLE_SQL.size(), 29);
        QCOMPARE(Nav::STANDARD_TABLE_SEARCH_SQL.size(), 440);
        QCOMPARE(Nav::ORACLE_TABLE_SEARCH_SQL.size(), 554);
        QVERIFY(!Nav::STANDARD_TABLE_SEARCH_SQL.contains(QLatin1Char('\r')));
        QVERIFY(!Nav::HANA_TABLE_SEARCH_SQL.endsWith(QLatin1Char('\n')));
        const QStringList sqlite = Nav::SQLITE_SAMPLE_SQL.split(QLatin1Char('\n'));
        QCOMPARE(sqlite.size(), 5);
        // The trailing space belongs to the text, as do the lines of blanks checked below. An
        // editor that strips line ends would change these queries.
        QCOMPARE(sqlite[0], QStringLiteral("select artists.Name, albums.Title "));
        QVERIFY(sqlite[3].startsWith(QStringLiteral("-- and Name ==  '")) && sqlite[3].endsWith(QLatin1Char('\'')));
        QCOMPARE(Nav::SQLITE_TABLE_SEARCH_SQL.split(QLatin1Char('\n'))[1], QString(16, QLatin1Char(' ')));
        QCOMPARE(Nav::STANDARD_TABLE_SEARCH_SQL.split(QLatin1Char('\n'))[2], QString(8, QLatin1Char(' ')));
        QCOMPARE(Nav::DB2_TABLE_SEARCH_SQL.split(QLatin1Char('\n'))[4], QStringLiteral("    tab.tabname as table_name"));
        QCOMPARE(Nav::TERADATA_TABLE_SEARCH_SQL.split(QLatin1Char('\n'))[4], QStringLiteral("FROM    DBC.TablesV"));
    }

    void queries_per_kind_data()
    {
        // Kinds travel as int so that -1 can stand beside the enum values; queries_per_kind turns
        // a negative value into a null connection and casts the others back.
        QTest::addColumn<int>("kind"); // -1: no connection
        QTest::addColumn<QString>("sample");
        QTest::addColumn<std::optional<QString>>("search");
        const std::optional<QString> none;
        const std::optional<QString> standard = Nav::STANDARD_TABLE_SEARCH_SQL;
        auto row = [](const char *name, int kind, const QString &sample, const std::optional<QString> &search) {
            QTest::newRow(name) << kind << sample << search;
        };
        row("SQLITE", int(VMRConn::SQLITE), Nav::SQLITE_SAMPLE_SQL, Nav::SQLITE_TABLE_SEARCH_SQL);
        row("MYSQL", int(VMRConn::MYSQL), Nav::GENERIC_SAMPLE_SQL, standard);
        row("POSTGRESQL", int(VMRConn::POSTGRESQL), Nav::GENERIC_SAMPLE_SQL, standard);
        row("REDSHIFT", int(VMRConn::REDSHIFT), Nav::GENERIC_SAMPLE_SQL, Nav::REDSHIFT_TABLE_SEARCH_SQL);
        row("SNOWFLAKE", int(VMRConn::SNOWFLAKE), Nav::GENERIC_SAMPLE_SQL, standard);
        row("MSSQL", int(VMRConn::MSSQL), Nav::MSSQL_SAMPLE_SQL, standard);
        row("ORACLE", int(VMRConn::ORACLE), Nav::ORACLE_SAMPLE_SQL, Nav::ORACLE_TABLE_SEARCH_SQL);
        row("HIVE", int(VMRConn::HIVE), Nav::GENERIC_SAMPLE_SQL, none);
        row("ATHENA", int(VMRConn::ATHENA), Nav::GENERIC_SAMPLE_SQL, none);
        row("TRINO", int(VMRConn::TRINO), Nav::GENERIC_SAMPLE_SQL, standard);
        row("DREMIO", int(VMRConn::DREMIO), Nav::GENERIC_SAMPLE_SQL, none);
        row("HANA", int(VMRConn::HANA), Nav::GENERIC_SAMPLE_SQL, Nav::HANA_TABLE_SEARCH_SQL);
        row("TERADATA", int(VMRConn::TERADATA), Nav::GENERIC_SAMPLE_SQL, Nav::TERADATA_TABLE_SEARCH_SQL);
        row("DB2", int(VMRConn::DB2), Nav::GENERIC_SAMPLE_SQL, Nav::DB2_TABLE_SEARCH_SQL);
        row("COCKROACHDB", int(VMRConn::COCKROACHDB), Nav::GENERIC_SAMPLE_SQL, standard);
        row("CLOUDERA", int(VMRConn::CLOUDERA), Nav::GENERIC_SAMPLE_SQL, standard);
        row("ELASTICSEARCH", int(VMRConn::ELASTICSEARCH), Nav::GENERIC_SAMPLE_SQL, none);
        row("OPENSEARCH", int(VMRConn::OPENSEARCH), Nav::GENERIC_SAMPLE_SQL, none);
        row("DYNAMODB", int(VMRConn::DYNAMODB), Nav::GENERIC_SAMPLE_SQL, none);
        row("CUSTOM_DB", int(VMRConn::CUSTOM_DB), Nav::GENERIC_SAMPLE_SQL, none);
        // A kind without an entry of its own falls back to the generic sample and has no search
        // query, just as a null connection does.
        row("S3 (no row names it)", int(VMRConn::S3), Nav::GENERIC_SAMPLE_SQL, none);
        row("no connection", -1, Nav::GENERIC_SAMPLE_SQL, none);
    }
    // Load mode fills the editor with the sample and shows Search Tables exactly when the
    // kind has a search query.
    void queries_per_kind()
    {
        QFETCH(int, kind);
        QFETCH(QString, sample);
        QFETCH(std::optional<QString>, search);
        QWidget host;
        // The host is the pane's parent and deletes it at the end of the test, so the raw pointer
        // needs no delete. The same holds for the other panes built on a host.
        auto *nav = new Nav(&host, task(Explore2Mode::LOAD), nullptr, kind < 0 ? nullptr : connection(VMRConn(kind)));
        host.show();
        QCOMPARE(nav->_get_sample_sql(), sample);
        // Comparing the optionals checks both whether a search query exists and its text, so an
        // empty string would not pass for no query.
        QCOMPARE(nav->_get_table_search_sql(), search);
        QCOMPARE(nav->current_sql(), sample);
        QCOMPARE(nav->ui->header_label->text(), QStringLiteral("SQL Query"));
        // isVisible is true only when every ancestor is shown as well, so these checks depend on
        // the host.show() above.
        QVERIFY(nav->ui->sql_query_text_edit->isVisible() && nav->ui->run_query_button->isVisible());
        QVERIFY(!nav->ui->destination_table_edit->isVisible() && !nav->ui->bottom_spacer_widget->isVisible());
        QCOMPARE(nav->ui->search_tables_button->isVisible(), search.has_value());
    }

    void write_face_has_only_the_table_name()
    {
        // The pane takes its default table name from this clock while it is constructed, so the
        // time is set before. It is reset before the first check, because a failing check returns
        // early and would leave the fixed time to later tests. 5 March 2024, 14:07:09 becomes
        // table_240305_140709.
        Nav::fixed_now = QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9));
        QWidget host;
        auto *nav = new Nav(&host, task(Explore2Mode::SAVE), nullptr, connection(VMRConn::POSTGRESQL));
        Nav::fixed_now.reset();
        host.show();
        QCOMPARE(nav->ui->header_label->text(), QStringLiteral("Destination Table Name"));
        QCOMPARE(nav->ui->destination_table_edit->text(), QStringLiteral("table_240305_140709"));
        QVERIFY(nav->ui->destination_table_edit->isVisible() && nav->ui->bottom_spacer_widget->isVisible());
        QVERIFY(!nav->ui->sql_query_text_edit->isVisible());
        QVERIFY(!nav->ui->run_query_button->isVisible() && !nav->ui->search_tables_button->isVisible());
        QCOMPARE(nav->current_sql(), QString());
    }

    void search_tables_flow()
    {
        QWidget host;
        auto *nav = new Nav(&host, task(Explore2Mode::LOAD), nullptr, connection(VMRConn::POSTGRESQL));
        host.show();
        // The driver has to exist before the click, since a message box opened by the click would
        // otherwise wait for a user.
        ModalBoxDriver boxes;
        // The untouched sample is replaced without a question.
        QTest::mouseClick(nav->ui->search_tables_button, Qt::LeftButton);
        QCOMPARE(boxes.count(), 0);
        QCOMPARE(nav->current_sql(), Nav::STANDARD_TABLE_SEARCH_SQL);
        // Again, untouched: only the hint.
        QTest::mouseClick(nav->ui->search_tables_button, Qt::LeftButton);
        QCOMPARE(boxes.count(), 1);
        QCOMPARE(boxes.last().text, Nav::SEARCH_HINT_MSG);
        QCOMPARE(nav->current_sql(), Nav::STANDARD_TABLE_SEARCH_SQL);
        // An edit (a trailing space counts) brings the question; No keeps it, Yes replaces it.
        const QString edited = Nav::GENERIC_SAMPLE_SQL + QLatin1Char(' ');
        nav->ui->sql_query_text_edit->set_value(edited);
        // The answer is queued before the click because the box opens and closes inside it.
        boxes.push(ModalAction::press(QMessageBox::No));
        QTest::mouseClick(nav->ui->search_tables_button, Qt::LeftButton);
        QCOMPARE(boxes.count(), 2);
        QCOMPARE(boxes.last().title, QStringLiteral("Remove current Query"));
        QCOMPARE(boxes.last().text, QStringLiteral("You made some changes to the SQL query and searching for tables will "
                                                   "remove it.\n\nContinue to remove existing SQL query?"));
        QCOMPARE(boxes.last().default_button, QMessageBox::Yes);
        QCOMPARE(nav->current_sql(), edited);
        // Escape counts as No even though Yes is the default button: the edited text stays.
        boxes.push(ModalAction::escape());
        QTest::mouseClick(nav->ui->search_tables_button, Qt::LeftButton);
        QCOMPARE(nav->current_sql(), edited);
        boxes.push(ModalAction::press(QMessageBox::Yes));
        QTest::mouseClick(nav->ui->search_tables_button, Qt::LeftButton);
        QCOMPARE(nav->current_sql(), Nav::STANDARD_TABLE_SEARCH_SQL);
    }

    // A query of a 1 MB line, pasted after a click into the query box, runs whole.
    void a_long_query_runs_whole()
    {
        QWidget host;
        auto *nav = new Nav(&host, task(Explore2Mode::LOAD), nullptr, connection(VMRConn::POSTGRESQL));
        host.resize(800, 500);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        QStringList ran;
        // The subscriber collects each announced text; with one connected, Run Query goes ahead
        // without the notice.
        nav->events->connect_run_query(nullptr, [&](const QString &q) { ran << q; });
        QString query = QStringLiteral("SELECT * FROM t WHERE note IN (");
        // The size counts UTF-16 units. The opening has 31 and each turn adds 8, so 124,997 turns
        // reach 1,000,007, and the closing part brings the query to 1,000,011.
        while (query.size() < 1'000'000)
            query += QString::fromUtf8("'1\u20E3漢字', ");
        query += QStringLiteral("'x')");
        QTest::mouseClick(nav->ui->sql_query_text_edit->viewport(), Qt::LeftButton, {}, QPoint(5, 5));
        // Focus may arrive after the click has returned, and the keys below go to whichever widget
        // has it.
        QTRY_COMPARE(QApplication::focusWidget(), nav->ui->sql_query_text_edit);
        // Selecting everything first makes the paste replace the sample instead of being inserted
        // into it.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
        QApplication::clipboard()->setText(query);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_V, Qt::ControlModifier);
        // The editor may still be taking in the pasted text; running before it has finished could
        // announce only part of the query.
        QTRY_VERIFY(!nav->ui->sql_query_text_edit->loading());
        QTest::mouseClick(nav->ui->run_query_button, Qt::LeftButton);
        QCOMPARE(ran.size(), 1);
        QCOMPARE(ran[0].size(), query.size());
        // A failing QVERIFY prints just the expression, which keeps two strings of a million
        // characters out of the report.
        QVERIFY(ran[0] == query);
    }

    void run_query_and_subscribers()
    {
        QWidget host;
        auto *nav = new Nav(&host, task(Explore2Mode::LOAD), nullptr, connection(VMRConn::MYSQL));
        host.show();
        ModalBoxDriver boxes;
        // Nobody subscribed: the notice, and the (blank) text is still announced.
        nav->ui->sql_query_text_edit->set_value(QStringLiteral("  "));
        QTest::mouseClick(nav->ui->run_query_button, Qt::LeftButton);
        QCOMPARE(boxes.count(), 1);
        QCOMPARE(boxes.last().text, QStringLiteral("Please select a Cloud Worker (upper right) to run queries."));

        QStringList a, b;
        auto ca = nav->events->connect_run_query(nullptr, [&](const QString &q) { a << q; });
        auto cb = nav->events->connect_run_query(nullptr, [&](const QString &q) { b << q; });
        // The count follows the connections made through connect_run_query; at 2 the click below
        // shows no further box and reaches both lists.
        QCOMPARE(nav->events->connected_count.load(), 2);
        nav->ui->sql_query_text_edit->set_value(QStringLiteral("select 1\n"));
        QTest::mouseClick(nav->ui->run_query_button, Qt::LeftButton);
        QCOMPARE(boxes.count(), 1);
        // The trailing newline arrives too: the text is announced as it stands in the editor, not
        // trimmed.
        QCOMPARE(a, QStringList{"select 1\n"});
        QCOMPARE(b, QStringList{"select 1\n"});
        // Undoing twice, or undoing what was never connected, counts once.
        nav->events->disconnect_run_query(ca);
        nav->events->disconnect_run_query(ca);
        // A default-constructed connection is not connected. If each of these three calls lowered
        // the count, it would fall from 2 to -1, and the notice would no longer match the real
        // number of subscribers.
        nav->events->disconnect_run_query(QMetaObject::Connection());
        QCOMPARE(nav->events->connected_count.load(), 1);
        nav->events->disconnect_run_query(cb);
        QCOMPARE(nav->events->connected_count.load(), 0);
        QTest::mouseClick(nav->ui->run_query_button, Qt::LeftButton);
        QCOMPARE(boxes.count(), 2);
        // The list still holds only the earlier query, so the click after the last disconnect did
        // not reach the old subscriber.
        QCOMPARE(a.size(), 1);
    }

    // Each pane's hub counts its own subscribers: one page's subscription does not hide
    // another page's notice.
    void hubs_count_apart()
    {
        QWidget host;
        auto *one = new Nav(&host, task(Explore2Mode::LOAD), nullptr, connection(VMRConn::MYSQL));
        auto *two = new Nav(&host, task(Explore2Mode::LOAD), nullptr, connection(VMRConn::MYSQL));
        host.show();
        // Only the first pane gets a subscriber; the click goes to the second, whose own count is
        // still 0.
        one->events->connect_run_query(nullptr, [](const QString &) {});
        ModalBoxDriver boxes;
        QTest::mouseClick(two->ui->run_query_button, Qt::LeftButton);
        QCOMPARE(boxes.count(), 1);
    }
};

QTEST_MAIN(TstRelationalNav)
#include "tst_relational_nav.moc"
