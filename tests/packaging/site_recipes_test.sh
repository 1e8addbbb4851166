# The README's recipes for a whole site, run word for word on a small site
# with names that hold blanks, an .htm page, a file that is no page, and one
# page that fails (an unclosed FILEDATE section fails for root too): the
# failed page is listed, xargs ends with 123, and every other page is done.
# bash site_recipes_test.sh PROGRAM README
source "$(dirname "$0")/common.sh"
PROGRAM=$1 README=$2

need xargs findutils
# The recipes call the program by its name.
mkdir "$SCRATCH/bin"
ln -s "$PROGRAM" "$SCRATCH/bin/klammerer"
export PATH="$SCRATCH/bin:$PATH"

COLLECT="find site -name '*.htm*' ! -exec klammerer /fd {} \\; -fprint failed.txt"
PARALLEL="find site -name '*.htm*' -print0 | xargs -0 -P4 -n1 klammerer /fd"
NAV="find site -name '*.htm*' -print0 | xargs -0 -P4 -I{} klammerer /r {} nav nav.html"
CHECK="find site -name '*.htm*' -print0 | xargs -0 -n1 klammerer --check /fd"
for recipe in "$COLLECT" "$PARALLEL" "$NAV" "$CHECK"; do
  grep -qxF -- "$recipe" "$README" || fail "the README no longer gives: $recipe"
done

GOOD=("site/index.html" "site/old.htm" "site/sub dir/my page.html")
BAD="site/bad page.html"
STAMP='<p><!--FILEDATE-->2001-02-03<!--/FILEDATE--></p>'

# A fresh site in DIR; with "bad", one page never closes its section.
make_site() {
  local dir=$1 page
  rm -rf "$dir" && mkdir -p "$dir/site/sub dir" && cd "$dir" || exit 1
  for page in "${GOOD[@]}"; do
    printf '<!--NAV-->\n<a href="x.html">X</a>\n<!--/NAV-->\n<p><!--FILEDATE-->?<!--/FILEDATE--></p>\n' >"$page"
  done
  printf '<p><!--FILEDATE-->?<!--/FILEDATE--></p>\n' >site/notes.txt
  [ "$2" = bad ] && printf '<p><!--FILEDATE-->?</p>\n' >"$BAD"
  touch -d '2001-02-03 04:05:06 UTC' site/*.* site/sub\ dir/*
  cp -p site/notes.txt notes.want
  [ "$2" = bad ] && cp -p "$BAD" bad.want
  printf '<nav>\n<!--ORIGINALTEXT--></nav>\n' >nav.html
}

# Every good page carries the stamp, the others are as they were.
expect_stamped() {
  local page
  for page in "${GOOD[@]}"; do
    [ "$(sed -n 4p "$page")" = "$STAMP" ] || fail "$1: $page has $(sed -n 4p "$page")"
  done
  cmp -s site/notes.txt notes.want || fail "$1: site/notes.txt changed"
  [ ! -e bad.want ] || cmp -s "$BAD" bad.want || fail "$1: $BAD changed"
}

# run NAME EXPECTED-STATUS RECIPE: as a shell runs the line of the README.
run() {
  bash -c "$3" >"run.log" 2>&1
  local rc=$?
  [ "$rc" = "$2" ] || fail "$1: status $rc, expected $2; output: $(cat run.log)"
}

# Collecting: find's own status stays 0, failed.txt names exactly the page
# that failed; on a site without failures it is empty.
make_site "$SCRATCH/collect" bad
run "collect" 0 "$COLLECT"
expect_stamped "collect"
expect_list failed.txt "$BAD"
make_site "$SCRATCH/collect-ok" ok
run "collect, no failure" 0 "$COLLECT"
expect_stamped "collect, no failure"
[ -e failed.txt ] && [ ! -s failed.txt ] || fail "collect, no failure: failed.txt is '$(cat failed.txt)'"

# In parallel: 123 when a run failed, 0 when none did.
make_site "$SCRATCH/parallel" bad
run "parallel" 123 "$PARALLEL"
expect_stamped "parallel"
make_site "$SCRATCH/parallel-ok" ok
run "parallel, no failure" 0 "$PARALLEL"
expect_stamped "parallel, no failure"

# The check: 0 once every stamp is current, 123 on a site not stamped yet.
run "check, stamped" 0 "$CHECK"
make_site "$SCRATCH/check" ok
run "check, not stamped" 123 "$CHECK"

# The new navigation wraps the old one in every page, blanks or not.
make_site "$SCRATCH/nav" ok
run "nav" 0 "$NAV"
for page in "${GOOD[@]}"; do
  [ "$(head -4 "$page")" = $'<!--NAV--><nav>\n\n<a href="x.html">X</a>\n</nav>' ] ||
    fail "nav: $page begins with $(head -4 "$page")"
done
cmp -s site/notes.txt notes.want || fail "nav: site/notes.txt changed"

finish
