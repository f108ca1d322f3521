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

# cmake --build runs make again below this one, which would announce each
# directory it enters and leaves.
MAKEFLAGS += --no-print-directory

# A command whose output is held back and shown, on standard error, only
# when it fails.
held = log=$$(mktemp) && if $(1) > "$$log" 2>&1; then rm -f "$$log"; \
	else status=$$?; cat "$$log" >&2; rm -f "$$log"; exit $$status; fi
configure = cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DBUILD_TESTING=OFF $(CMAKE_FLAGS)
compile = cmake --build $(BUILD) -j

all: build

# Standard output is the tool's data: the build says what it compiles on
# standard error, and the configuring only when it fails. The tool alone
# needs no test packages.
build:
	@sh scripts/deps.sh build
	@$(call held,$(configure))
	@$(if $(QUIET_BUILD),$(call held,$(compile)),$(compile) >&2)

# Nothing but the tool's own output: the build's lines only when it fails.
# Not echoed: ARGS may hold a password.
run: QUIET_BUILD = 1
run: build
	@./$(BUILD)/morvane $(ARGS)

# Ends by naming each row that did not run here, with its reason.
test:
	@sh scripts/deps.sh test
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DBUILD_TESTING=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j
	@status=0; ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j 4 || status=$$?; \
		sh tests/support/skipped.sh $(BUILD); exit $$status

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
