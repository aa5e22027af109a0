"""set_blas and get_blas: the products on OpenBLAS (the default) or on MKL, loaded at run time.
Every training path on each library against float64 NumPy, MKL's bits at one and two threads,
and the refusals: an unknown name, MKL missing or broken, a switch during a running call."""

import json
import os
import re
import subprocess
import sys
import threading

import numpy as np
import pytest
from models import mkl_unavailable, through_scale

import lumarc_core as lc

WITHOUT_MKL = pytest.mark.skipif(mkl_unavailable() is not None, reason=str(mkl_unavailable()))
LIBRARIES = ["openblas", pytest.param("mkl", marks=WITHOUT_MKL)]


@pytest.fixture
def library(request):
    """The products on the library named by the parameter for one test, then OpenBLAS again."""
    lc.set_blas(request.param)
    assert lc.get_blas() == request.param
    yield request.param
    lc.set_blas("openblas")


class Net(lc.Module):
    def __init__(self, sizes, python_op=False):
        super().__init__()
        self.python_op = python_op
        self.hidden = self.add_module(lc.DenseLayer(sizes[0], sizes[1]))
        self.act = self.add_module(lc.ReLULayer())
        self.out = self.add_module(lc.DenseLayer(sizes[1], sizes[2]))

    def forward(self, tape, x):
        y = self.out(tape, self.act(tape, self.hidden(tape, x)))
        return through_scale(self, tape, y) if self.python_op else y


def reference(params, x, t):
    """float64 logits, mean softmax cross-entropy and gradients of the two-layer ReLU MLP."""
    w1, b1, w2, b2 = (p.astype(np.float64) for p in params)
    x, t = x.astype(np.float64), t.astype(np.float64)
    a = x @ w1 + b1
    h = np.maximum(a, 0.0)
    z = h @ w2 + b2
    e = np.exp(z - z.max(axis=1, keepdims=True))
    p = e / e.sum(axis=1, keepdims=True)
    loss = -np.sum(t * np.log(p)) / len(x)
    gz = (p - t) / len(x)
    ga = (gz @ w2.T) * (a > 0)
    return z, loss, [x.T @ ga, ga.sum(0, keepdims=True), h.T @ gz, gz.sum(0, keepdims=True)]


# Small products run through MKL's generated kernels, the wider ones through its sgemm.
SIZES = {"small": ((5, 16, 3), 24), "wide": ((256, 384, 10), 160)}
LR = 0.05


@pytest.mark.parametrize("library", LIBRARIES, indirect=True)
@pytest.mark.parametrize("size", SIZES)
def test_every_training_path_matches_float64_numpy(library, size):
    sizes, rows = SIZES[size]
    rng = np.random.default_rng(8)
    x = rng.standard_normal((rows, sizes[0])).astype(np.float32)
    t = np.eye(sizes[2], dtype=np.float32)[rng.integers(0, sizes[2], rows)]
    lc.set_seed(4)
    init = [p.data.copy() for p in Net(sizes).parameters()]

    def close(got, want, what):
        np.testing.assert_allclose(
            got, np.reshape(want, np.shape(got)), rtol=2e-4, atol=2e-6, err_msg=f"{library}, {what}"
        )

    # The tape by hand: forward, loss, backward.
    model = Net(sizes)
    for p, v in zip(model.parameters(), init, strict=True):
        p.data[...] = v
    tape = lc.Tape()
    out = model(tape, tape.push_tensor(x, False))
    loss = lc.SoftmaxCrossEntropyLoss().forward(out, tape.push_tensor(t, False))
    tape.backward()
    z, want_loss, grads = reference(init, x, t)
    close(out.data, z, "tape forward")
    close(loss, want_loss, "tape loss")
    for i, (p, g) in enumerate(zip(model.parameters(), grads, strict=True)):
        close(p.grad, g, f"tape gradient {i}")

    # Traced training, replayed op by op (a Python op in the trace) and through the fused plan:
    # four SGD steps over two batches, then predict and evaluate.
    want = [p.astype(np.float64) for p in init]
    half = rows // 2
    for _ in range(2):
        for s in (slice(0, half), slice(half, rows)):
            want = [w - LR * g for w, g in zip(want, reference(want, x[s], t[s])[2], strict=True)]
    for python_op in (True, False):
        what = "op-by-op replay" if python_op else "fused replay"
        model = Net(sizes, python_op)
        for p, v in zip(model.parameters(), init, strict=True):
            p.data[...] = v
        graph = lc.JITGraph(model, lc.SGD(LR), lc.SoftmaxCrossEntropyLoss())
        loader = lc.DataLoader(x, t, half, shuffle=False)
        graph.trace_batch(loader)
        graph.fast_loop(loader)
        loader.reset()
        assert graph.fast_loop(loader)[1] == 2
        for i, (p, w) in enumerate(zip(model.parameters(), want, strict=True)):
            close(p.data, w, f"{what}: parameter {i} after four steps")
        z, want_loss, _ = reference(want, x, t)
        close(model.predict(x), z, f"{what}: predict")
        close(graph.evaluate(lc.DataLoader(x, t, 7, shuffle=False)), want_loss, f"{what}: evaluate")


# Batches of 2048 rows: the weight gradients' products (256 x 256, summed over the 2048 rows) are
# the ones MKL splits along the sum at two threads, unless its strict mode is on.
CHILD = """
import ctypes, json, sys
import numpy as np
import lumarc_core as lc
from models import MLP

lc.set_blas("mkl")
import importlib.metadata
runtime = next(f.locate() for f in importlib.metadata.distribution("mkl").files
               if f.name.startswith("libmkl_rt.so"))
threads = ctypes.CDLL(str(runtime)).MKL_Get_Max_Threads()  # the library lumarc loaded
rng = np.random.default_rng(5)
x = rng.standard_normal((4096, 256)).astype(np.float32)
t = np.eye(10, dtype=np.float32)[rng.integers(0, 10, 4096)]
lc.set_seed(6)
model = MLP((256, 256, 10))
graph = lc.JITGraph(model, lc.Adam(0.01), lc.SoftmaxCrossEntropyLoss())
loader = lc.DataLoader(x, t, 2048)
graph.trace_batch(loader)
graph.fast_fit(loader, epochs=2, verbose=False)
np.savez(sys.argv[1], *[p.data for p in model.parameters()], predict=model.predict(x))
print(json.dumps({"threads": threads}))
"""


@WITHOUT_MKL
def test_mkl_gives_the_same_bits_at_one_and_two_threads(tmp_path):
    """Without MKL's strict reproducible mode its sgemm splits long sums by thread count."""
    results = {}
    for threads in (1, 2):
        out = tmp_path / f"out{threads}.npz"
        env = dict(
            os.environ,
            OMP_NUM_THREADS=str(threads),
            MKL_NUM_THREADS=str(threads),
            PYTHONPATH=os.pathsep.join([os.path.dirname(lc.__file__), os.path.dirname(__file__)]),
        )
        child = subprocess.run(
            [sys.executable, "-c", CHILD, str(out)],
            env=env,
            check=True,
            timeout=120,
            capture_output=True,
            text=True,
        )
        assert json.loads(child.stdout.splitlines()[-1])["threads"] == threads
        with np.load(out) as saved:
            results[threads] = {k: saved[k] for k in saved.files}
    for key, one in results[1].items():
        assert one.tobytes() == results[2][key].tobytes(), f"{key} differs at 1 and 2 threads"


def cpu_vendor():
    with open("/proc/cpuinfo") as info:
        return next(
            (line.split(":")[1].strip() for line in info if line.startswith("vendor_id")), ""
        )


@pytest.mark.skipif(
    mkl_unavailable() is not None and "not installed" in mkl_unavailable(),
    reason="MKL is not installed",
)
def test_mkl_runs_on_intel_and_says_why_not_elsewhere():
    """MKL's strict reproducible mode exists on Intel's AVX2 processors and newer; on another
    maker's, MKL runs its generic path and refuses the mode, which set_blas says as it is."""
    if cpu_vendor() == "GenuineIntel":
        assert mkl_unavailable() is None
    else:
        assert re.search(
            r"no strict reproducible mode .* on this processor: MKL runs its generic 'compatible' "
            r"code path on processors not made by Intel.*use set_blas\('openblas'\)",
            mkl_unavailable(),
        )


REFUSALS = """
import importlib.metadata, json, sys
import lumarc_core as lc

class Dist:  # an installed 'mkl' whose files are not what they should be
    def __init__(self, files):
        self.files, self.version = files, "2026.2.0"

class File:
    def __init__(self, path):
        self.name, self.path = path.rsplit("/", 1)[-1], path
    def locate(self):
        return self.path

def missing(name):
    raise importlib.metadata.PackageNotFoundError(name)

cases = {"not installed": missing,
         "no libmkl_rt": lambda name: Dist([File("/x/libmkl_core.so.3")]),
         "not loadable": lambda name: Dist([File(sys.argv[1] + "/libmkl_rt.so.3")])}
found = {"default": lc.get_blas()}
for case, distribution in cases.items():
    importlib.metadata.distribution = distribution
    try:
        lc.set_blas("mkl")
        found[case] = "switched"
    except RuntimeError as e:
        found[case] = [str(e), lc.get_blas()]
print(json.dumps(found))
"""


def test_mkl_missing_or_broken_is_refused_with_what_to_install(tmp_path):
    # A fresh interpreter, whether or not this one has loaded MKL; the 'mkl' distribution is
    # looked up at each attempt, so replacing the lookup stands for each broken environment.
    (tmp_path / "libmkl_core.so.3").write_bytes(b"")
    (tmp_path / "libmkl_gnu_thread.so.3").write_bytes(b"")
    (tmp_path / "libmkl_rt.so.3").write_bytes(b"not a library")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(lc.__file__))
    child = subprocess.run(
        [sys.executable, "-c", REFUSALS, str(tmp_path)],
        env=env,
        check=True,
        timeout=60,
        capture_output=True,
        text=True,
    )
    found = json.loads(child.stdout)
    assert found.pop("default") == "openblas"
    wanted = {
        "not installed": r"MKL is not installed.*pip install 'lumarc-core\[mkl\]'",
        "no libmkl_rt": r"lists no libmkl_rt\.so; reinstall it with pip install",
        "not loadable": rf"cannot load {tmp_path}/libmkl_rt\.so\.3: .*reinstall",
    }
    for case, pattern in wanted.items():
        message, in_use = found[case]
        assert in_use == "openblas", case
        assert re.search(pattern, message), f"{case}: {message}"


def test_unknown_library_is_a_value_error():
    with pytest.raises(ValueError, match="library must be 'openblas' or 'mkl', got 'MKL'"):
        lc.set_blas("MKL")
    assert lc.get_blas() == "openblas"


def test_switching_during_a_running_call_is_refused():
    """A switch part-way through training would mix two libraries' rounding in one run."""
    rng = np.random.default_rng(1)
    x = rng.standard_normal((40, 5)).astype(np.float32)
    graph = lc.JITGraph(Net((5, 8, 2)), lc.SGD(), lc.MSELoss())
    loader = lc.DataLoader(x, x[:, :2], 10)
    graph.trace_batch(loader)
    inside, paused, resume = [], threading.Event(), threading.Event()

    def callback(epoch, train_loss, val_loss):
        try:
            lc.set_blas("mkl")  # from the training thread itself, inside the call
        except RuntimeError as e:
            inside.append(str(e))
        paused.set()
        resume.wait(30)

    worker = threading.Thread(
        target=graph.fast_fit,
        args=(loader,),
        kwargs={"epochs": 1, "verbose": False, "callback": callback},
    )
    worker.start()
    try:
        assert paused.wait(30)
        with pytest.raises(
            RuntimeError, match="a training, evaluation or inference call is running"
        ):
            lc.set_blas("mkl")
    finally:
        resume.set()
        worker.join(30)
    assert len(inside) == 1 and "call is running" in inside[0]
    assert lc.get_blas() == "openblas"
