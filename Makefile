# The two commands a newcomer needs: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
CMAKE ?= cmake
DEPS ?= tools/ensure-packages.sh

# How long the soak runs, in seconds of wall time (CI: 120).
SOAK_SECONDS ?= 120
# The fuzz targets: their clang build, and how long each runs (CI: 30).
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60

.PHONY: all deps build build-quiet run run-mqtt run-modbus run-line test test-faults bench package soak fuzz fuzz-build format format-check clean

all: build

# Says in a line what it installs; apt's output goes to $(BUILD)/packages.log.
deps:
	@$(DEPS) --log $(BUILD)/packages.log

$(BUILD)/CMakeCache.txt: | deps
	$(CMAKE) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: deps $(BUILD)/CMakeCache.txt
	$(CMAKE) --build $(BUILD) -j $(JOBS)

# The build of the run targets says what it does in a line; its whole output goes to
# $(BUILD)/build.log, and the end of it is shown when it fails.
build-quiet: deps
	@mkdir -p $(BUILD)
	@echo "Building in $(BUILD)/ with $(JOBS) jobs (the whole output goes to $(BUILD)/build.log) ..."
	@{ [ -f $(BUILD)/CMakeCache.txt ] || \
	   $(CMAKE) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS); } \
	   > $(BUILD)/build.log 2>&1 && \
	 $(CMAKE) --build $(BUILD) -j $(JOBS) >> $(BUILD)/build.log 2>&1 || \
	 { tail -n 25 $(BUILD)/build.log; \
	   echo "The build failed; its whole output is in $(BUILD)/build.log." >&2; exit 1; }
	@echo "Built; starting."

# The panel when a display is there, else the headless host; both on the simulation.
# The panel exits 3 before it starts anything when the display does not answer.
run: build-quiet
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
	  $(BUILD)/bin/varkelon-panel $(ARGS); rc=$$?; \
	  [ $$rc -eq 3 ] || exit $$rc; \
	  echo "starting varkelon-host instead"; \
	fi; \
	exec $(BUILD)/bin/varkelon-host $(ARGS)

# The same on a private MQTT broker with the station simulator (docs/mqtt.md).
run-mqtt: build-quiet
	@tools/run-mqtt.sh $(BUILD)/bin $(ARGS)

# The headless host with its PLC on Modbus TCP against varkelon-plc-sim, both for the
# stations of ARGS (--station, --panel; other options go to the host); PLC_ARGS go to
# the simulator (e.g. PLC_ARGS="--delay-ms 5"). Ctrl-C stops both.
run-modbus: build-quiet
	@tools/run-modbus.sh $(BUILD)/bin $(ARGS)

# Both real protocols at once: a private broker with the station simulator and
# varkelon-plc-sim, the panel (or the host) between them; Ctrl-C stops all. PLC=opcua
# puts the PLC on OPC UA in place of Modbus TCP (docs/opcua.md).
PLC ?= modbus
run-line: build-quiet
	@PLC=$(PLC) tools/run-line.sh $(BUILD)/bin $(ARGS)

test: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --timeout 300

# The fault campaign (docs/faults.md): varkelon-host between a private broker, a PLC and
# stations written for the test, 10 faults of every kind, 100 stations on 4 broker
# connections; FAULTS_ARGS go to tests/faults/campaign.py (CI: "--short", all kinds once,
# 20 stations; "--seed N" repeats a run; "--wait-goals off" only reports the waits;
# "--plc opcua" the PLC on OPC UA), its logs in $(BUILD)/$(FAULTS_RUN). Then the same for
# a pair of hosts, with FAULTS_PAIR_ARGS (default "--pair", and "--short" where
# FAULTS_ARGS has it; empty: no pair run), its logs in $(BUILD)/$(FAULTS_RUN)-pair.
FAULTS_ARGS ?=
FAULTS_RUN ?= faults-run
FAULTS_PAIR_ARGS ?= --pair $(filter --short,$(FAULTS_ARGS))
test-faults: build
	@status=0; \
	/usr/bin/python3 tests/faults/campaign.py --bin $(BUILD)/bin --run-dir $(BUILD)/$(FAULTS_RUN) \
	  $(FAULTS_ARGS) || status=$$?; \
	if [ -n "$(strip $(FAULTS_PAIR_ARGS))" ]; then \
	  /usr/bin/python3 tests/faults/campaign.py --bin $(BUILD)/bin \
	    --run-dir $(BUILD)/$(FAULTS_RUN)-pair $(FAULTS_PAIR_ARGS) || status=$$?; \
	fi; \
	exit $$status

# The Debian packages $(BUILD)/varkelon_<version>_amd64.deb and, beside it, the SDK's
# varkelon-dev_<version>_amd64.deb, from the build tree; where open62541 was built here
# (Debian 12 has none), its packages beside them, for machines that lack it as well.
VARKELON_PACKAGE_CACHE ?= /var/cache/varkelon/packages
package: build
	cmake --build $(BUILD) --target package
	@for p in $(VARKELON_PACKAGE_CACHE)/libopen62541-1.4*.deb; do \
	  [ -f "$$p" ] && cp "$$p" $(BUILD)/ && echo "$(BUILD)/$$(basename "$$p")"; \
	done; true

# Every benchmark, one after another (about 10 minutes); one table of their figures and a
# line per goal at the end, their whole output in $(BUILD)/bench.log. BENCH_ARGS=--quick
# runs their quick forms (rough figures, a minute or two).
bench: build
	@tools/run-bench.sh $(BUILD)/bin $(BENCH_ARGS)

# 200 stations on the simulation with faults switched on and off, 1 KiB logs; checks
# flat memory and descriptors, whole log lines and the exchange back in order.
soak: build
	$(BUILD)/bin/varkelon_soak --seconds $(SOAK_SECONDS) --stations 200

# libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer, in a clang build of its
# own: every parser of outside input for FUZZ_SECONDS each (tools/run-fuzzers).
$(FUZZ_BUILD)/CMakeCache.txt: | deps
	$(CMAKE) -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVARKELON_FUZZ=ON

fuzz-build: deps $(FUZZ_BUILD)/CMakeCache.txt
	$(CMAKE) --build $(FUZZ_BUILD) -j $(JOBS)

fuzz: fuzz-build
	FUZZ_SECONDS=$(FUZZ_SECONDS) tools/run-fuzzers $(FUZZ_BUILD)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

format-check: deps
	git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD)
