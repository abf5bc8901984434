#pragma once

#include "core/data/data_frame.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

typedef struct pg_conn PGconn;

namespace velmora::worker {

// PostgreSQL's bulk roads through libpq: a query's rows read with COPY ... TO STDOUT and a
// frame's rows written with COPY ... FROM STDIN, both in the text form. Names reach the
// statements only as quoted identifiers and values only as COPY data, never as SQL.
class PgCopy {
public:
    struct Params {
        QString host;
        int port = -1;
        QString database;
        QString user;
        QString password;
        int connect_timeout_secs = 15;
    };
    // Throws VMRError when the server cannot be reached or refuses the login.
    explicit PgCopy(const Params &p);
    ~PgCopy();
    PgCopy(const PgCopy &) = delete;
    PgCopy &operator=(const PgCopy &) = delete;

    // The rows of one query, read in a read-only transaction and typed as Qt's PostgreSQL
    // driver types them; nullopt when the statement cannot run as a COPY (not one query
    // returning rows, or one that would write): nothing of it was then kept, and the caller
    // reads it as written. Throws VMRError when the rows fail midway.
    std::optional<velmoracore::DataFrame> load(const QString &sql);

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

    // One value in COPY's text form, escaped (backslash, tab, line feed, carriage return);
    // false when it holds a NUL.
    static bool append_escaped(std::string &out, std::string_view text);

private:
    void exec(const char *sql);
    [[noreturn]] void fail(const QString &what);
    PGconn *m_conn = nullptr;
};

} // namespace velmora::worker
