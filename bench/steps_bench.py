"""The pandas side of velmora-steps-bench: the same step operations on the same file.

Usage: /usr/bin/python3 steps_bench.py FILE.csv [--code-tab | --only KEY,KEY...]
Prints one JSON object with the best of three timings in seconds.
"""
import json
import sys
import time

import pandas as pd

from pandas_bench import best_of  # the same timing rule on both sides


def some_operation(d):
    d["amount x 2"] = d["amount"] * 2
    return d


def main():
    df = pd.read_csv(sys.argv[1])
    if "--code-tab" in sys.argv[2:]:
        # The code tab's test: a 10,000-row sample, then the function.
        print(json.dumps({
            "code_top": best_of(3, lambda: some_operation(df.head(10000).copy())),
            "code_random": best_of(3, lambda: some_operation(df.sample(10000, random_state=42).copy())),
        }))
        return
    df["key1000"] = df["customer_id"] % 1000
    right = pd.DataFrame({"key1000": range(1000), "weight": [i * 0.5 for i in range(1000)]})
    times = df["ordered_at"].dropna().drop_duplicates().head(1000)
    right_times = pd.DataFrame({"ordered_at": times.values, "weight": [i * 0.5 for i in range(len(times))]})
    cats = ["category_01", "category_07", "category_13", "category_29", "category_42"]
    sums = {"amount": ["sum", "mean", "count"], "unit_price": ["sum", "mean", "count"]}
    ops = {
        "scan": lambda: df["unit_price"].sum(),
        "sort_float": lambda: df.sort_values(["unit_price"], kind="mergesort"),
        "sort_two": lambda: df.sort_values(["city", "quantity"], ascending=[True, False], kind="mergesort"),
        "sort_text": lambda: df.sort_values(["comment"], kind="mergesort"),
        "filter": lambda: df[(df["unit_price"] > 500) & df["category"].isin(cats)],
        "group_by": lambda: df.groupby("key1000").agg(sums).reset_index(),
        "group_by_city": lambda: df.groupby("city").agg(sums).reset_index(),
        "group_by_times": lambda: df.groupby("ordered_at").agg({"amount": ["sum", "count"]}).reset_index(),
        "group_by_two": lambda: df.groupby(["city", "customer_id"]).agg({"amount": ["sum", "count"]}).reset_index(),
        "join": lambda: pd.merge(df, right, how="inner", on="key1000", suffixes=("", "_right")),
        "join_times": lambda: pd.merge(df, right_times, how="inner", on="ordered_at", suffixes=("", "_right")),
        "describe": lambda: df[["unit_price"]].describe(),
        "fill_average": lambda: df.assign(**{c: df[c].fillna(df[c].mean()) for c in ("unit_price", "discount")}),
        "formula": lambda: df.assign(total=df["unit_price"] * df["quantity"]),
        "to_datetime": lambda: pd.to_datetime(df["ordered_at"], format="%Y-%m-%dT%H:%M:%S"),
        "one_hot": lambda: pd.get_dummies(df, columns=["category"], prefix="cat"),
        "pivot": lambda: df.pivot_table(values="amount", index="key1000", aggfunc="sum").reset_index(),
        "pivot_labels": lambda: df.pivot_table(values="amount", index="key1000", columns="category",
                                               aggfunc="sum").reset_index(),
    }
    # --only KEY,KEY: those operations alone, as the engine's --only runs them.
    only = None
    if "--only" in sys.argv[2:]:
        only = set(sys.argv[sys.argv.index("--only") + 1].split(","))
    # The scan takes milliseconds: the best of eleven, as the engine and the peers take eleven.
    res = {key: best_of(11 if key == "scan" else 3, op) for key, op in ops.items() if only is None or key in only}
    if only is not None and "group_by" not in only and "scan" not in only:
        print(json.dumps(res))
        return
    # The group by's figures to the last bit, with each number read as its nearest double, as
    # the engine reads it: "group_by_bits <column> <code>" -> the groups' values as hex.
    exact = pd.read_csv(sys.argv[1], usecols=["customer_id", "amount", "unit_price"], float_precision="round_trip")
    exact["key1000"] = exact["customer_id"] % 1000
    res["scan_bits"] = float(exact["unit_price"].sum()).hex()
    figures = exact.groupby("key1000").agg({"amount": ["sum", "mean", "count"], "unit_price": ["sum", "mean", "count"]})
    for column, code in figures.columns:
        res["group_by_bits %s %s" % (column, code)] = [float(v).hex() for v in figures[(column, code)]]
    print(json.dumps(res))


if __name__ == "__main__":
    main()
