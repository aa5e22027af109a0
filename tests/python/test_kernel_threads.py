"""A seeded training gives the same bits at any thread count and under any load. The engine's
passes compute each element alike on any split, and its matrix products are cut into blocks
fixed by their shapes, each one BLAS call on one thread, whichever threads run them. Every case
trains in child interpreters (one, two and three threads, OpenBLAS limited by threadpoolctl, two
threads while two busy processes hold the cores) and is checked against a float64 NumPy
reference."""

import contextlib
import os
import subprocess
import sys

import numpy as np
import pytest

import lumarc_core as lc

SANITIZED = bool(os.environ.get("LUMARC_SANITIZED"))
EPOCHS = 2 if SANITIZED else 3
LR = 0.05

# "mlp": 256-512-10 on batches of 128 rows, wide enough that the bias, ReLU, batch copy and SGD
# passes (32 768 elements and more) are split over the threads, with products cut over the halves
# of k, by rows and by columns. "wide": one 600 -> 600 layer on batches of 512 rows, whose
# products (2^27.5 multiply-adds) OpenBLAS's own threads would round otherwise at another count.
MODELS = {
    "mlp": {"sizes": (256, 512, 10), "batch": 128, "rows": 1024, "loss": "SoftmaxCrossEntropyLoss"},
    "wide": {"sizes": (600, 600), "batch": 512, "rows": 1024, "loss": "MSELoss"},
}

CHILD = """
import sys
import numpy as np
import lumarc_core as lc
from threadpoolctl import threadpool_limits

kind, inputs, output, limit = sys.argv[1:]
data = np.load(inputs)
sizes = [int(s) for s in data["sizes"]]
with threadpool_limits(None if limit == "none" else int(limit), user_api="blas"):
    model = lc.Sequential()
    for i, (a, b) in enumerate(zip(sizes, sizes[1:])):
        if i:
            model.add_module(lc.ReLULayer())
        model.add_module(lc.DenseLayer(a, b))
    for i, tensor in enumerate(model.parameters()):
        tensor.data[...] = data[f"p{i}"]
    graph = lc.JITGraph(model, lc.SGD(float(data["lr"])), getattr(lc, str(data["loss"]))())
    loader = lc.DataLoader(data["x"], data["t"], int(data["batch"]), shuffle=False)
    graph.trace_batch(loader)  # the first step, through the tape's walks
    loader.reset()
    for _ in range(int(data["epochs"])):
        graph.fast_loop(loader)  # the rest through the fused replay
        loader.reset()
    np.savez(output, *[p.data for p in model.parameters()], predict=model.predict(data["x"]))
"""

# Each setting: OMP_NUM_THREADS, OpenBLAS's thread count set through threadpoolctl ("none" leaves
# it), and whether two busy processes hold the cores meanwhile.
SETTINGS = {
    "one thread": ("1", "none", False),
    "two threads": ("2", "none", False),
    "three threads": ("3", "3", False),
    "two threads, OpenBLAS limited to one by threadpoolctl": ("2", "1", False),
    "two threads under load": ("2", "none", True),
}

# One busy process: a loop that ends by itself after the given seconds.
SPIN = "import time\nend = time.monotonic() + 120\nwhile time.monotonic() < end:\n    pass\n"


@contextlib.contextmanager
def busy_processes(count):
    """count processes that keep a core busy each, stopped when the block ends."""
    spinners = [subprocess.Popen([sys.executable, "-c", SPIN]) for _ in range(count)]
    try:
        yield
    finally:
        for spinner in spinners:
            spinner.kill()
            spinner.wait()


def reference(kind, params, x, t, batch, epochs):
    """The same training in float64: ReLU between dense layers, softmax cross-entropy or the
    squared error summed over a row (each averaged over the batch's rows), plain SGD over the
    batches in order, one step more than `epochs` epochs (the traced first step)."""
    params = [p.astype(np.float64) for p in params]
    x, t = x.astype(np.float64), t.astype(np.float64)
    batches = [(x[i : i + batch], t[i : i + batch]) for i in range(0, len(x), batch)]
    for xb, tb in batches[:1] + batches * epochs:
        acts, h = [], xb
        for i in range(0, len(params), 2):
            a = h @ params[i] + params[i + 1]
            acts.append((h, a))
            h = np.maximum(a, 0.0) if i + 2 < len(params) else a
        if MODELS[kind]["loss"] == "MSELoss":
            g = 2.0 * (h - tb) / len(xb)
        else:
            p = np.exp(h - h.max(axis=1, keepdims=True))
            g = (p / p.sum(axis=1, keepdims=True) - tb) / len(xb)
        grads = []
        for i in range(len(params) - 2, -1, -2):
            h_in, a = acts[i // 2]
            if i + 2 < len(params):
                g = g * (a > 0)
            grads[:0] = [h_in.T @ g, g.sum(axis=0, keepdims=True)]
            g = g @ params[i].T
        params = [p - LR * gp for p, gp in zip(params, grads, strict=True)]
    return params


@pytest.mark.parametrize("kind", MODELS)
def test_training_gives_the_same_bits_at_any_thread_count_and_load(tmp_path, kind):
    pytest.importorskip("threadpoolctl")
    spec = MODELS[kind]
    sizes, rows = spec["sizes"], spec["rows"]
    rng = np.random.default_rng(5)
    params = []
    for a, b in zip(sizes, sizes[1:], strict=False):
        params += [rng.uniform(-0.1, 0.1, (a, b)), rng.uniform(-0.1, 0.1, (1, b))]
    params = [p.astype(np.float32) for p in params]
    x = rng.standard_normal((rows, sizes[0])).astype(np.float32)
    if spec["loss"] == "MSELoss":
        t = rng.standard_normal((rows, sizes[-1])).astype(np.float32)
    else:
        t = np.eye(sizes[-1], dtype=np.float32)[rng.integers(0, sizes[-1], rows)]
    inputs = tmp_path / "inputs.npz"
    np.savez(
        inputs,
        x=x,
        t=t,
        sizes=np.array(sizes),
        batch=spec["batch"],
        epochs=EPOCHS,
        lr=LR,
        loss=spec["loss"],
        **{f"p{i}": p for i, p in enumerate(params)},
    )

    results = {}
    for name, (threads, limit, loaded) in SETTINGS.items():
        out = tmp_path / f"{len(results)}.npz"
        # The children import the module under test, wherever this process found it.
        env = dict(os.environ, OMP_NUM_THREADS=threads, PYTHONPATH=os.path.dirname(lc.__file__))
        with busy_processes(os.cpu_count() or 2) if loaded else contextlib.nullcontext():
            subprocess.run(
                [sys.executable, "-c", CHILD, kind, str(inputs), str(out), limit],
                env=env,
                check=True,
                timeout=300,
            )
        with np.load(out) as saved:
            results[name] = [saved[f"arr_{i}"] for i in range(len(params))] + [saved["predict"]]

    first = results["one thread"]
    for name, got in results.items():
        for i, (one, other) in enumerate(zip(first, got, strict=True)):
            what = f"parameter {i}" if i < len(params) else "predict"
            assert one.tobytes() == other.tobytes(), f"{what} differs between one thread and {name}"
    want = reference(kind, params, x, t, spec["batch"], EPOCHS)
    for i, (got, ref) in enumerate(zip(first, want, strict=False)):
        np.testing.assert_allclose(
            got, ref.reshape(got.shape), rtol=2e-4, atol=1e-5, err_msg=f"parameter {i}"
        )
