# shellcheck shell=bash
# The harness of every shell suite (tests/e2e, tests/reliability,
# tests/packaging). A suite is a bash script that sources this file, defines
# functions named test_*, and ends with `run_suite`:
#
#   source "$(dirname "$0")/../lib/harness.sh"
#   test_something() { k /t page.html t new; expect_status 0; }
#   run_suite
#
# It is started as: bash SUITE.sh PATH/TO/klammerer [MORE ARGUMENTS...]
#
# Each case runs in a subshell of its own, in a fresh directory. `fail`
# marks it failed and goes on; `skip_case REASON` ends it as skipped (before
# any case: the whole suite is skipped). The closing line is
# "N passed, N failed", with ", N skipped" when cases were skipped, each of
# them named with its reason above it. Exit status: 1 when anything failed,
# 77 when nothing ran because everything was skipped (CTest reports that as
# skipped: SKIP_RETURN_CODE 77), else 0.
#
# The environment:
#   KLAMMERER            the program to run instead of the first argument,
#                        say a wrapper script; it finds the built program in
#                        KLAMMERER_PROGRAM. It is not resolved through links.
#   KLAMMERER_SKIP_LIST  a file of lines "SUITE CASE REASON...": those cases
#                        are reported as skipped with the reason. SUITE is
#                        the suite's name with or without its folder
#                        (e2e.cli_test or cli_test), CASE a test_ function or
#                        "*" for the whole suite; "#" starts a comment line.
#   KLAMMERER_CRLF=1     the program's newlines reach stdout as CR LF: every
#                        expectation of stdout expects them so.
#   KLAMMERER_TIME_UNIT_NS  the unit, in nanoseconds, in which the program's
#                        system keeps file times (100 on Windows): the times
#                        a case compares are cut to it on both sides.
# Topic files next to this one hold the rest: running the program (run.sh),
# what a case expects (expect.sh), pages and the marker rules (pages.sh),
# the packaging suites' helpers (packaging.sh), file systems that share
# blocks (cow_fs.sh).
set -u

# The program writes a typed text in a page's charset, converted from the
# charset of the locale: every suite runs in the C locale, whatever the
# caller's, and a case that means another says so for its run.
export LC_ALL=C

HARNESS_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SUITE_NAME=$(basename "$(cd "$(dirname "$0")" && pwd)").$(basename "$0" .sh)
CURRENT=setup

# abs_path PATH: PATH from the root, without resolving links, so that a
# wrapper keeps the name it was given. A bare name is looked for here, then
# in PATH.
abs_path() {
  case $1 in
    /*) printf '%s\n' "$1" ;;
    */*) printf '%s/%s\n' "$(cd "$(dirname "$1")" && pwd)" "$(basename "$1")" ;;
    *) if [ -e "$1" ]; then printf '%s/%s\n' "$PWD" "$1"; else command -v -- "$1" || printf '%s\n' "$1"; fi ;;
  esac
}

# --- the scratch directory and what is undone at the end -------------------

SUITE_TMP=$(mktemp -d "${TMPDIR:-/tmp}/klammerer-$SUITE_NAME.XXXXXX")
# Cases that act as nobody must reach their directories.
chmod 755 "$SUITE_TMP"
CASE_MARK=$SUITE_TMP/.case
CLEANUPS=()
# on_exit COMMAND: run (eval) COMMAND when the suite ends.
on_exit() { CLEANUPS+=("$1"); }
run_cleanups() {
  local step
  for step in "${CLEANUPS[@]}"; do eval "$step"; done
  rm -rf "$SUITE_TMP"
}
trap run_cleanups EXIT

# --- failures and skips ----------------------------------------------------

# fail MESSAGE: the current case (or the setup before the cases) has failed;
# it goes on. A failure after a skip of the case is a consequence of it and
# leaves the case skipped.
fail() {
  printf 'FAIL %s: %s\n' "$CURRENT" "$*" >&2
  CASE_FAILED=1
  if [ -z "${IN_CASE:-}" ]; then
    SETUP_FAILED=1
  elif [ ! -e "$CASE_MARK.skipped" ]; then
    : >"$CASE_MARK.failed"
  fi
}

# die MESSAGE: fails and stops: the case, or before the cases the suite.
die() {
  fail "$@"
  [ -n "${IN_CASE:-}" ] && exit 1
  closing_line 0 1 0
  exit 1
}

# skip_case REASON: the current case cannot run here and ends as skipped;
# before the cases, the whole suite is skipped.
skip_case() {
  [ -n "${IN_CASE:-}" ] || skip_suite "$@"
  [ -e "$CASE_MARK.failed" ] || printf '%s\n' "$*" >"$CASE_MARK.skipped"
  exit 77
}

skip_suite() {
  printf 'SKIP %s: %s\n' "$SUITE_NAME" "$*"
  exit 77
}

closing_line() {
  local skipped=""
  [ "$3" = 0 ] || skipped=", $3 skipped"
  printf '%d passed, %d failed%s\n' "$1" "$2" "$skipped"
}

# The cases the skip list names for this suite, with their reasons.
declare -A LISTED_SKIPS=()
read_skip_list() {
  local line suite name reason
  [ -f "$KLAMMERER_SKIP_LIST" ] || die "KLAMMERER_SKIP_LIST names no file: $KLAMMERER_SKIP_LIST"
  while IFS= read -r line || [ -n "$line" ]; do
    line=${line%$'\r'}
    read -r suite name reason <<<"$line"
    case ${suite:-#} in '#'*) continue ;; esac
    [ "$suite" = "$SUITE_NAME" ] || [ "$suite" = "${SUITE_NAME#*.}" ] || continue
    reason=${reason:-listed in $KLAMMERER_SKIP_LIST}
    # "*" (or no case at all): the whole suite, before its setup runs.
    [ "${name:-*}" != "*" ] || skip_suite "$reason"
    LISTED_SKIPS[$name]=$reason
  done <"$KLAMMERER_SKIP_LIST"
}
[ -z "${KLAMMERER_SKIP_LIST:-}" ] || read_skip_list

# --- the cases -------------------------------------------------------------

# A fresh, empty working directory for one case; the case runs inside it.
fresh_dir() {
  local dir
  dir=$(mktemp -d "$SUITE_TMP/case.XXXXXX")
  chmod 755 "$dir"
  cd "$dir" || exit 2
}

# Names the row of a table that the current case is at, for messages.
case_row() {
  CURRENT="${CURRENT%% \[*} [$*]"
}

run_suite() {
  local t cases status passed=0 failed=0 skipped=0
  cases=$(declare -F | awk '$3 ~ /^test_/ { print $3 }')
  [ -n "$cases" ] || die "no test_ functions in $0"
  for t in "${!LISTED_SKIPS[@]}"; do
    grep -qxF -- "$t" <<<"$cases" ||
      echo "NOTE: $KLAMMERER_SKIP_LIST lists $t, which $SUITE_NAME does not have"
  done
  for t in $cases; do
    CURRENT=$t
    if [ -n "${LISTED_SKIPS[$t]+set}" ]; then
      printf 'SKIP %s: %s\n' "$t" "${LISTED_SKIPS[$t]}"
      skipped=$((skipped + 1))
      continue
    fi
    rm -f "$CASE_MARK".*
    (IN_CASE=1 CASE_FAILED=0; fresh_dir; "$t"; exit "$CASE_FAILED")
    status=$?
    if [ -e "$CASE_MARK.failed" ] || { [ "$status" != 0 ] && [ ! -e "$CASE_MARK.skipped" ]; }; then
      failed=$((failed + 1))
    elif [ -e "$CASE_MARK.skipped" ]; then
      printf 'SKIP %s: %s\n' "$t" "$(cat "$CASE_MARK.skipped")"
      skipped=$((skipped + 1))
    else
      passed=$((passed + 1))
    fi
  done
  CURRENT=setup
  [ -z "${SETUP_FAILED:-}" ] || failed=$((failed + 1))
  closing_line "$passed" "$failed" "$skipped"
  [ "$failed" = 0 ] || return 1
  [ "$passed" != 0 ] || return 77
  return 0
}

# --- the program -----------------------------------------------------------

if [ -n "${1:-}" ]; then
  KLAMMERER_PROGRAM=$(abs_path "$1")
  export KLAMMERER_PROGRAM
fi
KLAMMERER=$(abs_path "${KLAMMERER:-${KLAMMERER_PROGRAM:-}}")
[ -n "$KLAMMERER" ] || die "usage: $0 PATH/TO/klammerer (or KLAMMERER=program)"
export KLAMMERER

source "$HARNESS_DIR/run.sh"
source "$HARNESS_DIR/expect.sh"
source "$HARNESS_DIR/pages.sh"
source "$HARNESS_DIR/packaging.sh"
source "$HARNESS_DIR/cow_fs.sh"
