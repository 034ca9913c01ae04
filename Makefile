# Tavro Endpoint: every target installs what is missing, configures and builds by itself.
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
BUILD      ?= build
TEST_BUILD ?= build-test
BENCH_BUILD ?= build-bench
PACKAGE_BUILD ?= build-package
CMAKE_FLAGS ?=

.PHONY: all deps test-deps package-deps build run test bench package clean

all: build

# What building and running need; `make test` and `make bench` add what the
# tests and benchmarks run, `make package` Debian's packing tools.
deps:
	@scripts/install-deps run

test-deps:
	@scripts/install-deps test

package-deps:
	@scripts/install-deps package

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRO_BUILD_TESTS=OFF $(CMAKE_FLAGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run $(BUILD)/bin

# Tests build with AddressSanitizer and UBSan, and run on a private session bus
# with Qt's offscreen platform.
test: test-deps
	cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTAVRO_SANITIZE=ON -DTAVRO_BUILD_TESTS=ON $(CMAKE_FLAGS)
	cmake --build $(TEST_BUILD) -j $(JOBS)
	scripts/run-tests $(TEST_BUILD) $(JOBS)
	tests/packaging/deb_install.sh $(PACKAGE_BUILD) $(JOBS)

bench: test-deps
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DTAVRO_BUILD_TESTS=OFF -DTAVRO_BUILD_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	scripts/run-bench $(BENCH_BUILD)

# tavro-endpoint_<version>_<arch>.deb in this folder, from a Release build.
package: package-deps
	scripts/package $(PACKAGE_BUILD) $(JOBS)

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(BENCH_BUILD) $(PACKAGE_BUILD)
