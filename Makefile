# Front door for the usual runs; CMake does the building.
BUILD ?= build
BUILD_TYPE ?= Release
CMAKE_FLAGS ?=
ARGS ?=

.PHONY: all build run test clean

all: build

# Build chatter goes to standard error: standard output is the tool's data.
build:
	@sh scripts/deps.sh build
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS) >&2
	@cmake --build $(BUILD) -j >&2

# Not echoed: ARGS may hold a password.
run: build
	@./$(BUILD)/morvane $(ARGS)

test:
	@sh scripts/deps.sh test
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j
	ctest --test-dir $(BUILD) --output-on-failure -j 4

clean:
	rm -rf $(BUILD)
