#!/usr/bin/env python3
"""A Markdown file as a package ships it: each link or picture whose target is a file of the
source tree that the package does not carry loses its target (a link keeps its text, a picture
goes), so that no copy points at a file the user does not have. Links to a web address or to a
heading of the same file stay, and so do those to a file named in SHIPPED.

Usage: shipped-readme.py IN OUT [SHIPPED...]   (SHIPPED: paths relative to OUT's folder)"""
import re
import sys

# [text](target) and ![alt](target), the target without spaces, maybe with a "title".
LINK = re.compile(r'(!?)\[((?:[^\[\]]|\[[^\]]*\])*)\]\(([^()\s]+)(?:\s+"[^"]*")?\)')


def local(target):
    return not re.match(r"[a-zA-Z][a-zA-Z0-9+.-]*:|#|//", target)


def rewrite(text, shipped):
    def one(match):
        picture, label, target = match.groups()
        if not local(target) or target.split("#")[0] in shipped:
            return match.group(0)
        return "" if picture else label

    lines = []
    for line in text.split("\n"):
        new = LINK.sub(one, line)
        # A line that held only a picture goes with it.
        if new.strip() or not line.strip():
            lines.append(new)
    return "\n".join(lines)


def dangling(text, shipped):
    """The local targets of text's links that are not in shipped."""
    return [m.group(3) for m in LINK.finditer(text)
            if local(m.group(3)) and m.group(3).split("#")[0] not in shipped]


def main():
    source, out, shipped = sys.argv[1], sys.argv[2], set(sys.argv[3:])
    with open(source, encoding="utf-8") as f:
        text = f.read()
    with open(out, "w", encoding="utf-8") as f:
        f.write(rewrite(text, shipped))


if __name__ == "__main__":
    main()
