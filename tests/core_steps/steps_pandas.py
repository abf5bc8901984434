"""Runs the step cases of pandas_cases.json with pandas and writes the expected results.

Usage: steps_pandas.py CASES_JSON DATA_DIR OUT_DIR
An input named "@name" is OUT_DIR/name, written by the test before it runs this.
For each case it writes OUT_DIR/<name>.csv and OUT_DIR/<name>.dtypes.json (column -> dtype).
Truth values with gaps (pandas' object column of True/False/NaN, or its nullable "boolean")
are reported as "bool", the engine's type of such a column.
"""
import json
import os
import sys

import pandas as pd

AGG_FLAT_SEP = "_"


def flat_group_names(keys, agg_items):
    names = []
    for col, codes in agg_items:
        for code in codes:
            if len(codes) == 1 and col not in keys:
                names.append(col)
            else:
                names.append(col + AGG_FLAT_SEP + code)
    return names


def run_step(df, step, data_dir, case):
    kind = step["step_type"]
    p = step.get("step_params", {})
    if kind == "SORT":
        return df.sort_values(p["COLUMN_LIST"], ascending=p["ASCENDING_LIST"], kind="mergesort", na_position="last")
    if kind == "DELETE_COLUMNS":
        return df.drop(columns=p["COLUMN_LIST"])
    if kind == "RENAME_COLUMN":
        return df.rename(columns={p["FROM_COLUMN_NAME"]: p["TO_COLUMN_NAME"]})
    if kind == "RENAME_COLUMNS":
        return df.rename(columns=dict(p["COLUMNS_DICT"]))
    if kind in ("RUN_FILTER", "RUN_FORMULA"):
        # The case's own pandas form of the expression (fixed test data, not user input).
        return eval(step["pandas"], {"pd": pd}, {"df": df})
    if kind == "CHANGE_COLUMN_TYPE":
        col, t = p["COLUMN_NAME"], p["COLUMN_TYPE"]
        df = df.copy()
        if t == "Text":
            df[col] = df[col].astype(str)
        elif t == "Integer":
            df[col] = df[col].astype("int64")
        elif t == "Decimal":
            df[col] = df[col].astype("float64")
        elif t == "Date Time":
            df[col] = pd.to_datetime(df[col])
        elif t == "Boolean":
            df[col] = df[col].astype(bool)
        return df
    if kind == "HANDLE_MISSING":
        tech, cols, custom = p["HANDLE_MISSING_TECHNIQUE"], p["COLUMN_LIST"], p.get("HANDLE_MISSING_CUSTOM_VALUE")
        if tech == "delete":
            return df.dropna(subset=cols or None)
        df = df.copy()
        for c in cols or list(df.columns):
            if tech == "polynomial":
                if pd.api.types.is_numeric_dtype(df[c]):
                    df[c] = df[c].interpolate(method="polynomial", order=2)
            elif tech == "average":
                df[c] = df[c].fillna(df[c].mean())
            elif tech == "minimum":
                df[c] = df[c].fillna(df[c].dropna().min())
            elif tech == "maximum":
                df[c] = df[c].fillna(df[c].dropna().max())
            elif tech == "custom":
                value = custom
                if pd.api.types.is_numeric_dtype(df[c]):
                    value = float(custom)
                df[c] = df[c].fillna(value)
        return df
    if kind == "CATEGORICAL_MAP":
        df = df.copy()
        df[p["COLUMN_NAME"] + p.get("COLUMN_SUFFIX", "")] = df[p["COLUMN_NAME"]].astype("category").cat.codes
        return df
    if kind == "ONE_HOT":
        return pd.get_dummies(df, columns=[p["COLUMN_NAME"]], prefix=p.get("COLUMN_PREFIX") or p["COLUMN_NAME"])
    if kind == "SPLIT_COLUMN":
        col = p["COLUMN_NAME"]
        parts = df[col].str.split(p["SPLIT_USING"], n=p.get("NUMBER_OF_SPLITS", -1), expand=True)
        pos = list(df.columns).index(col) + 1
        df = df.copy()
        for j in range(parts.shape[1]):
            df.insert(pos + j, "%s_%d" % (col, j + 1), parts[j])
        return df
    if kind == "UPDATE_VALUES":
        col, old, new = p["COLUMN_NAME"], p["OLD_VALUE"], p["NEW_VALUE"]
        df = df.copy()
        mask = df[col].isna() if old is None else df[col] == old
        df.loc[mask, col] = new
        if new is None and df[col].dtype == object:
            pass
        return df
    if kind == "GROUP_BY":
        keys = list(dict.fromkeys(p["COLUMN_LIST"]))
        items = p["GROUP_BY_AGG_DICT"]
        out = df.groupby(keys).agg({c: codes for c, codes in items})
        out.columns = flat_group_names(keys, items)
        return out.reset_index()
    if kind == "TIME_SAMPLE":
        d, s = p["TIME_SAMPLE_DATE_COL"], p["TIME_SAMPLE_SUMMARY_COL"]
        out = df.set_index(d).resample(p["TIME_SAMPLE_FREQUENCY"])[s].agg(p["TIME_SAMPLE_AGG_METHOD"])
        return out.reset_index()
    if kind == "JOIN":
        right = pd.read_csv(os.path.join(data_dir, case["right"]))
        how = p["JOIN_TECHNIQUE"]
        suffixes = ("", p["JOIN_SUFFIX_FOR_OVERLAP"] or "_right")
        if how == "cross":
            return pd.merge(df, right, how="cross", suffixes=suffixes)
        out = pd.merge(df, right, how=how, left_on=p["LEFT_KEY_COLUMN_NAME"], right_on=p["RIGHT_KEY_COLUMN_NAME"],
                       suffixes=suffixes, indicator=bool(p.get("JOIN_SUMMARY_COLUMN")))
        if "_merge" in out.columns:
            out["_merge"] = out["_merge"].astype(str)
        return out
    raise ValueError("unknown step " + kind)


def dtype_name(s):
    if str(s.dtype) == "boolean":
        return "bool"
    if s.dtype == object:
        present = s.dropna()
        if len(present) and all(isinstance(v, bool) for v in present):
            return "bool"
    return str(s.dtype)


PIVOT_CODES = {"Average": "mean", "Sum": "sum", "Median": "median", "Min": "min", "Max": "max",
               "Std. Dev.": "std", "Variance": "var", "Product": "prod"}


def input_path(name, data_dir, out_dir):
    # "@name": a file the test wrote beside the results (large generated data).
    return os.path.join(out_dir, name[1:]) if name.startswith("@") else os.path.join(data_dir, name)


def main():
    cases_path, data_dir, out_dir = sys.argv[1:4]
    with open(cases_path, encoding="utf-8") as f:
        cases = json.load(f)
    for case in cases:
        # Cases compared exactly read each number as its nearest double, as the engine does.
        df = pd.read_csv(input_path(case["input"], data_dir, out_dir),
                         float_precision="round_trip" if case.get("exact") else None)
        for col in case.get("float32", []):
            df[col] = df[col].astype("float32")
        op = case.get("op")
        index = False
        if op == "describe":
            if case.get("columns"):
                df = df[case["columns"]]
            df = df.describe()
            index = True
        elif op == "pivot":
            code = PIVOT_CODES[case["method"]]
            if case.get("column"):
                df = pd.pivot_table(df, values=case["value"], index=case["index"], columns=case["column"], aggfunc=code)
                df.columns = [str(c) for c in df.columns]
                df = df.reset_index()
            else:
                df = df.groupby(case["index"])[case["value"]].agg(code).reset_index()
                df = df.rename(columns={case["value"]: case["method"] + " of " + case["value"]})
        else:
            for step in case["steps"]:
                df = run_step(df, step, data_dir, case)
        base = os.path.join(out_dir, case["name"])
        df.to_csv(base + ".csv", index=index, index_label="stat" if index else None,
                  date_format="%Y-%m-%d %H:%M:%S")
        with open(base + ".dtypes.json", "w", encoding="utf-8") as f:
            json.dump({str(c): dtype_name(df[c]) for c in df.columns}, f)


if __name__ == "__main__":
    main()
