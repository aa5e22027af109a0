"""What a person sees at a notebook: short reprs with shapes and counts, len(loader), and the
package version."""

import math
import tomllib
from pathlib import Path

import numpy as np
import pytest

import lumarc_core as lc

ROOT = Path(__file__).resolve().parents[2]


def tensor(shape, values=None):
    if values is None:
        values = np.arange(math.prod(shape), dtype=np.float32).reshape(shape)
    return lc.Tape().push_tensor(values)


def test_a_large_tensor_is_summarised_like_numpy():
    """A 784 x 256 weight once printed 2.6 MB; now its corners, a few hundred characters."""
    lc.set_seed(0)
    weight = lc.DenseLayer(784, 256).parameters()[0]
    text = repr(weight)
    assert len(text) < 600
    lines = text.split("\n")
    assert lines[0] == "Tensor(shape=(784, 256), requires_grad=True)"
    assert len(lines) == 8 and lines[4] == "..."
    w = weight.data
    for line, row in zip(lines[1:4] + lines[5:], [0, 1, 2, 781, 782, 783], strict=True):
        cells = line.split()
        assert cells[3] == "..."
        shown = [float(c) for c in cells[:3] + cells[4:]]
        np.testing.assert_allclose(shown, np.r_[w[row, :3], w[row, -3:]], rtol=1e-5)
    widths = {len(c) for line in lines[1:4] for c in line.split(" ... ")}
    assert len(widths) == 1, "every row is aligned"


@pytest.mark.parametrize(
    "shape, summarised",
    [
        ((10, 100), False),
        ((1000, 1), False),
        ((1001, 1), True),
        ((1, 1001), True),
        ((7, 200), True),
    ],
)
def test_summaries_start_above_a_thousand_elements(shape, summarised):
    text = repr(tensor(shape))
    rows = text.split("\n")[1:]
    if not summarised:
        assert len(rows) == shape[0]  # every value, in the full form
        assert rows[-1].split()[-1] == str(math.prod(shape) - 1)
        return
    assert len(rows) == min(shape[0], 7) and len(text) < 400
    assert rows[-1].split()[-1] == str(math.prod(shape) - 1)  # the last value is shown


def test_small_tensors_keep_the_full_form():
    t = tensor((2, 2), np.array([[1, -2.5], [3, 4]], dtype=np.float32))
    assert repr(t) == "Tensor(shape=(2, 2), requires_grad=True)\n   1 -2.5\n   3    4"


class Block(lc.Module):
    def __init__(self):
        super().__init__()
        self.fc = self.add_module(lc.DenseLayer(8, 8))

    def forward(self, tape, x):
        return self.fc(tape, x)


class Net(lc.Module):
    def __init__(self):
        super().__init__()
        self.hidden = self.add_module(lc.DenseLayer(4, 8))
        self.act = self.add_module(lc.LeakyReLULayer(0.1))
        self.blocks = [self.add_module(Block()) for _ in range(2)]
        self.add_module(lc.ReLULayer())  # held by no attribute
        self.out = self.add_module(lc.DenseLayer(8, 3))

    def forward(self, tape, x):
        return x


def test_a_model_lists_its_children_in_order_with_shapes_and_the_total():
    lc.set_seed(0)
    assert repr(Net()) == (
        "Net(\n"
        "  (hidden): DenseLayer(input_dim=4, output_dim=8)  # 40 parameters\n"
        "  (act): LeakyReLULayer(alpha=0.1)\n"
        "  (blocks[0]): Block(\n"
        "    (fc): DenseLayer(input_dim=8, output_dim=8)  # 72 parameters\n"
        "  )  # 72 parameters\n"
        "  (blocks[1]): Block(\n"
        "    (fc): DenseLayer(input_dim=8, output_dim=8)  # 72 parameters\n"
        "  )  # 72 parameters\n"
        "  (4): ReLULayer()\n"
        "  (out): DenseLayer(input_dim=8, output_dim=3)  # 27 parameters\n"
        ")  # 211 parameters"
    )
    assert sum(p.data.size for p in Net().parameters()) == 211


def test_model_reprs_stay_short_and_safe():
    lc.set_seed(0)
    big = lc.Module()
    big.add_module(lc.DenseLayer(784, 256))
    assert repr(big) == (
        "Module(\n  (0): DenseLayer(input_dim=784, output_dim=256)"
        "  # 200960 parameters\n)  # 200960 parameters"
    )
    shared = lc.DenseLayer(2, 2)
    twice = lc.Module()
    twice.add_module(shared)
    twice.add_module(shared)
    assert repr(twice).endswith(")  # 6 parameters")  # a shared layer counts once
    deep = lc.Module()
    for _ in range(50):  # nesting beyond a few levels is elided
        outer = lc.Module()
        outer.add_module(deep)
        deep = outer
    assert len(repr(deep)) < 1000 and "Module(...)" in repr(deep)
    assert repr(lc.Module()) == "Module()  # 0 parameters"


def test_an_uninitialised_model_still_has_a_repr():
    """A debugger or traceback may show a model whose __init__ has not run yet."""
    seen = []

    class Broken(lc.Module):
        def __init__(self):
            seen.append(repr(self))  # before super().__init__()
            super().__init__()

    Broken()
    assert seen == ["<Broken, not initialised>"]


@pytest.mark.parametrize(
    "rows, batch, drop_last, batches",
    [(10, 4, False, 3), (10, 4, True, 2), (8, 4, False, 2), (3, 4, True, 0), (0, 4, False, 0)],
)
def test_loader_length_and_repr(rows, batch, drop_last, batches):
    loader = lc.DataLoader(
        np.zeros((rows, 5)), np.zeros(rows, dtype=np.int64), batch, drop_last=drop_last
    )
    assert len(loader) == batches
    assert repr(loader) == (
        f"DataLoader(rows={rows}, columns=5, target_columns=1, batch_size={batch}, "
        f"batches_per_epoch={batches}, shuffle=True, drop_last={drop_last})"
    )
    # len counts the batches of an epoch; the replay delivers exactly as many.
    if rows and batches:
        graph = lc.JITGraph(lc.DenseLayer(5, 1), lc.SGD(0.1), lc.MSELoss())
        graph.trace_batch(loader)
        assert 1 + graph.fast_loop(loader)[1] == batches


def test_version_is_the_package_version():
    with open(ROOT / "pyproject.toml", "rb") as f:
        assert lc.__version__ == tomllib.load(f)["project"]["version"]
