#!/usr/bin/env bash
# `cmake --install` into a scratch prefix: exactly the program, the manual
# page, where man finds it, and the licence, with the documented uninstall
# working. The prefix has a blank in its name, as a home directory may.
#   bash install_test.sh PROGRAM CMAKE BUILD_DIR VERSION EXAMPLE_PAGE LICENSE
source "$(dirname "$0")/../lib/harness.sh"
CMAKE=$2 BUILD=$(abs_path "$3") VERSION=$4 EXAMPLE=$(abs_path "$5") LICENSE=$(abs_path "$6")

need man man-db
guard_install_manifest "$BUILD"
PREFIX="$SUITE_TMP/my prefix"

"$CMAKE" --install "$BUILD" --prefix "$PREFIX" >"$SUITE_TMP/install.log" 2>&1 ||
  die "cmake --install: $(cat "$SUITE_TMP/install.log")"

test_installed_tree() {
  (cd "$PREFIX" && find . -mindepth 1 | sed 's|^\./||' | LC_ALL=C sort) >tree
  expect_list tree bin bin/klammerer share share/doc share/doc/klammerer \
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

# The uninstall of the README, as it is written there: the manifest lists
# exactly the three files, one a line, and removing them leaves only the
# directories, blank in the prefix or not. A file already gone is no error.
# (It removes the install: the cases run in the order of their names, and
# this one comes last.)
test_uninstall_by_the_manifest() {
  local left
  sort "$BUILD/install_manifest.txt" >manifest
  expect_list manifest "$PREFIX/bin/klammerer" \
    "$PREFIX/share/doc/klammerer/LICENSE" "$PREFIX/share/man/man1/klammerer.1"
  rm "$PREFIX/share/doc/klammerer/LICENSE"
  xargs -d '\n' rm -f -- <"$BUILD/install_manifest.txt" 2>rm.err ||
    fail "the uninstall failed: $(cat rm.err)"
  [ -s rm.err ] && fail "the uninstall complained: $(cat rm.err)"
  left=$(find "$PREFIX" -not -type d)
  [ -z "$left" ] || fail "left after the uninstall: $left"
}

run_suite
