"""Every function, constructor and method takes its arguments by the names its docstring and the
stub give: a walk over the module checks each signature pybind11 generates, and a few calls
check that the names work as keywords."""

import inspect
import re
from pathlib import Path

import numpy as np
import pytest

import lumarc_core as lc

STUB = Path(__file__).resolve().parents[2] / "lumarc_core.pyi"
SIGNATURE = re.compile(r"^(?:\d+\. )?(\w+)\((.*)\) -> ", re.M)
POSITIONAL_NAME = re.compile(r"\barg\d+\b")
ARGS_SECTION = re.compile(r"\nArgs:\n((?:  .*\n)+)")


def bound_functions():
    """(qualified name, function) for every pybind11 function of the module that Python code
    calls by name; property setters (called by assignment) and pickle's own __setstate__ are
    not among them."""
    yield "set_seed", lc.set_seed
    for cls_name, cls in vars(lc).items():
        if not inspect.isclass(cls):
            continue
        for name, attr in vars(cls).items():
            if name == "__setstate__" or isinstance(attr, property):
                continue
            function = getattr(attr, "__func__", attr)
            if type(function).__name__ == "builtin_function_or_method" and function.__doc__:
                yield f"{cls_name}.{name}", function


FUNCTIONS = dict(bound_functions())


def parameters(doc):
    """The parameter names of every overload in a pybind11 docstring."""
    names = []
    for _, params in SIGNATURE.findall(doc):
        for param in re.split(r",\s*(?![^\[]*\])", params):
            names.append(param.split(":")[0].strip().lstrip("*"))
    return [n for n in names if n and n != "self"]


def test_the_walk_sees_the_module():
    assert {
        "DenseLayer.__init__",
        "Module.predict",
        "Layer.forward",
        "Adam.__init__",
        "JITGraph.fast_fit",
        "DataLoader.__init__",
        "Tape.alloc_tensor",
    } <= set(FUNCTIONS)


@pytest.mark.parametrize("name", sorted(FUNCTIONS))
def test_every_parameter_has_its_documented_name(name):
    doc = FUNCTIONS[name].__doc__
    assert not POSITIONAL_NAME.search(doc.split("\n", 1)[0]), doc.split("\n", 1)[0]
    accepted = set(parameters(doc))
    match = ARGS_SECTION.search(doc)
    documented = re.findall(r"^  (\w+):", match[1], re.M) if match else []
    assert set(documented) <= accepted, f"documented {documented}, accepted {sorted(accepted)}"


def test_the_stub_names_every_parameter():
    """Property setters and __setstate__ are assigned and called positionally."""
    lines = STUB.read_text().splitlines()
    unnamed = [
        line.strip()
        for i, line in enumerate(lines)
        if POSITIONAL_NAME.search(line)
        and "def __setstate__" not in line
        and not lines[i - 1].strip().endswith(".setter")
    ]
    assert unnamed == []


def test_documented_names_work_as_keywords():
    lc.set_seed(seed=0)
    dense = lc.DenseLayer(input_dim=3, output_dim=2)
    assert dense.get_weights().shape == (3, 2)
    forward = lambda self, tape, x: self.fc(tape=tape, input=x)  # noqa: E731
    model = type("Net", (lc.Module,), {"forward": forward})()
    lc.Module.__init__(model)
    model.fc = model.add_module(layer=dense)
    x = np.ones((4, 3), dtype=np.float32)
    tape = lc.Tape(record_ops=True)
    out = model(tape=tape, input=tape.push_tensor(data=x, requires_grad=False))
    np.testing.assert_array_equal(model.predict(X=x), out.data)
    assert lc.ReLULayer().forward(tape=tape, input=out).data.shape == (4, 2)
    assert lc.LeakyReLULayer(alpha=0.2)(tape=tape, input=out).data.shape == (4, 2)
    loader = lc.DataLoader(X=x, y=np.arange(4) % 2, batch_size=2, shuffle=False, drop_last=False)
    graph = lc.JITGraph(
        model=model,
        optimizer=lc.Adam(learning_rate=0.01, beta1=0.8, beta2=0.99, epsilon=1e-7),
        loss_fn=lc.SoftmaxCrossEntropyLoss(),
        regularizer=lc.L2Regularizer(l2=0.1),
    )
    graph.trace_batch(dataloader=loader)
    graph.fast_fit(
        dataloader=loader,
        val_dataloader=loader,
        epochs=2,
        tol=0.0,
        n_iter_no_change=3,
        verbose=False,
        callback=None,
    )
    assert isinstance(graph.evaluate(dataloader=loader), float)
    value = lc.MSELoss().forward(predictions=out, targets=tape.push_tensor(np.zeros((4, 2))))
    assert value >= 0.0
