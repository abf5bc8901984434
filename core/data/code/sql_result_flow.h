#pragma once

// What a query does with the values on their way to each result column, read from the program
// SQLite compiled for it (EXPLAIN): which results pass the frame's numbers through, which are
// texts SQLite makes, and which turn a number past SQLite's integers into an integer. SQLite
// decides what the query computes; no text of the query is read here.

#include <QByteArray>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace velmoracore {

enum SqlFlow : std::uint8_t {
    // The frame's unsigned numbers past INT64_MAX, which SQLite holds as their digits, or a
    // text made of them.
    SQL_FLOW_UNSIGNED = 1,
    // A number past SQLite's integers: a frame's value read in this run, or a literal.
    SQL_FLOW_BIG = 2,
    // A text SQLite makes (a literal, ||, CAST AS TEXT, a text function) or a text column's.
    SQL_FLOW_TEXT = 4,
    // Turned into an integer (CAST AS INTEGER, %, bit operations, printf's %d, substr's places)
    // with such a number among its inputs: SQLite makes it INT64_MAX (or INT64_MIN) first.
    SQL_FLOW_CLAMPED = 8,
    // The frame's whole number past what a double holds exactly.
    SQL_FLOW_INEXACT = 16,
    // Computed from such a number, as the nearest decimal.
    SQL_FLOW_DECIMAL = 32,
    // The largest or smallest of the frame's unsigned numbers past INT64_MAX taken as texts (an
    // expression of them has no collation of the column's, so SQLite compares their digits).
    SQL_FLOW_TEXT_ORDER = 64,
};

struct SqlResultFlow {
    // False when the program could not be followed whole: SQLite gave none, it is too large,
    // or it holds an instruction this reading does not know (then named in unknown_op).
    bool known = false;
    std::string unknown_op;
    // The program holds a literal past SQLite's integers (read even when not followed).
    bool big_literal = false;
    // Per result column, the SqlFlow bits of every value that can reach it.
    std::vector<std::uint8_t> columns;
    // A comparison reads a value the frame holds past what a double holds exactly.
    bool compares_inexact = false;
    // Rows sorted by the frame's unsigned numbers past INT64_MAX as texts (read in this run).
    bool sorts_as_text = false;
};

// column_flow: the bits each column of the frame's table brings (by its index in the table).
SqlResultFlow sql_result_flow(sqlite3 *db, const QByteArray &sql, const std::vector<std::uint8_t> &column_flow);

// The instructions the reading knows, as SQLite 3.40 names them; any other makes a program's
// flow unknown. The generated code's copy of the reading is given the same list.
const std::vector<std::string_view> &sql_known_instructions();

// Tests only: the instruction named `from` reads as `to`, as a SQLite whose instructions differ
// would give it; empty names turn it off.
void sql_result_flow_rename_for_test(const std::string &from, const std::string &to);

} // namespace velmoracore
