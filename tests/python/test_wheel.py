"""The portable wheel: `scripts/build_wheel.sh` (what `make wheel` runs) builds the wheel and
repairs it with auditwheel; `auditwheel show` must accept it as manylinux, and the module
installed from it into a fresh Python 3.12 environment must load the OpenBLAS and OpenMP runtime
the wheel carries, not the machine's, and compute the same products as NumPy; installed with
its `onnx` group, it must export a model that ONNX Runtime runs as the model predicts."""

import os
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

# `make test` runs these in a phase of their own (pytest -m wheel).
pytestmark = [
    pytest.mark.wheel,
    pytest.mark.skipif(
        os.environ.get("LUMARC_SANITIZED") == "1",
        reason="builds and checks its own release wheel; the plain suite runs it once",
    ),
]

# Run inside the fresh environment: which shared libraries the process mapped, and a prediction
# against NumPy float32.
CHECK = r"""
import sys
import numpy as np
import lumarc_core as lc

class Net(lc.Module):
    def __init__(self):
        super().__init__()
        self.dense = self.add_module(lc.DenseLayer(96, 80))
    def forward(self, tape, x):
        return self.dense(tape, x)

net = Net()
x = np.random.default_rng(0).standard_normal((64, 96)).astype(np.float32)
want = x @ net.dense.get_weights() + net.dense.get_bias()
np.testing.assert_allclose(net.predict(x), want, rtol=1e-5, atol=1e-5)
maps = {line.split()[-1] for line in open("/proc/self/maps") if ".so" in line}
print("module:", lc.__file__)
for path in sorted(maps):
    if any(name in path for name in ("openblas", "gomp", "gfortran")):
        print("mapped:", path)
"""


# Run inside a fresh environment with the wheel's onnx group: an export that ONNX Runtime runs.
CHECK_ONNX = r"""
import numpy as np
import onnx
import onnxruntime
import lumarc_core as lc

class Net(lc.Module):
    def __init__(self):
        super().__init__()
        self.hidden = self.add_module(lc.DenseLayer(8, 16))
        self.act = self.add_module(lc.LeakyReLULayer(0.1))
        self.out = self.add_module(lc.DenseLayer(16, 3))
    def forward(self, tape, x):
        return self.out(tape, self.act(tape, self.hidden(tape, x)))

net = Net()
x = np.random.default_rng(0).standard_normal((20, 8)).astype(np.float32)
net.export_onnx("net.onnx", x[:1])
onnx.checker.check_model(onnx.load("net.onnx"), full_check=True)
session = onnxruntime.InferenceSession("net.onnx", providers=["CPUExecutionProvider"])
np.testing.assert_allclose(session.run(["output"], {"input": x})[0], net.predict(x),
                           rtol=1e-5, atol=2e-5)
print("onnx", onnx.__version__, "onnxruntime", onnxruntime.__version__)
"""


def run(*args, **kwargs):
    proc = subprocess.run(args, capture_output=True, text=True, **kwargs)
    assert proc.returncode == 0, f"{args}\n{proc.stdout}\n{proc.stderr}"
    return proc.stdout


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    out = tmp_path_factory.mktemp("wheelhouse")
    run("bash", str(ROOT / "scripts" / "build_wheel.sh"), str(out), timeout=1800)
    wheels = list(out.glob("lumarc_core-*.whl"))
    assert len(wheels) == 1, wheels
    return wheels[0]


def test_auditwheel_accepts_the_repaired_wheel(wheel):
    assert "-manylinux_" in wheel.name
    shown = run(str(Path(sys.executable).parent / "auditwheel"), "show", str(wheel), timeout=120)
    assert "is consistent with the following platform tag" in " ".join(shown.split())
    names = zipfile.ZipFile(wheel).namelist()
    carried = [n for n in names if n.startswith("lumarc_core.libs/")]
    assert any("libopenblas" in n for n in carried), carried
    assert any("libgomp" in n for n in carried), carried
    assert {"lumarc/__init__.py", "lumarc/_mlp.py", "lumarc/_onnx.py"} <= set(names)
    # MKL is opened at run time from its own package, never linked: the wheel carries none.
    assert not any("mkl" in n.lower() for n in carried), carried


@pytest.fixture(scope="module")
def fresh_env(wheel, tmp_path_factory, pins):
    """One fresh environment serves every check of the installed wheel: the wheel with its onnx
    and sklearn groups (their pins from the wheel's own metadata, their dependencies from PyPI),
    and the pinned NumPy. Returns its Python and a run environment without the build
    directory on the path, so that only the installed module can be imported."""
    env_dir = tmp_path_factory.mktemp("fresh") / "venv"
    run(sys.executable, "-m", "venv", str(env_dir), timeout=120)
    py = str(env_dir / "bin" / "python")
    run(
        py,
        "-m",
        "pip",
        "install",
        "-q",
        "--disable-pip-version-check",
        f"{wheel}[onnx,sklearn]",
        f"numpy=={pins['numpy']}",
        timeout=1200,
    )
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_LIBRARY_PATH")}
    return env_dir, py, env


def test_fresh_environment_loads_the_bundled_openblas(fresh_env, tmp_path):
    env_dir, py, env = fresh_env
    out = run(py, "-c", CHECK, cwd=tmp_path, env=env, timeout=120)
    module = next(line.split(": ", 1)[1] for line in out.splitlines() if line.startswith("module:"))
    site = Path(module).parent
    assert site.is_relative_to(env_dir), out
    mapped = [line.split(": ", 1)[1] for line in out.splitlines() if line.startswith("mapped:")]
    bundled = str(site / "lumarc_core.libs")
    assert any("libopenblas" in p and p.startswith(bundled) for p in mapped), out
    assert any("libgomp" in p and p.startswith(bundled) for p in mapped), out
    # NumPy carries its own OpenBLAS in numpy.libs; nothing may come from the system
    assert all(p.startswith(str(site)) for p in mapped), f"a system copy was loaded:\n{out}"


# Run inside the fresh environment: the package lumarc installed beside the module, and its
# estimator fitting.
CHECK_SKLEARN = r"""
import numpy as np
import lumarc
from lumarc import MLPClassifier
X = np.random.default_rng(0).standard_normal((200, 4))
y = (X[:, 0] > 0).astype(int)
clf = MLPClassifier(solver="lbfgs", random_state=0).fit(X, y)
assert clf.score(X, y) > 0.95
print(lumarc.__file__)
"""


def test_fresh_environment_with_the_sklearn_group_fits_an_estimator(fresh_env, tmp_path):
    env_dir, py, env = fresh_env
    out = run(py, "-c", CHECK_SKLEARN, cwd=tmp_path, env=env, timeout=300)
    assert Path(out.strip()).is_relative_to(env_dir), out


def test_fresh_environment_with_the_onnx_group_exports_and_runs(fresh_env, tmp_path):
    _, py, env = fresh_env
    out = run(py, "-c", CHECK_ONNX, cwd=tmp_path, env=env, timeout=300)
    assert out.split() == ["onnx", "1.23.2", "onnxruntime", "1.32.0"], out
