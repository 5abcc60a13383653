# Two commands set up everything on a fresh Debian 12 machine:
#   make run    install what is missing, build (Release), start the window
#   make test   install what is missing, build, run every test headless
BUILD      ?= build
BUILD_TYPE ?= Release
SAN_BUILD  ?= build-asan
JOBS       ?= $(shell nproc)

.PHONY: all deps configure build run test test-asan bench screenshot format clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run-app $(BUILD)

test: build
	@cd $(BUILD) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS)
	@if [ "$${TARNWICK_SKIP_ASAN:-0}" != 1 ]; then $(MAKE) --no-print-directory test-asan; fi

# The same tests under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	@cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_SANITIZE=ON >/dev/null
	@cmake --build $(SAN_BUILD) -j $(JOBS)
	@cd $(SAN_BUILD) && QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0 \
		UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest --output-on-failure -j $(JOBS) -LE nosan

bench: build
	@TARNWICK_BENCH=1 scripts/install-deps
	@bench/run-bench $(BUILD)

screenshot: build
	@scripts/screenshot $(BUILD) docs/window.png

format:
	@clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) $(SAN_BUILD)
