# Orvinex — common tasks. `make run` and `make test` install what is missing first.
BUILD_DIR   ?= build
ASAN_DIR    ?= build-asan
BUILD_TYPE  ?= RelWithDebInfo
JOBS        ?= 2
LOCK        := flock /tmp/orvinex-build.lock
RUN_DIR     ?= run

.PHONY: all deps configure build run test bench sanitize fuzz clean

all: build

deps:
	@./scripts/install-deps.sh

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

configure: deps $(BUILD_DIR)/build.ninja

build: configure
	$(LOCK) cmake --build $(BUILD_DIR) -j $(JOBS)

# The program keeps its files beside its executable: it runs from $(RUN_DIR)/.
run: build
	@mkdir -p $(RUN_DIR)
	@cp -f $(BUILD_DIR)/orvinex $(RUN_DIR)/orvinex
	cd $(RUN_DIR) && ./orvinex

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

bench: build
	@for b in $(BUILD_DIR)/bench_*; do [ -x "$$b" ] && echo "== $$b" && "$$b"; done; true

sanitize: deps
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVINEX_SANITIZE=ON -DORVINEX_BENCH=OFF
	$(LOCK) cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR)
