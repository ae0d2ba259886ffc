#!/usr/bin/env python3
"""Sums up the test cases of a ctest run from the result files the test
programs write (one per ctest test; see cmake/test_suites.cmake).

    python3 scripts/test-results.py build/test-results
"""
import sys
import xml.etree.ElementTree as ET
from pathlib import Path


def main() -> int:
    folder = Path(sys.argv[1])
    files = sorted(folder.glob("*.xml"))
    passed = skipped = failed = 0
    failures = []
    for f in files:
        try:
            root = ET.parse(f).getroot()
        except ET.ParseError:
            # A process that crashed or timed out writes no whole file;
            # ctest has reported it already.
            failures.append(f"{f.stem} (no results: the process ended early)")
            continue
        for case in root.iter("testcase"):
            name = f"{case.get('classname')}.{case.get('name')}"
            if case.get("status") == "notrun":
                continue
            if case.find("failure") is not None or case.find("error") is not None:
                failed += 1
                failures.append(name)
            elif case.get("result") == "skipped" or case.find("skipped") is not None:
                skipped += 1
            else:
                passed += 1
    print(f"{passed + skipped + failed} test cases in {len(files)} processes: "
          f"{passed} passed, {skipped} skipped, {failed} failed")
    for name in failures:
        print(f"  failed: {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
