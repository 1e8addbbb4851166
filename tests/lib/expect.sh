# shellcheck shell=bash
# What a case expects, sourced by harness.sh. Each expectation calls fail
# and returns; the case goes on.

expect_status() {
  [ "$RC" = "$1" ] || fail "exit status $RC, expected $1"
}

# --- stdout ----------------------------------------------------------------
# The one place that knows how the program's newlines reach its stdout: as
# "\n", or with KLAMMERER_CRLF=1 as "\r\n" (a console that translates them).
# Every expectation of stdout below goes through here; dots are dots.

crlf_stdout() { [ "${KLAMMERER_CRLF:-0}" = 1 ]; }

# stdout_newline: what a newline of the program is on its stdout, written
# as printf escapes (\n or \r\n), for a helper that is no shell function.
stdout_newline() {
  if crlf_stdout; then echo '\r\n'; else echo '\n'; fi
}

# as_stdout FILE: FILE holds the bytes the program writes; make them what
# its stdout shows.
as_stdout() {
  if crlf_stdout; then LC_ALL=C sed -i -z 's/\n/\r\n/g' "$1"; fi
}

# stdout_text: the program's stdout with its newlines as "\n", for reading
# it as text.
stdout_text() {
  if crlf_stdout; then LC_ALL=C sed -z 's/\r\n/\n/g' "$OUT_FILE"; else cat "$OUT_FILE"; fi
}

# stdout_is FILE [WHAT]: stdout byte for byte as FILE shows it.
stdout_is() {
  as_stdout "$1"
  cmp -s "$OUT_FILE" "$1" || fail "stdout${2:+ $2} $(od -c "$OUT_FILE" | head -5), expected $(od -c "$1" | head -5)"
}

# expect_stdout TEXT: stdout byte for byte, TEXT given as a printf format.
expect_stdout() {
  local want
  want=$(mktemp "$SUITE_TMP/want.XXXXXX")
  # shellcheck disable=SC2059
  printf -- "$1" >"$want"
  stdout_is "$want"
}

# expect_output BYTES: stdout byte for byte, BYTES taken literally (write
# escapes with $'...'), so a name holding % or \ is no format.
expect_output() {
  local want
  want=$(mktemp "$SUITE_TMP/want.XXXXXX")
  printf '%s' "$1" >"$want"
  stdout_is "$want"
}

# expect_message_after_dots MSG: stdout is MSG alone when no dot came
# before it, or dots, a newline and MSG.
expect_message_after_dots() {
  local rest want lead
  rest=$(mktemp "$SUITE_TMP/rest.XXXXXX")
  want=$(mktemp "$SUITE_TMP/want.XXXXXX")
  # Files and sed, not shell patterns: those are slow on long rows of dots.
  LC_ALL=C sed '1s/^\.*//' "$OUT_FILE" >"$rest"
  lead=$(($(wc -c <"$OUT_FILE") - $(wc -c <"$rest")))
  if [ "$lead" -gt 0 ]; then printf '\n%s' "$1" >"$want"; else printf '%s' "$1" >"$want"; fi
  as_stdout "$want"
  cmp -s "$rest" "$want" ||
    fail "stdout after $lead dots is $(od -c "$rest" | head -5), expected $(od -c "$want" | head -5)"
}

# Prints a row of N dots, as the program shows them.
dots() {
  [ "$1" -gt 0 ] && head -c "$1" /dev/zero | tr '\0' '.'
  return 0
}

expect_dots() {
  local n=$1 want
  want=$(dots "$n")
  [ "$(cat "$OUT_FILE")" = "$want" ] && [ "$(wc -c <"$OUT_FILE")" = "$n" ] ||
    fail "stdout $(head -c 80 "$OUT_FILE"), expected $n dots"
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

# The program writes nothing to standard error.
expect_no_stderr() {
  [ ! -s "$ERR_FILE" ] || fail "stderr: $(head -c 200 "$ERR_FILE")"
}

# --- files -----------------------------------------------------------------

# expect_file NAME TEXT: the file's content byte for byte (printf format).
expect_file() {
  local want
  want=$(mktemp "$SUITE_TMP/want.XXXXXX")
  # shellcheck disable=SC2059
  printf -- "$2" >"$want"
  cmp -s "$1" "$want" || fail "$1 is $(od -c "$1" | head -5), expected $(od -c "$want" | head -5)"
}

expect_same() {
  cmp -s "$1" "$2" || fail "$1 differs from $2"
}

expect_absent() {
  [ ! -e "$1" ] && [ ! -L "$1" ] || fail "$1 should not exist"
}

# expect_list FILE EXPECTED...: FILE holds exactly these lines, in this order.
expect_list() {
  local file=$1 want
  shift
  want=$(printf '%s\n' "$@")
  [ "$(cat "$file")" = "$want" ] ||
    fail "$(basename "$file") is:"$'\n'"$(cat "$file")"$'\n'"expected:"$'\n'"$want"
}

# expect_empty_dir DIR: nothing was left in DIR.
expect_empty_dir() {
  local left
  left=$(find "$1" -mindepth 1 | head -3)
  [ -z "$left" ] || fail "left in $1: $left"
}

mode_of() { stat -c %a "$1"; }
# in_time_unit SECONDS.NANOSECONDS: the time as a system that keeps times in
# units of KLAMMERER_TIME_UNIT_NS would keep it (cut, not rounded).
in_time_unit() {
  local unit=${KLAMMERER_TIME_UNIT_NS:-1} seconds=${1%.*} fraction=${1#*.}
  printf '%s.%09d\n' "$seconds" $((10#$fraction / unit * unit))
}
mtime_of() { in_time_unit "$(stat -c %.9Y "$1")"; }
atime_of() { in_time_unit "$(stat -c %.9X "$1")"; }
# expect_mtime FILE SECONDS.NANOSECONDS
expect_mtime() {
  local want
  want=$(in_time_unit "$2")
  [ "$(mtime_of "$1")" = "$want" ] || fail "$1 has the time $(mtime_of "$1"), expected $want"
}

expect_mode() {
  [ "$(mode_of "$1")" = "$2" ] || fail "$1 has mode $(mode_of "$1"), expected $2"
}

# A fixed modification time in the past, with a fraction of a second.
OLD_TIME='@1000000000.123456789'
set_old_time() { touch -d "$OLD_TIME" "$@"; }

# snapshot FILE..., later expect_unchanged FILE...: the content, and the
# state that SNAPSHOT_STATE (a format of stat -c) names, are the same. By
# default: type, mode, owner, group, inode, link count and modification
# time to the nanosecond. The snapshots are the case's own.
SNAPSHOT_STATE='%F %a %u %g %i %h %.9Y'
file_state() { stat -c "$SNAPSHOT_STATE" "$1"; }
# snapshot_of FILE: where the snapshot of FILE is kept (.data, .state).
snapshot_of() {
  local abs
  abs=$(readlink -m "$1")
  echo "${SNAPSHOTS:-/nonexistent}/${abs//\//_}"
}
snapshot() {
  local f s
  # Set here, not in snapshot_of: that one runs in a subshell.
  SNAPSHOTS=${SNAPSHOTS:-$(mktemp -d "$SUITE_TMP/snap.XXXXXX")}
  for f in "$@"; do
    s=$(snapshot_of "$f")
    cp -p "$f" "$s.data" && file_state "$f" >"$s.state"
  done
}
expect_unchanged() {
  local f s
  for f in "$@"; do
    s=$(snapshot_of "$f")
    if [ ! -f "$s.state" ]; then
      fail "no snapshot of $f"
    elif [ ! -f "$f" ] || [ -L "$f" ]; then
      fail "$f is gone or no longer a regular file"
    else
      cmp -s "$f" "$s.data" || fail "$f changed: $(od -c "$f" | head -3)"
      [ "$(file_state "$f")" = "$(cat "$s.state")" ] ||
        fail "$f state $(file_state "$f"), was $(cat "$s.state")"
    fi
  done
}

# add_earlier_backup PAGE BACKUP: an earlier backup of PAGE under the name
# BACKUP, both with the old time, and snapshots of both.
add_earlier_backup() {
  printf 'earlier backup\n' >"$2"
  set_old_time "$1" "$2"
  snapshot "$1" "$2"
}

# --- temporaries -----------------------------------------------------------

# expect_tmpdir_empty: nothing was left in TMPDIR; the shared /tmp can
# only be searched, so a case that checks makes its own (private_tmpdir).
expect_tmpdir_empty() {
  local tmp=${TMPDIR:-/tmp}
  [ "$tmp" = /tmp ] || [ -z "$(find "$tmp" -mindepth 1 2>/dev/null | head -3)" ] ||
    fail "left in TMPDIR: $(ls -A "$tmp" | head -3)"
}

# expect_failure MESSAGE: status 1, stdout the dots (if any), a newline
# after them and the message (a printf format), byte for byte; no
# temporary left, here or in TMPDIR.
expect_failure() {
  local message
  expect_status 1
  printf -v message -- "$1"
  expect_message_after_dots "$message"
  expect_no_temp
  expect_tmpdir_empty
}

# Names the program may leave behind after SIGKILL.
STRAY_PATTERN='.klammerer.*'

strays_in() { find "$1" -maxdepth 1 -name "$STRAY_PATTERN" | sort; }

# expect_no_temp [DIR]: no temporary of the program in DIR (default: here).
expect_no_temp() {
  local left
  left=$(strays_in "${1:-.}" | head -3)
  [ -z "$left" ] || fail "temporaries left: $left"
}

# No temporary of the program anywhere below the current directory.
expect_no_temp_anywhere() {
  local left
  left=$(find . -name "$STRAY_PATTERN" | head -3)
  [ -z "$left" ] || fail "temporaries left: $left"
}
