# The README's two commands (demo, test) and the helpers behind them. Every target installs what
# it needs first (scripts/setup.sh), so a fresh machine needs nothing else.
VENV   := .venv
PY     := $(VENV)/bin/python
BUILD  := build
CMAKE  := $(VENV)/bin/cmake

.PHONY: all setup build test test-cpp test-python demo clean

all: build

setup:
	@bash scripts/setup.sh

$(BUILD)/build.ninja: CMakeLists.txt | setup
	$(CMAKE) -S . -B $(BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DCMAKE_BUILD_TYPE=Release -DLUMARC_BUILD_TESTS=ON -DLUMARC_KEEP_ASSERTS=ON \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -Dpybind11_DIR="$$($(PY) -m pybind11 --cmakedir)"

build: setup $(BUILD)/build.ninja
	$(CMAKE) --build $(BUILD)

test: build
	@status=0; \
	( cd $(BUILD) && ../$(VENV)/bin/ctest --output-on-failure ) || status=1; \
	LUMARC_BUILD_DIR=$(abspath $(BUILD)) $(PY) -m pytest tests/python || status=1; \
	exit $$status

test-cpp: build
	cd $(BUILD) && ../$(VENV)/bin/ctest --output-on-failure

test-python: build
	LUMARC_BUILD_DIR=$(abspath $(BUILD)) $(PY) -m pytest tests/python

demo: build
	@echo "The demo training run arrives with the training loop; nothing to run yet."

clean:
	rm -rf $(BUILD)
