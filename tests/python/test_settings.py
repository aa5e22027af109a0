"""One rule per numeric setting: construction, the setter and unpickling take and refuse the same
values with the same message, and integer settings take integers only (a bool or a float is
refused, not truncated)."""

import math
import re

import numpy as np
import pytest

import lumarc_core as lc

F = np.float32


def unpickled(cls, settings):
    """A `cls` rebuilt from an engine state, as pickle does."""
    obj = cls.__new__(cls)
    obj.__setstate__((tuple(settings), {}))
    return obj


def stored(obj, i=0):
    """Setting i as the object keeps it (from its pickled state)."""
    return obj.__getstate__()[0][i]


def set_rate(optimizer, value):
    optimizer.learning_rate = value
    return optimizer.learning_rate


def fit_with_tol(value):
    graph = lc.JITGraph(lc.DenseLayer(2, 1), lc.SGD(0.0), lc.MSELoss())
    loader = lc.DataLoader(np.ones((4, 2)), np.ones((4, 1)), 2)
    graph.trace_batch(loader)
    graph.fast_fit(loader, epochs=1, tol=value, verbose=False)
    return F(value)


# Each setting: its name, its rule as messages state it, and every way to set it, with the name the
# message starts with; each way returns the value as stored.
FINITE = "finite"
UNIT = r"in \[0, 1\)"
POSITIVE = "a finite number above 0"
SETTINGS = [
    (
        "learning_rate",
        FINITE,
        [
            ("SGD", lambda v: lc.SGD(v).learning_rate),
            ("SGD", lambda v: set_rate(lc.SGD(-0.5), v)),
            ("SGD.__setstate__", lambda v: unpickled(lc.SGD, [v]).learning_rate),
            ("Adam", lambda v: lc.Adam(learning_rate=v).learning_rate),
            ("Adam", lambda v: set_rate(lc.Adam(), v)),
            (
                "Adam.__setstate__",
                lambda v: unpickled(lc.Adam, [v, 0.9, 0.999, 1e-8]).learning_rate,
            ),
            ("Adam.__setstate__", lambda v: unpickled(lc.Adam, [v]).learning_rate),
        ],
    ),
    (
        "beta1",
        UNIT,
        [
            ("Adam", lambda v: lc.Adam(beta1=v).beta1),
            ("Adam.__setstate__", lambda v: unpickled(lc.Adam, [0.1, v, 0.999, 1e-8]).beta1),
        ],
    ),
    (
        "beta2",
        UNIT,
        [
            ("Adam", lambda v: lc.Adam(beta2=v).beta2),
            ("Adam.__setstate__", lambda v: unpickled(lc.Adam, [0.1, 0.9, v, 1e-8]).beta2),
        ],
    ),
    (
        "epsilon",
        POSITIVE,
        [
            ("Adam", lambda v: lc.Adam(epsilon=v).epsilon),
            ("Adam.__setstate__", lambda v: unpickled(lc.Adam, [0.1, 0.9, 0.999, v]).epsilon),
        ],
    ),
    (
        "l2",
        FINITE,
        [
            ("L2Regularizer", lambda v: stored(lc.L2Regularizer(v))),
            ("L2Regularizer.__setstate__", lambda v: stored(unpickled(lc.L2Regularizer, [v]))),
        ],
    ),
    (
        "alpha",
        FINITE,
        [
            ("LeakyReLULayer", lambda v: stored(lc.LeakyReLULayer(v))),
            ("LeakyReLULayer.__setstate__", lambda v: stored(unpickled(lc.LeakyReLULayer, [v]))),
        ],
    ),
    ("tol", FINITE, [("JITGraph.fast_fit", fit_with_tol)]),
]

# Per rule: values taken (stored as float32), and values refused with how the message shows them.
TAKEN = {
    FINITE: [0, -0.5, 3, 1e-50, np.float32(0.25), np.float64(-2.0)],
    UNIT: [0, 0.5, np.float32(0.25)],
    POSITIVE: [1e-8, 2, np.float64(0.5)],
}
REFUSED = {
    FINITE: [
        (math.nan, "nan"),
        (math.inf, "inf"),
        (-math.inf, "-inf"),
        (1e40, "1e+40 (inf in float32)"),
        (np.float64(-1e39), "-1e+39 (-inf in float32)"),
    ],
    UNIT: [(1, "1"), (-0.1, "-0.1"), (math.nan, "nan"), (0.99999999, "0.99999999 (1 in float32)")],
    POSITIVE: [(0, "0"), (-1, "-1"), (math.inf, "inf"), (1e-50, "1e-50 (0 in float32)")],
}

CASES = [
    (name, rule, who, route, i)
    for name, rule, routes in SETTINGS
    for i, (who, route) in enumerate(routes)
]


@pytest.mark.parametrize(
    "name, rule, who, route, i", CASES, ids=[f"{c[0]}-{c[2]}-{c[4]}" for c in CASES]
)
def test_every_way_to_set_a_setting_applies_its_one_rule(name, rule, who, route, i):
    """Before, the learning_rate setter refused 0 and negative rates that the constructors take,
    and tol took NaN and infinity (then no epoch improved and nothing was restored)."""
    for value in TAKEN[rule]:
        assert route(value) == float(F(value))
    for value, shown in REFUSED[rule]:
        with pytest.raises(
            ValueError,
            match=rf"^{re.escape(who)}: {name} must be {rule}, got "
            rf"{re.escape(shown)}$",
        ):
            route(value)


def test_a_schedule_may_end_at_zero_and_halve_a_negative_rate():
    """A cosine schedule down to 0, as PyTorch's ends by default, stopped the run in its last
    epoch; halving the rate of SGD(-0.5) failed at once."""
    x = np.random.default_rng(0).standard_normal((20, 3)).astype(np.float32)
    sgd = lc.SGD(0.1)
    graph = lc.JITGraph(lc.DenseLayer(3, 1), sgd, lc.MSELoss())
    loader = lc.DataLoader(x, x[:, :1], 5)
    graph.trace_batch(loader)
    epochs = 4

    def cosine(epoch, train_loss, val_loss):
        sgd.learning_rate = 0.05 * (1 + math.cos(math.pi * (epoch + 1) / epochs))

    history = graph.fast_fit(
        loader, epochs=epochs, n_iter_no_change=epochs, verbose=False, callback=cosine
    )
    assert history.epochs == [0, 1, 2, 3] and sgd.learning_rate == 0.0

    climbing = lc.SGD(-0.5)
    climbing.learning_rate = climbing.learning_rate * 0.5
    assert climbing.learning_rate == -0.25


INTEGER_SETTINGS = {
    "DenseLayer": lambda v: lc.DenseLayer(v, 2),
    "DataLoader.batch_size": lambda v: lc.DataLoader(np.ones((4, 2)), np.ones((4, 1)), v),
    "DataLoader.seed": lambda v: lc.DataLoader(np.ones((4, 2)), np.ones((4, 1)), 2, seed=v),
    "set_seed": lc.set_seed,
    "Tape.alloc_tensor": lambda v: lc.Tape().alloc_tensor(v, 2),
    "fast_fit.epochs": lambda v: fit(epochs=v),
    "fast_fit.n_iter_no_change": lambda v: fit(epochs=1, n_iter_no_change=v),
}


def fit(**kwargs):
    graph = lc.JITGraph(lc.DenseLayer(2, 1), lc.SGD(0.0), lc.MSELoss())
    loader = lc.DataLoader(np.ones((4, 2)), np.ones((4, 1)), 2)
    graph.trace_batch(loader)
    return graph.fast_fit(loader, verbose=False, **kwargs)


@pytest.mark.parametrize("call", INTEGER_SETTINGS.values(), ids=INTEGER_SETTINGS.keys())
@pytest.mark.parametrize("value", [True, np.True_, np.float32(2.0), 2.0], ids=repr)
def test_integer_settings_refuse_bools_and_floats(call, value):
    """True was taken as 1 and NumPy's float32 2.0 as 2."""
    with pytest.raises(TypeError, match="incompatible"):
        call(value)


@pytest.mark.parametrize("call", INTEGER_SETTINGS.values(), ids=INTEGER_SETTINGS.keys())
def test_integer_settings_take_python_and_numpy_integers(call):
    call(2)
    call(np.int64(2))


@pytest.mark.parametrize(
    "call",
    [
        lambda v: lc.SGD(v),
        lambda v: lc.Adam(beta1=v),
        lambda v: lc.LeakyReLULayer(v),
        lambda v: fit(epochs=1, tol=v),
        lambda v: setattr(lc.Adam(), "learning_rate", v),
        lambda v: unpickled(lc.L2Regularizer, [v]),
    ],
    ids=["SGD", "Adam.beta1", "LeakyReLULayer", "tol", "setter", "state"],
)
@pytest.mark.parametrize("value", [False, np.True_], ids=repr)
def test_float_settings_refuse_bools(call, value):
    with pytest.raises(TypeError):
        call(value)


def test_opset_refuses_a_bool(tmp_path):
    pytest.importorskip("onnx")

    class Net(lc.Module):
        def __init__(self):
            super().__init__()
            self.d = self.add_module(lc.DenseLayer(2, 1))

        def forward(self, tape, x):
            return self.d(tape, x)

    example = np.ones((1, 2), np.float32)
    with pytest.raises(TypeError, match="incompatible"):
        Net().export_onnx(str(tmp_path / "m.onnx"), example, opset=True)
    Net().export_onnx(str(tmp_path / "m.onnx"), example, opset=np.int64(17))
