#pragma once

// Syntax tree of the filter and formula language.

#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

namespace velmoracore::expr {

enum class NodeKind {
    Number,   // 1, -1.5, .5 (the sign is a unary minus node)
    Text,     // 'a', "b"
    Bool,     // True, False
    Blank,    // BLANK: a missing value
    Column,   // col[name]
    List,     // [a, b]
    Unary,    // -x, not x
    Binary,   // arithmetic, comparison, and/or
    Call,     // NAME(args)
    Method,   // target.startswith(args)
};

enum class Op {
    None,
    Neg,
    Not,
    Add,
    Sub,
    Mul,
    Div,
    Mod,
    Eq,
    Ne,
    Lt,
    Le,
    Gt,
    Ge,
    And,
    Or,
};

struct Node {
    NodeKind kind = NodeKind::Blank;
    int pos = 0;          // 1-based position of the node's first character
    Op op = Op::None;
    double number = 0;    // Number
    bool is_int = false;  // Number written without fraction or exponent that fits int64
    bool is_uint = false; // such a Number from 2^63 to 2^64 - 1 (its bits in integer)
    std::int64_t integer = 0;
    QString text;         // Text value, column name, function or method name
    bool flag = false;    // Bool
    std::vector<std::unique_ptr<Node>> args; // operands, list items or call arguments
                                             // (Method: args[0] is the target)

    Node() = default;
    Node(const Node &) = delete;
    Node &operator=(const Node &) = delete;
    ~Node(); // frees the children without recursion: operator chains are thousands deep
};

using NodePtr = std::unique_ptr<Node>;

QString op_text(Op op);

} // namespace velmoracore::expr
