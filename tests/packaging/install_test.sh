# `cmake --install` into a scratch prefix: exactly the program, the manual
# page, where man finds it, and the licence, with the documented uninstall
# working. The prefix has a blank in its name, as a home directory may.
# bash install_test.sh CMAKE BUILD_DIR VERSION EXAMPLE_PAGE LICENSE
source "$(dirname "$0")/common.sh"
CMAKE=$1 BUILD=$2 VERSION=$3 EXAMPLE=$4 LICENSE=$5

need man man-db
guard_install_manifest "$BUILD"
PREFIX="$SCRATCH/my prefix"

"$CMAKE" --install "$BUILD" --prefix "$PREFIX" >"$SCRATCH/install.log" 2>&1 ||
  { fail "cmake --install: $(cat "$SCRATCH/install.log")"; finish; }

(cd "$PREFIX" && find . -mindepth 1 | sed 's|^\./||' | LC_ALL=C sort) >"$SCRATCH/tree"
expect_list "$SCRATCH/tree" bin bin/klammerer share share/doc share/doc/klammerer \
  share/doc/klammerer/LICENSE share/man share/man/man1 share/man/man1/klammerer.1

[ -x "$PREFIX/bin/klammerer" ] || fail "bin/klammerer is not executable"
[ "$(stat -c %a "$PREFIX/share/man/man1/klammerer.1")" = 644 ] ||
  fail "the manual page has mode $(stat -c %a "$PREFIX/share/man/man1/klammerer.1")"
cmp -s "$PREFIX/share/man/man1/klammerer.1" "$BUILD/man/klammerer.1" ||
  fail "the installed manual page is not the configured one"
grep -q "klammerer $VERSION" "$PREFIX/share/man/man1/klammerer.1" ||
  fail "the installed manual page does not carry version $VERSION"
cmp -s "$PREFIX/share/doc/klammerer/LICENSE" "$LICENSE" ||
  fail "share/doc/klammerer/LICENSE is not the project's LICENSE"
[ "$(stat -c %a "$PREFIX/share/doc/klammerer/LICENSE")" = 644 ] ||
  fail "the LICENSE has mode $(stat -c %a "$PREFIX/share/doc/klammerer/LICENSE")"

# man finds the page by name under the prefix.
found=$(man --manpath="$PREFIX/share/man" -w klammerer 2>&1)
[ "$found" = "$PREFIX/share/man/man1/klammerer.1" ] || fail "man -w klammerer: $found"

check_program_patches_example "$PREFIX/bin/klammerer" "$EXAMPLE"

# The uninstall of the README, as it is written there: the manifest lists
# exactly the three files, one a line, and removing them leaves only the
# directories, blank in the prefix or not. A file already gone is no error.
sort "$BUILD/install_manifest.txt" >"$SCRATCH/manifest"
expect_list "$SCRATCH/manifest" "$PREFIX/bin/klammerer" \
  "$PREFIX/share/doc/klammerer/LICENSE" "$PREFIX/share/man/man1/klammerer.1"
rm "$PREFIX/share/doc/klammerer/LICENSE"
xargs -d '\n' rm -f -- <"$BUILD/install_manifest.txt" 2>"$SCRATCH/rm.err" ||
  fail "the uninstall failed: $(cat "$SCRATCH/rm.err")"
[ -s "$SCRATCH/rm.err" ] && fail "the uninstall complained: $(cat "$SCRATCH/rm.err")"
left=$(find "$PREFIX" -not -type d)
[ -z "$left" ] || fail "left after the uninstall: $left"

finish
