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
comma := ,

.PHONY: run test quick-test deps configure build asan-build tsan-build fuzz-build unit-tests \
	asan-tests tsan-tests format-check fuzz-run bench bench-window

# `cmake -S . -B DIR OPTIONS`, quiet, after one line saying what it does: the first configure of
# a folder spends a while finding the compilers and libraries.
define configure
	@echo "Configuring $(1) (CMake looks for the compilers and libraries; its output is hidden)"
	@cmake -S . -B $(1) -G Ninja $(2) >/dev/null
endef

# Only the application and what it needs are built before the window opens; the tests, fuzz
# targets and benchmarks are built by `make test`. Options for the program go in ARGS, e.g.
# ARGS="-demo".
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target tagwright
	@exec $(BUILD)/app/tagwright $(ARGS)

test: deps format-check unit-tests asan-tests tsan-tests fuzz-run
	@echo "All tests passed."

# The unit and black-box tests of the plain build, without the sanitizer builds, the fuzz run,
# the crash campaigns, the folder-swap attack and the real-window tests.
quick-test: build
	@cd $(BUILD) && ctest $(CTEST_FLAGS) -LE 'campaign|attack|window'

deps:
	@./scripts/install-deps

configure: deps
	$(call configure,$(BUILD),-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAGWRIGHT_WERROR=$(WERROR))

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The engine's speed and memory beside other tools, by hand only (never in `make test`); takes
# about 15 minutes on 8 cores. Options go in BENCH_ARGS, e.g. BENCH_ARGS="--rounds 5 --skip-memory".
bench: deps
	$(call configure,$(BUILD),-DCMAKE_BUILD_TYPE=RelWithDebInfo)
	@cmake --build $(BUILD) -j $(JOBS) --target bench_engine engine-driver
	@$(BUILD)/bench/bench_engine $(BENCH_ARGS)

# The window's resident size after start and with 2,000 imported files, by hand only: the real
# program under a virtual X server, the files dropped on its window.
bench-window: deps
	$(call configure,$(BUILD),-DCMAKE_BUILD_TYPE=RelWithDebInfo)
	@cmake --build $(BUILD) -j $(JOBS) --target bench_window
	@xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" $(BUILD)/bench/bench_window $(BENCH_ARGS)

unit-tests: build
	@cd $(BUILD) && ctest $(CTEST_FLAGS)

asan-build: deps
	$(call configure,$(ASAN_BUILD),-DCMAKE_BUILD_TYPE=Debug -DTAGWRIGHT_WERROR=$(WERROR) \
		-DTAGWRIGHT_SANITIZE=address$(comma)undefined -DTAGWRIGHT_BUILD_BENCHMARKS=OFF)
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
	$(call configure,$(TSAN_BUILD),-DCMAKE_BUILD_TYPE=Debug -DTAGWRIGHT_SANITIZE=thread \
		-DTAGWRIGHT_WERROR=$(WERROR) -DTAGWRIGHT_BUILD_FUZZERS=OFF -DTAGWRIGHT_BUILD_BENCHMARKS=OFF)
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target workspace_tests dicomcore_tests

# What the tests print (the messages of the cases that provoke them, gtest's banners) goes to a
# log beside the build, shown only when they fail.
tsan-tests: tsan-build
	@echo "ThreadSanitizer: workspace tests"
	@TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(TSAN_BUILD)/tests/workspace_tests \
		--gtest_brief=1 > $(TSAN_BUILD)/workspace_tests.log 2>&1 \
		|| { tail -n 200 $(TSAN_BUILD)/workspace_tests.log; exit 1; }
	@echo "ThreadSanitizer: engine tests at 8 workers ($(TSAN_ENGINE_TESTS))"
	@TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 TAGWRIGHT_WORKERS=8 \
		$(TSAN_BUILD)/tests/dicomcore_tests --gtest_brief=1 --gtest_filter='$(TSAN_ENGINE_TESTS)' \
		> $(TSAN_BUILD)/dicomcore_tests.log 2>&1 \
		|| { tail -n 200 $(TSAN_BUILD)/dicomcore_tests.log; exit 1; }

format-check: deps
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format-14 --dry-run --Werror

fuzz-build: export CC = clang-14
fuzz-build: export CXX = clang++-14
fuzz-build: deps
	$(call configure,$(FUZZ_BUILD),-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAGWRIGHT_WERROR=$(WERROR) \
		-DTAGWRIGHT_LIBFUZZER=ON -DTAGWRIGHT_BUILD_APP=OFF -DTAGWRIGHT_BUILD_TESTS=OFF \
		-DTAGWRIGHT_BUILD_BENCHMARKS=OFF)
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
