"""The peer of velmora-predict-bench: the same saved pipeline loaded and its predict called by
Debian's python3 with pandas on the same rows read from the same file. Prints one JSON object."""
import json
import resource
import sys
import time

import joblib
import pandas as pd

csv, model = sys.argv[1], sys.argv[2]
cols = ["quantity", "unit_price", "discount"]
t0 = time.perf_counter()
df = pd.read_csv(csv, usecols=cols)
t1 = time.perf_counter()
m = joblib.load(model)
pred = m.predict(df[cols])
t2 = time.perf_counter()
print(json.dumps({"read_s": t1 - t0, "predict_s": t2 - t1, "rows": len(pred),
                  "peak_rss_bytes": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024}))
