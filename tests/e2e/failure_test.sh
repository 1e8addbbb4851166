#!/usr/bin/env bash
# Runs that must stop with a message and status 1 and leave every file as it
# was: the page, an earlier backup, and no temporary behind.
source "$(dirname "$0")/../lib/harness.sh"

PAGE_TEXT='<h1><!--T-->old<!--/T--></h1>\n<p><B>b</B></p>\n'

# A page with a section and an earlier backup, both with an old time, and
# snapshots of them. In DIR (default: the current directory).
setup_page() {
  local dir=${1:-.}
  mkdir -p "$dir"
  # shellcheck disable=SC2059
  printf "$PAGE_TEXT" >"$dir/page.html"
  add_earlier_backup "$dir/page.html" "$dir/page.bak"
}

expect_page_intact() {
  local dir=${1:-.}
  expect_unchanged "$dir/page.html"
  expect_unchanged "$dir/page.bak"
  expect_no_temp_anywhere
  expect_no_stderr
}

# The names of all files below the current directory, but OUT and ERR.
files_here() { find . -mindepth 1 ! -name OUT ! -name ERR | sort | tr '\n' ' '; }

test_backup_name_that_is_the_source() {
  local name files
  for name in notes.bak ./notes.bak .bak sub.d/notes.bak sub.d/.bak; do
    case_row "$name"
    fresh_dir
    mkdir -p "$(dirname "$name")"
    printf '<!--T-->old<!--/T-->\n' >"$name"
    set_old_time "$name"
    snapshot "$name"
    files=$(files_here)
    k /t "$name" t new
    expect_status 1
    expect_output "Die Sicherungsdatei $name ist die Datei selbst !"$'\n\n'
    expect_unchanged "$name"
    [ "$(files_here)" = "$files" ] || fail "files now: $(files_here)"
    expect_no_stderr
  done
}

test_backup_name_hard_linked_to_the_source() {
  local cmd
  for cmd in /t /nt; do
    case_row "$cmd"
    fresh_dir
    printf '<!--T-->old<!--/T--><B>b</B>\n' >page.html
    ln page.html page.bak
    set_old_time page.html
    snapshot page.html
    snapshot page.bak
    k "$cmd" page.html t new
    expect_status 1
    expect_output $'Die Sicherungsdatei page.bak ist die Datei selbst !\n\n'
    expect_unchanged page.html
    expect_unchanged page.bak
    expect_no_temp_anywhere
    [ "$(files_here)" = "./page.bak ./page.html " ] || fail "files now: $(files_here)"
  done
}

# unclosed CMD TAG NAME INPUT START END: INPUT (a printf format) opens a
# section that never ends.
unclosed() {
  local cmd=$1 tag=$2 name=$3 input=$4 start=$5 end=$6
  case_row "$cmd $tag $input"
  fresh_dir
  # shellcheck disable=SC2059
  printf "$input" >page.html
  add_earlier_backup page.html page.bak
  k "$cmd" "$name" "$tag" new
  expect_status 1
  expect_output "$(dots $(($(lines_of page.html) + 1)))"$'\n'"Die Datei $name enthaelt $start ohne $end !"$'\n\n'
  expect_page_intact
  [ "$(files_here)" = "./page.bak ./page.html " ] || fail "files now: $(files_here)"
}

test_unclosed_section() {
  unclosed /t t page.html 'a<!--T-->b\nc\n' '<!--T-->' '<!--/T-->'
  unclosed /t t ./page.html '<!--T-->a<!--/T-->\n<!--T-->b\n' '<!--T-->' '<!--/T-->'
  unclosed /t title page.html '<!--/TITLE-->\nx\n<!--TITLE-->' '<!--TITLE-->' '<!--/TITLE-->'
  unclosed /t t page.html '<!--T--><!--/t-->\n<!--/T -->\n' '<!--T-->' '<!--/T-->'
  unclosed /nt b page.html '<B>x</b>\n\n' '<B>' '</B>'
  unclosed /nt '' page.html 'x<>y\n' '<>' '</>'
  unclosed /t '%s' page.html '<!--%%S-->' '<!--%S-->' '<!--/%S-->'
  # More dots than are written at once before the message.
  unclosed /t t page.html "a<!--T-->\n$(seq 1 100000)\n" '<!--T-->' '<!--/T-->'
}

test_file_size_limit() {
  local row blocks extra
  # BLOCKS:TEXT-KB. The last row: the old page fits the limit, the new
  # content does not.
  for row in 0:0 1:0 64:0 100:110; do
    blocks=${row%:*} extra=${row#*:}
    case_row "limit $blocks blocks, text $extra KB"
    fresh_dir
    {
      printf '<!--T-->old<!--/T-->\n'
      if [ "$extra" = 0 ]; then seq 1 60000; else seq 1 1000; fi
      printf '<!--T-->old<!--/T-->\n'
    } >page.html
    add_earlier_backup page.html page.bak
    k_file_size_limit "$blocks" /t page.html t "$(head -c $((extra * 1024)) /dev/zero | tr '\0' n)"
    expect_status 1
    expect_message_after_dots $'Die Datei page.html kann nicht geschrieben werden !\n\n'
    expect_page_intact
    [ "$(files_here)" = "./page.bak ./page.html " ] || fail "files now: $(files_here)"
  done
}

# Descriptor limits from the least the program starts with upwards: a run
# that cannot open a file for want of a descriptor says that the file
# cannot be read (or the new page written), never that it does not exist,
# and leaves everything as it was; with enough of them it succeeds.
test_descriptor_limits() {
  local start limit cmd want succeeded=0 failed=0
  [[ ${KLAMMERER_PROGRAM:-} == *.exe ]] && skip_case "Windows has no limit of open files per process"
  sanitized_build && skip_case "the sanitizers need descriptors of their own (a sanitizer build)"
  # The descriptors the program is started with are not its own to count.
  for ((start = 3; start < 64; start++)); do
    (ulimit -n "$start" && exec "$KLAMMERER" '/?') 2>/dev/null | grep -q KLAMMERER && break
  done
  for ((limit = start; limit < start + 7; limit++)); do
    for cmd in "/r page.html t nav.txt" "/t page.html t new" "/fd page.html" "--check /r page.html t nav.txt"; do
      case_row "ulimit -n $limit, $cmd"
      fresh_dir
      setup_page
      printf 'x<!--ORIGINALTEXT-->y\n' >nav.txt
      snapshot nav.txt
      # shellcheck disable=SC2086
      # Only standard input, output and error: a descriptor that the test
      # runner leaves open (CTest keeps some) would take one of the few.
      (close_inherited_descriptors && ulimit -n "$limit" && exec "$KLAMMERER" $cmd) >OUT 2>ERR
      RC=$?
      want=1
      [[ $cmd == --check* ]] && want=2
      if [ "$RC" = 0 ] || { [[ $cmd == --check* ]] && [ "$RC" = 1 ]; }; then
        succeeded=$((succeeded + 1))
        if [[ $cmd == --check* ]]; then
          expect_page_intact
        else
          expect_same page.bak "$(snapshot_of page.html).data"
          # The page has no stamp to change.
          [ "$cmd" = "/fd page.html" ] || ! cmp -s page.html page.bak ||
            fail "status 0, but the page is the old one"
        fi
        continue
      fi
      failed=$((failed + 1))
      expect_status "$want"
      local message="" m
      for m in "Die Datei page.html kann nicht gelesen werden !" \
        "Die Datei page.html kann nicht geschrieben werden !" \
        "Die Datei nav.txt kann nicht gelesen werden !"; do
        grep -qF "$m" OUT && message=$m
      done
      if [ -n "$message" ]; then
        expect_message_after_dots "$message"$'\n\n'
      else
        fail "status $RC, stdout: $(cat OUT)"
      fi
      expect_page_intact
      expect_unchanged nav.txt
    done
  done
  [ "$failed" -gt 0 ] || fail "no limit made an open fail"
  [ "$succeeded" -gt 0 ] || fail "no limit let the runs succeed"
}

test_unwritable_directory() {
  local where
  need_root
  # The page may be written by nobody, its directory may not.
  for where in sub here; do
    case_row "$where"
    fresh_dir
    setup_page site
    chmod 666 site/page.html
    snapshot site/page.html
    if [ "$where" = sub ]; then
      k_nobody /t site/page.html t new
      expect_message_after_dots $'Die Datei site/page.html kann nicht geschrieben werden !\n\n'
    else
      (cd site && as_nobody "$KLAMMERER" /t page.html t new >../OUT 2>../ERR)
      RC=$?
      expect_message_after_dots $'Die Datei page.html kann nicht geschrieben werden !\n\n'
    fi
    expect_status 1
    expect_page_intact site
    [ "$(files_here)" = "./site ./site/page.bak ./site/page.html " ] || fail "files now: $(files_here)"
  done
}

test_directory_in_place_of_the_backup() {
  local fill
  for fill in empty full; do
    case_row "$fill"
    fresh_dir
    printf '<!--T-->old<!--/T-->\n' >page.html
    set_old_time page.html
    snapshot page.html
    mkdir page.bak
    if [ "$fill" = full ]; then
      printf 'keep\n' >page.bak/inside
      snapshot page.bak/inside
    fi
    k /t page.html t new
    expect_status 1
    expect_message_after_dots $'Die Sicherungsdatei page.bak kann nicht angelegt werden !\n\n'
    expect_unchanged page.html
    [ -d page.bak ] || fail "page.bak is no longer a directory"
    if [ "$fill" = full ]; then
      expect_unchanged page.bak/inside
      [ "$(ls -A page.bak)" = inside ] || fail "page.bak holds $(ls -A page.bak)"
    else
      [ -z "$(ls -A page.bak)" ] || fail "page.bak holds $(ls -A page.bak)"
    fi
    expect_no_temp_anywhere
    expect_no_stderr
  done
}

test_earlier_backup_that_may_not_be_replaced() {
  # In a sticky directory nobody may not replace root's backup, though it
  # may write its own page and create files.
  need_root
  mkdir site
  chmod 1777 site
  setup_page site
  chown nobody:nogroup site/page.html
  snapshot site/page.html
  k_nobody /t site/page.html t new
  expect_status 1
  expect_message_after_dots $'Die Sicherungsdatei site/page.bak kann nicht angelegt werden !\n\n'
  expect_page_intact site
  [ "$(files_here)" = "./site ./site/page.bak ./site/page.html " ] || fail "files now: $(files_here)"
}

test_source_that_is_not_a_regular_file() {
  # A FIFO opens for update like a file, but is no page to rewrite.
  mkfifo page.html
  timeout 20 "$KLAMMERER" /t page.html t new >OUT 2>ERR
  RC=$?
  expect_status 1
  expect_output $'Die Datei page.html kann nicht gelesen werden !\n\n'
  [ -p page.html ] || fail "page.html is no longer a FIFO"
  [ "$(files_here)" = "./page.html " ] || fail "files now: $(files_here)"
}

test_successful_run_after_a_failure() {
  # A failed run leaves nothing that gets in the way of the next one.
  setup_page
  k_file_size_limit 0 /t page.html t new
  expect_status 1
  k /t page.html t new
  expect_status 0
  expect_output ...
  expect_file page.html '<h1><!--T-->new<!--/T--></h1>\n<p><B>b</B></p>\n'
  # shellcheck disable=SC2059
  expect_file page.bak "$PAGE_TEXT"
  expect_no_temp_anywhere
}

run_suite
