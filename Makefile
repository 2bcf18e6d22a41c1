# Shortcuts for a fresh Debian 12 machine or a Mac with Homebrew. Everything is
# built by CMake/Ninja in build/.
BUILD ?= build
# Parallel jobs of the builds and the tests: one per processor.
JOBS ?= $(shell nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)
# The build type of `make build` (and of what depends on it).
BUILD_TYPE ?= RelWithDebInfo
# WERROR=ON: a warning in the project's own code stops the build, as in CI
# and for developers. Unset, the build directory keeps what it has (off in a
# new one), so that a newer compiler's new warning does not break a user's or
# a packager's build.
WERROR ?=
WERROR_FLAG = $(if $(WERROR),-DOSTREL_WERROR=$(WERROR))
# Where `make install` puts the program: the folder it then keeps its
# config/, logs/ and tmp/ in, and where the LaunchAgent starts it.
INSTALL_DIR ?= $(HOME)/ostrel

.PHONY: deps build run install test test-asan fuzz check-libcxx check-includes demo cos-server clean

ifeq ($(shell uname -s),Darwin)
deps:
	brew bundle --file=Brewfile
else
deps:
	./scripts/install-deps.sh
endif

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(WERROR_FLAG)
	ninja -C $(BUILD) -j$(JOBS)

# Starts the program in run/ (it keeps config/, logs/ and tmp/ in its working directory).
run: build
	mkdir -p run
	cd run && ../$(BUILD)/ostrel

# The program alone, into INSTALL_DIR (made if missing).
install: build
	mkdir -p $(INSTALL_DIR)
	cp $(BUILD)/ostrel $(INSTALL_DIR)/ostrel

test: build
	ctest --test-dir $(BUILD) -j$(JOBS) --output-on-failure

# The unit tests under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	cmake -S . -B $(BUILD)-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOSTREL_SANITIZE=ON $(WERROR_FLAG)
	ninja -C $(BUILD)-asan -j$(JOBS)
	ctest --test-dir $(BUILD)-asan -j$(JOBS) -L unit --output-on-failure

# Every libFuzzer target for FUZZ_SECONDS each (default 60), in build-fuzz/
# (see tests/fuzz/README.md).
FUZZ_SECONDS ?= 60
fuzz: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) BUILD_FUZZ=$(BUILD)-fuzz JOBS=$(JOBS) ./scripts/fuzz.sh

# Every source compiled for syntax with clang 16 and libc++ 16 (Xcode 15's
# standard library), the macOS-only code included (see scripts/check-libcxx.py).
check-libcxx: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(WERROR_FLAG)
	./scripts/check-libcxx.py --build $(BUILD) --jobs $(JOBS)

# No #include or link across src/'s folders beyond ARCHITECTURE.md's "may use"
# column (see scripts/check-includes.py).
check-includes:
	./scripts/check-includes.py

# A whole backup against the COS test server on loopback (see scripts/demo.sh).
demo: build
	./scripts/demo.sh

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-fuzz
