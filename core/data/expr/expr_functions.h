#pragma once

#include "core/data/expr/expr_value.h"

#include <QString>

#include <functional>

namespace velmoracore::expr::detail {

using FnImpl = std::function<Val(std::vector<Val> &args, std::int64_t rows, int pos)>;

struct FnSpec {
    int min_args;
    int max_args; // -1: any number
    bool aggregates = false; // reads the whole column (result depends on other rows)
    bool whole_unsigned = false; // takes unsigned 64-bit values as they are (a text of one is its digits)
    bool exact_unsigned = false; // computes unsigned 64-bit values exactly, typed as pandas types them
    FnImpl impl;
};

// nullptr when unknown.
const FnSpec *find_builtin(const QString &upper_name);
QStringList builtin_names();

} // namespace velmoracore::expr::detail
