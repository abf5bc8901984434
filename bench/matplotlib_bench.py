"""The peer of velmora-bench's line layer: Debian's matplotlib (Agg back end) drawing the same
line into a figure of the same size, and into a PNG.

    /usr/bin/python3 matplotlib_bench.py Y.f64 WIDTH HEIGHT OUT.png [X.f64 X0 X1 Y0 Y1]

Y.f64 holds the line's y values as native doubles (x is 0, 1, 2, ..., or X.f64's values, the
view then limited to [X0, X1] x [Y0, Y1]: a zoom, as velmora-graph-bench's). Prints one JSON object
last: {"draw": best seconds of building the figure and rendering it into Agg's buffer,
"png": best seconds of building it and writing the PNG, "points": the line's points}.
"""
import json
import sys
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

RUNS = 3
DPI = 100


def figure(x, y, width, height, view=None):
    fig = plt.figure(figsize=(width / DPI, height / DPI), dpi=DPI)
    ax = fig.add_subplot()
    ax.plot(x, y)
    if view:
        ax.set_xlim(view[0], view[1])
        ax.set_ylim(view[2], view[3])
    return fig


def best(f):
    ts = []
    for _ in range(RUNS):
        t0 = time.perf_counter()
        f()
        ts.append(time.perf_counter() - t0)
    return min(ts)


def main():
    path, width, height, out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    y = np.fromfile(path, dtype=np.float64)
    x = np.arange(len(y), dtype=np.float64)
    view = None
    if len(sys.argv) > 5:
        x = np.fromfile(sys.argv[5], dtype=np.float64)
        view = [float(v) for v in sys.argv[6:10]]

    def draw():
        fig = figure(x, y, width, height, view)
        fig.canvas.draw()
        plt.close(fig)

    def png():
        fig = figure(x, y, width, height, view)
        fig.savefig(out, format="png", dpi=DPI)
        plt.close(fig)

    result = {"draw": best(draw), "png": best(png), "points": int(len(y))}
    print(json.dumps(result))


if __name__ == "__main__":
    main()
