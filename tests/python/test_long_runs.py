"""Long runs: hundreds of build, trace, train, predict, save and load cycles leave resident memory
and the number of live Python objects flat, so tapes, ops and wrappers are all released."""

import gc
import os
import resource
import subprocess
import sys

import numpy as np
from models import child_env, through_scale

import lumarc_core as lc

SANITIZED = bool(os.environ.get("LUMARC_SANITIZED"))
WARM_UP, CYCLES = (40, 300) if SANITIZED else (100, 1000)
PAGE = resource.getpagesize()


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


class Net(lc.Module):
    """Dense, a Python op, leaky ReLU, dense; keeps its op and the last tape it saw."""

    def __init__(self):
        super().__init__()
        self.a = self.add_module(lc.DenseLayer(8, 16))
        self.act = self.add_module(lc.LeakyReLULayer())
        self.b = self.add_module(lc.DenseLayer(16, 2))
        self.op = None
        self.last_tape = None

    def forward(self, tape, x):
        y = through_scale(self, tape, self.a(tape, x), 0.5)
        self.last_tape = tape  # a model keeping its tape makes a reference cycle for gc
        return self.b(tape, self.act(tape, y))


RNG = np.random.default_rng(0)
X = RNG.standard_normal((96, 8)).astype(np.float32)
Y = RNG.standard_normal((96, 2)).astype(np.float32)


def cycle(path):
    model = Net()
    train = lc.DataLoader(X[:64], Y[:64], 16)
    val = lc.DataLoader(X[64:], Y[64:], 16, shuffle=False)
    graph = lc.JITGraph(model, lc.Adam(0.01), lc.SoftmaxCrossEntropyLoss(), lc.L2Regularizer())
    graph.trace_batch(train)
    graph.fast_fit(train, val, epochs=2, verbose=False)
    graph.fast_loop(train)
    graph.evaluate(val)
    prediction = model.predict(X[64:])
    model.save_weights(path)
    model.load_weights(path)
    # A tape driven by hand, with a Python op on a parameter and views kept past the tape.
    tape = lc.Tape()
    x = tape.push_tensor(X[:4])
    out = model(tape, x)
    out.grad[:] = 1.0
    tape.backward()
    kept = (x.grad, model.parameters()[0].grad)
    tape.reset()
    return prediction, kept


def test_repeated_training_cycles_keep_memory_flat(tmp_path):
    """A leak of tapes, ops, Python wrappers or keep-alive links grows with every cycle."""
    lc.set_seed(0)
    path = str(tmp_path / "w.lmc")
    for _ in range(WARM_UP):
        cycle(path)
    gc.collect()
    rss_before, objects_before = rss_bytes(), len(gc.get_objects())
    for _ in range(CYCLES):
        prediction, _ = cycle(path)
    gc.collect()
    rss_growth = rss_bytes() - rss_before
    object_growth = len(gc.get_objects()) - objects_before
    assert prediction.shape == (32, 2) and np.all(np.isfinite(prediction))
    # Each cycle allocates about 100 kB of engine and NumPy memory; a leak of it, or of the
    # several hundred Python objects a cycle creates, would grow well past these bounds.
    # AddressSanitizer holds freed memory in quarantine (256 MB by default) before reuse.
    limit = (320 if SANITIZED else 16) * 2**20
    assert rss_growth < limit, f"RSS grew by {rss_growth / 2**20:.1f} MB"
    assert object_growth < CYCLES // 2, f"{object_growth} more live Python objects"


# ---- thousands of epochs in a fresh process, resident memory sampled as they run ----

LONG_RUN = r"""
import gc, resource, sys
import numpy as np
import lumarc_core as lc
from models import Scale

EPOCHS = int(sys.argv[1])
PAGE = resource.getpagesize()


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


class Net(lc.Module):
    def __init__(self):
        super().__init__()
        self.a = self.add_module(lc.DenseLayer(64, 64))
        self.b = self.add_module(lc.DenseLayer(64, 4))

    def forward(self, tape, x):
        h = self.a(tape, x)
        y = tape.alloc_tensor(h.data.shape[0], h.data.shape[1], h.requires_grad)
        # Resizes its output by assignment, as the README's custom op does for a smaller batch.
        op = Scale(h, y, 2.0, resize_grad=True)
        op.forward()
        tape.record_op(op)
        return self.b(tape, y)


def growth(run, epochs):
    for _ in range(max(epochs // 10, 20)):
        run()
    gc.collect()
    before = rss()
    for _ in range(epochs):
        run()
    gc.collect()
    return (rss() - before) / 2**20


rng = np.random.default_rng(0)
X = rng.standard_normal((400, 64)).astype(np.float32)
Y = rng.standard_normal((400, 4)).astype(np.float32)
lc.set_seed(0)
model = Net()
graph = lc.JITGraph(model, lc.SGD(1e-4), lc.MSELoss())
uneven = lc.DataLoader(X, Y, 133)  # three batches of 133 and one of 1
graph.trace_batch(uneven)

def fit_epoch():
    graph.fast_fit(uneven, epochs=1, verbose=False)

small, large = lc.DataLoader(X[:100], Y[:100], 50), lc.DataLoader(X, Y, 400)

def alternate():
    small.reset(); graph.fast_loop(small)
    large.reset(); graph.evaluate(large)

tape = lc.Tape()
held = []
def by_hand():
    for rows in (7, 200):
        tape.reset()
        x = tape.push_tensor(X[:rows])
        out = model(tape, x)
        out.grad[:] = out.data  # views of the buffers, dropped at once
        tape.backward()
        held[:] = [x, out, x.grad.sum()]  # wrappers outlive the pass, as a notebook's names do

print(growth(fit_epoch, EPOCHS), growth(alternate, EPOCHS), growth(by_hand, EPOCHS))
"""


def test_memory_stays_flat_over_thousands_of_epochs(tmp_path):
    """Buffers reshaped while views of them were once handed out must not pile up."""
    script = tmp_path / "long_run.py"
    script.write_text(LONG_RUN)
    epochs = 300 if SANITIZED else 1000
    # One thread (OMP_NUM_THREADS: the OpenMP build of OpenBLAS ignores OPENBLAS_NUM_THREADS):
    # the products are small, and waking threads would only slow the run.
    env = child_env(OMP_NUM_THREADS="1")
    out = subprocess.run(
        [sys.executable, str(script), str(epochs)],
        capture_output=True,
        text=True,
        timeout=600,
        env=env,
    )
    assert out.returncode == 0, out.stderr
    growth = [float(v) for v in out.stdout.split()]
    # Each scenario reshapes buffers of up to 400 x 64 floats every epoch: keeping them would
    # grow by well over 100 MB over the run. ASan's quarantine holds up to 256 MB of freed memory.
    limit = 300 if SANITIZED else 8
    assert max(growth) < limit, f"resident memory grew by {growth} MB (fit, alternate, by hand)"
