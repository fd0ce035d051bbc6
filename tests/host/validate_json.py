#!/usr/bin/python3
"""Checks JSON documents against a JSON Schema (Debian's python3-jsonschema).

    validate_json.py SCHEMA FILE

FILE holds one JSON document a line. Prints one line per document that does not
match (its line number and why) and exits 1 when any does, 2 on a bad schema.
"""
import json
import sys

import jsonschema


def main(schema_path, documents_path):
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    try:
        jsonschema.Draft202012Validator.check_schema(schema)
    except jsonschema.SchemaError as e:
        print(f"{schema_path}: not a schema: {e.message}")
        return 2
    validator = jsonschema.Draft202012Validator(schema)
    bad = 0
    with open(documents_path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if not line.strip():
                continue
            try:
                document = json.loads(line)
            except json.JSONDecodeError as e:
                print(f"line {number}: not JSON: {e}")
                bad += 1
                continue
            for error in validator.iter_errors(document):
                where = "/".join(str(p) for p in error.absolute_path)
                print(f"line {number}: {where or '(top)'}: {error.message}")
                bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1], sys.argv[2]))
