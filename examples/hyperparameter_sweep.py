"""Hyperparameter sweep on Dask
============================

A hyperparameter sweep with k-fold cross-validation on scikit-learn's digits, run on Dask.

One run trains one configuration on one fold. The client sends the data and the initial models
(one per hidden width, from one seed, so every configuration of a width starts from the same
weights) to every worker once, then hands out the runs in groups, each group one task, long
enough that the scheduler's cost per task does not count. A worker trains each run of its group
with `fast_fit` on seeded loaders and sends back the scores and the trained model. A run's result
therefore depends on its arguments alone: on a cluster, in a thread pool or in this process it is
the same, bit for bit.

    python examples/hyperparameter_sweep.py                 # LocalCluster of worker processes
    python examples/hyperparameter_sweep.py --scheduler tcp://HOST:8786   # an existing cluster
    python examples/hyperparameter_sweep.py --threads 2     # a thread pool, without Dask

The classes and functions below travel to the workers by value (cloudpickle), so the workers of
an existing cluster need lumarc_core (see the guide on the portable wheel) and NumPy, not this
file. The script prints a table of the results and the sweep's timing, writes a plot of the mean
validation accuracy over the grid and saves the best model. Configurations are compared by
validation accuracy, then by the validation data loss (the loss without the L2 penalty): the
penalised loss would favour the weakest L2 strength whatever the fit.
"""

from __future__ import annotations

import argparse
import copy
import itertools
import pickle
import time
from collections.abc import Sequence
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


@dataclass(frozen=True)
class Run:
    """One configuration on one fold; small, so that thousands of them make a small graph."""

    config: Config
    fold: int
    seed: int  # of the training loader's shuffling


@dataclass
class Shared:
    """What every run reads and none changes; sent to each worker once."""

    x: np.ndarray
    y: np.ndarray
    order: np.ndarray  # a seeded permutation of the samples; fold k validates on order[k::folds]
    folds: int
    epochs: int
    initial: dict[int, DigitsMLP]  # the initial model of each width


@dataclass
class Result:
    config: Config
    fold: int
    train_loss: float
    val_loss: float
    val_accuracy: float
    val_data_loss: float  # without the L2 penalty, comparable across L2 strengths
    model: DigitsMLP = field(repr=False)
    seconds: float = field(default=0.0, compare=False)


def digits() -> tuple[np.ndarray, np.ndarray]:
    """Scaled pixels (0..16 -> 0..1) and one-hot labels."""
    data = load_digits()
    x = (data.data / 16.0).astype(np.float32)
    y: np.ndarray = np.eye(N_CLASSES, dtype=np.float32)[data.target]
    return x, y


def make_shared(
    configs: Sequence[Config], folds: int, epochs: int, seed: int, rows: int | None = None
) -> Shared:
    """The data, its fold order and one initial model per width, built from `seed` here."""
    x, y = digits()
    order = np.random.default_rng(seed).permutation(len(x))[:rows]
    initial = {}
    for width in sorted({c.width for c in configs}):
        lc.set_seed(seed + width)
        initial[width] = DigitsMLP(width)
    return Shared(x, y, order, folds, epochs, initial)


def make_runs(configs: Sequence[Config], folds: int, seed: int) -> list[Run]:
    return [
        Run(config, k, seed + 1000 * c + k)
        for c, config in enumerate(configs)
        for k in range(folds)
    ]


def run_one(shared: Shared, run: Run) -> Result:
    """Trains a copy of the run's initial model; the loaders shuffle from their own seeds, so
    nothing else in the process (other runs in other threads included) changes the result."""
    start = time.perf_counter()
    val_rows = shared.order[run.fold :: shared.folds]
    train_rows = np.setdiff1d(shared.order, val_rows)
    x_train, y_train = shared.x[train_rows], shared.y[train_rows]
    x_val, y_val = shared.x[val_rows], shared.y[val_rows]
    model = copy.deepcopy(shared.initial[run.config.width])  # the shared one stays untouched
    train = lc.DataLoader(x_train, y_train, 32, seed=run.seed, copy=False)
    val = lc.DataLoader(x_val, y_val, 256, shuffle=False, copy=False)
    graph = lc.JITGraph(
        model,
        lc.Adam(run.config.learning_rate),
        lc.SoftmaxCrossEntropyLoss(),
        lc.L2Regularizer(run.config.l2),
    )
    graph.trace_batch(train)
    # Early stopping and the restore watch the data loss, which the L2 strength does not shift.
    graph.fast_fit(
        train,
        val,
        epochs=shared.epochs,
        n_iter_no_change=5,
        verbose=False,
        metrics=["data_loss"],
        monitor="val_data_loss",
    )
    train.reset()
    train_loss = graph.evaluate(train)
    val.reset()
    scores = graph.evaluate(val, metrics=["accuracy", "data_loss"])
    assert isinstance(scores, dict)  # with metrics; the loss alone (a float) without
    return Result(
        run.config,
        run.fold,
        train_loss,
        scores["loss"],
        scores["accuracy"],
        scores["data_loss"],
        model,
        time.perf_counter() - start,
    )


def run_group(shared: Shared, runs: Sequence[Run]) -> tuple[list[Result], float]:
    """One task: its runs' results and how long the task took."""
    start = time.perf_counter()
    results = [run_one(shared, run) for run in runs]
    return results, time.perf_counter() - start


def groups[T](runs: Sequence[T], n: int) -> list[list[T]]:
    """`n` groups dealt round-robin, so that each gets a like mix of widths and takes about as
    long as the others."""
    return [list(runs[i::n]) for i in range(min(n, len(runs)))]


def run_with_threads(shared: Shared, runs: Sequence[Run], threads: int) -> list[Result]:
    with ThreadPoolExecutor(max_workers=threads) as pool:
        return list(pool.map(lambda run: run_one(shared, run), runs))


@dataclass
class Timing:
    tasks: int
    wall: float  # from handing out the tasks to the last result
    task_seconds: list[float]  # each task's own time on its worker
    workers: int

    @property
    def ideal(self) -> float:
        return sum(self.task_seconds) / self.workers

    def __str__(self) -> str:
        total = sum(self.task_seconds)
        return (
            f"{self.tasks} tasks on {self.workers} workers: {self.wall:.2f} s from the first "
            f"task handed out to the last result; the tasks took {total:.2f} s in all, "
            f"{self.ideal:.2f} s per worker (the ideal), so the sweep took "
            f"{self.wall / self.ideal:.3f} x the ideal"
        )


def run_with_dask(
    shared: Shared,
    runs: Sequence[Run],
    scheduler: str | None,
    workers: int,
    tasks_per_worker: int = 8,
    timeout: float | None = None,
    timing: list[Timing] | None = None,
) -> list[Result]:
    """Runs `runs` on the cluster at `scheduler`, or on a LocalCluster of `workers`
    single-threaded worker processes on this machine (loopback only, one BLAS thread each), in
    about `tasks_per_worker` tasks per worker. Returns the results in the order of `runs`;
    appends the sweep's Timing to `timing` when given. Raises TimeoutError when the results are
    not all in after `timeout` seconds."""
    from distributed import Client, LocalCluster, wait

    cluster = None
    if scheduler is None:
        cluster = LocalCluster(
            n_workers=workers,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address="127.0.0.1:0",  # a free port: 8787 may be taken
            env={"OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"},
        )
    try:
        with Client(cluster if cluster is not None else scheduler) as client:
            n_workers = len(client.nthreads())
            # Sent once to every worker, and referred to by the tasks: no task carries the data.
            shared_on_workers = client.scatter(shared, broadcast=True, hash=False)
            indexed = list(enumerate(runs))
            parts = groups(indexed, tasks_per_worker * max(n_workers, 1))
            start = time.perf_counter()
            futures = [
                client.submit(run_indexed, shared_on_workers, part, pure=False) for part in parts
            ]
            wait(futures, timeout=timeout)
            wall = time.perf_counter() - start
            done: list[tuple[list[tuple[int, Result]], float]] = client.gather(futures)
    finally:
        if cluster is not None:
            cluster.close()
    if timing is not None:
        timing.append(Timing(len(parts), wall, [seconds for _, seconds in done], n_workers))
    ordered = sorted((item for part, _ in done for item in part), key=lambda item: item[0])
    return [result for _, result in ordered]


def run_indexed(
    shared: Shared, part: Sequence[tuple[int, Run]]
) -> tuple[list[tuple[int, Result]], float]:
    """run_group for runs numbered by their place in the sweep."""
    results, seconds = run_group(shared, [run for _, run in part])
    return list(zip([i for i, _ in part], results, strict=True)), seconds


def summarise(results: Sequence[Result]) -> list[tuple[Config, float, float, float]]:
    """Per configuration: mean validation data loss, mean accuracy and mean training loss."""
    rows = []
    for config, group in itertools.groupby(results, key=lambda r: r.config):
        runs = list(group)
        rows.append(
            (
                config,
                float(np.mean([r.val_data_loss for r in runs])),
                float(np.mean([r.val_accuracy for r in runs])),
                float(np.mean([r.train_loss for r in runs])),
            )
        )
    return rows


def ranking(row: tuple[Config, float, float, float]) -> tuple[float, float]:
    """Best first: the higher validation accuracy, then the lower validation data loss."""
    return (-row[2], row[1])


def print_table(
    rows: Sequence[tuple[Config, float, float, float]], folds: int, limit: int = 40
) -> None:
    print(
        f"{'width':>6} {'lr':>8} {'l2':>8} | {'val data':>9} {'val acc':>8} {'train loss':>10}"
        f"   (mean of {folds} folds)"
    )
    shown = rows if len(rows) <= limit else sorted(rows, key=ranking)[:limit]
    for config, val_data_loss, accuracy, train_loss in shown:
        print(
            f"{config.width:>6} {config.learning_rate:>8g} {config.l2:>8g} | "
            f"{val_data_loss:>9.4f} {accuracy:>8.4f} {train_loss:>10.4f}"
        )
    if shown is not rows:
        print(f"(the best {limit} of {len(rows)} configurations by validation accuracy)")


def plot(rows: Sequence[tuple[Config, float, float, float]], path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    labels = [f"w{c.width}\nlr {c.learning_rate:g}\nl2 {c.l2:g}" for c, *_ in rows]
    fig, ax = plt.subplots(figsize=(min(40.0, max(6.0, 0.9 * len(rows))), 4))
    ax.bar(range(len(rows)), [accuracy for _, _, accuracy, _ in rows])
    if len(rows) <= 40:
        ax.set_xticks(range(len(rows)), labels, fontsize=7)
    ax.set_ylabel("mean validation accuracy")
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
    p.add_argument(
        "--tasks-per-worker",
        type=int,
        default=8,
        help="how many tasks (groups of runs) each Dask worker gets",
    )
    p.add_argument("--threads", type=int, help="run in a thread pool of N threads, without Dask")
    p.add_argument("--out-dir", type=Path, help="where the results go (examples/output)")
    p.add_argument("--no-plot", action="store_true")
    return p.parse_args(argv)


def main(argv: Sequence[str] | None = None) -> None:
    args = parse_args(argv)
    configs = [
        Config(w, lr, l2)
        for w, lr, l2 in itertools.product(args.widths, args.learning_rates, args.l2)
    ]
    if args.folds < 2:
        raise SystemExit("--folds must be at least 2")
    shared = make_shared(configs, args.folds, args.epochs, args.seed, args.rows)
    runs = make_runs(configs, args.folds, args.seed)

    start = time.perf_counter()
    timing: list[Timing] = []
    if args.threads:
        where = f"a pool of {args.threads} threads"
        results = run_with_threads(shared, runs, args.threads)
    else:
        where = args.scheduler or f"a LocalCluster of {args.workers} worker processes"
        results = run_with_dask(
            shared, runs, args.scheduler, args.workers, args.tasks_per_worker, timing=timing
        )
    elapsed = time.perf_counter() - start
    print(
        f"{len(results)} runs ({len(configs)} configurations x {args.folds} folds, "
        f"{args.epochs} epochs) on {where}: {elapsed:.2f} s"
    )
    for t in timing:
        print(t)
    rows = summarise(results)
    print_table(rows, args.folds)

    if args.out_dir is None:  # looked up only when needed: the gallery's runs have no __file__
        args.out_dir = Path(__file__).resolve().parent / "output"
    args.out_dir.mkdir(parents=True, exist_ok=True)
    best_config = min(rows, key=ranking)[0]
    best = min(
        (r for r in results if r.config == best_config),
        key=lambda r: (-r.val_accuracy, r.val_data_loss),
    )
    with open(args.out_dir / "sweep_best.pkl", "wb") as f:
        # The class travels in the file (cloudpickle, by value): pickle.load opens it in any
        # process with lumarc_core and cloudpickle, without this script.
        try:
            import cloudpickle

            cloudpickle.dump(best.model, f)
        except ImportError:
            pickle.dump(best.model, f)
    best.model.save_weights(str(args.out_dir / "sweep_best.lmc"))
    print(
        f"Best: width {best_config.width}, learning rate {best_config.learning_rate:g}, "
        f"l2 {best_config.l2:g}; its fold-{best.fold} model saved to "
        f"{args.out_dir / 'sweep_best.pkl'} and {args.out_dir / 'sweep_best.lmc'}"
    )
    if not args.no_plot:
        plot(rows, args.out_dir / "sweep_val_loss.png")
        print(
            f"Plot of the mean validation accuracy written to {args.out_dir / 'sweep_val_loss.png'}"
        )


if __name__ == "__main__":
    main()
