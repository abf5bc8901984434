"""Prints what pandas.read_csv makes of a CSV file, as JSON, for the reader's comparison test.

Usage: /usr/bin/python3 pandas_csv_dump.py FILE SEP ENCODING
   or: /usr/bin/python3 pandas_csv_dump.py --serve  (one JSON array [FILE, SEP, ENCODING] a line
       on standard input, one answer a line on standard output, so pandas is imported once)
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


def dump(path, sep, enc):
    if sep == "TAB":
        sep = "\t"
    try:
        df = pd.read_csv(path, sep=sep, encoding=enc)
    except Exception as exc:
        return {"error": "%s: %s" % (type(exc).__name__, exc)}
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
    return out


def main():
    if sys.argv[1:] == ["--serve"]:
        for line in sys.stdin:
            print(json.dumps(dump(*json.loads(line))), flush=True)
        return
    print(json.dumps(dump(sys.argv[1], sys.argv[2], sys.argv[3])))


if __name__ == "__main__":
    main()
