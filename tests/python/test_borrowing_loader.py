"""DataLoader(copy=False): the loader reads the caller's arrays in place (np.memmap included)
instead of copying them, and must deliver exactly what the copying loader delivers: the same
batches for the same seed, the same trained weights, losses and History, bit for bit."""

import gc
import os
import pickle
import subprocess
import sys
import textwrap
import weakref

import numpy as np
import pytest
from models import Spy, child_env, leaky_mlp, three_classes

import lumarc_core as lc


def epochs_of(loader, x_cols, y_cols, epochs=3):
    """The feature batches of `epochs` epochs, taken by replay (the model's output is its
    input, so MSELoss needs as many target columns as features)."""
    model = Spy()
    graph = lc.JITGraph(model, lc.SGD(0.0), lc.MSELoss())
    graph.trace_batch(lc.DataLoader(np.zeros((1, x_cols)), np.zeros((1, y_cols)), 1))
    model.seen.clear()
    for _ in range(epochs):
        graph.evaluate(loader)
        loader.reset()
    return model.seen


@pytest.fixture(scope="module")
def data():
    x, labels = three_classes(np.random.default_rng(3), 203)
    return x, np.eye(3, dtype=np.float32)[labels]


@pytest.mark.parametrize("seed", [None, 17])
@pytest.mark.parametrize("shuffle, drop_last", [(True, False), (True, True), (False, False)])
def test_same_batches_as_the_copying_loader(data, seed, shuffle, drop_last, tmp_path):
    x, y = data
    both = np.hstack([x, y])  # features and targets in one array: the replay shows features
    mapped = np.memmap(tmp_path / "x.f32", np.float32, mode="w+", shape=both.shape)
    mapped[:] = both

    def batches(source, copy):
        lc.set_seed(5)
        loader = lc.DataLoader(source, both, 32, shuffle, drop_last, seed, copy=copy)
        return epochs_of(loader, both.shape[1], both.shape[1])

    expected = batches(both, True)
    assert len(expected) == 3 * (6 if drop_last else 7)
    for source in (both, mapped):
        got = batches(source, False)
        assert len(got) == len(expected)
        for g, e in zip(got, expected, strict=True):
            assert g.tobytes() == e.tobytes()
    # The epochs are not all alike when shuffling: the comparison covers the reorder.
    assert shuffle == (expected[0].tobytes() != expected[len(expected) // 3].tobytes())


def test_one_dimensional_arrays_are_columns():
    x = np.arange(5, dtype=np.float32)
    got = epochs_of(lc.DataLoader(x, x, 2, shuffle=False, copy=False), 1, 1, epochs=1)
    assert [b.tolist() for b in got] == [[[0], [1]], [[2], [3]], [[4]]]


def train(x, y, copy):
    """fast_fit with validation and early stopping; everything the run produces."""
    lc.set_seed(11)
    model = leaky_mlp((5, 16, 3))
    train_loader = lc.DataLoader(x[:150], y[:150], 16, copy=copy)
    val_loader = lc.DataLoader(x[150:], y[150:], 20, shuffle=False, copy=copy)
    graph = lc.JITGraph(model, lc.Adam(0.02), lc.SoftmaxCrossEntropyLoss(), lc.L2Regularizer(1e-3))
    first = graph.trace_batch(train_loader)
    history = graph.fast_fit(
        train_loader, val_loader, epochs=60, tol=1e-3, n_iter_no_change=3, verbose=False
    )
    loop = graph.fast_loop(train_loader)
    train_loader.reset()
    loop_again = graph.fast_loop(train_loader)
    val_loader.reset()
    return {
        "trace": first,
        "history": (
            history.epochs,
            history.train_loss,
            history.val_loss,
            history.best_epoch,
            history.best_loss,
            history.stopped_early,
        ),
        "loops": (loop, loop_again),
        "evaluate": graph.evaluate(val_loader),
        "params": [p.data.tobytes() for p in model.parameters()],
        "predict": model.predict(x).tobytes(),
    }


def test_same_training_as_the_copying_loader(data):
    x, y = data
    expected = train(x, y, True)
    assert expected["history"][5], "the run must stop early to cover the restore"
    got = train(x, y, False)
    assert got == expected


@pytest.mark.parametrize(
    "X, match",
    [
        (np.zeros((4, 3)), "got a 2-D float64 array"),
        (np.zeros((3, 4), np.float32).T, "got a 2-D float32 array that is not C-contiguous"),
        (np.zeros((4, 6), np.float32)[:, ::2], "not C-contiguous"),
        (np.zeros((4, 3), ">f4"), "got a 2-D >f4 array"),
        ([[0.0, 1.0, 2.0]] * 4, "got list"),
        (np.zeros((4, 3), np.float16), "got a 2-D float16 array"),
    ],
    ids=["float64", "transposed", "strided", "big-endian", "list", "float16"],
)
def test_what_cannot_be_borrowed_is_refused_with_what_to_pass(X, match):
    y = np.zeros((4, 1), np.float32)
    with pytest.raises(TypeError, match=match) as raised:
        lc.DataLoader(X, y, 2, copy=False)
    assert "pass np.ascontiguousarray(X, dtype=np.float32)" in str(raised.value)
    with pytest.raises(TypeError, match="DataLoader\\(copy=False\\): y must be a C-contiguous"):
        lc.DataLoader(y, X, 2, copy=False)
    lc.DataLoader(X, y, 2)  # the copying loader converts each of them


@pytest.mark.parametrize(
    "call, error, match",
    [
        (
            lambda z: lc.DataLoader(z(5, 2), z(4, 1), 2, copy=False),
            RuntimeError,
            "^Features and Targets must have same row count.$",
        ),
        (
            lambda z: lc.DataLoader(z(4, 1), z(4, 1), 0, copy=False),
            RuntimeError,
            "batch_size must be at least 1",
        ),
        (lambda z: lc.DataLoader(z(2, 2)[None], z(2, 1), 1, copy=False), TypeError, "incompatible"),
        (lambda z: lc.DataLoader(None, z(2, 1), 1, copy=False), TypeError, "incompatible"),
        (
            lambda z: lc.DataLoader(z(2, 1), z(2, 1), 1, False, False, None, False),
            TypeError,
            "incompatible",
        ),
    ],
    ids=["rows", "zero-batch", "3-d", "None", "copy-positional"],
)
def test_other_refusals_are_the_copying_loaders(call, error, match):
    with pytest.raises(error, match=match):
        call(lambda *shape: np.zeros(shape, np.float32))


def test_unaligned_arrays_are_read_from_an_aligned_copy():
    """Arrays rebuilt from a byte stream (Dask's scatter) may start at an address that is not a
    multiple of 4; reading floats there is undefined behaviour (UBSan reports it)."""
    rng = np.random.default_rng(3)
    X, y = (rng.standard_normal((37, 5)).astype(np.float32) for _ in range(2))

    def unaligned(a):
        u = np.frombuffer(bytearray(a.nbytes + 1), np.float32, a.size, offset=1).reshape(a.shape)
        u[...] = a
        return u

    Xu, yu = unaligned(X), unaligned(y)
    assert not Xu.flags.aligned and not yu.flags.aligned
    given = epochs_of(lc.DataLoader(X, y, 8, seed=4, copy=False), 5, 5)
    read = epochs_of(lc.DataLoader(Xu, yu, 8, seed=4, copy=False), 5, 5)
    assert all(np.array_equal(g, r) for g, r in zip(given, read, strict=True))


@pytest.mark.parametrize("copy", [True, False])
def test_bad_values_in_borrowed_arrays_are_found_by_their_row(copy):
    """A borrowing loader has no copy to scan: its checks must read the caller's arrays."""
    X = np.zeros((6, 2), np.float32)
    X[4, 1] = np.nan
    with pytest.raises(ValueError, match=r"^Input X contains NaN \(first in row 4, column 1\)\.$"):
        lc.DataLoader(X, np.zeros((6, 1), np.float32), 2, copy=copy)
    labels = np.array([[0], [1], [2], [1], [7], [0]], np.float32)
    loader = lc.DataLoader(np.zeros((6, 2), np.float32), labels, 2, shuffle=False, copy=copy)
    graph = lc.JITGraph(lc.DenseLayer(2, 3), lc.SGD(0.1), lc.SoftmaxCrossEntropyLoss())
    with pytest.raises(RuntimeError, match="the target of row 4 is 7"):
        graph.trace_batch(loader)


def test_reads_in_place_and_keeps_the_arrays_alive():
    x = np.arange(8, dtype=np.float32).reshape(4, 2)
    y = np.zeros((4, 2), np.float32)
    gone = weakref.ref(x)
    loader = lc.DataLoader(x, y, 4, shuffle=False, copy=False)
    x[3] = -1.0  # borrowed, not copied: the next batches show the change
    del x, y
    gc.collect()
    assert gone() is not None, "the loader keeps its arrays alive"
    assert epochs_of(loader, 2, 2, epochs=1)[0].tolist() == [[0, 1], [2, 3], [4, 5], [-1, -1]]
    with pytest.raises(TypeError, match="cannot pickle 'lumarc_core.DataLoader' object"):
        pickle.dumps(loader)
    del loader
    gc.collect()
    assert gone() is None, "and lets them go with it"


def test_a_loader_held_by_its_own_array_is_collected():
    """The loader's references to its arrays are visible to the cycle collector."""

    class Tagged(np.ndarray):
        pass

    x = np.zeros((4, 2), np.float32).view(Tagged)
    x.loader = lc.DataLoader(x, np.zeros(4, np.float32), 2, copy=False)
    gone = weakref.ref(x)
    del x
    gc.collect()
    assert gone() is None


RSS_SCRIPT = textwrap.dedent("""
    import os, sys
    import numpy as np
    import lumarc_core as lc

    def rss_anon_mb():
        with open("/proc/self/status") as f:
            line = next(l for l in f if l.startswith("RssAnon:"))
        return int(line.split()[1]) / 1024

    path = sys.argv[1]
    rows, cols = 2**21, 256  # 2 GiB of float32
    x = np.memmap(path, np.float32, mode="w+", shape=(rows, cols))
    chunk = np.random.default_rng(0).standard_normal((2**16, cols), dtype=np.float32)
    for start in range(0, rows, len(chunk)):
        x[start:start + len(chunk)] = chunk
    x.flush()
    del x, chunk
    x = np.memmap(path, np.float32, mode="r", shape=(rows, cols))
    y = np.empty((rows, 1), np.float32)
    for start in range(0, rows, 2**16):
        y[start:start + 2**16, 0] = x[start:start + 2**16, :4].sum(axis=1)
    lc.set_seed(0)
    model = lc.DenseLayer(cols, 1)
    before = rss_anon_mb()
    loader = lc.DataLoader(x, y, 8192, seed=1, copy=False)
    graph = lc.JITGraph(model, lc.SGD(1e-3), lc.MSELoss())
    graph.trace_batch(loader)
    total, batches = graph.fast_loop(loader)
    after = rss_anon_mb()
    print(f"{batches + 1} {total / batches} {after - before:.1f}")
""")


def test_training_over_a_2_gb_memory_map_adds_little_anonymous_memory(tmp_path):
    """A borrowing loader over a memory-mapped file never copies it into process memory."""
    path = tmp_path / "features.f32"
    env = child_env(tests=False, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    try:
        proc = subprocess.run(
            [sys.executable, "-c", RSS_SCRIPT, str(path)],
            env=env,
            capture_output=True,
            text=True,
            timeout=600,
        )
    finally:
        path.unlink(missing_ok=True)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    batches, mean_loss, growth_mb = proc.stdout.split()
    assert int(batches) == 2**21 // 8192  # a whole epoch was trained
    assert np.isfinite(float(mean_loss))
    # A copy of the data would be 2 GB. AddressSanitizer holds freed memory in quarantine (256 MB
    # by default) before reuse.
    limit = 320 if os.environ.get("LUMARC_SANITIZED") else 64
    assert float(growth_mb) < limit, f"RssAnon grew by {growth_mb} MB"
