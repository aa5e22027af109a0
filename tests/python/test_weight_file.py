"""The weight file: exact bytes, bit-for-bit round trips, and all-or-nothing failures."""

import os
import pathlib
import re
import stat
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


class Folder(os.PathLike):
    """A path object of the user's own, as os.fspath takes it: returns str or bytes."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


def test_paths_as_open_takes_them(tmp_path):
    """str, bytes, pathlib paths and any os.PathLike (whose __fspath__ returns str or bytes),
    and bytearray as before; pathlib paths were refused with "incompatible function
    arguments"."""
    model = model_of((1, 1))
    path = tmp_path / "p.lmc"
    forms = (
        str(path),
        bytes(path),
        bytearray(bytes(path)),
        path,
        Folder(str(path)),
        Folder(bytes(path)),
    )
    for i, form in enumerate(forms):
        model.parameters()[0].data = [[float(i)]]
        model.save_weights(form)
        assert path.read_bytes() == expected_bytes(model), type(form)
        model.parameters()[0].data = [[-1.0]]
        model.load_weights(form)
        assert model.parameters()[0].data[0, 0] == i
    for call in (model.save_weights, model.load_weights):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            call(3)


def export_onnx(model, path):
    pytest.importorskip("onnx")
    model.export_onnx(path, np.ones((1, 1), np.float32))


PATH_CALLS = {
    "save_weights": lambda m, p: m.save_weights(p),
    "load_weights": lambda m, p: m.load_weights(p),
    "export_onnx": export_onnx,
}


@pytest.mark.parametrize("call", PATH_CALLS)
@pytest.mark.parametrize(
    "form", [str, os.fsencode, bytearray, pathlib.Path], ids=["str", "bytes", "bytearray", "Path"]
)
def test_a_nul_byte_in_the_path_is_refused_showing_the_whole_path(tmp_path, call, form):
    """It named another file (the path up to the NUL), in a message cut there."""
    name = str(tmp_path / "w.lmc\0.txt")
    path = form(os.fsencode(name)) if form is bytearray else form(name)
    shown = repr(os.fspath(path) if isinstance(path, os.PathLike) else path)
    with pytest.raises(ValueError, match=f"^the path contains a NUL byte: {re.escape(shown)}$"):
        PATH_CALLS[call](model_of((1, 1)), path)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.skipif(sys.platform != "linux", reason="file names as bytes, as on Linux")
def test_a_path_that_is_not_utf8_is_shown_with_escapes(tmp_path):
    """A bytes name need not be UTF-8: the file is written under it, and an error names it with
    \\xNN escapes (the message could not be decoded: UnicodeDecodeError)."""
    model = model_of((1, 1))
    name = os.fsencode(tmp_path) + b"/caf\xe9.lmc"
    model.save_weights(name)
    model.load_weights(name)
    assert os.listdir(os.fsencode(tmp_path)) == [b"caf\xe9.lmc"]
    missing = os.fsencode(tmp_path) + b"/no/\xff.lmc"
    with pytest.raises(RuntimeError, match=r"^Cannot open file for writing: .*/no/\\xff\.lmc$"):
        model.save_weights(missing)
    with pytest.raises(RuntimeError, match=r"^Cannot open file for reading: .*/no/\\xff\.lmc$"):
        model.load_weights(missing)


def test_extra_bytes_after_the_last_record_are_ignored(tmp_path):
    model = model_of((2, 2))
    path = tmp_path / "w.lmc"
    model.save_weights(str(path))
    path.write_bytes(path.read_bytes() + b"trailing")
    model.load_weights(str(path))


FAILURES = [
    (
        "count",
        lambda good, file: file.write_bytes(expected_bytes(model_of((2, 3), (3, 1), (1, 1)))),
        "^Parameter count mismatch in saved weights.$",
    ),
    (
        "shape",
        lambda good, file: file.write_bytes(expected_bytes(model_of((2, 3), (3, 2)))),
        "^Tensor shape mismatch in saved weights.$",
    ),
    ("truncated-values", lambda good, file: file.write_bytes(good[:-3]), "ends early"),
    ("truncated-header", lambda good, file: file.write_bytes(good[:2]), "ends early"),
    ("truncated-record", lambda good, file: file.write_bytes(good[:58]), "ends early"),
    ("missing", lambda good, file: file.unlink(), "^Cannot open file for reading: "),
]


@pytest.mark.parametrize(
    "make_file, match", [f[1:] for f in FAILURES], ids=[f[0] for f in FAILURES]
)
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


def test_save_through_links_writes_their_target(tmp_path):
    """A link (or a chain of them, or a dangling one) stays a link; its target gets the file."""
    model = model_of((2, 3))
    target = tmp_path / "real.lmc"
    target.write_bytes(b"old")
    (tmp_path / "link.lmc").symlink_to("real.lmc")  # relative, resolved from the link's folder
    (tmp_path / "chain.lmc").symlink_to(tmp_path / "link.lmc")
    (tmp_path / "dangling.lmc").symlink_to(tmp_path / "new.lmc")
    for name in ("link.lmc", "chain.lmc", "dangling.lmc"):
        model.save_weights(str(tmp_path / name))
        assert (tmp_path / name).is_symlink()
    assert target.read_bytes() == expected_bytes(model)
    assert (tmp_path / "new.lmc").read_bytes() == expected_bytes(model)
    assert sorted(os.listdir(tmp_path)) == [
        "chain.lmc",
        "dangling.lmc",
        "link.lmc",
        "new.lmc",
        "real.lmc",
    ]


def test_save_keeps_the_permissions_of_the_file_it_replaces(tmp_path):
    path = tmp_path / "w.lmc"
    path.write_bytes(b"old")
    path.chmod(0o600)
    model = model_of((1, 2))
    model.save_weights(str(path))
    assert path.stat().st_mode & 0o7777 == 0o600
    assert path.read_bytes() == expected_bytes(model)


def special_files(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    yield "fifo", fifo
    yield "folder", tmp_path
    if os.geteuid() == 0:  # a character device of our own, not one of the system's
        device = tmp_path / "null-device"
        os.mknod(device, 0o600 | stat.S_IFCHR, os.makedev(1, 3))
        yield "device", device


def test_save_refuses_a_target_that_is_not_a_regular_file(tmp_path):
    """Renaming over a FIFO, a device or a folder would replace the node itself."""
    for kind, path in special_files(tmp_path):
        before = os.lstat(path)
        with pytest.raises(RuntimeError, match="is not a regular file"):
            model_of((1, 1)).save_weights(str(path))
        after = os.lstat(path)
        assert (after.st_ino, after.st_mode) == (before.st_ino, before.st_mode), kind
    assert not [n for n in os.listdir(tmp_path) if n.startswith(".")], "no temporary file left"


def test_save_to_a_name_at_the_length_limit(tmp_path):
    path = tmp_path / ("w" * 251 + ".lmc")  # 255 bytes, the longest name a folder allows
    model = model_of((2, 2))
    model.save_weights(str(path))
    assert path.read_bytes() == expected_bytes(model)


def test_load_of_a_folder_cannot_open_it(tmp_path):
    with pytest.raises(RuntimeError, match="^Cannot open file for reading: " + str(tmp_path) + "$"):
        model_of((1, 1)).load_weights(str(tmp_path))


def test_leftover_temporary_files_do_not_block_a_save(tmp_path):
    """A killed save leaves its temporary file behind; after a restart the process id comes back
    (a container's PID 1), and a save then failed with "Cannot open file for writing" on the
    name it wanted. The save must succeed and leave the leftovers alone."""
    script = textwrap.dedent(
        f"""
        import os, sys
        sys.path[:0] = {sys.path!r}
        import lumarc_core as lc
        folder = {str(tmp_path)!r}
        for n in range(64):  # the names a save in this process would have used
            with open(os.path.join(folder, f".lmc-{{os.getpid():x}}-{{n:x}}.tmp"), "wb") as f:
                f.write(b"left over")
        model = lc.Module()
        model.add_module(lc.DenseLayer(2, 3))
        for _ in range(3):
            model.save_weights(os.path.join(folder, "w.lmc"))
        model.save_weights(os.path.join(folder, "w.lmc").encode())
        sys.stdout.buffer.write(open(os.path.join(folder, "w.lmc"), "rb").read() == b"".join(
            [len(model.parameters()).to_bytes(4, "little")] +
            [p.data.shape[0].to_bytes(4, "little") + p.data.shape[1].to_bytes(4, "little") +
             p.data.astype("<f4").tobytes() for p in model.parameters()]) and b"same" or b"differ")
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0 and out.stdout == "same", out.stdout + out.stderr
    names = os.listdir(tmp_path)
    leftovers = [n for n in names if n.endswith(".tmp")]
    assert len(leftovers) == 64 and len(names) == 65  # nothing else left beside w.lmc
    assert all((tmp_path / n).read_bytes() == b"left over" for n in leftovers)


LOAD_SPECIAL = textwrap.dedent(
    """
    import os, sys
    sys.path[:0] = {path!r}
    import lumarc_core as lc
    model = lc.Module()
    model.add_module(lc.DenseLayer(1, 1))
    try:
        model.load_weights({target!r})
    except RuntimeError as e:
        print(e)
    """
)


def test_load_refuses_a_target_that_is_not_a_regular_file_without_blocking(tmp_path):
    """Opening a FIFO that no process writes waits for a writer: the load blocked forever. It
    must refuse at once. Each load runs in a child with a deadline, so a hang fails the test
    instead of stalling the suite."""
    (tmp_path / "link").symlink_to(tmp_path / "fifo")
    targets = [path for kind, path in special_files(tmp_path) if kind != "folder"]
    targets.append(tmp_path / "link")  # a link to the FIFO: what it names is checked
    for target in targets:
        script = LOAD_SPECIAL.format(path=sys.path, target=str(target))
        try:
            out = subprocess.run(
                [sys.executable, "-c", script], capture_output=True, text=True, timeout=30
            )
        except subprocess.TimeoutExpired:
            pytest.fail(f"load_weights({target}) blocked")
        assert out.stdout == f"Cannot read weight file {target}: it is not a regular file\n", (
            out.stdout + out.stderr
        )
