"""Tensor wrappers: NumPy views and assignments, conversions, flags, repr and lifetime."""

import gc
import weakref

import numpy as np
import pytest

import lumarc_core as lc


def test_data_is_a_writable_view(tape):
    t = tape.alloc_tensor(2, 3)
    view = t.data
    assert view.dtype == np.float32
    assert view.shape == (2, 3)
    assert view.strides == (12, 4)
    assert view.flags.writeable and view.flags.c_contiguous
    view[0, 0] = 5.0
    t.data[1, 2] = -1.5
    assert t.data[0, 0] == 5.0
    assert view[1, 2] == -1.5


def test_grad_is_a_view_too(tape):
    t = tape.alloc_tensor(2, 2)
    np.testing.assert_array_equal(t.grad, np.zeros((2, 2), np.float32))
    t.grad[:] = 3
    np.testing.assert_array_equal(t.grad, np.full((2, 2), 3, np.float32))


def test_assignment_replaces_the_whole_matrix(tape):
    t = tape.alloc_tensor(2, 3)
    t.data = np.zeros((4, 7))
    assert t.data.shape == (4, 7)
    assert t.grad.shape == (2, 3), "assigning data leaves grad alone"
    t.grad = [[1, 2], [3, 4]]
    np.testing.assert_array_equal(t.grad, [[1, 2], [3, 4]])
    assert t.data.shape == (4, 7)


def test_view_outlives_its_tensor_and_keeps_nothing_else(tape):
    """A view shows the tensor while it owns the buffer, then keeps the last values alone."""
    t = tape.alloc_tensor(1, 2)
    view = t.data[:, 1:]  # a slice keeps the buffer's base alive just as well
    wrapper = weakref.ref(t)
    view[0, 0] = 8
    assert t.data[0, 1] == 8, "the view writes the tensor"
    del t
    gc.collect()
    assert wrapper() is None, "a view does not keep the Tensor wrapper alive"
    tape.reset()
    assert tape.alloc_tensor(1, 2).data[0, 1] == 8
    layer = lc.DenseLayer(3, 4)
    weights, expected = layer.parameters()[0].data, layer.get_weights()
    del layer
    gc.collect()
    np.testing.assert_array_equal(weights, expected)  # the layer is gone, its last values stay
    weights[:] = 0  # and the buffer is the view's own now


def test_views_of_one_buffer_share_one_base(tape):
    t = tape.alloc_tensor(2, 2)
    assert t.data.base is t.data.base
    assert t.grad.base is not t.data.base


def test_empty_tensor_gives_a_detached_empty_array(tape):
    t = tape.alloc_tensor(0, 3)
    a = t.data
    assert a.shape == (0, 3)
    assert a.base is None
    assert t.data.shape == (0, 3)


@pytest.mark.parametrize(
    "value, expected",
    [
        (np.array([1, 2, 3]), np.array([[1.0], [2.0], [3.0]], np.float32)),
        (np.array([[0.1]], np.float64), np.array([[np.float32(0.1)]])),
        ([[1, 2], [3, 4]], np.array([[1, 2], [3, 4]], np.float32)),
        (
            np.asfortranarray(np.arange(6.0).reshape(2, 3)),
            np.arange(6, dtype=np.float32).reshape(2, 3),
        ),
        (np.arange(12.0).reshape(3, 4)[:, ::2], np.array([[0, 2], [4, 6], [8, 10]], np.float32)),
        (np.array([[True, False]]), np.array([[1, 0]], np.float32)),
        (np.zeros((0, 0)), np.zeros((0, 0), np.float32)),
    ],
    ids=["int64-column", "float64", "nested-list", "fortran", "strided", "bool", "empty"],
)
def test_push_tensor_converts_and_copies(tape, value, expected):
    t = tape.push_tensor(value)
    assert t.data.dtype == np.float32
    np.testing.assert_array_equal(t.data, expected)
    if isinstance(value, np.ndarray) and value.size:
        value.flat[0] = 99
        assert t.data.flat[0] == expected.flat[0], "the tensor holds a copy"


@pytest.mark.parametrize(
    "value",
    [np.float32(1.0), np.zeros((2, 2, 2)), [[1, 2], [3]], "text", None, object()],
    ids=["0-d", "3-d", "ragged", "str", "None", "object"],
)
def test_push_tensor_refuses_what_does_not_convert(tape, value):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        tape.push_tensor(value)


@pytest.mark.parametrize(
    "value, stored", [(0, False), (None, False), (1, True), (np.bool_(True), True)]
)
def test_requires_grad_stores_the_truth_value(tape, value, stored):
    t = tape.alloc_tensor(2, 2)
    grad_before = t.grad.copy()
    t.requires_grad = value
    assert t.requires_grad is stored
    np.testing.assert_array_equal(t.grad, grad_before)


@pytest.mark.parametrize(
    "value, text",
    [
        (np.zeros((0, 0)), "Tensor(shape=(0, 0), requires_grad=False)\n"),
        ([[0.5]], "Tensor(shape=(1, 1), requires_grad=False)\n0.5"),
        ([[1, -2.5], [3, 4]], "Tensor(shape=(2, 2), requires_grad=False)\n   1 -2.5\n   3    4"),
        ([[10, 2, 3], [1, 1, 1]], "Tensor(shape=(2, 3), requires_grad=False)\n10  2  3\n 1  1  1"),
        (
            [[1e-7, 123456789, 3.0]],
            "Tensor(shape=(1, 3), requires_grad=False)\n      1e-07 1.23457e+08           3",
        ),
    ],
)
def test_repr(value, text):
    t = lc.Tape(record_ops=False).push_tensor(value)
    assert repr(t) == text


def test_repr_shows_requires_grad(tape):
    assert repr(tape.alloc_tensor(0, 2)) == "Tensor(shape=(0, 2), requires_grad=True)\n"


def test_view_survives_reallocation_of_its_tensor(tape):
    """A view kept across a reshape to another element count reads the old values, safely."""
    t = tape.push_tensor(np.full((300, 300), 2.0))
    old = t.data
    t.data = np.ones((5, 5))
    assert old.shape == (300, 300) and float(old.sum()) == 2.0 * 300 * 300
    old[0, 0] = -1  # detached: writes no longer reach the tensor
    np.testing.assert_array_equal(t.data, np.ones((5, 5), np.float32))
    tape.reset()
    assert tape.alloc_tensor(400, 400) is t  # the slot reshaped again
    assert float(old[1:, :].sum()) == 2.0 * (300 * 300 - 300)
