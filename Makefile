# The two entry points of the project: `make demo` and `make test`. Both
# install what is missing (scripts/bootstrap), configure and build first, and
# can be run again at any time.

BUILD_DIR  ?= build
BUILD_TYPE ?= Release
JOBS       ?= $(shell nproc)
PYTHON     := /usr/bin/python3

.PHONY: all bootstrap configure build test demo clean

all: build

bootstrap:
	@./scripts/bootstrap

configure: bootstrap
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
		-DPython3_EXECUTABLE=$(PYTHON) > $(BUILD_DIR).configure.log 2>&1 \
		|| (cat $(BUILD_DIR).configure.log; exit 1)

build: configure
	@cmake --build $(BUILD_DIR) --parallel $(JOBS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure --parallel $(JOBS) --timeout 1200

demo: build
	@$(PYTHON) tools/demo/render_maps_demo.py $(BUILD_DIR)
	@echo
	@$(BUILD_DIR)/tools/demo/vorlant-demo
	@PYTHONPATH=$(BUILD_DIR)/python $(PYTHON) -c \
		'import vorlant; print("Python module: import vorlant; vorlant.workspace_name() ->", repr(vorlant.workspace_name()))'

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR).configure.log
