BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
FUZZ_SECONDS ?= 60

# A sanitizer's first finding fails the test that met it (the client and the
# test server started by the integration tests inherit these).
SANITIZER_ENV = ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp
SANITIZED_CTEST = ctest --output-on-failure -j $(JOBS) --timeout 600

.PHONY: all deps test-deps build run test test-network test-cross test-cross-arch test-asan test-tsan \
  fuzz bench soak install release-build package dist static image test-image clean

all: build

# What building and running the client needs; `test-deps` adds the tests'.
deps:
	@sh scripts/install-deps.sh build

test-deps:
	@sh scripts/install-deps.sh test

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release

# Configured again each time, so that a tree first set up without the test
# packages picks the tests up once `make test` has installed them.
build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

# Only the client: the tests and the test server are built by `make test`.
run: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target kestrune-client
	./$(BUILD)/kestrune-client -dir ./data

# The normal build's tests; then, while the network scenarios run in the
# background (they mostly wait on timers), the static big-endian MIPS
# build's tests under emulation in an empty root (byte order and 32 bits),
# the container image against the test server, and the unit and
# integration tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer.
test: test-deps
	$(MAKE) build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300 -LE network
	@echo "network tests running in the background; their output follows the other tests'"
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600 -L network \
	  >network-tests.log 2>&1 & network=$$!; \
	$(MAKE) test-cross-arch ARCH=mips STATIC=ON && $(MAKE) test-image && $(MAKE) test-asan; \
	status=$$?; \
	wait $$network; network_status=$$?; \
	echo "== network tests ($(BUILD)/network-tests.log)"; cat $(BUILD)/network-tests.log; \
	[ $$status = 0 ] && [ $$network_status = 0 ]

# Only the network scenarios (part of `make test`): namespaces, faults and
# figures; as root, since each builds its own network.
test-network: test-deps
	$(MAKE) build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600 -L network

$(ASAN_BUILD)/CMakeCache.txt:
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_SANITIZE=address,undefined

test-asan: test-deps $(ASAN_BUILD)/CMakeCache.txt
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && $(SANITIZER_ENV) $(SANITIZED_CTEST)

$(TSAN_BUILD)/CMakeCache.txt:
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_SANITIZE=thread

test-tsan: test-deps $(TSAN_BUILD)/CMakeCache.txt
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && $(SANITIZER_ENV) $(SANITIZED_CTEST)

# libFuzzer targets (fuzz/), built with clang, each run for FUZZ_SECONDS on a
# copy of its committed seeds; the final figures go to $(FUZZ_BUILD)/stats.
$(FUZZ_BUILD)/CMakeCache.txt:
	@sh scripts/install-deps.sh fuzz
	CXX=clang++-16 cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
	  -DKESTRUNE_FUZZ=ON -DKESTRUNE_SANITIZE=address,undefined

fuzz: $(FUZZ_BUILD)/CMakeCache.txt
	@sh scripts/install-deps.sh fuzz
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target kestrune_fuzz
	$(SANITIZER_ENV) sh fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Installs only the client's files; honours PREFIX and DESTDIR.
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)" --component client

# The shipped client of ARCH (amd64, arm64 or armhf; another architecture is
# built with Debian's cross compiler): link-time optimised, stripped, as a
# .deb (`package`) or a plain archive (`dist`) in dist/, with SHA256SUMS.
ARCH ?= amd64
RELEASE_BUILD = build-release-$(ARCH)
ifeq ($(ARCH),amd64)
RELEASE_DEPS = package
RELEASE_TOOLCHAIN =
else
RELEASE_DEPS = cross $(ARCH)
RELEASE_TOOLCHAIN = -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/$(ARCH).cmake
endif

release-build:
	@sh scripts/install-deps.sh $(RELEASE_DEPS)
	cmake -S . -B $(RELEASE_BUILD) -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_SMALL=ON \
	  -DBUILD_TESTING=OFF $(RELEASE_TOOLCHAIN) >/dev/null
	cmake --build $(RELEASE_BUILD) -j $(JOBS) --target kestrune-client kestrune_docs

package: release-build
	sh scripts/release.sh deb $(RELEASE_BUILD) $(ARCH) dist

dist: release-build
	sh scripts/release.sh dist $(RELEASE_BUILD) $(ARCH) dist

# The client of ARCH linked fully static, without libsystemd, for routers
# and images: dist/kestrune-client-<version>-linux-<arch>-static.tar.gz with
# its manual page, sample configuration and OpenWrt service script.
# TLS=OFF leaves TLS to the server out, for routers with little flash.
STATIC_BUILD = build-static-$(ARCH)
TLS ?= ON
static:
	@sh scripts/install-deps.sh static $(ARCH)
	cmake -S . -B $(STATIC_BUILD) -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_SMALL=ON \
	  -DKESTRUNE_STATIC=ON -DKESTRUNE_WITH_TLS=$(TLS) -DBUILD_TESTING=OFF $(RELEASE_TOOLCHAIN) >/dev/null
	cmake --build $(STATIC_BUILD) -j $(JOBS) --target kestrune-client kestrune_docs
	sh scripts/release.sh static $(STATIC_BUILD) $(ARCH) dist

# The container image of ARCH: the static client FROM scratch, as
# dist/kestrune-client-<version>-<arch>.image.tar (`podman load` or
# `docker load`).
image: static
	@sh scripts/install-deps.sh image
	sh scripts/release.sh image $(STATIC_BUILD) $(ARCH) dist

# The amd64 image run by podman against the test server on loopback.
VERSION := $(shell sed -n 's/^project.kestrune-client VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
test-image: test-deps
	$(MAKE) build
	$(MAKE) image ARCH=amd64
	sh tests/image/image_test.sh $(BUILD) dist/kestrune-client-$(VERSION)-amd64.image.tar

# The unit tests built for ARCH (any of the static architectures) run under qemu, and the
# smoke test runs that architecture's client against the native test server.
# `make test` does this for big-endian MIPS, static; `make test-cross` for
# all nine static builds and for the arm64 and armhf packages' dynamic ones.
# With STATIC=ON the client and the tests are linked fully static
# (build-static-tests-<arch>) and run in an empty root.
STATIC ?= OFF
CROSS_BUILD = $(if $(filter ON,$(STATIC)),build-static-tests-$(ARCH),build-$(ARCH))
test-cross-arch:
	@sh scripts/install-deps.sh cross $(ARCH) $(if $(filter ON,$(STATIC)),static)
	cmake -S . -B $(CROSS_BUILD) -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_SMALL=ON \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/$(ARCH).cmake -DKESTRUNE_STATIC=$(STATIC) \
	  -DKESTRUNE_NATIVE_BUILD=$(CURDIR)/$(BUILD) >/dev/null
	cmake --build $(CROSS_BUILD) -j $(JOBS) --target kestrune-client unit_tests
	cd $(CROSS_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900

STATIC_ARCHES = amd64 i386 arm64 armhf armel mips mipsel mips64el riscv64
test-cross: test-deps
	$(MAKE) build
	$(MAKE) test-cross-arch ARCH=arm64
	$(MAKE) test-cross-arch ARCH=armhf
	for arch in $(STATIC_ARCHES); do $(MAKE) test-cross-arch ARCH=$$arch STATIC=ON || exit 1; done

bench: build release-build static
	sh bench/run.sh $(BUILD) $(RELEASE_BUILD) $(STATIC_BUILD)

# Hours of use in minutes: steady churn against the client, sampled; fails
# on growth. SOAK_SECONDS sets the length (default 10 minutes).
SOAK_SECONDS ?= 600
soak: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target kestrune-client kestrune-soak
	./$(BUILD)/bench/kestrune-soak --client ./$(BUILD)/kestrune-client --seconds $(SOAK_SECONDS) \
	  --out bench/soak-results.md --svg docs/soak.svg

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) build-release-* build-static-* build-arm64 build-armhf dist
