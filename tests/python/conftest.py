"""Makes the freshly built extension importable and offers small shared fixtures; the shared
models and ops are in models.py."""

import os
import sys
from pathlib import Path

import pytest

build_dir = os.environ.get("LUMARC_BUILD_DIR")
if build_dir:
    # The module from that build, and the pure-Python package lumarc from the checkout.
    sys.path[:0] = [build_dir, str(Path(__file__).resolve().parents[2] / "python")]

CONSTRAINTS = Path(__file__).resolve().parents[2] / "scripts" / "constraints.txt"


@pytest.fixture(scope="session")
def pins():
    """The pinned version of every package, by name as scripts/constraints.txt spells it."""
    lines = CONSTRAINTS.read_text().splitlines()
    return dict(line.split("==") for line in lines if line and not line.startswith("#"))


@pytest.fixture
def tape():
    """A fresh recording tape."""
    import lumarc_core as lc  # after the build directory is on the path

    return lc.Tape()
