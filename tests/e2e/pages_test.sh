#!/usr/bin/env bash
# "/t" and "/nt" over a corpus of real pages (the sibling checkout "shared"),
# each result checked against the marker rules written out in Python
# (tests/lib/rules.py, by pages_reference.py) and run on the same bytes.
source "$(dirname "$0")/../lib/harness.sh"

# The corpus lies beside the source tree, as shared/ beside a checkout (CI
# lays a copy there too); KLAMMERER_PAGES may name another folder of pages.
PAGES=${KLAMMERER_PAGES:-$(readlink -m "$(dirname "$0")/../../../shared/pages/html")}
[ -d "$PAGES" ] || skip_suite "no page corpus at $PAGES"
need_python3 "the reference"
REFERENCE=$(cd "$(dirname "$0")" && pwd)/pages_reference.py

# corpus CMD TAG TEXT: every page of a fresh copy of the corpus through one
# command; the summary of the reference is left in the file "summary".
corpus() {
  cp -r "$PAGES" pages
  chmod -R u+w pages
  python3 "$REFERENCE" "$KLAMMERER" pages "$1" "$2" "$3" "$(stdout_newline)" \
    >summary 2>problems ||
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

run_suite
