"""Writes the type stub of the built lumarc_core module (which must be importable) with
pybind11-stubgen, then repairs the two things pybind11's signatures cannot express.

Usage: python scripts/generate_stubs.py OUTPUT.pyi   (`make stubs` writes lumarc_core.pyi)

The repairs:
- Matrices come out as `numpy.ndarray[tuple[M, N], numpy.dtype[numpy.float32]]` with free
  TypeVars M and N, which would claim that predict returns its input's shape and make type
  checkers ask for annotations; they become `numpy.typing.NDArray[numpy.float32]`.
- A parameter whose default is None is written `T = None`; it becomes `T | None = None`.
- The pickling state (`__getstate__`, `__setstate__`) is a bare `tuple`; it becomes
  `tuple[typing.Any, ...]`.
- The metaclass of every class, `_Meta`, comes out without a base: pybind11-stubgen leaves out
  pybind11's own metaclass (it lives in no importable module); it becomes `_Meta(type)`.
- JITGraph.fast_fit has a required `epochs` after the defaulted `val_dataloader`, which is
  valid for pybind11 but not in a Python signature. Such a function becomes two overloads: all
  arguments up to the required one positional, or the required ones by keyword; parameters
  that are keyword-only already stay keyword-only in both.
- JITGraph.evaluate returns a float without metrics and a dict with them; pybind11 can only
  say `float | dict[str, float]`, which would make every caller narrow the plain float. It
  becomes two overloads: without `metrics` a float, with it the union (an empty sequence still
  gives the float).
- A constructor taking any number of layers (Sequential) comes out as `*args` without a type;
  it becomes `*layers: Layer`.

Before it writes the stub, it checks every docstring that the table of required texts
(tests/python/docstrings.py, which the tests check the module against) lists, and stops if one
differs.
"""

from __future__ import annotations

import ast
import inspect
import re
import runpy
import subprocess
import sys
import tempfile
from pathlib import Path

MODULE = "lumarc_core"
DOCSTRING_TABLE = Path(__file__).resolve().parents[1] / "tests" / "python" / "docstrings.py"
STUBGEN_OPTIONS = ["--numpy-array-use-type-var", "--exit-code"]

DEF_LINE = re.compile(r"^(?P<indent>\s*)def (?P<name>\w+)\((?P<params>.*)\) -> (?P<ret>.*):$")
TYPEVAR_MATRIX = re.compile(r"numpy\.ndarray\[tuple\[M, N\], numpy\.dtype\[(numpy\.\w+)\]\]")
TYPEVAR_DEFINITION = re.compile(r"^[MN] = typing\.TypeVar\(.*\)$")
BARE_TUPLE = re.compile(r"(: |-> )tuple(?=[),:])")
NONE_DEFAULT = re.compile(r"^(?P<name>\w+): (?P<type>[^=]+?) = None$")
METACLASS = re.compile(r"^class _Meta:$", re.M)


def split_params(text: str) -> list[str]:
    """Splits a parameter list at the commas outside brackets."""
    params, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        if ch in "[(":
            depth += 1
        elif ch in "])":
            depth -= 1
        elif ch == "," and depth == 0:
            params.append(text[start:i].strip())
            start = i + 1
    if text.strip():
        params.append(text[start:].strip())
    return params


def optional_none(param: str) -> str:
    match = NONE_DEFAULT.match(param)
    if match and not match["type"].endswith("| None"):
        return f"{match['name']}: {match['type']} | None = None"
    return param


METRICS_UNION = "float | dict[str, float]"


def repair_def(lines: list[str], index: int) -> list[str]:
    """The repaired form of the def at lines[index] (a def line followed by its body)."""
    match = DEF_LINE.match(lines[index])
    if not match:
        return [lines[index]]
    params = [optional_none(p) for p in split_params(match["params"])]
    if match["ret"] == METRICS_UNION and params[-2:-1] == ["*"]:
        indent, head = match["indent"], f"def {match['name']}("
        with_metrics = params[-1].split(" = ")[0]
        return [
            f"{indent}@typing.overload",
            indent + head + ", ".join(params[:-2]) + ") -> float:",
            f"{indent}    ...",
            f"{indent}@typing.overload",
            indent + head + ", ".join(params[:-1] + [with_metrics]) + f") -> {METRICS_UNION}:",
        ]
    # Keyword-only parameters (after a bare `*`) are kept as they are, at the end of each form.
    keyword_only = params[params.index("*") :] if "*" in params else []
    params = params[: len(params) - len(keyword_only)]
    has_default = ["=" in p for p in params]
    last_required = max((i for i, d in enumerate(has_default) if not d), default=-1)
    first_default = has_default.index(True) if True in has_default else len(params)
    indent, head = match["indent"], f"def {match['name']}("
    tail = f") -> {match['ret']}:"
    if last_required < first_default:
        return [indent + head + ", ".join(params + keyword_only) + tail]
    positional = [p.split(" = ")[0] if i < last_required else p for i, p in enumerate(params)]
    positional += keyword_only
    by_keyword = params[:last_required] + ["*"] + params[last_required:] + keyword_only[1:]
    return [
        f"{indent}@typing.overload",
        indent + head + ", ".join(positional) + tail,
        f"{indent}    ...",
        f"{indent}@typing.overload",
        indent + head + ", ".join(by_keyword) + tail,
    ]


def repair(stub: str) -> str:
    stub = TYPEVAR_MATRIX.sub(r"numpy.typing.NDArray[\1]", stub)
    stub = BARE_TUPLE.sub(r"\1tuple[typing.Any, ...]", stub)
    stub = METACLASS.sub("class _Meta(type):", stub)
    stub = stub.replace(
        "def __init__(self, *args) -> None:", "def __init__(self, *layers: Layer) -> None:"
    )
    lines = [line for line in stub.splitlines() if not TYPEVAR_DEFINITION.match(line)]
    out: list[str] = []
    for i in range(len(lines)):
        out.extend(repair_def(lines, i))
        if lines[i] == "import numpy":
            out.append("import numpy.typing")
    return "\n".join(out) + "\n"


def stub_docstrings(stub: str) -> dict[str, str | None]:
    """The docstring of every class and function in the stub by dotted name ("Tape",
    "Tape.alloc_tensor"), cleaned as inspect.cleandoc cleans it, or None; a property's is its
    getter's, an overloaded function's that of the overload that carries one."""
    found: dict[str, str | None] = {}

    def walk(body: list[ast.stmt], prefix: str) -> None:
        for node in body:
            if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
                name = prefix + node.name
                if found.get(name) is None:
                    found[name] = ast.get_docstring(node)
                if isinstance(node, ast.ClassDef):
                    walk(node.body, name + ".")

    walk(ast.parse(stub).body, "")
    return found


def check_docstrings(stub: str) -> None:
    """Stops with the names whose docstrings in the stub differ from the table's texts."""
    required = runpy.run_path(str(DOCSTRING_TABLE))["DOCSTRINGS"]
    found = stub_docstrings(stub)
    differ = [
        name
        for name, text in required.items()
        if name not in found or found[name] != (text and inspect.cleandoc(text))
    ]
    if differ:
        sys.exit(
            f"generate_stubs: the docstrings of {', '.join(differ)} differ from the required "
            f"texts in {DOCSTRING_TABLE}; the stub is not written"
        )


def generate(output: Path) -> None:
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run(
            [sys.executable, "-m", "pybind11_stubgen", MODULE, *STUBGEN_OPTIONS, "-o", tmp],
            check=True,
        )
        stub = repair((Path(tmp) / f"{MODULE}.pyi").read_text())
    check_docstrings(stub)
    output.write_text(stub)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    generate(Path(sys.argv[1]))
