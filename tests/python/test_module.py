"""The module itself: import rules, registration order, signatures, and every required docstring
text (classes, properties, methods): the one place that checks them against the fixed wording."""

import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

import lumarc_core as lc


def find_python313():
    candidates = [shutil.which("python3.13")]
    candidates += sorted(
        str(p) for p in pathlib.Path.home().glob(".pyenv/versions/3.13*/bin/python3.13")
    )
    for candidate in filter(None, candidates):
        probe = subprocess.run([candidate, "-c", "pass"], capture_output=True)
        if probe.returncode == 0:
            return candidate
    return None


PY313 = find_python313()


def run_python(code, python=sys.executable, cwd=None):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run(
        [python, "-c", code], capture_output=True, text=True, cwd=cwd, env=env, timeout=60
    )


def test_import_does_not_load_numpy():
    out = run_python("import sys, lumarc_core; print('numpy' in sys.modules)")
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "False"


def test_first_array_conversion_loads_numpy():
    code = (
        "import sys, lumarc_core; t = lumarc_core.Tape().alloc_tensor(1, 1);"
        " t.data; print('numpy' in sys.modules)"
    )
    out = run_python(code)
    assert out.stdout.strip() == "True", out.stderr


@pytest.mark.skipif(PY313 is None, reason="no python3.13 interpreter on this machine")
def test_other_interpreter_version_is_refused(tmp_path):
    shutil.copy(lc.__file__, tmp_path / "lumarc_core.so")
    out = subprocess.run(
        [PY313, "-c", "import sys, lumarc_core"],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=60,
    )
    version = subprocess.run(
        [PY313, "-c", "import sys; print(sys.version, end='')"], capture_output=True, text=True
    ).stdout
    assert out.returncode != 0
    assert (
        "ImportError: Python version mismatch: module was compiled for Python 3.12, "
        f"but the interpreter version is incompatible: {version}."
    ) in out.stderr


def test_module_docstring_is_one_line():
    assert lc.__doc__ and "\n" not in lc.__doc__
    assert "Lumarc" in lc.__doc__


def test_definitions_registered_in_order():
    order = [
        "set_seed",
        "Tensor",
        "Op",
        "Tape",
        "Layer",
        "Module",
        "DataLoader",
        "Loss",
        "MSELoss",
        "SoftmaxCrossEntropyLoss",
        "Regularizer",
        "L2Regularizer",
        "Optimizer",
        "SGD",
        "Adam",
        "DenseLayer",
        "ReLULayer",
        "LeakyReLULayer",
        "JITGraph",
        # added since, after every class above
        "History",
        "BinaryCrossEntropyLoss",
        "TanhLayer",
        "SigmoidLayer",
        "Sequential",
        "set_blas",
        "get_blas",
    ]
    public = [n for n in vars(lc) if not n.startswith("_")]  # _Meta: test_main_classes.py
    assert public == order


def body(fn):
    """The docstring after pybind11's generated signature line."""
    signature, rest = fn.__doc__.split("\n", 1)
    assert signature.startswith(fn.__name__ + "(")
    return rest


DOCS = {
    lc.Tensor: "\nDense value-and-gradient container exposed to Python as float32 NumPy arrays.\n\n"
    "The data and grad properties are backed by Eigen row-major storage and map to\n"
    "NumPy ndarray objects with dtype float32.\n",
    lc.Op: "\nBase class for custom differentiable primitives.\n\n"
    "Python users can subclass Op to define custom forward and backward passes.\n",
    lc.Tape: "\nArena allocator and replay log for autograd tensors and ops.\n\n"
    "Allocated tensors are owned by the tape and reused across replayed batches.\n",
    lc.Layer: "\nAbstract building block for differentiable model components.\n",
    lc.Module: "\nComposite layer with parameter collection and weight persistence helpers.\n",
    lc.DenseLayer: "\nFully connected affine layer.\n",
    lc.ReLULayer: "\nElementwise rectified linear activation layer.\n",
    lc.LeakyReLULayer: "\nElementwise leaky rectified linear activation layer.\n",
    lc.JITGraph: "\nJIT training loop that traces one batch and replays it efficiently.\n",
    lc.History: "\nRecord of one fast_fit run: the losses of every finished epoch and how the run "
    "ended.\n",
    lc.DataLoader: "\nMini-batch iterator over dense feature and target matrices.\n",
    lc.Loss: "\nBase class for scalar objective functions.\n",
    lc.MSELoss: "\nMean-squared-error loss for regression.\n",
    lc.SoftmaxCrossEntropyLoss: (
        "\nNumerically stable softmax cross-entropy loss for classification.\n"
    ),
    lc.Regularizer: "\nBase class for parameter penalties.\n",
    lc.L2Regularizer: "\nL2 weight decay regularizer.\n",
    lc.Optimizer: "\nBase class for update rules.\n",
    lc.SGD: "\nPlain stochastic gradient descent optimizer.\n",
    lc.Adam: "\nAdam optimizer with bias-corrected first and second moments.\n",
}

PROPERTY_DOCS = {
    (lc.Tensor, "data"): "\nForward value as a float32 NumPy ndarray with row-major layout.\n\n"
    "Returns:\n  A view-compatible ndarray backed by Eigen storage.\n",
    (lc.Tensor, "grad"): "\nGradient buffer as a float32 NumPy ndarray with row-major layout.\n\n"
    "Returns:\n  A view-compatible ndarray backed by Eigen storage.\n",
    (lc.Tensor, "requires_grad"): "\nWhether the tensor participates in gradient recording.\n",
    (lc.Tape, "record_ops"): "Whether ops are recorded for replay.",
    (
        lc.JITGraph,
        "history",
    ): "History of the latest fast_fit, updated as each epoch ends; None before the first.",
}

METHOD_DOCS = [
    (lc.Tensor.__repr__, "Return a compact debugging representation."),
    (lc.Op.forward, "\nExecute the forward pass for the primitive.\n"),
    (lc.Op.backward, "\nExecute the backward pass for the primitive.\n"),
    (
        lc.Tape.__init__,
        "\nCreate a tape that optionally records ops for replay.\n\n"
        "Args:\n  record_ops: Whether to store ops for backward replay.\n",
    ),
    (
        lc.Tape.alloc_tensor,
        "\nAllocate a tensor from tape-owned storage.\n\nArgs:\n"
        "  rows: Number of rows.\n  cols: Number of columns.\n"
        "  requires_grad: Whether the tensor participates in autograd.\n\n"
        "Returns:\n  A Tensor owned by the tape, not the caller.\n",
    ),
    (
        lc.Tape.push_tensor,
        "\nCopy a dense matrix into tape-owned storage.\n\nArgs:\n"
        "  data: Input matrix to materialize as a tensor.\n"
        "  requires_grad: Whether the resulting tensor requires gradients.\n\n"
        "Returns:\n  A Tensor owned by the tape, not the caller.\n",
    ),
    (lc.Tape.record_op, "\nAppend a differentiable primitive to the replay log.\n"),
    (lc.Tape.backward, "\nReplay the recorded backward pass.\n"),
    (lc.Tape.reset, "\nClear recorded ops and rewind arena allocation.\n"),
    (
        lc.set_seed,
        "\nSeed the shared engine RNG.\n\nArgs:\n"
        "  seed: Seed value used for layer initialization and dataloader shuffling.\n",
    ),
    (lc.Layer.parameters, "Return mutable parameter tensors owned by the layer."),
    (
        lc.Layer.forward,
        "\nRun the layer on tape-owned input storage.\n\nArgs:\n"
        "  tape: Autograd tape that owns intermediate tensors.\n"
        "  input: Input tensor to transform.\n\nReturns:\n"
        "  A Tensor owned by the tape, not the caller.\n",
    ),
    (lc.Layer.__call__, "Alias for forward."),
    (lc.Module.__init__, "Create an empty module container."),
    (lc.Module.forward, "Run the model's forward pass."),
    (lc.Module.__call__, "Alias for forward."),
    (
        lc.Module.predict,
        "\nRun inference without recording autograd operations.\n\nArgs:\n"
        "  X: Input matrix. Eigen row-major float32 storage is exposed as a NumPy ndarray.\n\n"
        "Returns:\n  A float32 NumPy ndarray containing predictions.\n",
    ),
    (lc.Module.parameters, "Return mutable parameter tensors owned by child modules."),
    (
        lc.Module.save_weights,
        "\nSerialize model parameters to a binary .lmc file in native code.\n\n"
        "Args:\n  filepath: Destination path for the serialized weights.\n\n"
        "Notes:\n  Serialization runs natively with the GIL released.\n",
    ),
    (
        lc.Module.load_weights,
        "\nLoad model parameters from a binary .lmc file in native code.\n\n"
        "Args:\n  filepath: Source path for the serialized weights.\n\n"
        "Notes:\n  Deserialization runs natively with the GIL released.\n",
    ),
    (
        lc.Module.add_module,
        "\nRegister a child layer and retain shared ownership.\n\nArgs:\n"
        "  layer: Layer to append to the module hierarchy.\n\nReturns:\n"
        "  The same layer object for fluent model construction.\n",
    ),
    (
        lc.DenseLayer.__init__,
        "\nCreate a dense layer.\n\nArgs:\n"
        "  input_dim: Number of input features.\n  output_dim: Number of output features.\n",
    ),
    (
        lc.DenseLayer.forward,
        "\nApply the affine transform and record the corresponding tape ops.\n\n"
        "Args:\n  tape: Autograd tape that owns intermediate tensors.\n"
        "  input: Input activation tensor.\n\nReturns:\n"
        "  A Tensor owned by the tape, not the caller.\n",
    ),
    (lc.DenseLayer.__call__, "Alias for forward."),
    (lc.DenseLayer.get_weights, "\nReturn the current weight matrix as a float32 NumPy ndarray.\n"),
    (lc.DenseLayer.get_bias, "\nReturn the current bias matrix as a float32 NumPy ndarray.\n"),
    (lc.ReLULayer.__init__, "Create a ReLU layer."),
    (
        lc.JITGraph.__init__,
        "\nCreate a compiled training graph.\n\nArgs:\n"
        "  model: Differentiable network to optimize.\n"
        "  optimizer: Update rule applied after each batch.\n"
        "  loss_fn: Loss function used for supervision.\n"
        "  regularizer: Optional regularization term.\n",
    ),
    (
        lc.JITGraph.trace_batch,
        "\nTrace one batch, record the tape, and perform the first update.\n\n"
        "Args:\n  dataloader: Batch source used for tracing.\n\n"
        "Returns:\n  Loss value for the traced batch.\n",
    ),
    (
        lc.JITGraph.fast_loop,
        "\nReplay the traced graph for the remaining batches in an epoch.\n\n"
        "Args:\n  dataloader: Batch source to consume.\n\n"
        "Returns:\n  Tuple of total loss and number of processed batches.\n",
    ),
    (
        lc.JITGraph.evaluate,
        "\nEvaluate the traced graph without parameter updates.\n\n"
        "Args:\n  dataloader: Batch source to consume.\n"
        '  metrics: Metric names to measure too: "accuracy", "mae", "data_loss".\n\n'
        "Returns:\n  Average loss over the available batches; with metrics, a dict of\n"
        '  "loss" and each metric, every one the mean over the rows.\n',
    ),
    (
        lc.JITGraph.fast_fit,
        "\nTrain for multiple epochs with optional validation and early stopping.\n\n"
        "Args:\n  dataloader: Training batch source.\n"
        "  val_dataloader: Optional validation batch source.\n"
        "  epochs: Number of epochs to run.\n"
        "  tol: Minimum improvement required to reset the early-stopping window.\n"
        "  n_iter_no_change: Number of epochs without improvement before stop.\n"
        "  verbose: Whether to print progress updates.\n"
        "  callback: Optional callable(epoch, train_loss, val_loss) run after every epoch;\n"
        "    returning False stops training like early stopping. Any other value whose\n"
        "    truth is false (0, numpy.False_, an empty container) stops it too; None, as\n"
        "    a callback without a return statement gives, goes on.\n"
        "  metrics: Metric names measured every epoch on the training batches and the\n"
        '    validation pass: "accuracy", "mae", "data_loss" (History.metrics).\n'
        '  monitor: What early stopping and the best-weights restore watch: "val_loss",\n'
        '    "train_loss", or "train_<metric>"/"val_<metric>" for a requested metric;\n'
        "    accuracy is maximised, the others minimised, tol is in its units.\n\n"
        "Returns:\n  History of the run, also available as JITGraph.history.\n\nNotes:\n"
        "  The traced training loop and the validation pass execute natively\n"
        "  with the GIL released.\n",
    ),
    (
        lc.ReLULayer.forward,
        "\nApply ReLU to the incoming activation tensor.\n\nArgs:\n"
        "  tape: Autograd tape that owns the output tensor.\n"
        "  input: Input activation tensor.\n\nReturns:\n"
        "  A Tensor owned by the tape, not the caller.\n",
    ),
    (lc.ReLULayer.__call__, "Alias for forward."),
    (
        lc.LeakyReLULayer.__init__,
        "\nCreate a leaky ReLU layer.\n\nArgs:\n  alpha: Slope applied to negative activations.\n",
    ),
    (
        lc.LeakyReLULayer.forward,
        "\nApply leaky ReLU to the incoming activation tensor.\n\nArgs:\n"
        "  tape: Autograd tape that owns the output tensor.\n"
        "  input: Input activation tensor.\n\nReturns:\n"
        "  A Tensor owned by the tape, not the caller.\n",
    ),
    (
        lc.Loss.forward,
        "\nEvaluate the loss and seed the prediction gradient.\n\nArgs:\n"
        "  predictions: Model outputs.\n  targets: Reference targets.\n\nReturns:\n"
        "  Scalar loss value for the current batch.\n",
    ),
    (lc.MSELoss.__init__, "Create an MSE loss object."),
    (lc.SoftmaxCrossEntropyLoss.__init__, "Create a softmax cross-entropy loss object."),
    (
        lc.L2Regularizer.__init__,
        "\nCreate an L2 regularizer.\n\nArgs:\n  l2: Penalty coefficient.\n",
    ),
    (
        lc.SGD.__init__,
        "\nCreate an SGD optimizer.\n\nArgs:\n  learning_rate: Step size used for updates.\n"
        "  momentum: Factor of the velocity kept from step to step, 0 or more; 0 is\n"
        "    plain SGD (no velocity is kept). Each step b = momentum * b + grad, then\n"
        "    w -= learning_rate * b, as PyTorch's torch.optim.SGD.\n"
        "  nesterov: Step along grad + momentum * b instead (needs a momentum above 0).\n",
    ),
    (
        lc.Adam.__init__,
        "\nCreate an Adam optimizer.\n\nArgs:\n  learning_rate: Step size used for updates.\n"
        "  beta1: Decay rate of the gradient's running mean, in [0, 1).\n"
        "  beta2: Decay rate of the squared gradient's running mean, in [0, 1).\n"
        "  epsilon: Positive term added to the denominator of every step.\n",
    ),
    (
        lc.DataLoader.__init__,
        "\nCreate a mini-batch loader from in-memory matrices.\n\nArgs:\n"
        "  X: Feature matrix with samples in rows.\n"
        "  y: Target matrix with matching row count.\n"
        "  batch_size: Number of samples per batch.\n"
        "  shuffle: Whether to shuffle rows at epoch boundaries.\n"
        "  drop_last: Whether to drop the final partial batch.\n"
        "  seed: Seed of the loader's own shuffling generator; None shuffles with\n"
        "    the shared engine RNG.\n"
        "  copy: True copies X and y (any array-like, converted to float32). False\n"
        "    reads them in place, gathering each batch's rows straight from them: they\n"
        "    must be C-contiguous float32 NumPy arrays (np.memmap included), which the\n"
        "    loader keeps alive and which must not be resized or closed meanwhile.\n",
    ),
    (lc.DataLoader.reset, "Reset iteration and reshuffle if enabled."),
]


@pytest.mark.parametrize("cls", DOCS, ids=lambda c: c.__name__)
def test_class_docstrings(cls):
    assert cls.__doc__ == DOCS[cls]


@pytest.mark.parametrize("key", PROPERTY_DOCS, ids=lambda k: f"{k[0].__name__}.{k[1]}")
def test_property_docstrings(key):
    prop = getattr(*key)
    expected = PROPERTY_DOCS[key]
    assert prop.__doc__ == expected


@pytest.mark.parametrize("fn, doc", METHOD_DOCS, ids=[f.__qualname__ for f, _ in METHOD_DOCS])
def test_method_docstrings(fn, doc):
    assert body(fn) == "\n" + doc + "\n"


@pytest.mark.parametrize(
    "fn",
    [lc.Op.__init__, lc.LeakyReLULayer.__call__],
    ids=["Op.__init__", "LeakyReLULayer.__call__"],
)
def test_functions_without_docstring(fn):
    assert body(fn) == ""


@pytest.mark.parametrize(
    "fn, signature",
    [
        (lc.Tape.__init__, "__init__(self: lumarc_core.Tape, record_ops: bool = True) -> None"),
        (
            lc.Tape.alloc_tensor,
            "alloc_tensor(self: lumarc_core.Tape, rows: int, cols: int, "
            "requires_grad: bool = True) -> lumarc_core.Tensor",
        ),
        (
            lc.Tape.push_tensor,
            "push_tensor(self: lumarc_core.Tape, data: numpy.ndarray[numpy.float32[m, n]], "
            "requires_grad: bool = True) -> lumarc_core.Tensor",
        ),
        (lc.Tape.record_op, "record_op(self: lumarc_core.Tape, op: lumarc_core.Op) -> None"),
        (
            lc.Tensor.data.fget,
            "(arg0: lumarc_core.Tensor) -> "
            "numpy.ndarray[numpy.float32[m, n], flags.writeable, flags.c_contiguous]",
        ),
        (
            lc.Tensor.data.fset,
            "(self: lumarc_core.Tensor, value: numpy.ndarray[numpy.float32[m, n]]) -> None",
        ),
        (lc.set_seed, "set_seed(seed: int) -> None"),
        (
            lc.Module.predict,
            "predict(self: lumarc_core.Module, X: numpy.ndarray[numpy.float32[m, n], "
            "flags.c_contiguous]) -> numpy.ndarray[numpy.float32[m, n]]",
        ),
        (
            lc.DenseLayer.forward,
            "forward(self: lumarc_core.DenseLayer, tape: lumarc_core.Tape, "
            "input: lumarc_core.Tensor) -> lumarc_core.Tensor",
        ),
        (
            lc.Module.add_module,
            "add_module(self: lumarc_core.Module, layer: lumarc_core.Layer) -> lumarc_core.Layer",
        ),
        (
            lc.Module.save_weights,
            "save_weights(self: lumarc_core.Module, "
            "filepath: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> None",
        ),
        (
            lc.DenseLayer.__init__,
            "__init__(self: lumarc_core.DenseLayer, input_dim: int, output_dim: int) -> None",
        ),
        (
            lc.JITGraph.fast_fit,
            "fast_fit(self: lumarc_core.JITGraph, dataloader: lumarc_core.DataLoader, "
            "val_dataloader: lumarc_core.DataLoader = None, epochs: int, "
            "tol: float = 9.999999747378752e-05, n_iter_no_change: int = 10, "
            "verbose: bool = True, *, callback: Optional[Callable[[int, float, Optional[float]], "
            "object]] = None, metrics: collections.abc.Sequence[str] = (), "
            "monitor: str = 'val_loss') -> lumarc_core.History",
        ),
        (
            lc.JITGraph.__init__,
            "__init__(self: lumarc_core.JITGraph, model: lumarc_core.Layer, "
            "optimizer: lumarc_core.Optimizer, loss_fn: lumarc_core.Loss, "
            "regularizer: lumarc_core.Regularizer = None) -> None",
        ),
        (
            lc.JITGraph.fast_loop,
            "fast_loop(self: lumarc_core.JITGraph, dataloader: lumarc_core.DataLoader) "
            "-> tuple[float, int]",
        ),
    ],
    ids=[
        "Tape",
        "alloc_tensor",
        "push_tensor",
        "record_op",
        "data_get",
        "data_set",
        "set_seed",
        "predict",
        "dense_forward",
        "add_module",
        "save_weights",
        "dense_init",
        "fast_fit",
        "JITGraph",
        "fast_loop",
    ],
)
def test_signatures(fn, signature):
    assert fn.__doc__.split("\n", 1)[0].endswith(signature)


@pytest.mark.parametrize("cls", [lc.Tensor, lc.Layer, lc.History], ids=lambda c: c.__name__)
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError, match=f"^lumarc_core.{cls.__name__}: No constructor defined!$"):
        cls()

    class Sub(cls):
        pass

    with pytest.raises(TypeError, match="No constructor defined!$"):
        Sub()


@pytest.mark.parametrize(
    "make", [lambda: lc.Tape(), lambda: lc.Op(), lambda: lc.Tape().alloc_tensor(1, 1)]
)
def test_builtin_instances_refuse_new_attributes(make):
    with pytest.raises(AttributeError):
        make().some_new_attribute = 1


def test_the_tests_import_the_build_under_test():
    """Not a copy installed into the environment, which could be stale."""
    build_dir = os.environ.get("LUMARC_BUILD_DIR")
    if not build_dir:
        pytest.skip("LUMARC_BUILD_DIR is not set")
    assert Path(lc.__file__).resolve().parent == Path(build_dir).resolve()


@pytest.mark.skipif(
    os.environ.get("LUMARC_SANITIZED") == "1",
    reason="the venv's module is the plain build, not the sanitized one",
)
def test_the_venv_imports_the_module_make_built(tmp_path):
    """make build (and so make demo) names build/ (and python/, the lumarc package's folder) in a
    .pth file of the venv's site-packages."""
    pth = Path(sysconfig.get_paths()["purelib"]) / "lumarc_core_build.pth"
    if not pth.exists():
        pytest.skip("this environment was not prepared by make build")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    code = "import lumarc, lumarc_core; print(lumarc_core.__file__); print(lumarc.__file__)"
    proc = subprocess.run(
        [sys.executable, "-c", code],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    module_file, package_file = proc.stdout.split()
    assert [Path(module_file).parent, Path(package_file).parent.parent] == [
        Path(line) for line in pth.read_text().split()
    ]
