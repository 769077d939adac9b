# Two entry points: `make demo` builds everything and runs the lane benchmark
# on a bundled test cartridge (pass ROM=path to run a ROM file of your own);
# `make test` builds everything and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)
ROM ?=
FRAMES ?= 20000
LANES ?= 8

.PHONY: deps build demo test clean

deps:
	@bash scripts/install_deps.sh

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE=/usr/bin/python3

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	$(BUILD)/bench/lane_bench $(if $(ROM),--rom $(ROM)) --frames $(FRAMES) --lanes $(LANES)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
