# Thin wrapper over CMake + Ninja. Every target first makes sure the Debian packages are there.
SANITIZE ?=
BUILD_DIR ?= build$(if $(SANITIZE),-$(SANITIZE),)
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
# ctest runs tests in parallel; tests that share host state declare RESOURCE_LOCKs.
CTEST_FLAGS ?= --output-on-failure -j $(JOBS)
PREFIX ?= /usr/local

.PHONY: all deps configure build test test-under-load demo bench soak fuzz install package format clean

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD_DIR)/build.ninja: | deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DSANITIZE=$(SANITIZE) $(CMAKE_FLAGS)

configure: $(BUILD_DIR)/build.ninja

build: deps configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest $(CTEST_FLAGS)

# The same suite with every core kept busy by stress-ng (scripts/test-under-load.sh): what a loaded
# CI runner does to timing. Prints the wall time.
test-under-load: build
	bash scripts/test-under-load.sh $(BUILD_DIR) $(CTEST_FLAGS)

demo: build
	bash scripts/demo.sh $(BUILD_DIR)

bench: build
	bash bench/run.sh $(BUILD_DIR)

# Long runs of the whole daemon: flapping controller, 2048 peers, a burst of 10 000 messages
# (soak/run.sh; SOAK_FLAP_SECONDS, SOAK_PEERS, SOAK_BURST shorten them). Not part of test.
soak: build
	bash soak/run.sh $(BUILD_DIR) $(SOAK_PARTS)

# Each harness in fuzz/ under libFuzzer with ASan and UBSan for FUZZ_SECONDS (default 600), one
# after another, in build-fuzz (scripts/fuzz.sh; FUZZ_HARNESSES="uapi_set wg_packet" picks some).
# Fails if any harness found a crash, a leak or a hang.
FUZZ_SECONDS ?= 600
fuzz: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz.sh $(FUZZ_HARNESSES)

install: build
	install -D -m 0755 $(BUILD_DIR)/src/daemon/veltraned $(DESTDIR)$(PREFIX)/sbin/veltraned
	install -D -m 0755 $(BUILD_DIR)/src/ctl/veltranectl $(DESTDIR)$(PREFIX)/bin/veltranectl

# The Debian package, in $(BUILD_DIR)/package/.
package: build
	cmake --build $(BUILD_DIR) --target package

format:
	find src tests tools bench fuzz -name '*.cpp' -o -name '*.h' | xargs -r clang-format -i

clean:
	rm -rf build build-*
