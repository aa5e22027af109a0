"""Pickling and copying: every picklable class round-trips through pickle (protocols 0 to 5),
its own __reduce__, copy.copy and copy.deepcopy and behaves as before; models keep their
attributes, children, shared layers, flags and every parameter bit; the classes that cannot
travel refuse; malformed states say what is wrong."""

import copy
import copyreg
import math
import pickle

import numpy as np
import pytest
from models import Scale

import lumarc_core as lc

X = np.random.default_rng(3).standard_normal((24, 3)).astype(np.float32)
Y = np.tanh(X[:, :2]).astype(np.float32)


class MLP(lc.Module):
    def __init__(self, width=5):
        super().__init__()
        self.hidden = self.add_module(lc.DenseLayer(3, width))
        self.act = self.add_module(lc.LeakyReLULayer(0.2))
        self.out = self.add_module(lc.DenseLayer(width, 2))
        self.width, self.notes = width, {"run": [1, 2]}

    def forward(self, tape, x):
        return self.out(tape, self.act(tape, self.hidden(tape, x)))


class Pair(lc.Module):
    """Two branches added as children but kept only as a list attribute, the second one twice."""

    def __init__(self, first, second):
        super().__init__()
        self.branches = [self.add_module(first), self.add_module(second)]
        self.add_module(second)

    def forward(self, tape, x):
        return self.branches[1](tape, self.branches[0](tape, x))


PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)


def copies(obj):
    """The object through every route: pickle at every protocol, copy.copy, copy.deepcopy."""
    out = [(f"pickle-{p}", pickle.loads(pickle.dumps(obj, protocol=p))) for p in PROTOCOLS]
    return out + [("copy", copy.copy(obj)), ("deepcopy", copy.deepcopy(obj))]


def rebuilt_by_reduce(obj):
    """The object rebuilt from what its __reduce__() returns, as pickle's REDUCE and BUILD do."""
    rebuild, args, state = obj.__reduce__()[:3]
    twin = rebuild(*args)
    twin.__setstate__(copy.deepcopy(state))
    return twin


def train(model, optimizer=None, loss=None, regularizer=None, epochs=3):
    """A short seeded run; returns the parameter values afterwards."""
    graph = lc.JITGraph(model, optimizer or lc.Adam(0.01), loss or lc.MSELoss(), regularizer)
    loader = lc.DataLoader(X, Y, 8, seed=5)
    graph.trace_batch(loader)
    graph.fast_fit(loader, epochs=epochs, verbose=False)
    return [p.data.copy() for p in model.parameters()]


def run_layer(layer, x):
    return layer(lc.Tape(), lc.Tape().push_tensor(x)).data.copy()


def fixed_model():
    lc.set_seed(7)
    return MLP()


# Each case: a factory for the object, and a probe whose result must not change through copying.
# The probes of objects with settings use a non-default setting and compare against an
# independent NumPy value or the default's result, so a lost setting shows.
X_NEG = np.array([[-2.0, -0.5, 0.0, 1.5]], dtype=np.float32)
CASES = {
    "DenseLayer": (
        lambda: (lc.set_seed(1), lc.DenseLayer(3, 4))[1],
        lambda d: (d.get_weights(), d.get_bias(), run_layer(d, X)),
    ),
    "ReLULayer": (lc.ReLULayer, lambda r: run_layer(r, X_NEG)),
    "LeakyReLULayer": (lambda: lc.LeakyReLULayer(0.3), lambda r: run_layer(r, X_NEG)),
    "MSELoss": (lc.MSELoss, lambda loss: train(fixed_model(), loss=loss)),
    "SoftmaxCrossEntropyLoss": (
        lc.SoftmaxCrossEntropyLoss,
        lambda loss: train(fixed_model(), loss=loss),
    ),
    "L2Regularizer": (
        lambda: lc.L2Regularizer(0.5),
        lambda reg: train(fixed_model(), regularizer=reg),
    ),
    "SGD": (lambda: lc.SGD(0.3), lambda opt: train(fixed_model(), optimizer=opt)),
    "Adam": (lambda: lc.Adam(0.05), lambda opt: train(fixed_model(), optimizer=opt)),
    "Module subclass": (fixed_model, lambda m: [m.predict(X)] + train(m)),
}
# What the probe gives with the class's default setting: must differ from the probe above.
DEFAULTS = {
    "LeakyReLULayer": lambda: run_layer(lc.LeakyReLULayer(), X_NEG),
    "L2Regularizer": lambda: train(fixed_model(), regularizer=lc.L2Regularizer()),
    "SGD": lambda: train(fixed_model(), optimizer=lc.SGD()),
    "Adam": lambda: train(fixed_model(), optimizer=lc.Adam()),
}


def same(a, b):
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b, strict=True))
    return np.array_equal(a, b) and np.asarray(a).dtype == np.asarray(b).dtype


@pytest.mark.parametrize("name", CASES)
def test_round_trip_behaves_like_the_original(name):
    make, probe = CASES[name]
    # Each copy from a fresh original: probing trains models in place.
    routes = copies(make())
    expected = probe(make())
    routes.append(("reduce", rebuilt_by_reduce(make())))
    for route, twin in routes:
        assert type(twin).__name__ == type(make()).__name__
        assert same(probe(twin), expected), f"{name} through {route} behaves differently"
    if name in DEFAULTS:
        assert not same(DEFAULTS[name](), expected), f"{name}: the probe cannot see the setting"


# ---- __slots__ of subclasses ----


class Slotted(lc.Module):
    """Attributes in slots only, no __dict__: the child it runs and a number."""

    __slots__ = ("d", "gain")

    def __init__(self):
        super().__init__()
        self.d = self.add_module(lc.DenseLayer(3, 2))
        self.gain = 2.5

    def forward(self, tape, x):
        return self.d(tape, x)


class SlottedMLP(MLP):
    """Slots beside the __dict__ MLP brings; a private (mangled) slot and one never set."""

    __slots__ = ("scale", "__secret", "unset")

    def __init__(self):
        super().__init__()
        self.scale, self.__secret = 0.5, ["s"]


class TaggedDense(lc.DenseLayer):
    __slots__ = ("tag",)


class TaggedSGD(lc.SGD):
    __slots__ = ("tag",)


def seeded(cls, *args, tag=None):
    lc.set_seed(4)  # every call the same weights
    obj = cls(*args)
    if tag:
        obj.tag = tag
    return obj


SLOTTED = {
    "Module": lambda: seeded(Slotted),
    "Module with a __dict__": lambda: seeded(SlottedMLP),
    "DenseLayer": lambda: seeded(TaggedDense, 3, 2, tag={"run": 3}),
    "SGD": lambda: seeded(TaggedSGD, 0.3, tag=[1.5]),
}
UNSET = object()


def slot_view(obj):
    """Every slot's value, a layer as its class and weights, in a form == compares."""
    out = {}
    for name in copyreg._slotnames(type(obj)):
        value = getattr(obj, name, UNSET)
        if isinstance(value, lc.DenseLayer):
            value = (type(value).__name__, value.get_weights().tolist())
        out[name] = value
    return out


def every_route(make, tmp_path):
    """copies(), then cloudpickle (as Dask ships a task) and joblib's files, each from a fresh
    original: a route may share children with it."""
    import cloudpickle
    import joblib

    out = copies(make())
    out.append(("cloudpickle", cloudpickle.loads(cloudpickle.dumps(make()))))
    joblib.dump(make(), tmp_path / "obj.joblib")
    return out + [("joblib", joblib.load(tmp_path / "obj.joblib"))]


@pytest.mark.parametrize("name", SLOTTED)
def test_slot_values_travel(name, tmp_path):
    """Slot values were dropped by every route: a model without its `d` failed to predict."""
    pytest.importorskip("cloudpickle")
    pytest.importorskip("joblib")
    expected = slot_view(SLOTTED[name]())
    assert expected and all(v is not UNSET for k, v in expected.items() if k != "unset")
    for route, twin in every_route(SLOTTED[name], tmp_path):
        assert slot_view(twin) == expected, f"{name} through {route}"
        if name == "Module":
            # The restored slot holds the model's own child: zeroing it shows in predict.
            for p in twin.d.parameters():
                p.data[:] = 0
            assert not twin.predict(X).any(), route


def test_states_pickled_before_slots_travelled_still_load():
    """Written by the version before: classes without slots keep that state format."""
    sgd = pickle.loads(
        b"\x80\x02clumarc_core\nSGD\nq\x00)\x81q\x01G?\xd0\x00\x00\x00\x00\x00"
        b"\x00\x85q\x02}q\x03\x86q\x04b."
    )
    assert sgd.learning_rate == 0.25
    leaky, adam = pickle.loads(
        b"(lp0\nccopy_reg\n__newobj__\np1\n(clumarc_core\nLeakyReLULayer\np2\ntp3\nRp4\n((F0.5\n"
        b"tp5\n(dp6\ntp7\nbag1\n(clumarc_core\nAdam\np8\ntp9\nRp10\n((F0.125\n"
        b"F0.8999999761581421\nF0.9990000128746033\nF9.99999993922529e-09\ntp11\n(dp12\ntp13\nba."
    )
    np.testing.assert_array_equal(run_layer(leaky, X_NEG), run_layer(lc.LeakyReLULayer(0.5), X_NEG))
    assert adam.learning_rate == 0.125
    assert pickle.dumps(lc.SGD(0.25), protocol=2) == pickle.dumps(sgd, protocol=2)


def test_activation_settings_against_numpy():
    twin = pickle.loads(pickle.dumps(lc.LeakyReLULayer(0.3)))
    np.testing.assert_array_equal(
        run_layer(twin, X_NEG), np.where(X_NEG > 0, X_NEG, np.float32(0.3) * X_NEG)
    )
    relu = pickle.loads(pickle.dumps(lc.ReLULayer()))
    np.testing.assert_array_equal(run_layer(relu, X_NEG), np.maximum(X_NEG, 0))


def test_model_keeps_attributes_children_flags_and_every_bit():
    model = fixed_model()
    train(model, epochs=1)  # values no initialisation would give
    model.hidden.parameters()[1].requires_grad = False  # a frozen bias
    for route, twin in copies(model):
        assert type(twin) is MLP and twin.width == 5 and twin.notes == {"run": [1, 2]}, route
        assert [type(c) for c in (twin.hidden, twin.act, twin.out)] == [
            lc.DenseLayer,
            lc.LeakyReLULayer,
            lc.DenseLayer,
        ]
        got, want = twin.parameters(), model.parameters()
        assert [p.requires_grad for p in got] == [True, False, True, True], route
        for g, w in zip(got, want, strict=True):
            assert g.data.tobytes() == w.data.tobytes(), route
            assert g.grad.tobytes() == w.grad.tobytes(), route  # the next trace adds to it
            # a shallow copy shares the children, a deep one has its own
            assert np.shares_memory(g.data, w.data) == (route == "copy"), route
        # children in add_module order: the parameters are the attribute layers' own tensors
        assert np.shares_memory(got[0].data, twin.hidden.parameters()[0].data)
        assert np.shares_memory(got[2].data, twin.out.parameters()[0].data)
        assert twin.predict(X).tobytes() == model.predict(X).tobytes(), route
        twin.width = 6  # attributes are the copy's own, even for the shallow copy
        assert model.width == 5


def test_copy_trains_like_the_original_and_independently():
    """Model and optimizer pickled mid-run: a new trace continues both the same way, and
    training the copy leaves the original untouched."""
    model, adam = fixed_model(), lc.Adam(0.02)
    train(model, optimizer=adam, epochs=2)
    twin_model, twin_adam = pickle.loads(pickle.dumps((model, adam)))
    before = [p.data.copy() for p in model.parameters()]
    after_twin = train(twin_model, optimizer=twin_adam)
    assert same([p.data for p in model.parameters()], before)
    assert same(train(model, optimizer=adam), after_twin)


def test_shared_layer_stays_one_object():
    shared = lc.DenseLayer(3, 3)
    a, b = Pair(shared, lc.ReLULayer()), Pair(lc.ReLULayer(), shared)
    for route, (a2, b2) in copies((a, b)):
        if route == "copy":  # shallow: the layers are the very same objects
            assert a2 is a
            continue
        assert a2.branches[0] is b2.branches[1], route
        assert a2.branches[0] is not shared, route
        # the engine's children are that one layer too: its tensors appear in both parents
        pa, pb = a2.parameters(), b2.parameters()
        assert len(pa) == 2 and len(pb) == 4  # b2 holds the shared layer twice
        assert np.shares_memory(pa[0].data, pb[0].data)
        assert np.shares_memory(pa[0].data, pb[2].data)
        np.testing.assert_array_equal(pa[0].data, shared.get_weights())


def test_nested_module_round_trips():
    inner = fixed_model()
    outer = Pair(inner, lc.DenseLayer(2, 1))
    twin = pickle.loads(pickle.dumps(outer))
    assert type(twin.branches[0]) is MLP and twin.branches[0].notes == {"run": [1, 2]}
    assert twin.predict(X).tobytes() == outer.predict(X).tobytes()
    assert len(twin.parameters()) == 8  # the second branch is a child twice


class RebuiltScale(Scale):
    """An op that knows how to rebuild itself (bound to no tensors)."""

    def __reduce__(self):
        return RebuiltScale, (None, None, self.factor)


def refusal_cases():
    tape = lc.Tape()
    model = fixed_model()
    graph = lc.JITGraph(model, lc.SGD(), lc.MSELoss())
    return {
        "Tape": tape,
        "Tensor": tape.push_tensor(X),
        "parameter Tensor": model.parameters()[0],
        "JITGraph": graph,
        "DataLoader": lc.DataLoader(X, Y, 4, seed=1),
        "Op subclass": Scale(None, None, 2.0),
    }


@pytest.mark.parametrize(
    "name", ["Tape", "Tensor", "parameter Tensor", "JITGraph", "DataLoader", "Op subclass"]
)
@pytest.mark.parametrize(
    "route",
    [
        pickle.dumps,
        lambda o: pickle.dumps(o, protocol=0),
        lambda o: pickle.dumps(o, protocol=1),
        lambda o: o.__reduce__(),
        copy.copy,
        copy.deepcopy,
    ],
    ids=["pickle", "pickle-0", "pickle-1", "reduce", "copy", "deepcopy"],
)
def test_refusals_name_the_class_and_the_way_out(name, route):
    """Protocols 0 and 1 and a direct __reduce__() aborted the interpreter for every bound
    class; they raise the same TypeError as the other routes."""
    obj = refusal_cases()[name]
    cls = next(c for c in type(obj).__mro__ if c.__module__ == "lumarc_core").__name__
    with pytest.raises(TypeError, match=rf"^cannot pickle 'lumarc_core\.{cls}' object: .+"):
        route(obj)


class Tagged(MLP):
    """A model whose own __reduce__ builds on the inherited one."""

    def __reduce__(self):
        rebuild, args, (engine, attributes) = super().__reduce__()
        return rebuild, args, (engine, {**attributes, "tag": "rebuilt"})


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_subclass_with_its_own_reduce_is_reduced_by_it(protocol):
    twin = pickle.loads(pickle.dumps(RebuiltScale(None, None, 3.5), protocol=protocol))
    assert type(twin) is RebuiltScale and twin.factor == 3.5
    lc.Tape().record_op(twin)  # refused for an op built without calling its class
    lc.set_seed(7)
    model = Tagged()
    twin = pickle.loads(pickle.dumps(model, protocol=protocol))
    assert type(twin) is Tagged and twin.tag == "rebuilt" and twin.width == 5
    assert twin.predict(X).tobytes() == model.predict(X).tobytes()


def test_model_holding_an_unpicklable_attribute_is_refused():
    model = fixed_model()
    model.tape = lc.Tape()
    with pytest.raises(TypeError, match="cannot pickle 'lumarc_core.Tape' object"):
        pickle.dumps(model)


def param(rows, cols, grad=None):
    return np.zeros((rows, cols)), np.zeros(grad or (rows, cols)), True


@pytest.mark.parametrize(
    "cls, state, error, match",
    [
        (
            lc.DenseLayer,
            ((param(2, 3), param(1, 4)), {}),
            ValueError,
            r"bias is 1 x 4, expected 1 x 3 for a weight of 2 x 3",
        ),
        (lc.DenseLayer, ((param(2, 3), param(2, 3)), {}), ValueError, r"bias is 2 x 3"),
        (
            lc.DenseLayer,
            ((param(2, 3, grad=(3, 2)), param(1, 3)), {}),
            ValueError,
            r"a gradient is 3 x 2 but its value is 2 x 3",
        ),
        (
            lc.DenseLayer,
            (("w", param(1, 3)), {}),
            TypeError,
            r"^DenseLayer.__setstate__: state item 0 \(the weight\) must be a tuple \(value, "
            r"gradient, requires_grad\) with 2-D numeric arrays, got str 'w'$",
        ),
        (
            lc.DenseLayer,
            ((param(2, 3), ("w", np.zeros((1, 3)), True)), {}),
            TypeError,
            r"^DenseLayer.__setstate__: state item 1 \(the bias\): its value must be a 2-D numeric "
            r"array, got str 'w'$",
        ),
        (
            lc.DenseLayer,
            ((param(2, 3), (np.zeros((1, 3)), None, True)), {}),
            TypeError,
            r"state item 1 \(the bias\): its gradient must be a 2-D numeric array, got NoneType",
        ),
        (
            lc.DenseLayer,
            ((param(2, 3), (np.zeros((1, 3)), np.zeros((1, 3)), "yes")), {}),
            TypeError,
            r"state item 1 \(the bias\): its requires_grad must be a bool, got str",
        ),
        (lc.DenseLayer, ((param(2, 3),), {}), TypeError, "expected 2 state items, got 1"),
        (
            lc.Module,
            (([lc.ReLULayer(), "layer"],), {}),
            TypeError,
            r"^Module.__setstate__: child 1 must be a Layer, got str 'layer'$",
        ),
        (
            lc.Module,
            (("abc",), {}),
            TypeError,
            r"^Module.__setstate__: state item 0 \(the children\) must be a list, got str 'abc'$",
        ),
        (
            lc.Module,
            (([lc.DenseLayer.__new__(lc.DenseLayer)],), {}),
            ValueError,
            r"^Module.__setstate__: child 0 \(DenseLayer\) holds no engine object yet",
        ),
        (lc.SGD, ((0.1,),), TypeError, "expected the pair"),
        (lc.SGD, ((0.1,), {}, {}, {}), TypeError, "expected the pair"),
        (
            lc.SGD,
            ((0.1,), {}, ["tag"]),
            TypeError,
            r"^SGD.__setstate__: state item 2 \(the slot values\) must be a dict, got list",
        ),
        (lc.Adam, "state", TypeError, "incompatible"),
        (
            lc.SGD,
            (("0.1",), {}),
            TypeError,
            r"^SGD.__setstate__: state item 0 \(learning_rate\) must be a float, got str '0.1'$",
        ),
        (
            lc.Adam,
            ((None,), {}),
            TypeError,
            r"^Adam.__setstate__: state item 0 \(learning_rate\) must be a float, got NoneType",
        ),
        (
            lc.LeakyReLULayer,
            (([0.3],), {}),
            TypeError,
            r"^LeakyReLULayer.__setstate__: state item 0 \(alpha\) must be a float, got list",
        ),
        (
            lc.L2Regularizer,
            ((b"1",), {}),
            TypeError,
            r"^L2Regularizer.__setstate__: state item 0 \(l2\) must be a float, got bytes",
        ),
        (
            lc.SGD,
            ((math.nan,), {}),
            ValueError,
            r"^SGD.__setstate__: learning_rate must be finite, got nan$",
        ),
        (lc.Adam, ((math.inf,), {}), ValueError, r"learning_rate must be finite, got inf"),
        (lc.LeakyReLULayer, ((-math.inf,), {}), ValueError, r"alpha must be finite, got -inf"),
        (
            lc.L2Regularizer,
            ((1e39,), {}),
            ValueError,
            r"^L2Regularizer.__setstate__: l2 must be finite, got 1e\+39 \(inf in float32\)$",
        ),
    ],
    ids=[
        "bias-width",
        "bias-rows",
        "grad-shape",
        "weight-not-tuple",
        "value-not-array",
        "grad-not-array",
        "flag-not-bool",
        "short",
        "child",
        "children-not-list",
        "unbuilt-child",
        "no-dict",
        "four-items",
        "slots-not-dict",
        "not-tuple",
        "sgd-str",
        "adam-None",
        "leaky-list",
        "l2-bytes",
        "sgd-nan",
        "adam-inf",
        "leaky-inf",
        "l2-beyond-float32",
    ],
)
def test_malformed_states_are_refused(cls, state, error, match):
    """A state that does not come from pickling must raise, naming the item, what it should be
    and what it held; never build a layer whose forward would read out of bounds."""
    obj = cls.__new__(cls)
    with pytest.raises(error, match=match):
        obj.__setstate__(state)


class Holder(lc.Module):
    """A module whose reduction puts itself among its children."""

    def __reduce__(self):
        return copyreg.__newobj__, (Holder,), (([self],), {})

    def forward(self, tape, x):
        return x


def test_module_that_is_its_own_child_says_so():
    """Unpickling a module listed among its own children failed with pybind11's "Unable to
    cast from non-held to held instance"."""
    data = pickle.dumps(Holder())
    with pytest.raises(
        ValueError,
        match=r"child 0 \(Holder\) holds no engine object yet: a "
        r"module cannot contain itself",
    ):
        pickle.loads(data)


def test_setstate_on_a_live_object_changes_nothing():
    layer = lc.DenseLayer(2, 2)
    weights = layer.get_weights()
    layer.__setstate__(((param(2, 2), param(1, 2)), {}))
    np.testing.assert_array_equal(layer.get_weights(), weights)
