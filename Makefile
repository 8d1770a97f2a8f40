# velkor-agent: the two set-up commands are `make run` and `make test`.
JOBS ?= 2
RELEASE_DIR := build/release
TEST_DIR := build/test
PYTHON ?= /usr/bin/python3

.PHONY: run test deps build build-test deb unit integration reliability-quick reliability-long bench bench-e2e fuzz fuzz-run tsan format format-check clean

deps:
	scripts/install-deps

# The agent and the local control plane only; the tests build with build-test.
build: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target velkor-agent velkor-control-plane

build-test: deps
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELKOR_SANITIZE=ON >/dev/null
	cmake --build $(TEST_DIR) -j $(JOBS)

# Debian package from the release build: build/deb/velkor-agent_<version>_<arch>.deb
# (binaries, hardened systemd unit, /etc/velkor-agent/env; packaging/deb/).
deb: build
	scripts/build-deb $(RELEASE_DIR) build/deb

# Runs the agent with the bundled local control plane and example pipelines.
run: build
	scripts/run-local

# Runs every test: unit tests, the integration tests against the built
# binaries, then the quick reliability scenarios (about three minutes).
test: build-test
	cd $(TEST_DIR) && ASAN_OPTIONS=detect_leaks=1 ./velkor_unit_tests --gtest_brief=1
	VELKOR_BIN_DIR=$(abspath $(TEST_DIR)) $(PYTHON) -m unittest discover -s tests/integration -t . -p 'test_*.py'
	RELIABILITY_MODE=quick VELKOR_BIN_DIR=$(abspath $(TEST_DIR)) $(PYTHON) -m unittest discover -s tests/reliability -t . -p 'test_*.py'

unit: build-test
	cd $(TEST_DIR) && ./velkor_unit_tests --gtest_brief=1

integration: build-test
	VELKOR_BIN_DIR=$(abspath $(TEST_DIR)) $(PYTHON) -m unittest discover -s tests/integration -t . -p 'test_*.py' -v

# Reliability scenarios (tests/reliability): SIGKILL under load, destination
# outage, full disk, damaged state, hostile input, secrets. The quick subset
# runs the sanitizer build in a few minutes; the long runs take the release
# build through minutes of outage and larger loads and print their figures
# (also kept in build/reliability/figures-long.json).
reliability-quick: build-test
	RELIABILITY_MODE=quick VELKOR_BIN_DIR=$(abspath $(TEST_DIR)) $(PYTHON) -m unittest discover -s tests/reliability -t . -p 'test_*.py'

reliability-long: build
	RELIABILITY_MODE=long VELKOR_BIN_DIR=$(abspath $(RELEASE_DIR)) $(PYTHON) -m unittest discover -s tests/reliability -t . -p 'test_*.py' -v

bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKOR_BENCH=ON >/dev/null
	cmake --build build/bench -j $(JOBS)

# End-to-end load benchmark against nginx on loopback (bench/README.md);
# BENCH_E2E_ARGS passes options, e.g. "--repeat 5 --workloads a".
bench-e2e: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target velkor-agent velkor-control-plane
	$(PYTHON) bench/e2e/run.py --agent $(RELEASE_DIR)/velkor-agent \
	  --control-plane $(RELEASE_DIR)/velkor-control-plane $(BENCH_E2E_ARGS)

fuzz: deps
	CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKOR_FUZZ=ON >/dev/null
	cmake --build build/fuzz -j $(JOBS)

# Runs every fuzz target for FUZZ_SECONDS, one after another, at low priority
# (scripts/fuzz-run: working corpus in fuzz/corpus-work/<target>, seeded from
# fuzz/seeds/<target> and fuzz/regressions/<target>; CPU time per run in
# build/fuzz/cpu-<target>.log; crash inputs in build/fuzz/artifacts/<target>/).
FUZZ_SECONDS ?= 300
fuzz-run: fuzz
	for t in build/fuzz/fuzz_*; do scripts/fuzz-run $${t##*/fuzz_} $(FUZZ_SECONDS) || exit 1; done

# ThreadSanitizer build; any report ends the process that made it (exit 66),
# so a race fails the unit test run or the integration test that met it.
TSAN_OPTIONS_ALL = suppressions=$(abspath scripts/tsan-suppressions.txt) halt_on_error=1 second_deadlock_stack=1
tsan: deps
	cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKOR_TSAN=ON >/dev/null
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS="$(TSAN_OPTIONS_ALL)" ./velkor_unit_tests --gtest_brief=1
	TSAN_OPTIONS="$(TSAN_OPTIONS_ALL)" VELKOR_BIN_DIR=$(abspath build/tsan) $(PYTHON) -m unittest discover -s tests/integration -t . -p 'test_*.py'

format:
	clang-format -i $$(git ls-files '*.h' '*.cc')

# Fails when a tracked C++ file differs from what .clang-format asks for.
format-check: deps
	clang-format --dry-run -Werror $$(git ls-files '*.h' '*.cc')

clean:
	rm -rf build
