"""The README's Python examples that start with their imports run on their own, each in a
fresh interpreter in an empty directory; fragments that continue an example are left out."""

import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

README = Path(__file__).resolve().parents[2] / "README.md"
BLOCKS = [b for b in re.findall(r"^```python\n(.*?)^```$", README.read_text(), re.M | re.S)
          if b.startswith(("import ", "from "))]


def test_the_readme_has_its_examples():
    assert len(BLOCKS) >= 5  # quick start, custom op, History, progress bar, notebook log


@pytest.mark.parametrize("code", BLOCKS, ids=[f"block{i}" for i in range(len(BLOCKS))])
def test_readme_example_runs_on_its_own(code, tmp_path):
    for module in re.findall(r"^(?:import|from) (\w+)", code, re.M):
        if importlib.util.find_spec(module) is None:
            pytest.skip(f"{module} is not installed")
        # Under the sanitizers matplotlib's own extension trips the preloaded ASan runtime.
        if module == "matplotlib" and os.environ.get("LUMARC_SANITIZED") == "1":
            pytest.skip("matplotlib under the sanitizers")
    env = dict(os.environ, MPLBACKEND="Agg")
    build_dir = os.environ.get("LUMARC_BUILD_DIR")
    if build_dir:
        env["PYTHONPATH"] = os.pathsep.join(
            filter(None, [build_dir, str(README.parent / "python"), env.get("PYTHONPATH")]))
    proc = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
