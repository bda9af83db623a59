# The two commands a newcomer needs: `SECRET=... make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
ifeq ($(CI),true)
CMAKE_FLAGS += -DTAVRIN_WERROR=ON
endif

.PHONY: all setup build run test bench
all: build

setup:
	@scripts/setup

build: setup
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j$(JOBS)

run: build
	$(BUILD)/tavrin

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS) --timeout 300

bench: build
	scripts/bench $(BUILD)
