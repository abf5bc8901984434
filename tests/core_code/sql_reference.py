# Reference results of SQL queries: Debian's pandas writes the fixture to Python's sqlite3 and
# reads each query back. Prints one JSON document: per query, dtypes and cell texts, or the error.
import json
import sqlite3
import sys
import warnings

import pandas as pd

warnings.simplefilter('ignore')
csv, queries = sys.argv[1], json.loads(sys.argv[2])
df = pd.read_csv(csv)
df['day'] = pd.to_datetime(df['day'])
con = sqlite3.connect(':memory:')
df.to_sql('sales', con, index=False)


def text(v):
    if v is None or (isinstance(v, float) and v != v):
        return None
    return str(v)


out = []
for q in queries:
    try:
        r = pd.read_sql(q, con)
        out.append({'dtypes': [str(t) for t in r.dtypes], 'columns': list(r.columns),
                    'rows': [[text(v) for v in row] for row in r.itertuples(index=False)]})
    except Exception as e:
        out.append({'error': str(e)})
print(json.dumps(out))
