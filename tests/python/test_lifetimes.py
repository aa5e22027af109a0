"""Object lifetimes: reference cycles through engine objects are collected, a forgotten
super().__init__() is refused, and models nested to any depth are built, used and torn down."""

import gc
import os
import subprocess
import sys
import textwrap
import weakref

import numpy as np
import pytest
from models import Scale

import lumarc_core as lc

X = np.random.default_rng(0).standard_normal((12, 3)).astype(np.float32)
Y = np.random.default_rng(1).standard_normal((12, 2)).astype(np.float32)


class Net(lc.Module):
    def __init__(self):
        super().__init__()
        self.d = self.add_module(lc.DenseLayer(3, 2))

    def forward(self, tape, x):
        return self.d(tape, x)


def graph_on_its_model():
    model = Net()
    model.graph = lc.JITGraph(model, lc.Adam(0.01), lc.MSELoss(), lc.L2Regularizer())
    loader = lc.DataLoader(X, Y, 5)
    model.graph.trace_batch(loader)
    model.graph.fast_fit(loader, loader, epochs=2, verbose=False)
    return model


def parameters_on_their_model():
    model = Net()
    model.params = model.parameters()
    model.views = [p.data for p in model.params]
    return model


class OpMindsItsModel(Net):
    """Records a Python op that refers back to the model, and keeps its graph."""

    def forward(self, tape, x):
        h = self.d(tape, x)
        y = tape.alloc_tensor(*h.data.shape, h.requires_grad)
        op = Scale(h, y, 0.5, resize_grad=True)
        op.owner = self  # a reference back to the model
        op.forward()
        tape.record_op(op)  # only the graph's tape keeps the op
        return y


def op_on_the_traced_tape():
    model = OpMindsItsModel()
    model.graph = lc.JITGraph(model, lc.SGD(0.1), lc.MSELoss())
    loader = lc.DataLoader(X, Y, 5)
    model.graph.trace_batch(loader)
    model.graph.fast_loop(loader)
    return model


def tape_kept_by_its_model():
    model = Net()
    model.tape = lc.Tape()
    model.out = model(model.tape, model.tape.push_tensor(X))
    op = Scale(model.out, model.tape.alloc_tensor(12, 2), 0.5, resize_grad=True)
    op.owner = model
    model.tape.record_op(op)
    return model


@pytest.mark.parametrize(
    "build",
    [graph_on_its_model, parameters_on_their_model, op_on_the_traced_tape, tape_kept_by_its_model],
)
def test_cycles_through_engine_objects_are_collected(build):
    """A model that stores its graph, its parameters or its tape must not live forever."""
    gc.collect()
    model = build()
    gone = weakref.ref(model)
    del model
    gc.collect()
    assert gone() is None


def test_collected_graph_model_leaves_no_objects_behind():
    gc.collect()
    before = len(gc.get_objects())
    for _ in range(50):
        graph_on_its_model()
        op_on_the_traced_tape()
    gc.collect()
    assert len(gc.get_objects()) - before < 50


def test_graph_kept_while_its_model_is_dropped_still_trains():
    """The graph alone keeps the model's Python object and the traced op's Python object."""
    graph = op_on_the_traced_tape().graph
    gc.collect()
    loader = lc.DataLoader(X, Y, 5)
    assert graph.fast_loop(loader)[1] == 3


# ---- a forgotten super().__init__() ----


def uninitialised_module(call):
    class Forgetful(lc.Module):
        def __init__(self):
            call(self)
            super().__init__()

        def forward(self, tape, x):
            return x

    return Forgetful


MODULE_CALLS = {
    "add_module": lambda m: m.add_module(lc.DenseLayer(2, 2)),
    "parameters": lambda m: m.parameters(),
    "predict": lambda m: m.predict(np.ones((1, 2), np.float32)),
    "save_weights": lambda m: m.save_weights(os.devnull),
    "load_weights": lambda m: m.load_weights(os.devnull),
    "forward": lambda m: lc.Module.forward(m, lc.Tape(), lc.Tape().alloc_tensor(1, 1)),
    "Layer.parameters": lambda m: lc.Layer.parameters(m),
}


@pytest.mark.parametrize("name", MODULE_CALLS)
def test_forgotten_super_init_is_a_type_error(name):
    cls = uninitialised_module(MODULE_CALLS[name])
    method = name.split(".")[-1]
    with pytest.raises(TypeError, match=rf"^Forgetful\.{method}: .*super\(\)\.__init__\(\) first"):
        cls()


@pytest.mark.parametrize(
    "cls, call",
    [
        (lc.Tape, lambda t: t.backward()),
        (lc.Tape, lambda t: t.reset()),
        (lc.DenseLayer, lambda d: d.get_weights()),
        (lc.ReLULayer, lambda r: r(lc.Tape(), lc.Tape().alloc_tensor(1, 1))),
        (lc.Op, lambda o: lc.Op.forward(o)),
        (
            lc.MSELoss,
            lambda f: f.forward(lc.Tape().alloc_tensor(1, 1), lc.Tape().alloc_tensor(1, 1)),
        ),
        (lc.DataLoader, lambda d: d.reset()),
        (lc.Tensor, repr),
        (lc.History, lambda h: h.train_loss),
        (lc.JITGraph, lambda g: g.history),
    ],
    ids=lambda v: getattr(v, "__name__", ""),
)
def test_objects_made_without_init_are_refused(cls, call):
    """cls.__new__(cls) gives a wrapper with no engine object behind it."""
    with pytest.raises(TypeError, match="not initialised"):
        call(blank(cls))


def blank(cls):
    return cls.__new__(cls)


@pytest.mark.parametrize(
    "call",
    [
        lambda: lc.ReLULayer()(blank(lc.Tape), lc.Tape().alloc_tensor(1, 1)),
        lambda: lc.ReLULayer()(lc.Tape(), blank(lc.Tensor)),
        lambda: lc.Tape().record_op(blank(lc.Op)),
        lambda: blank(lc.Tensor).data,
        lambda: setattr(blank(lc.Tensor), "grad", np.zeros((1, 1))),
    ],
    ids=["tape-argument", "tensor-argument", "op-argument", "getter", "setter"],
)
def test_uninitialised_arguments_are_refused(call):
    """An uninitialised wrapper passed anywhere would hand the engine raw, unconstructed storage."""
    with pytest.raises((TypeError, RuntimeError), match="not initialised|non-held"):
        call()


# ---- deep nesting, in a child process so that a stack overflow fails the test, not the run ----

DEEP = textwrap.dedent("""
    import sys
    import numpy as np
    import lumarc_core as lc

    LEVELS = 100_000
    path = sys.argv[1]

    class Top(lc.Module):
        def __init__(self, inner, dense):
            super().__init__()
            self.add_module(inner)
            self.dense = dense

        def forward(self, tape, x):
            return self.dense(tape, x)

    def bottom_up(dense):
        inner = lc.Module()
        inner.add_module(dense)
        for _ in range(LEVELS):
            outer = lc.Module()
            outer.add_module(inner)
            inner = outer
        return inner

    def top_down(dense):
        root = level = lc.Module()
        for _ in range(LEVELS):
            child = lc.Module()
            level.add_module(child)
            level = child
        level.add_module(dense)
        try:
            level.add_module(root)
        except ValueError:
            pass
        else:
            raise SystemExit("a cycle was accepted")
        return root

    for build in (bottom_up, top_down):
        dense = lc.DenseLayer(3, 2)
        model = Top(build(dense), dense)
        assert len(model.parameters()) == 2
        model.save_weights(path)
        model.load_weights(path)
        assert model.predict(np.ones((1, 3), np.float32)).shape == (1, 2)
        del model, dense
    print("ok")
""")


def test_models_nested_a_hundred_thousand_levels_deep(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(lc.__file__))
    out = subprocess.run(
        [sys.executable, "-c", DEEP, str(tmp_path / "w.lmc")],
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert out.returncode == 0 and out.stdout == "ok\n", out.stderr[-2000:]
