#!/usr/bin/env python3
"""Prints the end of the output of every test that failed in a ctest run.

ctest's own --output-on-failure prints a failed test's output where it ends,
which in a long run is far from the end of the log; this prints it again
where a reader of the log's tail looks first.

Usage: report-failed-tests.py BUILD_DIR [LINES_PER_TEST]
"""
import pathlib
import re
import sys

TEST_HEADER = re.compile(r"^\d+/\d+ Test: (.+)$")
OUTPUT_END = "<end of output>"


def failed_names(build_dir):
    path = build_dir / "Testing" / "Temporary" / "LastTestsFailed.log"
    if not path.exists():
        return []
    names = []
    for line in path.read_text(errors="replace").splitlines():
        number, _, name = line.partition(":")
        if name:
            names.append(name.strip())
    return names


def outputs_by_name(build_dir):
    """Maps each test's name to the lines it printed, from ctest's log."""
    path = build_dir / "Testing" / "Temporary" / "LastTest.log"
    if not path.exists():
        return {}
    outputs = {}
    name = None
    lines = None
    for line in path.read_text(errors="replace").splitlines():
        header = TEST_HEADER.match(line)
        if header:
            name, lines = header.group(1), None
        elif name is not None and line == "Output:":
            lines = []
        elif lines is not None and line == OUTPUT_END:
            outputs[name] = lines[1:]  # the first is a line of dashes
            name, lines = None, None
        elif lines is not None:
            lines.append(line)
    return outputs


def main():
    build_dir = pathlib.Path(sys.argv[1])
    per_test = int(sys.argv[2]) if len(sys.argv) > 2 else 40
    names = failed_names(build_dir)
    if not names:
        return 0
    outputs = outputs_by_name(build_dir)
    for name in names:
        lines = outputs.get(name, ["(no output recorded)"])
        print(f"-- {name}: last {min(per_test, len(lines))} of {len(lines)} lines")
        for line in lines[-per_test:]:
            print(line)
    # Last, so that the shortest tail of the log still names them.
    print(f"== {len(names)} failed in {build_dir}: {', '.join(names)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
