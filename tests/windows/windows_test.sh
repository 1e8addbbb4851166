#!/usr/bin/env bash
# What klammerer.exe does that only Windows asks of it, under Wine: both
# separators and drive letters in paths, paths past MAX_PATH, the console's
# CR LF and the diff's bytes, ANSI bytes in texts and names, the scratch
# file in TMP, Ctrl-C, and another program holding a file open.
#   bash windows_test.sh PATH/TO/klammerer.exe PATH/TO/hold_open.exe
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
export KLAMMERER_PROGRAM=$(readlink -f "${1:?usage: $0 PATH/TO/klammerer.exe PATH/TO/hold_open.exe}")
HOLD_OPEN=$(readlink -f "${2:?usage: $0 PATH/TO/klammerer.exe PATH/TO/hold_open.exe}")
WINE_SH=$HERE/wine.sh
SUITE_TMP=$(mktemp -d "${TMPDIR:-/tmp}/klammerer-windows.XXXXXX")
trap 'rm -rf "$SUITE_TMP"' EXIT
FAILURES=0 PASSES=0 CURRENT=""

fail() {
  printf 'FAIL %s: %s\n' "$CURRENT" "$*" >&2
  CASE_FAILED=1
}

# skip_case REASON: the case cannot run here; it counts as skipped.
skip_case() {
  printf 'SKIP %s: %s\n' "$CURRENT" "$*"
  exit 77
}

# k ARG...: the program in the current directory; stdout to OUT, status to RC.
k() {
  "$HERE/wine_klammerer.sh" "$@" >OUT 2>ERR
  RC=$?
}

expect_status() { [ "$RC" = "$1" ] || fail "exit status $RC, expected $1: $(head -c 200 OUT)"; }

# expect_stdout BYTES: stdout byte for byte (write escapes with $'...').
expect_stdout() {
  printf '%s' "$1" >"$SUITE_TMP/want"
  cmp -s OUT "$SUITE_TMP/want" || fail "stdout $(od -c OUT | head -4), expected $(od -c "$SUITE_TMP/want" | head -4)"
  [ ! -s ERR ] || fail "stderr: $(head -c 200 ERR)"
}

# expect_file NAME BYTES: a file byte for byte.
expect_file() {
  printf '%s' "$2" >"$SUITE_TMP/want"
  cmp -s "$1" "$SUITE_TMP/want" || fail "$1 is $(od -c "$1" 2>&1 | head -3), expected $(od -c "$SUITE_TMP/want" | head -3)"
}

expect_files() {
  local now
  now=$(find . -mindepth 1 ! -name OUT ! -name ERR ! -name '*.fifo' | LC_ALL=C sort | tr '\n' ' ')
  [ "$now" = "$1" ] || fail "files: $now, expected $1"
}

PAGE=$'<p><!--T-->old<!--/T--></p>\r\n'
NEW=$'<p><!--T-->new<!--/T--></p>\r\n'

# A page of many lines, whose dots fill any pipe long before its end.
long_page() { python3 -c 'import sys; sys.stdout.write("<!--T-->old<!--/T-->\n" + "line\n" * 400000)' >"$1"; }

test_backslashes_and_drive_letters_in_paths() {
  local rows=(
    # PATH AS TYPED | WHERE THE PAGE IS | ITS BACKUP
    'site.v2\index.html|site.v2/index.html|site.v2/index.bak'
    'site.v2/sub\page.en.html|site.v2/sub/page.en.html|site.v2/sub/page.bak'
    '.\site.v2\.htaccess|site.v2/.htaccess|site.v2/.bak'
    "Z:${PWD//\//\\}\\abs\\page.html|abs/page.html|abs/page.bak"
    'Z:drive.html|drive.html|drive.bak'
  )
  local row typed page bak
  for row in "${rows[@]}"; do
    IFS='|' read -r typed page bak <<<"$row"
    CURRENT="test_backslashes_and_drive_letters_in_paths [$typed]"
    mkdir -p "$(dirname "$page")"
    printf '%s' "$PAGE" >"$page"
    k /t "$typed" t new
    expect_status 0
    expect_stdout ..
    expect_file "$page" "$NEW"
    expect_file "$bak" "$PAGE"
    rm -f "$page" "$bak"
  done
  CURRENT=test_backslashes_and_drive_letters_in_paths
  expect_files "./abs ./site.v2 ./site.v2/sub "
}

# --backup-dir: below DIR the page's folder as Windows resolves it, the
# drive letter as a folder (Wine's Z: is the Linux root); --no-backup.
test_backup_dir_with_drive_letters_and_backslashes() {
  local win_pwd="Z:${PWD//\//\\}" rows row typed dir want
  mkdir -p bk site/a
  rows=(
    # PAGE AS TYPED | DIR AS TYPED
    "site\\a\\index.html|bk"
    "$win_pwd\\site\\a\\index.html|$win_pwd\\bk"
    "site/x/../a/index.html|$win_pwd/bk/"
  )
  for row in "${rows[@]}"; do
    IFS='|' read -r typed dir <<<"$row"
    CURRENT="test_backup_dir_with_drive_letters_and_backslashes [$typed $dir]"
    mkdir -p site/x
    rm -rf bk/* site/a/*
    printf '%s' "$PAGE" >site/a/index.html
    k --backup-dir="$dir" /t "$typed" t new
    expect_status 0
    expect_stdout ..
    expect_file site/a/index.html "$NEW"
    want=bk/Z$(pwd -P)/site/a/index.bak
    expect_file "$want" "$PAGE"
    [ -e site/a/index.bak ] && fail "a backup beside the page"
  done
  CURRENT=test_backup_dir_with_drive_letters_and_backslashes
  k --backup-dir=missing /t 'site\a\index.html' t newer
  expect_status 1
  expect_stdout "Die Sicherungsdatei missing\\Z${win_pwd#Z:}\\site\\a\\index.bak kann nicht angelegt werden !"$'\r\n\r\n'
  expect_file site/a/index.html "$NEW"
  printf 'earlier' >site/a/index.bak
  k --no-backup /t 'site\a\index.html' t newer
  expect_status 0
  expect_file site/a/index.html $'<p><!--T-->newer<!--/T--></p>\r\n'
  expect_file site/a/index.bak earlier
}

test_names_that_are_their_own_backup() {
  local typed
  for typed in 'notes.bak' 'dir\notes.bak' 'dir\.bak'; do
    CURRENT="test_names_that_are_their_own_backup [$typed]"
    mkdir -p dir
    printf '%s' "$PAGE" >"${typed//\\//}"
    k /t "$typed" t new
    expect_status 1
    expect_stdout "Die Sicherungsdatei $typed ist die Datei selbst !"$'\r\n\r\n'
    expect_file "${typed//\\//}" "$PAGE"
  done
}

# no_write_bits FILE: FILE is read-only, as Wine shows a file without them.
no_write_bits() { [ $((0$(stat -c %a "$1") & 0222)) = 0 ] || fail "$1 is mode $(stat -c %a "$1")"; }

# An earlier backup that is read-only is removed all the same, as DeleteFile
# needs: with its attribute cleared where it is the file's only name, and
# put back where the file has others (a page it is a hard link of). A
# read-only page run twice meets its read-only backup the second time.
test_read_only_earlier_backup_is_removed() {
  CURRENT="test_read_only_earlier_backup_is_removed [its only name]"
  printf '%s' "$PAGE" >page.html
  printf 'earlier\r\n' >page.bak
  chmod 444 page.bak
  k /t page.html t new
  expect_status 0
  expect_stdout ..
  expect_file page.html "$NEW"
  expect_file page.bak "$PAGE"
  expect_files "./page.bak ./page.html "
  CURRENT="test_read_only_earlier_backup_is_removed [a link of another page]"
  rm -f page.* .klammerer.*
  printf '%s' "$PAGE" >page.html
  printf 'other\r\n' >other.html
  chmod 444 other.html
  ln other.html page.bak
  k /t page.html t new
  expect_status 0
  expect_file page.html "$NEW"
  expect_file page.bak "$PAGE"
  expect_file other.html $'other\r\n'
  no_write_bits other.html
  expect_files "./other.html ./page.bak ./page.html "
  CURRENT="test_read_only_earlier_backup_is_removed [a read-only page, twice, in a list]"
  rm -f ./*.html ./*.bak .klammerer.*
  for p in a b c; do printf '%s' "$PAGE" >$p.html && chmod 444 $p.html; done
  printf 'a.html\r\nb.html\r\nc.html\r\n' >list
  k --files-from=list /t t new
  expect_status 0
  k --files-from=list /t t newer
  expect_status 0
  for p in a b c; do
    expect_file $p.html $'<p><!--T-->newer<!--/T--></p>\r\n'
    expect_file $p.bak "$NEW"
  done
  expect_files "./a.bak ./a.html ./b.bak ./b.html ./c.bak ./c.html ./list "
}

test_console_writes_cr_lf() {
  k /x page.html
  expect_status 1
  expect_stdout $'Bitte geben Sie ein Kommando mit /... an.\r\n\r\n'
  printf '%s' "$PAGE" >page.html
  k /t page.html t new extra words
  expect_status 0
  expect_stdout ..
  expect_file page.html $'<p><!--T-->new extra words<!--/T--></p>\r\n'
  k /fd page.html extra
  expect_status 1
  expect_stdout $'Bitte geben Sie 1 Parameter an\r\n'
}

# Where standard output is a console, a name goes out as its characters,
# which the console shows in its own code page: under Wine on a terminal
# (script's) of the ANSI code page, u-umlaut arrives as that page's \xfc,
# not as the byte \xfc read in the OEM code page (a superscript three).
# To a file or a pipe the bytes stay those of the ANSI code page.
test_console_shows_names_in_its_code_page() {
  command -v script >/dev/null || skip_case "no script (util-linux) to give the program a terminal"
  printf '%s' "$PAGE" >$'\xfcber.html'
  {
    printf 'cd %q || exit 2\n' "$PWD"
    printf '%q /t %q t new\n' "$HERE/wine_klammerer.sh" $'n\xfcx.html'
    printf '%q /t %q t new\n' "$HERE/wine_klammerer.sh" $'\xfcber.html'
  } >run.sh
  script -qec "bash run.sh" typescript </dev/null >/dev/null 2>&1
  grep -qaF $'Die Datei n\xfcx.html existiert nicht !' typescript ||
    fail "the console shows $(grep -a Datei typescript | od -c | head -3)"
  grep -qaF $'\xb3' typescript && fail "a byte was shown in the OEM code page"
  grep -qaF .. typescript || fail "no dots on the console: $(od -c typescript | head -3)"
  expect_file $'\xfcber.html' "$NEW"
  k /t $'n\xfcx.html' t new
  expect_status 1
  expect_stdout $'Die Datei n\xfcx.html existiert nicht !\r\n\r\n'
}

test_ansi_bytes_in_texts_tags_and_names() {
  local name=$'caf\xe9 \x80\xff.html' bak=$'caf\xe9 \x80\xff.bak'
  printf '<\xc4><!--\xe4X-->old<!--/\xe4X--></\xc4>\n' >"$name"
  k /t "$name" $'\xe4x' $'\x80\x9f\xa0\xff' $'\xfc'
  expect_status 0
  expect_stdout ..
  expect_file "$name" $'<\xc4><!--\xe4X-->\x80\x9f\xa0\xff \xfc<!--/\xe4X--></\xc4>\n'
  expect_file "$bak" $'<\xc4><!--\xe4X-->old<!--/\xe4X--></\xc4>\n'
  # The name in a message is the bytes as typed.
  k /t $'missing \xe9.html' t x
  expect_status 1
  expect_stdout $'Die Datei missing \xe9.html existiert nicht !\r\n\r\n'
}

# A diff goes out byte for byte (the page's CR LF kept, its own lines
# ending in LF), with the name's separators as "/" and the name in UTF-8;
# a message of --diff is text, in CR LF.
test_diff_is_written_byte_for_byte() {
  local name=$'caf\xe9 \x80.html'
  local hunk=$'@@ -1 +1 @@\n-<p><!--T-->old<!--/T--></p>\r\n+<p><!--T-->new<!--/T--></p>\r\n'
  mkdir -p sub
  printf '%s' "$PAGE" >sub/page.html
  k --diff /t 'sub\page.html' t new
  expect_status 1
  expect_stdout $'--- a/sub/page.html\n+++ b/sub/page.html\n'"$hunk"
  expect_file sub/page.html "$PAGE"
  printf '%s' "$PAGE" >"$name"
  k --diff /t "$name" t new
  expect_status 1
  expect_stdout $'--- a/caf\xc3\xa9 \xe2\x82\xac.html\t\n+++ b/caf\xc3\xa9 \xe2\x82\xac.html\t\n'"$hunk"
  k --diff /t missing.html t new
  expect_status 2
  expect_stdout $'Die Datei missing.html existiert nicht !\r\n\r\n'
}

test_path_past_max_path() {
  local dir
  dir=$(printf 'd%.0s' {1..120})/$(printf 'e%.0s' {1..120})/$(printf 'f%.0s' {1..120})
  mkdir -p "$dir"
  printf '%s' "$PAGE" >"$dir/page.html"
  k /t "$dir/page.html" t new
  expect_status 0
  expect_file "$dir/page.html" "$NEW"
  expect_file "$dir/page.bak" "$PAGE"
  [ "$(find . -name '.klammerer.*' | wc -l)" = 0 ] || fail "temporaries left"
}

# NUL is Windows' empty device: an empty replace file, whatever its case,
# as the exact name alone or as \\.\NUL, also where a file of that name is
# in the current folder (.\NUL names that one). As a page it is refused as
# /dev/null is. In a folder or with an extension it is a file's name like
# any other (below).
test_nul_is_an_empty_replace_file() {
  local nul
  printf 'a file named NUL\n' >NUL
  for nul in NUL nul nUl '\\.\NUL' '//./nul'; do
    CURRENT="test_nul_is_an_empty_replace_file [$nul]"
    printf '%s' "$PAGE" >page.html
    k /r page.html t "$nul"
    expect_status 0
    expect_stdout ...
    expect_file page.html $'<p><!--T--><!--/T--></p>\r\n'
    expect_file page.bak "$PAGE"
  done
  CURRENT="test_nul_is_an_empty_replace_file [.\\NUL]"
  k /r page.html t '.\NUL'
  expect_status 0
  expect_file page.html $'<p><!--T-->a file named NUL\n<!--/T--></p>\r\n'
  CURRENT=test_nul_is_an_empty_replace_file
  expect_file NUL $'a file named NUL\n'
  expect_files "./NUL ./page.bak ./page.html "
}

test_nul_as_page_is_the_device() {
  local nul
  printf '%s' "$PAGE" >NUL
  for nul in NUL nul '\\.\NUL'; do
    CURRENT="test_nul_as_page_is_the_device [$nul]"
    k /t "$nul" t new
    expect_status 1
    expect_stdout "Die Datei $nul kann nicht gelesen werden !"$'\r\n\r\n'
    expect_files "./NUL "
    expect_file NUL "$PAGE"
  done
  CURRENT="test_nul_as_page_is_the_device [.\\NUL]"
  k /t '.\NUL' t new
  expect_status 0
  expect_file NUL "$NEW"
  expect_file NUL.bak "$PAGE"
}

# Names that DOS took for devices (nul, con, aux, com1, with any extension
# or in a folder) are files' names: the file of that name is read, or
# patched, and a missing one is missing.
DEVICE_LIKE_NAMES=(nul.txt NUL.html con.html aux.txt com1.txt 'sub\nul' 'sub\NUL.txt' 'sub\..\nul.txt')

test_device_like_names_are_replace_files() {
  local name
  mkdir sub
  for name in "${DEVICE_LIKE_NAMES[@]}"; do
    CURRENT="test_device_like_names_are_replace_files [$name]"
    printf 'from %s\n' "$name" >"${name//\\//}"
    printf '%s' "$PAGE" >page.html
    k /r page.html t "$name"
    expect_status 0
    expect_stdout ....
    expect_file page.html "<p><!--T-->from $name"$'\n<!--/T--></p>\r\n'
    rm "${name//\\//}"
    k /r page.html t "$name"
    expect_status 1
    expect_stdout "Die Datei $name existiert nicht !"$'\r\n\r\n'
  done
}

test_device_like_names_are_pages() {
  local rows=(
    # PAGE AS TYPED | ITS BACKUP
    'nul.txt|nul.bak' 'NUL.html|NUL.bak' 'con.html|con.bak' 'aux.txt|aux.bak' 'com1.txt|com1.bak'
    'sub\nul|sub/nul.bak' 'sub\NUL.txt|sub/NUL.bak' 'sub\..\nul.txt|nul.bak'
  )
  local row name bak
  mkdir sub
  for row in "${rows[@]}"; do
    IFS='|' read -r name bak <<<"$row"
    CURRENT="test_device_like_names_are_pages [$name]"
    printf '%s' "$PAGE" >"${name//\\//}"
    k /t "$name" t new
    expect_status 0
    expect_stdout ..
    expect_file "${name//\\//}" "$NEW"
    expect_file "$bak" "$PAGE"
    rm -f "${name//\\//}" "$bak"
  done
  CURRENT=test_device_like_names_are_pages
  expect_files "./sub "
}

# A trailing dot or blank is part of the name: it names another file than
# the one without it, as a replace file and as a page.
test_trailing_dot_or_blank_names_another_file() {
  local end
  for end in . ' ' '..' ' .'; do
    CURRENT="test_trailing_dot_or_blank_names_another_file [page.html$end]"
    printf '%s' "$PAGE" >page.html
    printf 'replace\n' >repl.txt
    k /t "page.html$end" t new
    expect_status 1
    expect_stdout "Die Datei page.html$end existiert nicht !"$'\r\n\r\n'
    k /r page.html t "repl.txt$end"
    expect_status 1
    expect_stdout "Die Datei repl.txt$end existiert nicht !"$'\r\n\r\n'
    expect_file page.html "$PAGE"
    expect_files "./page.html ./repl.txt "
    # Where that file is there, it is the one read and patched.
    printf 'other\n' >"repl.txt$end"
    k /r page.html t "repl.txt$end"
    expect_status 0
    expect_file page.html $'<p><!--T-->other\n<!--/T--></p>\r\n'
    printf '%s' "$PAGE" >"page.html$end"
    k /t "page.html$end" t new
    expect_status 0
    expect_file "page.html$end" "$NEW"
    expect_file page.html $'<p><!--T-->other\n<!--/T--></p>\r\n'
    rm -f page.* repl.*
  done
}

# "." and ".." are resolved by the program, in pages and replace files
# alike, also through a folder that is not there.
test_dot_and_dot_dot_in_paths() {
  local rows=(
    # PAGE AS TYPED | REPLACE FILE AS TYPED
    'sub\..\page.html|sub\..\repl.txt'
    './sub/./../page.html|sub/../sub/../repl.txt'
    'missing\..\page.html|.\missing\..\.\repl.txt'
    "${PWD//\//\\}\\sub\\..\\page.html|Z:${PWD//\//\\}\\sub\\..\\repl.txt"
  )
  local row page repl
  mkdir sub
  printf 'replace\n' >repl.txt
  for row in "${rows[@]}"; do
    IFS='|' read -r page repl <<<"$row"
    CURRENT="test_dot_and_dot_dot_in_paths [$page $repl]"
    printf '%s' "$PAGE" >page.html
    k /r "$page" t "$repl"
    expect_status 0
    expect_stdout ....
    expect_file page.html $'<p><!--T-->replace\n<!--/T--></p>\r\n'
    expect_file page.bak "$PAGE"
    expect_files "./page.bak ./page.html ./repl.txt ./sub "
  done
}

# The old content of a large section goes to a scratch file in TMP: where
# TMP is missing the run fails and changes nothing; else nothing stays there.
test_scratch_file_in_tmp() {
  printf '<!--T-->\n' >page.html
  seq 1 400000 >>page.html
  printf '<!--/T-->\n' >>page.html
  cp page.html old
  printf '[<!--ORIGINALTEXT-->]\n' >repl.txt
  TMPDIR=$PWD/missing k /r page.html t repl.txt
  expect_status 1
  tr -d . <OUT >after_dots
  expect_file after_dots $'\r\nDie Hilfsdatei kann nicht angelegt werden !\r\n\r\n'
  rm after_dots
  cmp -s page.html old || fail "page.html changed"
  mkdir tmp
  TMPDIR=$PWD/tmp k /r page.html t repl.txt
  expect_status 0
  [ "$(head -c 10 page.html)" = "<!--T-->[" ] || fail "page.html starts $(head -c 20 page.html)"
  cmp -s page.bak old || fail "page.bak is not the old page"
  [ -z "$(ls -A tmp)" ] || fail "left in TMP: $(ls -A tmp)"
}

# Ctrl-C (Wine turns SIGINT into it) while the run is held on a full pipe:
# the temporary goes, the page stays, and the status is Windows' own.
test_ctrl_c_removes_the_temporary() {
  long_page page.html
  cp page.html old
  printf 'earlier\n' >page.bak
  mkfifo out.fifo
  "$HERE/wine_klammerer.sh" /t page.html t new >out.fifo 2>ERR &
  local pid=$! i
  exec 7<out.fifo
  head -c 1000 <&7 >/dev/null
  for i in $(seq 100); do
    [ -n "$(find . -maxdepth 1 -name '.klammerer.*')" ] && break
    sleep 0.05
  done
  [ -n "$(find . -maxdepth 1 -name '.klammerer.*')" ] || fail "no temporary while the run is held"
  kill -INT "$pid"
  cat <&7 >/dev/null
  exec 7<&-
  wait "$pid"
  RC=$?
  # STATUS_CONTROL_C_EXIT, 0xC000013A, of which Linux keeps the low byte.
  expect_status 58
  cmp -s page.html old || fail "page.html changed"
  expect_file page.bak $'earlier\n'
  expect_files "./old ./page.bak ./page.html "
}

# hold FILE: another Windows program (Wine's cmd, with its standard error
# sent to FILE, to which nothing is written) keeps FILE open without sharing
# delete until release; HOLDER is the pid of its start.
hold() {
  mkfifo hold.fifo
  "$WINE_SH" cmd /c "set /p x= 2>> $1" <hold.fifo >/dev/null 2>&1 &
  HOLDER=$!
  exec 8>hold.fifo
  local i
  for i in $(seq 200); do
    [ -n "$(find /proc/[0-9]*/fd -lname "$PWD/$1" 2>/dev/null | head -1)" ] && return
    sleep 0.05
  done
  fail "$1 was never held"
}
release() {
  exec 8>&-
  wait "$HOLDER"
  rm -f hold.fifo
}

test_file_held_open_by_another_program() {
  # The earlier backup held for good: the backup cannot replace it, after
  # a second of tries, and nothing changes. (A name the run removes lingers
  # while the other program holds its file, as Windows removes files.)
  CURRENT="test_file_held_open_by_another_program [backup held]"
  printf '%s' "$PAGE" >page.html
  printf 'earlier\n' >page.bak
  hold page.bak
  k /t page.html t new
  expect_status 1
  expect_stdout $'..\r\nDie Sicherungsdatei page.bak kann nicht angelegt werden !\r\n\r\n'
  expect_file page.html "$PAGE"
  expect_file page.bak $'earlier\n'
  release
  expect_files "./page.bak ./page.html "
  # Held for a moment only: the tries outlast it and the run succeeds.
  CURRENT="test_file_held_open_by_another_program [backup held briefly]"
  hold page.bak
  (sleep 0.4; exec 8>&-) &
  exec 8>&-
  k /t page.html t new
  expect_status 0
  expect_file page.html "$NEW"
  expect_file page.bak "$PAGE"
  release
  # The page held, so that it cannot be opened for writing: that counts
  # as missing, and nothing changes.
  CURRENT="test_file_held_open_by_another_program [page held]"
  hold page.html
  k /t page.html t newer
  expect_status 1
  expect_stdout $'Die Datei page.html existiert nicht !\r\n\r\n'
  expect_file page.html "$NEW"
  expect_file page.bak "$PAGE"
  release
  expect_files "./page.bak ./page.html "
}

# share FILE [append|rewrite TEXT]: another Windows program (hold_open.exe)
# keeps FILE open sharing read, write and delete, as an indexer, a virus
# scanner or an editor does, until unshare_file; with TEXT it writes that
# to the file just before it lets go. SHARER is the pid of its start.
share() {
  mkfifo share.fifo
  "$WINE_SH" "$HOLD_OPEN" "$@" <share.fifo >"$SUITE_TMP/share.out" 2>&1 &
  SHARER=$!
  exec 9>share.fifo
  local i
  for i in $(seq 200); do
    grep -q held "$SUITE_TMP/share.out" && return
    sleep 0.05
  done
  fail "$1 was never held"
}
unshare_file() {
  exec 9>&-
  wait "$SHARER"
  rm -f share.fifo "$SUITE_TMP/share.out"
}

# The page held open by another program that shares everything: the page
# can be read, but Windows renames onto no open file. The run finds that
# out before the backup step and stops with its message; the earlier
# backup stays at its name. Held for a moment only, the tries outlast it.
test_page_held_open_sharing_everything() {
  CURRENT="test_page_held_open_sharing_everything [held]"
  printf '%s' "$PAGE" >page.html
  printf 'earlier\n' >page.bak
  share page.html
  k /t page.html t new
  expect_status 1
  expect_stdout $'..\r\nDie Datei page.html kann nicht geschrieben werden !\r\n\r\n'
  unshare_file
  expect_file page.html "$PAGE"
  expect_file page.bak $'earlier\n'
  expect_files "./page.bak ./page.html "
  # Let go once the run is at its switch (its temporary is there).
  CURRENT="test_page_held_open_sharing_everything [held briefly]"
  rm -f page.html page.bak
  printf '%s' "$PAGE" >page.html
  printf 'earlier\n' >page.bak
  share page.html
  "$HERE/wine_klammerer.sh" /t page.html t new >OUT 2>ERR 9>&- &
  local run=$!
  at_switch
  unshare_file
  wait "$run"
  RC=$?
  expect_status 0
  expect_stdout ..
  expect_file page.html "$NEW"
  expect_file page.bak "$PAGE"
  expect_files "./page.bak ./page.html "
}

# at_switch: waits until the run in the background has its temporary
# (and so, with the page held, is at its switch).
at_switch() {
  local i
  for i in $(seq 200); do
    [ -n "$(find . -maxdepth 1 -name '.klammerer.*')" ] && return
    sleep 0.01
  done
  fail "the run never came to its switch"
}

# Another program's save or append that lands after the run's first check
# of the page and before its switch: the run holds off while the page is
# open, and that program writes as it lets go (the same size too, so that
# only the time tells), or renames its saved file onto the page once it
# has. The switch, checked before and after, finds the page changed and
# puts the other program's page back: it stays, the earlier backup too,
# and the run says so.
test_save_just_before_the_switch_is_kept() {
  local row how text want try
  for row in 'append|<p>appended</p>' 'rewrite|<p><!--T-->mine!<!--/T--></p>' \
    'replace-by|<p>saved by an editor</p>'; do
    IFS='|' read -r how text <<<"$row"
    CURRENT="test_save_just_before_the_switch_is_kept [$how]"
    [ "$how" = append ] && want=$PAGE$text || want=$text
    # A rename onto the page that lands in the moment between the run's
    # last look and its own rename is replaced (the window the README
    # names); the other program's retries of its rename can meet it under
    # load, so that row gets three tries, and fails when none is caught.
    for try in 1 2 3; do
      rm -f page.html page.bak saved.new
      printf '%s' "$PAGE" >page.html
      printf 'earlier\n' >page.bak
      if [ "$how" = replace-by ]; then
        printf '%s' "$text" >saved.new
        share page.html "$how" saved.new
      else
        share page.html "$how" "$text"
      fi
      "$HERE/wine_klammerer.sh" /t page.html t new >OUT 2>ERR 9>&- &
      local run=$!
      at_switch
      unshare_file
      wait "$run"
      RC=$?
      [ "$how" = replace-by ] && [ "$RC" = 0 ] && [ "$try" -lt 3 ] || break
    done
    expect_status 1
    # Its dots: the page as read, before or (at its first check) after the
    # write.
    [ "$(head -c 1 OUT)" = . ] || fail "no dots: $(head -c 100 OUT)"
    [ "$(tr -d '\r' <OUT | sed '1s/^\.*$//')" = $'\nDie Datei page.html wurde waehrend des Laufs geaendert !' ] ||
      fail "stdout: $(od -c OUT | head -5)"
    [ ! -s ERR ] || fail "stderr: $(head -c 200 ERR)"
    expect_file page.html "$want"
    expect_file page.bak $'earlier\n'
    expect_files "./page.bak ./page.html "
  done
}

# Any program may take the mutex that is a page's turn. One that holds it
# and does nothing (no new page comes, the page is not open for writing)
# is waited for three seconds and a second look, and the run then goes on
# without its turn; a run of klammerer at work is waited for as long as it
# works (hardening_test: a peer waited for beyond a stranger's share).
test_a_turn_held_by_another_program() {
  printf '%s' "$PAGE" >page.html
  share page.html turn
  timeout 60 "$HERE/wine_klammerer.sh" /t page.html t new >OUT 2>ERR 9>&-
  RC=$?
  expect_status 0
  expect_stdout ..
  expect_file page.html "$NEW"
  expect_file page.bak "$PAGE"
  unshare_file
  expect_files "./page.bak ./page.html "
}

# A list of pages as Windows' own tools write it, with a page whose name
# has an umlaut (on disk in this prefix's code page, 1252): cmd's
# "dir /s /b > list" in the OEM code page (850 here), Windows PowerShell
# 5's Out-File in UTF-16LE with its mark, PowerShell 7 in UTF-8 without
# one, and UTF-8 with a mark; the NUL form of UTF-16 ends a name with two
# zero bytes. A missing name is named in the message as typed (ANSI).
test_lists_in_each_encoding() {
  local row form bytes
  local page=$'m\xfcll.html' bak=$'m\xfcll.bak'
  # Each row: the form, then the list's bytes as a format of printf, so
  # that the zero bytes of UTF-16 reach the file.
  for row in \
    'nl|m\x81ll.html\r\n' \
    'nl|\xff\xfem\x00\xfc\x00l\x00l\x00.\x00h\x00t\x00m\x00l\x00\r\x00\n\x00' \
    'nl|m\xc3\xbcll.html\r\n' \
    'nl|\xef\xbb\xbfm\xc3\xbcll.html\r\n' \
    'nul|\xff\xfem\x00\xfc\x00l\x00l\x00.\x00h\x00t\x00m\x00l\x00\x00\x00' \
    'nul|m\x81ll.html\x00' \
    'nl|m\x00\xfc\x00l\x00l\x00.\x00h\x00t\x00m\x00l\x00\r\x00\n\x00' \
    'nul|m\x00\xfc\x00l\x00l\x00.\x00h\x00t\x00m\x00l\x00\x00\x00'; do
    form=${row%%|*} bytes=${row#*|}
    CURRENT="test_lists_in_each_encoding [$form $bytes]"
    rm -f ./*.html ./*.bak list
    printf '%s' "$PAGE" >"$page"
    # shellcheck disable=SC2059
    printf "$bytes" >list
    if [ "$form" = nl ]; then k --files-from=list /t t new; else k --files0-from=list -j 2 /t t new; fi
    expect_status 0
    expect_file "$page" "$NEW"
    expect_file "$bak" "$PAGE"
  done
  CURRENT="test_lists_in_each_encoding [a missing name]"
  printf 'n\x81.html\r\n' >list
  k --files-from=list /t t new
  expect_status 1
  expect_stdout $'Die Datei n\xfc.html existiert nicht !\r\n\r\n'
  # PowerShell 5's Set-Content writes the ANSI code page, 1252, which is
  # read as OEM: its \xfc (u) is a superscript three there, and no page
  # has that name.
  CURRENT="test_lists_in_each_encoding [ANSI, as Set-Content writes it]"
  rm -f ./*.html ./*.bak
  printf '%s' "$PAGE" >"$page"
  printf 'm\xfcll.html\r\n' >list
  k --files-from=list /t t new
  expect_status 1
  expect_stdout $'Die Datei m\xb3ll.html existiert nicht !\r\n\r\n'
  expect_file "$page" "$PAGE"
}

# Runs that touch one file keep the list's order under -j however a name
# is spelt, the "\\?\" form too. The first page is large, so that a later
# run that went ahead of it would end first: index.html and index.htm
# share index.bak, which must end as the old index.htm; and nav.html's
# backup is the replace file, which the pages after it must read as the
# old nav.html.
test_verbatim_names_keep_the_list_order() {
  local v="\\\\?\\Z:${PWD//\//\\}\\" rows row first second repl i
  rows=(
    # FIRST PAGE | SECOND PAGE | REPLACE FILE ("-": /t)
    "${v}index.html|index.htm|-"
    "index.html|${v}index.htm|-"
    "nav.html|p1.html|${v}nav.bak"
    "${v}nav.html|p1.html|nav.bak"
  )
  for row in "${rows[@]}"; do
    IFS='|' read -r first second repl <<<"$row"
    CURRENT="test_verbatim_names_keep_the_list_order [$first $second $repl]"
    rm -f ./*.html ./*.htm ./*.bak
    python3 -c 'import sys; sys.stdout.write("<p><!--NAV-->first<!--/NAV-->\n" + "line\n" * 800000)' \
      >"${first##*\\}"
    cp "${first##*\\}" old_first
    printf '<p><!--NAV-->second<!--/NAV-->\n' >"${second##*\\}"
    printf 'earlier\n' >index.bak
    printf 'old nav\n' >nav.bak
    printf '%s\r\n' "$first" "$second" >list
    if [ "$repl" = - ]; then
      k --files-from=list -j 4 /t nav new
      expect_status 0
      expect_file index.bak $'<p><!--NAV-->second<!--/NAV-->\n'
      expect_file index.htm $'<p><!--NAV-->new<!--/NAV-->\n'
      [ "$(head -c 22 index.html)" = '<p><!--NAV-->new<!--/N' ] || fail "index.html is not patched"
    else
      for i in 2 3 4; do
        printf '<p><!--NAV-->second<!--/NAV-->\n' >"p$i.html"
        printf 'p%d.html\r\n' "$i" >>list
      done
      k --files-from=list -j 4 /r nav "$repl"
      expect_status 0
      cmp -s nav.bak old_first || fail "nav.bak is not the old nav.html"
      for i in 1 2 3 4; do
        [ "$(head -c 23 "p$i.html")" = '<p><!--NAV--><p><!--NAV' ] ||
          fail "p$i.html did not read the old nav.html: $(head -c 40 "p$i.html")"
      done
    fi
    rm -f old_first list
  done
}

# "cmd /u" writes its lists in UTF-16LE without a mark, to a file and to a
# pipe: read as UTF-16 by its zero bytes, every name of them is a page.
# A NUL in a name of one a line (here between the bytes of the ANSI code
# page) makes a name no file has, not the name before it.
test_lists_of_cmd_u() {
  local page=$'m\xfcll.html'
  CURRENT="test_lists_of_cmd_u [to a file]"
  printf '%s' "$PAGE" >"$page"
  printf '%s' "$PAGE" >"two words.htm"
  "$WINE_SH" cmd /u /c "dir /b *.htm*" >list 2>ERR
  [ "$(head -c 2 list | od -An -tx1 | tr -d ' ')" != fffe ] || fail "cmd /u wrote a mark"
  k --files-from=list /t t new
  expect_status 0
  expect_file "$page" "$NEW"
  expect_file "two words.htm" "$NEW"
  CURRENT="test_lists_of_cmd_u [through a pipe]"
  rm -f ./*.bak
  printf '%s' "$PAGE" >"$page"
  "$WINE_SH" cmd /u /c "dir /b *.htm* | Z:${KLAMMERER_PROGRAM//\//\\} --files-from=- /t t neu" >OUT 2>ERR
  RC=$?
  expect_status 0
  expect_file "$page" $'<p><!--T-->neu<!--/T--></p>\r\n'
  expect_file "two words.htm" $'<p><!--T-->neu<!--/T--></p>\r\n'
  local row
  for row in 'i\x00ndex.html' 'index.h\x00tml' 'i\x00\x00'; do
    CURRENT="test_lists_of_cmd_u [a NUL: $row]"
    rm -f ./*.htm* ./*.bak ./i ./index.h
    printf '%s' "$PAGE" >i
    printf '%s' "$PAGE" >index.h
    printf '%s' "$PAGE" >index.html
    # shellcheck disable=SC2059
    printf "$row\r\n" >list
    k --files-from=list /t t new
    expect_status 1
    # shellcheck disable=SC2059
    printf "Die Datei $row existiert nicht !\r\n\r\n" >"$SUITE_TMP/want"
    cmp -s OUT "$SUITE_TMP/want" || fail "stdout $(od -c OUT | head -3)"
    expect_file i "$PAGE"
    expect_file index.h "$PAGE"
    expect_file index.html "$PAGE"
    expect_files "./i ./index.h ./index.html ./list "
  done
}

# A pipe may hand over the byte order mark a byte at a time: the first
# bytes are read until they tell.
test_a_mark_that_arrives_in_pieces() {
  local row first rest page=$'m\xfcll.html' bak=$'m\xfcll.bak'
  for row in \
    '\xff|\xfem\x00\xfc\x00l\x00l\x00.\x00h\x00t\x00m\x00l\x00\r\x00\n\x00' \
    '\xef|\xbb|\xbfm\xc3\xbcll.html\r\n'; do
    CURRENT="test_a_mark_that_arrives_in_pieces [$row]"
    rm -f ./*.html ./*.bak
    printf '%s' "$PAGE" >"$page"
    # shellcheck disable=SC2059
    k --files-from=- /t t new < <(
      IFS='|' read -ra pieces <<<"$row"
      for piece in "${pieces[@]}"; do
        printf "$piece"
        sleep 0.3
      done
    )
    expect_status 0
    expect_stdout ..
    expect_file "$page" "$NEW"
    expect_file "$bak" "$PAGE"
  done
}

# The README's recipe in cmd: dir lists the pages, one in a subfolder with
# a blank in its name, and one run stamps them all. (Wine's dir writes the
# ANSI code page where Windows' writes OEM, so the umlauts of cmd's lists
# are in test_lists_in_each_encoding, as Windows writes them.)
test_the_cmd_recipe_for_a_whole_site() {
  local page='sub/my page.htm' stamp='<p><!--FILEDATE-->2001-09-09<!--/FILEDATE--></p>'
  mkdir sub
  printf '<p><!--FILEDATE-->?<!--/FILEDATE--></p>\r\n' >index.html
  cp index.html "$page"
  touch -d @1000000000 index.html "$page"
  "$WINE_SH" cmd /c "dir /s /b *.htm* | Z:${KLAMMERER_PROGRAM//\//\\} --files-from=- /fd" >OUT 2>ERR
  RC=$?
  expect_status 0
  expect_file index.html "$stamp"$'\r\n'
  expect_file "$page" "$stamp"$'\r\n'
}

# Ctrl-C during a list run on eight workers, the list still arriving: the
# console handler waits for every worker's switch, removes every worker's
# temporary and ends the process; each page is old with its earlier
# backup or new with the old page as its backup.
test_ctrl_c_during_a_list_run_on_eight_workers() {
  local f i pid page
  python3 -c 'import sys; sys.stdout.write("<!--T-->old<!--/T-->\n" + "line\n" * 60000)' >old
  python3 -c 'import sys; sys.stdout.write("<!--T-->new<!--/T-->\n" + "line\n" * 60000)' >new
  for f in 1 2 3 4; do
    mkdir "s$f"
    for i in $(seq 12); do cp old "s$f/p$i.html"; printf 'earlier\n' >"s$f/p$i.bak"; done
  done
  mkfifo list.fifo
  exec 6<>list.fifo
  "$HERE/wine_klammerer.sh" --files0-from=list.fifo -j 8 /t t new >OUT 2>ERR 6>&- &
  pid=$!
  for i in $(seq 12); do for f in 1 2 3 4; do printf 's%d/p%d.html\0' "$f" "$i" >&6; done; done
  # Once the first pages are in place, while the others are under way.
  for i in $(seq 400); do
    grep -lq '<!--T-->new' s*/p*.html && break
    sleep 0.05
  done
  kill -INT "$pid"
  wait "$pid"
  RC=$?
  exec 6>&-
  expect_status 58
  [ -z "$(find . -name '.klammerer.*')" ] || fail "left: $(find . -name '.klammerer.*' | head -3)"
  for page in s*/p*.html; do
    if cmp -s "$page" old; then
      cmp -s "${page%.html}.bak" <(printf 'earlier\n') || fail "$page is old, its backup is not the earlier one"
    elif cmp -s "$page" new; then
      cmp -s "${page%.html}.bak" old || fail "$page is new, its backup is not the old page"
    else
      fail "$page is neither the old nor the new page"
    fi
  done
  [ "$(grep -l '<!--T-->new' s*/p*.html | wc -l)" -lt 48 ] || fail "every page was done before Ctrl-C"
}

# A text typed on a Western European console (CP1252) written in the
# page's charset: "\xdc" (U+00DC) as UTF-8, the euro sign as ISO-8859-15
# has it, and into a page of unknown charset the ANSI bytes as before.
test_texts_in_the_pages_charset() {
  local decl text want
  while IFS='|' read -r decl text want; do
    CURRENT="test_texts_in_the_pages_charset [$decl $text]"
    printf '%s\n<!--T-->alt<!--/T-->\n' "$decl" >page.html
    k /t page.html t "$(printf "$text")"
    expect_status 0
    expect_file page.html "$decl"$'\n'"<!--T-->$(printf "$want")<!--/T-->"$'\n'
  done <<'ROWS'
<meta charset="utf-8">|\334ber uns|\303\234ber uns
<meta charset="iso-8859-15">|\200|\244
<meta charset="windows-1252">|\200 \334|\200 \334
<meta charset="koi8-r">|Neue Seite|Neue Seite
<p>|\334ber \200|\334ber \200
ROWS
  CURRENT=test_texts_in_the_pages_charset
  # A page with the UTF-8 mark.
  printf '\357\273\277<p>\n<!--T-->alt<!--/T-->\n' >marked.html
  k /t marked.html t $'\xdc'
  expect_file marked.html $'\357\273\277<p>\n<!--T-->\303\234<!--/T-->\n'
  # What KOI8-R lacks is refused, the page as it was.
  printf '<meta charset="koi8-r">\n<!--T-->alt<!--/T-->\n' | tee koi8.html koi8.orig >/dev/null
  k /t koi8.html t $'\xdcber'
  expect_status 1
  expect_stdout $'Die Datei koi8.html kann den Text in ihrem Zeichensatz koi8-r nicht darstellen !\r\n\r\n'
  cmp -s koi8.html koi8.orig || fail "the refused page changed"
  [ ! -e koi8.bak ] || fail "the refused page got a backup"
}

# A character outside CP1252 reaches the wide command line from a UTF-8
# console: a page of unknown charset refuses it instead of a best fit or
# "?", a UTF-8 page takes it, and "--charset=none" gives the best fit of
# the ANSI code page as before.
test_a_character_outside_the_ansi_code_page() {
  printf '<p>\n<!--T-->alt<!--/T-->\n' | tee page.html page.orig >/dev/null
  KLAMMERER_WINE_UTF8=1 k /t page.html t $'\xc5\x81\xc3\xb3d\xc5\xba'
  expect_status 1
  expect_stdout $'Die Datei page.html kann den Text in ihrem Zeichensatz CP1252 nicht darstellen !\r\n\r\n'
  cmp -s page.html page.orig || fail "the refused page changed"
  [ ! -e page.bak ] || fail "the refused page got a backup"
  printf '<meta charset="utf-8">\n<!--T-->alt<!--/T-->\n' >utf8.html
  KLAMMERER_WINE_UTF8=1 k /t utf8.html t $'\xc5\x81\xc3\xb3d\xc5\xba \xf0\x9f\x98\x80'
  expect_status 0
  expect_file utf8.html $'<meta charset="utf-8">\n<!--T-->\xc5\x81\xc3\xb3d\xc5\xba \xf0\x9f\x98\x80<!--/T-->\n'
  KLAMMERER_WINE_UTF8=1 k --charset=none /t page.html t $'\xc5\x81\xc3\xb3d\xc5\xba'
  expect_status 0
  expect_file page.html $'<p>\n<!--T-->L\xf3dz<!--/T-->\n'
}

# A replace file saved by Notepad as "Unicode" (UTF-16LE with its mark)
# into a page of unknown charset: the ANSI code page, without the mark.
test_notepad_unicode_replace_file() {
  printf '<p>\n<!--T-->alt<!--/T-->\n' >page.html
  { printf '\377\376'; printf '\303\234ber\r\n' | iconv -f UTF-8 -t UTF-16LE; } >nav.txt
  k /r page.html t nav.txt
  expect_status 0
  expect_file page.html $'<p>\n<!--T-->\xdcber\r\n<!--/T-->\n'
}

SKIPS=0
for t in $(declare -F | awk '$3 ~ /^test_/ { print $3 }'); do
  CURRENT=$t
  (CASE_FAILED=0; cd "$(mktemp -d "$SUITE_TMP/case.XXXXXX")" && "$t"; exit "$CASE_FAILED")
  case $? in
    0) PASSES=$((PASSES + 1)) ;;
    77) SKIPS=$((SKIPS + 1)) ;;
    *) FAILURES=$((FAILURES + 1)) ;;
  esac
done
printf '%d passed, %d failed, %d skipped\n' "$PASSES" "$FAILURES" "$SKIPS"
[ "$FAILURES" = 0 ]
