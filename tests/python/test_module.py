"""The module itself: import rules, registration order, signatures, and every required docstring
text (classes, properties, methods), checked against the fixed wording in docstrings.py."""

import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest
from docstrings import DOCSTRINGS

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


def member(name):
    """The class, property or function of lumarc_core that a dotted name of the table names."""
    found = lc
    for part in name.split("."):
        found = getattr(found, part)
    return found


def of_kind(kind):
    """The table's names of one kind: "class", "property", "function" (with a docstring) or
    "undocumented" (a function without)."""

    def kind_of(name):
        found = member(name)
        if isinstance(found, type):
            return "class"
        if isinstance(found, property):
            return "property"
        return "undocumented" if DOCSTRINGS[name] is None else "function"

    return [name for name in DOCSTRINGS if kind_of(name) == kind]


@pytest.mark.parametrize("name", of_kind("class"))
def test_class_docstrings(name):
    assert member(name).__doc__ == DOCSTRINGS[name]


@pytest.mark.parametrize("name", of_kind("property"))
def test_property_docstrings(name):
    assert member(name).__doc__ == DOCSTRINGS[name]


@pytest.mark.parametrize("name", of_kind("function"))
def test_method_docstrings(name):
    assert body(member(name)) == "\n" + DOCSTRINGS[name] + "\n"


@pytest.mark.parametrize("name", of_kind("undocumented"))
def test_functions_without_docstring(name):
    assert body(member(name)) == ""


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
