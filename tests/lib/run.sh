# shellcheck shell=bash
# Running the program in a case, sourced by harness.sh. A run's stdout goes
# to the file OUT_FILE, its stderr to ERR_FILE (in the case's directory
# unless a case moves them), its status to RC.
OUT_FILE=OUT
ERR_FILE=ERR

k() {
  "$KLAMMERER" "$@" >"$OUT_FILE" 2>"$ERR_FILE"
  RC=$?
}

# need_root [REASON]: skips the case unless it runs as root.
need_root() {
  [ "$(id -u)" = 0 ] || skip_case "${1:-needs root to act as nobody}"
}

# Runs a command as the unprivileged user nobody (permission tests are
# meaningless as root, and only root can become nobody). AS_NOBODY is the
# command itself, for a caller that needs it to become the program's
# process (after need_root).
AS_NOBODY=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
as_nobody() {
  need_root
  "${AS_NOBODY[@]}" "$@"
}

# Runs the program as nobody.
k_nobody() {
  as_nobody "$KLAMMERER" "$@" >"$OUT_FILE" 2>"$ERR_FILE"
  RC=$?
}

# run_via_pipe COMMAND...: stdout goes through a pipe into OUT_FILE, which a
# limit on the size of files does not touch; the command's status to RC.
run_via_pipe() {
  "$@" 2>"$ERR_FILE" | cat >"$OUT_FILE"
  RC=${PIPESTATUS[0]}
}

# file_size_limited BLOCKS COMMAND...: COMMAND with files limited to BLOCKS
# blocks of 1024 bytes (ulimit -f).
file_size_limited() {
  (ulimit -f "$1" && shift && exec "$@")
}

# k_file_size_limit BLOCKS ARG...: the program under that limit, its stdout
# through a pipe, so that the message is seen whatever the limit.
k_file_size_limit() {
  local blocks=$1
  shift
  run_via_pipe file_size_limited "$blocks" "$KLAMMERER" "$@"
}

# measure_rss COMMAND...: runs COMMAND like k, and puts its peak resident
# memory in kilobytes in RSS_KB.
measure_rss() {
  /usr/bin/time -f '%M' -o RSS "$@" >"$OUT_FILE" 2>"$ERR_FILE"
  RC=$?
  RSS_KB=$(tail -n 1 RSS)
}

# A pause of fractional seconds without starting a process, so that short
# waits are not swamped by the cost of a fork.
exec {NAP_FD}<> <(:)
nap() { read -r -t "$1" -u "$NAP_FD" || true; }

# Seconds with microseconds for a count of microseconds.
usec_to_seconds() { printf '%d.%06d' $(($1 / 1000000)) $(($1 % 1000000)); }

now_usec() { echo $(($(date +%s%N) / 1000)); }
