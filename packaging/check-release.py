#!/usr/bin/env python3
"""The downloads of `make release` as a user gets them (packaging/release.sh): exactly the Debian
package, the three zips and SHA256SUMS, which checks; each zip one sorted top folder with the
fixed time, modes and no extra fields; the Windows programs with SOURCE_DATE_EPOCH as their PE
time stamp; the macOS tools universal (x86_64 and arm64), linking libSystem only, the arm64 slice
signed; the web zip the site of `make web` with its README.txt; and no build or source path in
any file shipped.

Usage: check-release.py DIST SOURCE_DIR SITE_DIR TOOL...   (SOURCE_DATE_EPOCH in the environment)
"""
import hashlib
import io
import os
import re
import struct
import subprocess
import sys
import tarfile
import tempfile
import time
import zipfile

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
    return ok


def run(*command):
    return subprocess.run(command, capture_output=True, text=True)


def zip_members(path, top, expected, executables):
    """The zip's files by name under top/, its entries checked against expected (folders with a
    trailing /) and executables."""
    with zipfile.ZipFile(path) as archive:
        infos = archive.infolist()
        names = [info.filename for info in infos]
        name = os.path.basename(path)
        check(names == sorted(names), f"{name}: entries not sorted: {names}")
        want = sorted([top + "/"] + [top + "/" + n for n in expected])
        check(sorted(names) == want, f"{name}: holds {sorted(names)}, not {want}")
        # DOS times count seconds in twos.
        stamp = time.gmtime(int(os.environ["SOURCE_DATE_EPOCH"]) // 2 * 2)[:6]
        for info in infos:
            entry = f"{name}: {info.filename}"
            check(info.date_time == stamp, f"{entry}: time {info.date_time}, not {stamp}")
            check(info.extra == b"", f"{entry}: extra fields {info.extra!r}")
            mode = (info.external_attr >> 16) & 0o777
            executable = info.is_dir() or info.filename[len(top) + 1:] in executables
            want_mode = 0o755 if executable else 0o644
            check(mode == want_mode, f"{entry}: mode {mode:o}, not {want_mode:o}")
        return {info.filename[len(top) + 1:]: archive.read(info) for info in infos
                if not info.is_dir()}


def pe_time_stamp(data):
    header = struct.unpack_from("<I", data, 0x3C)[0]
    check(data[header:header + 4] == b"PE\0\0", "not a PE file")
    return struct.unpack_from("<I", data, header + 8)[0]


def macos_tool(name, data, work):
    path = os.path.join(work, name)
    with open(path, "wb") as f:
        f.write(data)
    archs = run("llvm-lipo-14", "-archs", path).stdout.split()
    check(sorted(archs) == ["arm64", "x86_64"], f"macOS {name}: architectures {archs}")
    dylibs = run("llvm-objdump-14", "--macho", "--dylibs-used", path).stdout
    used = {line.split()[0] for line in dylibs.splitlines() if line.startswith(("\t", " "))}
    check(used == {"/usr/lib/libSystem.B.dylib"}, f"macOS {name}: links {sorted(used)}")
    loads = run("llvm-objdump-14", "--macho", "--arch=arm64", "-p", path).stdout
    check("cmd LC_CODE_SIGNATURE" in loads, f"macOS {name}: arm64 slice not signed")


def main():
    dist, src, site = (os.path.abspath(path) for path in sys.argv[1:4])
    tools = sys.argv[4:]
    files = sorted(os.listdir(dist))
    debs = [f for f in files if re.fullmatch(r"ws-save-tools_[0-9.]+-[0-9]+_[a-z0-9]+\.deb", f)]
    if not check(len(debs) == 1, f"one Debian package in {files}"):
        return
    version = re.match(r"ws-save-tools_([0-9.]+)-", debs[0]).group(1)
    base = f"ws_save_tools-{version}"
    zips = [f"{base}-windows-x64.zip", f"{base}-macos-universal.zip", f"{base}-web.zip"]
    check(files == sorted(debs + zips + ["SHA256SUMS"]), f"{dist} holds {files}")

    with open(os.path.join(dist, "SHA256SUMS")) as f:
        sums = [line.split() for line in f]
    check(sorted(name for _, name in sums) == sorted(debs + zips),
          f"SHA256SUMS names {[name for _, name in sums]}")
    os.chdir(dist)
    check(run("sha256sum", "--check", "--strict", "--quiet", "SHA256SUMS").returncode == 0,
          "sha256sum --check SHA256SUMS fails")

    shipped = {}
    tar_bytes = subprocess.run(["dpkg-deb", "--fsys-tarfile", debs[0]], capture_output=True).stdout
    with tarfile.open(fileobj=io.BytesIO(tar_bytes)) as tar:
        members = {m.name.lstrip("./"): m for m in tar.getmembers()}
        for tool in tools:
            if check(f"usr/bin/{tool}" in members, f"{debs[0]}: no usr/bin/{tool}"):
                shipped[f"deb {tool}"] = tar.extractfile(members[f"usr/bin/{tool}"]).read()

    win = zip_members(zips[0], f"{base}-windows-x64", ["README.txt"] + [t + ".exe" for t in tools],
                      {t + ".exe" for t in tools})
    for tool in tools:
        data = win.get(tool + ".exe", b"")
        shipped[f"Windows {tool}.exe"] = data
        if data:
            stamp = pe_time_stamp(data)
            check(stamp == int(os.environ["SOURCE_DATE_EPOCH"]),
                  f"{tool}.exe: PE time stamp {stamp}, not SOURCE_DATE_EPOCH")

    pages = [f"man/{t}.1" for t in tools]
    mac = zip_members(zips[1], f"{base}-macos-universal", ["README.txt", "man/"] + tools + pages,
                      set(tools))
    check(version in mac.get("README.txt", b"").decode() and b"@" not in mac.get("README.txt", b""),
          "macOS README.txt: no version, or a placeholder left")
    for page in pages:
        with open(os.path.join(src, "docs", page)) as f:
            check(mac.get(page, b"").decode() == f.read(), f"macOS {page} differs from docs/{page}")
    with tempfile.TemporaryDirectory() as work:
        for tool in tools:
            shipped[f"macOS {tool}"] = mac.get(tool, b"")
            macos_tool(tool, mac.get(tool, b""), work)

    site_files = {}
    for folder, dirs, names in os.walk(site):
        for name in dirs + names:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, site)
            site_files[rel + ("/" if os.path.isdir(path) else "")] = path
    web = zip_members(zips[2], f"{base}-web",
                      ["README.txt"] + list(site_files), set())
    for rel, path in site_files.items():
        if not rel.endswith("/"):
            with open(path, "rb") as f:
                check(web.get(rel) == f.read(), f"web zip: {rel} differs from {path}")
    check(b"frame-ancestors 'none'" in web.get("README.txt", b""),
          "web README.txt does not ask for the frame-ancestors header")
    for rel, data in web.items():
        shipped[f"web {rel}"] = data

    roots = {src.encode(), os.path.realpath(src).encode()}
    for what, data in shipped.items():
        for root in roots:
            check(root not in data, f"{what} holds the path {root.decode()}")

    for failure in failures:
        print("FAIL:", failure)
    if not failures:
        print(f"release checked: {', '.join(debs + zips)} and SHA256SUMS")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
