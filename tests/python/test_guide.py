"""Every Python block of the README and of the guide's pages runs. A block that starts with its
imports runs on its own; a block that starts with "# Continues the quick start" runs after the
quick start's first block, and so does a `pycon` session, as a doctest. Each runs in a fresh
interpreter in an empty directory."""

import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest
from models import child_env, mkl_unavailable

ROOT = Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs" / "guide").glob("*.md"))]
FENCE = re.compile(r"^```(\S*)\n(.*?)^```$", re.M | re.S)
CONTINUES = "# Continues the quick start"
RUN_DOCTEST = """
import doctest as _doctest
_test = _doctest.DocTestParser().get_doctest({session!r}, globals(), {name!r}, None, 0)
_runner = _doctest.DocTestRunner(optionflags=_doctest.NORMALIZE_WHITESPACE)
_runner.run(_test)
raise SystemExit(1 if _runner.failures else 0)
"""


def fences(page):
    return FENCE.findall(page.read_text())


def quick_start():
    return next(
        code for lang, code in fences(ROOT / "docs" / "guide" / "quickstart.md") if lang == "python"
    )


def snippets():
    """(id, program) for every block that runs, and the blocks that would be left out."""
    programs, strays = [], []
    for page in PAGES:
        for i, (lang, code) in enumerate(fences(page)):
            name = f"{page.stem}-{i}"
            if lang == "python" and code.startswith(("import ", "from ")):
                programs.append((name, code))
            elif lang == "python" and code.startswith(CONTINUES):
                programs.append((name, quick_start() + "\n" + code))
            elif lang == "pycon":
                programs.append((name, quick_start() + RUN_DOCTEST.format(session=code, name=name)))
            elif lang in ("python", "pycon", "") and (lang or code.startswith(">>>")):
                strays.append(name)
    return programs, strays


PROGRAMS, STRAYS = snippets()


def test_every_python_block_runs():
    """A fragment that neither imports nor continues the quick start would go untested."""
    assert not STRAYS
    assert len(PROGRAMS) >= 20


@pytest.mark.parametrize("code", [c for _, c in PROGRAMS], ids=[n for n, _ in PROGRAMS])
def test_block_runs(code, tmp_path):
    for module in re.findall(r"^(?:import|from) (\w+)", code, re.M):
        if importlib.util.find_spec(module) is None:
            pytest.skip(f"{module} is not installed")
        # Under the sanitizers matplotlib's own extension trips the preloaded ASan runtime.
        if module == "matplotlib" and os.environ.get("LUMARC_SANITIZED") == "1":
            pytest.skip("matplotlib under the sanitizers")
    if 'set_blas("mkl")' in code and mkl_unavailable() is not None:
        pytest.skip(mkl_unavailable())
    env = child_env(tests=False, MPLBACKEND="Agg")
    proc = subprocess.run(
        [sys.executable, "-c", code],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
