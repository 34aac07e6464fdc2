#!/usr/bin/env python3
"""After a ctest run, one line for each test that skipped, with the reason it gave: ctest's own
summary names them as "(Skipped)" only, and the reason is in each test's output.

Usage: skip-summary.py JUNIT.xml   (ctest's --output-junit file; nothing printed when none skipped)
"""
import sys
import xml.etree.ElementTree as ET


def reason(output):
    lines = [line.strip() for line in output.splitlines() if line.strip()]
    # GoogleTest: "FILE:LINE: Skipped" and then the text given to GTEST_SKIP.
    for i, line in enumerate(lines[:-1]):
        if line.endswith(": Skipped"):
            return lines[i + 1]
    # The scripts and the web driver: their one line, the last they print.
    return lines[-1] if lines else "(no reason given)"


def main():
    try:
        root = ET.parse(sys.argv[1]).getroot()
    except (OSError, ET.ParseError):
        return
    skipped = [(case.get("name"), reason(case.findtext("system-out") or ""))
               for case in root.iter("testcase") if case.find("skipped") is not None]
    if skipped:
        print(f"{len(skipped)} skipped, with the reason each gave:")
        for name, why in skipped:
            print(f"  {name}: {why}")


if __name__ == "__main__":
    main()
