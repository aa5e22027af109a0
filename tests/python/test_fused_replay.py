"""A trace of built-in ops replays through the fused plan; the same model with a Python op at
its end replays op by op. Trained on the same data from the same weights, the two must agree
within float32 rounding."""

import numpy as np
import pytest
from models import through_scale

import lumarc_core as lc


class Net(lc.Module):
    def __init__(self, activation, python_op):
        super().__init__()
        self.python_op = python_op
        self.stack = [
            self.add_module(layer)
            for layer in (
                lc.DenseLayer(6, 16),
                activation(),
                lc.DenseLayer(16, 8),
                activation(),
                lc.DenseLayer(8, 3),
            )
        ]

    def forward(self, tape, x):
        for layer in self.stack:
            x = layer(tape, x)
        return through_scale(self, tape, x) if self.python_op else x


def train(activation, optimizer, loss, python_op):
    lc.set_seed(21)
    model = Net(activation, python_op)
    rng = np.random.default_rng(4)
    x = rng.standard_normal((100, 6)).astype(np.float32)
    y = np.eye(3, dtype=np.float32)[rng.integers(0, 3, 100)]
    graph = lc.JITGraph(model, optimizer(), loss(), lc.L2Regularizer(1e-3))
    loader = lc.DataLoader(x, y, 16)  # shuffled; the last batch has 4 rows
    losses = [graph.trace_batch(loader)]
    for _ in range(3):
        losses.append(graph.fast_loop(loader)[0])
        loader.reset()
    losses.append(graph.evaluate(loader))
    return (
        losses,
        [p.data.copy() for p in model.parameters()],
        [p.grad.copy() for p in model.parameters()],
    )


@pytest.mark.parametrize(
    "activation", [lc.ReLULayer, lambda: lc.LeakyReLULayer(0.1)], ids=["relu", "leaky_relu"]
)
@pytest.mark.parametrize(
    "optimizer, loss",
    [
        (lambda: lc.SGD(0.05), lc.SoftmaxCrossEntropyLoss),
        (lambda: lc.Adam(0.01), lc.MSELoss),
    ],
    ids=["sgd_cross_entropy", "adam_mse"],
)
def test_fused_replay_matches_the_op_by_op_replay(activation, optimizer, loss):
    fused = train(activation, optimizer, loss, python_op=False)
    plain = train(activation, optimizer, loss, python_op=True)
    np.testing.assert_allclose(fused[0], plain[0], rtol=1e-5, atol=1e-6)
    for got, want in zip(fused[1] + fused[2], plain[1] + plain[2], strict=True):
        np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-6)
