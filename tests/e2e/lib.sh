# Helpers for the end-to-end suites. A suite is a bash script that sources
# this file, defines functions named test_*, and ends with `run_suite`.
# It is started as: bash SUITE.sh PATH/TO/klammerer
set -u

KLAMMERER=$(readlink -f "${1:?usage: $0 path/to/klammerer}")
SUITE_TMP=$(mktemp -d "${TMPDIR:-/tmp}/klammerer-e2e.XXXXXX")
chmod 755 "$SUITE_TMP"
trap 'rm -rf "$SUITE_TMP"' EXIT
FAILURES=0
PASSES=0
CURRENT=""

fail() {
  printf 'FAIL %s: %s\n' "$CURRENT" "$*" >&2
  CASE_FAILED=1
}

# A fresh, empty working directory for one case; the case runs inside it.
fresh_dir() {
  local dir
  dir=$(mktemp -d "$SUITE_TMP/case.XXXXXX")
  chmod 755 "$dir"
  cd "$dir" || exit 2
}

# Runs the program; stdout goes to the file OUT, the status to RC.
k() {
  "$KLAMMERER" "$@" >OUT 2>ERR
  RC=$?
}

expect_status() {
  [ "$RC" = "$1" ] || fail "exit status $RC, expected $1"
}

# expect_stdout TEXT: stdout byte for byte, TEXT given as a printf format.
expect_stdout() {
  local want
  want=$(mktemp "$SUITE_TMP/want.XXXXXX")
  printf "$1" >"$want"
  cmp -s OUT "$want" || fail "stdout $(od -c OUT | head -5), expected $(od -c "$want" | head -5)"
}

expect_dots() {
  local n=$1 want
  want=$(head -c "$n" /dev/zero | tr '\0' '.')
  [ "$(cat OUT)" = "$want" ] && [ "$(wc -c <OUT)" = "$n" ] || fail "stdout $(head -c 80 OUT), expected $n dots"
}

# expect_file NAME TEXT: the file's content byte for byte (printf format).
expect_file() {
  local want
  want=$(mktemp "$SUITE_TMP/want.XXXXXX")
  printf "$2" >"$want"
  cmp -s "$1" "$want" || fail "$1 is $(od -c "$1" | head -5), expected $(od -c "$want" | head -5)"
}

expect_same() {
  cmp -s "$1" "$2" || fail "$1 differs from $2"
}

expect_absent() {
  [ ! -e "$1" ] && [ ! -L "$1" ] || fail "$1 should not exist"
}

# No temporary of the program is left in the current directory.
expect_no_temp() {
  local left
  left=$(find . -maxdepth 1 -name '.klammerer.*' | head -3)
  [ -z "$left" ] || fail "temporaries left: $left"
}

mode_of() { stat -c %a "$1"; }
mtime_of() { stat -c %.9Y "$1"; }

# Runs a command as the unprivileged user nobody (permission tests are
# meaningless as root).
as_nobody() {
  setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"
}

run_suite() {
  local t
  for t in $(declare -F | awk '{print $3}' | grep '^test_'); do
    CURRENT=$t
    # Each case in a subshell of its own: its directory and variables end with it.
    if (CASE_FAILED=0; fresh_dir; "$t"; exit "$CASE_FAILED"); then
      PASSES=$((PASSES + 1))
    else
      FAILURES=$((FAILURES + 1))
    fi
  done
  printf '%d passed, %d failed\n' "$PASSES" "$FAILURES"
  [ "$FAILURES" = 0 ]
}
