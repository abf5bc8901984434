"""One folder level listed with os.scandir and stat, the peer of velmora-explorer-bench."""
import json
import os
import sys
import time

folder = sys.argv[1]
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
best = None
for _ in range(runs):
    t0 = time.perf_counter()
    entries = []
    with os.scandir(folder) as it:
        for e in it:
            st = e.stat()
            entries.append((e.name, e.path, e.is_dir(), st.st_size, st.st_mtime))
    dt = time.perf_counter() - t0
    best = dt if best is None else min(best, dt)
print(json.dumps({"seconds": best, "entries": len(entries)}))
