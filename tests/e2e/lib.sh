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
  printf -- "$1" >"$want"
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
  printf -- "$2" >"$want"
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

# ---------------------------------------------------------------------------
# Further helpers. Everything above keeps its behaviour; these only add.

# Prints a row of N dots, as the program shows them.
dots() {
  [ "$1" -gt 0 ] && head -c "$1" /dev/zero | tr '\0' '.'
  return 0
}

# The number of lines the program counts in a file: every newline ends one,
# and a last line without a newline is one more.
lines_of() {
  local n
  n=$(tr -cd '\n' <"$1" | wc -c)
  if [ -s "$1" ] && [ "$(tail -c 1 "$1" | od -An -tx1 | tr -d ' \n')" != 0a ]; then
    n=$((n + 1))
  fi
  echo "$n"
}

# stdout shows the dots for reading FILE to its end: its lines plus one.
# FILE must hold the bytes that were read (the backup, or a copy).
expect_dots_for() {
  expect_dots $(($(lines_of "$1") + 1))
}

# expect_output BYTES: stdout byte for byte, BYTES taken literally (write
# escapes with $'...'), so a name holding % or \ is no format.
expect_output() {
  local want
  want=$(mktemp "$SUITE_TMP/want.XXXXXX")
  printf '%s' "$1" >"$want"
  cmp -s OUT "$want" || fail "stdout $(od -c OUT | head -5), expected $(od -c "$want" | head -5)"
}

# expect_message_after_dots MSG: stdout is MSG alone when no dot came
# before it, or dots, a newline and MSG.
expect_message_after_dots() {
  local rest want lead
  rest=$(mktemp "$SUITE_TMP/rest.XXXXXX")
  want=$(mktemp "$SUITE_TMP/want.XXXXXX")
  # Files and sed, not shell patterns: those are slow on long rows of dots.
  LC_ALL=C sed '1s/^\.*//' OUT >"$rest"
  lead=$(($(wc -c <OUT) - $(wc -c <"$rest")))
  if [ "$lead" -gt 0 ]; then printf '\n%s' "$1" >"$want"; else printf '%s' "$1" >"$want"; fi
  cmp -s "$rest" "$want" ||
    fail "stdout after $lead dots is $(od -c "$rest" | head -5), expected $(od -c "$want" | head -5)"
}

# The program writes nothing to standard error.
expect_no_stderr() {
  [ ! -s ERR ] || fail "stderr: $(head -c 200 ERR)"
}

# No temporary of the program anywhere below the current directory.
expect_no_temp_anywhere() {
  local left
  left=$(find . -name '.klammerer.*' | head -3)
  [ -z "$left" ] || fail "temporaries left: $left"
}

expect_mode() {
  [ "$(mode_of "$1")" = "$2" ] || fail "$1 has mode $(mode_of "$1"), expected $2"
}

# Runs the program as nobody; stdout to OUT, the status to RC.
k_nobody() {
  as_nobody "$KLAMMERER" "$@" >OUT 2>ERR
  RC=$?
}

# snapshot FILE, later expect_unchanged FILE: content, mode, owner, group,
# inode, link count and modification time (to the nanosecond) are the same.
file_state() { stat -c '%F %a %u %g %i %h %.9Y' "$1"; }
snapshot_path() {
  local abs
  abs=$(readlink -m "$1")
  echo "${SNAPSHOTS:-/nonexistent}/${abs//\//_}"
}
snapshot() {
  local s
  # Set here, not in snapshot_path: that one runs in a subshell.
  SNAPSHOTS=${SNAPSHOTS:-$(mktemp -d "$SUITE_TMP/snap.XXXXXX")}
  s=$(snapshot_path "$1")
  cp -p "$1" "$s.data" && file_state "$1" >"$s.state"
}
expect_unchanged() {
  local s
  s=$(snapshot_path "$1")
  if [ ! -f "$s.state" ]; then
    fail "no snapshot of $1"
    return
  fi
  if [ ! -f "$1" ]; then
    fail "$1 is gone or no longer a file"
    return
  fi
  cmp -s "$1" "$s.data" || fail "$1 changed: $(od -c "$1" | head -3)"
  [ "$(file_state "$1")" = "$(cat "$s.state")" ] ||
    fail "$1 state $(file_state "$1"), was $(cat "$s.state")"
}

# A fixed modification time in the past, with a fraction of a second.
OLD_TIME='@1000000000.123456789'
set_old_time() { touch -d "$OLD_TIME" "$@"; }

# Names the row of a table that the current case is at, for messages.
case_row() {
  CURRENT="${CURRENT%% \[*} [$*]"
}

# k_file_size_limit BLOCKS ARG...: runs the program with files limited to
# BLOCKS blocks of 1024 bytes (ulimit -f). stdout goes through a pipe, which
# the limit does not touch, so the message is seen whatever the limit.
k_file_size_limit() {
  local blocks=$1
  shift
  (ulimit -f "$blocks" && exec "$KLAMMERER" "$@") 2>ERR | cat >OUT
  RC=${PIPESTATUS[0]}
}
