"""The cost of one call into a binding, where the call itself does almost nothing: a property
read, a tiny setter, len() of a loader, a repr, and a Python op's tensor reads inside a replay.
Every binding counts itself as a call in flight for the exit guard; this shows what that adds.

    python benchmarks/bench_binding_calls.py [repeats]

Prints, per call kind, the best of `repeats` timings (default 7) in nanoseconds per call.
"""

import sys
import time

import numpy as np

import lumarc_core as lc


def best_ns(fn, n, repeats):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter_ns()
        fn(n)
        best = min(best, (time.perf_counter_ns() - start) / n)
    return best


def main(repeats):
    tape = lc.Tape()
    tensor = tape.alloc_tensor(4, 4)
    loader = lc.DataLoader(np.ones((64, 4), np.float32), np.ones((64, 1), np.float32), 8)
    sgd = lc.SGD(0.1)
    layer = lc.DenseLayer(4, 4)

    def flag(n):
        for _ in range(n):
            tensor.requires_grad  # noqa: B018

    def setter(n):
        for _ in range(n):
            sgd.learning_rate = 0.1

    def length(n):
        for _ in range(n):
            len(loader)

    def view(n):
        for _ in range(n):
            tensor.data  # noqa: B018

    def params(n):
        for _ in range(n):
            layer.parameters()

    for name, fn, n in [
        ("Tensor.requires_grad (read)", flag, 200_000),
        ("SGD.learning_rate = x", setter, 200_000),
        ("len(DataLoader)", length, 200_000),
        ("Tensor.data (a view)", view, 100_000),
        ("DenseLayer.parameters()", params, 100_000),
    ]:
        print(f"{name:30s} {best_ns(fn, n, repeats):8.1f} ns per call")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 7)
