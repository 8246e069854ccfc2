# The two commands of the README: `make run` and `make test`. Both install what is missing first.
# `make test` (and `make build`) use the debug build; `make run` starts an optimised one (the
# release preset, RUN_PRESET), as a user runs it: the debug app takes noticeably more CPU at rest.
# The release preset is what ships (`make run`, `make package`): it configures no test and no
# benchmark. Its optimised twin with the tests is the release-tests preset (PRESET=release-tests
# make test); the benchmarks have a preset and a folder of their own (bench, build/bench).
PRESET ?= debug
RUN_PRESET ?= release
BUILD_DIR := build/$(PRESET)
JOBS ?= $(shell nproc)
# What `make run` builds: the programs (the app pulls in the page) and nothing else.
PROGRAMS := mewlark-app mewlark-hook mewlark-cli

.PHONY: all deps run-deps configure build programs run test bench fuzz package clean

all: build

deps:
	@scripts/install-deps

run-deps:
	@scripts/install-deps run

configure:
	@cmake --preset $(PRESET) >/dev/null

build: deps configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

programs: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target $(PROGRAMS)

run: run-deps
	@$(MAKE) --no-print-directory programs PRESET=$(RUN_PRESET)
	@scripts/run-app build/$(RUN_PRESET)

# Every test runs once: a test that fails only sometimes is a race to find, not to retry. A preset
# that configures no test (release) fails here rather than passing with nothing run.
test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 340 --no-tests=error

package: run-deps
	@$(MAKE) --no-print-directory programs PRESET=release
	@scripts/make-package build/release

# Benchmarks need an optimised build: the bench preset (the release build with the benchmarks on,
# no test) in BENCH_BUILD_DIR (default build/bench). BENCH_QUICK=1 makes a short run. ccusage, the
# usage row's outside baseline, is a dev dependency of bench/ installed here only.
BENCH_BUILD_DIR ?= build/bench
bench: deps
	@cmake --preset bench -B $(BENCH_BUILD_DIR) >/dev/null
	@cmake --build $(BENCH_BUILD_DIR) -j $(JOBS) --target benchmarks
	@cd bench && npm install --no-audit --no-fund --loglevel=error
	@scripts/run-bench $(BENCH_BUILD_DIR)

# The fuzz targets (fuzz/), built with clang and libFuzzer in build/fuzz; each runs FUZZ_SECONDS
# (default 60) over its corpus. Inputs that find a fault belong in fuzz/corpus/<target>/.
FUZZ_SECONDS ?= 60
fuzz: deps
	@cmake --preset fuzz -DMEWLARK_FUZZ_SECONDS=$(FUZZ_SECONDS) >/dev/null
	@cmake --build build/fuzz -j $(JOBS)
	@cd build/fuzz && ctest --output-on-failure

clean:
	rm -rf build
