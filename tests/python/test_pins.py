"""Every pinned version comes from scripts/constraints.txt: the requirement sets name packages
only, and pyproject.toml's build requirements and optional groups repeat the same pins."""

import re
import tomllib
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SCRIPTS = ROOT / "scripts"


def canonical(name):
    return re.sub(r"[-_.]+", "-", name).lower()


@pytest.fixture
def constraints(pins):
    """The pins (the conftest fixture) by canonical name; each package pinned once."""
    canonical_pins = {canonical(name): version for name, version in pins.items()}
    lines = (SCRIPTS / "constraints.txt").read_text().splitlines()
    assert len(canonical_pins) == sum(1 for line in lines if line and not line.startswith("#"))
    return canonical_pins


def requirement_names(name):
    lines = (SCRIPTS / name).read_text().splitlines()
    return [line for line in lines if line and not line.startswith("#")]


def test_requirement_sets_name_only_constrained_packages(constraints):
    """A requirement with its own version, or one without a pin, would escape the one file."""
    pins = constraints
    for name in (
        "requirements-dev.txt",
        "requirements-demo.txt",
        "requirements-bench.txt",
        "requirements-mkl.txt",
        "requirements-docs.txt",
    ):
        for req in requirement_names(name):
            assert re.fullmatch(r"[A-Za-z0-9_.-]+", req), f"{name}: {req!r} carries a version"
            assert canonical(req) in pins, f"{name}: {req} has no pin in constraints.txt"


def test_demo_set_is_a_subset_of_the_dev_set():
    """`make demo` installs its own smaller set: what the demo needs and none of the test tools."""
    dev = set(requirement_names("requirements-dev.txt"))
    demo = set(requirement_names("requirements-demo.txt"))
    assert demo <= dev
    assert {
        "numpy",
        "scikit-learn",
        "matplotlib",
        "cmake",
        "ninja",
        "pybind11",
        "onnx",
        "onnxruntime",
    } <= demo
    assert not {"pytest", "mypy", "pybind11-stubgen", "atheris"} & demo


def test_pyproject_pins_are_the_constraints(constraints):
    """A group installed with pip install 'lumarc-core[group]' gets the versions the tests ran."""
    with open(ROOT / "pyproject.toml", "rb") as f:
        project = tomllib.load(f)
    pins = constraints
    groups = dict(project["project"]["optional-dependencies"])
    groups["build-system"] = project["build-system"]["requires"]
    for group, reqs in groups.items():
        for req in reqs:
            name, version = req.split(";")[0].split("==")  # an environment marker may follow
            assert pins.get(canonical(name)) == version, (
                f"pyproject.toml [{group}]: {req}, constraints.txt: {pins.get(canonical(name))}"
            )


def test_pins_named_in_the_documentation_are_the_constraints(constraints):
    """An install command the README or a page of the guide shows must install what the tests
    ran."""
    for doc in (
        ROOT / "README.md",
        ROOT / "benchmarks" / "README.md",
        *sorted((ROOT / "docs").glob("*.md")),
        *sorted((ROOT / "docs").glob("guide/*.md")),
    ):
        named = re.findall(r"\b([A-Za-z][A-Za-z0-9_.-]*)==([0-9][A-Za-z0-9.+]*)", doc.read_text())
        for name, version in named:
            assert constraints.get(canonical(name)) == version, f"{doc}: {name}=={version}"
