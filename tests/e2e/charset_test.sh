#!/usr/bin/env bash
# Texts, tags and marked replace files written in the page's own charset:
# the charset the page declares (a UTF-8 mark, <meta>, an XML
# declaration), the charset of the locale the text was typed in, and a
# page refused, unchanged, when its charset cannot hold the text.
source "$(dirname "$0")/../lib/harness.sh"

# A Latin-1 locale of the suite's own, so that no installed one is needed.
LATIN1_LOCALES=$SUITE_TMP/locales
latin1_locale() {
  [ -d "$LATIN1_LOCALES/de_DE.ISO-8859-1" ] && return 0
  command -v localedef >/dev/null || skip_case "no localedef (package locales)"
  mkdir -p "$LATIN1_LOCALES"
  localedef -i de_DE -f ISO-8859-1 "$LATIN1_LOCALES/de_DE.ISO-8859-1" >/dev/null 2>&1
  [ -d "$LATIN1_LOCALES/de_DE.ISO-8859-1" ] || skip_case "localedef cannot make de_DE.ISO-8859-1 (package locales)"
}

# in_locale LOCALE COMMAND...: COMMAND (k, k_leaving_disk) with the
# program run in LOCALE: a name for LC_ALL, "latin1" for the suite's own
# Latin-1 locale, "LANG=NAME" for a LANG alone. The program is run through
# a wrapper, so that the shell itself never takes on the locale.
PROGRAM=$KLAMMERER
in_locale() {
  local locale=$1 wrapper setting
  shift
  wrapper=$SUITE_TMP/in-locale.${locale//[^A-Za-z0-9.-]/_}
  if [ ! -x "$wrapper" ]; then
    case $locale in
      latin1)
        latin1_locale
        setting="LOCPATH='$LATIN1_LOCALES' LC_ALL=de_DE.ISO-8859-1"
        ;;
      LANG=*) setting=$locale ;;
      *) setting="LC_ALL=$locale" ;;
    esac
    printf '#!/bin/sh\nexec env -u LC_ALL %s "%s" "$@"\n' "$setting" "$PROGRAM" >"$wrapper"
    chmod +x "$wrapper"
  fi
  KLAMMERER=$wrapper "$@"
}

# The head of each kind of page: what it declares, and where.
declaration() {
  case $1 in
    mark) printf '\357\273\277<p>' ;;
    utf-8 | iso-8859-1 | windows-1252 | iso-8859-15 | koi8-r | shift_jis) printf '<meta charset="%s">' "$1" ;;
    equiv) printf '<meta http-equiv="Content-Type" content="text/html; charset=ISO-8859-1">' ;;
    xml) printf '<?xml version="1.0" encoding="iso-8859-1"?>' ;;
    comment) printf '<!-- <meta charset="iso-8859-1"> --><p>' ;;
    late) printf '%1100s<meta charset="iso-8859-1">' '' ;;
    none) printf '<p>' ;;
  esac
}

# The texts, as UTF-8.
utf8_text() {
  case $1 in
    ascii) printf 'Neue Seite' ;;
    umlaut) printf '\303\234ber uns' ;;
    euro) printf '\342\202\254' ;;
    lodz) printf '\305\201\303\263d\305\272' ;;
    emoji) printf '\360\237\230\200' ;;
    russian) printf '\320\237\321\200\320\270\320\262\320\265\321\202' ;;
    circled-one) printf '\342\221\240\\' ;;
  esac
}

# charset_row LOCALE PAGE TEXT WANT: "/t" with TEXT typed in LOCALE into
# a page that declares PAGE; WANT is the section's bytes (printf escapes),
# or "refused" with the page's label in the message. A text named
# latin1:NAME is the UTF-8 text in Latin-1 bytes, bytes:ESCAPES raw bytes.
charset_row() {
  local locale=$1 page=$2 text=$3 want=$4 typed
  case_row "$locale, page $page, text $text"
  fresh_dir
  case $text in
    latin1:*) typed=$(utf8_text "${text#latin1:}" | iconv -f UTF-8 -t ISO-8859-1) ;;
    bytes:*) typed=$(printf "${text#bytes:}") ;;
    *) typed=$(utf8_text "$text") ;;
  esac
  { declaration "$page"; printf '\n<!--T-->alt<!--/T-->\n'; } >page.html
  printf 'earlier\n' >page.bak
  if [ "$want" = refused ]; then
    in_locale "$locale" k_leaving_disk /t page.html t "$typed"
    expect_status 1
    expect_stdout "Die Datei page.html kann den Text in ihrem Zeichensatz $page nicht darstellen !\n\n"
    return
  fi
  in_locale "$locale" k /t page.html t "$typed"
  expect_status 0
  expect_no_stderr
  # shellcheck disable=SC2059
  { declaration "$page"; printf "\n<!--T-->$want<!--/T-->\n"; } >want
  expect_same page.html want
}

test_texts_in_the_pages_charset() {
  # UTF-8 typed: converted into the declared charset.
  charset_row C.UTF-8 utf-8 umlaut '\303\234ber uns'
  charset_row C.UTF-8 mark umlaut '\303\234ber uns'
  charset_row C.UTF-8 utf-8 emoji '\360\237\230\200'
  charset_row C.UTF-8 utf-8 lodz '\305\201\303\263d\305\272'
  charset_row C.UTF-8 iso-8859-1 umlaut '\334ber uns'
  charset_row C.UTF-8 iso-8859-1 euro '\200'
  charset_row C.UTF-8 windows-1252 euro '\200'
  charset_row C.UTF-8 iso-8859-15 euro '\244'
  charset_row C.UTF-8 koi8-r russian '\360\322\311\327\305\324'
  charset_row C.UTF-8 koi8-r ascii 'Neue Seite'
  # Shift_JIS as the web means it, Windows' form with its extensions.
  charset_row C.UTF-8 shift_jis circled-one '\207@\\'
  charset_row C.UTF-8 equiv umlaut '\334ber uns'
  charset_row C.UTF-8 xml umlaut '\334ber uns'
  # What a browser does not read leaves the charset unknown: bytes as typed.
  charset_row C.UTF-8 comment umlaut '\303\234ber uns'
  charset_row C.UTF-8 late umlaut '\303\234ber uns'
  charset_row C.UTF-8 none umlaut '\303\234ber uns'
  # What the page's charset cannot hold.
  charset_row C.UTF-8 koi8-r umlaut refused
  charset_row C.UTF-8 iso-8859-1 lodz refused
  charset_row C.UTF-8 iso-8859-15 emoji refused
  # Bytes that are no UTF-8 are taken as they are.
  charset_row C.UTF-8 utf-8 'bytes:\334ber' '\334ber'
  # The C locale converts nothing.
  charset_row C iso-8859-1 umlaut '\303\234ber uns'
  charset_row C koi8-r lodz '\305\201\303\263d\305\272'
  charset_row C utf-8 latin1:umlaut '\334ber uns'
  # Typed in Latin-1.
  charset_row latin1 utf-8 latin1:umlaut '\303\234ber uns'
  charset_row latin1 iso-8859-1 latin1:umlaut '\334ber uns'
  charset_row latin1 koi8-r latin1:umlaut refused
  charset_row latin1 none latin1:umlaut '\334ber uns'
  # A locale that is not installed counts by the codeset in its name.
  charset_row LANG=xx_XX.UTF-8 iso-8859-1 umlaut '\334ber uns'
  charset_row LANG=xx_XX.NO-SUCH-CODESET iso-8859-1 umlaut '\303\234ber uns'
}

test_refused_page_backup_and_folder_stay() {
  printf '<meta charset="iso-8859-1">\n<!--T-->alt<!--/T-->\n' >page.html
  printf 'earlier\n' >page.bak
  printf '\357\273\277\305\201\303\263d\305\272\n' >nav.txt
  for run in "/nt page.html t $(utf8_text lodz)" "/t page.html $(utf8_text lodz) neu" \
    "--check /t page.html t $(utf8_text lodz)" "-q /t page.html t $(utf8_text lodz)" \
    "--check /r page.html t nav.txt"; do
    case_row "$run"
    # shellcheck disable=SC2086
    in_locale C.UTF-8 k_leaving_disk $run
    case $run in
      --check*) expect_status 2 ;;
      *) expect_status 1 ;;
    esac
    expect_stdout 'Die Datei page.html kann den Text in ihrem Zeichensatz iso-8859-1 nicht darstellen !\n\n'
  done
  # A replace file is read where its first section is: the message comes
  # after the dots, and the page and its backup stay as they were.
  cp page.html page.orig
  cp page.bak bak.orig
  in_locale C.UTF-8 k /r page.html t nav.txt
  refused_after_dots 'Die Datei page.html kann den Text in ihrem Zeichensatz iso-8859-1 nicht darstellen !\n\n'
}

# refused_after_dots MESSAGE: the run ended with MESSAGE after its dots,
# and page.html and page.bak are page.orig and bak.orig still.
refused_after_dots() {
  expect_status 1
  expect_message_after_dots "$(printf "$1")"$'\n\n'
  expect_same page.html page.orig
  expect_same page.bak bak.orig
  expect_no_temp_anywhere
}

test_tag_raised_before_it_is_converted() {
  local sjis_tsu
  # "größe" finds <!--GRößE--> in the page's charset, whatever that is.
  printf '<meta charset="latin1">\n<!--GR\366\337E-->alt<!--/GR\366\337E-->\n' >latin1.html
  in_locale C.UTF-8 k /t latin1.html gr$'\303\266\303\237'e neu
  expect_status 0
  expect_file latin1.html '<meta charset="latin1">\n<!--GR\366\337E-->neu<!--/GR\366\337E-->\n'
  printf '<meta charset="utf-8">\n<GR\303\226\303\237E>alt</GR\303\226\303\237E>\n' >utf8.html
  in_locale C.UTF-8 k /nt utf8.html gr$'\303\226\303\237'e neu
  expect_status 0
  expect_file utf8.html '<meta charset="utf-8">\n<GR\303\226\303\237E>neu</GR\303\226\303\237E>\n'
  # In Shift_JIS the second byte of "tsu" (83 63) is a "c": raised after
  # the conversion it would be a "C", and the tag would not be found.
  sjis_tsu=$'\343\203\204'
  printf '<meta charset="shift_jis">\n<!--\203c-->alt<!--/\203c-->\n' >sjis.html
  in_locale C.UTF-8 k /t sjis.html "$sjis_tsu" neu
  expect_status 0
  expect_file sjis.html '<meta charset="shift_jis">\n<!--\203c-->neu<!--/\203c-->\n'
  # A tag the page's charset cannot spell is refused like a text.
  in_locale C.UTF-8 k_leaving_disk /t latin1.html $'\305\201' neu
  expect_status 1
  expect_stdout 'Die Datei latin1.html kann den Text in ihrem Zeichensatz latin1 nicht darstellen !\n\n'
}

test_charset_options() {
  printf '<p>\n<!--T-->alt<!--/T-->\n' >none.html
  printf '<meta charset="iso-8859-1">\n<!--T-->alt<!--/T-->\n' >latin1.html
  cp none.html none.orig
  cp latin1.html latin1.orig
  # A page that declares nothing gets the option's charset ...
  in_locale C.UTF-8 k --charset=latin1 /t none.html t "$(utf8_text umlaut)"
  expect_status 0
  expect_file none.html '<p>\n<!--T-->\334ber uns<!--/T-->\n'
  # ... which it names in the message.
  cp none.orig none.html
  in_locale C.UTF-8 k_leaving_disk --charset=KOI8-R /t none.html t "$(utf8_text umlaut)"
  expect_status 1
  expect_stdout 'Die Datei none.html kann den Text in ihrem Zeichensatz KOI8-R nicht darstellen !\n\n'
  # A page's own declaration counts before it.
  in_locale C.UTF-8 k --charset=utf-8 /t latin1.html t "$(utf8_text umlaut)"
  expect_status 0
  expect_file latin1.html '<meta charset="iso-8859-1">\n<!--T-->\334ber uns<!--/T-->\n'
  # "none": the bytes as typed, whatever the page says.
  cp latin1.orig latin1.html
  in_locale C.UTF-8 k --charset=none /t latin1.html t "$(utf8_text lodz)"
  expect_status 0
  expect_file latin1.html '<meta charset="iso-8859-1">\n<!--T-->\305\201\303\263d\305\272<!--/T-->\n'
  # An unknown label is named before any page is touched.
  cp latin1.orig latin1.html
  for option in --check --diff -q; do
    case_row "an unknown label with $option"
    in_locale C.UTF-8 k_leaving_disk --charset=latin-1 $option /t latin1.html t x
    [ $option = -q ] && expect_status 1 || expect_status 2
    expect_stdout 'Der Zeichensatz latin-1 ist unbekannt !\n\n'
  done
  in_locale C.UTF-8 k_leaving_disk --charset=bogus --files0-from=/dev/null /t t x
  expect_status 1
  expect_stdout 'Der Zeichensatz bogus ist unbekannt !\n\n'
  # Given twice, or spelt without "=", it is no option.
  for run in "--charset=latin1 --charset=latin1 /t latin1.html t x" \
    "--charset latin1 /t latin1.html t x" "--charset=none --charset=none /t latin1.html t x"; do
    case_row "$run"
    # shellcheck disable=SC2086
    k_leaving_disk $run
    expect_status 1
    expect_stdout 'Bitte geben Sie ein Kommando mit /... an.\n\n'
  done
  # After the command word it is text.
  in_locale C.UTF-8 k /t latin1.html t --charset=none
  expect_status 0
  expect_file latin1.html '<meta charset="iso-8859-1">\n<!--T-->--charset=none<!--/T-->\n'
}

# replace_row MARK CONTENT_UTF8 PAGE LOCALE WANT: "/r" with a replace file
# of CONTENT (printf escapes) encoded after MARK, into a page that
# declares PAGE; WANT is the section (printf escapes).
replace_row() {
  local mark=$1 content=$2 page=$3 locale=$4 want=$5
  case_row "$mark replace file into $page in $locale: $content"
  fresh_dir
  # shellcheck disable=SC2059
  case $mark in
    utf-8) { printf '\357\273\277'; printf "$content"; } >nav.txt ;;
    utf-16le) { printf '\377\376'; printf "$content" | iconv -f UTF-8 -t UTF-16LE; } >nav.txt ;;
    utf-16be) { printf '\376\377'; printf "$content" | iconv -f UTF-8 -t UTF-16BE; } >nav.txt ;;
  esac
  { declaration "$page"; printf '\n<!--T-->\303\244lt<!--/T-->\n'; } >page.html
  in_locale "$locale" k /r page.html t nav.txt
  expect_status 0
  expect_no_stderr
  # shellcheck disable=SC2059
  { declaration "$page"; printf "\n<!--T-->$want<!--/T-->\n"; } >want
  expect_same page.html want
}

test_replace_files_with_a_mark() {
  local mark
  for mark in utf-8 utf-16le utf-16be; do
    replace_row $mark '\303\234ber\n' iso-8859-1 C '\334ber\n'
    replace_row $mark '\303\234ber\n' utf-8 C '\303\234ber\n'
    replace_row $mark '\342\202\254 <!--ORIGINALTEXT--> ' iso-8859-15 C '\244 \303\244lt '
    # The old content comes back as it stood, unconverted.
    replace_row $mark '<b><!--ORIGINALTEXT--></b>\n<!--ORIGINALTEXT-->x' koi8-r C '<b>\303\244lt</b>\nx'
    # A page of unknown charset: the locale's, UTF-8 where that is ASCII.
    replace_row $mark '\303\234ber\n' none C '\303\234ber\n'
    replace_row $mark '\303\234ber\n' none C.UTF-8 '\303\234ber\n'
    replace_row $mark '\303\234ber\n' none latin1 '\334ber\n'
  done
  # Into a page of unknown charset, what the locale's charset lacks is
  # refused with that charset's name.
  fresh_dir
  printf '<p>\n<!--T-->alt<!--/T-->\n' | tee page.html page.orig >/dev/null
  printf 'earlier\n' | tee page.bak bak.orig >/dev/null
  printf '\357\273\277\305\201\303\263d\305\272\n' >nav.txt
  in_locale latin1 k /r page.html t nav.txt
  refused_after_dots 'Die Datei page.html kann den Text in ihrem Zeichensatz ISO-8859-1 nicht darstellen !'
  # With "none" the mark is written as it always was.
  printf '<meta charset="iso-8859-1">\n<!--T-->alt<!--/T-->\n' >page.html
  printf '\357\273\277\303\234\n' >nav.txt
  in_locale C.UTF-8 k --charset=none /r page.html t nav.txt
  expect_status 0
  expect_file page.html '<meta charset="iso-8859-1">\n<!--T-->\357\273\277\303\234\n<!--/T-->\n'
}

test_marked_replace_file_refused() {
  local content
  printf '<meta charset="utf-8">\n<!--T-->alt<!--/T-->\n' | tee page.html page.orig >/dev/null
  printf 'earlier\n' | tee page.bak bak.orig >/dev/null
  for content in 'utf-8 \357\273\277a\303' 'utf-8 \357\273\277\355\240\200' 'utf-16le \377\376a\0b' \
    'utf-16le \377\376\075\330a\0' 'utf-16be \376\377\334\000' 'utf-16le \377\376\075\330'; do
    case_row "$content"
    printf "${content#* }" >nav.txt
    in_locale C.UTF-8 k /r page.html t nav.txt
    refused_after_dots 'Die Datei nav.txt enthaelt ungueltige Zeichen !'
  done
}

# A marked replace file larger than what is kept in memory is read again
# for every section, piece by piece: the page and the dots are those of
# the same text unmarked.
test_large_marked_replace_file() {
  local i
  seq 30000 | sed 's/.*/Zeile \xc3\x9c & <!--ORIGINALTEXT--> &/' >plain.txt
  { printf '\377\376'; iconv -f UTF-8 -t UTF-16LE plain.txt; } >marked.txt
  [ "$(stat -c %s marked.txt)" -gt 1048576 ] || fail "the marked file is not large"
  printf '<meta charset="iso-8859-1">\n<!--T-->a\nb<!--/T-->\n<!--T-->c<!--/T-->\n' | tee page.html plain.html >/dev/null
  iconv -f UTF-8 -t ISO-8859-1 plain.txt >latin1.txt
  in_locale C.UTF-8 k /r page.html t marked.txt
  expect_status 0
  cp "$OUT_FILE" marked.dots
  in_locale C k /r plain.html t latin1.txt
  expect_status 0
  expect_same page.html plain.html
  expect_same marked.dots "$OUT_FILE"
}

test_list_of_pages_in_two_charsets() {
  printf '<meta charset="iso-8859-1">\n<!--T-->alt<!--/T-->\n' >latin1.html
  printf '<meta charset="utf-8">\n<!--T-->alt<!--/T-->\n' >utf8.html
  printf '<meta charset="koi8-r">\n<!--T-->alt<!--/T-->\n' >koi8.html
  cp koi8.html koi8.orig
  printf '%s\0' latin1.html koi8.html utf8.html >list
  in_locale C.UTF-8 k -j 2 --files0-from=list /t t "$(utf8_text umlaut)"
  expect_status 1
  expect_file latin1.html '<meta charset="iso-8859-1">\n<!--T-->\334ber uns<!--/T-->\n'
  expect_file utf8.html '<meta charset="utf-8">\n<!--T-->\303\234ber uns<!--/T-->\n'
  expect_same koi8.html koi8.orig
  expect_absent koi8.bak
  # The refusal comes before the page is read: no dots for it.
  expect_stdout '...Die Datei koi8.html kann den Text in ihrem Zeichensatz koi8-r nicht darstellen !\n\n...'
}

test_check_and_diff_see_the_converted_bytes() {
  printf '<meta charset="iso-8859-1">\n<!--T-->alt<!--/T-->\n' >page.html
  in_locale C.UTF-8 k_leaving_disk --diff /t page.html t "$(utf8_text umlaut)"
  expect_status 1
  expect_stdout '--- a/page.html\n+++ b/page.html\n@@ -1,2 +1,2 @@\n <meta charset="iso-8859-1">\n-<!--T-->alt<!--/T-->\n+<!--T-->\334ber uns<!--/T-->\n'
  in_locale C.UTF-8 k /t page.html t "$(utf8_text umlaut)"
  expect_status 0
  # What the run wrote is what a check of the same run finds.
  in_locale C.UTF-8 k_leaving_disk --check /t page.html t "$(utf8_text umlaut)"
  expect_status 0
  expect_stdout 'Die Datei page.html bleibt unveraendert (1 Abschnitte).\n'
  in_locale C k_leaving_disk --check /t page.html t "$(utf8_text umlaut)"
  expect_status 1
  expect_stdout 'Die Datei page.html wuerde geaendert (1 Abschnitte).\n'
  in_locale C.UTF-8 k_leaving_disk --diff /t page.html t "$(utf8_text emoji)"
  expect_status 2
  expect_stdout 'Die Datei page.html kann den Text in ihrem Zeichensatz iso-8859-1 nicht darstellen !\n\n'
}

# A UTF-16 page is left to the bytes as typed: its ASCII markers are
# found as always.
test_utf16_page_as_before() {
  printf '\377\376<!--T-->alt<!--/T-->\n' >page.html
  in_locale C.UTF-8 k /t page.html t "$(utf8_text umlaut)"
  expect_status 0
  expect_file page.html '\377\376<!--T-->\303\234ber uns<!--/T-->\n'
}

run_suite
