"""The engine's element passes and updates run on OpenMP threads for large enough tensors: the
same training in child interpreters with OMP_NUM_THREADS=1 and 2 must give the same bits, and
match a float64 NumPy reference."""

import os
import subprocess
import sys

import numpy as np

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


def test_training_gives_the_same_bits_at_one_and_two_threads(tmp_path):
    rng = np.random.default_rng(5)
    params = [rng.uniform(-0.1, 0.1, (IN, HIDDEN)), rng.uniform(-0.1, 0.1, (1, HIDDEN)),
              rng.uniform(-0.1, 0.1, (HIDDEN, OUT)), rng.uniform(-0.1, 0.1, (1, OUT))]
    params = [p.astype(np.float32) for p in params]
    x = rng.standard_normal((ROWS, IN)).astype(np.float32)
    t = np.eye(OUT, dtype=np.float32)[rng.integers(0, OUT, ROWS)]
    inputs = tmp_path / "inputs.npz"
    np.savez(inputs, x=x, t=t, **{f"p{i}": p for i, p in enumerate(params)})

    results = {}
    for threads in (1, 2):
        out = tmp_path / f"out{threads}.npz"
        env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS=str(threads))
        subprocess.run([sys.executable, "-c", CHILD, str(inputs), str(out)], env=env, check=True,
                       timeout=120)
        with np.load(out) as saved:
            results[threads] = [saved[f"arr_{i}"] for i in range(4)]

    for i, (one, two) in enumerate(zip(results[1], results[2], strict=True)):
        assert one.tobytes() == two.tobytes(), f"parameter {i} differs between 1 and 2 threads"
    for i, (got, want) in enumerate(zip(results[2], sgd_reference(params, x, t, 2), strict=True)):
        np.testing.assert_allclose(got, want.reshape(got.shape), rtol=1e-4, atol=1e-6,
                                   err_msg=f"parameter {i}")
