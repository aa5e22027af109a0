"""DataLoader from Python: construction rules and docstrings, and the batches it delivers,
observed through a traced model, against an independent implementation of the seeded shuffle."""

import warnings

import numpy as np
import pytest
from models import Spy

import lumarc_core as lc


def batches_of(loader, n_features):
    """The feature batches `loader` delivers from its cursor on, in order."""
    model = Spy()
    graph = lc.JITGraph(model, lc.SGD(0.0), lc.MSELoss())
    graph.trace_batch(lc.DataLoader(np.zeros((1, n_features)), np.zeros((1, n_features)), 1))
    model.seen.clear()
    graph.evaluate(loader)
    return model.seen


class MT19937Draws:
    """The engine's integer draws over NumPy's MT19937 with the standard integer seeding."""

    def __init__(self, seed):
        self.bits = np.random.RandomState(seed)._bit_generator

    def below(self, n):
        if n == 2**32:
            return int(self.bits.random_raw())
        scaling = (2**32 - 1) // n
        limit = n * scaling
        while True:
            x = int(self.bits.random_raw())
            if x < limit:
                return x // scaling


def reference_shuffle(a, draws):
    n = len(a)
    if n < 2:
        return
    i = 1
    if n % 2 == 0:
        j = draws.below(2)
        a[1], a[j] = a[j], a[1]
        i = 2
    while i < n:
        x = draws.below((i + 1) * (i + 2))
        a[i], a[x // (i + 2)] = a[x // (i + 2)], a[i]
        a[i + 1], a[x % (i + 2)] = a[x % (i + 2)], a[i + 1]
        i += 2


@pytest.mark.parametrize("n", [7, 10])
def test_seeded_batches_follow_the_shuffle_over_two_epochs(n):
    X = np.arange(n * 2, dtype=np.float32).reshape(n, 2)
    y = -X
    lc.set_seed(99)
    loader = lc.DataLoader(X, y, 4)
    draws, indices = MT19937Draws(99), list(range(n))
    for _ in range(2):
        reference_shuffle(indices, draws)
        current = np.empty_like(X)
        current[indices] = X  # row i goes to position indices[i]
        seen = batches_of(loader, 2)
        assert [b.shape[0] for b in seen] == [4, 4, n - 8] if n > 8 else [4, 3]
        np.testing.assert_array_equal(np.vstack(seen), current)
        loader.reset()


@pytest.mark.parametrize("seed", [0, 12345, 2**32 - 1])
def test_seeded_loader_follows_its_own_generator_whatever_else_draws(seed):
    """A loader with a seed shuffles from its own MT19937: other draws from the shared generator
    (layers, unseeded loaders, set_seed) in between change nothing, and it takes none of them."""
    n = 9
    X = np.arange(n * 2, dtype=np.float32).reshape(n, 2)
    lc.set_seed(1)
    loader = lc.DataLoader(X, -X, 4, seed=seed)
    draws, indices = MT19937Draws(seed), list(range(n))
    lc.set_seed(2)
    shared_next = lc.DenseLayer(1, 4).get_weights()
    for epoch in range(3):
        reference_shuffle(indices, draws)
        current = np.empty_like(X)
        current[indices] = X
        np.testing.assert_array_equal(np.vstack(batches_of(loader, 2)), current)
        lc.DenseLayer(3, 3)  # shared-generator draws between epochs
        lc.DataLoader(X, X, 2)
        lc.set_seed(epoch)
        loader.reset()
    # the seeded loader drew nothing from the shared generator
    lc.set_seed(2)
    np.testing.assert_array_equal(lc.DenseLayer(1, 4).get_weights(), shared_next)


def test_seed_none_and_unshuffled_seeded_loaders():
    X = np.arange(10, dtype=np.float32).reshape(10, 1)
    lc.set_seed(4)
    first = np.vstack(batches_of(lc.DataLoader(X, X, 4, seed=None), 1))
    lc.set_seed(4)
    np.testing.assert_array_equal(np.vstack(batches_of(lc.DataLoader(X, X, 4), 1)), first)
    fixed = batches_of(lc.DataLoader(X, X, 4, shuffle=False, seed=3), 1)
    np.testing.assert_array_equal(np.vstack(fixed), X)
    for bad in (-1, 2**32, 1.5, "1", np.float32(1.9), np.float64(3.0)):
        with pytest.raises(TypeError, match="incompatible"):
            lc.DataLoader(X, X, 4, seed=bad)
    # NumPy integers are integers: the same order as the Python int
    for seed in (np.int64(3), np.uint32(3)):
        assert same_batches(lc.DataLoader(X, X, 4, seed=seed), lc.DataLoader(X, X, 4, seed=3))


def same_batches(a, b):
    pairs = zip(batches_of(a, 1), batches_of(b, 1), strict=True)
    return all(np.array_equal(x, y) for x, y in pairs)


def test_set_seed_takes_integers_only():
    """A NumPy float was truncated (np.float32(1.9) seeded as 1) while a Python float was
    refused: every non-integer is refused now, and NumPy integers seed like Python ints."""
    for bad in (np.float32(1.9), np.float64(1.0), 1.0):
        with pytest.raises(TypeError, match="incompatible"):
            lc.set_seed(bad)
    draws = []
    for seed in (7, np.int32(7), np.uint64(7)):
        lc.set_seed(seed)
        draws.append(lc.DenseLayer(2, 2).get_weights())
    assert all(np.array_equal(d, draws[0]) for d in draws)


def non_finite(shape, *bad, dtype=np.float32):
    """Ones of the shape, with value v at each (position, v) of `bad`."""
    a = np.ones(shape, dtype)
    for at, value in bad:
        a[at] = value
    return a


# Each case: X, y, and the message. The first non-finite value in row-major order names the kind;
# X is checked before y.
BIG = (3000, 7)  # 21000 values: several of the scan's blocks
NON_FINITE = {
    "nan-first": (non_finite((4, 2), ((0, 0), np.nan)), np.ones((4, 1)), "X contains NaN", 0, 0),
    "inf-in-y": (
        np.ones((4, 2)),
        non_finite((4, 1), ((3, 0), np.inf)),
        "y contains infinity",
        3,
        0,
    ),
    "minus-inf": (
        non_finite((4, 2), ((2, 1), -np.inf)),
        np.ones((4, 1)),
        "X contains infinity",
        2,
        1,
    ),
    "last-of-many-blocks": (
        non_finite(BIG, ((2999, 6), np.nan)),
        np.ones((3000, 1)),
        "X contains NaN",
        2999,
        6,
    ),
    "second-block": (
        non_finite(BIG, ((700, 3), np.inf), ((2000, 0), np.nan)),
        np.ones((3000, 1)),
        "X contains infinity",
        700,
        3,
    ),
    "inf-before-nan": (
        non_finite((5, 3), ((4, 0), np.nan), ((1, 2), np.inf)),
        np.ones((5, 1)),
        "X contains infinity",
        1,
        2,
    ),
    "both-bad": (
        non_finite((3, 1), ((2, 0), np.nan)),
        non_finite((3, 1), ((0, 0), np.nan)),
        "X contains NaN",
        2,
        0,
    ),
    # finite in float64, infinite once converted to float32
    "overflows-float32": (
        np.ones((2, 2)),
        non_finite((2, 1), ((1, 0), 1e300), dtype=np.float64),
        "y contains infinity",
        1,
        0,
    ),
}


@pytest.mark.parametrize("case", NON_FINITE)
def test_non_finite_values_are_refused_naming_the_matrix_and_row(case):
    """NaN or infinity in the data turned every weight into NaN during training without a word."""
    X, y, what, row, col = NON_FINITE[case]
    with pytest.raises(ValueError, match=rf"^Input {what} \(first in row {row}, column {col}\)\.$"):
        with warnings.catch_warnings():  # NumPy warns of the overflow in the conversion
            warnings.simplefilter("ignore", RuntimeWarning)
            lc.DataLoader(X, y, 2)


def test_rows_stay_paired_and_copies_are_owned():
    """Targets 2x against an identity model: each row's loss is |x|^2 only if rows stay paired."""

    class Identity(lc.Module):
        def forward(self, tape, x):
            return x

    original = np.random.default_rng(5).standard_normal((6, 2)).astype(np.float32)
    X = original.copy()
    loader = lc.DataLoader(X, 2 * X, 3)  # shuffled
    X[:] = 0  # the loader holds its own copy
    graph = lc.JITGraph(Identity(), lc.SGD(), lc.MSELoss())
    graph.trace_batch(lc.DataLoader(np.zeros((3, 2)), np.zeros((3, 2)), 3))
    # two batches of three rows: the mean of the batch losses is the total over six rows
    expected = np.sum(original.astype(np.float64) ** 2) / 6
    assert graph.evaluate(loader) == pytest.approx(expected, rel=1e-5)


def test_unshuffled_batches_and_drop_last():
    X = np.arange(10, dtype=np.float32).reshape(10, 1)
    assert [b.ravel().tolist() for b in batches_of(lc.DataLoader(X, X, 4, shuffle=False), 1)] == [
        [0, 1, 2, 3],
        [4, 5, 6, 7],
        [8, 9],
    ]
    assert len(batches_of(lc.DataLoader(X, X, 4, shuffle=False, drop_last=True), 1)) == 2
    with pytest.raises(ValueError, match="no batch to deliver"):  # a batch never comes
        batches_of(lc.DataLoader(X[:3], X[:3], 4, drop_last=True), 1)
    one_d = batches_of(lc.DataLoader(np.arange(3.0), np.arange(3.0), 8, shuffle=False), 1)
    np.testing.assert_array_equal(one_d[0], [[0], [1], [2]])


@pytest.mark.parametrize(
    "call, error, match",
    [
        (
            lambda: lc.DataLoader(np.zeros((10, 3)), np.zeros((9, 1)), 4),
            RuntimeError,
            "^Features and Targets must have same row count.$",
        ),
        (
            lambda: lc.DataLoader(np.zeros((4, 1)), np.zeros((4, 1)), 0),
            RuntimeError,
            "batch_size must be at least 1",
        ),
        (lambda: lc.DataLoader(np.zeros((4, 1)), np.zeros((4, 1)), -1), TypeError, "incompatible"),
        (lambda: lc.DataLoader(np.zeros((4, 1)), np.zeros((4, 1)), 2.0), TypeError, "incompatible"),
        (
            lambda: lc.DataLoader(np.zeros((2, 2, 2)), np.zeros((2, 1)), 1),
            TypeError,
            "incompatible",
        ),
        (lambda: lc.DataLoader(None, np.zeros((2, 1)), 1), TypeError, "incompatible"),
    ],
    ids=["rows", "zero-batch", "negative-batch", "float-batch", "3-d", "None"],
)
def test_construction_refusals(call, error, match):
    with pytest.raises(error, match=match):
        call()


def test_keywords_and_defaults():
    """The docstrings are checked with every other in test_module.py."""
    lc.DataLoader(
        X=np.zeros((4, 1)), y=np.zeros((4, 1)), batch_size=2, shuffle=False, drop_last=True
    )
    signature = lc.DataLoader.__init__.__doc__.split("\n", 1)[0]
    assert signature.endswith(
        "__init__(self: lumarc_core.DataLoader, X: numpy.ndarray[numpy.float32[m, n]], "
        "y: numpy.ndarray[numpy.float32[m, n]], batch_size: int, shuffle: bool = True, "
        "drop_last: bool = False, seed: Optional[int] = None, *, copy: bool = True) -> None"
    )
    loader = lc.DataLoader(np.zeros((4, 1)), np.zeros((4, 1)), 2)
    assert len(loader) == 2 and not hasattr(loader, "__iter__")
    with pytest.raises(AttributeError):
        loader.extra = 1
