# make demo   serve the editor on http://127.0.0.1:8080/ (see README)
# make test   build a normal and a sanitizer variant and run every test
# make build  build build/bin/txt_editor.cgi
# make bench  run the benchmarks and rewrite bench/RESULTS.md
# make fuzz   run the fuzz targets for longer

JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 300

.PHONY: all configure build build-all test demo bench fuzz deps-build deps-test deps-demo deps-bench deps-fuzz \
        iconv build-asan build-fuzz format

all: build

deps-%:
	@scripts/install-deps.sh $*

iconv: deps-build
	@scripts/fetch-iconv.sh

configure: iconv
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	cmake --build build -j $(JOBS) --target txt_editor

# Every test, the benchmarks' smoke runs included.
build-all: deps-test deps-bench iconv
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTEXT_EDITOR_BENCH=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build build -j $(JOBS)

# The browser test runs in the normal build only.
build-asan: iconv deps-test
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTEXT_EDITOR_SANITIZE=ON \
	  -DTEXT_EDITOR_BROWSER_TEST=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build build-asan -j $(JOBS)

build-fuzz: iconv deps-fuzz
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTEXT_EDITOR_FUZZ=ON -DTEXT_EDITOR_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build build-fuzz -j $(JOBS)

test: build-all build-asan build-fuzz
	scripts/run-fuzz.sh build-fuzz 5
	cd build && ctest --output-on-failure -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS)

demo: deps-demo build
	demo/run.sh

bench: deps-bench deps-test iconv
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTEXT_EDITOR_BENCH=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build build -j $(JOBS)
	bench/run.sh build
	tests/load/run.sh build/bin/txt_editor.cgi --seconds 60 --clients 32 --report bench/LOAD.md

fuzz: build-fuzz build-all
	scripts/run-fuzz.sh build-fuzz $(FUZZ_SECONDS)
	TEXT_EDITOR_CRASH_KILLS=3000 TEXT_EDITOR_RACE_SECONDS=60 build/bin/crash_test
	TEXT_EDITOR_RACE_ROUNDS=3000 build/bin/race_test

format:
	clang-format -i $$(git ls-files '*.cc' '*.h')
