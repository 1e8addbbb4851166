#!/usr/bin/env bash
# The Debian package made by `cpack -G DEB`: its file list, its control
# fields with dependencies from dpkg-shlibdeps, its copyright file and
# changelog, what lintian says of it, and the program it installs (unpacked
# with dpkg -x into a scratch root, no root rights needed).
#   bash deb_test.sh PROGRAM CPACK BUILD_DIR VERSION EXAMPLE_PAGE LICENSE README
source "$(dirname "$0")/../lib/harness.sh"
CPACK=$2 BUILD=$(abs_path "$3") VERSION=$4 EXAMPLE=$(abs_path "$5")
LICENSE=$(abs_path "$6") README=$(abs_path "$7")

need dpkg-deb dpkg
need dpkg-shlibdeps dpkg-dev
need dpkg-architecture dpkg-dev
need readelf binutils
need gzip gzip
need man man-db
need dpkg-parsechangelog dpkg-dev
need lintian lintian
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
DOC=$ROOT/usr/share/doc/klammerer

field() { dpkg-deb -f "$DEB" "$1"; }

test_one_package_of_the_version() {
  (cd "$SUITE_TMP/out" && ls ./*.deb 2>/dev/null) >debs
  expect_list debs "./klammerer_${VERSION}_${ARCH}.deb"
  grep -qF "./build/klammerer_${VERSION}_" "$README" ||
    fail "the README does not name the package klammerer_${VERSION}_..."
}

# Why the README says not to uninstall the package with the manifest: after
# cpack it names the files that dpkg owns once the package is installed.
test_manifest_after_cpack_names_the_package_files() {
  grep -qx /usr/bin/klammerer "$BUILD/install_manifest.txt" ||
    fail "after cpack install_manifest.txt is: $(cat "$BUILD/install_manifest.txt")"
}

# The file list: names, and that everything belongs to root.
test_file_list() {
  dpkg-deb -c "$DEB" >contents || fail "dpkg-deb -c failed"
  awk '{ print $6 }' contents >names
  expect_list names ./usr/ ./usr/bin/ ./usr/bin/klammerer ./usr/share/ \
    ./usr/share/doc/ ./usr/share/doc/klammerer/ ./usr/share/doc/klammerer/changelog.gz \
    ./usr/share/doc/klammerer/copyright \
    ./usr/share/man/ ./usr/share/man/man1/ ./usr/share/man/man1/klammerer.1.gz
  awk '$2 != "root/root" { print }' contents >not_root
  [ -s not_root ] && fail "not owned by root: $(cat not_root)"
  grep -q '^-rwxr-xr-x .* \./usr/bin/klammerer$' contents ||
    fail "usr/bin/klammerer is not rwxr-xr-x: $(grep klammerer$ contents)"
  for file in man/man1/klammerer.1.gz doc/klammerer/changelog.gz doc/klammerer/copyright; do
    grep -q "^-rw-r--r-- .* \./usr/share/$file\$" contents ||
      fail "usr/share/$file is not rw-r--r--"
  done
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
    ./usr/share/doc ./usr/share/doc/klammerer ./usr/share/doc/klammerer/changelog.gz \
    ./usr/share/doc/klammerer/copyright \
    ./usr/share/man ./usr/share/man/man1 ./usr/share/man/man1/klammerer.1.gz
  dpkg-deb -e "$DEB" control || fail "dpkg-deb -e failed"
  (cd "$ROOT" && md5sum --quiet -c "$OLDPWD/control/md5sums") >md5 2>&1 ||
    fail "md5sums do not match the files: $(cat md5)"
  [ "$(wc -l <control/md5sums)" = 4 ] || fail "md5sums: $(cat control/md5sums)"
}

# gzip -9n: no file name in the header (flag bit 3 of byte 4), so rebuilds
# match, and the extra flags byte 9 says "maximum compression" (2).
expect_gzip_9n() {
  local flags xfl
  flags=$(od -An -tu1 -j3 -N1 "$1" | tr -d ' ')
  xfl=$(od -An -tu1 -j8 -N1 "$1" | tr -d ' ')
  [ $((flags & 8)) = 0 ] || fail "the gzip header of $(basename "$1") carries a file name"
  [ "$xfl" = 2 ] || fail "$(basename "$1") is not compressed with -9 (XFL $xfl)"
}

# The configured page, compressed as Debian wants it, and read by man
# without warnings.
test_manual_page() {
  local gz=$ROOT/usr/share/man/man1/klammerer.1.gz
  gzip -dc "$gz" >page || fail "the manual page is no gzip file"
  cmp -s page "$BUILD/man/klammerer.1" || fail "the packaged manual page is not the configured one"
  expect_gzip_9n "$gz"
  LC_ALL=C.UTF-8 man --warnings -l "$gz" >/dev/null 2>man.err || fail "man -l of the packaged page failed"
  [ -s man.err ] && fail "man --warnings on the packaged page: $(cat man.err)"
}

# The changelog of a native package: changelog.gz, whose top entry is this
# version, by the package's maintainer.
test_changelog() {
  local top by
  gzip -dc "$DOC/changelog.gz" >changelog || fail "changelog.gz is no gzip file"
  expect_gzip_9n "$DOC/changelog.gz"
  top=$(dpkg-parsechangelog -l changelog -S Version 2>&1)
  [ "$top" = "$VERSION" ] || fail "the changelog's top entry is $top, expected $VERSION"
  by=$(dpkg-parsechangelog -l changelog -S Maintainer 2>&1)
  [ "$by" = "$(field Maintainer)" ] || fail "the changelog's top entry is by '$by'"
}

# The copyright file: the machine-readable format, one paragraph for all
# files under the Expat licence, holder and text exactly those of LICENSE.
test_copyright_file() {
  local copyright=$DOC/copyright line
  for line in "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" \
    "Upstream-Name: klammerer" "Files: *" "License: Expat" \
    "Copyright: $(sed -n 's/^Copyright (c) //p' "$LICENSE")"; do
    grep -qxF "$line" "$copyright" || fail "the copyright file lacks the line: $line"
  done
  grep -q '^Source: ' "$copyright" || fail "the copyright file has no Source field"
  sed -n '/^License: Expat$/,/^$/ { /^ /p }' "$copyright" | sed 's/^ //; s/^\.$//' >licence
  sed -n '/^Permission is hereby granted/,$p' "$LICENSE" >licence.want
  [ -s licence.want ] || fail "LICENSE has no permission text"
  cmp -s licence licence.want ||
    fail "the licence text in the copyright file differs from LICENSE:"$'\n'"$(diff licence.want licence)"
}

# lintian: no error and no warning. Its informational tags are shown.
test_lintian() {
  local rc
  lintian --fail-on error,warning --display-info "$DEB" >lintian 2>&1
  rc=$?
  grep -v '^running with root privileges' lintian >tags
  [ "$rc" = 0 ] || fail "lintian (status $rc):"$'\n'"$(cat tags)"
  [ -s tags ] && printf 'lintian:\n%s\n' "$(cat tags)"
}

test_packaged_program_patches_the_example() {
  check_program_patches_example "$ROOT/usr/bin/klammerer" "$EXAMPLE"
}

run_suite
