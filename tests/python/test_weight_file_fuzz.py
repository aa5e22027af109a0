"""The weight file under hostile input: a bounded fuzzing run of load_weights, and a save killed
part way through."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np

import lumarc_core as lc

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FUZZER = os.path.join(ROOT, "tests", "fuzz", "fuzz_weight_file.py")
SANITIZED = bool(os.environ.get("LUMARC_SANITIZED"))


def child_env(tmp_path):
    env = dict(os.environ)
    env["LUMARC_BUILD_DIR"] = os.path.dirname(lc.__file__)
    env["LUMARC_FUZZ_DIR"] = str(tmp_path)
    return env


def test_fuzzed_weight_files_load_exactly_or_raise_and_change_nothing(tmp_path):
    """Random, truncated, oversized-count and corrupted files: exact load or RuntimeError."""
    try:
        import atheris  # noqa: F401

        has_atheris = True
    except ImportError:
        has_atheris = False
    if has_atheris and not SANITIZED:
        # A fixed seed makes the run repeatable; libFuzzer stops at whichever limit comes first.
        args = [
            "-runs=4000",
            "-seed=1",
            "-max_total_time=25",
            "-max_len=4096",
            f"-artifact_prefix={tmp_path}/",
        ]
    else:
        # atheris brings its own libFuzzer runtime, which does not share a process with the
        # AddressSanitizer runtime; the sanitized run feeds inputs from Python's generator.
        args = ["--random", "2000"]
    out = subprocess.run(
        [sys.executable, FUZZER, *args],
        env=child_env(tmp_path),
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert out.returncode == 0, (out.stdout + out.stderr)[-4000:]
    if "--random" not in args:
        assert "Done 4000 runs" in out.stderr or "DONE" in out.stderr, out.stderr[-2000:]


SAVER = textwrap.dedent(
    """
    import sys
    sys.path.insert(0, sys.argv[2])
    import lumarc_core as lc
    model = lc.Module()
    for _ in range(3):
        model.add_module(lc.DenseLayer(1500, 1500))
    params = model.parameters()
    k = 1.0
    print("saving", flush=True)
    while True:
        for p in params:
            p.data[:] = k
        model.save_weights(sys.argv[1])
        k += 1.0
    """
)


def test_save_killed_part_way_leaves_the_previous_file_intact(tmp_path):
    """SIGKILL during a large save: the file holds one complete save, never a torn one."""
    path = str(tmp_path / "big.lmc")
    lc.set_seed(11)
    model = lc.Module()
    for _ in range(3):
        model.add_module(lc.DenseLayer(1500, 1500))
    model.save_weights(path)
    original = [p.data.copy() for p in model.parameters()]
    build = os.path.dirname(lc.__file__)
    for delay in (0.05, 0.2, 0.5):
        child = subprocess.Popen(
            [sys.executable, "-c", SAVER, path, build], stdout=subprocess.PIPE, text=True
        )
        try:
            assert child.stdout.readline().strip() == "saving"
            time.sleep(delay)
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait(timeout=60)
            child.stdout.close()
        assert child.returncode == -signal.SIGKILL
        for p in model.parameters():
            p.data[:] = np.nan
        model.load_weights(path)
        loaded = [p.data for p in model.parameters()]
        if all(np.array_equal(a, b) for a, b in zip(loaded, original, strict=True)):
            continue
        # Otherwise it is one complete later save: every value the same constant k.
        k = loaded[0][0, 0]
        assert k >= 1 and all(np.all(v == k) for v in loaded), "the file mixes two saves"
