#!/usr/bin/env bash
# "/t" and "/nt" over a corpus of real pages (the sibling checkout "shared"),
# each result checked against a small reference of the marker rules written
# here in Python and run on the same bytes; and "--check" against what the
# run then does.
source "$(dirname "$0")/lib.sh"

PAGES=$(readlink -m "$(dirname "$0")/../../../shared/pages/html")
if [ ! -d "$PAGES" ]; then
  echo "no page corpus at $PAGES: skipped"
  exit 77
fi
if ! command -v python3 >/dev/null; then
  echo "no python3 for the reference: skipped"
  exit 77
fi

REFERENCE=$SUITE_TMP/reference.py
cat >"$REFERENCE" <<'EOF'
"""Runs the program on every page of a directory and compares each result
with what the marker rules give for the same bytes."""
import os
import subprocess
import sys

program, pages, command, tag, text = sys.argv[1:6]
tag_bytes = os.fsencode(tag)
text_bytes = os.fsencode(text)

raised = bytes(c - 32 if 97 <= c <= 122 else c for c in tag_bytes)
if command in ("/t", "/r"):
    start, end = b"<!--" + raised + b"-->", b"<!--/" + raised + b"-->"
else:
    start, end = b"<" + raised + b">", b"</" + raised + b">"


def lines_of(data):
    parts = data.split(b"\n")
    lines = [p + b"\n" for p in parts[:-1]]
    if parts[-1]:
        lines.append(parts[-1])
    return lines


def reference(data):
    """The new content, or None for a section that is never closed."""
    if start not in data:
        return data
    out = []
    seeking_end = False
    for line in lines_of(data):
        pos = 0
        if not seeking_end:
            hit = line.find(start)
            if hit < 0:
                out.append(line)
                continue
            out.append(line[: hit + len(start)])
            pos = hit + len(start)
            seeking_end = True
        hit = line.find(end, pos)
        if hit < 0:
            continue
        out += [text_bytes, end, line[hit + len(end):]]
        seeking_end = False
    return None if seeking_end else b"".join(out)


def backup_of(name):
    dot = name.find(".")
    return (name + "." if dot < 0 else name[: dot + 1]) + "bak"


def read(path):
    with open(path, "rb") as f:
        return f.read()


problems = []
counts = {"replaced": 0, "unchanged": 0, "unclosed": 0}
for name in sorted(os.listdir(pages)):
    path = os.path.join(pages, name)
    backup = os.path.join(pages, backup_of(name))
    old = read(path)
    old_mode = os.stat(path).st_mode
    earlier = read(backup) if os.path.exists(backup) else None
    want = reference(old)
    dots = b"." * (old.count(b"\n") + (1 if old and not old.endswith(b"\n") else 0) + 1)
    run = subprocess.run([program, command, name, tag, text], cwd=pages,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    got = read(path)
    if want is None:
        counts["unclosed"] += 1
        message = b"\nDie Datei " + os.fsencode(name) + b" enthaelt " + start + b" ohne " + end + b" !\n\n"
        wanted = (1, dots + message, old)
        now_backup = read(backup) if os.path.exists(backup) else None
        if now_backup != earlier:
            problems.append(f"{name}: the backup changed on an unclosed section")
    else:
        counts["replaced" if want != old else "unchanged"] += 1
        wanted = (0, dots, want)
        if not os.path.exists(backup) or read(backup) != old:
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
EOF

# corpus CMD TAG TEXT: every page of a fresh copy of the corpus through one
# command; the summary of the reference is left in the file "summary".
corpus() {
  cp -r "$PAGES" pages
  chmod -R u+w pages
  python3 "$REFERENCE" "$KLAMMERER" pages "$1" "$2" "$3" >summary 2>problems ||
    fail "$(head -c 3000 problems)"
  cat summary
}

# at_least N KIND: at least N pages came out KIND (replaced, unchanged,
# unclosed), so that the choice of tag still means something for the corpus.
at_least() {
  local n
  n=$(sed -n "s/.* \([0-9]*\) $2.*/\1/p" summary)
  [ "${n:-0}" -ge "$1" ] || fail "only ${n:-0} pages $2, expected at least $1"
}

test_title_tags() {
  # <TITLE> stands in the older pages; <title> elsewhere is no match.
  corpus /nt title "Neuer Titel"
  at_least 30 replaced
}

test_comment_tag_that_occurs_only_in_another_case() {
  # Javadoc's <!--NewPage--> is no <!--NEWPAGE-->: every page comes back as it was.
  [ -n "$(grep -rl -- '<!--NewPage-->' "$PAGES" | head -1)" ] || fail "no page with <!--NewPage-->"
  corpus /t newpage "x"
  at_least "$(ls "$PAGES" | wc -l)" unchanged
}

test_empty_comment_tag() {
  # "<!---->" occurs in some pages, its end "<!--/-->" hardly ever.
  corpus /t "" "leer"
  at_least 1 unclosed
}

test_paragraph_tags() {
  # Upper-case <P> in old pages: sections over lines, and unclosed ones.
  corpus /nt p "Absatz"
  at_least 1 replaced
  at_least 1 unclosed
}

# agree ARG...: "--check ARG..." on every page of a fresh copy of the
# corpus (the page's name in place of PAGE), then the run itself; the run
# must do what the check said. A page found unchanged comes out byte for
# byte the same, one that would change comes out different, and after a
# message the run shows the same message. Counts go to "summary".
agree() {
  local name args line same=0 changed=0 failed=0 sections
  rm -rf pages
  cp -r "$PAGES" pages
  chmod -R u+w pages
  cd pages || return
  for name in *; do
    args=("${@/#PAGE/$name}")
    cp "$name" ../before
    "$KLAMMERER" --check "${args[@]}" >../check.out 2>&1
    local check_rc=$?
    cmp -s "$name" ../before || fail "$name: the check changed the page"
    "$KLAMMERER" "${args[@]}" >../run.out 2>&1
    local run_rc=$?
    line=$(cat ../check.out)
    sections=$(sed -n 's/.*(\([0-9]*\) Abschnitte)\.$/\1/p' ../check.out)
    case $check_rc in
      0)
        same=$((same + 1))
        [ "$line" = "Die Datei $name bleibt unveraendert ($sections Abschnitte)." ] ||
          fail "$name: check said: $line"
        [ "$run_rc" = 0 ] || fail "$name: unchanged, but the run ended with $run_rc"
        cmp -s "$name" ../before || fail "$name: the check said unchanged, the run changed it"
        ;;
      1)
        changed=$((changed + 1))
        [ "$line" = "Die Datei $name wuerde geaendert ($sections Abschnitte)." ] &&
          [ "$sections" -gt 0 ] || fail "$name: check said: $line"
        [ "$run_rc" = 0 ] || fail "$name: would change, but the run ended with $run_rc"
        cmp -s "$name" ../before && fail "$name: the check said changed, the run left it"
        ;;
      2)
        failed=$((failed + 1))
        [ "$run_rc" = 1 ] || fail "$name: the check showed a message, the run ended with $run_rc"
        cmp -s "$name" ../before || fail "$name: changed after a message"
        LC_ALL=C sed '1s/^\.*//' ../run.out | tail -c +2 | cmp -s - ../check.out ||
          fail "$name: the check showed $(head -c 200 ../check.out), the run $(tail -c 200 ../run.out)"
        ;;
      *) fail "$name: check status $check_rc: $line" ;;
    esac
  done
  cd ..
  echo "--check $*: $same unchanged, $changed changed, $failed message" | tee summary
}

# The counts of the last agree(): at_least N KIND (unchanged, changed, message).
agreed_at_least() {
  local n
  n=$(sed -n "s/.* \([0-9]*\) $2.*/\1/p" summary)
  [ "${n:-0}" -ge "$1" ] || fail "only ${n:-0} pages $2, expected at least $1"
}

test_check_agrees_with_the_run() {
  local all
  all=$(ls "$PAGES" | wc -l)
  # A comment tag that no page has, and one that occurs (unclosed).
  agree /t PAGE nosuchtag x
  agreed_at_least "$all" unchanged
  agree /t PAGE "" leer
  agreed_at_least 1 message
  agreed_at_least 200 unchanged
  # Sections that close: every page with <TITLE> would change; after the
  # runs, a check with the same text finds each unchanged.
  agree /nt PAGE title "Neuer Titel"
  agreed_at_least 30 changed
  for name in $(cd "$PAGES" && grep -l '<TITLE>' -- *); do
    "$KLAMMERER" --check /nt "pages/$name" title "Neuer Titel" >check.out
    [ $? = 0 ] && grep -q 'bleibt unveraendert ([1-9][0-9]* Abschnitte)' check.out ||
      fail "$name after the run: $(cat check.out)"
  done
  agree /nt PAGE p Absatz
  agreed_at_least 1 changed
  agreed_at_least 1 message
  # No page has a date stamp: every one is current.
  agree /fd PAGE
  agreed_at_least "$all" unchanged
}

run_suite
