"""The pandas side of velmora-sources-bench: read_sql and to_sql on the same PostgreSQL table.

Usage: /usr/bin/python3 sources_bench.py HOST PORT USER PASSWORD DATABASE TABLE
Prints one JSON object with the timings in seconds (a missing key: not available).
"""
import json
import sys
import time

import pandas as pd
from sqlalchemy import create_engine, text
from sqlalchemy.engine import URL


def main():
    host, port, user, password, database, table = sys.argv[1:7]
    url = URL.create("postgresql+psycopg2", username=user, password=password, host=host, port=int(port),
                     database=database)
    engine = create_engine(url)
    res = {}
    t0 = time.perf_counter()
    df = pd.read_sql(text('select * from "%s"' % table.replace('"', '""')), engine)
    res["read_sql_s"] = time.perf_counter() - t0
    res["rows"] = len(df)
    with engine.begin() as c:
        c.execute(text('drop table if exists "pandas_written"'))
    t0 = time.perf_counter()
    df.to_sql("pandas_written", engine, index=False, chunksize=10000, method="multi")
    res["to_sql_s"] = time.perf_counter() - t0
    print(json.dumps(res))


if __name__ == "__main__":
    main()
