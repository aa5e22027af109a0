"""The hyperparameter sweep on a real Dask cluster: a quick grid on a two-worker LocalCluster of
worker processes (loopback only). Every run's scores and trained model must equal the same run
done in this process, bit for bit: the data and initial models are scattered to the workers, the
runs travel in groups, the loaders shuffle from their own seeds, and nothing else in a worker
changes a result."""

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
    configs = [
        sweep.Config(16, 0.01, 0.0),
        sweep.Config(24, 0.003, 1e-3),
        sweep.Config(16, 0.003, 1e-4),
    ]
    shared = sweep.make_shared(configs, folds=2, epochs=3, seed=4, rows=600)
    runs = sweep.make_runs(configs, folds=2, seed=4)
    timing = []
    # Two tasks per worker: runs are grouped, and come back in the order of `runs`.
    remote = sweep.run_with_dask(
        shared, runs, scheduler=None, workers=2, tasks_per_worker=2, timeout=180, timing=timing
    )
    local = [sweep.run_one(shared, run) for run in runs]
    assert len(remote) == len(local) == 6
    assert timing[0].tasks == 4 and timing[0].workers == 2 and len(timing[0].task_seconds) == 4
    for r, s in zip(remote, local, strict=True):
        where = f"config {r.config}, fold {r.fold}"
        assert (r.config, r.fold) == (s.config, s.fold)
        assert (r.train_loss, r.val_loss, r.val_accuracy) == (
            s.train_loss,
            s.val_loss,
            s.val_accuracy,
        ), where
        assert type(r.model).__name__ == "DigitsMLP" and r.model.width == s.model.width
        got, want = r.model.parameters(), s.model.parameters()
        assert len(got) == len(want) == 4
        for g, w in zip(got, want, strict=True):
            assert g.data.tobytes() == w.data.tobytes(), where
    # the runs did train: different configurations and folds end in different places
    assert len({r.val_loss for r in remote}) == 6
    assert all(0.2 < r.val_accuracy <= 1.0 for r in remote)  # chance is 0.1
    # and the shared initial models were copied, never trained in place
    initial = sweep.make_shared(configs, folds=2, epochs=3, seed=4, rows=600).initial
    for width, model in shared.initial.items():
        for p, q in zip(model.parameters(), initial[width].parameters(), strict=True):
            assert p.data.tobytes() == q.data.tobytes()
    x = np.random.default_rng(0).random((5, 64), dtype=np.float32)
    assert remote[0].model.predict(x).tobytes() == local[0].model.predict(x).tobytes()
