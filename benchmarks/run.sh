#!/usr/bin/env bash
# `make bench`: installs the benchmark's pinned peers (scikit-learn, JAX) into .venv (once per
# change of the pins), then runs benchmarks/bench_mlp.py against the extension and the baseline
# library in BUILD (default build/), benchmarks/bench_contention.py (threads under load) and
# benchmarks/bench_sklearn.py (lumarc's estimators against scikit-learn's).
set -euo pipefail
cd "$(dirname "$0")/.."

VENV=.venv
REQUIREMENTS=scripts/requirements-bench.txt
BUILD=${BUILD:-build}

stamp="$VENV/.requirements-bench.sha256"
want=$(cat "$REQUIREMENTS" scripts/constraints.txt | sha256sum | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  echo "bench: installing Python packages from $REQUIREMENTS"
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check -r "$REQUIREMENTS" \
    -c scripts/constraints.txt
  echo "$want" > "$stamp"
fi

# OpenBLAS picks its kernels for the processor it finds; a forced core type or cache size set
# for this machine's tests would slow every peer alike and hide what the processor can do, so
# the benchmark runs without them (the script prints that they were unset).
for var in OPENBLAS_CORETYPE OPENBLAS_L2_SIZE; do
  if [ -n "${!var:-}" ]; then echo "bench: unsetting $var=${!var} for this run"; fi
done
# TORCH_PYTHON: an interpreter with torch installed (such as a Python 3.11 venv with a CPU
# build), for the torch peer when torch cannot be imported in .venv; nothing here installs torch.
torch_args=()
if [ -n "${TORCH_PYTHON:-}" ]; then torch_args=(--torch-python "$TORCH_PYTHON"); fi
env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE LUMARC_BUILD_DIR="$(pwd)/$BUILD" \
  "$VENV/bin/python" benchmarks/bench_mlp.py "${torch_args[@]}" "$@" ${BENCH_ARGS:-}
# The contended mode: default threads against one thread, idle and while one busy process per
# core runs (it stops by itself, and is stopped when the measurements end). CONTENDED_ARGS
# passes options, e.g. CONTENDED_ARGS="--sizes small --repeats 5"; CONTENDED=0 skips it.
if [ "${CONTENDED:-1}" != 0 ]; then
  echo
  env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE LUMARC_BUILD_DIR="$(pwd)/$BUILD" \
    "$VENV/bin/python" benchmarks/bench_contention.py ${CONTENDED_ARGS:-}
fi
# lumarc's scikit-learn estimators against scikit-learn's MLPs (SKLEARN_BENCH_ARGS passes
# options, e.g. "--quick" or "--only speed").
echo
exec env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE LUMARC_BUILD_DIR="$(pwd)/$BUILD" \
  "$VENV/bin/python" benchmarks/bench_sklearn.py ${SKLEARN_BENCH_ARGS:-}
