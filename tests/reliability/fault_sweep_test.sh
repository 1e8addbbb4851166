#!/usr/bin/env bash
# Fails every platform call in turn. A clean run of the fault build
# (klammerer_faulty) counts its platform calls; then the same run is made
# again with call 1, 2, ..., N failing, for "/t", "/r" with a section that
# spills to the scratch file and the token in the replace file, and "/fd",
# each with an earlier backup present. Every run must either succeed with
# the clean run's page, or fail with status 1 and a message, leaving the
# page and the earlier backup exactly as they were; never a crash, a
# sanitizer report, a temporary beside the page or anything in TMPDIR.
#
# A large "/fd" page, whose unchanged blocks the writer may share with the
# old page, is swept too, with the clone failing with each error a system
# may answer; once more on an XFS image with reflink, where the clones
# after the first one succeed (skipped where it cannot be mounted).
#
# Started as: bash fault_sweep_test.sh PATH/TO/klammerer_faulty. Against a
# program without the seam (one that counts no calls) it is skipped.
source "$(dirname "$0")/../lib/harness.sh"

# The seam writes the count of calls when the process exits; a program
# built without it writes nothing.
(cd "$SUITE_TMP" && KLAMMERER_FAULT_COUNT=$SUITE_TMP/probe.count exec "$KLAMMERER" /fd probe.html) \
  >/dev/null 2>&1
[ -s "$SUITE_TMP/probe.count" ] || skip_suite "$KLAMMERER counts no platform calls: not the fault build"

# What a failing call may lead to, after the dots. A read that fails is no
# missing end marker, nor is the backup then the page itself: those
# messages are wrong answers and not in the list.
FAILURE_MESSAGES=(
  'Die Datei page.html existiert nicht !\n\n'
  'Die Datei nav.txt existiert nicht !\n\n'
  'Die Datei page.html kann nicht gelesen werden !\n\n'
  'Die Datei page.html kann nicht geschrieben werden !\n\n'
  'Die Sicherungsdatei page.bak kann nicht angelegt werden !\n\n'
  'Die Hilfsdatei kann nicht angelegt werden !\n\n'
  'File page.html nicht gefunden !\n'
  'Die Dateizeit von page.html kann nicht gesetzt werden !\n\n'
  'Die Datei page.html wurde waehrend des Laufs geaendert !\n\n'
  'Die Datei page.html kann den Text in ihrem Zeichensatz iso-8859-1 nicht darstellen !\n\n'
)
WRITE_MSG='Die Datei page.html kann nicht geschrieben werden !\n\n'

# The errors a clone of a range may end with: the first clone of a run that
# is not supported leaves the run writing; everything else fails the write,
# a later EINVAL too while the page keeps its size (the file systems answer
# it for a file-size limit as for a page cut short, and the page here is
# whole).
CLONE_UNSUPPORTED=(EOPNOTSUPP ENOTSUP EXDEV EINVAL ENOSYS ENOTTY EPERM)
CLONE_FAILING=(ENOSPC EIO EFBIG)

# clone_expectation ERRNO FIRST: "ok", or the message of a failed clone.
clone_expectation() {
  if [ "$2" = first ]; then
    case " ${CLONE_UNSUPPORTED[*]} " in *" $1 "*) echo ok; return ;; esac
  fi
  echo "$WRITE_MSG"
}

# The fixtures, made once; every run gets a fresh copy (cp -a keeps the
# modes and times). Under SWEEP_ROOT: the suite's directory, or a file
# system that shares blocks.
SWEEP_ROOT=$SUITE_TMP

make_fixture() {
  local dir=$SWEEP_ROOT/fixtures/$1
  mkdir -p "$dir"
  case $1 in
    t)
      printf '<p><!--NAV-->old one<!--/NAV--></p>\n<p>middle\n<!--NAV-->old\ntwo\n<!--/NAV-->\nend' \
        >"$dir/page.html"
      ;;
    r | diff)
      # A section on one line, and one of some 2 MB: more than the capture
      # keeps in memory, so its old content goes to the scratch file (and
      # for --diff, its new lines too).
      gen_page "$dir/page.html" --parts section:0 section:130000
      printf '<nav>\n<!--ORIGINALTEXT-->\n</nav>\n' >"$dir/nav.txt"
      ;;
    fd)
      printf '<html>\n<p>Stand: <!--FILEDATE-->alt<!--/FILEDATE--></p>\n</html>\n' >"$dir/page.html"
      ;;
    t-latin1)
      printf '<meta charset="iso-8859-1">\n<p><!--NAV-->old<!--/NAV--></p>\n' >"$dir/page.html"
      ;;
    r-marked)
      printf '<meta charset="iso-8859-1">\n<!--NAV-->old\n<!--/NAV-->\n' >"$dir/page.html"
      { printf '\377\376'; printf '<nav>\303\234\n<!--ORIGINALTEXT-->\n</nav>\n' | iconv -f UTF-8 -t UTF-16LE; } \
        >"$dir/nav.txt"
      ;;
    fd-large)
      # Stamps of the old length: the runs between them keep their
      # offsets, and the writer clones them where it can.
      local stamp='lines:1:<p>Stand: <!--FILEDATE-->2000-01-01<!--/FILEDATE--></p>'
      gen_page "$dir/page.html" --parts markup:400K:0 "$stamp" markup:400K:0 "$stamp" markup:400K:0
      ;;
  esac
  printf 'earlier backup\n' >"$dir/page.bak"
  chmod 640 "$dir/page.html"
  chmod 604 "$dir/page.bak"
  touch -d '2001-02-03 04:05:06.123456789' "$dir/page.html"
  touch -d '2000-01-02 03:04:05.987654321' "$dir/page.bak"
}

args_of() {
  case $1 in
    t) echo /t page.html nav neu ;;
    r | r-marked) echo /r page.html nav nav.txt ;;
    t-latin1) echo /t page.html nav $'\303\234ber' ;;
    fd | fd-large) echo /fd page.html ;;
    diff) echo --diff /r page.html nav nav.txt ;;
  esac
}

# run_at CMD DIR AT [ERRNO]: a fresh copy of the fixture in DIR, a TMPDIR of
# its own, and the program with call AT failing (0: none) with ERRNO (by
# default each call's own). Leaves RC, DIR.out, DIR.err and DIR.count (the
# calls made).
run_at() {
  local cmd=$1 dir=$2 at=$3 errno=${4:-}
  # A first fault is a link refused as a file system refuses it.
  if [ -n "${FIRST_FAULT:-}" ]; then
    if [ "$at" = 0 ]; then at=$FIRST_FAULT; else at=$FIRST_FAULT,$at; fi
    errno=EPERM,$errno
  fi
  rm -rf "$dir" "$dir.tmp"
  cp -a "$SWEEP_ROOT/fixtures/$cmd" "$dir"
  mkdir "$dir.tmp"
  state_of "$dir/page.html" >"$dir.page-before"
  state_of "$dir/page.bak" >"$dir.bak-before"
  # shellcheck disable=SC2046
  # The runs that convert a text type it in a UTF-8 locale.
  local locale=C
  case $cmd in t-latin1 | r-marked) locale=C.UTF-8 ;; esac
  (cd "$dir" && LC_ALL=$locale TMPDIR=$dir.tmp KLAMMERER_FAULT_AT=$at KLAMMERER_FAULT_ERRNO=$errno KLAMMERER_FAULT_COUNT=$dir.count \
    exec "$KLAMMERER" $(args_of "$cmd") >"$dir.out" 2>"$dir.err")
  RC=$?
}

only_dots() { [ -z "$(LC_ALL=C tr -d . <"$1")" ]; }

# ends_with_message FILE [MESSAGE...]: stdout is dots, a newline and one
# of the messages (by default any in FAILURE_MESSAGES), or the message
# alone when no dot came before it.
ends_with_message() {
  local out=$1 rest=$1.rest want=$1.want lead m
  shift
  [ $# -gt 0 ] || set -- "${FAILURE_MESSAGES[@]}"
  LC_ALL=C sed '1s/^\.*//' "$out" >"$rest"
  lead=$(($(wc -c <"$out") - $(wc -c <"$rest")))
  for m in "$@"; do
    # shellcheck disable=SC2059
    { [ "$lead" -gt 0 ] && printf '\n'; printf "$m"; } >"$want"
    as_stdout "$want"
    cmp -s "$rest" "$want" && return 0
  done
  return 1
}

# What must not change on a failure: the file (inode), its content as
# compared separately, link count, mode, owner, group, modification time.
state_of() { stat -c '%i %h %a %u %g %.9Y' "$1"; }

# The one message a failing call may lead to, where there is one: a write
# of the new page is the page's, a write of the old content put aside is
# the scratch file's.
expected_message() {
  case $1 in
    File::write_pieces | Directory::create_temporary | copy_attributes | File::clone_from)
      echo 'Die Datei page.html kann nicht geschrieben werden !\n\n' ;;
    File::write_all_at | create_scratch_file) echo 'Die Hilfsdatei kann nicht angelegt werden !\n\n' ;;
    set_times) echo 'Die Dateizeit von page.html kann nicht gesetzt werden !\n\n' ;;
    encode_utf8) echo 'Die Datei page.html kann den Text in ihrem Zeichensatz iso-8859-1 nicht darstellen !\n\n' ;;
  esac
}

# The function whose call was made to fail, without its return type and
# namespace: "File::read".
failed_call() { sed -n '2{s/(.*//;s/.* //;s/^klammerer::platform:://;p}' "$1"; }

# ran_cleanly RUN: the run at RUN did not crash, wrote nothing to stderr
# and left nothing in its TMPDIR; false when it crashed.
ran_cleanly() {
  if [ "$RC" -ge 128 ]; then
    fail "crashed with status $RC: $(head -c 300 "$1.err")"
    return 1
  fi
  [ ! -s "$1.err" ] || fail "stderr: $(head -c 500 "$1.err")"
  [ -z "$(find "$1.tmp" -mindepth 1)" ] || fail "left in TMPDIR: $(ls -A "$1.tmp")"
  return 0
}

# The names in a directory besides the program's own output files.
names_in() { (cd "$1" && ls -A | sort | tr '\n' ' '); }

# sweep CMD ERRNO [clone]: with "clone", only the clones fail, with ERRNO.
sweep() {
  local cmd=$1 errno=$2 only=${3:-} clean=$SWEEP_ROOT/clean.$1 run=$SWEEP_ROOT/run.$1 calls at
  local succeeded=0 failed=0 stray=0 exchanges=0 fixture=$SWEEP_ROOT/fixtures/$1
  make_fixture "$cmd"
  run_at "$cmd" "$clean" 0
  [ -s "$clean.count" ] || die "clean run: $KLAMMERER counted no platform calls"
  [ "$RC" = 0 ] || fail "clean run: status $RC, $(head -c 300 "$clean.out")"
  [ ! -s "$clean.err" ] || fail "clean run: stderr $(head -c 300 "$clean.err")"
  cmp -s "$clean/page.bak" "$fixture/page.html" || fail "clean run: the backup is not the old page"
  cmp -s "$clean/page.html" "$fixture/page.html" && fail "clean run: the page did not change"
  calls=$(head -1 "$clean.count")
  local names
  names=$(names_in "$fixture")

  # With its own errno every call fails in turn; with another, only the
  # calls that tell errnos apart.
  local points
  if [ "$only" = clone ]; then
    points=${CLONE_POINTS[*]}
  elif [ -z "$errno" ]; then
    points=$(seq $((${FIRST_FAULT:-0} + 1)) "$calls")
    NAME_POINTS=()
    CLONE_POINTS=()
  else
    points=${NAME_POINTS[*]}
  fi
  local covered=0
  for at in $points; do
    covered=$((covered + 1))
    case_row "$cmd, call $at of $calls failing with ${errno:-its own errno}"
    run_at "$cmd" "$run" "$at" "$errno"
    local call
    call=$(failed_call "$run.count")
    if [ -z "$errno" ]; then
      case $call in
        Directory::link_to_temporary_name | Directory::rename_to_temporary_name | Directory::rename)
          NAME_POINTS+=("$at")
          ;;
      esac
      if [ -z "${FIRST_FAULT:-}" ] && [ "$call" = Directory::link_to_temporary_name ]; then
        LINK_CALLS+=("$at")
      fi
      [ "$call" != File::clone_from ] || [ -n "${FIRST_FAULT:-}" ] || CLONE_POINTS+=("$at")
    fi
    local clone_want=""
    if [ "$only" = clone ]; then
      [ "$call" = File::clone_from ] || fail "call $at is $call, not the clone"
      local first=later
      [ "$at" != "${CLONE_POINTS[0]}" ] || first=first
      clone_want=$(clone_expectation "$errno" "$first")
      if [ "$clone_want" = ok ]; then
        [ "$RC" = 0 ] || fail "the $first clone failing with $errno: status $RC, expected 0"
      elif [ "$RC" != 1 ] || ! ends_with_message "$run.out" "$clone_want"; then
        fail "the $first clone failing with $errno: status $RC, stdout $(tr -d . <"$run.out" | head -c 200), expected: $clone_want"
      fi
    fi
    ran_cleanly "$run" || continue
    # The exchange of the switch refused as by a file system that has
    # none (EINVAL, its own errno): the run renames instead and succeeds.
    if [ -z "$errno" ] && [ -z "$only" ] && [ -z "${FIRST_FAULT:-}" ] &&
      [ "$(failed_call "$run.count")" = Directory::exchange ]; then
      exchanges=$((exchanges + 1))
      [ "$RC" = 0 ] || fail "the exchange refused: status $RC, $(tr -d . <"$run.out" | head -c 200)"
    fi
    case $RC in
      0)
        succeeded=$((succeeded + 1))
        only_dots "$run.out" || fail "status 0, but stdout $(head -c 300 "$run.out" | od -c | head -3)"
        cmp -s "$run/page.html" "$clean/page.html" || fail "status 0, but the page is not the clean run's"
        [ "$(mode_of "$run/page.html")" = "$(mode_of "$fixture/page.html")" ] ||
          fail "status 0, but the page has mode $(mode_of "$run/page.html")"
        [ "$cmd" != fd ] || [ "$(mtime_of "$run/page.html")" = "$(mtime_of "$fixture/page.html")" ] ||
          fail "status 0, but the page's time is $(mtime_of "$run/page.html")"
        cmp -s "$run/page.bak" "$fixture/page.html" || fail "status 0, but the backup is not the old page"
        # A removal that fails after the switch may leave one name: the
        # earlier backup that was set aside, or a second name of the
        # backup (the old page's name from before the exchange), nothing
        # else.
        local left
        left=$(cd "$run" && find . -maxdepth 1 -name "$STRAY_PATTERN")
        if [ -n "$left" ]; then
          if [ "$(echo "$left" | wc -l)" = 1 ] &&
            { cmp -s "$run/$left" "$fixture/page.bak" || [ "$run/$left" -ef "$run/page.bak" ]; }; then
            stray=$((stray + 1))
            rm -f "$run/$left"
          else
            fail "status 0, but left: $left"
          fi
        fi
        ;;
      1)
        failed=$((failed + 1))
        # The message itself goes out in the run's last platform call; when
        # that is the one that fails, the dots are all there is.
        if ! ends_with_message "$run.out" &&
          ! { [ "$(head -1 "$run.count")" = "$at" ] && only_dots "$run.out"; }; then
          fail "status 1, but stdout is $(LC_ALL=C sed '1s/^\.*//' "$run.out" | head -c 300 | od -c | head -4)"
        fi
        local want
        want=$(expected_message "$call")
        # A failed clone's message depends on its error (checked above).
        [ "$only" != clone ] || want=""
        if [ -n "$want" ] && ! ends_with_message "$run.out" "$want"; then
          fail "$call failed, but the message is not: $want"
        fi
        cmp -s "$run/page.html" "$fixture/page.html" || fail "status 1, but the page changed"
        cmp -s "$run/page.bak" "$fixture/page.bak" || fail "status 1, but the backup changed"
        [ "$(state_of "$run/page.html")" = "$(cat "$run.page-before")" ] ||
          fail "status 1, but the page is $(state_of "$run/page.html"), was $(cat "$run.page-before")"
        [ "$(state_of "$run/page.bak")" = "$(cat "$run.bak-before")" ] ||
          fail "status 1, but the backup is $(state_of "$run/page.bak"), was $(cat "$run.bak-before")"
        ;;
      *)
        fail "status $RC: $(head -c 300 "$run.out")"
        ;;
    esac
    [ "$(names_in "$run")" = "$names" ] || fail "names afterwards: $(names_in "$run"), before: $names"
    # FAULT_SWEEP_LOG=FILE: what each failing call led to, for a reader.
    if [ -n "${FAULT_SWEEP_LOG:-}" ]; then
      printf '%s %s %s: %s -> %s %s\n' "$cmd" "${errno:-own}" "$at" "$(failed_call "$run.count")" \
        "$RC" "$(LC_ALL=C tr -d '.\n' <"$run.out")" >>"$FAULT_SWEEP_LOG"
    fi
  done
  [ -n "$errno" ] || [ -n "$only" ] || [ -n "${FIRST_FAULT:-}" ] || [ "$exchanges" = 1 ] ||
    fail "$cmd: $exchanges refused exchanges, expected one"
  printf '%s, %s%s%s: %d failure points, %d runs succeeded (%d of them left the earlier backup aside), %d failed with a message\n' \
    "$cmd" "${errno:-own errno}" "${only:+ of the clones}" \
    "${FIRST_FAULT:+, after call $FIRST_FAULT (a link) refused}" \
    "$covered" "$succeeded" "$stray" "$failed"
}

# Each call fails with its own likely errno (ENOSPC for a write, EIO for
# most); the name operations, which tell errnos apart, then fail also with
# a name missing and a name taken.
ERRNOS=('' ENOENT EEXIST)

sweep_all() {
  local errno first LINK_CALLS=() NAME_POINTS=() CLONE_POINTS=()
  for errno in "${ERRNOS[@]}"; do sweep "$1" "$errno"; done
  CLONES=${#CLONE_POINTS[@]}
  if [ "$CLONES" -gt 0 ]; then
    for errno in "${CLONE_UNSUPPORTED[@]}" "${CLONE_FAILING[@]}"; do sweep "$1" "$errno" clone; done
  fi
  # A link refused, as by a file system without hard links or a backup at
  # its limit of links: the page's second name or the earlier backup's,
  # and then every later call failing in turn.
  [ "${#LINK_CALLS[@]}" = 2 ] || fail "$1: links at calls ${LINK_CALLS[*]}, expected two"
  for first in "${LINK_CALLS[@]}"; do
    for errno in "${ERRNOS[@]}"; do FIRST_FAULT=$first sweep "$1" "$errno"; done
  done
}

# cut_short_by OUT CLEAN: OUT is the start of the diff CLEAN, then the
# message of a failed read on a line of its own.
cut_short_by() {
  local m size
  for m in 'Die Datei page.html kann nicht gelesen werden !\n\n' 'Die Hilfsdatei kann nicht angelegt werden !\n\n'; do
    # shellcheck disable=SC2059
    printf "$m" >"$1.message"
    as_stdout "$1.message"
    size=$(($(wc -c <"$1") - $(wc -c <"$1.message")))
    [ "$size" -gt 0 ] || continue
    cmp -s <(tail -c +$((size + 1)) "$1") "$1.message" || continue
    head -c "$size" "$1" >"$1.part"
    # The part ends with a newline of its own or one put before the message.
    if cmp -s "$1.part" <(head -c "$size" "$2"); then
      [ "$(tail -c 1 "$1.part" | od -An -c | tr -d ' ')" = '\n' ] && return 0
    fi
    cmp -s <(head -c $((size - 1)) "$1.part") <(head -c $((size - 1)) "$2") &&
      [ "$(tail -c 1 "$1.part" | od -An -c | tr -d ' ')" = '\n' ] &&
      [ "$(head -c $((size - 1)) "$2" | tail -c 1 | od -An -c | tr -d ' ')" != '\n' ] && return 0
  done
  return 1
}

# "--diff" with every call failing in turn: the clean run's diff with
# status 1, or status 2 and a message alone; only a read while the diff is
# printed may leave the part printed before the message. Nothing changes on
# disk and nothing is left in TMPDIR. A failing write of standard output
# loses what it writes, as the console's output is best effort, and the
# status stays.
test_sweep_diff() {
  local clean=$SUITE_TMP/clean.diff run=$SUITE_TMP/run.diff fixture=$SWEEP_ROOT/fixtures/diff calls at call
  local names same=0 messages=0 lost=0 cut=0
  make_fixture diff
  names=$(names_in "$fixture")
  run_at diff "$clean" 0
  [ "$RC" = 1 ] || fail "clean run: status $RC, $(head -c 300 "$clean.out")"
  [ "$(head -c 4 "$clean.out")" = "--- " ] || fail "clean run: no diff: $(head -c 300 "$clean.out")"
  [ "$(wc -c <"$clean.out")" -gt $((2 * 1024 * 1024)) ] || fail "clean run: a short diff"
  calls=$(head -1 "$clean.count")
  for at in $(seq 1 "$calls"); do
    case_row "--diff, call $at of $calls failing"
    run_at diff "$run" "$at"
    call=$(failed_call "$run.count")
    ran_cleanly "$run" || continue
    case $RC in
      1)
        if cmp -s "$run.out" "$clean.out"; then
          same=$((same + 1))
        elif [ "$call" = write_standard_output_bytes ] &&
          [ "$(wc -c <"$run.out")" -lt "$(wc -c <"$clean.out")" ]; then
          lost=$((lost + 1))
        else
          fail "$call failed: status 1, but another diff: $(head -c 200 "$run.out" | od -c | head -3)"
        fi
        ;;
      2)
        messages=$((messages + 1))
        if ! ends_with_message "$run.out" && ! { [ "$(head -1 "$run.count")" = "$at" ] && [ ! -s "$run.out" ]; }; then
          cut=$((cut + 1))
          [ "$call" = File::read_at ] && cut_short_by "$run.out" "$clean.out" ||
            fail "$call failed: status 2, but stdout is $(head -c 300 "$run.out" | od -c | head -4)"
        fi
        ;;
      *) fail "$call failed: status $RC: $(head -c 300 "$run.out")" ;;
    esac
    cmp -s "$run/page.html" "$fixture/page.html" || fail "the page changed"
    [ "$(state_of "$run/page.html")" = "$(cat "$run.page-before")" ] || fail "the page's state changed"
    [ "$(names_in "$run")" = "$names" ] || fail "names afterwards: $(names_in "$run"), before: $names"
  done
  printf -- '--diff: %d failure points, %d the clean diff, %d with output lost, %d a message (%d after part of the diff)\n' \
    "$calls" "$same" "$lost" "$messages" "$cut"
}

test_sweep_replace_text() { sweep_all t; }
test_sweep_replace_file_spilling() { sweep_all r; }
test_sweep_file_date() { sweep_all fd; }
# The conversion of a text and of a marked replace file into the page's
# charset fails as any call: a message, never a half-written section.
test_sweep_text_in_the_pages_charset() { sweep_all t-latin1; }
test_sweep_marked_replace_file() { sweep_all r-marked; }

# The step that puts the new page in place refused (the exchange, or the
# rename where there is none), and then every call after it failing in
# turn, as the run puts the earlier backup back: the run fails, the page
# is as it was, and the earlier backup still has a name, page.bak or one
# temporary name, whatever step of putting it back failed.
test_sweep_putting_the_earlier_backup_back() {
  local run=$SWEEP_ROOT/run.t calls at last=0 exchange=0 rename=0 fn m kept=0 FIRST_FAULT=
  make_fixture t
  run_at t "$run" 0
  calls=$(head -1 "$run.count")
  for ((at = 1; at <= calls; at++)); do
    run_at t "$run" "$at"
    fn=$(failed_call "$run.count")
    [ "$fn" = Directory::exchange ] && exchange=$at
    [ "$fn" = Directory::rename ] && rename=$at
  done
  last=$exchange
  [ "$last" != 0 ] || last=$rename
  [ "$last" != 0 ] || fail "no step that puts the new page in place"
  FIRST_FAULT=$last
  for ((m = 1; m <= 20; m++)); do
    case_row "call $last refused, then call $m after it"
    run_at t "$run" "$((last + m))"
    [ "$(head -1 "$run.count")" -ge "$((last + m))" ] || break
    [ "$RC" = 1 ] || fail "status $RC: $(tr -d . <"$run.out" | head -c 200)"
    cmp -s "$run/page.html" "$SWEEP_ROOT/fixtures/t/page.html" || fail "the page changed"
    if cmp -s "$run/page.bak" "$SWEEP_ROOT/fixtures/t/page.bak"; then
      kept=$((kept + 1))
    else
      local left
      left=$(cd "$run" && find . -maxdepth 1 -name "$STRAY_PATTERN" -exec cmp -s {} "$SWEEP_ROOT/fixtures/t/page.bak" \; -print)
      [ "$(wc -l <<<"$left")" = 1 ] && [ -n "$left" ] ||
        fail "the earlier backup is lost (names: $(names_in "$run"))"
    fi
  done
  [ "$m" -gt 1 ] || fail "no call after the refused step"
  printf 'the earlier backup put back: call %d refused, %d calls after it failing, %d left it at page.bak\n' \
    "$last" "$((m - 1))" "$kept"
}

# With --backup-dir, on the page's file system and on another (a tmpfs),
# each with an earlier backup below DIR: every call fails in turn, the
# folders made, the link or the copy and its rename among them. A run
# succeeds with the clean run's page and the old page below DIR, or fails
# with a message and leaves the page and the earlier backup as they were;
# never a temporary in either folder (a removal that fails after the switch
# may leave the earlier backup aside, as beside the page).
BACKUP_FS=""
if [ "$(id -u)" = 0 ] && mkdir "$SUITE_TMP/backup-fs" &&
  mount -t tmpfs -o size=32m tmpfs "$SUITE_TMP/backup-fs" 2>/dev/null; then
  BACKUP_FS=$SUITE_TMP/backup-fs
  on_exit "umount -l '$BACKUP_FS'"
fi

# run_backup_dir_at ROOT RUN AT ERRNO: a fresh page in RUN, DIR at ROOT/bk
# holding the earlier backup; the run with call AT failing. BACKUP is then
# the backup's path below DIR.
run_backup_dir_at() {
  local root=$1 run=$2 at=$3 errno=$4 real
  rm -rf "$run" "$run.tmp" "$root/bk"
  cp -a "$SWEEP_ROOT/fixtures/t" "$run"
  # PAGE_IS_LINK: the page a symbolic link to the file, backed up as a
  # link to the same target from the root.
  if [ -n "${PAGE_IS_LINK:-}" ]; then
    mv "$run/page.html" "$run/target.html" && ln -s target.html "$run/page.html"
  fi
  mkdir "$run.tmp"
  real=$(cd "$run" && pwd -P)
  BACKUP=$root/bk$real/page.bak
  mkdir -p "$(dirname "$BACKUP")"
  chmod -R 700 "$root/bk" && chmod 755 "$root/bk"
  mv "$run/page.bak" "$BACKUP"
  state_of "$run/page.html" >"$run.page-before"
  state_of "$BACKUP" >"$run.bak-before"
  (cd "$run" && TMPDIR=$run.tmp KLAMMERER_FAULT_AT=$at KLAMMERER_FAULT_ERRNO=$errno KLAMMERER_FAULT_COUNT=$run.count \
    exec "$KLAMMERER" --backup-dir="$root/bk" /t page.html nav neu >"$run.out" 2>"$run.err")
  RC=$?
}

sweep_backup_dir() {
  local root=$1 errno=$2 clean=$SWEEP_ROOT/clean.bk run=$SWEEP_ROOT/run.bk fixture=$SWEEP_ROOT/fixtures/t
  local calls at call left succeeded=0 failed=0 copies=0
  make_fixture t
  run_backup_dir_at "$root" "$clean" 0 ""
  [ "$RC" = 0 ] || fail "clean run: status $RC, $(head -c 300 "$clean.out")"
  cmp -s "$BACKUP" "$fixture/page.html" || fail "clean run: the backup is not the old page"
  calls=$(head -1 "$clean.count")
  for at in $(seq 1 "$calls"); do
    case_row "--backup-dir on $3, call $at of $calls failing with ${errno:-its own errno}"
    run_backup_dir_at "$root" "$run" "$at" "$errno"
    call=$(failed_call "$run.count")
    ran_cleanly "$run" || continue
    left=$(find "$run" "$(dirname "$BACKUP")" -maxdepth 1 -name "$STRAY_PATTERN")
    case $RC in
      0)
        succeeded=$((succeeded + 1))
        [ "$call" = Directory::link_into ] && copies=$((copies + 1))
        cmp -s "$run/page.html" "$clean/page.html" || fail "status 0, but the page is not the clean run's"
        cmp -s "$BACKUP" "$fixture/page.html" || fail "status 0, but the backup is not the old page"
        [ "$(mode_of "$BACKUP")" = "$(mode_of "$fixture/page.html")" ] || [ -n "${PAGE_IS_LINK:-}" ] ||
          fail "status 0, but the backup has mode $(mode_of "$BACKUP")"
        if [ -n "${PAGE_IS_LINK:-}" ]; then
          [ "$(readlink "$BACKUP")" = "$(cd "$run" && pwd -P)/target.html" ] || fail "status 0, but the backup leads to $(readlink "$BACKUP")"
          [ -L "$run/page.html" ] && fail "status 0, but the page is still the link"
        fi
        # As beside the page: the earlier backup set aside, or the old
        # page's name from before the exchange (on another file system the
        # old page itself, whose copy the backup is).
        if [ -n "$left" ]; then
          [ "$(echo "$left" | wc -l)" = 1 ] &&
            { cmp -s "$left" "$fixture/page.bak" || cmp -s "$left" "$fixture/page.html"; } ||
            fail "status 0 after $call failed, but left: $left"
        fi
        ;;
      1)
        failed=$((failed + 1))
        ends_with_message "$run.out" "${FAILURE_MESSAGES[@]}" "Die Sicherungsdatei ${BACKUP//%/%%} kann nicht angelegt werden !\n\n" ||
          { [ "$(head -1 "$run.count")" = "$at" ] && only_dots "$run.out"; } ||
          fail "$call failed: stdout is $(LC_ALL=C sed '1s/^\.*//' "$run.out" | head -c 300)"
        cmp -s "$run/page.html" "$fixture/page.html" || fail "$call failed, but the page changed"
        cmp -s "$BACKUP" "$fixture/page.bak" || fail "$call failed, but the earlier backup changed"
        [ "$(state_of "$run/page.html")" = "$(cat "$run.page-before")" ] || fail "$call failed, but the page's state changed"
        [ "$(state_of "$BACKUP")" = "$(cat "$run.bak-before")" ] || fail "$call failed, but the earlier backup's state changed"
        [ -z "$left" ] || fail "$call failed, and left: $left"
        [ -z "${PAGE_IS_LINK:-}" ] || [ -L "$run/page.html" ] || fail "$call failed, but the page is no link now"
        ;;
      *) fail "status $RC: $(head -c 300 "$run.out")" ;;
    esac
    [ "$(names_in "$(dirname "$BACKUP")")" = "page.bak " ] || [ -n "$left" ] ||
      fail "names below DIR afterwards: $(names_in "$(dirname "$BACKUP")")"
  done
  printf -- '--backup-dir on %s%s, %s: %d failure points, %d runs succeeded (%d by a copy after the link failed), %d failed with a message\n' \
    "$3" "${PAGE_IS_LINK:+, the page a link}" "${errno:-own errno}" "$calls" "$succeeded" "$copies" "$failed"
}

test_sweep_backup_dir_on_the_same_file_system() {
  local errno
  for errno in '' ENOENT EEXIST; do sweep_backup_dir "$SWEEP_ROOT" "$errno" "the same file system"; done
  PAGE_IS_LINK=1 sweep_backup_dir "$SWEEP_ROOT" "" "the same file system"
}

test_sweep_backup_dir_on_another_file_system() {
  [ -n "$BACKUP_FS" ] || skip_case "no tmpfs to be had (needs root)"
  local errno
  for errno in '' ENOENT EEXIST; do sweep_backup_dir "$BACKUP_FS" "$errno" "another file system"; done
}

# A list of two pages in two folders, each with an earlier backup, every
# platform call of the run failing in turn: a failure in one page's run
# leaves that page and its backup as they were and the other page patched
# (its run goes on); a failing read of the list ends the run with the
# list's message after the pages before it; nothing is ever left.
two_page_fixture() {
  local dir=$SUITE_TMP/fixtures/list f
  for f in a b; do
    mkdir -p "$dir/$f"
    printf '<p><!--NAV-->old %s<!--/NAV--></p>\nend\n' "$f" >"$dir/$f/page.html"
    printf 'earlier %s\n' "$f" >"$dir/$f/page.bak"
    touch -d '2001-02-03 04:05:06.123456789' "$dir/$f/page.html" "$dir/$f/page.bak"
  done
  printf 'a/page.html\0b/page.html\0' >"$dir/list"
}

# page_is DIR F: "patched" (the clean run's page, the old page as its
# backup), "as-it-was" (page and earlier backup untouched), or "broken".
page_is() {
  local run=$1/$2 clean=$SUITE_TMP/clean.list/$2 old=$SUITE_TMP/fixtures/list/$2
  if cmp -s "$run/page.html" "$clean/page.html" && cmp -s "$run/page.bak" "$old/page.html"; then
    echo patched
  elif cmp -s "$run/page.html" "$old/page.html" && cmp -s "$run/page.bak" "$old/page.bak" &&
    [ "$(state_of "$run/page.html")" = "$(cat "$1.$2.before")" ]; then
    echo as-it-was
  else
    echo broken
  fi
}

test_sweep_two_page_list() {
  local clean=$SUITE_TMP/clean.list run=$SUITE_TMP/run.list calls at rest a b first_kept=0 list_failed=0
  two_page_fixture
  run_list_at() {
    rm -rf "$2" "$2.tmp" && cp -a "$SUITE_TMP/fixtures/list" "$2" && mkdir "$2.tmp"
    state_of "$2/a/page.html" >"$2.a.before"
    state_of "$2/b/page.html" >"$2.b.before"
    (cd "$2" && TMPDIR=$2.tmp KLAMMERER_FAULT_AT=$1 KLAMMERER_FAULT_COUNT=$2.count \
      exec "$KLAMMERER" --files0-from=list -j 1 /t nav neu >"$2.out" 2>"$2.err")
    RC=$?
  }
  run_list_at 0 "$clean"
  [ "$RC" = 0 ] || die "clean run: status $RC, $(head -c 300 "$clean.out")"
  calls=$(head -1 "$clean.count")
  for at in $(seq "$calls"); do
    case_row "list, call $at of $calls failing"
    run_list_at "$at" "$run"
    a=$(page_is "$run" a) b=$(page_is "$run" b)
    rest=$(LC_ALL=C tr -d . <"$run.out" && printf x)
    rest=${rest%x}
    [ ! -s "$run.err" ] || fail "stderr: $(head -c 300 "$run.err")"
    # As in a single run, a removal that fails after a switch may leave
    # the earlier backup set aside, or a second name of the backup, and
    # nothing else.
    local left
    left=$(find "$run" -name "$STRAY_PATTERN")
    if [ "$RC" = 0 ] && [ "$(echo "$left" | wc -l)" = 1 ] && [ -n "$left" ] &&
      { cmp -s "$left" "$SUITE_TMP/fixtures/list/a/page.bak" || cmp -s "$left" "$SUITE_TMP/fixtures/list/b/page.bak" ||
        [ "$left" -ef "$run/a/page.bak" ] || [ "$left" -ef "$run/b/page.bak" ]; }; then
      rm -f "$left"
      left=
    fi
    [ -z "$left" ] || fail "left: $left"
    [ -z "$(find "$run.tmp" -mindepth 1)" ] || fail "left in TMPDIR"
    case "$RC $a $b" in
      "0 patched patched") ;;
      "1 as-it-was patched" | "1 patched as-it-was")
        [ "$a" = as-it-was ] && first_kept=$((first_kept + 1))
        case $rest in
          *"kann nicht gelesen werden !"* | *"existiert nicht !"* | *"geschrieben werden !"* | \
            *"angelegt werden !"* | "") ;;
          *) fail "status 1, but stdout: $rest" ;;
        esac
        ;;
      "1 patched patched" | "1 as-it-was as-it-was")
        # Only the list may fail so: before the first page, or after both.
        [ "$rest" = $'Die Datei list kann nicht gelesen werden !\n\n' ] ||
          [ "$rest" = $'\nDie Datei list kann nicht gelesen werden !\n\n' ] ||
          fail "status 1 with a:$a b:$b, stdout: $rest"
        list_failed=$((list_failed + 1))
        ;;
      *) fail "status $RC, a/page.html $a, b/page.html $b: $(head -c 300 "$run.out")" ;;
    esac
  done
  [ "$first_kept" -gt 0 ] || fail "no failure in the first page's run left the second one patched"
  [ "$list_failed" -gt 0 ] || fail "no failing read of the list"
  printf 'list: %d failure points, %d failed in the first page with the second patched, %d failed in the list\n' \
    "$calls" "$first_kept" "$list_failed"
}

# --- failed allocations -----------------------------------------------------

MEMORY_MSG='Nicht genug Speicher !\n\n'

# alloc_run DIR AT COMMAND...: COMMAND in DIR with allocation AT failing
# (0: none), ended after 20 s at most; RC, DIR.out, DIR.err, DIR.count.
alloc_run() {
  local dir=$1 at=$2
  shift 2
  (cd "$dir" && TMPDIR=$dir.tmp KLAMMERER_ALLOCATION_FAULT_AT=$at KLAMMERER_ALLOCATION_COUNT=$dir.count \
    exec timeout 20 "$KLAMMERER" "$@" >"$dir.out" 2>"$dir.err")
  RC=$?
}

# sweep_allocations CMD: every allocation of the run (every malloc and
# operator new of the process, through the fault build's seam) fails in
# turn. The run ends: with status 0 and the clean run's page, or with
# status 1, "Nicht genug Speicher !" and the page and the earlier backup as
# they were; nothing is left beside the page or in TMPDIR.
sweep_allocations() {
  local cmd=$1 clean=$SUITE_TMP/aclean.$1 run=$SUITE_TMP/arun.$1 fixture=$SWEEP_ROOT/fixtures/$1
  local calls at names succeeded=0 failed=0
  make_fixture "$cmd"
  names=$(names_in "$fixture")
  rm -rf "$clean" "$clean.tmp" && cp -a "$fixture" "$clean" && mkdir "$clean.tmp"
  # shellcheck disable=SC2046
  alloc_run "$clean" 0 $(args_of "$cmd")
  [ "$RC" = 0 ] || die "clean run: status $RC, $(head -c 300 "$clean.out")"
  [ -s "$clean.count" ] || skip_case "$KLAMMERER counts no allocations: not the fault build"
  calls=$(head -1 "$clean.count")
  for at in $(seq "$calls"); do
    case_row "$cmd, allocation $at of $calls failing"
    rm -rf "$run" "$run.tmp" && cp -a "$fixture" "$run" && mkdir "$run.tmp"
    # shellcheck disable=SC2046
    alloc_run "$run" "$at" $(args_of "$cmd")
    [ "$RC" != 124 ] || fail "the run did not end"
    ran_cleanly "$run" || continue
    case $RC in
      0)
        succeeded=$((succeeded + 1))
        only_dots "$run.out" || fail "status 0, but stdout $(head -c 300 "$run.out")"
        cmp -s "$run/page.html" "$clean/page.html" || fail "status 0, but the page is not the clean run's"
        cmp -s "$run/page.bak" "$fixture/page.html" || fail "status 0, but the backup is not the old page"
        ;;
      1)
        failed=$((failed + 1))
        ends_with_message "$run.out" "$MEMORY_MSG" ||
          fail "status 1, but stdout is $(LC_ALL=C sed '1s/^\.*//' "$run.out" | head -c 300)"
        cmp -s "$run/page.html" "$fixture/page.html" || fail "status 1, but the page changed"
        cmp -s "$run/page.bak" "$fixture/page.bak" || fail "status 1, but the backup changed"
        ;;
      *) fail "status $RC: $(head -c 300 "$run.out")" ;;
    esac
    [ "$(names_in "$run")" = "$names" ] || fail "names afterwards: $(names_in "$run"), before: $names"
  done
  [ "$failed" -gt 0 ] || fail "no failing allocation made the run fail"
  printf '%s: %d allocations, %d runs succeeded, %d failed with the message\n' \
    "$cmd" "$calls" "$succeeded" "$failed"
}

test_sweep_allocations_replace_text() { sweep_allocations t; }
test_sweep_allocations_replace_file_spilling() { sweep_allocations r; }
test_sweep_allocations_file_date() { sweep_allocations fd; }

# The two-page list on two workers with every allocation failing in turn:
# the run ends; each page is patched or as it was, the output is the
# pages' dots and for each page that failed the message, in list order.
test_sweep_allocations_two_page_list() {
  local clean=$SUITE_TMP/clean.list run=$SUITE_TMP/run.list calls at a b rest left succeeded=0 failed=0
  # Its threads' setup allocates through malloc, and a failure there stops
  # the process in the runtime itself.
  sanitized_build && skip_case "the sanitizers' runtime allocates for each thread (a sanitizer build)"
  two_page_fixture
  alloc_list_at() {
    rm -rf "$2" "$2.tmp" && cp -a "$SUITE_TMP/fixtures/list" "$2" && mkdir "$2.tmp"
    state_of "$2/a/page.html" >"$2.a.before"
    state_of "$2/b/page.html" >"$2.b.before"
    alloc_run "$2" "$1" --files0-from=list -j 2 /t nav neu
  }
  alloc_list_at 0 "$clean"
  [ "$RC" = 0 ] || die "clean run: status $RC, $(head -c 300 "$clean.out")"
  [ -s "$clean.count" ] || skip_case "$KLAMMERER counts no allocations: not the fault build"
  calls=$(head -1 "$clean.count")
  for at in $(seq "$calls"); do
    case_row "list on two workers, allocation $at of $calls failing"
    alloc_list_at "$at" "$run"
    [ "$RC" != 124 ] || fail "the run did not end"
    [ ! -s "$run.err" ] || fail "stderr: $(head -c 300 "$run.err")"
    left=$(find "$run" "$run.tmp" -mindepth 1 -name "$STRAY_PATTERN" -o -mindepth 1 -path "$run.tmp/*")
    [ -z "$left" ] || fail "left: $left"
    a=$(page_is "$run" a) b=$(page_is "$run" b)
    rest=$(LC_ALL=C tr -d . <"$run.out" && printf x)
    rest=${rest%x}
    case "$RC $a $b" in
      "0 patched patched")
        succeeded=$((succeeded + 1))
        cmp -s "$run.out" "$clean.out" || fail "status 0, but the output is not the clean run's"
        ;;
      "1 patched as-it-was" | "1 as-it-was patched" | "1 as-it-was as-it-was" | "1 patched patched")
        failed=$((failed + 1))
        # Each message on a line of its own: the page that failed, or the
        # run, which ends after the pages before it.
        case $rest in
          $'\nNicht genug Speicher !\n\n' | $'Nicht genug Speicher !\n\n' | \
            $'Nicht genug Speicher !\n\n\nNicht genug Speicher !\n\n' | \
            $'\nNicht genug Speicher !\n\n\nNicht genug Speicher !\n\n') ;;
          *) fail "status 1, but stdout: $rest" ;;
        esac
        # A page not patched got its message before the next one's dots.
        if [ "$a" = as-it-was ] && [ "$b" = patched ]; then
          LC_ALL=C grep -q '^Nicht genug Speicher !' "$run.out" || fail "b ran, but a's message is not first"
        fi
        ;;
      *) fail "status $RC, a/page.html $a, b/page.html $b: $(head -c 300 "$run.out")" ;;
    esac
  done
  printf 'list on two workers: %d allocations, %d runs succeeded, %d failed with the message\n' \
    "$calls" "$succeeded" "$failed"
}

# Workers that cannot be started: the thread that takes the signals, or
# some of the workers, or all of them. The run goes on with those it has
# (or on one thread), with the output and the pages of a run on one.
test_workers_that_cannot_be_started() {
  local at call seen_signals=0 seen_workers=0 f
  mkdir fixture
  for f in 1 2 3 4 5 6; do printf '<!--T-->alt %s<!--/T-->\n' "$f" >"fixture/p$f.html"; done
  printf 'p%s.html\0' 1 2 3 4 5 6 >fixture/list
  cp -a fixture clean
  (cd clean && "$KLAMMERER" --files0-from=list -j 1 /t t neu >../clean.out)
  for at in 3 4 5 6 7 4,5,6 5,6,7; do
    case_row "-j 3, calls $at failing"
    rm -rf run && cp -a fixture run
    (cd run && KLAMMERER_FAULT_AT=$at KLAMMERER_FAULT_COUNT=../count \
      exec "$KLAMMERER" --files0-from=list -j 3 /t t neu >../run.out 2>../run.err)
    RC=$?
    call=$(failed_call count)
    case $call in
      take_signals_on_a_thread) seen_signals=1 ;;
      Thread::start) seen_workers=1 ;;
      *) continue ;;
    esac
    expect_status 0
    cmp -s clean.out run.out || fail "output $(head -c 100 run.out)"
    for f in 1 2 3 4 5 6; do
      cmp -s "clean/p$f.html" "run/p$f.html" || fail "p$f.html not patched"
    done
  done
  [ "$seen_signals" = 1 ] || fail "no failing start of the signals' thread among the calls"
  [ "$seen_workers" = 1 ] || fail "no failing start of a worker among the calls"
}

# A read of the list that fails in its middle: the list is longer than the
# block it is read in (names spelt with a long "./././" in front), so a
# read comes between two pages. The pages before it are patched, none
# after it, and the run ends with the list's message.
test_a_failing_read_in_the_middle_of_a_list() {
  local i at calls call prefix patched mid=0 seen=""
  prefix=$(printf './%.0s' $(seq 1900))
  mkdir fixture
  for i in $(seq 10 29); do
    printf '<!--T-->alt<!--/T-->\n' >"fixture/p$i.html"
    printf '%sp%d.html\0' "$prefix" "$i" >>fixture/list
  done
  [ "$(wc -c <fixture/list)" -gt 65536 ] || fail "the list fits one block"
  cp -a fixture clean
  (cd clean && KLAMMERER_FAULT_COUNT=../count "$KLAMMERER" --files0-from=list -j 1 /t t neu >/dev/null)
  calls=$(head -1 count)
  for at in $(seq "$calls"); do
    rm -rf run && cp -a fixture run
    (cd run && KLAMMERER_FAULT_AT=$at KLAMMERER_FAULT_COUNT=../count \
      exec "$KLAMMERER" --files0-from=list -j 1 /t t neu >../out 2>&1)
    RC=$?
    call=$(failed_call count)
    [ "$call" = File::read ] || continue
    grep -q 'Die Datei list kann nicht gelesen werden !' out || continue
    case_row "call $at"
    expect_status 1
    patched=$(grep -l neu run/p*.html | wc -l)
    # Patched pages come first in the list, and nothing is left.
    for i in $(seq 10 $((9 + patched))); do
      grep -q neu "run/p$i.html" || fail "p$i.html is not patched, but a later page is"
    done
    [ -z "$(find run -name "$STRAY_PATTERN")" ] || fail "left: $(find run -name "$STRAY_PATTERN")"
    [ "$patched" -gt 0 ] && [ "$patched" -lt 20 ] && mid=$((mid + 1))
    seen+=" $at:$patched"
  done
  CURRENT=test_a_failing_read_in_the_middle_of_a_list
  [ "$mid" -gt 0 ] || fail "no failing read between two pages among the $calls calls:$seen"
}

test_sweep_large_file_date() {
  sweep_all fd-large
  # Where the file system shares no blocks the first clone says so and no
  # other is tried; where it does, the first clone is the writer's try.
  [ "$CLONES" -ge 1 ] || fail "the clean run made no clone"
}

test_sweep_large_file_date_on_xfs() {
  [ -n "${XFS:-}" ] || skip_case "$XFS_WHY"
  SWEEP_ROOT=$XFS
  sweep_all fd-large
  # The clones after the first one are swept only where they succeed.
  [ "$CLONES" -ge 3 ] || fail "the clean run on XFS made $CLONES clones, expected 3 or more"
  rm -rf "${XFS:?}"/*
}

XFS_WHY="not root: no loop device mounted"
if [ "$(id -u)" = 0 ]; then
  mount_cow_fs xfs 512 && XFS=$COW_MOUNT || XFS_WHY=$COW_WHY
fi

run_suite
