"""The catalogue of misuse: every public call given bad input, with the exception or the defined
result it must give. None may crash the interpreter or touch freed memory; the file also runs
under AddressSanitizer and UBSan (scripts/sanitize.sh)."""

import gc
import math
import os
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from models import MLP

import lumarc_core as lc

PURE_FORWARD = r'Tried to call pure virtual function "velkor::autograd::Op::forward"'
PURE_BACKWARD = r'Tried to call pure virtual function "velkor::autograd::Op::backward"'
PURE_MODULE = r'Tried to call pure virtual function "Module::forward"'
HUGE = np.broadcast_to(np.float32(1), (100_000, 100_000))  # 40 GB once copied, no memory now


# ---- small builders; every tensor wrapper keeps its tape or layer alive ----


def tensor(shape=(2, 3), value=1.0, requires_grad=True):
    return lc.Tape().push_tensor(np.full(shape, value, np.float32), requires_grad=requires_grad)


class Fwd(lc.Module):
    """A model whose forward is the given function of (model, tape, x); one DenseLayer(3, 2)."""

    def __init__(self, fn):
        super().__init__()
        self.fn = fn
        self.d = self.add_module(lc.DenseLayer(3, 2))

    def forward(self, tape, x):
        return self.fn(self, tape, x)


class RunsItself(lc.Module):
    """A forward that predicts with its own model, or calls Module's forward, in its own body."""

    def __init__(self, base=False):
        super().__init__()
        self.base = base
        self.d = self.add_module(lc.DenseLayer(3, 2))

    def forward(self, tape, x):
        return super().forward(tape, x) if self.base else self.predict(x.data)


class FnOp(lc.Op):
    def __init__(self, forward=None, backward=None):
        super().__init__()
        self.f, self.b = forward, backward

    def forward(self):
        return self.f() if self.f else None

    def backward(self):
        return self.b() if self.b else None


def net():
    """3 inputs, 2 outputs."""
    lc.set_seed(0)
    return MLP((3, 4, 2))


def loader(n=8, d=3, k=2, batch_size=4, value=1.0, **kw):
    return lc.DataLoader(
        np.full((n, d), value, np.float32), np.zeros((n, k), np.float32), batch_size, **kw
    )


def graph(model=None, loss=None):
    return lc.JITGraph(model if model is not None else net(), lc.SGD(), loss or lc.MSELoss())


def traced(model=None):
    g = graph(model)
    g.trace_batch(loader())
    return g


def walk(op):
    """Records `op` on a tape and runs the backward pass; `op` stays referenced throughout."""
    tape = lc.Tape()
    tape.record_op(op)
    tape.backward()


def dropped_op():
    tape = lc.Tape()
    tape.record_op(FnOp())
    gc.collect()
    return tape


def recursive_backward():
    tape = lc.Tape()
    op = FnOp(backward=lambda: tape.backward())
    tape.record_op(op)
    tape.backward()


def self_recording_backward():
    calls = []
    tape = lc.Tape()
    op = FnOp(backward=lambda: (calls.append(1), tape.record_op(op)))
    tape.record_op(op)
    tape.backward()  # ops recorded during a walk are not part of it
    tape.backward()
    return len(calls)


def forward_recording_an_op(keep):
    """A model that records a Python op after its dense layer; the op may be kept or dropped."""

    def fn(model, tape, x):
        y = model.d(tape, x)
        op = FnOp()
        if keep:
            model.op = op
        tape.record_op(op)
        return y

    return Fwd(fn)


def reentrant_graph_call(where):
    """A graph whose model calls back into the same graph while the graph runs it."""
    box = {}

    def fn(model, tape, x):
        if where == "trace":
            box["g"].trace_batch(loader())
        y = model.d(tape, x)
        op = FnOp(forward=lambda: box["g"].evaluate(loader()) if box.get("armed") else None)
        model.op = op
        tape.record_op(op)
        return y

    g = box["g"] = graph(Fwd(fn))
    g.trace_batch(loader())
    box["armed"] = True
    g.fast_fit(loader(), epochs=1, verbose=False)


def forward_resetting_its_tape(model, tape, x):
    tape.reset()
    return model.d(tape, x)


def stale_tensor_from_a_retrace():
    box = {}

    def fn(model, tape, x):
        box.setdefault("x", x)
        return model.d(tape, x)

    g = graph(Fwd(fn))
    g.trace_batch(loader())
    g.trace_batch(loader())  # the first trace's tape is released by the graph
    gc.collect()
    return box["x"].data.copy()


def stale_after_reset():
    tape = lc.Tape()
    x = tape.push_tensor(np.ones((2, 3)))
    tape.reset()
    return lc.DenseLayer(3, 3)(tape, x)


def traced_with(data, model=None):
    g = graph(model)
    g.trace_batch(data)
    return g.fast_loop(data)


def assign_huge_data():
    """The copy of HUGE cannot be allocated: MemoryError, and the tensor keeps its value."""
    t = tensor()
    with pytest.raises(MemoryError):
        t.data = HUGE
    return t


def resize_a_borrowed_array():
    """NumPy refuses to resize in place an array a borrowing loader holds: its memory stays."""
    x = np.zeros((4, 3), np.float32)
    kept = lc.DataLoader(x, np.zeros((4, 2), np.float32), 2, copy=False)
    try:
        x.resize((8, 3))
    finally:
        del kept


# ---- the table ----


def raises(exc, match=None):
    return ("raises", exc, match)


def gives(check=lambda result: True):
    return ("gives", check)


TYPE = raises(TypeError)
RUNTIME = raises(RuntimeError)
MEMORY = raises(MemoryError)
OK = gives()

CASES = [
    # set_seed: an unsigned 32-bit integer
    ("set_seed/None", lambda: lc.set_seed(None), TYPE),
    ("set_seed/negative", lambda: lc.set_seed(-1), TYPE),
    ("set_seed/2**64", lambda: lc.set_seed(2**64), TYPE),
    ("set_seed/float", lambda: lc.set_seed(1.5), TYPE),
    ("set_seed/numpy-int", lambda: lc.set_seed(np.int64(3)), OK),
    ("set_seed/numpy-float32", lambda: lc.set_seed(np.float32(1.9)), TYPE),
    ("set_seed/numpy-float64", lambda: lc.set_seed(np.float64(2.0)), TYPE),
    # Tape construction and allocation
    ("Tape/str-flag", lambda: lc.Tape("yes"), TYPE),
    ("Tape/None-flag-is-false", lambda: lc.Tape(None), gives(lambda t: t.record_ops is False)),
    ("alloc_tensor/None", lambda: lc.Tape().alloc_tensor(None, 2), TYPE),
    ("alloc_tensor/negative-rows", lambda: lc.Tape().alloc_tensor(-1, 3), raises(ValueError)),
    ("alloc_tensor/negative-cols", lambda: lc.Tape().alloc_tensor(3, -1), raises(ValueError)),
    ("alloc_tensor/int32-overflow", lambda: lc.Tape().alloc_tensor(2**31, 1), TYPE),
    ("alloc_tensor/too-many-bytes", lambda: lc.Tape().alloc_tensor(2**31 - 1, 2**31 - 1), MEMORY),
    (
        "alloc_tensor/empty",
        lambda: lc.Tape().alloc_tensor(0, 0),
        gives(lambda t: t.data.shape == (0, 0)),
    ),
    # push_tensor: a 1-D or 2-D array-like of numbers
    ("push_tensor/None", lambda: lc.Tape().push_tensor(None), TYPE),
    ("push_tensor/0-D", lambda: lc.Tape().push_tensor(np.float32(1)), TYPE),
    ("push_tensor/3-D", lambda: lc.Tape().push_tensor(np.zeros((2, 2, 2))), TYPE),
    ("push_tensor/ragged", lambda: lc.Tape().push_tensor([[1, 2], [3]]), TYPE),
    ("push_tensor/str", lambda: lc.Tape().push_tensor("abc"), TYPE),
    ("push_tensor/str-elements", lambda: lc.Tape().push_tensor(["a", "b"]), TYPE),
    (
        "push_tensor/object-None-is-nan",
        lambda: lc.Tape().push_tensor(np.array([[None]])),
        gives(lambda t: np.isnan(t.data[0, 0])),
    ),
    ("push_tensor/dict", lambda: lc.Tape().push_tensor({1: 2}), TYPE),
    ("push_tensor/huge", lambda: lc.Tape().push_tensor(HUGE), MEMORY),
    (
        "push_tensor/nan-inf-kept",
        lambda: lc.Tape().push_tensor([[np.nan, np.inf, -np.inf]]),
        gives(lambda t: np.isnan(t.data[0, 0]) and np.isposinf(t.data[0, 1])),
    ),
    (
        "push_tensor/no-columns",
        lambda: lc.Tape().push_tensor(np.zeros((3, 0))),
        gives(lambda t: t.data.shape == (3, 0)),
    ),
    # Tensor properties
    ("Tensor/constructor", lambda: lc.Tensor(), TYPE),
    ("Tensor.data/None", lambda: setattr(tensor(), "data", None), TYPE),
    ("Tensor.data/ragged", lambda: setattr(tensor(), "data", [[1.0], [1.0, 2.0]]), TYPE),
    ("Tensor.data/3-D", lambda: setattr(tensor(), "data", np.zeros((1, 2, 3))), TYPE),
    (
        "Tensor.data/huge-keeps-old",
        assign_huge_data,
        gives(lambda t: t.data.shape == (2, 3) and np.all(t.data == 1)),
    ),
    ("Tensor.grad/str", lambda: setattr(tensor(), "grad", "x"), TYPE),
    ("Tensor.grad/0-D", lambda: setattr(tensor(), "grad", np.float64(2)), TYPE),
    ("Tensor.requires_grad/array", lambda: setattr(tensor(), "requires_grad", np.ones(2)), TYPE),
    ("Tensor.data/delete", lambda: delattr(tensor(), "data"), raises(AttributeError)),
    ("Tensor/new-attribute", lambda: setattr(tensor(), "extra", 1), raises(AttributeError)),
    # Op and record_op
    ("Op/arguments", lambda: lc.Op(1), TYPE),
    ("record_op/None", lambda: lc.Tape().record_op(None), TYPE),
    ("record_op/class-not-instance", lambda: lc.Tape().record_op(lc.Op), TYPE),
    ("record_op/tensor", lambda: lc.Tape().record_op(tensor()), TYPE),
    ("Op.forward/not-defined", lambda: lc.Op().forward(), raises(RuntimeError, PURE_FORWARD)),
    ("backward/op-raises", lambda: walk(FnOp(backward=lambda: 1 / 0)), raises(ZeroDivisionError)),
    (
        "backward/op-raises-base-exception",
        lambda: walk(FnOp(backward=lambda: (_ for _ in ()).throw(KeyboardInterrupt))),
        raises(KeyboardInterrupt),
    ),
    ("backward/op-returns-wrong-type", lambda: walk(FnOp(backward=lambda: "x")), OK),
    ("backward/op-dropped-by-python", lambda: dropped_op().backward(), OK),
    ("backward/op-calls-backward-again", recursive_backward, raises(RecursionError)),
    ("backward/op-records-during-walk", self_recording_backward, gives(lambda n: n == 3)),
    # layers
    ("DenseLayer/None", lambda: lc.DenseLayer(None, 2), TYPE),
    ("DenseLayer/one-argument", lambda: lc.DenseLayer(3), TYPE),
    ("DenseLayer/negative-output", lambda: lc.DenseLayer(3, -2), raises(ValueError)),
    ("DenseLayer/int32-overflow", lambda: lc.DenseLayer(2**31, 1), TYPE),
    ("DenseLayer/huge", lambda: lc.DenseLayer(100_000, 100_000), MEMORY),
    (
        "DenseLayer/empty",
        lambda: lc.DenseLayer(0, 0),
        gives(lambda d: [p.data.shape for p in d.parameters()] == [(0, 0), (1, 0)]),
    ),
    ("LeakyReLULayer/None", lambda: lc.LeakyReLULayer(None), TYPE),
    ("LeakyReLULayer/str", lambda: lc.LeakyReLULayer("0.1"), TYPE),
    (
        "LeakyReLULayer/nan-slope",
        lambda: lc.LeakyReLULayer(math.nan),
        raises(ValueError, "^LeakyReLULayer: alpha must be finite, got nan$"),
    ),
    (
        "LeakyReLULayer/inf-slope",
        lambda: lc.LeakyReLULayer(-math.inf),
        raises(ValueError, "^LeakyReLULayer: alpha must be finite, got -inf$"),
    ),
    ("forward/None-tape", lambda: lc.ReLULayer().forward(None, tensor()), TYPE),
    ("forward/None-input", lambda: lc.DenseLayer(3, 2)(lc.Tape(), None), TYPE),
    ("forward/swapped", lambda: lc.ReLULayer()(tensor(), lc.Tape()), TYPE),
    ("forward/keyword", lambda: lc.ReLULayer().forward(tape=lc.Tape(), input=tensor()), OK),
    ("forward/unknown-keyword", lambda: lc.ReLULayer().forward(tape=lc.Tape(), x=tensor()), TYPE),
    (
        "forward/wrong-width",
        lambda: lc.DenseLayer(3, 2)(lc.Tape(), tensor((2, 5))),
        raises(RuntimeError, "input has 5 columns, layer expects 3"),
    ),
    (
        "forward/1-D-input-is-a-column",
        lambda: lc.DenseLayer(3, 2)(lc.Tape(), lc.Tape().push_tensor([1, 2, 3])),
        raises(RuntimeError, "input has 1 columns, layer expects 3"),
    ),
    (
        "forward/no-rows",
        lambda: lc.DenseLayer(3, 2)(lc.Tape(), tensor((0, 3))),
        gives(lambda y: y.data.shape == (0, 2)),
    ),
    (
        "forward/nan-input",
        lambda: lc.DenseLayer(3, 2)(lc.Tape(), tensor(value=np.nan)),
        gives(lambda y: y.data.shape == (2, 2) and np.all(np.isnan(y.data))),
    ),
    ("forward/input-stale-after-reset", lambda: stale_after_reset(), RUNTIME),
    ("Layer/constructor", lambda: lc.Layer(), TYPE),
    # Module
    (
        "Module.forward/not-defined",
        lambda: lc.Module()(lc.Tape(), tensor()),
        raises(RuntimeError, PURE_MODULE),
    ),
    ("add_module/None", lambda: lc.Module().add_module(None), TYPE),
    ("add_module/int", lambda: lc.Module().add_module(3), TYPE),
    ("add_module/optimizer", lambda: lc.Module().add_module(lc.SGD()), TYPE),
    ("add_module/class-not-instance", lambda: lc.Module().add_module(lc.ReLULayer), TYPE),
    ("add_module/itself", lambda: (m := lc.Module()).add_module(m), raises(ValueError)),
    ("predict/None", lambda: net().predict(None), TYPE),
    ("predict/0-D", lambda: net().predict(np.float32(1)), TYPE),
    ("predict/3-D", lambda: net().predict(np.zeros((2, 3, 1), np.float32)), TYPE),
    ("predict/ragged", lambda: net().predict([[1, 2, 3], [4]]), TYPE),
    ("predict/str", lambda: net().predict("abc"), TYPE),
    ("predict/two-arguments", lambda: net().predict(np.zeros((1, 3)), np.zeros((1, 3))), TYPE),
    ("predict/keyword", lambda: net().predict(X=np.zeros((1, 3))), OK),
    ("predict/unknown-keyword", lambda: net().predict(x=np.zeros((1, 3))), TYPE),
    ("predict/huge-needs-a-copy", lambda: net().predict(HUGE), raises((TypeError, MemoryError))),
    (
        "predict/wrong-width",
        lambda: net().predict(np.zeros((2, 5), np.float32)),
        raises(RuntimeError, "input has 5 columns, layer expects 3"),
    ),
    # One sample as a 1-D row: say to pass rows, not only that the width is wrong.
    (
        "predict/1-D-row",
        lambda: net().predict(np.zeros(3, np.float32)),
        raises(
            RuntimeError,
            r"^Module.predict: X is a 1-D array of 3 values, read as 3 rows of "
            r"one column, and the model failed on it \(DenseLayer: input has 1 columns, layer "
            r"expects 3\); pass a 2-D array with one row per sample: X\[0:1\] or "
            r"X\.reshape\(1, -1\) for a single sample",
        ),
    ),
    (
        "predict/1-D-list",
        lambda: net().predict([1.0, 2.0, 3.0]),
        raises(RuntimeError, r"^Module.predict: X is a 1-D array of 3 values"),
    ),
    (
        "predict/1-D-column-of-one-feature",
        lambda: MLP((1, 2, 2)).predict(np.zeros(5)),
        gives(lambda y: y.shape == (5, 2)),
    ),
    (
        "predict/one-column-2-D-keeps-its-message",
        lambda: net().predict(np.zeros((3, 1))),
        raises(RuntimeError, r"^DenseLayer: input has 1 columns, layer expects 3$"),
    ),
    (
        "predict/nan",
        lambda: net().predict(np.full((2, 3), np.nan, np.float32)),
        gives(lambda y: y.shape == (2, 2) and np.all(np.isnan(y))),
    ),
    (
        "predict/inf",
        lambda: net().predict(np.full((2, 3), np.inf, np.float32)),
        gives(lambda y: y.shape == (2, 2) and y.dtype == np.float32),
    ),
    (
        "predict/no-rows",
        lambda: net().predict(np.zeros((0, 3), np.float32)),
        gives(lambda y: y.shape == (0, 2)),
    ),
    (
        "predict/forward-raises",
        lambda: Fwd(lambda m, t, x: {}["k"]).predict(np.zeros((1, 3))),
        raises(KeyError),
    ),
    (
        "predict/forward-returns-None",
        lambda: Fwd(lambda m, t, x: None).predict(np.zeros((1, 3))),
        raises(RuntimeError, "Module.forward must return a Tensor, got NoneType"),
    ),
    (
        "predict/forward-returns-array",
        lambda: Fwd(lambda m, t, x: x.data).predict(np.zeros((1, 3))),
        raises(RuntimeError, "must return a Tensor, got ndarray"),
    ),
    (
        "predict/forward-returns-its-own-tape-tensor",
        lambda: Fwd(lambda m, t, x: lc.Tape().push_tensor([[7.0]])).predict(np.zeros((1, 3))),
        gives(lambda y: y.tolist() == [[7.0]]),
    ),
    (
        "predict/forward-returns-a-parameter",
        lambda: Fwd(lambda m, t, x: m.d.parameters()[1]).predict(np.zeros((1, 3))),
        gives(lambda y: y.shape == (1, 2)),
    ),
    (
        "predict/forward-calls-predict-in-its-body",
        lambda: RunsItself().predict(np.zeros((1, 3))),
        raises(RuntimeError, PURE_MODULE + r": RunsItself.forward is running for this model"),
    ),
    (
        "predict/forward-calls-the-base-forward",
        lambda: RunsItself(base=True).predict(np.zeros((1, 3))),
        raises(RuntimeError, r"reached Module's own forward \(super\(\).forward"),
    ),
    (
        "predict/forward-calls-predict",
        lambda: Fwd(lambda m, t, x: m.predict(x.data)).predict(np.zeros((1, 3))),
        raises(RecursionError),
    ),
    (
        "predict/forward-resets-its-tape",
        lambda: Fwd(forward_resetting_its_tape).predict(np.zeros((1, 3))),
        RUNTIME,
    ),
    # weight files (paths: str or bytes)
    ("save_weights/None", lambda: net().save_weights(None), TYPE),
    ("save_weights/int", lambda: net().save_weights(3), TYPE),
    ("load_weights/None", lambda: net().load_weights(None), TYPE),
    (
        "save_weights/empty-path",
        lambda: net().save_weights(""),
        raises(RuntimeError, "^Cannot open file for writing: $"),
    ),
    (
        "load_weights/empty-path",
        lambda: net().load_weights(""),
        raises(RuntimeError, "^Cannot open file for reading: $"),
    ),
    (
        "save_weights/onto-a-directory",
        "tmp:save_into_directory",
        raises(RuntimeError, "is not a regular file"),
    ),
    (
        "save_weights/onto-a-fifo",
        "tmp:save_onto_fifo",
        raises(RuntimeError, "is not a regular file"),
    ),
    ("load_weights/a-directory", "tmp:load", raises(RuntimeError, "^Cannot open file for reading")),
    (
        "load_weights/a-device",
        lambda: net().load_weights("/dev/zero"),
        raises(RuntimeError, "^Cannot read weight file /dev/zero: it is not a regular file$"),
    ),
    (
        "save_weights/before-super-init",
        lambda: before_super_init(lambda m: m.save_weights("x")),
        raises(TypeError, r"super\(\)\.__init__\(\) first"),
    ),
    (
        "add_module/before-super-init",
        lambda: before_super_init(lambda m: m.add_module(lc.ReLULayer())),
        TYPE,
    ),
    ("parameters/made-with-new", lambda: lc.Module.__new__(lc.Module).parameters(), TYPE),
    (
        "DenseLayer.get_weights/made-with-new",
        lambda: lc.DenseLayer.__new__(lc.DenseLayer).get_weights(),
        TYPE,
    ),
    # losses
    ("Loss.forward/None", lambda: lc.MSELoss().forward(None, tensor()), TYPE),
    ("Loss.forward/str", lambda: lc.MSELoss().forward(tensor(), "x"), TYPE),
    ("Loss.forward/array", lambda: lc.MSELoss().forward(tensor(), np.ones((2, 3))), TYPE),
    ("Loss.forward/one-argument", lambda: lc.SoftmaxCrossEntropyLoss().forward(tensor()), TYPE),
    (
        "MSELoss/shape-mismatch",
        lambda: lc.MSELoss().forward(tensor((2, 3)), tensor((3, 2))),
        RUNTIME,
    ),
    (
        "SoftmaxCE/shape-mismatch",
        lambda: lc.SoftmaxCrossEntropyLoss().forward(tensor((2, 3)), tensor((2, 2))),
        raises(
            RuntimeError,
            r"targets must be 2 x 3 \(one-hot rows or class probabilities\) or "
            r"2 x 1 \(class indices\)$",
        ),
    ),
    (
        "SoftmaxCE/class-index-out-of-range",
        lambda: lc.SoftmaxCrossEntropyLoss().forward(tensor((2, 3)), tensor((2, 1), value=3)),
        raises(RuntimeError, "the target of row 0 is 3, not a class index"),
    ),
    (
        "SoftmaxCE/one-output-zero-targets",
        lambda: lc.SoftmaxCrossEntropyLoss().forward(tensor((2, 1)), tensor((2, 1), value=0)),
        raises(RuntimeError, "give the model one output per class"),
    ),
    (
        "MSELoss/nan",
        lambda: lc.MSELoss().forward(tensor(value=np.nan), tensor()),
        gives(math.isnan),
    ),
    (
        "SoftmaxCE/inf-logits",
        lambda: lc.SoftmaxCrossEntropyLoss().forward(tensor(value=np.inf), tensor()),
        gives(math.isnan),
    ),
    (
        "SoftmaxCE/huge-logits",
        lambda: lc.SoftmaxCrossEntropyLoss().forward(tensor(value=3e38), tensor(value=1 / 3)),
        gives(lambda v: abs(v - math.log(3)) < 1e-6),
    ),
    (
        "Loss.forward/same-tensor-twice",
        lambda: (lambda t: lc.MSELoss().forward(t, t))(tensor()),
        gives(lambda v: v == 0.0),
    ),
    ("Loss/constructor", lambda: lc.Loss(), TYPE),
    # regularizer and optimizers: finite numbers, otherwise not validated
    ("L2Regularizer/None", lambda: lc.L2Regularizer(None), TYPE),
    ("SGD/None", lambda: lc.SGD(learning_rate=None), TYPE),
    ("Adam/str", lambda: lc.Adam("0.1"), TYPE),
    ("SGD/negative-accepted", lambda: lc.SGD(-0.1), OK),
    (
        "SGD/nan",
        lambda: lc.SGD(math.nan),
        raises(ValueError, "^SGD: learning_rate must be finite, got nan$"),
    ),
    (
        "Adam/inf",
        lambda: lc.Adam(math.inf),
        raises(ValueError, "^Adam: learning_rate must be finite, got inf$"),
    ),
    (
        "Adam/beyond-float32",
        lambda: lc.Adam(1e40),
        raises(ValueError, r"^Adam: learning_rate must be finite, got 1e\+40 \(inf in float32\)$"),
    ),
    (
        "L2Regularizer/nan",
        lambda: lc.L2Regularizer(l2=math.nan),
        raises(ValueError, "^L2Regularizer: l2 must be finite, got nan$"),
    ),
    ("Optimizer/constructor", lambda: lc.Optimizer(), TYPE),
    (
        "SGD.learning_rate/nan",
        lambda: setattr(lc.SGD(), "learning_rate", math.nan),
        raises(ValueError, r"^SGD: learning_rate must be finite, got nan$"),
    ),
    ("Adam.learning_rate/zero-accepted", lambda: setattr(lc.Adam(), "learning_rate", 0), OK),
    ("Adam.learning_rate/on-new", lambda: lc.Adam.__new__(lc.Adam).learning_rate, TYPE),
    (
        "Adam/beta1-one",
        lambda: lc.Adam(beta1=1.0),
        raises(ValueError, r"^Adam: beta1 must be in \[0, 1\), got 1$"),
    ),
    ("Adam/settings-by-position", lambda: lc.Adam(0.1, 0.5), TYPE),
    ("Adam.beta1/on-new", lambda: lc.Adam.__new__(lc.Adam).beta1, TYPE),
    # DataLoader
    ("DataLoader/None-X", lambda: lc.DataLoader(None, np.zeros((2, 1)), 1), TYPE),
    ("DataLoader/ragged-X", lambda: lc.DataLoader([[1, 2], [3]], np.zeros((2, 1)), 1), TYPE),
    ("DataLoader/3-D-y", lambda: lc.DataLoader(np.zeros((2, 1)), np.zeros((2, 1, 1)), 1), TYPE),
    ("DataLoader/0-D-X", lambda: lc.DataLoader(np.float32(0), np.zeros((1, 1)), 1), TYPE),
    (
        "DataLoader/row-counts-differ",
        lambda: lc.DataLoader(np.zeros((5, 2)), np.zeros((4, 1)), 2),
        raises(RuntimeError, "^Features and Targets must have same row count.$"),
    ),
    ("DataLoader/batch-0", lambda: lc.DataLoader(np.zeros((2, 1)), np.zeros((2, 1)), 0), RUNTIME),
    (
        "DataLoader/batch-negative",
        lambda: lc.DataLoader(np.zeros((2, 1)), np.zeros((2, 1)), -1),
        TYPE,
    ),
    (
        "DataLoader/batch-2**32",
        lambda: lc.DataLoader(np.zeros((2, 1)), np.zeros((2, 1)), 2**32),
        TYPE,
    ),
    (
        "DataLoader/batch-float",
        lambda: lc.DataLoader(np.zeros((2, 1)), np.zeros((2, 1)), 1.5),
        TYPE,
    ),
    (
        "DataLoader/batch-max",
        lambda: traced_with(loader(batch_size=2**32 - 1)),
        gives(lambda r: r == (0.0, 0)),
    ),
    ("DataLoader/huge-X", lambda: lc.DataLoader(HUGE, np.zeros((100_000, 1)), 1), MEMORY),
    ("DataLoader/shuffle-str", lambda: loader(shuffle="yes"), TYPE),
    (
        "DataLoader/nan-X",
        lambda: loader(value=np.nan),
        raises(ValueError, r"^Input X contains NaN \(first in row 0, column 0\)\.$"),
    ),
    (
        "DataLoader/inf-y",
        lambda: lc.DataLoader(np.zeros((3, 1)), [[0], [0], [-np.inf]], 1),
        raises(ValueError, r"^Input y contains infinity \(first in row 2, column 0\)\.$"),
    ),
    ("DataLoader/seed-numpy-float", lambda: loader(seed=np.float32(1.9)), TYPE),
    ("DataLoader/seed-float", lambda: loader(seed=2.0), TYPE),
    ("DataLoader/seed-numpy-uint", lambda: loader(seed=np.uint32(7)), OK),
    ("DataLoader/copy-str", lambda: loader(copy="no"), TYPE),
    (
        "DataLoader/borrow-float64",
        lambda: lc.DataLoader(np.zeros((2, 1)), np.zeros((2, 1), np.float32), 1, copy=False),
        raises(TypeError, "must be a C-contiguous float32 NumPy array"),
    ),
    (
        "DataLoader/borrow-list",
        lambda: lc.DataLoader([[1.0]], [[1.0]], 1, copy=False),
        raises(TypeError, "got list"),
    ),
    ("DataLoader/borrow-None", lambda: lc.DataLoader(None, np.zeros((1, 1)), 1, copy=False), TYPE),
    (
        "DataLoader/borrow-broadcast",
        lambda: lc.DataLoader(HUGE, HUGE[:, :1], 1, copy=False),
        raises(TypeError, "not C-contiguous"),
    ),
    (
        "DataLoader/borrowed-array-resized",
        resize_a_borrowed_array,
        raises(ValueError, "cannot resize an array that references or is referenced"),
    ),
    # JITGraph construction and tracing
    ("JITGraph/None-model", lambda: lc.JITGraph(None, lc.SGD(), lc.MSELoss()), TYPE),
    (
        "JITGraph/regularizer-wrong-type",
        lambda: lc.JITGraph(net(), lc.SGD(), lc.MSELoss(), lc.SGD()),
        TYPE,
    ),
    ("JITGraph/loss-instance-of-class", lambda: lc.JITGraph(net(), lc.SGD(), lc.MSELoss), TYPE),
    ("trace_batch/None", lambda: graph().trace_batch(None), TYPE),
    ("trace_batch/array", lambda: graph().trace_batch(np.zeros((2, 3))), TYPE),
    (
        "trace_batch/module-without-forward",
        lambda: graph(lc.Module()).trace_batch(loader()),
        raises(RuntimeError, PURE_MODULE),
    ),
    (
        "trace_batch/features-too-wide",
        lambda: graph().trace_batch(loader(d=5)),
        raises(RuntimeError, "input has 5 columns, layer expects 3"),
    ),
    (
        "trace_batch/targets-too-wide",
        lambda: graph().trace_batch(loader(k=3)),
        raises(RuntimeError, "MSELoss: predictions are 4 x 2 but targets are 4 x 3"),
    ),
    (
        "trace_batch/softmax-targets-too-narrow",
        lambda: graph(loss=lc.SoftmaxCrossEntropyLoss()).trace_batch(loader(k=3)),
        RUNTIME,
    ),
    (
        "trace_batch/softmax-one-target-column-is-class-indices",
        lambda: graph(loss=lc.SoftmaxCrossEntropyLoss()).trace_batch(loader(k=1)),
        gives(lambda v: v > 0),
    ),
    (
        "trace_batch/empty-loader",
        lambda: graph().trace_batch(loader(n=0)),
        raises(ValueError, r"trace_batch: the loader has no batch to deliver \(0 rows"),
    ),
    (
        "evaluate/empty-loader",
        lambda: traced().evaluate(loader(n=0)),
        raises(ValueError, r"evaluate: the loader has no batch to deliver \(0 rows"),
    ),
    (
        "fast_fit/empty-val-loader",
        lambda: traced().fast_fit(loader(), loader(n=0), epochs=1, verbose=False),
        raises(ValueError, "the validation loader has no batch to deliver"),
    ),
    (
        "trace_batch/forward-raises",
        lambda: graph(Fwd(lambda m, t, x: 1 / 0)).trace_batch(loader()),
        raises(ZeroDivisionError),
    ),
    (
        "trace_batch/forward-returns-int",
        lambda: graph(Fwd(lambda m, t, x: 3)).trace_batch(loader()),
        raises(RuntimeError, "must return a Tensor, got int"),
    ),
    (
        "trace_batch/forward-returns-input",
        lambda: traced_with(loader(k=3), Fwd(lambda m, t, x: x)),
        gives(lambda r: r[1] == 1),
    ),
    (
        "trace_batch/forward-resets-its-tape",
        lambda: graph(Fwd(forward_resetting_its_tape)).trace_batch(loader()),
        RUNTIME,
    ),
    (
        "trace_batch/reentrant",
        lambda: reentrant_graph_call("trace"),
        raises(RuntimeError, "another call on the same graph"),
    ),
    (
        "fast_fit/op-calls-the-graph",
        lambda: reentrant_graph_call("replay"),
        raises(RuntimeError, "another call on the same graph"),
    ),
    (
        "trace_batch/recorded-op-dropped-by-python",
        lambda: graph(forward_recording_an_op(keep=False)).trace_batch(loader()),
        gives(lambda loss: isinstance(loss, float)),
    ),
    (
        "fast_loop/traced-op-kept",
        lambda: traced(forward_recording_an_op(keep=True)).fast_loop(loader()),
        gives(lambda r: r[1] == 2),
    ),
    (
        "fast_loop/traced-op-dropped-by-python",
        lambda: traced(forward_recording_an_op(keep=False)).fast_loop(loader()),
        gives(lambda r: r[1] == 2),
    ),
    (
        "fast_fit/python-model-dropped-by-python",
        lambda: (
            g := traced(Fwd(lambda m, t, x: m.d(t, x))),
            gc.collect(),
            g.fast_fit(loader(), epochs=2, verbose=False),
        )[2],
        gives(lambda r: r.epochs == [0, 1]),
    ),
    ("fast_loop/None", lambda: traced().fast_loop(None), TYPE),
    ("fast_loop/untraced", lambda: graph().fast_loop(loader()), RUNTIME),
    ("evaluate/untraced", lambda: graph().evaluate(loader()), RUNTIME),
    ("fast_fit/untraced", lambda: graph().fast_fit(loader(), epochs=1, verbose=False), RUNTIME),
    ("evaluate/other-width", lambda: traced().evaluate(loader(d=4)), RUNTIME),
    (
        "fast_fit/val-other-width",
        lambda: traced().fast_fit(loader(), loader(k=1), epochs=1, verbose=False),
        RUNTIME,
    ),
    ("fast_fit/no-epochs", lambda: traced().fast_fit(loader()), TYPE),
    ("fast_fit/epochs-None", lambda: traced().fast_fit(loader(), epochs=None), TYPE),
    ("fast_fit/epochs-int32-overflow", lambda: traced().fast_fit(loader(), epochs=2**31), TYPE),
    (
        "fast_fit/epochs-negative",
        lambda: traced().fast_fit(loader(), epochs=-5),
        gives(lambda r: r.epochs == [] and r.best_epoch == -1),
    ),
    ("fast_fit/val-not-a-loader", lambda: traced().fast_fit(loader(), 3, 1), TYPE),
    ("fast_fit/tol-str", lambda: traced().fast_fit(loader(), epochs=1, tol="x"), TYPE),
    (
        "fast_fit/tol-nan",
        lambda: traced().fast_fit(loader(), epochs=2, tol=math.nan, verbose=False),
        raises(ValueError, r"^JITGraph.fast_fit: tol must be finite, got nan$"),
    ),
    (
        "fast_fit/nan-data-refused-by-the-loader",
        lambda: traced().fast_fit(loader(value=np.nan), epochs=2, verbose=False),
        raises(ValueError, r"^Input X contains NaN"),
    ),
    ("fast_fit/metrics-str", lambda: traced().fast_fit(loader(), epochs=1, metrics="mae"), TYPE),
    ("fast_fit/metrics-None", lambda: traced().fast_fit(loader(), epochs=1, metrics=None), TYPE),
    (
        "fast_fit/unknown-metric",
        lambda: traced().fast_fit(loader(), epochs=1, metrics=["f1"]),
        raises(ValueError, 'unknown metric "f1"; the metrics are "accuracy", "mae", "data_loss"'),
    ),
    ("fast_fit/monitor-None", lambda: traced().fast_fit(loader(), epochs=1, monitor=None), TYPE),
    (
        "fast_fit/unknown-monitor",
        lambda: traced().fast_fit(loader(), epochs=0, monitor="acc"),
        raises(ValueError, 'monitor "acc" is not one of "val_loss", "train_loss"'),
    ),
    (
        "evaluate/unknown-metric",
        lambda: traced().evaluate(loader(), metrics=["f1"]),
        raises(ValueError, 'evaluate: unknown metric "f1"'),
    ),
    ("evaluate/metrics-positional", lambda: traced().evaluate(loader(), ["mae"]), TYPE),
    # pickling: every protocol and __reduce__ either round-trips or refuses, never aborts
    (
        "pickle/protocol-0",
        lambda: pickle.loads(pickle.dumps(lc.SGD(0.5), protocol=0)),
        gives(lambda s: isinstance(s, lc.SGD)),
    ),
    (
        "pickle/tape-protocol-1",
        lambda: pickle.dumps(lc.Tape(), protocol=1),
        raises(TypeError, "^cannot pickle 'lumarc_core.Tape' object"),
    ),
    (
        "pickle/graph-reduce",
        lambda: graph().__reduce__(),
        raises(TypeError, "^cannot pickle 'lumarc_core.JITGraph' object"),
    ),
    (
        "pickle/op-protocol-0",
        lambda: pickle.dumps(FnOp(), protocol=0),
        raises(TypeError, "^cannot pickle 'lumarc_core.Op' object"),
    ),
    (
        "__setstate__/str-learning-rate",
        lambda: lc.SGD.__new__(lc.SGD).__setstate__((("x",), {})),
        raises(TypeError, r"state item 0 \(learning_rate\) must be a float, got str 'x'$"),
    ),
    (
        "__setstate__/nan-slope",
        lambda: lc.LeakyReLULayer.__new__(lc.LeakyReLULayer).__setstate__(((math.nan,), {})),
        raises(ValueError, r"^LeakyReLULayer.__setstate__: alpha must be finite, got nan$"),
    ),
    # tensors kept past the life of their tape, layer or trace
    ("tensor/outlives-its-tape", lambda: tensor(value=4.0).data.sum(), gives(lambda v: v == 24.0)),
    (
        "tensor/outlives-its-layer",
        lambda: lc.DenseLayer(2, 3).parameters()[1].data,
        gives(lambda b: b.shape == (1, 3) and not b.any()),
    ),
    (
        "tensor/kept-from-a-released-trace",
        stale_tensor_from_a_retrace,
        gives(lambda a: a.shape == (4, 3)),
    ),
]


def before_super_init(call):
    class Forgetful(lc.Module):
        def __init__(self):
            call(self)
            super().__init__()

    return Forgetful()


def run_in_tmp(tmp_path, what):
    if what == "save_onto_fifo":
        os.mkfifo(tmp_path / "fifo")
        net().save_weights(str(tmp_path / "fifo"))
    elif what == "save_into_directory":
        model = net()
        before = [p.data.copy() for p in model.parameters()]
        try:
            model.save_weights(str(tmp_path))
        finally:
            params = model.parameters()
            assert all(np.array_equal(p.data, b) for p, b in zip(params, before, strict=True))
            # No temporary file left beside the directory.
            assert not [n for n in os.listdir(tmp_path.parent) if n.startswith(tmp_path.name + ".")]
    else:
        net().load_weights(str(tmp_path))


# The rows whose objects refer to each other through the engine: a tape's log holds an op whose
# Python code holds the tape, or a graph holds a model whose forward holds the graph. Only the
# cycle collector frees them, so it runs at the end of these rows, and a fault in their teardown
# shows under the row's name. Every other row's objects go by reference counting as it ends.
CYCLES = {
    "backward/op-calls-backward-again",
    "backward/op-records-during-walk",
    "trace_batch/reentrant",
    "fast_fit/op-calls-the-graph",
}
assert CYCLES <= {c[0] for c in CASES}, CYCLES - {c[0] for c in CASES}


@pytest.mark.parametrize("name, call, outcome", CASES, ids=[c[0] for c in CASES])
def test_misuse(name, call, outcome, tmp_path):
    if isinstance(call, str):
        what = call.split(":", 1)[1]
        call = lambda: run_in_tmp(tmp_path, what)  # noqa: E731
    if outcome[0] == "raises":
        _, exc, match = outcome
        with pytest.raises(exc, match=match):
            call()
    else:
        result = call()
        assert outcome[1](result), f"unexpected result {result!r}"
    if name in CYCLES:
        gc.collect()


# ---- array views kept past a change of their tensor's storage ----

STALE_VIEW = textwrap.dedent(
    """
    import sys
    sys.path.insert(0, sys.argv[1])
    import numpy as np
    import lumarc_core as lc
    # 1 MB blocks: the allocator returns them to the system when freed, so a read through a
    # view of a freed block faults even without a sanitizer.
    tape = lc.Tape()
    t = tape.push_tensor(np.zeros((512, 512)))
    kind = sys.argv[2]
    if kind == "data-reassigned":
        view = t.data
        t.data = np.zeros((1024, 1024))
    elif kind == "grad-reshaped-by-a-loss":
        view = t.grad
        t.data = np.zeros((1024, 1024))
        lc.MSELoss().forward(t, tape.push_tensor(np.zeros((1024, 1024))))
    else:  # the slot handed out again with another shape after a reset
        view = t.data
        tape.reset()
        tape.alloc_tensor(1024, 1024)
    print(float(view.sum()), flush=True)
    """
)


@pytest.mark.parametrize("kind", ["data-reassigned", "grad-reshaped-by-a-loss", "slot-reused"])
def test_array_view_kept_past_a_reallocation_never_reads_freed_memory(kind):
    """A NumPy view kept while its tensor's storage is reallocated must not read freed memory."""
    out = subprocess.run(
        [sys.executable, "-c", STALE_VIEW, os.path.dirname(lc.__file__), kind],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout.strip() == "0.0"


EXIT_WITH_LIVE_VIEWS = textwrap.dedent(
    """
    import sys
    sys.path.insert(0, sys.argv[1])
    import lumarc_core as lc

    class Model(lc.Module):
        def __init__(self):
            super().__init__()
            self.a = self.add_module(lc.DenseLayer(3, 4))

    MODEL = Model()
    PARAMS = MODEL.parameters()
    VIEWS = [p.data for p in PARAMS]
    print("exiting", flush=True)
    """
)


def test_interpreter_exits_cleanly_with_parameter_views_alive():
    """A script that ends with parameter views in module globals must exit with status 0."""
    out = subprocess.run(
        [sys.executable, "-c", EXIT_WITH_LIVE_VIEWS, os.path.dirname(lc.__file__)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert out.stdout.strip() == "exiting"
    assert out.returncode == 0, out.stderr[-3000:]
