# Two commands do all the set-up on a fresh Debian 12 machine (as root):
#   make run    install what is missing, build, start the server on ./data
#   make test   install what is missing, build, run every test
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build run test bench clean

deps:
	@bash scripts/install-deps.sh

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	mkdir -p data
	DATA_PATH=$${DATA_PATH:-./data} ./$(BUILD_DIR)/cmd/server/qelvar-server

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# Benchmark-only packages are installed here, not by `make test`.
# A tree configured before those were installed looked for them and missed:
# configuring again finds them (a library not found is searched for anew).
bench:
	@bash scripts/install-deps.sh libspdlog-dev wrk nginx-light
	$(MAKE) $(BUILD_DIR)/build.ninja
	cmake -S . -B $(BUILD_DIR)
	$(MAKE) build
	bash scripts/run-bench.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
