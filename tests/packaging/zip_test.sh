# The Windows package made by `cpack -G ZIP`: klammerer-VERSION-win64.zip
# with one folder of the program, the README and the licence; a program
# that needs no DLL beside it and patches the example page under Wine.
# bash zip_test.sh CPACK OBJDUMP BUILD_DIR VERSION EXAMPLE_PAGE LICENSE README
source "$(dirname "$0")/common.sh"
CPACK=$1 OBJDUMP=$2 BUILD=$3 VERSION=$4 EXAMPLE=$5 LICENSE=$6 README=$7
WRAPPER=$(cd "$(dirname "$0")/../windows" && pwd)/wine_klammerer.sh

guard_install_manifest "$BUILD"
(cd "$SCRATCH" && "$CPACK" -G ZIP --config "$BUILD/CPackConfig.cmake" -B "$SCRATCH/out") \
  >"$SCRATCH/cpack.log" 2>&1 || { fail "cpack: $(cat "$SCRATCH/cpack.log")"; finish; }
(cd "$SCRATCH/out" && ls ./*.zip 2>/dev/null) >"$SCRATCH/zips"
NAME=klammerer-$VERSION-win64
expect_list "$SCRATCH/zips" "./$NAME.zip"
ZIP=$SCRATCH/out/$NAME.zip
[ -f "$ZIP" ] || finish

mkdir "$SCRATCH/unpacked"
(cd "$SCRATCH/unpacked" && cmake -E tar xf "$ZIP") || fail "the zip does not unpack"
(cd "$SCRATCH/unpacked" && find . -mindepth 1 | LC_ALL=C sort) >"$SCRATCH/tree"
expect_list "$SCRATCH/tree" "./$NAME" "./$NAME/LICENSE" "./$NAME/README.md" "./$NAME/klammerer.exe"
cmp -s "$SCRATCH/unpacked/$NAME/LICENSE" "$LICENSE" || fail "the packaged LICENSE is not the source's"
cmp -s "$SCRATCH/unpacked/$NAME/README.md" "$README" || fail "the packaged README is not the source's"

# Statically linked: Windows' own DLLs only, none of MinGW's.
PROGRAM=$SCRATCH/unpacked/$NAME/klammerer.exe
"$OBJDUMP" -p "$PROGRAM" | sed -n 's/.*DLL Name: //p' >"$SCRATCH/dlls"
[ -s "$SCRATCH/dlls" ] || fail "objdump finds no imported DLL in $PROGRAM"
while IFS= read -r dll; do
  case ${dll,,} in
    kernel32.dll | msvcrt.dll | advapi32.dll | shell32.dll | user32.dll | ntdll.dll) ;;
    *) fail "klammerer.exe needs $dll, which Windows does not ship" ;;
  esac
done <"$SCRATCH/dlls"

KLAMMERER_PROGRAM=$PROGRAM check_program_patches_example "$WRAPPER" "$EXAMPLE"

finish
