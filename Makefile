# The two commands of the README: `make run` and `make test`. Both install what is missing first.
PRESET ?= debug
BUILD_DIR := build/$(PRESET)
JOBS ?= $(shell nproc)

.PHONY: all deps configure build run test bench clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@scripts/run-app $(BUILD_DIR)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

bench: deps
	@cmake --preset release -DMEWLARK_BUILD_BENCH=ON >/dev/null
	@cmake --build build/release -j $(JOBS)
	@scripts/run-bench build/release

clean:
	rm -rf build
