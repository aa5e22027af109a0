"""The weight file: exact bytes, bit-for-bit round trips, and all-or-nothing failures."""

import os
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import lumarc_core as lc


def model_of(*shapes):
    model = lc.Module()
    for i, o in shapes:
        model.add_module(lc.DenseLayer(i, o))
    return model


def values(model):
    return [p.data.copy() for p in model.parameters()]


def expected_bytes(model):
    out = struct.pack("<i", len(model.parameters()))
    for p in model.parameters():
        out += struct.pack("<ii", *p.data.shape) + p.data.astype("<f4").tobytes(order="C")
    return out


def test_exact_bytes_of_a_known_model(tmp_path):
    model = model_of((2, 3), (3, 1))
    model.parameters()[1].data = [[0.5, -1.0, 2.0]]
    path = tmp_path / "model.lmc"
    model.save_weights(str(path))
    data = path.read_bytes()
    assert len(data) == 88
    assert data == expected_bytes(model)
    assert data[:12] == struct.pack("<iii", 4, 2, 3)
    assert not [f for f in os.listdir(tmp_path) if f != "model.lmc"], "no temporary file left"


def test_module_without_parameters(tmp_path):
    path = str(tmp_path / "empty.lmc")
    lc.Module().save_weights(path)
    with open(path, "rb") as f:
        assert f.read() == struct.pack("<i", 0)
    lc.Module().load_weights(path)


def test_round_trip_is_bit_for_bit_and_leaves_gradients(tmp_path):
    model = model_of((4, 3), (3, 2))
    model.parameters()[0].data[0, :2] = [np.nan, -np.inf]
    saved = values(model)
    path = str(tmp_path / "w.lmc")
    model.save_weights(path)
    for p in model.parameters():
        p.data[:] = 7
        p.grad[:] = 3
    model.load_weights(path.encode())
    for p, v in zip(model.parameters(), saved, strict=True):
        assert p.data.tobytes() == v.tobytes()
        np.testing.assert_array_equal(p.grad, np.full(p.grad.shape, 3, np.float32))


def test_paths_as_str_bytes_and_bytearray_but_not_pathlib(tmp_path):
    model = model_of((1, 1))
    path = tmp_path / "p.lmc"
    for form in (str(path), bytes(path), bytearray(bytes(path))):
        model.save_weights(form)
        model.load_weights(form)
    with pytest.raises(TypeError):
        model.save_weights(path)
    with pytest.raises(TypeError):
        model.load_weights(path)


def test_extra_bytes_after_the_last_record_are_ignored(tmp_path):
    model = model_of((2, 2))
    path = tmp_path / "w.lmc"
    model.save_weights(str(path))
    path.write_bytes(path.read_bytes() + b"trailing")
    model.load_weights(str(path))


FAILURES = [
    ("count", lambda good, file: file.write_bytes(expected_bytes(model_of((2, 3), (3, 1), (1, 1)))),
     "^Parameter count mismatch in saved weights.$"),
    ("shape", lambda good, file: file.write_bytes(expected_bytes(model_of((2, 3), (3, 2)))),
     "^Tensor shape mismatch in saved weights.$"),
    ("truncated-values", lambda good, file: file.write_bytes(good[:-3]), "ends early"),
    ("truncated-header", lambda good, file: file.write_bytes(good[:2]), "ends early"),
    ("truncated-record", lambda good, file: file.write_bytes(good[:58]), "ends early"),
    ("missing", lambda good, file: file.unlink(), "^Cannot open file for reading: "),
]


@pytest.mark.parametrize("make_file, match", [f[1:] for f in FAILURES], ids=[f[0] for f in FAILURES])
def test_failed_load_changes_nothing(tmp_path, make_file, match):
    model = model_of((2, 3), (3, 1))
    path = tmp_path / "w.lmc"
    model.save_weights(str(path))
    make_file(path.read_bytes(), path)
    for p in model.parameters():
        p.data[:] = 5
    before = values(model)
    with pytest.raises(RuntimeError, match=match):
        model.load_weights(str(path))
    for p, v in zip(model.parameters(), before, strict=True):
        np.testing.assert_array_equal(p.data, v)


def test_open_failures_name_the_path(tmp_path):
    missing_dir = str(tmp_path / "no" / "such" / "w.lmc")
    with pytest.raises(RuntimeError, match="^Cannot open file for writing: " + missing_dir + "$"):
        model_of((1, 1)).save_weights(missing_dir)
    with pytest.raises(RuntimeError, match="^Cannot open file for reading: "):
        model_of((1, 1)).load_weights(str(tmp_path / "absent.lmc"))
    with pytest.raises(RuntimeError, match="Cannot open file for writing"):
        model_of((1, 1)).save_weights(str(tmp_path / "nul\0byte"))


def test_failed_save_keeps_the_old_file(tmp_path):
    """A write that fails part way must raise and leave the existing file byte for byte."""
    path = tmp_path / "w.lmc"
    model_of((2, 3), (3, 1)).save_weights(str(path))
    good = path.read_bytes()
    # A file-size limit makes the write of a larger model fail after the file was opened.
    script = textwrap.dedent(
        f"""
        import resource, signal, sys
        sys.path[:0] = {sys.path!r}
        import lumarc_core as lc
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (200, 200))
        model = lc.Module()
        model.add_module(lc.DenseLayer(20, 20))
        try:
            model.save_weights({str(path)!r})
        except RuntimeError as e:
            print("RuntimeError:", e)
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.stdout.startswith("RuntimeError: Cannot write weight file"), out.stdout + out.stderr
    assert path.read_bytes() == good
    assert os.listdir(tmp_path) == ["w.lmc"]
