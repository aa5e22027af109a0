"""The small models and ops that several test files share (import them from here: `from models
import MLP`). A test that needs something particular (a fault to provoke, an attribute to
pickle) keeps its own class next to it."""

import functools
import os
import re
import subprocess
import sys

import numpy as np

import lumarc_core as lc

TESTS = os.path.dirname(os.path.abspath(__file__))
PACKAGE = os.path.join(os.path.dirname(os.path.dirname(TESTS)), "python")


def three_classes(rng, rows):
    """`rows` x 5 standard normal float32 features drawn from `rng`, and integer class labels
    0, 1, 2 that two thresholds on the first two features give them."""
    x = rng.standard_normal((rows, 5)).astype(np.float32)
    labels = (x[:, 0] > 0).astype(np.int64) + (x[:, 1] > 0.5)
    return x, labels


class MLP(lc.Module):
    """Dense -> activation -> dense; `activation` makes the middle layer (ReLU by default)."""

    def __init__(self, sizes=(4, 8, 3), activation=lc.ReLULayer):
        super().__init__()
        self.hidden = self.add_module(lc.DenseLayer(sizes[0], sizes[1]))
        self.act = self.add_module(activation())
        self.out = self.add_module(lc.DenseLayer(sizes[1], sizes[2]))

    def forward(self, tape, x):
        return self.out(tape, self.act(tape, self.hidden(tape, x)))


def leaky_mlp(sizes):
    """An MLP whose middle layer is a leaky ReLU with slope 0.1."""
    return MLP(sizes, lambda: lc.LeakyReLULayer(0.1))


class Sequence(lc.Module):
    """Runs its layers in order (each may be a Module itself)."""

    def __init__(self, *layers):
        super().__init__()
        self.layers = [self.add_module(layer) for layer in layers]

    def forward(self, tape, x):
        for layer in self.layers:
            x = layer(tape, x)
        return x


class Scale(lc.Op):
    """y = factor * x as a Python op (factor 1: the identity); not a built-in op, so a trace
    holding it replays op by op instead of through the fused plan. With `resize_grad`, forward
    gives y a zero gradient of x's new shape when a smaller batch changed it, as the guide's
    custom op does (without, the engine must cope); `before`, when given, is called at the start
    of every forward (to note the thread it runs on, or to raise as a signal handler does)."""

    def __init__(self, x, y, factor=1.0, *, resize_grad=False, before=None):
        super().__init__()
        self.x, self.y, self.factor = x, y, factor
        self.resize_grad, self.before = resize_grad, before

    def forward(self):
        if self.before is not None:
            self.before()
        self.y.data = self.factor * self.x.data
        if self.resize_grad and self.y.requires_grad and self.y.grad.shape != self.x.data.shape:
            self.y.grad = np.zeros_like(self.x.data)

    def backward(self):
        if self.x.requires_grad:
            self.x.grad[:] += self.factor * self.y.grad


def through_scale(model, tape, x, factor=1.0, **settings):
    """Records a Scale op on `x` (kept on `model.op`, since the trace replays it) and returns its
    output: the trace then holds a Python op and replays op by op instead of through the fused
    plan. `settings` are Scale's."""
    y = tape.alloc_tensor(*x.data.shape)
    model.op = Scale(x, y, factor, **settings)
    model.op.forward()
    tape.record_op(model.op)
    return y


def child_env(*, tests=True, **variables):
    """os.environ with `variables`, for a child interpreter that imports the lumarc_core these
    tests import, the lumarc package beside it (the checkout's, as conftest.py puts it on the
    path when LUMARC_BUILD_DIR names a build) and, with `tests`, the models and ops of this
    file."""
    env = dict(os.environ, **variables)
    package = PACKAGE if os.environ.get("LUMARC_BUILD_DIR") else None
    path = [os.path.dirname(lc.__file__), package, TESTS if tests else None, env.get("PYTHONPATH")]
    env["PYTHONPATH"] = os.pathsep.join(filter(None, path))
    return env


PROBE_MKL = """
import lumarc_core as lc
try:
    lc.set_blas("mkl")
except RuntimeError as e:
    print(e)
"""


@functools.cache
def mkl_unavailable():
    """Why set_blas("mkl") cannot work here (MKL is not installed, or offers no reproducible mode
    on this processor, as on AMD's), asked once of a fresh interpreter; None where it works or
    fails for another reason, which the tests that use MKL then show."""
    out = subprocess.run(
        [sys.executable, "-c", PROBE_MKL],
        env=child_env(tests=False),
        capture_output=True,
        text=True,
        timeout=120,
    ).stdout.strip()
    return out if re.search(r"not installed|this processor|this one lacks", out) else None


class Spy(lc.Module):
    """A model whose output is its input; `seen` lists every batch its forward passes saw."""

    def __init__(self):
        super().__init__()
        self.seen = []

    def forward(self, tape, x):
        seen = self.seen
        return through_scale(self, tape, x, before=lambda: seen.append(x.data.copy()))
