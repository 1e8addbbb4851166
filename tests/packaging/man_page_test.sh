# The manual page: it renders without a single warning on every device a
# reader may have, what it shows is literally what the program takes, and
# it explains every command and every message of the program.
# bash man_page_test.sh BUILT_PAGE PAGE_TEMPLATE VERSION CLI_SOURCE [MESSAGES_SOURCE]
source "$(dirname "$0")/common.sh"
PAGE=$1 TEMPLATE=$2 VERSION=$3 CLI_SOURCE=$4 MESSAGES_SOURCE=${5:-$4}

need groff groff-base
need man man-db
need lexgrog man-db
[ -f "$PAGE" ] || { fail "$PAGE was not configured"; exit 1; }

# Every warning counts: stderr must stay empty, and the status be 0.
quiet() {
  local what=$1
  shift
  "$@" >"$SCRATCH/out" 2>"$SCRATCH/err"
  local rc=$?
  [ "$rc" = 0 ] || fail "$what: exit status $rc"
  [ -s "$SCRATCH/err" ] && fail "$what:"$'\n'"$(cat "$SCRATCH/err")"
}
quiet "groff -ww -man -z" groff -ww -man -z "$PAGE"
for device in utf8 latin1 ascii; do
  quiet "groff -ww -man -T$device -z" groff -ww -man -T"$device" -z "$PAGE"
done
for locale in C C.UTF-8; do
  quiet "man --warnings -l ($locale)" env LC_ALL=$locale MANWIDTH=80 man --warnings -l "$PAGE"
done

# A plain '-' or "'" is a typographic hyphen or quote on many devices; a
# reader who copies "find -name '*.html'" must get ASCII.
bad=$(grep -n -v '^\.\\"' "$TEMPLATE" | grep -E "(^|[^\\\\])-|'|\`")
[ -z "$bad" ] || fail "dashes or quotes not written as \\- or \\(aq:"$'\n'"$bad"

# What a reader sees, in one long line per paragraph and single blanks.
LC_ALL=C.UTF-8 MANWIDTH=250 man -l "$PAGE" >"$SCRATCH/page.txt" 2>/dev/null
tr -s ' \n' '  ' <"$SCRATCH/page.txt" >"$SCRATCH/flat.txt"
shows() {
  grep -qF -- "$1" "$SCRATCH/flat.txt" || fail "the page does not show: $1"
}

shows "klammerer $VERSION"
grep -q "@PROJECT_VERSION@" "$PAGE" && fail "the version was not filled in"
lexgrog "$PAGE" >"$SCRATCH/whatis" 2>&1 || fail "lexgrog: $(cat "$SCRATCH/whatis")"
grep -qF ': "klammerer - ' "$SCRATCH/whatis" || fail "no whatis entry: $(cat "$SCRATCH/whatis")"

for heading in BEZEICHNUNG ÜBERSICHT BESCHREIBUNG KOMMANDOS SICHERUNGSDATEI \
  EXIT-STATUS DIAGNOSE SICHERHEIT BEISPIELE "SIEHE AUCH"; do
  grep -qx "$heading" "$SCRATCH/page.txt" || fail "no section $heading"
done

# Every command word of the program's table, and "/?", in the synopsis.
sed -n '/^ÜBERSICHT$/,/^BESCHREIBUNG$/p' "$SCRATCH/page.txt" >"$SCRATCH/synopsis"
words=$(sed -n '/COMMANDS\[\] = {/,/^};/p' "$CLI_SOURCE" | grep -o '"/[a-z]*"' | tr -d '"')
[ "$(echo "$words" | wc -w)" -ge 6 ] || fail "no command table found in $CLI_SOURCE"
for word in $words "/?"; do
  awk -v w="$word" '$1 == "klammerer" && $2 == w { found = 1 } END { exit !found }' \
    "$SCRATCH/synopsis" || fail "the synopsis lacks klammerer $word"
done

# Markers, the token and the examples exactly as they are typed.
shows "<!--TAG--> ... <!--/TAG-->"
shows "<TAG> ... </TAG>"
shows "<!--ORIGINALTEXT-->"
shows "<!--FILEDATE-->"
shows "<!--FILETIME-->"
shows "klammerer /t index.html title Neue Seite"
shows "<title><!--TITLE-->Neue Seite<!--/TITLE--></title>"
shows "klammerer /r index.html nav nav.html"
shows "find site -name '*.html' -exec klammerer /fd {} \\;"
shows "find site -name '*.html' -print0 | xargs -0 -P4 -n1 klammerer /fd"
shows "klammerer '/?'"
shows "sed(1), find(1), xargs(1)"

# The backup rule with its examples, and the stray temporaries.
shows "index.html -> index.bak"
shows "index.htm -> index.bak"
shows "readme -> readme.bak"
shows "page.en.html -> page.bak"
shows "site.v2/index.html -> site.v2/index.bak"
shows ".klammerer.XXXXXX"
shows "SIGKILL"

# Every message, with the placeholders the page uses for the names.
for message in \
  "KLAMMERER - Patcher fuer HTML-Dateien" \
  "Bitte geben Sie ein Kommando mit /... an." \
  "Die Datei Name existiert nicht !" \
  "Bitte geben Sie 4 Parameter an" \
  "Bitte geben Sie mindestens 3 Parameter an" \
  "Bitte geben Sie 1 Parameter an" \
  "Die Sicherungsdatei Name ist die Datei selbst !" \
  "Die Datei Name enthaelt Anfang ohne Ende !" \
  "Die Datei Name kann nicht gelesen werden !" \
  "Die Datei Name kann nicht geschrieben werden !" \
  "Die Sicherungsdatei Name kann nicht angelegt werden !" \
  "Die Hilfsdatei kann nicht angelegt werden !" \
  "File Name nicht gefunden !" \
  "Das Dateidatum von Name kann nicht dargestellt werden !" \
  "Die Dateizeit von Name kann nicht gesetzt werden !" \
  "Die Datei Name wurde waehrend des Laufs geaendert !" \
  "Nicht genug Speicher !"; do
  shows "$message"
done
# And a message the program gains later cannot go unexplained: every piece
# of text that the front end prints outside the usage text is on the page.
awk '/^(void print_usage|std::string usage_text)/ { skip = 1 } skip && /^}/ { skip = 0; next } !skip' \
  "$MESSAGES_SOURCE" |
  grep -v -e '^ *//' -e '^#include' | grep -o '"\([^"\\]\|\\.\)*"' |
  sed 's/^"//; s/"$//; s/\\n/ /g; s/^ *//; s/ *$//' | grep -v '^$' | sort -u >"$SCRATCH/pieces"
[ "$(wc -l <"$SCRATCH/pieces")" -ge 15 ] || fail "too few strings found in $MESSAGES_SOURCE"
while IFS= read -r piece; do
  shows "$piece"
done <"$SCRATCH/pieces"

finish
