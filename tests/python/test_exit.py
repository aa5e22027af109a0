"""Interpreter exit while a daemon thread is inside fast_fit, fast_loop, evaluate or predict
(with and without a callback and a Python op), or in trace_batch's Python forward: the process
exits cleanly with status 0, and what the main thread printed last, still in the buffer of a
piped stdout, is written out. Each case runs in a fresh child many times over, since the fault
it guards against (a thread ended inside the GIL acquire, unwinding C++ frames into
std::terminate; OpenBLAS torn down under a running product) depends on where the thread is
when the main thread finishes."""

import os
import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent(
    """
    import sys, threading, time
    import numpy as np
    import lumarc_core as lc

    call, variant = sys.argv[1], sys.argv[2]

    class Double(lc.Op):
        def __init__(self, x, y):
            super().__init__()
            self.x, self.y = x, y

        def forward(self):
            self.y.data = self.x.data * 2

        def backward(self):
            self.x.grad[:] += 2 * self.y.grad

    class Net(lc.Module):
        def __init__(self):
            super().__init__()
            # Wide enough that the thread spends most of its time inside the products.
            self.a = self.add_module(lc.DenseLayer(64, 512))
            self.r = self.add_module(lc.ReLULayer())
            self.b = self.add_module(lc.DenseLayer(512, 10))

        def forward(self, tape, x):
            if "python-forward" in variant:  # long enough for a thread switch inside it
                for _ in range(20):
                    sum(range(200))
            h = self.b(tape, self.r(tape, self.a(tape, x)))
            if "op" in variant:
                y = tape.alloc_tensor(*h.data.shape)
                self.op = Double(h, y)
                self.op.forward()
                tape.record_op(self.op)
                h = y
            return h

    rng = np.random.default_rng(0)
    x = rng.standard_normal((2048, 64)).astype(np.float32)
    y = rng.standard_normal((2048, 10)).astype(np.float32)
    model = Net()
    graph = lc.JITGraph(model, lc.SGD(1e-4), lc.MSELoss())
    loader = lc.DataLoader(x, y, 256)
    graph.trace_batch(loader)
    running = threading.Event()

    def work():
        running.set()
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

    threading.Thread(target=work, daemon=True).start()
    running.wait()
    time.sleep(0.1)
    print("done")  # buffered: only the interpreter's exit writes it out
    """
)

CASES = [("fast_fit", "plain"), ("fast_fit", "callback"), ("fast_fit", "op"),
         ("fast_fit", "callback+op"), ("fast_loop", "plain"), ("fast_loop", "op"),
         ("evaluate", "plain"), ("evaluate", "op"), ("predict", "python-forward"),
         ("trace_batch", "python-forward")]
RUNS = 20  # without the exit guard 15 to 100% of the runs of a case failed


def child_env():
    env = dict(os.environ)
    build_dir = env.get("LUMARC_BUILD_DIR")
    if build_dir:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [build_dir, env.get("PYTHONPATH")]))
    return env


@pytest.mark.parametrize("call, variant", CASES, ids=[f"{c}-{v}" for c, v in CASES])
def test_exit_while_a_daemon_thread_runs_native_code(call, variant):
    env = child_env()
    failures = []
    for _ in range(RUNS):
        child = subprocess.run([sys.executable, "-c", CHILD, call, variant], env=env,
                               capture_output=True, text=True, timeout=120)
        if child.returncode != 0 or child.stdout != "done\n" or child.stderr:
            failures.append((child.returncode, child.stdout, child.stderr[-300:]))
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
    child = subprocess.run([sys.executable, "-c", script, str(path)], env=child_env(),
                           capture_output=True, text=True, timeout=60)
    assert (child.returncode, child.stdout, child.stderr) == (0, "(64, 2)\n", "")
    assert path.stat().st_size == 4 + (8 + 32) + (8 + 8)
