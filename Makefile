# The two commands a newcomer needs: `SECRET=... make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
ifeq ($(CI),true)
CMAKE_FLAGS += -DTAVRIN_WERROR=ON
endif

# Seconds each fuzz target runs: briefly in `make test`, longer in `make fuzz`.
FUZZ_SECONDS ?= 15
FUZZ_LONG_SECONDS ?= 600

.PHONY: all setup setup-run configure build run test fuzz bench
all: build

# Everything the tests, benchmarks and fuzz targets need.
setup:
	@scripts/setup test

# Only what building and running the server needs.
setup-run:
	@scripts/setup run

configure:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: setup
	$(MAKE) --no-print-directory configure
	cmake --build $(BUILD) -j$(JOBS)

# Builds the server alone: no tests, no benchmarks.
run: setup-run
	$(MAKE) --no-print-directory configure
	cmake --build $(BUILD) -j$(JOBS) --target tavrin
	$(BUILD)/tavrin

# Every test: the include layering, the lock marks (clang -Wthread-safety over the libraries),
# the suite, the suite under ASan+UBSan and the framework under TSan, the fuzz corpora replayed
# and each fuzz target run for a short while.
test: build
	scripts/check_includes
	JOBS=$(JOBS) scripts/thread_safety
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS) --timeout 300
	JOBS=$(JOBS) scripts/sanitize asan tsan
	FUZZ_JOBS=$(JOBS) scripts/fuzz $(FUZZ_SECONDS)

fuzz: setup
	FUZZ_JOBS=$(JOBS) scripts/fuzz $(FUZZ_LONG_SECONDS)

bench: build
	scripts/bench $(BUILD)
