#!/usr/bin/env python3
"""The install channels' manifests of a release, in DIST/manifests, for a publisher who puts the
files of DIST at RELEASE_URL: a Scoop manifest (ws-save-tools.json) and a winget manifest set
(winget/, a portable zip) for the Windows zip, and a Homebrew formula for a tap
(ws-save-tools.rb) for the macOS zip. Every url is RELEASE_URL and the file's name, every hash
the file's line in DIST/SHA256SUMS; the tools are the programs each zip holds.

Usage: manifests.py DIST RELEASE_URL VERSION"""
import json
import os
import sys
import zipfile

PUBLISHER = "The ws-save-tools developers"
SUMMARY = "Back up, restore and verify WonderSwan cartridge saves through a TarsellBox"
WINGET_ID = "WsSaveTools.WsSaveTools"
WINGET_SCHEMA = "1.5.0"


def sums(dist):
    with open(os.path.join(dist, "SHA256SUMS")) as f:
        return {name: digest for digest, name in (line.split() for line in f)}


def tools(path, top, suffix):
    with zipfile.ZipFile(path) as archive:
        names = [n[len(top) + 1:] for n in archive.namelist() if n.startswith(top + "/")]
    return sorted(n[:len(n) - len(suffix)] for n in names
                  if "/" not in n and n.startswith("ws_save_") and n.endswith(suffix)
                  and (suffix or "." not in n))


def yaml_text(value):
    return json.dumps(value, ensure_ascii=False)


def yaml_file(path, kind, fields):
    header = f"# yaml-language-server: $schema=https://aka.ms/winget-manifest.{kind}.{WINGET_SCHEMA}.schema.json\n"
    with open(path, "w", encoding="utf-8") as f:
        f.write(header + "\n" + fields + f"ManifestType: {kind}\nManifestVersion: {WINGET_SCHEMA}\n")


def main():
    dist, url, version = sys.argv[1:4]
    if not url.endswith("/"):
        url += "/"
    digest = sums(dist)
    windows = f"ws_save_tools-{version}-windows-x64"
    macos = f"ws_save_tools-{version}-macos-universal"
    win_tools = tools(os.path.join(dist, windows + ".zip"), windows, ".exe")
    mac_tools = tools(os.path.join(dist, macos + ".zip"), macos, "")
    out = os.path.join(dist, "manifests")
    os.makedirs(os.path.join(out, "winget"), exist_ok=True)

    # Scoop: the zip's one folder is extracted, the tools put on the PATH by name.
    later = url.replace(version, "$version")
    scoop = {
        "version": version,
        "description": SUMMARY,
        "homepage": url,
        "license": "MIT",
        "url": url + windows + ".zip",
        "hash": digest[windows + ".zip"],
        "extract_dir": windows,
        "bin": [t + ".exe" for t in win_tools],
        "checkver": {"url": url + "SHA256SUMS",
                     "regex": r"ws_save_tools-([\d.]+)-windows-x64\.zip"},
        "autoupdate": {"url": later + "ws_save_tools-$version-windows-x64.zip",
                       "extract_dir": "ws_save_tools-$version-windows-x64",
                       "hash": {"url": "$baseurl/SHA256SUMS"}},
    }
    with open(os.path.join(out, "ws-save-tools.json"), "w") as f:
        json.dump(scoop, f, indent=2)
        f.write("\n")

    # winget: a zip with portable programs inside, each given a command alias.
    common = f"PackageIdentifier: {WINGET_ID}\nPackageVersion: {yaml_text(version)}\n"
    base = os.path.join(out, "winget", WINGET_ID)
    yaml_file(base + ".yaml", "version", common + "DefaultLocale: en-US\n")
    nested = "".join(f"  - RelativeFilePath: {yaml_text(windows + chr(92) + t + '.exe')}\n"
                     f"    PortableCommandAlias: {t}\n" for t in win_tools)
    yaml_file(base + ".installer.yaml", "installer",
              common + "InstallerType: zip\nNestedInstallerType: portable\n"
              "NestedInstallerFiles:\n" + nested + "Installers:\n  - Architecture: x64\n"
              f"    InstallerUrl: {yaml_text(url + windows + '.zip')}\n"
              f"    InstallerSha256: {digest[windows + '.zip'].upper()}\n")
    yaml_file(base + ".locale.en-US.yaml", "defaultLocale",
              common + f"PackageLocale: en-US\nPublisher: {yaml_text(PUBLISHER)}\n"
              f"PackageName: ws_save_tools\nPackageUrl: {yaml_text(url)}\nLicense: MIT\n"
              f"ShortDescription: {yaml_text(SUMMARY)}\n")

    # Homebrew: the zip's folder is where the formula starts; the tools and man pages go in.
    programs = ", ".join(f'"{t}"' for t in mac_tools)
    formula = f'''class WsSaveTools < Formula
  desc "{SUMMARY}"
  homepage "{url}"
  url "{url}{macos}.zip"
  version "{version}"
  sha256 "{digest[macos + '.zip']}"
  license "MIT"

  depends_on macos: :big_sur

  def install
    bin.install {programs}
    man1.install Dir["man/*.1"]
  end

  test do
{"".join(f'    assert_equal "{t} {version}", shell_output("#{{bin}}/{t} --version").strip{chr(10)}' for t in mac_tools)}  end
end
'''
    with open(os.path.join(out, "ws-save-tools.rb"), "w") as f:
        f.write(formula)


if __name__ == "__main__":
    main()
