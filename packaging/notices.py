#!/usr/bin/env python3
"""The papers that go with the programs in a release zip: the project's LICENSE (LICENSE.txt on
Windows, where a file needs its extension to open), CHANGELOG.md, and THIRD-PARTY-NOTICES.txt,
what the toolchain linked into that zip's programs, each part with the notice and licence its
authors ask to go with a binary copy. The texts are taken, when the zip is packed, from the
toolchain that built it: Debian's copyright files of mingw-w64 and GCC for Windows, the licence
files of the locked Zig for macOS, Debian's copyright file of emscripten and its musl for the
web. A text that is not where it should be stops the release: a zip without its notices may not
be handed out. On Windows the three have CR LF line ends, as its README.txt has.

Which parts each zip holds was read from the builds themselves (the Windows tools' link maps,
the libraries wasm-ld pulled into the .wasm files, the symbols of the macOS tools);
check-release.py holds the parts named here against the programs of every zip it checks.

Usage: notices.py SYSTEM VERSION OUT_DIR    SYSTEM: windows-x64, macos-universal or web
ZIG_DIR in the environment: the Zig package (macOS; packaging/macos/node_modules/... unless set)."""
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
MINGW_COPYRIGHT = "/usr/share/doc/mingw-w64-x86-64-dev/copyright"
GCC_COPYRIGHT = "/usr/share/doc/gcc-mingw-w64-base/copyright"
EMSCRIPTEN_COPYRIGHT = "/usr/share/doc/emscripten/copyright"
EMSCRIPTEN_MUSL = "/usr/share/emscripten/system/lib/libc/musl/COPYRIGHT"
ZIG_DIR = os.environ.get("ZIG_DIR") or os.path.join(
    HERE, "macos", "node_modules", "@ryoppippi", "zig-linux-x64")


def read(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except OSError as e:
        sys.exit(f"notices: {path}: {e.strerror}: the licence text of a part the release bundles")


def paragraphs(path):
    """A Debian copyright file (DEP-5) as its paragraphs, each a list of lines."""
    return [block.split("\n") for block in re.split(r"\n\s*\n", read(path).strip("\n"))]


def field(paragraph, name):
    """The value of a field with its continuation lines, or None."""
    for i, line in enumerate(paragraph):
        if line.startswith(name + ":"):
            value = [line[len(name) + 1:]]
            for more in paragraph[i + 1:]:
                if not more[:1].isspace():
                    break
                value.append(more)
            return value
    return None


def dep5(path, first_file):
    """The paragraph of path whose Files field starts with first_file, and after it the text of
    each licence it names without giving one."""
    blocks = paragraphs(path)
    found = [p for p in blocks if " ".join(field(p, "Files") or []).split()[:1] == [first_file]]
    if len(found) != 1:
        sys.exit(f"notices: {path}: no paragraph for Files: {first_file}")
    paragraph = found[0]
    text = "\n".join(paragraph)
    licence = field(paragraph, "License")
    if len(licence) == 1:
        name = licence[0].strip()
        names = [name] if standalone(blocks, name) else re.split(r" or | and | with ", name)
        for part in names:
            body = standalone(blocks, part.strip())
            if body is None:
                sys.exit(f"notices: {path}: no text for License: {part.strip()}")
            text += "\n\n" + body
    return text


def standalone(blocks, name):
    for p in blocks:
        if p[0].startswith("License:") and p[0][len("License:"):].strip() == name and not field(
                p, "Files"):
            return "\n".join(p)
    return None


def gcc_exception():
    text = read(GCC_COPYRIGHT)
    start = text.find("GCC RUNTIME LIBRARY EXCEPTION")
    end = text.find("presumption that third-party software is unaffected", start)
    end = text.find("\n\n", end)
    if start < 0 or end < 0:
        sys.exit(f"notices: {GCC_COPYRIGHT}: no GCC Runtime Library Exception")
    return text[start:end]


def parts(system):
    """(name, what it is and where it is, where the text comes from, text) of each part."""
    if system == "windows-x64":
        tools = "every .exe"
        return [
            ("winpthreads", f"POSIX threads for Windows, from mingw-w64 ({tools}: threads, "
             "mutexes, clocks)", f"Debian package mingw-w64-x86-64-dev, {MINGW_COPYRIGHT}",
             "\n\n".join(dep5(MINGW_COPYRIGHT, f) for f in (
                 "mingw-w64-libraries/winpthreads/*",
                 "mingw-w64-libraries/winpthreads/include/pthread.h",
                 "mingw-w64-libraries/winpthreads/src/clock.c"))),
            ("mingw-w64 runtime", f"start-up code, C runtime additions and printf ({tools})",
             f"Debian package mingw-w64-x86-64-dev, {MINGW_COPYRIGHT}",
             "\n\n".join(dep5(MINGW_COPYRIGHT, f) for f in (
                 "*", "mingw-w64-crt/crt/*", "mingw-w64-crt/gdtoa/*", "mingw-w64-crt/gdtoa/qnan.c",
                 "mingw-w64-crt/misc/basename.c"))),
            ("GCC runtime libraries", f"libstdc++, libgcc and libgcc_eh ({tools}); GPL 3 with "
             "the GCC Runtime Library Exception 3.1, which lets programs compiled with GCC be "
             "given out under their own terms", f"Debian package gcc-mingw-w64-base, "
             f"{GCC_COPYRIGHT}", gcc_exception()),
        ]
    if system == "macos-universal":
        tools = "every tool, both architectures"
        llvm = "the locked Zig 0.11.0 (packaging/macos)"
        return [
            ("libc++", f"the C++ standard library of LLVM ({tools})",
             f"{llvm}, lib/libcxx/LICENSE.TXT", read(os.path.join(ZIG_DIR, "lib", "libcxx",
                                                                   "LICENSE.TXT"))),
            ("libc++abi", f"the C++ ABI library of LLVM ({tools})",
             f"{llvm}, lib/libcxxabi/LICENSE.TXT", read(os.path.join(ZIG_DIR, "lib", "libcxxabi",
                                                                      "LICENSE.TXT"))),
            ("compiler-rt", f"Zig's own compiler runtime, lib/compiler_rt, which Zig links into "
             f"every program ({tools})", f"{llvm}, LICENSE", read(os.path.join(ZIG_DIR,
                                                                               "LICENSE"))),
        ]
    if system == "web":
        wasm = "every .wasm"

        def emscripten(name, what, first_file):
            return (name, f"{what} ({wasm})", f"Debian package emscripten, {EMSCRIPTEN_COPYRIGHT}",
                    dep5(EMSCRIPTEN_COPYRIGHT, first_file))

        return [
            ("emscripten runtime", "the JavaScript around each tool (ws_*.js) and emscripten's "
             f"own C library code ({wasm})", f"Debian package emscripten, {EMSCRIPTEN_COPYRIGHT}",
             dep5(EMSCRIPTEN_COPYRIGHT, "*")),
            ("musl", f"the C library emscripten's is built from ({wasm})",
             "Debian package emscripten, system/lib/libc/musl/COPYRIGHT", read(EMSCRIPTEN_MUSL)),
            emscripten("libc++", "the C++ standard library of LLVM", "system/lib/libcxx/*"),
            emscripten("libc++abi", "the C++ ABI library of LLVM", "system/lib/libcxxabi/*"),
            emscripten("compiler-rt", "LLVM's compiler runtime", "system/lib/compiler-rt/*"),
            emscripten("dlmalloc", "the memory allocator", "system/lib/dlmalloc.c"),
        ]
    sys.exit(f"notices: no such system: {system}")


SYSTEMS = {"windows-x64": "Windows (x64)", "macos-universal": "macOS (universal)",
           "web": "the browser (WebAssembly)"}


def write(path, text, crlf):
    if crlf:
        text = text.replace("\r\n", "\n").replace("\n", "\r\n")
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(text)


def main():
    system, version, out = sys.argv[1:4]
    title = f"Third-party software in ws_save_tools {version} for {SYSTEMS.get(system, system)}"
    lines = [title, "=" * len(title), "",
             "The programs of this zip carry, besides the project's own code (LICENSE), these "
             "parts of", "the toolchain that built them, linked in. Each is named below with "
             "the notice and licence", "its authors ask to go with a copy.", ""]
    for name, what, source, text in parts(system):
        heading = f"{name}: {what}"
        lines += [heading, "-" * min(len(heading), 100), f"Text from: {source}", "",
                  text.strip("\n"), "", ""]
    windows = system == "windows-x64"
    write(os.path.join(out, "THIRD-PARTY-NOTICES.txt"), "\n".join(lines).rstrip("\n") + "\n",
          windows)
    root = os.path.dirname(HERE)
    write(os.path.join(out, "LICENSE.txt" if windows else "LICENSE"),
          read(os.path.join(root, "LICENSE")), windows)
    write(os.path.join(out, "CHANGELOG.md"), read(os.path.join(root, "CHANGELOG.md")), windows)


if __name__ == "__main__":
    main()
