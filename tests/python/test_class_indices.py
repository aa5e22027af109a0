"""Integer class labels: a DataLoader takes them as a 1-D array or one column, and
SoftmaxCrossEntropyLoss reads one column of class indices exactly as the matching one-hot rows,
on the tape, the op-by-op and fused replays, fast_fit's validation and evaluate."""

import numpy as np
import pytest
from models import three_classes, through_scale

import lumarc_core as lc

RNG = np.random.default_rng(8)
X, LABELS = three_classes(RNG, 103)  # 103 rows: a last batch of 7
ONE_HOT = np.eye(3, dtype=np.float32)[LABELS]


class Net(lc.Module):
    def __init__(self, python_op):
        super().__init__()
        self.python_op = python_op
        self.hidden = self.add_module(lc.DenseLayer(5, 8))
        self.act = self.add_module(lc.ReLULayer())
        self.out = self.add_module(lc.DenseLayer(8, 3))

    def forward(self, tape, x):
        x = self.out(tape, self.act(tape, self.hidden(tape, x)))
        return through_scale(self, tape, x) if self.python_op else x


def train(targets, python_op, optimizer):
    lc.set_seed(3)
    model = Net(python_op)
    graph = lc.JITGraph(model, optimizer(), lc.SoftmaxCrossEntropyLoss(), lc.L2Regularizer(1e-3))
    train_loader = lc.DataLoader(X[:80], targets[:80], 16, seed=1)
    val_loader = lc.DataLoader(X[80:], targets[80:], 10, seed=2)  # batches of 10, 10 and 3
    traced = graph.trace_batch(train_loader)
    history = graph.fast_fit(train_loader, val_loader, epochs=4, n_iter_no_change=10, verbose=False)
    evaluated = graph.evaluate(lc.DataLoader(X, targets, 32, shuffle=False))
    return (
        [traced, *history.train_loss, *history.val_loss, evaluated],
        [p.data.copy() for p in model.parameters()],
        [p.grad.copy() for p in model.parameters()],
    )


LABEL_FORMS = {
    "int64-1d": LABELS,
    "int32-column": LABELS.astype(np.int32)[:, None],
    "uint8-1d": LABELS.astype(np.uint8),
    "float32-column": LABELS.astype(np.float32)[:, None],
}


@pytest.mark.parametrize("form", LABEL_FORMS)
@pytest.mark.parametrize("python_op", [False, True], ids=["fused-replay", "op-by-op-replay"])
@pytest.mark.parametrize(
    "optimizer", [lambda: lc.SGD(0.1), lambda: lc.Adam(0.01)], ids=["sgd", "adam"]
)
def test_class_indices_train_exactly_like_one_hot_rows(form, python_op, optimizer):
    """Losses, weights and gradients are bit for bit those of the one-hot targets."""
    losses, weights, grads = train(LABEL_FORMS[form], python_op, optimizer)
    ref_losses, ref_weights, ref_grads = train(ONE_HOT, python_op, optimizer)
    assert (
        np.array(losses, dtype=np.float32).tobytes()
        == np.array(ref_losses, dtype=np.float32).tobytes()
    )
    for got, want in zip(weights + grads, ref_weights + ref_grads, strict=True):
        assert got.tobytes() == want.tobytes()


def test_loss_forward_with_class_indices_matches_numpy():
    tape = lc.Tape()
    logits = RNG.standard_normal((6, 4)).astype(np.float32)
    labels = np.array([3, 0, 1, 1, 2, 0])
    p = tape.push_tensor(logits)
    value = lc.SoftmaxCrossEntropyLoss().forward(p, tape.push_tensor(labels, requires_grad=False))
    z = logits.astype(np.float64)
    log_softmax = z - z.max(1, keepdims=True)
    log_softmax -= np.log(np.exp(log_softmax).sum(1, keepdims=True))
    assert value == pytest.approx(-log_softmax[np.arange(6), labels].mean(), rel=1e-6)
    expected_grad = (np.exp(log_softmax) - np.eye(4)[labels]) / 6
    np.testing.assert_allclose(p.grad, expected_grad, rtol=1e-5, atol=1e-7)


def loader_with(labels, batch_size=16, **kwargs):
    return lc.DataLoader(X[: len(labels)], labels, batch_size, **kwargs)


def graph_for(outputs):
    lc.set_seed(0)
    return lc.JITGraph(lc.DenseLayer(5, outputs), lc.SGD(0.1), lc.SoftmaxCrossEntropyLoss())


@pytest.mark.parametrize("bad, shown", [(3, "3"), (-1, "-1"), (1.5, "1.5")])
def test_a_bad_class_index_is_refused_by_its_row_in_the_data(bad, shown):
    """The row is the one in the given targets, not in a shuffled batch."""
    labels = LABELS[:64].astype(np.float64)
    labels[41] = bad
    graph = graph_for(3)
    with pytest.raises(
        RuntimeError,
        match=rf"the target of row 41 is {shown}, not a class index;"
        r" with 3 prediction columns",
    ):
        graph.trace_batch(loader_with(labels, seed=5))
    assert graph.history is None


def test_a_bad_validation_index_is_refused_before_any_update():
    layer = lc.DenseLayer(5, 3)
    graph = lc.JITGraph(layer, lc.SGD(0.1), lc.SoftmaxCrossEntropyLoss())
    graph.trace_batch(loader_with(LABELS[:64]))
    traced = layer.get_weights()
    val = LABELS[64:].copy()
    val[2] = 7
    with pytest.raises(RuntimeError, match="the target of row 2 is 7"):
        graph.fast_fit(loader_with(LABELS[:64]), lc.DataLoader(X[64:], val, 8), epochs=3)
    np.testing.assert_array_equal(layer.get_weights(), traced)


@pytest.mark.parametrize(
    "targets", [LABELS[:32], LABELS[:32].astype(np.float32)[:, None]], ids=["indices", "column"]
)
def test_one_output_with_labels_other_than_one_is_refused(targets):
    """Softmax over one column is 1 whatever the logit: such a model would learn nothing."""
    with pytest.raises(RuntimeError, match="one output per class"):
        graph_for(1).trace_batch(loader_with(targets))


def test_one_output_with_all_targets_one_keeps_its_defined_behaviour():
    graph = graph_for(1)
    assert graph.trace_batch(loader_with(np.ones(32, dtype=np.float32))) == 0.0


def test_integer_labels_are_stored_exactly_up_to_two_to_the_24():
    # float32 holds every integer up to 2**24 = 16777216 exactly; the loader converts them.
    labels = np.array([0, 1, 2**24 - 1, 2**24], dtype=np.int64)
    tape = lc.Tape()
    t = tape.push_tensor(labels, requires_grad=False)
    assert t.data[:, 0].astype(np.int64).tolist() == labels.tolist()
