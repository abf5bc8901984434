#pragma once

#include "core/data/data_frame.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

typedef struct pg_conn PGconn;

namespace velmora::worker {

// PostgreSQL through libpq: a query's rows read through the extended protocol (with COPY ...
// TO STDOUT where it can) and a frame's rows written with COPY ... FROM STDIN, in the text
// form. Names reach the statements only as quoted identifiers and values only as COPY data,
// never as SQL.
class PgCopy {
public:
    // The startup option every connection to PostgreSQL (libpq's, Qt's, psqlODBC's) is made
    // with: the driver's own statements at connect and ours resolve names in the catalogs only,
    // never on a path the user's role sets.
    static constexpr const char *FIXED_SEARCH_PATH = "-c search_path=pg_catalog,pg_temp";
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

    struct Rows {
        velmoracore::DataFrame df;
        bool complete = false; // every row of the result was read
    };
    // The rows of one statement, at most max_rows (all when unset), typed as Qt's PostgreSQL
    // driver types them, in a read-only transaction. Before the server parses the text,
    // check_reach refuses one that may call what writes. The text goes to the server only through
    // the extended protocol (a prepare, then COPY or an execute of one statement), so the
    // server itself refuses a text of more than one command, whatever its comments and quotes
    // say. Whole results of a query come through COPY where the server has it. Throws VMRError
    // with the server's reason. bulk false reads even whole results row by row.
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
                     const QString &quoted_table, const QStringList &quoted_cols, const QStringList &defs);

    // Sends the server a cancel request for what this connection runs; safe from any thread,
    // and after the connection is gone (it then does nothing).
    std::function<void()> canceller() const;

    // The search path the login's role would have had without FIXED_SEARCH_PATH (its role's and
    // database's settings, else the server's), which the user's statements get inside their
    // transaction. On the servers that take no startup option the session's own.
    const std::string &role_search_path();

    // One value in COPY's text form, escaped (backslash, tab, line feed, carriage return);
    // false when it holds a NUL.
    static bool append_escaped(std::string &out, std::string_view text);

    // The rows of one of the check's catalog queries (its parameters $1, $2... in their text
    // form), each a row of texts; a statement without rows (SAVEPOINT, SET) gives none. Throws
    // VMRError when the server refuses it.
    using CatalogRows = std::vector<std::vector<std::string>>;
    using CatalogQuery = std::function<CatalogRows(const char *sql, const std::vector<std::string> &params)>;
    // Throws VMRError (CALLS_A_WRITER, NOT_SURE_ONE_QUERY) for a text that may call a function
    // the server marks volatile (but those that only read), a type's input function given the
    // type's OID, or a foreign table that runs a program, through views, row security, domain
    // checks, casts, operators, argument defaults, inheritance children and partitions and the
    // built-ins that read the relations they are given, without running or even parsing it:
    // the catalogs are walked from the names the text holds, in the schemas the user's search
    // path or the text names. Its queries run inside the read's transaction before the text
    // reaches the server, under a search path of pg_catalog first (then pg_temp) set in a
    // savepoint it rolls back, so nothing of the user's runs, nothing is logged and the query
    // keeps its own path; on a throw the caller ends the transaction.
    static void check_reach(const QString &text, const CatalogQuery &rows);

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
    // check_reach over this connection; a refusal rolls the transaction back.
    void check_reach(const QString &text);
    PGconn *m_conn = nullptr;
};

} // namespace velmora::worker
