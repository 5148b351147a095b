#!/usr/bin/python3 -S
"""Stand-in for OpenWrt's jsonfilter, for the package tests: -e with a
plain path (@.key, @["key"], [N]) over the JSON on stdin, -i FILE or
-s STRING; prints a string or number as it is, exits 1 when nothing
matches, as jsonfilter does."""
import json
import re
import sys

args = sys.argv[1:]
text, expr = None, None
while args:
    opt = args.pop(0)
    if opt == "-e":
        expr = args.pop(0)
    elif opt == "-i":
        text = open(args.pop(0)).read()
    elif opt == "-s":
        text = args.pop(0)
if text is None:
    text = sys.stdin.read()
try:
    v = json.loads(text)
except ValueError:
    sys.exit(1)
rest = expr[1:] if expr and expr.startswith("@") else None
if rest is None:
    sys.exit(1)
for m in re.finditer(r'\.([A-Za-z0-9_-]+)|\["([^"]*)"\]|\[(-?\d+)\]', rest):
    key = m.group(1) or m.group(2)
    try:
        v = v[key] if key is not None else v[int(m.group(3))]
    except (KeyError, IndexError, TypeError):
        sys.exit(1)
if isinstance(v, (dict, list)):
    print(json.dumps(v))
elif isinstance(v, bool):
    print("true" if v else "false")
else:
    print(v)
