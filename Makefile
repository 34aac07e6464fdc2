# Thin wrapper over the CMake presets.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# The mingw-w64 compiler of the Windows build (cmake/mingw-w64-x86_64.cmake names the same one).
MINGW_CXX ?= x86_64-w64-mingw32-g++-posix
# Tests run side by side, at most 6 and no more than the machine has cores: the tools busy-poll
# their port, and a starved emulator would stretch the waits the tests bound.
CTEST_JOBS ?= $(shell n=$$(nproc 2>/dev/null || echo 2); [ $$n -gt 6 ] && n=6; [ $$n -lt 2 ] && n=2; echo $$n)

.PHONY: all build test test-default test-asan test-tsan demo bench windows web web-serve web-screenshots deb install package-build clean

all: build

build:
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

# Every test: the normal build, then the whole suite again under AddressSanitizer+UBSan and under
# ThreadSanitizer.
test: test-default test-asan test-tsan

# The default build's tests, the wine ones included: they run the Windows build made just before;
# and the web ones, which load the site of make web in Chromium.
test-default: build windows web
	ctest --preset default -j $(CTEST_JOBS)

test-asan:
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(CTEST_JOBS)

test-tsan:
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --preset tsan -j $(CTEST_JOBS)

# The Windows tools and unit tests cross-built with mingw-w64, the tools packed as a zip; the wine
# tests of test-default run them. Without mingw-w64 one line says so and nothing is built; the
# wine tests then skip.
ifeq ($(shell command -v $(MINGW_CXX) 2>/dev/null),)
windows:
	@echo "make windows: skipped, $(MINGW_CXX) not found (Debian package g++-mingw-w64-x86-64-posix); the wine tests skip too"
else
windows:
	cmake --preset windows
	cmake --build --preset windows -j $(JOBS)
	cd build-windows && cpack -G ZIP
endif

# The tools in the browser: the static site in build-web/site/ (index.html, its scripts, styles and
# .wasm files), built with Debian's emscripten (package emscripten). Without emcc one line says so
# and nothing is built. Debian's emcc runs under a node that does not search Debian's own module
# folder, where its acorn is.
ifeq ($(shell command -v emcc 2>/dev/null),)
web:
	@echo "make web: skipped, emcc not found (Debian package emscripten)"
else
web: export NODE_PATH := /usr/share/nodejs$(if $(NODE_PATH),:$(NODE_PATH))
web:
	emcmake cmake --preset web
	cmake --build --preset web -j $(JOBS)
endif

# The site on http://127.0.0.1:8000 (a secure context, where the browser offers Web Serial).
web-serve: web
	@echo "Serving build-web/site on http://127.0.0.1:8000"
	python3 -m http.server 8000 --bind 127.0.0.1 --directory build-web/site

# The README's pictures of the page (docs/web*.png), from the site against the virtual TarsellBox;
# needs the web tests' node modules (npm ci in tests/web), Chromium and a Japanese font.
web-screenshots: build web
	node tests/web/screenshots.mjs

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
# wire time (docs/performance.md), the site in Chromium too where it can run; about fifteen minutes. BENCH_ARGS="--runs 9" and the like pass on.
bench: build
	./build/bench/ws_bench $(BENCH_ARGS)

clean:
	rm -rf build build-asan build-tsan build-windows build-package build-web
