"""Interpreter exit while a daemon thread is inside fast_fit, fast_loop, evaluate or predict
(with and without a callback and a Python op), or in trace_batch's Python forward: the process
exits cleanly with status 0, and what the main thread printed last, still in the buffer of a
piped stdout, is written out. Each case runs in a fresh child many times over, since the fault
it guards against (a thread ended inside the GIL acquire, unwinding C++ frames into
std::terminate; OpenBLAS torn down under a running product) depends on where the thread is
when the main thread finishes; one child runs several cases at once, each on its own thread."""

import subprocess
import sys
import textwrap

import pytest
from models import child_env

CHILD = textwrap.dedent(
    """
    import sys, threading, time
    import numpy as np
    import lumarc_core as lc
    from models import through_scale

    class Net(lc.Module):
        def __init__(self, variant):
            super().__init__()
            self.variant = variant
            # Wide enough that the thread spends most of its time inside the products.
            self.a = self.add_module(lc.DenseLayer(64, 512))
            self.r = self.add_module(lc.ReLULayer())
            self.b = self.add_module(lc.DenseLayer(512, 10))

        def forward(self, tape, x):
            if "python-forward" in self.variant:  # long enough for a thread switch inside it
                for _ in range(20):
                    sum(range(200))
            h = self.b(tape, self.r(tape, self.a(tape, x)))
            return through_scale(self, tape, h, 2.0) if "op" in self.variant else h

    rng = np.random.default_rng(0)
    x = rng.standard_normal((2048, 64)).astype(np.float32)
    y = rng.standard_normal((2048, 10)).astype(np.float32)

    def work(call, variant, running):
        # Every case has its own model, graph and loader.
        model = Net(variant)
        graph = lc.JITGraph(model, lc.SGD(1e-4), lc.MSELoss())
        loader = lc.DataLoader(x, y, 256)
        graph.trace_batch(loader)
        running.release()
        callback = (lambda *args: None) if "callback" in variant else None
        while True:
            if call == "fast_fit":
                graph.fast_fit(loader, loader, epochs=10**9, n_iter_no_change=10**9,
                               verbose=False, callback=callback)
            elif call == "fast_loop":
                loader.reset()
                graph.fast_loop(loader)
            elif call == "evaluate":
                loader.reset()
                graph.evaluate(loader)
            elif call == "trace_batch":  # holds the GIL, calls the Python forward
                graph.trace_batch(loader)
            else:
                model.predict(x)

    cases = [case.split(":") for case in sys.argv[1:]]
    running = threading.Semaphore(0)
    for call, variant in cases:
        threading.Thread(target=work, args=(call, variant, running), daemon=True).start()
    for _ in cases:
        running.acquire()
    time.sleep(0.1)
    print("done")  # buffered: only the interpreter's exit writes it out
    """
)

CASES = [
    ("fast_fit", "plain"),
    ("fast_fit", "callback"),
    ("fast_fit", "op"),
    ("fast_fit", "callback+op"),
    ("fast_loop", "plain"),
    ("fast_loop", "op"),
    ("evaluate", "plain"),
    ("evaluate", "op"),
    ("predict", "python-forward"),
    ("trace_batch", "python-forward"),
]
# Without the exit guard 15 to 100% of the runs of each case failed. Every child runs all the
# cases at once, each on its own daemon thread, so a case that fails one run in 20 is still
# caught with 95% certainty: (19/20)**60 < 0.05.
RUNS = 60


def run_children(script, args, runs):
    """Runs the script in `runs` fresh children; the failures, each as (status, stdout, the
    end of stderr). A clean exit prints exactly "done" and nothing on stderr."""
    failures = []
    for _ in range(runs):
        child = subprocess.run(
            [sys.executable, "-c", script, *args],
            env=child_env(),
            capture_output=True,
            text=True,
            timeout=120,
        )
        if child.returncode != 0 or child.stdout != "done\n" or child.stderr:
            failures.append((child.returncode, child.stdout, child.stderr[-300:]))
    return failures


def test_exit_while_daemon_threads_run_native_code():
    """Daemon threads inside fast_fit, fast_loop, evaluate, predict and trace_batch when the
    interpreter exits: a thread ended inside the GIL acquire unwound C++ frames into
    std::terminate, and OpenBLAS was torn down under a running product."""
    failures = run_children(CHILD, [f"{call}:{variant}" for call, variant in CASES], RUNS)
    assert not failures, f"{len(failures)} of {RUNS} runs failed: {failures[:3]}"


def test_the_exiting_thread_keeps_using_the_library(tmp_path):
    """An atexit handler that runs after the library's own (registered before the import) saves
    and predicts as usual while a daemon thread is parked in fast_fit; it must not hang."""
    script = textwrap.dedent(
        """
        import atexit, sys, threading, time
        atexit.register(lambda: (model.save_weights(sys.argv[1]), print(model.predict(x).shape)))
        import numpy as np
        import lumarc_core as lc

        class Net(lc.Module):
            def __init__(self):
                super().__init__()
                self.dense = self.add_module(lc.DenseLayer(4, 2))

            def forward(self, tape, x):
                return self.dense(tape, x)

        x = np.ones((64, 4), np.float32)
        model = Net()
        graph = lc.JITGraph(model, lc.SGD(0.0), lc.MSELoss())
        loader = lc.DataLoader(x, np.ones((64, 2), np.float32), 8)
        graph.trace_batch(loader)
        threading.Thread(target=lambda: graph.fast_fit(loader, epochs=10**9, verbose=False),
                         daemon=True).start()
        time.sleep(0.2)
        """
    )
    path = tmp_path / "w.lmc"
    child = subprocess.run(
        [sys.executable, "-c", script, str(path)],
        env=child_env(),
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert (child.returncode, child.stdout, child.stderr) == (0, "(64, 2)\n", "")
    assert path.stat().st_size == 4 + (8 + 32) + (8 + 8)


BINDINGS_CHILD = textwrap.dedent(
    """
    import copy, os, pickle, sys, tempfile, threading, time
    import numpy as np
    import lumarc_core as lc

    class Net(lc.Module):
        def __init__(self):
            super().__init__()
            self.a = self.add_module(lc.DenseLayer(64, 256))
            self.b = self.add_module(lc.DenseLayer(256, 10))

        def forward(self, tape, x):
            return self.b(tape, self.a(tape, x))

    rng = np.random.default_rng(0)
    x = rng.standard_normal((4096, 64))  # float64 and int64: the loader converts both
    y = rng.integers(0, 10, (4096, 1))
    model = Net()
    folder = tempfile.mkdtemp()
    if "onnx" in sys.argv[1]:
        # onnx's slowest dependency, seconds on a busy machine: without it the exit's bounded
        # wait would cover onnx's own import inside the binding with room to spare.
        import ml_dtypes
    WORK = {
        # __reduce_ex__, __getstate__ (arrays out), __setstate__ (arrays in), deallocation
        "deepcopy": lambda: copy.deepcopy(model),
        "pickle": lambda: pickle.loads(pickle.dumps(model, protocol=0)),
        # the argument casters convert the arrays (NumPy lets the GIL go for large copies)
        "loader": lambda: lc.DataLoader(x, y, 64),
        "views": lambda: setattr(model.a.parameters()[0], "data", x[:64, :256] * 0.5),
        # the first call imports onnx inside the binding
        "onnx": lambda: model.export_onnx(os.path.join(folder, "m.onnx"), np.float32(x[:2])),
    }
    started = []

    def loop(work):
        started.append(work)
        while True:
            work()

    for name in sys.argv[1].split("+"):
        threading.Thread(target=loop, args=(WORK[name],), daemon=True).start()
    while len(started) < len(sys.argv[1].split("+")):
        time.sleep(0.01)
    time.sleep(0.1)
    print("done")
    """
)
# Each child with onnx first spends seconds importing ml_dtypes; without the guard every run of
# that case failed, so fewer runs show it.
BINDING_CASES = {"deepcopy+pickle": 20, "loader+views": 20, "onnx": 5}


@pytest.mark.parametrize("threads", BINDING_CASES)
def test_exit_while_daemon_threads_are_inside_bindings(threads):
    """Daemon threads looping bindings that convert arrays, run Python code or import a module:
    before every binding was counted, most runs of each case crashed at exit (SIGSEGV in
    deepcopy, or an abort: a py::object released without the GIL under the Eigen caster, onnx's
    import ended half-way)."""
    runs = BINDING_CASES[threads]
    failures = run_children(BINDINGS_CHILD, [threads], runs)
    assert not failures, f"{len(failures)} of {runs} runs failed: {failures[:3]}"


def test_no_binding_runs_on_a_daemon_thread_once_the_exit_began():
    """Every function, method, constructor and property accessor of the module, called on a
    daemon thread after the exit began, parks the thread before it converts an argument: none
    returns or raises (each would raise TypeError for its missing arguments)."""
    script = textwrap.dedent(
        """
        import atexit, threading, time
        from types import WrapperDescriptorType
        atexit.register(lambda: (go.set(), time.sleep(0.5), print(sorted(returned))))
        import lumarc_core as lc

        def entries():
            for name, value in vars(lc).items():
                if callable(value) and not isinstance(value, type):
                    yield name, value
                elif isinstance(value, type) and value is not lc._Meta:
                    for attr, member in vars(value).items():
                        if isinstance(member, property):
                            for part in ("fget", "fset", "fdel"):
                                if getattr(member, part) is not None:
                                    yield f"{name}.{attr}.{part}", getattr(member, part)
                        # Not the __init__ slot of a class without constructor: pybind11's
                        # C function only raises "No constructor defined!".
                        elif callable(member) and not isinstance(member, WrapperDescriptorType):
                            yield f"{name}.{attr}", getattr(value, attr)

        go, returned = threading.Event(), []

        def call(name, fn):
            go.wait()
            try:
                fn()
            except BaseException:
                pass
            returned.append(name)

        calls = list(entries())
        for name, fn in calls:
            threading.Thread(target=call, args=(name, fn), daemon=True).start()
        print(len(calls))
        """
    )
    child = subprocess.run(
        [sys.executable, "-c", script], env=child_env(), capture_output=True, text=True, timeout=60
    )
    assert child.returncode == 0 and not child.stderr, child.stderr
    count, returned = child.stdout.splitlines()
    assert int(count) > 120 and returned == "[]"
