"""Two models trained at once in two Python threads against the same two trainings one after the
other, with one BLAS thread per model (OMP_NUM_THREADS=1, set here before the import).
Checks first that the threaded results equal the sequential ones bit for bit, then prints the
best of N alternating rounds of each and the speed-up. Prints figures, gates nothing.

    python benchmarks/bench_threads.py [--rounds 5] [--width 256] [--epochs 4]
"""

import argparse
import os
import threading
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import lumarc_core as lc  # noqa: E402


class MLP(lc.Module):
    def __init__(self, width):
        super().__init__()
        self.a = self.add_module(lc.DenseLayer(64, width))
        self.act = self.add_module(lc.ReLULayer())
        self.b = self.add_module(lc.DenseLayer(width, width))
        self.act2 = self.add_module(lc.ReLULayer())
        self.c = self.add_module(lc.DenseLayer(width, 10))

    def forward(self, tape, x):
        return self.c(tape, self.act2(tape, self.b(tape, self.act(tape, self.a(tape, x)))))


def job(seed, width, epochs):
    """A traced model ready to train; run() trains it and returns its parameters."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((4096, 64)).astype(np.float32)
    y = np.eye(10, dtype=np.float32)[rng.integers(0, 10, 4096)]
    lc.set_seed(seed)
    model = MLP(width)
    loader = lc.DataLoader(x, y, 64, seed=seed)
    graph = lc.JITGraph(model, lc.Adam(0.001), lc.SoftmaxCrossEntropyLoss())
    graph.trace_batch(loader)

    def run():
        graph.fast_fit(loader, epochs=epochs, verbose=False)
        return [p.data.copy() for p in model.parameters()]

    return run


def sequential(runs):
    return [run() for run in runs]


def threaded(runs):
    out = [None] * len(runs)
    threads = [
        threading.Thread(target=lambda i=i: out.__setitem__(i, runs[i]())) for i in range(len(runs))
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--width", type=int, default=256)
    p.add_argument("--epochs", type=int, default=4)
    args = p.parse_args()

    def fresh():
        return [job(1, args.width, args.epochs), job(2, args.width, args.epochs)]

    a, b = sequential(fresh()), threaded(fresh())
    pairs = (pair for r, s in zip(a, b, strict=True) for pair in zip(r, s, strict=True))
    assert all(np.array_equal(x, y) for x, y in pairs), "differ"
    times = {"one after the other": [], "two threads at once": []}
    for _ in range(args.rounds):  # alternating, so that a noisy neighbour hits both alike
        for name, fn in (("one after the other", sequential), ("two threads at once", threaded)):
            runs = fresh()
            start = time.perf_counter()
            fn(runs)
            times[name].append(time.perf_counter() - start)
    print(
        f"two models 64-{args.width}-{args.width}-10, 4096 samples, batch 64, {args.epochs} "
        f"epochs each; OPENBLAS_NUM_THREADS={os.environ['OPENBLAS_NUM_THREADS']}, "
        f"{os.cpu_count()} CPUs; results equal bit for bit"
    )
    for name, ts in times.items():
        print(f"  {name:<20} best {min(ts):.3f} s  median {sorted(ts)[len(ts) // 2]:.3f} s")
    best_seq, best_thr = min(times["one after the other"]), min(times["two threads at once"])
    print(f"  speed-up (best / best): {best_seq / best_thr:.2f}x")


if __name__ == "__main__":
    main()
