#!/usr/bin/env python3
"""Prints the slowest ctest entries and the slowest end-to-end test cases.

    slowest_tests.py CTEST_OUTPUT JUNIT_DIR [COUNT]

CTEST_OUTPUT is what ctest printed; JUNIT_DIR holds the JUnit reports the
end-to-end entries write, one per file.
"""
import re
import sys
import xml.etree.ElementTree as ET
from pathlib import Path


def main():
    log, junit_dir = Path(sys.argv[1]), Path(sys.argv[2])
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    entry = re.compile(r"Test\s+#\d+: (\S+) \.*\s*(?:\*+)?\s*([A-Za-z* ]+?)\s+([\d.]+) sec")
    entries = [(float(m.group(3)), m.group(1), m.group(2).strip())
               for m in map(entry.search, log.read_text(errors="replace").splitlines()) if m]
    print(f"\nSlowest {count} ctest entries:")
    for secs, name, status in sorted(entries, reverse=True)[:count]:
        print(f"  {secs:8.2f} s  {name}  ({status})")
    cases = []
    for report in sorted(junit_dir.glob("*.xml")):
        try:
            root = ET.parse(report).getroot()
        except ET.ParseError:
            continue
        for case in root.iter("testcase"):
            cases.append((float(case.get("time", 0)), f"{case.get('classname')}::{case.get('name')}"))
    if cases:
        print(f"\nSlowest {count} end-to-end tests:")
        for secs, name in sorted(cases, reverse=True)[:count]:
            print(f"  {secs:8.2f} s  {name}")


if __name__ == "__main__":
    main()
