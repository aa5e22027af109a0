"""What is bit-identical across thread counts. The engine's own passes (element passes, updates,
the batch copy) give the same bits on any number of threads; the matrix products are OpenBLAS's,
whose sgemm takes other paths at another thread count for some shapes, so they are identical
for a fixed BLAS thread count. Every case trains in child interpreters and is checked against a
float64 NumPy reference. (tests/cpp runs the passes on two threads whatever the machine's load;
here a busy machine may run the two-thread child on one.)"""

import os
import subprocess
import sys

import numpy as np
import pytest

import lumarc_core as lc

# Wide enough that the bias, ReLU, batch copy and SGD passes (32 768 elements and more) are split
# over the threads.
IN, HIDDEN, OUT, ROWS = 256, 512, 10, 128
LR = 0.05

CHILD = f"""
import sys
import numpy as np
import lumarc_core as lc

class MLP(lc.Module):
    def __init__(self):
        super().__init__()
        self.a = self.add_module(lc.DenseLayer({IN}, {HIDDEN}))
        self.r = self.add_module(lc.ReLULayer())
        self.b = self.add_module(lc.DenseLayer({HIDDEN}, {OUT}))

    def forward(self, tape, x):
        return self.b(tape, self.r(tape, self.a(tape, x)))

data = np.load(sys.argv[1])
model = MLP()
for tensor, value in zip(model.parameters(), [data[f"p{{i}}"] for i in range(4)]):
    tensor.data[...] = value
graph = lc.JITGraph(model, lc.SGD({LR}), lc.SoftmaxCrossEntropyLoss())
loader = lc.DataLoader(data["x"], data["t"], {ROWS}, shuffle=False)
graph.trace_batch(loader)  # step 1, through the tape's walks
loader.reset()
graph.fast_loop(loader)  # step 2, through the fused replay
np.savez(sys.argv[2], *[p.data for p in model.parameters()])
"""


def sgd_reference(params, x, t, steps):
    """Two-layer ReLU MLP, softmax cross-entropy (mean over rows), plain SGD, in float64."""
    w1, b1, w2, b2 = (p.astype(np.float64) for p in params)
    x, t = x.astype(np.float64), t.astype(np.float64)
    for _ in range(steps):
        a = x @ w1 + b1
        h = np.maximum(a, 0.0)
        z = h @ w2 + b2
        p = np.exp(z - z.max(axis=1, keepdims=True))
        p /= p.sum(axis=1, keepdims=True)
        gz = (p - t) / x.shape[0]
        gw2, gb2 = h.T @ gz, gz.sum(axis=0, keepdims=True)
        ga = (gz @ w2.T) * (a > 0)
        gw1, gb1 = x.T @ ga, ga.sum(axis=0, keepdims=True)
        w1, b1, w2, b2 = w1 - LR * gw1, b1 - LR * gb1, w2 - LR * gw2, b2 - LR * gb2
    return [w1, b1, w2, b2]


def test_engine_passes_give_the_same_bits_at_one_and_two_threads(tmp_path):
    """Shapes whose products OpenBLAS computes alike at one and two threads: the whole training
    step is then identical, so nothing the engine adds depends on the thread count."""
    rng = np.random.default_rng(5)
    params = [
        rng.uniform(-0.1, 0.1, (IN, HIDDEN)),
        rng.uniform(-0.1, 0.1, (1, HIDDEN)),
        rng.uniform(-0.1, 0.1, (HIDDEN, OUT)),
        rng.uniform(-0.1, 0.1, (1, OUT)),
    ]
    params = [p.astype(np.float32) for p in params]
    x = rng.standard_normal((ROWS, IN)).astype(np.float32)
    t = np.eye(OUT, dtype=np.float32)[rng.integers(0, OUT, ROWS)]
    inputs = tmp_path / "inputs.npz"
    np.savez(inputs, x=x, t=t, **{f"p{i}": p for i, p in enumerate(params)})

    results = {}
    for threads in (1, 2):
        out = tmp_path / f"out{threads}.npz"
        # The children import the module under test, wherever this process found it.
        env = dict(
            os.environ,
            OMP_NUM_THREADS=str(threads),
            OPENBLAS_NUM_THREADS=str(threads),
            PYTHONPATH=os.path.dirname(lc.__file__),
        )
        subprocess.run(
            [sys.executable, "-c", CHILD, str(inputs), str(out)], env=env, check=True, timeout=120
        )
        with np.load(out) as saved:
            results[threads] = [saved[f"arr_{i}"] for i in range(4)]

    for i, (one, two) in enumerate(zip(results[1], results[2], strict=True)):
        assert one.tobytes() == two.tobytes(), f"parameter {i} differs between 1 and 2 threads"
    for i, (got, want) in enumerate(zip(results[2], sgd_reference(params, x, t, 2), strict=True)):
        np.testing.assert_allclose(
            got, want.reshape(got.shape), rtol=1e-4, atol=1e-6, err_msg=f"parameter {i}"
        )


# A shape where OpenBLAS 0.3.21's sgemm rounds differently at one and two threads (the forward
# product of a 600 -> 600 layer on 512 rows, large enough that OpenBLAS splits it itself).
PRODUCT_CHILD = """
import sys
import numpy as np
import lumarc_core as lc
from threadpoolctl import threadpool_limits

data = np.load(sys.argv[1])
with threadpool_limits(1 if sys.argv[3] == "limit" else None):
    layer = lc.DenseLayer(600, 600)
    layer.parameters()[0].data[...] = data["w"]
    layer.parameters()[1].data[...] = data["b"]
    graph = lc.JITGraph(layer, lc.SGD(0.01), lc.MSELoss())
    loader = lc.DataLoader(data["x"], data["t"], 512, shuffle=False)
    graph.trace_batch(loader)
    loader.reset()
    graph.fast_loop(loader)
    np.savez(sys.argv[2], *[p.data for p in layer.parameters()])
"""


def mse_reference(w, b, x, t, steps, lr=0.01):
    """One linear layer, the squared error summed over a row and averaged over rows (as MSELoss
    defines it), plain SGD, in float64."""
    w, b, x, t = (a.astype(np.float64) for a in (w, b, x, t))
    for _ in range(steps):
        g = 2.0 * (x @ w + b - t) / t.shape[0]
        w, b = w - lr * (x.T @ g), b - lr * g.sum(axis=0, keepdims=True)
    return [w, b]


def test_products_are_identical_for_a_fixed_blas_thread_count(tmp_path):
    """On a shape where OpenBLAS's products differ between one and two threads, training is
    bit-identical whenever the BLAS runs on one thread, whether OMP_NUM_THREADS=1 or
    threadpoolctl sets it, and matches the reference at every thread count."""
    pytest.importorskip("threadpoolctl")
    rng = np.random.default_rng(7)
    w = rng.uniform(-0.05, 0.05, (600, 600)).astype(np.float32)
    b = rng.uniform(-0.05, 0.05, (1, 600)).astype(np.float32)
    x = rng.standard_normal((512, 600)).astype(np.float32)
    t = rng.standard_normal((512, 600)).astype(np.float32)
    inputs = tmp_path / "inputs.npz"
    np.savez(inputs, w=w, b=b, x=x, t=t)

    results = {}
    for threads, limit in (("1", "none"), ("2", "limit"), ("2", "none")):
        out = tmp_path / f"out{threads}{limit}.npz"
        env = dict(os.environ, OMP_NUM_THREADS=threads, PYTHONPATH=os.path.dirname(lc.__file__))
        subprocess.run(
            [sys.executable, "-c", PRODUCT_CHILD, str(inputs), str(out), limit],
            env=env,
            check=True,
            timeout=120,
        )
        with np.load(out) as saved:
            results[threads, limit] = [saved["arr_0"], saved["arr_1"]]

    for one, limited in zip(results["1", "none"], results["2", "limit"], strict=True):
        assert one.tobytes() == limited.tobytes()
    want = mse_reference(w, b, x, t, 2)
    for got in results.values():
        for i, (value, ref) in enumerate(zip(got, want, strict=True)):
            np.testing.assert_allclose(value, ref, rtol=1e-4, atol=1e-6, err_msg=f"parameter {i}")
