"""Digits classifier
=================

Trains a small classifier on scikit-learn's bundled handwritten digits (8 x 8 images, no
download), then checks test accuracy and that saved weights reload into an identical model, and
exports the model to ONNX (checked with ONNX Runtime when it is installed).

Run it with `make demo`, or `python examples/digits_classifier.py --epochs 3` for a quick run.
Ctrl-C stops the training early and goes on with the best weights so far.

`--estimator` does the same with lumarc.MLPClassifier, the scikit-learn estimator: one `fit`
(its own validation split and early stopping), `score`, `export_onnx`.
"""

from __future__ import annotations

import argparse
import importlib.util
import sys
from collections.abc import Callable
from pathlib import Path

import numpy as np
from sklearn.datasets import load_digits

import lumarc_core as lc

TARGET_ACCURACY = 0.95
N_CLASSES = 10


class DigitsNet(lc.Module):
    """64 pixels -> dense -> leaky ReLU -> dense -> ReLU -> dense -> 10 class scores."""

    def __init__(self, n_inputs: int, n_hidden: int, n_classes: int) -> None:
        super().__init__()
        self.hidden1 = self.add_module(lc.DenseLayer(n_inputs, n_hidden))
        self.act1 = self.add_module(lc.LeakyReLULayer(0.01))
        self.hidden2 = self.add_module(lc.DenseLayer(n_hidden, n_hidden // 2))
        self.act2 = self.add_module(lc.ReLULayer())
        self.scores = self.add_module(lc.DenseLayer(n_hidden // 2, n_classes))

    def forward(self, tape: lc.Tape, x: lc.Tensor) -> lc.Tensor:
        h = self.act1(tape, self.hidden1(tape, x))
        h = self.act2(tape, self.hidden2(tape, h))
        return self.scores(tape, h)


def split_digits(seed: int) -> dict[str, tuple[np.ndarray, np.ndarray]]:
    """Scaled pixels and labels, split 60/20/20 into train, validation and test by `seed`."""
    digits = load_digits()
    x = (digits.data / 16.0).astype(np.float32)  # pixel intensities are 0..16
    labels = digits.target.astype(np.int64)
    order = np.random.default_rng(seed).permutation(len(x))
    n_test = n_val = len(x) // 5
    parts = {
        "test": order[:n_test],
        "val": order[n_test : n_test + n_val],
        "train": order[n_test + n_val :],
    }
    return {name: (x[idx], labels[idx]) for name, idx in parts.items()}


def progress(graph: lc.JITGraph) -> Callable[[int, float, float | None], None]:
    """A fast_fit callback that prints one line per epoch with its validation accuracy (from
    History.metrics), marking each new best epoch."""

    def report(epoch: int, train_loss: float, val_loss: float | None) -> None:
        history = graph.history  # already holds this epoch
        assert history is not None
        best = "  best so far" if history.best_epoch == epoch else ""
        accuracy = history.metrics["val_accuracy"][epoch]
        print(
            f"  epoch {epoch:3d}  train loss {train_loss:.4f}  val loss {val_loss:.4f}"
            f"  val accuracy {accuracy:.4f}{best}",
            flush=True,
        )

    return report


def plot_losses(history: lc.History, path: Path) -> Path | None:
    """Writes every epoch's losses to `path`, marking the best epoch and an early stop; returns
    None when matplotlib is not installed."""
    try:
        import matplotlib

        matplotlib.use("Agg")  # files only, no display needed
        import matplotlib.pyplot as plt
        from matplotlib.ticker import MaxNLocator
    except ImportError:
        return None
    fig, ax = plt.subplots(figsize=(6, 4))
    ax.plot(history.epochs, history.train_loss, marker=".", label="training loss")
    ax.plot(history.epochs, history.val_loss, marker=".", label="validation loss")
    if history.best_epoch >= 0:
        ax.plot(
            [history.best_epoch],
            [history.best_loss],
            marker="*",
            markersize=14,
            linestyle="none",
            color="tab:green",
            label=f"best epoch ({history.best_epoch}), weights restored",
        )
    if history.stopped_early:
        ax.axvline(
            history.epochs[-1],
            color="tab:red",
            linestyle="--",
            linewidth=1,
            label=f"early stop (epoch {history.epochs[-1]})",
        )
    elif history.interrupted:
        ax.axvline(
            history.epochs[-1], color="tab:red", linestyle=":", linewidth=1, label="interrupted"
        )
    ax.set_xlabel("epoch")
    ax.xaxis.set_major_locator(MaxNLocator(integer=True))
    ax.set_ylabel("softmax cross-entropy + L2 penalty")
    ax.set_title("Digits classifier: losses from fast_fit's History")
    ax.set_yscale("log")
    ax.grid(True, alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return path


def export_onnx(model: DigitsNet, x_test: np.ndarray, path: Path) -> tuple[str, bool]:
    """Exports the model with a softmax to `path` and, when ONNX Runtime is installed, checks
    that its class probabilities on the test images are the model's; returns a line to print
    and whether all went well."""
    if importlib.util.find_spec("onnx") is None:
        return "onnx is not installed: no ONNX export (pip install 'lumarc-core[onnx]')", True
    model.export_onnx(str(path), x_test[:1], softmax=True)
    exported = f"Exported the model to {path} ({path.stat().st_size} bytes)"
    try:
        import onnxruntime
    except ImportError:
        return f"{exported}; onnxruntime is not installed: not checked", True
    session = onnxruntime.InferenceSession(str(path), providers=["CPUExecutionProvider"])
    probabilities = session.run(["output"], {"input": x_test})[0]
    scores = model.predict(x_test)
    expected = np.exp(scores - scores.max(axis=1, keepdims=True))
    expected /= expected.sum(axis=1, keepdims=True)
    difference = float(np.abs(probabilities - expected).max())
    same = difference <= 1e-5 and np.array_equal(probabilities.argmax(1), scores.argmax(1))
    verdict = "match" if same else "DO NOT match"
    return (
        f"{exported}; ONNX Runtime's class probabilities {verdict} the model's "
        f"(largest difference {difference:.1e})"
    ), same


def summarise(history: lc.History, most_epochs: int) -> str:
    """One line on how the run ended and which epoch's weights the model now has."""
    ran = len(history.epochs)
    if history.stopped_early:
        how = f"stopped early after {ran} epochs"
    elif history.interrupted:
        how = f"interrupted after {ran} epochs"
    else:
        how = f"ran all {most_epochs} epochs"
    if history.best_epoch < 0:
        return f"Training {how}; no epoch improved, so no weights were restored"
    return (
        f"Training {how}; restored the weights of epoch {history.best_epoch} "
        f"(validation loss {history.best_loss:.4f})"
    )


def run_estimator(
    data: dict[str, tuple[np.ndarray, np.ndarray]], seed: int, epochs: int, out_dir: Path
) -> int:
    """The explicit loop of main() in scikit-learn's form: lumarc.MLPClassifier trains the same
    layer sizes on the traced loop, with its own validation split and early stopping."""
    from lumarc import MLPClassifier

    x = np.concatenate([data["train"][0], data["val"][0]])
    y = np.concatenate([data["train"][1], data["val"][1]])
    x_test, y_test = data["test"]
    clf = MLPClassifier(
        hidden_layer_sizes=(128, 64),
        learning_rate_init=0.003,
        batch_size=32,
        early_stopping=True,
        validation_fraction=0.25,
        n_iter_no_change=5,
        max_iter=epochs,
        random_state=seed,
    )
    clf.fit(x, y)  # scikit-learn's parameters; the epochs run natively
    accuracy = float(clf.score(x_test, y_test))
    print(
        f"MLPClassifier: {clf.n_iter_} epochs, best validation accuracy "
        f"{clf.best_validation_score_:.4f}; test accuracy {accuracy:.4f}"
    )
    print(clf.lumarc_model_)  # the trained network, a lumarc model
    ok = accuracy >= TARGET_ACCURACY or clf.n_iter_ < 10
    if importlib.util.find_spec("onnx") is not None:
        path = out_dir / "digits_estimator.onnx"
        clf.export_onnx(path, x_test[:1])  # class probabilities, as predict_proba gives them
        line = f"Exported the estimator's network to {path}"
        if importlib.util.find_spec("onnxruntime") is not None:
            import onnxruntime

            session = onnxruntime.InferenceSession(str(path), providers=["CPUExecutionProvider"])
            proba = session.run(["output"], {"input": x_test})[0]
            same = bool(np.allclose(proba, clf.predict_proba(x_test), rtol=1e-4, atol=1e-6))
            line += f"; ONNX Runtime gives predict_proba's {'values' if same else 'OTHER values'}"
            ok = ok and same
        print(line)
    return 0 if ok else 1


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    # Early stopping ends the run long before this.
    parser.add_argument("--epochs", type=int, default=500, help="most epochs to train (500)")
    parser.add_argument("--seed", type=int, default=0, help="seed for the split and the engine")
    parser.add_argument(
        "--out-dir",
        type=Path,
        default=None,
        help="where the weight file, the ONNX file and the loss plot go (examples/output)",
    )
    parser.add_argument("--no-plot", action="store_true", help="skip the loss plot")
    parser.add_argument(
        "--estimator",
        action="store_true",
        help="train lumarc.MLPClassifier (the scikit-learn estimator) instead of the explicit loop",
    )
    args = parser.parse_args(argv)
    if args.out_dir is None:  # looked up only when needed: the gallery's runs have no __file__
        args.out_dir = Path(__file__).resolve().parent / "output"
    args.out_dir.mkdir(parents=True, exist_ok=True)

    lc.set_seed(args.seed)  # initial weights and the loaders' shuffling
    data = split_digits(args.seed)
    (x_train, y_train), (x_val, y_val), (x_test, y_test) = data["train"], data["val"], data["test"]
    print(
        f"Digits: {len(x_train)} training, {len(x_val)} validation, {len(x_test)} test images "
        f"of {x_train.shape[1]} pixels"
    )
    if args.estimator:
        return run_estimator(data, args.seed, args.epochs, args.out_dir)

    model = DigitsNet(x_train.shape[1], 128, N_CLASSES)
    print(model)  # its layers in order, their shapes and the parameter count
    graph = lc.JITGraph(
        model, lc.Adam(learning_rate=0.003), lc.SoftmaxCrossEntropyLoss(), lc.L2Regularizer(1e-4)
    )
    # The integer labels as they come, 0 to 9: SoftmaxCrossEntropyLoss reads one column of
    # class indices as the matching one-hot rows.
    train_loader = lc.DataLoader(x_train, y_train, batch_size=32, shuffle=True)
    val_loader = lc.DataLoader(x_val, y_val, batch_size=128, shuffle=False)
    print(f"Loaders: {train_loader}, {val_loader}")

    first_loss = graph.trace_batch(train_loader)
    print(f"Traced the model on one batch (loss {first_loss:.4f}); training with fast_fit:")
    try:
        history = graph.fast_fit(
            train_loader,
            val_loader,
            epochs=args.epochs,
            n_iter_no_change=5,
            verbose=False,  # the callback prints a line for every epoch instead
            callback=progress(graph),
            metrics=["accuracy"],  # measured natively in the same passes
        )
    except KeyboardInterrupt:  # Ctrl-C: fast_fit has restored the best weights so far
        interrupted = graph.history
        assert interrupted is not None  # set as fast_fit starts
        history = interrupted
        print("Interrupted (Ctrl-C): going on with the best weights so far")
    print(summarise(history, args.epochs))

    accuracy = float(np.mean(model.predict(x_test).argmax(axis=1) == y_test))
    met = accuracy >= TARGET_ACCURACY
    full_run = len(history.epochs) >= 10  # a quick run is too short to promise the accuracy
    if full_run:
        verdict = f"target {TARGET_ACCURACY}: {'met' if met else 'NOT met'}"
    else:
        verdict = f"quick run; the {TARGET_ACCURACY} target is for runs of 10 or more epochs"
    print(f"Test accuracy: {accuracy:.4f} ({verdict})")

    weights = args.out_dir / "digits.lmc"
    model.save_weights(str(weights))
    lc.set_seed(args.seed + 1)  # a fresh model that starts from other weights
    restored = DigitsNet(x_train.shape[1], 128, N_CLASSES)
    before = restored.predict(x_test)
    restored.load_weights(str(weights))
    same = np.array_equal(model.predict(x_test), restored.predict(x_test))
    changed = not np.array_equal(before, restored.predict(x_test))
    print(
        f"Saved the weights to {weights} ({weights.stat().st_size} bytes); a fresh model that "
        f"loads them predicts {'identically' if same and changed else 'DIFFERENTLY'}"
    )

    onnx_line, onnx_ok = export_onnx(model, x_test, args.out_dir / "digits.onnx")
    print(onnx_line)

    plot = None
    if not args.no_plot:
        plot = plot_losses(history, args.out_dir / "digits_losses.png")
    if args.no_plot:
        print("No loss plot (--no-plot)")
    elif plot is None:
        print("matplotlib is not installed: no loss plot")
    else:
        print(f"Loss plot ({len(history.epochs)} epochs) written to {plot}")

    ok = same and changed and onnx_ok and (met or not full_run)
    return 0 if ok else 1


if __name__ == "__main__":
    # Exits only on failure, so that the documentation's gallery can run the script in-process.
    if status := main():
        sys.exit(status)
