"""Built-in layers from Python: values and gradients against NumPy, seeded initialisation,
recording rules, argument rules and the lifetime hazards of layers and their tensors."""

import gc

import numpy as np
import pytest

import lumarc_core as lc

RNG = np.random.default_rng(0)


def mt19937_raw(seed, n):
    """The first n outputs of the standard MT19937 seeded with `seed` (NumPy's legacy seeding)."""
    return np.random.RandomState(seed)._bit_generator.random_raw(n)


def reference_dense_weights(raw, input_dim, output_dim):
    """Dense initialisation computed independently: uniform on [-limit, limit) in float32."""
    limit = np.sqrt(np.float32(6) / np.float32(input_dim + output_dim), dtype=np.float32)
    f = raw.astype(np.float32)
    r = np.where(f >= np.float32(2**32), np.float32(0.99999994), f * np.float32(2**-32))
    # fma(2 limit, r, -limit): exact in float64 for these magnitudes, then one rounding.
    w = (np.float64(limit + limit) * r.astype(np.float64) - np.float64(limit)).astype(np.float32)
    return w.reshape(input_dim, output_dim)


def test_seeded_dense_weights_match_an_independent_computation():
    lc.set_seed(2024)
    first, second = lc.DenseLayer(3, 2), lc.DenseLayer(4, 5)
    raw = mt19937_raw(2024, 6 + 20)
    np.testing.assert_array_equal(first.get_weights(), reference_dense_weights(raw[:6], 3, 2))
    np.testing.assert_array_equal(second.get_weights(), reference_dense_weights(raw[6:], 4, 5))


def test_same_seed_same_weights_and_empty_layers_draw_nothing():
    lc.set_seed(7)
    a = lc.DenseLayer(3, 2).get_weights()
    b = lc.DenseLayer(3, 2).get_weights()
    assert not np.array_equal(a, b)
    lc.set_seed(7)
    lc.DenseLayer(0, 5)
    np.testing.assert_array_equal(lc.DenseLayer(3, 2).get_weights(), a)


@pytest.mark.parametrize("seed", [0, 4294967295])
def test_seed_range_edges(seed):
    lc.set_seed(seed)
    w = lc.DenseLayer(4, 2).get_weights()
    assert np.all((w >= -1) & (w < 1))


@pytest.mark.parametrize("seed", [-1, 2**32, 1.0, "1"])
def test_seed_refusals(seed):
    with pytest.raises(TypeError):
        lc.set_seed(seed)


def test_new_dense_layer_shapes_and_copies():
    layer = lc.DenseLayer(3, 5)
    w, b = layer.get_weights(), layer.get_bias()
    assert w.shape == (3, 5) and b.shape == (1, 5) and w.dtype == np.float32
    np.testing.assert_array_equal(b, np.zeros((1, 5), np.float32))
    w[0, 0] = 99
    assert layer.get_weights()[0, 0] != 99
    weight, bias = layer.parameters()
    assert layer.parameters()[0] is weight
    np.testing.assert_array_equal(weight.data, layer.get_weights())
    np.testing.assert_array_equal(weight.grad, np.zeros((3, 5), np.float32))


def test_dense_forward_and_backward_match_numpy():
    layer = lc.DenseLayer(4, 3)
    weight, bias = layer.parameters()
    bias.data = RNG.standard_normal((1, 3))
    x_value = RNG.standard_normal((5, 4)).astype(np.float32)
    g = RNG.standard_normal((5, 3)).astype(np.float32)
    tape = lc.Tape()
    x = tape.push_tensor(x_value)
    y = layer(tape, x)
    W, b = weight.data.copy(), bias.data.copy()
    np.testing.assert_allclose(y.data, x_value @ W + b, rtol=1e-5, atol=1e-6)
    y.grad[:] = g
    tape.backward()
    np.testing.assert_allclose(weight.grad, x_value.T @ g, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(bias.grad, g.sum(axis=0, keepdims=True), rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(x.grad, g @ W.T, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize(
    "layer, expected",
    [
        (lc.ReLULayer(), lambda x: np.where(x < 0, 0, x)),
        (lc.LeakyReLULayer(), lambda x: np.where(x <= 0, np.float32(0.01) * x, x)),
        (lc.LeakyReLULayer(alpha=0.2), lambda x: np.where(x <= 0, np.float32(0.2) * x, x)),
    ],
    ids=["relu", "leaky-default", "leaky-0.2"],
)
def test_activations(layer, expected):
    x_value = np.array([[-1, 0, 2], [3, -0.5, 0.25]], np.float32)
    for record in (False, True):
        tape = lc.Tape(record_ops=record)
        y = layer.forward(tape, tape.push_tensor(x_value))
        np.testing.assert_array_equal(y.data, expected(x_value))
        assert y.requires_grad == record
    empty = lc.Tape().push_tensor(np.zeros((0, 3)))
    assert layer(lc.Tape(), empty).data.shape == (0, 3)
    assert layer.parameters() == []


def test_leaky_default_is_the_single_precision_value():
    assert "alpha: float = 0.009999999776482582" in lc.LeakyReLULayer.__init__.__doc__


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda: lc.DenseLayer(in_dim=4, out_dim=8), TypeError, "incompatible"),
        (lambda: lc.DenseLayer(2.0, 3), TypeError, "incompatible"),
        (lambda: lc.DenseLayer(-1, 3), ValueError, "must be non-negative, got input_dim -1"),
        (lambda: lc.DenseLayer(100000, 100000), MemoryError, None),
        (lambda: lc.Layer(), TypeError, "^lumarc_core.Layer: No constructor defined!$"),
        (lambda: type("Sub", (lc.Layer,), {})(), TypeError, "No constructor defined!$"),
        (lambda: lc.ReLULayer().forward(None, None), TypeError, "incompatible"),
        (lambda: lc.ReLULayer()(lc.Tape(), None), TypeError, "incompatible"),
    ],
    ids=[
        "unknown-keywords",
        "float",
        "negative",
        "huge",
        "Layer",
        "Layer-subclass",
        "None-tape",
        "None-input",
    ],
)
def test_layer_argument_refusals(call, error, match):
    with pytest.raises(error, match=match):
        call()


def test_dense_refuses_an_input_of_the_wrong_width():
    tape = lc.Tape()
    with pytest.raises(RuntimeError, match="^DenseLayer: input has 5 columns, layer expects 3$"):
        lc.DenseLayer(3, 2)(tape, tape.push_tensor(np.ones((2, 5))))


def test_builtin_layers_take_no_new_attributes():
    for layer in (lc.DenseLayer(1, 1), lc.ReLULayer(), lc.LeakyReLULayer()):
        with pytest.raises(AttributeError):
            layer.note = 1


def test_layer_dropped_before_its_tape_runs_backward():
    """Recorded ops keep their layer alive: dropping the layer must not free its weights."""
    tape = lc.Tape()
    x = tape.push_tensor([[1.0, 2.0]])
    y = lc.DenseLayer(2, 1)(tape, x)
    gc.collect()
    y.grad[:] = 1
    tape.backward()
    assert x.grad.shape == (1, 2) and np.all(np.isfinite(x.grad))


def test_parameter_outlives_its_layer():
    """A parameter tensor kept in Python keeps its layer's storage alive."""
    weight = lc.DenseLayer(2, 3).parameters()[0]
    gc.collect()
    for _ in range(3):
        lc.DenseLayer(50, 50)
    assert weight.data.shape == (2, 3)
    weight.data[0, 0] = 1.5
    assert weight.data[0, 0] == 1.5


def test_input_from_a_tape_that_is_gone():
    """An input borrowed from another tape stays alive while the tape that used it records."""
    source = lc.Tape()
    x = source.push_tensor([[1.0, -2.0]])
    tape = lc.Tape()
    y = lc.LeakyReLULayer(0.5)(tape, x)
    del source, x
    gc.collect()
    y.grad[:] = 1
    tape.backward()
    tape.reset()


BAD_SEQUENCES = {
    "grad-of-another-shape": lambda x, y: setattr(y, "grad", np.ones((7, 7))),
    "requires-grad-switched-on": lambda x, y: (
        setattr(x, "requires_grad", False),
        setattr(x, "grad", np.zeros((0, 0))),
        setattr(x, "requires_grad", True),
    ),
    "input-data-reshaped": lambda x, y: setattr(x, "data", np.ones((4, 3))),
}


@pytest.mark.parametrize("spoil", BAD_SEQUENCES.values(), ids=BAD_SEQUENCES.keys())
@pytest.mark.parametrize(
    "make_layer", [lambda: lc.DenseLayer(2, 2), lc.ReLULayer], ids=["dense", "relu"]
)
def test_shapes_changed_behind_a_recorded_op_raise(make_layer, spoil):
    """Python can reshape tensors a recorded op uses; backward must raise, not overrun."""
    tape = lc.Tape()
    x = tape.push_tensor(np.ones((3, 2)))
    layer = make_layer()
    y = layer(tape, x)
    spoil(x, y)
    with pytest.raises(RuntimeError, match=r"\d+ x \d+"):
        tape.backward()


def test_tensor_used_after_its_tape_was_reset():
    """A stale tensor handed back to a layer after reset must raise, not alias the product."""
    tape = lc.Tape()
    x = tape.push_tensor(np.ones((2, 2)))
    tape.reset()
    with pytest.raises(RuntimeError):
        lc.DenseLayer(2, 2)(tape, x)
