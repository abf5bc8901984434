// The one statement of a query's text, read as each dialect reads its quotes and comments: a
// semicolon inside a string, a quoted name, a comment or a dollar-quoted body ends nothing,
// and anything after the first statement's end makes the text refused. Where the reading is
// not sure (MySQL's executable comments, "--" before a blank outside ASCII, a NUL) the text is
// refused as such; on the kinds whose database cannot be asked (ODBC) the text must also read
// as a query.
#include "core/base/vmr_error.h"
#include "worker/pg_read_check.h"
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
        QTest::addColumn<QString>("statement"); // refused: "!" two statements, "?" not sure, "-" not a query
        const QString refused = QStringLiteral("!");
        for (const char *d : {"QPSQL", "QMYSQL", "QSQLITE", "QODBC"}) {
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
            QTest::addRow("%s: a NUL", d) << driver << QStringLiteral("select 1 -- x") + QChar(0) + QStringLiteral("; drop table t")
                                         << "?";
            QTest::addRow("%s: a common table expression", d)
                << driver << "with a as (select 1 as id) select * from a -- fine\n;" << "with a as (select 1 as id) select * from a -- fine";
            QTest::addRow("%s: a quoted name holding '--'", d) << driver << "select 1 as \"a -- b\"" << "select 1 as \"a -- b\"";
        }
        // PostgreSQL: dollar quotes, escape strings, nested comments; '#' is an operator.
        QTest::newRow("QPSQL: dollar quotes") << "QPSQL" << "select $$a;b$$, $f$ ; $$ ; $f$" << "select $$a;b$$, $f$ ; $$ ; $f$";
        QTest::newRow("QPSQL: a parameter is no dollar quote") << "QPSQL" << "select $1; drop table t" << "!";
        QTest::newRow("QPSQL: a name holding a dollar") << "QPSQL" << "select a$b$; drop table t" << "!";
        QTest::newRow("QPSQL: an escape string") << "QPSQL" << "select E'\\'; drop table t; --'" << "select E'\\'; drop table t; --'";
        QTest::newRow("QPSQL: a backslash ends nothing in a plain string") << "QPSQL" << "select 'a\\'; drop table t" << "!";
        QTest::newRow("QPSQL: nested comments") << "QPSQL" << "select 1 /* a /* b */ ; */" << "select 1 /* a /* b */ ; */";
        QTest::newRow("QPSQL: a quoted name") << "QPSQL" << "select 1 as \"a;b\"" << "select 1 as \"a;b\"";
        QTest::newRow("QPSQL: a name spelled with Unicode escapes") << "QPSQL" << "select U&\"nextv\\0061l\"('s')" << "?";
        QTest::newRow("QPSQL: a text spelled with Unicode escapes") << "QPSQL" << "select U&'\\0041' as a"
                                                                    << "select U&'\\0041' as a";
        QTest::newRow("QPSQL: '#' comments nothing") << "QPSQL" << "select 1 #; drop table t\n" << "!";
        // The server ends a line comment at a carriage return too, and takes every character
        // outside ASCII into a name: the two texts that wrote through the read check.
        QTest::newRow("QPSQL: a comment ended by a carriage return")
            << "QPSQL" << "select 1 --\r) as a; select public.ww('x'); select (1" << "!";
        QTest::newRow("QPSQL: a euro sign before a dollar tag")
            << "QPSQL" << "select 1 as €$x$) as a; select public.ww('x'); select (1 --$x$" << "!";
        QTest::newRow("QPSQL: a no-break space before a dollar tag") << "QPSQL" << "select 1 as a\u00a0$$; drop table t; $$" << "!";
        QTest::newRow("QPSQL: a form feed ends no comment") << "QPSQL" << "select 1 --\f; drop table t" << "select 1 --\f; drop table t";
        QTest::newRow("QPSQL: a vertical tab ends no comment") << "QPSQL" << "select 1 --\v; drop table t" << "select 1 --\v; drop table t";
        QTest::newRow("QPSQL: dollar quotes in a row") << "QPSQL" << "select $a$x$a$$b$;$b$; drop table t" << "!";
        // MySQL and MariaDB: backslash escapes, '#' comments, '--' only before a blank, and
        // the executable comments that run their text.
        QTest::newRow("QMYSQL: a backslash escape") << "QMYSQL" << "select 'a\\'; drop table t; -- '" << "select 'a\\'; drop table t; -- '";
        QTest::newRow("QMYSQL: a double-quoted string") << "QMYSQL" << "select \"a\\\";b\"" << "select \"a\\\";b\"";
        QTest::newRow("QMYSQL: '#' comments") << "QMYSQL" << "select 1 #; drop table t\n" << "select 1 #; drop table t";
        QTest::newRow("QMYSQL: '--' without a blank") << "QMYSQL" << "select 1--; drop table t" << "!";
        QTest::newRow("QMYSQL: an executable comment") << "QMYSQL" << "select 1 /*!; drop table t */" << "?";
        QTest::newRow("QMYSQL: an executable comment first") << "QMYSQL" << "/*! DROP TABLE sales */ SELECT 1" << "?";
        QTest::newRow("QMYSQL: MariaDB's executable comment") << "QMYSQL" << "/*M!100000 drop table sales */ select 1" << "?";
        QTest::newRow("QMYSQL: '/*!' in a string") << "QMYSQL" << "select '/*!'" << "select '/*!'";
        QTest::newRow("QPSQL: '/*!' is a comment") << "QPSQL" << "select 1 /*! ; */" << "select 1 /*! ; */";
        QTest::newRow("QMYSQL: '--' before a tab") << "QMYSQL" << "select 1 --\t; x\n" << "select 1 --\t; x";
        QTest::newRow("QMYSQL: '--' before a control character") << "QMYSQL" << "select 1 --\x01; x" << "select 1 --\x01; x";
        // MariaDB takes only ASCII blanks after "--": before any other the reading is not sure.
        for (const char16_t blank : {u'\u2003', u'\u3000', u'\u0085', u'\u00a0'})
            QTest::addRow("QMYSQL: '--' before U+%04X", unsigned(blank))
                << "QMYSQL" << QStringLiteral("select 1 --") + QChar(blank) + QStringLiteral("id from t") << "?";
        QTest::newRow("QPSQL: '--' before U+2003") << "QPSQL" << "select 1 --\u2003; x" << "select 1 --\u2003; x";
        QTest::newRow("QMYSQL: a back-quoted name") << "QMYSQL" << "select 1 as `a;b`" << "select 1 as `a;b`";
        QTest::newRow("QMYSQL: comments do not nest") << "QMYSQL" << "select 1 /* a /* b */ ; drop table t */" << "!";
        // SQLite: bracketed and back-quoted names.
        QTest::newRow("QSQLITE: a bracketed name") << "QSQLITE" << "select 1 as [a;b]" << "select 1 as [a;b]";
        QTest::newRow("QSQLITE: a back-quoted name") << "QSQLITE" << "select 1 as `a;b`" << "select 1 as `a;b`";
        // ODBC: no database of ours reads the text first, so what dialects read differently is
        // refused, and so is what is not a query.
        QTest::newRow("QODBC: a set query") << "QODBC" << "(select 1) union (select 2)" << "(select 1) union (select 2)";
        QTest::newRow("QODBC: values") << "QODBC" << "values (1), (2)" << "values (1), (2)";
        QTest::newRow("QODBC: a writing word in a string") << "QODBC" << "select 'drop table t; insert' as x"
                                                           << "select 'drop table t; insert' as x";
        const char *const not_queries[] = {"insert into t values (1)", "drop table t", "select 1 as id into t2",
                                           "exec p", "{call p}", "show tables",
                                           "with x as (delete from t returning *) select * from x",
                                           "select * from t for update", "set role admin", "Begin select 1 End",
                                           "\"x\" select 1", "1 select"};
        for (const char *sql : not_queries)
            QTest::addRow("QODBC: %s", sql) << "QODBC" << sql << "-";
        const char *const unsure[] = {"select 1 # x", "select 1 /*! drop table t */", "select 1 /* a /* b */ */",
                                      "select $$ x $$", "select 'a\\' as x", "select 1 -- x\r drop", "select 1 --\u00a0x",
                                      "select U&\"dblink\\005fexec\"('c', 'drop table t')", "select u&'\\0041' as x"};
        for (const char *sql : unsure)
            QTest::addRow("QODBC: %s", sql) << "QODBC" << sql << "?";
        // MariaDB and ODBC: the built-ins that move a sequence, lock or reach another session,
        // however spelled; a name in a string or a quoted alias calls nothing.
        const char *const writers[] = {"select setval('s', 100) as id", "select nextval('s') as id", "SELECT NextVal ('s')",
                                       "select s.nextval from dual", "select next value for s as id",
                                       "select Next /* c */ Value For s", "select lastval()", "select get_lock('x', 0)",
                                       "select 1 from t where release_lock('x') = 1", "select pg_advisory_lock(1)",
                                       "select dblink_exec('c', 'drop table t')"};
        for (const char *d : {"QMYSQL", "QODBC"})
            for (const char *sql : writers)
                QTest::addRow("%s: %s", d, sql) << QString::fromLatin1(d) << sql << "w";
        // A quoted name is the built-in where the database takes it as a call.
        for (const char *sql : {"select public.\"dblink_exec\"('c', 'drop table t')", "select \"NEXTVAL\"('s')",
                                "select \"pg_advisory_lock\" (1)"})
            QTest::addRow("QODBC: %s", sql) << "QODBC" << sql << "w";
        QTest::newRow("QMYSQL: a writer's name back-quoted") << "QMYSQL" << "select `get_lock`('x', 0)" << "w";
        QTest::newRow("QODBC: a writer's name quoted, as its bare word") << "QODBC" << "select 1 as \"nextval\"" << "w";
        QTest::newRow("QODBC: a writer's name in a string") << "QODBC" << "select 'nextval(s)' as x" << "select 'nextval(s)' as x";
        QTest::newRow("QMYSQL: a writer's name quoted") << "QMYSQL" << "select 1 as `get_lock`" << "select 1 as `get_lock`";
        QTest::newRow("QPSQL: the server's parse decides") << "QPSQL" << "select nextval('s')" << "select nextval('s')";
    }
    // The names a text calls, for MariaDB's check of its own functions and the by-name check
    // of the servers that only speak PostgreSQL's protocol.
    void calls_data()
    {
        QTest::addColumn<QString>("driver");
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<QStringList>("routines"); // spelled as a stored routine's name
        QTest::newRow("words before parentheses") << "QMYSQL" << "select f(1), db.g (2), h /* c */ (3), k from t"
                                                 << QStringList{"f", "g", "h"} << QStringList{"g"};
        QTest::newRow("a quoted name") << "QMYSQL" << "select `my f`(1) as x" << QStringList{"my f"} << QStringList{"my f"};
        QTest::newRow("names spelled as routines, as a view's definition holds them")
            << "QMYSQL" << "select `db`.`f`() AS `x`, `g`() AS `y`, `t`.`id` AS `id`, concat(`t`.`a`,1) from `db`.`t`"
            << QStringList{"f", "g", "concat"} << QStringList{"f", "g"};
        QTest::newRow("a dot in a comment or a string qualifies nothing")
            << "QMYSQL" << "select 'a.' f(1), t. /* c */ g(2)" << QStringList{"f", "g"} << QStringList{"g"};
        QTest::newRow("PostgreSQL's quoted names")
            << "QPSQL" << "select \"nextval\"('s'), public.\"setval\" ('s', 1), \"alias\", f(1) from t"
            << QStringList{"nextval", "setval", "f"} << QStringList{"nextval", "setval"};
        QTest::newRow("not in strings or comments") << "QMYSQL" << "select 'f(1)' -- g(2)\n, \"h(3)\" # k(4)" << QStringList{}
                                                    << QStringList{};
    }
    void calls()
    {
        QFETCH(QString, driver);
        QFETCH(QString, sql);
        QFETCH(QStringList, calls);
        QFETCH(QStringList, routines);
        QStringList got, got_routines;
        single_statement(sql, driver, &got, &got_routines);
        QCOMPARE(got, calls);
        QCOMPARE(got_routines, routines);
    }
    // PostgreSQL's strings and comments as its lexer reads them, blanked for the names walk;
    // "?" where the reading is unsure, so every name is walked.
    void pg_code_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<bool>("standard"); // standard_conforming_strings
        QTest::addColumn<QString>("code");
        QTest::newRow("a string") << "select 'evd', x" << true << "select '   ', x";
        QTest::newRow("a doubled quote") << "select 'it''s evd' a" << true << "select '         ' a";
        QTest::newRow("a backslash, standard") << "select 'a\\' evd '\\'" << true << "select '  ' evd ' '";
        QTest::newRow("a backslash, not standard") << "select 'a\\' evd '" << false << "select '        '";
        QTest::newRow("an escape string") << "select E'\\' evd' x" << true << "select E'      ' x";
        // A letter after a number starts a word of its own where the server takes the text at
        // all (from 15 it refuses "1E" as trailing junk).
        QTest::newRow("an E after a number") << "select 1E'\\' evd '" << true << "select 1E'       '";
        QTest::newRow("an E ending a word, no backslash") << "select xE'evd' y" << true << "select xE'   ' y";
        QTest::newRow("a quoted name stays") << "select \"evd\"\"'\" , 'x'" << true << "select \"evd\"\"'\" , ' '";
        QTest::newRow("dollar quotes") << "select $$evd$$, $t$ $$ evd $t$ z" << true << "select $$   $$, $t$        $t$ z";
        QTest::newRow("a parameter is no quote") << "select $1, evd" << true << "select $1, evd";
        QTest::newRow("a dollar inside a word") << "select a$$b, 'x'" << true << "select a$$b, ' '";
        QTest::newRow("a number before a dollar") << "select 1$$ ' $$ evd '" << true << "select 1$$   $$ evd '";
        QTest::newRow("comments, nested") << "select 1 -- evd\n, /* a /* evd */ evd */ b" << true
                                          << "select 1       \n,                       b";
        QTest::newRow("unterminated") << "select 'evd" << true << "select '   ";
        // As scan.l reads them: a carriage return ends a line comment, a form feed does not.
        QTest::newRow("a comment ended by a carriage return") << "select 1 -- evd\r, x" << true << "select 1       \r, x";
        QTest::newRow("a form feed in a comment") << "select 1 -- evd\f, x\n, y" << true << "select 1           \n, y";
        // Bit and hex strings read no backslash escape, whatever the setting.
        QTest::newRow("a bit string, not standard") << "select B'\\' , x, '\\' y'" << false << "select B' ' , x, '    '";
        QTest::newRow("a hex string, not standard") << "select x'\\' , x" << false << "select x' ' , x";
        QTest::newRow("a bit string's quotes do not double") << "select b'1''\\' x'" << false << "select b' ''    '";
        QTest::newRow("a Unicode escape string") << "select U&'\\' , evd" << true << "select U&' ' , evd";
        QTest::newRow("U& after a word, not standard") << "select aU&'\\' evd '" << false << "select aU&'       '";
        // A string continued on a later line, past a comment too, keeps its kind.
        QTest::newRow("an escape string continued") << "select E'a'\n'\\' evd' x" << true << "select E' '\n'      ' x";
        QTest::newRow("continued past a comment") << "select E'a' -- c\n'\\' evd' x" << true
                                                  << "select E' '     \n'      ' x";
        QTest::newRow("a bit string continued, not standard") << "select B'1'\n'\\' evd '" << false
                                                              << "select B' '\n' ' evd '";
        QTest::newRow("on the same line, a plain string") << "select E'a' '\\' evd '" << true << "select E' ' ' ' evd '";
        // Dollar quotes one after another; a "$" that opens none stands alone.
        QTest::newRow("dollar quotes in a row") << "select $a$x$a$$b$ ' $b$, evd" << true << "select $a$ $a$$b$   $b$, evd";
        QTest::newRow("a dollar before a bit string") << "select $B'\\' , evd '" << false << "select $B' ' , evd '";
        // Every character outside ASCII is one of a name's, a blank or a sign too.
        QTest::newRow("a name holding a euro sign") << "select €$x$, 'y' as €$x$" << true << "select €$x$, ' ' as €$x$";
        QTest::newRow("a no-break space in a name") << "select a\u00a0$$ evd $$" << true << "select a\u00a0$$ evd $$";
        QTest::newRow("a NUL") << QStringLiteral("select 1 -- ") + QChar(0) + QStringLiteral("\n, evd") << true << "?";
    }
    void pg_code()
    {
        QFETCH(QString, sql);
        QFETCH(bool, standard);
        QFETCH(QString, code);
        QCOMPARE(velmora::worker::pg_code_of(sql, standard).value_or(QStringLiteral("?")), code);
    }

    void one_statement()
    {
        QFETCH(QString, driver);
        QFETCH(QString, sql);
        QFETCH(QString, statement);
        if (statement == QLatin1String("!") || statement == QLatin1String("?") || statement == QLatin1String("-") ||
            statement == QLatin1String("w")) {
            try {
                const QString got = single_statement(sql, driver);
                QFAIL(qPrintable(QStringLiteral("taken as one statement: ") + got));
            } catch (const velmoracore::ValueError &e) {
                const QString &why = statement == QLatin1String("!")   ? velmora::worker::MORE_THAN_ONE_STATEMENT
                                     : statement == QLatin1String("?") ? velmora::worker::NOT_SURE_ONE_QUERY
                                     : statement == QLatin1String("w") ? velmora::worker::CALLS_A_WRITER
                                                                       : velmora::worker::NOT_A_QUERY;
                QVERIFY2(e.message().startsWith(why), qPrintable(e.message()));
            }
            return;
        }
        QCOMPARE(single_statement(sql, driver), statement);
    }
};

QTEST_GUILESS_MAIN(TstSingleStatement)
#include "tst_single_statement.moc"
