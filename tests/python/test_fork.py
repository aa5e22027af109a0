"""Worker processes made by fork() work after the parent trained, and while another thread of the
parent trains: libgomp's thread pool and OpenBLAS's thread buffers do not survive fork, and a
child that ran a parallel pass or a multi-threaded product waited for ever. Each case runs in
an interpreter of its own with a timeout, over enough pools to catch a hang one time in 20;
forkserver and spawn pools run the same tasks."""

import os
import subprocess
import sys

import numpy as np
import pytest

import lumarc_core as lc

# The batch copy (256 x 512) and the SGD update of W (512 x 64) are 2^15 elements or more, so
# they run on OpenMP threads where two are allowed, and the product (256 x 512 x 64) is large
# enough for the engine to split it over those threads.
SCRIPT = """
import multiprocessing as mp
import sys
import threading

import numpy as np
import lumarc_core as lc


def fit(seed):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((1024, 512)).astype(np.float32)
    y = rng.integers(0, 10, 1024)
    lc.set_seed(seed)
    model = lc.DenseLayer(512, 64)
    graph = lc.JITGraph(model, lc.SGD(0.01), lc.SoftmaxCrossEntropyLoss())
    loader = lc.DataLoader(x, y, 256, seed=seed)
    graph.trace_batch(loader)
    graph.fast_fit(loader, epochs=2, verbose=False)
    return [p.data.copy() for p in model.parameters()]


def task(seed):
    # Odd seeds train in a thread the child starts (its first product, in a thread the fork
    # did not copy), even ones in the child's main thread.
    if seed % 2 == 0:
        return fit(seed)
    out = []
    thread = threading.Thread(target=lambda: out.append(fit(seed)))
    thread.start()
    thread.join()
    return out[0]


if __name__ == "__main__":
    method, while_training, pools = sys.argv[1], sys.argv[2] == "1", int(sys.argv[3])
    fit(0)  # the parent trains first: its OpenMP pool has run
    stop = threading.Event()
    trainer = threading.Thread(target=lambda: [fit(1) for _ in iter(stop.is_set, True)])
    if while_training:
        trainer.start()
    ctx = mp.get_context(method)
    results = []
    for _ in range(pools):
        with ctx.Pool(2) as pool:
            results.append(pool.map(task, [2, 3]))
    stop.set()
    if while_training:
        trainer.join()
    np.savez(sys.argv[4], *[p for run in results for params in run for p in params])
"""


@pytest.fixture(scope="module")
def expected():
    """Each task's parameters trained here (tasks 2 and 3), as a reference."""
    namespace = {}
    exec(compile(SCRIPT, "fork_script", "exec"), namespace)
    return [p for seed in (2, 3) for p in namespace["fit"](seed)]


@pytest.mark.parametrize("while_training", [False, True], ids=["after_training", "while_training"])
@pytest.mark.parametrize(("method", "pools"), [("fork", 20), ("forkserver", 5), ("spawn", 2)])
def test_worker_pools_train_after_the_parent_trained(
    method, pools, while_training, expected, tmp_path
):
    script, out = tmp_path / "fork_script.py", tmp_path / "results.npz"
    script.write_text(SCRIPT)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(lc.__file__))
    env.pop("OMP_NUM_THREADS", None)  # the default threads, which the parent's passes use
    try:
        subprocess.run(
            [sys.executable, str(script), method, str(int(while_training)), str(pools), str(out)],
            env=env,
            check=True,
            timeout=240,
            capture_output=True,
        )
    except subprocess.TimeoutExpired:
        pytest.fail(f"a {method} pool hung (no answer in 240 s)")
    with np.load(out) as saved:
        got = [saved[f"arr_{i}"] for i in range(len(saved.files))]
    assert len(got) == pools * len(expected)
    for i, value in enumerate(got):
        # The children's products run on one thread, which may round differently from the
        # parent's two (the product, not the engine's own passes): close, not bit for bit.
        np.testing.assert_allclose(value, expected[i % len(expected)], rtol=1e-5, atol=1e-6)
