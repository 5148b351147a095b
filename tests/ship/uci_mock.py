#!/usr/bin/python3 -S
"""Stand-in for OpenWrt's uci command, for the package tests: reads and
writes real UCI files under $MOCK_UCI_ROOT/etc/config. Changes wait in a
delta file until "commit", as uci keeps them in /tmp/.uci, so a script that
forgets to commit loses them here too. Supports what the package's scripts
use: [-q] get|set|delete|commit|show|batch, named sections and @type[N]."""
import json
import os
import re
import shlex
import sys

ROOT = os.environ.get("MOCK_UCI_ROOT", os.environ.get("IPKG_INSTROOT", ""))
CONF = os.path.join(ROOT + "/etc", "config")


def parse(text):
    sections = []  # [type, name or None, {option: value or [values]}]
    for line in text.splitlines():
        words = shlex.split(line, comments=True)
        if not words:
            continue
        if words[0] == "config":
            sections.append([words[1], words[2] if len(words) > 2 else None, {}])
        elif words[0] == "option":
            sections[-1][2][words[1]] = words[2] if len(words) > 2 else ""
        elif words[0] == "list":
            sections[-1][2].setdefault(words[1], []).append(words[2])
    return sections


def dump(sections):
    out = []
    for typ, name, opts in sections:
        out.append("config %s%s" % (typ, " '%s'" % name if name else ""))
        for k, v in opts.items():
            for item in (v if isinstance(v, list) else [v]):
                out.append("\t%s %s '%s'" % ("list" if isinstance(v, list) else "option", k, item))
        out.append("")
    return "\n".join(out)


def delta_path(pkg):
    return os.path.join(CONF, ".delta-" + pkg)


def load(pkg, with_delta=True):
    path = os.path.join(CONF, pkg)
    sections = parse(open(path).read()) if os.path.exists(path) else []
    if with_delta and os.path.exists(delta_path(pkg)):
        for op in json.load(open(delta_path(pkg))):
            apply(sections, op)
    return sections


def find(sections, ref):
    m = re.fullmatch(r"@([A-Za-z0-9_]+)\[(-?\d+)\]", ref)
    if m:
        of_type = [s for s in sections if s[0] == m.group(1)]
        i = int(m.group(2))
        return of_type[i] if -len(of_type) <= i < len(of_type) else None
    return next((s for s in sections if s[1] == ref), None)


def apply(sections, op):
    kind, ref, opt, value = op
    s = find(sections, ref)
    if kind == "set" and opt is None:
        if s is None:
            sections.append([value, ref, {}])
        else:
            s[0] = value
    elif kind == "set":
        s[2][opt] = value
    elif kind == "delete" and s is not None:
        if opt is None:
            sections.remove(s)
        else:
            s[2].pop(opt, None)


def split(key):
    parts = key.split(".", 2)
    return parts + [None] * (3 - len(parts))


def get(key):
    pkg, ref, opt = split(key)
    s = find(load(pkg), ref) if ref else None
    if s is None:
        return None
    if opt is None:
        return s[0]
    v = s[2].get(opt)
    return " ".join(v) if isinstance(v, list) else v


def change(kind, key, value):
    pkg, ref, opt = split(key)
    sections = load(pkg)
    if find(sections, ref) is None and (kind == "delete" or opt is not None):
        return kind == "delete"
    ops = json.load(open(delta_path(pkg))) if os.path.exists(delta_path(pkg)) else []
    ops.append([kind, ref, opt, value])
    os.makedirs(CONF, exist_ok=True)
    with open(delta_path(pkg), "w") as f:
        json.dump(ops, f)
    return True


def commit(pkgs):
    if not pkgs:
        pkgs = [n[len(".delta-"):] for n in os.listdir(CONF) if n.startswith(".delta-")]
    for pkg in pkgs:
        if os.path.exists(delta_path(pkg)):
            text = dump(load(pkg))
            with open(os.path.join(CONF, pkg), "w") as f:
                f.write(text)
            os.remove(delta_path(pkg))


def run(args):
    cmd, rest = args[0], args[1:]
    if cmd == "get":
        v = get(rest[0])
        if v is None:
            return 1
        print(v)
    elif cmd == "set":
        key, _, value = rest[0].partition("=")
        return 0 if change("set", key, value) else 1
    elif cmd == "delete":
        return 0 if change("delete", rest[0], None) else 1
    elif cmd == "commit":
        commit(rest)
    elif cmd == "show":
        for typ, name, opts in load(rest[0]):
            print("%s.%s=%s" % (rest[0], name, typ))
            for k, v in opts.items():
                print("%s.%s.%s='%s'" % (rest[0], name, k, " ".join(v) if isinstance(v, list) else v))
    elif cmd == "batch":
        for line in sys.stdin:
            words = shlex.split(line)
            if words and run(words) != 0:
                return 1
    else:
        return 1
    return 0


if __name__ == "__main__":
    argv = [a for a in sys.argv[1:] if a != "-q"]
    sys.exit(run(argv) if argv else 1)
