"""The hyperparameter sweep on a real Dask cluster: a quick grid on a two-worker LocalCluster of
worker processes (loopback only). Every task's scores and trained model must equal the same task
run in this process, bit for bit: the models travel pickled, the loaders shuffle from their own
seeds, and nothing else in a worker changes a result."""

import importlib
import sys
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("sklearn", reason="the sweep trains on scikit-learn's bundled digits")
pytest.importorskip("distributed", reason="the sweep runs on dask.distributed")

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


@pytest.fixture(scope="module")
def sweep():
    sys.path.insert(0, str(EXAMPLES))
    try:
        yield importlib.import_module("hyperparameter_sweep")
    finally:
        sys.path.remove(str(EXAMPLES))
        sys.modules.pop("hyperparameter_sweep", None)


def test_local_cluster_results_equal_in_process_runs(sweep):
    def make():
        configs = [sweep.Config(16, 0.01, 0.0), sweep.Config(24, 0.003, 1e-3)]
        return sweep.make_tasks(configs, folds=2, epochs=3, seed=4, rows=600)

    remote = sweep.run_with_dask(make, scheduler=None, workers=2, timeout=180)
    local = [sweep.run_task(task) for task in make()]
    assert len(remote) == len(local) == 4
    for r, s in zip(remote, local, strict=True):
        where = f"config {r.config}, fold {r.fold}"
        assert (r.config, r.fold) == (s.config, s.fold)
        assert (r.train_loss, r.val_loss, r.val_accuracy) == (
            s.train_loss, s.val_loss, s.val_accuracy), where
        assert type(r.model).__name__ == "DigitsMLP" and r.model.width == s.model.width
        got, want = r.model.parameters(), s.model.parameters()
        assert len(got) == len(want) == 4
        for g, w in zip(got, want, strict=True):
            assert g.data.tobytes() == w.data.tobytes(), where
    # the tasks did train: different configurations and folds end in different places
    assert len({r.val_loss for r in remote}) == 4
    assert all(0.2 < r.val_accuracy <= 1.0 for r in remote)  # chance is 0.1
    x = np.random.default_rng(0).random((5, 64), dtype=np.float32)
    assert remote[0].model.predict(x).tobytes() == local[0].model.predict(x).tobytes()
