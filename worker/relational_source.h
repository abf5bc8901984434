#pragma once

#include "core/base/atomic_file.h"
#include "core/data/conn_conf.h"
#include "core/data/data_frame.h"
#include "worker/sql_common.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QSqlDatabase;

namespace velmora::worker {

class HomePaths;
class PgCopy;

// The reads under way, by what owns them: a request's client, the request and the worker
// process it names. A client that leaves, a cancel of the request, a freed worker process or the
// worker's stop ends them on the database server (PostgreSQL's cancel request, MariaDB's KILL
// QUERY from a connection of its own, SQLite's interrupt), sent again until the read is over, as
// one sent before the server runs the query finds nothing to end. The owner is made as its
// request arrives, before anything can end it; its end is a state that a read registering later
// sees, so such a read never starts. A read is owned by the ReadOwner alive on its thread.
struct ReadOwnerMark;
using ReadOwnerRef = std::shared_ptr<ReadOwnerMark>;
// client 0: no client (its reads end only with their worker process or the worker's stop).
ReadOwnerRef own_reads(std::int64_t client, std::int64_t request = -1, int worker_id = -1);
class ReadOwner {
public:
    explicit ReadOwner(ReadOwnerRef owner);
    ReadOwner(std::int64_t client, std::int64_t request = -1) : ReadOwner(own_reads(client, request)) {}
    ~ReadOwner();
    ReadOwner(const ReadOwner &) = delete;
    ReadOwner &operator=(const ReadOwner &) = delete;

private:
    ReadOwnerRef m_owner;
    ReadOwnerRef m_before;
};
// False while a connect of the request is under way: no cancel stops it, and the read ends,
// reading nothing, once it is connected or its connect failed.
bool cancel_request(std::int64_t client, std::int64_t request);
// Whether the request was cancelled (its client leaving does not count).
bool read_owner_stopped(const ReadOwnerRef &owner);
// Whether the request is received and not yet done with: what owns its reads still lives.
bool request_owned(std::int64_t client, std::int64_t request);
// Its request is done with (its answer made), though what owns its reads may live a while on.
void request_done(const ReadOwnerRef &owner);
void cancel_reads_of(std::int64_t client);
void cancel_reads_of_worker(int worker_id);
void cancel_all_reads();
// One connection to a relational database through a Qt SQL driver, made for one request on
// the thread that serves it and closed with the object. A kind whose driver this worker
// lacks fails with CoreDef::NO_SUCH_MODULE_ERROR and the driver's name.
class RelationalSource {
public:
    // Throws VMRError when the kind has no driver here or the database cannot be opened.
    // SQLite files are paths inside the worker's home. A read's check and its read-only
    // transaction follow the server reached, never the kind's name: a server speaking
    // PostgreSQL's protocol gets PostgreSQL's road unless it says it is CockroachDB or
    // Redshift; through ODBC, a server the driver names PostgreSQL (or one speaking its
    // protocol), MariaDB or MySQL is reached with the same address and login on that server's
    // own road, and only other servers are read through ODBC.
    RelationalSource(const velmoracore::RelationalConnConf &conf, const HomePaths &paths);
    ~RelationalSource();
    RelationalSource(const RelationalSource &) = delete;
    RelationalSource &operator=(const RelationalSource &) = delete;

    // The Qt driver that serves a kind ("QPSQL"), or empty when this worker has none for it.
    static QString qt_driver_for(const velmoracore::RelationalConnConf &conf);
    // The name a missing driver is reported by: the kind's lower-case name.
    static QString driver_name(velmoracore::VMRConn kind);

    using QueryResult = QueryRows;
    // Reads one query's rows, at most max_rows (all when unset), in the query's order: the
    // first rows are the query's own first ones (no wrapper holds the query; MariaDB stops at
    // the session's select limit, PostgreSQL fetches them from a cursor). The database decides what
    // one statement is: the text reaches it only through its one-statement road (PostgreSQL's
    // extended protocol through libpq; MariaDB's server-side prepare with multi-statements
    // off; SQLite's prepare, refusing any text after the first statement), so a text of
    // several statements is refused by the database whatever its comments and quotes. On the
    // servers it must also be a query: it is prepared (never run) as the operand of EXISTS,
    // where only a query parses (no compound statement, CALL, SET, SHOW, COPY or SELECT ...
    // INTO), and refused with NOT_A_QUERY otherwise. It runs in a read-only transaction the
    // statement cannot end into a writing one (PostgreSQL: on a session whose transactions are
    // read-only by default; MariaDB: the session's too; SQLite: query_only, a statement that
    // only reads, and an authorizer refusing ATTACH, VACUUM, writing pragmas and functions
    // that touch files), so a query that would write fails and changes nothing. A statement
    // that gives no columns is refused, never read as an empty result.
    // PostgreSQL's whole results come through COPY where the server has it.
    QueryResult query(const QString &sql, std::optional<std::int64_t> max_rows = std::nullopt);
    // The same, row by row only (never through COPY).
    QueryResult query_rows(const QString &sql, std::optional<std::int64_t> max_rows = std::nullopt);

    // Appends the frame's rows to table, creating it when missing. The name is used only as
    // one quoted identifier; the rows go in through COPY on PostgreSQL, as bound parameters
    // of batched prepared inserts elsewhere, all in one transaction (nothing is written, not
    // even the new table where the database can undo it, when a row fails). Returns what the
    // table does not hold as it was, one line per column it names.
    // stop is asked as the rows go (stopped) and before the commit (keep): a write it stops
    // is rolled back and throws WriteCancelled.
    QStringList write(const velmoracore::DataFrame &df, const QString &table, const velmoracore::WriteStop *stop = nullptr);
    // The same for frames of schema's columns that each_part hands to its argument one after
    // the other (a partitioned frame's parts, never whole in this process), in one transaction.
    QStringList write_parts(const velmoracore::DataFrame &schema,
                     const std::function<void(const std::function<void(const velmoracore::DataFrame &)> &)> &each_part,
                     const QString &table, const velmoracore::WriteStop *stop = nullptr);

    // The identifier quoted as one name in this database's dialect.
    QString quoted(const QString &identifier) const;

    // Rows per insert statement for a frame of ncols columns (bounded by the drivers'
    // parameter limits).
    static int batch_rows(int ncols);

private:
    QueryResult read(const QString &sql, std::optional<std::int64_t> max_rows, bool bulk);
    PgCopy &pg();
    PgCopy &pg_read();
    // What ends the statement this MariaDB connection runs (KILL QUERY of its id, from a
    // connection of its own); throws failure and the reason when its id cannot be read.
    std::function<void()> mysql_canceller(QSqlDatabase &db, const QString &failure) const;

    QString m_name;
    QString m_driver;
    // MariaDB's address and login, for the connection that cancels a read.
    struct Login {
        QString host, user, password, options;
        int port = -1;
    };
    Login m_login;
    // The databases speaking PostgreSQL's protocol: libpq's parameters, and its connections
    // opened on first use, one for reads (a read-only session) and one for COPY writes.
    struct PgParams;
    std::unique_ptr<PgParams> m_pg_params;
    std::unique_ptr<PgCopy> m_pg;
    std::unique_ptr<PgCopy> m_pg_read;
};

} // namespace velmora::worker
