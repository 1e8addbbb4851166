#!/usr/bin/env bash
# klammerer.exe under Wine, for the shell suites: the harness runs the
# program named by KLAMMERER, this script, and tells it the built program in
# KLAMMERER_PROGRAM:
#   KLAMMERER=tests/windows/wine_klammerer.sh KLAMMERER_CRLF=1 \
#     bash tests/e2e/cli_test.sh build-windows/klammerer.exe
# By hand: KLAMMERER_PROGRAM=build-windows/klammerer.exe wine_klammerer.sh /t page.html t x
# The arguments pass as given; relative paths work as they are, since Wine
# maps / as drive Z: and starts the program in the current directory.
here=$(dirname "$(readlink -f "$0")")
exec "$here/wine.sh" "${KLAMMERER_PROGRAM:-$here/../../build-windows/klammerer.exe}" "$@"
