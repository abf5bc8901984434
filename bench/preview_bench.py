"""The pandas side of velmora-preview-bench: the first 1,000 rows of each CSV file.

Usage: /usr/bin/python3 preview_bench.py FILE.csv...
Prints one JSON object, file path -> the best of five timings in seconds.
"""
import json
import sys

import pandas as pd

from pandas_bench import best_of  # the same timing rule on both sides


def main():
    res = {path: best_of(5, lambda path=path: pd.read_csv(path, nrows=1000)) for path in sys.argv[1:]}
    print(json.dumps(res))


if __name__ == "__main__":
    main()
