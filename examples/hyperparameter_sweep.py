"""A hyperparameter sweep with k-fold cross-validation on scikit-learn's digits, run on Dask.

Every task trains one model on one fold: the client builds the model (so its initial weights come
from one seed, whatever runs the task), ships it to a worker, which trains it with `fast_fit` on
seeded loaders and sends back its scores and the trained model. A task's result therefore depends
on its arguments alone: on a cluster, in a thread pool or in this process it is the same, bit for
bit.

    python examples/hyperparameter_sweep.py                 # LocalCluster of worker processes
    python examples/hyperparameter_sweep.py --scheduler tcp://HOST:8786   # an existing cluster
    python examples/hyperparameter_sweep.py --threads 2     # a thread pool, without Dask

The workers of an existing cluster need lumarc_core (see the README on the portable wheel), not
this file: the client uploads it to them. The script prints a table of the
results, writes a plot of the mean validation loss over the grid and saves the best model.
"""

from __future__ import annotations

import argparse
import itertools
import pickle
import sys
import time
from collections.abc import Callable, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np
from sklearn.datasets import load_digits

import lumarc_core as lc

N_CLASSES = 10


class DigitsMLP(lc.Module):
    """64 pixels -> dense -> leaky ReLU -> dense -> 10 class scores."""

    def __init__(self, width: int) -> None:
        super().__init__()
        self.width = width
        self.hidden = self.add_module(lc.DenseLayer(64, width))
        self.act = self.add_module(lc.LeakyReLULayer(0.01))
        self.scores = self.add_module(lc.DenseLayer(width, N_CLASSES))

    def forward(self, tape: lc.Tape, x: lc.Tensor) -> lc.Tensor:
        return self.scores(tape, self.act(tape, self.hidden(tape, x)))


@dataclass(frozen=True)
class Config:
    width: int
    learning_rate: float
    l2: float


@dataclass
class Task:
    """Everything one training run needs; pickled to the worker that runs it."""

    config: Config
    fold: int
    model: DigitsMLP
    x_train: np.ndarray
    y_train: np.ndarray
    x_val: np.ndarray
    y_val: np.ndarray
    epochs: int
    seed: int


@dataclass
class Result:
    config: Config
    fold: int
    train_loss: float
    val_loss: float
    val_accuracy: float
    model: DigitsMLP = field(repr=False)
    seconds: float = field(default=0.0, compare=False)


def digits() -> tuple[np.ndarray, np.ndarray]:
    """Scaled pixels (0..16 -> 0..1) and one-hot labels."""
    data = load_digits()
    x = (data.data / 16.0).astype(np.float32)
    y: np.ndarray = np.eye(N_CLASSES, dtype=np.float32)[data.target]
    return x, y


def make_tasks(configs: Sequence[Config], folds: int, epochs: int, seed: int,
               rows: int | None = None) -> list[Task]:
    """One task per configuration and fold; fold k validates on every folds-th row from k of a
    seeded permutation. Every model is built here, from a seed of its own."""
    x, y = digits()
    order = np.random.default_rng(seed).permutation(len(x))[:rows]
    tasks = []
    for c, config in enumerate(configs):
        lc.set_seed(seed + c)  # one initialisation per configuration, shared by its folds
        initial = DigitsMLP(config.width)
        for k in range(folds):
            val = order[k::folds]
            train = np.setdiff1d(order, val)
            model = pickle.loads(pickle.dumps(initial))  # each fold trains its own copy
            tasks.append(Task(config, k, model, x[train], y[train], x[val], y[val], epochs,
                              seed + 1000 * c + k))
    return tasks


def run_task(task: Task) -> Result:
    """Trains the task's model; the loaders shuffle from their own seeds, so nothing else in the
    process (other tasks in other threads included) changes the result."""
    start = time.perf_counter()
    model = task.model
    train = lc.DataLoader(task.x_train, task.y_train, 32, seed=task.seed)
    val = lc.DataLoader(task.x_val, task.y_val, 256, shuffle=False)
    graph = lc.JITGraph(model, lc.Adam(task.config.learning_rate), lc.SoftmaxCrossEntropyLoss(),
                        lc.L2Regularizer(task.config.l2))
    graph.trace_batch(train)
    graph.fast_fit(train, val, epochs=task.epochs, n_iter_no_change=5, verbose=False)
    train.reset()
    val.reset()
    train_loss = graph.evaluate(train)
    val.reset()
    val_loss = graph.evaluate(val)
    predicted = model.predict(task.x_val).argmax(axis=1)
    accuracy = float(np.mean(predicted == task.y_val.argmax(axis=1)))
    return Result(task.config, task.fold, train_loss, val_loss, accuracy, model,
                  time.perf_counter() - start)


def run_with_threads(tasks: Sequence[Task], threads: int) -> list[Result]:
    with ThreadPoolExecutor(max_workers=threads) as pool:
        return list(pool.map(run_task, tasks))


def run_with_dask(make: Callable[[], list[Task]], scheduler: str | None, workers: int,
                  timeout: float | None = None) -> list[Result]:
    """Runs the tasks `make` builds on the cluster at `scheduler`, or on a LocalCluster of
    `workers` single-threaded worker processes on this machine (loopback only, one BLAS thread
    each). Raises TimeoutError when the results are not all in after `timeout` seconds."""
    from distributed import Client, LocalCluster, wait

    # Tasks and results refer to this module's classes by name, so every worker imports it:
    # the client uploads this file. Shipping the classes by value instead (cloudpickle) fails
    # for subclasses of lumarc_core's classes, whose metaclass cannot be pickled. The upload
    # reloads the module in this process too, so the tasks are built only after it.
    assert __name__ != "__main__", "run as a script, main() runs from the imported module"
    cluster = None
    if scheduler is None:
        cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                               host="127.0.0.1", dashboard_address=None,
                               env={"OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"})
    try:
        with Client(cluster if cluster is not None else scheduler) as client:
            client.upload_file(__file__)
            module = sys.modules[__name__]  # the reloaded one
            futures = client.map(module.run_task, make(), pure=False)
            wait(futures, timeout=timeout)
            results: list[Result] = client.gather(futures)
            return results
    finally:
        if cluster is not None:
            cluster.close()


def summarise(results: Sequence[Result]) -> list[tuple[Config, float, float, float]]:
    """Per configuration: mean validation loss, mean accuracy and mean training loss."""
    rows = []
    for config, group in itertools.groupby(results, key=lambda r: r.config):
        runs = list(group)
        rows.append((config, float(np.mean([r.val_loss for r in runs])),
                     float(np.mean([r.val_accuracy for r in runs])),
                     float(np.mean([r.train_loss for r in runs]))))
    return rows


def print_table(rows: Sequence[tuple[Config, float, float, float]], folds: int) -> None:
    print(f"{'width':>6} {'lr':>8} {'l2':>8} | {'val loss':>9} {'val acc':>8} {'train loss':>10}"
          f"   (mean of {folds} folds)")
    for config, val_loss, accuracy, train_loss in rows:
        print(f"{config.width:>6} {config.learning_rate:>8g} {config.l2:>8g} | "
              f"{val_loss:>9.4f} {accuracy:>8.4f} {train_loss:>10.4f}")


def plot(rows: Sequence[tuple[Config, float, float, float]], path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    labels = [f"w{c.width}\nlr {c.learning_rate:g}\nl2 {c.l2:g}" for c, *_ in rows]
    fig, ax = plt.subplots(figsize=(max(6.0, 0.9 * len(rows)), 4))
    ax.bar(range(len(rows)), [val for _, val, _, _ in rows])
    ax.set_xticks(range(len(rows)), labels, fontsize=7)
    ax.set_ylabel("mean validation loss")
    ax.set_title("Digits: k-fold cross-validation over the grid")
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0] if __doc__ else None)
    p.add_argument("--widths", type=int, nargs="+", default=[32, 64, 128])
    p.add_argument("--learning-rates", type=float, nargs="+", default=[0.003, 0.01])
    p.add_argument("--l2", type=float, nargs="+", default=[0.0, 1e-4, 1e-3])
    p.add_argument("--folds", type=int, default=5)
    p.add_argument("--epochs", type=int, default=30)
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--rows", type=int, default=None, help="use only this many samples")
    p.add_argument("--scheduler", help="address of an existing Dask scheduler, tcp://HOST:PORT")
    p.add_argument("--workers", type=int, default=2, help="LocalCluster worker processes")
    p.add_argument("--threads", type=int, help="run in a thread pool of N threads, without Dask")
    p.add_argument("--out-dir", type=Path, default=Path(__file__).resolve().parent / "output")
    p.add_argument("--no-plot", action="store_true")
    return p.parse_args(argv)


def main(argv: Sequence[str] | None = None) -> None:
    args = parse_args(argv)
    configs = [Config(w, lr, l2) for w, lr, l2 in
               itertools.product(args.widths, args.learning_rates, args.l2)]
    if args.folds < 2:
        raise SystemExit("--folds must be at least 2")

    def make() -> list[Task]:
        return make_tasks(configs, args.folds, args.epochs, args.seed, args.rows)

    start = time.perf_counter()
    if args.threads:
        where = f"a pool of {args.threads} threads"
        results = run_with_threads(make(), args.threads)
    else:
        where = args.scheduler or f"a LocalCluster of {args.workers} worker processes"
        results = run_with_dask(make, args.scheduler, args.workers)
    elapsed = time.perf_counter() - start
    print(f"{len(results)} tasks ({len(configs)} configurations x {args.folds} folds, "
          f"{args.epochs} epochs) on {where}: {elapsed:.2f} s")
    rows = summarise(results)
    print_table(rows, args.folds)

    args.out_dir.mkdir(parents=True, exist_ok=True)
    best_config = min(rows, key=lambda row: row[1])[0]
    best = min((r for r in results if r.config == best_config), key=lambda r: r.val_loss)
    with open(args.out_dir / "sweep_best.pkl", "wb") as f:
        pickle.dump(best.model, f)
    best.model.save_weights(str(args.out_dir / "sweep_best.lmc"))
    print(f"Best: width {best_config.width}, learning rate {best_config.learning_rate:g}, "
          f"l2 {best_config.l2:g}; its fold-{best.fold} model saved to "
          f"{args.out_dir / 'sweep_best.pkl'} and {args.out_dir / 'sweep_best.lmc'}")
    if not args.no_plot:
        plot(rows, args.out_dir / "sweep_val_loss.png")
        print(f"Plot of the mean validation loss written to {args.out_dir / 'sweep_val_loss.png'}")


if __name__ == "__main__":
    # Through the module's own name, so that what the tasks carry is importable on the workers.
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    import hyperparameter_sweep

    hyperparameter_sweep.main()
