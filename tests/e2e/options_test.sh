#!/usr/bin/env bash
# The options before the command word: "--check" for every command (its
# line, its status, and that nothing on disk changes, not even for a
# moment), and "-q"/"--quiet". The usage tests of the options are in
# cli_test.sh.
source "$(dirname "$0")/../lib/harness.sh"

# k_check ARG...: runs "klammerer --check ARG..." and fails the case when
# anything in the directory is different afterwards.
k_check() { k_leaving_disk --check "$@"; }

# check_gives STATUS STDOUT ARG...: "--check ARG..." changes nothing, ends
# with STATUS and shows STDOUT (taken literally).
check_gives() {
  local status=$1 want=$2
  shift 2
  k_check "$@"
  expect_status "$status"
  expect_output "$want"
}

# The markers and arguments of each command, and a section content that
# the command would write: NEW_TEXT is what a run puts in (with the page
# at OLD_TIME for the stamps).
command_setup() {
  CMD=$1
  case $CMD in
    /t | /r) S='<!--T-->' E='<!--/T-->' NEW_TEXT=new ;;
    /nt | /nr) S='<T>' E='</T>' NEW_TEXT=new ;;
    /fd) S='<!--FILEDATE-->' E='<!--/FILEDATE-->' NEW_TEXT=2001-09-09 ;;
    /ft) S='<!--FILETIME-->' E='<!--/FILETIME-->' NEW_TEXT=01:46:40 ;;
  esac
  case $CMD in
    /t | /nt) ARGS=("$CMD" page.html t new) ;;
    /r | /nr) ARGS=("$CMD" page.html t repl.txt) ;;
    /fd | /ft) ARGS=("$CMD" page.html) ;;
  esac
}

# check_row CMD KIND: one row of the table. KIND is the page:
#   same     two sections that hold what a run writes, and a second
#            section on a closing line, which a run leaves alone;
#   none     no section at all;
#   changed  the same page, one section with other content;
#   unclosed a section that is never closed;
#   missing  no page.
# A page next to an earlier backup and, for /r and /nr, the replace file.
check_row() {
  local kind=$2 want_rc want_out
  case_row "$1 $kind"
  fresh_dir
  command_setup "$1"
  printf 'new' >repl.txt
  printf 'earlier backup\n' >page.bak
  case $kind in
    same | changed)
      local inner=$NEW_TEXT
      [ "$kind" = changed ] && inner=$'\nold line\n'
      printf '<h1>%s%s%s</h1>\n<p>\n%s%s%s rest %sx%s\n</p>\n' \
        "$S" "$NEW_TEXT" "$E" "$S" "$inner" "$E" "$S" "$E" >page.html
      ;;
    none) printf '<p>no section</p>\n' >page.html ;;
    unclosed) printf '%s%s%s\n%sold\n\n' "$S" "$NEW_TEXT" "$E" "$S" >page.html ;;
  esac
  touch -d "$OLD_TIME" ./*
  case $kind in
    same)
      want_rc=0
      want_out="Die Datei page.html bleibt unveraendert (2 Abschnitte)."$'\n'
      ;;
    none)
      want_rc=0
      want_out="Die Datei page.html bleibt unveraendert (0 Abschnitte)."$'\n'
      ;;
    changed)
      want_rc=1
      want_out="Die Datei page.html wuerde geaendert (2 Abschnitte)."$'\n'
      ;;
    unclosed)
      want_rc=2
      want_out="Die Datei page.html enthaelt $S ohne $E !"$'\n\n'
      ;;
    missing)
      want_rc=2
      want_out="Die Datei page.html existiert nicht !"$'\n\n'
      ;;
  esac
  check_gives "$want_rc" "$want_out" "${ARGS[@]}"
  [ "$want_rc" = 2 ] && return
  # And a run then does what the check said.
  cp -p page.html before.html
  k "${ARGS[@]}"
  expect_status 0
  if [ "$want_rc" = 0 ]; then
    expect_same page.html before.html
  else
    cmp -s page.html before.html && fail "the check said changed, the run left the page as it was"
  fi
}

test_check_table() {
  local c kind
  for c in /t /nt /r /nr /fd /ft; do
    for kind in same none changed unclosed missing; do
      check_row "$c" "$kind"
    done
  done
}

# Every message a run can show before the writing comes alike from a
# check, with status 2, and changes nothing.
test_check_messages() {
  local listing
  mkfifo fifo.html
  printf '<!--T-->x<!--/T-->\n' >notes.bak
  printf 'x' >page.html
  mkdir dir.html
  check_gives 2 $'Die Datei fifo.html kann nicht gelesen werden !\n\n' /t fifo.html t x
  check_gives 2 $'Die Sicherungsdatei notes.bak ist die Datei selbst !\n\n' /t notes.bak t x
  check_gives 2 $'Die Datei dir.html existiert nicht !\n\n' /r page.html t dir.html
  check_gives 2 $'Bitte geben Sie ein Kommando mit /... an.\n\n' /x page.html t x
  check_gives 2 $'Bitte geben Sie mindestens 3 Parameter an\n' /t page.html t
  listing=$(ls -A | sort | tr '\n' ' ')
  [ "$listing" = "ERR OUT dir.html fifo.html notes.bak page.html " ] || fail "files: $listing"
}

# big_row SIZE-KIB WHERE SAME|DIFF: a page of SIZE KiB of text with one
# section WHERE (start, middle, end) of it; with DIFF the text a run
# writes differs from the section's in its last byte only.
big_row() {
  local kib=$1 where=$2 how=$3 text=abcdefgh want_rc=0 word=bleibt\ unveraendert
  case_row "$*"
  fresh_dir
  [ "$how" = diff ] && text=abcdefgX && want_rc=1 && word="wuerde geaendert"
  local filler
  filler=$(mktemp "$SUITE_TMP/filler.XXXXXX")
  yes '<p>Lorem ipsum dolor sit amet, consectetur adipiscing elit.</p>' | head -c $((kib * 1024)) >"$filler"
  case $where in
    start) { printf '<!--T-->abcdefgh<!--/T-->\n'; cat "$filler"; } >page.html ;;
    middle) {
      head -c $((kib * 512)) "$filler"
      printf '<!--T-->abcdefgh<!--/T-->\n'
      tail -c +$((kib * 512 + 1)) "$filler"
    } >page.html ;;
    end) { cat "$filler"; printf '<!--T-->abcdefgh<!--/T-->'; } >page.html ;;
  esac
  check_gives "$want_rc" "Die Datei page.html $word (1 Abschnitte)."$'\n' /t page.html t "$text"
}

# Pages read in one piece, in blocks and through a mapping, with the one
# difference before, on and after the boundaries of the blocks compared.
test_check_large_pages() {
  local kib where how
  for kib in 1 255 256 257 3000; do
    for where in start middle end; do
      for how in same diff; do
        big_row "$kib" "$where" "$how"
      done
    done
  done
}

# A new page that is the page with more bytes after it, and a page of
# many small sections: each compared to its end.
test_check_lengths_and_many_sections() {
  printf '<!--T--><!--/T-->' >page.html
  check_gives 1 $'Die Datei page.html wuerde geaendert (1 Abschnitte).\n' /t page.html t '<!--/T-->'
  : >empty.html
  check_gives 0 $'Die Datei empty.html bleibt unveraendert (0 Abschnitte).\n' /t empty.html t x
  seq 1 50000 | sed 's/.*/<li><!--T-->x<!--\/T--> &<\/li>/' >list.html
  check_gives 0 $'Die Datei list.html bleibt unveraendert (50000 Abschnitte).\n' /t list.html t x
  check_gives 1 $'Die Datei list.html wuerde geaendert (50000 Abschnitte).\n' /t list.html t y
  printf '<!--T-->y<!--/T-->\n' >>list.html
  check_gives 1 $'Die Datei list.html wuerde geaendert (50001 Abschnitte).\n' /t list.html t x
}

# A check needs no right to write the directory: it stops before the
# writing, where such a run fails.
test_check_needs_no_writable_directory() {
  mkdir site
  printf '<!--T-->old<!--/T-->\n' >site/page.html
  chmod 666 site/page.html
  chmod 755 site
  cd site || return
  k_nobody --check /t page.html t new
  expect_status 1
  expect_output $'Die Datei page.html wuerde geaendert (1 Abschnitte).\n'
  k_nobody /t page.html t new
  expect_status 1
  expect_output $'Die Datei page.html kann nicht geschrieben werden !\n\n'
}

# "-q" and "--quiet": the same result as without, and no dots; a message
# then stands alone.
test_quiet() {
  local q
  for q in -q --quiet; do
    case_row "$q"
    fresh_dir
    printf '<!--NAV-->\nold\n<!--/NAV-->\n<B>x</B>\n<!--FILEDATE-->x<!--/FILEDATE-->\n' >page.html
    printf 'a\n<!--ORIGINALTEXT-->b\n' >nav.txt
    cp page.html orig.html
    set_old_time page.html
    k "$q" /r page.html nav nav.txt
    expect_status 0
    expect_output ""
    expect_file page.html '<!--NAV-->a\n\nold\nb\n<!--/NAV-->\n<B>x</B>\n<!--FILEDATE-->x<!--/FILEDATE-->\n'
    expect_same page.bak orig.html
    k "$q" /nt page.html b "y z"
    expect_status 0
    expect_output ""
    set_old_time page.html
    k "$q" /fd page.html
    expect_status 0
    expect_output ""
    expect_file page.html '<!--NAV-->a\n\nold\nb\n<!--/NAV-->\n<B>y z</B>\n<!--FILEDATE-->2001-09-09<!--/FILEDATE-->\n'
    expect_mtime page.html 1000000000.123456789
    # The message comes after the whole page was read, and alone.
    printf 'line\n<!--T-->open\nline\n' >open.html
    k "$q" /t open.html t x
    expect_status 1
    expect_output $'Die Datei open.html enthaelt <!--T--> ohne <!--/T--> !\n\n'
    expect_absent open.bak
    k --check "$q" /t open.html t x
    expect_status 2
    expect_output $'Die Datei open.html enthaelt <!--T--> ohne <!--/T--> !\n\n'
  done
}

run_suite
