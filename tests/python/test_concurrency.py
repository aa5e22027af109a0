"""Threads: several models trained and run at once from Python threads, with OpenBLAS called from
all of them, and Python-defined ops and forwards called back from inside the GIL-free calls.
Every concurrent result must equal the same work done alone. Each scenario runs in a child
interpreter with a timeout, so a deadlock fails the test instead of hanging the suite."""

import os
import subprocess
import sys
import threading

import numpy as np
import pytest

SANITIZED = bool(os.environ.get("LUMARC_SANITIZED"))
ROUNDS = 2 if SANITIZED else 4
# Wide enough that each training product is split over the threads (by the engine itself).
WIDTH = 128 if SANITIZED else 256


def lc_module():
    import lumarc_core

    return lumarc_core


def make_mlp(lc, seed, width, python_op=False):
    """Seeded MLP; with python_op, a Python-defined op (y = 2x) sits between the two layers."""
    from models import Scale  # after the child put the build on the path

    class MLP(lc.Module):
        def __init__(self):
            super().__init__()
            self.a = self.add_module(lc.DenseLayer(width, width))
            self.act = self.add_module(lc.LeakyReLULayer(0.1))
            self.b = self.add_module(lc.DenseLayer(width, 4))
            self.ops = []

        def forward(self, tape, x):
            h = self.act(tape, self.a(tape, x))
            if python_op:
                y = tape.alloc_tensor(h.data.shape[0], h.data.shape[1], h.requires_grad)
                op = Scale(h, y, 2.0)
                op.forward()
                tape.record_op(op)
                self.ops.append(op)  # the trace replays it: its Python object must live on
                h = y
            return self.b(tape, h)

    lc.set_seed(seed)
    return MLP()


def make_data(seed, width, rows=512):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, width)).astype(np.float32)
    y = np.tanh(x[:, :4] * 0.5).astype(np.float32)
    return x, y


class Trainer:
    """One model's whole training run: built and traced here, fast_fit started by run()."""

    def __init__(self, lc, seed, width, python_op=False, shuffle=None):
        """shuffle: None for the given order, an int to shuffle with loaders seeded from it, or
        "shared" to shuffle from the process-wide generator (an order that depends on the other
        threads' draws, so only for load, not for comparison)."""
        self.model = make_mlp(lc, seed, width, python_op)
        x, y = make_data(seed, width)
        on = shuffle is not None
        own = shuffle if isinstance(shuffle, int) else None
        self.train = lc.DataLoader(x[:384], y[:384], 64, shuffle=on, seed=own)
        self.val = lc.DataLoader(
            x[384:], y[384:], 64, shuffle=on, seed=None if own is None else own + 1
        )
        self.graph = lc.JITGraph(self.model, lc.Adam(0.01), lc.MSELoss(), lc.L2Regularizer(1e-4))
        self.graph.trace_batch(self.train)

    def run(self):
        self.graph.fast_fit(self.train, self.val, epochs=6, n_iter_no_change=100, verbose=False)
        return [p.data.copy() for p in self.model.parameters()]


class Predictor:
    def __init__(self, lc, seed, width, python_op=False, calls=20):
        self.model = make_mlp(lc, seed, width, python_op)
        # Rows enough for a first product of 2^27 multiply-adds, cut into blocks by rows.
        self.x = make_data(seed + 1, width, rows=(1 << 27) // (width * width))[0]
        self.calls = calls

    def run(self):
        return [self.model.predict(self.x) for _ in range(self.calls)]


PEAK_THREADS = [0]


def count_threads(done):
    """Records the most OS threads seen: more than the Python threads means OpenMP workers ran
    inside the concurrent calls."""
    while not done.wait(0.002):
        PEAK_THREADS[0] = max(PEAK_THREADS[0], len(os.listdir("/proc/self/task")))


def run_together(jobs):
    """Runs each job's run() in its own thread, started together; returns results or raises."""
    results, errors = [None] * len(jobs), []
    barrier = threading.Barrier(len(jobs))

    def target(i):
        try:
            barrier.wait()
            results[i] = jobs[i].run()
        except BaseException as e:  # reported to the main thread
            errors.append(e)

    threads = [threading.Thread(target=target, args=(i,)) for i in range(len(jobs))]
    done = threading.Event()
    watcher = threading.Thread(target=count_threads, args=(done,))
    watcher.start()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    done.set()
    watcher.join()
    if errors:
        raise errors[0]
    return results


def same(a, b):
    """Exact equality of two lists of arrays (products give the same bits on any threads)."""
    return all(np.array_equal(x, y) for x, y in zip(a, b, strict=True))


def scenario(python_code):
    lc = lc_module()
    builders = [
        lambda: Trainer(lc, 1, WIDTH, python_code),
        lambda: Trainer(lc, 2, WIDTH, python_code),
        lambda: Predictor(lc, 3, WIDTH, python_code),
    ]
    predictions = builders[2]().run()
    # Each prediction of one run must equal the first: a run is itself deterministic.
    assert all(np.array_equal(p, predictions[0]) for p in predictions)
    compare_with_solo_runs(builders)


def seeded_scenario():
    """Shuffling trainers with seeded loaders, one with a Python op, next to a trainer that
    reshuffles from the shared generator every epoch in its own GIL-free call."""
    lc = lc_module()
    builders = [
        lambda: Trainer(lc, 1, WIDTH, shuffle=101),
        lambda: Trainer(lc, 2, WIDTH, python_op=True, shuffle=202),
        lambda: Trainer(lc, 3, WIDTH, shuffle="shared"),
    ]
    compare_with_solo_runs(builders, compared=2)


def compare_with_solo_runs(builders, compared=None):
    """Runs each job alone, then all together ROUNDS times; the first `compared` jobs (all by
    default) must give the same numbers together as alone."""
    alone = [build().run() for build in builders]
    for round_ in range(ROUNDS):
        jobs = [build() for build in builders]
        together = run_together(jobs)
        for i, (solo, conc) in enumerate(zip(alone[:compared], together, strict=False)):
            if not same(solo, conc):
                worst = max(float(np.max(np.abs(a - b))) for a, b in zip(solo, conc, strict=True))
                raise AssertionError(
                    f"round {round_}: job {i} differs from its solo run "
                    f"(largest difference {worst})"
                )
    print(
        f"{ROUNDS} concurrent rounds, results equal to the solo runs "
        f"(up to {PEAK_THREADS[0]} OS threads at once)"
    )


def run_child(name, timeout, marker="results equal to the solo runs", env=None):
    env = dict(os.environ, **(env or {}))
    import lumarc_core

    env["LUMARC_BUILD_DIR"] = os.path.dirname(lumarc_core.__file__)
    out = subprocess.run(
        [sys.executable, os.path.abspath(__file__), name],
        env=env,
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    assert out.returncode == 0, (out.stdout + out.stderr)[-4000:]
    assert marker in out.stdout, out.stdout


TIMEOUT = 900 if SANITIZED else 240


def test_two_trainings_and_a_prediction_at_once_match_their_solo_runs():
    """fast_fit on two models and predict on a third, in three threads: same numbers as alone."""
    run_child("native", TIMEOUT)


def test_python_ops_and_forwards_inside_gil_free_calls_from_several_threads():
    """A Python op replayed by fast_fit and a Python forward run by predict, from three threads
    at once: each takes the GIL for its own calls, nothing deadlocks, the numbers match."""
    run_child("python", TIMEOUT)


def test_same_graph_from_two_threads_is_refused_not_corrupted():
    """A graph driven from two threads at once must refuse the second call, not race."""
    run_child("shared-graph", TIMEOUT, marker="second call refused")


@pytest.mark.parametrize("blas_threads", [None, "1"], ids=["blas-default", "blas-1"])
def test_seeded_shuffling_trainings_in_threads_match_their_solo_runs(blas_threads):
    """Seeded loaders reshuffle inside fast_fit in several threads at once, next to a loader that
    reshuffles from the shared generator: each seeded run gives its solo numbers, bit for bit,
    with OpenBLAS's own worker threads and with one BLAS thread per model."""
    # OMP_NUM_THREADS: the OpenMP build of OpenBLAS ignores OPENBLAS_NUM_THREADS.
    run_child("seeded", TIMEOUT, env={"OMP_NUM_THREADS": blas_threads} if blas_threads else None)


def shared_graph():
    lc = lc_module()
    trainer = Trainer(lc, 5, 64, python_op=True)
    refused, finished = [], []
    entered, gate = threading.Event(), threading.Event()

    # The Python op blocks the first fast_fit inside the graph until the second call was tried.
    def block():
        entered.set()
        gate.wait(timeout=60)

    trainer.model.ops[0].before = block

    def first():
        trainer.graph.fast_fit(trainer.train, epochs=1, verbose=False)
        finished.append(True)

    t = threading.Thread(target=first)
    t.start()
    try:
        assert entered.wait(timeout=60)
        trainer.graph.evaluate(trainer.val)
    except RuntimeError as e:
        refused.append(str(e))
    finally:
        gate.set()
        t.join()
    assert finished and refused and "another call on the same graph" in refused[0], refused
    print("second call refused")


if __name__ == "__main__":
    build = os.environ.get("LUMARC_BUILD_DIR")
    if build:
        sys.path.insert(0, build)
    {
        "native": lambda: scenario(False),
        "python": lambda: scenario(True),
        "seeded": seeded_scenario,
        "shared-graph": shared_graph,
    }[sys.argv[1]]()
