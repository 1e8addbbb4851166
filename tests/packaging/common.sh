# Shared by the packaging tests: a scratch directory, failures that are
# collected and reported at the end, and tools that must be there.
set -u

SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/klammerer-pkg.XXXXXX")
FAILURES=0
CLEANUPS=()

cleanup() {
  local step
  for step in "${CLEANUPS[@]}"; do eval "$step"; done
  rm -rf "$SCRATCH"
}
trap cleanup EXIT

fail() {
  printf 'FAIL: %s\n' "$*" >&2
  FAILURES=$((FAILURES + 1))
}

# A missing tool is a failure, never a skip: CI installs every one of them.
need() {
  local tool=$1 package=$2
  if ! command -v "$tool" >/dev/null 2>&1; then
    printf 'FAIL: %s is missing (install the package %s)\n' "$tool" "$package" >&2
    exit 1
  fi
}

# `cmake --install` and cpack both write install_manifest.txt into the build
# tree. The copy that a person's own install left there is what the
# documented uninstall reads, so it is put back afterwards.
guard_install_manifest() {
  local manifest=$1/install_manifest.txt
  if [ -e "$manifest" ]; then
    cp -p "$manifest" "$SCRATCH/saved_manifest"
    CLEANUPS+=("cp -p '$SCRATCH/saved_manifest' '$manifest'")
  else
    CLEANUPS+=("rm -f '$manifest'")
  fi
}

# expect_list FILE EXPECTED...: FILE holds exactly these lines, in this order.
expect_list() {
  local file=$1
  shift
  local want
  want=$(printf '%s\n' "$@")
  if [ "$(cat "$file")" != "$want" ]; then
    fail "$(basename "$file") is:"$'\n'"$(cat "$file")"$'\n'"expected:"$'\n'"$want"
  fi
}

# Runs the program from a package or an install on a copy of the example
# page and checks what "/t" makes of it: only the title changes, the
# backup is the old page, and the dots are one per line plus one.
check_program_patches_example() {
  local program=$1 example=$2 dir
  dir=$(mktemp -d "$SCRATCH/run.XXXXXX")
  cp "$example" "$dir/index.html"
  local lines
  lines=$(wc -l <"$dir/index.html")
  local rc
  (cd "$dir" && exec "$program" /t index.html title Neue Seite) >"$dir.out"
  rc=$?
  [ "$rc" = 0 ] || fail "$program /t: exit status $rc"
  head -c $((lines + 1)) /dev/zero | tr '\0' '.' >"$dir.dots"
  cmp -s "$dir.out" "$dir.dots" ||
    fail "$program /t printed '$(cat "$dir.out")', expected $((lines + 1)) dots and nothing else"
  local left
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

finish() {
  if [ "$FAILURES" -ne 0 ]; then
    printf '%d failure(s)\n' "$FAILURES" >&2
    exit 1
  fi
  echo "ok"
}
