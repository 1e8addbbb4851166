#!/usr/bin/env python3
"""The marker rules, written out line by line, for the tests to compare the
program with: what a page becomes and how many dots the program shows.

  rules.py replace START END PAGE REPLACE WANT [PAGE REPLACE WANT ...]
      "/r" with the markers START and END: writes what each PAGE becomes
      with its REPLACE file to WANT ("-": nowhere; nothing when a section
      is left open) and prints the dots of the run, one line per page.
  rules.py sections START END PAGE
      one line per closed section of PAGE: the lines of its old content.

Run as a module, patch() does the work for any kind of new content.
"""

import os
import sys

TOKEN = b"<!--ORIGINALTEXT-->"


def lines_of(data):
    """The lines as the program reads them: each with its newline, the last
    one may have none."""
    parts = data.split(b"\n")
    lines = [p + b"\n" for p in parts[:-1]]
    if parts[-1]:
        lines.append(parts[-1])
    return lines


def markers(command, tag):
    """The start and end marker of a command for a tag (a to z raised)."""
    raised = bytes(c - 32 if 97 <= c <= 122 else c for c in tag)
    if command in ("/t", "/r", "/fd", "/ft"):
        return b"<!--" + raised + b"-->", b"<!--/" + raised + b"-->"
    return b"<" + raised + b">", b"</" + raised + b">"


def patch(data, start, end, fill):
    """(new page or None for a section never closed, dots). A start marker is
    looked for from the start of each line, the first end marker after it
    closes the section, and the rest of that line is copied as it is.
    fill(old content) gives (new content, dots of making it)."""
    lines = lines_of(data)
    out, dots, inside, old = [], len(lines) + 1, False, []
    for line in lines:
        pos = 0
        if not inside:
            hit = line.find(start)
            if hit < 0:
                out.append(line)
                continue
            pos = hit + len(start)
            out.append(line[:pos])
            inside, old = True, []
        hit = line.find(end, pos)
        if hit < 0:
            old.append(line[pos:])
            continue
        old.append(line[pos:hit])
        content, more = fill(b"".join(old))
        out += [content, end, line[hit + len(end):]]
        dots += more
        inside = False
    return (None if inside else b"".join(out)), dots


def text_fill(text):
    """"/t": every section gets the text."""
    return lambda old: (text, 0)


def replace_fill(replace):
    """"/r": every section gets the whole replace file; the first token of
    a line stands for the old content at the first token line, and for
    nothing at later ones."""
    rep = lines_of(replace)

    def fill(old):
        out, dots, first = [], len(rep) + 1, True
        for line in rep:
            at = line.find(TOKEN)
            if at < 0:
                out.append(line)
                continue
            out.append(line[:at])
            if first:
                out.append(old)
                dots += len(lines_of(old)) + 1
                first = False
            else:
                dots += 1
            out.append(line[at + len(TOKEN):])
        return b"".join(out), dots
    return fill


def read(path):
    with open(path, "rb") as f:
        return f.read()


def main(argv):
    what, start, end = argv[0], os.fsencode(argv[1]), os.fsencode(argv[2])
    if what == "sections":
        found = []
        patch(read(argv[3]), start, end, lambda old: found.append(old) or (b"", 0))
        for old in found:
            print(len(lines_of(old)))
        return 0
    if what == "replace":
        rest = argv[3:]
        for page, replace, want in zip(rest[0::3], rest[1::3], rest[2::3]):
            new, dots = patch(read(page), start, end, replace_fill(read(replace)))
            if want != "-" and new is not None:
                with open(want, "wb") as f:
                    f.write(new)
            print(dots)
        return 0
    raise SystemExit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
