# Two commands do all the set-up on a fresh Debian 12 machine (as root):
#   make run    install what the server needs, build the server alone, start it on ./data
#   make test   install that and the test peers, build everything, run every test
# Compile jobs are bounded by the cores and by the memory available now
# (scripts/jobs.sh); the tests run one per core.
BUILD_DIR ?= build
JOBS ?= $(shell bash scripts/jobs.sh)
TEST_JOBS ?= $(shell nproc)
# Extra CMake options for a fresh configure, e.g. -DQELVAR_WERROR=ON.
CMAKE_ARGS ?=

.PHONY: deps deps-test deps-bench configure build run test sanitize bench soak clean

deps:
	@bash scripts/install-deps.sh server
deps-test:
	@bash scripts/install-deps.sh test
deps-bench:
	@bash scripts/install-deps.sh bench

# Configuring needs the installed packages, also under make -j.
$(BUILD_DIR)/build.ninja: | deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)
build-tsan/build.ninja build-asan/build.ninja: | deps-test

# A tree configured before GoogleTest or the benchmark library was installed
# left the tests or the benchmarks out; configuring again finds them (a
# package not found is searched for anew).
configure: $(BUILD_DIR)/build.ninja
	cmake -S . -B $(BUILD_DIR) >/dev/null

run: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS) --target qelvar-server
	mkdir -p data
	DATA_PATH=$${DATA_PATH:-./data} ./$(BUILD_DIR)/cmd/server/qelvar-server

build: deps-test configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(TEST_JOBS)

# Sanitizer builds, each in its own directory and only of the tests named here:
# ThreadSanitizer for the tests that drive threads (Wi-Fi sessions, write
# scheduler, WebSocket hub, worker pool and timer, rate limiters, upgrade queue,
# log capture, settings watchers), AddressSanitizer with
# UndefinedBehaviorSanitizer for the parsers of outside input (JSON binding,
# monitoring documents, UCI conversion, tar and gzip, the discovery wire
# protocol, HTTP heads). The first report fails the test.
TSAN_TESTS := \
  platform_core_concurrency_test \
  internal_services_wifi_wifi_session_service_test internal_services_wifi_wifi_session_stress_test \
  internal_services_monitoring_wifi_session_intake_test internal_services_wifi_wifi_session_persistence_test \
  internal_services_monitoring_db_write_scheduler_test internal_services_common_websocket_hub_test \
  internal_api_middleware_rate_limiter_test pkg_logger_limiter_test \
  internal_services_firmware_firmware_upgrade_service_test internal_services_admin_log_stream_service_test \
  internal_services_settings_config_manager_test internal_services_settings_settings_service_test platform_ssh_client_test
ASAN_TESTS := \
  platform_core_json_parse_test platform_http_binding_test platform_http_router_test platform_http_server_test \
  pkg_netjson_monitoring_test pkg_netjson_document_test pkg_netjson_records_test \
  internal_models_monitoring_records_test internal_models_device_monitoring_test \
  pkg_netjson_uci_converter_test pkg_config_config_converter_test \
  platform_archive_archive_test platform_archive_tar_reader_test \
  internal_discovery_protocol_test
# A test binary registered in shards runs as <name>_0, <name>_1, ...
space := $(subst ,, )
test_regex = '^($(subst $(space),|,$(strip $(1))))(_[0-9]+)?$$'
# Every name must be a CTest entry: a name that matches nothing fails here
# rather than leaving its tests unrun.
check_tests = for t in $(2); do \
    ctest --test-dir $(1) -N -R "^$$t(_[0-9]+)?$$" | grep -q 'Total Tests: [1-9]' \
      || { echo "make sanitize: no CTest entry named $$t in $(1)" >&2; exit 1; }; done
SANITIZE_FLAGS := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
export TSAN_OPTIONS ?= halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/scripts/tsan.supp
export ASAN_OPTIONS ?= halt_on_error=1 detect_leaks=1 detect_stack_use_after_return=1
export UBSAN_OPTIONS ?= halt_on_error=1 print_stacktrace=1

build-tsan/build.ninja:
	cmake -S . -B build-tsan -G Ninja -DQELVAR_SANITIZE=thread $(SANITIZE_FLAGS)

build-asan/build.ninja:
	cmake -S . -B build-asan -G Ninja -DQELVAR_SANITIZE=address $(SANITIZE_FLAGS)

sanitize: deps-test build-tsan/build.ninja build-asan/build.ninja
	cmake --build build-tsan -j $(JOBS) --target $(TSAN_TESTS)
	@$(call check_tests,build-tsan,$(TSAN_TESTS))
	cd build-tsan && ctest --output-on-failure --no-tests=error -j $(TEST_JOBS) -R $(call test_regex,$(TSAN_TESTS))
	cmake --build build-asan -j $(JOBS) --target $(ASAN_TESTS)
	@$(call check_tests,build-asan,$(ASAN_TESTS))
	cd build-asan && ctest --output-on-failure --no-tests=error -j $(TEST_JOBS) -R $(call test_regex,$(ASAN_TESTS))

# `make bench` installs its own packages (the benchmark library, nginx as the
# yardstick, wrk) before configuring again finds them.
bench: deps-bench
	$(MAKE) configure
	cmake --build $(BUILD_DIR) -j $(JOBS)
	bash scripts/run-bench.sh $(BUILD_DIR)

# The soak: 2,000 APs of mixed agent load against the built server for
# SOAK_MINUTES (default 30) in each storage mode, memory, files, threads and
# descriptors sampled every 30 s, each slope printed beside its aim.
SOAK_MINUTES ?= 30
soak: deps-bench
	$(MAKE) configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target qelvar-server fleet_soak
	SOAK_MINUTES=$(SOAK_MINUTES) ./$(BUILD_DIR)/bench/fleet_soak

clean:
	rm -rf $(BUILD_DIR) build-tsan build-asan
