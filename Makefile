# Thin wrapper over the CMake presets.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# Tests run side by side, at most 6 and no more than the machine has cores: the tools busy-poll
# their port, and a starved emulator would stretch the waits the tests bound.
CTEST_JOBS ?= $(shell n=$$(nproc 2>/dev/null || echo 2); [ $$n -gt 6 ] && n=6; [ $$n -lt 2 ] && n=2; echo $$n)

.PHONY: all build test test-fast test-asan test-tsan demo bench windows deb install package-build clean

all: build

build:
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

# Every test: the normal build, then the whole suite again under AddressSanitizer+UBSan and under
# ThreadSanitizer.
test: test-fast test-asan test-tsan

test-fast: build windows
	ctest --preset default -j $(CTEST_JOBS)

test-asan:
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(CTEST_JOBS)

test-tsan:
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --preset tsan -j $(CTEST_JOBS)

# The Windows tools cross-built with mingw-w64 and packed as a zip; the wine tests of test-fast
# run them.
windows:
	cmake --preset windows
	cmake --build --preset windows -j $(JOBS)
	cd build-windows && cpack -G ZIP

# The Debian package ws-save-tools_1.1-1_amd64.deb in this folder, from the hardened release build
# of the "package" preset (build-package/); needs dpkg-dev. Install it with
# sudo apt install ./ws-save-tools_1.1-1_amd64.deb
deb:
	JOBS=$(JOBS) ./packaging/build-deb.sh

package-build:
	cmake --preset package
	cmake --build --preset package -j $(JOBS)

# The same release build installed under CMAKE_INSTALL_PREFIX (/usr/local unless the package
# preset was configured with another) or under PREFIX=...; DESTDIR=... stages it.
install: package-build
	DESTDIR="$(DESTDIR)" cmake --install build-package $(if $(PREFIX),--prefix "$(PREFIX)")

demo: build
	./scripts/demo.sh build

# The tools against the virtual TarsellBox with wire timing on, next to the floor of pauses and
# wire time (docs/performance.md); about three minutes. BENCH_ARGS="--runs 9" and the like pass on.
bench: build
	./build/bench/ws_bench $(BENCH_ARGS)

clean:
	rm -rf build build-asan build-tsan build-windows build-package
