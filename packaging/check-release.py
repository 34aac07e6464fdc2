#!/usr/bin/env python3
"""The downloads of `make release` as a user gets them (packaging/release.sh): exactly the Debian
package, the three zips, SHA256SUMS (which checks) and RELEASE-NOTES.md (the version's section
of CHANGELOG.md, dated as the Debian changelog); each zip one sorted top folder with the fixed
time, modes, the folder attribute and no extra fields, carrying LICENSE, CHANGELOG.md and
THIRD-PARTY-NOTICES.txt, whose parts are exactly those the zip's programs were found to hold;
the Windows programs with SOURCE_DATE_EPOCH as their PE time stamp, their version resource and
their manifest; the macOS tools universal (x86_64 and arm64), linking libSystem only, the arm64
slice signed; the web zip the site of `make web` with its README.txt; no build or source path in
any file shipped; no shipped Markdown or text file linking to a file its archive lacks. With
--minisign PUBLIC_KEY, SHA256SUMS.minisig verifies with that key (and a changed SHA256SUMS does
not); with --release-url URL, the manifests in manifests/ name exactly the files and hashes of
dist/.

Usage: check-release.py [--minisign PUBLIC_KEY] [--release-url URL] DIST SOURCE_DIR SITE_DIR TOOL...
(SOURCE_DATE_EPOCH in the environment)
"""
import gzip
import io
import json
import os
import re
import struct
import subprocess
import sys
import tarfile
import tempfile
import time
import xml.etree.ElementTree as ElementTree
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
shipped_readme = __import__("shipped-readme")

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
            # Windows' unzip and Explorer know a folder by its DOS attribute, not by its name.
            folder_bit = bool(info.external_attr & 0x10)
            check(folder_bit == info.is_dir(),
                  f"{entry}: directory attribute {'set' if folder_bit else 'missing'}")
        return {info.filename[len(top) + 1:]: archive.read(info) for info in infos
                if not info.is_dir()}


def pe_sections(data):
    header = struct.unpack_from("<I", data, 0x3C)[0]
    check(data[header:header + 4] == b"PE\0\0", "not a PE file")
    count = struct.unpack_from("<H", data, header + 6)[0]
    optional = struct.unpack_from("<H", data, header + 20)[0]
    table = header + 24 + optional
    sections = []
    for i in range(count):
        name, size, rva, raw_size, raw = struct.unpack_from("<8sIIII", data, table + 40 * i)
        sections.append((name.rstrip(b"\0").decode(), rva, size, raw))
    return header, sections


def pe_time_stamp(data):
    header, _ = pe_sections(data)
    return struct.unpack_from("<I", data, header + 8)[0]


def pe_resource(data, type_id, name_id):
    """The bytes of the resource type_id/name_id (first language), from the PE's .rsrc
    directory, or None."""
    _, sections = pe_sections(data)
    rsrc = [s for s in sections if s[0] == ".rsrc"]
    if not rsrc:
        return None
    _, rva, _, raw = rsrc[0]

    def entries(offset):
        named, ids = struct.unpack_from("<HH", data, raw + offset + 12)
        for i in range(named + ids):
            ident, target = struct.unpack_from("<II", data, raw + offset + 16 + 8 * i)
            yield ident, target

    def child(offset, ident):
        for entry, target in entries(offset):
            if entry == ident and target & 0x80000000:
                return target & 0x7FFFFFFF
        return None

    names = child(0, type_id)
    languages = child(names, name_id) if names is not None else None
    if languages is None:
        return None
    _, leaf = next(entries(languages))
    data_rva, size = struct.unpack_from("<II", data, raw + leaf)
    start = raw + data_rva - rva
    return data[start:start + size]


def version_strings(block):
    """The StringFileInfo values of a VS_VERSIONINFO resource, and its fixed file version."""
    values = {}
    fixed = block.find(struct.pack("<I", 0xFEEF04BD))
    file_version = struct.unpack_from("<II", block, fixed + 8) if fixed >= 0 else None
    for key in ("FileVersion", "ProductVersion", "FileDescription", "ProductName",
                "LegalCopyright", "OriginalFilename"):
        at = block.find(key.encode("utf-16-le") + b"\0\0")
        if at < 0:
            continue
        at += 2 * len(key) + 2
        at += (4 - at % 4) % 4
        end = at
        while block[end:end + 2] != b"\0\0":
            end += 2
        values[key] = block[at:end].decode("utf-16-le")
    return values, file_version


def windows_tool(tool, data, version):
    block = pe_resource(data, 16, 1)
    if check(block is not None, f"{tool}.exe: no version resource"):
        values, fixed = version_strings(block)
        major, minor = (int(n) for n in version.split(".")[:2])
        check(fixed == ((major << 16) | minor, 0), f"{tool}.exe: fixed file version {fixed}")
        for key in ("FileVersion", "ProductVersion"):
            check(values.get(key) == version, f"{tool}.exe: {key} {values.get(key)!r}")
        check(values.get("OriginalFilename") == tool + ".exe",
              f"{tool}.exe: OriginalFilename {values.get('OriginalFilename')!r}")
        for key in ("FileDescription", "ProductName", "LegalCopyright"):
            check(bool(values.get(key)), f"{tool}.exe: no {key}")
    manifest = pe_resource(data, 24, 1)
    if check(manifest is not None, f"{tool}.exe: no application manifest"):
        settings = {}
        for element in ElementTree.fromstring(manifest).iter():
            settings[element.tag.split("}")[-1]] = (element.text or "").strip()
        check(settings.get("activeCodePage") == "UTF-8",
              f"{tool}.exe: activeCodePage {settings.get('activeCodePage')!r}")
        check(settings.get("longPathAware") == "true",
              f"{tool}.exe: longPathAware {settings.get('longPathAware')!r}")


# What each THIRD-PARTY-NOTICES.txt names, found in the programs themselves: on Windows in the
# link maps of the build (the archives each object came from), on macOS in the tools' symbol
# tables, in the browser in the glue scripts and .wasm files (where a stripped .wasm shows the
# C library's texts and the glue the allocator's exports; libc++, libc++abi and compiler-rt
# leave no mark there that tells them apart, and are taken from emscripten's link).
WINDOWS_ARCHIVES = {"libpthread.a": "winpthreads", "libmingw32.a": "mingw-w64 runtime",
                    "libmingwex.a": "mingw-w64 runtime", "crt2.o": "mingw-w64 runtime",
                    "libstdc++.a": "GCC runtime libraries", "libgcc.a": "GCC runtime libraries",
                    "libgcc_eh.a": "GCC runtime libraries"}


def windows_parts(build, tools):
    found = set()
    for tool in tools:
        path = os.path.join(build, tool + ".map")
        if not check(os.path.exists(path), f"no link map {path} (make windows)"):
            continue
        with open(path, errors="replace") as f:
            for line in f:
                match = re.match(r"^ \.(?:text|data|rdata)\S*\s+0x\w+\s+0x(\w+)\s+(\S+)", line)
                if match and int(match.group(1), 16) > 0:
                    archive = os.path.basename(re.sub(r"\(.*", "", match.group(2)))
                    if archive in WINDOWS_ARCHIVES:
                        found.add(WINDOWS_ARCHIVES[archive])
    return found


def macos_parts(path):
    found = set()
    for arch in ("arm64", "x86_64"):
        symbols = run("llvm-nm-14", "--defined-only", f"--arch={arch}", path).stdout
        names = {line.split()[-1] for line in symbols.splitlines() if line.strip()}
        if any(n.startswith("__ZNSt3__1") for n in names):
            found.add("libc++")
        if "___cxa_throw" in names:
            found.add("libc++abi")
        # Zig's compiler_rt defines memcpy and its kin; without it they come from libSystem.
        if "_memcpy" in names:
            found.add("compiler-rt")
    return found


def web_parts(files):
    found = set()
    scripts = [d for n, d in files.items() if re.fullmatch(r"ws_\w+\.js", n)]
    wasm = [d for n, d in files.items() if n.endswith(".wasm")]
    if scripts and all(b"wasmBinaryFile" in d and b"readyPromiseResolve" in d for d in scripts):
        found.add("emscripten runtime")
    # musl's strerror table, in the tools that print a system error.
    if any(b"No error information" in d for d in wasm):
        found.add("musl")
    if scripts and all(b'Module["_malloc"]' in d for d in scripts):
        found.add("dlmalloc")
    if wasm:
        found |= {"libc++", "libc++abi", "compiler-rt"}
    return found


def notice_parts(text):
    """The parts a THIRD-PARTY-NOTICES.txt names: each heading over a line of dashes, with the
    source of its text below."""
    lines = text.replace("\r\n", "\n").split("\n")
    return {lines[i].split(":")[0] for i in range(len(lines) - 2)
            if re.fullmatch(r"-{3,}", lines[i + 1]) and lines[i + 2].startswith("Text from: ")}


def papers(zip_name, files, system, version, src, parts):
    """LICENSE, CHANGELOG.md and THIRD-PARTY-NOTICES.txt of one zip."""
    windows = system == "windows-x64"

    def text(name):
        data = files.get(name, b"").decode("utf-8", "replace")
        if windows:
            check(data.count("\n") == data.count("\r\n"), f"{zip_name}: {name} not CR LF")
        return data.replace("\r\n", "\n")

    with open(os.path.join(src, "LICENSE")) as f:
        check(text("LICENSE.txt" if windows else "LICENSE") == f.read(),
              f"{zip_name}: its LICENSE is not the project's")
    with open(os.path.join(src, "CHANGELOG.md")) as f:
        check(text("CHANGELOG.md") == f.read(), f"{zip_name}: CHANGELOG.md differs")
    notices = text("THIRD-PARTY-NOTICES.txt")
    named = notice_parts(notices)
    check(named == parts, f"{zip_name}: THIRD-PARTY-NOTICES.txt names {sorted(named)}, the "
          f"programs hold {sorted(parts)}")
    with tempfile.TemporaryDirectory() as fresh:
        made = subprocess.run([sys.executable, os.path.join(src, "packaging", "notices.py"),
                               system, version, fresh], capture_output=True, text=True)
        if check(made.returncode == 0, f"notices.py {system}: {made.stderr.strip()}"):
            with open(os.path.join(fresh, "THIRD-PARTY-NOTICES.txt"), newline="") as f:
                check(notices == f.read().replace("\r\n", "\n"),
                      f"{zip_name}: THIRD-PARTY-NOTICES.txt is not the toolchain's texts")


def links(what, files):
    """No Markdown or text file of an archive links to a file the archive lacks."""
    for name, data in files.items():
        if not name.endswith((".md", ".txt")):
            continue
        folder = os.path.dirname(name) or "."
        present = {os.path.relpath(n, folder) for n in files}
        present |= {os.path.relpath(os.path.dirname(n) or ".", folder) for n in files}
        for target in shipped_readme.dangling(data.decode("utf-8", "replace"), present):
            check(False, f"{what} {name}: links to {target}, which it does not ship")


def release_notes(dist, src, version):
    with open(os.path.join(src, "CHANGELOG.md")) as f:
        changelog = f.read()
    match = re.search(rf"^## {re.escape(version)} - (\d+-\d+-\d+)\n.*?(?=^## |\Z)", changelog,
                      re.M | re.S)
    if not check(match, f"CHANGELOG.md has no section for {version}"):
        return
    path = os.path.join(dist, "RELEASE-NOTES.md")
    notes = open(path).read() if os.path.exists(path) else ""
    check(notes.strip() == match.group(0).strip(),
          "RELEASE-NOTES.md is not the version's section of CHANGELOG.md")
    debian = run("dpkg-parsechangelog", "-l", os.path.join(src, "packaging", "debian",
                                                          "changelog"), "-S", "Date").stdout
    day = time.strftime("%Y-%m-%d", time.strptime(" ".join(debian.split()[1:4]), "%d %b %Y"))
    check(day == match.group(1), f"CHANGELOG.md dates {version} {match.group(1)}, the Debian "
          f"changelog {day}")


def signature(dist, public_key):
    sums = os.path.join(dist, "SHA256SUMS")
    good = run("minisign", "-V", "-q", "-p", public_key, "-m", sums)
    check(good.returncode == 0, f"minisign -V of SHA256SUMS fails: {good.stderr.strip()}")
    with tempfile.TemporaryDirectory() as work:
        changed = os.path.join(work, "SHA256SUMS")
        with open(sums) as f, open(changed, "w") as g:
            g.write(f.read().replace("0", "1", 1))
        bad = run("minisign", "-V", "-q", "-p", public_key, "-m", changed,
                  "-x", sums + ".minisig")
        check(bad.returncode != 0, "minisign takes a changed SHA256SUMS")


def manifests(dist, url, version, digests, win_tools, mac_tools):
    import yaml
    out = os.path.join(dist, "manifests")
    windows = f"ws_save_tools-{version}-windows-x64"
    macos = f"ws_save_tools-{version}-macos-universal"

    def points_at(what, link, digest, name):
        check(link == url + name and os.path.exists(os.path.join(dist, name)),
              f"{what}: url {link}, not {url + name}")
        check(digest.lower() == digests.get(name), f"{what}: hash {digest} is not {name}'s")

    try:
        with open(os.path.join(out, "ws-save-tools.json")) as f:
            scoop = json.load(f)
        check(scoop["version"] == version, f"Scoop: version {scoop['version']}")
        points_at("Scoop", scoop["url"], scoop["hash"], windows + ".zip")
        check(scoop["bin"] == [t + ".exe" for t in win_tools], f"Scoop: bin {scoop['bin']}")
        check(scoop["extract_dir"] == windows, f"Scoop: extract_dir {scoop['extract_dir']}")
        check({"checkver", "autoupdate"} <= set(scoop), "Scoop: no checkver or autoupdate")
    except (OSError, ValueError, KeyError) as e:
        check(False, f"Scoop manifest: {e!r}")

    winget = os.path.join(out, "winget")
    try:
        docs = {}
        for name in sorted(os.listdir(winget)):
            with open(os.path.join(winget, name)) as f:
                doc = yaml.safe_load(f)
            docs[doc["ManifestType"]] = doc
            check(str(doc["PackageVersion"]) == version, f"winget {name}: version")
        check(sorted(docs) == ["defaultLocale", "installer", "version"],
              f"winget: manifests {sorted(docs)}")
        installer = docs["installer"]
        check(installer["InstallerType"] == "zip" and installer["NestedInstallerType"] == "portable",
              "winget: not a zip of portable programs")
        nested = installer["NestedInstallerFiles"]
        check([n["RelativeFilePath"] for n in nested] == [f"{windows}\\{t}.exe" for t in win_tools]
              and [n["PortableCommandAlias"] for n in nested] == win_tools,
              f"winget: nested files {nested}")
        (only,) = installer["Installers"]
        points_at("winget", only["InstallerUrl"], only["InstallerSha256"], windows + ".zip")
        locale = docs["defaultLocale"]
        check(locale["PackageLocale"] == "en-US" and locale["License"] == "MIT"
              and locale["ShortDescription"], "winget: defaultLocale incomplete")
    except (OSError, ValueError, KeyError, TypeError, yaml.YAMLError) as e:
        check(False, f"winget manifests: {e!r}")

    formula = os.path.join(out, "ws-save-tools.rb")
    syntax = run("ruby", "-c", formula)
    check(syntax.returncode == 0, f"Homebrew formula: ruby -c: {syntax.stderr.strip()}")
    text = open(formula).read() if os.path.exists(formula) else ""
    link = re.search(r'^  url "([^"]+)"', text, re.M)
    digest = re.search(r'^  sha256 "([^"]+)"', text, re.M)
    if check(link and digest, "Homebrew formula: no url or sha256"):
        points_at("Homebrew", link.group(1), digest.group(1), macos + ".zip")
    check(f'version "{version}"' in text, "Homebrew formula: no version")
    check(f'bin.install {", ".join(chr(34) + t + chr(34) for t in mac_tools)}' in text,
          "Homebrew formula: does not install every tool")
    check('man1.install' in text and re.search(r"test do\n.*--version", text, re.S),
          "Homebrew formula: no man pages or no --version test")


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


def zip_tree_elsewhere(src):
    """zip-tree.py run in a time zone far from UTC (release.sh runs it under TZ=UTC, which would
    hide a local time): its entries still carry SOURCE_DATE_EPOCH in UTC and the folder
    attribute."""
    with tempfile.TemporaryDirectory() as work:
        os.makedirs(os.path.join(work, "tree", "folder"))
        with open(os.path.join(work, "tree", "folder", "file.txt"), "w") as f:
            f.write("text\n")
        out = os.path.join(work, "t.zip")
        made = subprocess.run([sys.executable, os.path.join(src, "packaging", "zip-tree.py"), out,
                               "top", os.path.join(work, "tree")],
                              env=dict(os.environ, TZ="Pacific/Auckland"), capture_output=True,
                              text=True)
        if check(made.returncode == 0, f"zip-tree.py: {made.stderr.strip()}"):
            zip_members(out, "top", ["folder/", "folder/file.txt"], set())


def main():
    args = sys.argv[1:]
    options = {}
    while args and args[0] in ("--minisign", "--release-url"):
        options[args[0]] = args[1]
        args = args[2:]
    dist, src, site = (os.path.abspath(path) for path in args[:3])
    tools = args[3:]
    files = sorted(os.listdir(dist))
    debs = [f for f in files if re.fullmatch(r"ws-save-tools_[0-9.]+-[0-9]+_[a-z0-9]+\.deb", f)]
    if not check(len(debs) == 1, f"one Debian package in {files}"):
        return report(debs)
    version = re.match(r"ws-save-tools_([0-9.]+)-", debs[0]).group(1)
    base = f"ws_save_tools-{version}"
    zips = [f"{base}-windows-x64.zip", f"{base}-macos-universal.zip", f"{base}-web.zip"]
    extra = ["SHA256SUMS.minisig"] if "--minisign" in options else []
    extra += ["manifests"] if "--release-url" in options else []
    check(files == sorted(debs + zips + ["SHA256SUMS", "RELEASE-NOTES.md"] + extra),
          f"{dist} holds {files}")

    with open(os.path.join(dist, "SHA256SUMS")) as f:
        sums = [line.split() for line in f]
    digests = {name: digest for digest, name in sums}
    check(sorted(digests) == sorted(debs + zips), f"SHA256SUMS names {sorted(digests)}")
    os.chdir(dist)
    check(run("sha256sum", "--check", "--strict", "--quiet", "SHA256SUMS").returncode == 0,
          "sha256sum --check SHA256SUMS fails")
    release_notes(dist, src, version)
    zip_tree_elsewhere(src)
    if "--minisign" in options:
        signature(dist, options["--minisign"])

    shipped = {}
    tar_bytes = subprocess.run(["dpkg-deb", "--fsys-tarfile", debs[0]], capture_output=True).stdout
    with tarfile.open(fileobj=io.BytesIO(tar_bytes)) as tar:
        members = {m.name.lstrip("./"): m for m in tar.getmembers()}
        for tool in tools:
            if check(f"usr/bin/{tool}" in members, f"{debs[0]}: no usr/bin/{tool}"):
                shipped[f"deb {tool}"] = tar.extractfile(members[f"usr/bin/{tool}"]).read()
        doc = "usr/share/doc/ws-save-tools/"
        docs = {}
        for name, member in members.items():
            if name.startswith(doc) and member.isfile():
                data = tar.extractfile(member).read()
                docs[name[len(doc):].removesuffix(".gz")] = (gzip.decompress(data)
                                                               if name.endswith(".gz") else data)
        links(debs[0], docs)
        with open(os.path.join(src, "CHANGELOG.md"), "rb") as f:
            check(docs.get("changelog") == f.read(), f"{debs[0]}: changelog.gz is not CHANGELOG.md")

    papers_win = ["LICENSE.txt", "CHANGELOG.md", "THIRD-PARTY-NOTICES.txt"]
    papers_other = ["LICENSE", "CHANGELOG.md", "THIRD-PARTY-NOTICES.txt"]
    win = zip_members(zips[0], f"{base}-windows-x64",
                      ["README.txt"] + papers_win + [t + ".exe" for t in tools],
                      {t + ".exe" for t in tools})
    for tool in tools:
        data = win.get(tool + ".exe", b"")
        shipped[f"Windows {tool}.exe"] = data
        if data:
            stamp = pe_time_stamp(data)
            check(stamp == int(os.environ["SOURCE_DATE_EPOCH"]),
                  f"{tool}.exe: PE time stamp {stamp}, not SOURCE_DATE_EPOCH")
            windows_tool(tool, data, version)
    papers(zips[0], win, "windows-x64", version, src,
           windows_parts(os.path.join(src, "build-windows"), tools))
    links(zips[0], win)

    pages = [f"man/{t}.1" for t in tools]
    mac = zip_members(zips[1], f"{base}-macos-universal",
                      ["README.txt", "man/"] + papers_other + tools + pages, set(tools))
    check(version in mac.get("README.txt", b"").decode() and b"@" not in mac.get("README.txt", b""),
          "macOS README.txt: no version, or a placeholder left")
    for page in pages:
        with open(os.path.join(src, "docs", page)) as f:
            check(mac.get(page, b"").decode() == f.read(), f"macOS {page} differs from docs/{page}")
    mac_found = set()
    with tempfile.TemporaryDirectory() as work:
        for tool in tools:
            shipped[f"macOS {tool}"] = mac.get(tool, b"")
            macos_tool(tool, mac.get(tool, b""), work)
            found = macos_parts(os.path.join(work, tool))
            check(not mac_found or found == mac_found, f"macOS {tool}: holds {sorted(found)}")
            mac_found |= found
    papers(zips[1], mac, "macos-universal", version, src, mac_found)
    links(zips[1], mac)

    site_files = {}
    for folder, dirs, names in os.walk(site):
        for name in dirs + names:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, site)
            site_files[rel + ("/" if os.path.isdir(path) else "")] = path
    web = zip_members(zips[2], f"{base}-web",
                      ["README.txt"] + papers_other + list(site_files), set())
    for rel, path in site_files.items():
        if not rel.endswith("/"):
            with open(path, "rb") as f:
                check(web.get(rel) == f.read(), f"web zip: {rel} differs from {path}")
    check(b"frame-ancestors 'none'" in web.get("README.txt", b""),
          "web README.txt does not ask for the frame-ancestors header")
    papers(zips[2], web, "web", version, src, web_parts(web))
    links(zips[2], web)
    for rel, data in web.items():
        shipped[f"web {rel}"] = data

    if "--release-url" in options:
        url = options["--release-url"]
        manifests(dist, url if url.endswith("/") else url + "/", version, digests, tools, tools)

    roots = {src.encode(), os.path.realpath(src).encode()}
    for what, data in shipped.items():
        for root in roots:
            check(root not in data, f"{what} holds the path {root.decode()}")
    report(debs + zips)


def report(archives):
    for failure in failures:
        print("FAIL:", failure)
    if not failures:
        print(f"release checked: {', '.join(archives)}, SHA256SUMS and RELEASE-NOTES.md")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
