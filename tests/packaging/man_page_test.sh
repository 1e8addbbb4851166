#!/usr/bin/env bash
# The manual page: it renders without a single warning on every device a
# reader may have, what it shows is literally what the program takes, and
# it explains every command and every message of the program, as the
# program itself shows them.
#   bash man_page_test.sh PROGRAM BUILT_PAGE PAGE_TEMPLATE VERSION [MESSAGES]
# MESSAGES is a program that prints the program's table of messages, one a
# line (tests/tools/outcome_table.cc); without it the case that reads the
# table is skipped.
source "$(dirname "$0")/../lib/harness.sh"
PAGE=$(abs_path "$2") TEMPLATE=$(abs_path "$3") VERSION=$4
MESSAGES=${5:+$(abs_path "$5")}

need groff groff-base
need man man-db
need lexgrog man-db
[ -f "$PAGE" ] || die "$PAGE was not configured"

# What a reader sees, in one long line per paragraph and single blanks.
LC_ALL=C.UTF-8 MANWIDTH=250 man -l "$PAGE" >"$SUITE_TMP/page.txt" 2>/dev/null
tr -s ' \n' '  ' <"$SUITE_TMP/page.txt" >"$SUITE_TMP/flat.txt"
shows() {
  grep -qF -- "$1" "$SUITE_TMP/flat.txt" || fail "the page does not show: $1"
}

# Every warning counts: stderr must stay empty, and the status be 0.
quiet() {
  local what=$1 rc
  shift
  "$@" >out 2>err
  rc=$?
  [ "$rc" = 0 ] || fail "$what: exit status $rc"
  [ -s err ] && fail "$what:"$'\n'"$(cat err)"
}

test_renders_without_a_warning() {
  local device locale
  quiet "groff -ww -man -z" groff -ww -man -z "$PAGE"
  for device in utf8 latin1 ascii; do
    quiet "groff -ww -man -T$device -z" groff -ww -man -T"$device" -z "$PAGE"
  done
  for locale in C C.UTF-8; do
    quiet "man --warnings -l ($locale)" env LC_ALL=$locale MANWIDTH=80 man --warnings -l "$PAGE"
  done
}

# A plain '-' or "'" is a typographic hyphen or quote on many devices; a
# reader who copies "find -name '*.html'" must get ASCII.
test_dashes_and_quotes_are_escaped() {
  local bad
  bad=$(grep -n -v '^\.\\"' "$TEMPLATE" | grep -E "(^|[^\\\\])-|'|\`")
  [ -z "$bad" ] || fail "dashes or quotes not written as \\- or \\(aq:"$'\n'"$bad"
}

test_version_and_whatis_entry() {
  shows "klammerer $VERSION"
  grep -q "@PROJECT_VERSION@" "$PAGE" && fail "the version was not filled in"
  lexgrog "$PAGE" >whatis 2>&1 || fail "lexgrog: $(cat whatis)"
  grep -qF ': "klammerer - ' whatis || fail "no whatis entry: $(cat whatis)"
}

test_sections() {
  local heading
  for heading in BEZEICHNUNG ÜBERSICHT BESCHREIBUNG KOMMANDOS OPTIONEN SICHERUNGSDATEI \
    EXIT-STATUS DIAGNOSE SICHERHEIT BEISPIELE "SIEHE AUCH"; do
    grep -qx "$heading" "$SUITE_TMP/page.txt" || fail "no section $heading"
  done
}

# Every command word of the program's usage text, and "/?", in the synopsis.
test_synopsis_has_every_command() {
  local words word
  sed -n '/^ÜBERSICHT$/,/^BESCHREIBUNG$/p' "$SUITE_TMP/page.txt" >synopsis
  k "/?"
  words=$(stdout_text | grep -oE '(^| )/[a-z]+' | tr -d ' ' | sort -u)
  [ "$(echo "$words" | wc -w)" -ge 6 ] || fail "no command words in the usage text: $(stdout_text)"
  for word in $words "/?"; do
    awk -v w="$word" '$1 == "klammerer" && $2 == w { found = 1 } END { exit !found }' \
      synopsis || fail "the synopsis lacks klammerer $word"
  done
}

# Every option of the program's help text is an item of OPTIONEN, written
# as the help text writes it ("-q, --quiet").
test_options_has_every_option() {
  local label labels
  sed -n '/^OPTIONEN$/,/^SICHERUNGSDATEI$/p' "$SUITE_TMP/page.txt" >options
  k --help
  expect_status 0
  labels=$(stdout_text | sed -n 's/^\(-[^ ]*\( -[^ ]*\)*\)  .*/\1/p')
  [ "$(echo "$labels" | wc -l)" -ge 4 ] || fail "no options in the help text: $(stdout_text)"
  while IFS= read -r label; do
    awk -v l="$label" '{ sub(/^ +/, "") } $0 == l || index($0, l " ") == 1 { found = 1 } END { exit !found }' \
      options || fail "OPTIONEN has no item $label"
  done <<<"$labels"
}

# Markers, the token and the examples exactly as they are typed.
test_markers_and_examples() {
  shows "<!--TAG--> ... <!--/TAG-->"
  shows "<TAG> ... </TAG>"
  shows "<!--ORIGINALTEXT-->"
  shows "<!--FILEDATE-->"
  shows "<!--FILETIME-->"
  shows "klammerer /t index.html title Neue Seite"
  shows "<title><!--TITLE-->Neue Seite<!--/TITLE--></title>"
  shows "klammerer /r index.html nav nav.html"
  shows "find site -name '*.htm*' ! -exec klammerer /fd {} \\; -fprint failed.txt"
  shows "find site -name '*.htm*' -print0 | klammerer --files0-from=- /fd"
  shows "! -name '*~'"
  shows "klammerer '/?'"
  shows "find site -name '*.htm*' -print0 | klammerer --check --files0-from=- /fd"
  shows "find site -name '*.htm*' -print0 | xargs -0 -n1 klammerer --diff /fd >stamps.diff"
  shows "sed(1), find(1), xargs(1)"
}

# The backup rule with its examples, and the stray temporaries.
test_backup_rule_and_stray_temporaries() {
  shows "index.html -> index.bak"
  shows "index.htm -> index.bak"
  shows "readme -> readme.bak"
  shows "page.en.html -> page.bak"
  shows "site.v2/index.html -> site.v2/index.bak"
  shows ".klammerer.XXXXXX"
  shows "SIGKILL"
}

# message_of WHAT [ARG...]: the message the program printed (or, with ARG,
# prints for ARG...), one a line, with the names the page puts in their
# place: Name for a file, Anfang and Ende for the markers of the tag T, n
# for a count of sections.
message_of() {
  local what=$1
  shift
  [ "$#" = 0 ] || k "$@"
  stdout_text | LC_ALL=C sed 's/^\.*//' | grep -v '^$' |
    sed -e 's| <!--T--> | Anfang |; s| <!--/T--> | Ende |' \
      -e 's/^\(Die Datei\|Die Sicherungsdatei\|File\|Das Dateidatum von\|Die Dateizeit von\) [^ ]* /\1 Name /' \
      -e 's/ ([0-9]* Abschnitte)\.$/ (n Abschnitte)./' \
      >message
  [ -s message ] || fail "no message for $what (status $RC)"
  cat message
}

# The program's table of messages (MESSAGES), one a line, as the page
# writes them: the table's placeholders DATEI and SICHERUNG are Name there,
# its markers <!--TAG--> and <!--/TAG--> Anfang and Ende.
table_messages() {
  "$MESSAGES" >table || fail "$MESSAGES: status $?"
  sed -e 's/\\n/ /g; s/ *$//; s/DATEI\|SICHERUNG/Name/' \
    -e 's|<!--TAG-->|Anfang|; s|<!--/TAG-->|Ende|' table
}

# The messages brought about by runs that fail in each way a test can
# arrange, and the two lines of a check, as the page writes them. What no
# run here can make the program say ("File Name nicht gefunden !", "Die
# Dateizeit von Name kann nicht gesetzt werden !", and the date where no
# file system keeps a time beyond the year 2^31) only the table shows.
run_messages() {
  local far
  printf '<!--T-->x<!--/T-->\n' | tee page.html notes.bak dir.html >/dev/null
  message_of "an unknown command" /x page.html t new
  message_of "a missing page" /t missing.html t new
  message_of "too few arguments for /r" /r page.html t
  message_of "too few arguments for /t" /t page.html t
  message_of "too many arguments for /fd" /fd page.html x
  message_of "a page that is its own backup" /t notes.bak t new
  printf 'a<!--T-->b\n' >open.html
  message_of "an unclosed section" /t open.html t new
  mkfifo fifo.html
  run_via_pipe timeout 20 "$KLAMMERER" /t fifo.html t new
  message_of "a page that is no file"
  k_file_size_limit 0 /t page.html t new
  message_of "a page that cannot be written"
  mkdir dir.bak
  message_of "a directory at the backup name" /t dir.html t new
  { printf '<!--T-->\n'; seq 1 300000; printf '<!--/T-->\n'; } >large.html
  printf '[<!--ORIGINALTEXT-->]\n' >repl.txt
  TMPDIR=$PWD/missing message_of "no room for the scratch file" /r large.html t repl.txt
  printf '<!--T-->new<!--/T-->\n' >same.html
  message_of "a check that finds no change" --check /t same.html t new
  message_of "a check that finds a change" --check /t page.html t new
  far=$(mktemp -d /dev/shm/klammerer-man.XXXXXX 2>/dev/null) || return 0
  printf '<!--FILEDATE-->x<!--/FILEDATE-->\n' >"$far/far.html"
  if touch -d @99999999999999999 "$far/far.html" 2>/dev/null &&
    [ "$(stat -c %Y "$far/far.html")" = 99999999999999999 ]; then
    message_of "a date beyond the year 2^31" /fd "$far/far.html"
  fi
  rm -rf "$far"
}

# Every message of the program's table is explained: a message the
# program gains later cannot go unexplained.
test_every_message_of_the_table_is_explained() {
  local message
  [ -n "$MESSAGES" ] || skip_case "no program that prints the table of messages"
  table_messages >messages
  [ "$(sort -u messages | wc -l)" -ge 11 ] || fail "too few messages in the table: $(cat messages)"
  while IFS= read -r message; do
    shows "$message"
  done <messages
}

# What the program says in a run is explained as well, the usage text by
# its first line; and each message is one of the table's, so the table is
# the program's.
test_every_message_of_a_run_is_explained() {
  local message
  k "/?"
  shows "($(stdout_text | head -1) ...)"
  run_messages >messages
  [ "$(sort -u messages | wc -l)" -ge 11 ] || fail "too few messages from the runs: $(cat messages)"
  [ -z "$MESSAGES" ] || table_messages >table.txt
  while IFS= read -r message; do
    shows "$message"
    case $message in *" (n Abschnitte).") continue ;; esac
    [ -z "$MESSAGES" ] || grep -qxF -- "$message" table.txt || fail "not in the table: $message"
  done <messages
}

run_suite
