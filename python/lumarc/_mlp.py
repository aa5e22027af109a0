"""MLPClassifier and MLPRegressor: scikit-learn's multi-layer perceptrons, with the same
parameters, defaults, validation and fitted attributes, trained by lumarc_core.

The estimators derive from scikit-learn's own, so parameter checking, label handling, the
validation split and scoring are scikit-learn's code; what differs is where the network lives
and trains: a lumarc model (``lumarc_model_``) in float32, the stochastic solvers on the traced
loop that runs without the GIL, and L-BFGS through SciPy on the engine's full-batch loss and
gradient. ``coefs_`` and ``intercepts_`` are copies of the model's parameters after each fit.
"""

import contextlib
import warnings

import numpy as np

try:
    import scipy.optimize
    import scipy.special
    from sklearn.base import is_classifier
    from sklearn.exceptions import ConvergenceWarning
    from sklearn.model_selection import train_test_split
    from sklearn.neural_network import MLPClassifier as _SkMLPClassifier
    from sklearn.neural_network import MLPRegressor as _SkMLPRegressor
    from sklearn.preprocessing import LabelBinarizer
    from sklearn.utils.fixes import _get_additional_lbfgs_options_dict
    from sklearn.utils.metaestimators import available_if
    from sklearn.utils.multiclass import (
        _check_partial_fit_first_call,
        type_of_target,
        unique_labels,
    )
    from sklearn.utils.optimize import _check_optimize_result
    from sklearn.utils.validation import check_is_fitted, column_or_1d, validate_data
except ImportError as error:  # pragma: no cover - exercised in a subprocess by the tests
    raise ImportError(
        "lumarc.MLPClassifier and lumarc.MLPRegressor need scikit-learn and SciPy, which are "
        "not installed: pip install 'lumarc-core[sklearn]' "
        f"(scikit-learn 1.9.1, SciPy 1.18.1). Import failed with: {error}"
    ) from error

import lumarc_core as lc
from lumarc import _onnx

__all__ = ["MLPClassifier", "MLPRegressor"]

# Native activation layers by scikit-learn's name; "identity" has none.
_ACTIVATION_LAYERS = {"relu": "ReLULayer", "tanh": "TanhLayer", "logistic": "SigmoidLayer"}


def _build_model(layer_units, activation):
    """A fresh lumarc model for these layer sizes: dense layers with the activation between."""
    layer_name = _ACTIVATION_LAYERS.get(activation)
    layers = []
    for i, (a, b) in enumerate(zip(layer_units[:-1], layer_units[1:], strict=True)):
        if i and layer_name is not None:
            layers.append(getattr(lc, layer_name)())
        layers.append(lc.DenseLayer(a, b))
    return lc.Sequential(*layers)


# ---------------------------------------------------------------------------------------------
# The objective. scikit-learn descends, per batch of B rows, data_loss + 0.5 alpha ||W||^2 / B
# (weights only). The engine's losses differ from scikit-learn's by a constant factor `scale`
# (engine = scale x scikit-learn): softmax cross-entropy is the same (1), BinaryCrossEntropyLoss
# averages over the k outputs where scikit-learn sums (1 / k), MSELoss does not halve (2).
# scikit-learn's squared error is inconsistent with multiple outputs: it reports
# mean((y - p)^2) / 2 over all n k elements but descends sum((y - p)^2) / (2 n), k times that;
# `loss_scale` converts the engine's value to the reported one (2 k), `scale` its gradient.
# Training on scale x the objective is training on the objective when the L2 coefficient is
# scale alpha / B, SGD's rate lr / scale and Adam's epsilon epsilon x scale.


class _Objective:
    def __init__(self, estimator, y):
        k = y.shape[1]
        if estimator.out_activation_ == "identity":
            self.loss, self.scale, self.targets = lc.MSELoss(), 2.0, y
            self.loss_scale = 2.0 * k
        elif estimator.out_activation_ == "softmax":
            self.loss, self.scale = lc.SoftmaxCrossEntropyLoss(), 1.0
            self.targets = y.argmax(axis=1).astype(np.float32)
        else:
            self.loss, self.scale, self.targets = lc.BinaryCrossEntropyLoss(), 1.0 / k, y
        if estimator.out_activation_ != "identity":
            self.loss_scale = self.scale
        self.targets = np.ascontiguousarray(self.targets, dtype=np.float32)


def _parameters(model):
    params = model.parameters()
    return params[0::2], params[1::2]


def _write_parameters(model, coefs, intercepts):
    weights, biases = _parameters(model)
    for tensor, value in zip(weights, coefs, strict=True):
        tensor.data = np.asarray(value, dtype=np.float32)
    for tensor, value in zip(biases, intercepts, strict=True):
        tensor.data = np.asarray(value, dtype=np.float32).reshape(1, -1)


def _read_parameters(model):
    weights, biases = _parameters(model)
    return (
        [np.array(t.data, dtype=np.float32) for t in weights],
        [np.array(t.data, dtype=np.float32).ravel() for t in biases],
    )


class _LumarcMLPMixin:
    """What both estimators share: the engine model, the two training paths, prediction."""

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.sparse = False
        return tags

    def __getstate__(self):
        # A copy: on Python 3.12, object.__getstate__ returns the instance's own __dict__, and
        # the estimator must not change by being pickled or copied.
        state = dict(super().__getstate__())
        # A traced graph lives in one process: a copy keeps its optimizer's state, from which
        # its next partial_fit goes on after tracing a graph of its own.
        graph = state.pop("_graph", None)
        if graph is not None:
            state["_optimizer_state"] = (graph[0], graph[2].state_dict())
        return state

    def _fit(self, X, y, sample_weight=None, incremental=False):
        if hasattr(self, "coefs_") and (self.warm_start or incremental):
            # Training goes on from the fitted network, which must be the one the parameters
            # describe.
            sizes = self.hidden_layer_sizes
            wanted = tuple(sizes) if hasattr(sizes, "__iter__") else (sizes,)
            fitted = tuple(c.shape[1] for c in self.coefs_[:-1])
            if tuple(int(s) for s in wanted) != fitted:
                how = "warm_start=True" if self.warm_start else "partial_fit"
                raise ValueError(
                    f"hidden_layer_sizes is {sizes!r} but the fitted network has hidden layers "
                    f"of {fitted}: {how} trains the fitted network further and cannot change "
                    "its sizes; fit with warm_start=False to train a new network"
                )
            self._match_activation()
        return super()._fit(X, y, sample_weight=sample_weight, incremental=incremental)

    def _match_activation(self):
        """After set_params(activation=...), the fitted weights with the new activation between
        the layers, as scikit-learn's own forward pass reads ``activation`` when it runs."""
        if getattr(self, "_network_activation", self.activation) == self.activation:
            return
        self.lumarc_model_ = _build_model(
            [self.coefs_[0].shape[0]] + [c.shape[1] for c in self.coefs_], self.activation
        )
        _write_parameters(self.lumarc_model_, self.coefs_, self.intercepts_)
        self._network_activation = self.activation
        self.__dict__.pop("_graph", None)

    def fit(self, X, y, **fit_params):
        """Fit the model to data matrix X and target(s) y.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The input data, converted once to float32.

        y : array-like of shape (n_samples,) or (n_samples, n_outputs)
            The target values (class labels in classification, real numbers in regression).

        **fit_params : dict
            Only ``sample_weight=None``: the engine's losses weight every row alike, so
            weights are refused with a ValueError (scikit-learn's own MLP takes them).

        Returns
        -------
        self : object
            The trained model.
        """
        self._refuse_sample_weight("fit", fit_params)
        return self._fit_keeping_state(X, y, incremental=False)

    def _refuse_sample_weight(self, method, fit_params):
        # sample_weight stays out of the signature: scikit-learn's tools and checks look for it
        # there and would pass weights this estimator cannot apply.
        name = type(self).__name__
        sample_weight = fit_params.pop("sample_weight", None)
        if fit_params:
            raise TypeError(
                f"{name}.{method}() got an unexpected keyword argument {next(iter(fit_params))!r}"
            )
        if sample_weight is not None:
            raise ValueError(
                f"lumarc's {name}.{method} cannot weight samples: the engine's losses weight "
                "every row alike. Fit without sample_weight (repeat rows to weight them by "
                f"whole numbers), or use sklearn.neural_network.{name}, which takes it"
            )

    @contextlib.contextmanager
    def _unchanged_on_failure(self):
        """A fit that fails inside (bad input, a diverging run) leaves the estimator as it was."""
        before = dict(self.__dict__)
        # A partial_fit goes on with the graph's optimizer, whose state it changes in place.
        graph = before.get("_graph")
        optimizer_state = graph[2].state_dict() if graph is not None else None
        try:
            yield
        except BaseException:
            self.__dict__.clear()
            self.__dict__.update(before)
            # A warm start or partial_fit trains the same network in place: back to the
            # weights it had.
            if "coefs_" in before and "lumarc_model_" in before:
                _write_parameters(self.lumarc_model_, self.coefs_, self.intercepts_)
            if optimizer_state is not None:
                graph[2].load_state_dict(optimizer_state)
            raise

    def _fit_keeping_state(self, X, y, incremental):
        with self._unchanged_on_failure():
            self._validate_params()
            return self._fit(X, y, incremental=incremental)

    def export_onnx(self, path, X_example):
        """Write the fitted network with its output activation to an ONNX file.

        The file's float32 input ``input`` takes any number of rows; its output ``output``
        holds what ``predict_proba`` gives for a classifier (class probabilities, two columns
        for a binary one) and what ``predict`` gives for a regressor, as a matrix. Needs the
        onnx package (``pip install 'lumarc-core[onnx]'``).

        Parameters
        ----------
        path : str or os.PathLike
            Destination of the .onnx file, written atomically.

        X_example : array-like of shape (n_samples, n_features)
            One or more samples, checked like ``predict``'s input.
        """
        check_is_fitted(self)
        self._match_activation()
        _onnx.export_onnx(self, path, X_example)

    def _check_X(self, X, reset):
        return validate_data(self, X, reset=reset, dtype=np.float32, order="C")

    def _forward_pass_fast(self, X, check_input=True):
        if check_input:
            X = self._check_X(X, reset=False)
        self._match_activation()
        out = self.lumarc_model_.predict(np.ascontiguousarray(X, dtype=np.float32))
        if self.out_activation_ == "softmax":
            out -= out.max(axis=1, keepdims=True)
            np.exp(out, out=out)
            out /= out.sum(axis=1, keepdims=True)
        elif self.out_activation_ == "logistic":
            scipy.special.expit(out, out=out)
        return out

    # -- the model -------------------------------------------------------------------------

    def _initialize(self, y, layer_units, dtype):
        super()._initialize(y, layer_units, dtype)
        self.lumarc_model_ = _build_model(layer_units, self.activation)
        self._network_activation = self.activation
        _write_parameters(self.lumarc_model_, self.coefs_, self.intercepts_)
        self.history_ = None
        self.__dict__.pop("_graph", None)
        self.__dict__.pop("_optimizer_state", None)

    def _store_parameters(self):
        self.coefs_, self.intercepts_ = _read_parameters(self.lumarc_model_)

    # -- L-BFGS ----------------------------------------------------------------------------

    def _fit_lbfgs(
        self, X, y, sample_weight, activations, deltas, coef_grads, intercept_grads, layer_units
    ):
        fun = self._lbfgs_objective(X, y)
        iprint = 1 if self.verbose is True or self.verbose >= 1 else -1
        packed = np.concatenate([np.ravel(p) for p in self.coefs_ + self.intercepts_])
        opt_res = scipy.optimize.minimize(
            fun,
            packed.astype(np.float64),
            method="L-BFGS-B",
            jac=True,
            options={
                "maxfun": self.max_fun,
                "maxiter": self.max_iter,
                "gtol": self.tol,
                **_get_additional_lbfgs_options_dict("iprint", iprint),
            },
        )
        self.n_iter_ = _check_optimize_result("lbfgs", opt_res, self.max_iter)
        self.loss_ = float(opt_res.fun)
        fun(opt_res.x)  # the parameters of the result, which need not be the last evaluated
        self._store_parameters()

    def _lbfgs_objective(self, X, y):
        """scikit-learn's full-batch objective as L-BFGS sees it: a function of the packed
        parameters (weights, then intercepts) returning the loss and its gradient in float64.
        It leaves the model holding the parameters it was given."""
        objective = _Objective(self, y)
        model = self.lumarc_model_
        shapes = [c.shape for c in self.coefs_] + [b.shape for b in self.intercepts_]
        bounds = np.cumsum([0] + [int(np.prod(s)) for s in shapes])
        n_weights = len(self.coefs_)
        loss_and_gradient = _full_batch(model, objective, X)
        n = X.shape[0]

        def fun(packed):
            values = [
                packed[a:b].reshape(s)
                for a, b, s in zip(bounds[:-1], bounds[1:], shapes, strict=True)
            ]
            _write_parameters(model, values[:n_weights], values[n_weights:])
            loss, grads = loss_and_gradient()
            # The engine's objective is scale x the data loss; the penalty is scikit-learn's.
            loss = float(loss) / objective.loss_scale
            flat = []
            # parameters() order is weight, bias per layer; scikit-learn packs weights first.
            for i, g in enumerate(list(grads[0::2]) + list(grads[1::2])):
                g = np.asarray(g, dtype=np.float64).ravel() / objective.scale
                if i < n_weights:
                    w = values[i].ravel()
                    loss += 0.5 * self.alpha * float(w @ w) / n
                    g = g + (self.alpha / n) * w
                flat.append(g)
            return loss, np.concatenate(flat)

        return fun

    # -- SGD and Adam ----------------------------------------------------------------------

    def _make_optimizer(self, scale):
        if self.solver == "adam":
            return lc.Adam(
                self.learning_rate_init,
                beta1=self.beta_1,
                beta2=self.beta_2,
                epsilon=self.epsilon * scale,
            )
        # scikit-learn ignores nesterovs_momentum without momentum; the engine refuses it.
        return lc.SGD(
            self.learning_rate_init / scale,
            momentum=self.momentum,
            nesterov=bool(self.nesterovs_momentum and self.momentum > 0),
        )

    def _fit_stochastic(
        self,
        X,
        y,
        sample_weight,
        activations,
        deltas,
        coef_grads,
        intercept_grads,
        layer_units,
        incremental,
    ):
        if self.early_stopping and incremental:
            raise ValueError("partial_fit does not support early_stopping=True")
        early_stopping = self.early_stopping
        if early_stopping:
            should_stratify = is_classifier(self) and self.n_outputs_ == 1
            X, X_val, y, y_val = train_test_split(
                X,
                y,
                random_state=self._random_state,
                test_size=self.validation_fraction,
                stratify=y if should_stratify else None,
            )
            if X_val.shape[0] < 2:
                raise ValueError(
                    "The validation set is too small. Increase 'validation_fraction' "
                    "or the size of your dataset."
                )
            if is_classifier(self):
                y_val = self._label_binarizer.inverse_transform(y_val)
        else:
            X_val = y_val = None

        n_samples = X.shape[0]
        if self.batch_size == "auto":
            batch_size = min(200, n_samples)
        else:
            if self.batch_size > n_samples:
                warnings.warn(
                    "Got `batch_size` less than 1 or larger than "
                    "sample size. It is going to be clipped",
                    stacklevel=2,
                )
            batch_size = int(np.clip(self.batch_size, 1, n_samples))

        objective = _Objective(self, np.asarray(y, dtype=np.float32).reshape(n_samples, -1))
        X = np.ascontiguousarray(X, dtype=np.float32)
        seed = int(self._random_state.randint(np.iinfo(np.int32).max))
        # The loader reads X and the targets in place (both float32 C order) instead of copying.
        train = lc.DataLoader(
            X, objective.targets, batch_size, shuffle=bool(self.shuffle), seed=seed, copy=False
        )
        l2 = objective.scale * self.alpha / batch_size
        jit, optimizer = self._traced_graph(train, objective, l2, batch_size, incremental)
        weights = _parameters(self.lumarc_model_)[0]
        n_batches = -(-n_samples // batch_size)
        model = self.lumarc_model_
        epochs = 1 if incremental else self.max_iter

        def sklearn_loss(data_loss):
            # The loss without the engine's penalty (which covers biases too), plus
            # scikit-learn's: on the weights, once per batch of the epoch.
            mine = sum(float(np.vdot(w.data, w.data)) for w in weights)
            return (
                data_loss / objective.loss_scale + 0.5 * self.alpha * mine * n_batches / n_samples
            )

        state = {"stopped": False, "last": None}

        def end_of_epoch(data_loss):
            if not np.isfinite(data_loss):
                if not all(np.isfinite(p.data).all() for p in model.parameters()):
                    raise ValueError(  # the run diverged: scikit-learn's message
                        "Solver produced non-finite parameter weights. The input data may "
                        "contain large values and need to be preprocessed."
                    )
                raise ValueError(
                    f"The training loss is not finite ({data_loss}) in epoch {self.n_iter_ + 1}: "
                    "the targets or inputs are too large for training in float32. Scale them "
                    "(for example with sklearn.preprocessing.StandardScaler); the estimator was "
                    "left as it was."
                )
            self.n_iter_ += 1
            self.loss_ = sklearn_loss(data_loss)
            self.t_ += n_samples
            self.loss_curve_.append(self.loss_)
            if self.verbose:
                print(f"Iteration {self.n_iter_}, loss = {self.loss_:.8f}")
            self._update_no_improvement_count(early_stopping, X_val, y_val, None)
            if self.solver == "sgd" and self.learning_rate == "invscaling":
                rate = float(self.learning_rate_init) / (self.t_ + 1) ** self.power_t
                self._set_learning_rate(optimizer, rate / objective.scale)
            if self._no_improvement_count > self.n_iter_no_change:
                if early_stopping:
                    msg = (
                        f"Validation score did not improve more than tol={self.tol:f} for "
                        f"{self.n_iter_no_change} consecutive epochs."
                    )
                else:
                    msg = (
                        f"Training loss did not improve more than tol={self.tol:f} for "
                        f"{self.n_iter_no_change} consecutive epochs."
                    )
                if self._trigger_stopping(msg, optimizer, objective.scale):
                    state["stopped"] = True
                    return False
                self._no_improvement_count = 0
            return True

        def callback(epoch, train_loss, val_loss):
            # The mean over the epoch's rows, as scikit-learn weights its batches.
            go_on = end_of_epoch(jit.history.metrics["train_data_loss"][-1])
            if not go_on or epoch == epochs - 1:
                state["last"] = _read_parameters(model)
            return go_on

        self.n_iter_ = 0
        try:
            history = jit.fast_fit(
                train,
                None,
                epochs=epochs,
                n_iter_no_change=min(epochs + 1, 2**31 - 1),
                verbose=False,
                callback=callback,
                metrics=["data_loss"],
            )
            if not incremental:
                self.history_ = history
        except KeyboardInterrupt:
            warnings.warn("Training interrupted by user.", stacklevel=2)
            state["last"] = _read_parameters(model)
            if not incremental:
                self.history_ = jit.history

        if early_stopping:
            coefs, intercepts = self._best_coefs, self._best_intercepts
        else:
            coefs, intercepts = state["last"]
        _write_parameters(model, coefs, intercepts)
        self._store_parameters()
        if not incremental and not state["stopped"] and self.n_iter_ == self.max_iter:
            warnings.warn(
                f"Stochastic Optimizer: Maximum iterations ({self.max_iter}) reached and the "
                "optimization hasn't converged yet.",
                ConvergenceWarning,
                stacklevel=2,
            )

    def _traced_graph(self, train, objective, l2, batch_size, incremental):
        """The graph and optimizer that train this call, traced on `train`, with the
        optimizer's state as the previous call left it (partial_fit, also when the batch size
        changed) or fresh (fit). Tracing takes a step of its own, which is undone."""
        model = self.lumarc_model_
        key = (batch_size, self.solver)
        cached = self.__dict__.get("_graph")
        if incremental and cached is not None and cached[0] == key:
            return cached[1], cached[2]
        # The state to go on from: the graph's, or the one a pickled copy brought along.
        saved = self.__dict__.pop("_optimizer_state", None)
        if cached is not None:
            saved = (cached[0], cached[2].state_dict())
        carried = (
            saved[1] if incremental and saved is not None and saved[0][1] == self.solver else None
        )
        optimizer = self._make_optimizer(objective.scale)
        regularizer = lc.L2Regularizer(l2) if l2 > 0 else None
        jit = lc.JITGraph(model, optimizer, objective.loss, regularizer)
        before = _read_parameters(model)
        jit.trace_batch(train)
        _write_parameters(model, *before)
        if carried is None:
            carried = {
                k: (np.zeros_like(v) if isinstance(v, np.ndarray) else v)
                for k, v in optimizer.state_dict().items()
            }
            carried["step"] = 0
            carried["learning_rate"] = optimizer.learning_rate
        optimizer.load_state_dict(carried)
        train.reset()
        self._graph = (key, jit, optimizer)
        return jit, optimizer

    def _set_learning_rate(self, optimizer, rate):
        """A new rate for the next steps, with scikit-learn's momentum: its velocity sums rate x
        gradient, the engine's buffer the gradients alone, so the buffer is rescaled by old /
        new rate to take the step scikit-learn takes."""
        old = optimizer.learning_rate
        optimizer.learning_rate = rate
        new = optimizer.learning_rate
        if self.momentum > 0 and old != new and new != 0:
            state = optimizer.state_dict()
            for key, value in state.items():
                if key.endswith(".momentum_buffer"):
                    value *= np.float32(old / new)
            optimizer.load_state_dict(state)

    def _update_no_improvement_count(self, early_stopping, X, y, sample_weight):
        if early_stopping:
            # The validation score of the current model; scikit-learn keeps the best
            # coefficients, here read from the engine.
            val_score = self._score(X, y)
            self.validation_scores_.append(val_score)
            if self.verbose:
                print(f"Validation score: {self.validation_scores_[-1]:f}")
            if val_score < (self.best_validation_score_ + self.tol):
                self._no_improvement_count += 1
            else:
                self._no_improvement_count = 0
            if val_score > self.best_validation_score_:
                self.best_validation_score_ = val_score
                self._best_coefs, self._best_intercepts = _read_parameters(self.lumarc_model_)
        else:
            super()._update_no_improvement_count(early_stopping, X, y, sample_weight)

    def _trigger_stopping(self, msg, optimizer, scale):
        if self.solver != "sgd" or self.learning_rate != "adaptive":
            if self.verbose:
                print(msg + " Stopping.")
            return True
        rate = optimizer.learning_rate * scale
        if rate <= 1e-6:
            if self.verbose:
                print(msg + " Learning rate too small. Stopping.")
            return True
        rate /= 5.0
        self._set_learning_rate(optimizer, rate / scale)
        if self.verbose:
            print(f"{msg} Setting learning rate to {rate:f}")
        return False


def _full_batch(model, objective, X):
    """A function returning the objective's loss (engine scale, no penalty) and its gradient
    in parameters() order, on all of X at the model's current parameters."""
    X = np.ascontiguousarray(X, dtype=np.float32)
    loader = lc.DataLoader(X, objective.targets, max(X.shape[0], 1), shuffle=False, copy=False)
    graph = lc.JITGraph(model, lc.SGD(1.0), objective.loss)
    return lambda: graph.loss_and_gradient(loader)


def _binarize(binarizer, y):
    """binarizer.transform(y) as bool: computed directly for 1-D labels of two or more classes
    (LabelBinarizer checks the labels again and builds a sparse matrix first), which fit has
    already checked are among binarizer.classes_ (sorted)."""
    classes = binarizer.classes_
    if binarizer.y_type_ not in ("binary", "multiclass") or len(classes) < 2 or y.ndim != 1:
        return binarizer.transform(y).astype(bool)
    if len(classes) == 2:
        return (y == classes[1]).reshape(-1, 1)
    index = np.searchsorted(classes, y)
    out = np.zeros((len(y), len(classes)), dtype=bool)
    out[np.arange(len(y)), index] = True
    return out


def _check_solver(estimator):
    return estimator._check_solver()


class MLPClassifier(_LumarcMLPMixin, _SkMLPClassifier):
    """Multi-layer perceptron classifier with scikit-learn's parameters, trained by lumarc.

    Parameters, defaults and fitted attributes are those of
    ``sklearn.neural_network.MLPClassifier``; see its documentation. Beyond them:

    Attributes
    ----------
    lumarc_model_ : lumarc_core.Layer
        The trained network (logits out), for ``predict`` in lumarc and ``export_onnx``.

    history_ : lumarc_core.History or None
        The engine's record of every epoch of the latest ``fit`` with ``sgd`` or ``adam``.
    """

    def _validate_input(self, X, y, incremental, reset):
        X, y = validate_data(
            self, X, y, multi_output=True, dtype=np.float32, order="C", reset=reset
        )
        if y.ndim == 2 and y.shape[1] == 1:
            y = column_or_1d(y, warn=True)
        if (not hasattr(self, "classes_")) or (not self.warm_start and not incremental):
            self._label_binarizer = LabelBinarizer()
            self._label_binarizer.fit(y)
            self.classes_ = self._label_binarizer.classes_
        else:
            classes = unique_labels(y)
            if self.warm_start:
                if set(classes) != set(self.classes_):
                    raise ValueError(
                        "warm_start can only be used where `y` has the same classes as in the "
                        f"previous call to fit. Previously got {self.classes_}, `y` has "
                        f"{classes}"
                    )
            elif len(np.setdiff1d(classes, self.classes_, assume_unique=True)):
                raise ValueError(
                    "`y` has classes not in `self.classes_`. "
                    f"`self.classes_` has {self.classes_}. 'y' has {classes}."
                )
        return X, _binarize(self._label_binarizer, y)

    @available_if(_check_solver)
    def partial_fit(self, X, y, classes=None, **fit_params):
        """Update the model with a single iteration over the given data.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The input data.

        y : array-like of shape (n_samples,)
            The target values.

        classes : array of shape (n_classes,), default=None
            Classes across all calls to partial_fit; required for the first call.

        **fit_params : dict
            Only ``sample_weight=None``, as in ``fit``.

        Returns
        -------
        self : object
            Trained MLP model.
        """
        self._refuse_sample_weight("partial_fit", fit_params)
        with self._unchanged_on_failure():
            self._validate_params()
            if _check_partial_fit_first_call(self, classes):
                self._label_binarizer = LabelBinarizer()
                if type_of_target(y).startswith("multilabel"):
                    self._label_binarizer.fit(y)
                else:
                    self._label_binarizer.fit(classes)
            self._fit(X, y, incremental=True)
        return self


class MLPRegressor(_LumarcMLPMixin, _SkMLPRegressor):
    """Multi-layer perceptron regressor with scikit-learn's parameters, trained by lumarc.

    Parameters, defaults and fitted attributes are those of
    ``sklearn.neural_network.MLPRegressor``; see its documentation (``loss="poisson"`` is not
    available). Beyond them:

    Attributes
    ----------
    lumarc_model_ : lumarc_core.Layer
        The trained network, for ``predict`` in lumarc and ``export_onnx``.

    history_ : lumarc_core.History or None
        The engine's record of every epoch of the latest ``fit`` with ``sgd`` or ``adam``.
    """

    def _validate_input(self, X, y, incremental, reset):
        if self.loss != "squared_error":
            raise ValueError(
                f"loss={self.loss!r} is not available in lumarc's MLPRegressor; use "
                "loss='squared_error' (or sklearn.neural_network.MLPRegressor for 'poisson')"
            )
        X, y = validate_data(
            self, X, y, multi_output=True, y_numeric=True, dtype=np.float32, order="C", reset=reset
        )
        if y.ndim == 2 and y.shape[1] == 1:
            y = column_or_1d(y, warn=True)
        with np.errstate(over="ignore"):
            representable = np.isfinite(y.astype(np.float32)).all()
        if not representable:  # finite, as validate_data checked, but not in float32
            raise ValueError("Input y contains a value too large for dtype('float32').")
        return X, y

    @available_if(_check_solver)
    def partial_fit(self, X, y, **fit_params):
        """Update the model with a single iteration over the given data.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The input data.

        y : array-like of shape (n_samples,) or (n_samples, n_outputs)
            The target values.

        **fit_params : dict
            Only ``sample_weight=None``, as in ``fit``.

        Returns
        -------
        self : object
            Trained MLP model.
        """
        self._refuse_sample_weight("partial_fit", fit_params)
        return self._fit_keeping_state(X, y, incremental=True)


_onnx.install_skl2onnx_hook()
