#!/usr/bin/env bash
# What klammerer.exe does that only Windows asks of it, under Wine: both
# separators and drive letters in paths, paths past MAX_PATH, the console's
# CR LF and the diff's bytes, ANSI bytes in texts and names, the scratch
# file in TMP, Ctrl-C, and another program holding a file open.
#   bash windows_test.sh PATH/TO/klammerer.exe
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
export KLAMMERER_PROGRAM=$(readlink -f "${1:?usage: $0 PATH/TO/klammerer.exe}")
WINE_SH=$HERE/wine.sh
SUITE_TMP=$(mktemp -d "${TMPDIR:-/tmp}/klammerer-windows.XXXXXX")
trap 'rm -rf "$SUITE_TMP"' EXIT
FAILURES=0 PASSES=0 CURRENT=""

fail() {
  printf 'FAIL %s: %s\n' "$CURRENT" "$*" >&2
  CASE_FAILED=1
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
    'nul|m\x81ll.html\x00'; do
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

for t in $(declare -F | awk '$3 ~ /^test_/ { print $3 }'); do
  CURRENT=$t
  if (CASE_FAILED=0; cd "$(mktemp -d "$SUITE_TMP/case.XXXXXX")" && "$t"; exit "$CASE_FAILED"); then
    PASSES=$((PASSES + 1))
  else
    FAILURES=$((FAILURES + 1))
  fi
done
printf '%d passed, %d failed\n' "$PASSES" "$FAILURES"
[ "$FAILURES" = 0 ]
