"""The Python peers of velmora-code-bench: Debian's pandas running the same Python and
Python's sqlite3 running the same SQL, on the same file.

Usage: /usr/bin/python3 code_bench.py FILE.csv [--no-sqlite]
Prints one JSON object with timings in seconds (pandas: best of three; sqlite3: one run,
the table loaded beforehand and not timed).
"""
import json
import sqlite3
import sys

import pandas as pd

from pandas_bench import best_of

CATS = "('category_01', 'category_07', 'category_13', 'category_29', 'category_42')"
SQL = {
    "sql_filter": "SELECT * FROM df WHERE unit_price > 500 AND (category = 'category_01' OR category = 'category_07' "
                  "OR category = 'category_13' OR category = 'category_29' OR category = 'category_42')",
    "sql_filter_exact": "SELECT * FROM df WHERE quantity > 2.5 AND unit_price < 9007199254740993 AND (category = "
                        "'category_01' OR category = 'category_07' OR category = 'category_13' OR category = 'category_29' "
                        "OR category = 'category_42')",
    "sql_group": "SELECT key1000, SUM(amount), AVG(amount), COUNT(amount), SUM(unit_price), AVG(unit_price), "
                 "COUNT(unit_price) FROM df GROUP BY key1000",
    "sql_sort": "SELECT * FROM df ORDER BY city, quantity DESC",
}


def add_total(df):
    df['total'] = df['unit_price'] * df['quantity']
    return df


def udf_double(x):
    return x * 2


def udf_bucket(x):
    return 'high' if x > 500 else 'low'


def main():
    df = pd.read_csv(sys.argv[1])
    df["key1000"] = df["customer_id"] % 1000
    res = {
        "code_add_column": best_of(3, lambda: add_total(df.copy())),
        "udf_column": best_of(3, lambda: udf_double(df["unit_price"])),
        "udf_row": best_of(3, lambda: df["unit_price"].apply(udf_bucket)),
    }
    if "--no-sqlite" not in sys.argv:
        con = sqlite3.connect(":memory:")
        df.to_sql("df", con, index=False)
        for key, q in SQL.items():
            res[key] = best_of(1, lambda: con.execute(q).fetchall())
    print(json.dumps(res))


if __name__ == "__main__":
    main()
