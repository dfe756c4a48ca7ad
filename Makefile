# make demo   serve the editor on http://127.0.0.1:8080/ (see README)
# make test   build a normal and a sanitizer variant and run every test
# make build  build build/bin/txt_editor.cgi
# make bench  run the benchmarks and rewrite bench/RESULTS.md
# make fuzz   run the fuzz targets for longer
# make install  install under PREFIX (default /usr), configuration in /etc; DESTDIR applies
# make package  build the Debian package build-pkg/text-editor_*.deb
# make deps     install every package that any target needs
#
# Each target first installs the Debian packages that its goal needs and that
# are missing (as root; otherwise it names them and stops): make runs
# scripts/install-deps.sh once, with the groups of all the goals it was given.

JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 300
PREFIX ?= /usr
DESTDIR ?=

# The dependency groups (listed in scripts/install-deps.sh) of each goal.
DEPS_all        := build
DEPS_build      := build
DEPS_configure  := build
DEPS_iconv      := build
DEPS_build-all  := build test bench
DEPS_build-asan := build test
DEPS_build-fuzz := build fuzz
DEPS_test       := build test browser demo bench fuzz
DEPS_demo       := build demo
DEPS_bench      := build test bench demo
DEPS_fuzz       := build test bench fuzz
DEPS_deps       := build test browser demo bench fuzz
DEPS_install    := build
DEPS_package    := build
DEPS_GROUPS := $(sort $(foreach goal,$(or $(MAKECMDGOALS),all),$(DEPS_$(goal))))
DEPS_GROUP_TARGETS := $(addprefix deps-,build test browser demo bench fuzz)

.PHONY: all configure build build-all test demo bench fuzz deps $(DEPS_GROUP_TARGETS) \
        iconv build-asan build-fuzz format install package

all: build

deps:
	@scripts/install-deps.sh $(DEPS_GROUPS)

# One group alone: make deps-bench. (A static pattern rule: make looks for no
# implicit rule for a phony target.)
$(DEPS_GROUP_TARGETS): deps-%:
	@scripts/install-deps.sh $*

iconv: deps
	@scripts/fetch-iconv.sh

configure: iconv
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	cmake --build build -j $(JOBS) --target txt_editor editor_page

# Every test, the benchmarks' smoke runs included.
build-all: deps iconv
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTEXT_EDITOR_BENCH=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build build -j $(JOBS)

# The browser test runs in the normal build only.
build-asan: deps iconv
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTEXT_EDITOR_SANITIZE=ON \
	  -DTEXT_EDITOR_BROWSER_TEST=OFF -DTEXT_EDITOR_PAGE=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build build-asan -j $(JOBS)

build-fuzz: deps iconv
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTEXT_EDITOR_FUZZ=ON -DTEXT_EDITOR_TESTS=OFF -DTEXT_EDITOR_PAGE=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build build-fuzz -j $(JOBS)

test: build-all build-asan build-fuzz package
	scripts/run-fuzz.sh build-fuzz 5
	cd build && ctest --output-on-failure -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS)

# The program, the page, the wrapper's units and the server snippets, built
# and configured for PREFIX in a build folder of their own.
install: deps iconv
	cmake -S . -B build-install -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTEXT_EDITOR_TESTS=OFF \
	  -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS) >/dev/null
	cmake --build build-install -j $(JOBS) --target txt_editor editor_page
	DESTDIR=$(DESTDIR) cmake --install build-install --strip

package: deps iconv
	cmake -S . -B build-pkg -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTEXT_EDITOR_TESTS=OFF \
	  -DCMAKE_INSTALL_PREFIX=/usr $(CMAKE_FLAGS) >/dev/null
	cmake --build build-pkg -j $(JOBS) --target txt_editor editor_page
	cd build-pkg && cpack -G DEB >/dev/null
	@ls build-pkg/text-editor_*.deb

demo: deps build
	demo/run.sh

bench: deps iconv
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
