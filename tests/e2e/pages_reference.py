#!/usr/bin/env python3
"""Runs the program on every page of a directory and compares each result
with what the marker rules (tests/lib/rules.py) give for the same bytes.

  pages_reference.py PROGRAM PAGES COMMAND TAG TEXT NEWLINE

NEWLINE is how the program's newlines reach its stdout, as an escape: \\n or \\r\\n.
Prints a summary line; problems go to stderr, and make the status 1.
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import rules  # noqa: E402

program, pages, command, tag, text, newline = sys.argv[1:7]
start, end = rules.markers(command, os.fsencode(tag))
fill = rules.text_fill(os.fsencode(text))
newline = newline.encode().decode("unicode_escape").encode("latin-1")


def backup_of(name):
    dot = name.find(".")
    return (name + "." if dot < 0 else name[: dot + 1]) + "bak"


problems = []
counts = {"replaced": 0, "unchanged": 0, "unclosed": 0}
for name in sorted(os.listdir(pages)):
    path = os.path.join(pages, name)
    backup = os.path.join(pages, backup_of(name))
    old = rules.read(path)
    old_mode = os.stat(path).st_mode
    earlier = rules.read(backup) if os.path.exists(backup) else None
    want, _ = rules.patch(old, start, end, fill)
    dots = b"." * (len(rules.lines_of(old)) + 1)
    run = subprocess.run([program, command, name, tag, text], cwd=pages,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    got = rules.read(path)
    if want is None:
        counts["unclosed"] += 1
        message = b"\nDie Datei " + os.fsencode(name) + b" enthaelt " + start + b" ohne " + end + b" !\n\n"
        wanted = (1, dots + message.replace(b"\n", newline), old)
        now_backup = rules.read(backup) if os.path.exists(backup) else None
        if now_backup != earlier:
            problems.append(f"{name}: the backup changed on an unclosed section")
    else:
        counts["replaced" if want != old else "unchanged"] += 1
        wanted = (0, dots, want)
        if not os.path.exists(backup) or rules.read(backup) != old:
            problems.append(f"{name}: no backup, or it is not the old page")
    if run.returncode != wanted[0]:
        problems.append(f"{name}: status {run.returncode}, expected {wanted[0]}")
    if run.stdout != wanted[1]:
        problems.append(f"{name}: stdout {run.stdout[-120:]!r} ({len(run.stdout)} bytes), "
                        f"expected {wanted[1][-120:]!r} ({len(wanted[1])} bytes)")
    if got != wanted[2]:
        at = next((i for i, (a, b) in enumerate(zip(got, wanted[2])) if a != b),
                  min(len(got), len(wanted[2])))
        problems.append(f"{name}: content differs at byte {at}: {got[at:at + 60]!r}, "
                        f"expected {wanted[2][at:at + 60]!r}")
    if os.stat(path).st_mode != old_mode:
        problems.append(f"{name}: mode changed")
    if run.stderr:
        problems.append(f"{name}: stderr {run.stderr[:200]!r}")

left = [n for n in os.listdir(pages) if n.startswith(".klammerer.")]
if left:
    problems.append(f"temporaries left: {left[:3]}")
print(f"{command} {tag!r}: " + ", ".join(f"{v} {k}" for k, v in counts.items()))
for p in problems[:20]:
    print(p, file=sys.stderr)
sys.exit(1 if problems else 0)
