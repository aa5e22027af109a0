"""Traced training: trace, replay, evaluate and fast_fit against an independent NumPy float32
implementation of the same loop; loader cursor rules; the training log; failure handling and
the GIL-free calls with Python code inside."""

import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest
from models import MLP, through_scale
from reference import F, Trainer, forward, loss_and_grad, mean_over_rows

import lumarc_core as lc

RNG = np.random.default_rng(42)
X = RNG.standard_normal((50, 4)).astype(np.float32)
LABELS = (X[:, 0] > 0).astype(int) + (X[:, 1] > 0).astype(int)
Y_ONEHOT = np.eye(3, dtype=np.float32)[LABELS]
Y_REG = (X @ RNG.standard_normal((4, 3))).astype(np.float32)


def batches(x, t, size):
    for start in range(0, len(x), size):
        yield x[start : start + size], t[start : start + size]


CONFIGS = [
    ("mse", "sgd", 0.05, None),
    ("mse", "adam", 0.01, 1e-3),
    ("ce", "sgd", 0.2, 1e-2),
    ("ce", "adam", 0.01, None),
]


@pytest.mark.parametrize(
    "loss, optimizer, lr, l2",
    CONFIGS,
    ids=[f"{c[0]}-{c[1]}-{'l2' if c[3] else 'plain'}" for c in CONFIGS],
)
def test_training_matches_numpy(loss, optimizer, lr, l2):
    lc.set_seed(1)
    model = MLP()
    targets = Y_REG if loss == "mse" else Y_ONEHOT
    reference = Trainer([p.data.copy() for p in model.parameters()], lr, loss, optimizer, l2)
    graph = lc.JITGraph(
        model,
        lc.SGD(learning_rate=lr) if optimizer == "sgd" else lc.Adam(learning_rate=lr),
        lc.MSELoss() if loss == "mse" else lc.SoftmaxCrossEntropyLoss(),
        lc.L2Regularizer(l2=l2) if l2 is not None else None,
    )
    loader = lc.DataLoader(X, targets, 16, shuffle=False)
    expected = [reference.batch(xb, tb) for xb, tb in batches(X, targets, 16)]
    first = graph.trace_batch(loader)
    total, count = graph.fast_loop(loader)
    assert count == 3  # 16, 16 and a last batch of 2 rows replayed without re-tracing
    np.testing.assert_allclose(first, expected[0], rtol=1e-5)
    np.testing.assert_allclose(total, sum(expected[1:], F(0)), rtol=1e-4)
    for _ in range(3):
        loader.reset()
        expected = [reference.batch(xb, tb) for xb, tb in batches(X, targets, 16)]
        total, count = graph.fast_loop(loader)
        assert count == 4
        np.testing.assert_allclose(total, sum(expected, F(0)), rtol=1e-4)
    for p, w in zip(model.parameters(), reference.params, strict=True):
        np.testing.assert_allclose(p.data, w, rtol=1e-4, atol=1e-5)

    # evaluate: the mean loss over rows (batches of 20, 20 and 10), penalty added once, no update
    val = lc.DataLoader(X, targets, 20, shuffle=False)
    before = [p.data.copy() for p in model.parameters()]
    np.testing.assert_allclose(
        graph.evaluate(val), mean_over_rows(loss, reference.params, X, targets, l2), rtol=1e-4
    )
    for p, b in zip(model.parameters(), before, strict=True):
        np.testing.assert_array_equal(p.data, b)


def make_graph(optimizer=None, model=None, **loader_args):
    lc.set_seed(3)
    model = model or MLP()
    graph = lc.JITGraph(model, optimizer or lc.SGD(), lc.MSELoss())
    loader = lc.DataLoader(X[:10], Y_REG[:10], 4, shuffle=False, **loader_args)
    return model, graph, loader


def test_loader_cursor_rules():
    _, graph, loader = make_graph()
    graph.trace_batch(loader)
    assert graph.fast_loop(loader)[1] == 2  # 4 rows and 2 rows
    assert graph.fast_loop(loader) == (0.0, 0)

    _, graph, loader = make_graph(drop_last=True)
    graph.trace_batch(loader)
    assert graph.fast_loop(loader)[1] == 1

    model, graph, loader = make_graph()
    tiny = lc.DataLoader(X[:3], Y_REG[:3], 4, drop_last=True)
    with pytest.raises(ValueError, match="no batch to deliver"):
        graph.trace_batch(tiny)
    assert graph.fast_loop(tiny) == (0.0, 0)
    graph.trace_batch(loader)
    result = graph.fast_loop(loader)
    assert isinstance(result, tuple) and isinstance(result[0], float) and result[1] == 2


@pytest.mark.parametrize("method", ["fast_loop", "evaluate", "fast_fit"])
def test_untraced_graph_refuses_to_replay(method):
    """The message names the method the user called, not the one it runs inside."""
    _, graph, loader = make_graph()
    args = {"epochs": 2} if method == "fast_fit" else {}
    with pytest.raises(
        RuntimeError,
        match=f"^JITGraph.{method}: the graph has not been traced; call trace_batch first$",
    ):
        getattr(graph, method)(loader, **args)


def test_loader_of_another_width_is_refused():
    _, graph, loader = make_graph()
    graph.trace_batch(loader)
    wide = lc.DataLoader(np.ones((8, 5)), np.ones((8, 3)), 4)
    with pytest.raises(
        RuntimeError, match="loader has 5 feature and 3 target columns, the trace 4 and 3"
    ):
        graph.fast_loop(wide)
    with pytest.raises(RuntimeError, match="loader has 4 feature and 1 target columns"):
        graph.evaluate(lc.DataLoader(np.ones((8, 4)), np.ones((8, 1)), 4))


def test_failed_trace_leaves_the_graph_untraced():
    class Flaky(MLP):
        fail = False

        def forward(self, tape, x):
            if self.fail:
                raise ValueError("forward failed")
            return super().forward(tape, x)

    model, graph, loader = make_graph(model=Flaky())
    graph.trace_batch(loader)
    model.fail = True
    loader.reset()
    with pytest.raises(ValueError, match="forward failed"):
        graph.trace_batch(loader)
    loader.reset()
    with pytest.raises(RuntimeError, match="has not been traced"):
        graph.fast_loop(loader)


@pytest.mark.parametrize(
    "args",
    [
        (None, lc.SGD(), lc.MSELoss()),
        (MLP(), None, lc.MSELoss()),
        (MLP(), lc.SGD(), None),
        (lc.SGD(), lc.SGD(), lc.MSELoss()),
    ],
    ids=["model", "optimizer", "loss", "not-a-layer"],
)
def test_graph_construction_refusals(args):
    with pytest.raises(TypeError):
        lc.JITGraph(*args)


def test_loader_arguments():
    _, graph, loader = make_graph()
    for call in (graph.trace_batch, graph.fast_loop, graph.evaluate):
        with pytest.raises(TypeError):
            call(None)
    with pytest.raises(TypeError):
        graph.fast_fit(loader)
    graph.trace_batch(loader)
    graph.fast_fit(loader, None, 1, verbose=False)
    graph.fast_fit(loader, loader, 2, verbose=False)
    graph.fast_fit(dataloader=loader, epochs=1, tol=0, n_iter_no_change=1, verbose=False)


def test_optimizer_shared_with_another_graph_is_detected():
    optimizer = lc.SGD()
    _, first, loader = make_graph(optimizer)
    _, second, other = make_graph(optimizer)
    first.trace_batch(loader)
    second.trace_batch(other)
    loader.reset()
    with pytest.raises(RuntimeError, match="optimizer was given other parameters"):
        first.fast_loop(loader)


def test_second_trace_restarts_adam():
    model, graph, loader = make_graph(lc.Adam(0.01))
    start = [p.data.copy() for p in model.parameters()]
    graph.trace_batch(loader)
    once = [p.data.copy() for p in model.parameters()]
    for p, s in zip(model.parameters(), start, strict=True):
        p.data = s
    loader.reset()
    graph.trace_batch(loader)
    for p, o in zip(model.parameters(), once, strict=True):
        np.testing.assert_allclose(p.data, o, rtol=1e-6, atol=1e-7)


def test_python_branch_is_frozen_at_trace_time():
    """A Python branch on the data is taken once, at trace time, for every replayed batch."""

    class Branchy(lc.Module):
        def __init__(self):
            super().__init__()
            self.relu = self.add_module(lc.ReLULayer())
            self.leaky = self.add_module(lc.LeakyReLULayer(0.5))
            self.calls = 0

        def forward(self, tape, x):
            self.calls += 1
            return self.relu(tape, x) if x.data.sum() > 0 else self.leaky(tape, x)

    model = Branchy()
    graph = lc.JITGraph(model, lc.SGD(), lc.MSELoss())
    data = np.array([[1.0], [-1.0]], np.float32)
    graph.trace_batch(lc.DataLoader(data[:1], data[:1], 1, shuffle=False))
    assert graph.evaluate(lc.DataLoader(data[1:], np.zeros((1, 1)), 1)) == 0.0  # relu(-1) = 0
    assert model.calls == 1


def run_fit(capfd, epochs, validation, lr=0.0, n_iter_no_change=1000, tol=1e-4):
    _, graph, loader = make_graph(lc.SGD(lr))
    graph.trace_batch(loader)
    capfd.readouterr()
    val = lc.DataLoader(X[10:20], Y_REG[10:20], 5, shuffle=False) if validation else None
    graph.fast_fit(loader, val, epochs, tol=tol, n_iter_no_change=n_iter_no_change)
    return capfd.readouterr().out.splitlines()


LINE = r"Epoch (\d+) \| Train Loss: [-+.e\d]+"


@pytest.mark.parametrize(
    "epochs, printed",
    [
        (25, list(range(0, 25, 2))),
        (100, list(range(0, 100, 10)) + [99]),
        (19, list(range(19))),
        (0, []),
    ],
)
@pytest.mark.parametrize("validation", [False, True], ids=["train", "val"])
def test_log_schedule(capfd, epochs, printed, validation):
    import re

    lines = run_fit(capfd, epochs, validation)
    pattern = LINE + (r" \| Val Loss: [-+.e\d]+$" if validation else "$")
    assert [int(re.match(pattern, line).group(1)) for line in lines] == printed


def test_log_values_and_early_stopping(capfd):
    """lr 0: the loss never improves after epoch 0, so training stops at epoch 7."""
    lines = run_fit(capfd, 50, True, n_iter_no_change=7)
    weights = [p.data for p in make_graph()[0].parameters()]
    train = np.mean(
        [
            loss_and_grad("mse", forward(weights, xb)[0], tb)[0]
            for xb, tb in batches(X[:10], Y_REG[:10], 4)
        ],
        dtype=F,
    )
    val = np.mean(
        [
            loss_and_grad("mse", forward(weights, xb)[0], tb)[0]
            for xb, tb in batches(X[10:20], Y_REG[10:20], 5)
        ],
        dtype=F,
    )
    # Epochs 0 to 4 print every fifth epoch of 50: 0 and 5; then the stop at 7.
    assert len(lines) == 3
    for line, epoch in zip(lines, [0, 5], strict=False):
        head, train_text, val_text = line.split(" | ")
        assert head == f"Epoch {epoch}"
        np.testing.assert_allclose(float(train_text.removeprefix("Train Loss: ")), train, rtol=1e-5)
        np.testing.assert_allclose(float(val_text.removeprefix("Val Loss: ")), val, rtol=1e-5)
    assert lines[-1] == "Early stopping triggered at epoch 7. Restoring best weights."


def test_log_goes_to_the_process_stdout_even_when_sys_stdout_is_replaced(capfd, monkeypatch):
    import io

    monkeypatch.setattr("sys.stdout", io.StringIO())
    lines = run_fit(capfd, 2, False)
    assert len(lines) == 2 and lines[1].startswith("Epoch 1 | Train Loss: ")


class BufferedStdout:
    """A sys.stdout that keeps what is printed until it is flushed and then writes it to file
    descriptor 1, as a notebook's or a pipe's buffered stream does."""

    def __init__(self):
        self.pending = []

    def write(self, text):
        self.pending.append(text)
        return len(text)

    def flush(self):
        os.write(1, "".join(self.pending).encode())
        self.pending.clear()


def test_the_log_keeps_its_place_among_a_callbacks_prints(capfd, monkeypatch):
    """Python's buffered sys.stdout is flushed before every log line: the lines come whole and
    in order (before, the prints came after the whole log, or mid-line in a notebook)."""
    stdout = BufferedStdout()
    monkeypatch.setattr("sys.stdout", stdout)
    _, graph, loader = make_graph(lc.SGD(0.0))
    graph.trace_batch(loader)
    capfd.readouterr()
    graph.fast_fit(
        loader,
        epochs=3,
        n_iter_no_change=1,
        callback=lambda epoch, *a: print(f"callback {epoch}", end="!\n"),
    )
    stdout.flush()
    lines = capfd.readouterr().out.splitlines()
    assert [line.split(" |")[0] for line in lines] == [
        "Epoch 0",
        "callback 0!",
        "Epoch 1",
        "callback 1!",
        "Early stopping triggered at epoch 1. Restoring best weights.",
    ]


def test_the_log_keeps_its_place_when_stdout_is_a_pipe(tmp_path):
    """Run as `python train.py | tee log`: Python's stdout is block-buffered then."""
    script = tmp_path / "train.py"
    script.write_text(
        textwrap.dedent("""
        import numpy as np
        import lumarc_core as lc
        x = np.ones((8, 2), np.float32)
        graph = lc.JITGraph(lc.DenseLayer(2, 1), lc.SGD(0.0), lc.MSELoss())
        loader = lc.DataLoader(x, x[:, :1], 4)
        graph.trace_batch(loader)
        print("start")
        graph.fast_fit(loader, epochs=3, callback=lambda epoch, *a: print("callback", epoch))
        print("end")
    """)
    )
    env = dict(os.environ, PYTHONPATH=os.path.dirname(lc.__file__))
    env.pop("PYTHONUNBUFFERED", None)  # Python's own buffering, as a user's shell has it
    out = subprocess.run(
        [sys.executable, str(script)],
        capture_output=True,
        text=True,
        check=True,
        timeout=120,
        env=env,
    ).stdout.splitlines()
    assert [line.split(" |")[0] for line in out] == [
        "start",
        "Epoch 0",
        "callback 0",
        "Epoch 1",
        "callback 1",
        "Epoch 2",
        "callback 2",
        "end",
    ]


@pytest.mark.parametrize("n_iter_no_change", [0, -3, 1])
def test_small_patience_behaves_like_one(capfd, n_iter_no_change):
    lines = run_fit(capfd, 10, False, n_iter_no_change=n_iter_no_change)
    assert lines[-1] == "Early stopping triggered at epoch 1. Restoring best weights."


def test_best_weights_are_restored():
    """A run whose best epoch is not the last ends with the best epoch's weights."""
    val = lc.DataLoader(X[10:20], Y_REG[10:20], 5, shuffle=False)
    # The same run by hand: with this rate the validation loss bounces, best at epoch 4 of 6.
    model, graph, loader = make_graph(lc.SGD(0.2))
    graph.trace_batch(loader)
    snapshots, monitored = [], []
    for _ in range(6):
        loader.reset()
        graph.fast_loop(loader)
        val.reset()
        monitored.append(graph.evaluate(val))
        snapshots.append([p.data.copy() for p in model.parameters()])
    best = int(np.argmin(monitored))
    assert best != 5

    model, graph, loader = make_graph(lc.SGD(0.2))
    graph.trace_batch(loader)
    graph.fast_fit(loader, val, epochs=6, tol=0.0, verbose=False)
    for p, w in zip(model.parameters(), snapshots[best], strict=True):
        np.testing.assert_array_equal(p.data, w)


def test_nan_loss_never_improves_and_restores_nothing():
    model, graph, loader = make_graph(lc.SGD(0.0))
    graph.trace_batch(loader)
    model.parameters()[0].data[:] = np.nan
    graph.fast_fit(loader, epochs=3, n_iter_no_change=2, verbose=False)
    assert np.isnan(model.parameters()[0].data).all()


def test_other_threads_run_and_python_ops_work_during_fast_fit():
    class WithOp(lc.Module):
        def __init__(self):
            super().__init__()
            self.dense = self.add_module(lc.DenseLayer(4, 3))
            self.thread_ids = set()

        def forward(self, tape, x):
            return through_scale(self, tape, self.dense(tape, x), 2.0, before=self.note_thread)

        def note_thread(self):
            self.thread_ids.add(threading.get_ident())

    model = WithOp()
    graph = lc.JITGraph(model, lc.SGD(0.01), lc.MSELoss())
    loader = lc.DataLoader(np.tile(X, (40, 1)), np.tile(Y_REG, (40, 1)), 8)
    graph.trace_batch(loader)
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(1)

    worker = threading.Thread(target=ticker)
    worker.start()
    fitter = threading.Thread(target=lambda: graph.fast_fit(loader, epochs=3, verbose=False))
    fitter.start()
    fitter.join(timeout=120)
    stop.set()
    worker.join()
    assert not fitter.is_alive()
    assert len(ticks) > 100
    assert any(t != threading.main_thread().ident for t in model.thread_ids)


def test_python_op_errors_inside_fast_loop_propagate():
    class Exploding(lc.Op):
        def __init__(self, x, y):
            super().__init__()
            self.x, self.y, self.calls = x, y, 0

        def forward(self):
            self.calls += 1
            if self.calls > 1:
                raise ZeroDivisionError("boom in replay")
            self.y.data = self.x.data

        def backward(self):
            pass

    class Model(lc.Module):
        def forward(self, tape, x):
            y = tape.alloc_tensor(*x.data.shape)
            self.op = Exploding(x, y)
            self.op.forward()
            tape.record_op(self.op)
            return y

    model = Model()
    graph = lc.JITGraph(model, lc.SGD(), lc.MSELoss())
    loader = lc.DataLoader(X[:8], X[:8], 4, shuffle=False)
    graph.trace_batch(loader)
    with pytest.raises(ZeroDivisionError, match="boom in replay"):
        graph.fast_loop(loader)
    with pytest.raises(ZeroDivisionError, match="boom in replay"):
        graph.fast_fit(loader, epochs=3, verbose=False)
    assert graph.history.epochs == [] and graph.history.interrupted


def test_graph_keeps_its_components_and_python_model_alive():
    """JITGraph(MyModel(), ...) must keep the model's Python forward reachable."""
    import gc

    graph = lc.JITGraph(MLP(), lc.SGD(), lc.MSELoss(), lc.L2Regularizer())
    loader = lc.DataLoader(X[:10], Y_REG[:10], 4)
    gc.collect()
    graph.trace_batch(loader)
    loader.reset()
    assert graph.fast_loop(loader)[1] == 3


def pollute_with_another_graph(model):
    other = lc.JITGraph(model, lc.SGD(0.0), lc.MSELoss(), lc.L2Regularizer(1.0))
    loader = lc.DataLoader(X, Y_REG, 7, shuffle=False)
    other.trace_batch(loader)
    other.fast_loop(loader)  # leaves the last batch's gradients
    other.evaluate(lc.DataLoader(X, Y_REG, 50))  # adds the penalty's gradient on top


def pollute_by_hand(model):
    tape = lc.Tape()
    out = model(tape, tape.push_tensor(X[:5]))
    out.grad[:] = 100.0
    tape.backward()


@pytest.mark.parametrize("pollute", [pollute_with_another_graph, pollute_by_hand])
def test_trace_starts_from_zeroed_gradients(pollute):
    """Gradients left by an earlier graph or a manual backward must not leak into the first step."""
    lc.set_seed(5)
    model = MLP()
    pollute(model)
    assert any(np.any(p.grad != 0) for p in model.parameters())
    reference = Trainer([p.data.copy() for p in model.parameters()], 0.1, "mse")
    graph = lc.JITGraph(model, lc.SGD(0.1), lc.MSELoss())
    loss = graph.trace_batch(lc.DataLoader(X, Y_REG, 16, shuffle=False))
    np.testing.assert_allclose(loss, reference.batch(X[:16], Y_REG[:16]), rtol=1e-5)
    for p, w in zip(model.parameters(), reference.params, strict=True):
        np.testing.assert_allclose(p.data, w, rtol=1e-5, atol=1e-6)


def test_fast_fit_checks_every_loader_before_training():
    """A validation loader of another width is refused before the first batch trains."""
    model, graph, loader = make_graph()
    graph.trace_batch(loader)
    before = [p.data.copy() for p in model.parameters()]
    wide_val = lc.DataLoader(np.ones((8, 5)), np.ones((8, 3)), 4)
    with pytest.raises(
        RuntimeError, match="fast_fit: the loader has 5 feature and 3 target columns"
    ):
        graph.fast_fit(loader, wide_val, epochs=3, verbose=False)
    for p, b in zip(model.parameters(), before, strict=True):
        np.testing.assert_array_equal(p.data, b)


# ---- History and the per-epoch callback ----


def test_history_matches_numpy_and_the_log(capfd):
    """Every epoch's losses, unrounded, against an independent run; the log prints the same
    values, thinned and in %g form."""
    lc.set_seed(1)
    model = MLP()
    reference = Trainer([p.data.copy() for p in model.parameters()], 0.05, "mse")
    graph = lc.JITGraph(model, lc.SGD(0.05), lc.MSELoss())
    loader = lc.DataLoader(X[:40], Y_REG[:40], 16, shuffle=False)
    val = lc.DataLoader(X[40:], Y_REG[40:], 4, shuffle=False)
    reference.batch(X[:16], Y_REG[:16])  # the traced batch and its update
    graph.trace_batch(loader)
    epochs = 25
    train, monitored = [], []
    for _ in range(epochs):
        losses = [reference.batch(xb, tb) for xb, tb in batches(X[:40], Y_REG[:40], 16)]
        train.append(sum(losses, F(0)) / F(len(losses)))
        monitored.append(mean_over_rows("mse", reference.params, X[40:], Y_REG[40:]))
    capfd.readouterr()

    history = graph.fast_fit(loader, val, epochs=epochs, tol=0.0, n_iter_no_change=epochs)
    log = capfd.readouterr().out.splitlines()

    assert history.epochs == list(range(epochs))
    np.testing.assert_allclose(history.train_loss, train, rtol=1e-4)
    np.testing.assert_allclose(history.val_loss, monitored, rtol=1e-4)
    assert history.best_epoch == int(np.argmin(monitored))
    np.testing.assert_allclose(history.best_loss, min(monitored), rtol=1e-4)
    assert not history.stopped_early and not history.interrupted
    assert graph.history.train_loss == history.train_loss
    assert len(log) == 13  # every second epoch of 25, and the last
    for line in log:
        epoch = int(line.split(" | ")[0].removeprefix("Epoch "))
        assert line == (
            f"Epoch {epoch} | Train Loss: {history.train_loss[epoch]:g}"
            f" | Val Loss: {history.val_loss[epoch]:g}"
        )


@pytest.mark.parametrize("validation", [False, True], ids=["train", "val"])
def test_callback_gets_every_epoch_after_it_is_recorded(validation):
    _, graph, loader = make_graph(lc.SGD(0.05))
    graph.trace_batch(loader)
    val = lc.DataLoader(X[10:20], Y_REG[10:20], 5, shuffle=False) if validation else None
    calls, recorded = [], []

    def callback(epoch, train_loss, val_loss):
        calls.append((epoch, train_loss, val_loss))
        recorded.append(graph.history.epochs[:])  # the epoch is in the history already

    assert graph.history is None
    history = graph.fast_fit(loader, val, epochs=4, verbose=False, callback=callback)

    assert [c[0] for c in calls] == history.epochs == [0, 1, 2, 3]
    assert recorded == [[0], [0, 1], [0, 1, 2], [0, 1, 2, 3]]
    assert all(type(epoch) is int and type(train) is float for epoch, train, _ in calls)
    assert [c[1] for c in calls] == history.train_loss
    assert [c[2] for c in calls] == (history.val_loss if validation else [None] * 4)
    assert len(history.val_loss) == (4 if validation else 0)
    assert not history.stopped_early and not history.interrupted


def bouncing_epochs(n, model_class=None):
    """A run whose validation loss bounces (SGD at 0.2), epoch by epoch by hand: the monitored
    loss and the weights after each epoch."""
    lc.set_seed(3)  # the weights make_graph gives its model
    model, graph, loader = make_graph(lc.SGD(0.2), model=model_class and model_class())
    val = lc.DataLoader(X[10:20], Y_REG[10:20], 5, shuffle=False)
    graph.trace_batch(loader)
    snapshots, monitored = [], []
    for _ in range(n):
        loader.reset()
        graph.fast_loop(loader)
        val.reset()
        monitored.append(graph.evaluate(val))
        snapshots.append([p.data.copy() for p in model.parameters()])
    return snapshots, monitored


def test_callback_stop_and_exception_restore_the_best_weights(capfd):
    """False after epoch 5 stops like early stopping; an exception after epoch 5 propagates
    unchanged; both leave the best weights of epochs 0 to 5."""
    snapshots, monitored = bouncing_epochs(6)
    best = int(np.argmin(monitored))
    assert best != 5  # so the restore is seen

    model, graph, loader = make_graph(lc.SGD(0.2))
    val = lc.DataLoader(X[10:20], Y_REG[10:20], 5, shuffle=False)
    graph.trace_batch(loader)
    capfd.readouterr()
    history = graph.fast_fit(loader, val, epochs=50, tol=0.0, callback=lambda e, t, v: e < 5)
    assert capfd.readouterr().out.splitlines()[-1] == (
        "Early stopping triggered at epoch 5. Restoring best weights."
    )
    assert (
        history.epochs == [0, 1, 2, 3, 4, 5] and history.stopped_early and not history.interrupted
    )
    assert history.best_epoch == best
    for p, w in zip(model.parameters(), snapshots[best], strict=True):
        np.testing.assert_array_equal(p.data, w)

    error = ValueError("stop here")

    def failing(epoch, train_loss, val_loss):
        if epoch == 5:
            raise error

    model, graph, loader = make_graph(lc.SGD(0.2))
    graph.trace_batch(loader)
    with pytest.raises(ValueError) as caught:
        graph.fast_fit(loader, val, epochs=50, tol=0.0, verbose=False, callback=failing)
    assert caught.value is error
    history = graph.history
    assert (
        history.epochs == [0, 1, 2, 3, 4, 5] and history.interrupted and not history.stopped_early
    )
    assert history.best_epoch == best
    for p, w in zip(model.parameters(), snapshots[best], strict=True):
        np.testing.assert_array_equal(p.data, w)


def test_callback_that_stops_at_once():
    model, graph, loader = make_graph(lc.SGD(0.05))
    graph.trace_batch(loader)
    before = [p.data.copy() for p in model.parameters()]
    history = graph.fast_fit(loader, epochs=100, verbose=False, callback=lambda *args: False)
    assert history.epochs == [0] and history.stopped_early and history.best_epoch == 0
    assert history.best_loss == history.train_loss[0]
    assert not np.array_equal(model.parameters()[0].data, before[0])  # epoch 0's weights stay


@pytest.mark.parametrize(
    "result, stops",
    [
        (None, False),
        (True, False),
        (1, False),
        ("go on", False),
        (np.True_, False),
        (False, True),
        (np.False_, True),
        (0, True),
        (0.0, True),
        ("", True),
        ([], True),
        (np.int64(0), True),
    ],
    ids=repr,
)
def test_a_callback_value_whose_truth_is_false_stops_except_none(result, stops):
    """np.False_ or 0 went on before: only False itself stopped."""
    _, graph, loader = make_graph()
    graph.trace_batch(loader)
    history = graph.fast_fit(loader, epochs=3, verbose=False, callback=lambda *args: result)
    assert history.epochs == ([0] if stops else [0, 1, 2])
    assert history.stopped_early == stops and not history.interrupted


def test_a_callback_value_without_a_truth_stops_like_an_error():
    _, graph, loader = make_graph()
    graph.trace_batch(loader)
    with pytest.raises(ValueError, match="truth value of an array .* is ambiguous"):
        graph.fast_fit(loader, epochs=3, verbose=False, callback=lambda *a: np.array([1, 0]))
    assert graph.history.epochs == [0] and graph.history.interrupted


@pytest.mark.parametrize("callback", [3, "print"], ids=["int", "str"])
def test_callback_must_be_callable(callback):
    _, graph, loader = make_graph()
    graph.trace_batch(loader)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        graph.fast_fit(loader, epochs=1, callback=callback)
    with pytest.raises(TypeError):
        graph.fast_fit(loader, None, 1, 1e-4, 10, False, print)  # keyword-only


def test_history_without_an_improvement():
    """epochs=0 records an empty run; a NaN loss never improves: no best epoch."""
    model, graph, loader = make_graph(lc.SGD(0.0))
    graph.trace_batch(loader)
    empty = graph.fast_fit(loader, epochs=0)
    assert (empty.epochs, empty.train_loss, empty.val_loss) == ([], [], [])
    assert (empty.best_epoch, empty.best_loss) == (-1, float("inf"))
    assert not (empty.stopped_early or empty.interrupted)
    assert graph.history.epochs == [] and "best_epoch=-1" in repr(graph.history)

    model.parameters()[0].data[:] = np.nan
    history = graph.fast_fit(loader, epochs=5, n_iter_no_change=2, verbose=False)
    assert history.epochs == [0, 1] and history.stopped_early
    assert (history.best_epoch, history.best_loss) == (-1, float("inf"))
    assert np.isnan(history.train_loss).all()


def test_history_read_from_another_thread_while_fitting():
    """Each read is a consistent copy taken between epochs, never a list being appended to."""
    _, graph, loader = make_graph(lc.SGD(0.01))
    graph.trace_batch(loader)
    fitter = threading.Thread(
        target=lambda: graph.fast_fit(loader, epochs=3000, n_iter_no_change=10**6, verbose=False)
    )
    fitter.start()
    seen = 0
    while fitter.is_alive():
        history = graph.history
        if history is None:
            continue
        n = len(history.epochs)
        assert history.epochs == list(range(n)) and len(history.train_loss) == n
        assert n >= seen
        seen = n
    fitter.join()
    assert graph.history.epochs == list(range(3000))


def test_history_reads_share_one_snapshot_until_the_next_epoch():
    """A read is O(1): reads between two epochs return the same immutable snapshot, which
    later epochs leave as it was (before, every read copied the whole run)."""
    _, graph, loader = make_graph(lc.SGD(0.01))
    graph.trace_batch(loader)
    seen = []

    def callback(epoch, train_loss, val_loss):
        first = graph.history
        assert graph.history is first
        seen.append((first, first.epochs, first.train_loss))

    history = graph.fast_fit(
        loader, epochs=40, n_iter_no_change=100, verbose=False, callback=callback
    )
    for epoch, (snapshot, epochs, train) in enumerate(seen):
        assert snapshot.epochs == epochs == list(range(epoch + 1))
        assert snapshot.train_loss == train == history.train_loss[: epoch + 1]
    assert graph.history.epochs == history.epochs == list(range(40))


# ---- History travels: pickle, copy, deepcopy ----


def fitted_history(validation):
    _, graph, loader = make_graph(lc.SGD(0.2))
    val = lc.DataLoader(X[10:20], Y_REG[10:20], 5, shuffle=False) if validation else None
    graph.trace_batch(loader)
    return graph.fast_fit(loader, val, epochs=6, tol=0.0, n_iter_no_change=3, verbose=False)


def history_fields(h):
    return (
        h.epochs,
        h.train_loss,
        h.val_loss,
        h.best_epoch,
        h.best_loss,
        h.stopped_early,
        h.interrupted,
    )


@pytest.mark.parametrize("validation", [False, True], ids=["train", "val"])
def test_history_pickles_and_copies(validation):
    import copy
    import pickle

    history = fitted_history(validation)
    n = len(history.epochs)
    assert n > 1 and len(history.val_loss) == (n if validation else 0)
    routes = [pickle.loads(pickle.dumps(history, protocol=p)) for p in range(2, 6)]
    routes += [copy.copy(history), copy.deepcopy(history)]
    for other in routes:
        assert type(other) is lc.History and other is not history
        assert history_fields(other) == history_fields(history)
        assert repr(other) == repr(history)


GOOD_STATE = ([0, 1, 2], [0.5, 0.25, 0.375], [], 1, 0.25, False, False)


def state_with(**changes):
    names = [
        "epochs",
        "train_loss",
        "val_loss",
        "best_epoch",
        "best_loss",
        "stopped_early",
        "interrupted",
    ]
    return tuple(changes.get(n, v) for n, v in zip(names, GOOD_STATE, strict=True))


@pytest.mark.parametrize(
    "state, error, match",
    [
        (GOOD_STATE[:6], TypeError, "expected 7 state items, got 6"),
        (state_with(epochs="012"), TypeError, "epochs must be a list of int, got str"),
        (state_with(epochs=[0, 1.0, 2]), TypeError, r"epochs\[1\] must be int, got 1.0"),
        (
            state_with(train_loss=[0.5, "x", 0.375]),
            TypeError,
            r"train_loss\[1\] must be float, got 'x'",
        ),
        (
            state_with(epochs=[0, 2, 1]),
            ValueError,
            r"epochs must be 0, 1, ..., 2; epochs\[1\] is 2",
        ),
        (state_with(train_loss=[0.5]), ValueError, "3 epochs but 1 training and 0 validation"),
        (state_with(val_loss=[0.1, 0.2]), ValueError, "3 epochs but 3 training and 2 validation"),
        (state_with(best_epoch=3), ValueError, "best_epoch is 3, not -1 or one of the 3 epochs"),
        (state_with(best_epoch=2**70), ValueError, r"best_epoch is \d+, out of range"),
        (state_with(epochs=[0, 1, -(2**40)]), ValueError, r"epochs\[2\] is -\d+, out of range"),
        (state_with(best_loss="low"), TypeError, "must be int, float, bool and bool"),
        (state_with(stopped_early=1), TypeError, "must be int, float, bool and bool"),
    ],
    ids=[
        "short",
        "epochs-str",
        "epoch-float",
        "loss-str",
        "epoch-order",
        "train-length",
        "val-length",
        "best-epoch",
        "best-epoch-huge",
        "epoch-huge",
        "best-loss",
        "flag",
    ],
)
def test_history_malformed_states_are_refused(state, error, match):
    h = lc.History.__new__(lc.History)
    with pytest.raises(error, match=match):
        h.__setstate__((state, {}))
    good = lc.History.__new__(lc.History)
    good.__setstate__((GOOD_STATE, {}))
    assert history_fields(good) == GOOD_STATE


# ---- shared layers, row-weighted validation, loaders without a batch ----


class SharedByTwoParents(lc.Module):
    """One dense layer registered under two parent modules; the forward uses it once."""

    def __init__(self, dense):
        super().__init__()
        self.dense = dense
        for _ in range(2):
            parent = lc.Module()
            parent.add_module(dense)
            self.add_module(parent)

    def forward(self, tape, x):
        return self.dense(tape, x)


class AddedTwice(lc.Module):
    def __init__(self, dense):
        super().__init__()
        self.dense = self.add_module(dense)
        self.add_module(dense)

    def forward(self, tape, x):
        return self.dense(tape, x)


@pytest.mark.parametrize("structure", [SharedByTwoParents, AddedTwice])
@pytest.mark.parametrize("optimizer", ["sgd", "adam"])
def test_a_layer_registered_twice_is_trained_once_per_batch(structure, optimizer):
    """One optimizer step and one L2 penalty per batch, not one per registration."""
    lc.set_seed(4)
    dense = lc.DenseLayer(4, 3)
    model = structure(dense)
    assert len(model.parameters()) == 4  # parameters() keeps every registration
    lr, l2 = (0.05, 0.1) if optimizer == "sgd" else (0.01, 0.1)
    reference = Trainer([dense.get_weights(), dense.get_bias()], lr, "mse", optimizer, l2)
    graph = lc.JITGraph(
        model, lc.SGD(lr) if optimizer == "sgd" else lc.Adam(lr), lc.MSELoss(), lc.L2Regularizer(l2)
    )
    loader = lc.DataLoader(X, Y_REG, 16, shuffle=False)
    expected = [reference.batch(xb, tb) for xb, tb in batches(X, Y_REG, 16)]
    np.testing.assert_allclose(graph.trace_batch(loader), expected[0], rtol=1e-5)
    total, count = graph.fast_loop(loader)
    np.testing.assert_allclose(total, sum(expected[1:], F(0)), rtol=1e-4)
    np.testing.assert_allclose(dense.get_weights(), reference.params[0], rtol=1e-4, atol=1e-6)
    np.testing.assert_allclose(dense.get_bias(), reference.params[1], rtol=1e-4, atol=1e-6)


@pytest.mark.parametrize("kind", ["mse", "ce"])
def test_validation_loss_is_the_mean_over_rows_however_the_loader_cuts(kind):
    """Batch sizes 256, 359 and 360 on 360 rows, shuffled or not, give one value: each
    batch's loss is weighted by its row count (before, a batch of 1 row counted as much as
    one of 359)."""
    rng = np.random.default_rng(8)
    x = rng.standard_normal((360, 4)).astype(np.float32)
    t = (
        (x @ rng.standard_normal((4, 3))).astype(np.float32)
        if kind == "mse"
        else np.eye(3, dtype=np.float32)[rng.integers(0, 3, 360)]
    )
    lc.set_seed(2)
    model = MLP()
    l2 = 0.01
    graph = lc.JITGraph(
        model,
        lc.SGD(0.0),
        lc.MSELoss() if kind == "mse" else lc.SoftmaxCrossEntropyLoss(),
        lc.L2Regularizer(l2),
    )
    graph.trace_batch(lc.DataLoader(x, t, 32))
    expected = mean_over_rows(kind, [p.data.copy() for p in model.parameters()], x, t, l2)
    train = lc.DataLoader(x[:40], t[:40], 8)
    for size in (256, 359, 360, 7):
        for shuffle in (False, True):
            val = lc.DataLoader(x, t, size, shuffle=shuffle)
            np.testing.assert_allclose(graph.evaluate(val), expected, rtol=1e-5)
            history = graph.fast_fit(train, val, epochs=2, verbose=False)  # SGD(0): no change
            np.testing.assert_allclose(history.val_loss, [expected] * 2, rtol=1e-5)


def test_loaders_without_a_batch_are_refused_before_anything_changes():
    """An empty validation loader, evaluate of an empty loader and trace_batch of a loader
    that never delivers a batch raise (before, each gave a silent 0.0)."""
    model, graph, loader = make_graph()
    never = lc.DataLoader(X[:3], Y_REG[:3], 4, drop_last=True)
    empty = lc.DataLoader(np.zeros((0, 4)), np.zeros((0, 3)), 4)
    with pytest.raises(
        ValueError,
        match=r"^JITGraph.trace_batch: the loader has no batch to "
        r"deliver \(3 rows, batch_size 4, drop_last\); there is nothing to trace$",
    ):
        graph.trace_batch(never)
    with pytest.raises(RuntimeError, match="has not been traced"):
        graph.fast_loop(loader)  # still untraced

    graph.trace_batch(loader)
    before = [p.data.copy() for p in model.parameters()]
    for val in (never, empty):
        with pytest.raises(
            ValueError,
            match=r"^JITGraph.fast_fit: the validation loader has no "
            r"batch to deliver \(\d rows, batch_size 4(, drop_last)?\); pass "
            r"val_dataloader=None to monitor the training loss$",
        ):
            graph.fast_fit(loader, val, epochs=3, verbose=False)
        with pytest.raises(
            ValueError,
            match=r"^JITGraph.evaluate: the loader has no batch to "
            r"deliver .*; there is nothing to evaluate$",
        ):
            graph.evaluate(val)
    # A training loader without a batch trained nothing and reported epochs of loss 0.
    for train in (never, empty, lc.DataLoader(X[:5], Y_REG[:5], 10, drop_last=True)):
        with pytest.raises(
            ValueError,
            match=r"^JITGraph.fast_fit: the training loader has no "
            r"batch to deliver \(\d rows, batch_size (4|10)(, drop_last)?\); "
            r"there is nothing to train on$",
        ):
            graph.fast_fit(train, loader, epochs=11, verbose=False)
    assert graph.history is None
    for p, b in zip(model.parameters(), before, strict=True):
        np.testing.assert_array_equal(p.data, b)


def test_used_up_loaders_start_their_next_epoch():
    """evaluate and trace_batch of a loader at the end of its epoch use its next epoch."""
    model, graph, loader = make_graph(lc.SGD(0.0))
    graph.trace_batch(loader)
    graph.fast_loop(loader)
    weights = [p.data.copy() for p in model.parameters()]
    expected = float(np.mean(np.sum((forward(weights, X[:10])[0] - Y_REG[:10]) ** 2, axis=1)))
    np.testing.assert_allclose(graph.evaluate(loader), expected, rtol=1e-5)
    np.testing.assert_allclose(graph.evaluate(loader), expected, rtol=1e-5)  # and again

    model, graph, loader = make_graph(lc.SGD(0.0))
    graph.trace_batch(loader)
    assert graph.fast_loop(loader)[1] == 2  # the loader is used up
    first = loss_and_grad("mse", forward(weights, X[:4])[0], Y_REG[:4])[0]
    np.testing.assert_allclose(graph.trace_batch(loader), first, rtol=1e-5)
    assert graph.fast_loop(loader)[1] == 2  # the rest of that epoch: 4 rows and 2 rows


class DenseHalveDense(lc.Module):
    """Its Python op, y = x / 2, is written as a first Python op usually is: it assigns the
    output's value and leaves its gradient alone, also when a smaller last batch changes the
    shape (`careful` resizes the gradient itself)."""

    def __init__(self, careful):
        super().__init__()
        self.careful = careful
        self.first = self.add_module(lc.DenseLayer(4, 8))
        self.second = self.add_module(lc.DenseLayer(8, 3))

    def forward(self, tape, x):
        h = through_scale(self, tape, self.first(tape, x), 0.5, resize_grad=self.careful)
        return self.second(tape, h)


def test_a_python_op_need_not_resize_its_outputs_gradient_for_a_smaller_last_batch():
    """The replay gives a value whose shape a Python op changed a gradient of its shape; before,
    the last batch failed with 'MatMulOp.backward: input gradient is 16 x 8 but its value is
    2 x 8', naming an op the user never wrote."""
    weights = []
    for careful in (True, False):
        lc.set_seed(8)
        model = DenseHalveDense(careful)
        graph = lc.JITGraph(model, lc.SGD(0.1), lc.MSELoss())
        loader = lc.DataLoader(X, Y_REG, 16, shuffle=False)  # 50 rows: 16, 16, 16 and 2
        graph.trace_batch(loader)
        graph.fast_fit(loader, epochs=3, verbose=False)
        weights.append([p.data.copy() for p in model.parameters()])
    for careful, careless in zip(*weights, strict=True):
        np.testing.assert_array_equal(careless, careful)


# ---- Ctrl-C, SystemExit and other stop requests inside a Python op ----


class MLPWithOp(MLP):
    """Its Python op, y = x, once armed raises the model's exception, as a signal handler does
    inside the op's Python code (Ctrl-C's KeyboardInterrupt, sys.exit's SystemExit)."""

    armed = None

    def forward(self, tape, x):
        return through_scale(self, tape, super().forward(tape, x), before=self.raise_if_armed)

    def raise_if_armed(self):
        if self.armed:
            raise self.armed


@pytest.mark.parametrize(
    "raised, restored",
    [(KeyboardInterrupt, True), (SystemExit, True), (GeneratorExit, True), (ValueError, False)],
)
def test_a_stop_request_inside_a_python_op_restores_the_best_weights(raised, restored):
    """Every exception that is not an Exception is a request to stop; any other is an error that
    leaves the last update. Before, only KeyboardInterrupt restored: a SystemExit from a SIGTERM
    handler left the weights of the last update while history.best_epoch named another epoch."""
    snapshots, monitored = bouncing_epochs(6, MLPWithOp)  # the op-by-op replay rounds alike
    best = int(np.argmin(monitored))
    assert best != 5

    lc.set_seed(3)  # the weights make_graph gives the model of bouncing_epochs
    model, graph, loader = make_graph(lc.SGD(0.2), model=MLPWithOp())
    val = lc.DataLoader(X[10:20], Y_REG[10:20], 5, shuffle=False)
    graph.trace_batch(loader)

    def arm_after_epoch_5(epoch, train_loss, val_loss):
        model.armed = raised if epoch == 5 else None

    with pytest.raises(raised):
        graph.fast_fit(loader, val, epochs=50, tol=0.0, verbose=False, callback=arm_after_epoch_5)
    history = graph.history
    assert history.epochs == [0, 1, 2, 3, 4, 5] and history.interrupted
    assert history.best_epoch == best
    # The op raises in the first batch of epoch 6, before its update: the weights of epoch 5.
    for p, w in zip(model.parameters(), snapshots[best if restored else 5], strict=True):
        np.testing.assert_array_equal(p.data, w)
