# SPDX-License-Identifier: LGPL-2.1-or-later
# Front door for people: every target configures and builds with CMake.
JOBS     ?= $(shell nproc)
MAKEFLAGS += --no-print-directory
BUILD    ?= build
CMAKE    ?= cmake
# The tests mostly wait on bus round trips: three at a time per job.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 3 )))
CTEST_ARGS ?= --output-on-failure -j$(TEST_JOBS)
# ccache, where it is installed, compiles every build directory; its
# CCACHE_BASEDIR makes the paths relative to the tree, so that another
# clone of it hits the same cache.
CCACHE   ?= $(shell command -v ccache 2>/dev/null)
CONFIGURE = $(CMAKE) $(if $(CCACHE),-DCMAKE_C_COMPILER_LAUNCHER=$(CCACHE) -DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE))
export CCACHE_BASEDIR := $(CURDIR)
# The private bus of the tests and the soak: daemon (dbus-daemon) or broker
# (dbus-broker, through broker/broker-bus; as root, and skipped with the
# reason printed where it cannot run).
BUS ?= $(or $(STORAGE_TEST_BUS),daemon)
export STORAGE_TEST_BUS := $(BUS)

.PHONY: all deps build test analyze demo sandbox sanitize tsan memcheck growth fuzz bench soak docs install deb deb-test clean

all: build

deps:
	@./scripts/install-deps.sh

$(BUILD)/CMakeCache.txt: | deps
	$(CONFIGURE) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/CMakeCache.txt
	$(CMAKE) --build $(BUILD) -j$(JOBS)

test: build
	ctest --test-dir $(BUILD) $(CTEST_ARGS)

# Everything, the library and the C++ layer included, built with clang's
# thread-safety analysis (src/sm_thread_annotations.hh) as errors: a lock
# taken out of rank order (-Wthread-safety-beta checks ACQUIRED_AFTER), a
# guarded field touched without its lock, or a function that REQUIRES a
# lock called without it fails the build.
ANALYZE_FLAGS := -Wthread-safety -Wthread-safety-beta
analyze: deps
	$(CMAKE) -S . -B build-analyze -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_CXX_FLAGS="$(ANALYZE_FLAGS)"
	$(CMAKE) --build build-analyze -j$(JOBS)

demo: build
	@./scripts/demo.sh $(BUILD)

# A shell with a private system bus, taloqd and storage-sim (scripts/sandbox).
sandbox: build
	@./scripts/sandbox --build $(BUILD)

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
# `enum` is named on its own: a C caller may pass any int as a kind, and the
# library must never load such a value as its enumeration.
# GLib is built without frame pointers, so ASan's fast unwinder stops at
# g_malloc: fast_unwind_on_malloc=0 lets a leak's report reach the frame
# that leaked. The stress tests (label stress) allocate in tight loops, and
# a full unwind at every allocation makes them ten times slower, past their
# timeouts: they run with the fast unwinder, their leaks still reported.
# Options given in the environment come last and win.
SANITIZE_ASAN_OPTIONS := fast_unwind_on_malloc=0:detect_leaks=1
SANITIZE_STRESS_ASAN_OPTIONS := detect_leaks=1
SANITIZE_UBSAN_OPTIONS := print_stacktrace=1
# The checking builds leave out the benchmarks, which only `make bench`
# runs (from a build of its own).
NO_BENCH := -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
sanitize: deps
	$(CONFIGURE) -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address,undefined,enum $(NO_BENCH)
	$(CMAKE) --build build-asan -j$(JOBS)
	ASAN_OPTIONS="$(SANITIZE_ASAN_OPTIONS)$${ASAN_OPTIONS:+:$$ASAN_OPTIONS}" \
	UBSAN_OPTIONS="$(SANITIZE_UBSAN_OPTIONS)$${UBSAN_OPTIONS:+:$$UBSAN_OPTIONS}" \
	  ctest --test-dir build-asan $(CTEST_ARGS) -LE '^stress$$'
	ASAN_OPTIONS="$(SANITIZE_STRESS_ASAN_OPTIONS)$${ASAN_OPTIONS:+:$$ASAN_OPTIONS}" \
	UBSAN_OPTIONS="$(SANITIZE_UBSAN_OPTIONS)$${UBSAN_OPTIONS:+:$$UBSAN_OPTIONS}" \
	  ctest --test-dir build-asan $(CTEST_ARGS) -L '^stress$$' --no-tests=error

# The whole suite under ThreadSanitizer. GLib's own locks are invisible to
# it; tests/tsan.supp drops the reports that lie inside GLib and GIO only.
# Each process sleeps at exit so that races with threads still running
# show: a tenth of TSan's default second keeps that, where the default
# took two thirds of the suite's run (docs/architecture.md).
# The Python package is left out: its suites cannot run in an interpreter
# that is not instrumented.
tsan: deps
	$(CONFIGURE) -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=thread $(NO_BENCH) -DPYTHON=OFF
	$(CMAKE) --build build-tsan -j$(JOBS)
	TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp atexit_sleep_ms=100" ctest --test-dir build-tsan $(CTEST_ARGS)

# The suite under valgrind memcheck, chosen by test label
# (scripts/memcheck.sh; MEMCHECK_LABELS, MEMCHECK_STANDIN_LABELS and
# SM_STRESS_ROUNDS change the selection and the stress tests' rounds).
# It runs in the suite's own tree: an optimised build with debug info.
memcheck: build
	./scripts/memcheck.sh $(BUILD) -j$(JOBS)

# Growth that valgrind calls reachable, per cycle of the library's start,
# subscribe, request, unsubscribe and stop, and of the stand-ins' calls and
# events (scripts/growth-check.sh).
growth: deps $(BUILD)/CMakeCache.txt
	$(CMAKE) --build $(BUILD) -j$(JOBS) --target growth_loop stand_in_growth_loop
	./scripts/growth-check.sh $(BUILD)

# The libFuzzer targets of fuzz/, built with clang, each run for
# FUZZ_SECONDS from its seed corpus (scripts/fuzz.sh).
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := reply_decoders status_events publish_check storagectl_output cxx_conversions \
                scenario_parser fixture_parser storagectl_args testbed_strings reply_filter \
                record_play
fuzz: deps
	$(CONFIGURE) -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DSANITIZE=address,undefined -DSM_FUZZ=ON
	$(CMAKE) --build build-fuzz -j$(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))
	./scripts/fuzz.sh build-fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

bench: deps
	$(CONFIGURE) -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON
	$(CMAKE) --build build-bench -j$(JOBS)
	@./scripts/bench.sh build-bench

# A chaos soak of the library on a private bus (soak/): SOAK_SECONDS long,
# from SOAK_SEED (printed at the start; from the clock when unset), in the
# build directory BUILD, which may be a sanitizer build (build-asan,
# build-tsan, configured by `make sanitize` and `make tsan`). Its log,
# samples and plot go to $(BUILD)/soak-output.
SOAK_SECONDS ?= 600
SOAK_SEED ?=
soak: deps $(BUILD)/CMakeCache.txt
	$(CMAKE) --build $(BUILD) -j$(JOBS) --target storage-soak taloqd storage-sim broker-bus
	SOAK_SECONDS=$(SOAK_SECONDS) SOAK_SEED=$(SOAK_SEED) ./soak/run-soak.sh --build $(BUILD)

# The reference of the public interface, in $(BUILD)/docs/html; fails on
# any undocumented name.
docs: build
	./scripts/check-docs.sh $(BUILD)

PREFIX ?= /usr/local
# The reference is built first, and installed into share/doc/storage_manager/html.
install: docs
	DESTDIR="$(DESTDIR)" $(CMAKE) --install $(BUILD) --prefix $(PREFIX)

# Every Debian package of the project, in $(BUILD)/deb, checked by lintian.
deb:
	@./scripts/install-deps.sh deb
	JOBS=$(JOBS) ./scripts/build-deb.sh $(BUILD)/deb

# Installs the packages, uses them, and purges them again: as root, on a
# machine without the project's packages (it skips elsewhere).
deb-test: deb
	./tests/deb_test.sh $(BUILD)/deb .

clean:
	rm -rf build build-asan build-tsan build-bench build-memcheck build-fuzz build-analyze
