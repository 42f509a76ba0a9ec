"""Reads a table export back with Python's own csv and json readers and
compares every value with the value the source database holds.

usage: check_export.py csv|json EXPORT EXPECTED

EXPECTED is a JSON object: "types" maps a column to f64, f32, time, bytes or
text; "rows" lists objects from column to the source value as text (bytes in
hex). Prints "ok", or one line per difference and exits 1.
"""
import csv
import datetime
import json
import math
import struct
import sys


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def same_float(got, want, narrow):
    got, want = float(got), float(want)
    if narrow:
        got, want = f32(got), f32(want)
    if math.isnan(want):
        return math.isnan(got)
    return got == want


def as_bytes(fmt, got):
    if fmt == "csv":
        return got.encode("latin-1")  # the file was read byte for byte
    if got.startswith("\\x"):
        return bytes.fromhex(got[2:])
    return got.encode("utf-8")


def main():
    fmt, path, expected_path = sys.argv[1:4]
    expected = json.load(open(expected_path, encoding="utf-8"))
    if fmt == "csv":
        rows = list(csv.DictReader(open(path, newline="", encoding="latin-1")))
    else:
        rows = json.load(open(path, encoding="utf-8"))  # strict UTF-8
    problems = []
    if len(rows) != len(expected["rows"]):
        problems.append(f"{len(rows)} rows, want {len(expected['rows'])}")
    for i, (got_row, want_row) in enumerate(zip(rows, expected["rows"])):
        for col, want in want_row.items():
            kind = expected["types"][col]
            got = got_row[col]
            if want is None:
                ok = got == ("" if fmt == "csv" else None)
            elif kind in ("f64", "f32"):
                ok = same_float(got, want, kind == "f32")
            elif kind == "time":
                ok = datetime.datetime.fromisoformat(got) == datetime.datetime.fromisoformat(want)
            elif kind == "bytes":
                ok = as_bytes(fmt, got) == bytes.fromhex(want)
            else:
                ok = (got.encode("latin-1").decode("utf-8") if fmt == "csv" else got) == want
            if not ok:
                problems.append(f"row {i} column {col}: read {got!r}, source holds {want!r}")
    if problems:
        print("\n".join(problems))
        sys.exit(1)
    print("ok")


main()
