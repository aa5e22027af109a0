"""Losses, the L2 penalty and the optimizers from Python: construction, defaults, docstrings,
class relations, Loss.forward on tape tensors against NumPy, and the refusals."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import lumarc_core as lc


def signature(function):
    return function.__doc__.split("\n", 1)[0]


# ---- classes, constructors, defaults and docstrings ----


@pytest.mark.parametrize("name", ["Loss", "Regularizer", "Optimizer"])
def test_base_classes_cannot_be_instantiated(name):
    base = getattr(lc, name)
    with pytest.raises(TypeError, match=f"^lumarc_core.{name}: No constructor defined!$"):
        base()

    class Custom(base):
        pass

    with pytest.raises(TypeError, match="No constructor defined!"):
        Custom()


@pytest.mark.parametrize(
    "cls, args, kwargs",
    [
        (lc.MSELoss, (), {}),
        (lc.SoftmaxCrossEntropyLoss, (), {}),
        (lc.L2Regularizer, (), {}),
        (lc.L2Regularizer, (0.5,), {}),
        (lc.L2Regularizer, (), {"l2": 0}),
        (lc.SGD, (), {}),
        (lc.SGD, (0.1,), {}),
        (lc.SGD, (), {"learning_rate": 0.1}),
        (lc.SGD, (), {"learning_rate": 1}),
        (lc.SGD, (-0.5,), {}),
        (lc.Adam, (), {}),
        (lc.Adam, (), {"learning_rate": 1}),
    ],
)
def test_constructors_accept_numbers_by_position_or_keyword(cls, args, kwargs):
    assert isinstance(cls(*args, **kwargs), cls)


@pytest.mark.parametrize(
    "call",
    [
        lambda: lc.SGD("fast"),
        lambda: lc.SGD(lr=0.1),
        lambda: lc.Adam(None),
        lambda: lc.L2Regularizer([0.1]),
        lambda: lc.L2Regularizer(coefficient=0.1),
        lambda: lc.MSELoss(1),
    ],
    ids=["string", "wrong-keyword", "none", "list", "wrong-keyword-l2", "extra-argument"],
)
def test_constructors_refuse_what_does_not_convert(call):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        call()


@pytest.mark.parametrize(
    "cls, text",
    [
        (lc.L2Regularizer, "l2: float = 9.999999747378752e-05"),
        (
            lc.SGD,
            "learning_rate: float = 0.009999999776482582, *, momentum: float = 0.0, "
            "nesterov: bool = False",
        ),
        (
            lc.Adam,
            "learning_rate: float = 0.0010000000474974513, *, "
            "beta1: float = 0.8999999761581421, beta2: float = 0.9990000128746033, "
            "epsilon: float = 9.99999993922529e-09",
        ),
    ],
)
def test_defaults_are_widened_single_precision_values(cls, text):
    assert signature(cls.__init__) == f"__init__(self: lumarc_core.{cls.__name__}, {text}) -> None"


def test_class_relations():
    assert isinstance(lc.MSELoss(), lc.Loss)
    assert isinstance(lc.SoftmaxCrossEntropyLoss(), lc.Loss)
    assert not isinstance(lc.SoftmaxCrossEntropyLoss(), lc.MSELoss)
    assert isinstance(lc.L2Regularizer(), lc.Regularizer)
    assert isinstance(lc.SGD(), lc.Optimizer)
    assert isinstance(lc.Adam(), lc.Optimizer)
    assert not isinstance(lc.Adam(), lc.SGD)
    assert "forward" not in vars(lc.MSELoss), "the losses reach forward through Loss"


@pytest.mark.parametrize("obj", [lc.SGD(), lc.Adam(), lc.L2Regularizer()], ids=type)
@pytest.mark.parametrize("name", ["step", "zero_grad", "set_parameters", "apply", "params", "l2"])
def test_engine_operations_and_state_stay_hidden(obj, name):
    with pytest.raises(AttributeError):
        getattr(obj, name)


@pytest.mark.parametrize("cls", [lc.MSELoss, lc.L2Regularizer, lc.Adam])
def test_no_new_instance_attributes(cls):
    with pytest.raises(AttributeError):
        cls().anything = 1


# ---- Loss.forward on tape tensors ----


def numpy_mse(p, t):
    p, t = np.float32(p), np.float32(t)
    n = np.float32(p.shape[0])
    loss = np.sum((p - t) ** 2, dtype=np.float32) / n
    return loss, (p - t) * (np.float32(2) * (np.float32(1) / n))


def numpy_softmax_cross_entropy(p, t):
    p, t = np.float64(p), np.float64(t)
    shifted = p - p.max(axis=1, keepdims=True)
    log_probs = shifted - np.log(np.exp(shifted).sum(axis=1, keepdims=True))
    n = p.shape[0]
    return -(log_probs * t).sum() / n, (np.exp(log_probs) - t) / n


def test_mse_hand_computed(tape):
    p = tape.push_tensor(np.array([[1, 2], [3, 4]]))
    t = tape.push_tensor(np.ones((2, 2)), requires_grad=False)
    value = lc.MSELoss().forward(p, t)
    assert type(value) is float and value == 7.0
    np.testing.assert_array_equal(p.grad, [[0, 1], [2, 3]])


def test_softmax_hand_computed(tape):
    p = tape.push_tensor(np.zeros((1, 2)))
    t = tape.push_tensor(np.array([[1.0, 0.0]]), requires_grad=False)
    value = lc.SoftmaxCrossEntropyLoss().forward(predictions=p, targets=t)
    assert value == pytest.approx(np.log(2), rel=1e-7)
    np.testing.assert_allclose(p.grad, [[-0.5, 0.5]], atol=1e-7)


@pytest.mark.parametrize(
    "loss, reference, tolerance",
    [
        (lc.MSELoss, numpy_mse, 1e-6),
        (lc.SoftmaxCrossEntropyLoss, numpy_softmax_cross_entropy, 1e-5),
    ],
    ids=["mse", "softmax"],
)
def test_losses_match_numpy(tape, loss, reference, tolerance):
    rng = np.random.default_rng(4)
    logits = rng.normal(scale=3.0, size=(6, 5)).astype(np.float32)
    targets = rng.dirichlet(np.ones(5), size=6).astype(np.float32)
    p = tape.push_tensor(logits)
    t = tape.push_tensor(targets, requires_grad=False)
    want_value, want_grad = reference(logits, targets)
    p.grad[:] = 123  # the loss assigns the gradient, it does not add to it
    value = loss().forward(p, t)
    assert value == pytest.approx(float(want_value), rel=tolerance)
    np.testing.assert_allclose(p.grad, want_grad, rtol=tolerance * 10, atol=tolerance / 10)
    np.testing.assert_array_equal(t.data, targets)
    np.testing.assert_array_equal(p.data, logits)
    assert lc.Loss.forward(loss(), p, t) == value, "the base method runs the concrete loss"


@pytest.mark.parametrize(
    "logit, target, loss, grad",
    [
        (np.inf, 1.0, 0.0, 0.0),
        (-np.inf, 0.0, 0.0, 0.0),
        (np.inf, 0.0, np.inf, 1.0),
        (-np.inf, 1.0, np.inf, -1.0),
        (np.inf, 0.25, np.inf, 0.75),
        (-np.inf, 0.25, np.inf, -0.25),
        (100.0, 1.0, 0.0, 0.0),
        (-100.0, 1.0, 100.0, -1.0),
    ],
)
def test_binary_cross_entropy_at_extreme_logits_is_its_limit(tape, logit, target, loss, grad):
    """-t log sigmoid(z) - (1 - t) log(1 - sigmoid(z)) and its gradient sigmoid(z) - t, in the
    limit for infinite z: 0 on the logit's own target, never NaN."""
    p = tape.push_tensor(np.array([[logit]], np.float32))
    t = tape.push_tensor(np.array([[target]], np.float32), requires_grad=False)
    assert lc.BinaryCrossEntropyLoss().forward(p, t) == pytest.approx(loss, abs=1e-30)
    np.testing.assert_allclose(p.grad, [[grad]], atol=1e-30)


@pytest.mark.parametrize("loss", [lc.MSELoss, lc.SoftmaxCrossEntropyLoss])
def test_predictions_without_gradients_give_the_same_value(loss):
    logits = np.array([[0.5, -1.0, 2.0], [1.0, 1.0, 0.0]], np.float32)
    targets = np.array([[0, 0, 1], [1, 0, 0]], np.float32)
    tape = lc.Tape()
    with_grad = tape.push_tensor(logits)
    without = tape.push_tensor(logits, requires_grad=False)
    t = tape.push_tensor(targets, requires_grad=False)
    assert loss().forward(without, t) == loss().forward(with_grad, t)


def test_mse_leaves_gradient_alone_without_requires_grad(tape):
    p = tape.push_tensor(np.ones((2, 2)), requires_grad=False)
    p.grad = np.full((1, 3), 5.0)
    lc.MSELoss().forward(p, tape.push_tensor(np.zeros((2, 2))))
    np.testing.assert_array_equal(p.grad, np.full((1, 3), 5.0))


@pytest.mark.parametrize("loss", [lc.MSELoss, lc.SoftmaxCrossEntropyLoss])
def test_stale_gradient_of_another_shape_is_replaced(tape, loss):
    """Python can assign any gradient; the loss must reshape it, not write past its end."""
    p = tape.push_tensor(np.zeros((3, 4)))
    p.grad = np.zeros((1, 1))
    loss().forward(p, tape.push_tensor(np.full((3, 4), 0.25)))
    assert p.grad.shape == (3, 4)


@pytest.mark.parametrize("loss", [lc.MSELoss, lc.SoftmaxCrossEntropyLoss])
@pytest.mark.parametrize("p_shape, t_shape", [((2, 3), (2, 2)), ((2, 3), (3, 2)), ((1, 2), (4, 2))])
def test_mismatched_shapes_are_refused(tape, loss, p_shape, t_shape):
    """Predictions and targets of different shapes would be read out of bounds."""
    p = tape.push_tensor(np.ones(p_shape))
    p.grad[:] = 9
    t = tape.push_tensor(np.ones(t_shape), requires_grad=False)
    message = (
        f"^{loss.__name__}: predictions are {p_shape[0]} x {p_shape[1]}"
        f" but targets are {t_shape[0]} x {t_shape[1]}"
        + ("$" if loss is lc.MSELoss else "; targets must be ")  # which shapes it takes
    )
    with pytest.raises(RuntimeError, match=message):
        loss().forward(p, t)
    np.testing.assert_array_equal(p.grad, np.full(p_shape, 9))


@pytest.mark.parametrize("loss", [lc.MSELoss, lc.SoftmaxCrossEntropyLoss])
def test_empty_batch_gives_nan(tape, loss):
    p = tape.push_tensor(np.zeros((0, 3), np.float32))
    t = tape.push_tensor(np.zeros((0, 3), np.float32))
    assert np.isnan(loss().forward(p, t))


@pytest.mark.parametrize(
    "args",
    [
        lambda p: (None, p),
        lambda p: (p, None),
        lambda p: (np.ones((2, 2), np.float32), p),
        lambda p: (p,),
    ],
    ids=["none-predictions", "none-targets", "array", "missing-targets"],
)
def test_forward_refuses_non_tensors(tape, args):
    p = tape.push_tensor(np.ones((2, 2)))
    with pytest.raises(TypeError, match="incompatible function arguments"):
        lc.MSELoss().forward(*args(p))


OUT_OF_MEMORY_WHILE_RESHAPING = textwrap.dedent(
    """
    import gc, resource
    import numpy as np
    import lumarc_core as lc

    tape = lc.Tape()
    p = tape.push_tensor(np.zeros((10_000_000, 1), np.float32))
    t = tape.push_tensor(np.ones((10_000_000, 1), np.float32), requires_grad=False)
    p.grad = np.zeros((1, 1), np.float32)
    with open("/proc/self/status") as status:
        vm = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) * 1024
    # Too little address space left for the 40 MB gradient the losses need.
    resource.setrlimit(resource.RLIMIT_AS, (vm + 8 * 2**20, resource.RLIM_INFINITY))
    for loss in (lc.MSELoss(), lc.SoftmaxCrossEntropyLoss()):
        try:
            loss.forward(p, t)
        except MemoryError:
            print("MemoryError", p.grad.shape)
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    print(lc.MSELoss().forward(p, t), p.grad.shape)
    del p, t, tape
    gc.collect()
    print("done")
    """
)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="needs /proc and RLIMIT_AS")
def test_running_out_of_memory_while_reshaping_a_gradient_leaves_it_intact():
    """A failed reallocation of the gradient must not leave it pointing at freed memory."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run(
        [sys.executable, "-c", OUT_OF_MEMORY_WHILE_RESHAPING],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "MemoryError (1, 1)",
        "MemoryError (1, 1)",
        "1.0 (10000000, 1)",
        "done",
    ]
