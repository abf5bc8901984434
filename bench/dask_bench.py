#!/usr/bin/python3
"""The Cloud Worker's Dask engine beside its peers on one step list, in one run:

  core      the core engine in one process (its CSV reader and step executors, no pandas)
  pandas    the same steps written in pandas
  velmora   the Dask engine (velmora_dask_engine.Session) on a local cluster of 1, 2, 4 processes
  dask      the same steps written directly in dask.dataframe on the same cluster sizes

Each figure: load + steps + the row count of the result, seconds, and the peak resident memory
of each process (the driver, and the largest of the cluster's processes). The cluster's
processes get a memory budget (--budget-gb per process); a file larger than the budget of one
process shows that the data never has to fit in one.

    build/out/velmora-worker is not needed: the engine's modules load from build/out/python.
    /usr/bin/python3 bench/dask_bench.py --rows 1000000 --rows 10000000 --dir /tmp/velmora-dask-bench
"""

import argparse
import json
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MODULES = os.path.join(HERE, '..', 'build', 'out', 'python')

STEPS = [
    {'step_type': 'RUN_FILTER', 'step_params': {'FILTER_EXPRESSION': 'col[x] > 10'}},
    {'step_type': 'RUN_FORMULA', 'step_params': {'NEW_COLUMN_NAME': 'y', 'FORMULA_EXPRESSION': 'col[x] * 2 + col[id]'}},
    {'step_type': 'HANDLE_MISSING', 'step_params': {'HANDLE_MISSING_TECHNIQUE': 'average', 'COLUMN_LIST': ['v']}},
    {'step_type': 'GROUP_BY', 'step_params': {'COLUMN_LIST': ['g'],
                                              'GROUP_BY_AGG_DICT': {'y': ['sum', 'mean'], 'v': ['max']}}},
]


def generate(path, rows):
    if os.path.exists(path):
        return
    import numpy as np
    tmp = path + '.tmp'
    chunk = 1_000_000
    rng = np.random.default_rng(7)
    cats = np.array(['g%02d' % i for i in range(50)])
    with open(tmp, 'w') as f:
        f.write('id,g,x,v,t\n')
        for start in range(0, rows, chunk):
            n = min(chunk, rows - start)
            ids = np.arange(start, start + n)
            g = cats[rng.integers(0, 50, n)]
            x = rng.integers(0, 100, n)
            v = rng.random(n) * 1000
            vs = np.char.mod('%.3f', v)
            vs[rng.random(n) < 0.05] = ''
            t = np.char.add('text-', (ids % 997).astype(str))
            lines = np.char.add(np.char.add(np.char.add(np.char.add(np.char.add(np.char.add(
                np.char.add(np.char.add(ids.astype(str), ','), g), ','), x.astype(str)), ','), vs), ','), t)
            f.write('\n'.join(lines.tolist()))
            f.write('\n')
    os.rename(tmp, path)


def peak_rss_mb():
    # VmHWM, the process's own peak: ru_maxrss carries the parent's peak over a fork and exec.
    with open('/proc/self/status') as f:
        for line in f:
            if line.startswith('VmHWM:'):
                return int(line.split()[1]) / 1024.0
    return 0.0


def tree_bytes(top):
    total = 0
    for base, _, files in os.walk(top):
        for name in files:
            try:
                total += os.lstat(os.path.join(base, name)).st_size
            except OSError:
                pass
    return total


def run_child(kind, path, processes, budget_gb, cap_gb, spill_dir, disk_floor_gb):
    """One engine in a process of its own, so that each peak memory is its own. An engine in
    one process gets an address-space cap (cap_gb), so that a frame larger than the machine's
    memory fails in that process instead of swapping the machine; the cluster's processes
    spill under spill_dir, whose largest size over the run is measured; a run is stopped when
    the disk's free space falls below disk_floor_gb (the disk is shared)."""
    import resource
    import shutil
    shutil.rmtree(spill_dir, ignore_errors=True)
    os.makedirs(spill_dir)

    def capped():
        if cap_gb and kind in ('core', 'pandas'):
            limit = int(cap_gb * (1 << 30))
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    env = dict(os.environ, DASK_TEMPORARY_DIRECTORY=spill_dir)
    child_p = subprocess.Popen([sys.executable, __file__, '--child', kind, '--file', path,
                                '--processes', str(processes), '--budget-gb', str(budget_gb)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               preexec_fn=capped, env=env, start_new_session=True)
    peak_spill = 0
    stopped = []
    done = threading.Event()

    def watch():
        nonlocal peak_spill
        while not done.wait(2.0):
            peak_spill = max(peak_spill, tree_bytes(spill_dir))
            free = shutil.disk_usage(spill_dir).free / (1 << 30)
            if free < disk_floor_gb and not stopped:
                stopped.append('stopped: %.1f GB left on the disk with %.0f MB spilled' % (free, peak_spill / 1e6))
                os.killpg(child_p.pid, 9)

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    out, err = child_p.communicate()
    done.set()
    watcher.join()
    peak_spill = max(peak_spill, tree_bytes(spill_dir))
    shutil.rmtree(spill_dir, ignore_errors=True)
    if stopped:
        return {'error': stopped}
    if child_p.returncode != 0:
        lines = (err or out).strip().splitlines()
        return {'error': lines[-1:] if lines else ['exit status %d' % child_p.returncode]}
    res = json.loads(out.strip().splitlines()[-1])
    res['spill_peak_mb'] = peak_spill / 1e6
    return res


def child(kind, path, processes, budget_gb):
    sys.path.insert(0, MODULES)
    t = time.perf_counter()
    res = {}
    if kind == 'core':
        import velmora_partition
        rows, cols = velmora_partition.run_file_steps(path, json.dumps(STEPS))
        res['rows'] = rows
    elif kind == 'pandas':
        import pandas as pd
        df = pd.read_csv(path)
        df = df[df['x'] > 10]
        df['y'] = df['x'] * 2 + df['id']
        df['v'] = df['v'].fillna(df['v'].mean())
        out = df.groupby('g').agg(y_sum=('y', 'sum'), y_mean=('y', 'mean'), v=('v', 'max')).reset_index()
        res['rows'] = len(out)
    else:
        import dask
        import dask.dataframe as dd
        from distributed import Client, LocalCluster
        import multiprocessing
        multiprocessing.set_executable('/usr/bin/python3')
        os.environ['PYTHONPATH'] = MODULES
        budget = '%dGB' % budget_gb
        if kind == 'velmora':
            import velmora_dask_engine as e
            dask.config.set({'distributed.worker.memory.target': 0.6})
            s = e.make_session('', processes, '/usr/bin/python3', MODULES, 64 << 20)
            s.memory_limit = budget
            t0 = time.perf_counter()
            s.ensure()
            phases = [('cluster start', time.perf_counter() - t0)]
            t0 = time.perf_counter()
            # The worker's loads always bring their stop, which the waits look at: one that
            # never comes (an engine of before it takes none).
            import inspect
            if 'stopped' in inspect.signature(s.load).parameters:
                s.load('csv', path, None, lambda: False)
            else:
                s.load('csv', path)
            phases.append(('load', time.perf_counter() - t0))
            steps_stop = 'stopped' in inspect.signature(s.run_step).parameters
            for st in STEPS:
                t0 = time.perf_counter()
                if steps_stop:
                    s.run_step(json.dumps([st]), lambda: False)  # as the worker's steps, since they take it
                else:
                    s.run_step(json.dumps([st]))
                phases.append((st['step_type'], time.perf_counter() - t0))
            res['phases'] = phases
            res['rows'] = s.shape()[0]
            client = s.client
        else:
            cluster = LocalCluster(n_workers=processes, threads_per_worker=1, processes=True, host='127.0.0.1',
                                   dashboard_address=None, memory_limit=budget,
                                   scheduler_kwargs={'dashboard_address': '127.0.0.1:0'})
            client = Client(cluster)
            df = dd.read_csv(path, blocksize=64 << 20, dtype={'v': 'float64'})
            df = df[df['x'] > 10]
            df['y'] = df['x'] * 2 + df['id']
            df['v'] = df['v'].fillna(df['v'].mean())
            out = df.groupby('g').agg({'y': ['sum', 'mean'], 'v': 'max'})
            res['rows'] = len(out.compute())
        res['cluster_peak_mb'] = max(client.run(peak_rss_mb).values())
    res['seconds'] = time.perf_counter() - t
    res['driver_peak_mb'] = peak_rss_mb()
    print(json.dumps(res))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--rows', type=int, action='append')
    ap.add_argument('--dir', default='/tmp/velmora-dask-bench')
    ap.add_argument('--processes', type=int, action='append')
    ap.add_argument('--budget-gb', type=int, default=4)
    ap.add_argument('--cap-gb', type=float, default=8,
                    help='address-space cap of the engines that run in one process (core, pandas); 0: none')
    ap.add_argument('--disk-floor-gb', type=float, default=15, help='a run stops when less is free on the disk')
    ap.add_argument('--child')
    ap.add_argument('--file')
    ap.add_argument('--skip', action='append', default=[], help='engines not to run (core, pandas, velmora, dask)')
    a = ap.parse_args()
    if a.child:
        child(a.child, a.file, a.processes[0] if a.processes else 1, a.budget_gb)
        return
    os.makedirs(a.dir, exist_ok=True)
    print('| rows | file | engine | processes | seconds | driver peak MB | largest cluster process peak MB '
          '| spill peak MB | result rows |')
    print('|---|---|---|---|---|---|---|---|---|')
    phases = []
    for rows in a.rows or [1_000_000]:
        path = os.path.join(a.dir, 'dask_%d.csv' % rows)
        generate(path, rows)
        size = '%.0f MB' % (os.path.getsize(path) / 1e6)
        runs = [('core', 1), ('pandas', 1)]
        for p in a.processes or [1, 2, 4]:
            runs += [('velmora', p), ('dask', p)]
        for kind, p in runs:
            if kind in a.skip:
                continue
            r = run_child(kind, path, p, a.budget_gb, a.cap_gb, os.path.join(a.dir, 'spill'),
                          a.disk_floor_gb)
            shown = p if kind in ('velmora', 'dask') else ''
            if 'error' in r:
                print('| {:,} | {} | {} | {} | failed: {} | | | | |'.format(rows, size, kind, shown, r['error']),
                      flush=True)
                continue
            print('| {:,} | {} | {} | {} | {:.2f} | {:.0f} | {} | {:.0f} | {} |'.format(
                rows, size, kind, shown, r['seconds'], r['driver_peak_mb'],
                '%.0f' % r['cluster_peak_mb'] if 'cluster_peak_mb' in r else '', r['spill_peak_mb'], r['rows']),
                flush=True)
            if 'phases' in r:
                phases.append('{:,} rows, {} processes: {}'.format(
                    rows, p, ', '.join('%s %.2f s' % (name, sec) for name, sec in r['phases'])))
    if phases:
        print('\nThe Dask engine, step by step:')
        for line in phases:
            print('- ' + line)


if __name__ == '__main__':
    main()
