#!/usr/bin/env bash
# The command line: the usage text, every argument message with its exit
# status, the order of the checks, and how the words of a text are joined.
source "$(dirname "$0")/../lib/harness.sh"

USAGE_TEXT='KLAMMERER - Patcher fuer HTML-Dateien

Aufruf 1: KLAMMERER.EXE /r <Sourcefile> <Tag> <Replacefile>
          Ersetzen des Textes zwischen zwei Kommentaren
          <!--Tag--> und <!--/Tag--> in der Sourcedatei
          durch den Inhalt von Replacefile
Aufruf 2: KLAMMERER.EXE /t <Sourcefile> <Tag> <Text>
          Ersetzen des Textes zwischen zwei Kommentaren
          <!--Tag--> und <!--/Tag--> durch den Text <Text>
Aufruf 3: KLAMMERER.EXE /fd <Sourcefile>
          Ersetzen des Textes zwischen zwei Kommentaren
          <!--FILEDATE--> und <!--/FILEDATE--> durch das
          aktuelle Dateidatum
Aufruf 4: KLAMMERER.EXE /ft <Sourcefile>
          Ersetzen des Textes zwischen zwei Kommentaren
          <!--FILETIME--> und <!--/FILETIME--> durch die
          aktuelle Dateizeit
Statt /r bzw. /t kann /nr bzw. /nt angegeben werden, damit werden
dann keine Kommentare, sondern HTML-Tags gesucht und ersetzt.
Mit dem Token <!--ORIGINALTEXT--> im Replacefile kann der Originaltext
bei der Ersetzung mit eingebunden werden.
'

MISSING='existiert nicht !

'
UNKNOWN='Bitte geben Sie ein Kommando mit /... an.

'
COUNT_R='Bitte geben Sie 4 Parameter an
'
COUNT_T='Bitte geben Sie mindestens 3 Parameter an
'
COUNT_FD='Bitte geben Sie 1 Parameter an
'

PAGE=$'<p><!--T-->old<!--/T--></p>\n'

# A directory with a page and a replace file that every rejected call must
# leave exactly as they were.
setup_files() {
  printf '%s' "$PAGE" >page.html
  printf 'new\n' >repl.txt
  mkdir folder
  set_old_time page.html repl.txt
  snapshot page.html
  snapshot repl.txt
}

expect_nothing_done() {
  expect_unchanged page.html
  expect_unchanged repl.txt
  [ "$(ls -A | sort | tr '\n' ' ')" = "ERR OUT folder page.html repl.txt " ] ||
    fail "files after the run: $(ls -A | tr '\n' ' ')"
  expect_no_stderr
}

# rejected EXPECTED-STDOUT ARG...: one row of the table of rejected calls.
rejected() {
  rejected_with 1 "$@"
}

# rejected_with STATUS EXPECTED-STDOUT ARG...: the same, another status.
rejected_with() {
  local status=$1 want=$2
  shift 2
  case_row "$*"
  fresh_dir
  setup_files
  k "$@"
  expect_status "$status"
  expect_output "$want"
  expect_nothing_done
}

test_usage_text() {
  local cmd=(/? /t /nt /r /nr /fd /ft /x /T "" page.html)
  local a
  rejected "$USAGE_TEXT"
  for a in "${cmd[@]}"; do rejected "$USAGE_TEXT" "$a"; done
  # "/?" wins over anything after it, even a missing file or a command.
  rejected "$USAGE_TEXT" /? page.html
  rejected "$USAGE_TEXT" /? missing.html
  rejected "$USAGE_TEXT" /? /t page.html t new
  rejected "$USAGE_TEXT" /? a b c d e f g
}

test_unknown_commands() {
  local w
  for w in /R /T /NT /Nt /FD /Fd /FT /NR /tt /t/ "/t " " /t" t r - / // /?? "" '/%s' /r2 /text; do
    rejected "$UNKNOWN" "$w" page.html t new
  done
  # The command is looked at before the source file.
  rejected "$UNKNOWN" /R missing.html
  rejected "$UNKNOWN" /T missing.html t new
}

test_source_checked_before_count() {
  local c
  for c in /t /nt /r /nr /fd /ft; do
    rejected "Die Datei missing.html $MISSING" "$c" missing.html
    rejected "Die Datei missing.html $MISSING" "$c" missing.html t
    rejected "Die Datei missing.html $MISSING" "$c" missing.html t repl.txt x y z
    # A directory cannot be opened for update: it counts as missing.
    rejected "Die Datei folder $MISSING" "$c" folder t repl.txt
  done
  # The name is shown as typed, whatever it holds.
  rejected "Die Datei ./nix/../missing.html $MISSING" /t ./nix/../missing.html t new
  rejected "Die Datei %s%n\\.html $MISSING" /t '%s%n\.html' t new
  rejected "Die Datei  $MISSING" /t "" t new
}

test_argument_counts() {
  local c
  for c in /r /nr; do
    rejected "$COUNT_R" "$c" page.html
    rejected "$COUNT_R" "$c" page.html t
    rejected "$COUNT_R" "$c" page.html t repl.txt extra
    rejected "$COUNT_R" "$c" page.html t repl.txt extra more
    # The count comes before the replace file is looked at.
    rejected "$COUNT_R" "$c" page.html t missing.txt extra
  done
  for c in /t /nt; do
    rejected "$COUNT_T" "$c" page.html
    rejected "$COUNT_T" "$c" page.html t
  done
  for c in /fd /ft; do
    rejected "$COUNT_FD" "$c" page.html extra
    rejected "$COUNT_FD" "$c" page.html ""
    rejected "$COUNT_FD" "$c" page.html a b c
  done
}

test_missing_replace_file() {
  local c
  for c in /r /nr; do
    rejected "Die Datei missing.txt $MISSING" "$c" page.html t missing.txt
    rejected "Die Datei folder $MISSING" "$c" page.html t folder
    rejected "Die Datei  $MISSING" "$c" page.html t ""
  done
}

# Files that exist but cannot be opened for update count as missing; only
# an unprivileged run can show it.
test_read_only_files_count_as_missing() {
  local c
  need_root
  for c in /r /nr; do
    case_row "$c read-only replace file"
    fresh_dir
    setup_files
    chmod 666 page.html
    chmod 644 repl.txt
    snapshot page.html
    k_nobody "$c" page.html t repl.txt
    expect_status 1
    expect_output "Die Datei repl.txt $MISSING"
    expect_nothing_done
  done
  for c in /t /nt /r /fd /ft; do
    case_row "$c read-only source"
    fresh_dir
    setup_files
    chmod 644 page.html
    chmod 666 repl.txt
    snapshot repl.txt
    k_nobody "$c" page.html t repl.txt
    expect_status 1
    expect_output "Die Datei page.html $MISSING"
    expect_nothing_done
  done
}

# joined EXPECTED-SECTION ARG...: "/t" on the page, the words after the tag
# are ARG...; the section must hold EXPECTED-SECTION.
joined() {
  local want=$1
  shift
  case_row "$*"
  fresh_dir
  printf '%s' "$PAGE" >page.html
  k /t page.html t "$@"
  expect_status 0
  expect_dots 2
  expect_no_stderr
  expect_page_section page.html "$want"
}

# The page holds its one section with WANT in it.
expect_page_section() {
  local want
  want=$(mktemp "$SUITE_TMP/want.XXXXXX")
  printf '<p><!--T-->%s<!--/T--></p>\n' "$2" >"$want"
  cmp -s "$1" "$want" || fail "$1 is $(od -c "$1" | head -5), expected $(od -c "$want" | head -5)"
}

test_text_words_are_joined_with_one_blank() {
  joined "a" a
  joined "a b c" a b c
  joined "a   b c" "a   b" c
  joined " lead trail " " lead" "trail "
  joined "" ""
  joined " " "" ""
  joined "a  b" a "" b
  joined "x	y" "x	y"
  joined "%s %d \\n 100%" "%s" "%d" "\\n" "100%"
  joined "/t page.html t" /t page.html t
  joined "<!--/T--> <!--T-->" "<!--/T-->" "<!--T-->"
}

test_nt_joins_the_same_way() {
  printf '<B>old</B>\n' >page.html
  k /nt page.html b "x  y" z ""
  expect_status 0
  expect_output ".."
  expect_file page.html '<B>x  y z </B>\n'
}

test_long_arguments() {
  # Nothing is cut at any length: a text of 300 words, and a long name.
  local words=() i name
  for i in $(seq 1 300); do words+=("word$i"); done
  name=$(head -c 200 /dev/zero | tr '\0' n).html
  printf '%s' "$PAGE" >"$name"
  k /t "$name" t "${words[@]}"
  expect_status 0
  expect_dots 2
  expect_page_section "$name" "${words[*]}"
  [ -f "$(head -c 200 /dev/zero | tr '\0' n).bak" ] || fail "no backup for the long name"
  k /t missing-"$name" t x
  expect_status 1
  expect_output "Die Datei missing-$name $MISSING"
}

OPTION_LINES='--check      vor dem Kommando: pruefen, ob sich die Datei aendern wuerde
--diff       vor dem Kommando: wie --check, zeigt die Aenderung als Patch
-q, --quiet  vor dem Kommando: keine Fortschrittspunkte
--files0-from=LISTE  vor dem Kommando: jede Seite aus LISTE (Namen durch NUL
             getrennt, "-" ist die Standardeingabe); das Kommando dann ohne
             <Sourcefile>
--files-from=LISTE   ebenso, ein Name je Zeile
-j N, --jobs=N       vor dem Kommando, mit einer Liste: bis zu N Seiten zugleich
             (ohne Angabe so viele, wie Prozessoren zur Verfuegung stehen)
--charset=NAME       vor dem Kommando: der Zeichensatz der Seiten, die keinen
             angeben; "none": Texte und Ersetzungsdateien unveraendert
--backup-dir=DIR     vor dem Kommando: die Sicherungsdatei unter DIR, im
             wirklichen Pfad des Ordners der Seite
--no-backup  vor dem Kommando: keine Sicherungsdatei
--version    die Version ausgeben
--help       diesen Hilfetext ausgeben
'
VERSION=$(sed -n 's/^project(klammerer VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../../CMakeLists.txt")

# "--help" and "--version" answer with status 0 and run nothing, whatever
# follows them; an option given twice before them is still refused.
test_help_and_version() {
  local help="$USAGE_TEXT"$'\n'"$OPTION_LINES"
  [ -n "$VERSION" ] || fail "no version in CMakeLists.txt"
  rejected_with 0 "$help" --help
  rejected_with 0 "$help" --help /t page.html t new
  rejected_with 0 "$help" --check -q --help /t page.html t new
  rejected_with 0 "$help" --version --help
  rejected_with 0 "klammerer $VERSION"$'\n' --version
  rejected_with 0 "klammerer $VERSION"$'\n' --version /t page.html t new
  rejected_with 0 "klammerer $VERSION"$'\n' --quiet --version "/?"
  rejected_with 1 "$UNKNOWN" --help --help
  rejected_with 1 "$UNKNOWN" --version -q --version
}

# The usage rule counts the words after the options; a check shows
# everything it shows with status 2.
test_options_before_the_usage_rule() {
  local q
  for q in -q --quiet; do
    rejected "$USAGE_TEXT" "$q"
    rejected "$USAGE_TEXT" "$q" /t
    rejected "$USAGE_TEXT" "$q" /? page.html t new
    rejected "$COUNT_T" "$q" /t page.html t
  done
  rejected_with 2 "$USAGE_TEXT" --check
  rejected_with 2 "$USAGE_TEXT" --check /r
  rejected_with 2 "$USAGE_TEXT" -q --check page.html
  rejected_with 2 "$USAGE_TEXT" --check /? page.html t new
  rejected_with 2 "$COUNT_R" --check /r page.html t
  rejected_with 2 "$COUNT_FD" --check /fd page.html x
  rejected_with 2 "Die Datei missing.html $MISSING" --check /t missing.html t new
  rejected_with 2 "Die Datei missing.txt $MISSING" --check -q /nr page.html t missing.txt
}

# Only the exact options are options; any other first word, and an option
# given twice (-q and --quiet are one), is no command, even where the
# words left would show the usage text.
test_no_other_options() {
  local w
  for w in -t --foo --Check --CHECK --check=yes -check -Q --q -- --he -h -v -V --vers; do
    rejected "$UNKNOWN" "$w" page.html t new
  done
  rejected "$UNKNOWN" -q -q
  rejected "$UNKNOWN" -q --quiet /t page.html t new
  rejected "$UNKNOWN" --quiet -q --check /t page.html t new
  rejected_with 2 "$UNKNOWN" --check --check /t page.html t new
  rejected_with 2 "$UNKNOWN" --check -q --check
  rejected_with 2 "$UNKNOWN" --check --foo page.html t new
}

# After the command word the options are plain words of the text.
test_options_after_the_command_are_text() {
  joined "--check -q" --check -q
  joined "--help" --help
  fresh_dir
  printf '%s' "$PAGE" >page.html
  k /t page.html --version x
  expect_status 0
  expect_dots 2
  expect_file page.html "$PAGE"
}

run_suite
