#!/usr/bin/env bash
# "/t" and "/nt" over a corpus of real pages (the sibling checkout "shared"),
# each result checked against the marker rules written out in Python
# (tests/lib/rules.py, by pages_reference.py) and run on the same bytes;
# "--check" against what the run then does, and "--diff" applied with patch
# against the page the run then leaves.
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
# unclosed; after agree: unchanged, changed, message), so that the choice
# of tag still means something for the corpus.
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

# checked ARG...: "--check ARG..." as k runs it, its stdout in check.out
# beside the copy of the corpus, the status in CHECK_RC; nothing on stderr.
checked() {
  OUT_FILE=$CASE_DIR/check.out ERR_FILE=$CASE_DIR/check.err k --check "$@"
  CHECK_RC=$RC
  OUT_FILE=$CASE_DIR/check.out ERR_FILE=$CASE_DIR/check.err expect_no_stderr
  CHECK_LINE=$(OUT_FILE=$CASE_DIR/check.out stdout_text)
}

# agree ARG...: "--check ARG..." on every page of a fresh copy of the
# corpus (the page's name in place of PAGE), then the run itself; the run
# must do what the check said. A page found unchanged comes out byte for
# byte the same, one that would change comes out different, and after a
# message the run shows the same message. Counts go to "summary".
agree() {
  local name args same=0 changed=0 failed=0 sections run_rc
  CASE_DIR=$PWD
  rm -rf pages
  cp -r "$PAGES" pages
  chmod -R u+w pages
  cd pages || return
  for name in *; do
    args=("${@/#PAGE/$name}")
    cp "$name" ../before
    checked "${args[@]}"
    cmp -s "$name" ../before || fail "$name: the check changed the page"
    OUT_FILE=../run.out ERR_FILE=../run.err k "${args[@]}"
    run_rc=$RC
    OUT_FILE=../run.out ERR_FILE=../run.err expect_no_stderr
    sections=$(sed -n 's/.*(\([0-9]*\) Abschnitte)\.$/\1/p' <<<"$CHECK_LINE")
    case $CHECK_RC in
      0)
        same=$((same + 1))
        [ "$CHECK_LINE" = "Die Datei $name bleibt unveraendert ($sections Abschnitte)." ] ||
          fail "$name: check said: $CHECK_LINE"
        [ "$run_rc" = 0 ] || fail "$name: unchanged, but the run ended with $run_rc"
        cmp -s "$name" ../before || fail "$name: the check said unchanged, the run changed it"
        ;;
      1)
        changed=$((changed + 1))
        [ "$CHECK_LINE" = "Die Datei $name wuerde geaendert ($sections Abschnitte)." ] &&
          [ "$sections" -gt 0 ] || fail "$name: check said: $CHECK_LINE"
        [ "$run_rc" = 0 ] || fail "$name: would change, but the run ended with $run_rc"
        cmp -s "$name" ../before && fail "$name: the check said changed, the run left it"
        ;;
      2)
        failed=$((failed + 1))
        [ "$run_rc" = 1 ] || fail "$name: the check showed a message, the run ended with $run_rc"
        cmp -s "$name" ../before || fail "$name: changed after a message"
        # The run's message stands after its dots and a newline.
        cmp -s <(OUT_FILE=../run.out stdout_text | LC_ALL=C sed '1s/^\.*//' | tail -c +2) \
          <(OUT_FILE=../check.out stdout_text) ||
          fail "$name: the check showed $(head -c 200 ../check.out), the run $(tail -c 200 ../run.out)"
        ;;
      *) fail "$name: check status $CHECK_RC: $CHECK_LINE" ;;
    esac
  done
  cd ..
  echo "--check $*: $same unchanged, $changed changed, $failed message" | tee summary
}

test_check_agrees_with_the_run() {
  local all name
  all=$(ls "$PAGES" | wc -l)
  # A comment tag that no page has, and one that occurs (unclosed).
  agree /t PAGE nosuchtag x
  at_least "$all" unchanged
  agree /t PAGE "" leer
  at_least 1 message
  at_least 200 unchanged
  # Sections that close: every page with <TITLE> would change; after the
  # runs, a check with the same text finds each unchanged.
  agree /nt PAGE title "Neuer Titel"
  at_least 30 changed
  for name in $(cd "$PAGES" && grep -l '<TITLE>' -- *); do
    checked /nt "pages/$name" title "Neuer Titel"
    [ "$CHECK_RC" = 0 ] && grep -q 'bleibt unveraendert ([1-9][0-9]* Abschnitte)' <<<"$CHECK_LINE" ||
      fail "$name after the run: $CHECK_LINE"
  done
  agree /nt PAGE p Absatz
  at_least 1 changed
  at_least 1 message
  # No page has a date stamp: every one is current.
  agree /fd PAGE
  at_least "$all" unchanged
}

# plant FILE SECTION: SECTION put into FILE in the middle of its bytes
# (which may be the middle of a line).
plant() {
  local size half
  size=$(wc -c <"$1")
  half=$((size / 2))
  { head -c "$half" "$1"; printf '%s' "$2"; tail -c +$((half + 1)) "$1"; } >"$1.planted"
  mv "$1.planted" "$1"
}

# diff_agrees SECTION ARG...: on every page of a fresh copy of the corpus
# (with SECTION planted, unless it is empty), "--diff ARG..." (the page's
# path in place of PAGE), then the run itself. A page whose diff is empty
# (status 0) comes out as it was; otherwise the diff, applied with patch
# to a copy of the page, gives the run's page byte for byte; after a
# message (status 2) the run shows the same message. Counts go to "summary".
diff_agrees() {
  local planted=$1 name args same=0 changed=0 failed=0 diff_rc
  shift
  rm -rf pages tree
  cp -r "$PAGES" pages
  chmod -R u+w pages
  mkdir -p tree/pages
  for name in pages/*; do
    name=${name#pages/}
    [ -z "$planted" ] || plant "pages/$name" "$planted"
    args=("${@/#PAGE/pages/$name}")
    cp "pages/$name" "tree/pages/$name"
    OUT_FILE=diff.out ERR_FILE=diff.err k --diff "${args[@]}"
    diff_rc=$RC
    OUT_FILE=diff.out ERR_FILE=diff.err expect_no_stderr
    cmp -s "pages/$name" "tree/pages/$name" || fail "$name: the diff changed the page"
    OUT_FILE=run.out ERR_FILE=run.err k -q "${args[@]}"
    case $diff_rc in
      0)
        same=$((same + 1))
        [ ! -s diff.out ] || fail "$name: status 0 and a diff"
        [ "$RC" = 0 ] && cmp -s "pages/$name" "tree/pages/$name" ||
          fail "$name: no diff, but the run ended with $RC or changed the page"
        ;;
      1)
        changed=$((changed + 1))
        [ "$RC" = 0 ] || fail "$name: a diff, but the run ended with $RC"
        (cd tree && patch --binary -p1 -s <../diff.out) >patch.log 2>&1 ||
          fail "$name: patch: $(head -c 500 patch.log)"
        cmp -s "pages/$name" "tree/pages/$name" || fail "$name: the diff applied is not the run's page"
        ;;
      2)
        failed=$((failed + 1))
        [ "$RC" = 1 ] && cmp -s run.out diff.out || fail "$name: the diff said $(head -c 200 diff.out), the run $(head -c 200 run.out)"
        ;;
      *) fail "$name: diff status $diff_rc" ;;
    esac
  done
  echo "--diff $*: $same unchanged, $changed changed, $failed message" | tee summary
}

test_diff_applies_as_the_run() {
  local all
  all=$(ls "$PAGES" | wc -l)
  need_tool patch patch
  diff_agrees "" /nt PAGE title "Neuer Titel"
  at_least 30 changed
  diff_agrees '<!--PLANTED-->alt<!--/PLANTED-->' /t PAGE planted "neu"
  at_least "$all" changed
  printf '<div>\n<!--ORIGINALTEXT-->\n</div>\n' >wrap.txt
  diff_agrees $'<!--PLANTED-->\nalt 1\nalt 2\n<!--/PLANTED-->' /r PAGE planted "$PWD/wrap.txt"
  at_least "$all" changed
  diff_agrees '<!--FILEDATE-->?<!--/FILEDATE-->' /fd PAGE
  at_least "$all" changed
}

run_suite
