# Front door for the usual runs; CMake does the building.
BUILD ?= build
BUILD_TYPE ?= Release
CMAKE_FLAGS ?=
ARGS ?=
BENCH_BUILD ?= build-bench
BENCH_SIZE ?= 1G
BENCH_RUNS ?= 5
BENCH_REF ?=
BENCH_CORES ?= 0,1

.PHONY: all build run test bench clean

all: build

# Build chatter goes to standard error: standard output is the tool's data.
# The tool alone needs no test packages.
build:
	@sh scripts/deps.sh build
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DBUILD_TESTING=OFF $(CMAKE_FLAGS) >&2
	@cmake --build $(BUILD) -j >&2

# Not echoed: ARGS may hold a password.
run: build
	@./$(BUILD)/morvane $(ARGS)

test:
	@sh scripts/deps.sh test
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DBUILD_TESTING=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j
	ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j 4

# Always Release, in a build directory of its own; the table goes to
# standard output and, with the chart, into that directory. BENCH_SIZE sets
# the input size (K, M, G suffixes); BENCH_REF names another morvane binary
# to compare with; BENCH_CORES the two cores of the pinned rows.
bench:
	@sh scripts/deps.sh bench
	@cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DMORVANE_BENCH=ON -DBUILD_TESTING=OFF \
		$(CMAKE_FLAGS) >&2
	@cmake --build $(BENCH_BUILD) -j --target morvane quenrel_bench proctime >&2
	@python3 bench/run.py -b $(BENCH_BUILD) -s $(BENCH_SIZE) -n $(BENCH_RUNS) -c $(BENCH_CORES) \
		$(if $(BENCH_REF),-r $(BENCH_REF))

clean:
	rm -rf $(BUILD)
