#!/usr/bin/env bash
# The pre-commit hook of the repository root, run as pre-commit runs it:
# its entry split as a shell splits it, then its args, then the staged
# files. A commit passes when every page's section is current, and is
# refused when any is not, the first file named included.
#   bash pre_commit_hook_test.sh PROGRAM HOOKS_FILE
source "$(dirname "$0")/../lib/harness.sh"
HOOKS=$(abs_path "$2")

need sh dash
program_on_path

ENTRY=$(sed -n 's/^  entry: //p' "$HOOKS")
ARGS=$(sed -n 's/^  args: \[\(.*\)\]$/\1/p' "$HOOKS" | tr -d ' ' | tr ',' ' ')

test_the_hook_is_a_system_hook() {
  grep -qx '  language: system' "$HOOKS" || fail "not language: system"
  [ -n "$ENTRY" ] || fail "no entry"
  [ "$ARGS" = "nav nav.html" ] || fail "args: $ARGS"
}

# run_hook FILE...: the hook on the staged FILEs; RC its status.
run_hook() {
  local argv
  eval "argv=($ENTRY)"
  # shellcheck disable=SC2086
  "${argv[@]}" $ARGS "$@" >"$OUT_FILE" 2>"$ERR_FILE"
  RC=$?
}

make_pages() {
  printf '<ul>neu</ul>\n' >nav.html
  printf '<p><!--NAV--><ul>neu</ul>\n<!--/NAV--></p>\n' >current.html
  cp current.html 'with blank.html'
  cp current.html other.htm
  printf '<p><!--NAV-->alt<!--/NAV--></p>\n' >old.html
}

test_current_pages_pass() {
  make_pages
  run_hook current.html 'with blank.html' other.htm
  expect_status 0
  expect_no_stderr
}

test_a_page_not_current_is_refused_wherever_it_stands() {
  local order
  make_pages
  for order in "old.html current.html" "current.html old.html" "old.html"; do
    case_row "$order"
    # shellcheck disable=SC2086
    run_hook $order
    expect_status 1
  done
  cmp -s old.html <(printf '<p><!--NAV-->alt<!--/NAV--></p>\n') || fail "the hook changed a page"
}

run_suite
