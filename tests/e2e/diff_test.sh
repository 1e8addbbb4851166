#!/usr/bin/env bash
# "--diff": a check that shows what the run would change as a unified diff,
# written byte for byte, which patch and git apply turn into the run's page.
source "$(dirname "$0")/../lib/harness.sh"

# k_diff ARG...: "klammerer --diff ARG..." in this directory; fails the case
# when anything on disk is different afterwards or stderr is not empty.
k_diff() { k_leaving_disk --diff "$@"; }

# applies_as_run ARG...: "--diff ARG..." on page.html ends with status 1;
# its output is what diff -u shows between the page and what the run then
# makes of it, and patch (and, with GIT=1, git apply) turn a copy of the
# page into that page, byte for byte.
applies_as_run() {
  cp page.html orig.html
  k_diff "$@"
  expect_status 1
  cp "$OUT_FILE" the.diff
  k -q "$@"
  expect_status 0
  diff -a -u --label a/page.html --label b/page.html orig.html page.html >want.diff
  cmp -s the.diff want.diff ||
    fail "the diff is"$'\n'"$(cat -A the.diff | head -40)"$'\n'"diff -u shows"$'\n'"$(cat -A want.diff | head -40)"
  rm -rf tree && mkdir tree && cp orig.html tree/page.html
  (cd tree && patch --binary -p1 -s <../the.diff) >patch.log 2>&1 || fail "patch: $(cat patch.log)"
  cmp -s tree/page.html page.html || fail "patch made $(od -c tree/page.html | head -5)"
  if [ "${GIT:-0}" = 1 ]; then
    rm -rf tree && mkdir tree && cp orig.html tree/page.html
    (cd tree && git apply ../the.diff) >apply.log 2>&1 || fail "git apply: $(cat apply.log)"
    cmp -s tree/page.html page.html || fail "git apply made $(od -c tree/page.html | head -5)"
  fi
}

# diff_row FORMAT [ARG...]: page.html from the printf FORMAT, then
# applies_as_run with ARG... (default: /t page.html t new).
diff_row() {
  case_row "$1"
  fresh_dir
  # shellcheck disable=SC2059
  printf -- "$1" >page.html
  shift
  [ $# -gt 0 ] || set -- /t page.html t new
  applies_as_run "$@"
}

S='<!--T-->old<!--/T-->'

test_corners() {
  # The change in the first and in the last line, with less context there.
  GIT=1 diff_row "$S\na\nb\nc\nd\ne\n"
  GIT=1 diff_row "a\nb\nc\nd\ne\n$S\n"
  # Four, six, seven and eight unchanged lines between two changes: up
  # to six they share a hunk.
  GIT=1 diff_row "a\n$S\n1\n2\n3\n4\n$S\nz\n"
  diff_row "a\n$S\n1\n2\n3\n4\n5\n6\n$S\nz\n"
  diff_row "a\n$S\n1\n2\n3\n4\n5\n6\n7\n$S\nz\n"
  GIT=1 diff_row "a\n$S\n1\n2\n3\n4\n5\n6\n7\n8\n$S\nz\n"
  # Adjacent changes: all old lines, then all new ones.
  diff_row "a\n$S\n$S\n$S\nz\n"
  # CR LF lines, and a CR alone.
  GIT=1 diff_row "a\r\nb\r\n$S\r\nc\r\nd\r\n"
  diff_row "a\rb\n$S\rc\n"
  # No newline at the end: the change in the last line, in the context
  # at the end, and far from it.
  GIT=1 diff_row "a\nb\n$S"
  GIT=1 diff_row "a\n$S\nb\nlast"
  diff_row "$S\n1\n2\n3\n4\n5\n6\n7\n8\nlast"
  # A replacement that ends the last line, one that cuts a page short.
  diff_row "a\n<!--T-->old<!--/T-->x" /t page.html t $'new\n'
  # Sections that remove lines and add them.
  GIT=1 diff_row "a\n<!--T-->\nold 1\nold 2\n<!--/T-->\nb\n"
  printf 'one\ntwo\nthree\n' >"$SUITE_TMP/lines.txt"
  GIT=1 diff_row "a\n$S\nb\n" /r page.html t "$SUITE_TMP/lines.txt"
  diff_row "a\n<!--T-->\nx\n<!--/T--> rest\nb\n" /t page.html t $'\nx\n\ny'
  # The old content kept by the token, with lines after it: the unchanged
  # lines stay context.
  printf '<!--ORIGINALTEXT-->\nadded\n' >"$SUITE_TMP/token.txt"
  GIT=1 diff_row "a\n<!--T-->\nline 1\nline 2\n<!--/T-->\nb\n" /r page.html t "$SUITE_TMP/token.txt"
  # Latin-1, NUL and 0xFF bytes, in the page and in the text.
  diff_row "\344\0\377\n$S\0\377\n\344\n" /t page.html t $'neu\344\377'
  # Two sections on one line: only the first is replaced.
  diff_row "a\n$S $S\nb\n"
  # The other commands.
  diff_row "a\n<T>old</T>\n" /nt page.html t new
  diff_row "a\n<T>old</T>\n" /nr page.html t "$SUITE_TMP/lines.txt"
}

# A page of one long line with its section in the middle, and a hunk of
# many lines with a section at each end, beyond the blocks of a read.
test_long_lines_and_hunks() {
  head -c 300000 /dev/zero | tr '\0' 'x' >long
  { cat long; printf '%s' "$S"; cat long; } >page.html
  applies_as_run /t page.html t new
  fresh_dir
  { printf '%s\n' "$S"; seq 1 6; seq 1 100000 | sed 's/^/<!--T-->/; s/$/<!--\/T-->/'; } >page.html
  applies_as_run /t page.html t ""
}

# Nothing to change: no output at all, status 0, as for an empty page.
test_no_change_no_output() {
  local args
  printf 'a\n<!--T-->new<!--/T-->\n<!--T-->new<!--/T-->' >page.html
  printf '<!--ORIGINALTEXT-->' >token.txt
  : >empty.html
  for args in "/t page.html t new" "/t empty.html t x" "/r page.html t token.txt" "/t page.html none x"; do
    case_row "$args"
    # shellcheck disable=SC2086
    k_diff $args
    expect_status 0
    expect_output ""
  done
}

# "--check --diff" is "--diff", in either order; an option twice is none.
test_with_check() {
  printf 'a\n%s\n' "$S" >page.html
  k_diff /t page.html t new
  cp "$OUT_FILE" alone.diff
  grep -q '^+<!--T-->new<!--/T-->$' alone.diff || fail "no diff: $(cat alone.diff)"
  for order in "--check --diff" "--diff --check" "-q --diff --check"; do
    case_row "$order"
    # shellcheck disable=SC2086
    k $order /t page.html t new
    expect_status 1
    cmp -s "$OUT_FILE" alone.diff || fail "stdout $(head -c 300 "$OUT_FILE" | od -c | head)"
  done
  k --diff --diff /t page.html t new
  expect_status 2
  expect_output $'Bitte geben Sie ein Kommando mit /... an.\n\n'
}

# A message comes alone, with status 2, also after sections that changed.
test_messages() {
  printf '%s\n%s\n<!--T-->open\n' "$S" "$S" >open.html
  k_diff /t open.html t new
  expect_status 2
  expect_output $'Die Datei open.html enthaelt <!--T--> ohne <!--/T--> !\n\n'
  k_diff /t missing.html t new
  expect_status 2
  expect_output $'Die Datei missing.html existiert nicht !\n\n'
  printf '%s\n' "$S" >notes.bak
  k_diff /t notes.bak t new
  expect_status 2
  expect_output $'Die Sicherungsdatei notes.bak ist die Datei selbst !\n\n'
  k_diff /r open.html t missing.txt
  expect_status 2
  expect_output $'Die Datei missing.txt existiert nicht !\n\n'
  k_diff /t open.html t
  expect_status 2
  expect_output $'Bitte geben Sie mindestens 3 Parameter an\n'
}

# "/fd" and "/ft": the stamps the run would write, from the page's time.
test_stamps() {
  local cmd
  for cmd in /fd /ft; do
    case_row "$cmd"
    fresh_dir
    printf 'a\n<!--FILEDATE-->?<!--/FILEDATE--> <!--FILETIME-->?<!--/FILETIME-->\n' >page.html
    set_old_time page.html
    applies_as_run "$cmd" page.html
    k_diff "$cmd" page.html
    expect_status 0
    expect_output ""
  done
}

# The names in the first two lines, so that patch -p1 and git apply find
# the page from the folder the run started in; DECOY, a page of the name
# the tools would read a careless header as, stays as it was.
name_row() {
  local name=$1 want=$2 decoy=${3:-} tool
  case_row "$name"
  fresh_dir
  mkdir -p sub "$(dirname "$name")"
  printf 'a\n%s\n' "$S" >"$name"
  cp "$name" orig
  k_diff /t "$name" t new
  expect_status 1
  cp "$OUT_FILE" the.diff
  # shellcheck disable=SC2059
  [ "$(head -2 the.diff | od -c)" = "$(printf -- "$want" | od -c)" ] ||
    fail "the names are $(head -2 the.diff | od -c)"
  k -q /t "$name" t new
  for tool in "patch --binary -p1 -s" "git apply"; do
    rm -rf tree && mkdir -p tree/sub "tree/$(dirname "$name")" && cp orig "tree/${name#./}"
    [ -z "$decoy" ] || cp orig "tree/$decoy"
    # shellcheck disable=SC2086
    (cd tree && $tool <../the.diff) >tool.log 2>&1 || fail "$tool: $(cat tool.log)"
    cmp -s "tree/${name#./}" "$name" || fail "$tool made $(od -c "tree/${name#./}" | head -3)"
    [ -z "$decoy" ] || cmp -s "tree/$decoy" orig || fail "$tool patched the decoy $decoy"
  done
}

test_names() {
  name_row page.html '--- a/page.html\n+++ b/page.html\n'
  name_row ./page.html '--- a/page.html\n+++ b/page.html\n'
  name_row sub/page.html '--- a/sub/page.html\n+++ b/sub/page.html\n'
  name_row "my page.html" '--- a/my page.html\t\n+++ b/my page.html\t\n'
  name_row $'tab\tpage.html' '--- "a/tab\\tpage.html"\n+++ "b/tab\\tpage.html"\n'
  name_row $'new\nline.html' '--- "a/new\\nline.html"\n+++ "b/new\\nline.html"\n'
  name_row 'say "hi".html' '--- "a/say \\"hi\\".html"\n+++ "b/say \\"hi\\".html"\n'
  name_row 'back\slash.html' '--- "a/back\\\\slash.html"\n+++ "b/back\\\\slash.html"\n'
  name_row $'\344.html' '--- a/\344.html\n+++ b/\344.html\n'
  # Blanks at an end, which patch trims from a bare name: quoted.
  name_row "x.html " '--- "a/x.html "\n+++ "b/x.html "\n' x.html
  name_row "  x.html  " '--- "a/  x.html  "\n+++ "b/  x.html  "\n' x.html
  name_row " x.html" '--- a/ x.html\t\n+++ b/ x.html\t\n' x.html
  name_row "sub /x.html" '--- a/sub /x.html\t\n+++ b/sub /x.html\t\n' sub/x.html
  # "." and empty steps, which git apply refuses, go.
  name_row sub/./page.html '--- a/sub/page.html\n+++ b/sub/page.html\n'
  name_row ./sub//.//page.html '--- a/sub/page.html\n+++ b/sub/page.html\n'
}

# A page given by a symbolic link is patched through it, but neither tool
# patches through a link: both refuse the diff and leave the page.
test_symbolic_link_refused() {
  local tool
  printf 'a\n%s\n' "$S" >real.html
  ln -s real.html link.html
  k_diff /t link.html t new
  expect_status 1
  cp "$OUT_FILE" the.diff
  [ "$(head -1 the.diff)" = "--- a/link.html" ] || fail "$(head -1 the.diff)"
  for tool in "patch --binary -p1 -f -s" "git apply"; do
    case_row "$tool"
    rm -rf tree && mkdir tree && cp real.html tree/ && ln -s real.html tree/link.html
    # shellcheck disable=SC2086
    (cd tree && $tool <../the.diff) >tool.log 2>&1 && fail "$tool took it: $(cat tool.log)"
    cmp -s tree/real.html real.html || fail "$tool changed the page"
    [ -L tree/link.html ] || fail "$tool replaced the link"
  done
}

# The names the README warns of, written as typed: patch refuses one with
# "..", reads an absolute one from its own folder on (so it applies from
# the root), and git apply refuses both.
test_names_with_dots_and_absolute() {
  local dir=$PWD
  mkdir site tree
  printf 'a\n%s\n' "$S" >site/page.html
  k_diff /t "$dir/site/page.html" t new
  cp "$OUT_FILE" absolute.diff
  [ "$(head -1 absolute.diff)" = "--- a/$dir/site/page.html" ] || fail "$(head -1 absolute.diff)"
  cd site || return
  k_diff /t ../site/page.html t new
  cd .. || return
  cp site/"$OUT_FILE" dotdot.diff
  [ "$(head -1 dotdot.diff)" = "--- a/../site/page.html" ] || fail "$(head -1 dotdot.diff)"
  (cd tree && patch --binary -p1 -f --dry-run <../dotdot.diff) >patch.log 2>&1 && fail "patch took it"
  grep -q 'Ignoring potentially dangerous file name ../site/page.html' patch.log ||
    fail "patch said $(cat patch.log)"
  (cd tree && patch --binary -p1 -f --dry-run <../absolute.diff) >patch.log 2>&1 &&
    fail "patch found the page from below"
  patch -d / --binary -p1 -f --dry-run <absolute.diff >patch.log 2>&1 ||
    fail "patch from / said $(cat patch.log)"
  for d in absolute.diff dotdot.diff; do
    (cd tree && git apply --check "../$d") >apply.log 2>&1 && fail "git apply took $d"
    grep -q 'invalid path' apply.log || fail "git apply said $(cat apply.log)"
  done
}

# A page rewritten in place while its diff is printed: the printing is held
# by a reader that takes the first 100000 bytes, then changes the page far
# beyond the part printed, then takes the rest. Whatever the change, the
# diff ends where it stands with the message, and status 2.
test_rewritten_while_printed() {
  local change clean part message size newline
  message=$(mktemp "$SUITE_TMP/message.XXXXXX")
  printf 'Die Datei page.html wurde waehrend des Laufs geaendert !\n\n' >"$message"
  as_stdout "$message"
  printf 'a\n<!--T-->\n' >orig.html
  seq -f '%099g' 1 20000 >>orig.html
  printf '<!--/T-->\nz\n' >>orig.html
  cp orig.html page.html
  k_diff /t page.html t new
  expect_status 1
  clean=$(mktemp "$SUITE_TMP/clean.XXXXXX")
  cp "$OUT_FILE" "$clean"
  size=$(wc -c <orig.html)
  for change in \
    "same size, its lines moved|printf 'x\\nyyyy' | dd of=page.html bs=1 seek=1500000 conv=notrunc status=none" \
    "same size, one byte|printf 'Q' | dd of=page.html bs=1 seek=1500000 conv=notrunc status=none" \
    "longer|printf 'more\\n' >>page.html" \
    "shorter|truncate -s 1900000 page.html"; do
    case_row "${change%%|*}"
    cp orig.html page.html
    "$KLAMMERER" --diff /t page.html t new 2>"$ERR_FILE" |
      { head -c 100000 >"$OUT_FILE" && eval "${change#*|}" && cat >>"$OUT_FILE"; }
    RC=${PIPESTATUS[0]}
    expect_status 2
    expect_no_stderr
    part=$(($(wc -c <"$OUT_FILE") - $(wc -c <"$message")))
    cmp -s <(tail -c +$((part + 1)) "$OUT_FILE") "$message" ||
      fail "no message at the end: $(tail -c 100 "$OUT_FILE" | od -c | tail -4)"
    if [ "$part" -le 100000 ] || [ "$part" -ge "$(wc -c <"$clean")" ]; then
      fail "$part bytes before the message"
    fi
    # The part is the clean diff's start, a newline put before the message.
    newline=1
    ! crlf_stdout || newline=2
    cmp -s <(head -c $((part - newline)) "$OUT_FILE") <(head -c $((part - newline)) "$clean") ||
      fail "the part printed is no start of the diff"
    [ "$(wc -c <page.html)" != "$size" ] || [ "${change%%|*}" != longer ] || fail "the page did not grow"
  done
}

# within_bound WHAT: the peak of the last run (RSS_KB) is under 8 MiB, or
# under a sanitizer, whose own memory is measured in a tiny run of the
# same binary (SMALL_KB), 8 MiB above that.
within_bound() {
  echo "$1: $RSS_KB KB, a tiny diff $SMALL_KB KB"
  if [ "$SMALL_KB" -lt 4096 ]; then
    [ "$RSS_KB" -lt 8192 ] || fail "$1 took $RSS_KB KB"
  else
    [ "$((RSS_KB - SMALL_KB))" -lt 8192 ] || fail "$1 took $RSS_KB KB, a tiny diff $SMALL_KB KB"
  fi
}

# Memory stays small whatever the page: a section in the middle of a
# 256 MiB page, and one in a 64 MiB line, whose hunk is that line.
test_bounded_memory() {
  [ -x /usr/bin/time ] || skip_case "no /usr/bin/time (apt-get install time)"
  printf '%s\n' "$S" >small.html
  measure_rss "$KLAMMERER" --diff /t small.html t new
  expect_status 1
  SMALL_KB=$RSS_KB
  gen_page page.html --parts lines:2000000:'<p>Lorem ipsum dolor sit amet, consectetur adipiscing elit</p>' \
    'lines:1:<!--T-->old<!--/T-->' lines:2000000:'<p>Lorem ipsum dolor sit amet, consectetur adipiscing elit</p>'
  cp page.html orig.html
  local line
  line=$(grep -n -m1 -F '<!--T-->' page.html | cut -d: -f1)
  measure_rss "$KLAMMERER" --diff /t page.html t new
  expect_status 1
  within_bound "the diff of a 256 MiB page"
  [ "$(sed -n 3p "$OUT_FILE")" = "@@ -$((line - 3)),7 +$((line - 3)),7 @@" ] ||
    fail "$(head -3 "$OUT_FILE"), the section in line $line"
  cp "$OUT_FILE" the.diff
  k -q /t page.html t new
  mkdir tree && mv orig.html tree/page.html
  (cd tree && patch --binary -p1 -s <../the.diff) || fail "patch failed"
  cmp -s tree/page.html page.html || fail "patch made another page"
  rm -rf tree page.* the.diff
  { head -c 32M /dev/zero | tr '\0' 'x'; printf '%s' "$S"; head -c 32M /dev/zero | tr '\0' 'y'; printf '\nend\n'; } >page.html
  cp page.html orig.html
  measure_rss "$KLAMMERER" --diff /t page.html t new
  expect_status 1
  within_bound "the diff of a 64 MiB line"
  [ "$(wc -c <"$OUT_FILE")" -gt $((128 * 1024 * 1024)) ] || fail "the hunk is not the whole line"
  cp "$OUT_FILE" the.diff
  k -q /t page.html t new
  mkdir tree && mv orig.html tree/page.html
  (cd tree && patch --binary -p1 -s <../the.diff) || fail "patch failed"
  cmp -s tree/page.html page.html || fail "patch made another page"
}

run_suite
