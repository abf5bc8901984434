"""Prints what pandas.read_csv makes of a CSV file, as JSON, for the reader's comparison test.

Usage: /usr/bin/python3 pandas_csv_dump.py FILE SEP ENCODING
Output: {"columns": [...], "dtypes": [...], "rows": [[cell, ...], ...], "index": [...]} with
cells as text (floats in repr form, missing as null; "index" only when the file has row
labels), or {"error": "..."} when pandas refuses the file. An object column that holds only
True, False and missing values is reported as "bool": the reader's frame keeps such a column
as booleans with missing cells.
"""
import json
import math
import sys

import pandas as pd


def cell(v):
    if v is None:
        return None
    if isinstance(v, float):
        return None if math.isnan(v) else repr(v)
    if isinstance(v, bool):
        return "True" if v else "False"
    return str(v)


def main():
    path, sep, enc = sys.argv[1], sys.argv[2], sys.argv[3]
    if sep == "TAB":
        sep = "\t"
    try:
        df = pd.read_csv(path, sep=sep, encoding=enc)
    except Exception as exc:
        print(json.dumps({"error": "%s: %s" % (type(exc).__name__, exc)}))
        return
    rows = [[cell(v) for v in row] for row in df.astype(object).itertuples(index=False, name=None)]
    dtypes = []
    for name, t in zip(df.columns, df.dtypes):
        values = df[name].dropna()
        if str(t) == "object" and len(values) and all(isinstance(v, bool) for v in values):
            dtypes.append("bool")
        else:
            dtypes.append(str(t))
    out = {"columns": [str(c) for c in df.columns], "dtypes": dtypes, "rows": rows}
    if not isinstance(df.index, pd.RangeIndex) and len(df.index):
        out["index"] = [cell(v) for v in df.index.astype(object)]
        out["index_dtype"] = str(df.index.dtype)
    print(json.dumps(out))


if __name__ == "__main__":
    main()
