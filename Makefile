# The two commands a newcomer needs: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build run test bench package format format-check clean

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

# The Debian package $(BUILD)/varkelon_<version>_amd64.deb, from the build tree.
package: build
	cmake --build $(BUILD) --target package

bench: build
	$(BUILD)/bin/bench_log_shorten

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

format-check: deps
	git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

clean:
	rm -rf $(BUILD)
