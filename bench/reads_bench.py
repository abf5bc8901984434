"""pandas beside velmora-bench's "reads": the same files read as the application's reader
reads them, the best of three each. Prints one JSON object {kind: seconds}; a kind pandas
cannot read here (Parquet: no pyarrow nor fastparquet in Debian 12) is left out."""
import json
import sys
import time

import pandas as pd


def best_of(runs, f):
    best = float("inf")
    for _ in range(runs):
        t0 = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - t0)
    return best


def preview_count(path):
    """The first 1,000 rows, and the line feeds of the whole file counted a megabyte at a time."""
    pd.read_csv(path, nrows=1000)
    lines = 0
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(1 << 20), b""):
            lines += piece.count(b"\n")
    return lines


def main():
    out = {}
    readers = {
        "json_records": lambda p: pd.read_json(p, orient="records"),
        "json_lines": lambda p: pd.read_json(p, lines=True),
        "json_columns": lambda p: pd.read_json(p, orient="columns"),
        "xlsx": lambda p: pd.read_excel(p, engine="openpyxl"),
        "csv_utf16": lambda p: pd.read_csv(p, encoding="utf-16"),
        "preview_count": preview_count,
    }
    for arg in sys.argv[1:]:
        kind, path = arg.split("=", 1)
        if kind in readers:
            out[kind] = best_of(1 if kind == "xlsx" else 3, lambda: readers[kind](path))
    print(json.dumps(out))


main()
