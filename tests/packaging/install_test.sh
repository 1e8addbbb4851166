# `cmake --install` into a scratch prefix: exactly the program and the
# manual page, where man finds it, with the documented uninstall working.
# bash install_test.sh CMAKE BUILD_DIR VERSION EXAMPLE_PAGE
source "$(dirname "$0")/common.sh"
CMAKE=$1 BUILD=$2 VERSION=$3 EXAMPLE=$4

need man man-db
guard_install_manifest "$BUILD"
PREFIX=$SCRATCH/prefix

"$CMAKE" --install "$BUILD" --prefix "$PREFIX" >"$SCRATCH/install.log" 2>&1 ||
  { fail "cmake --install: $(cat "$SCRATCH/install.log")"; finish; }

(cd "$PREFIX" && find . -mindepth 1 | sed 's|^\./||' | LC_ALL=C sort) >"$SCRATCH/tree"
expect_list "$SCRATCH/tree" bin bin/klammerer share share/man share/man/man1 \
  share/man/man1/klammerer.1

[ -x "$PREFIX/bin/klammerer" ] || fail "bin/klammerer is not executable"
[ "$(stat -c %a "$PREFIX/share/man/man1/klammerer.1")" = 644 ] ||
  fail "the manual page has mode $(stat -c %a "$PREFIX/share/man/man1/klammerer.1")"
cmp -s "$PREFIX/share/man/man1/klammerer.1" "$BUILD/man/klammerer.1" ||
  fail "the installed manual page is not the configured one"
grep -q "klammerer $VERSION" "$PREFIX/share/man/man1/klammerer.1" ||
  fail "the installed manual page does not carry version $VERSION"

# man finds the page by name under the prefix.
found=$(man --manpath="$PREFIX/share/man" -w klammerer 2>&1)
[ "$found" = "$PREFIX/share/man/man1/klammerer.1" ] || fail "man -w klammerer: $found"

check_program_patches_example "$PREFIX/bin/klammerer" "$EXAMPLE"

# The uninstall of the README: the manifest lists exactly the two files, and
# removing them leaves only the directories.
sort "$BUILD/install_manifest.txt" >"$SCRATCH/manifest"
expect_list "$SCRATCH/manifest" "$PREFIX/bin/klammerer" "$PREFIX/share/man/man1/klammerer.1"
xargs rm <"$BUILD/install_manifest.txt" || fail "xargs rm < install_manifest.txt failed"
left=$(find "$PREFIX" -not -type d)
[ -z "$left" ] || fail "left after the uninstall: $left"

finish
