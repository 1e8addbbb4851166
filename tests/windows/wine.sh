#!/usr/bin/env bash
# Runs a Windows program under Wine: wine.sh PROGRAM.exe ARG...
#
# The prefix is $WINEPREFIX when set, else ~/.wine-klammerer: one of its own,
# so that the user's ~/.wine is never touched, and one for every build tree
# and suite, so that its creation (seconds) happens once on a machine.
#
# The program sees the machine as a Windows user in Western Europe would:
# - Its ANSI code page is 1252, and Wine runs in a Unix locale of that code
#   page, so that every byte of an argument arrives as the same byte, as a
#   character typed on such a system would; the locale is made here once.
#   With KLAMMERER_WINE_UTF8=1 the program alone runs in the UTF-8 locale
#   C.UTF-8 instead (the prefix stays as it is), so that a character the
#   code page lacks reaches its wide command line as a Windows console
#   would pass it.
# - TMP and TEMP are $TMPDIR (or /tmp): the prefix takes them from
#   KLAMMERER_WINE_TMP. TMPDIR itself is kept from Wine, which would make
#   files of its own there.
#
# Wine's first process of a session starts the wine server and its service
# processes, and those inherit that process's standard output and error: a
# caller reading them through a pipe (ctest, a test's $(...)) would wait
# until the server ends, seconds later. So the prefix is made and the
# session started here, under a lock, with all of that sent to /dev/null,
# and the server is kept for a while after the last program ends, so that
# a suite's thousands of runs find it started.
set -u
export WINEPREFIX=${WINEPREFIX:-$HOME/.wine-klammerer}
export WINEDEBUG=-all
# Wine's Mono and Gecko installers are never wanted here.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
WINE=${KLAMMERER_WINE:-/usr/lib/wine/wine64}
WINESERVER=${WINE%/*}/wineserver64
[ -x "$WINESERVER" ] || WINESERVER=${WINE%/*}/wineserver
LINGER=${KLAMMERER_WINE_LINGER:-30}
READY=$WINEPREFIX/.klammerer-ready

LOCALES=$WINEPREFIX.locale
# Given to Wine alone: this shell would complain while the locale is new.
# And Wine runs without address randomisation: Linux puts a program's heap
# anywhere in the gigabyte above its end, and Wine's loader ends just above
# 0x7d000000, so that about one start in 6,000 finds its heap on
# 0x7ffe0000, the page that Wine shares with every program. Wine then ends
# with status 1 before the program runs, saying why only in a message that
# WINEDEBUG=-all hides. Unrandomised, the heap starts right after the
# loader. (Wine's preloader, which would keep the page free, is a package
# of its own in Debian, and with little address space, ulimit -v, a start
# through it spins forever.)
IN_CP1252=(setarch "$(uname -m)" -R env -u LANG -u LANGUAGE LOCPATH="$LOCALES" LC_ALL=de_DE.CP1252)

tmp=${TMPDIR:-/tmp}
[[ $tmp == /* ]] || tmp=$PWD/$tmp
export KLAMMERER_WINE_TMP="Z:${tmp//\//\\}"
unset TMPDIR

mkdir -p "$(dirname "$WINEPREFIX")"
(
  flock 9
  # The server and the services must not inherit the lock (fd 9): they
  # would hold it for as long as they live.
  if [ ! -e "$READY" ]; then
    mkdir -p "$LOCALES"
    localedef -f CP1252 -i de_DE "$LOCALES/de_DE.CP1252" 9>&- || exit 3
    "${IN_CP1252[@]}" "$WINE" wineboot --init 9>&-
    for name in TMP TEMP; do
      "${IN_CP1252[@]}" "$WINE" reg add 'HKCU\Environment' /v "$name" /t REG_EXPAND_SZ /d '%KLAMMERER_WINE_TMP%' /f 9>&-
    done
    # wineboot and reg return before the registry is written out.
    "$WINESERVER" -w 9>&-
    touch "$READY"
  fi
  # Fails at once when the prefix's server is running already.
  if "$WINESERVER" "-p$LINGER" 9>&-; then
    "${IN_CP1252[@]}" "$WINE" wineboot 9>&-
  fi
  exit 0
) 9>"$WINEPREFIX.lock" </dev/null >/dev/null 2>&1
case $? in
  0) ;;
  3) echo "wine.sh: cannot make the CP1252 locale (is the package locales installed?)" >&2; exit 125 ;;
  *) echo "wine.sh: cannot prepare the Wine prefix $WINEPREFIX" >&2; exit 125 ;;
esac
if [ "${KLAMMERER_WINE_UTF8:-}" = 1 ]; then
  exec setarch "$(uname -m)" -R env -u LANG -u LANGUAGE LC_ALL=C.UTF-8 "$WINE" "$@"
fi
exec "${IN_CP1252[@]}" "$WINE" "$@"
