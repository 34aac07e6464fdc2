#!/usr/bin/env python3
"""Writes a zip whose one top folder holds the given folders' contents and files, the same bytes
from any build: entries sorted by name, each stamped with SOURCE_DATE_EPOCH (else 1980-01-01) in
UTC, modes 755 for folders and programs and 644 for the rest, no owner and no extra fields (zip
and cpack store a file's times, owner and the order of its folder).

Usage: zip-tree.py [--no-programs] OUT.zip TOP SOURCE...
--no-programs: every file 644, whatever its mode (emcc leaves its .wasm files executable).
A SOURCE folder's contents go under TOP/, a SOURCE file as TOP/its name, NAME=FILE as TOP/NAME."""
import os
import stat
import sys
import time
import zipfile

# DOS times start in 1980.
EARLIEST = 315532800


def entries(sources):
    found = {}
    for source in sources:
        name, _, path = source.rpartition("=")
        if name:
            found[name] = path
        elif os.path.isdir(source):
            for folder, dirs, files in os.walk(source):
                for name in dirs + files:
                    path = os.path.join(folder, name)
                    found[os.path.relpath(path, source).replace(os.sep, "/")] = path
        else:
            found[os.path.basename(source)] = source
    return found


def main():
    args = sys.argv[1:]
    programs = args[0] != "--no-programs"
    if not programs:
        args = args[1:]
    out, top, sources = args[0], args[1], args[2:]
    epoch = max(int(os.environ.get("SOURCE_DATE_EPOCH", EARLIEST)), EARLIEST)
    stamp = time.gmtime(epoch)[:6]
    tmp = out + ".part"
    with zipfile.ZipFile(tmp, "w") as archive:

        def add(name, path):
            mode = os.lstat(path).st_mode if path else stat.S_IFDIR
            folder = stat.S_ISDIR(mode)
            if stat.S_ISLNK(mode) or not (folder or stat.S_ISREG(mode)):
                sys.exit(f"zip-tree: {path} is neither a file nor a folder")
            info = zipfile.ZipInfo(name + "/" if folder else name, stamp)
            info.create_system = 3
            executable = folder or (programs and mode & stat.S_IXUSR)
            info.external_attr = ((mode & 0o170000) | (0o755 if executable else 0o644)) << 16
            if folder:
                info.external_attr |= 0x10
                archive.writestr(info, b"")
            else:
                info.compress_type = zipfile.ZIP_DEFLATED
                with open(path, "rb") as f:
                    archive.writestr(info, f.read(), compresslevel=9)

        add(top, None)
        for name, path in sorted(entries(sources).items()):
            add(top + "/" + name, path)
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
