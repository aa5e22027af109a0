"""Python-defined models: children and parameter order, the forward trampoline, predict and
its threading, and the hazards of tensors and tapes the engine hands to Python."""

import gc
import threading

import numpy as np
import pytest
from models import leaky_mlp

import lumarc_core as lc

PURE_MODULE = 'Tried to call pure virtual function "Module::forward"'


def numpy_mlp(model, x):
    w1, b1, w2, b2 = (p.data for p in model.parameters())
    h = x.astype(np.float32) @ w1 + b1
    h = np.where(h <= 0, np.float32(0.1) * h, h)
    return h @ w2 + b2


def test_parameter_order_and_shapes():
    model = lc.Module()
    for layer in (lc.DenseLayer(2, 3), lc.ReLULayer(), lc.DenseLayer(3, 1)):
        assert model.add_module(layer) is layer
    assert [p.data.shape for p in model.parameters()] == [(2, 3), (1, 3), (3, 1), (1, 1)]


def test_nested_and_repeated_children():
    inner = leaky_mlp((2, 2, 1))
    shared = lc.DenseLayer(1, 1)
    outer = lc.Module()
    outer.add_module(shared)
    outer.add_module(inner)
    outer.add_module(shared)
    params = outer.parameters()
    assert len(params) == 8
    assert params[0] is params[6] and params[1] is params[7]
    assert params[2] is inner.parameters()[0]


def test_add_module_refusals():
    model = lc.Module()
    with pytest.raises(TypeError):
        model.add_module(None)
    with pytest.raises(ValueError, match="cannot be its own descendant"):
        model.add_module(model)
    child = lc.Module()
    model.add_module(child)
    with pytest.raises(ValueError, match="cannot be its own descendant"):
        child.add_module(model)
    assert model.parameters() == []


def test_module_without_forward():
    model = lc.Module()
    tape = lc.Tape()
    x = tape.push_tensor(np.ones((1, 2)))
    for call in (
        lambda: model.forward(tape, x),
        lambda: model(tape, x),
        lambda: model.predict(np.ones((1, 2), np.float32)),
    ):
        with pytest.raises(RuntimeError, match=PURE_MODULE):
            call()


def test_subclass_without_init_call_is_refused():
    class Forgetful(lc.Module):
        def __init__(self):
            pass

    with pytest.raises(TypeError, match=r"__init__\(\) must be called when overriding __init__"):
        Forgetful()


@pytest.mark.parametrize("result", [None, 3, "x", lambda t, x: t])
def test_forward_must_return_a_tensor(result):
    class Broken(lc.Module):
        def forward(self, tape, x):
            return result(tape, x) if callable(result) else result

    with pytest.raises(RuntimeError, match="Module.forward must return a Tensor, got"):
        Broken().predict(np.ones((2, 2), np.float32))


def test_exceptions_from_forward_propagate_unchanged():
    class Raising(lc.Module):
        def forward(self, tape, x):
            raise KeyError("inside forward")

    with pytest.raises(KeyError, match="inside forward"):
        Raising().predict(np.ones((1, 1), np.float32))


def test_subclass_instances_take_attributes():
    model = leaky_mlp((3, 4, 2))
    model.note = "ok"
    assert model.note == "ok"


@pytest.mark.parametrize(
    "make_input",
    [
        lambda x: x,
        lambda x: np.asfortranarray(x),
        lambda x: x.astype(np.float64),
        lambda x: x[::1, :],
    ],
    ids=["float32-c", "fortran", "float64", "view"],
)
def test_predict_matches_numpy(make_input):
    model = leaky_mlp((3, 4, 2))
    x = np.random.default_rng(1).standard_normal((6, 3)).astype(np.float32)
    grads_before = [p.grad.copy() for p in model.parameters()]
    out = model.predict(make_input(x))
    assert out.shape == (6, 2) and out.dtype == np.float32
    np.testing.assert_allclose(out, numpy_mlp(model, x), rtol=1e-5, atol=1e-6)
    for p, before in zip(model.parameters(), grads_before, strict=True):
        np.testing.assert_array_equal(p.grad, before)
    again = model.predict(x)
    np.testing.assert_array_equal(out, again)
    assert out is not again


def test_predict_one_dimensional_and_empty_inputs():
    class Width(lc.Module):
        def forward(self, tape, x):
            self.seen = x.data.shape
            return x

    model = Width()
    np.testing.assert_array_equal(model.predict(np.array([1, 2, 3], np.float32)), [[1], [2], [3]])
    assert model.seen == (3, 1)
    assert model.predict(np.zeros((0, 4), np.float32)).shape == (0, 4)


def test_predict_refuses_what_does_not_convert():
    with pytest.raises(TypeError):
        leaky_mlp((3, 4, 2)).predict(np.zeros((2, 2, 2)))


def test_forward_sees_a_non_recording_tape_during_predict():
    class Spy(lc.Module):
        def __init__(self):
            super().__init__()
            self.dense = self.add_module(lc.DenseLayer(2, 2))

        def forward(self, tape, x):
            self.recording = tape.record_ops
            y = self.dense(tape, x)
            self.requires_grad = (x.requires_grad, y.requires_grad)
            return y

    model = Spy()
    model.predict(np.ones((1, 2), np.float32))
    assert model.recording is False
    assert model.requires_grad == (False, False)


def test_tape_and_input_kept_from_predict_stay_usable():
    """The engine's own tape and input, kept by a Python forward, outlive the predict call."""

    class Keeper(lc.Module):
        def forward(self, tape, x):
            self.kept = (tape, x)
            return x

    model = Keeper()
    model.predict(np.full((2, 2), 3, np.float32))
    gc.collect()
    for _ in range(3):
        lc.Tape().alloc_tensor(64, 64)
    tape, x = model.kept
    np.testing.assert_array_equal(x.data, np.full((2, 2), 3, np.float32))
    assert tape.alloc_tensor(1, 1).data.shape == (1, 1)


def test_forward_may_return_a_tensor_it_does_not_own():
    """A result from another tape must stay valid until predict has copied it."""

    class Elsewhere(lc.Module):
        def forward(self, tape, x):
            return lc.Tape().push_tensor(x.data * 2)

    np.testing.assert_array_equal(
        Elsewhere().predict(np.ones((2, 1), np.float32)), np.full((2, 1), 2, np.float32)
    )


def test_training_by_hand_matches_numpy_gradients():
    model = leaky_mlp((3, 4, 2))
    x_value = np.random.default_rng(2).standard_normal((4, 3)).astype(np.float32)
    tape = lc.Tape()
    for _ in range(2):  # the second pass reuses every slot after reset
        tape.reset()
        for p in model.parameters():
            p.grad[:] = 0
        x = tape.push_tensor(x_value, requires_grad=False)
        y = model(tape, x)
        y.grad[:] = 1
        tape.backward()
    w1, b1, w2, b2 = (p.data for p in model.parameters())
    pre = x_value @ w1 + b1
    slope = np.where(pre <= 0, np.float32(0.1), np.float32(1))
    dh = (np.ones((4, 2), np.float32) @ w2.T) * slope
    np.testing.assert_allclose(model.parameters()[0].grad, x_value.T @ dh, rtol=1e-5, atol=1e-6)


def test_predict_runs_python_forward_from_other_threads():
    """predict releases the GIL and the trampoline takes it back around the Python forward."""
    x = np.random.default_rng(3).standard_normal((32, 8)).astype(np.float32)
    lc.set_seed(11)
    models = [leaky_mlp((8, 16, 4)) for _ in range(2)]
    results, errors = [], []

    def worker(model):
        try:
            for _ in range(200):
                results.append((model, model.predict(x)))
        except Exception as exc:  # reported by the assertion below
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(m,)) for m in models]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not errors
    assert len(results) == 400
    for model, out in results:
        np.testing.assert_allclose(out, numpy_mlp(model, x), rtol=1e-5, atol=1e-5)
