# Reference runs of the system snippets: Debian's pandas reads the CSV and calls the snippet's
# function with the parameters. Prints dtypes, row labels, then one line per column.
import ast
import json
import sys

import numpy as np
import pandas as pd

path, csv, params = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
code = open(path, encoding='utf-8').read()
ns = {}
exec(compile(code, path, 'exec'), ns)
name = [n.name for n in ast.parse(code).body if isinstance(n, ast.FunctionDef) and not n.name.startswith('_')][-1]
df = pd.read_csv(csv)
out = ns[name](df, **params)
print('|'.join(str(t) for t in out.dtypes))
print('|'.join(str(c) for c in out.columns))
print('|'.join(str(i) for i in out.index))
for c in out.columns:
    print('|'.join('nan' if (v is None or (isinstance(v, float) and v != v)) else str(v) for v in out[c]))
