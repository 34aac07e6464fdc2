#!/usr/bin/env python3
"""Checks that README.md and README.ja.md, the English guide and its Japanese equal, name every
download that `make release` writes (and that they and docs/*.md name the downloads of this
version only), and have the same sections in the same order: the same
heading levels one after the other, and each pair of sections linking to the same documents and
anchors (the two READMEs counted as one, pictures aside). The downloads' names are read from
packaging/release.sh and the scripts it calls, with the project's version and the Debian one.

Usage: scripts/check-readmes.py SOURCE_DIR VERSION
Exit 0 when both READMEs pass, 1 otherwise."""
import importlib.util
import os
import re
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
walker = importlib.util.spec_from_file_location('doclinks', os.path.join(here, 'check-doc-links.py'))
doclinks = importlib.util.module_from_spec(walker)
walker.loader.exec_module(doclinks)

READMES = ('README.md', 'README.ja.md')


def downloads(source, version):
    """The names of the files release.sh leaves in its OUT_DIR."""
    def read(name):
        with open(os.path.join(source, 'packaging', name), encoding='utf-8') as f:
            return f.read()

    release = read('release.sh')
    names = []
    # The zips: zip-tree.py's output named "$out/$name.zip" after name=ws_save_tools-$version-SYSTEM,
    # and zip-install.sh's, which names its zip ws_save_tools-VERSION-SYSTEM from its SYSTEM argument.
    for system in re.findall(r'^\s*name=ws_save_tools-\$version-([\w.-]+)\s*$', release, re.M):
        names.append('ws_save_tools-%s-%s.zip' % (version, system))
    zip_install = read('zip-install.sh')
    if 'name=ws_save_tools-$version-$system' in zip_install:
        for system in re.findall(r'zip-install\.sh\s+\S+\s+([\w.-]+)\s+"\$out"', release):
            names.append('ws_save_tools-%s-%s.zip' % (version, system))
    # The Debian package: build-deb.sh names it from the Debian changelog's version.
    build_deb = read('build-deb.sh')
    match = re.search(r'deb=\$out/([\w.-]+)_\$\{version\}_\$\{arch\}\.deb', build_deb)
    with open(os.path.join(source, 'packaging', 'debian', 'changelog'), encoding='utf-8') as f:
        deb_version = re.match(r'\S+ \(([^)]+)\)', f.readline()).group(1)
    if match and 'build-deb.sh "$out"' in release:
        try:
            arch = subprocess.run(['dpkg', '--print-architecture'], check=True,
                                  capture_output=True, text=True).stdout.strip()
        except (OSError, subprocess.CalledProcessError):
            arch = 'amd64'
        names.append('%s_%s_%s.deb' % (match.group(1), deb_version, arch))
    for listed in re.findall(r'>\s*"?\$out/([\w.-]+)"?|>([A-Z][\w.-]+)\)', release):
        names.extend(n for n in listed if n)
    return names


def sections(text):
    """[(heading level, set of link targets)] of each section, the title's first."""
    starts = [(number, len(m.group(1))) for number, line in doclinks.prose_lines(text)
              for m in [doclinks.ATX_HEADING.match(line)] if m]
    found = [(level, set()) for _, level in starts]
    if not found:
        return found
    for number, destination, image in doclinks.links_of(text):
        if image or doclinks.SCHEME.match(destination):
            continue
        target, _, fragment = destination.partition('#')
        if target in READMES:
            target = 'README'
        index = max(sum(1 for start, _ in starts if start <= number) - 1, 0)
        found[index][1].add(target + ('#' + fragment if fragment else ''))
    return found


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().split('\n\n')[1], file=sys.stderr)
        return 2
    source, version = sys.argv[1:]
    names = downloads(source, version)
    problems = []
    if not any(n.endswith('.zip') for n in names) or not any(n.endswith('.deb') for n in names):
        problems.append('packaging/release.sh: its zips and Debian package could not be read '
                        '(found %s): the downloads\' names are read from it' % (names or 'none'))
    texts = {}
    for readme in READMES:
        with open(os.path.join(source, readme), encoding='utf-8') as f:
            texts[readme] = f.read()
        for name in names:
            if name not in texts[readme]:
                problems.append('%s: names no download %s, which make release writes' %
                                (readme, name))
    # The guides name the downloads by version: one left at an older version names a file that no
    # release makes any more.
    guides = list(READMES) + sorted(os.path.join('docs', n) for n in os.listdir(
        os.path.join(source, 'docs')) if n.endswith('.md'))
    for guide in guides:
        with open(os.path.join(source, guide), encoding='utf-8') as f:
            for number, line in enumerate(f, 1):
                for named in re.findall(r'ws_save_tools-(\d[\d.]*\d)-|ws-save-tools_(\d[\d.]*\d)-\d', line):
                    if version not in named:
                        problems.append('%s:%d: a download of version %s, not %s' %
                                        (guide, number, ''.join(named), version))
    english, japanese = (sections(texts[r]) for r in READMES)
    headings = {r: [l for number, l in doclinks.prose_lines(texts[r])
                    if doclinks.ATX_HEADING.match(l)] for r in READMES}
    for index in range(max(len(english), len(japanese))):
        left = english[index] if index < len(english) else None
        right = japanese[index] if index < len(japanese) else None
        title = [(headings[r][index] if index < len(headings[r]) else '(none)') for r in READMES]
        if left is None or right is None or left[0] != right[0]:
            problems.append('section %d: "%s" in README.md, "%s" in README.ja.md: not the same '
                            'heading level; the two READMEs must have the same sections in the '
                            'same order' % (index + 1, title[0].strip(), title[1].strip()))
            break
        if left[1] != right[1]:
            problems.append('section %d: "%s" in README.md, "%s" in README.ja.md link to '
                            'different places: only in README.md %s, only in README.ja.md %s' %
                            (index + 1, title[0].strip(), title[1].strip(),
                             sorted(left[1] - right[1]), sorted(right[1] - left[1])))
    for problem in problems:
        print(problem)
    print('%d downloads named, %d sections: %s' %
          (len(names), len(english), '%d problems' % len(problems) if problems else 'both READMEs agree'))
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
