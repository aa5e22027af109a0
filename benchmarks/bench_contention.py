"""Training with the default threads against one thread (OMP_NUM_THREADS=1), on an idle machine
and while a competing load keeps every core busy; prints the ratio default / one thread per
size, gates nothing.

Each run is a child process that trains lumarc (Adam, the sizes of bench_mlp.py) for a fixed
number of epochs and prints its wall time; the default run has OMP_NUM_THREADS unset (every
core), the other OMP_NUM_THREADS=1. The two alternate, and the best of --repeats runs of each
is kept. The competing load is one busy Python process per core, started for the contended
half of the benchmark; each stops by itself after --load-seconds at the latest, and is stopped
as soon as the measurements end.

    python benchmarks/bench_contention.py [--sizes small,medium,large] [--repeats 3]
"""

import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_mlp import SIZES, glorot_weights, make_data, worker_lumarc  # noqa: E402

# Epochs per timed run: long enough (at least about 0.3 s idle on two AVX-512 cores) to span
# many scheduler time slices; a run of a few time slices is decided by where they fall.
EPOCHS = {"small": 64, "medium": 4, "large": 1}
# One competing process: a busy loop that ends by itself after the given seconds.
LOAD = "import time\nend = time.monotonic() + {seconds}\nwhile time.monotonic() < end:\n    pass\n"


def child(size):
    """Trains one size for EPOCHS[size] epochs after one warm-up epoch; prints seconds."""
    cfg = SIZES[size]
    x, labels, t = make_data(cfg)
    init = glorot_weights(cfg["layers"], seed=99)
    epoch, _, _ = worker_lumarc(cfg, x, labels, t, init, optimizer="adam")
    epoch()
    t0 = time.perf_counter()
    for _ in range(EPOCHS[size]):
        epoch()
    print(time.perf_counter() - t0)


def run(size, one_thread):
    env = dict(os.environ)
    env.pop("OMP_NUM_THREADS", None)
    if one_thread:
        env["OMP_NUM_THREADS"] = "1"
    out = subprocess.run(
        [sys.executable, __file__, "--child", size],
        env=env,
        check=True,
        capture_output=True,
        text=True,
        timeout=600,
    )
    return float(out.stdout.split()[-1])


def measure(sizes, repeats):
    best = {}
    for size in sizes:
        times = {False: [], True: []}
        for _ in range(repeats):
            for one in (False, True):
                times[one].append(run(size, one))
        best[size] = (min(times[False]), min(times[True]))
    return best


def start_load(seconds):
    code = LOAD.format(seconds=seconds)
    return [subprocess.Popen([sys.executable, "-c", code]) for _ in range(os.cpu_count() or 1)]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", default=",".join(SIZES))
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument(
        "--load-seconds",
        type=float,
        default=600.0,
        help="the competing load stops by itself after this long at the latest",
    )
    ap.add_argument("--child", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args.child)
        return
    sizes = args.sizes.split(",")
    print(
        f"# default threads against OMP_NUM_THREADS=1, best of {args.repeats} alternating "
        f"runs of Adam epochs, wall clock; load: {os.cpu_count()} busy processes"
    )
    idle = measure(sizes, args.repeats)
    load = start_load(args.load_seconds)
    try:
        time.sleep(0.5)
        busy = measure(sizes, args.repeats)
    finally:
        for p in load:
            p.kill()
            p.wait()
    print(
        f"{'size':8} {'idle default s':>15} {'idle 1 thread s':>16} {'idle ratio':>11} "
        f"{'load default s':>15} {'load 1 thread s':>16} {'load ratio':>11}"
    )
    for size in sizes:
        (d, o), (bd, bo) = idle[size], busy[size]
        print(f"{size:8} {d:15.3f} {o:16.3f} {d / o:11.2f} {bd:15.3f} {bo:16.3f} {bd / bo:11.2f}")


if __name__ == "__main__":
    main()
