"""Evaluates the pandas form of each case of expr_pandas_cases.json on the same small frames
that tst_expr_pandas builds, and writes what pandas gives as JSON.

Usage: expr_pandas.py CASES_JSON OUT_JSON
Filters give the kept row labels; formulas give the dtype and the values (None for missing,
integers as exact text). A truth-value column with gaps (object of bools, or pandas'
nullable boolean) is reported as "bool?".
"""
import json
import sys

import numpy as np
import pandas as pd


def frames():
    return {
        "unsigned": pd.DataFrame({
            "id": np.array([10000000000000000001, 10000000000000000002, 10000000000000000100, 1], dtype=np.uint64),
            "top": np.array([18446744073709551615, 0, 5, 7], dtype=np.uint64),
            "i": np.array([1, -2, 3, 4], dtype=np.int64),
        }),
        "signed": pd.DataFrame({
            "a": np.array([9007199254740993, -9223372036854775808, 5, 9223372036854775807], dtype=np.int64),
            "b": np.array([9007199254740992, 3, -9223372036854775807, 9223372036854775806], dtype=np.int64),
        }),
        "texts": pd.DataFrame({
            "big": pd.Series(["18446744073709551615", "9223372036854775808", "1", "0"], dtype=object),
            "neg": pd.Series(["-1", "9223372036854775808", "2", "3"], dtype=object),
            "gap": pd.Series([None, "9223372036854775808", "2", "3"], dtype=object),
            "frac": pd.Series(["1.5", "9223372036854775808", "2", "3"], dtype=object),
            "past": pd.Series(["18446744073709551616", "1", "2", "3"], dtype=object),
            "small": pd.Series(["1", "9223372036854775807", "-0", " +7 "], dtype=object),
            "signs": pd.Series(["-0", " +9223372036854775808 ", "007", "5"], dtype=object),
            "least": pd.Series(["-9223372036854775808", "0", "1", "2"], dtype=object),
            "below": pd.Series(["-9223372036854775809", "0", "1", "2"], dtype=object),
            "word": pd.Series(["x", "9223372036854775808", "1", "2"], dtype=object),
            "zeros": pd.Series(["-0", "1.5", " -0 ", "0"], dtype=object),
        }),
        # Whole numbers whose rounding to tens and beyond lands past 9.2e18, within their type,
        # and texts of decimals past a double's range.
        "rounds": pd.DataFrame({
            "i": np.array([9210000000000000001, 9223372036854775807, -9223372036854775808, 5], dtype=np.int64),
            "j": np.array([9210000000000000001, -9223372036854775808, 5, -5], dtype=np.int64),
            "u": np.array([9210000000000000001, 9223372036854775807, 12, 7], dtype=np.uint64),
            "far": pd.Series(["1e400", "-1e400", "1e-400", "-2.5e-400"], dtype=object),
        }),
        "truth": pd.DataFrame({
            "a": pd.Series([True, None, False, True, None, False], dtype=object),
            "b": pd.Series([True, True, None, None, None, False], dtype=object),
            "n": np.array([1, 2, 3, 4, 5, 6], dtype=np.int64),
        }),
    }


def cell(v):
    if v is None or v is pd.NA or (isinstance(v, float) and np.isnan(v)):
        return None
    if isinstance(v, (bool, np.bool_)):
        return bool(v)
    if isinstance(v, (int, np.integer)):
        return str(int(v))
    if isinstance(v, (float, np.floating)):
        # -0.0 and infinities as their texts: JSON has none of them.
        if np.isinf(v):
            return "inf" if v > 0 else "-inf"
        return "-0.0" if v == 0 and np.signbit(v) else float(v)
    return str(v)


def dtype_of(s):
    if str(s.dtype) == "boolean":
        return "bool?"
    if s.dtype == object:
        present = [v for v in s if cell(v) is not None]
        if present and all(isinstance(v, (bool, np.bool_)) for v in present):
            return "bool?"
    return str(s.dtype)


def main():
    cases_path, out_path = sys.argv[1:3]
    with open(cases_path, encoding="utf-8") as f:
        cases = json.load(f)
    out = {}
    for case in cases:
        # The case's own pandas form (fixed test data, not user input).
        res = eval(case["pandas"], {"pd": pd, "np": np}, {"df": frames()[case["frame"]]})
        if "filter" in case:
            out[case["name"]] = {"rows": [int(i) for i in res.index]}
        else:
            out[case["name"]] = {"dtype": dtype_of(res), "values": [cell(v) for v in res]}
    with open(out_path, "w", encoding="utf-8") as f:
        json.dump(out, f)


if __name__ == "__main__":
    main()
