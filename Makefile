# make run   installs what is missing, builds and starts Velmora AI
# make test  installs, builds and runs every test through CTest
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps configure build run test asan tsan fuzz bench clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DPython_EXECUTABLE=/usr/bin/python3 $(CMAKE_FLAGS)

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@$(BUILD_DIR)/out/velmora

# CI passes CTEST_FLAGS="--repeat until-pass:2": a test that fails once on a busy shared machine
# runs again, and its first failure stays in the output.
CTEST_FLAGS ?=
test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) $(CTEST_FLAGS)

# The task coordinator's, the data engine's and the Cloud Worker records' tests under the
# sanitizers, each in its own build folder. Debian's Qt and TBB are not built with the thread checker: their false
# reports are in TSAN_SUPP.
SANITIZED_TESTS = 'coordinator|engine|records_race'
# The address checker also runs the worksheet page's ownership test and the worksheet tasks'
# lifetime test.
ASAN_TESTS = 'coordinator|engine|sheet_page|sheet_tasks'
TSAN_SUPP = $(CURDIR)/tests/app/job_coordination/tsan.supp
LSAN_SUPP = $(CURDIR)/tests/lsan.supp
# Only the labelled tests and the worker they start are built under the sanitizer.
asan:
	@$(MAKE) BUILD_DIR=build-asan CMAKE_FLAGS="-DVELMORA_SANITIZE=address -DVELMORA_BENCH=OFF" configure
	@cd build-asan && targets=$$(bash $(CURDIR)/scripts/test-targets.sh $(ASAN_TESTS)) && \
		[ -n "$$targets" ] && cmake --build . -j $(JOBS) --target velmora-worker $$targets
	@cd build-asan && LSAN_OPTIONS="suppressions=$(LSAN_SUPP)" ctest --output-on-failure -j $(JOBS) -L $(ASAN_TESTS)
tsan:
	@$(MAKE) BUILD_DIR=build-tsan CMAKE_FLAGS="-DVELMORA_SANITIZE=thread -DVELMORA_BENCH=OFF" build
	@cd build-tsan && TSAN_OPTIONS="suppressions=$(TSAN_SUPP) second_deadlock_stack=1 die_after_fork=0" \
		ctest --output-on-failure -j $(JOBS) -L $(SANITIZED_TESTS)

# The readers and the expression parser under libFuzzer (clang), FUZZ_SECONDS each.
FUZZ_SECONDS ?= 180
fuzz: deps
	@cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
		-DVELMORA_FUZZ=ON -DVELMORA_BENCH=OFF -DFUZZ_SECONDS=$(FUZZ_SECONDS)
	@cmake --build build-fuzz -j $(JOBS) --target fuzz_run

bench: build
	@$(BUILD_DIR)/out/velmora-bench

clean:
	@rm -rf $(BUILD_DIR)
