#!/usr/bin/env python3
"""Walks every relative link and image of every Markdown file (*.md, and *.md.gz as a Debian
package ships its README) under each PATH, and fails naming each one whose file or anchor does not
exist, or that leads outside the PATHs given: in an unpacked archive, a link to a file the archive
does not ship dangles wherever that copy goes. Anchors are made from the headings as GitHub makes
them (Japanese ones included); an <a id> or <a name> is one too.

Usage: scripts/check-doc-links.py PATH...
A PATH is a folder (in a git checkout its tracked and untracked files, else every file outside
build folders, dist/ and node_modules/) or one Markdown file. Exit 0 when every link holds, 1
otherwise, 2 on a usage error."""
import gzip
import os
import re
import subprocess
import sys
import unicodedata
import urllib.parse

MARKDOWN_ENDINGS = ('.md', '.md.gz')
SKIPPED_FOLDERS = {'.git', 'node_modules', 'dist'}
SCHEME = re.compile(r'^[A-Za-z][A-Za-z0-9+.-]*:')
FENCE = re.compile(r'^ {0,3}(`{3,}|~{3,})')
ATX_HEADING = re.compile(r'^ {0,3}(#{1,6})(?:[ \t]+(.*?))?(?:[ \t]+#+)?[ \t]*$')
SETEXT_UNDERLINE = re.compile(r'^ {0,3}(=+|-+)[ \t]*$')
INLINE_LINK = re.compile(r'(!?)\[((?:[^\[\]]|\[[^\[\]]*\])*)\]\(\s*(<[^>]*>|[^\s)]+)(?:\s+("[^"]*"|\'[^\']*\'))?\s*\)')
REFERENCE_DEFINITION = re.compile(r'^ {0,3}\[[^\]]+\]:\s*(<[^>]*>|\S+)')
HTML_LINK = re.compile(r'<(?:a|img)\b[^>]*?\b(?:href|src)\s*=\s*"([^"]*)"', re.IGNORECASE)
HTML_ANCHOR = re.compile(r'<a\b[^>]*?\b(?:id|name)\s*=\s*"([^"]*)"', re.IGNORECASE)
CODE_SPAN = re.compile(r'(`+)(.+?)\1')
LINE_ANCHOR = re.compile(r'^L\d+(-L\d+)?$')


def read_text(path):
    if path.endswith('.gz'):
        with gzip.open(path, 'rt', encoding='utf-8') as f:
            return f.read()
    with open(path, encoding='utf-8') as f:
        return f.read()


def prose_lines(text):
    """(line number, line) of every line outside fenced and indented code blocks."""
    fence = None
    previous_blank = True
    in_indented = False
    for number, line in enumerate(text.split('\n'), 1):
        match = FENCE.match(line)
        if fence:
            if match and match.group(1)[0] == fence[0] and len(match.group(1)) >= len(fence):
                fence = None
            previous_blank = False
            continue
        if match:
            fence = match.group(1)
            continue
        blank = line.strip() == ''
        indented = line.startswith('    ') or line.startswith('\t')
        if indented and (previous_blank or in_indented) and not blank:
            in_indented = True
            continue
        if not blank:
            in_indented = False
        previous_blank = blank
        yield number, line


def heading_text_to_anchor(text):
    """GitHub's anchor of a heading: its rendered text lower-cased, every character but letters,
    marks, digits, connector punctuation, hyphens and spaces dropped, each space a hyphen."""
    text = INLINE_LINK.sub(lambda m: '' if m.group(1) else m.group(2), text)
    text = CODE_SPAN.sub(lambda m: m.group(2), text)
    text = re.sub(r'<[^>]+>', '', text)
    text = text.replace('*', '')
    text = re.sub(r'(?<![^\W_])_+(.+?)_+(?![^\W_])', r'\1', text)
    kept = []
    for ch in text.lower():
        category = unicodedata.category(ch)
        if ch in '- ' or category[0] in 'LMN' or category == 'Pc':
            kept.append(ch)
    return ''.join(kept).replace(' ', '-')


def anchors_of(text):
    anchors = set()
    counts = {}
    previous = None
    for number, line in prose_lines(text):
        heading = None
        match = ATX_HEADING.match(line)
        if match:
            heading = match.group(2) or ''
        elif previous is not None and previous[0] == number - 1 and previous[1].strip() and \
                SETEXT_UNDERLINE.match(line) and not ATX_HEADING.match(previous[1]):
            heading = previous[1].strip()
        if heading is not None:
            slug = heading_text_to_anchor(heading.strip())
            seen = counts.get(slug, 0)
            counts[slug] = seen + 1
            anchors.add(slug if seen == 0 else '%s-%d' % (slug, seen))
        for anchor in HTML_ANCHOR.findall(line):
            anchors.add(anchor)
        previous = (number, line)
    return anchors


def links_of(text):
    """(line number, destination, is an image) of every link outside code."""
    for number, line in prose_lines(text):
        bare = CODE_SPAN.sub(lambda m: ' ' * len(m.group(0)), line)
        for match in INLINE_LINK.finditer(bare):
            yield number, match.group(3).strip('<>'), bool(match.group(1))
        match = REFERENCE_DEFINITION.match(bare)
        if match:
            yield number, match.group(1).strip('<>'), False
        for target in HTML_LINK.findall(bare):
            yield number, target, False


def markdown_files(root):
    try:
        listed = subprocess.run(
            ['git', '-C', root, 'ls-files', '-z', '--cached', '--others', '--exclude-standard'],
            check=True, capture_output=True).stdout.decode('utf-8').split('\0')
        top = subprocess.run(['git', '-C', root, 'rev-parse', '--show-prefix'], check=True,
                             capture_output=True, text=True).stdout.strip()
        if top:
            raise subprocess.CalledProcessError(1, 'git')  # a folder inside a checkout: walk it
        return sorted(os.path.join(root, name) for name in listed
                      if name.endswith(MARKDOWN_ENDINGS) and os.path.isfile(os.path.join(root, name)))
    except (OSError, subprocess.CalledProcessError):
        pass
    found = []
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = sorted(d for d in subfolders
                               if d not in SKIPPED_FOLDERS and not d.startswith('build'))
        found.extend(os.path.join(folder, name) for name in sorted(files)
                     if name.endswith(MARKDOWN_ENDINGS))
    return found


def check(paths):
    """Every broken link under paths, as 'FILE:LINE: LINK: why', and the number of links seen."""
    roots = [os.path.realpath(p) for p in paths]
    files = []
    for path, root in zip(paths, roots):
        files.extend(markdown_files(path) if os.path.isdir(path) else [path])
    anchor_cache = {}

    def anchors(path):
        if path not in anchor_cache:
            anchor_cache[path] = anchors_of(read_text(path))
        return anchor_cache[path]

    problems = []
    seen = 0
    for path in files:
        real = os.path.realpath(path)
        root = next((r for r in roots if real == r or real.startswith(r + os.sep)),
                    os.path.dirname(real))
        for number, destination, _ in links_of(read_text(path)):
            if SCHEME.match(destination) or destination.startswith('//'):
                continue
            seen += 1
            where = '%s:%d: %s: ' % (path, number, destination)
            target, _, fragment = destination.partition('#')
            target = urllib.parse.unquote(target)
            fragment = urllib.parse.unquote(fragment)
            if not target:
                resolved = real
            elif target.startswith('/'):
                resolved = os.path.realpath(os.path.join(root, target.lstrip('/')))
            else:
                resolved = os.path.realpath(os.path.join(os.path.dirname(real), target))
            if not any(resolved == r or resolved.startswith(r + os.sep) for r in roots):
                problems.append(where + 'leads outside ' + ', '.join(paths))
                continue
            if not os.path.exists(resolved):
                if os.path.exists(resolved + '.gz') and resolved.endswith('.md'):
                    resolved += '.gz'
                else:
                    problems.append(where + 'no such file')
                    continue
            if not fragment:
                continue
            if resolved.endswith(MARKDOWN_ENDINGS):
                if fragment not in anchors(resolved):
                    problems.append(where + 'no heading or anchor "%s" in %s' %
                                    (fragment, os.path.relpath(resolved, root)))
            elif not LINE_ANCHOR.match(fragment):
                problems.append(where + 'an anchor into a file that is not Markdown')
    return problems, seen, len(files)


def main():
    if len(sys.argv) < 2 or any(not os.path.exists(p) for p in sys.argv[1:]):
        print(__doc__.strip().split('\n\n')[1], file=sys.stderr)
        return 2
    problems, seen, count = check(sys.argv[1:])
    for problem in problems:
        print(problem)
    print('%d links in %d Markdown files: %s' %
          (seen, count, '%d broken' % len(problems) if problems else 'all hold'))
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
