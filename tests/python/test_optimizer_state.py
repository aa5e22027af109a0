"""An optimizer's named state: state_dict gives the step count, the learning rate and every
state matrix under stable names, load_state_dict puts one back so that training continues as
if it had never stopped, and a state that does not fit is refused before anything changes."""

import io
import subprocess
import sys

import numpy as np
import pytest
from models import child_env

import lumarc_core as lc

BETA1, BETA2 = 0.9, 0.999


def make_model(seed=0):
    lc.set_seed(seed)
    return lc.Sequential(lc.DenseLayer(5, 8), lc.ReLULayer(), lc.DenseLayer(8, 3))


def make_data(seed=1, rows=24):
    rng = np.random.default_rng(seed)
    return (
        rng.standard_normal((rows, 5)).astype(np.float32),
        rng.standard_normal((rows, 3)).astype(np.float32),
    )


def traced(optimizer, model=None):
    model = model or make_model()
    x, y = make_data()
    loader = lc.DataLoader(x, y, 8, shuffle=False)
    graph = lc.JITGraph(model, optimizer, lc.MSELoss())
    graph.trace_batch(loader)
    return model, graph, loader


@pytest.mark.parametrize(
    "optimizer, slots",
    [
        (lambda: lc.Adam(0.01, beta1=BETA1, beta2=BETA2), ["exp_avg", "exp_avg_sq"]),
        (lambda: lc.SGD(0.1, momentum=0.9), ["momentum_buffer"]),
        (lambda: lc.SGD(0.1), []),
    ],
    ids=["adam", "momentum", "plain"],
)
def test_state_dict_names_every_slot_after_one_step(optimizer, slots):
    """After the first step, from the gradient g it used: Adam's moments (1 - beta1) g and
    (1 - beta2) g^2, the momentum buffer g."""
    opt = optimizer()
    assert opt.state_dict() == {"step": 0, "learning_rate": opt.learning_rate}
    model, _, _ = traced(opt)
    state = opt.state_dict()
    assert list(state) == ["step", "learning_rate"] + [f"{i}.{s}" for i in range(4) for s in slots]
    assert state["step"] == 1 and state["learning_rate"] == opt.learning_rate
    keep1, keep2 = 1 - np.float64(np.float32(BETA1)), 1 - np.float64(np.float32(BETA2))
    for i, p in enumerate(model.parameters()):
        g = p.grad.astype(np.float64)
        want = {"exp_avg": keep1 * g, "exp_avg_sq": keep2 * g * g, "momentum_buffer": g}
        for slot in slots:
            np.testing.assert_allclose(state[f"{i}.{slot}"], want[slot], rtol=1e-6, atol=1e-12)
    if slots:  # a copy: changing it changes nothing in the optimizer
        state[f"0.{slots[0]}"][...] = 7.0
        assert not np.any(opt.state_dict()[f"0.{slots[0]}"] == 7.0)


@pytest.mark.parametrize(
    "optimizer",
    [lambda: lc.Adam(0.01), lambda: lc.SGD(0.05, momentum=0.9, nesterov=True)],
    ids=["adam", "nesterov"],
)
def test_loaded_state_continues_as_if_training_never_stopped(optimizer):
    """Three epochs straight, against one epoch, then a new model, optimizer and graph traced
    (which takes a step of its own, undone) given the weights and the state for two more: the
    same bits."""
    opt = optimizer()
    model, graph, loader = traced(opt)
    for _ in range(3):
        graph.fast_loop(loader)
        loader.reset()
    want = [p.data.copy() for p in model.parameters()]

    opt = optimizer()
    model, graph, loader = traced(opt)
    graph.fast_loop(loader)  # the rest of the first epoch
    weights, state = [p.data.copy() for p in model.parameters()], opt.state_dict()

    opt2 = optimizer()
    model2, graph2, loader2 = traced(opt2, make_model(seed=5))
    for p, w in zip(model2.parameters(), weights, strict=True):
        p.data[...] = w
    opt2.load_state_dict(state)
    loader2.reset()
    with io.BytesIO() as saved:  # the state survives np.savez and np.load as plain arrays
        np.savez(saved, **opt2.state_dict())
        saved.seek(0)
        opt2.load_state_dict(dict(np.load(saved)))
    for _ in range(2):
        graph2.fast_loop(loader2)
        loader2.reset()
    for got, ref in zip((p.data for p in model2.parameters()), want, strict=True):
        np.testing.assert_array_equal(got, ref)


def edit(state, **changes):
    state = dict(state)
    for key, value in changes.items():
        key = key.replace("__", ".")
        if value is KeyError:
            del state[key]
        else:
            state[key] = value
    return state


@pytest.mark.parametrize(
    "change, error, message",
    [
        (lambda s: edit(s, step=KeyError), ValueError, r"missing entry 'step' \(this Adam's"),
        (
            lambda s: edit(s, **{"3__exp_avg_sq": KeyError}),
            ValueError,
            "missing entry '3.exp_avg_sq'",
        ),
        (
            lambda s: edit(s, **{"4__exp_avg": np.zeros((1, 3))}),
            ValueError,
            "unexpected entry '4.exp_avg'",
        ),
        (lambda s: {**s, 7: 1}, ValueError, "unexpected entry 7"),
        (
            lambda s: edit(s, **{"0__exp_avg": np.zeros((8, 5))}),
            ValueError,
            r"'0.exp_avg' has shape \(8, 5\) but must be \(5, 8\)",
        ),
        (lambda s: edit(s, **{"1__exp_avg": np.zeros(8)}), ValueError, r"has shape \(8,\)"),
        (lambda s: edit(s, **{"1__exp_avg": "zeros"}), TypeError, "must be a float32 matrix"),
        (lambda s: edit(s, step=-1), ValueError, "'step' must be from 0"),
        (lambda s: edit(s, step=2**70), ValueError, "'step' must be from 0 .* got 1180591620717"),
        (lambda s: edit(s, step=2.0), TypeError, "'step' must be an int, got float"),
        (lambda s: edit(s, step=True), TypeError, "'step' must be an int, got bool"),
        (lambda s: edit(s, learning_rate=float("inf")), ValueError, "learning_rate must be finite"),
        (lambda s: list(s.items()), TypeError, "state must be a mapping"),
    ],
)
def test_a_state_that_does_not_fit_is_refused_and_changes_nothing(change, error, message):
    opt = lc.Adam(0.01)
    traced(opt)
    before = opt.state_dict()
    with pytest.raises(error, match=message):
        opt.load_state_dict(change(before))
    after = opt.state_dict()
    assert list(after) == list(before)
    for key, value in before.items():
        np.testing.assert_array_equal(after[key], value)


THREADS_AND_FORK = """
import os, sys, threading
import numpy as np
import lumarc_core as lc

rng = np.random.default_rng(0)
x = rng.standard_normal((4096, 256)).astype(np.float32)
y = rng.standard_normal((4096, 64)).astype(np.float32)
lc.set_seed(0)
model = lc.Sequential(lc.DenseLayer(256, 256), lc.ReLULayer(), lc.DenseLayer(256, 64))
opt = lc.Adam(0.001)
graph = lc.JITGraph(model, opt, lc.MSELoss())
loader = lc.DataLoader(x, y, 64)
graph.trace_batch(loader)
fit = dict(epochs=6, verbose=False)
training = threading.Thread(target=graph.fast_fit, args=(loader,), kwargs=fit)
training.start()
steps, forks = [], 0
while training.is_alive():
    state = opt.state_dict()  # between two steps of the other thread
    assert state["0.exp_avg"].shape == (256, 256)
    steps.append(state["step"])
    pid = os.fork()
    if pid == 0:  # the child: the state, or a refusal if a step was running at the fork
        try:
            opt.state_dict()
        except RuntimeError as e:
            assert "forked while another thread was in a step" in str(e), e
        os._exit(0)
    assert os.waitpid(pid, 0)[1] == 0
    forks += 1
training.join()
assert steps == sorted(steps) and forks > 0
print("ok", forks)
"""


def test_state_is_read_between_steps_of_another_thread_and_survives_fork():
    """Reading the state while another thread trains gives it as of a step boundary; a child
    forked meanwhile gets the state or a refusal, never a hang."""
    out = subprocess.run(
        [sys.executable, "-c", THREADS_AND_FORK],
        env=child_env(tests=False),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert out.returncode == 0 and out.stdout.startswith("ok"), out.stdout + out.stderr
