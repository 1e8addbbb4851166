#!/usr/bin/env bash
# SIGINT and SIGTERM during a list run on eight workers, with the list fed
# slowly so that the run is busy at every moment: the process dies of the
# signal, no temporary is left in any folder, and every page is the
# complete old one (with its earlier backup) or the complete new one with
# the old one as its backup. A signal that was ignored at the start
# changes nothing.
source "$(dirname "$0")/../lib/harness.sh"

FOLDERS=8
PER_FOLDER=12
ROUNDS=10

# Pages of some size, so that the signal finds runs writing and switching.
setup_site() {
  local f i
  head -c 300000 /dev/zero | tr '\0' 'x' | fold -w 99 >filler
  { printf '<!--T-->alt<!--/T-->\n'; cat filler; } >old.html
  { printf '<!--T-->neu<!--/T-->\n'; cat filler; } >new.html
  printf 'earlier\n' >earlier.bak
  for f in $(seq "$FOLDERS"); do
    mkdir "site$f"
    for i in $(seq "$PER_FOLDER"); do
      cp old.html "site$f/p$i.html"
      cp earlier.bak "site$f/p$i.bak"
    done
  done
}

# The names, one folder after the other in turns, with a pause now and
# then so that the list is still arriving when the signal comes.
feed_list() {
  local i f
  for i in $(seq "$PER_FOLDER"); do
    for f in $(seq "$FOLDERS"); do printf 'site%d/p%d.html\0' "$f" "$i"; done
    nap 0.02
  done
}

check_site() {
  local page backup
  for page in site*/p*.html; do
    backup=${page%.html}.bak
    if cmp -s "$page" old.html; then
      cmp -s "$backup" earlier.bak || fail "$page is old, its backup is not the earlier one"
    elif cmp -s "$page" new.html; then
      cmp -s "$backup" old.html || fail "$page is new, its backup is not the old page"
    else
      fail "$page is neither the old nor the new page"
    fi
  done
  expect_no_temp_anywhere
}

# sigint_heeded PID: true once PID no longer ignores SIGINT (env has set it
# back to its default), within 30 s.
sigint_heeded() {
  local i ignored
  for ((i = 0; i < 3000; i++)); do
    ignored=$(sed -n 's/^SigIgn:[[:space:]]*//p' "/proc/$1/status" 2>/dev/null) || return 1
    [ -n "$ignored" ] || return 1
    (((16#$ignored & 2) == 0)) && return 0
    nap 0.01
  done
  return 1
}

# ended_within SECONDS PID: true when the child PID is gone, or a zombie
# with no thread left, within SECONDS. A main thread that ended while
# other threads still run leaves a zombie that `wait` would wait on for ever.
ended_within() {
  local i
  for ((i = 0; i < $1 * 100; i++)); do
    [ -d "/proc/$2" ] || return 0
    [ "$(cut -d' ' -f3 "/proc/$2/stat" 2>/dev/null)" = Z ] &&
      [ "$(sed -n 's/^Threads:[[:space:]]*//p' "/proc/$2/status" 2>/dev/null)" = 1 ] && return 0
    nap 0.01
  done
  return 1
}

interrupted_rounds() {
  local sig=$1 want=$2 round pid rc
  for round in $(seq "$ROUNDS"); do
    case_row "$sig round $round"
    rm -rf site* list && setup_site
    mkfifo list
    # Held open here, the list never ends while the run lives: it is busy
    # when the signal comes, and the feeder never waits for a reader.
    exec {hold}<>list
    # A background job of a script ignores SIGINT unless told otherwise.
    env --default-signal=INT,QUIT "$KLAMMERER" --files0-from=list -j 8 /t t neu >out 2>&1 &
    pid=$!
    feed_list >list &
    # Until env has set SIGINT back to its default, a SIGINT to it is
    # ignored and the run would go on for ever.
    sigint_heeded "$pid" || fail "the run still ignores SIGINT"
    nap "0.0$((round + 2))"
    kill -s "$sig" "$pid"
    if ! ended_within 30 "$pid"; then
      fail "the run did not end of SIG$sig"
      kill -s KILL "$pid"
    fi
    wait "$pid"
    rc=$?
    wait
    exec {hold}>&-
    [ "$rc" = "$want" ] || fail "status $rc, expected $want (killed by SIG$sig)"
    check_site
  done
}

test_sigint_during_a_run_on_eight_workers() { interrupted_rounds INT 130; }
test_sigterm_during_a_run_on_eight_workers() { interrupted_rounds TERM 143; }

# ignoring SIGNAL COMMAND...: becomes COMMAND with SIGNAL ignored, as a
# shell's `trap '' SIGNAL` leaves it for the programs it starts. Only for a
# background job, whose shell it replaces.
ignoring() {
  trap '' "$1"
  shift
  exec "$@"
}

# A signal that was ignored when the run started (nohup, `trap '' INT`, a
# background job of a script) stays ignored on eight workers as on one:
# sent while the run is busy, it changes nothing, and the run patches
# every page and ends with status 0.
test_signals_ignored_at_the_start_stay_ignored_on_eight_workers() {
  local sig how pid rc i page unpatched
  while read -r sig how; do
    case_row "SIG$sig ignored by ${how:-a background job}"
    rm -rf site* list first.html first.bak out && setup_site
    cp old.html first.html
    mkfifo list
    exec {hold}<>list
    # A background job of a script starts with SIGINT and SIGQUIT ignored.
    # shellcheck disable=SC2086
    $how "$KLAMMERER" --files0-from=list -j 8 /t t neu >out 2>&1 {hold}>&- &
    pid=$!
    printf 'first.html\0' >list
    # Once the first page is patched, the workers and the thread that takes
    # the signals are there.
    for ((i = 0; i < 3000; i++)); do
      cmp -s first.html new.html && break
      nap 0.01
    done
    cmp -s first.html new.html || fail "the first page was never patched"
    kill -s "$sig" "$pid"
    feed_list >list
    kill -s "$sig" "$pid" 2>/dev/null
    exec {hold}>&-
    if ! ended_within 30 "$pid"; then
      fail "the run did not end"
      kill -s KILL "$pid"
    fi
    wait "$pid"
    rc=$?
    [ "$rc" = 0 ] || fail "status $rc, expected 0: $(head -c 200 out)"
    unpatched=0
    for page in site*/p*.html; do cmp -s "$page" new.html || unpatched=$((unpatched + 1)); done
    [ "$unpatched" = 0 ] || fail "$unpatched pages not patched"
    check_site
  done <<'EOF'
HUP nohup
INT ignoring INT
QUIT
TERM env --ignore-signal=TERM
USR1 ignoring USR1
EOF
}

# Not interrupted, the same list patches every page.
test_the_same_run_to_its_end() {
  setup_site
  feed_list | "$KLAMMERER" --files0-from=- -j 8 /t t neu >out 2>&1
  RC=${PIPESTATUS[1]}
  expect_status 0
  for page in site*/p*.html; do cmp -s "$page" new.html || fail "$page not patched"; done
  check_site
}

run_suite
