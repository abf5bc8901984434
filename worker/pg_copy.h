#pragma once

#include "core/data/data_frame.h"
#include "worker/pg_read_check.h"
#include "worker/sql_common.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

typedef struct pg_conn PGconn;

namespace velmoracore {
struct WriteStop;
}

namespace velmora::worker {

// PostgreSQL through libpq: a query's rows read through the extended protocol (with COPY ...
// TO STDOUT where it can) and a frame's rows written with COPY ... FROM STDIN, in the text
// form. Names reach the statements only as quoted identifiers and values only as COPY data,
// never as SQL.
class PgCopy {
public:
    // The startup option every connection to PostgreSQL that runs statements of its own as it
    // connects is made with (Qt's, psqlODBC's): they resolve names in the catalogs only, never
    // on a path the user's role sets. libpq's own sets it as its second statement, after asking
    // the login's path.
    static constexpr const char *FIXED_SEARCH_PATH = "-c search_path=pg_catalog,pg_temp";
    // The startup options of a connection of ours: those PGOPTIONS gives in the worker's
    // environment (libpq's default, which an "options" of ours would replace), then ours, which
    // win for the settings they name, as a later -c does.
    static std::string startup_options(const char *ours);
    // The same as a quoted value of a connection string (Qt's driver's options, psqlODBC's
    // pqopt). Throws VMRError when PGOPTIONS holds what such a string cannot carry.
    static QString quoted_startup_options(const char *ours);
    struct Params {
        QString host;
        int port = -1;
        QString database;
        QString user;
        QString password;
        int connect_timeout_secs = 15;
        // A session for reads: every transaction in it is read-only unless it says otherwise
        // (default_transaction_read_only), so no statement of a query outlives its read-only
        // transaction as a write.
        bool read_only = false;
        // The server takes COPY (query) TO STDOUT (not the databases speaking the protocol).
        bool copy_out = true;
    };
    // Throws VMRError when the server cannot be reached or refuses the login.
    explicit PgCopy(const Params &p);
    ~PgCopy();
    PgCopy(const PgCopy &) = delete;
    PgCopy &operator=(const PgCopy &) = delete;

    using Rows = QueryRows;
    // The rows of one statement, at most max_rows (all when unset), typed as Qt's PostgreSQL
    // driver types them, in a read-only transaction. Before then, the read check
    // (pg_read_check.h) refuses one that is not one query or may call what writes. The text
    // goes to the server only through the extended protocol: the check's one Parse of it (the
    // server refuses a second command, whatever its comments and quotes say), then the read's
    // prepare, cursor or COPY of the text it parsed. Whole results of a query come through COPY
    // where the server has it. Throws VMRError with the server's reason. bulk false reads even
    // whole results row by row.
    Rows read(const QString &sql, std::optional<std::int64_t> max_rows, bool bulk = true);

    // Creates the table when missing (defs: quoted name and type of each column) and appends
    // the frame's rows, all in one transaction: on any failure nothing stays, not even the
    // new table. A text holding a NUL character is refused (PostgreSQL's texts cannot hold
    // one). Throws VMRError or ValueError.
    void write(const velmoracore::DataFrame &df, const QString &quoted_table, const QStringList &quoted_cols,
               const QStringList &defs);
    // The same for frames of these columns that each_part hands to its argument one after the
    // other (a partitioned frame's parts), all in one COPY and one transaction.
    void write_parts(const std::function<void(const std::function<void(const velmoracore::DataFrame &)> &)> &each_part,
                     const QString &quoted_table, const QStringList &quoted_cols, const QStringList &defs,
                     const velmoracore::WriteStop *stop = nullptr);

    // Sends the server a cancel request for what this connection runs; safe from any thread,
    // and after the connection is gone (it then does nothing).
    std::function<void()> canceller() const;
    // The same for any libpq connection (null: one that does nothing).
    static std::function<void()> canceller_of(PGconn *conn);

    // The search path the server gives the login (as psql would have it), asked as the
    // session's first statement, which the user's statements get inside their transaction.
    // On the servers that take no startup option the session's own.
    const std::string &role_search_path();

    // Whether the session reads a backslash in a plain '...' as itself
    // (standard_conforming_strings, as the server reported it; a server that reports none
    // reads it as an escape).
    bool standard_strings() const;

    // One value in COPY's text form, escaped (backslash, tab, line feed, carriage return);
    // false when it holds a NUL.
    static bool append_escaped(std::string &out, std::string_view text);

private:
    void exec(const char *sql);
    // A read's transaction: read-only, under the role's path (the check sets its own inside).
    void begin_read();
    // The role's path for the rest of this transaction.
    void use_role_path();
    std::optional<std::string> m_role_path;
    void prepare(const std::string &sql);
    Rows read_rows(std::optional<std::int64_t> max_rows);
    bool m_copy_out = true;
    [[noreturn]] void fail(const QString &what, bool with_reason = true);
    // The read check (pg_read_check.h) over this connection, in transactions of its own that
    // it ends; a refusal throws.
    void check_reach(const QString &text, const std::string &query);
    PgCatalogQuery catalog();
    std::map<std::string, std::string> m_catalog_statements; // the check's walks prepared, by their text
    // A transaction of the check's (start its statement), under the role's path.
    void check_transaction(const char *start);
    // Whether this login may keep the check's statements out of the server's log.
    bool quiet_log();
    std::optional<bool> m_quiet_log;
    // The text prepared as the unnamed statement, the tree of the server's parse of it
    // returned when show_tree (else empty). Throws VMRError with the server's reason.
    std::string parse_checked(const std::string &query, bool show_tree);
    // Throws VMRError (NO_COLUMNS) unless the unnamed statement gives rows.
    void check_gives_rows();
    // The text prepared as the unnamed statement, once it has been prepared as a query.
    void prepare_query(const std::string &query);
    PGconn *m_conn = nullptr;
};

} // namespace velmora::worker
