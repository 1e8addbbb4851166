#!/usr/bin/env bash
# klammerer.exe under Wine, as the end-to-end suites call the program:
#   KLAMMERER_EXE=build-windows/klammerer.exe tests/windows/wine_klammerer.sh /t page.html TAG text
# The arguments pass as given; relative paths work as they are, since Wine
# maps / as drive Z: and starts the program in the current directory.
here=$(dirname "$(readlink -f "$0")")
exe=${KLAMMERER_EXE:-$here/../../build-windows/klammerer.exe}
exec "$here/wine.sh" "$exe" "$@"
