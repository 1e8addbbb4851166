#!/usr/bin/env bash
# Many runs at the same moment: 64 on their own pages in one directory must
# not see each other's temporaries or captured content; 16 on one page must
# leave it as one complete result and the backup as a complete earlier
# version.
source "$(dirname "$0")/../lib/harness.sh"

# A gate: the runs wait on a shared lock that is held until all are started,
# so that they begin together.
close_gate() {
  GATE=$SUITE_TMP/gate.$BASHPID
  exec {GATE_FD}>"$GATE"
  flock -x "$GATE_FD"
}
open_gate() {
  nap 0.3 # let the last ones reach the lock; being late only means less overlap
  flock -u "$GATE_FD"
}
behind_gate() { flock -s "$GATE" "$@"; }

TOKEN='<!--ORIGINALTEXT-->'

# make_own_pages N: pages of different sizes (some with a section large
# enough to go aside in TMPDIR), each with a replace file of its own holding
# the token once or twice, and the expected page and dots by the marker
# rules: pageI.html, repI.txt, wantI, dotsI.
make_own_pages() {
  local n=$1 i parts triples=() dots
  need_python3 "the page generator"
  for ((i = 0; i < n; i++)); do
    parts=("markup:$((8 + 6 * i))K:40")
    ((i % 8 == 5)) && parts+=(section:100000)
    gen_page "page$i.html" --seed "$i" --parts "${parts[@]}" &
    if ((i % 3)); then
      printf '<ul id=%d>\n%s\n</ul>\n' "$i" "$TOKEN" >"rep$i.txt"
    else
      printf '<ul id=%d>\n%s\n</ul>%s\n' "$i" "$TOKEN" "$TOKEN" >"rep$i.txt"
    fi
    triples+=("page$i.html" "rep$i.txt" "want$i")
  done
  wait
  rules replace '<!--NAV-->' '<!--/NAV-->' "${triples[@]}" >dots || fail "the marker rules failed"
  i=0
  while read -r dots; do
    echo "$dots" >"dots$i"
    i=$((i + 1))
  done <dots
}

test_64_runs_on_own_pages_in_one_directory() {
  local n=64 i
  make_own_pages "$n"
  mkdir "$SUITE_TMP/tmp.$BASHPID"
  export TMPDIR=$SUITE_TMP/tmp.$BASHPID
  printf 'not ours\n' >'tempfile.$$$'
  for ((i = 0; i < n; i++)); do cp "page$i.html" "old$i"; done
  close_gate
  local pids=()
  for ((i = 0; i < n; i++)); do
    behind_gate "$KLAMMERER" /r "page$i.html" nav "rep$i.txt" >"out$i" 2>"err$i" &
    pids+=($!)
  done
  open_gate
  for ((i = 0; i < n; i++)); do
    wait "${pids[$i]}"
    echo $? >"rc$i"
  done
  for ((i = 0; i < n; i++)); do
    [ "$(cat "rc$i")" = 0 ] || fail "page$i: status $(cat "rc$i"): $(head -c 200 "out$i")"
    cmp -s "page$i.html" "want$i" || fail "page$i.html is not its expected result"
    cmp -s "page$i.bak" "old$i" || fail "page$i.bak is not the old page$i.html"
    local want_dots
    want_dots=$(cat "dots$i")
    [ "$(wc -c <"out$i")" = "$want_dots" ] && [ -z "$(tr -d . <"out$i")" ] ||
      fail "page$i: stdout $(wc -c <"out$i") bytes, expected $want_dots dots"
  done
  expect_no_temp
  [ -z "$(ls -A "$TMPDIR")" ] || fail "left in TMPDIR: $(ls -A "$TMPDIR")"
  expect_file 'tempfile.$$$' 'not ours\n'
}

# Every run writes a different text (half of them from a replace file
# without the token), so a result tells which run wrote it, and every
# result is complete whatever version of the page the run read.
test_16_runs_on_one_page() {
  local n=16 rounds=8 round i
  gen_page orig --parts markup:4M:1000
  for ((i = 0; i < n; i++)); do
    printf 'version %d from a file\n' "$i" >"rep$i.txt"
  done
  # The complete results, from one undisturbed run each.
  mkdir results
  for ((i = 0; i < n; i++)); do
    cp orig page.html
    run_one "$i" >/dev/null || fail "reference run $i failed"
    mv page.html "results/$i"
    rm -f page.bak
  done
  [ "$(cksum results/* | awk '{print $1}' | sort -u | wc -l)" = "$n" ] || fail "the results are not all different"

  local seen_page="" seen_backup=""
  for ((round = 0; round < rounds; round++)); do
    cp orig page.html
    rm -f page.bak
    close_gate
    local pids=()
    for ((i = 0; i < n; i++)); do
      behind_gate bash -c "$(declare -f run_one); KLAMMERER='$KLAMMERER' run_one $i" >"out$i" 2>&1 &
      pids+=($!)
    done
    open_gate
    for ((i = 0; i < n; i++)); do
      wait "${pids[$i]}" || fail "round $round run $i: status $?: $(head -c 200 "out$i")"
    done
    local page_is="" backup_is=""
    for ((i = 0; i < n; i++)); do
      cmp -s page.html "results/$i" && page_is=$i
      cmp -s page.bak "results/$i" && backup_is=$i
    done
    cmp -s page.bak orig && backup_is=orig
    [ -n "$page_is" ] || fail "round $round: page.html is not one complete result"
    [ -n "$backup_is" ] || fail "round $round: page.bak is not a complete earlier version"
    [ "$page_is" != "$backup_is" ] || fail "round $round: page.bak is the page's own result"
    # Runs take turns: the last one read the result of the one before.
    [ "$backup_is" != orig ] || fail "round $round: page.bak is the original page, an edit was lost"
    expect_no_temp
    seen_page+=" $page_is" seen_backup+=" $backup_is"
  done
  echo "16 at once, $rounds rounds: pages from runs$seen_page; backups$seen_backup"
}

# Two tags at once: half the runs edit NAV, half FOOT. Runs on one page
# take turns, each on the result of the one before, so both edits are in
# the final page: the last of each tag.
test_two_tags_on_one_page() {
  local n=16 rounds=4 round i
  python3 -c "
rows = []
for j in range(120000):
    if j % 1000 == 0:
        rows.append('<li><!--NAV-->old %d<!--/NAV--></li>\n' % j)
    elif j % 1000 == 500:
        rows.append('<p><!--FOOT-->old %d<!--/FOOT--></p>\n' % j)
    else:
        rows.append('row %d %s\n' % (j, 'w' * (j % 60)))
open('orig', 'w').write(''.join(rows))"
  for ((round = 0; round < rounds; round++)); do
    cp orig page.html
    rm -f page.bak
    close_gate
    local pids=()
    for ((i = 0; i < n; i++)); do
      if ((i % 2)); then
        behind_gate "$KLAMMERER" /t page.html foot "foot $i" >"out$i" 2>&1 &
      else
        behind_gate "$KLAMMERER" /t page.html nav "nav $i" >"out$i" 2>&1 &
      fi
      pids+=($!)
    done
    open_gate
    for ((i = 0; i < n; i++)); do
      wait "${pids[$i]}" || fail "round $round run $i: status $?: $(tail -c 200 "out$i")"
    done
    python3 - <<'PY' || fail "round $round: an edit is lost"
import re, sys
orig, page = open('orig').read(), open('page.html').read()
found = {}
for tag in ('NAV', 'FOOT'):
    values = set(re.findall('<!--%s-->(.*?)<!--/%s-->' % (tag, tag), page))
    if len(values) != 1 or not re.fullmatch('(nav|foot) [0-9]+', next(iter(values))):
        sys.exit('%s sections hold %s' % (tag, sorted(values)[:3]))
    found[tag] = values.pop()
want = orig
for tag, value in found.items():
    want = re.sub('<!--%s-->.*?<!--/%s-->' % (tag, tag), '<!--%s-->%s<!--/%s-->' % (tag, value, tag), want)
sys.exit(0 if want == page else 'the page differs outside its sections')
PY
    expect_no_temp
  done
}

run_one() {
  if (($1 % 2)); then
    "$KLAMMERER" /r page.html nav "rep$1.txt"
  else
    "$KLAMMERER" /t page.html nav version "$1" as text
  fi
}

run_suite
