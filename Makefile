# One-command entry points over CMake. Each target installs what it needs.
JOBS ?= $(shell nproc)
BUILD ?= build
CTEST_FLAGS ?= --output-on-failure -j $(JOBS)

.PHONY: deps configure build run test asan tsan bench format clean

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS) >/dev/null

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
	@$(MAKE) --no-print-directory test BUILD=build-asan CMAKE_ARGS="-DQX_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug"

tsan: export TSAN_OPTIONS = halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/.ci/tsan.supp
tsan:
	@$(MAKE) --no-print-directory test BUILD=build-tsan CMAKE_ARGS="-DQX_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug"

bench: build
	@$(BUILD)/bench/qx_bench

format:
	@git ls-files '*.h' '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	@rm -rf build build-asan build-tsan
