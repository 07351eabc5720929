BUILD ?= build
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: all deps test-deps build run test bench soak install package clean

all: build

# What building and running the client needs; `test-deps` adds the tests'.
deps:
	@sh scripts/install-deps.sh build

test-deps:
	@sh scripts/install-deps.sh test

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release

# Configured again each time, so that a tree first set up by `make run`
# (without the test packages) picks the tests up.
build: test-deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

# Only the client: the tests and the test server are built by `make test`.
run: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target kestrune-client
	./$(BUILD)/kestrune-client -dir ./data

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

# Installs only the client's files; honours PREFIX and DESTDIR.
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)" --component client

# Builds the .deb in $(BUILD).
package: build
	cd $(BUILD) && cpack

bench: build
	sh bench/run.sh $(BUILD)

# Hours of use in minutes: steady churn against the client, sampled; fails
# on growth. SOAK_SECONDS sets the length (default 10 minutes).
SOAK_SECONDS ?= 600
soak: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target kestrune-client kestrune-soak
	./$(BUILD)/bench/kestrune-soak --client ./$(BUILD)/kestrune-client --seconds $(SOAK_SECONDS) \
	  --out bench/soak-results.md --svg docs/soak.svg

clean:
	rm -rf $(BUILD)
