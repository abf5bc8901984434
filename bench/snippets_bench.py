"""The pandas side of velmora-snippets-bench: a snippet on a 10,000-row sample of a loaded file.

Usage: /usr/bin/python3 snippets_bench.py FILE.csv SNIPPET.py
Prints one JSON object with the best of three timings in seconds (sampling and the call).
"""
import json
import sys

import pandas as pd

from pandas_bench import best_of  # the same timing rule on both sides


def main():
    df = pd.read_csv(sys.argv[1])
    scope = {}
    with open(sys.argv[2], encoding="utf-8") as f:
        exec(compile(f.read(), sys.argv[2], "exec"), scope)
    clip = scope["clip_outliers"]
    res = {
        "top": best_of(3, lambda: clip(df=df.head(10000).copy(), column="unit_price")),
        "random": best_of(3, lambda: clip(df=df.sample(n=10000, random_state=42).copy(), column="unit_price")),
    }
    print(json.dumps(res))


if __name__ == "__main__":
    main()
