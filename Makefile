# The README's commands. Everything builds into build/, programs land in build/bin/.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# CTest's slots: a heavy test holds two, so below three slots nothing would
# run beside one.
TEST_JOBS ?= $(shell n=$(JOBS); echo $$(( n < 3 ? 3 : n )))
DATA_DIR ?= $(CURDIR)/.data

.PHONY: setup configure build test run bench clean

setup:
	@bash scripts/setup

# The build copies the pinned npm modules into the web interface, so it
# installs what is missing first, as run and test do.
configure: setup
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then cmake -S . -B $(BUILD_DIR) -G Ninja; fi

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && QUORVANE_NO_SKIP=1 ctest --output-on-failure -j $(TEST_JOBS)

run: build
	@bash scripts/run-local "$(BUILD_DIR)" "$(DATA_DIR)"

bench: build
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target q_marketing_hyperframes_catalogue_suite
	@bash bench/run "$(BUILD_DIR)"

clean:
	rm -rf $(BUILD_DIR)
