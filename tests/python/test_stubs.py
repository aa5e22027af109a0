"""The committed type stub lumarc_core.pyi matches what the generator makes from the built
module, and the examples type-check against it."""

import os
import runpy
import subprocess
import sys
from pathlib import Path

import pytest
from models import child_env

ROOT = Path(__file__).resolve().parents[2]
COMMITTED = ROOT / "lumarc_core.pyi"


def tool_env():
    return child_env(tests=False)


def test_committed_stub_is_up_to_date(tmp_path):
    pytest.importorskip("pybind11_stubgen")
    fresh = tmp_path / "lumarc_core.pyi"
    subprocess.run(
        [sys.executable, str(ROOT / "scripts" / "generate_stubs.py"), str(fresh)],
        env=tool_env(),
        check=True,
        timeout=120,
    )
    assert fresh.read_text() == COMMITTED.read_text(), (
        "lumarc_core.pyi is out of date with the module; run `make stubs` and review the diff"
    )


def test_generator_stops_at_a_docstring_that_is_not_the_required_text():
    """The stub generator checks the stub's docstrings against docstrings.py, the tests' table
    of required texts, and names the member whose text differs."""
    generator = runpy.run_path(str(ROOT / "scripts" / "generate_stubs.py"))
    stub = COMMITTED.read_text()
    generator["check_docstrings"](stub)
    drifted = stub.replace("Whether ops are recorded for replay.", "Whether ops are recorded.")
    with pytest.raises(SystemExit, match=r"the docstrings of Tape\.record_ops differ"):
        generator["check_docstrings"](drifted)


def test_stub_is_valid_python_with_optional_defaults():
    """Guards the repairs: a required parameter after a defaulted one is a syntax error."""
    source = COMMITTED.read_text()
    compile(source, str(COMMITTED), "exec")
    assert "regularizer: Regularizer | None = None" in source
    assert "val_dataloader: DataLoader | None = None, *, epochs: int" in source


@pytest.mark.skipif(
    os.environ.get("LUMARC_SANITIZED") == "1",
    reason="mypy never loads the module: the sanitized run would only repeat the same check",
)
def test_examples_type_check_against_stub(tmp_path):
    pytest.importorskip("mypy")
    proc = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--config-file",
            str(ROOT / "pyproject.toml"),
            "--cache-dir",
            str(tmp_path / "mypy-cache"),
            str(ROOT / "examples"),
        ],
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
