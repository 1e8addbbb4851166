#!/usr/bin/env bash
# The steps around the patch, tried as a careful user would: another
# program saves the page during a run, users lock their pages, pages carry
# ACLs and extended attributes, the replace file is a pipe, a device or
# endless, memory runs out, the directory is sticky, the disk fills up
# while a section is skipped, and the path is as long as the system allows.
# Every time: no edit, permission or backup is lost, and nothing hangs.
source "$(dirname "$0")/../lib/harness.sh"

CHANGED_MSG='Die Datei page.html wurde waehrend des Laufs geaendert !\n\n'
WRITE_MSG='Die Datei page.html kann nicht geschrieben werden !\n\n'
MEMORY_MSG='Nicht genug Speicher !\n\n'

small_page() {
  printf 'a<!--NAV-->old<!--/NAV-->b\n' >page.html
  printf 'earlier\n' >page.bak
  set_old_time page.html page.bak
}

# --- 1. another program's save during a run ---------------------------------

# Each change another program may make while a run reads the page. The run
# must change nothing: the page stays as the other program left it, no
# backup is made, no temporary is left.
test_page_changed_during_the_run() {
  local row cmd change
  while IFS='|' read -r cmd change; do
    case_row "$cmd | $change"
    make_long_page
    # shellcheck disable=SC2086
    run_held "$change && snapshot page.html" "$KLAMMERER" $cmd
    expect_failure "$CHANGED_MSG"
    expect_unchanged page.html
    expect_unchanged page.bak
    rm -f ./*
  done <<'EOF'
/t page.html nav neu|printf 'saved by an editor\n' >new.tmp && mv new.tmp page.html
/r page.html nav nav.txt|printf 'saved by an editor\n' >new.tmp && mv new.tmp page.html
/fd page.html|printf 'saved by an editor\n' >new.tmp && mv new.tmp page.html
/t page.html nav neu|printf 'appended\n' >>page.html
/t page.html nav neu|touch -d '2010-01-01 00:00:00' page.html
/t page.html nav neu|chmod 600 page.html
EOF
}

# The same changes in the last moment: the run is held at the start of its
# switch, after its last look at the page, while the other program saves.
# The run's page goes in only if the change had not happened; here it had,
# so the other program's page stays, with no backup made, and the run says
# so.
test_page_changed_in_the_moment_before_the_switch() {
  local change
  while read -r change; do
    case_row "$change"
    small_page
    run_in_switch "$change && snapshot page.html" "$KLAMMERER" /t page.html nav neu
    expect_failure "$CHANGED_MSG"
    expect_unchanged page.html
    expect_file page.bak 'earlier\n'
    rm -f ./*
  done <<'EOF'
printf 'saved by an editor\n' >new.tmp && mv new.tmp page.html
printf 'appended\n' >>page.html
printf 'Z' | dd of=page.html bs=1 seek=0 conv=notrunc status=none
chmod 600 page.html
EOF
}

# --- 2. locks that users take on their pages --------------------------------

# The common idiom to serialise jobs on a file must not deadlock.
test_flock_on_the_page_does_not_stop_a_run() {
  local cmd
  for cmd in "/t page.html nav neu" "/fd page.html"; do
    case_row "$cmd"
    small_page
    # shellcheck disable=SC2086
    timeout 60 flock page.html "$KLAMMERER" $cmd >OUT 2>ERR
    RC=$?
    expect_status 0
    expect_file page.bak 'a<!--NAV-->old<!--/NAV-->b\n'
    expect_no_temp
    rm -f ./*
  done
  small_page
  timeout 60 flock -s page.html "$KLAMMERER" /t page.html nav neu >OUT 2>ERR
  RC=$?
  expect_status 0
  expect_file page.html 'a<!--NAV-->neu<!--/NAV-->b\n'
}

# Another program's lock of the whole file delays a run briefly, whatever
# its kind; then the run goes on without its turn and succeeds. Also an
# open-file-description lock, whose holder shows no process, as a peer's
# does, and the read lock of a user who may only read the page.
test_whole_file_lock_of_another_program_delays_only() {
  local kind
  for kind in stranger ofd ofd-read; do
    case_row "$kind"
    small_page
    hold_lock "$kind" page.html
    timeout 60 "$KLAMMERER" /t page.html nav neu >OUT 2>ERR
    RC=$?
    expect_status 0
    expect_file page.html 'a<!--NAV-->neu<!--/NAV-->b\n'
    expect_file page.bak 'a<!--NAV-->old<!--/NAV-->b\n'
    expect_no_temp
    kill "$HOLDER"
    wait "$HOLDER" 2>/dev/null
    rm -f ./*
  done
}

# What a user who may not write the page can lock never holds a run for
# long: a read lock on the turn's byte alone (a peer's lock there is a
# write lock, which only a user who may write the page can take), and the
# lock among peers of an older build, in the mode-666 file in /tmp, on a
# page in a folder that nobody may not even list. A run, and a check,
# waits three seconds at most. In a /tmp of the case's own: runs of other
# builds on this machine use that name.
test_no_lock_that_a_reader_can_take_holds_a_run() {
  local kind HOLD_AS
  need_root
  private_tmp
  for kind in turn-read old-peer-lock; do
    case_row "$kind"
    mkdir site
    (cd site && small_page)
    chmod 644 site/page.html
    if [ "$kind" = old-peer-lock ]; then chmod 700 site; else chmod 755 site; fi
    HOLD_AS=(nsenter -t "$NAMESPACE" -m --wd="$PWD" -- "${AS_NOBODY[@]}")
    hold_lock "$kind" site/page.html
    in_private_tmp_of_case timeout 20 "$KLAMMERER" --check /fd site/page.html >OUT 2>ERR
    RC=$?
    expect_status 0
    in_private_tmp_of_case timeout 20 "$KLAMMERER" /t site/page.html nav neu >OUT 2>ERR
    RC=$?
    expect_status 0
    expect_file site/page.html 'a<!--NAV-->neu<!--/NAV-->b\n'
    expect_file site/page.bak 'a<!--NAV-->old<!--/NAV-->b\n'
    kill "$HOLDER"
    wait "$HOLDER" 2>/dev/null
    rm -rf site ./*
  done
}

# What a user who may read the page plants where an older build kept its
# lock among peers, before any run (a folder, a symbolic link, a mode-600
# file of their own) or during one (their own file, swapped for another),
# while they hold a read lock of the page: two runs on two tags, one held
# in its switch while the other one runs, lose no edit. Each that ends
# with status 0 has its edit in the page; one that does not says the page
# was changed during the run. As nobody, on nobody's page, with the
# planter another user, in a /tmp of the case's own.
test_nothing_planted_in_tmp_loses_an_edit() {
  local plant lock planter=(setpriv --reuid=12345 --regid=12345 --clear-groups) HOLD_AS second
  local SWITCH_HOLD=6
  need_root
  need_python3
  private_tmp
  for plant in folder symlink foreign-file swapped-file; do
    case_row "$plant"
    printf 'a<!--NAV-->old<!--/NAV-->b<!--FOOT-->old<!--/FOOT-->\n' >page.html
    chown nobody: . page.html
    chmod 755 .
    lock=/tmp/klammerer-turns-$(printf %x "$(stat -c %d page.html)")
    case $plant in
      folder) in_private_tmp_of_case "${planter[@]}" mkdir "$lock" ;;
      symlink) in_private_tmp_of_case "${planter[@]}" ln -s /nowhere "$lock" ;;
      foreign-file) in_private_tmp_of_case "${planter[@]}" sh -c 'umask 077 && : >"$1"' sh "$lock" ;;
      swapped-file) in_private_tmp_of_case "${planter[@]}" sh -c 'umask 0 && : >"$1"' sh "$lock" ;;
    esac
    HOLD_AS=(nsenter -t "$NAMESPACE" -m --wd="$PWD" -- "${AS_NOBODY[@]}")
    hold_lock ofd-read page.html
    # shellcheck disable=SC2016
    run_in_switch '
      if [ "$plant" = swapped-file ]; then
        in_private_tmp_of_case "${planter[@]}" sh -c "umask 0 && : >\"\$1.new\" && mv \"\$1.new\" \"\$1\"" sh "$lock"
      fi
      in_private_tmp_of_case "${AS_NOBODY[@]}" timeout 60 "$KLAMMERER" /t page.html foot neu >second.out 2>&1
      second=$?' \
      nsenter -t "$NAMESPACE" -m --wd="$PWD" -- "${AS_NOBODY[@]}" "$KLAMMERER" /t page.html nav neu
    kill "$HOLDER"
    wait "$HOLDER" 2>/dev/null
    expect_edits_kept "$RC" '<!--NAV-->neu<' OUT "$second" '<!--FOOT-->neu<' second.out
    in_private_tmp_of_case rm -rf "$lock"
    rm -rf ./*
  done
}

# A run with a /tmp of its own (a service's PrivateTmp, `unshare -m`)
# beside one outside, while another program holds lockf() on the page: the
# run inside, held in its switch while the one outside runs, loses no edit,
# and neither does the other one.
test_runs_in_two_tmps_under_another_programs_lock_lose_no_edit() {
  local second SWITCH_HOLD=6
  need_private_tmp
  printf 'a<!--NAV-->old<!--/NAV-->b<!--FOOT-->old<!--/FOOT-->\n' >page.html
  hold_lock stranger page.html
  # shellcheck disable=SC2016
  run_in_switch 'timeout 60 "$KLAMMERER" /t page.html foot neu >second.out 2>&1
    second=$?' "${PRIVATE_TMP[@]}" "$KLAMMERER" /t page.html nav neu
  kill "$HOLDER"
  wait "$HOLDER" 2>/dev/null
  expect_edits_kept "$RC" '<!--NAV-->neu<' OUT "$second" '<!--FOOT-->neu<' second.out
}

# expect_edits_kept RC EDIT OUT...: for each run (its status, the text its
# edit leaves in page.html, its output): a run with status 0 has its edit
# in the page; any other says the page was changed during the run, and
# its edit is not there. At least one of them succeeds.
expect_edits_kept() {
  local succeeded=0
  while [ $# -ge 3 ]; do
    if [ "$1" = 0 ]; then
      succeeded=1
      grep -qF "$2" page.html || fail "a run with status 0 lost its edit $2: $(head -c 200 page.html)"
    else
      { [ "$1" = 1 ] && grep -q 'wurde waehrend des Laufs geaendert' "$3"; } ||
        fail "a run ended with status $1: $(tr -d . <"$3" | head -c 200)"
      ! grep -qF "$2" page.html || fail "a failed run's edit $2 is in the page"
    fi
    shift 3
  done
  [ "$succeeded" = 1 ] || fail "no run succeeded"
  expect_no_temp
}

# A peer is no stranger: a run waits for another run on the page for as
# long as that one works, well beyond the stranger's three seconds, and
# then works on its result.
test_a_peer_is_waited_for_beyond_a_strangers_share() {
  make_long_page
  # shellcheck disable=SC2016
  run_held 'timeout 120 "$KLAMMERER" /t page.html nav zwei >second.out 2>&1 &
    second=$!
    nap 4
    kill -0 "$second" 2>/dev/null || fail "the second run did not wait for the first"
    expect_unchanged page.html' \
    "$KLAMMERER" /t page.html nav eins
  expect_status 0
  wait "$second" || fail "the second run: status $?: $(tail -c 200 second.out)"
  grep -q '<!--NAV-->eins<!--/NAV-->' page.bak || fail "page.bak is not the first run's result"
  grep -q '<!--NAV-->zwei<!--/NAV-->' page.html || fail "page.html is not the second run's result"
  expect_no_temp
}

# A run that waits for its turn (behind another run, or briefly behind
# another program's lock, or a reader's lock on the turn's byte) ends at
# once on SIGTERM or SIGINT and leaves nothing.
test_signal_ends_a_waiting_run() {
  local holder sig
  for holder in peer stranger turn-read; do
    for sig in TERM INT; do
      case_row "$holder $sig"
      small_page
      snapshot page.html
      snapshot page.bak
      hold_lock "$holder" page.html
      # A job in the background ignores SIGINT unless it is given back.
      (
        trap - INT
        exec "$KLAMMERER" /t page.html nav neu >OUT 2>ERR
      ) &
      local pid=$!
      if wait_in_call "$pid" "$SYS_CLOCK_NANOSLEEP"; then
        kill -s "$sig" "$pid"
      else
        fail "the run never waited for its turn"
      fi
      wait "$pid"
      RC=$?
      expect_status $((128 + $(kill -l "$sig")))
      expect_unchanged page.html
      expect_unchanged page.bak
      expect_no_temp
      kill "$HOLDER"
      wait "$HOLDER" 2>/dev/null
      rm -f ./*
    done
  done
}

# Every signal sent from outside whose default ends a process. (SIGPIPE and
# SIGXFSZ are ignored: a failing write is a message.)
ENDING_SIGNALS=(HUP INT QUIT TERM ALRM USR1 USR2 VTALRM PROF XCPU PWR IO STKFLT
  RTMIN RTMIN+1 RTMAX-1 RTMAX)

# No core files of the signals whose default dumps one.
no_core_files() { ulimit -c 0; }

# Each of them, sent while a run is held in the middle: the temporary that
# was there goes, the process dies of the signal, and the page and its
# backup are the old ones.
test_ending_signals_remove_the_temporary() {
  local sig
  no_core_files
  for sig in "${ENDING_SIGNALS[@]}"; do
    case_row "SIG$sig"
    make_long_page
    run_held 'strays_in . >held.names; kill -s "$sig" "$HELD_PID"' \
      env --default-signal "$KLAMMERER" /t page.html nav neu
    [ -s held.names ] || fail "no temporary while the run was held"
    expect_status $((128 + $(kill -l "$sig")))
    expect_unchanged page.html
    expect_unchanged page.bak
    expect_no_temp
    rm -f ./* ./.klammerer.*
  done
}

# During the switch (held there by a tracer that delays its first link)
# they wait: the new page and the backup are put in place, nothing is left,
# and then the process dies of the signal.
test_ending_signals_wait_for_the_switch() {
  local sig tracer pid i
  need_tool strace strace
  strace -o /dev/null true 2>/dev/null || skip_case "strace cannot trace here"
  no_core_files
  for sig in TERM ALRM USR1 XCPU PWR RTMIN RTMAX; do
    case_row "SIG$sig"
    small_page
    # The shell tells its process, which becomes the program's (strace has
    # children of its own when it starts).
    strace -o /dev/null -e trace=linkat -e inject=linkat:delay_enter=1s:when=1 \
      sh -c 'echo $$ >run.pid && exec env --default-signal "$0" "$@"' \
      "$KLAMMERER" /t page.html nav neu >OUT 2>ERR &
    tracer=$!
    pid=""
    for ((i = 0; i < 500; i++)); do
      read -r pid 2>/dev/null <run.pid
      [ -n "$pid" ] && break
      nap 0.01
    done
    if [ -n "$pid" ] && wait_in_call "$pid" "$SYS_LINKAT"; then
      kill -s "$sig" "$pid"
    else
      fail "the run never reached the switch"
    fi
    wait "$tracer" 2>/dev/null
    RC=$?
    expect_status $((128 + $(kill -l "$sig")))
    expect_file page.html 'a<!--NAV-->neu<!--/NAV-->b\n'
    expect_file page.bak 'a<!--NAV-->old<!--/NAV-->b\n'
    expect_no_temp
    rm -f ./* ./.klammerer.*
  done
}

# SIGXCPU as it comes, from a limit on the processor time (ulimit -t): the
# shell spends nine tenths of it, and the run on a page of two million
# sections gets the signal on its way. The system counts the time the limit
# sees by its clock ticks, which on a busy machine may let a run finish
# first: such a try shows nothing and is made again.
test_cpu_time_limit_leaves_nothing() {
  local try
  need_python3 "a page of two million sections"
  no_core_files
  python3 -c '
section = "<!--NAV-->%s<!--/NAV-->\n"
open("old.html", "w").write(section % "x" * 2000000)
open("new.html", "w").write(section % "neu" * 2000000)
'
  for ((try = 1; try <= 5; try++)); do
    cp old.html page.html
    printf 'earlier\n' >page.bak
    (
      ulimit -S -t 1 || exit 2
      # Fields 14 and 15 of the process's stat: user and system time in ticks.
      ticks=$(getconf CLK_TCK)
      while read -r -a stat <"/proc/$BASHPID/stat" &&
        ((10 * (stat[13] + stat[14]) < 9 * ticks)); do :; done
      exec "$KLAMMERER" -q /t page.html nav neu
    ) >OUT 2>ERR
    RC=$?
    [ "$RC" = 0 ] || break
  done
  expect_status $((128 + $(kill -l XCPU)))
  expect_no_temp
  if cmp -s page.html old.html; then
    expect_file page.bak 'earlier\n'
  else
    expect_same page.html new.html
    expect_same page.bak old.html
  fi
}

# A signal ignored when the run started (nohup) stays ignored: the run goes
# on to its end.
test_signal_ignored_at_start_stays_ignored() {
  local sig how
  while read -r sig how; do
    case_row "$sig ignored by $how"
    make_long_page
    # shellcheck disable=SC2086
    run_held 'kill -s "$sig" "$HELD_PID"' $how "$KLAMMERER" /t page.html nav neu
    expect_status 0
    [ "$(grep -c '<!--NAV-->neu<!--/NAV-->' page.html)" = 1 ] || fail "page.html is not the new page"
    expect_same page.bak "$(snapshot_of page.html).data"
    expect_no_temp
    rm -f ./* ./.klammerer.*
  done <<'EOF'
HUP nohup
USR1 env --ignore-signal=USR1
RTMIN env --ignore-signal=RTMIN
EOF
}

# --- 3. ACLs and extended attributes ----------------------------------------

# Every attribute and the mode, as the tools show them.
attributes_of() {
  getfattr --absolute-names -d -m - -e hex "$1" | grep -v '^# file'
  getfacl -cp "$1"
  stat -c '%a %u %g' "$1"
}

need_attribute_tools() {
  need_tool setfacl acl
  need_tool getfacl acl
  need_tool setfattr attr
  need_tool getfattr attr
}

user_attributes_work() {
  touch probe
  setfattr -n user.probe -v 1 probe 2>/dev/null
  local rc=$?
  rm -f probe
  return $rc
}

# A page with an ACL for nobody, user, trusted and security attributes
# (a file capability among them), patched by root: all of it stays, the
# group bits stay the old mask, and nobody may still write the page.
test_acl_and_attributes_are_kept() {
  need_attribute_tools
  user_attributes_work || skip_case "the file system under $SUITE_TMP keeps no user attributes"
  local cmd
  for cmd in "/t page.html nav neu" "/r page.html nav nav.txt" "/fd page.html"; do
    case_row "$cmd"
    printf 'a<!--NAV-->old<!--/NAV-->b <!--FILEDATE-->?<!--/FILEDATE-->\n' >page.html
    set_old_time page.html
    printf '<b>neu</b>' >nav.txt
    chmod 640 page.html
    setfacl -m u:nobody:rw page.html
    setfattr -n user.note -v 'eine Notiz' page.html
    setfattr -n trusted.origin -v 'build 7' page.html
    # A file capability (revision 2): cap_net_bind_service permitted.
    setfattr -n security.capability -v 0x0000000200040000000000000000000000000000 page.html
    attributes_of page.html >before
    # shellcheck disable=SC2086
    k $cmd
    expect_status 0
    attributes_of page.html >after
    cmp -s before after || fail "attributes differ: $(diff before after | tr '\n' ' ')"
    cmp -s page.html page.bak && fail "the page was not patched"
    as_nobody sh -c 'printf x >>page.html' 2>/dev/null || fail "nobody may no longer write the page"
    rm -f ./*
  done
}

# A page without an ACL in a directory with a default ACL: the new page
# gets no ACL the old one did not have, and keeps its mode.
test_no_acl_is_added() {
  need_attribute_tools
  small_page
  chmod 600 page.html
  setfacl -d -m u:nobody:rwx .
  attributes_of page.html >before
  k /t page.html nav neu
  expect_status 0
  attributes_of page.html >after
  cmp -s before after || fail "attributes differ: $(diff before after | tr '\n' ' ')"
}

# Owner and group stay where a new file in the folder would get others: a
# set-group-ID folder of another group, a folder of another group, a page
# of another group, a page of another user, in a single run and in a list
# of pages in two such folders.
test_owner_and_group_are_kept() {
  need_root
  getent group nogroup >/dev/null || skip_case "no group nogroup"
  local row folder_group setgid page_owner form
  for row in "nogroup g+s root:root" "nogroup g-s root:root" "root g-s root:nogroup" \
    "root g-s nobody:root" "nogroup g+s nobody:nogroup"; do
    read -r folder_group setgid page_owner <<<"$row"
    for form in single list; do
      case_row "folder $folder_group $setgid, page $page_owner, $form"
      rm -rf d e && mkdir d e
      chgrp "$folder_group" d e
      chmod "$setgid" d e
      printf 'a<!--NAV-->old<!--/NAV-->b\n' >d/page.html
      cp d/page.html e/page.html
      chown "$page_owner" d/page.html e/page.html
      if [ "$form" = single ]; then
        k /t d/page.html nav neu
      else
        printf '%s\0' d/page.html e/page.html >list
        k --files0-from=list -j 2 /t nav neu
      fi
      expect_status 0
      expect_file d/page.html 'a<!--NAV-->neu<!--/NAV-->b\n'
      local page
      for page in d/page.html e/page.html; do
        [ "$form" = single ] && [ "$page" = e/page.html ] && continue
        [ "$(stat -c %U:%G "$page")" = "$page_owner" ] ||
          fail "$page belongs to $(stat -c %U:%G "$page"), expected $page_owner"
      done
    done
  done
}

# As nobody: what nobody may not set on a page of another user is left out
# silently; a capability on nobody's own page that nobody may not set
# fails the run, with nothing changed.
test_attributes_as_nobody() {
  need_root
  need_attribute_tools
  user_attributes_work || skip_case "the file system under $SUITE_TMP keeps no user attributes"
  chmod 777 .
  small_page
  chmod 666 page.html
  chown nobody page.bak
  setfattr -n user.note -v 'eine Notiz' page.html
  setfattr -n trusted.origin -v 'build 7' page.html
  k_nobody /t page.html nav neu
  expect_status 0
  expect_file page.html 'a<!--NAV-->neu<!--/NAV-->b\n'
  [ "$(getfattr --only-values -n user.note page.html 2>/dev/null)" = 'eine Notiz' ] ||
    fail "user.note is lost: $(getfattr -d page.html 2>&1)"
  expect_mode page.html 666

  rm -f ./*
  small_page
  chown nobody page.html page.bak
  setfattr -n security.capability -v 0x0000000200040000000000000000000000000000 page.html
  snapshot page.html
  snapshot page.bak
  k_nobody /t page.html nav neu
  expect_failure "$WRITE_MSG"
  expect_unchanged page.html
  expect_unchanged page.bak
  getfattr -n security.capability page.html >/dev/null 2>&1 || fail "the capability is gone"
}

# --- 4. replace files that are pipes or devices -----------------------------

# A named pipe is read as cat reads it: the run waits for its writer.
test_named_pipe_waits_for_its_writer() {
  small_page
  mkfifo nav.fifo
  "$KLAMMERER" /r page.html nav nav.fifo >OUT 2>ERR &
  local pid=$!
  wait_in_call "$pid" "$SYS_OPENAT" || fail "the run did not wait for the pipe's writer"
  timeout 10 sh -c 'printf "<b>neu</b>\n" >nav.fifo' || fail "the writer found no reader"
  wait "$pid"
  RC=$?
  expect_status 0
  expect_file page.html 'a<!--NAV--><b>neu</b>\n<!--/NAV-->b\n'
  expect_file page.bak 'a<!--NAV-->old<!--/NAV-->b\n'
}

# Process substitution, whether its writer is done or still to come.
test_process_substitution() {
  local delay
  for delay in 0 0.5; do
    case_row "writer after $delay s"
    small_page
    k /r page.html nav <(sleep "$delay" && printf '<b>neu</b>\n')
    expect_status 0
    expect_file page.html 'a<!--NAV--><b>neu</b>\n<!--/NAV-->b\n'
  done
}

# Devices are refused before anything is done; /dev/null is empty.
test_device_as_replace_file() {
  local dev
  for dev in /dev/zero /dev/full /dev/urandom; do
    case_row "$dev"
    small_page
    snapshot page.html
    snapshot page.bak
    timeout 20 "$KLAMMERER" /r page.html nav "$dev" >OUT 2>ERR
    RC=$?
    expect_status 1
    expect_stdout "Die Datei $dev kann nicht gelesen werden !\n\n"
    expect_unchanged page.html
    expect_unchanged page.bak
    expect_no_temp
  done
  case_row /dev/null
  small_page
  k /r page.html nav /dev/null
  expect_status 0
  expect_file page.html 'a<!--NAV--><!--/NAV-->b\n'
}

# waiting_writer FIFO TEXT: a writer that has opened FIFO and waits there
# for a reader, to write TEXT at once, as `producer >FIFO &` before the run
# does; WRITER is its process.
waiting_writer() {
  (exec 3>"$1" && printf '%s' "$2" >&3) &
  WRITER=$!
  wait_in_call "$WRITER" "$SYS_OPENAT" || fail "the writer does not wait at $1"
}

# ends_soon PID: true when the child PID ends within 10 s; its status is
# then in ENDED_RC.
ends_soon() {
  local i
  for ((i = 0; i < 1000; i++)); do
    # Gone, or ended and not yet waited for.
    [ -d "/proc/$1" ] || break
    [ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" = Z ] && break
    nap 0.01
  done
  [ "$i" != 1000 ] || return 1
  wait "$1"
  ENDED_RC=$?
}

# writer_done FIFO: the writer's exit status as WRITER_RC. One still there
# after 10 s is let go by a reader of the test's own and fails the case.
writer_done() {
  if ! ends_soon "$WRITER"; then
    fail "the writer is still there"
    timeout 10 cat "$1" >/dev/null
    ends_soon "$WRITER"
  fi
  WRITER_RC=$ENDED_RC
}

# The writer waits at the pipe before the run starts: its text is the
# section's, and it ends as after cat read it. A check reads it alike. The
# run is held at its turn, after every check and before it reads, until
# the writer is seen still waiting: a check that opens the pipe lets the
# writer go into a reader that has left.
test_named_pipe_whose_writer_waits_already() {
  local cmd want_rc want_page run
  while IFS='|' read -r cmd want_rc want_page; do
    case_row "$cmd"
    small_page
    mkfifo nav.fifo
    waiting_writer nav.fifo '<b>neu</b>'
    hold_lock peer page.html
    # shellcheck disable=SC2086
    "$KLAMMERER" $cmd >OUT 2>ERR &
    run=$!
    wait_in_call "$run" "$SYS_CLOCK_NANOSLEEP" || fail "the run never waited for its turn"
    if ! wait_in_call "$WRITER" "$SYS_OPENAT"; then
      fail "the writer was let go before the run read the pipe"
      # The run's own open of the pipe would wait for ever now.
      timeout 20 sh -c ': >nav.fifo' &
    fi
    kill "$HOLDER"
    wait "$HOLDER" 2>/dev/null
    if ends_soon "$run"; then RC=$ENDED_RC; else fail "the run hangs" && kill "$run"; fi
    expect_status "$want_rc"
    expect_file page.html "$want_page"
    writer_done nav.fifo
    [ "$WRITER_RC" = 0 ] || fail "the writer ended with status $WRITER_RC"
    expect_no_temp
    rm -f ./*
  done <<'EOF'
/r page.html nav nav.fifo|0|a<!--NAV--><b>neu</b><!--/NAV-->b\n
--check /r page.html nav nav.fifo|1|a<!--NAV-->old<!--/NAV-->b\n
EOF
}

# The pipe is opened when the first section needs it: a page without the
# section leaves its writer waiting for a run that needs it.
test_named_pipe_is_not_opened_without_a_section() {
  printf 'no section\n' >page.html
  mkfifo nav.fifo
  waiting_writer nav.fifo 'for later'
  timeout 20 "$KLAMMERER" /r page.html nav nav.fifo >OUT 2>ERR
  RC=$?
  expect_status 0
  expect_file page.html 'no section\n'
  wait_in_call "$WRITER" "$SYS_OPENAT" || fail "the writer was let go"
  [ "$(timeout 10 cat nav.fifo)" = 'for later' ] || fail "the writer's text is lost"
  writer_done nav.fifo
  [ "$WRITER_RC" = 0 ] || fail "the writer ended with status $WRITER_RC"
}

# A named pipe given as the page is refused without being opened: a writer
# waiting there goes on waiting, and gives its text to the next reader.
test_named_pipe_as_page_keeps_its_writer_waiting() {
  local cmd want_rc
  while IFS='|' read -r want_rc cmd; do
    case_row "$cmd"
    mkfifo page.html
    printf 'earlier\n' >page.bak
    printf 'x\n' >nav.txt
    snapshot page.bak
    waiting_writer page.html 'a<!--NAV-->old<!--/NAV-->b'
    # shellcheck disable=SC2086
    timeout 20 "$KLAMMERER" $cmd >OUT 2>ERR
    RC=$?
    expect_status "$want_rc"
    expect_output $'Die Datei page.html kann nicht gelesen werden !\n\n'
    wait_in_call "$WRITER" "$SYS_OPENAT" || fail "the writer no longer waits"
    [ "$(timeout 10 cat page.html)" = 'a<!--NAV-->old<!--/NAV-->b' ] ||
      fail "the writer's text is lost"
    writer_done page.html
    [ "$WRITER_RC" = 0 ] || fail "the writer ended with status $WRITER_RC"
    [ -p page.html ] || fail "page.html is no longer a FIFO"
    expect_unchanged page.bak
    expect_no_temp
    rm -f ./*
  done <<'EOF'
1|/t page.html nav neu
1|/r page.html nav nav.txt
1|/fd page.html
2|--check /t page.html nav neu
EOF
}

# A named pipe is not opened to learn whether it would open for reading
# and writing: its rights answer, for the user who runs.
test_rights_of_a_named_pipe_answer_as_nobody() {
  need_root
  local mode want_rc
  chmod 777 .
  while IFS='|' read -r mode want_rc; do
    case_row "nav.fifo $mode"
    small_page
    chown nobody page.html page.bak
    mkfifo -m "$mode" nav.fifo
    waiting_writer nav.fifo '<b>neu</b>'
    as_nobody timeout 20 "$KLAMMERER" /r page.html nav nav.fifo >OUT 2>ERR
    RC=$?
    expect_status "$want_rc"
    if [ "$want_rc" = 0 ]; then
      expect_file page.html 'a<!--NAV--><b>neu</b><!--/NAV-->b\n'
    else
      expect_output $'Die Datei nav.fifo existiert nicht !\n\n'
      expect_file page.html 'a<!--NAV-->old<!--/NAV-->b\n'
      wait_in_call "$WRITER" "$SYS_OPENAT" || fail "the writer was let go"
      [ "$(timeout 10 cat nav.fifo)" = '<b>neu</b>' ] || fail "the writer's text is lost"
    fi
    writer_done nav.fifo
    [ "$WRITER_RC" = 0 ] || fail "the writer ended with status $WRITER_RC"
    rm -f ./*
  done <<'EOF'
644|1
622|1
666|0
EOF
}

# A check refuses a device as replace file as the run does, with the same
# message, whether the page has the section or not; /dev/null is empty.
test_check_and_run_agree_on_a_device_as_replace_file() {
  local dev page
  for dev in /dev/zero /dev/urandom /dev/full; do
    for page in 'a<!--NAV-->old<!--/NAV-->b\n' 'no section\n'; do
      case_row "$dev | $page"
      printf "$page" >page.html
      snapshot page.html
      timeout 20 "$KLAMMERER" --check /r page.html nav "$dev" >OUT 2>ERR
      RC=$?
      expect_status 2
      expect_output "Die Datei $dev kann nicht gelesen werden !"$'\n\n'
      timeout 20 "$KLAMMERER" /r page.html nav "$dev" >OUT 2>ERR
      RC=$?
      expect_status 1
      expect_output "Die Datei $dev kann nicht gelesen werden !"$'\n\n'
      expect_unchanged page.html
      expect_absent page.bak
    done
  done
  case_row /dev/null
  small_page
  k --check /r page.html nav /dev/null
  expect_status 1
  expect_output $'Die Datei page.html wuerde geaendert (1 Abschnitte).\n'
  k /r page.html nav /dev/null
  expect_status 0
  expect_file page.html 'a<!--NAV--><!--/NAV-->b\n'
}

# A device is refused from its status alone. A device without a driver
# fails every open and shows it: opened, it would count as missing.
test_device_is_refused_without_being_opened() {
  local want_rc args
  make_driverless_device dev.node
  printf 'a<!--NAV-->old<!--/NAV-->b\n' >page.html
  snapshot page.html
  while IFS='|' read -r want_rc args; do
    case_row "$args"
    # shellcheck disable=SC2086
    timeout 20 "$KLAMMERER" $args >OUT 2>ERR
    RC=$?
    expect_status "$want_rc"
    expect_output $'Die Datei dev.node kann nicht gelesen werden !\n\n'
  done <<'EOF'
1|/r page.html nav dev.node
2|--check /r page.html nav dev.node
1|/t dev.node nav neu
2|--check /t dev.node nav neu
EOF
  expect_unchanged page.html
  [ -c dev.node ] || fail "dev.node is no longer a device"
  expect_no_temp
}

# --- 5. endless replace files and memory ------------------------------------

# Whether the program starts at all with KIB KiB of address space (a
# sanitizer build reserves terabytes and never does). A loader that spins
# when its reservation fails counts as not starting.
starts_within() {
  local usage=$SUITE_TMP/usage.$BASHPID
  { (ulimit -v "$1" && exec timeout 20 "$KLAMMERER" '/?') >"$usage"; } 2>/dev/null
  grep -q KLAMMERER "$usage"
}

# 300 MiB from a pipe, with 100 MB of address space: the content goes to
# the scratch file, not into memory.
test_large_pipe_in_bounded_memory() {
  starts_within 100000 || skip_case "the program does not start within 100 MB (a sanitizer build?)"
  private_tmpdir
  local row
  for row in plain token; do
    case_row "$row"
    small_page
    local head=''
    [ $row = token ] && head='<!--ORIGINALTEXT-->\n'
    { printf "$head"; head -c 300M /dev/zero; } |
      (ulimit -v 100000 && exec "$KLAMMERER" /r page.html nav /dev/stdin) >OUT 2>ERR
    RC=${PIPESTATUS[1]}
    expect_status 0
    local old=''
    [ $row = token ] && old='old\n'
    { printf "a<!--NAV-->$old"; head -c 300M /dev/zero; printf '<!--/NAV-->b\n'; } |
      cmp -s - page.html || fail "page.html is not the expected result"
    expect_tmpdir_empty
    rm -f page.html page.bak
  done
}

# Ten million token lines (200 MB), from a file and from a pipe, with 100 MB
# of address space: nothing is kept per token.
test_token_lines_in_bounded_memory() {
  starts_within 100000 || skip_case "the program does not start within 100 MB (a sanitizer build?)"
  private_tmpdir
  local row
  yes '<!--ORIGINALTEXT-->' | head -n 10000000 >tokens.txt
  for row in file pipe; do
    case_row "$row"
    small_page
    if [ $row = file ]; then
      (ulimit -v 100000 && exec "$KLAMMERER" -q /r page.html nav tokens.txt) >OUT 2>ERR
      RC=$?
    else
      cat tokens.txt | (ulimit -v 100000 && exec "$KLAMMERER" -q /r page.html nav /dev/stdin) >OUT 2>ERR
      RC=${PIPESTATUS[1]}
    fi
    expect_status 0
    expect_no_stderr
    # The first token line holds the old content, the others are empty.
    { printf 'a<!--NAV-->old'; yes '' | head -n 10000000; printf '<!--/NAV-->b\n'; } |
      cmp -s - page.html || fail "page.html is not the expected result"
    expect_tmpdir_empty
    rm -f page.html page.bak
  done
}

# Address space limits from the least the program starts with upwards:
# every run either succeeds or says that memory ran out, with nothing
# changed and nothing left; and some run does run out.
test_out_of_memory_is_a_message() {
  private_tmpdir
  local start limit out_of_memory=0
  for ((start = 1000; start < 40000; start += 250)); do
    starts_within "$start" && break
  done
  [ "$start" -lt 40000 ] || skip_case "the program does not start within 40 MB (a sanitizer build?)"
  for ((limit = start; limit < start + 12000; limit += 250)); do
    case_row "ulimit -v $limit"
    small_page
    snapshot page.html
    snapshot page.bak
    head -c 3M /dev/zero | (ulimit -v "$limit" && exec "$KLAMMERER" /r page.html nav /dev/stdin) >OUT 2>ERR
    RC=${PIPESTATUS[1]}
    if [ "$RC" = 0 ]; then
      [ "$(stat -c %s page.html)" = $((3 * 1048576 + 24)) ] || fail "a wrong result"
    else
      expect_failure "$MEMORY_MSG"
      expect_no_stderr
      expect_unchanged page.html
      expect_unchanged page.bak
      out_of_memory=$((out_of_memory + 1))
    fi
    expect_tmpdir_empty
    rm -f page.html page.bak
  done
  [ "$out_of_memory" -gt 0 ] || fail "no limit from $start KiB on made memory run out"
}

# --- 6. a sticky directory --------------------------------------------------

# A page of root with mode 666 in a world-writable sticky directory: nobody
# may write it but not replace it. Every run fails before it makes a name,
# so no further link to root's page piles up.
test_foreign_page_in_sticky_directory_as_nobody() {
  need_root
  chmod 1777 .
  small_page
  chmod 666 page.html
  printf '<b>neu</b>' >nav.txt
  chmod 666 nav.txt
  snapshot page.html
  snapshot page.bak
  local cmd
  for cmd in "/t page.html nav neu" "/r page.html nav nav.txt" "/fd page.html" "/t page.html nav neu"; do
    case_row "$cmd"
    # shellcheck disable=SC2086
    k_nobody $cmd
    expect_failure "$WRITE_MSG"
    expect_unchanged page.html
    expect_unchanged page.bak
  done
}

# An append-only directory lets no name be removed: the one place where a
# failed run leaves names, as the README says. Page and backup stay.
test_append_only_directory() {
  need_root
  small_page
  snapshot page.html
  snapshot page.bak
  need_tool chattr e2fsprogs
  chattr +a . 2>/dev/null || skip_case "the file system under $SUITE_TMP takes no chattr +a"
  # shellcheck disable=SC2064
  trap "chattr -a '$PWD'" EXIT
  k /t page.html nav neu
  expect_status 1
  expect_message_after_dots $'Die Sicherungsdatei page.bak kann nicht angelegt werden !\n\n'
  # Their contents; each has gained a second name.
  cmp -s page.html "$(snapshot_of page.html).data" || fail "page.html changed"
  cmp -s page.bak "$(snapshot_of page.bak).data" || fail "page.bak changed"
  local left
  left=$(find . -maxdepth 1 -name '.klammerer.*' | wc -l)
  [ "$left" = 3 ] || fail "$left names left, the README says 3"
  chattr -a .
}

# --- 7. a full disk while a long section is skipped -------------------------

test_write_limit_while_a_long_section_is_skipped() {
  private_tmpdir
  local shape limit long xs ys
  printf -v long '%*s' 60 ''
  long=${long// /t}
  printf -v xs '%*s' 60000 ''
  ys=${xs// /y} xs=${xs// /x}
  for shape in lines long-lines; do
    if [ "$shape" = lines ]; then
      gen_page page.html --parts section:300000 "lines:15000:tail $long"
    else
      gen_page page.html --parts "lines:1:$xs<!--NAV-->" lines:2000000:o "lines:1:<!--/NAV-->$ys"
    fi
    printf 'earlier\n' >page.bak
    snapshot page.html
    snapshot page.bak
    for limit in 0 1 30 50 58; do
      case_row "$shape, ulimit -f $limit"
      k_file_size_limit "$limit" /t page.html nav neu
      expect_failure "$WRITE_MSG"
      expect_unchanged page.html
      expect_unchanged page.bak
      expect_tmpdir_empty
    done
  done
}

# --- 8. the earlier backup ---------------------------------------------------

# An earlier backup that nobody may not link (root's, set-user-ID: the
# kernel's protected_hardlinks) is set aside by a rename; the run succeeds
# and leaves no name behind.
test_earlier_backup_that_cannot_be_linked_as_nobody() {
  need_root
  [ "$(cat /proc/sys/fs/protected_hardlinks 2>/dev/null)" = 1 ] ||
    skip_case "fs.protected_hardlinks is off, the backup can be linked"
  chmod 777 .
  small_page
  chown nobody page.html
  chmod 4644 page.bak
  if as_nobody ln page.bak probe 2>/dev/null; then
    fail "nobody could link the backup: the case proves nothing"
  fi
  k_nobody /t page.html nav neu
  expect_status 0
  expect_file page.html 'a<!--NAV-->neu<!--/NAV-->b\n'
  expect_file page.bak 'a<!--NAV-->old<!--/NAV-->b\n'
  expect_no_temp
}

# --- 9. a path near PATH_MAX -----------------------------------------------

# A page path of 4,090 bytes: every name the commit makes is longer than the
# system takes as a path, and must be given relative to the directory.
test_path_near_path_max() {
  local dir="" i
  for ((i = 0; i < 16; i++)); do dir+=$(printf 'd%.0s' {1..254})/; done
  dir+=abc/
  mkdir -p "$dir"
  local page=${dir}p.html
  [ ${#page} = 4090 ] || fail "the path has ${#page} bytes"
  local cmd
  for cmd in /t /r /fd; do
    case_row "$cmd"
    printf 'a<!--NAV-->old<!--/NAV-->b <!--FILEDATE-->?<!--/FILEDATE-->\n' >"$page"
    printf '<b>neu</b>' >nav.txt
    case $cmd in
      /t) k /t "$page" nav neu ;;
      /r) k /r "$page" nav nav.txt ;;
      /fd) k /fd "$page" ;;
    esac
    expect_status 0
    expect_no_stderr
    [ -f "${dir}p.bak" ] || fail "no backup"
    cmp -s "$page" "${dir}p.bak" && fail "the page was not patched"
    expect_no_temp_anywhere
  done
}

# claim_of FILE: the name of the claim that a run without its turn makes
# for FILE's switch.
claim_of() {
  python3 -c '
import os, sys
st = os.stat(sys.argv[1])
h = ((st.st_ino * 0x9E3779B97F4A7C15) & (2**64 - 1)) ^ st.st_dev
letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
name = ".klammerer."
for _ in range(6):
    name += letters[h % 62]
    h //= 62
print(name)' "$1"
}

# A run without its turn (another program's lockf() on the page) makes its
# switch under an empty claim in the page's folder, named from the page's
# file, and removes it after; a claim left by a run killed with SIGKILL
# holds it for a moment only, and stays; a run with its turn makes none.
test_runs_without_their_turn_claim_the_switch_one_at_a_time() {
  local claim
  need_python3
  command -v strace >/dev/null || skip_case "no strace"
  printf 'a<!--NAV-->old<!--/NAV-->b\n' >page.html
  case_row "a run with its turn"
  claim=$(claim_of page.html)
  leak_check_off strace -f -qq -e trace=openat,unlink,unlinkat -o trace "$KLAMMERER" /t page.html nav eins >OUT 2>&1
  RC=$?
  expect_status 0
  ! grep -q -- "$claim" trace || fail "a run with its turn made the claim: $(grep -- "$claim" trace)"
  case_row "without its turn"
  claim=$(claim_of page.html)
  hold_lock stranger page.html
  leak_check_off strace -f -qq -e trace=openat,unlink,unlinkat -o trace "$KLAMMERER" /t page.html nav zwei >OUT 2>&1
  RC=$?
  expect_status 0
  grep -q "openat(.*$claim.*O_EXCL" trace || fail "no claim made: $(grep -c . trace) calls traced"
  grep -q "unlinkat(.*$claim" trace || fail "the claim was not removed"
  [ ! -e "$claim" ] || fail "the claim is left"
  case_row "a claim left behind"
  kill "$HOLDER"
  wait "$HOLDER" 2>/dev/null
  claim=$(claim_of page.html)
  hold_lock stranger page.html
  : >"$claim"
  "$KLAMMERER" /t page.html nav drei >OUT 2>&1
  RC=$?
  expect_status 0
  kill "$HOLDER"
  wait "$HOLDER" 2>/dev/null
  grep -q '<!--NAV-->drei<' page.html || fail "the edit is not in the page: $(cat page.html)"
  [ -e "$claim" ] || fail "a claim the run did not make was removed"
}

run_suite
