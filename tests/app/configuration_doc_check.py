#!/usr/bin/env python3
"""Every environment variable the program reads is named in docs/configuration.md.

The names are gathered the ways the code reads them: getenv("X"), the small
wrappers whose names carry "env" (env_text("X"), env_setting("X")...), and the
QUINTAVELOR_/QV_ names held in constants and tables.
"""
import os, re, sys

root = sys.argv[1]
# Literals of that shape that are not environment variables.
NOT_VARIABLES = {"QUINTAVELOR_PAIR_V1"}

read = set()
for dirpath, _, files in os.walk(os.path.join(root, "src")):
    for name in files:
        if not name.endswith((".cpp", ".hpp")):
            continue
        text = open(os.path.join(dirpath, name), encoding="utf-8").read()
        read |= set(re.findall(r'\bgetenv\("([A-Za-z_][A-Za-z0-9_]*)"\)', text))
        read |= set(re.findall(r'\b\w*env\w*\("([A-Z][A-Za-z0-9_]*)"', text))
        read |= set(re.findall(r'"((?:QUINTAVELOR|QV)_[A-Z0-9_]+)"', text))
read -= NOT_VARIABLES

doc = open(os.path.join(root, "docs", "configuration.md"), encoding="utf-8").read()
missing = sorted(v for v in read if not re.search(r"(?<![A-Za-z0-9_])" + re.escape(v) + r"(?![A-Za-z0-9_])", doc))
if missing:
    print("docs/configuration.md não cita estas variáveis de ambiente lidas pelo código:")
    for v in missing:
        print("  " + v)
    sys.exit(1)
print(f"docs/configuration.md cita as {len(read)} variáveis de ambiente lidas pelo código")
