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
  private_tmpdir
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
  expect_tmpdir_empty
  expect_file 'tempfile.$$$' 'not ours\n'
}

# round_on_orig ROUND N RUN: page.html is orig again, without a backup;
# then `RUN i` for i = 0 ... N-1 all at once, each with its output in
# out$i. Every one must end with status 0.
round_on_orig() {
  local round=$1 n=$2 run=$3 i pids=()
  cp orig page.html
  rm -f page.bak
  close_gate
  for ((i = 0; i < n; i++)); do
    behind_gate bash -c "$(declare -f "$run"); KLAMMERER='$KLAMMERER' $run $i" >"out$i" 2>&1 &
    pids+=($!)
  done
  open_gate
  for ((i = 0; i < n; i++)); do
    wait "${pids[$i]}" || fail "round $round run $i: status $?: $(tail -c 200 "out$i")"
  done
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
    round_on_orig "$round" "$n" run_one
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

# expect_both_edits WHAT: every NAV section of page.html holds one text of
# a run, every FOOT section one, and the page is orig with just these two.
expect_both_edits() {
  local tag value
  cp orig want
  for tag in NAV FOOT; do
    grep -o "<!--$tag-->[^<]*<!--/$tag-->" page.html | sort -u >values
    [ "$(wc -l <values)" = 1 ] || fail "$1: the $tag sections hold $(head -3 values | tr '\n' ' ')"
    value=$(sed "s|<!--/*$tag-->||g" values)
    [[ $value =~ ^(nav|foot)\ [0-9]+$ ]] || fail "$1: the $tag sections hold '$value'"
    printf '%s' "$value" >value.txt
    rules replace "<!--$tag-->" "<!--/$tag-->" want value.txt want >/dev/null ||
      fail "the marker rules failed"
  done
  cmp -s page.html want || fail "$1: an edit is lost, or the page differs outside its sections"
}

# Two tags at once: half the runs edit NAV, half FOOT. Runs on one page
# take turns, each on the result of the one before, so both edits are in
# the final page: the last of each tag.
test_two_tags_on_one_page() {
  local n=16 rounds=4 round
  # A NAV section every 300 lines of markup, a FOOT section after each
  # 64 KiB of it.
  local parts=() block
  for ((block = 0; block < 60; block++)); do
    parts+=("markup:64K:300" "lines:1:<p><!--FOOT-->old $block<!--/FOOT--></p>")
  done
  gen_page orig --seed 11 --parts "${parts[@]}"
  for ((round = 0; round < rounds; round++)); do
    round_on_orig "$round" "$n" run_tag
    expect_both_edits "round $round"
    expect_no_temp
  done
}

# A "/fd" or "/ft" that waits for its turn behind a "/t" (held in its run
# on a full stdout) stamps the page as it is once its turn comes: the
# result of the "/t", with that one's time, and gives the page that time;
# never the time of the version before it.
test_stamp_waits_for_the_page_of_its_turn() {
  local cmd format stamper
  for cmd in /fd /ft; do
    case_row "$cmd behind /t"
    make_long_page
    # shellcheck disable=SC2016
    run_held '"$KLAMMERER" $cmd page.html >stamp.out 2>&1 &
      stamper=$!
      wait_in_call "$stamper" "$SYS_CLOCK_NANOSLEEP" || fail "$cmd never waited for its turn"' \
      "$KLAMMERER" /t page.html nav neu
    expect_status 0
    wait "$stamper" || fail "$cmd: status $?: $(tail -c 200 stamp.out)"
    # page.bak is the result of "/t", its time untouched.
    grep -q '<!--NAV-->neu<!--/NAV-->' page.bak || fail "page.bak is not the result of /t"
    [ "$(mtime_of page.bak)" != "$(mtime_of "$(snapshot_of page.html).data")" ] ||
      fail "the result of /t kept the old time: the case proves nothing"
    [ "$(mtime_of page.html)" = "$(mtime_of page.bak)" ] ||
      fail "$cmd gave the page $(mtime_of page.html), its page of the turn had $(mtime_of page.bak)"
    format=%F
    [ "$cmd" = /ft ] && format=%T
    local want tag=FILEDATE
    [ "$cmd" = /ft ] && tag=FILETIME
    want=$(date -u -d "@$(stat -c %Y page.bak)" "+$format")
    grep -qF "<!--$tag-->$want<!--/$tag-->" page.html ||
      fail "$cmd stamped $(grep -o "<!--$tag-->[^<]*" page.html), expected $want"
    grep -q '<!--NAV-->neu<!--/NAV-->' page.html || fail "the edit of /t is lost"
    expect_no_temp
    rm -f ./*
  done
}

# Another program holds a lock of the whole page through the trial (lockf,
# or an open-file-description lock): it keeps every run from its turn for
# three seconds, and then the runs go on without turns. Every run has a
# tag of its own; each that ends with status 0 has its edit in the page,
# each that fails says that the page was changed during the run and has
# changed nothing.
test_16_runs_under_another_programs_lock() {
  local kind
  make_tag_pages
  for kind in stranger ofd; do runs_under_lock "$kind" root; done
}

# The same with half of the runs another user's, and with half of the runs
# in a mount namespace with a /tmp of their own (a service's PrivateTmp):
# nothing they share in /tmp, or fail to share, makes a difference.
test_16_runs_of_two_users_or_two_tmps_under_another_programs_lock() {
  need_root
  make_tag_pages
  chmod 777 .
  runs_under_lock stranger mixed
  in_private_tmp true 2>/dev/null || skip_case "no mount namespace with a tmpfs here"
  runs_under_lock stranger private-tmp
}

# make_tag_pages: orig with 16 sections T0 ... T15, and want, orig with
# "edit I" in section I.
make_tag_pages() {
  local i parts=()
  for ((i = 0; i < 16; i++)); do
    # 4 MiB in all: long enough a run that the runs overlap.
    parts+=("markup:256K:600" "lines:1:<p><!--T$i-->old<!--/T$i--></p>")
  done
  gen_page orig --seed 5 --parts "${parts[@]}"
  cp orig want
  for ((i = 0; i < 16; i++)); do
    sed -i "s|<!--T$i-->old<!--/T$i-->|<!--T$i-->edit $i<!--/T$i-->|" want
  done
}

# runs_under_lock KIND USERS: two rounds of 16 runs at once on a fresh
# page.html while KIND (see hold_lock) is held on it; USERS: root, mixed
# (every second run as nobody) or private-tmp (every second run with a
# /tmp of its own). The page holds exactly the edits of the runs that
# succeeded, and the backup is the page before the last of them.
runs_under_lock() {
  local kind=$1 users=$2 n=16 round i j pids rc succeeded
  for round in 0 1; do
    case_row "$kind, $users, round $round"
    cp orig page.html
    chmod 666 page.html
    rm -f page.bak
    hold_lock "$kind" page.html
    close_gate
    pids=()
    for ((i = 0; i < n; i++)); do
      if [ "$users" = mixed ] && ((i % 2)); then
        behind_gate "${AS_NOBODY[@]}" timeout 120 "$KLAMMERER" /t page.html "t$i" "edit $i" >"out$i" 2>&1 &
      elif [ "$users" = private-tmp ] && ((i % 2)); then
        behind_gate "${PRIVATE_TMP[@]}" timeout 120 "$KLAMMERER" /t page.html "t$i" "edit $i" >"out$i" 2>&1 &
      else
        behind_gate timeout 120 "$KLAMMERER" /t page.html "t$i" "edit $i" >"out$i" 2>&1 &
      fi
      pids+=($!)
    done
    open_gate
    succeeded=()
    for ((i = 0; i < n; i++)); do
      wait "${pids[$i]}"
      rc=$?
      if [ "$rc" = 0 ]; then
        succeeded+=("$i")
      elif [ "$rc" != 1 ] || ! grep -q 'wurde waehrend des Laufs geaendert' "out$i"; then
        fail "run $i: status $rc: $(tr -d . <"out$i" | head -c 200)"
      fi
    done
    kill "$HOLDER"
    wait "$HOLDER" 2>/dev/null
    [ "${#succeeded[@]}" -gt 0 ] || fail "no run succeeded"
    cp orig want
    for i in "${succeeded[@]}"; do
      sed -i "s|<!--T$i-->old<!--/T$i-->|<!--T$i-->edit $i<!--/T$i-->|" want
    done
    cmp -s page.html want ||
      fail "edits are lost: the page holds $(grep -c '<!--T[0-9]*-->edit' page.html), ${#succeeded[@]} runs succeeded"
    # The backup: the page with every edit of a run that succeeded but one.
    rc=1
    for j in "${succeeded[@]}"; do
      sed "s|<!--T$j-->edit $j<|<!--T$j-->old<|" want >want.bak
      cmp -s page.bak want.bak && rc=0 && break
    done
    [ "$rc" = 0 ] || fail "page.bak is not the page before the last run"
    expect_no_temp
  done
}

# Half the runs edit NAV, half FOOT.
run_tag() {
  if (($1 % 2)); then
    "$KLAMMERER" /t page.html foot "foot $1"
  else
    "$KLAMMERER" /t page.html nav "nav $1"
  fi
}

run_one() {
  if (($1 % 2)); then
    "$KLAMMERER" /r page.html nav "rep$1.txt"
  else
    "$KLAMMERER" /t page.html nav version "$1" as text
  fi
}

run_suite
