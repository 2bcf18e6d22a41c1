# Shortcuts for a fresh Debian 12 machine. Everything is built by CMake/Ninja in build/.
BUILD ?= build
JOBS ?= 2

.PHONY: deps build run test test-asan fuzz demo cos-server clean

deps:
	./scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	ninja -C $(BUILD) -j$(JOBS)

# Starts the program in run/ (it keeps config/, logs/ and tmp/ in its working directory).
run: build
	mkdir -p run
	cd run && ../$(BUILD)/ostrel

test: build
	ctest --test-dir $(BUILD) -j$(JOBS) --output-on-failure

# The unit tests under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	cmake -S . -B $(BUILD)-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOSTREL_SANITIZE=ON
	ninja -C $(BUILD)-asan -j$(JOBS)
	ctest --test-dir $(BUILD)-asan -j$(JOBS) -L unit --output-on-failure

# Every libFuzzer target for FUZZ_SECONDS each (default 60), in build-fuzz/
# (see tests/fuzz/README.md).
FUZZ_SECONDS ?= 60
fuzz: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) BUILD_FUZZ=$(BUILD)-fuzz JOBS=$(JOBS) ./scripts/fuzz.sh

# A whole backup against the COS test server on loopback (see scripts/demo.sh).
demo: build
	./scripts/demo.sh

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-fuzz
