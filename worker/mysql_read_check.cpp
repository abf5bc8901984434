#include "worker/mysql_read_check.h"

#include "core/base/vmr_error.h"
#include "worker/sql_common.h"

#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <map>
#include <set>
#include <utility>
#include <vector>

namespace velmora::worker {

using namespace velmoracore;

namespace {

// The server's code for a statement it will not open in a read-only transaction: something it
// reaches (a table a routine writes, a sequence) is opened for writing as it is prepared.
const QString READ_ONLY_REFUSED = QStringLiteral("1792");

bool name_char(QChar c) { return c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('$'); }

// Every name a MariaDB text may hold, wherever it stands (a superset): each run of identifier
// characters and each name in backquotes.
QStringList mysql_names_in(const QString &text)
{
    QStringList names;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n;) {
        if (!name_char(text[i]) && text[i].unicode() <= 0x7f) {
            ++i;
            continue;
        }
        qsizetype k = i;
        while (k < n && (name_char(text[k]) || text[k].unicode() > 0x7f))
            ++k;
        names << text.mid(i, k - i);
        i = k;
    }
    for (qsizetype i = text.indexOf(QLatin1Char('`')); i >= 0;) {
        const qsizetype close = text.indexOf(QLatin1Char('`'), i + 1);
        if (close < 0)
            break;
        names << text.mid(i + 1, close - i - 1);
        i = text.indexOf(QLatin1Char('`'), close + 1);
    }
    return names;
}

// The names of a view's definition as the server prints it: each `database`.`name` that is
// neither a column's qualifier (a third part after it) nor a routine (a parenthesis after it),
// which is a relation unless its first part is also one of the definition's own aliases (then
// it may be that alias's column); and each name that stands alone (an alias of a table, a
// derived table, a common table expression or a column), in lower case as aliases compare.
struct DefinitionNames {
    std::vector<std::pair<QString, QString>> pairs;
    std::set<QString> alone;
};

DefinitionNames names_of_definition(const QString &definition)
{
    struct Name {
        qsizetype from, to; // the backquotes
        QString text;
    };
    std::vector<Name> names;
    const qsizetype n = definition.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = definition[i];
        if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
            for (++i; i < n && definition[i] != c; ++i)
                if (definition[i] == QLatin1Char('\\'))
                    ++i;
        } else if (c == QLatin1Char('`')) {
            Name name{i, i, {}};
            for (++i; i < n; ++i) {
                if (definition[i] == QLatin1Char('`')) {
                    if (i + 1 < n && definition[i + 1] == QLatin1Char('`')) {
                        name.text += QLatin1Char('`');
                        ++i;
                        continue;
                    }
                    break;
                }
                name.text += definition[i];
            }
            name.to = i;
            names.push_back(name);
        }
    }
    const auto at = [&](qsizetype k) { return k >= 0 && k < n ? definition[k] : QChar(); };
    DefinitionNames out;
    for (const Name &name : names)
        if (at(name.from - 1) != QLatin1Char('.') && at(name.to + 1) != QLatin1Char('.'))
            out.alone.insert(name.text.toLower());
    for (std::size_t k = 0; k + 1 < names.size(); ++k) {
        const Name &a = names[k], &b = names[k + 1];
        if (b.from != a.to + 2 || at(a.to + 1) != QLatin1Char('.') || at(a.from - 1) == QLatin1Char('.'))
            continue;
        qsizetype after = b.to + 1;
        while (after < n && definition[after].isSpace())
            ++after;
        if (at(b.to + 1) == QLatin1Char('.') || at(after) == QLatin1Char('('))
            continue;
        out.pairs.emplace_back(a.text, b.text);
        ++k;
    }
    return out;
}

QString quoted(const QString &name)
{
    return QLatin1Char('`') + QString(name).replace(QLatin1Char('`'), QStringLiteral("``")) + QLatin1Char('`');
}

// Whether the server itself says that this login may see every view the statement opens, at
// any depth: it shows its optimizer trace of the statement's prepare only to a login that may
// see each view the prepare opened and read what each reads, and that runs no other definer's
// view or routine (the server checks each by its name). Any other answer leaves the views to
// the count below.
bool server_shows_every_view(const QSqlDatabase &db, const QString &statement)
{
    QSqlQuery q(db);
    q.setForwardOnly(true);
    if (!q.exec(QStringLiteral("SET SESSION optimizer_trace = 'enabled=on'")))
        return false;
    const auto off = qScopeGuard([&] { QSqlQuery(db).exec(QStringLiteral("SET SESSION optimizer_trace = 'enabled=off'")); });
    {
        QSqlQuery probe(db);
        if (!probe.prepare(statement))
            return false;
    }
    if (!q.exec(QStringLiteral("SELECT INSUFFICIENT_PRIVILEGES, QUERY FROM information_schema.OPTIMIZER_TRACE")) || !q.next())
        return false;
    const bool shown = q.value(0).toLongLong() == 0 && q.value(1).toString() == statement;
    q.finish();
    return shown;
}

struct View {
    QString schema, name, definition;
    bool read = false;
};

// A view's definition names only the relations this login may see, but the view reads what its
// definer may: a view inside it that this login cannot see is not followed. The server counts
// the views it opens (Opened_views) as it prepares a statement, never running it: each view
// followed opens itself and, for every relation its definition reads that is a view followed,
// what that one opens. A view that opens more holds one the check could not follow. A name of
// a definition that may be a followed view or a column of the definition's own alias cannot be
// counted for certain and refuses the read. A view the server will not open in the read-only
// transaction gives its reason back, for the caller to give once the calls are checked.
QString check_views_followed(const QSqlDatabase &db, const std::vector<View> &views)
{
    QString writes;
    std::vector<const View *> followed;
    for (const View &v : views)
        if (v.read)
            followed.push_back(&v);
    if (followed.empty())
        return writes;
    QSqlQuery q(db);
    q.setForwardOnly(true);
    // Names of databases and relations compare as the server stores them.
    bool fold = false;
    if (q.exec(QStringLiteral("SELECT @@lower_case_table_names")) && q.next())
        fold = q.value(0).toLongLong() != 0;
    const auto same = [fold](const QString &a, const QString &b) {
        return a.compare(b, fold ? Qt::CaseInsensitive : Qt::CaseSensitive) == 0;
    };
    const auto opened = [&]() -> qlonglong {
        if (!q.exec(QStringLiteral("SHOW SESSION STATUS LIKE 'Opened_views'")) || !q.next())
            throw VMRError(CALLS_A_WRITER + QStringLiteral("what the views it reads reach, which this server does not count"));
        const qlonglong count = q.value(1).toLongLong();
        q.finish();
        return count;
    };
    std::map<const View *, qlonglong> opens; // missing: the login may not read it on its own
    for (const View *v : followed) {
        const qlonglong before = opened();
        QSqlQuery probe(db);
        const bool prepared = probe.prepare(QStringLiteral("SELECT 1 FROM %1.%2").arg(quoted(v->schema), quoted(v->name)));
        const QSqlError error = probe.lastError();
        probe.finish();
        const qlonglong after = opened();
        if (prepared)
            opens[v] = after - before;
        else if (error.nativeErrorCode() == READ_ONLY_REFUSED && writes.isEmpty())
            writes = CALLS_A_WRITER + QStringLiteral("what the view %1.%2 reads, which writes: the server would not open it "
                                                     "in the read's read-only transaction")
                                          .arg(v->schema, v->name);
    }
    for (const View *v : followed) {
        if (!opens.count(v))
            continue;
        const DefinitionNames names = names_of_definition(v->definition);
        qlonglong expected = 1;
        for (const auto &[schema, name] : names.pairs)
            for (const View *w : followed) {
                if (!same(w->schema, schema) || !same(w->name, name))
                    continue;
                if (names.alone.count(schema.toLower()))
                    throw VMRError(CALLS_A_WRITER +
                                   QStringLiteral("what the view %1.%2 reads, which cannot be told for certain: %3.%4 in "
                                                  "its definition may be the view of that name or the column %4 of its own "
                                                  "%3")
                                       .arg(v->schema, v->name, schema, name));
                if (!opens.count(w))
                    throw VMRError(CALLS_A_WRITER + QStringLiteral("what the view %1.%2 reads, which this login "
                                                                   "cannot read").arg(w->schema, w->name));
                expected += opens[w];
            }
        if (opens[v] != expected)
            throw VMRError(CALLS_A_WRITER + QStringLiteral("what the view %1.%2 reads: a view or routine this login "
                                                           "cannot see").arg(v->schema, v->name));
    }
    return writes;
}

// What the views a MariaDB text names call, and the views their definitions name in turn: a
// view runs its calls for whoever reads it. A name without a database is a view of the
// session's database; one of another database is reached only with that database named. A
// writing built-in in a definition is refused as in the text; a view whose definition this
// login cannot see is refused, as its calls are not known. writes takes the reason of a view the
// server would not open in the read-only transaction.
QStringList mysql_view_calls(const QSqlDatabase &db, const QString &statement, QStringList &routines, QString &writes)
{
    QSqlQuery q(db);
    q.setForwardOnly(true);
    QString current;
    if (q.exec(QStringLiteral("SELECT DATABASE()")) && q.next())
        current = q.value(0).toString().toLower();
    if (!q.exec(QStringLiteral("SELECT TABLE_SCHEMA, TABLE_NAME, VIEW_DEFINITION FROM information_schema.VIEWS")))
        throw VMRError(QStringLiteral("The query was not run: the views it may read could not be looked up: ") +
                       q.lastError().text());
    std::vector<View> views;
    while (q.next())
        views.push_back({q.value(0).toString(), q.value(1).toString(), q.value(2).toString()});
    q.finish();
    std::set<QString> words;
    for (const QString &w : mysql_names_in(statement))
        words.insert(w.toLower());
    QStringList calls;
    for (bool more = true; more;) {
        more = false;
        for (View &v : views) {
            if (v.read || !words.count(v.name.toLower()) ||
                (v.schema.toLower() != current && !words.count(v.schema.toLower())))
                continue;
            v.read = more = true;
            const QString view = v.schema + QLatin1Char('.') + v.name;
            if (v.definition.trimmed().isEmpty())
                throw VMRError(CALLS_A_WRITER + QStringLiteral("what the view %1 calls, whose definition this login cannot "
                                                               "see").arg(view));
            try {
                single_statement(v.definition, QStringLiteral("QMYSQL"), &calls, &routines);
            } catch (const VMRError &e) {
                throw VMRError(e.message() + QStringLiteral(" (through the view %1)").arg(view));
            }
            for (const QString &w : mysql_names_in(v.definition))
                words.insert(w.toLower());
        }
    }
    if (!server_shows_every_view(db, statement))
        writes = check_views_followed(db, views);
    return calls;
}

} // namespace

void check_mysql_read(const QSqlDatabase &db, const QString &statement, QStringList calls, QStringList routines)
{
    // Prepared only, never run: the text as the database reads it, then as the operand of
    // EXISTS, where a compound statement, CALL, SET or SELECT ... INTO does not parse. A query
    // the read-only transaction stops as it is prepared reaches something that writes: the
    // check below says what, where it can.
    QSqlQuery probe(db);
    bool writes = false;
    if (!probe.prepare(statement)) {
        if (probe.lastError().nativeErrorCode() != READ_ONLY_REFUSED)
            throw VMRError(QStringLiteral("The query failed: ") + probe.lastError().text());
        writes = true;
    }
    if (!probe.prepare(query_probe(statement)) && probe.lastError().nativeErrorCode() != READ_ONLY_REFUSED)
        throw VMRError(NOT_A_QUERY + QStringLiteral(": the database does not read it as a query"));
    probe.finish();
    // The database's own functions may do anything: a read calls none of them, in its text or
    // through the views it reads.
    QString view_writes;
    calls += mysql_view_calls(db, statement, routines, view_writes);
    if (!calls.isEmpty()) {
        QSqlQuery own(db);
        own.setForwardOnly(true);
        QStringList names;
        if (own.exec(QStringLiteral("SELECT ROUTINE_NAME FROM information_schema.ROUTINES WHERE ROUTINE_TYPE = 'FUNCTION'")))
            while (own.next())
                names << own.value(0).toString();
        if (own.exec(QStringLiteral("SELECT name FROM mysql.func")))
            while (own.next())
                names << own.value(0).toString();
        own.finish();
        for (const QString &name : calls)
            if (names.contains(name, Qt::CaseInsensitive))
                throw VMRError(CALLS_A_WRITER + name + QStringLiteral(", a function of the database's own"));
        // A call spelled as a name, after a database's or quoted, is of a stored routine (a
        // view's definition spells each routine it calls so, and every built-in bare): one this
        // login cannot see (a view's definer's) may do anything too.
        if (!routines.isEmpty())
            throw VMRError(CALLS_A_WRITER + routines.first() +
                           QStringLiteral(", a routine of the database's own that this login cannot see"));
    }
    // A view named only in passing (a text, a column) may write without the query reading it.
    if (writes)
        throw VMRError(!view_writes.isEmpty() ? view_writes
                                              : CALLS_A_WRITER + QStringLiteral("what writes through what it reads: the "
                                                                                "server would not open it in the read's "
                                                                                "read-only transaction"));
}

} // namespace velmora::worker
