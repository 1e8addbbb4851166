#!/usr/bin/env bash
# The Windows package made by `cpack -G ZIP`: klammerer-VERSION-win64.zip,
# one folder with the program, the README and the licence; a program that
# needs no DLL beside it and patches the example page (under Wine).
#   bash zip_test.sh PROGRAM CPACK OBJDUMP BUILD_DIR VERSION EXAMPLE_PAGE LICENSE README
source "$(dirname "$0")/../lib/harness.sh"
CPACK=$2 OBJDUMP=$3 BUILD=$(abs_path "$4") VERSION=$5 EXAMPLE=$(abs_path "$6")
LICENSE=$(abs_path "$7") README=$(abs_path "$8")

guard_install_manifest "$BUILD"
(cd "$SUITE_TMP" && "$CPACK" -G ZIP --config "$BUILD/CPackConfig.cmake" -B "$SUITE_TMP/out") \
  >"$SUITE_TMP/cpack.log" 2>&1 || die "cpack: $(cat "$SUITE_TMP/cpack.log")"
NAME=klammerer-$VERSION-win64
ZIP=$SUITE_TMP/out/$NAME.zip
[ -f "$ZIP" ] || die "no $NAME.zip made, but: $(ls "$SUITE_TMP/out")"
UNPACKED=$SUITE_TMP/unpacked
mkdir "$UNPACKED" && (cd "$UNPACKED" && cmake -E tar xf "$ZIP") || die "$NAME.zip does not unpack"
PACKED_PROGRAM=$UNPACKED/$NAME/klammerer.exe

test_one_zip_with_the_program_and_its_documents() {
  (cd "$SUITE_TMP/out" && ls ./*.zip) >zips
  expect_list zips "./$NAME.zip"
  (cd "$UNPACKED" && find . -mindepth 1 | LC_ALL=C sort) >tree
  expect_list tree "./$NAME" "./$NAME/LICENSE" "./$NAME/README.md" "./$NAME/klammerer.exe"
  cmp -s "$UNPACKED/$NAME/LICENSE" "$LICENSE" || fail "the packaged LICENSE is not the source's"
  cmp -s "$UNPACKED/$NAME/README.md" "$README" || fail "the packaged README is not the source's"
}

# Statically linked: Windows' own DLLs only, none of MinGW's.
test_program_needs_no_dll_beside_it() {
  "$OBJDUMP" -p "$PACKED_PROGRAM" | sed -n 's/.*DLL Name: //p' >dlls
  [ -s dlls ] || fail "objdump finds no imported DLL in klammerer.exe"
  local dll
  while IFS= read -r dll; do
    case ${dll,,} in
      kernel32.dll | msvcrt.dll | advapi32.dll | shell32.dll | user32.dll | ntdll.dll) ;;
      *) fail "klammerer.exe needs $dll, which Windows does not ship" ;;
    esac
  done <dlls
}

test_packaged_program_patches_the_example() {
  KLAMMERER_PROGRAM=$PACKED_PROGRAM check_program_patches_example "$KLAMMERER" "$EXAMPLE"
}

run_suite
