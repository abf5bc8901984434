#!/usr/bin/env bash
# The build targets of the tests whose labels match $1, once each: a test binary split into
# groups is several tests of one target. Run in a build folder.
set -euo pipefail
ctest --show-only=json-v1 -L "$1" | /usr/bin/python3 -c '
import json, os, sys
seen = []
for t in json.load(sys.stdin).get("tests", []):
    for word in t.get("command", []):
        if "/tests-bin/" in word:
            name = os.path.basename(word)
            if name not in seen:
                seen.append(name)
            break
print(" ".join(seen))
'
