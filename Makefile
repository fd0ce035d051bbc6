# The two commands a newcomer needs: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

# How long the soak runs, in seconds of wall time (CI: 120).
SOAK_SECONDS ?= 120
# The fuzz targets: their clang build, and how long each runs (CI: 30).
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60

.PHONY: all deps build run test bench soak fuzz fuzz-build format format-check clean

all: build

deps:
	@tools/ensure-packages.sh

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# The panel when a display is there, else the headless host; both on the simulation.
# The panel exits 3 before it starts anything when the display does not answer.
run: build
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
	  $(BUILD)/bin/varkelon-panel $(ARGS); rc=$$?; \
	  [ $$rc -eq 3 ] || exit $$rc; \
	  echo "starting varkelon-host instead"; \
	fi; \
	exec $(BUILD)/bin/varkelon-host $(ARGS)

test: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --timeout 300

bench: build
	$(BUILD)/bin/bench_log_shorten

# 200 stations on the simulation with faults switched on and off, 1 KiB logs; checks
# flat memory and descriptors, whole log lines and the exchange back in order.
soak: build
	$(BUILD)/bin/varkelon_soak --seconds $(SOAK_SECONDS) --stations 200

# libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer, in a clang build of its
# own: every parser of outside input for FUZZ_SECONDS each (tools/run-fuzzers).
$(FUZZ_BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVARKELON_FUZZ=ON

fuzz-build: deps $(FUZZ_BUILD)/CMakeCache.txt
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

fuzz: fuzz-build
	FUZZ_SECONDS=$(FUZZ_SECONDS) tools/run-fuzzers $(FUZZ_BUILD)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

format-check: deps
	git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD)
