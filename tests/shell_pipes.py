#!/usr/bin/env python3
"""Fails if a shell script that sets pipefail pipes into a reader that can
stop before the writer is done (grep -q, grep -m, head).

Under pipefail such a pipeline fails whenever the writer is still writing
when the reader exits: the writer dies of SIGPIPE and the whole pipeline
reports failure although the match was found. It happens only under load,
so it passes on a quiet machine and breaks a loaded build now and then
(dpkg --print-foreign-architectures writes a line at a time). Read the
output into a variable first, or let the reader itself stop counting.
"""
import re
import subprocess
import sys
from pathlib import Path

root = Path(__file__).resolve().parent.parent
EARLY_READER = re.compile(r"\|\s*(grep\s+(-\w*[qm]\w*|--quiet|--max-count)|head\b)")

files = subprocess.run(["git", "-C", str(root), "ls-files", "*.sh", ".ci/*"],
                       capture_output=True, text=True, check=True).stdout.split()
bad = []
for name in files:
    text = (root / name).read_text(errors="replace")
    if "pipefail" not in text:
        continue
    for number, line in enumerate(text.splitlines(), 1):
        code = line.split("#", 1)[0] if not line.lstrip().startswith("#") else ""
        if EARLY_READER.search(code):
            bad.append(f"{name}:{number}: {line.strip()}")
if bad:
    print("pipelines that fail under pipefail when the reader stops early:")
    print("\n".join(bad))
    sys.exit(1)
print(f"{len(files)} scripts checked")
