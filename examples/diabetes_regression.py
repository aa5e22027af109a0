"""Diabetes regression with a custom op
====================================

Regression on scikit-learn's diabetes data set with a custom differentiable op written in
Python (a scaled tanh) inside a traced model; the op's gradient is checked against central
finite differences before training.

Run it with `python examples/diabetes_regression.py`, or with `--epochs 5` for a quick run.
"""

from __future__ import annotations

import argparse
import sys

import numpy as np
from sklearn.datasets import load_diabetes
from sklearn.linear_model import LinearRegression

import lumarc_core as lc


class ScaledTanh(lc.Op):
    """Element-wise y = a * tanh(b * x). X: batch x n, Y: batch x n."""

    def __init__(self, x: lc.Tensor, y: lc.Tensor, a: float = 1.7159, b: float = 2.0 / 3.0):
        super().__init__()
        self.x, self.y, self.a, self.b = x, y, a, b

    def forward(self) -> None:
        x = self.x.data
        # A replayed final batch can have fewer rows than the traced one; the replay then gives
        # the output a zero gradient of the new shape itself.
        self.y.data = self.a * np.tanh(self.b * x)

    def backward(self) -> None:
        # In the forward pass this was y = a * tanh(b x), so dx += dy * a * b * (1 - tanh(b x)^2).
        if not self.x.requires_grad:
            return
        t = np.tanh(self.b * self.x.data)
        self.x.grad[:] += self.y.grad * (self.a * self.b) * (1.0 - t * t)


def scaled_tanh(tape: lc.Tape, x: lc.Tensor) -> lc.Tensor:
    """Runs a ScaledTanh on `x` and records it on `tape`, like a built-in layer would; the tape
    keeps the op (Python object included) for as long as it replays it."""
    rows, cols = x.data.shape
    y = tape.alloc_tensor(rows, cols)
    op = ScaledTanh(x, y)
    op.forward()
    tape.record_op(op)
    return y


class TanhRegressor(lc.Module):
    """features -> dense -> ScaledTanh (Python op) -> dense -> 1 output."""

    def __init__(self, n_inputs: int, n_hidden: int) -> None:
        super().__init__()
        self.hidden = self.add_module(lc.DenseLayer(n_inputs, n_hidden))
        self.out = self.add_module(lc.DenseLayer(n_hidden, 1))

    def forward(self, tape: lc.Tape, x: lc.Tensor) -> lc.Tensor:
        return self.out(tape, scaled_tanh(tape, self.hidden(tape, x)))


def check_gradient(seed: int, h: float = 1e-2) -> float:
    """Largest error of ScaledTanh's analytic input gradient against central differences."""
    rng = np.random.default_rng(seed)
    x0 = rng.uniform(-2.0, 2.0, (4, 5)).astype(np.float32)
    upstream = rng.standard_normal((4, 5)).astype(np.float32)

    def objective(x: np.ndarray) -> float:
        # sum(upstream * y): its gradient with respect to x is what backward adds to x.grad.
        tape = lc.Tape(record_ops=False)
        y = scaled_tanh(tape, tape.push_tensor(x, requires_grad=False))
        return float(np.sum(upstream.astype(np.float64) * y.data))

    tape = lc.Tape()
    x = tape.push_tensor(x0)
    y = scaled_tanh(tape, x)
    y.grad[:] = upstream
    tape.backward()
    analytic = x.grad.astype(np.float64)

    numeric = np.zeros_like(analytic)
    for i, j in np.ndindex(*x0.shape):
        step = np.zeros_like(x0)
        step[i, j] = h
        numeric[i, j] = (objective(x0 + step) - objective(x0 - step)) / (2 * h)
    error = np.abs(analytic - numeric) / (1e-4 + 1e-3 * np.abs(numeric))
    return float(error.max())


def load_split(seed: int) -> tuple[dict[str, tuple[np.ndarray, np.ndarray]], float, float]:
    """Standardised features and targets split 70/15/15, with the targets' mean and standard
    deviation (all statistics from the training part)."""
    x, y = load_diabetes(return_X_y=True)
    order = np.random.default_rng(seed).permutation(len(x))
    n_test = n_val = int(0.15 * len(x))
    idx = {
        "test": order[:n_test],
        "val": order[n_test : n_test + n_val],
        "train": order[n_test + n_val :],
    }
    x_mean, x_std = x[idx["train"]].mean(0), x[idx["train"]].std(0)
    y_mean, y_std = y[idx["train"]].mean(), y[idx["train"]].std()
    xs = ((x - x_mean) / x_std).astype(np.float32)
    ys = ((y - y_mean) / y_std).astype(np.float32).reshape(-1, 1)
    return {name: (xs[i], ys[i]) for name, i in idx.items()}, float(y_mean), float(y_std)


def r2(pred: np.ndarray, target: np.ndarray) -> float:
    residual = np.sum((target - pred) ** 2)
    return float(1.0 - residual / np.sum((target - target.mean()) ** 2))


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--epochs", type=int, default=200, help="most epochs to train (200)")
    parser.add_argument("--seed", type=int, default=0, help="seed for the split and the engine")
    args = parser.parse_args(argv)

    error = check_gradient(args.seed)
    gradient_ok = error <= 1.0
    print(
        f"ScaledTanh gradient against central differences: worst error {error:.3f} of the "
        f"tolerance 1e-4 + 1e-3 * |numeric| ({'ok' if gradient_ok else 'FAILED'})"
    )

    lc.set_seed(args.seed)
    data, _, y_std = load_split(args.seed)
    (x_train, y_train), (x_val, y_val), (x_test, y_test) = data["train"], data["val"], data["test"]
    print(f"Diabetes: {len(x_train)} training, {len(x_val)} validation, {len(x_test)} test rows")

    model = TanhRegressor(x_train.shape[1], 16)
    graph = lc.JITGraph(model, lc.Adam(learning_rate=0.001), lc.MSELoss(), lc.L2Regularizer(1e-3))
    # 310 rows in batches of 32: the last batch of every epoch is smaller and is replayed as
    # it is, without tracing again.
    train_loader = lc.DataLoader(x_train, y_train, batch_size=32)
    val_loader = lc.DataLoader(x_val, y_val, batch_size=64, shuffle=False)
    graph.trace_batch(train_loader)

    def progress(epoch: int, train_loss: float, val_loss: float | None) -> None:
        # Every tenth epoch, and each of a quick run's few.
        if epoch % 10 == 0 or args.epochs <= 10:
            print(f"  epoch {epoch:3d}  train MSE {train_loss:.4f}  val MSE {val_loss:.4f}")

    history = graph.fast_fit(
        train_loader,
        val_loader,
        epochs=args.epochs,
        n_iter_no_change=20,
        verbose=False,
        callback=progress,
    )
    how = "stopped early" if history.stopped_early else "ran all epochs"
    print(
        f"Trained {len(history.epochs)} epochs ({how}); best validation MSE "
        f"{history.best_loss:.4f} (standardised targets) at epoch {history.best_epoch}, "
        "whose weights the model now has"
    )

    pred = model.predict(x_test)
    rmse = float(np.sqrt(np.mean((pred - y_test) ** 2))) * y_std
    baseline = LinearRegression().fit(x_train, y_train).predict(x_test)
    print(
        f"Test: RMSE {rmse:.1f} (disease progression units), R^2 {r2(pred, y_test):.3f}; "
        f"ordinary least squares for comparison: R^2 {r2(baseline, y_test):.3f}"
    )
    return 0 if gradient_ok else 1


if __name__ == "__main__":
    # Exits only on failure, so that the documentation's gallery can run the script in-process.
    if status := main():
        sys.exit(status)
