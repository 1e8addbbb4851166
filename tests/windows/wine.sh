#!/usr/bin/env bash
# Runs a Windows program under Wine: wine.sh PROGRAM.exe ARG...
#
# The prefix is $WINEPREFIX when set, else ~/.wine-klammerer: one of its own,
# so that the user's ~/.wine is never touched, and one for every build tree
# and suite, so that its creation (seconds) happens once on a machine.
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

mkdir -p "$(dirname "$WINEPREFIX")"
(
  flock 9
  # The server and the services must not inherit the lock (fd 9): they
  # would hold it for as long as they live.
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    "$WINE" wineboot --init 9>&-
    # wineboot returns before the registry is written out.
    "$WINESERVER" -w 9>&-
  fi
  # Fails at once when the prefix's server is running already.
  if "$WINESERVER" "-p$LINGER" 9>&-; then
    "$WINE" wineboot 9>&-
  fi
) 9>"$WINEPREFIX.lock" </dev/null >/dev/null 2>&1
exec "$WINE" "$@"
