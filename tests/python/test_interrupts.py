"""Ctrl-C during the long GIL-free calls: SIGINT sent to a child process in the middle of
fast_fit, fast_loop and evaluate of built-in layers (and fast_fit with a Python op, where the
signal is mostly raised inside the op) ends the call with KeyboardInterrupt well
within a second, fast_fit with its best weights in place; a handler that does not raise lets
the call go on. Times are taken from the signal to the child's except clause on the shared
monotonic clock, so the child's start-up and exit on a loaded machine do not count. In
fast_fit a callback only says when the first epoch is done (and ends the run of the
handler test); the signal lands in the native work between epochs."""

import signal
import subprocess
import sys
import textwrap
import time

import pytest
from models import child_env

CHILD = textwrap.dedent(
    """
    import signal, sys, time
    import numpy as np
    import lumarc_core as lc
    from models import through_scale

    # Ctrl-C's usual handler, whatever the parent left: a shell starts its background jobs with
    # SIGINT ignored, and Python then installs none.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    method = sys.argv[1]
    # With a Python op in the trace, the signal is mostly raised inside the op's Python code.
    pyop = method.endswith("+pyop")
    method = method.removesuffix("+pyop")
    lc.set_seed(0)
    rng = np.random.default_rng(0)
    # Batches of a few milliseconds; 100 000 rows take far longer than any test waits.
    x = rng.standard_normal((100_000, 64)).astype(np.float32)
    y = np.eye(10, dtype=np.float32)[rng.integers(0, 10, len(x))]
    class Chain(lc.Module):
        def __init__(self, layers):
            super().__init__()
            self.layers = [self.add_module(layer) for layer in layers]

        def forward(self, tape, h):
            for layer in self.layers:
                h = layer(tape, h)
            return through_scale(self, tape, h) if pyop else h

    # Built-in layers (and an optional Python op): the Python forward runs at trace time, never
    # inside the calls.
    model = Chain([lc.DenseLayer(64, 1024), lc.ReLULayer(), lc.DenseLayer(1024, 1024),
                   lc.ReLULayer(), lc.DenseLayer(1024, 10)])
    graph = lc.JITGraph(model, lc.SGD(0.01), lc.SoftmaxCrossEntropyLoss())
    small = lc.DataLoader(x[:64], y[:64], 32, shuffle=False)
    big = lc.DataLoader(x, y, 32, shuffle=False)
    graph.trace_batch(small)

    handled = []
    if method.endswith("+handler"):
        method = method.removesuffix("+handler")
        signal.signal(signal.SIGINT, lambda *args: handled.append(time.monotonic()))

    # fast_fit's callback: says when the first epoch is done; stops once a handler ran.
    def running(epoch, train_loss, val_loss):
        if epoch == 0:
            print("running", flush=True)
        return not handled

    if method == "fast_fit":
        # Epochs of well under a second, validated on `small`, until the signal comes.
        mid = lc.DataLoader(x[:1000], y[:1000], 32, shuffle=False)
        call = lambda: graph.fast_fit(mid, small, epochs=10**6, tol=-1.0, verbose=False,
                                      callback=running)
    elif method == "fast_loop":
        call = lambda: graph.fast_loop(big)
    else:
        call = lambda: graph.evaluate(big)
    if method != "fast_fit":
        print("running", flush=True)
    try:
        call()
        print("returned", time.monotonic(), *handled, flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
        weights = [p.data.copy() for p in model.parameters()]
        if method == "fast_fit":
            h = graph.history
            print("history", h.interrupted, h.stopped_early, h.best_epoch, len(h.epochs))
            # The best epoch's weights: evaluating them gives the recorded best loss.
            small.reset()
            print("best", h.best_loss, graph.evaluate(small), flush=True)
        # No half-done update: the graph trains on, with finite weights.
        small.reset()
        print("finite", all(np.isfinite(w).all() for w in weights), graph.fast_loop(small)[1])
    """
)


def start_child(method):
    return subprocess.Popen(
        [sys.executable, "-c", CHILD, method],
        env=child_env(),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def signal_mid_call(method, delay=0.5):
    """Starts the child, waits (generously) until the call runs (fast_fit: its first epoch is
    done), lets it run for `delay` seconds more, sends SIGINT; returns the signal's time and the
    child's output lines."""
    with start_child(method) as child:  # closes the pipes and waits, also on failure
        try:
            ready = child.stdout.readline()  # start-up: imports, data, trace, an epoch
            assert ready.startswith("running"), ready + child.stderr.read()
            time.sleep(delay)
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            out, err = child.communicate(timeout=60)
        finally:
            child.kill()
    assert child.returncode == 0, out + err
    return sent, out.splitlines()


@pytest.mark.parametrize("method", ["fast_fit", "fast_loop", "evaluate", "fast_fit+pyop"])
def test_sigint_interrupts_the_call(method):
    sent, lines = signal_mid_call(method)
    fields = {line.split()[0]: line.split()[1:] for line in lines}
    assert "interrupted" in fields, lines
    assert float(fields["interrupted"][0]) - sent < 1.0  # checks are 50 ms apart
    assert fields["finite"] == ["True", "2"]
    if method.startswith("fast_fit"):
        interrupted, stopped_early, best_epoch, finished = fields["history"]
        assert (interrupted, stopped_early) == ("True", "False")
        assert 0 <= int(best_epoch) < int(finished)
        best_loss, now = map(float, fields["best"])
        assert abs(now - best_loss) <= 1e-6 * abs(best_loss)


@pytest.mark.skipif(sys.platform != "linux", reason="signals as on Linux")
def test_a_handler_that_does_not_raise_lets_the_call_go_on():
    """The handler runs during the call (before it returns), not after it; the callback then
    ends the run."""
    sent, lines = signal_mid_call("fast_fit+handler")
    returned = [line.split() for line in lines if line.startswith("returned")]
    assert returned, lines
    finished, handled = float(returned[0][1]), float(returned[0][2])
    assert sent <= handled < finished
    assert handled - sent < 1.0


SIGTERM_CHILD = textwrap.dedent(
    """
    import os, random, signal, sys, threading, time
    import numpy as np
    import lumarc_core as lc
    from models import through_scale

    signal.signal(signal.SIGTERM, lambda *args: sys.exit(0))

    class Net(lc.Module):
        def __init__(self):
            super().__init__()
            self.a = self.add_module(lc.DenseLayer(32, 128))
            self.r = self.add_module(lc.ReLULayer())
            self.b = self.add_module(lc.DenseLayer(128, 10))

        def forward(self, tape, x):
            return through_scale(self, tape, self.b(tape, self.r(tape, self.a(tape, x))))

    rng = np.random.default_rng(0)
    x = rng.standard_normal((1000, 32)).astype(np.float32)
    y = np.eye(10, dtype=np.float32)[rng.integers(0, 10, len(x))]
    train = lc.DataLoader(x, y, 32, seed=1)
    val = lc.DataLoader(x[:200], y[:200], 50, shuffle=False)
    random.seed(0)
    for run in range(int(sys.argv[1])):
        lc.set_seed(run)
        model = Net()
        graph = lc.JITGraph(model, lc.SGD(0.05), lc.SoftmaxCrossEntropyLoss())
        graph.trace_batch(train)
        first_epoch = threading.Event()

        def terminate(delay=random.uniform(0.0, 0.05)):
            first_epoch.wait()
            time.sleep(delay)
            os.kill(os.getpid(), signal.SIGTERM)

        sender = threading.Thread(target=terminate)
        sender.start()
        try:
            # tol=-1: every epoch improves, so the best is the last finished one.
            graph.fast_fit(train, val, epochs=10**6, tol=-1.0, verbose=False,
                           callback=lambda *args: first_epoch.set())
            print("returned", flush=True)
        except SystemExit:
            h = graph.history
            val.reset()
            # The best epoch's weights: evaluating them gives the recorded best loss.
            print("stopped", h.interrupted, h.best_epoch, len(h.epochs) - 1, h.best_loss,
                  graph.evaluate(val), flush=True)
        sender.join()
    """
)


@pytest.mark.skipif(sys.platform != "linux", reason="signals as on Linux")
def test_sigterm_whose_handler_exits_restores_the_best_weights():
    """A SystemExit raised by a SIGTERM handler, mostly inside the Python op, stops fast_fit as
    Ctrl-C does, with the best weights in place; before, most runs kept the last update while
    history.best_epoch named the last finished epoch."""
    runs = 20
    child = subprocess.run(
        [sys.executable, "-c", SIGTERM_CHILD, str(runs)],
        env=child_env(),
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert child.returncode == 0, child.stderr
    lines = [line.split() for line in child.stdout.splitlines()]
    assert len(lines) == runs and all(line[0] == "stopped" for line in lines), child.stdout
    wrong = []
    for _, interrupted, best_epoch, last_epoch, best_loss, now in lines:
        best_loss, now = float(best_loss), float(now)
        restored = abs(now - best_loss) <= 1e-6 * best_loss
        if (interrupted, best_epoch) != ("True", last_epoch) or not restored:
            wrong.append((best_epoch, last_epoch, best_loss, now))
    assert not wrong, f"{len(wrong)} of {runs} runs: {wrong[:3]}"
