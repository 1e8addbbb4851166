# shellcheck shell=bash
# Helpers of the packaging suites, sourced by harness.sh.

# need TOOL PACKAGE: a missing tool is a failure, never a skip: CI installs
# every one of them.
need() {
  command -v "$1" >/dev/null 2>&1 || die "$1 is missing (install the package $2)"
}

# `cmake --install` and cpack both write install_manifest.txt into the build
# tree. The copy that a person's own install left there is what the
# documented uninstall reads, so it is put back afterwards.
guard_install_manifest() {
  local manifest=$1/install_manifest.txt
  if [ -e "$manifest" ]; then
    cp -p "$manifest" "$SUITE_TMP/saved_manifest"
    on_exit "cp -p '$SUITE_TMP/saved_manifest' '$manifest'"
  else
    on_exit "rm -f '$manifest'"
  fi
}

# Runs the program from a package or an install on a copy of the example
# page and checks what "/t" makes of it: only the title changes, the
# backup is the old page, and the dots are one per line plus one.
check_program_patches_example() {
  local program=$1 example=$2 dir lines rc left
  dir=$(mktemp -d "$SUITE_TMP/run.XXXXXX")
  cp "$example" "$dir/index.html"
  lines=$(wc -l <"$dir/index.html")
  (cd "$dir" && exec "$program" /t index.html title Neue Seite) >"$dir.out"
  rc=$?
  [ "$rc" = 0 ] || fail "$program /t: exit status $rc"
  dots $((lines + 1)) >"$dir.dots"
  cmp -s "$dir.out" "$dir.dots" ||
    fail "$program /t printed '$(cat "$dir.out")', expected $((lines + 1)) dots and nothing else"
  left=$(ls -A "$dir" | tr '\n' ' ')
  [ "$left" = "index.bak index.html " ] || fail "$program /t left the files: $left"
  grep -q '<!--TITLE-->Alter Titel<!--/TITLE-->' "$example" ||
    fail "the example page no longer has the title this test replaces"
  sed 's|<!--TITLE-->Alter Titel<!--/TITLE-->|<!--TITLE-->Neue Seite<!--/TITLE-->|' \
    "$example" >"$dir/expected.html"
  cmp -s "$dir/index.html" "$dir/expected.html" ||
    fail "$program /t left: $(diff "$dir/expected.html" "$dir/index.html")"
  cmp -s "$dir/index.bak" "$example" || fail "$program /t: index.bak is not the old page"
}
