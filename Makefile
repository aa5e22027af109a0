# The README's two commands (demo, test) and the helpers behind them. Every target installs what
# it needs first (scripts/setup.sh), so a fresh machine needs nothing else.
VENV   := .venv
PY     := $(VENV)/bin/python
BUILD  := build
CMAKE  := $(VENV)/bin/cmake

.PHONY: all setup setup-demo setup-docs docs build build-only format format-check test test-cpp \
	test-python sanitize fuzz demo stubs bench wheel clean

all: build

# Every tool (build, test, stubs, fuzzing); setup-demo only what the demo needs.
setup:
	@bash scripts/setup.sh
setup-demo:
	@bash scripts/setup.sh demo
setup-docs:
	@bash scripts/setup.sh docs

$(BUILD)/build.ninja: CMakeLists.txt
	$(CMAKE) -S . -B $(BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DCMAKE_BUILD_TYPE=Release -DLUMARC_BUILD_TESTS=ON -DLUMARC_KEEP_ASSERTS=ON \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -Dpybind11_DIR="$$($(PY) -m pybind11 --cmakedir)"

# The build itself, once a setup has run (a separate make, so that setup finishes first even
# under -j).
# Afterwards the venv's own Python imports the module from build/ and the pure-Python package
# lumarc from python/ (a .pth file in its site-packages names both folders; written again only
# when it would change).
PTH_LINES := $(abspath $(BUILD)) $(abspath python)
build-only: $(BUILD)/build.ninja
	$(CMAKE) --build $(BUILD)
	@pth="$$($(PY) -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')/lumarc_core_build.pth"; \
	  want="$$(printf '%s\n' $(PTH_LINES))"; \
	  [ "$$(cat "$$pth" 2>/dev/null)" = "$$want" ] || printf '%s\n' $(PTH_LINES) > "$$pth"

build: setup
	@$(MAKE) --no-print-directory build-only

# The C++ sources clang-format formats, and ruff's Python (pyproject.toml says which).
CXX_FORMATTED = $(sort $(wildcard src/*/*.cpp src/*/*.h src/*/*/*.cpp src/*/*/*.h tests/cpp/*.cpp \
  tests/cpp/*.h tests/cpp/*/*.cpp tests/cpp/*/*.h benchmarks/*.cpp))

# Applies the formatting rules (.clang-format, ruff's settings in pyproject.toml) in place, and
# ruff's fixes for what its checks find; format-check then shows what is left to fix by hand.
format: setup
	$(VENV)/bin/clang-format -i $(CXX_FORMATTED)
	$(VENV)/bin/ruff check --fix --exit-zero --quiet .
	$(VENV)/bin/ruff format --quiet .

# Changes nothing: fails when a file is not formatted as make format would leave it, or when
# ruff finds something. Seconds.
format-check:
	@status=0; \
	$(VENV)/bin/clang-format --dry-run --Werror $(CXX_FORMATTED) || status=1; \
	$(VENV)/bin/ruff check --quiet . || status=1; \
	$(VENV)/bin/ruff format --check --quiet . || status=1; \
	[ $$status = 0 ] || echo "format-check: run 'make format' and review the diff"; \
	exit $$status

# Six phases, each under a heading; all run even when one fails. The format check runs first,
# before anything is built, in seconds; then on two cores a few seconds of C++ tests, about a
# minute for the documentation site (make docs, which the Python tests then open in headless
# Chromium), 2 to 3 minutes of Python tests, a few minutes building, repairing and installing
# the portable wheel, and the sanitizer build and run, 10 to 15 minutes the first time, 2 to 5
# once its build in build-asan/ exists.
test: setup
	@status=0; \
	echo; echo "==== make test 1/6: format and lint check (clang-format, ruff)"; \
	$(MAKE) --no-print-directory format-check || status=1; \
	$(MAKE) --no-print-directory build-only || exit 1; \
	echo; echo "==== make test 2/6: C++ engine tests (ctest, $(BUILD)/)"; \
	( cd $(BUILD) && ../$(VENV)/bin/ctest --output-on-failure ) || status=1; \
	echo; echo "==== make test 3/6: documentation site (make docs, docs/_build/html)"; \
	$(MAKE) --no-print-directory docs || status=1; \
	echo; echo "==== make test 4/6: Python tests (pytest tests/python, without the wheel)"; \
	LUMARC_BUILD_DIR=$(abspath $(BUILD)) $(PY) -m pytest tests/python -m "not wheel" || status=1; \
	echo; echo "==== make test 5/6: the portable wheel, built and installed fresh (pytest -m wheel)"; \
	LUMARC_BUILD_DIR=$(abspath $(BUILD)) $(PY) -m pytest tests/python -m wheel || status=1; \
	echo; echo "==== make test 6/6: sanitizer build and run (AddressSanitizer + UBSan, build-asan/)"; \
	bash scripts/sanitize.sh || status=1; \
	exit $$status

test-cpp: build
	cd $(BUILD) && ../$(VENV)/bin/ctest --output-on-failure

test-python: build
	LUMARC_BUILD_DIR=$(abspath $(BUILD)) $(PY) -m pytest tests/python

# The engine, the module and every test under AddressSanitizer and UBSan, in build-asan/.
sanitize: setup
	bash scripts/sanitize.sh

# A longer coverage-guided run of the weight-file fuzzer (FUZZ_ARGS: more libFuzzer options).
FUZZ_TIME ?= 600
fuzz: build
	@dir=$$(mktemp -d); status=0; \
	LUMARC_BUILD_DIR=$(abspath $(BUILD)) LUMARC_FUZZ_DIR=$$dir $(PY) tests/fuzz/fuzz_weight_file.py \
	  -max_total_time=$(FUZZ_TIME) -max_len=4096 -artifact_prefix=$(abspath $(BUILD))/fuzz- $(FUZZ_ARGS) || status=1; \
	rm -rf $$dir; exit $$status

# Training and inference speed against a hand-written Eigen+OpenBLAS loop (benchmarks/), NumPy,
# scikit-learn, JAX and PyTorch (if importable, or TORCH_PYTHON=/path/to/python with torch);
# prints figures and gates nothing. BENCH_ARGS passes options, e.g. BENCH_ARGS="--sizes small".
bench: build
	$(CMAKE) --build $(BUILD) --target baseline_mlp baseline_mlp_native
	BUILD=$(BUILD) bash benchmarks/run.sh

# Trains the digits classifier; its weight file and loss plot go to examples/output/. Installs
# only what the demo needs (scripts/requirements-demo.txt), not the test tools, and builds only
# the module, not the C++ test programs.
demo: setup-demo
	@$(MAKE) --no-print-directory $(BUILD)/build.ninja
	$(CMAKE) --build $(BUILD) --target lumarc_core
	PYTHONPATH=$(abspath $(BUILD)):$(abspath python) $(PY) examples/digits_classifier.py

# The documentation site in docs/_build/html, from the module just built: the API reference from
# its docstrings, the guide, the examples' gallery and the notebook, executed as the site builds.
# Warnings are errors and every cross-reference must resolve. Installs what it needs
# (scripts/requirements-docs.txt) into the same .venv.
docs: setup-docs
	@$(MAKE) --no-print-directory build-only
	LUMARC_BUILD_DIR=$(abspath $(BUILD)) $(VENV)/bin/sphinx-build -E -W --keep-going -n -q \
	  -b html docs docs/_build/html

# Regenerates the type stub lumarc_core.pyi from the built module (review the diff).
stubs: build
	PYTHONPATH=$(abspath $(BUILD)) $(PY) scripts/generate_stubs.py lumarc_core.pyi

# A portable manylinux wheel in dist/, carrying its OpenBLAS and OpenMP runtime (auditwheel).
wheel: setup
	bash scripts/build_wheel.sh dist

clean:
	rm -rf $(BUILD)
