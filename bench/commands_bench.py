"""The pandas side of velmora-commands-bench: the same pivot, time sample and counts.

Usage: /usr/bin/python3 commands_bench.py FILE.csv
Prints one JSON object with the best of five timings in seconds.
"""
import json
import sys

import pandas as pd

from pandas_bench import best_of  # the same timing rule on both sides


def main():
    df = pd.read_csv(sys.argv[1], usecols=["order_id", "customer_id", "unit_price", "amount", "category", "ordered_at"])
    df["key1000"] = df["customer_id"] % 1000
    df["ordered_at"] = pd.to_datetime(df["ordered_at"])
    res = {
        "pivot": best_of(5, lambda: pd.pivot_table(df, values="unit_price", index=["key1000"], aggfunc="mean").reset_index()),
        "time_sample": best_of(5, lambda: df.set_index("ordered_at")["amount"].resample("D").sum()),
        "count_category": best_of(5, lambda: df["category"].nunique(dropna=False)),
        "count_order_id": best_of(5, lambda: df["order_id"].nunique(dropna=False)),
    }
    print(json.dumps(res))


if __name__ == "__main__":
    main()
