"""Module.export_onnx: every exported file passes onnx.checker, and ONNX Runtime's predictions
equal model.predict (its softmax in NumPy) within float32 rounding for a table of models; the
refusals, each of which leaves an existing file as it was."""

import importlib.util
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest
from models import Sequence

import lumarc_core as lc

onnx = pytest.importorskip("onnx")
ort = pytest.importorskip("onnxruntime")

ROOT = Path(__file__).resolve().parents[2]


# ---- models; each builder returns (model, input width) ----


def mlp(widths, activation):
    layers = []
    for i, (n_in, n_out) in enumerate(zip(widths, widths[1:], strict=False)):
        layers.append(lc.DenseLayer(n_in, n_out))
        if i < len(widths) - 2:
            layers.append(activation(i))
    return Sequence(*layers), widths[0]


class SharedTwice(lc.Module):
    """One square layer applied twice, around a leaky ReLU; it is also listed twice."""

    def __init__(self):
        super().__init__()
        self.inp = self.add_module(lc.DenseLayer(5, 4))
        self.shared = self.add_module(lc.DenseLayer(4, 4))
        self.add_module(self.shared)
        self.act = self.add_module(lc.LeakyReLULayer(0.1))

    def forward(self, tape, x):
        h = self.shared(tape, self.inp(tape, x))
        return self.shared(tape, self.act(tape, h))


class Nested(lc.Module):
    """Two blocks (each a Module of dense + ReLU) and a head; the second block is reused."""

    def __init__(self):
        super().__init__()
        self.b1 = self.add_module(Sequence(lc.DenseLayer(6, 8), lc.ReLULayer()))
        self.b2 = self.add_module(Sequence(lc.DenseLayer(8, 8), lc.ReLULayer()))
        self.head = self.add_module(lc.DenseLayer(8, 3))

    def forward(self, tape, x):
        return self.head(tape, self.b2(tape, self.b2(tape, self.b1(tape, x))))


class UnlistedLayer(lc.Module):
    """Calls a layer it never registered with add_module: its parameters are not the model's."""

    def __init__(self):
        super().__init__()
        self.listed = self.add_module(lc.DenseLayer(3, 4))
        self.unlisted = lc.DenseLayer(4, 2)

    def forward(self, tape, x):
        return self.unlisted(tape, self.listed(tape, x))


class DeadBranch(lc.Module):
    """Also runs a layer on a tensor it pushes itself, and drops the result."""

    def __init__(self):
        super().__init__()
        self.main = self.add_module(lc.DenseLayer(3, 2))
        self.aux = self.add_module(lc.DenseLayer(3, 2))

    def forward(self, tape, x):
        self.aux(tape, tape.push_tensor(np.ones((2, 3), np.float32)))
        return self.main(tape, x)


class Identity(lc.Module):
    def forward(self, tape, x):
        return x


def digits_model():
    spec = importlib.util.spec_from_file_location(
        "digits_classifier", ROOT / "examples" / "digits_classifier.py"
    )
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)  # needs scikit-learn, as the demo does
    return module.DigitsNet(64, 128, 10), 64


def relu(_):
    return lc.ReLULayer()


def leaky(alpha):
    return lambda _: lc.LeakyReLULayer(alpha)


def alternating(i):
    return lc.ReLULayer() if i % 2 else lc.LeakyReLULayer(0.05)


MODELS = {
    "one_dense": lambda: mlp([3, 2], relu),
    "relu_mlp": lambda: mlp([5, 8, 3], relu),
    "leaky_0": lambda: mlp([4, 6, 2], leaky(0.0)),
    "leaky_0.01": lambda: mlp([4, 6, 2], leaky(0.01)),
    "leaky_0.3": lambda: mlp([4, 6, 6, 2], leaky(0.3)),
    "deep": lambda: mlp([6, 16, 16, 16, 16, 16, 4], alternating),
    "wide": lambda: mlp([64, 256, 10], relu),
    "activation_first": lambda: (Sequence(lc.LeakyReLULayer(0.2), lc.DenseLayer(3, 2)), 3),
    "shared_layer": lambda: (SharedTwice(), 5),
    "nested": lambda: (Nested(), 6),
    "unlisted_layer": lambda: (UnlistedLayer(), 3),
    "dead_branch": lambda: (DeadBranch(), 3),
    "identity": lambda: (Identity(), 3),
    "digits_demo": digits_model,
}


def build(name):
    if name == "digits_demo":
        pytest.importorskip("sklearn", reason="the demo's module imports scikit-learn")
    lc.set_seed(sorted(MODELS).index(name))
    return MODELS[name]()


def softmax(z):
    e = np.exp(z - z.max(axis=1, keepdims=True))
    return e / e.sum(axis=1, keepdims=True)


def run_onnx(path, x):
    session = ort.InferenceSession(str(path), providers=["CPUExecutionProvider"])
    (got,) = session.run(["output"], {"input": x})
    return got


def assert_close(got, want):
    """Within float32 rounding: |got - want| <= 2e-5 + 1e-5 |want|."""
    assert got.dtype == np.float32 and got.shape == want.shape
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=2e-5)


def inputs(rows, width, seed):
    return np.random.default_rng(seed).standard_normal((rows, width)).astype(np.float32)


# ---- what an export gives ----


@pytest.mark.parametrize("use_softmax", [False, True], ids=["scores", "softmax"])
@pytest.mark.parametrize("example_rows", [1, 7])
@pytest.mark.parametrize("name", sorted(MODELS))
def test_onnx_runtime_predicts_as_the_model_does(name, example_rows, use_softmax, tmp_path):
    model, width = build(name)
    path = tmp_path / "model.onnx"
    model.export_onnx(str(path), inputs(example_rows, width, 0), softmax=use_softmax)

    onnx.checker.check_model(onnx.load(str(path)), full_check=True)
    for rows in (1, 33):  # the batch dimension is free, whatever the example's row count
        x = inputs(rows, width, rows)
        want = model.predict(x)
        assert_close(run_onnx(path, x), softmax(want) if use_softmax else want)


def test_the_graph_has_named_io_a_free_batch_and_one_initializer_per_parameter(tmp_path):
    """A layer applied twice and listed twice is stored once; dense layers become Gemm."""
    model, width = build("shared_layer")
    path = tmp_path / "model.onnx"
    model.export_onnx(path, inputs(2, width, 0), softmax=True)  # any os.PathLike, as open()
    proto = onnx.load(str(path))
    graph = proto.graph

    def dims(value):
        return [d.dim_param or d.dim_value for d in value.type.tensor_type.shape.dim]

    assert [(v.name, dims(v)) for v in graph.input] == [("input", ["batch", 5])]
    assert [(v.name, dims(v)) for v in graph.output] == [("output", ["batch", 4])]
    assert [n.op_type for n in graph.node] == ["Gemm", "Gemm", "LeakyRelu", "Gemm", "Softmax"]
    stored = {t.name: onnx.numpy_helper.to_array(t) for t in graph.initializer}
    assert sorted(stored) == [f"parameters.{i}" for i in range(4)]
    for i, tensor in enumerate(model.parameters()[:4]):  # then the shared layer's again
        np.testing.assert_array_equal(stored[f"parameters.{i}"], tensor.data)
    leaky_node = graph.node[2]
    assert onnx.helper.get_attribute_value(leaky_node.attribute[0]) == pytest.approx(0.1)
    softmax_node = graph.node[-1]
    assert onnx.helper.get_attribute_value(softmax_node.attribute[0]) == 1  # axis
    assert [(o.domain, o.version) for o in proto.opset_import] == [("", 17)]


@pytest.mark.parametrize("opset", [13, None, 21, "newest"])
def test_every_offered_opset_runs(opset, tmp_path):
    model, width = build("leaky_0.01")
    wanted = onnx.defs.onnx_opset_version() if opset == "newest" else opset
    path = tmp_path / "model.onnx"
    model.export_onnx(str(path), inputs(1, width, 0), softmax=True, opset=wanted)
    proto = onnx.load(str(path))
    assert proto.opset_import[0].version == (wanted or 17)
    # The IR version that goes with the opset, so that runtimes of that time accept the file.
    assert proto.ir_version == onnx.helper.find_min_ir_version_for(proto.opset_import)
    x = inputs(9, width, 1)
    assert_close(run_onnx(path, x), softmax(model.predict(x)))


def test_export_changes_nothing_in_the_model(tmp_path):
    model, width = build("relu_mlp")
    before = [(p.data.copy(), p.grad.copy()) for p in model.parameters()]
    model.export_onnx(str(tmp_path / "model.onnx"), inputs(3, width, 0))
    for (data, grad), p in zip(before, model.parameters(), strict=True):
        np.testing.assert_array_equal(p.data, data)
        np.testing.assert_array_equal(p.grad, grad)


# ---- refusals: each one leaves an existing file as it was ----


class Square(lc.Op):
    def __init__(self, x, y):
        super().__init__()
        self.x, self.y = x, y

    def forward(self):
        self.y.data[:] = self.x.data**2

    def backward(self):
        pass


class WithPythonOp(lc.Module):
    def __init__(self):
        super().__init__()
        self.dense = self.add_module(lc.DenseLayer(3, 2))

    def forward(self, tape, x):
        h = self.dense(tape, x)
        y = tape.alloc_tensor(*h.data.shape)
        op = Square(h, y)
        op.forward()
        tape.record_op(op)
        return y


class PushesItsOwnInput(lc.Module):
    """Computes on a NumPy copy of its input: an export would hold the example as a constant."""

    def __init__(self):
        super().__init__()
        self.dense = self.add_module(lc.DenseLayer(3, 2))

    def forward(self, tape, x):
        return self.dense(tape, tape.push_tensor(x.data * 2))


class StopsRecording(lc.Module):
    def __init__(self):
        super().__init__()
        self.dense = self.add_module(lc.DenseLayer(3, 3))

    def forward(self, tape, x):
        tape.record_ops = False
        return self.dense(tape, x)


def three_inputs():
    return inputs(2, 3, 0)


REFUSALS = [
    (
        "python_op",
        WithPythonOp,
        three_inputs,
        {},
        TypeError,
        r"^Module.export_onnx: the model runs a Python op \(Square\); only the built-in layers",
    ),
    (
        "wrong_width",
        lambda: mlp([3, 2], relu)[0],
        lambda: inputs(2, 5, 0),
        {},
        RuntimeError,
        r"^DenseLayer: input has 5 columns, layer expects 3$",
    ),
    (
        "float64",
        lambda: mlp([3, 2], relu)[0],
        lambda: np.ones((2, 3)),
        {},
        TypeError,
        r"example must be a float32 array, got float64; convert it with example.astype",
    ),
    (
        "big_endian_float32",
        lambda: mlp([3, 2], relu)[0],
        lambda: np.ones((2, 3), ">f4"),
        {},
        TypeError,
        r"example must be a float32 array, got >f4",
    ),
    (
        "list",
        lambda: mlp([3, 2], relu)[0],
        lambda: [[1.0, 2.0, 3.0]],
        {},
        TypeError,
        r"incompatible function arguments",
    ),
    (
        "one_dimensional",
        lambda: mlp([3, 2], relu)[0],
        lambda: np.ones(3, np.float32),
        {},
        ValueError,
        r"example must have one or more rows .* got shape \(3,\)$",
    ),
    (
        "no_rows",
        lambda: mlp([3, 2], relu)[0],
        lambda: np.ones((0, 3), np.float32),
        {},
        ValueError,
        r"got shape \(0, 3\)$",
    ),
    (
        "opset_too_old",
        lambda: mlp([3, 2], relu)[0],
        three_inputs,
        {"opset": 12},
        ValueError,
        r"opset must be from 13 to \d+ \(the newest the installed onnx knows\), got 12$",
    ),
    (
        "opset_too_new",
        lambda: mlp([3, 2], relu)[0],
        three_inputs,
        {"opset": 1000},
        ValueError,
        r"got 1000$",
    ),
    (
        "output_from_numpy",
        PushesItsOwnInput,
        three_inputs,
        {},
        ValueError,
        r"the model's output does not depend on its input tensor",
    ),
    (
        "stops_recording",
        StopsRecording,
        three_inputs,
        {},
        ValueError,
        r"the model's forward reset the tape or turned its recording off",
    ),
    (
        "no_forward",
        lc.Module,
        three_inputs,
        {},
        RuntimeError,
        r'Tried to call pure virtual function "Module::forward"',
    ),
]


@pytest.fixture
def existing(tmp_path):
    path = tmp_path / "model.onnx"
    path.write_bytes(b"an earlier export")
    return path


def assert_untouched(path):
    assert path.read_bytes() == b"an earlier export"
    assert sorted(p.name for p in path.parent.iterdir()) == [path.name]  # no temporary left


@pytest.mark.parametrize(
    "make_model, make_example, kwargs, error, message",
    [case[1:] for case in REFUSALS],
    ids=[case[0] for case in REFUSALS],
)
def test_refusals_leave_an_existing_file_as_it_was(
    make_model, make_example, kwargs, error, message, existing
):
    model = make_model()
    with pytest.raises(error, match=message):
        model.export_onnx(str(existing), make_example(), **kwargs)
    assert_untouched(existing)


def test_unwritable_targets_are_refused(tmp_path):
    model, width = build("one_dense")
    folder = tmp_path / "a_folder"
    folder.mkdir()
    with pytest.raises(
        RuntimeError,
        match=r"^Cannot write ONNX file .*a_folder: it exists and "
        r"is not a regular file$",
    ):
        model.export_onnx(str(folder), inputs(1, width, 0))
    with pytest.raises(RuntimeError, match=r"^Cannot open file for writing: .*/missing/m.onnx$"):
        model.export_onnx(str(tmp_path / "missing" / "m.onnx"), inputs(1, width, 0))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a_folder"]


def test_a_module_without_its_engine_object_is_refused(tmp_path):
    """cls.__new__(cls) gives a wrapper with no engine object behind it."""
    model = Sequence.__new__(Sequence)
    with pytest.raises(TypeError, match=r"^Sequence.export_onnx: the object is not initialised"):
        model.export_onnx(str(tmp_path / "m.onnx"), three_inputs())


MISSING_ONNX = textwrap.dedent(
    """
    import sys
    sys.modules["onnx"] = None  # import onnx now fails as if it were not installed
    import numpy as np
    import lumarc_core as lc

    class Net(lc.Module):
        def __init__(self):
            super().__init__()
            self.dense = self.add_module(lc.DenseLayer(3, 2))
        def forward(self, tape, x):
            return self.dense(tape, x)

    try:
        Net().export_onnx(sys.argv[1], np.ones((1, 3), np.float32))
    except ImportError as e:
        print(type(e).__name__, e, sep=": ")
    """
)


def test_without_onnx_the_error_says_what_to_install(existing, pins):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run(
        [sys.executable, "-c", MISSING_ONNX, str(existing)],
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == (
        "ImportError: Module.export_onnx needs the onnx package: pip install "
        f"'lumarc-core[onnx]' (or pip install onnx=={pins['onnx']})"
    )
    assert_untouched(existing)
