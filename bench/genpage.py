#!/usr/bin/env python3
"""Writes HTML pages of a given size with sections for the benchmark.

The lines look like the pages the tool meets: indented markup of mixed
length with German and other UTF-8 text, comments and other tags that
resemble the markers without being them, and sections of the chosen tag
that stand on one line or run over several lines.

  genpage.py --size 256M --every 500 page.html      one page, many lines
  genpage.py --size 64M --single-line page.html     minified, one section near the end
  genpage.py --size 8K --every 50 --count 2000 dir  many small pages

The tests make their pages here too, from parts in order (make_test_page):

  genpage.py --crlf --latin1 --no-final-newline page.html \
      --parts markup:16M:50 section:230000 markup:16M:50

Run as a module, make_page() returns the bytes of one page.
"""

import argparse
import os
import random
import sys

WORDS = (
    "Übersicht Größe Straße für Änderung Öffnungszeiten Bürgerbüro Maßnahmen "
    "Grüße Veranstaltung Anfahrt Kontakt Impressum Datenschutz Neuigkeiten "
    "Gemeinde Rathaus Sitzung Bekanntmachung Haushalt Schule Kindergarten "
    "Sportverein Feuerwehr Friedhof Bücherei Gebühren Formulare Wahlen "
    "und der die das mit von zu im am über unter nach vor während wegen "
    "café naïve crème brûlée São Paulo Kraków Zürich Malmö Ærø Øresund "
    "€ 12,50 — „Zitat“ »Hinweis« 10 % 2024 ½ ° № ★ 日本語 中文 Ελληνικά Русский"
).split()

CLASSES = "main content nav-item teaser footer header col-md-6 row card btn btn-primary".split()
SLUGS = "start aktuelles rathaus buergerservice kontakt impressum termine archiv".split()


def _text(rng, lo, hi):
    return " ".join(rng.choice(WORDS) for _ in range(rng.randint(lo, hi)))


def _line(rng):
    """One line of markup without its newline."""
    indent = " " * (2 * rng.randint(0, 5))
    kind = rng.random()
    if kind < 0.30:
        body = f'<p class="{rng.choice(CLASSES)}">{_text(rng, 3, 12)}</p>'
    elif kind < 0.50:
        slug = rng.choice(SLUGS)
        body = f'<li><a href="/{slug}/{rng.randint(1, 999)}.html">{_text(rng, 1, 4)}</a></li>'
    elif kind < 0.62:
        body = f'<div class="{rng.choice(CLASSES)} {rng.choice(CLASSES)}">'
    elif kind < 0.72:
        body = "</div>"
    elif kind < 0.78:
        body = f"<td>{rng.randint(0, 99999)}</td><td>{_text(rng, 1, 3)}</td>"
    elif kind < 0.82:
        # Comments that start like the markers and are not them.
        body = rng.choice((
            "<!-- Navigation -->", "<!--NAVIGATION-->", "<!--FOOTER-->", "<!--/FOOTER-->",
            "<!-- nav -->", "<!--[if lt IE 9]><script src=\"html5.js\"></script><![endif]-->",
            "<nav>", "</nav>", "<!--NA-->", "<!--/NAV->",
        ))
    elif kind < 0.86:
        body = f'<img src="/bilder/{rng.randint(1, 9999)}.jpg" alt="{_text(rng, 2, 5)}" width="320">'
    elif kind < 0.90:
        body = ""
    elif kind < 0.97:
        # A long paragraph.
        body = f"<p>{_text(rng, 18, 36)}</p>"
    else:
        body = f'<script>var x{rng.randint(0, 99)} = "{_text(rng, 2, 6)}";</script>'
    return (indent + body).encode()


def _section(rng, start, end, multi):
    """The lines of one section, each without its newline."""
    if not multi:
        return [b"  <div>" + start + _text(rng, 2, 6).encode() + end + b"</div>"]
    lines = [b"  " + start + b"<ul>"]
    for _ in range(rng.randint(2, 12)):
        lines.append(b'    <li><a href="/' + rng.choice(SLUGS).encode() + b'.html">'
                     + _text(rng, 1, 3).encode() + b"</a></li>")
    lines.append(b"  </ul>" + end + b" <!-- Ende -->")
    return lines


def markers(tag, kind="comment"):
    tag = tag.upper().encode()
    if kind == "comment":
        return b"<!--" + tag + b"-->", b"<!--/" + tag + b"-->"
    return b"<" + tag + b">", b"</" + tag + b">"


def _head(rng):
    return [b"<!DOCTYPE html>", b'<html lang="de">', b"<head>", b'<meta charset="utf-8">',
            b"<title>" + _text(rng, 2, 5).encode() + b"</title>", b"</head>", b"<body>"]


TAIL = [b"</body>", b"</html>"]


def make_page(size, every=500, tag="NAV", single_line=False, seed=1, kind="comment"):
    """About `size` bytes of page. A section comes every `every` lines,
    alternately on one line and over several; a single-line page has one
    section, near its end."""
    rng = random.Random(seed)
    start, end = markers(tag, kind)
    pool = _pool(rng, size)
    head = _head(rng)
    if single_line:
        parts, total = head[:], sum(map(len, head))
        section = b"".join(_section(rng, start, end, True))
        spot = int(size * 0.97)
        placed = False
        while total < size:
            if not placed and total >= spot:
                parts.append(section)
                total += len(section)
                placed = True
                continue
            piece = pool[rng.randrange(len(pool))].lstrip()
            parts.append(piece)
            total += len(piece)
        if not placed:
            parts.append(section)
        parts += TAIL
        return b"".join(parts) + b"\n"

    lines = head + _body(rng, pool, size, every, start, end) + TAIL
    return b"\n".join(lines) + b"\n"


def _pool(rng, size):
    """A pool of lines keeps the generation fast; the order is still random."""
    return [_line(rng) for _ in range(min(4096, size // 40 + 16))]


def _body(rng, pool, size, every, start, end, encode=None):
    """About `size` bytes of lines from the pool, each without its newline,
    with a section every `every` lines (none for 0), alternately on one line
    and over several. `encode` turns the UTF-8 of a section into the bytes
    the pool is in."""
    lines, total, count = [], 0, 0
    multi = False
    while total < size:
        if every > 0 and count % every == every - 1:
            block = _section(rng, start, end, multi)
            if encode:
                block = [encode(line) for line in block]
            multi = not multi
        else:
            block = rng.choices(pool, k=min(64, max(1, every - 1 - count % every))) \
                if every > 0 else rng.choices(pool, k=64)
        for line in block:
            lines.append(line)
            total += len(line) + 1
        count += len(block)
    return lines


def make_test_page(parts, tag="NAV", seed=1, kind="comment", crlf=False, latin1=False,
                   final_newline=True):
    """A page for the tests, put together from `parts` in order:

      markup:SIZE:EVERY  about SIZE bytes of markup lines, a section every EVERY lines
      lines:N:TEXT       N lines that are TEXT
      line:N:C           one line of N bytes C
      section:N          one section whose old content is N lines (0: on its one line)

    between the head and the end of an HTML page. With `crlf` every line
    ends in CR LF, with `latin1` the text is Latin-1 (what it cannot hold
    becomes "?"), and without `final_newline` the last line has no end."""
    rng = random.Random(seed)
    start, end = markers(tag, kind)

    def encode(line):
        return line.decode().encode("latin-1", "replace") if latin1 else line

    lines = [encode(line) for line in _head(rng)]
    for part in parts:
        what, _, rest = part.partition(":")
        if what == "markup":
            size, every = rest.split(":")
            size = parse_size(size)
            pool = [encode(line) for line in _pool(rng, size)]
            lines += _body(rng, pool, size, int(every), start, end, encode)
        elif what == "lines":
            count, text = rest.split(":", 1)
            lines += [encode(text.encode())] * int(count)
        elif what == "line":
            count, char = rest.split(":", 1)
            lines.append(encode(char.encode()) * int(count))
        elif what == "section":
            count = int(rest)
            if count == 0:
                lines.append(b"<p>" + start + b"old" + end + b"</p>")
            else:
                lines.append(b"<div>" + start)
                lines += [b"old line %d" % i for i in range(count)]
                lines.append(end + b"</div>")
        else:
            raise SystemExit(f"genpage: unknown part {part!r}")
    lines += TAIL
    newline = b"\r\n" if crlf else b"\n"
    return newline.join(lines) + (newline if final_newline else b"")


def parse_size(text):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    text = text.strip().upper().removesuffix("IB").removesuffix("B")
    if text and text[-1] in units:
        return int(float(text[:-1]) * units[text[-1]])
    return int(text)


def main(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("out", help="the page, or with --count a directory of pages")
    p.add_argument("--size", default="1M", help="bytes per page, with K, M or G (1M)")
    p.add_argument("--every", type=int, default=500, help="a section every N lines (500)")
    p.add_argument("--tag", default="NAV", help="the section tag (NAV)")
    p.add_argument("--tags", action="store_true", help="<TAG> markers instead of comments")
    p.add_argument("--single-line", action="store_true", help="one line, one section near the end")
    p.add_argument("--count", type=int, default=0, help="write this many pages into a directory")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--parts", nargs="+", metavar="PART",
                   help="a page for the tests from these parts (see make_test_page)")
    p.add_argument("--crlf", action="store_true", help="with --parts: lines end in CR LF")
    p.add_argument("--latin1", action="store_true", help="with --parts: Latin-1 text")
    p.add_argument("--no-final-newline", action="store_true",
                   help="with --parts: the last line has no newline")
    a = p.parse_args(argv)
    kind = "tag" if a.tags else "comment"
    if a.parts:
        with open(a.out, "wb") as f:
            f.write(make_test_page(a.parts, a.tag, a.seed, kind, a.crlf, a.latin1,
                                   not a.no_final_newline))
        return 0
    size = parse_size(a.size)
    if a.count == 0:
        with open(a.out, "wb") as f:
            f.write(make_page(size, a.every, a.tag, a.single_line, a.seed, kind))
        return 0
    os.makedirs(a.out, exist_ok=True)
    for i in range(a.count):
        with open(os.path.join(a.out, f"page{i:05d}.html"), "wb") as f:
            f.write(make_page(size, a.every, a.tag, a.single_line, a.seed + i, kind))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
