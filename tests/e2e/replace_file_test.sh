#!/usr/bin/env bash
# "/r" and "/nr": every section gets the whole replace file, with its old
# content where the replace file holds the token; the dots of every read;
# the capture private to the run, in memory or in TMPDIR.
source "$(dirname "$0")/../lib/harness.sh"

TOKEN='<!--ORIGINALTEXT-->'

# replace_dots SOURCE REPLACE START END: the dots of "/r", by the marker
# rules: the source's lines plus one; for every section the replace file's
# lines plus one; at the first token line of a section the old content's
# lines plus one, and one at each later token line.
replace_dots() {
  rules replace "$3" "$4" "$1" "$2" -
}

# markers_of CMD TAG: the start and the end marker, as START and END.
markers_of() {
  local tag=${2^^}
  case $1 in
    /r) START="<!--$tag-->" END="<!--/$tag-->" ;;
    /nr) START="<$tag>" END="</$tag>" ;;
  esac
}

# A scratch file under the old fixed name must never be touched: its
# content, inode, and its access, modification and change times stay.
plant_old_scratch_file() {
  printf 'old scratch content\n' >'tempfile.$$$'
  touch -d '2001-02-03 04:05:06.5 UTC' 'tempfile.$$$'
  # Let the change time lie in the past, so that a write would move it.
  sleep 0.01
  stat -c '%i %.9X %.9Y %.9Z' 'tempfile.$$$' >.scratch_state
}
expect_old_scratch_file_untouched() {
  # The times first: comparing the content reads the file.
  [ "$(stat -c '%i %.9X %.9Y %.9Z' 'tempfile.$$$')" = "$(cat .scratch_state)" ] ||
    fail "tempfile.\$\$\$ was touched: $(stat -c '%i %.9X %.9Y %.9Z' 'tempfile.$$$'), was $(cat .scratch_state)"
  expect_file 'tempfile.$$$' 'old scratch content\n'
}

# replaced CMD TAG INPUT REPLACE WANT: INPUT, REPLACE and WANT are printf
# formats. The page must come out as WANT with status 0 and nothing on
# stdout but the dots that the reads give, the backup must be the old file
# and the replace file and an old scratch file must stay as they were.
replaced() {
  local cmd=$1 tag=$2 input=$3 replace=$4 want=$5 inode
  case_row "$cmd $tag $input | $replace"
  need_python3 "the marker rules"
  fresh_dir
  mkdir tmp
  # shellcheck disable=SC2059
  printf -- "$input" >page.html
  # shellcheck disable=SC2059
  printf -- "$replace" >repl.txt
  cp page.html old
  cp repl.txt repl.old
  plant_old_scratch_file
  inode=$(stat -c %i page.html)
  markers_of "$cmd" "$tag"
  TMPDIR=$PWD/tmp k "$cmd" page.html "$tag" repl.txt
  expect_status 0
  expect_dots "$(replace_dots old repl.old "$START" "$END")"
  expect_no_stderr
  expect_file page.html "$want"
  expect_same page.bak old
  [ "$(stat -c %i page.bak)" = "$inode" ] || fail "the backup is not the old file"
  expect_same repl.txt repl.old
  expect_old_scratch_file_untouched
  expect_no_temp_anywhere
  expect_empty_dir tmp
}

test_old_content_at_the_token() {
  replaced /r t '<!--T-->old<!--/T-->\n' 'before<!--ORIGINALTEXT-->after\n' \
    '<!--T-->beforeoldafter\n<!--/T-->\n'
  replaced /r t 'x<!--T-->old<!--/T-->y\nz\n' 'b<!--ORIGINALTEXT-->a' 'x<!--T-->bolda<!--/T-->y\nz\n'
  # Old content over several lines comes back with its newlines.
  replaced /r t 'a<!--T-->b\nc\nd<!--/T-->e\n' '[<!--ORIGINALTEXT-->]\n' 'a<!--T-->[b\nc\nd]\n<!--/T-->e\n'
  replaced /r t 'a<!--T-->\nb\n\nc\n<!--/T-->e\n' '<<!--ORIGINALTEXT-->>' 'a<!--T--><\nb\n\nc\n><!--/T-->e\n'
  replaced /r t 'a<!--T-->b\nc\nd<!--/T-->e\n' 'one\ntwo <!--ORIGINALTEXT--> three\nfour\n' \
    'a<!--T-->one\ntwo b\nc\nd three\nfour\n<!--/T-->e\n'
  # The token at the very start and at the very end of the replace file.
  replaced /r t '<!--T-->o\np<!--/T-->\n' '<!--ORIGINALTEXT-->\nx' '<!--T-->o\np\nx<!--/T-->\n'
  replaced /r t '<!--T-->o\np<!--/T-->\n' 'x\n<!--ORIGINALTEXT-->' '<!--T-->x\no\np<!--/T-->\n'
  # A section whose old content is empty: the token leaves nothing.
  replaced /r t '<!--T--><!--/T-->\n' 'a<!--ORIGINALTEXT-->b\n' '<!--T-->ab\n<!--/T-->\n'
  replaced /r t 'x<!--T--><!--/T-->' '<!--ORIGINALTEXT-->' 'x<!--T--><!--/T-->'
  # Old content that is one newline, or ends without one at the page's end.
  replaced /r t '<!--T-->\n<!--/T-->\n' '(<!--ORIGINALTEXT-->)' '<!--T-->(\n)<!--/T-->\n'
  replaced /r t 'a<!--T-->\nb<!--/T-->' '(<!--ORIGINALTEXT-->)' 'a<!--T-->(\nb)<!--/T-->'
}

test_only_the_first_token_of_a_line_and_of_a_section() {
  # A second token on the same line is text.
  replaced /r t '<!--T-->o<!--/T-->\n' '1<!--ORIGINALTEXT-->2<!--ORIGINALTEXT-->3\n' \
    '<!--T-->1o2<!--ORIGINALTEXT-->3\n<!--/T-->\n'
  replaced /r t '<!--T-->o<!--/T-->\n' '<!--ORIGINALTEXT--><!--ORIGINALTEXT-->' \
    '<!--T-->o<!--ORIGINALTEXT--><!--/T-->\n'
  # A later token line of the section gets nothing: the token goes, the text stays.
  replaced /r t '<!--T-->p\nq<!--/T-->\n' '<!--ORIGINALTEXT-->\nmid\nx<!--ORIGINALTEXT-->y\n' \
    '<!--T-->p\nq\nmid\nxy\n<!--/T-->\n'
  replaced /r t '<!--T-->o<!--/T-->\n' 'a<!--ORIGINALTEXT-->\nb<!--ORIGINALTEXT--><!--ORIGINALTEXT-->\n<!--ORIGINALTEXT-->c' \
    '<!--T-->ao\nb<!--ORIGINALTEXT-->\nc<!--/T-->\n'
  # Each section starts again with its own old content at its first token.
  replaced /r t '<!--T-->A<!--/T-->\n<!--T-->B\nC<!--/T-->\n' '<!--ORIGINALTEXT-->|<!--ORIGINALTEXT-->\n-<!--ORIGINALTEXT-->-' \
    '<!--T-->A|<!--ORIGINALTEXT-->\n--<!--/T-->\n<!--T-->B\nC|<!--ORIGINALTEXT-->\n--<!--/T-->\n'
}

test_token_is_matched_exactly() {
  replaced /r t '<!--T-->o<!--/T-->\n' '<!--originaltext--> <!--ORIGINALTEXT -->\n' \
    '<!--T--><!--originaltext--> <!--ORIGINALTEXT -->\n<!--/T-->\n'
  replaced /r t '<!--T-->o<!--/T-->\n' '<!--ORIGINALTEXT<!--ORIGINALTEXT-->-->\n' \
    '<!--T--><!--ORIGINALTEXTo-->\n<!--/T-->\n'
  # A token split over two lines is no token.
  replaced /r t '<!--T-->o<!--/T-->\n' '<!--ORIGINAL\nTEXT-->' '<!--T--><!--ORIGINAL\nTEXT--><!--/T-->\n'
  # A token in the old content is content: it is not expanded again.
  replaced /r t '<!--T-->a<!--ORIGINALTEXT-->b<!--/T-->\n' '[<!--ORIGINALTEXT-->]' \
    '<!--T-->[a<!--ORIGINALTEXT-->b]<!--/T-->\n'
}

test_token_alone_leaves_the_page_as_it_was() {
  local page
  for page in '<!--T-->old<!--/T-->\n' 'x<!--T-->a\n\nb\n<!--/T-->y\nz' \
    '<!--T--><!--/T-->\n<!--T-->\n<!--/T-->\n' '<!--T-->a<!--/T--><!--T-->b<!--/T-->\n' \
    'a<!--T-->b<!--T-->c<!--/T-->d\n' '<!--T-->\r\n\xff\x1a<!--/T-->\r\n' 'no section\n'; do
    replaced /r t "$page" '<!--ORIGINALTEXT-->' "$page"
  done
  replaced /nr b '<B>a\nb</B> <B>c</B>\n' '<!--ORIGINALTEXT-->' '<B>a\nb</B> <B>c</B>\n'
}

test_replace_file_without_token() {
  # An empty replace file empties every section.
  replaced /r t 'a<!--T-->old\nold<!--/T-->b\n<!--T-->x<!--/T-->\n' '' 'a<!--T--><!--/T-->b\n<!--T--><!--/T-->\n'
  # With a newline at its end the end marker starts a new line, without directly follows.
  replaced /r t '<!--T-->old<!--/T-->e\n' 'R\n' '<!--T-->R\n<!--/T-->e\n'
  replaced /r t '<!--T-->old<!--/T-->e\n' 'R' '<!--T-->R<!--/T-->e\n'
  replaced /r t '<!--T-->old<!--/T-->e\n' '\n' '<!--T-->\n<!--/T-->e\n'
  replaced /r t '<!--T-->old<!--/T-->e\n' '\n\n' '<!--T-->\n\n<!--/T-->e\n'
  # Every section gets the whole file.
  replaced /r t '<!--T-->a<!--/T-->\n-\n<!--T-->b\nc<!--/T-->\n' 'r1\nr2\n' \
    '<!--T-->r1\nr2\n<!--/T-->\n-\n<!--T-->r1\nr2\n<!--/T-->\n'
  # Markers in the replace file are written as they are, never searched.
  replaced /r t '<!--T-->a<!--/T-->x\n<!--T-->b<!--/T-->\n' '<!--/T--><!--T-->' \
    '<!--T--><!--/T--><!--T--><!--/T-->x\n<!--T--><!--/T--><!--T--><!--/T-->\n'
}

test_several_sections_each_with_its_own_old_content() {
  replaced /r t '<!--T-->a<!--/T-->\n<!--T-->b\nc<!--/T-->\n' '(<!--ORIGINALTEXT-->)' \
    '<!--T-->(a)<!--/T-->\n<!--T-->(b\nc)<!--/T-->\n'
  replaced /r nav 'h\n<!--NAV-->one\n<!--/NAV--> m <!--NAV-->kept<!--/NAV-->\n<!--NAV--><!--/NAV-->\n<!--NAV-->\nthree\n<!--/NAV-->\n' \
    '<ul>\n<!--ORIGINALTEXT-->\n</ul>\n' \
    'h\n<!--NAV--><ul>\none\n\n</ul>\n<!--/NAV--> m <!--NAV-->kept<!--/NAV-->\n<!--NAV--><ul>\n\n</ul>\n<!--/NAV-->\n<!--NAV--><ul>\n\nthree\n\n</ul>\n<!--/NAV-->\n'
  # A start marker inside a section is old content and comes back with it.
  replaced /r t '<!--T-->a<!--T-->b<!--/T-->c\n' '[<!--ORIGINALTEXT-->]' '<!--T-->[a<!--T-->b]<!--/T-->c\n'
  # A stray end marker before a section is text.
  replaced /r t '<!--/T-->\n<!--T-->a<!--/T-->\n' '[<!--ORIGINALTEXT-->]' '<!--/T-->\n<!--T-->[a]<!--/T-->\n'
}

test_tag_markers_and_the_raised_tag() {
  replaced /nr b '<B>old</B>\n<b>x</b>\n' '<I><!--ORIGINALTEXT--></I>' '<B><I>old</I></B>\n<b>x</b>\n'
  replaced /nr title '<TITLE>a\nb</TITLE>\n' '<!--ORIGINALTEXT--> - Site\n' '<TITLE>a\nb - Site\n</TITLE>\n'
  replaced /r TiTle '<!--TITLE-->a<!--/TITLE-->\n' '-<!--ORIGINALTEXT-->-' '<!--TITLE-->-a-<!--/TITLE-->\n'
  # The other kind of markers, lower-case markers and attributes are not found.
  replaced /nr t '<!--T-->a<!--/T-->\n' 'new' '<!--T-->a<!--/T-->\n'
  replaced /r t '<T>a</T>\n<!--t-->a<!--/t-->\n' 'new' '<T>a</T>\n<!--t-->a<!--/t-->\n'
  replaced /nr b '<B class="c">a</B>\n' 'new' '<B class="c">a</B>\n'
}

test_every_byte_passes_through() {
  replaced /r t 'a\xff\r\n<!--T-->\x1a\xffold\r\nx<!--/T-->\r\x1a\n\xff' \
    '\xfe<!--ORIGINALTEXT-->\r\n\x1a' 'a\xff\r\n<!--T-->\xfe\x1a\xffold\r\nx\r\n\x1a<!--/T-->\r\x1a\n\xff'
  replaced /r t '<!--T-->o\r\n<!--/T-->\n' 'a\r\n<!--ORIGINALTEXT-->\r\n' '<!--T-->a\r\no\r\n\r\n<!--/T-->\n'
  replaced /r t 'a\0<!--T-->\0o\0\n\0<!--/T-->\0\n' '\0<!--ORIGINALTEXT-->\0\n\0' \
    'a\0<!--T-->\0\0o\0\n\0\0\n\0<!--/T-->\0\n'
}

test_long_lines_in_the_replace_file_and_the_old_content() {
  local long
  long=$(head -c 300000 /dev/zero | tr '\0' L)
  replaced /r t "<!--T-->$long\n$long<!--/T-->\n" "$long<!--ORIGINALTEXT-->$long\n" \
    "<!--T-->$long$long\n$long$long\n<!--/T-->\n"
}

test_no_sections_the_replace_file_is_not_needed() {
  replaced /r t 'a\nb\n' 'x<!--ORIGINALTEXT-->\n' 'a\nb\n'
  replaced /r t '' 'x' ''
}

# A replace file of more than a MiB, with the token, into several sections.
test_large_replace_file() {
  mkdir tmp
  { seq 1 200000; printf 'a%sb\n' "$TOKEN"; seq 1 3; } >repl.txt
  printf 'h\n<!--T-->one<!--/T-->\n<!--T-->two\nlines<!--/T-->t\n' >page.html
  cp page.html old
  {
    printf 'h\n<!--T-->'
    seq 1 200000
    printf 'aoneb\n'
    seq 1 3
    printf '<!--/T-->\n<!--T-->'
    seq 1 200000
    printf 'atwo\nlinesb\n'
    seq 1 3
    printf '<!--/T-->t\n'
  } >want
  TMPDIR=$PWD/tmp k /r page.html t repl.txt
  expect_status 0
  # 5 source dots; per section 200004 + 1, and 1 + 1 or 2 + 1 at the token.
  expect_dots $((5 + 200005 + 2 + 200005 + 3))
  expect_same page.html want
  expect_same page.bak old
  expect_empty_dir tmp
}

# big_section PAGE WANT LINES: a page with a section of LINES numbered lines,
# and what "/r" with the replace file "A<token>B\n" makes of it.
big_section() {
  {
    printf 'head\n<!--T-->'
    seq 1 "$3"
    printf 'tail<!--/T-->after\nlast\n'
  } >"$1"
  {
    printf 'head\n<!--T-->A'
    seq 1 "$3"
    printf 'tailB\n<!--/T-->after\nlast\n'
  } >"$2"
}

test_large_section_in_small_memory() {
  local small big
  mkdir tmp
  printf 'A%sB\n' "$TOKEN" >repl.txt
  printf '<!--T-->x<!--/T-->\n' >small.html
  TMPDIR=$PWD/tmp measure_rss "$KLAMMERER" /r small.html t repl.txt
  expect_status 0
  small=$RSS_KB
  # Some 55 MB of old content.
  big_section page.html want 7000000
  cp page.html old
  TMPDIR=$PWD/tmp measure_rss "$KLAMMERER" /r page.html t repl.txt
  expect_status 0
  big=$RSS_KB
  # Source 7000003 lines + 1; replace file 1 + 1; old content 7000001 lines + 1.
  expect_dots $((7000004 + 2 + 7000002))
  expect_same page.html want
  expect_same page.bak old
  expect_empty_dir tmp
  # Memory, not time: the section must not be held whole. Measured against
  # a tiny run of the same binary, so that a sanitizer's overhead cancels.
  [ -n "$small" ] && [ -n "$big" ] || fail "no memory figures: '$small' '$big'"
  [ "$((big - small))" -lt 24576 ] || fail "peak memory $big kB, $small kB for a tiny page"
  # Without a sanitizer (a tiny run in a few MB) the bound is absolute.
  if [ "$small" -lt 8192 ] && [ "$big" -ge 32768 ]; then fail "peak memory $big kB"; fi
}

fill() { head -c "$2" /dev/zero | tr '\0' "$1"; }

# Old content around the size kept in memory, and the token of a replace file
# of more than a MiB where a reader in blocks would cut.
test_block_edges() {
  local old before
  mkdir tmp
  printf '(%s)' "$TOKEN" >repl.txt
  for old in 1048575 1048576 1048577 2097152; do
    case_row "old content $old"
    { printf 'a<!--T-->'; fill o "$old"; printf '<!--/T-->b\n'; } >page.html
    { printf 'a<!--T-->('; fill o "$old"; printf ')<!--/T-->b\n'; } >want
    TMPDIR=$PWD/tmp k /r page.html t repl.txt
    expect_status 0
    expect_dots $(((1 + 1) + (1 + 1) + (1 + 1)))
    expect_same page.html want
  done
  for before in 65530 65536 131065 1048570 1048576 1048590; do
    case_row "token at $before"
    { fill x "$before"; printf '%s' "$TOKEN"; fill y $((1100000 - before)); printf '\n'; } >repl.txt
    printf '<!--T-->o1<!--/T-->\n<!--T-->o2<!--/T-->\n' >page.html
    {
      printf '<!--T-->'; fill x "$before"; printf o1; fill y $((1100000 - before))
      printf '\n<!--/T-->\n<!--T-->'; fill x "$before"; printf o2; fill y $((1100000 - before))
      printf '\n<!--/T-->\n'
    } >want
    TMPDIR=$PWD/tmp k /r page.html t repl.txt
    expect_status 0
    expect_dots $((3 + 2 * (2 + 2)))
    expect_same page.html want
  done
  expect_empty_dir tmp
}

test_old_scratch_file_is_never_touched() {
  local size
  mkdir tmp
  plant_old_scratch_file
  printf 'A%sB\n' "$TOKEN" >repl.txt
  # In memory and spilled, one section and several.
  for size in 10 300000; do
    big_section page.html want "$size"
    printf '<!--T-->%s<!--/T-->\n' "$TOKEN" >>page.html
    printf '<!--T-->A%sB\n<!--/T-->\n' "$TOKEN" >>want
    TMPDIR=$PWD/tmp k /r page.html t repl.txt
    expect_status 0
    expect_same page.html want
  done
  # A failing run neither.
  printf '<!--T-->open\n' >page.html
  TMPDIR=$PWD/tmp k /r page.html t repl.txt
  expect_status 1
  expect_old_scratch_file_untouched
  expect_empty_dir tmp
}

# The capture of a large section goes to TMPDIR; when nothing can be made
# there, the run stops and changes nothing.
spill_refused() {
  local who=$1 tmpdir=$2
  case_row "$who TMPDIR=$tmpdir"
  [ "$who" = root ] || need_root
  printf 'A%sB\n' "$TOKEN" >repl.txt
  # Some 2.3 MB of old content: more than is kept in memory.
  big_section page.html want 300000
  printf 'earlier backup\n' >page.bak
  # As root the directory could be written whatever its mode.
  [ "$who" = nobody ] && chown nobody:nogroup . page.html page.bak repl.txt
  set_old_time page.html page.bak
  snapshot page.html
  snapshot page.bak
  if [ "$who" = nobody ]; then
    TMPDIR=$tmpdir k_nobody /r page.html t repl.txt
  else
    TMPDIR=$tmpdir k /r page.html t repl.txt
  fi
  expect_status 1
  expect_message_after_dots $'Die Hilfsdatei kann nicht angelegt werden !\n\n'
  expect_unchanged page.html
  expect_unchanged page.bak
  expect_no_temp_anywhere
  # A small section stays in memory and needs no room in TMPDIR.
  printf 'x<!--T-->old\n<!--/T-->y\n' >small.html
  [ "$who" = nobody ] && chown nobody:nogroup small.html
  if [ "$who" = nobody ]; then
    TMPDIR=$tmpdir k_nobody /r small.html t repl.txt
  else
    TMPDIR=$tmpdir k /r small.html t repl.txt
  fi
  expect_status 0
  expect_file small.html 'x<!--T-->Aold\nB\n<!--/T-->y\n'
}

test_spill_file_in_tmpdir() {
  spill_refused root "$PWD/missing"
  fresh_dir
  mkdir locked
  chmod 755 locked
  spill_refused nobody "$PWD/locked"
  expect_empty_dir locked
}

test_spill_file_that_cannot_be_written() {
  mkdir tmp
  printf 'A%sB\n' "$TOKEN" >repl.txt
  # 2.3 MB of old content against a limit of 1 MB per file.
  big_section page.html want 300000
  set_old_time page.html
  snapshot page.html
  TMPDIR=$PWD/tmp k_file_size_limit 1024 /r page.html t repl.txt
  expect_status 1
  expect_message_after_dots $'Die Hilfsdatei kann nicht angelegt werden !\n\n'
  expect_unchanged page.html
  expect_absent page.bak
  expect_no_temp_anywhere
  expect_empty_dir tmp
}

# unclosed_with_replace_file INPUT: INPUT (a printf format) leaves its last
# section open.
unclosed_with_replace_file() {
  case_row "$1"
  need_python3 "the marker rules"
  fresh_dir
  mkdir tmp
  # shellcheck disable=SC2059
  printf "$1" >page.html
  printf '[%s]\n' "$TOKEN" >repl.txt
  add_earlier_backup page.html page.bak
  plant_old_scratch_file
  TMPDIR=$PWD/tmp k /r page.html t repl.txt
  expect_status 1
  expect_output "$(dots "$(replace_dots page.html repl.txt '<!--T-->' '<!--/T-->')")"$'\nDie Datei page.html enthaelt <!--T--> ohne <!--/T--> !\n\n'
  expect_unchanged page.html
  expect_unchanged page.bak
  expect_old_scratch_file_untouched
  expect_no_temp_anywhere
  expect_empty_dir tmp
}

test_unclosed_section() {
  unclosed_with_replace_file 'a<!--T-->b\nc\n'
  unclosed_with_replace_file '<!--T-->a<!--/T-->\n<!--T-->b\nc'
  unclosed_with_replace_file '<!--T-->a<!--/T-->\n<!--T-->b\n<!--T-->c\n'
  # Large enough to have been spilled when the page ends.
  unclosed_with_replace_file "<!--T-->\n$(seq 1 400000)\n"
}

# Many runs at once in one directory, each on its own page with its own
# replace file; every other page has a section large enough to be spilled.
test_many_runs_at_once_in_one_directory() {
  local i lines pids=()
  mkdir tmp
  plant_old_scratch_file
  for i in $(seq 1 64); do
    lines=$((i % 2 ? 200000 + i : i))
    {
      printf 'page %d\n<!--T-->first %d\n' "$i" "$i"
      seq "$i" $((i + lines))
      printf '<!--/T-->\n<!--T-->second %d<!--/T--> end\n' "$i"
    } >page$i.html
    printf '<%d><!--ORIGINALTEXT--></%d>\n' "$i" "$i" >r$i.txt
    {
      printf 'page %d\n<!--T--><%d>first %d\n' "$i" "$i" "$i"
      seq "$i" $((i + lines))
      printf '</%d>\n<!--/T-->\n<!--T--><%d>second %d</%d>\n<!--/T--> end\n' "$i" "$i" "$i" "$i"
    } >want$i
    cp page$i.html old$i
  done
  for i in $(seq 1 64); do
    TMPDIR=$PWD/tmp "$KLAMMERER" /r page$i.html t r$i.txt >OUT$i 2>ERR$i &
    pids+=($!)
  done
  for i in $(seq 1 64); do
    wait "${pids[$((i - 1))]}" || fail "run $i: status $?"
  done
  for i in $(seq 1 64); do
    cmp -s page$i.html want$i || fail "page$i.html: $(diff page$i.html want$i | head -4)"
    cmp -s page$i.bak old$i || fail "page$i.bak is not the old page"
    # Source lines + 1; per section the replace file's line + 1; the old
    # content's lines + 1: the first section's, then the one of the second.
    lines=$((i % 2 ? 200000 + i : i))
    [ "$(wc -c <OUT$i)" = $((lines + 5 + 1 + 2 * (1 + 1) + (lines + 2 + 1) + (1 + 1))) ] ||
      fail "run $i: $(wc -c <OUT$i) bytes on stdout"
    [ -s ERR$i ] && fail "run $i: stderr $(head -c 100 ERR$i)"
  done
  expect_old_scratch_file_untouched
  expect_no_temp_anywhere
  expect_empty_dir tmp
}

run_suite
