# Two entry points: `make demo` builds everything and runs a short Python
# demo on the bundled test game (pass ROM=path to run your copy of the
# supported ROM through the shipped module); `make test` builds everything
# and runs every C++ and Python test (ctest).
# `make test-sanitize` does the same with AddressSanitizer and UBSan in a
# build directory of its own.
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
JOBS ?= $(shell nproc)
PYTHON ?= /usr/bin/python3
ROM ?=
LANES ?= 8
STEPS ?= 3000

# The sanitizer run builds everything: CMake's top-level Makefile builds the
# goals it is given one after another, so one goal keeps every job busy.
SANITIZE_TARGETS ?= all
# Light debug info and -O1 keep the instrumented build of the big frame loop short.
SANITIZE_FLAGS = -DNES_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
                 '-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG'

.PHONY: deps build demo test build-sanitize test-sanitize clean

deps:
	@bash scripts/install_deps.sh

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE=$(PYTHON)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

demo: build
ifeq ($(ROM),)
	$(PYTHON) scripts/demo.py --module-dir $(BUILD)/python_test \
	    --rom $(BUILD)/tests/carts/testgame.nes --lanes $(LANES) --steps $(STEPS) \
	    --png $(BUILD)/demo_lane0.png
else
	$(PYTHON) scripts/demo.py --module-dir $(BUILD)/python \
	    --rom $(ROM) --lanes $(LANES) --steps $(STEPS) --png $(BUILD)/demo_lane0.png
endif

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The Python test entry preloads the sanitizer runtime itself (see
# tests/CMakeLists.txt).
build-sanitize: deps
	cmake -S . -B $(SANITIZE_BUILD) $(SANITIZE_FLAGS) -DPython3_EXECUTABLE=$(PYTHON)
	cmake --build $(SANITIZE_BUILD) -j $(JOBS) --target $(SANITIZE_TARGETS)

test-sanitize: build-sanitize
	cd $(SANITIZE_BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD)
