"""The module itself: import rules, docstrings of the autograd classes, registration order."""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import lumarc_core as lc



def find_python313():
    candidates = [shutil.which("python3.13")]
    candidates += sorted(str(p) for p in pathlib.Path.home().glob(".pyenv/versions/3.13*/bin/python3.13"))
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
        capture_output=True, text=True, cwd=tmp_path, timeout=60,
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


def test_autograd_classes_registered_in_order():
    names = [n for n in vars(lc) if n in {"Tensor", "Op", "Tape"}]
    assert names == ["Tensor", "Op", "Tape"]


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
}

PROPERTY_DOCS = {
    (lc.Tensor, "data"): "\nForward value as a float32 NumPy ndarray with row-major layout.\n\n"
    "Returns:\n  A view-compatible ndarray backed by Eigen storage.\n",
    (lc.Tensor, "grad"): "\nGradient buffer as a float32 NumPy ndarray with row-major layout.\n\n"
    "Returns:\n  A view-compatible ndarray backed by Eigen storage.\n",
    (lc.Tensor, "requires_grad"): "\nWhether the tensor participates in gradient recording.\n",
    (lc.Tape, "record_ops"): "Whether ops are recorded for replay.",
}

METHOD_DOCS = [
    (lc.Tensor.__repr__, "Return a compact debugging representation."),
    (lc.Op.forward, "\nExecute the forward pass for the primitive.\n"),
    (lc.Op.backward, "\nExecute the backward pass for the primitive.\n"),
    (lc.Tape.__init__, "\nCreate a tape that optionally records ops for replay.\n\n"
    "Args:\n  record_ops: Whether to store ops for backward replay.\n"),
    (lc.Tape.alloc_tensor, "\nAllocate a tensor from tape-owned storage.\n\nArgs:\n"
    "  rows: Number of rows.\n  cols: Number of columns.\n"
    "  requires_grad: Whether the tensor participates in autograd.\n\n"
    "Returns:\n  A Tensor owned by the tape, not the caller.\n"),
    (lc.Tape.push_tensor, "\nCopy a dense matrix into tape-owned storage.\n\nArgs:\n"
    "  data: Input matrix to materialize as a tensor.\n"
    "  requires_grad: Whether the resulting tensor requires gradients.\n\n"
    "Returns:\n  A Tensor owned by the tape, not the caller.\n"),
    (lc.Tape.record_op, "\nAppend a differentiable primitive to the replay log.\n"),
    (lc.Tape.backward, "\nReplay the recorded backward pass.\n"),
    (lc.Tape.reset, "\nClear recorded ops and rewind arena allocation.\n"),
]


@pytest.mark.parametrize("cls", DOCS, ids=lambda c: c.__name__)
def test_class_docstrings(cls):
    assert cls.__doc__ == DOCS[cls]


@pytest.mark.parametrize("key", PROPERTY_DOCS, ids=lambda k: f"{k[0].__name__}.{k[1]}")
def test_property_docstrings(key):
    prop = getattr(*key)
    expected = PROPERTY_DOCS[key]
    assert prop.__doc__ == expected


@pytest.mark.parametrize(
    "fn, doc", METHOD_DOCS, ids=[f.__qualname__ for f, _ in METHOD_DOCS]
)
def test_method_docstrings(fn, doc):
    assert body(fn) == "\n" + doc + "\n"


def test_op_init_has_no_docstring():
    assert body(lc.Op.__init__) == ""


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
            "(arg0: lumarc_core.Tensor, arg1: numpy.ndarray[numpy.float32[m, n]]) -> None",
        ),
    ],
    ids=["Tape", "alloc_tensor", "push_tensor", "record_op", "data_get", "data_set"],
)
def test_signatures(fn, signature):
    assert fn.__doc__.split("\n", 1)[0].endswith(signature)


@pytest.mark.parametrize("cls", [lc.Tensor])
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError, match=f"^lumarc_core.{cls.__name__}: No constructor defined!$"):
        cls()

    class Sub(cls):
        pass

    with pytest.raises(TypeError, match="No constructor defined!$"):
        Sub()


@pytest.mark.parametrize("make", [lambda: lc.Tape(), lambda: lc.Op(),
                                  lambda: lc.Tape().alloc_tensor(1, 1)])
def test_builtin_instances_refuse_new_attributes(make):
    with pytest.raises(AttributeError):
        make().some_new_attribute = 1
