"""Classes defined in __main__ (a script, a notebook) travel to worker processes: cloudpickle ships
them by value and names their metaclass, lumarc_core._Meta, by reference. main_script.py is run
as __main__ on Dask, joblib and multiprocessing workers; every result must equal the same
training done here, bit for bit."""

import importlib.util
import pickle
import subprocess
import sys
from pathlib import Path

import pytest
from models import child_env

import lumarc_core as lc

SCRIPT = Path(__file__).resolve().with_name("main_script.py")
CLASSES = [v for v in vars(lc).values() if isinstance(v, type) and v is not lc._Meta]


def test_every_class_has_the_importable_metaclass():
    assert len(CLASSES) >= 19
    pybind11_type = lc._Meta.__mro__[1]
    assert pybind11_type.__name__ == "pybind11_type"
    for cls in CLASSES:
        assert type(cls) is lc._Meta, cls.__name__
    assert (lc._Meta.__module__, lc._Meta.__qualname__) == ("lumarc_core", "_Meta")
    # By reference, as any importable object: the same metaclass and classes come back.
    assert pickle.loads(pickle.dumps(lc._Meta)) is lc._Meta
    assert pickle.loads(pickle.dumps(CLASSES)) == CLASSES


def test_subclasses_keep_the_metaclass_and_isinstance():
    class Net(lc.Module):
        def forward(self, tape, x):
            return x

    assert type(Net) is lc._Meta
    assert isinstance(Net(), lc.Layer) and issubclass(Net, lc.Module)
    assert not isinstance(lc.DenseLayer(2, 2), lc.Module)


def in_process_results():
    spec = importlib.util.spec_from_file_location("main_script_here", SCRIPT)
    script = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(script)
    return [script.train(script.build(seed), seed) for seed in script.SEEDS]


@pytest.fixture(scope="module")
def expected():
    return in_process_results()


@pytest.mark.parametrize("backend", ["dask", "joblib", "spawn"])
def test_classes_defined_in_main_train_on_workers(backend, expected, tmp_path):
    if backend != "spawn":
        pytest.importorskip({"dask": "distributed", "joblib": "joblib"}[backend])
    out = tmp_path / "results.pkl"
    env = child_env(tests=False)
    proc = subprocess.run(
        [sys.executable, str(SCRIPT), backend, str(out)],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=240,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    written = pickle.loads(out.read_bytes())
    results = written["results"]
    assert len(results) == len(expected) == 4
    assert all(r["pid"] != written["pid"] for r in results), "trained in worker processes"
    # The classes came from the script's __main__ (by value or, with spawn, by name).
    assert {r["classes"] for r in results} == {
        ("Net", "__main__" if backend != "spawn" else "__mp_main__")
    }
    for seed, (got, want) in enumerate(zip(results, expected, strict=True), start=1):
        assert got["losses"] == want["losses"], f"seed {seed}"
        assert len(got["params"]) == len(want["params"]) == 4
        for g, w in zip(got["params"], want["params"], strict=True):
            assert g.tobytes() == w.tobytes(), f"seed {seed}"
        assert got["predictions"].tobytes() == want["predictions"].tobytes(), f"seed {seed}"
    # The trainings differ from each other: the comparison is not between constants.
    assert len({r["losses"][-1] for r in results}) == 4
