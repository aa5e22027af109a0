"""Training and inference speed of lumarc_core against a hand-written Eigen+OpenBLAS loop, NumPy,
scikit-learn and (when they can be imported) PyTorch and JAX on the same MLPs, batches, epochs,
float32 data and thread count; prints figures only.

Every peer runs in a process of its own, and each timed turn starts only once no other thread
has been runnable for 20 ms, so that one library's BLAS worker threads (spinning after a
product) never steal the cores of the next; each process first checks that one
training step of its peer matches the NumPy reference and only then times it. With SGD, lumarc
is compared with the baseline, NumPy and scikit-learn; with Adam, with PyTorch and JAX.

    python benchmarks/bench_mlp.py [--sizes small,medium,large] [--threads 2] [--repeats 3]
                                   [--torch-python /path/to/python3.11]
"""

import argparse
import ctypes
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

# The NumPy reference trainer that the tests check training against: here the reference every
# peer's first step is checked against (in float64), and the numpy peer (in float32).
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
if os.environ.get("LUMARC_BUILD_DIR"):  # the freshly built extension, as the tests find it
    sys.path.insert(0, os.environ["LUMARC_BUILD_DIR"])
from reference import F, Trainer, glorot_weights  # noqa: E402

# Epochs and sample counts are scaled so that the whole run stays within a few minutes on two
# cores; batches always divide the sample count, so every batch has the same shape.
SIZES = {
    "small": {"layers": (64, 64, 64, 10), "batch": 32, "samples": 8192, "epochs": 12},
    "medium": {"layers": (784, 256, 128, 10), "batch": 128, "samples": 8192, "epochs": 3},
    "large": {"layers": (1024, 2048, 2048, 10), "batch": 512, "samples": 4096, "epochs": 2},
}
# Each peer trains with one optimizer; its ratio is taken against lumarc with the same one.
PEERS = {
    "lumarc": "sgd",
    "baseline": "sgd",
    "baseline_native": "sgd",
    "numpy": "sgd",
    "sklearn": "sgd",
    "lumarc_adam": "adam",
    "torch": "adam",
    "jax_scan": "adam",
    "jax_step": "adam",
    "lumarc_mkl": "sgd",
    "lumarc_adam_mkl": "adam",
}
# lumarc's own rows on each library: the ratio columns divide these by each peer.
OURS = {
    "openblas": {"sgd": "lumarc", "adam": "lumarc_adam"},
    "mkl": {"sgd": "lumarc_mkl", "adam": "lumarc_adam_mkl"},
}
LR = 0.01
LR_ADAM = 0.001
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


def reference_step(params, x, t, optimizer="sgd"):
    """What check_step compares a peer's first step with: the loss, the updated parameters after
    one SGD (or first Adam) step, the gradients and the initial parameters, from NumPy in
    float64 (float32 NumPy's own gradients are off by up to 1% of the largest at the large size)."""
    params = [p.astype(np.float64) for p in params]
    x, t = x.astype(np.float64), t.astype(np.float64)
    ref = Trainer(params, LR if optimizer == "sgd" else LR_ADAM, optimizer=optimizer)
    loss = ref.batch(x, t)
    return {
        "loss": loss,
        "params": ref.params,
        "optimizer": optimizer,
        "initial": params,
        "grads": Trainer(params, LR).gradients(x, t)[1],
    }


def check_close(name, got, want, rtol=2e-4, atol=2e-5):
    got = np.asarray(got, dtype=np.float64)
    want = np.asarray(want, dtype=np.float64)
    diff = np.abs(got - want)
    bound = atol + rtol * np.abs(want)
    if got.shape != want.shape or np.any(diff > bound) or not np.all(np.isfinite(got)):
        worst = float(np.max(diff)) if got.shape == want.shape else float("nan")
        raise AssertionError(f"{name}: differs from the NumPy reference (largest diff {worst:.3g})")


def check_step(peer, loss, params_after, ref):
    """Checks a peer's first step against reference_step's `ref`. After SGD every parameter must
    match. The first Adam step moves each weight by the learning rate times g / (|g| + eps),
    about the sign of g, and float32 rounding flips that sign wherever g is near 0 (a
    pre-activation within rounding of 0 switches a ReLU and adds or drops a whole term): so
    every weight must move by at most one step, and at most 1 in 1000 of the weights whose
    gradient is not below 1e-3 of the tensor's largest may differ from the reference."""
    check_close(f"{peer} loss", loss, ref["loss"])
    for i, (got, want) in enumerate(zip(params_after, ref["params"], strict=True)):
        got = np.reshape(got, want.shape)
        if ref["optimizer"] == "sgd":
            check_close(f"{peer} parameter {i}", got, want)
            continue
        moved = np.abs(got.astype(np.float64) - ref["initial"][i])
        if not np.all(moved <= LR_ADAM * 1.001):
            raise AssertionError(
                f"{peer} parameter {i}: moved by {np.nanmax(moved):.3g}, more "
                f"than one Adam step of {LR_ADAM}"
            )
        g = np.abs(ref["grads"][i])
        clear = g >= 1e-3 * g.max()
        off = np.abs(got[clear] - want[clear]) > 2e-5 + 2e-4 * np.abs(want[clear])
        if off.sum() > 1e-3 * clear.sum():
            raise AssertionError(
                f"{peer} parameter {i}: {off.sum()} of {clear.sum()} weights "
                "differ from the NumPy reference after the first Adam step"
            )


def clock():
    """The worker's clock: wall time, or with --clock cpu the process's CPU time (steadier than
    wall time on a loaded machine with one thread per peer; with more, BLAS threads spinning
    between products would be counted as work)."""
    if os.environ.get("BENCH_CLOCK") == "cpu":
        return time.process_time()
    return time.perf_counter()


def time_epochs(run_epoch, epochs):
    """Seconds taken by `epochs` calls of run_epoch."""
    t0 = clock()
    for _ in range(epochs):
        run_epoch()
    return clock() - t0


def time_call(fn, min_seconds=0.2, blocks=5):
    """Median seconds per call, over blocks of calls each lasting about min_seconds / blocks."""
    fn()
    t0 = clock()
    fn()
    once = max(clock() - t0, 1e-7)
    per_block = max(1, int(min_seconds / blocks / once))
    samples = []
    for _ in range(blocks):
        t0 = clock()
        for _ in range(per_block):
            fn()
        samples.append((clock() - t0) / per_block)
    return statistics.median(samples)


def predict_latencies(predict, x):
    one = x[:1].copy()
    batch = np.ascontiguousarray(np.resize(x, (1024, x.shape[1])))
    return {
        "predict_1_us": time_call(lambda: predict(one)) * 1e6,
        "predict_1024_us": time_call(lambda: predict(batch)) * 1e6,
    }


# ---------------------------------------------------------------- one worker per peer


def worker_lumarc(cfg, x, labels, t, init, optimizer="sgd", blas="openblas"):
    import lumarc_core as lc

    try:
        lc.set_blas(blas)
    except RuntimeError as e:  # MKL not installed (or not x86-64): the row says why
        return str(e)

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
    opt = lc.SGD(LR) if optimizer == "sgd" else lc.Adam(LR_ADAM)
    graph = lc.JITGraph(model, opt, lc.SoftmaxCrossEntropyLoss())
    loader = lc.DataLoader(x, t, cfg["batch"], shuffle=False)
    b = cfg["batch"]
    ref = reference_step(init, x[:b], t[:b], optimizer)
    loss = graph.trace_batch(loader)
    check_step(f"lumarc on {blas}", loss, [p.data.copy() for p in model.parameters()], ref)

    def epoch():
        loader.reset()
        graph.fast_loop(loader)

    def extra():
        if optimizer != "sgd" or layers[1] < 1024:
            return {}
        return sgemm_rate(lc, b, layers[1], layers[2])

    return epoch, model.predict, extra


def worker_lumarc_adam(cfg, x, labels, t, init):
    return worker_lumarc(cfg, x, labels, t, init, "adam")


def worker_lumarc_mkl(cfg, x, labels, t, init):
    return worker_lumarc(cfg, x, labels, t, init, "sgd", "mkl")


def worker_lumarc_adam_mkl(cfg, x, labels, t, init):
    return worker_lumarc(cfg, x, labels, t, init, "adam", "mkl")


def worker_baseline_native(cfg, x, labels, t, init):
    """The same loop built with -march=native: what a user's own C++ loop on this machine is."""
    return worker_baseline(cfg, x, labels, t, init, "libbaseline_mlp_native.so")


def worker_baseline(cfg, x, labels, t, init, library="libbaseline_mlp.so"):
    path = os.path.join(os.environ.get("LUMARC_BUILD_DIR", "build"), library)
    if not os.path.exists(path):
        return f"{path} not built (make bench builds it)"
    lib = ctypes.CDLL(path)
    fp = ctypes.POINTER(ctypes.c_float)
    lib.baseline_create.restype = ctypes.c_void_p
    lib.baseline_create.argtypes = [
        ctypes.POINTER(ctypes.c_int),
        ctypes.c_int,
        ctypes.POINTER(fp),
        ctypes.c_int,
        ctypes.c_float,
    ]
    lib.baseline_step.restype = ctypes.c_float
    lib.baseline_step.argtypes = [ctypes.c_void_p, fp, fp, ctypes.c_int]
    lib.baseline_epoch.restype = ctypes.c_float
    lib.baseline_epoch.argtypes = [ctypes.c_void_p, fp, fp, ctypes.c_int, ctypes.c_int]
    lib.baseline_get.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, fp]
    layers = cfg["layers"]
    b = cfg["batch"]

    def ptr(a):
        return a.ctypes.data_as(fp)

    def create():
        sizes = (ctypes.c_int * len(layers))(*layers)
        arrays = [np.ascontiguousarray(p, dtype=F) for p in init]
        return lib.baseline_create(
            sizes, len(layers) - 1, (fp * len(arrays))(*map(ptr, arrays)), b, LR
        )

    def params(handle):
        out = [np.empty_like(p) for p in init]
        for i, p in enumerate(out):
            lib.baseline_get(handle, i // 2, i % 2, ptr(p))
        return out

    ref = reference_step(init, x[:b], t[:b])
    probe = create()
    loss = lib.baseline_step(probe, ptr(x), ptr(t), b)
    check_step(library, loss, params(probe), ref)
    lib.baseline_destroy(ctypes.c_void_p(probe))
    handle = create()

    def epoch():
        lib.baseline_epoch(handle, ptr(x), ptr(t), x.shape[0], b)

    return epoch, None, dict


def sgemm_rate(lc, m, k, n):
    """GFLOP/s of one m x k by k x n product through a DenseLayer on a non-recording tape,
    less the time of pushing the input onto the tape."""
    rng = np.random.default_rng(7)
    layer = lc.DenseLayer(k, n)
    x = rng.standard_normal((m, k)).astype(F)
    tape = lc.Tape(record_ops=False)
    check_close(
        "sgemm",
        layer(tape, tape.push_tensor(x, False)).data,
        x.astype(np.float64) @ layer.get_weights().astype(np.float64),
        rtol=1e-3,
        atol=1e-3,
    )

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
    mlp = Trainer(init, LR)
    n = x.shape[0]

    def epoch():
        for s in range(0, n, b):
            mlp.batch(x[s : s + b], t[s : s + b])

    return epoch, mlp.predict, dict


def worker_sklearn(cfg, x, labels, t, init):
    import warnings

    from sklearn.neural_network import MLPClassifier

    b = cfg["batch"]
    clf = MLPClassifier(
        hidden_layer_sizes=cfg["layers"][1:-1],
        activation="relu",
        solver="sgd",
        alpha=0.0,
        batch_size=b,
        learning_rate="constant",
        learning_rate_init=LR,
        momentum=0.0,
        nesterovs_momentum=False,
        shuffle=False,
        random_state=0,
    )
    warnings.simplefilter("ignore")  # convergence chatter of partial_fit
    classes = np.arange(CLASSES)
    clf.partial_fit(x[:b], labels[:b], classes=classes)  # builds the layers; weights set next

    def load(params):
        clf.coefs_ = [p.copy() for p in params[0::2]]
        clf.intercepts_ = [p.reshape(-1).copy() for p in params[1::2]]

    load(init)
    ref = reference_step(init, x[:b], t[:b])
    clf.partial_fit(x[:b], labels[:b])
    after = [v for pair in zip(clf.coefs_, clf.intercepts_, strict=True) for v in pair]
    check_step("scikit-learn", clf.loss_, after, ref)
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

    opt = torch.optim.Adam(net.parameters(), lr=LR_ADAM)
    loss_fn = torch.nn.CrossEntropyLoss()
    xt, yt = torch.from_numpy(x), torch.from_numpy(labels)

    def step(s):
        opt.zero_grad()
        loss = loss_fn(net(xt[s : s + b]), yt[s : s + b])
        loss.backward()
        opt.step()
        return loss

    load(init)
    ref = reference_step(init, x[:b], t[:b], "adam")
    loss = step(0).item()
    after = [
        v for lin in linears for v in (lin.weight.detach().numpy().T, lin.bias.detach().numpy())
    ]
    check_step("torch", loss, after, ref)
    load(init)
    opt = torch.optim.Adam(net.parameters(), lr=LR_ADAM)  # fresh moments for the timed runs

    def epoch():
        for s in range(0, x.shape[0], b):
            step(s)

    def predict(v):
        with torch.no_grad():
            return net(torch.from_numpy(v))

    return epoch, predict, dict


def jax_model(init):
    """Adam training of the MLP in JAX: (state, step, epoch_scan), all float32."""
    import jax
    import jax.numpy as jnp

    def loss_fn(params, x, t):
        h = x
        for w, bias in params[:-1]:
            h = jnp.maximum(h @ w + bias, 0.0)
        z = h @ params[-1][0] + params[-1][1]
        z = z - jnp.max(z, axis=1, keepdims=True)
        lse = jnp.log(jnp.sum(jnp.exp(z), axis=1, keepdims=True))
        return -jnp.sum((z - lse) * t) / x.shape[0]

    b1, b2, eps = 0.9, 0.999, 1e-8

    def step(state, batch):
        params, m, v, count = state
        x, t = batch
        loss, grads = jax.value_and_grad(loss_fn)(params, x, t)
        count = count + 1
        m = jax.tree_util.tree_map(lambda m_, g: b1 * m_ + (1 - b1) * g, m, grads)
        v = jax.tree_util.tree_map(lambda v_, g: b2 * v_ + (1 - b2) * g * g, v, grads)
        c1 = 1 - b1 ** count.astype(jnp.float32)
        c2 = 1 - b2 ** count.astype(jnp.float32)
        params = jax.tree_util.tree_map(
            lambda w, m_, v_: w - (LR_ADAM / c1) * m_ / (jnp.sqrt(v_ / c2) + eps), params, m, v
        )
        return (params, m, v, count), loss

    params = [
        (jnp.asarray(w), jnp.asarray(bias)) for w, bias in zip(init[0::2], init[1::2], strict=True)
    ]
    zeros = jax.tree_util.tree_map(jnp.zeros_like, params)
    state = (params, zeros, zeros, jnp.zeros((), jnp.int32))
    epoch_scan = jax.jit(lambda st, xs, ts: jax.lax.scan(step, st, (xs, ts)))
    return state, jax.jit(step), epoch_scan


def jax_setup(cfg, x, t, init):
    if os.environ.get("OMP_NUM_THREADS") == "1":  # before jax is imported: XLA reads it once
        os.environ["XLA_FLAGS"] = (
            "--xla_cpu_multi_thread_eigen=false intra_op_parallelism_threads=1"
        )
    try:
        import jax
    except ImportError:
        return None
    b = cfg["batch"]
    state, step, epoch_scan = jax_model(init)
    ref = reference_step(init, x[:b], t[:b], "adam")
    after, loss = step(state, (jax.numpy.asarray(x[:b]), jax.numpy.asarray(t[:b])))
    check_step("jax", float(loss), [np.asarray(a) for pair in after[0] for a in pair], ref)
    return state, step, epoch_scan


def worker_jax_scan(cfg, x, labels, t, init):
    setup = jax_setup(cfg, x, t, init)
    if setup is None:
        return None
    import jax

    state, _, epoch_scan = setup
    b = cfg["batch"]
    xs = jax.device_put(x.reshape(-1, b, x.shape[1]))
    ts = jax.device_put(t.reshape(-1, b, t.shape[1]))
    holder = [state]

    def epoch():
        holder[0], losses = epoch_scan(holder[0], xs, ts)
        losses.block_until_ready()

    return epoch, None, dict


def worker_jax_step(cfg, x, labels, t, init):
    setup = jax_setup(cfg, x, t, init)
    if setup is None:
        return None
    import jax

    state, step, _ = setup
    b = cfg["batch"]
    batches = [
        (jax.device_put(x[s : s + b]), jax.device_put(t[s : s + b]))
        for s in range(0, x.shape[0], b)
    ]
    holder = [state]

    def epoch():
        st = holder[0]
        for batch in batches:
            st, loss = step(st, batch)
        loss.block_until_ready()
        holder[0] = st

    return epoch, None, dict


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

    if peer_fns is None or isinstance(peer_fns, str):
        answer({"skipped": peer_fns or f"{peer} cannot be imported"})
        return
    train_epoch, predict, extra = peer_fns
    train_epoch()  # warm-up: first touches of every buffer, BLAS thread start, compilation
    answer({"ready": True})
    for line in sys.stdin:
        if line.strip() == "train":
            answer({"seconds": time_epochs(train_epoch, cfg["epochs"])})
            continue
        result = predict_latencies(predict, x) if predict else {}
        result.update(extra())
        try:
            from threadpoolctl import threadpool_info

            result["blas"] = sorted(
                {
                    f"{i.get('prefix')} {i.get('version')} {i.get('architecture')} "
                    f"{i.get('threading_layer')} x{i.get('num_threads')}"
                    for i in threadpool_info()
                    if i.get("user_api") == "blas"
                }
            )
        except ImportError:
            pass
        answer(result)
        return


# ---------------------------------------------------------------- driver


class Worker:
    def __init__(self, peer, size, python):
        self.peer = peer
        cmd = [python, os.path.abspath(__file__), "--worker", peer, "--size", size]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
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


def runnable_threads():
    """The machine's runnable threads now, this one included (the fourth field of /proc/loadavg
    is "runnable/total" at the moment of reading); None where it cannot be read."""
    try:
        with open("/proc/loadavg") as f:
            return int(f.read().split()[3].split("/")[0])
    except (OSError, ValueError, IndexError):
        return None


def steal_seconds():
    """CPU time the hypervisor has given to other guests since boot, summed over this machine's
    CPUs (the eighth figure of /proc/stat's "cpu" line), in seconds; None where it cannot be
    read. Its growth during a run says the run's figures were taken on a slowed machine."""
    try:
        with open("/proc/stat") as f:
            fields = f.readline().split()
        return int(fields[8]) / os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError, IndexError):
        return None


def wait_for_quiet(timeout=2.0, quiet_for=0.02):
    """Waits (up to `timeout` seconds) until no thread but this one has been runnable for
    `quiet_for` seconds: the last peer's BLAS and OpenMP workers spin for a while after its turn
    (OpenBLAS's pthread workers about 0.1 s), and would otherwise take the cores of the next."""
    end = time.perf_counter() + timeout
    quiet_since = None
    while time.perf_counter() < end:
        n = runnable_threads()
        if n is None:
            return
        now = time.perf_counter()
        if n > 1:
            quiet_since = None
        elif quiet_since is None:
            quiet_since = now
        elif now - quiet_since >= quiet_for:
            return
        time.sleep(0.002)


def measure(size, peers, repeats, pythons):
    """Every peer's best of `repeats` timed repetitions, the peers taking turns repetition by
    repetition so that a change of load on the machine hits all of them alike."""
    cfg = SIZES[size]
    workers = [Worker(peer, size, pythons.get(peer, sys.executable)) for peer in peers]
    live = [w for w in workers if "skipped" not in w.first]
    runs = {w.peer: [] for w in live}
    for _ in range(repeats):
        for w in live:
            wait_for_quiet()
            runs[w.peer].append(w.ask("train")["seconds"])
    results = {}
    for w in workers:
        if "skipped" in w.first:
            results[w.peer] = w.first
        else:
            r = w.ask("finish")
            r["runs"] = runs[w.peer]
            r["seconds"] = min(runs[w.peer])
            r["median_seconds"] = statistics.median(runs[w.peer])
            r["samples_per_s"] = cfg["samples"] * cfg["epochs"] / r["seconds"]
            results[w.peer] = r
        w.close()
    return results


# lumarc / peer at least this much (by size): the goals the engine is measured against.
TARGETS = {
    "baseline": {"small": 1.15, "medium": 1.0, "large": 1.0},
    "baseline_native": {"small": 1.15, "medium": 1.05, "large": 1.02},
    "torch": {"small": 10.0, "medium": 1.5, "large": 1.05},
    "jax_scan": {"small": 1.7, "medium": 1.3, "large": 1.05},
}
# The same with lumarc's products on MKL (lumarc_core.set_blas("mkl")).
TARGETS_MKL = {"torch": {"large": 1.05}, "jax_scan": {"medium": 1.5}}
STEP_OF_SGEMM_TARGET = 0.88


def fmt_us(r, key):
    return f"{r[key]:.1f}" if key in r else "-"


def report(size, results):
    cfg = SIZES[size]
    layers = "-".join(map(str, cfg["layers"]))
    print(
        f"\n## {size}: {layers}, batch {cfg['batch']}, {cfg['samples']} samples x "
        f"{cfg['epochs']} epochs"
    )
    print(
        f"{'peer':<16} {'optimizer':<9} {'samples/s':>11} {'lumarc/peer':>12} "
        f"{'target':>7} {'mkl/peer':>9} {'target':>7} {'predict 1 (us)':>15} "
        f"{'predict 1024 (us)':>18}"
    )
    verdicts = []
    for peer, r in results.items():
        if "skipped" in r:
            print(f"{peer:<16} skipped: {r['skipped']}")
            continue
        optimizer = PEERS[peer]
        cells = []
        for blas, targets in (("openblas", TARGETS), ("mkl", TARGETS_MKL)):
            ours = results.get(OURS[blas][optimizer], {})
            target = targets.get(peer, {}).get(size)
            ratio = ""
            if "samples_per_s" in ours:
                value = ours["samples_per_s"] / r["samples_per_s"]
                ratio = f"{value:.2f}"
                if target:
                    who = "lumarc" if blas == "openblas" else "lumarc on MKL"
                    verdicts.append(
                        f"{who}/{peer} {value:.2f} (target {target:g}): "
                        f"{'met' if value >= target else 'NOT met'}"
                    )
            cells.append((ratio, f"{target:g}" if target else ""))
        (ratio, target), (mkl_ratio, mkl_target) = cells
        print(
            f"{peer:<16} {optimizer:<9} {r['samples_per_s']:>11.0f} {ratio:>12} {target:>7} "
            f"{mkl_ratio:>9} {mkl_target:>7} {fmt_us(r, 'predict_1_us'):>15} "
            f"{fmt_us(r, 'predict_1024_us'):>18}"
        )
    for optimizer in ("sgd", "adam"):
        base, mkl = (results.get(OURS[blas][optimizer], {}) for blas in ("openblas", "mkl"))
        if "samples_per_s" in base and "samples_per_s" in mkl:
            verdicts.append(
                f"{optimizer}: lumarc on MKL / on OpenBLAS "
                f"{mkl['samples_per_s'] / base['samples_per_s']:.2f}"
            )
    lum, ref = results.get("lumarc", {}), results.get("numpy", {})
    if "predict_1_us" in lum and "predict_1_us" in ref:
        ok = lum["predict_1_us"] <= ref["predict_1_us"]
        verdicts.append(
            f"predict 1 row: lumarc {lum['predict_1_us']:.1f} us, numpy "
            f"{ref['predict_1_us']:.1f} us: {'met' if ok else 'NOT met'}"
        )
    if "sgemm_gflops" in lum:
        step = flops_per_sample(cfg["layers"]) * lum["samples_per_s"] / 1e9
        lum["step_gflops"] = step
        share = step / lum["sgemm_gflops"]
        print(
            f"lumarc training step: {step:.1f} GFLOP/s; sgemm {lum['sgemm_shape']} through a "
            f"DenseLayer: {lum['sgemm_gflops']:.1f} GFLOP/s; ratio {share:.0%}"
        )
        verdicts.append(
            f"step at {share:.0%} of sgemm (target {STEP_OF_SGEMM_TARGET:.0%}): "
            f"{'met' if share >= STEP_OF_SGEMM_TARGET else 'NOT met'}"
        )
    for line in verdicts:
        print(f"  {line}")
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", default=",".join(SIZES))
    ap.add_argument("--peers", default=",".join(PEERS))
    ap.add_argument(
        "--torch-python",
        help="run the torch peer with this interpreter (one that "
        "has torch and numpy installed), when torch cannot be imported here",
    )
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--json", help="also write every figure to this file")
    ap.add_argument(
        "--clock",
        choices=("wall", "cpu"),
        default="wall",
        help="time training by wall clock (default) or by each process's CPU time "
        "(steadier on a loaded machine; meant for --threads 1)",
    )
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
    print(
        f"# lumarc_core MLP benchmark: {args.threads} threads for every peer "
        f"(OMP_NUM_THREADS = OPENBLAS_NUM_THREADS = MKL_NUM_THREADS = {args.threads})"
    )
    for var in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
        print(f"# {var}: {os.environ.get(var, 'unset')}")
    print(
        f"# best of {args.repeats} repetitions after one warm-up epoch, peers taking turns; "
        "every peer's first step is checked against the NumPy reference before timing"
    )
    print(f"# load average at start: {os.getloadavg()[0]:.2f} on {os.cpu_count()} CPUs")
    os.environ["BENCH_CLOCK"] = args.clock
    if args.clock == "cpu":
        print("# timed by each process's CPU time, not wall time")
    pythons = {"torch": args.torch_python} if args.torch_python else {}
    all_results = {}
    for size in args.sizes.split(","):
        before = steal_seconds()
        results = measure(size, args.peers.split(","), args.repeats, pythons)
        report(size, results)
        after = steal_seconds()
        if before is not None and after is not None:
            print(f"  CPU time stolen by the hypervisor during these turns: {after - before:.2f} s")
        all_results[size] = results
    blas = sorted(
        {line for rs in all_results.values() for r in rs.values() for line in r.get("blas", [])}
    )
    print(f"\n# load average at end: {os.getloadavg()[0]:.2f}")
    print("# BLAS libraries seen by threadpoolctl (prefix, version, kernel, threading, threads):")
    for line in blas:
        print(f"#   {line}")
    if args.json:
        with open(args.json, "w") as out:
            json.dump(all_results, out, indent=1)


if __name__ == "__main__":
    main()
