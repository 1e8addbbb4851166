# The Debian package made by `cpack -G DEB`: its file list, its control
# fields with dependencies from dpkg-shlibdeps, its copyright file and
# changelog, what lintian says of it, and the program it installs (unpacked
# with dpkg -x into a scratch root, no root rights needed).
# bash deb_test.sh CPACK BUILD_DIR VERSION EXAMPLE_PAGE LICENSE README
source "$(dirname "$0")/common.sh"
CPACK=$1 BUILD=$2 VERSION=$3 EXAMPLE=$4 LICENSE=$5 README=$6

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
(cd "$SCRATCH" && "$CPACK" -G DEB --config "$BUILD/CPackConfig.cmake" -B "$SCRATCH/out") \
  >"$SCRATCH/cpack.log" 2>&1 || { fail "cpack: $(cat "$SCRATCH/cpack.log")"; finish; }
(cd "$SCRATCH/out" && ls ./*.deb 2>/dev/null) >"$SCRATCH/debs"
expect_list "$SCRATCH/debs" "./klammerer_${VERSION}_${ARCH}.deb"
DEB=$SCRATCH/out/klammerer_${VERSION}_${ARCH}.deb
[ -f "$DEB" ] || finish
grep -qF "./build/klammerer_${VERSION}_" "$README" ||
  fail "the README does not name the package klammerer_${VERSION}_..."
# Why the README says not to uninstall the package with the manifest: after
# cpack it names the files that dpkg owns once the package is installed.
grep -qx /usr/bin/klammerer "$BUILD/install_manifest.txt" ||
  fail "after cpack install_manifest.txt is: $(cat "$BUILD/install_manifest.txt")"

# The file list: names, and that everything belongs to root.
dpkg-deb -c "$DEB" >"$SCRATCH/contents" || fail "dpkg-deb -c failed"
awk '{ print $6 }' "$SCRATCH/contents" >"$SCRATCH/names"
expect_list "$SCRATCH/names" ./usr/ ./usr/bin/ ./usr/bin/klammerer ./usr/share/ \
  ./usr/share/doc/ ./usr/share/doc/klammerer/ ./usr/share/doc/klammerer/changelog.gz \
  ./usr/share/doc/klammerer/copyright \
  ./usr/share/man/ ./usr/share/man/man1/ ./usr/share/man/man1/klammerer.1.gz
awk '$2 != "root/root" { print }' "$SCRATCH/contents" >"$SCRATCH/not_root"
[ -s "$SCRATCH/not_root" ] && fail "not owned by root: $(cat "$SCRATCH/not_root")"
grep -q '^-rwxr-xr-x .* \./usr/bin/klammerer$' "$SCRATCH/contents" ||
  fail "usr/bin/klammerer is not rwxr-xr-x: $(grep klammerer$ "$SCRATCH/contents")"
for file in man/man1/klammerer.1.gz doc/klammerer/changelog.gz doc/klammerer/copyright; do
  grep -q "^-rw-r--r-- .* \./usr/share/$file\$" "$SCRATCH/contents" ||
    fail "usr/share/$file is not rw-r--r--"
done

# Control fields.
field() { dpkg-deb -f "$DEB" "$1"; }
[ "$(field Package)" = klammerer ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$VERSION" ] || fail "Version: $(field Version), expected $VERSION"
[ "$(field Architecture)" = "$ARCH" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = utils ] || fail "Section: $(field Section)"
echo "$(field Maintainer)" | grep -qE '^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$' ||
  fail "Maintainer: '$(field Maintainer)'"
field Description >"$SCRATCH/description"
[ -n "$(head -1 "$SCRATCH/description")" ] || fail "the Description has no summary"
[ "$(wc -l <"$SCRATCH/description")" -ge 3 ] ||
  fail "the Description has no long text: $(cat "$SCRATCH/description")"
grep -q 'ORIGINALTEXT\|@\|CPack' "$SCRATCH/description" &&
  fail "the Description is not the package's own: $(cat "$SCRATCH/description")"

# Depends must come from dpkg-shlibdeps: libc6 with a version, and for every
# shared library the program needs, the package that ships it.
DEPENDS=$(field Depends)
echo "$DEPENDS" | grep -qE '(^|, )libc6 \(>= [0-9.]+\)' || fail "Depends lacks libc6 (>= ...): '$DEPENDS'"
dpkg-deb -x "$DEB" "$SCRATCH/root" || fail "dpkg-deb -x failed"
PROGRAM=$SCRATCH/root/usr/bin/klammerer
# The package names in Depends, alternatives included, without versions.
echo "$DEPENDS" | tr ',|' '\n\n' | sed 's/^ *//; s/[ (:].*//' | grep -v '^$' >"$SCRATCH/depends"
readelf -d "$PROGRAM" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' >"$SCRATCH/needed"
[ -s "$SCRATCH/needed" ] || fail "readelf finds no NEEDED libraries in $PROGRAM"
while IFS= read -r library; do
  # "libc6:amd64: /lib/x86_64-linux-gnu/libc.so.6" gives libc6.
  owners=$(dpkg -S "*/$MULTIARCH/$library" 2>/dev/null | sed 's/: .*//; s/, /\n/g' |
    sed 's/:[a-z0-9]*$//' | sort -u)
  [ -n "$owners" ] || { fail "no installed package ships $library"; continue; }
  hit=0
  for owner in $owners; do
    grep -qxF "$owner" "$SCRATCH/depends" && hit=1
  done
  [ "$hit" = 1 ] || fail "Depends '$DEPENDS' lacks a package for $library ($owners)"
done <"$SCRATCH/needed"

# Unpacked: exactly the listed files, md5sums that match, a manual page
# that man reads without warnings, and a program that works.
(cd "$SCRATCH/root" && find . -mindepth 1 | LC_ALL=C sort) >"$SCRATCH/unpacked"
expect_list "$SCRATCH/unpacked" ./usr ./usr/bin ./usr/bin/klammerer ./usr/share \
  ./usr/share/doc ./usr/share/doc/klammerer ./usr/share/doc/klammerer/changelog.gz \
  ./usr/share/doc/klammerer/copyright \
  ./usr/share/man ./usr/share/man/man1 ./usr/share/man/man1/klammerer.1.gz
dpkg-deb -e "$DEB" "$SCRATCH/control" || fail "dpkg-deb -e failed"
(cd "$SCRATCH/root" && md5sum --quiet -c "$SCRATCH/control/md5sums") >"$SCRATCH/md5" 2>&1 ||
  fail "md5sums do not match the files: $(cat "$SCRATCH/md5")"
[ "$(wc -l <"$SCRATCH/control/md5sums")" = 4 ] ||
  fail "md5sums: $(cat "$SCRATCH/control/md5sums")"

# gzip -9n: no file name in the header (flag bit 3 of byte 4), so rebuilds
# match, and the extra flags byte 9 says "maximum compression" (2).
expect_gzip_9n() {
  local flags xfl
  flags=$(od -An -tu1 -j3 -N1 "$1" | tr -d ' ')
  xfl=$(od -An -tu1 -j8 -N1 "$1" | tr -d ' ')
  [ $((flags & 8)) = 0 ] || fail "the gzip header of $(basename "$1") carries a file name"
  [ "$xfl" = 2 ] || fail "$(basename "$1") is not compressed with -9 (XFL $xfl)"
}

PAGE_GZ=$SCRATCH/root/usr/share/man/man1/klammerer.1.gz
gzip -dc "$PAGE_GZ" >"$SCRATCH/page" || fail "the manual page is no gzip file"
cmp -s "$SCRATCH/page" "$BUILD/man/klammerer.1" || fail "the packaged manual page is not the configured one"
expect_gzip_9n "$PAGE_GZ"
LC_ALL=C.UTF-8 man --warnings -l "$PAGE_GZ" >/dev/null 2>"$SCRATCH/man.err" ||
  fail "man -l of the packaged page failed"
[ -s "$SCRATCH/man.err" ] && fail "man --warnings on the packaged page: $(cat "$SCRATCH/man.err")"

# The changelog of a native package: changelog.gz, whose top entry is this
# version, by the package's maintainer.
DOC=$SCRATCH/root/usr/share/doc/klammerer
gzip -dc "$DOC/changelog.gz" >"$SCRATCH/changelog" || fail "changelog.gz is no gzip file"
expect_gzip_9n "$DOC/changelog.gz"
top=$(dpkg-parsechangelog -l "$SCRATCH/changelog" -S Version 2>&1)
[ "$top" = "$VERSION" ] || fail "the changelog's top entry is $top, expected $VERSION"
by=$(dpkg-parsechangelog -l "$SCRATCH/changelog" -S Maintainer 2>&1)
[ "$by" = "$(field Maintainer)" ] || fail "the changelog's top entry is by '$by'"

# The copyright file: the machine-readable format, one paragraph for all
# files under the Expat licence, holder and text exactly those of LICENSE.
COPYRIGHT=$DOC/copyright
for line in "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" \
  "Upstream-Name: klammerer" "Files: *" "License: Expat" \
  "Copyright: $(sed -n 's/^Copyright (c) //p' "$LICENSE")"; do
  grep -qxF "$line" "$COPYRIGHT" || fail "the copyright file lacks the line: $line"
done
grep -q '^Source: ' "$COPYRIGHT" || fail "the copyright file has no Source field"
sed -n '/^License: Expat$/,/^$/ { /^ /p }' "$COPYRIGHT" | sed 's/^ //; s/^\.$//' >"$SCRATCH/licence"
sed -n '/^Permission is hereby granted/,$p' "$LICENSE" >"$SCRATCH/licence.want"
[ -s "$SCRATCH/licence.want" ] || fail "LICENSE has no permission text"
cmp -s "$SCRATCH/licence" "$SCRATCH/licence.want" ||
  fail "the licence text in the copyright file differs from LICENSE:"$'\n'"$(diff "$SCRATCH/licence.want" "$SCRATCH/licence")"

# lintian: no error and no warning. Its informational tags are shown.
lintian --fail-on error,warning --display-info "$DEB" >"$SCRATCH/lintian" 2>&1
rc=$?
grep -v '^running with root privileges' "$SCRATCH/lintian" >"$SCRATCH/tags"
[ "$rc" = 0 ] || fail "lintian (status $rc):"$'\n'"$(cat "$SCRATCH/tags")"
[ -s "$SCRATCH/tags" ] && printf 'lintian:\n%s\n' "$(cat "$SCRATCH/tags")"

check_program_patches_example "$PROGRAM" "$EXAMPLE"

finish
