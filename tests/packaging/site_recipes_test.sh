#!/usr/bin/env bash
# The README's recipes for a whole site, run word for word on a small site
# with names that hold blanks, an .htm page, a file that is no page, and one
# page that fails (an unclosed FILEDATE section fails for root too): the
# failed page is listed, the list run ends with 1, and every other page is
# done.
#   bash site_recipes_test.sh PROGRAM README
source "$(dirname "$0")/../lib/harness.sh"
README=$(abs_path "$2")

need xargs findutils
program_on_path

COLLECT="find site -name '*.htm*' ! -exec klammerer /fd {} \\; -fprint failed.txt"
LIST="find site -name '*.htm*' -print0 | klammerer --files0-from=- /fd"
NAV="find site -name '*.htm*' -print0 | klammerer --files0-from=- /r nav nav.html"
CHECK="find site -name '*.htm*' -print0 | klammerer --check --files0-from=- /fd"
DIFF="find site -name '*.htm*' -print0 | xargs -0 -n1 klammerer --diff /fd >stamps.diff"
BY_FOLDER="find site -mindepth 1 -maxdepth 1 -type d -print0 | xargs -0 -P 4 -I{} sh -c 'find \"\$1\" -name \"*.htm*\" -print0 | klammerer --files0-from=- /fd' sh {}"
TOP="find site -maxdepth 1 -name '*.htm*' -print0 | klammerer --files0-from=- /fd"

GOOD=("site/index.html" "site/old.htm" "site/sub dir/my page.html")
BAD="site/bad page.html"
STAMP='<p><!--FILEDATE-->2001-02-03<!--/FILEDATE--></p>'

test_the_readme_gives_the_recipes() {
  local recipe
  for recipe in "$COLLECT" "$LIST" "$NAV" "$CHECK" "$DIFF" "$BY_FOLDER" "$TOP"; do
    grep -qxF -- "$recipe" "$README" || fail "the README no longer gives: $recipe"
  done
}

# make_site ok|bad: a fresh site here; with "bad", one page never closes
# its section.
make_site() {
  local page
  mkdir -p "site/sub dir"
  for page in "${GOOD[@]}"; do
    printf '<!--NAV-->\n<a href="x.html">X</a>\n<!--/NAV-->\n<p><!--FILEDATE-->?<!--/FILEDATE--></p>\n' >"$page"
  done
  printf '<p><!--FILEDATE-->?<!--/FILEDATE--></p>\n' >site/notes.txt
  [ "$1" = bad ] && printf '<p><!--FILEDATE-->?</p>\n' >"$BAD"
  touch -d '2001-02-03 04:05:06 UTC' site/*.* site/sub\ dir/*
  cp -p site/notes.txt notes.want
  [ "$1" = bad ] && cp -p "$BAD" bad.want
  printf '<nav>\n<!--ORIGINALTEXT--></nav>\n' >nav.html
}

# Every good page carries the stamp, the others are as they were.
expect_stamped() {
  local page
  for page in "${GOOD[@]}"; do
    [ "$(sed -n 4p "$page")" = "$STAMP" ] || fail "$page has $(sed -n 4p "$page")"
  done
  cmp -s site/notes.txt notes.want || fail "site/notes.txt changed"
  [ ! -e bad.want ] || cmp -s "$BAD" bad.want || fail "$BAD changed"
}

# run_recipe EXPECTED-STATUS RECIPE: as a shell runs the line of the README.
run_recipe() {
  local rc
  bash -c "$2" >run.log 2>&1
  rc=$?
  [ "$rc" = "$1" ] || fail "status $rc, expected $1; output: $(cat run.log)"
}

# Collecting: find's own status stays 0, failed.txt names exactly the page
# that failed; on a site without failures it is empty.
test_collect_lists_the_failed_page() {
  local how
  for how in bad ok; do
    case_row "$how"
    fresh_dir
    make_site "$how"
    run_recipe 0 "$COLLECT"
    expect_stamped
    if [ "$how" = bad ]; then
      expect_list failed.txt "$BAD"
    else
      [ -e failed.txt ] && [ ! -s failed.txt ] || fail "failed.txt is '$(cat failed.txt)'"
    fi
  done
}

# The list: 1 when a page failed, and every other page is done.
test_list_fails_when_a_page_fails() {
  make_site bad
  run_recipe 1 "$LIST"
  expect_stamped
}

# Split by folder, as across hosts: one list run for each top-level folder
# (a blank in one's name, pages that share a backup in another) and one for
# the pages at the top; together they do what one list does, and the page
# that fails at the top fails only its own list.
test_split_by_folder_does_what_one_list_does() {
  local page
  make_site bad
  mkdir -p site/news site/shared
  for page in site/news/a.html site/shared/index.html site/shared/index.htm; do
    cp -p site/index.html "$page"
    GOOD+=("$page")
  done
  run_recipe 0 "$BY_FOLDER"
  [ "$(sed -n 4p site/index.html)" != "$STAMP" ] || fail "a page at the top was patched by the folders' runs"
  run_recipe 1 "$TOP"
  expect_stamped
}

# The check: 1 on a site not stamped yet, 0 once every stamp is current.
test_list_then_check() {
  make_site ok
  run_recipe 1 "$CHECK"
  run_recipe 0 "$LIST"
  expect_stamped
  run_recipe 0 "$CHECK"
}

# Why the check failed: the diff of every page that would change, one
# patch that patch applies from the same folder to give what the runs
# give, passing over the message of a page that fails; once every stamp
# is current the diff is empty and the status 0.
test_diff_shows_why_the_check_failed() {
  local page
  make_site bad
  cp -rp site copy
  run_recipe 123 "$DIFF"
  cmp -s site/index.html copy/index.html || fail "the diff changed a page"
  grep -qF 'Die Datei site/bad page.html enthaelt <!--FILEDATE--> ohne <!--/FILEDATE--> !' stamps.diff ||
    fail "no message in $(cat stamps.diff)"
  [ "$(grep -c '^--- a/site/' stamps.diff)" = 3 ] || fail "not three diffs: $(cat stamps.diff)"
  mkdir tree && mv copy tree/site
  (cd tree && patch --binary -p1 -s <../stamps.diff) >patch.log 2>&1 || fail "patch: $(cat patch.log)"
  run_recipe 1 "$LIST"
  for page in "${GOOD[@]}"; do
    cmp -s "$page" "tree/$page" || fail "$page: the diff applied is not the run's page"
  done
  rm "$BAD"
  run_recipe 0 "$DIFF"
  [ ! -s stamps.diff ] || fail "a diff after the runs: $(cat stamps.diff)"
}

# The new navigation wraps the old one in every page, blanks or not.
test_nav() {
  local page
  make_site ok
  run_recipe 0 "$NAV"
  for page in "${GOOD[@]}"; do
    [ "$(head -4 "$page")" = $'<!--NAV--><nav>\n\n<a href="x.html">X</a>\n</nav>' ] ||
      fail "$page begins with $(head -4 "$page")"
  done
  cmp -s site/notes.txt notes.want || fail "site/notes.txt changed"
}

run_suite
