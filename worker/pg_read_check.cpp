// The read check of the servers speaking PostgreSQL's protocol: the server and driver a
// connection reaches, and the walk of the catalogs from what a query may call.
#include "worker/pg_read_check.h"

#include "core/base/vmr_error.h"
#include "worker/pg_copy.h"
#include "worker/sql_common.h"

#include <QSet>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlQuery>
#include <QRegularExpression>
#include <QStringList>
#include <QVariant>

#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

namespace velmora::worker {

using namespace velmoracore;

PgServer pg_server_of(const QSqlDatabase &db)
{
    const QVariant h = db.driver()->handle();
    if (h.isValid() && qstrcmp(h.typeName(), "PGconn*") == 0) {
        if (auto *conn = *static_cast<PGconn *const *>(h.constData()); conn && PQparameterStatus(conn, "crdb_version"))
            return PgServer::COCKROACHDB;
    }
    QSqlQuery q(db);
    q.setForwardOnly(true);
    if (q.exec(QStringLiteral("SELECT pg_catalog.version()")) && q.next()) {
        const QString version = q.value(0).toString();
        if (version.contains(QLatin1String("CockroachDB"), Qt::CaseInsensitive))
            return PgServer::COCKROACHDB;
        if (version.contains(QLatin1String("Redshift"), Qt::CaseInsensitive))
            return PgServer::REDSHIFT;
    }
    return PgServer::POSTGRESQL;
}

QString pg_odbc_connect_options(int connect_timeout_secs)
{
    // Braced, as both values hold blanks and the first a quote; neither holds a "}". It replaces
    // PGOPTIONS, which is kept on the road a read then takes (libpq's, with the login's path).
    return QStringLiteral(";pqopt={options='%1' connect_timeout=%2};ConnSettings={SET search_path TO pg_catalog, pg_temp}")
        .arg(QLatin1String(PgCopy::FIXED_SEARCH_PATH))
        .arg(std::max(connect_timeout_secs, 1));
}

namespace {

std::string utf8(const QString &s) { return s.toStdString(); }
// The volatile functions of PostgreSQL's own that only read or wait: random values, clocks,
// sizes, the state of the server and its sessions (the system views read through them), and
// the sampling methods of TABLESAMPLE.
bool reads_only(const QString &schema, const QString &name)
{
    static const QStringList names{
        "random", "random_normal", "clock_timestamp", "timeofday", "gen_random_uuid", "pg_sleep", "pg_sleep_for",
        "pg_sleep_until", "currval", "pg_sequence_last_value", "pg_database_size", "pg_relation_size", "pg_table_size",
        "pg_total_relation_size", "pg_indexes_size", "pg_tablespace_size", "pg_is_in_recovery", "pg_lock_status",
        "pg_blocking_pids", "pg_safe_snapshot_blocking_pids", "pg_partition_tree", "pg_partition_ancestors",
        "pg_jit_available", "pg_last_xact_replay_timestamp", "pg_last_wal_receive_lsn", "pg_last_wal_replay_lsn",
        "pg_current_wal_lsn", "pg_current_wal_insert_lsn", "pg_current_wal_flush_lsn", "pg_is_wal_replay_paused",
        "pg_get_wal_replay_pause_state", "pg_xact_commit_timestamp", "pg_xact_commit_timestamp_origin",
        "pg_last_committed_xact", "txid_status", "pg_notification_queue_usage", "pg_get_backend_memory_contexts",
        "pg_get_shmem_allocations", "pg_prepared_xact", "pg_get_multixact_members", "pg_collation_actual_version",
        "pg_database_collation_actual_version", "pg_control_checkpoint", "pg_control_init", "pg_control_recovery",
        "pg_control_system", "pg_stat_have_stats", "pg_show_replication_origin_status", "pg_get_wal_resource_managers",
        "system", "bernoulli"};
    return schema == QLatin1String("pg_catalog") && (names.contains(name) || name.startsWith(QLatin1String("pg_stat_get_")));
}

// Built-ins the server marks STABLE that read every relation their argument names: a table,
// a schema's, or the whole database's.
enum class Reader { NONE, TABLE, SCHEMA, DATABASE };
Reader relation_reader(const QString &name)
{
    for (const char *stem : {"table", "schema", "database"})
        for (const char *tail : {"_to_xml", "_to_xmlschema", "_to_xml_and_xmlschema"})
            if (name == QLatin1String(stem) + QLatin1String(tail))
                return *stem == 't' ? Reader::TABLE : *stem == 's' ? Reader::SCHEMA : Reader::DATABASE;
    return Reader::NONE;
}

// A name as the server keeps it: at most 63 bytes (NAMEDATALEN - 1), cut at a character.
QString pg_cut_name(const QString &name)
{
    QByteArray b = name.toUtf8();
    if (b.size() <= 63)
        return name;
    int end = 63;
    while (end > 0 && (static_cast<unsigned char>(b[end]) & 0xc0) == 0x80)
        --end;
    return QString::fromUtf8(b.left(end));
}

// Every name the server may read in the text, whatever it reads as a string, a comment or a
// quoted name: each run of identifier characters and its tails after a digit or a dollar,
// and from every double quote the quoted name it opens. A superset, so nothing the server
// resolves is missed; the server's lower() folds both sides of the comparison.
QStringList pg_names_in(const QString &text)
{
    QSet<QString> names;
    const auto add = [&](const QString &name) {
        bool digits = !name.isEmpty();
        for (const QChar c : name)
            digits = digits && c.isDigit();
        if (!name.isEmpty() && !digits)
            names.insert(pg_cut_name(name));
    };
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n;) {
        if (!pg_ident_char(text[i])) {
            ++i;
            continue;
        }
        qsizetype k = i;
        while (k < n && pg_ident_char(text[k]))
            ++k;
        const QString run = text.mid(i, k - i);
        add(run);
        for (const QString &piece : run.split(QLatin1Char('$'), Qt::SkipEmptyParts)) {
            add(piece);
            for (qsizetype p = 1; p < piece.size(); ++p)
                if (piece[p - 1].isDigit() && !piece[p].isDigit())
                    add(piece.mid(p));
        }
        i = k;
    }
    for (qsizetype i = text.indexOf(QLatin1Char('"')); i >= 0; i = text.indexOf(QLatin1Char('"'), i + 1)) {
        QString name;
        for (qsizetype k = i + 1; k < n && name.size() < 256; ++k) {
            if (text[k] == QLatin1Char('"')) {
                if (k + 1 < n && text[k + 1] == QLatin1Char('"')) {
                    name += QLatin1Char('"');
                    ++k;
                    continue;
                }
                break;
            }
            name += text[k];
        }
        if (!name.isEmpty())
            names.insert(pg_cut_name(name));
    }
    return QStringList(names.begin(), names.end());
}

} // namespace

namespace {

bool pg_blank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r') ||
           c == QLatin1Char('\f');
}

// Each place the text may call a relation reader (its name as a word, quoted or not): the
// readers of a table or a schema must take a plain literal first, whose text the check reads
// (a table's name, never an OID, kept in tables; a schema's name, kept in schemas). all is set
// by a reader of the whole database. Throws where a call's argument is anything else.
void check_relation_readers(const QString &text, QStringList &schemas, bool &all, QStringList *tables = nullptr)
{
    for (const char *stem : {"table_to_xml", "schema_to_xml", "database_to_xml"}) {
        const QString word = QLatin1String(stem);
        for (qsizetype at = text.indexOf(word, 0, Qt::CaseInsensitive); at >= 0;
             at = text.indexOf(word, at + 1, Qt::CaseInsensitive)) {
            if (at > 0 && pg_ident_char(text[at - 1]) && !text[at - 1].isDigit() && text[at - 1] != QLatin1Char('$'))
                continue;
            qsizetype k = at + word.size();
            while (k < text.size() && pg_ident_char(text[k]))
                ++k;
            const QString name = text.mid(at, k - at).toLower();
            const Reader reader = relation_reader(name);
            if (reader == Reader::NONE)
                continue;
            if (reader == Reader::DATABASE) {
                all = true;
                continue;
            }
            if (k < text.size() && text[k] == QLatin1Char('"'))
                ++k;
            const auto blanks = [&] {
                while (k < text.size() && pg_blank(text[k]))
                    ++k;
            };
            blanks();
            bool plain = k < text.size() && text[k] == QLatin1Char('(');
            QString literal;
            if (plain) {
                ++k;
                blanks();
                plain = k < text.size() && text[k] == QLatin1Char('\'');
                const qsizetype close = plain ? text.indexOf(QLatin1Char('\''), k + 1) : -1;
                plain = close > k;
                if (plain) {
                    literal = text.mid(k + 1, close - k - 1);
                    k = close + 1;
                    plain = !literal.isEmpty() && !literal.contains(QLatin1Char('\\'));
                    blanks();
                    if (plain && text.mid(k, 2) == QLatin1String("::")) {
                        k += 2;
                        blanks();
                        const qsizetype from = k;
                        while (k < text.size() && pg_ident_char(text[k]))
                            ++k;
                        const QString type = text.mid(from, k - from).toLower();
                        plain = type == QLatin1String("regclass") || type == QLatin1String("name") ||
                                type == QLatin1String("text");
                        blanks();
                    }
                    plain = plain && k < text.size() && text[k] == QLatin1Char(',');
                }
            }
            bool oid = !literal.isEmpty();
            for (const QChar c : literal)
                oid = oid && c.isDigit();
            if (!plain || (reader == Reader::TABLE && oid))
                throw VMRError(CALLS_A_WRITER +
                               QStringLiteral("%1 with a relation that is not a plain name in quotes (as in %1('sales', "
                                              "true, false, '')), so the check cannot see what it reads.")
                                   .arg(name));
            if (reader == Reader::SCHEMA)
                schemas << literal;
            else if (tables)
                tables->append(literal);
        }
    }
}

std::string pg_array(const QStringList &items)
{
    QString out = QStringLiteral("{");
    for (qsizetype i = 0; i < items.size(); ++i) {
        QString item = items[i];
        item.replace(QLatin1Char('\\'), QLatin1String("\\\\")).replace(QLatin1Char('"'), QLatin1String("\\\""));
        out += (i ? QStringLiteral(",\"") : QStringLiteral("\"")) + item + QLatin1Char('"');
    }
    return (out + QLatin1Char('}')).toStdString();
}

std::string oid_array(const std::set<Oid> &oids)
{
    std::string out = "{";
    for (const Oid o : oids)
        out += (out.size() > 1 ? "," : "") + std::to_string(o);
    return out + "}";
}

// The check's own queries run nothing of the user's: every function, operator, type and
// relation they name is pg_catalog's, and they run under a search path of pg_catalog first
// (a role's path may put schemas of its own before it). No literal of theirs holds a
// backslash, which a session with standard_conforming_strings off reads as an escape.

// The objects the names reach before any walk: functions, relations and types of those names
// in a schema a name may resolve to (one of the user's search path, $5, or one the text
// names), every relation of the schemas named ($3) or of every schema of the users' ($4), the
// types a literal has, and the users' operators whose name the text holds.
const char *const SEED_SQL =
    "WITH w AS (SELECT DISTINCT pg_catalog.lower(x) AS n FROM pg_catalog.unnest($1::pg_catalog.text[]) x), "
    "s AS (SELECT ns.oid FROM pg_catalog.pg_namespace ns WHERE ns.nspname OPERATOR(pg_catalog.=) ANY ($3::pg_catalog.text[]) "
    "OR ($4::pg_catalog.bool AND ns.nspname OPERATOR(pg_catalog.!~) '^pg_' "
    "AND ns.nspname OPERATOR(pg_catalog.<>) 'information_schema')), "
    "v AS (SELECT ns.oid FROM pg_catalog.pg_namespace ns WHERE ns.nspname OPERATOR(pg_catalog.=) ANY ($5::pg_catalog.text[]) "
    "OR pg_catalog.lower(ns.nspname) OPERATOR(pg_catalog.=) ANY (SELECT n FROM w) "
    "OR (ns.oid OPERATOR(pg_catalog.=) pg_catalog.pg_my_temp_schema() "
    "AND 'pg_temp' OPERATOR(pg_catalog.=) ANY (SELECT n FROM w))) "
    "SELECT 'f', p.oid, '' FROM pg_catalog.pg_proc p WHERE pg_catalog.lower(p.proname) OPERATOR(pg_catalog.=) ANY "
    "(SELECT n FROM w) AND p.pronamespace OPERATOR(pg_catalog.=) ANY (SELECT oid FROM v) "
    "UNION ALL SELECT 'r', c.oid, '' FROM pg_catalog.pg_class c "
    "WHERE c.relkind OPERATOR(pg_catalog.=) ANY ('{r,v,m,f,p}'::pg_catalog.\"char\"[]) "
    "AND ((pg_catalog.lower(c.relname) OPERATOR(pg_catalog.=) ANY (SELECT n FROM w) "
    "AND c.relnamespace OPERATOR(pg_catalog.=) ANY (SELECT oid FROM v)) "
    "OR c.relnamespace OPERATOR(pg_catalog.=) ANY (SELECT oid FROM s)) "
    "UNION ALL SELECT 't', t.oid, '' FROM pg_catalog.pg_type t WHERE pg_catalog.lower(t.typname) OPERATOR(pg_catalog.=) ANY "
    "(SELECT n FROM w) AND t.typnamespace OPERATOR(pg_catalog.=) ANY (SELECT oid FROM v) "
    "UNION ALL SELECT 't', pg_catalog.unnest('{16,20,23,25,705,1560,1562,1700}'::pg_catalog.oid[]), '' "
    "UNION ALL SELECT 'o', o.oid, '' FROM pg_catalog.pg_operator o WHERE o.oid OPERATOR(pg_catalog.>=) 16384 "
    "AND pg_catalog.strpos($2::pg_catalog.text, o.oprname::pg_catalog.text) OPERATOR(pg_catalog.>) 0 "
    "AND o.oprnamespace OPERATOR(pg_catalog.=) ANY (SELECT oid FROM v)";

// One step of the walk from the objects first reached ($1 functions, $2 relations, $3 types,
// $4 operators; $5 every type reached, $6 the user's search path, $7 whether the text may
// compare without naming an operator): what they run or hand
// values to. The stored trees of views, row security policies, domain checks and argument
// defaults name every function, operator, relation and type they use ('g' for a function a
// tree calls). A table's read reads its inheritance children and partitions too.
const char *const STEP_SQL =
    "WITH trees AS ("
    "SELECT pg_catalog.concat('the view ', r.ev_class::pg_catalog.regclass) AS via, r.ev_action::pg_catalog.text AS tree "
    "FROM pg_catalog.pg_rewrite r JOIN pg_catalog.pg_class c ON c.oid OPERATOR(pg_catalog.=) r.ev_class "
    "WHERE r.ev_class OPERATOR(pg_catalog.=) ANY ($2::pg_catalog.oid[]) AND c.relkind OPERATOR(pg_catalog.=) 'v' "
    "UNION ALL SELECT pg_catalog.concat('the policy ', pg_catalog.quote_ident(p.polname), ' of ', "
    "p.polrelid::pg_catalog.regclass), pg_catalog.concat(p.polqual::pg_catalog.text, ' ', p.polwithcheck::pg_catalog.text) "
    "FROM pg_catalog.pg_policy p WHERE p.polrelid OPERATOR(pg_catalog.=) ANY ($2::pg_catalog.oid[]) "
    "UNION ALL SELECT pg_catalog.concat('the check of the domain ', c.contypid::pg_catalog.regtype), "
    "c.conbin::pg_catalog.text FROM pg_catalog.pg_constraint c "
    "WHERE c.contypid OPERATOR(pg_catalog.=) ANY ($3::pg_catalog.oid[]) AND c.conbin IS NOT NULL "
    "UNION ALL SELECT pg_catalog.concat('a default argument of ', p.oid::pg_catalog.regprocedure), "
    "p.proargdefaults::pg_catalog.text FROM pg_catalog.pg_proc p "
    "WHERE p.oid OPERATOR(pg_catalog.=) ANY ($1::pg_catalog.oid[]) AND p.proargdefaults IS NOT NULL) "
    "SELECT CASE WHEN m[1] OPERATOR(pg_catalog.=) ANY ('{opno,eqop,sortop}'::pg_catalog.text[]) THEN 'o' "
    "WHEN m[1] OPERATOR(pg_catalog.=) 'relid' THEN 'r' "
    "WHEN m[1] OPERATOR(pg_catalog.~~) '%typ%' OR m[1] OPERATOR(pg_catalog.=) 'typeId' THEN 't' ELSE 'g' END, "
    "m[2]::pg_catalog.oid, via FROM trees, "
    "pg_catalog.regexp_matches(tree, ':(funcid|opfuncid|aggfnoid|winfnoid|hashfuncid|negfuncid|tsmhandler|opno|eqop|sortop|"
    "relid|consttype|vartype|paramtype|funcresulttype|opresulttype|resulttype|aggtype|wintype|row_typeid|array_typeid|"
    "element_typeid|coalescetype|casetype|minmaxtype|typeId|refcontainertype|refelemtype|refrestype) ([0-9]+)', 'g') m "
    "UNION ALL SELECT 'o', x::pg_catalog.oid, via FROM trees, "
    "pg_catalog.regexp_matches(tree, ':opnos [(]o ([0-9 ]+)[)]', 'g') m, "
    "pg_catalog.regexp_split_to_table(pg_catalog.btrim(m[1]), ' +') x "
    "UNION ALL SELECT 't', pg_catalog.unnest(pg_catalog.array_append(pg_catalog.array_cat(p.proargtypes::pg_catalog.oid[], "
    "p.proallargtypes), p.prorettype)), '' FROM pg_catalog.pg_proc p WHERE p.oid OPERATOR(pg_catalog.=) ANY ($1::pg_catalog.oid[]) "
    "UNION ALL SELECT 'f', pg_catalog.unnest(ARRAY[a.aggtransfn, a.aggfinalfn, a.aggcombinefn, a.aggserialfn, "
    "a.aggdeserialfn, a.aggmtransfn, a.aggminvtransfn, a.aggmfinalfn]::pg_catalog.oid[]), "
    "pg_catalog.concat('the aggregate ', a.aggfnoid::pg_catalog.regprocedure) "
    "FROM pg_catalog.pg_aggregate a WHERE a.aggfnoid OPERATOR(pg_catalog.=) ANY ($1::pg_catalog.oid[]) "
    "UNION ALL SELECT 't', pg_catalog.unnest(ARRAY[a.aggtranstype, a.aggmtranstype]::pg_catalog.oid[]), '' "
    "FROM pg_catalog.pg_aggregate a WHERE a.aggfnoid OPERATOR(pg_catalog.=) ANY ($1::pg_catalog.oid[]) "
    "UNION ALL SELECT 't', a.atttypid, '' FROM pg_catalog.pg_attribute a "
    "WHERE a.attrelid OPERATOR(pg_catalog.=) ANY ($2::pg_catalog.oid[]) AND a.attnum OPERATOR(pg_catalog.>) 0 "
    "AND NOT a.attisdropped "
    "UNION ALL SELECT 't', c.reltype, '' FROM pg_catalog.pg_class c WHERE c.oid OPERATOR(pg_catalog.=) ANY ($2::pg_catalog.oid[]) "
    "UNION ALL SELECT 'r', i.inhrelid, '' FROM pg_catalog.pg_inherits i "
    "WHERE i.inhparent OPERATOR(pg_catalog.=) ANY ($2::pg_catalog.oid[]) "
    "UNION ALL SELECT 't', pg_catalog.unnest(ARRAY[t.typelem, t.typarray, t.typbasetype]::pg_catalog.oid[]), '' "
    "FROM pg_catalog.pg_type t WHERE t.oid OPERATOR(pg_catalog.=) ANY ($3::pg_catalog.oid[]) "
    "UNION ALL SELECT 'r', t.typrelid, '' FROM pg_catalog.pg_type t WHERE t.oid OPERATOR(pg_catalog.=) ANY ($3::pg_catalog.oid[]) "
    "UNION ALL SELECT 't', pg_catalog.unnest(ARRAY[r.rngtypid, r.rngsubtype, r.rngmultitypid]::pg_catalog.oid[]), '' "
    "FROM pg_catalog.pg_range r WHERE r.rngtypid OPERATOR(pg_catalog.=) ANY ($3::pg_catalog.oid[]) "
    "OR r.rngmultitypid OPERATOR(pg_catalog.=) ANY ($3::pg_catalog.oid[]) "
    "UNION ALL SELECT 'f', pg_catalog.unnest(ARRAY[r.rngcanonical, r.rngsubdiff]::pg_catalog.oid[]), "
    "pg_catalog.concat('the range type ', r.rngtypid::pg_catalog.regtype) FROM pg_catalog.pg_range r "
    "WHERE r.rngtypid OPERATOR(pg_catalog.=) ANY ($3::pg_catalog.oid[]) "
    "OR r.rngmultitypid OPERATOR(pg_catalog.=) ANY ($3::pg_catalog.oid[]) "
    "UNION ALL SELECT 'f', c.castfunc, pg_catalog.concat('the cast from ', c.castsource::pg_catalog.regtype, ' to ', "
    "c.casttarget::pg_catalog.regtype) FROM pg_catalog.pg_cast c WHERE c.castfunc OPERATOR(pg_catalog.<>) 0 "
    "AND c.castsource OPERATOR(pg_catalog.=) ANY ($5::pg_catalog.oid[]) "
    "AND c.casttarget OPERATOR(pg_catalog.=) ANY ($5::pg_catalog.oid[]) "
    "AND (c.castsource OPERATOR(pg_catalog.=) ANY ($3::pg_catalog.oid[]) "
    "OR c.casttarget OPERATOR(pg_catalog.=) ANY ($3::pg_catalog.oid[])) "
    // The comparisons a text makes without naming them (IN, BETWEEN, LIKE...: $7) are the
    // operators of those names its path resolves.
    "UNION ALL SELECT 'o', o.oid, '' FROM pg_catalog.pg_operator o WHERE $7::pg_catalog.bool "
    "AND o.oid OPERATOR(pg_catalog.>=) 16384 "
    "AND (o.oprleft OPERATOR(pg_catalog.=) ANY ($3::pg_catalog.oid[]) "
    "OR o.oprright OPERATOR(pg_catalog.=) ANY ($3::pg_catalog.oid[])) "
    "AND o.oprname OPERATOR(pg_catalog.=) ANY ('{=,<>,<,<=,>,>=,~~,~~*,!~~,!~~*,~,!~}'::pg_catalog.name[]) "
    "AND o.oprnamespace OPERATOR(pg_catalog.=) ANY (SELECT ns.oid FROM pg_catalog.pg_namespace ns "
    "WHERE ns.nspname OPERATOR(pg_catalog.=) ANY ($6::pg_catalog.text[])) "
    "UNION ALL SELECT 'o', a.amopopr, '' FROM pg_catalog.pg_opclass c "
    "JOIN pg_catalog.pg_amop a ON a.amopfamily OPERATOR(pg_catalog.=) c.opcfamily "
    "WHERE c.oid OPERATOR(pg_catalog.>=) 16384 AND c.opcdefault AND c.opcintype OPERATOR(pg_catalog.=) ANY ($3::pg_catalog.oid[]) "
    "UNION ALL SELECT 'f', a.amproc, pg_catalog.concat('the operator class ', pg_catalog.quote_ident(c.opcname)) "
    "FROM pg_catalog.pg_opclass c JOIN pg_catalog.pg_amproc a ON a.amprocfamily OPERATOR(pg_catalog.=) c.opcfamily "
    "WHERE c.oid OPERATOR(pg_catalog.>=) 16384 AND c.opcdefault AND c.opcintype OPERATOR(pg_catalog.=) ANY ($3::pg_catalog.oid[]) "
    "UNION ALL SELECT 'f', o.oprcode, pg_catalog.concat('the operator ', o.oid::pg_catalog.regoperator) "
    "FROM pg_catalog.pg_operator o WHERE o.oid OPERATOR(pg_catalog.=) ANY ($4::pg_catalog.oid[]) "
    "UNION ALL SELECT 't', pg_catalog.unnest(ARRAY[o.oprleft, o.oprright, o.oprresult]::pg_catalog.oid[]), '' "
    "FROM pg_catalog.pg_operator o WHERE o.oid OPERATOR(pg_catalog.=) ANY ($4::pg_catalog.oid[])";

// Of the functions reached, those that may write or run what the check does not see: the
// volatile, the readers of relations named by their argument, and the input functions given
// a type's OID (domain_in, array_in, record_in, range_in...) or any type at all
// (pg_input_is_valid), which run that type's checks.
const char *const SUSPECT_SQL =
    "SELECT f.oid, f.nspname, f.proname, f.signature, f.provolatile, f.typed FROM (SELECT p.oid, n.nspname, p.proname, "
    "p.oid::pg_catalog.regprocedure::pg_catalog.text AS signature, p.provolatile, "
    "(p.pronargs OPERATOR(pg_catalog.>=) 2 AND p.proargtypes[1] OPERATOR(pg_catalog.=) 26::pg_catalog.oid "
    "AND EXISTS (SELECT FROM pg_catalog.pg_type t WHERE t.typinput::pg_catalog.oid OPERATOR(pg_catalog.=) p.oid "
    "OR t.typreceive::pg_catalog.oid OPERATOR(pg_catalog.=) p.oid) OR (n.nspname OPERATOR(pg_catalog.=) 'pg_catalog' "
    "AND p.proname OPERATOR(pg_catalog.=) ANY ('{pg_input_is_valid,pg_input_error_info}'::pg_catalog.name[]))) AS typed "
    "FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) p.pronamespace "
    "WHERE p.oid OPERATOR(pg_catalog.=) ANY ($1::pg_catalog.oid[])) f "
    "WHERE f.provolatile OPERATOR(pg_catalog.=) 'v' OR f.typed OR (f.nspname OPERATOR(pg_catalog.=) 'pg_catalog' "
    "AND f.proname OPERATOR(pg_catalog.~) '^(table|schema|database)_to_xml') ORDER BY 4";

// Of the relations reached, the foreign tables whose read runs a program (file_fdw's
// "program", whatever wrapper or server carries it).
const char *const PROGRAM_SQL =
    "SELECT c.oid::pg_catalog.regclass::pg_catalog.text FROM pg_catalog.pg_foreign_table f "
    "JOIN pg_catalog.pg_class c ON c.oid OPERATOR(pg_catalog.=) f.ftrelid "
    "JOIN pg_catalog.pg_foreign_server s ON s.oid OPERATOR(pg_catalog.=) f.ftserver "
    "JOIN pg_catalog.pg_foreign_data_wrapper w ON w.oid OPERATOR(pg_catalog.=) s.srvfdw "
    "WHERE f.ftrelid OPERATOR(pg_catalog.=) ANY ($1::pg_catalog.oid[]) AND EXISTS (SELECT FROM pg_catalog.unnest("
    "pg_catalog.array_cat(pg_catalog.array_cat(f.ftoptions, s.srvoptions), w.fdwoptions)) o "
    "WHERE pg_catalog.lower(o) OPERATOR(pg_catalog.~~) 'program=%') ORDER BY 1";

// The volatile functions a domain's check calls, in any domain of the database: what an input
// function may run as the server parses a literal (a composite's, an array's or a range's of
// such a domain). Without one, the parse runs nothing of the user's.
const char *const DOMAIN_CALLS_SQL =
    "SELECT DISTINCT n.nspname, p.proname FROM pg_catalog.pg_constraint c, "
    "pg_catalog.regexp_matches(c.conbin::pg_catalog.text, ':(funcid|opfuncid|hashfuncid|negfuncid|opno) ([0-9]+)', 'g') m, "
    "pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) p.pronamespace "
    "WHERE c.contypid OPERATOR(pg_catalog.<>) 0::pg_catalog.oid AND c.conbin IS NOT NULL "
    "AND p.provolatile OPERATOR(pg_catalog.=) 'v' AND p.oid OPERATOR(pg_catalog.=) CASE WHEN m[1] OPERATOR(pg_catalog.=) 'opno' "
    "THEN (SELECT o.oprcode::pg_catalog.oid FROM pg_catalog.pg_operator o WHERE o.oid OPERATOR(pg_catalog.=) m[2]::pg_catalog.oid) "
    "ELSE m[2]::pg_catalog.oid END";

// What the readers of relations the text calls read, which no tree names: the relations of the
// schemas named ($1), or of every schema of the users' ($2).
const char *const READ_BY_READERS_SQL =
    "SELECT 'r', c.oid, '' FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace ns "
    "ON ns.oid OPERATOR(pg_catalog.=) c.relnamespace "
    "WHERE c.relkind OPERATOR(pg_catalog.=) ANY ('{r,v,m,f,p}'::pg_catalog.\"char\"[]) "
    "AND (ns.nspname OPERATOR(pg_catalog.=) ANY ($1::pg_catalog.text[]) OR ($2::pg_catalog.bool "
    "AND ns.nspname OPERATOR(pg_catalog.!~) '^pg_' AND ns.nspname OPERATOR(pg_catalog.<>) 'information_schema'))";

// What the walk has reached, each kind by OID, and how a function was reached when not by
// the text itself.
struct Reach {
    std::set<Oid> funcs, rels, types, ops, tree_funcs;
    std::map<Oid, QString> via;
    std::set<Oid> new_funcs, new_rels, new_types, new_ops;

    void take(const PgCatalogRows &found)
    {
        for (const auto &row : found) {
            if (row.size() < 3 || row[0].empty())
                continue;
            const char kind = row[0][0];
            const Oid oid = Oid(std::strtoul(row[1].c_str(), nullptr, 10));
            if (oid == 0)
                continue;
            const QString from = QString::fromStdString(row[2]);
            if (kind == 'f' || kind == 'g') {
                if (kind == 'g')
                    tree_funcs.insert(oid);
                if (!from.isEmpty() && !via.count(oid))
                    via[oid] = from;
                if (funcs.insert(oid).second)
                    new_funcs.insert(oid);
            } else if (kind == 'r') {
                if (rels.insert(oid).second)
                    new_rels.insert(oid);
            } else if (kind == 't') {
                if (types.insert(oid).second)
                    new_types.insert(oid);
            } else if (kind == 'o') {
                if (ops.insert(oid).second)
                    new_ops.insert(oid);
            }
        }
    }

    void walk(const PgCatalogQuery &rows, const std::string &user_path, bool compares)
    {
        for (int step = 0; !(new_funcs.empty() && new_rels.empty() && new_types.empty() && new_ops.empty()); ++step) {
            if (step == 100)
                throw VMRError(QStringLiteral("The query was not run: what it reaches is nested too deep to check"));
            const std::string f = oid_array(new_funcs), r = oid_array(new_rels), t = oid_array(new_types),
                              o = oid_array(new_ops);
            new_funcs.clear();
            new_rels.clear();
            new_types.clear();
            new_ops.clear();
            take(rows(STEP_SQL, {f, r, t, o, oid_array(types), user_path, compares ? "t" : "f"}));
        }
    }

    // only_domain_checks: refuse only what a domain's check calls (what the parse may run).
    void refuse(const PgCatalogQuery &rows, bool only_domain_checks)
    {
        // Those the text calls first: what it calls itself says most.
        const PgCatalogRows suspects = funcs.empty() ? PgCatalogRows() : rows(SUSPECT_SQL, {oid_array(funcs)});
        for (int pass = 0; pass < 2; ++pass) {
            for (const auto &row : suspects) {
                if (row.size() < 6)
                    continue;
                const Oid oid = Oid(std::strtoul(row[0].c_str(), nullptr, 10));
                if (via.count(oid) != std::size_t(pass))
                    continue;
                if (only_domain_checks && !via[oid].startsWith(QLatin1String("the check of the domain ")))
                    continue;
                const QString schema = QString::fromStdString(row[1]), name = QString::fromStdString(row[2]);
                const QString signature = QString::fromStdString(row[3]);
                const bool is_volatile = row[4] == "v", typed = row[5] == "t";
                const QString through = via.count(oid) ? QStringLiteral(" (through %1)").arg(via[oid]) : QString();
                if (is_volatile && !reads_only(schema, name))
                    throw VMRError(CALLS_A_WRITER +
                                   QStringLiteral("%1%2, which the server marks volatile (it may write or act outside the "
                                                  "read). A function of your own that only reads can be declared STABLE.")
                                       .arg(signature, through));
                if (typed)
                    throw VMRError(CALLS_A_WRITER +
                                   QStringLiteral("%1%2, which reads a value as the type it is given (by its OID or name), "
                                                  "running checks of that type the check cannot follow.")
                                       .arg(signature, through));
                // A reader the text calls had its argument checked; one a stored tree calls reads
                // relations the check does not see.
                if (!is_volatile && tree_funcs.count(oid))
                    throw VMRError(CALLS_A_WRITER + QStringLiteral("%1%2, which reads relations the check cannot see.")
                                                        .arg(signature, through));
            }
        }
        if (only_domain_checks || rels.empty())
            return;
        for (const auto &row : rows(PROGRAM_SQL, {oid_array(rels)}))
            throw VMRError(CALLS_A_WRITER + QStringLiteral("the foreign table %1, whose read runs a program.")
                                                .arg(QString::fromStdString(row.at(0))));
    }
};

// The user's path as the query resolves its names, asked before ours is set for the rest of
// the savepoint.
std::string user_schemas(const PgCatalogQuery &rows)
{
    const PgCatalogRows path = rows("SELECT pg_catalog.current_schemas(true)::pg_catalog.text", {});
    if (path.size() != 1 || path[0].size() != 1)
        throw VMRError(QStringLiteral("The query was not run: the server did not say its search path"));
    return path[0][0];
}

} // namespace

void pg_check_before_parse(const QString &text, const PgCatalogQuery &rows, bool full)
{
    // Nothing of the query runs here, not even its parse: the names the text may hold are
    // looked up in the catalogs, and the walk follows what they reach.
    if (text.contains(QLatin1String("u&\""), Qt::CaseInsensitive))
        throw VMRError(NOT_SURE_ONE_QUERY + QStringLiteral("a name spelled with Unicode escapes (U&\"...\")"));
    QStringList schemas, tables;
    bool all_schemas = false;
    check_relation_readers(text, schemas, all_schemas, &tables);
    rows("SAVEPOINT velmora_check", {});
    const std::string user_path = user_schemas(rows);
    // A table a reader is given by name (in a string) is the one the user's path finds.
    PgCatalogRows read_by_readers;
    if (full)
        for (const QString &table : tables)
            for (const auto &row : rows("SELECT pg_catalog.to_regclass($1::pg_catalog.text)::pg_catalog.oid::pg_catalog.text",
                                        {utf8(table)}))
                if (!row.empty() && !row[0].empty())
                    read_by_readers.push_back({"r", row[0], ""});
    rows("SET LOCAL search_path TO pg_catalog, pg_temp", {});
    if (!full) {
        bool any = false;
        for (const auto &row : rows(DOMAIN_CALLS_SQL, {}))
            any = any || (row.size() == 2 && !reads_only(QString::fromStdString(row[0]), QString::fromStdString(row[1])));
        if (!any) {
            rows("ROLLBACK TO SAVEPOINT velmora_check", {});
            rows("RELEASE SAVEPOINT velmora_check", {});
            return;
        }
    }
    // A name inside a string or a comment is no name the parse resolves (a text the server
    // runs, as query_to_xml's, is a volatile function's argument): the text is read as the
    // server's lexer reads it under the session's standard_conforming_strings.
    const PgCatalogRows standard =
        rows("SELECT pg_catalog.current_setting('standard_conforming_strings'::pg_catalog.text)", {});
    const bool on = standard.size() == 1 && !standard[0].empty() && standard[0][0] == "on";
    const std::optional<QString> read = pg_code_of(text, on);
    if (!read)
        throw VMRError(NOT_SURE_ONE_QUERY + QStringLiteral("a NUL character"));
    const QString &code = *read;
    Reach reach;
    const QStringList names = pg_names_in(code);
    // The words of the comparisons whose operator the server looks up by name on the path.
    bool compares = false;
    for (const QString &name : names)
        for (const char *word : {"in", "between", "like", "ilike", "similar", "case", "nullif", "distinct", "using", "natural",
                                 "cycle"})
            compares = compares || name.compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
    reach.take(rows(SEED_SQL, {pg_array(names), utf8(code), pg_array(schemas), all_schemas ? "t" : "f", user_path}));
    reach.take(read_by_readers);
    reach.walk(rows, user_path, compares);
    reach.refuse(rows, !full);
    rows("ROLLBACK TO SAVEPOINT velmora_check", {});
    rows("RELEASE SAVEPOINT velmora_check", {});
}

bool pg_starts_as_query(const QString &text, bool standard_strings)
{
    const std::optional<QString> code = pg_code_of(text, standard_strings);
    if (!code)
        return false;
    qsizetype i = 0;
    while (i < code->size() && (pg_blank((*code)[i]) || (*code)[i] == QLatin1Char('(') || (*code)[i] == QLatin1Char('\v')))
        ++i;
    qsizetype k = i;
    while (k < code->size() && pg_ident_char((*code)[k]))
        ++k;
    const QString word = code->mid(i, k - i);
    for (const char *start : {"select", "values", "table", "with"})
        if (word.compare(QLatin1String(start), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

QString pg_writing_word(const QString &text, bool standard_strings)
{
    const QString code = pg_code_of(text, standard_strings).value_or(text);
    for (qsizetype i = 0; i < code.size();) {
        if (code[i] == QLatin1Char('"')) {
            // A quoted name, its doubled quotes inside it.
            qsizetype k = i + 1;
            while (k < code.size() && (code[k] != QLatin1Char('"') || (k + 1 < code.size() && code[k + 1] == QLatin1Char('"'))))
                k += code[k] == QLatin1Char('"') ? 2 : 1;
            i = k + 1;
            continue;
        }
        if (!pg_ident_char(code[i])) {
            ++i;
            continue;
        }
        qsizetype k = i;
        while (k < code.size() && pg_ident_char(code[k]))
            ++k;
        const QString word = code.mid(i, k - i);
        for (const char *writer : {"insert", "update", "delete", "merge"})
            if (word.compare(QLatin1String(writer), Qt::CaseInsensitive) == 0)
                return word;
        i = k;
    }
    return {};
}

void pg_check_tree(const QString &text, const std::string &tree, const PgCatalogQuery &rows)
{
    // One query: a SELECT, VALUES or TABLE (a set of them, in parentheses too) whose WITH
    // changes nothing, and no statement of another kind (SELECT ... INTO, EXPLAIN, EXECUTE,
    // SHOW, CALL), each of which the server's parse names as a utility. The tree's first fields
    // are its top query's; nothing of the text's spelling stands before them. The server breaks
    // the tree's lines at its blanks.
    const QString parsed = QString::fromStdString(tree);
    static const QRegularExpression top(QStringLiteral("^\\s*\\{QUERY\\s+:commandType\\s+(\\d+)\\s"));
    static const QRegularExpression utility(QStringLiteral("\\s:utilityStmt\\s+(\\S+)\\s"));
    static const QRegularExpression modifying(QStringLiteral("\\s:hasModifyingCTE\\s+(\\w+)\\s"));
    const QRegularExpressionMatch kind = top.match(parsed), util = utility.match(parsed), with = modifying.match(parsed);
    if (!kind.hasMatch() || !util.hasMatch() || !with.hasMatch() || util.capturedStart() > with.capturedStart())
        throw VMRError(QStringLiteral("The query was not run: the server did not show what it calls"));
    if (kind.captured(1) != QLatin1String("1") || util.captured(1) != QLatin1String("<>"))
        throw VMRError(NOT_A_QUERY + QStringLiteral(": the database reads it as a statement of another kind"));
    if (with.captured(1) != QLatin1String("false"))
        throw VMRError(NOT_A_QUERY + QStringLiteral(": a query of its WITH writes (INSERT, UPDATE, DELETE or MERGE)"));
    // What the tree names, by the server's OIDs: the text's own calls, relations, operators and
    // types, each followed from there as a stored tree's would be.
    PgCatalogRows named;
    static const QRegularExpression field(QStringLiteral(
        ":(funcid|opfuncid|aggfnoid|winfnoid|hashfuncid|negfuncid|tsmhandler|opno|eqop|sortop|relid|consttype|vartype|"
        "paramtype|funcresulttype|opresulttype|resulttype|aggtype|wintype|row_typeid|array_typeid|element_typeid|coalescetype|"
        "casetype|minmaxtype|typeId|refcontainertype|refelemtype|refrestype)\\s+(\\d+)"));
    static const QRegularExpression opnos(QStringLiteral(":opnos\\s+\\(o\\s+([\\d\\s]+)\\)"));
    for (auto it = field.globalMatch(parsed); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const QString f = m.captured(1);
        const char *kind_of = f == QLatin1String("opno") || f == QLatin1String("eqop") || f == QLatin1String("sortop") ? "o"
                              : f == QLatin1String("relid")                                                                 ? "r"
                              : f.contains(QLatin1String("typ")) || f == QLatin1String("typeId")                            ? "t"
                                                                                                                             : "f";
        named.push_back({kind_of, m.captured(2).toStdString(), ""});
    }
    for (auto it = opnos.globalMatch(parsed); it.hasNext();)
        for (const QString &o : it.next().captured(1).split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts))
            named.push_back({"o", o.toStdString(), ""});
    QStringList schemas, tables;
    bool all_schemas = false;
    check_relation_readers(text, schemas, all_schemas, &tables);
    rows("SAVEPOINT velmora_check", {});
    const std::string user_path = user_schemas(rows);
    // A table a reader is given by name is the one the user's path finds, as the server's
    // regclass reads the literal.
    PgCatalogRows read_by_readers;
    for (const QString &table : tables)
        for (const auto &row : rows("SELECT pg_catalog.to_regclass($1::pg_catalog.text)::pg_catalog.oid::pg_catalog.text",
                                    {utf8(table)}))
            if (!row.empty() && !row[0].empty())
                read_by_readers.push_back({"r", row[0], ""});
    rows("SET LOCAL search_path TO pg_catalog, pg_temp", {});
    Reach reach;
    reach.take(named);
    reach.take(read_by_readers);
    if (!schemas.isEmpty() || all_schemas)
        reach.take(rows(READ_BY_READERS_SQL, {pg_array(schemas), all_schemas ? "t" : "f"}));
    reach.walk(rows, user_path, false);
    reach.refuse(rows, false);
    rows("ROLLBACK TO SAVEPOINT velmora_check", {});
    rows("RELEASE SAVEPOINT velmora_check", {});
}

} // namespace velmora::worker
