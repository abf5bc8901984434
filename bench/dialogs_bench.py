"""The pandas side of velmora-dialogs-bench: unique of the same three columns.

Usage: /usr/bin/python3 dialogs_bench.py FILE.csv
Prints one JSON object with the best of five timings in seconds.
"""
import json
import sys

import pandas as pd

from pandas_bench import best_of  # the same timing rule on both sides


def main():
    df = pd.read_csv(sys.argv[1], usecols=["category", "order_id", "ordered_at"])
    df["ordered_at"] = pd.to_datetime(df["ordered_at"])
    res = {key: best_of(5, lambda key=key: df[key].unique()) for key in ["category", "order_id", "ordered_at"]}
    print(json.dumps(res))


if __name__ == "__main__":
    main()
