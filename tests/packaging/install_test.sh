#!/usr/bin/env bash
# `cmake --install` into a scratch prefix: exactly the program and the
# manual page, where man finds it, with the documented uninstall working.
#   bash install_test.sh PROGRAM CMAKE BUILD_DIR VERSION EXAMPLE_PAGE
source "$(dirname "$0")/../lib/harness.sh"
CMAKE=$2 BUILD=$(abs_path "$3") VERSION=$4 EXAMPLE=$(abs_path "$5")

need man man-db
guard_install_manifest "$BUILD"
PREFIX=$SUITE_TMP/prefix

"$CMAKE" --install "$BUILD" --prefix "$PREFIX" >"$SUITE_TMP/install.log" 2>&1 ||
  die "cmake --install: $(cat "$SUITE_TMP/install.log")"

test_installed_tree() {
  (cd "$PREFIX" && find . -mindepth 1 | sed 's|^\./||' | LC_ALL=C sort) >tree
  expect_list tree bin bin/klammerer share share/man share/man/man1 share/man/man1/klammerer.1
  [ -x "$PREFIX/bin/klammerer" ] || fail "bin/klammerer is not executable"
  [ "$(stat -c %a "$PREFIX/share/man/man1/klammerer.1")" = 644 ] ||
    fail "the manual page has mode $(stat -c %a "$PREFIX/share/man/man1/klammerer.1")"
  cmp -s "$PREFIX/share/man/man1/klammerer.1" "$BUILD/man/klammerer.1" ||
    fail "the installed manual page is not the configured one"
  grep -q "klammerer $VERSION" "$PREFIX/share/man/man1/klammerer.1" ||
    fail "the installed manual page does not carry version $VERSION"
}

# man finds the page by name under the prefix.
test_man_finds_the_page() {
  local found
  found=$(man --manpath="$PREFIX/share/man" -w klammerer 2>&1)
  [ "$found" = "$PREFIX/share/man/man1/klammerer.1" ] || fail "man -w klammerer: $found"
}

test_installed_program_patches_the_example() {
  check_program_patches_example "$PREFIX/bin/klammerer" "$EXAMPLE"
}

# The uninstall of the README: the manifest lists exactly the two files, and
# removing them leaves only the directories. (It removes the install: the
# cases run in the order of their names, and this one comes last.)
test_uninstall_by_the_manifest() {
  local left
  sort "$BUILD/install_manifest.txt" >manifest
  expect_list manifest "$PREFIX/bin/klammerer" "$PREFIX/share/man/man1/klammerer.1"
  xargs rm <"$BUILD/install_manifest.txt" || fail "xargs rm < install_manifest.txt failed"
  left=$(find "$PREFIX" -not -type d)
  [ -z "$left" ] || fail "left after the uninstall: $left"
}

run_suite
