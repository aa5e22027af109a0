"""Fuzzes Module.load_weights: every input either loads exactly what an independent reader finds
in it, or raises RuntimeError and leaves the model as it was.

Run with atheris (libFuzzer options after the script name, e.g. -runs=5000 -seed=1), or with
--random N to feed N inputs from Python's own generator when atheris is not wanted.
"""

import os
import random
import struct
import sys
import tempfile

import numpy as np

build_dir = os.environ.get("LUMARC_BUILD_DIR")
if build_dir:
    sys.path.insert(0, build_dir)

import lumarc_core as lc  # noqa: E402

SHAPES = [(3, 4), (1, 4), (4, 2), (1, 2)]  # weight, bias, weight, bias
INT32 = struct.Struct("<i")


class Model(lc.Module):
    def __init__(self):
        super().__init__()
        self.a = self.add_module(lc.DenseLayer(3, 4))
        self.b = self.add_module(lc.DenseLayer(4, 2))

    def forward(self, tape, x):
        return self.b(tape, self.a(tape, x))


lc.set_seed(3)
MODEL = Model()
PARAMS = MODEL.parameters()
# libFuzzer ends the process with exit(), past any Python clean-up: the caller may name a folder
# it removes itself.
WORKDIR = os.environ.get("LUMARC_FUZZ_DIR") or tempfile.mkdtemp(prefix="lumarc-fuzz-")
PATH = os.path.join(WORKDIR, f"weights-{os.getpid()}.lmc")


def valid_file(values):
    out = [INT32.pack(len(values))]
    for v in values:
        out += [INT32.pack(v.shape[0]), INT32.pack(v.shape[1]), v.astype("<f4").tobytes()]
    return b"".join(out)


def expected_values(blob):
    """What a correct reader makes of `blob`: the parameter values, or None for a refusal."""
    if len(blob) < 4 or INT32.unpack_from(blob, 0)[0] != len(SHAPES):
        return None
    pos, values = 4, []
    for rows, cols in SHAPES:
        if len(blob) < pos + 8:
            return None
        if INT32.unpack_from(blob, pos) != (rows,) or INT32.unpack_from(blob, pos + 4) != (cols,):
            return None
        pos += 8
        n = 4 * rows * cols
        if len(blob) < pos + n:
            return None
        values.append(np.frombuffer(blob, "<f4", rows * cols, pos).reshape(rows, cols))
        pos += n
    return values  # bytes after the last record are ignored


def build_input(data: bytes) -> bytes:
    """Turns fuzzer bytes into a weight file: raw bytes, or a valid file spoiled in one way."""
    if not data:
        return b""
    mode, rest = data[0] % 6, data[1:]
    rng = random.Random(rest)
    base = valid_file([rng.uniform(-2, 2) * np.ones(s, np.float32) for s in SHAPES])
    pick = lambda: int.from_bytes(rest[:4].ljust(4, b"\0"), "little")  # noqa: E731
    if mode == 0:  # anything at all
        return rest
    if mode == 1:  # a valid file cut short
        return base[: pick() % (len(base) + 1)]
    if mode == 2:  # a count field of any value, huge and negative included
        return INT32.pack(struct.unpack("<i", struct.pack("<I", pick()))[0]) + base[4:]
    if mode == 3:  # a size field of one record set to any value
        offsets = [4]
        for rows, cols in SHAPES[:-1]:
            offsets.append(offsets[-1] + 8 + 4 * rows * cols)
        record = offsets[rest[0] % len(offsets)] if rest else 4
        field = record + (4 if len(rest) > 1 and rest[1] & 1 else 0)
        value = int.from_bytes(rest[2:6].ljust(4, b"\0"), "little")
        return base[:field] + struct.pack("<I", value) + base[field + 4 :]
    if mode == 4:  # bytes overwritten at chosen places (NaN and infinities appear this way)
        blob = bytearray(base)
        for i in range(0, len(rest) - 1, 2):
            blob[rest[i] % len(blob)] = rest[i + 1]
        return bytes(blob)
    return base + rest  # mode 5: trailing bytes


def check(data: bytes) -> None:
    blob = build_input(data)
    with open(PATH, "wb") as f:
        f.write(blob)
    before = [p.data.copy() for p in PARAMS]
    want = expected_values(blob)
    try:
        MODEL.load_weights(PATH)
    except RuntimeError:
        if want is not None:
            raise AssertionError(f"a readable file of {len(blob)} bytes was refused") from None
        after = [p.data for p in PARAMS]
        if any(a.tobytes() != b.tobytes() for a, b in zip(after, before, strict=True)):
            raise AssertionError("a refused load changed the model") from None
        return
    if want is None:
        raise AssertionError(f"an unreadable file of {len(blob)} bytes was loaded")
    for p, w in zip(PARAMS, want, strict=True):
        if p.data.tobytes() != np.ascontiguousarray(w, np.float32).tobytes():
            raise AssertionError("the loaded values differ from the file's")


def main(argv):
    if "--random" in argv:
        n = int(argv[argv.index("--random") + 1])
        rng = random.Random(int(os.environ.get("LUMARC_FUZZ_SEED", "1")))
        for _ in range(n):
            check(rng.randbytes(rng.randrange(0, 300)))
        print(f"fuzz_weight_file: {n} inputs, no fault", flush=True)
        # The verdict is in. Leave like libFuzzer does, without the interpreter's teardown, so
        # that this run judges the reader alone (exit with live views has its own test).
        os._exit(0)
    import atheris

    # The engine is not built with coverage instrumentation; coverage of the input builder and
    # of the reference reader still tells libFuzzer which kinds of damage it has reached.
    global build_input, expected_values
    build_input = atheris.instrument_func(build_input)
    expected_values = atheris.instrument_func(expected_values)
    atheris.Setup(argv, atheris.instrument_func(check))
    atheris.Fuzz()


if __name__ == "__main__":
    main(sys.argv)
