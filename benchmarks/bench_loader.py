"""Training throughput with a borrowing loader (DataLoader(copy=False), batches gathered row by row
from the caller's array) against the copying loader (batches cut from its reordered copy), at the
three sizes of bench_mlp.py, shuffled and in the given order. Checks first that both train to the
same weights bit for bit, then times `reset()` + `fast_loop` epochs in alternating rounds and
prints the best round of each and their ratio. Prints figures, gates nothing.

    python benchmarks/bench_loader.py [--sizes small,medium,large] [--repeats 5] [--threads 1]
                                      [--clock cpu|wall]
"""

import argparse
import os
import sys
import time

parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
parser.add_argument("--sizes", default="small,medium,large")
parser.add_argument("--repeats", type=int, default=5)
parser.add_argument("--threads", type=int, default=1)
parser.add_argument(
    "--clock",
    choices=("cpu", "wall"),
    default="cpu",
    help="cpu: this process's CPU time (one thread on a loaded machine)",
)
args = parser.parse_args()
for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS"):
    os.environ[var] = str(args.threads)


sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
if os.environ.get("LUMARC_BUILD_DIR"):
    sys.path.insert(0, os.environ["LUMARC_BUILD_DIR"])
from bench_mlp import SIZES, WEIGHT_SEED, glorot_weights, make_data  # noqa: E402

import lumarc_core as lc  # noqa: E402

clock = time.process_time if args.clock == "cpu" else time.perf_counter


class MLP(lc.Module):
    def __init__(self, layers):
        super().__init__()
        self.stack = []
        for i, (a, b) in enumerate(zip(layers[:-1], layers[1:], strict=True)):
            self.stack.append(self.add_module(lc.DenseLayer(a, b)))
            if i < len(layers) - 2:
                self.stack.append(self.add_module(lc.ReLULayer()))

    def forward(self, tape, h):
        for layer in self.stack:
            h = layer(tape, h)
        return h


def setup(cfg, x, t, init, copy, shuffle):
    """A traced graph and its loader; epoch() trains one epoch."""
    model = MLP(cfg["layers"])
    for tensor, value in zip(model.parameters(), init, strict=True):
        tensor.data[...] = value
    start = clock()
    loader = lc.DataLoader(x, t, cfg["batch"], shuffle=shuffle, seed=7, copy=copy)
    built = clock() - start
    graph = lc.JITGraph(model, lc.SGD(0.01), lc.SoftmaxCrossEntropyLoss())
    graph.trace_batch(loader)
    graph.fast_loop(loader)  # the rest of the first epoch: a warm-up

    def epoch():
        loader.reset()
        graph.fast_loop(loader)

    return model, epoch, built


def main():
    print(
        f"{args.threads} thread(s), {args.clock} clock, best of {args.repeats} alternating "
        "rounds; samples/s of reset() + fast_loop epochs"
    )
    print(
        f"{'size':<7} {'order':<9} {'copy=True':>12} {'copy=False':>12} {'False/True':>10}"
        f" {'build True':>11} {'build False':>11}"
    )
    for name in args.sizes.split(","):
        cfg = SIZES[name]
        x, _, t = make_data(cfg)
        init = glorot_weights(cfg["layers"], WEIGHT_SEED)
        for shuffle in (True, False):
            runs = {copy: setup(cfg, x, t, init, copy, shuffle) for copy in (True, False)}
            # Correct first: one more epoch each from the same state gives the same weights.
            for _, epoch, _ in runs.values():
                epoch()
            weights = {
                copy: [p.data.tobytes() for p in model.parameters()]
                for copy, (model, _, _) in runs.items()
            }
            if weights[True] != weights[False]:
                raise SystemExit(f"{name}: copy=False trained other weights than copy=True")
            best = {True: float("inf"), False: float("inf")}
            for _ in range(args.repeats):
                for copy, (_, epoch, _) in runs.items():
                    start = clock()
                    for _ in range(cfg["epochs"]):
                        epoch()
                    best[copy] = min(best[copy], clock() - start)
            rate = {copy: cfg["samples"] * cfg["epochs"] / best[copy] for copy in best}
            print(
                f"{name:<7} {'shuffled' if shuffle else 'given':<9} {rate[True]:>12,.0f} "
                f"{rate[False]:>12,.0f} {rate[False] / rate[True]:>10.3f} "
                f"{runs[True][2] * 1e3:>9.1f}ms {runs[False][2] * 1e3:>9.1f}ms"
            )


if __name__ == "__main__":
    main()
