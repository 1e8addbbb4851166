#!/usr/bin/env bash
# The example page of the repository, patched with every kind of command.
source "$(dirname "$0")/../lib/harness.sh"
EXAMPLES=$(readlink -f "$(dirname "$0")/../../examples")

test_example_page_title() {
  cp "$EXAMPLES/index.html" .
  k /t index.html title Neue Seite
  expect_status 0
  expect_dots 15
  expect_same index.bak "$EXAMPLES/index.html"
  grep -q '<title><!--TITLE-->Neue Seite<!--/TITLE--></title>' index.html || fail "title not replaced"
  expect_no_temp
}

run_suite
