# Orvinex — common tasks. `make run` and `make test` install what is missing first.
BUILD_DIR   ?= build
ASAN_DIR    ?= build-asan
BUILD_TYPE  ?= RelWithDebInfo
JOBS        ?= $(shell nproc 2>/dev/null || echo 2)
TEST_JOBS   ?= 2
# One build at a time per checkout; a build that waits for another says so.
LOCK        := flock -n $(CURDIR)/.build.lock true || echo "make: 等待本目录的另一次构建结束…"; flock $(CURDIR)/.build.lock
RUN_DIR     ?= run
DEMO_DIR    ?= run-demo
FUZZ_DIR    ?= build-fuzz
PACKAGE_DIR ?= build-package
FUZZ_SECONDS ?= 60
# The default word list ("加载默认词汇"), put beside the program unless one is there already.
WORDS       := 违禁词.txt
# The request targets run under a 64 MiB memory limit, which must hold the program's
# memory, not AddressSanitizer's store of freed blocks (256 MiB by default) nor long
# allocation stacks: overflows and leaks are still found.
FUZZ_REQUEST_ASAN ?= quarantine_size_mb=0:malloc_context_size=2
# ccache, when present, lets several checkouts share compiled objects.
CCACHE      := $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: all deps configure build program run demo test bench package sanitize fuzz clean

# What `make run` and `make demo` need: the program, which brings its window module along
# (the tests and benchmarks are built by `make build` and `make test`).
PROGRAM_TARGETS := orvinex

all: build

deps:
	@./scripts/install-deps.sh

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CCACHE)

configure: deps $(BUILD_DIR)/build.ninja

build: configure
	$(LOCK) cmake --build $(BUILD_DIR) -j $(JOBS)

program: configure
	$(LOCK) cmake --build $(BUILD_DIR) -j $(JOBS) --target $(PROGRAM_TARGETS)

# The program keeps its files beside its executable: it runs from $(RUN_DIR)/.
run: program
	@mkdir -p $(RUN_DIR)
	@cp -f $(BUILD_DIR)/orvinex $(RUN_DIR)/orvinex
	@if [ -f $(BUILD_DIR)/liborvinex-desktop.so ]; then cp -f $(BUILD_DIR)/liborvinex-desktop.so $(RUN_DIR)/; fi
	@[ -f "$(RUN_DIR)/$(WORDS)" ] || cp "data/$(WORDS)" "$(RUN_DIR)/$(WORDS)"
	cd $(RUN_DIR) && ./orvinex

# The demo: the program against a made-up group inside itself; the terminal is the chat.
demo: program
	@mkdir -p $(DEMO_DIR)
	@cp -f $(BUILD_DIR)/orvinex $(DEMO_DIR)/orvinex
	@if [ -f $(BUILD_DIR)/liborvinex-desktop.so ]; then cp -f $(BUILD_DIR)/liborvinex-desktop.so $(DEMO_DIR)/; fi
	@[ -f "$(DEMO_DIR)/$(WORDS)" ] || cp "data/$(WORDS)" "$(DEMO_DIR)/$(WORDS)"
	cd $(DEMO_DIR) && ./orvinex --demo

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(TEST_JOBS)

bench: build
	@for b in $(BUILD_DIR)/bench_*; do [ -x "$$b" ] && echo "== $$b" && "$$b"; done; true

# The Debian package (orvinex_<version>_<arch>.deb in $(PACKAGE_DIR)/), from a build of its own
# without the tests and benchmarks. `make test` checks the package of its own build.
package: deps
	cmake -S . -B $(PACKAGE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DORVINEX_TESTS=OFF -DORVINEX_BENCH=OFF $(CCACHE)
	$(LOCK) cmake --build $(PACKAGE_DIR) -j $(JOBS)
	cd $(PACKAGE_DIR) && cpack -G DEB
	@ls -l $(PACKAGE_DIR)/*.deb

sanitize: deps
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVINEX_SANITIZE=ON -DORVINEX_BENCH=OFF $(CCACHE)
	$(LOCK) cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp ctest --output-on-failure -j $(TEST_JOBS)

# libFuzzer targets (fuzz/), built with clang-19 in their own folder and each run for
# FUZZ_SECONDS. Inputs that found something are left as $(FUZZ_DIR)/crash-* etc.;
# the growing corpus stays in $(FUZZ_DIR)/corpus/ between runs.
fuzz: deps
	@if ! dpkg-query -W -f='$${Status}' clang-19 2>/dev/null | grep -q "install ok installed" || \
	    ! dpkg-query -W -f='$${Status}' libclang-rt-19-dev 2>/dev/null | grep -q "install ok installed"; then \
	  SUDO=""; [ "$$(id -u)" -ne 0 ] && SUDO=sudo; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq --no-install-recommends clang-19 libclang-rt-19-dev; \
	fi
	CC=clang-19 CXX=clang++-19 cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVINEX_FUZZ=ON
	$(LOCK) cmake --build $(FUZZ_DIR) -j $(JOBS)
	@mkdir -p $(FUZZ_DIR)/corpus/fuzz_scan_qr $(FUZZ_DIR)/corpus/fuzz_event_decode \
	  $(FUZZ_DIR)/corpus/fuzz_webhook $(FUZZ_DIR)/corpus/fuzz_panel
	cd $(FUZZ_DIR) && ./fuzz_scan_qr -max_total_time=$(FUZZ_SECONDS) -timeout=20 -rss_limit_mb=3072 \
	  -max_len=65536 corpus/fuzz_scan_qr ../fuzz/seeds/scan_qr
	cd $(FUZZ_DIR) && ./fuzz_event_decode -max_total_time=$(FUZZ_SECONDS) -timeout=10 \
	  corpus/fuzz_event_decode ../tests/fixtures/onebot-v11
	cd $(FUZZ_DIR) && ASAN_OPTIONS=$(FUZZ_REQUEST_ASAN) ./fuzz_webhook -max_total_time=$(FUZZ_SECONDS) -timeout=10 \
	  -rss_limit_mb=64 -max_len=70000 corpus/fuzz_webhook ../fuzz/seeds/webhook
	cd $(FUZZ_DIR) && ASAN_OPTIONS=$(FUZZ_REQUEST_ASAN) ./fuzz_panel -max_total_time=$(FUZZ_SECONDS) -timeout=10 \
	  -rss_limit_mb=64 -max_len=70000 corpus/fuzz_panel ../fuzz/seeds/panel

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(FUZZ_DIR) $(PACKAGE_DIR)
