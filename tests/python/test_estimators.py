"""lumarc.MLPClassifier and lumarc.MLPRegressor: the same numbers as scikit-learn's own MLPs (a
float64 NumPy implementation, so an independent reference) where the training path is
deterministic, the targets and inputs scikit-learn accepts, errors that change nothing, and
scikit-learn's tools holding them."""

import copy
import io
import os
import pickle
import subprocess
import sys
import warnings
from pathlib import Path

import joblib
import numpy as np
import pytest

sklearn = pytest.importorskip("sklearn")

from lumarc import MLPClassifier, MLPRegressor  # noqa: E402
from sklearn import neural_network as sk  # noqa: E402
from sklearn.base import clone  # noqa: E402
from sklearn.calibration import CalibratedClassifierCV  # noqa: E402
from sklearn.exceptions import ConvergenceWarning, NotFittedError  # noqa: E402
from sklearn.model_selection import GridSearchCV, cross_val_score  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402
from sklearn.preprocessing import StandardScaler  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
quiet = pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")


def data(kind, rows=120, features=6, seed=0):
    """X and y of one target kind scikit-learn's MLPs accept."""
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((rows, features))
    s = X[:, 0] + 0.5 * X[:, 1]
    if kind == "binary":
        return X, (s > 0).astype(int)
    if kind == "multiclass":
        return X, np.digitize(s, [-0.5, 0.5])
    if kind == "strings":
        return X, np.array(["cat", "dog", "emu"])[np.digitize(s, [-0.5, 0.5])]
    if kind == "multilabel":
        return X, np.stack([s > 0, X[:, 2] > 0, X[:, 3] > 0.5], axis=1).astype(int)
    if kind == "regression":
        return X, s + 0.1 * X[:, 2]
    if kind == "multioutput":
        return X, np.stack([s, X[:, 2] - X[:, 3]], axis=1)
    raise ValueError(kind)


def pair(kind, **params):
    """Our estimator and scikit-learn's with the same parameters."""
    regression = kind in ("regression", "multioutput")
    ours, theirs = (
        (MLPRegressor, sk.MLPRegressor) if regression else (MLPClassifier, sk.MLPClassifier)
    )
    return ours(**params), theirs(**params)


def assert_close(ours, theirs, rtol, atol, what):
    ours, theirs = np.asarray(ours, dtype=np.float64), np.asarray(theirs, dtype=np.float64)
    diff = np.abs(ours - theirs)
    bad = diff > atol + rtol * np.abs(theirs)
    assert not bad.any(), (
        f"{what}: largest difference {diff.max():.3g}; first pairs "
        f"{list(zip(ours[bad][:3], theirs[bad][:3], strict=True))}"
    )


KINDS = ["binary", "multiclass", "strings", "multilabel", "regression", "multioutput"]


@quiet
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("activation", ["relu", "tanh", "logistic", "identity"])
def test_full_batch_objective_is_scikit_learns(kind, activation):
    """The objective L-BFGS minimises (the engine's loss rescaled per target kind, the penalty on
    weights only) and its gradient equal scikit-learn's float64 NumPy ones, at the initial
    weights and at perturbed ones."""
    X, y = data(kind)
    ours, theirs = pair(
        kind,
        solver="lbfgs",
        hidden_layer_sizes=(8, 5),
        activation=activation,
        alpha=0.1,
        max_iter=1,
        random_state=3,
    )
    ours.fit(X, y)
    theirs.fit(X, y)
    X32, Y = ours._validate_input(X, y, incremental=False, reset=False)
    Y = Y.reshape(len(Y), -1)
    fun = ours._lbfgs_objective(X32, Y)
    X64, Y64 = theirs._validate_input(X, y, incremental=False, reset=False)
    Y64 = Y64.reshape(len(Y64), -1)
    units = [X.shape[1], 8, 5, Y.shape[1]]
    activations = [X64] + [None] * 3
    deltas = [None] * 3
    coef_grads = [np.empty((a, b)) for a, b in zip(units[:-1], units[1:], strict=True)]
    intercept_grads = [np.empty(b) for b in units[1:]]
    theirs._coef_indptr, theirs._intercept_indptr, start = [], [], 0
    for a, b in zip(units[:-1], units[1:], strict=True):
        theirs._coef_indptr.append((start, start + a * b, (a, b)))
        start += a * b
    for b in units[1:]:
        theirs._intercept_indptr.append((start, start + b))
        start += b
    rng = np.random.default_rng(0)
    packed = np.concatenate([np.ravel(p) for p in theirs.coefs_ + theirs.intercepts_])
    for point in (packed, packed + 0.3 * rng.standard_normal(packed.shape)):
        point = point.astype(np.float32).astype(np.float64)
        loss, grad = fun(point)
        want_loss, want_grad = theirs._loss_grad_lbfgs(
            point, X64, Y64, None, activations, deltas, coef_grads, intercept_grads
        )
        assert_close(loss, want_loss, 1e-5, 1e-6, "loss")
        assert_close(grad, want_grad, 1e-3, 2e-5, "gradient")


@quiet
@pytest.mark.parametrize("kind", KINDS)
def test_lbfgs_follows_scikit_learn(kind):
    """Three L-BFGS iterations from scikit-learn's initial weights end where scikit-learn's do."""
    X, y = data(kind)
    ours, theirs = pair(kind, solver="lbfgs", hidden_layer_sizes=(8,), max_iter=3, random_state=3)
    ours.fit(X, y)
    theirs.fit(X, y)
    assert ours.n_iter_ == theirs.n_iter_
    assert_close(ours.loss_, theirs.loss_, 1e-4, 1e-6, "loss_")
    for a, b in zip(
        ours.coefs_ + ours.intercepts_, theirs.coefs_ + theirs.intercepts_, strict=True
    ):
        assert a.dtype == np.float32 and a.shape == b.shape
        assert_close(a, b, 1e-3, 1e-4, "parameters")
    assert ours.out_activation_ == theirs.out_activation_
    assert ours.n_outputs_ == theirs.n_outputs_ and ours.n_layers_ == theirs.n_layers_


# One batch per epoch without shuffling: every epoch is the same computation in both.
STOCHASTIC = [
    dict(solver="adam"),
    dict(solver="adam", beta_1=0.8, beta_2=0.99, learning_rate_init=0.01),
    dict(solver="sgd", momentum=0.0, learning_rate_init=0.1),
    dict(
        solver="sgd", momentum=0.0, learning_rate="invscaling", learning_rate_init=0.5, power_t=0.3
    ),
    dict(solver="sgd", momentum=0.9, learning_rate_init=0.05),
    dict(solver="sgd", momentum=0.9, nesterovs_momentum=False, learning_rate_init=0.05),
    # Momentum while the rate changes: scikit-learn's velocity holds rate x gradient sums.
    dict(
        solver="sgd", momentum=0.9, learning_rate="invscaling", learning_rate_init=0.5, power_t=0.3
    ),
    dict(
        solver="sgd",
        momentum=0.9,
        learning_rate="adaptive",
        learning_rate_init=0.1,
        tol=1.0,
        n_iter_no_change=2,
    ),
]


@quiet
@pytest.mark.parametrize("kind", ["multiclass", "binary", "multilabel", "multioutput"])
@pytest.mark.parametrize("params", STOCHASTIC, ids=lambda p: "-".join(map(str, p.values())))
def test_stochastic_solvers_follow_scikit_learn(kind, params):
    """Rates, Adam's settings, momentum, schedules and the loss scale mapped onto the engine's
    optimizers: ten full-batch epochs give scikit-learn's weights and loss curve."""
    X, y = data(kind, rows=64)
    ours, theirs = pair(
        kind,
        hidden_layer_sizes=(10,),
        batch_size=64,
        shuffle=False,
        max_iter=10,
        random_state=0,
        alpha=1e-4,
        **params,
    )
    ours.fit(X, y)
    theirs.fit(X, y)
    assert ours.n_iter_ == theirs.n_iter_ == 10 and ours.t_ == theirs.t_ == 640
    assert_close(ours.loss_curve_, theirs.loss_curve_, 2e-3, 1e-5, "loss_curve_")
    for a, b in zip(
        ours.coefs_ + ours.intercepts_, theirs.coefs_ + theirs.intercepts_, strict=True
    ):
        assert_close(a, b, 2e-3, 2e-4, "parameters")


@quiet
def test_partial_fit_continues_the_optimizer():
    """partial_fit keeps Adam's moments between calls (a re-trace would restart them): two calls
    on the same data are two epochs of fit, bit for bit."""
    X, y = data("multiclass", rows=90)
    params = dict(hidden_layer_sizes=(7,), batch_size=30, shuffle=False, random_state=1)
    fitted = MLPClassifier(max_iter=2, **params).fit(X, y)
    stepwise = MLPClassifier(**params)
    stepwise.partial_fit(X, y, classes=np.unique(y))
    stepwise.partial_fit(X, y)
    assert stepwise.t_ == 180 and stepwise.n_iter_ == 1
    for a, b in zip(
        fitted.coefs_ + fitted.intercepts_, stepwise.coefs_ + stepwise.intercepts_, strict=True
    ):
        np.testing.assert_array_equal(a, b)
    with pytest.raises(ValueError, match="classes must be passed on the first call"):
        MLPClassifier().partial_fit(X, y)
    assert not hasattr(MLPClassifier(solver="lbfgs"), "partial_fit")


@quiet
@pytest.mark.parametrize("kind", ["multiclass", "regression"])
@pytest.mark.parametrize(
    "params",
    [dict(solver="adam"), dict(solver="sgd", momentum=0.9, learning_rate_init=0.05)],
    ids=["adam", "momentum"],
)
def test_partial_fit_on_chunks_of_any_size_follows_scikit_learn(kind, params):
    """Chunks of 50, 60, 50, 70 and 40 rows, each one batch: the optimizer's state carries over
    when the batch size changes, as scikit-learn's does."""
    X, y = data(kind, rows=270)
    ours, theirs = pair(kind, hidden_layer_sizes=(10,), shuffle=False, random_state=0, **params)
    extra = {"classes": np.unique(y)} if kind == "multiclass" else {}
    start = 0
    for rows in (50, 60, 50, 70, 40):
        chunk = slice(start, start + rows)
        ours.partial_fit(X[chunk], y[chunk], **extra)
        theirs.partial_fit(X[chunk], y[chunk], **extra)
        start += rows
    assert_close(ours.loss_, theirs.loss_, 2e-3, 1e-6, "loss_")
    for a, b in zip(
        ours.coefs_ + ours.intercepts_, theirs.coefs_ + theirs.intercepts_, strict=True
    ):
        assert_close(a, b, 2e-3, 2e-4, "parameters")


@quiet
@pytest.mark.parametrize("kind", ["multiclass", "regression"])
def test_epoch_loss_weighs_rows_as_scikit_learn(kind):
    """103 rows in batches of 102: each epoch's loss is the mean over rows, not over the two
    batches, from the first epoch on and for partial_fit."""
    X, y = data(kind, rows=103)
    params = dict(hidden_layer_sizes=(5,), batch_size=102, shuffle=False, random_state=0)
    ours, theirs = pair(kind, max_iter=4, **params)
    ours.fit(X, y)
    theirs.fit(X, y)
    assert_close(ours.loss_curve_, theirs.loss_curve_, 2e-3, 1e-6, "loss_curve_")
    ours, theirs = pair(kind, **params)
    extra = {"classes": np.unique(y)} if kind == "multiclass" else {}
    assert_close(
        ours.partial_fit(X, y, **extra).loss_,
        theirs.partial_fit(X, y, **extra).loss_,
        2e-3,
        1e-6,
        "partial_fit loss_",
    )


@quiet
def test_a_batch_whose_loss_is_not_finite_is_refused_and_changes_nothing():
    """Targets too large for float32 make the loss infinite: refused with a ValueError, and the
    next calls go on as if that one had not happened (weights and Adam's moments alike)."""
    X, y = data("regression", rows=60)
    runs = []
    for bad_call in (False, True):
        est = MLPRegressor(hidden_layer_sizes=(6,), shuffle=False, random_state=0)
        est.partial_fit(X, y)
        if bad_call:
            with pytest.raises(ValueError, match=r"training loss is not finite \(inf\)"):
                est.partial_fit(X, y * 1e30)
        for _ in range(3):
            est.partial_fit(X, y)
        runs.append(est.coefs_ + est.intercepts_ + [np.array(est.loss_curve_)])
    for alone, after_refusal in zip(*runs, strict=True):
        np.testing.assert_array_equal(after_refusal, alone)
    with pytest.raises(ValueError, match="too large for training in float32"):
        MLPRegressor(max_iter=3).fit(X, y * 1e20)


@quiet
def test_early_stopping_restores_the_best_validation_score():
    """With early_stopping the weights are those of the best validation score, not the last."""
    X, y = data("multiclass", rows=400, seed=2)
    est = MLPClassifier(
        hidden_layer_sizes=(16,),
        early_stopping=True,
        n_iter_no_change=3,
        learning_rate_init=0.05,
        max_iter=60,
        random_state=0,
    ).fit(X, y)
    scores = est.validation_scores_
    assert len(scores) == est.n_iter_ == len(est.loss_curve_)
    assert est.best_validation_score_ == max(scores)
    assert est.best_loss_ is None
    again = clone(est).fit(X, y)
    np.testing.assert_array_equal(est.predict_proba(X), again.predict_proba(X))
    with pytest.raises(ValueError, match="partial_fit does not support early_stopping"):
        MLPClassifier(early_stopping=True).partial_fit(X, y, classes=[0, 1, 2])


@quiet
@pytest.mark.parametrize("kind", ["binary", "multiclass", "strings", "multilabel"])
def test_classifier_outputs(kind):
    """Labels come back as given; probabilities are the network's output activation."""
    X, y = data(kind)
    est = MLPClassifier(hidden_layer_sizes=(12,), max_iter=300, random_state=0).fit(X, y)
    proba = est.predict_proba(X)
    logits = est.lumarc_model_.predict(X.astype(np.float32)).astype(np.float64)
    if kind == "multilabel":
        want = 1 / (1 + np.exp(-logits))
    elif kind == "binary":
        p = 1 / (1 + np.exp(-logits[:, 0]))
        want = np.stack([1 - p, p], axis=1)
    else:
        e = np.exp(logits - logits.max(1, keepdims=True))
        want = e / e.sum(1, keepdims=True)
    assert_close(proba, want, 1e-5, 1e-6, "predict_proba")
    np.testing.assert_allclose(est.predict_log_proba(X), np.log(proba), rtol=1e-6)
    assert est.predict(X).shape == np.asarray(y).shape
    theirs = sk.MLPClassifier(hidden_layer_sizes=(12,), max_iter=300, random_state=0).fit(X, y)
    assert est.score(X, y) >= theirs.score(X, y) - 0.05  # subset accuracy for multi-label
    if kind == "strings":
        assert set(est.predict(X)) <= {"cat", "dog", "emu"}


@quiet
def test_inputs_convert_once_to_float32():
    """float64, float32, int and pandas input give the same float32 model."""
    pd = pytest.importorskip("pandas")
    X, y = data("regression", rows=60)
    X = np.round(X * 4)
    inputs = (X, X.astype(np.float32), X.astype(np.int64), pd.DataFrame(X, columns=list("abcdef")))
    models = [
        MLPRegressor(hidden_layer_sizes=(5,), max_iter=5, random_state=0).fit(Xi, y)
        for Xi in inputs
    ]
    for model, Xi in zip(models, inputs, strict=True):
        assert all(c.dtype == np.float32 for c in model.coefs_ + model.intercepts_)
        np.testing.assert_array_equal(model.predict(Xi), models[0].predict(X))
    assert list(models[-1].feature_names_in_) == list("abcdef")


@quiet
def test_bad_input_changes_nothing():
    """scikit-learn's messages, and a fitted estimator stays as it was when fit fails."""
    X, y = data("multiclass", rows=50)
    with pytest.raises(NotFittedError):
        MLPClassifier().predict(X)
    est = MLPClassifier(hidden_layer_sizes=(4,), max_iter=5, random_state=0).fit(X, y)
    before = est.predict_proba(X)
    state = {k: v for k, v in vars(est).items()}
    bad = X.copy()
    bad[3, 2] = np.nan
    cases = [
        (bad, y, "Input X contains NaN"),
        (np.full_like(X, np.inf), y, "infinity"),
        (X[:0], y[:0], "0 sample"),
        (X, y[:-1], "inconsistent numbers of samples"),
    ]
    for Xb, yb, message in cases:
        with pytest.raises(ValueError, match=message):
            est.fit(Xb, yb)
        assert vars(est).keys() == state.keys()
        assert all(vars(est)[k] is v for k, v in state.items())
        np.testing.assert_array_equal(est.predict_proba(X), before)
    # A run that diverges in a warm start: the network goes back to its weights.
    est.set_params(warm_start=True, solver="sgd", momentum=0.0, learning_rate_init=1e30)
    with pytest.raises(ValueError, match="non-finite parameter weights"):
        est.fit(X * 1e10, y)
    np.testing.assert_array_equal(est.predict_proba(X), before)
    est.set_params(warm_start=False, solver="adam", learning_rate_init=0.001)
    with pytest.raises(ValueError, match="X has 5 features, but MLPClassifier is expecting 6"):
        est.predict(X[:, :5])
    with pytest.raises(ValueError, match="learning_rate_init"):
        MLPClassifier(learning_rate_init=-1).fit(X, y)
    with pytest.raises(ValueError, match="poisson"):
        MLPRegressor(loss="poisson").fit(X, y)


@quiet
def test_a_target_beyond_float32_is_named_as_such():
    X, y = data("regression")
    with pytest.raises(
        ValueError, match=r"^Input y contains a value too large for dtype\('float32'\)"
    ):
        MLPRegressor(max_iter=2).fit(X, np.full_like(y, 1e39))


@pytest.mark.parametrize("kind", ["multiclass", "regression"])
def test_failed_partial_fit_changes_nothing(kind):
    """A first partial_fit that fails keeps nothing of the call (not the classes it was given,
    which the next call must then give again); a later one that fails, on bad input or a
    diverging run, leaves every attribute and the weights as they were."""
    X, y = data(kind, rows=40)
    est = pair(kind, hidden_layer_sizes=(3,), random_state=0)[0]
    extra = {"classes": np.unique(y)} if kind == "multiclass" else {}
    bad = X.copy()
    bad[3, 2] = np.nan
    for _ in range(2):  # unfitted, then fitted
        state = dict(vars(est))
        before = est.predict(X) if "coefs_" in state else None
        with pytest.raises(ValueError, match="Input X contains NaN"):
            est.partial_fit(bad, y, **extra)
        assert vars(est).keys() == state.keys()
        assert all(vars(est)[k] is v for k, v in state.items())
        if before is not None:
            np.testing.assert_array_equal(est.predict(X), before)
        est.partial_fit(X, y, **extra)
    est.set_params(solver="sgd", momentum=0.0, learning_rate_init=1e30)
    before = est.predict(X)
    with pytest.raises(ValueError, match="non-finite parameter weights"):
        est.partial_fit(X * 1e10, y)
    np.testing.assert_array_equal(est.predict(X), before)


@quiet
@pytest.mark.parametrize("kind", ["multiclass", "regression"])
def test_sample_weight_is_refused_by_name(kind):
    """Weights cannot be applied by the engine's losses: a ValueError that says so (not an
    unexpected-argument TypeError), with the estimator unchanged; None is accepted."""
    X, y = data(kind, rows=40)
    est = pair(kind, hidden_layer_sizes=(3,), max_iter=3, random_state=0)[0]
    est.fit(X, y, sample_weight=None)
    state = dict(vars(est))
    extra = {"classes": np.unique(y)} if kind == "multiclass" else {}
    for method, kwargs in (("fit", {}), ("partial_fit", extra)):
        with pytest.raises(ValueError, match=rf"{method} cannot weight samples.*sklearn"):
            getattr(est, method)(X, y, sample_weight=np.ones(len(y)), **kwargs)
        assert vars(est).keys() == state.keys()
        assert all(vars(est)[k] is v for k, v in state.items())
    with pytest.raises(TypeError, match="unexpected keyword argument 'weights'"):
        est.fit(X, y, weights=np.ones(len(y)))
    assert not sklearn.utils.validation.has_fit_parameter(est, "sample_weight")


@quiet
@pytest.mark.parametrize("max_iter", [1, 4])
def test_history_has_every_epoch(max_iter):
    """history_ holds every epoch of the fit, the first (traced) one included; without a
    penalty its data loss is twice loss_curve_ (the engine's squared error does not halve)."""
    X, y = data("regression", rows=40)
    est = MLPRegressor(hidden_layer_sizes=(3,), alpha=0.0, max_iter=max_iter, random_state=0).fit(
        X, y
    )
    history = est.history_
    assert history.epochs == list(range(max_iter)) and len(history.train_loss) == max_iter
    np.testing.assert_allclose(
        np.array(history.metrics["train_data_loss"]) / 2, est.loss_curve_, rtol=1e-5
    )
    assert history.train_loss[history.best_epoch] == min(history.train_loss)


@quiet
def test_one_class_and_sparse_input():
    """One class predicts that class; sparse input is refused by name, not densified."""
    sparse = pytest.importorskip("scipy.sparse")
    X, _ = data("binary", rows=30)
    est = MLPClassifier(hidden_layer_sizes=(3,), max_iter=5).fit(X, np.full(30, "only"))
    assert (est.predict(X) == "only").all()
    with pytest.raises(TypeError, match="dense data is required"):
        MLPClassifier().fit(sparse.csr_matrix(X), np.arange(30) % 2)


@quiet
def test_verbose_prints_scikit_learns_lines(capsys):
    X, y = data("regression", rows=40)
    MLPRegressor(hidden_layer_sizes=(3,), max_iter=3, verbose=True).fit(X, y)
    lines = capsys.readouterr().out.splitlines()
    assert [line.split(",")[0] for line in lines] == [f"Iteration {i}" for i in (1, 2, 3)]


@quiet
def test_warm_start_continues_from_the_fitted_weights():
    X, y = data("regression", rows=80)
    est = MLPRegressor(hidden_layer_sizes=(6,), max_iter=5, warm_start=True, random_state=0)
    first = est.fit(X, y).loss_curve_[-1]
    est.fit(X, y)
    assert est.n_iter_ == 5 and est.t_ == 800 and len(est.loss_curve_) == 10
    assert est.loss_curve_[5] < first


@quiet
def test_pickle_and_clone():
    """A fitted estimator pickles and predicts bit for bit; clone gives an unfitted copy."""
    X, y = data("strings")
    est = MLPClassifier(hidden_layer_sizes=(9,), max_iter=20, random_state=0).fit(X, y)
    copy = pickle.loads(pickle.dumps(est))
    np.testing.assert_array_equal(copy.predict_proba(X), est.predict_proba(X))
    np.testing.assert_array_equal(copy.predict(X), est.predict(X))
    copy.partial_fit(X, y)  # traces a new graph after unpickling
    fresh = clone(est)
    assert fresh.get_params() == est.get_params() and not hasattr(fresh, "coefs_")


def numpy_proba(est, X, activation):
    """The classifier's probabilities in float64 NumPy from its coefs_ and intercepts_."""
    f = {"relu": lambda a: np.maximum(a, 0), "tanh": np.tanh, "identity": lambda a: a}[activation]
    h = np.asarray(X, dtype=np.float64)
    for i, (w, b) in enumerate(zip(est.coefs_, est.intercepts_, strict=True)):
        h = h @ w.astype(np.float64) + b
        if i < len(est.coefs_) - 1:
            h = f(h)
    e = np.exp(h - h.max(axis=1, keepdims=True))
    return e / e.sum(axis=1, keepdims=True)


@quiet
def test_changed_settings_describe_the_network_that_predicts():
    """After set_params, predict uses the activation the parameters name (the weights stay);
    a warm start trains on with it, and refuses new hidden sizes, changing nothing."""
    X, y = data("multiclass")
    est = MLPClassifier(hidden_layer_sizes=(5,), max_iter=30, random_state=0).fit(X, y)
    est.set_params(activation="tanh")
    assert_close(est.predict_proba(X), numpy_proba(est, X, "tanh"), 1e-5, 1e-6, "tanh predict")
    est.set_params(warm_start=True).fit(X, y)
    assert_close(est.predict_proba(X), numpy_proba(est, X, "tanh"), 1e-5, 1e-6, "warm start")
    before = [c.copy() for c in est.coefs_]
    with pytest.raises(ValueError, match=r"hidden_layer_sizes is \(7, 7\) but the fitted network"):
        est.set_params(hidden_layer_sizes=(7, 7)).fit(X, y)
    with pytest.raises(ValueError, match="partial_fit trains the fitted network further"):
        est.set_params(warm_start=False).partial_fit(X, y)
    for got, want in zip(est.coefs_, before, strict=True):
        np.testing.assert_array_equal(got, want)


@quiet
@pytest.mark.parametrize(
    "copy_out",
    [pickle.dumps, copy.copy, copy.deepcopy, lambda est: joblib.dump(est, io.BytesIO())],
    ids=["pickle", "copy", "deepcopy", "joblib"],
)
def test_pickling_or_copying_leaves_the_estimator_as_it_was(copy_out):
    """partial_fit after a copy goes on exactly as it would have without it, and so does an
    unpickled copy, which brings the optimizer's state along."""
    X, y = data("multiclass")
    runs = []
    for copied in (False, True):
        est = MLPClassifier(hidden_layer_sizes=(8,), random_state=0)
        for i in range(5):
            est.partial_fit(X, y, classes=[0, 1, 2])
            if copied and i == 1:
                copy_out(est)
                twin = pickle.loads(pickle.dumps(est))
            elif copied and i > 1:
                twin.partial_fit(X, y)
        runs.append(est.coefs_ + est.intercepts_)
    runs.append(twin.coefs_ + twin.intercepts_)
    for alone, after_copy, unpickled in zip(*runs, strict=True):
        np.testing.assert_array_equal(after_copy, alone)
        np.testing.assert_array_equal(unpickled, alone)


@quiet
def test_scikit_learn_tools_hold_the_estimators():
    X, y = data("multiclass", rows=150)
    mlp = MLPClassifier(
        hidden_layer_sizes=(8,), learning_rate_init=0.02, max_iter=50, random_state=0
    )
    pipe = make_pipeline(StandardScaler(), mlp)
    assert cross_val_score(pipe, X, y, cv=3).mean() > 0.8
    calibrated = CalibratedClassifierCV(clone(mlp), cv=3).fit(X, y)
    np.testing.assert_allclose(calibrated.predict_proba(X).sum(1), 1.0, rtol=1e-6)
    Xr, yr = data("regression", rows=150)
    assert (
        cross_val_score(
            MLPRegressor(solver="lbfgs", max_iter=100, random_state=0), Xr, yr, cv=3
        ).mean()
        > 0.9
    )


GRID = {"hidden_layer_sizes": [(4,), (8,)], "alpha": [1e-4, 1e-2]}


def grid_search(backend=None):
    X, y = data("multiclass", rows=120)
    search = GridSearchCV(MLPClassifier(max_iter=30, random_state=0), GRID, cv=2, n_jobs=2)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        if backend is None:
            search.fit(X, y)
        else:
            import joblib

            with joblib.parallel_backend(backend):
                search.fit(X, y)
    return search


@pytest.fixture(scope="module")
def serial_grid():
    X, y = data("multiclass", rows=120)
    search = GridSearchCV(MLPClassifier(max_iter=30, random_state=0), GRID, cv=2, n_jobs=1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        return search.fit(X, y)


def test_grid_search_on_joblib_processes(serial_grid):
    """GridSearchCV(n_jobs=2) on joblib's worker processes scores as the serial search does."""
    search = grid_search()
    np.testing.assert_array_equal(
        search.cv_results_["mean_test_score"], serial_grid.cv_results_["mean_test_score"]
    )


def test_grid_search_on_dask(serial_grid):
    """The same search on a two-process Dask LocalCluster (loopback, its dashboard on a free
    port)."""
    distributed = pytest.importorskip("distributed")
    with (
        distributed.LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address="127.0.0.1:0",  # not 8787, which another cluster may hold
        ) as cluster,
        distributed.Client(cluster),
    ):
        search = grid_search("dask")
    np.testing.assert_array_equal(
        search.cv_results_["mean_test_score"], serial_grid.cv_results_["mean_test_score"]
    )


@quiet
@pytest.mark.parametrize("kind", ["binary", "multiclass", "multilabel", "multioutput"])
def test_export_onnx_runs_in_onnx_runtime(kind, tmp_path):
    ort = pytest.importorskip("onnxruntime")
    X, y = data(kind)
    est = pair(kind, hidden_layer_sizes=(7,), max_iter=20, random_state=0)[0].fit(X, y)
    est.export_onnx(tmp_path / "model.onnx", X[:1])
    session = ort.InferenceSession(str(tmp_path / "model.onnx"), providers=["CPUExecutionProvider"])
    out = session.run(["output"], {"input": X.astype(np.float32)})[0]
    want = est.predict_proba(X) if kind != "multioutput" else est.predict(X)
    assert_close(out, want, 1e-5, 1e-6, "ONNX Runtime")
    with pytest.raises(ValueError, match="features"):
        est.export_onnx(tmp_path / "bad.onnx", X[:1, :3])


CONVERT = r"""
import numpy as np, onnxruntime, warnings
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler
import lumarc
assert "skl2onnx" not in __import__("sys").modules  # lumarc does not import it
import skl2onnx  # registers lumarc's converters as it is imported
rng = np.random.default_rng(0)
X = rng.standard_normal((200, 5)).astype(np.float32)
y = (X[:, 0] > 0).astype(int) + (X[:, 1] > 0)
warnings.simplefilter("ignore")
for est, target in ((lumarc.MLPClassifier(max_iter=30, random_state=0), y),
                    (lumarc.MLPRegressor(max_iter=30, random_state=0), X[:, 0] - X[:, 1])):
    pipe = Pipeline([("scale", StandardScaler()), ("mlp", est)]).fit(X, target)
    options = {"zipmap": False} if target is y else None
    onx = skl2onnx.to_onnx(pipe, X[:1], options=options)
    session = onnxruntime.InferenceSession(onx.SerializeToString(),
                                           providers=["CPUExecutionProvider"])
    out = session.run(None, {session.get_inputs()[0].name: X})
    if target is y:
        assert (out[0] == pipe.predict(X)).all()
        np.testing.assert_allclose(out[1], pipe.predict_proba(X), rtol=1e-4, atol=1e-5)
    else:
        np.testing.assert_allclose(out[0].ravel(), pipe.predict(X), rtol=1e-4, atol=1e-4)
print("converted")
"""

NO_SKLEARN = r"""
import sys
class Block:
    def find_spec(self, name, path=None, target=None):
        if name == "sklearn" or name.startswith("sklearn."):
            raise ImportError("No module named 'sklearn'")
sys.meta_path.insert(0, Block())
import lumarc
assert "sklearn" not in sys.modules
try:
    lumarc.MLPClassifier
except ImportError as error:
    print(error)
"""


def run_python(code):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    proc = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=300
    )
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def test_skl2onnx_converts_a_pipeline():
    """skl2onnx.to_onnx converts Pipeline([StandardScaler(), MLP...]) once skl2onnx is imported
    after lumarc; ONNX Runtime gives predict and predict_proba."""
    pytest.importorskip("skl2onnx")
    pytest.importorskip("onnxruntime")
    assert run_python(CONVERT).strip() == "converted"


def test_missing_scikit_learn_is_a_clear_import_error():
    """import lumarc works without scikit-learn; the estimators say what to install."""
    out = run_python(NO_SKLEARN)
    assert "pip install 'lumarc-core[sklearn]'" in out
