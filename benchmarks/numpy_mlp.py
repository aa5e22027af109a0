"""The plain NumPy MLP of the benchmarks is the tests' reference trainer,
tests/python/reference.py; this name stays for the scripts that import its weights from here."""

import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
from reference import F, Trainer, forward, glorot_weights, loss_and_grad  # noqa: E402, F401
