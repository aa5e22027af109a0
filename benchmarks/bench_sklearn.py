"""lumarc.MLPClassifier and lumarc.MLPRegressor against scikit-learn's own MLPs, side by side.

1. Quality: the same data, architecture, solver, batch size and epochs, fitted with the same
   random_state values; the test accuracy (R^2 for diabetes) of each, averaged over the seeds.
2. Speed: adam at the default architecture (one hidden layer of 100, batch 200) on a 50,000-row
   make_classification, eight epochs, default settings otherwise: the minimum over repeats of
   each fit's wall time.

Prints figures and gates nothing. Usage:
    python benchmarks/bench_sklearn.py [--seeds 3] [--repeats 3] [--quick]
"""

import argparse
import os
import sys
import time
import warnings

import numpy as np

build = os.environ.get("LUMARC_BUILD_DIR")
if build:
    sys.path[:0] = [build, os.path.join(os.path.dirname(__file__), "..", "python")]

import lumarc  # noqa: E402
from sklearn import datasets  # noqa: E402
from sklearn import neural_network as sk  # noqa: E402
from sklearn.model_selection import train_test_split  # noqa: E402
from sklearn.preprocessing import StandardScaler  # noqa: E402

import lumarc_core as lc  # noqa: E402


def load(name):
    if name == "make_classification 50k":
        X, y = datasets.make_classification(
            n_samples=50_000, n_features=20, n_informative=10, random_state=0
        )
    else:
        X, y = getattr(datasets, f"load_{name}")(return_X_y=True)
    Xtr, Xte, ytr, yte = train_test_split(X, y, test_size=0.25, random_state=0)
    scaler = StandardScaler().fit(Xtr)
    Xtr, Xte = scaler.transform(Xtr), scaler.transform(Xte)
    if name == "diabetes":  # the target in units of its spread, so that R^2 means something
        mean, std = ytr.mean(), ytr.std()
        ytr, yte = (ytr - mean) / std, (yte - mean) / std
    return Xtr, Xte, ytr, yte


def fit(estimator, X, y, cpu=False):
    """Seconds of one fit: wall clock, or the process's CPU time (all its threads), which a
    busy machine disturbs less."""
    clock = time.process_time if cpu else time.perf_counter
    start = clock()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        estimator.fit(X, y)
    return clock() - start


def quality(args):
    sets = ["digits", "breast_cancer", "wine", "diabetes", "make_classification 50k"]
    sets = [name for name in sets if not args.data or name.split()[0] in args.data]
    print(
        f"1. Quality: mean test score over random_state 0 to {args.seeds - 1} (diabetes: 0 to "
        f"{3 * args.seeds - 1}; the 50k rows: 0, 20 epochs), accuracy (R^2 for diabetes), and "
        "the fits' wall seconds"
    )
    print("   (diabetes with lbfgs: alpha=10, max_iter=1000; the defaults overfit both networks)")
    print(
        f"{'data':26} {'solver':7} {'lumarc':>8} {'sklearn':>8} {'diff':>7} "
        f"{'lumarc s':>9} {'sklearn s':>9}"
    )
    for name in sets:
        Xtr, Xte, ytr, yte = load(name)
        regression = name == "diabetes"
        ours_class = lumarc.MLPRegressor if regression else lumarc.MLPClassifier
        theirs_class = sk.MLPRegressor if regression else sk.MLPClassifier
        for solver in ("adam", "sgd", "lbfgs"):
            params = dict(solver=solver)
            if name.startswith("make_classification"):
                params["max_iter"] = 20 if not args.quick else 5
            elif args.quick:
                params["max_iter"] = 50
            if regression and solver == "lbfgs":
                # At the defaults both networks (100 hidden units, 331 rows) overfit to a
                # negative R^2 and stop at max_iter, where float32 and float64 part; with a
                # stronger penalty both fit the same function and most fits stop on tol.
                params.update(alpha=10.0, max_iter=params.get("max_iter", 1000))
            scores, seconds = {"ours": [], "theirs": []}, {"ours": 0.0, "theirs": 0.0}
            # diabetes (331 training rows) varies most from seed to seed: more seeds there.
            seeds = range(
                {"make_classification 50k": 1, "diabetes": 3 * args.seeds}.get(name, args.seeds)
            )
            for seed in seeds:
                for who, cls in (("ours", ours_class), ("theirs", theirs_class)):
                    est = cls(random_state=seed, **params)
                    seconds[who] += fit(est, Xtr, ytr)
                    scores[who].append(est.score(Xte, yte))
            a, b = np.mean(scores["ours"]), np.mean(scores["theirs"])
            print(
                f"{name:26} {solver:7} {a:8.4f} {b:8.4f} {a - b:+7.4f} "
                f"{seconds['ours']:9.2f} {seconds['theirs']:9.2f}",
                flush=True,
            )


def speed(args):
    X, y = datasets.make_classification(
        n_samples=50_000, n_features=20, n_informative=10, random_state=0
    )
    X = StandardScaler().fit_transform(X)
    print()
    clock = "CPU" if args.cpu else "wall"
    print(
        "2. Speed: adam, hidden_layer_sizes=(100,), batch_size='auto' (200), max_iter=8 on",
        f"{X.shape[0]} x {X.shape[1]}; minimum of {args.repeats} alternating fits, {clock} seconds",
    )
    peers = (("lumarc", lumarc.MLPClassifier), ("scikit-learn", sk.MLPClassifier))
    runs = {who: [] for who, _ in peers}
    for seed in range(args.repeats):
        for who, cls in peers:
            est = cls(max_iter=8, random_state=seed)
            runs[who].append(fit(est, X, y, cpu=args.cpu))
            runs[who + " score"] = est.score(X, y)
    for who, _ in peers:
        print(
            f"   {who:13} {min(runs[who]):7.3f} s  (accuracy on the training rows "
            f"{runs[who + ' score']:.4f})",
            flush=True,
        )
    print(f"   speed-up      {min(runs['scikit-learn']) / min(runs['lumarc']):7.1f} x")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, default=3)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="fewer epochs, for a smoke run")
    parser.add_argument("--only", choices=["quality", "speed"])
    parser.add_argument("--data", nargs="*", help="data sets to compare (default: all five)")
    parser.add_argument(
        "--cpu",
        action="store_true",
        help="time the speed runs by process CPU time instead of wall clock",
    )
    args = parser.parse_args()
    print(
        f"lumarc_core {lc.__version__}, scikit-learn {__import__('sklearn').__version__}, "
        "OMP_NUM_THREADS="
        f"{os.environ.get('OMP_NUM_THREADS', 'unset')}"
    )
    if args.only != "speed":
        quality(args)
    if args.only != "quality":
        speed(args)


if __name__ == "__main__":
    main()
