"""pandas' sum and describe() of the columns tst_col_stats writes, to the bit.

Usage: /usr/bin/python3 numpy_sums.py MANIFEST.json
The manifest lists {"name", "dtype", "values", "marks"}: raw values (float64, float32 or
int64, native order) and one byte a row, 0 for a missing row. Prints one JSON object:
{name: {"sum": hex, "mean": hex, "std": hex, "min": hex, ...}}: describe's figures by their row
names, and "sum" where pandas' sum is a float.
"""
import json
import sys

import numpy as np
import pandas as pd


def hexed(x):
    return float(x).hex()


def main():
    with open(sys.argv[1]) as f:
        cases = json.load(f)
    out = {}
    for c in cases:
        values = np.fromfile(c["values"], dtype=c["dtype"])
        marks = np.fromfile(c["marks"], dtype=np.uint8).astype(bool)
        if c["dtype"] == "int64":
            # A whole-number column with gaps is float64 to pandas.
            s = pd.Series(values)
            if not marks.all():
                s = s.astype("float64")
                s[~marks] = np.nan
        else:
            values[~marks] = np.nan
            s = pd.Series(values)
        figures = {k: hexed(v) for k, v in s.describe().items() if k != "count"}
        figures["mean"] = hexed(s.mean())
        if s.dtype.kind == "f":
            figures["sum"] = hexed(s.sum())
        out[c["name"]] = figures
    print(json.dumps(out))


if __name__ == "__main__":
    main()
