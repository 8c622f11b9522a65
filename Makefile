# The two set-up commands of the README: `make run` and `make test`. Both install what is
# missing first (scripts/install-deps), so they work on a fresh Debian machine.

BUILD        ?= build
ASAN_BUILD   ?= build-asan
TSAN_BUILD   ?= build-tsan
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 15
FUZZ_TIMEOUT ?= 10
JOBS         ?= $(shell nproc)
# Warnings as errors: off for users (a newer compiler may add warnings), on in CI (.ci/run).
WERROR       ?= OFF
CTEST_FLAGS  ?= --output-on-failure -j $(JOBS) --timeout 900

.PHONY: run test deps build asan-build tsan-build fuzz-build unit-tests asan-tests tsan-tests \
	format-check fuzz-run bench bench-window

run: build
	@if [ -x $(BUILD)/app/tagwright ]; then \
		exec $(BUILD)/app/tagwright; \
	else \
		echo "Built the engine, tests and tools; the desktop application is not part of this build yet."; \
	fi

test: deps format-check unit-tests asan-tests tsan-tests fuzz-run
	@echo "All tests passed."

deps:
	@./scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DTAGWRIGHT_WERROR=$(WERROR) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# The engine's speed and memory beside other tools, by hand only (never in `make test`); takes
# about 15 minutes on 8 cores. Options go in BENCH_ARGS, e.g. BENCH_ARGS="--rounds 5 --skip-memory".
bench: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target bench_engine engine-driver
	@$(BUILD)/bench/bench_engine $(BENCH_ARGS)

# The window's resident size after start and with 2,000 imported files, by hand only: the real
# program under a virtual X server, the files dropped on its window.
bench-window: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target bench_window
	@xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" $(BUILD)/bench/bench_window $(BENCH_ARGS)

unit-tests: build
	@cd $(BUILD) && ctest $(CTEST_FLAGS)

asan-build: deps
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAGWRIGHT_WERROR=$(WERROR) \
		-DTAGWRIGHT_SANITIZE=address,undefined -DTAGWRIGHT_BUILD_BENCHMARKS=OFF >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)

asan-tests: asan-build
	@cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
		UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest $(CTEST_FLAGS)

# The workspace's state is written on the UI thread only, without locks, while jobs run on
# background tasks, and the engine's scan, preview and batch write run their files on a pool of
# workers: the workspace's tests and the engine's batch tests run once more under
# ThreadSanitizer (only what they need is built).
TSAN_ENGINE_TESTS ?= WorkerPool.*:Batch.*:FaultInjection.*:Scan*:ApplyRules.*:PixelData.*

tsan-build: deps
	@cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAGWRIGHT_SANITIZE=thread \
		-DTAGWRIGHT_WERROR=$(WERROR) -DTAGWRIGHT_BUILD_FUZZERS=OFF -DTAGWRIGHT_BUILD_BENCHMARKS=OFF \
		>/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target workspace_core_tests workspace_tests \
		dicomcore_tests

tsan-tests: tsan-build
	@TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(TSAN_BUILD)/tests/workspace_core_tests \
		--gtest_brief=1
	@TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(TSAN_BUILD)/tests/workspace_tests \
		--gtest_brief=1
	@TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 TAGWRIGHT_WORKERS=8 \
		$(TSAN_BUILD)/tests/dicomcore_tests --gtest_brief=1 --gtest_filter='$(TSAN_ENGINE_TESTS)'

format-check: deps
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format-14 --dry-run --Werror

fuzz-build: deps
	@CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DTAGWRIGHT_WERROR=$(WERROR) -DTAGWRIGHT_LIBFUZZER=ON -DTAGWRIGHT_BUILD_APP=OFF \
		-DTAGWRIGHT_BUILD_TESTS=OFF -DTAGWRIGHT_BUILD_BENCHMARKS=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS)

# A short fixed-time libFuzzer run of every target, seeded from its committed corpus; what it
# discovers goes to a scratch folder, never into the repository. An input that runs longer than
# FUZZ_TIMEOUT seconds, or one that takes more than libFuzzer's memory limit (2048 MB), ends the
# run with a failure, as a crash does.
fuzz-run: fuzz-build
	@set -e; for target in $$(ls fuzz/corpus); do \
		scratch=$$(mktemp -d); \
		echo "libFuzzer: $$target for $(FUZZ_SECONDS) s"; \
		$(FUZZ_BUILD)/fuzz/$$target -max_total_time=$(FUZZ_SECONDS) -timeout=$(FUZZ_TIMEOUT) \
			$$scratch fuzz/corpus/$$target > $$scratch.log 2>&1 \
			|| { tail -n 60 $$scratch.log; rm -rf $$scratch $$scratch.log; exit 1; }; \
		rm -rf $$scratch $$scratch.log; \
	done
