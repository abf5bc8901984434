// The one statement of a query's text, read as each dialect reads its quotes and comments: a
// semicolon inside a string, a quoted name, a comment or a dollar-quoted body ends nothing,
// and anything after the first statement's end makes the text refused.
#include "core/base/vmr_error.h"
#include "worker/relational_source.h"

#include <QTest>

using velmora::worker::single_statement;

class TstSingleStatement : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void one_statement_data()
    {
        QTest::addColumn<QString>("driver");
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("statement"); // "!" when refused
        const QString refused = QStringLiteral("!");
        for (const char *d : {"QPSQL", "QMYSQL", "QSQLITE"}) {
            const QString driver = QString::fromLatin1(d);
            QTest::addRow("%s: plain", d) << driver << " select 1 " << "select 1";
            QTest::addRow("%s: trailing semicolons and comments", d)
                << driver << "select 1 ;  -- done\n ; /* and */ ;" << "select 1";
            QTest::addRow("%s: a line comment at the end", d) << driver << "select 1 -- the end" << "select 1 -- the end";
            QTest::addRow("%s: a semicolon in a string", d) << driver << "select 'a;b', 'it''s; fine'"
                                                            << "select 'a;b', 'it''s; fine'";
            QTest::addRow("%s: a semicolon in a comment", d) << driver << "select 1 /* ; drop table t */ -- ;\n"
                                                             << "select 1 /* ; drop table t */ -- ;";
            QTest::addRow("%s: two statements", d) << driver << "select 1; drop table sales" << refused;
            QTest::addRow("%s: two statements over lines", d) << driver << "select 1\n;\ninsert into t values (1);"
                                                              << refused;
            QTest::addRow("%s: empty", d) << driver << "" << "";
        }
        // PostgreSQL: dollar quotes, escape strings, nested comments; '#' is an operator.
        QTest::newRow("QPSQL: dollar quotes") << "QPSQL" << "select $$a;b$$, $f$ ; $$ ; $f$" << "select $$a;b$$, $f$ ; $$ ; $f$";
        QTest::newRow("QPSQL: a parameter is no dollar quote") << "QPSQL" << "select $1; drop table t" << "!";
        QTest::newRow("QPSQL: a name holding a dollar") << "QPSQL" << "select a$b$; drop table t" << "!";
        QTest::newRow("QPSQL: an escape string") << "QPSQL" << "select E'\\'; drop table t; --'" << "select E'\\'; drop table t; --'";
        QTest::newRow("QPSQL: a backslash ends nothing in a plain string") << "QPSQL" << "select 'a\\'; drop table t" << "!";
        QTest::newRow("QPSQL: nested comments") << "QPSQL" << "select 1 /* a /* b */ ; */" << "select 1 /* a /* b */ ; */";
        QTest::newRow("QPSQL: a quoted name") << "QPSQL" << "select 1 as \"a;b\"" << "select 1 as \"a;b\"";
        QTest::newRow("QPSQL: '#' comments nothing") << "QPSQL" << "select 1 #; drop table t\n" << "!";
        // MySQL and MariaDB: backslash escapes, '#' comments, '--' only before a blank, and
        // the executable comments that run their text.
        QTest::newRow("QMYSQL: a backslash escape") << "QMYSQL" << "select 'a\\'; drop table t; -- '" << "select 'a\\'; drop table t; -- '";
        QTest::newRow("QMYSQL: a double-quoted string") << "QMYSQL" << "select \"a\\\";b\"" << "select \"a\\\";b\"";
        QTest::newRow("QMYSQL: '#' comments") << "QMYSQL" << "select 1 #; drop table t\n" << "select 1 #; drop table t";
        QTest::newRow("QMYSQL: '--' without a blank") << "QMYSQL" << "select 1--; drop table t" << "!";
        QTest::newRow("QMYSQL: an executable comment") << "QMYSQL" << "select 1 /*!; drop table t */" << "!";
        QTest::newRow("QMYSQL: a back-quoted name") << "QMYSQL" << "select 1 as `a;b`" << "select 1 as `a;b`";
        QTest::newRow("QMYSQL: comments do not nest") << "QMYSQL" << "select 1 /* a /* b */ ; drop table t */" << "!";
        // SQLite: bracketed and back-quoted names.
        QTest::newRow("QSQLITE: a bracketed name") << "QSQLITE" << "select 1 as [a;b]" << "select 1 as [a;b]";
        QTest::newRow("QSQLITE: a back-quoted name") << "QSQLITE" << "select 1 as `a;b`" << "select 1 as `a;b`";
    }
    void one_statement()
    {
        QFETCH(QString, driver);
        QFETCH(QString, sql);
        QFETCH(QString, statement);
        if (statement == QLatin1String("!")) {
            try {
                const QString got = single_statement(sql, driver);
                QFAIL(qPrintable(QStringLiteral("taken as one statement: ") + got));
            } catch (const velmoracore::ValueError &e) {
                QCOMPARE(e.message(), velmora::worker::MORE_THAN_ONE_STATEMENT);
            }
            return;
        }
        QCOMPARE(single_statement(sql, driver), statement);
    }
};

QTEST_GUILESS_MAIN(TstSingleStatement)
#include "tst_single_statement.moc"
