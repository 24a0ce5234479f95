#!/usr/bin/env python3
"""Checks krimpel --json output: every line one JSON object that the schema admits.

Usage: json_check.py SCHEMA OUTPUT [NAMES]
NAMES, when given, holds the file names the objects must carry, in order, each ended
by a NUL byte; a name's bytes come back from the JSON string by the documented rule
(\\udcXX stands for the byte XX that is not part of valid UTF-8).
Prints what is wrong and ends with status 1, or ends with status 0.
"""
import json
import sys

import jsonschema


def main():
    schema = json.load(open(sys.argv[1], encoding="utf-8"))
    validator = jsonschema.Draft202012Validator(schema)
    data = open(sys.argv[2], "rb").read()
    problems = []
    if data and not data.endswith(b"\n"):
        problems.append("the output does not end with a line end")
    names = []
    for number, raw in enumerate(data.splitlines(), 1):
        try:
            text = raw.decode("utf-8")
            value = json.loads(text)
        except (UnicodeDecodeError, json.JSONDecodeError) as error:
            problems.append(f"line {number}: not JSON: {error}: {raw!r}")
            continue
        for error in validator.iter_errors(value):
            problems.append(f"line {number}: {error.message} at {list(error.path)}: {text}")
        if isinstance(value, dict) and "file" in value:
            names.append(value["file"].encode("utf-8", "surrogateescape"))
    if len(sys.argv) > 3:
        expected = open(sys.argv[3], "rb").read().split(b"\0")[:-1]
        if names != expected:
            problems.append(f"file names {names!r}, expected {expected!r}")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
