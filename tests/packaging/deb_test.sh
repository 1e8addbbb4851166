#!/usr/bin/env bash
# The Debian package made by `cpack -G DEB`: its file list, its control
# fields with dependencies from dpkg-shlibdeps, and the program it installs
# (unpacked with dpkg -x into a scratch root, no root rights needed).
#   bash deb_test.sh PROGRAM CPACK BUILD_DIR VERSION EXAMPLE_PAGE
source "$(dirname "$0")/../lib/harness.sh"
CPACK=$2 BUILD=$(abs_path "$3") VERSION=$4 EXAMPLE=$(abs_path "$5")

need dpkg-deb dpkg
need dpkg-shlibdeps dpkg-dev
need dpkg-architecture dpkg-dev
need readelf binutils
need gzip gzip
need man man-db
guard_install_manifest "$BUILD"
ARCH=$(dpkg --print-architecture)
MULTIARCH=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null)

# The package goes to the scratch directory, not into the build tree.
(cd "$SUITE_TMP" && "$CPACK" -G DEB --config "$BUILD/CPackConfig.cmake" -B "$SUITE_TMP/out") \
  >"$SUITE_TMP/cpack.log" 2>&1 || die "cpack: $(cat "$SUITE_TMP/cpack.log")"
DEB=$SUITE_TMP/out/klammerer_${VERSION}_${ARCH}.deb
[ -f "$DEB" ] || die "no $(basename "$DEB") made, but: $(ls "$SUITE_TMP/out")"
ROOT=$SUITE_TMP/root
dpkg-deb -x "$DEB" "$ROOT" || die "dpkg-deb -x failed"

field() { dpkg-deb -f "$DEB" "$1"; }

test_one_package_of_the_version() {
  (cd "$SUITE_TMP/out" && ls ./*.deb 2>/dev/null) >debs
  expect_list debs "./klammerer_${VERSION}_${ARCH}.deb"
}

# The file list: names, and that everything belongs to root.
test_file_list() {
  dpkg-deb -c "$DEB" >contents || fail "dpkg-deb -c failed"
  awk '{ print $6 }' contents >names
  expect_list names ./usr/ ./usr/bin/ ./usr/bin/klammerer ./usr/share/ \
    ./usr/share/man/ ./usr/share/man/man1/ ./usr/share/man/man1/klammerer.1.gz
  awk '$2 != "root/root" { print }' contents >not_root
  [ -s not_root ] && fail "not owned by root: $(cat not_root)"
  grep -q '^-rwxr-xr-x .* \./usr/bin/klammerer$' contents ||
    fail "usr/bin/klammerer is not rwxr-xr-x: $(grep klammerer$ contents)"
  grep -q '^-rw-r--r-- .* \./usr/share/man/man1/klammerer.1.gz$' contents ||
    fail "the manual page is not rw-r--r--"
}

test_control_fields() {
  [ "$(field Package)" = klammerer ] || fail "Package: $(field Package)"
  [ "$(field Version)" = "$VERSION" ] || fail "Version: $(field Version), expected $VERSION"
  [ "$(field Architecture)" = "$ARCH" ] || fail "Architecture: $(field Architecture)"
  [ "$(field Section)" = utils ] || fail "Section: $(field Section)"
  echo "$(field Maintainer)" | grep -qE '^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$' ||
    fail "Maintainer: '$(field Maintainer)'"
  field Description >description
  [ -n "$(head -1 description)" ] || fail "the Description has no summary"
  [ "$(wc -l <description)" -ge 3 ] || fail "the Description has no long text: $(cat description)"
  grep -q 'ORIGINALTEXT\|@\|CPack' description &&
    fail "the Description is not the package's own: $(cat description)"
}

# Depends must come from dpkg-shlibdeps: libc6 with a version, and for every
# shared library the program needs, the package that ships it.
test_depends_from_the_shared_libraries() {
  local depends library owners owner hit
  depends=$(field Depends)
  echo "$depends" | grep -qE '(^|, )libc6 \(>= [0-9.]+\)' || fail "Depends lacks libc6 (>= ...): '$depends'"
  # The package names in Depends, alternatives included, without versions.
  echo "$depends" | tr ',|' '\n\n' | sed 's/^ *//; s/[ (:].*//' | grep -v '^$' >depends
  readelf -d "$ROOT/usr/bin/klammerer" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' >needed
  [ -s needed ] || fail "readelf finds no NEEDED libraries in the packaged program"
  while IFS= read -r library; do
    # "libc6:amd64: /lib/x86_64-linux-gnu/libc.so.6" gives libc6.
    owners=$(dpkg -S "*/$MULTIARCH/$library" 2>/dev/null | sed 's/: .*//; s/, /\n/g' |
      sed 's/:[a-z0-9]*$//' | sort -u)
    [ -n "$owners" ] || { fail "no installed package ships $library"; continue; }
    hit=0
    for owner in $owners; do
      grep -qxF "$owner" depends && hit=1
    done
    [ "$hit" = 1 ] || fail "Depends '$depends' lacks a package for $library ($owners)"
  done <needed
}

# Unpacked: exactly the listed files, with md5sums that match.
test_unpacked_files() {
  (cd "$ROOT" && find . -mindepth 1 | LC_ALL=C sort) >unpacked
  expect_list unpacked ./usr ./usr/bin ./usr/bin/klammerer ./usr/share \
    ./usr/share/man ./usr/share/man/man1 ./usr/share/man/man1/klammerer.1.gz
  dpkg-deb -e "$DEB" control || fail "dpkg-deb -e failed"
  (cd "$ROOT" && md5sum --quiet -c "$OLDPWD/control/md5sums") >md5 2>&1 ||
    fail "md5sums do not match the files: $(cat md5)"
  [ "$(wc -l <control/md5sums)" = 2 ] || fail "md5sums: $(cat control/md5sums)"
}

# The configured page, compressed as Debian wants it, and read by man
# without warnings.
test_manual_page() {
  local gz=$ROOT/usr/share/man/man1/klammerer.1.gz flags
  gzip -dc "$gz" >page || fail "the manual page is no gzip file"
  cmp -s page "$BUILD/man/klammerer.1" || fail "the packaged manual page is not the configured one"
  # gzip -n: no file name in the header (flag bit 3 of byte 4), so rebuilds match.
  flags=$(od -An -tu1 -j3 -N1 "$gz" | tr -d ' ')
  [ $((flags & 8)) = 0 ] || fail "the gzip header of the manual page carries a file name"
  LC_ALL=C.UTF-8 man --warnings -l "$gz" >/dev/null 2>man.err || fail "man -l of the packaged page failed"
  [ -s man.err ] && fail "man --warnings on the packaged page: $(cat man.err)"
}

test_packaged_program_patches_the_example() {
  check_program_patches_example "$ROOT/usr/bin/klammerer" "$EXAMPLE"
}

run_suite
