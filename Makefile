# SPDX-License-Identifier: MIT
# Two commands set up everything on a fresh Debian 12 machine:
#   make run      install what building and running need, build the programs
#                 (Release), start the window
#   make test     install the rest, build everything, run every test headless
#   make package  build the Debian package build/package/tarnwick_*.deb
#   make cluster-test  run README's Slurm recipe on a one-node Slurm cluster
#                 started on this machine (root; installs slurm-wlm and munge)
BUILD      ?= build
BUILD_TYPE ?= Release
SAN_BUILD  ?= build-asan
FUZZ_BUILD ?= build-fuzz
# A bounded fuzzing run: seconds in all, shared by the formats.
FUZZ_SECONDS ?= 300
JOBS       ?= $(shell nproc)

# A first configuration for the programs alone leaves the tests out, so
# GoogleTest need not be installed; a build folder that has them keeps them.
CONFIGURE_PROGRAMS = cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	$$(test -f $(BUILD)/CMakeCache.txt || echo -DBUILD_TESTING=OFF) >/dev/null

.PHONY: all deps deps-run configure build programs run test test-asan package bench screenshot fuzz \
	format clean cluster-test

all: build

deps:
	@scripts/install-deps test

deps-run:
	@scripts/install-deps run

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DBUILD_TESTING=ON >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

programs: deps-run
	@$(CONFIGURE_PROGRAMS)
	@cmake --build $(BUILD) -j $(JOBS) --target programs

run: programs
	@scripts/run-app $(BUILD)

test: build
	@cd $(BUILD) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS)
	@if [ "$${TARNWICK_SKIP_ASAN:-0}" != 1 ]; then $(MAKE) --no-print-directory test-asan; fi

# The same tests under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	@cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_SANITIZE=ON \
		-DBUILD_TESTING=ON >/dev/null
	@cmake --build $(SAN_BUILD) -j $(JOBS)
	@cd $(SAN_BUILD) && QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=1 \
		LSAN_OPTIONS=suppressions=$(CURDIR)/tests/support/lsan.supp \
		UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest --output-on-failure -j $(JOBS) -L engine
	@cd $(SAN_BUILD) && QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0 \
		UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest --output-on-failure -j $(JOBS) -LE 'nosan|engine'

# Fuzzes the per-file pipeline with libFuzzer under clang, ASan and UBSan,
# FUZZ_SECONDS in all; findings are saved in fuzz/crashes, which every
# `make test` replays.
fuzz: deps
	@scripts/install-deps fuzz
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DTARNWICK_SANITIZE=ON -DTARNWICK_FUZZ=ON -DBUILD_TESTING=ON >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target tarnwick_fuzz tarnwick_fuzz_heif tarnwick_fuzz_seeds
	@fuzz/run-fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

package: programs
	@cd $(BUILD) && cpack
	@ls $(BUILD)/package/tarnwick_*.deb

bench: build
	@scripts/install-deps bench
	@bench/run-bench $(BUILD)

# Not part of `make test`: it starts daemons and needs root.
cluster-test: programs
	@scripts/install-deps cluster
	@scripts/cluster-test $(BUILD)

screenshot: build
	@scripts/screenshot $(BUILD) docs/window.png

format:
	@clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) $(SAN_BUILD)
