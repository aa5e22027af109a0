"""Metrics measured during fast_fit and evaluate, and early stopping on them (monitor), checked
against NumPy on the same predictions."""

import copy
import math
import pickle

import numpy as np
import pytest

import lumarc_core as lc

RNG = np.random.default_rng(11)
X = RNG.standard_normal((50, 4)).astype(np.float32)
LABELS = RNG.integers(0, 3, 50)
ONE_HOT = np.eye(3, dtype=np.float32)[LABELS]
METRICS = ("accuracy", "mae", "data_loss")


def log_softmax(z):
    z = z - z.max(axis=1, keepdims=True)
    return z - np.log(np.exp(z).sum(axis=1, keepdims=True))


def reference(pred, labels, targets, loss):
    """NumPy's metrics of predictions against targets (float64), means over rows."""
    pred = pred.astype(np.float64)
    one_hot = np.eye(pred.shape[1])[labels]
    if loss == "mse":
        data_loss = ((pred - targets) ** 2).sum(axis=1).mean()
        mae = np.abs(pred - targets).mean()
    else:
        data_loss = -(one_hot * log_softmax(pred)).sum(axis=1).mean()
        mae = np.abs(pred - one_hot).mean()
    return {"accuracy": (pred.argmax(axis=1) == labels).mean(), "mae": mae, "data_loss": data_loss}


def close(a, b):
    return abs(a - b) <= 1e-5 + 1e-5 * abs(b)


@pytest.mark.parametrize("loss", ["cross_entropy_one_hot", "cross_entropy_indices", "mse"])
def test_metrics_match_numpy_with_uneven_last_batches(loss):
    """Training metrics are means over the trained rows (not over batches), validation metrics
    over the validation rows, both with a smaller last batch; evaluate gives the same values.
    A learning rate of 0 keeps the weights, so NumPy sees the predictions the engine saw."""
    lc.set_seed(5)
    model = lc.DenseLayer(4, 3)
    targets = LABELS.reshape(-1, 1) if loss == "cross_entropy_indices" else ONE_HOT
    loss_fn = lc.MSELoss() if loss == "mse" else lc.SoftmaxCrossEntropyLoss()
    graph = lc.JITGraph(model, lc.SGD(0.0), loss_fn, lc.L2Regularizer(0.05))
    train = lc.DataLoader(X, targets, 16, shuffle=False)  # 16, 16, 16 and 2 rows
    val = lc.DataLoader(X[:23], targets[:23], 8, shuffle=False)  # 8, 8 and 7 rows
    graph.trace_batch(train)
    history = graph.fast_fit(train, val, epochs=2, verbose=False, metrics=METRICS)

    w, b = (p.data.copy() for p in model.parameters())
    pred = X @ w + b
    penalty = 0.5 * 0.05 * float((w.astype(np.float64) ** 2).sum() + (b**2).sum())
    kind = "mse" if loss == "mse" else "cross_entropy"
    whole = reference(pred, LABELS, ONE_HOT, kind)
    head = reference(pred[:23], LABELS[:23], ONE_HOT[:23], kind)
    assert list(history.metrics) == [f"{p}_{m}" for p in ("train", "val") for m in METRICS]
    for name in METRICS:
        assert all(close(v, whole[name]) for v in history.metrics["train_" + name]), name
        assert all(close(v, head[name]) for v in history.metrics["val_" + name]), name
    # The reported losses keep the penalty; data_loss is without it.
    assert close(history.val_loss[0], head["data_loss"] + penalty)
    # The training loss stays the mean over batches: the 2-row batch weighs as much as the others.
    batch_means = [
        reference(pred[s], LABELS[s], ONE_HOT[s], kind)["data_loss"]
        for s in (slice(0, 16), slice(16, 32), slice(32, 48), slice(48, 50))
    ]
    assert close(history.train_loss[1], np.mean(batch_means) + penalty)

    result = graph.evaluate(val, metrics=["data_loss", "accuracy"])
    assert list(result) == ["loss", "data_loss", "accuracy"]
    assert close(result["accuracy"], head["accuracy"])
    assert close(result["data_loss"], head["data_loss"])
    assert (
        result["loss"]
        == graph.evaluate(val)
        == pytest.approx(head["data_loss"] + penalty, rel=1e-5)
    )


def identity_graph(n, classes=2):
    """A graph whose predictions are its weight matrix: inputs are the rows of the identity, the
    bias is 0 and SGD(0) keeps whatever weights the test sets."""
    model = lc.DenseLayer(n, classes)
    graph = lc.JITGraph(model, lc.SGD(0.0), lc.SoftmaxCrossEntropyLoss())
    return model, graph


def set_logits(model, logits):
    w, b = model.parameters()
    w.data[...] = logits
    b.data[...] = 0.0


def test_accuracy_ties_take_the_first_like_numpy():
    """The arg-max of a row with tied entries is the first of them, as numpy.argmax; one-hot
    targets with ties likewise."""
    logits = np.array([[1, 1, 0], [0, 2, 2], [3, 1, 3], [0, 0, 1]], np.float32)
    targets = np.array([[0, 1, 0], [0, 1, 0], [0, 0, 1], [0.5, 0, 0.5]], np.float32)
    model, graph = identity_graph(4, 3)
    loader = lc.DataLoader(np.eye(4, dtype=np.float32), targets, 3, shuffle=False)
    graph.trace_batch(loader)
    set_logits(model, logits)
    loader.reset()
    got = graph.evaluate(loader, metrics=["accuracy"])["accuracy"]
    assert got == np.mean(logits.argmax(axis=1) == targets.argmax(axis=1)) == 0.25


# Validation logits per epoch (4 rows, labels 0 0 1 1), chosen so that the loss and the accuracy
# prefer different epochs: epoch 0 is right everywhere by a hair, epoch 1 confidently right on
# three rows and a little wrong on one, epoch 2 worse on both, epoch 3 wrong everywhere.
VAL_LABELS = np.array([0, 0, 1, 1])
EPOCH_LOGITS = [
    np.array([[0.01, 0], [0.01, 0], [0, 0.01], [0, 0.01]], np.float32),
    np.array([[5, 0], [5, 0], [0, 5], [0.5, 0]], np.float32),
    np.array([[0.2, 0], [0, 0.3], [0, 2], [1, 0]], np.float32),
    np.array([[0, 1], [0, 1], [1, 0], [1, 0]], np.float32),
]
TRAIN_LABELS = np.array([1, 0, 1, 0])


def per_epoch(labels, name):
    values = [reference(z, labels, None, "cross_entropy") for z in EPOCH_LOGITS]
    return [v[name] for v in values]


@pytest.mark.parametrize(
    "monitor",
    ["val_loss", "val_accuracy", "val_data_loss", "val_mae", "train_loss", "train_accuracy"],
)
def test_monitor_picks_the_epoch_whose_weights_are_restored(monitor):
    """Each epoch evaluates one prescribed set of logits (the callback sets the next); the run
    must restore the epoch that is best by the monitored quantity, which is the first strict
    best: accuracy maximised, the rest minimised."""
    model, graph = identity_graph(4)
    eye = np.eye(4, dtype=np.float32)
    train = lc.DataLoader(eye, TRAIN_LABELS, 4)
    val = lc.DataLoader(eye, VAL_LABELS, 3, shuffle=False)
    graph.trace_batch(train)
    set_logits(model, EPOCH_LOGITS[0])

    def next_logits(epoch, train_loss, val_loss):
        if epoch + 1 < len(EPOCH_LOGITS):
            set_logits(model, EPOCH_LOGITS[epoch + 1])

    history = graph.fast_fit(
        train,
        val,
        epochs=len(EPOCH_LOGITS),
        tol=0.0,
        n_iter_no_change=10,
        verbose=False,
        callback=next_logits,
        metrics=["accuracy", "data_loss", "mae"],
        monitor=monitor,
    )
    side, name = monitor.split("_", 1)
    values = per_epoch(
        VAL_LABELS if side == "val" else TRAIN_LABELS, "data_loss" if name == "loss" else name
    )
    best = int(np.argmax(values) if name == "accuracy" else np.argmin(values))
    assert history.monitor == monitor and history.best_epoch == best
    assert history.best_loss == pytest.approx(values[best], rel=1e-5)
    np.testing.assert_array_equal(model.parameters()[0].data, EPOCH_LOGITS[best])
    if monitor == "val_loss":  # the fixture makes loss and accuracy disagree
        assert best != int(np.argmax(per_epoch(VAL_LABELS, "accuracy")))


def test_monitor_tol_is_in_the_monitored_units_and_patience_counts_metric_epochs():
    """An accuracy gain of 0.25 is no improvement with tol=0.3, so epoch 0 stays best and the run
    stops after n_iter_no_change epochs; without a validation loader the default monitor is
    the training loss, as it always was."""
    model, graph = identity_graph(4)
    eye = np.eye(4, dtype=np.float32)
    train = lc.DataLoader(eye, VAL_LABELS, 4)
    graph.trace_batch(train)
    set_logits(model, EPOCH_LOGITS[1])  # accuracy 0.75
    history = graph.fast_fit(
        train,
        epochs=5,
        tol=0.3,
        n_iter_no_change=2,
        verbose=False,
        callback=lambda *a: set_logits(model, EPOCH_LOGITS[0]),  # 1.0
        metrics=["accuracy"],
        monitor="train_accuracy",
    )
    assert history.epochs == [0, 1, 2] and history.stopped_early
    assert history.best_epoch == 0 and history.best_loss == 0.75
    assert history.metrics == {"train_accuracy": [0.75, 1.0, 1.0]}
    assert graph.fast_fit(train, epochs=1, verbose=False).monitor == "train_loss"


@pytest.mark.parametrize("monitor", ["val_accuracy", "train_accuracy", "val_mae", "val_loss"])
def test_a_diverged_epoch_is_never_restored_whatever_the_monitor(monitor):
    """All-NaN outputs predict class 0, the majority here, so the diverged epoch 1 scores the
    best accuracy (0.75) with an infinite or NaN loss; the finite epochs 0 and 2 are the only
    candidates, and epoch 2's weights come back."""
    labels = np.array([0, 0, 0, 1])
    logits = [
        np.array([[0, 1], [1, 0], [0, 1], [1, 0]], np.float32),  # accuracy 0.25
        np.full((4, 2), np.nan, np.float32),
        np.array([[1, 0], [0, 1], [1, 0], [1, 0]], np.float32),
    ]  # accuracy 0.5
    model, graph = identity_graph(4)
    eye = np.eye(4, dtype=np.float32)
    train = lc.DataLoader(eye, labels, 4)
    val = lc.DataLoader(eye, labels, 4, shuffle=False)
    graph.trace_batch(train)
    set_logits(model, logits[0])

    def next_logits(epoch, train_loss, val_loss):
        if epoch + 1 < len(logits):
            set_logits(model, logits[epoch + 1])

    history = graph.fast_fit(
        train,
        val,
        epochs=3,
        tol=0.0,
        verbose=False,
        callback=next_logits,
        metrics=["accuracy", "mae"],
        monitor=monitor,
    )
    assert np.isnan(history.val_loss[1]) and np.isnan(history.train_loss[1])
    if "accuracy" in monitor:
        assert history.metrics[monitor] == [0.25, 0.75, 0.5]
    assert history.best_epoch == 2
    np.testing.assert_array_equal(model.parameters()[0].data, logits[2])


def test_mae_of_class_indices_is_bit_for_bit_that_of_one_hot_rows():
    """The same predictions against labels and against their one-hot rows give the same bits
    (the two used to be summed in double and in float32)."""
    rng = np.random.default_rng(7)
    labels = rng.integers(0, 10, 300)
    x = rng.standard_normal((300, 12)).astype(np.float32)
    lc.set_seed(1)
    model = lc.DenseLayer(12, 10)
    got = []
    for targets in (labels, np.eye(10, dtype=np.float32)[labels]):
        graph = lc.JITGraph(model, lc.SGD(0.0), lc.SoftmaxCrossEntropyLoss())  # keeps the weights
        loader = lc.DataLoader(x, targets, 64, shuffle=False)
        graph.trace_batch(loader)
        loader.reset()
        got.append(graph.evaluate(loader, metrics=["mae"])["mae"])
    assert got[0] == got[1]
    w, b = (p.data.astype(np.float64) for p in model.parameters())
    expected = np.abs(x @ w + b - np.eye(10)[labels]).mean()
    assert got[0] == pytest.approx(expected, rel=1e-6)


@pytest.mark.parametrize(
    "kwargs, match",
    [
        (
            {"metrics": ["acc"]},
            'unknown metric "acc"; the metrics are "accuracy", "mae", "data_loss"',
        ),
        ({"metrics": ["mae", "mae"]}, 'metric "mae" is listed twice'),
        ({"monitor": "loss"}, 'monitor "loss" is not one of "val_loss", "train_loss" '),
        (
            {"metrics": ["mae"], "monitor": "val_accuracy"},
            'monitor "val_accuracy" is not one of "val_loss", "train_loss", '
            '"train_mae", "val_mae"; '
            'add "accuracy" to the metrics',
        ),
        (
            {"metrics": ["mae"], "monitor": "val_mae", "val": False},
            'monitor "val_mae" needs a validation loader',
        ),
        (
            {"metrics": ["accuracy"], "outputs": 1},
            '"accuracy" needs one prediction column per class, two or more; the model gives 1',
        ),
    ],
    ids=[
        "unknown-metric",
        "metric-twice",
        "unknown-monitor",
        "monitor-not-measured",
        "val-monitor-without-val",
        "accuracy-one-output",
    ],
)
def test_invalid_metrics_and_monitors_are_refused_before_anything_runs(kwargs, match):
    kwargs = dict(kwargs)
    outputs = kwargs.pop("outputs", 3)
    lc.set_seed(2)
    model = lc.DenseLayer(4, outputs)
    graph = lc.JITGraph(model, lc.SGD(0.5), lc.MSELoss())
    loader = lc.DataLoader(X, ONE_HOT[:, :outputs], 16)
    graph.trace_batch(loader)
    before = [p.data.copy() for p in model.parameters()]
    val = lc.DataLoader(X, ONE_HOT[:, :outputs], 16) if kwargs.pop("val", True) else None
    with pytest.raises(ValueError, match=match):
        graph.fast_fit(loader, val, epochs=3, verbose=False, **kwargs)
    assert graph.history is None
    for p, b in zip(model.parameters(), before, strict=True):
        np.testing.assert_array_equal(p.data, b)
    if "metrics" in kwargs and "monitor" not in kwargs:
        with pytest.raises(ValueError, match=match.replace("fast_fit", "evaluate")):
            graph.evaluate(loader, metrics=kwargs["metrics"])


def fitted_history():
    lc.set_seed(4)
    graph = lc.JITGraph(lc.DenseLayer(4, 3), lc.SGD(0.1), lc.SoftmaxCrossEntropyLoss())
    train = lc.DataLoader(X, LABELS, 16)
    val = lc.DataLoader(X[:20], LABELS[:20], 8)
    graph.trace_batch(train)
    return graph.fast_fit(
        train, val, epochs=4, verbose=False, metrics=["accuracy", "mae"], monitor="val_accuracy"
    )


def test_history_with_metrics_pickles_and_older_states_still_load():
    history = fitted_history()
    assert len(history.metrics["val_accuracy"]) == 4
    for other in [pickle.loads(pickle.dumps(history, protocol=p)) for p in range(2, 6)] + [
        copy.deepcopy(history)
    ]:
        assert other.metrics == history.metrics and other.monitor == "val_accuracy"
        assert (other.best_epoch, other.best_loss) == (history.best_epoch, history.best_loss)
    old = lc.History.__new__(lc.History)
    old.__setstate__((([0, 1], [0.5, 0.4], [0.6, 0.7], 0, 0.6, False, False), {}))
    assert (
        old.metrics == {}
        and old.monitor == "val_loss"
        and old.val_loss == [pytest.approx(0.6), pytest.approx(0.7)]
    )
    no_val = lc.History.__new__(lc.History)
    no_val.__setstate__((([0], [0.5], [], 0, 0.5, False, False), {}))
    assert no_val.monitor == "train_loss"


GOOD = (
    [0, 1],
    [0.5, 0.4],
    [0.6, 0.7],
    1,
    0.75,
    False,
    False,
    {"train_accuracy": [0.5, 0.75], "val_accuracy": [0.5, 0.75]},
    "val_accuracy",
)


@pytest.mark.parametrize(
    "state, error, match",
    [
        (GOOD[:8], TypeError, "expected 7 state items, got 8 \\(9 with metrics and monitor\\)"),
        (
            GOOD[:7] + ([("val_mae", [0.1, 0.2])], "val_loss"),
            TypeError,
            "metrics must be a dict, got list",
        ),
        (
            GOOD[:7] + ({"val_f1": [0.1, 0.2]}, "val_loss"),
            ValueError,
            'metrics key "val_f1" is not "train_<metric>" or "val_<metric>"',
        ),
        (GOOD[:7] + ({"accuracy": [0.1, 0.2]}, "val_loss"), ValueError, 'key "accuracy" is not'),
        (
            GOOD[:7] + ({"val_mae": [0.1]}, "val_loss"),
            ValueError,
            "2 epochs but 1 values of val_mae",
        ),
        (
            GOOD[:7] + ({"val_mae": [0.1, "x"]}, "val_loss"),
            TypeError,
            r"val_mae\[1\] must be float",
        ),
        (
            GOOD[:8] + ("val_mae",),
            ValueError,
            'monitor "val_mae" is not "train_loss", "val_loss" or one of the metrics',
        ),
        (GOOD[:8] + (None,), TypeError, "monitor must be str, got NoneType"),
    ],
    ids=[
        "eight-items",
        "metrics-list",
        "unknown-metric",
        "no-prefix",
        "metric-length",
        "metric-item",
        "monitor-unknown",
        "monitor-None",
    ],
)
def test_history_states_with_bad_metrics_are_refused(state, error, match):
    h = lc.History.__new__(lc.History)
    with pytest.raises(error, match=match):
        h.__setstate__((state, {}))
    h.__setstate__((GOOD, {}))
    assert h.metrics == {"train_accuracy": [0.5, 0.75], "val_accuracy": [0.5, 0.75]}
    assert h.monitor == "val_accuracy" and not math.isinf(h.best_loss)
