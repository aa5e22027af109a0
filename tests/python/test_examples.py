"""Runs the examples in their quick form, each in its own interpreter, so that they keep working
as the module changes: exit status, the lines they promise and the files they write."""

import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest
from models import child_env

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"

pytest.importorskip("sklearn", reason="the examples load scikit-learn's bundled data sets")


def run_example(name: str, *args: str) -> str:
    env = child_env(tests=False)
    proc = subprocess.run(
        [sys.executable, str(EXAMPLES / name), *args],
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert proc.returncode == 0, f"{name} exited {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
    return proc.stdout


def weight_file_size(shapes):
    """4-byte count, then per parameter two 4-byte sizes and rows * cols float32 values."""
    return 4 + sum(8 + 4 * rows * cols for rows, cols in shapes)


def test_digits_estimator_form(tmp_path):
    """The demo's scikit-learn form: MLPClassifier fits, scores and exports the same digits."""
    out = run_example("digits_classifier.py", "--estimator", "--out-dir", str(tmp_path))
    accuracy = float(re.search(r"test accuracy (\d\.\d+)", out).group(1))
    assert accuracy >= 0.95
    if importlib.util.find_spec("onnxruntime") is not None:
        assert "ONNX Runtime gives predict_proba's values" in out


def test_digits_classifier_quick_run(tmp_path):
    # Under the sanitizers matplotlib's own extension trips the preloaded ASan runtime.
    plot = importlib.util.find_spec("matplotlib") and os.environ.get("LUMARC_SANITIZED") != "1"
    args = ["--epochs", "2", "--out-dir", str(tmp_path)] + ([] if plot else ["--no-plot"])
    out = run_example("digits_classifier.py", *args)

    log = re.findall(
        r"^  epoch +(\d+)  train loss (\S+)  val loss (\S+)  val accuracy (\S+)"
        r"(  best so far)?$",
        out,
        re.M,
    )
    assert [int(epoch) for epoch, *_ in log] == [0, 1], out
    assert all(float(t) > 0 and float(v) > 0 and 0.1 < float(a) <= 1 for _, t, v, a, _ in log)
    assert log[0][4]  # the first epoch is always the best so far
    assert re.search(r"^Training ran all 2 epochs; restored the weights of epoch [01] ", out, re.M)
    accuracy = float(re.search(r"^Test accuracy: (\S+) ", out, re.M)[1])
    assert 0.5 < accuracy <= 1.0  # two epochs already learn far more than chance (0.1)
    assert "predicts identically" in out

    # 64 -> 128 -> 64 -> 10, each dense layer as weight then bias.
    shapes = [(64, 128), (1, 128), (128, 64), (1, 64), (64, 10), (1, 10)]
    assert (tmp_path / "digits.lmc").stat().st_size == weight_file_size(shapes)
    if plot:
        assert (tmp_path / "digits_losses.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
        assert f"written to {tmp_path / 'digits_losses.png'}" in out

    # The ONNX file beside the weights, and ONNX Runtime's verdict on it.
    if importlib.util.find_spec("onnx") is None:
        assert "onnx is not installed: no ONNX export" in out
    else:
        onnx_file = tmp_path / "digits.onnx"
        assert f"Exported the model to {onnx_file} ({onnx_file.stat().st_size} bytes)" in out
        if importlib.util.find_spec("onnxruntime") is not None:
            assert re.search(
                r"ONNX Runtime's class probabilities match the model's \(largest "
                r"difference \S+\)$",
                out,
                re.M,
            ), out


def test_diabetes_regression_quick_run():
    out = run_example("diabetes_regression.py", "--epochs", "3")

    assert re.search(r"^ScaledTanh gradient against central differences: .*\(ok\)$", out, re.M)
    assert re.findall(r"^  epoch +(\d+)  train MSE \S+  val MSE \S+$", out, re.M) == ["0", "1", "2"]
    assert re.search(
        r"^Trained 3 epochs \(ran all epochs\); best validation MSE \S+ "
        r"\(standardised targets\) at epoch [0-2],",
        out,
        re.M,
    )
    rmse = float(re.search(r"^Test: RMSE (\S+) ", out, re.M)[1])
    assert 0 < rmse < 200  # disease progression spans about 25 to 346


def test_hyperparameter_sweep_quick_run_in_threads(tmp_path):
    """The script's own path: a tiny grid in a thread pool, its table, best model and plot (the
    Dask path is tests/python/test_dask_sweep.py)."""
    plot = importlib.util.find_spec("matplotlib") and os.environ.get("LUMARC_SANITIZED") != "1"
    args = [
        "--threads",
        "2",
        "--widths",
        "8",
        "--learning-rates",
        "0.01",
        "--l2",
        "0",
        "1e-3",
        "--folds",
        "2",
        "--epochs",
        "2",
        "--rows",
        "300",
        "--out-dir",
        str(tmp_path),
    ]
    out = run_example("hyperparameter_sweep.py", *(args + ([] if plot else ["--no-plot"])))
    assert "4 runs (2 configurations x 2 folds, 2 epochs) on a pool of 2 threads" in out
    table = re.findall(r"^\s+8\s+0\.01\s+(\S+) \|\s+(\S+)\s+(\S+)\s+(\S+)$", out, re.M)
    assert [row[0] for row in table] == ["0", "0.001"], out
    assert all(float(loss) > 0 and 0 <= float(acc) <= 1 for _, loss, acc, _ in table)
    assert (tmp_path / "sweep_best.lmc").stat().st_size == weight_file_size(
        [(64, 8), (1, 8), (8, 10), (1, 10)]
    )
    assert (tmp_path / "sweep_best.pkl").stat().st_size > 0
    if plot:
        assert (tmp_path / "sweep_val_loss.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
