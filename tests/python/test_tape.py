"""Tapes and Python-defined ops: allocation, recording, the backward walk and its hazards."""

import gc
import threading
import weakref

import numpy as np
import pytest

import lumarc_core as lc


class Square(lc.Op):
    """y = x * x, the kind of op users write: tensors kept as attributes, NumPy views for math."""

    def __init__(self, x, y):
        super().__init__()
        self.x, self.y = x, y

    def forward(self):
        self.y.data = self.x.data * self.x.data

    def backward(self):
        # in the forward pass this was y = x * x, so dx += 2 x dy
        if self.x.requires_grad:
            self.x.grad[:] += 2 * self.x.data * self.y.grad


class Journal(lc.Op):
    def __init__(self, log, name, fail_with=None):
        super().__init__()
        self.log, self.name, self.fail_with = log, name, fail_with

    def forward(self):
        self.log.append("f" + self.name)
        return "ignored"

    def backward(self):
        self.log.append("b" + self.name)
        if self.fail_with:
            raise self.fail_with
        return 42


PURE_FORWARD = 'Tried to call pure virtual function "velkor::autograd::Op::forward"'
PURE_BACKWARD = 'Tried to call pure virtual function "velkor::autograd::Op::backward"'


def test_alloc_tensor_shapes_and_flags():
    t = lc.Tape().alloc_tensor(2, 3)
    assert t.data.shape == (2, 3) and t.requires_grad
    assert not lc.Tape(record_ops=False).alloc_tensor(2, 3).requires_grad
    assert lc.Tape().alloc_tensor(rows=4, cols=5, requires_grad=False).data.shape == (4, 5)
    assert not lc.Tape().push_tensor(data=np.ones((1, 1)), requires_grad=False).requires_grad


@pytest.mark.parametrize(
    "args, error, match",
    [
        ((2.0, 3), TypeError, "incompatible function arguments"),
        ((2, 2**31), TypeError, "incompatible function arguments"),
        ((-1, 3), ValueError, "shape -1 x 3 has a negative dimension"),
        ((2**31 - 1, 2**31 - 1), MemoryError, None),
    ],
    ids=["float", "too-large-for-int32", "negative", "too-many-bytes"],
)
def test_alloc_tensor_refusals(args, error, match):
    tape = lc.Tape()
    with pytest.raises(error, match=match):
        tape.alloc_tensor(*args)
    assert tape.alloc_tensor(1, 1) is not None


def test_reset_hands_out_the_same_wrapper():
    tape = lc.Tape()
    t1 = tape.alloc_tensor(2, 2)
    t1.data[:] = 7
    t1.grad[:] = 1
    tape.reset()
    t2 = tape.alloc_tensor(2, 2)
    assert t1 is t2
    np.testing.assert_array_equal(t2.data, np.full((2, 2), 7, np.float32))
    np.testing.assert_array_equal(t2.grad, np.zeros((2, 2), np.float32))


def test_tensor_outlives_del_tape():
    """A tape's tensor after `del tape` must stay usable, not read freed memory."""
    tape = lc.Tape()
    t = tape.push_tensor([[1.0, 2.0]])
    del tape
    gc.collect()
    for _ in range(3):
        lc.Tape().alloc_tensor(100, 100)  # would reuse the freed storage
    np.testing.assert_array_equal(t.data, [[1, 2]])
    t.grad[0, 0] = 3
    assert "Tensor(shape=(1, 2)" in repr(t)


def test_record_op_refuses_none_and_non_ops():
    tape = lc.Tape()
    for bad in (None, 3, lc.Tape()):
        with pytest.raises(TypeError):
            tape.record_op(bad)


def test_python_op_gradients_match_hand_computation():
    tape = lc.Tape()
    x = tape.push_tensor([[1.0, -2.0, 3.0]])
    y = tape.alloc_tensor(1, 3)
    op = Square(x, y)
    op.forward()
    tape.record_op(op)
    np.testing.assert_array_equal(y.data, [[1, 4, 9]])
    y.grad[:] = [[1, 1, 0.5]]
    tape.backward()
    np.testing.assert_array_equal(x.grad, [[2, -4, 3]])
    tape.backward()  # gradients accumulate
    np.testing.assert_array_equal(x.grad, [[4, -8, 6]])


def test_backward_walks_newest_first_and_ignores_results():
    log = []
    tape = lc.Tape()
    ops = [Journal(log, name) for name in "abc"]
    for op in ops:
        tape.record_op(op)
    tape.backward()
    assert log == ["bc", "bb", "ba"]


def test_non_recording_tape_drops_ops():
    log = []
    tape = lc.Tape(record_ops=False)
    tape.record_op(Journal(log, "a"))
    tape.backward()
    assert log == []
    tape.record_ops = True
    tape.record_op(op := Journal(log, "b"))
    tape.record_ops = False
    tape.backward()
    assert log == ["bb"] and op is not None


def test_python_exception_propagates_unchanged_and_stops_the_walk():
    log = []
    tape = lc.Tape()
    ops = [Journal(log, "early"), Journal(log, "bad", ValueError("boom")), Journal(log, "late")]
    for op in ops:
        tape.record_op(op)
    with pytest.raises(ValueError, match="^boom$"):
        tape.backward()
    assert log == ["blate", "bbad"]
    with pytest.raises(ValueError):  # the log is intact
        tape.backward()


def test_plain_op_is_pure_virtual():
    op = lc.Op()
    with pytest.raises(RuntimeError, match=PURE_FORWARD):
        op.forward()
    with pytest.raises(RuntimeError, match=PURE_BACKWARD):
        op.backward()
    tape = lc.Tape()
    tape.record_op(op)
    with pytest.raises(RuntimeError, match=PURE_BACKWARD):
        tape.backward()


def test_op_with_only_forward_and_super_calls():
    class ForwardOnly(lc.Op):
        def forward(self):
            self.ran = True

    class CallsSuper(lc.Op):
        def forward(self):
            super().forward()

    op = ForwardOnly()
    op.forward()
    assert op.ran
    tape = lc.Tape()
    tape.record_op(op)
    with pytest.raises(RuntimeError, match=PURE_BACKWARD):
        tape.backward()
    with pytest.raises(RuntimeError, match=PURE_FORWARD):
        CallsSuper().forward()


def test_op_without_init_call_is_refused():
    class NoInit(lc.Op):
        def __init__(self):
            pass

    with pytest.raises(TypeError, match=r"__init__\(\) must be called when overriding __init__"):
        NoInit()


def test_recorded_op_dropped_by_python_stays_until_reset():
    """The tape keeps a recorded op's Python object until reset, however the caller drops it."""
    log = []
    tape = lc.Tape()
    tape.record_op(Journal(log, "kept"))
    gc.collect()
    tape.backward()
    assert log[0] == "bkept"
    gone = weakref.ref(op := Journal(log, "gone"))
    tape.record_op(op)
    del op
    gc.collect()
    assert gone() is not None
    tape.reset()
    assert gone() is None, "reset releases the recorded op"


def test_a_recording_tape_in_a_cycle_with_its_ops_is_collected():
    """Tape, op and tensors that refer to each other are freed by the cycle collector."""
    tape = lc.Tape()
    x = tape.push_tensor(np.ones((2, 2), np.float32))
    op = Journal([], "cycle")
    op.x = x  # op -> tensor wrapper -> tape -> (recorded) op
    tape.record_op(op)
    refs = [weakref.ref(o) for o in (tape, x, op)]
    del tape, x, op
    gc.collect()
    assert [r() for r in refs] == [None, None, None]


def test_record_on_a_non_recording_tape_keeps_nothing():
    tape = lc.Tape(record_ops=False)
    gone = weakref.ref(op := Journal([], "dropped"))
    tape.record_op(op)
    del op
    assert gone() is None


def test_op_that_resets_its_own_tape_mid_walk():
    """An op that resets or records onto the tape being walked must not crash the walk."""
    log = []
    tape = lc.Tape()

    class Resetter(lc.Op):
        def backward(self):
            log.append("reset")
            tape.reset()
            tape.record_op(keep[0])

    keep = [Journal(log, "old"), Resetter()]
    for op in keep:
        tape.record_op(op)
    tape.backward()
    assert log == ["reset"]


def test_tensor_from_python_op_can_be_written_while_another_thread_runs():
    tape = lc.Tape()
    x = tape.push_tensor(np.arange(4.0).reshape(2, 2))
    y = tape.alloc_tensor(2, 2)
    tape.record_op(op := Square(x, y))
    results = []
    thread = threading.Thread(target=lambda: results.append(sum(range(1000))))
    thread.start()
    op.forward()
    y.grad[:] = 1
    tape.backward()
    thread.join()
    assert results == [499500]
    np.testing.assert_array_equal(x.grad, 2 * np.arange(4.0).reshape(2, 2))
