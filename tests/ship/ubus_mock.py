#!/usr/bin/python3 -S
"""Stand-in for OpenWrt's ubus command, for the package tests: "ubus call
OBJECT METHOD" prints $MOCK_UBUS_DIR/OBJECT.METHOD.json, the state a test
gave netifd; an object without a file is not there (exit 4, as ubus says
"Not found"), like a router whose netifd is not up yet."""
import os
import sys

argv = [a for a in sys.argv[1:] if a not in ("-S",)]
if len(argv) < 3 or argv[0] != "call":
    sys.exit(1)
path = os.path.join(os.environ.get("MOCK_UBUS_DIR", "/nonexistent"), "%s.%s.json" % (argv[1], argv[2]))
try:
    sys.stdout.write(open(path).read())
except OSError:
    sys.stderr.write("Command failed: Not found\n")
    sys.exit(4)
