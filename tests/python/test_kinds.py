"""Every activation, the momentum update, the binary cross-entropy, Sequential and the full-batch
gradient, each against a float64 NumPy reference (and PyTorch where it is installed)."""

import pickle

import numpy as np
import pytest

import lumarc_core as lc

# float64 f(x) of every activation layer; a layer the module adds without an entry here fails
# test_every_activation_has_a_reference.
REFERENCES = {
    "ReLULayer": (lambda: lc.ReLULayer(), lambda x: np.maximum(x, 0.0)),
    "LeakyReLULayer": (
        lambda: lc.LeakyReLULayer(0.2),
        lambda x: np.where(x > 0, x, np.float32(0.2) * x),
    ),
    "TanhLayer": (lambda: lc.TanhLayer(), np.tanh),
    "SigmoidLayer": (lambda: lc.SigmoidLayer(), lambda x: 1.0 / (1.0 + np.exp(-x))),
}


def activation_classes():
    return sorted(
        name
        for name, cls in vars(lc).items()
        if isinstance(cls, type)
        and issubclass(cls, lc.Layer)
        and (cls.__doc__ or "").strip().startswith("Elementwise")
    )


def test_every_activation_has_a_reference():
    assert activation_classes() == sorted(REFERENCES)


def close(got, want, rel=1e-5, abs_=1e-6):
    err = np.abs(np.asarray(got, np.float64) - want)
    bad = err > abs_ + rel * np.abs(want)
    assert not bad.any(), (
        f"largest difference {err.max()}; first: {got[bad][:4]} vs {want[bad][:4]}"
    )


def small_net(activation):
    lc.set_seed(3)
    return lc.Sequential(lc.DenseLayer(4, 5), activation, lc.DenseLayer(5, 2))


def numpy_forward(model, x, f):
    w1, b1, w2, b2 = (np.asarray(p.data, np.float64) for p in model.parameters())
    return f(x @ w1 + b1) @ w2 + b2


def flat(arrays):
    return np.concatenate([np.asarray(a, np.float64).ravel() for a in arrays])


def set_flat(model, theta):
    k = 0
    for p in model.parameters():
        n = p.data.size
        p.data = theta[k : k + n].reshape(p.data.shape).astype(np.float32)
        k += n


@pytest.mark.parametrize("name", sorted(REFERENCES))
def test_activation_forward_and_gradient_match_float64(name):
    """Forward (predict, traced and fused replay) and the full-batch gradient, per kind."""
    make, f = REFERENCES[name]
    rng = np.random.default_rng(0)
    x = rng.normal(size=(16, 4)).astype(np.float32) * 2
    y = rng.normal(size=(16, 2)).astype(np.float32)
    model = small_net(make())
    close(model.predict(x), numpy_forward(model, x.astype(np.float64), f), 1e-5, 1e-5)
    big = np.array([[1e30, -1e30, 0.0, -0.0]], np.float32)
    assert np.isfinite(lc.Sequential(make()).predict(big)).all()

    graph = lc.JITGraph(model, lc.SGD(0.1), lc.MSELoss(), None)
    loss, grads = graph.loss_and_gradient(lc.DataLoader(x, y, 5))
    theta = flat(p.data for p in model.parameters())

    def objective(t):
        pred = numpy_forward_from(t)
        return ((pred - y) ** 2).sum() / len(x)

    def numpy_forward_from(t):
        shapes = [p.data.shape for p in model.parameters()]
        parts, k = [], 0
        for s in shapes:
            n = int(np.prod(s))
            parts.append(t[k : k + n].reshape(s))
            k += n
        w1, b1, w2, b2 = parts
        return f(x.astype(np.float64) @ w1 + b1) @ w2 + b2

    assert loss == pytest.approx(objective(theta), rel=1e-5)
    h = 1e-6
    fd = np.array(
        [
            (objective(theta + h * e) - objective(theta - h * e)) / (2 * h)
            for e in np.eye(theta.size)
        ]
    )
    close(flat(grads), fd, 1e-3, 1e-4)
    assert flat(p.data for p in model.parameters()) == pytest.approx(theta, abs=0)


@pytest.mark.parametrize("name", sorted(REFERENCES))
def test_activation_pickles_and_exports(name, tmp_path):
    ort = pytest.importorskip("onnxruntime")
    make, _ = REFERENCES[name]
    model = small_net(make())
    x = np.random.default_rng(1).normal(size=(3, 4)).astype(np.float32)
    copy = pickle.loads(pickle.dumps(model))
    assert type(copy) is lc.Sequential and repr(copy) == repr(model)
    np.testing.assert_array_equal(copy.predict(x), model.predict(x))
    path = tmp_path / "m.onnx"
    model.export_onnx(str(path), x)
    session = ort.InferenceSession(str(path), providers=["CPUExecutionProvider"])
    close(session.run(None, {"input": x})[0], model.predict(x).astype(np.float64), 1e-5, 1e-6)


def test_sequential_is_a_native_model():
    """Children in order, parameters in order, the empty stack is the identity, refusals."""
    a, b = lc.DenseLayer(2, 3), lc.DenseLayer(3, 1)
    model = lc.Sequential(a, lc.ReLULayer(), b)
    assert [model[i] for i in range(len(model))][0] is a and model[-1] is b
    params = model.parameters()
    assert [p.data.shape for p in params] == [(2, 3), (1, 3), (3, 1), (1, 1)]
    x = np.ones((2, 2), np.float32)
    np.testing.assert_array_equal(lc.Sequential().predict(x), x)
    with pytest.raises(TypeError, match="argument 1 must be a Layer"):
        lc.Sequential(a, 3)
    with pytest.raises(IndexError):
        model[3]
    with pytest.raises(TypeError):
        type("Sub", (lc.Sequential,), {})


def numpy_sgd(w, grads, lr, momentum=0.0, nesterov=False):
    """float64 reference of PyTorch's SGD (no dampening)."""
    b = np.zeros_like(w)
    for g in grads:
        b = momentum * b + g
        w = w - lr * (g + momentum * b if nesterov else b)
    return w


def numpy_adam(w, grads, lr, beta1=0.9, beta2=0.999, epsilon=1e-8):
    """float64 reference of Adam with bias correction (PyTorch's optim.Adam)."""
    m, v = np.zeros_like(w), np.zeros_like(w)
    for t, g in enumerate(grads, 1):
        m = beta1 * m + (1 - beta1) * g
        v = beta2 * v + (1 - beta2) * g * g
        w = w - lr * (m / (1 - beta1**t)) / (np.sqrt(v / (1 - beta2**t)) + epsilon)
    return w


# float64 references of the update rules and the settings each is run with; a rule the module
# adds without an entry here fails test_every_update_rule_has_a_reference.
RULES = {"SGD": numpy_sgd, "Adam": numpy_adam}
RULE_CASES = [
    ("SGD", {}),
    ("SGD", {"momentum": 0.9}),
    ("SGD", {"momentum": 0.5, "nesterov": True}),
    ("Adam", {}),
    ("Adam", {"beta1": 0.5, "beta2": 0.75, "epsilon": 1e-3}),
]


def test_every_update_rule_has_a_reference():
    rules = [
        name
        for name, cls in vars(lc).items()
        if isinstance(cls, type) and issubclass(cls, lc.Optimizer) and cls is not lc.Optimizer
    ]
    assert sorted(rules) == sorted(RULES)


@pytest.mark.parametrize("name, settings", RULE_CASES)
def test_update_rule_matches_float64(name, settings):
    rng = np.random.default_rng(2)
    x = rng.normal(size=(8, 3)).astype(np.float32)
    y = rng.normal(size=(8, 1)).astype(np.float32)
    lc.set_seed(0)
    layer = lc.DenseLayer(3, 1)
    opt = getattr(lc, name)(0.05, **settings)
    graph = lc.JITGraph(layer, opt, lc.MSELoss(), None)
    w = flat(p.data for p in layer.parameters())
    grads = []
    loader = lc.DataLoader(x, y, 8)
    for step in range(6):
        before = flat(p.data for p in layer.parameters())
        if step == 0:
            graph.trace_batch(loader)
        else:
            loader.reset()
            graph.fast_loop(loader)
        grads.append(flat(p.grad for p in layer.parameters()))
        assert not np.array_equal(before, flat(p.data for p in layer.parameters()))
    # The reference takes the settings as float32 holds them, as the engine does.
    as_held = {k: float(np.float32(v)) if isinstance(v, float) else v for k, v in settings.items()}
    close(
        flat(p.data for p in layer.parameters()),
        RULES[name](w, grads, float(np.float32(0.05)), **as_held),
        1e-5,
        1e-6,
    )
    for key, value in settings.items():
        assert getattr(opt, key) == pytest.approx(value)
    copy = pickle.loads(pickle.dumps(opt))
    assert [getattr(copy, k) for k in settings] == [getattr(opt, k) for k in settings]


def test_sgd_without_momentum_is_the_plain_rule_bit_for_bit():
    rng = np.random.default_rng(4)
    x = rng.normal(size=(32, 4)).astype(np.float32)
    y = rng.normal(size=(32, 2)).astype(np.float32)
    results = []
    for opt in (lc.SGD(0.1), lc.SGD(0.1, momentum=0.0)):
        lc.set_seed(5)
        model = small_net(lc.TanhLayer())
        graph = lc.JITGraph(model, opt, lc.MSELoss(), None)
        graph.trace_batch(lc.DataLoader(x, y, 8, seed=1))
        graph.fast_loop(lc.DataLoader(x, y, 8, seed=1))
        results.append(flat(p.data for p in model.parameters()))
    np.testing.assert_array_equal(results[0], results[1])


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"momentum": -0.1}, "momentum must be 0 or more"),
        ({"momentum": float("nan")}, "momentum must be finite"),
        ({"nesterov": True}, "nesterov=True needs a momentum above 0"),
    ],
)
def test_sgd_refuses_bad_settings(kwargs, message):
    with pytest.raises(ValueError, match=message):
        lc.SGD(0.1, **kwargs)


def numpy_bce(z, t):
    z = z.astype(np.float64)
    with np.errstate(over="ignore"):
        sigmoid = 1.0 / (1.0 + np.exp(-z))
    loss = np.mean(np.maximum(z, 0) - z * t + np.log1p(np.exp(-np.abs(z))))
    grad = (sigmoid - t) / z.size
    return loss, grad


def test_binary_cross_entropy_matches_float64_and_is_stable():
    rng = np.random.default_rng(6)
    z = rng.normal(size=(7, 3)).astype(np.float32) * 4
    z[0, :] = [1e30, -1e30, 90.0]
    t = (rng.random((7, 3)) > 0.5).astype(np.float32)
    tape = lc.Tape()
    p = tape.push_tensor(z, requires_grad=True)
    target = tape.push_tensor(t)
    loss = lc.BinaryCrossEntropyLoss().forward(p, target)
    want_loss, want_grad = numpy_bce(z, t)
    assert np.isfinite(loss) and loss == pytest.approx(want_loss, rel=1e-5)
    close(p.grad, want_grad, 1e-5, 1e-8)
    with pytest.raises(RuntimeError, match="targets are 0 or 1"):
        lc.BinaryCrossEntropyLoss().forward(p, tape.push_tensor(t * 2))


@pytest.mark.parametrize(
    "call",
    [
        lambda graph, loader: graph.fast_loop(loader),
        lambda graph, loader: graph.fast_fit(loader, None, epochs=2),
        lambda graph, loader: graph.evaluate(loader),
        lambda graph, loader: graph.loss_and_gradient(loader),
    ],
    ids=["fast_loop", "fast_fit", "evaluate", "loss_and_gradient"],
)
def test_binary_cross_entropy_target_changed_between_calls_is_refused_by_its_row(call):
    """Batches are replayed without a check of their own: every call checks the whole target
    matrix first (a borrowed one may have changed since the trace), names the bad target's row
    in the data, and changes no parameter."""
    rng = np.random.default_rng(10)
    x = rng.normal(size=(12, 4)).astype(np.float32)
    t = (rng.random((12, 2)) > 0.5).astype(np.float32)
    model = small_net(lc.TanhLayer())
    graph = lc.JITGraph(model, lc.SGD(0.1), lc.BinaryCrossEntropyLoss(), None)
    loader = lc.DataLoader(x, t, 4, shuffle=True, copy=False)
    graph.trace_batch(loader)
    t[9, 1] = 1.5
    before = flat(p.data for p in model.parameters())
    with pytest.raises(RuntimeError, match="the target in row 9, column 1 is 1.5; targets are 0"):
        call(graph, loader)
    assert flat(p.data for p in model.parameters()) == pytest.approx(before, abs=0)


def test_binary_cross_entropy_target_changed_between_epochs_is_refused():
    """A callback that spoils a borrowed target matrix between epochs stops the fit at the next
    epoch with the bad target's row, instead of training on it."""
    rng = np.random.default_rng(11)
    x = rng.normal(size=(12, 4)).astype(np.float32)
    t = (rng.random((12, 2)) > 0.5).astype(np.float32)
    graph = lc.JITGraph(small_net(lc.TanhLayer()), lc.SGD(0.1), lc.BinaryCrossEntropyLoss(), None)
    loader = lc.DataLoader(x, t, 4, shuffle=True, copy=False)
    graph.trace_batch(loader)

    def spoil(epoch, train_loss, val_loss):
        t[5, 0] = np.nan

    with pytest.raises(RuntimeError, match="the target in row 5, column 0 is nan"):
        graph.fast_fit(loader, None, epochs=3, verbose=False, callback=spoil)
    assert len(graph.history.train_loss) == 1


def test_binary_cross_entropy_accuracy_is_by_sign():
    """One output per label: accuracy is the share of outputs on the target's side of 0."""
    x = np.array([[1.0], [-1.0], [2.0], [-2.0]], np.float32)
    t = np.array([[1.0], [0.0], [0.0], [0.0]], np.float32)
    layer = lc.DenseLayer(1, 1)
    layer.parameters()[0].data = np.ones((1, 1), np.float32)
    graph = lc.JITGraph(layer, lc.SGD(0.1), lc.BinaryCrossEntropyLoss(), None)
    loss, _ = graph.loss_and_gradient(lc.DataLoader(x, t, 4))
    result = graph.evaluate(lc.DataLoader(x, t, 3), metrics=["accuracy"])
    assert result["accuracy"] == pytest.approx(0.75)
    assert result["loss"] == pytest.approx(loss)
    assert result["loss"] == pytest.approx(numpy_bce(x, t)[0], rel=1e-6)


def test_loss_and_gradient_is_the_evaluated_objective_with_its_penalty():
    """Untraced or traced, with an L2 penalty, the same numbers and no update."""
    rng = np.random.default_rng(7)
    x = rng.normal(size=(10, 4)).astype(np.float32)
    y = rng.normal(size=(10, 2)).astype(np.float32)
    model = small_net(lc.SigmoidLayer())
    graph = lc.JITGraph(model, lc.Adam(0.1), lc.MSELoss(), lc.L2Regularizer(0.01))
    before = flat(p.data for p in model.parameters())
    loss, grads = graph.loss_and_gradient(lc.DataLoader(x, y, 3))
    assert flat(p.data for p in model.parameters()) == pytest.approx(before, abs=0)
    assert loss == pytest.approx(graph.evaluate(lc.DataLoader(x, y, 4)), rel=1e-6)
    assert all(g.dtype == np.float32 for g in grads)
    data_only = lc.JITGraph(model, lc.SGD(0.1), lc.MSELoss(), None)
    _, data_grads = data_only.loss_and_gradient(lc.DataLoader(x, y, 10))
    # The penalty 0.01 |w|^2 / 2 adds 0.01 w.
    close(flat(grads), flat(data_grads) + 0.01 * before, 1e-5, 1e-6)


def test_loss_and_gradient_drives_scipy_lbfgs():
    optimize = pytest.importorskip("scipy.optimize")
    rng = np.random.default_rng(8)
    x = rng.normal(size=(64, 4)).astype(np.float32)
    y = (x[:, :2] > 0).astype(np.float32)
    model = small_net(lc.TanhLayer())
    graph = lc.JITGraph(model, lc.SGD(0.1), lc.BinaryCrossEntropyLoss(), None)
    loader = lc.DataLoader(x, y, 64)

    def objective(theta):
        set_flat(model, theta)
        loss, grads = graph.loss_and_gradient(loader)
        return loss, flat(grads)

    start = flat(p.data for p in model.parameters())
    first, _ = objective(start)
    result = optimize.minimize(
        objective, start, jac=True, method="L-BFGS-B", options={"maxiter": 200}
    )
    assert result.fun < 0.1 * first


# PyTorch's equivalents, computed by the interpreter that has torch: this one, or the one named by
# TORCH_PYTHON (a Python 3.11 venv with PyPI's CPU build, say), reading and writing .npz files.
TORCH_PEER = """
import sys
import numpy as np
import torch

d = dict(np.load(sys.argv[1]))
x, t = torch.tensor(d["x"]), torch.tensor(d["t"])
out = {}


def net(activation):
    model = torch.nn.Sequential(torch.nn.Linear(4, 5), activation, torch.nn.Linear(5, 2))
    with torch.no_grad():
        model[0].weight.copy_(torch.tensor(d["w1"]).T)
        model[0].bias.copy_(torch.tensor(d["b1"])[0])
        model[2].weight.copy_(torch.tensor(d["w2"]).T)
        model[2].bias.copy_(torch.tensor(d["b2"])[0])
    return model


def ours(model):
    w1, b1, w2, b2 = (p.detach() for p in model.parameters())
    return np.concatenate([a.numpy().ravel() for a in (w1.T, b1, w2.T, b2)])


for name, activation in (("tanh", torch.nn.Tanh()), ("sigmoid", torch.nn.Sigmoid())):
    model = net(activation)
    loss = torch.nn.BCEWithLogitsLoss()(model(x), t)
    grads = torch.autograd.grad(loss, list(model.parameters()))
    out[name + "_loss"] = np.float64(loss.item())
    out[name + "_grad"] = np.concatenate([g.numpy().ravel() for g in
                                          (grads[0].T, grads[1], grads[2].T, grads[3])])
for momentum, nesterov in ((0.9, False), (0.5, True)):
    model = net(torch.nn.Tanh())
    opt = torch.optim.SGD(model.parameters(), lr=0.05, momentum=momentum, nesterov=nesterov)
    for _ in range(4):
        opt.zero_grad()
        torch.nn.BCEWithLogitsLoss()(model(x), t).backward()
        opt.step()
    out[f"sgd_{momentum}_{nesterov}"] = ours(model)
np.savez(sys.argv[2], **out)
"""


def torch_peer(tmp_path, **arrays):
    """What PyTorch computes for TORCH_PEER's cases, or a skip when no interpreter has torch."""
    import importlib.util
    import os
    import subprocess
    import sys

    have_torch = importlib.util.find_spec("torch") is not None
    python = sys.executable if have_torch else os.environ.get("TORCH_PYTHON")
    if not python:
        pytest.skip("PyTorch is not installed here (TORCH_PYTHON names an interpreter that has it)")
    np.savez(tmp_path / "in.npz", **arrays)
    subprocess.run(
        [python, "-c", TORCH_PEER, str(tmp_path / "in.npz"), str(tmp_path / "out.npz")],
        check=True,
        timeout=300,
    )
    return dict(np.load(tmp_path / "out.npz"))


def test_against_pytorch(tmp_path):
    """nn.Tanh, nn.Sigmoid, nn.Sequential, BCEWithLogitsLoss, torch.autograd.grad and
    optim.SGD(momentum, nesterov) against the same model and data here."""
    rng = np.random.default_rng(9)
    x = rng.normal(size=(6, 4)).astype(np.float32)
    t = (rng.random((6, 2)) > 0.5).astype(np.float32)
    w1, b1, w2, b2 = (p.data.copy() for p in small_net(lc.TanhLayer()).parameters())
    peer = torch_peer(tmp_path, x=x, t=t, w1=w1, b1=b1, w2=w2, b2=b2)
    for name, layer in (("tanh", lc.TanhLayer()), ("sigmoid", lc.SigmoidLayer())):
        model = small_net(layer)
        graph = lc.JITGraph(model, lc.SGD(0.1), lc.BinaryCrossEntropyLoss(), None)
        loss, grads = graph.loss_and_gradient(lc.DataLoader(x, t, 4))
        assert loss == pytest.approx(float(peer[name + "_loss"]), rel=1e-5)
        close(flat(grads), peer[name + "_grad"].astype(np.float64), 1e-4, 1e-6)
    for momentum, nesterov in ((0.9, False), (0.5, True)):
        model = small_net(lc.TanhLayer())
        graph = lc.JITGraph(
            model,
            lc.SGD(0.05, momentum=momentum, nesterov=nesterov),
            lc.BinaryCrossEntropyLoss(),
            None,
        )
        loader = lc.DataLoader(x, t, 6)
        graph.trace_batch(loader)
        for _ in range(3):
            loader.reset()
            graph.fast_loop(loader)
        close(
            flat(p.data for p in model.parameters()),
            peer[f"sgd_{momentum}_{nesterov}"].astype(np.float64),
            1e-4,
            1e-6,
        )
