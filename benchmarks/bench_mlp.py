"""Training and inference speed of lumarc_core against NumPy, scikit-learn and (when installed)
PyTorch on the same MLPs, batches, epochs, float32 data and thread count; prints figures only.

Every peer runs in a process of its own, so that one library's BLAS worker threads (spinning
after a product) never steal the cores of the next; each process first checks that one
training step of its peer matches the NumPy reference and only then times it.

    python benchmarks/bench_mlp.py [--sizes small,medium,large] [--threads 2] [--repeats 3]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
if os.environ.get("LUMARC_BUILD_DIR"):  # the freshly built extension, as the tests find it
    sys.path.insert(0, os.environ["LUMARC_BUILD_DIR"])
from numpy_mlp import F, NumpyMLP, glorot_weights  # noqa: E402

# Epochs and sample counts are scaled so that the whole run stays within a few minutes on two
# cores; batches always divide the sample count, so every batch has the same shape.
SIZES = {
    "small": {"layers": (64, 64, 64, 10), "batch": 32, "samples": 8192, "epochs": 4},
    "medium": {"layers": (784, 256, 128, 10), "batch": 128, "samples": 8192, "epochs": 3},
    "large": {"layers": (1024, 2048, 2048, 10), "batch": 512, "samples": 4096, "epochs": 2},
}
PEERS = ("lumarc", "numpy", "sklearn", "torch")
LR = 0.01
DATA_SEED = 1234
WEIGHT_SEED = 99
CLASSES = 10


# ---------------------------------------------------------------- shared by all workers


def make_data(cfg):
    rng = np.random.default_rng(DATA_SEED)
    x = rng.standard_normal((cfg["samples"], cfg["layers"][0])).astype(F)
    labels = rng.integers(0, CLASSES, cfg["samples"])
    return x, labels, np.eye(CLASSES, dtype=F)[labels]


def flops_per_sample(layers):
    """Multiply-adds times two of one training step per sample: the forward products, the
    weight-gradient products and the input-gradient products of every layer but the first."""
    macs = [a * b for a, b in zip(layers[:-1], layers[1:], strict=True)]
    return 2 * (2 * sum(macs) + sum(macs[1:]))


def reference_step(params, x, t):
    """Loss and updated parameters of one NumPy SGD step."""
    ref = NumpyMLP(params, LR)
    loss = ref.step(x, t)
    return loss, ref.params


def check_close(name, got, want, rtol=2e-4, atol=2e-5):
    got = np.asarray(got, dtype=np.float64)
    want = np.asarray(want, dtype=np.float64)
    diff = np.abs(got - want)
    bound = atol + rtol * np.abs(want)
    if got.shape != want.shape or np.any(diff > bound) or not np.all(np.isfinite(got)):
        worst = float(np.max(diff)) if got.shape == want.shape else float("nan")
        raise AssertionError(f"{name}: differs from the NumPy reference (largest diff {worst:.3g})")


def check_step(peer, loss, params_after, ref_loss, ref_params):
    check_close(f"{peer} loss", loss, ref_loss)
    for i, (got, want) in enumerate(zip(params_after, ref_params, strict=True)):
        check_close(f"{peer} parameter {i}", np.reshape(got, want.shape), want)


def time_epochs(run_epoch, epochs):
    """Seconds taken by `epochs` calls of run_epoch."""
    t0 = time.perf_counter()
    for _ in range(epochs):
        run_epoch()
    return time.perf_counter() - t0


def time_call(fn, min_seconds=0.2, blocks=5):
    """Median seconds per call, over blocks of calls each lasting about min_seconds / blocks."""
    fn()
    t0 = time.perf_counter()
    fn()
    once = max(time.perf_counter() - t0, 1e-7)
    per_block = max(1, int(min_seconds / blocks / once))
    samples = []
    for _ in range(blocks):
        t0 = time.perf_counter()
        for _ in range(per_block):
            fn()
        samples.append((time.perf_counter() - t0) / per_block)
    return statistics.median(samples)


def predict_latencies(predict, x):
    one = x[:1].copy()
    batch = np.ascontiguousarray(np.resize(x, (1024, x.shape[1])))
    return {"predict_1_us": time_call(lambda: predict(one)) * 1e6,
            "predict_1024_us": time_call(lambda: predict(batch)) * 1e6}


# ---------------------------------------------------------------- one worker per peer


def worker_lumarc(cfg, x, labels, t, init):
    import lumarc_core as lc

    layers = cfg["layers"]

    class MLP(lc.Module):
        def __init__(self):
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

    model = MLP()
    for tensor, value in zip(model.parameters(), init, strict=True):
        tensor.data[...] = value
    graph = lc.JITGraph(model, lc.SGD(LR), lc.SoftmaxCrossEntropyLoss())
    loader = lc.DataLoader(x, t, cfg["batch"], shuffle=False)
    b = cfg["batch"]
    ref_loss, ref_params = reference_step(init, x[:b], t[:b])
    loss = graph.trace_batch(loader)
    check_step("lumarc", loss, [p.data.copy() for p in model.parameters()], ref_loss, ref_params)

    def epoch():
        loader.reset()
        graph.fast_loop(loader)

    def extra():
        return sgemm_rate(lc, b, layers[1], layers[2]) if layers[1] >= 1024 else {}

    return epoch, model.predict, extra


def sgemm_rate(lc, m, k, n):
    """GFLOP/s of one m x k by k x n product through a DenseLayer on a non-recording tape,
    less the time of pushing the input onto the tape."""
    rng = np.random.default_rng(7)
    layer = lc.DenseLayer(k, n)
    x = rng.standard_normal((m, k)).astype(F)
    tape = lc.Tape(record_ops=False)
    check_close("sgemm", layer(tape, tape.push_tensor(x, False)).data,
                x.astype(np.float64) @ layer.get_weights().astype(np.float64), rtol=1e-3, atol=1e-3)

    def push():
        tape.reset()
        tape.push_tensor(x, False)

    def product():
        tape.reset()
        layer(tape, tape.push_tensor(x, False))

    seconds = time_call(product, min_seconds=1.0) - time_call(push, min_seconds=0.2)
    return {"sgemm_shape": f"{m}x{k}x{n}", "sgemm_gflops": 2.0 * m * k * n / seconds / 1e9}


def worker_numpy(cfg, x, labels, t, init):
    b = cfg["batch"]
    mlp = NumpyMLP(init, LR)
    n = x.shape[0]

    def epoch():
        for s in range(0, n, b):
            mlp.step(x[s:s + b], t[s:s + b])

    return epoch, mlp.predict, dict


def worker_sklearn(cfg, x, labels, t, init):
    import warnings

    from sklearn.neural_network import MLPClassifier

    b = cfg["batch"]
    clf = MLPClassifier(hidden_layer_sizes=cfg["layers"][1:-1], activation="relu", solver="sgd",
                        alpha=0.0, batch_size=b, learning_rate="constant", learning_rate_init=LR,
                        momentum=0.0, nesterovs_momentum=False, shuffle=False, random_state=0)
    warnings.simplefilter("ignore")  # convergence chatter of partial_fit
    classes = np.arange(CLASSES)
    clf.partial_fit(x[:b], labels[:b], classes=classes)  # builds the layers; weights set next

    def load(params):
        clf.coefs_ = [p.copy() for p in params[0::2]]
        clf.intercepts_ = [p.reshape(-1).copy() for p in params[1::2]]

    load(init)
    ref_loss, ref_params = reference_step(init, x[:b], t[:b])
    clf.partial_fit(x[:b], labels[:b])
    after = [v for pair in zip(clf.coefs_, clf.intercepts_, strict=True) for v in pair]
    check_step("scikit-learn", clf.loss_, after, ref_loss, ref_params)
    load(init)

    return lambda: clf.partial_fit(x, labels), clf.predict_proba, dict


def worker_torch(cfg, x, labels, t, init):
    try:
        import torch
    except ImportError:
        return None
    torch.set_num_threads(int(os.environ.get("OMP_NUM_THREADS", "1")))
    b = cfg["batch"]
    mods = []
    for i in range(0, len(init), 2):
        lin = torch.nn.Linear(*init[i].shape)
        mods += [lin, torch.nn.ReLU()]
    net = torch.nn.Sequential(*mods[:-1])
    linears = [m for m in net if isinstance(m, torch.nn.Linear)]

    def load(params):
        with torch.no_grad():
            for lin, w, bias in zip(linears, params[0::2], params[1::2], strict=True):
                lin.weight.copy_(torch.from_numpy(w.T.copy()))
                lin.bias.copy_(torch.from_numpy(bias.reshape(-1)))

    opt = torch.optim.SGD(net.parameters(), lr=LR)
    loss_fn = torch.nn.CrossEntropyLoss()
    xt, yt = torch.from_numpy(x), torch.from_numpy(labels)

    def step(s):
        opt.zero_grad()
        loss = loss_fn(net(xt[s:s + b]), yt[s:s + b])
        loss.backward()
        opt.step()
        return loss

    load(init)
    ref_loss, ref_params = reference_step(init, x[:b], t[:b])
    loss = float(step(0))
    after = [v for lin in linears
             for v in (lin.weight.detach().numpy().T, lin.bias.detach().numpy())]
    check_step("torch", loss, after, ref_loss, ref_params)
    load(init)

    def epoch():
        for s in range(0, x.shape[0], b):
            step(s)

    def predict(v):
        with torch.no_grad():
            return net(torch.from_numpy(v))

    return epoch, predict, dict


def run_worker(peer, size):
    """Set up and check one peer, then time it on request: the driver writes "train" (one timed
    repetition, answered with its seconds) or "finish" (predict latencies and extras, then exit)
    on standard input, one word a line, and reads one JSON line back for each."""
    cfg = SIZES[size]
    x, labels, t = make_data(cfg)
    init = glorot_weights(cfg["layers"], WEIGHT_SEED)
    peer_fns = globals()[f"worker_{peer}"](cfg, x, labels, t, init)

    def answer(obj):
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()

    if peer_fns is None:
        answer({"skipped": f"{peer} is not installed"})
        return
    train_epoch, predict, extra = peer_fns
    train_epoch()  # warm-up: first touches of every buffer, BLAS thread start
    answer({"ready": True})
    for line in sys.stdin:
        if line.strip() == "train":
            answer({"seconds": time_epochs(train_epoch, cfg["epochs"])})
            continue
        result = predict_latencies(predict, x)
        result.update(extra())
        try:
            from threadpoolctl import threadpool_info

            result["blas"] = sorted(
                {f"{i.get('prefix')} {i.get('version')} {i.get('architecture')} "
                 f"{i.get('threading_layer')} x{i.get('num_threads')}"
                 for i in threadpool_info() if i.get("user_api") == "blas"})
        except ImportError:
            pass
        answer(result)
        return


# ---------------------------------------------------------------- driver


class Worker:
    def __init__(self, peer, size):
        self.peer = peer
        cmd = [sys.executable, os.path.abspath(__file__), "--worker", peer, "--size", size]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        self.first = self.read()

    def read(self):
        line = self.proc.stdout.readline()
        if not line:
            self.proc.wait()
            raise SystemExit(f"bench: the {self.peer} worker failed (exit {self.proc.returncode})")
        return json.loads(line)

    def ask(self, word):
        self.proc.stdin.write(word + "\n")
        self.proc.stdin.flush()
        return self.read()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def measure(size, peers, repeats):
    """Median of `repeats` timed repetitions per peer, the peers taking turns repetition by
    repetition so that a change of load on the machine hits all of them alike."""
    cfg = SIZES[size]
    workers = [Worker(peer, size) for peer in peers]
    live = [w for w in workers if "skipped" not in w.first]
    runs = {w.peer: [] for w in live}
    for _ in range(repeats):
        for w in live:
            runs[w.peer].append(w.ask("train")["seconds"])
    results = {}
    for w in workers:
        if "skipped" in w.first:
            results[w.peer] = w.first
        else:
            r = w.ask("finish")
            r["runs"] = runs[w.peer]
            r["seconds"] = statistics.median(runs[w.peer])
            r["samples_per_s"] = cfg["samples"] * cfg["epochs"] / r["seconds"]
            results[w.peer] = r
        w.close()
    return results


def report(size, results):
    cfg = SIZES[size]
    layers = "-".join(map(str, cfg["layers"]))
    print(f"\n## {size}: {layers}, batch {cfg['batch']}, {cfg['samples']} samples x "
          f"{cfg['epochs']} epochs")
    base = results["lumarc"]["samples_per_s"]
    print(f"{'peer':<9} {'samples/s':>11} {'lumarc/peer':>12} {'predict 1 (us)':>15} "
          f"{'predict 1024 (us)':>18}")
    for peer, r in results.items():
        if "skipped" in r:
            print(f"{peer:<9} skipped: {r['skipped']}")
            continue
        print(f"{peer:<9} {r['samples_per_s']:>11.0f} {base / r['samples_per_s']:>12.2f} "
              f"{r['predict_1_us']:>15.1f} {r['predict_1024_us']:>18.1f}")
    lum = results["lumarc"]
    if "sgemm_gflops" in lum:
        step = flops_per_sample(cfg["layers"]) * lum["samples_per_s"] / 1e9
        lum["step_gflops"] = step
        print(f"lumarc training step: {step:.1f} GFLOP/s; sgemm {lum['sgemm_shape']} through a "
              f"DenseLayer: {lum['sgemm_gflops']:.1f} GFLOP/s; ratio "
              f"{step / lum['sgemm_gflops']:.0%}")
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", default=",".join(SIZES))
    ap.add_argument("--peers", default=",".join(PEERS))
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--json", help="also write every figure to this file")
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    ap.add_argument("--size", help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.worker:
        run_worker(args.worker, args.size)
        return

    # One thread count for every peer: the OpenMP build of OpenBLAS behind lumarc_core reads
    # OMP_NUM_THREADS, NumPy's and SciPy's pthreads builds OPENBLAS_NUM_THREADS, PyTorch both.
    for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[var] = str(args.threads)
    print(f"# lumarc_core MLP benchmark: {args.threads} threads for every peer "
          f"(OMP_NUM_THREADS = OPENBLAS_NUM_THREADS = MKL_NUM_THREADS = {args.threads})")
    for var in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
        print(f"# {var}: {os.environ.get(var, 'unset')}")
    print(f"# median of {args.repeats} repetitions after one warm-up epoch, peers taking turns; "
          "every peer's first SGD step is checked against the NumPy reference before timing")
    print(f"# load average at start: {os.getloadavg()[0]:.2f} on {os.cpu_count()} CPUs")
    all_results = {}
    for size in args.sizes.split(","):
        results = measure(size, args.peers.split(","), args.repeats)
        report(size, results)
        all_results[size] = results
    blas = sorted({line for rs in all_results.values() for r in rs.values()
                   for line in r.get("blas", [])})
    print(f"\n# load average at end: {os.getloadavg()[0]:.2f}")
    print("# BLAS libraries seen by threadpoolctl (prefix, version, kernel, threading, threads):")
    for line in blas:
        print(f"#   {line}")
    if args.json:
        with open(args.json, "w") as out:
            json.dump(all_results, out, indent=1)


if __name__ == "__main__":
    main()
