# Reference results of SQL queries over numbers near 2^53, 2^63 and 2^64, two ways: Python's
# sqlite3 over a plain table (REAL for decimals, INTEGER for whole numbers), and the generated
# pandas code's SQL step (its helpers read from the code generator, run over the same frame).
# argv: the code generator's source, a JSON document {"columns": [{"name", "dtype", "values"}],
# "queries": [...]}; values are texts (exact) or null. Prints per query {"sqlite", "generated"},
# each the dtypes, columns and cell texts, or the error.
import json
import os
import re
import sqlite3
import sys
import warnings

import numpy as np
import pandas as pd

warnings.simplefilter('ignore')
source, spec = sys.argv[1], json.loads(sys.argv[2])

text = open(source, encoding='utf-8').read()
start = text.index('R"PY(', text.index('PRELUDE')) + len('R"PY(')
prelude = text[start:text.index(')PY"', start)]
# The instructions the prelude's reading knows are the engine's list, which the generator puts in.
flow = open(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(source))), 'core', 'data', 'code', 'sql_result_flow.cpp'),
            encoding='utf-8').read()
at = flow.index('sql_known_instructions()\n{')
known = re.findall(r'"([A-Za-z0-9]+)"', flow[at:flow.index('};', at)])
prelude = prelude.replace('@VM_KNOWN_OPS@', repr(set(known)))
helpers = {'pd': pd, 'np': np, 'sqlite3': sqlite3, 'json': json, 'os': os}
exec(prelude, helpers)

frame, plain = {}, sqlite3.connect(':memory:')
declared = []
for c in spec['columns']:
    vals = c['values']
    if c['dtype'] in ('float64', 'float32'):
        frame[c['name']] = np.array([np.nan if v is None else float(v) for v in vals], dtype=c['dtype'])
        declared.append('"%s" REAL' % c['name'])
    else:
        frame[c['name']] = np.array([int(v) for v in vals], dtype=c['dtype'])
        declared.append('"%s" INTEGER' % c['name'])
df = pd.DataFrame(frame)
# Unsigned numbers past int64 go to the INTEGER table as their digits, which SQLite stores as
# the nearest decimal.
plain.execute('CREATE TABLE df (%s)' % ', '.join(declared))
rows = df.astype(object).where(df.notna(), None).values.tolist()
plain.executemany('INSERT INTO df VALUES (%s)' % ', '.join('?' * len(declared)),
                  [[str(v) if isinstance(v, int) and v >= 2 ** 63 else v for v in r] for r in rows])
# A failed query rolls back what is not committed.
plain.commit()


def cell(v):
    if v is None or (isinstance(v, float) and v != v):
        return None
    return str(v)


def described(run):
    try:
        r = run()
        return {'dtypes': [str(t) for t in r.dtypes], 'columns': [str(c) for c in r.columns],
                'rows': [[cell(v) for v in row] for row in r.astype(object).itertuples(index=False)]}
    except Exception as e:
        return {'error': str(e)}


out = []
for q in spec['queries']:
    out.append({'sqlite': described(lambda: pd.read_sql_query(q, plain)),
                'generated': described(lambda: helpers['_vm_sql_step'](df, 'df', q))})
print(json.dumps(out))
