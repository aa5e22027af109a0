"""A script as a user writes one: a model class, an op class and a training function defined
right here, in __main__, handed to worker processes.

    python main_script.py dask|joblib|spawn OUTPUT

Trains one model per seed on the chosen workers and pickles to OUTPUT its own process id and, per
seed, the worker's process id, the class names the worker saw, the epoch losses, the trained
parameters and the predictions (plain NumPy arrays and floats only). test_main_classes.py runs
it and repeats the same trainings in its own process from this file imported as a module.
"""

import os
import pickle
import sys

import numpy as np

import lumarc_core as lc

SEEDS = (1, 2, 3, 4)
TIMEOUT = 120  # seconds for all results; a worker that cannot unpickle a task never answers


class Softsign(lc.Op):
    """y = x / (1 + |x|), element-wise. X: batch x n, Y: batch x n."""

    def __init__(self, x, y):
        super().__init__()
        self.x, self.y = x, y

    def forward(self):
        x = self.x.data
        self.y.data = x / (1.0 + np.abs(x))
        if self.y.requires_grad and self.y.grad.shape != x.shape:
            self.y.grad = np.zeros_like(x)

    def backward(self):
        # In the forward pass this was y = x / (1 + |x|), so dx += dy / (1 + |x|)^2.
        if self.x.requires_grad:
            d = 1.0 + np.abs(self.x.data)
            self.x.grad[:] += self.y.grad / (d * d)


class Net(lc.Module):
    # Attributes in slots, as some users write them: they travel with the model too.
    __slots__ = ("width", "hidden", "out")

    def __init__(self, width):
        super().__init__()
        self.width = width
        self.hidden = self.add_module(lc.DenseLayer(3, width))
        self.out = self.add_module(lc.DenseLayer(width, 2))

    def forward(self, tape, x):
        h = self.hidden(tape, x)
        y = tape.alloc_tensor(*h.data.shape)
        op = Softsign(h, y)
        op.forward()
        tape.record_op(op)
        return self.out(tape, y)


def data(seed):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((100, 3)).astype(np.float32)
    y = np.stack([x[:, 0] * x[:, 1], np.sin(x[:, 2])], axis=1).astype(np.float32)
    return x, y


def build(seed):
    """The model as the submitting process builds it: initial weights from the seed."""
    lc.set_seed(seed)
    return Net(8)


def train(model, seed):
    """Trains `model` (built by the submitter, shipped pickled) on its seed's data."""
    x, y = data(seed)
    loader = lc.DataLoader(x, y, 16, seed=seed)
    graph = lc.JITGraph(model, lc.Adam(0.01), lc.MSELoss())
    graph.trace_batch(loader)
    history = graph.fast_fit(loader, epochs=4, verbose=False)
    return {
        "pid": os.getpid(),
        "classes": (type(model).__name__, type(model).__module__),
        "losses": list(history.train_loss),
        "params": [p.data.copy() for p in model.parameters()],
        "predictions": model.predict(x),
    }


def run(backend):
    jobs = [(build(seed), seed) for seed in SEEDS]
    if backend == "dask":
        from distributed import Client, LocalCluster, wait

        with (
            LocalCluster(
                n_workers=2,
                threads_per_worker=1,
                processes=True,
                host="127.0.0.1",
                dashboard_address="127.0.0.1:0",  # not 8787, which another cluster may hold
            ) as cluster,
            Client(cluster) as client,
        ):
            futures = [client.submit(train, model, seed, pure=False) for model, seed in jobs]
            wait(futures, timeout=TIMEOUT)
            return client.gather(futures)
    if backend == "joblib":
        from joblib import Parallel, delayed

        return Parallel(n_jobs=2, timeout=TIMEOUT)(delayed(train)(m, s) for m, s in jobs)
    if backend == "spawn":
        import multiprocessing

        with multiprocessing.get_context("spawn").Pool(2) as pool:
            return pool.starmap_async(train, jobs).get(TIMEOUT)
    raise SystemExit(f"unknown backend {backend!r}")


if __name__ == "__main__":
    results = run(sys.argv[1])
    with open(sys.argv[2], "wb") as f:
        pickle.dump({"pid": os.getpid(), "results": results}, f)
