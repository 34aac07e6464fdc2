# Thin wrapper over the CMake presets.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# The mingw-w64 compiler of the Windows build (cmake/mingw-w64-x86_64.cmake names the same one).
MINGW_CXX ?= x86_64-w64-mingw32-g++-posix
# Tests run side by side, at most 6 and no more than the machine has cores: the tools busy-poll
# their port, and a starved emulator would stretch the waits the tests bound.
CTEST_JOBS ?= $(shell n=$$(nproc 2>/dev/null || echo 2); [ $$n -gt 6 ] && n=6; [ $$n -lt 2 ] && n=2; echo $$n)

# Builds that are packed for users (the Windows and macOS zips, `make release`) stamp their files
# with this time, so that every clone of a commit gives the same bytes: the last commit's time
# unless the caller sets one. A tree without git history (a `git archive` export) has none, and
# `make release` there asks for SOURCE_DATE_EPOCH. The Debian package is not stamped with it:
# dpkg-deb takes the time of the top entry of packaging/debian/changelog, as Debian's builds do.
ifeq ($(origin SOURCE_DATE_EPOCH),undefined)
SOURCE_DATE_EPOCH := $(shell git log -1 --format=%ct 2>/dev/null)
endif
ifneq ($(SOURCE_DATE_EPOCH),)
export SOURCE_DATE_EPOCH
endif
# The macOS cross build joins its two architectures with LLVM's lipo (Debian package llvm-14).
LIPO ?= llvm-lipo-14

.PHONY: all build test test-default test-asan test-tsan demo bench windows macos web web-serve web-screenshots deb install package-build release web-test-modules clean

all: build

build:
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

# Every test: the normal build, then the whole suite again under AddressSanitizer+UBSan and under
# ThreadSanitizer.
test: test-default test-asan test-tsan

# The default build's tests, the wine ones included: they run the Windows build made just before;
# the web ones, which load the site of make web in Chromium, with the test modules locked in
# tests/web/package-lock.json installed first where they are missing; and the release test, which
# packs the Windows, web and macOS builds. Each pass ends by naming every test that skipped, with
# its reason (scripts/skip-summary.py).
test-default: build windows web macos web-test-modules
	ctest --preset default -j $(CTEST_JOBS) --output-junit $(CURDIR)/build/ctest-junit.xml; \
	  status=$$?; ./scripts/skip-summary.py build/ctest-junit.xml; exit $$status

test-asan:
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(CTEST_JOBS) --output-junit $(CURDIR)/build-asan/ctest-junit.xml; \
	  status=$$?; ./scripts/skip-summary.py build-asan/ctest-junit.xml; exit $$status

test-tsan:
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --preset tsan -j $(CTEST_JOBS) \
	  --output-junit $(CURDIR)/build-tsan/ctest-junit.xml; \
	  status=$$?; ./scripts/skip-summary.py build-tsan/ctest-junit.xml; exit $$status

# playwright-core for the web tests, as locked, when it is missing and npm is there; it downloads
# no browser (the tests drive Debian's Chromium). Without npm the web tests skip and say so.
web-test-modules:
	@if { [ ! -d tests/web/node_modules/playwright-core ] || [ ! -d tests/web/node_modules/axe-core ]; } && command -v npm >/dev/null 2>&1; then \
	  echo "Installing the web tests' node modules (npm ci in tests/web)"; \
	  cd tests/web && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund; \
	fi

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
	./packaging/zip-install.sh build-windows windows-x64
endif

# The macOS tools, cross-built with the Zig of packaging/macos/package-lock.json (npm ci there
# when it is missing) for Apple silicon and Intel and joined into universal tools in build-macos/
# (packaging/macos/build.sh). Without npm or llvm-lipo-14 one line says so and nothing is built.
ifeq ($(shell command -v node >/dev/null 2>&1 && command -v npm 2>/dev/null),)
macos:
	@echo "make macos: skipped, node or npm not found (Debian packages nodejs and npm)"
else ifeq ($(shell command -v $(LIPO) 2>/dev/null),)
macos:
	@echo "make macos: skipped, $(LIPO) not found (Debian package llvm-14)"
else
macos:
	JOBS=$(JOBS) LIPO=$(LIPO) ./packaging/macos/build.sh
endif

# Every download in dist/, with SHA256SUMS and RELEASE-NOTES.md: the Debian package and the
# Windows, macOS and web zips, the same bytes from any clone of a commit (packaging/release.sh).
# Stops with one line when a toolchain is missing, or CHANGELOG.md has no section for the
# version. MINISIGN_KEY=FILE signs SHA256SUMS; RELEASE_URL=https://.../ writes dist/manifests/.
release:
	JOBS=$(JOBS) LIPO=$(LIPO) ./packaging/release.sh dist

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
# Ctrl+C stops it, and only it: make does not report the stop as a failure (scripts/serve-site.py).
web-serve: web
	@./scripts/serve-site.py build-web/site 8000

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
# Built first by `make package-build` as the user, it is only brought up to date here, not
# configured again: under sudo a new configure would leave build-package/ to root.
install:
	@if [ -f build-package/CMakeCache.txt ]; then cmake --build build-package -j $(JOBS); \
	  else $(MAKE) --no-print-directory package-build; fi
	DESTDIR="$(DESTDIR)" cmake --install build-package $(if $(PREFIX),--prefix "$(PREFIX)")

demo: build
	./scripts/demo.sh build

# The tools against the virtual TarsellBox with wire timing on, next to the floor of pauses and
# wire time (docs/performance.md), the site in Chromium too where it can run; about fifteen minutes. BENCH_ARGS="--runs 9" and the like pass on.
bench: build
	./build/bench/ws_bench $(BENCH_ARGS)

clean:
	rm -rf build build-asan build-tsan build-windows build-package build-web build-macos \
	  build-macos-arm64 build-macos-x86_64 dist
