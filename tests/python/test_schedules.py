"""Learning-rate schedules: SGD.learning_rate and Adam.learning_rate read and written between
batches (from fast_fit's callback), checked against a NumPy float32 trainer; Adam's decay rates
and epsilon as keyword-only settings."""

import copy
import math
import pickle
import re
import threading

import numpy as np
import pytest
from reference import F, Trainer

import lumarc_core as lc

RNG = np.random.default_rng(5)
X = RNG.standard_normal((50, 4)).astype(F)  # batches of 16, 16, 16 and 2
LABELS = (X[:, 0] > 0).astype(np.int64) + (X[:, 2] > 0.3)
T = np.eye(3, dtype=F)[LABELS]
EPOCHS = 6


def step_decay(lr0):
    return lambda epoch: lr0 * 0.5 ** (epoch // 2)


def cosine(lr0):
    return lambda epoch: lr0 * 0.5 * (1 + math.cos(math.pi * epoch / EPOCHS)) + 1e-4


CASES = {
    "sgd-step-decay": (lambda: lc.SGD(0.5), {}, step_decay(0.5)),
    "adam-cosine": (
        lambda: lc.Adam(0.05, beta1=0.8, beta2=0.99, epsilon=1e-6),
        {"optimizer": "adam", "beta1": 0.8, "beta2": 0.99, "epsilon": 1e-6},
        cosine(0.05),
    ),
}


@pytest.mark.parametrize("case", CASES)
def test_a_schedule_set_from_the_callback_matches_numpy(case):
    make_optimizer, settings, schedule = CASES[case]
    lc.set_seed(2)
    layer = lc.DenseLayer(4, 3)
    reference = Trainer([layer.get_weights(), layer.get_bias()], schedule(0), **settings)
    optimizer = make_optimizer()
    optimizer.learning_rate = schedule(0)
    graph = lc.JITGraph(layer, optimizer, lc.SoftmaxCrossEntropyLoss())
    loader = lc.DataLoader(X, LABELS, 16, shuffle=False)
    graph.trace_batch(loader)
    reference.batch(X[:16], T[:16])
    rates = []

    def callback(epoch, train_loss, val_loss):
        optimizer.learning_rate = schedule(epoch + 1)  # for the next epoch
        rates.append(optimizer.learning_rate)

    # tol below any change: every epoch counts as the best, so the last one's weights stay.
    graph.fast_fit(loader, epochs=EPOCHS, tol=-1e30, verbose=False, callback=callback)
    for epoch in range(EPOCHS):
        for start in range(0, len(X), 16):
            reference.batch(X[start : start + 16], T[start : start + 16], lr=schedule(epoch))
    np.testing.assert_allclose(layer.get_weights(), reference.params[0], rtol=1e-4, atol=1e-6)
    np.testing.assert_allclose(layer.get_bias(), reference.params[1], rtol=1e-4, atol=1e-6)
    assert rates == [float(F(schedule(e + 1))) for e in range(EPOCHS)]
    assert len(set(rates)) > 1


def test_a_new_rate_applies_from_the_next_batch():
    lc.set_seed(2)
    layer = lc.DenseLayer(4, 3)
    reference = Trainer([layer.get_weights(), layer.get_bias()], 0.1)
    sgd = lc.SGD(0.1)
    graph = lc.JITGraph(layer, sgd, lc.SoftmaxCrossEntropyLoss())
    loader = lc.DataLoader(X, LABELS, 16, shuffle=False)
    graph.trace_batch(loader)
    reference.batch(X[:16], T[:16])
    sgd.learning_rate = 0.7
    graph.fast_loop(loader)
    for start in range(16, 50, 16):
        reference.batch(X[start : start + 16], T[start : start + 16], lr=0.7)
    np.testing.assert_allclose(layer.get_weights(), reference.params[0], rtol=1e-5, atol=1e-7)


@pytest.mark.parametrize("optimizer", [lc.SGD, lc.Adam])
def test_the_rate_reads_back_as_float32(optimizer):
    opt = optimizer(learning_rate=0.1)
    assert opt.learning_rate == float(F(0.1))
    opt.learning_rate = 3
    assert opt.learning_rate == 3.0


@pytest.mark.parametrize(
    "value, shown", [(math.nan, "nan"), (math.inf, "inf"), (1e40, "1e+40 (inf in float32)")]
)
@pytest.mark.parametrize("optimizer", [lc.SGD, lc.Adam])
def test_a_rate_that_is_not_finite_is_refused(optimizer, value, shown):
    opt = optimizer(0.1)
    with pytest.raises(
        ValueError,
        match=rf"^{optimizer.__name__}: learning_rate must be finite, "
        rf"got {re.escape(shown)}$",
    ):
        opt.learning_rate = value
    assert opt.learning_rate == float(F(0.1))
    with pytest.raises(TypeError):
        opt.learning_rate = "0.1"


def test_adam_settings_are_keyword_only_with_todays_defaults():
    adam = lc.Adam()
    assert (adam.beta1, adam.beta2, adam.epsilon) == (
        float(F(0.9)),
        float(F(0.999)),
        float(F(1e-8)),
    )
    assert lc.Adam(0.01, beta1=0.5, beta2=0.75, epsilon=0.125).beta2 == 0.75
    with pytest.raises(TypeError):
        lc.Adam(0.01, 0.5)
    with pytest.raises(AttributeError):
        adam.beta1 = 0.5  # fixed at construction


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"beta1": 1.0}, "beta1 must be in [0, 1), got 1"),
        ({"beta1": -0.1}, "beta1 must be in [0, 1), got -0.1"),
        ({"beta2": 1.5}, "beta2 must be in [0, 1), got 1.5"),
        ({"beta2": math.nan}, "beta2 must be in [0, 1), got nan"),
        ({"epsilon": 0.0}, "epsilon must be a finite number above 0, got 0"),
        ({"epsilon": math.inf}, "epsilon must be a finite number above 0, got inf"),
    ],
)
def test_adam_settings_out_of_range_are_refused(kwargs, message):
    with pytest.raises(ValueError, match=re.escape(f"Adam: {message}")):
        lc.Adam(0.01, **kwargs)


def test_settings_travel_with_pickling_and_copies():
    adam = lc.Adam(0.02, beta1=0.5, beta2=0.75, epsilon=0.125)
    adam.learning_rate = 0.25
    for clone in (pickle.loads(pickle.dumps(adam)), copy.deepcopy(adam)):
        assert (clone.learning_rate, clone.beta1, clone.beta2, clone.epsilon) == (
            0.25,
            0.5,
            0.75,
            0.125,
        )
    sgd = lc.SGD(0.5)
    sgd.learning_rate = 0.25
    assert pickle.loads(pickle.dumps(sgd)).learning_rate == 0.25


def test_an_adam_pickled_with_its_rate_alone_gets_the_default_settings():
    state = lc.Adam(0.02).__getstate__()
    adam = lc.Adam.__new__(lc.Adam)
    adam.__setstate__(((0.5,), state[1]))
    assert (adam.learning_rate, adam.beta1) == (0.5, float(F(0.9)))


def test_setting_the_rate_from_another_thread_while_training_is_safe():
    """The engine reads the rate once per step; a write from another thread meanwhile is a
    plain atomic store, never a torn or a half-applied value."""
    lc.set_seed(1)
    layer = lc.DenseLayer(4, 3)
    sgd = lc.SGD(0.1)
    graph = lc.JITGraph(layer, sgd, lc.SoftmaxCrossEntropyLoss())
    loader = lc.DataLoader(X, LABELS, 4)
    graph.trace_batch(loader)
    done = threading.Event()

    def writer():
        i = 0
        while not done.is_set():
            sgd.learning_rate = 0.01 + 0.01 * (i % 10)
            i += 1

    thread = threading.Thread(target=writer)
    thread.start()
    try:
        graph.fast_fit(loader, epochs=200, verbose=False)
    finally:
        done.set()
        thread.join()
    assert np.isfinite(layer.get_weights()).all()
    # Stored as float32: 0.01 reads back as 0.009999999776...
    assert np.float32(0.01) <= sgd.learning_rate <= np.float32(0.1)
