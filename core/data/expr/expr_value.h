#pragma once

// Internal value vectors of the evaluator (not part of the public interface).

#include "core/data/data_frame.h"
#include "core/data/step_stop.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmoracore::expr::detail {

// The stop of the evaluation that runs on this thread (one that never stops outside one): the
// passes of the operators and functions look at it without it being handed through each call.
const StepStop &eval_stop() noexcept;
class EvalStopScope {
public:
    explicit EvalStopScope(const StepStop &stop);
    ~EvalStopScope();
    EvalStopScope(const EvalStopScope &) = delete;
    EvalStopScope &operator=(const EvalStopScope &) = delete;

private:
    const StepStop *m_outer;
};

enum class VT : std::uint8_t { Null, Num, Int, Bool, Text, Date };

// A column of values or one value repeated. Missing: NaN for Num, NAT for Date, valid[i] == 0
// for Int, Bool and Text.
struct Val {
    VT t = VT::Null;
    bool scalar = true;
    bool u = false; // Int only: the 64 bits of each value are an unsigned integer
    bool delta = false; // Int only: nanoseconds of a time difference (a date minus a date)
    std::int64_t n = 1;

    const double *d = nullptr;
    const std::int64_t *i = nullptr;     // Int and Date
    const std::uint8_t *b = nullptr;     // Bool
    const std::uint8_t *valid = nullptr; // Int, Bool, Text; null = all present
    std::vector<std::string_view> s;     // Text (size n, or 1 for a scalar)
    QString tz;                          // Date

    // Storage the pointers may refer to.
    std::vector<double> d_own;
    std::vector<std::int64_t> i_own;
    std::vector<std::uint8_t> b_own;
    std::vector<std::uint8_t> valid_own;
    std::shared_ptr<std::vector<std::string>> s_own;
    Column keep;

    Val() = default;
    Val(const Val &) = delete;
    Val &operator=(const Val &) = delete;
    Val(Val &&) = default;
    Val &operator=(Val &&) = default;

    std::int64_t at(std::int64_t row) const { return scalar ? 0 : row; }
    bool present(std::int64_t row) const
    {
        const std::int64_t k = at(row);
        switch (t) {
        case VT::Null: return false;
        case VT::Num: return !std::isnan(d[k]);
        case VT::Date: return i[k] != NAT;
        default: return !valid || valid[k];
        }
    }
    double num(std::int64_t row) const // Num, Int, Bool as double; NaN when missing
    {
        const std::int64_t k = at(row);
        switch (t) {
        case VT::Num: return d[k];
        case VT::Int:
            if (valid && !valid[k])
                return std::numeric_limits<double>::quiet_NaN();
            return u ? double(std::uint64_t(i[k])) : double(i[k]);
        case VT::Bool: return (!valid || valid[k]) ? double(b[k]) : std::numeric_limits<double>::quiet_NaN();
        default: return std::numeric_limits<double>::quiet_NaN();
        }
    }
    bool is_numeric() const { return t == VT::Num || t == VT::Int || t == VT::Bool; }
};

Val make_null();
Val make_num(double v);
Val make_int(std::int64_t v);
Val make_uint(std::uint64_t v);
Val make_bool(bool v);
Val make_text(std::string v);
Val make_date(std::int64_t ns, const QString &tz = {});
Val num_vector(std::vector<double> v);
Val int_vector(std::vector<std::int64_t> v, std::vector<std::uint8_t> valid = {});
Val bool_vector(std::vector<std::uint8_t> v, std::vector<std::uint8_t> valid = {});
Val text_vector(std::shared_ptr<std::vector<std::string>> v, std::vector<std::uint8_t> valid = {});
Val date_vector(std::vector<std::int64_t> v, const QString &tz = {});
Val from_column(const Column &c);
// An unsigned value as the catalogue functions take it: signed integers while every value
// fits, decimals otherwise.
void to_signed_or_decimal(Val &v, std::int64_t rows);
Column to_column(const Val &v, std::int64_t rows);
// a % b of whole numbers, with numpy's rules for unsigned ones.
Val int_remainder(Val &a, Val &b, std::int64_t rows, int pos);

QString type_text(VT t);

} // namespace velmoracore::expr::detail
