#!/usr/bin/env bash
# Builds the engine, the extension module and the C++ tests with AddressSanitizer and
# UndefinedBehaviorSanitizer into build-asan/, then runs ctest and pytest against that build.
# Any sanitizer report aborts the process that hit it, so it fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${LUMARC_ASAN_BUILD:-build-asan}
VENV=.venv
PY="$PWD/$VENV/bin/python"

bash scripts/setup.sh

if [ ! -f "$BUILD/build.ninja" ]; then
  "$VENV/bin/cmake" -S . -B "$BUILD" -G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/$VENV/bin/ninja" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMARC_BUILD_TESTS=ON -DLUMARC_KEEP_ASSERTS=ON \
    -DLUMARC_SANITIZE=address,undefined \
    -DPython_EXECUTABLE="$PY" -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)"
fi
"$VENV/bin/cmake" --build "$BUILD"

# The interpreter itself is not instrumented, so the ASan runtime has to be loaded first, and
# libstdc++ with it: ASan intercepts __cxa_throw only if libstdc++ is there when it starts, and
# the first C++ exception thrown from the module would abort otherwise. The leak checker is off:
# CPython keeps many allocations alive until exit on purpose.
# allocator_may_return_null and the 8 GB cap on one allocation turn an absurd size into a null
# malloc, which Eigen and NumPy report as MemoryError (as the tests that ask for absurd sizes
# expect), instead of an ASan abort or a 40 GB mapping that the machine then runs out of.
ASAN_RUNTIME=$(gcc -print-file-name=libasan.so)
CXX_RUNTIME=$(readlink -f "$(g++ -print-file-name=libstdc++.so)")
for lib in "$ASAN_RUNTIME" "$CXX_RUNTIME"; do
  if [ ! -f "$lib" ]; then
    echo "sanitize: runtime library not found: $lib (from gcc -print-file-name)" >&2
    exit 1
  fi
done
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1:allocator_may_return_null=1:max_allocation_size_mb=8192:detect_stack_use_after_return=0:strict_init_order=1:check_initialization_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Lets tests that time things or that cannot run inside the sanitizer adapt.
export LUMARC_SANITIZED=1

status=0
echo "sanitize: ctest in $BUILD"
( cd "$BUILD" && ../"$VENV"/bin/ctest --output-on-failure ) || status=1

echo "sanitize: pytest against $BUILD"
LD_PRELOAD="$ASAN_RUNTIME $CXX_RUNTIME" LUMARC_BUILD_DIR="$PWD/$BUILD" \
  "$PY" -m pytest tests/python -q -p no:cacheprovider "$@" || status=1

exit $status
