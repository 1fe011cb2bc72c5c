# One-command entry points over CMake. Each target installs what it needs.
JOBS ?= $(shell nproc)
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
CTEST_FLAGS ?= --output-on-failure -j $(JOBS)
FUZZ_SECONDS ?= 30
FUZZ_BUILD = build-fuzz
# Pinned: another clang-format version lays some code out differently.
CLANG_FORMAT = clang-format-14
CLANG_CXX = clang++-14

.PHONY: deps deps-clang configure build run test asan tsan clang release bench format format-check fuzz clean

deps:
	@scripts/install-deps.sh

deps-clang:
	@scripts/install-deps.sh clang

# Warnings are errors here (for developers and CI); a plain CMake build leaves them warnings.
# Only notices (which libraries are used) and problems are shown.
configure: deps
	@cmake -S . -B $(BUILD) -G Ninja --log-level=NOTICE -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
		-DQX_WARNINGS_AS_ERRORS=ON $(CMAKE_ARGS)

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target qxhost
	@scripts/run-example.sh $(BUILD)

test: build
	@cd $(BUILD) && ctest $(CTEST_FLAGS)

# Any sanitizer report fails the test that produced it.
asan: export ASAN_OPTIONS = detect_leaks=1:abort_on_error=1:strict_string_checks=1
asan: export UBSAN_OPTIONS = print_stacktrace=1:halt_on_error=1
asan:
	@$(MAKE) --no-print-directory test BUILD=build-asan BUILD_TYPE=Debug \
		CMAKE_ARGS="-DQX_SANITIZE=address $(CMAKE_ARGS)"

tsan: export TSAN_OPTIONS = halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/.ci/tsan.supp
tsan:
	@$(MAKE) --no-print-directory test BUILD=build-tsan BUILD_TYPE=Debug \
		CMAKE_ARGS="-DQX_SANITIZE=thread $(CMAKE_ARGS)"

clang: deps-clang
	@$(MAKE) --no-print-directory test BUILD=build-clang \
		CMAKE_ARGS="-DCMAKE_CXX_COMPILER=$(CLANG_CXX) $(CMAKE_ARGS)"

release:
	@$(MAKE) --no-print-directory test BUILD=build-release BUILD_TYPE=Release

bench: build
	@$(BUILD)/bench/qx_bench

format: deps-clang
	@git ls-files '*.h' '*.cpp' '*.hpp' | xargs $(CLANG_FORMAT) -i

# Fails, naming the places, when a tracked source file is not formatted.
format-check: deps-clang
	@git ls-files '*.h' '*.cpp' '*.hpp' | xargs $(CLANG_FORMAT) --dry-run --Werror

# Short libFuzzer runs (clang, ASan+UBSan) of every target in fuzz/, each from its seeds.
fuzz: export ASAN_OPTIONS = detect_leaks=1:abort_on_error=1
fuzz: export UBSAN_OPTIONS = print_stacktrace=1:halt_on_error=1
fuzz: deps-clang
	@$(MAKE) --no-print-directory build BUILD=$(FUZZ_BUILD) BUILD_TYPE=RelWithDebInfo \
		CMAKE_ARGS="-DCMAKE_CXX_COMPILER=$(CLANG_CXX) -DQX_SANITIZE=address -DQX_BUILD_FUZZERS=ON \
		-DBUILD_TESTING=OFF $(CMAKE_ARGS)"
	@fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(JOBS)

clean:
	@rm -rf build build-asan build-tsan build-clang build-release build-minsizerel build-fuzz
