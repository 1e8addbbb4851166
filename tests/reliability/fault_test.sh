#!/usr/bin/env bash
# Makes writes and reads fail in every way we can arrange and checks the
# same promise each time: a German message, status 1, the source exactly as
# it was (content, mode, modification time), the earlier backup untouched,
# and no temporary left, neither beside the page nor in TMPDIR.
source "$(dirname "$0")/../e2e/lib.sh" "$1"
source "$(dirname "$0")/common.sh"

OLD_TIME='2001-02-03 04:05:06.123456789'
WRITE_MSG='Die Datei page.html kann nicht geschrieben werden !\n\n'
READ_MSG='Die Datei page.html kann nicht gelesen werden !\n\n'
BACKUP_MSG='Die Sicherungsdatei page.bak kann nicht angelegt werden !\n\n'
SPILL_MSG='Die Hilfsdatei kann nicht angelegt werden !\n\n'
MISSING_REPLACE_MSG='Die Datei nav.txt existiert nicht !\n\n'
MISSING_SOURCE_MSG='Die Datei page.html existiert nicht !\n\n'

# A page of about KIB KiB with a few NAV sections, an earlier backup, a
# replace file with the token, and a private TMPDIR; all of it recorded so
# that unchanged() can compare.
setup() {
  local kib=${1:-64}
  python3 - "$kib" <<'EOF'
import sys
kib = int(sys.argv[1])
lines, size, i = [], 0, 0
while size < kib * 1024:
    line = "<p><!--NAV-->old %d<!--/NAV--></p>\n" % i if i % 500 == 0 else "line %06d \xfc %s\n" % (i, "x" * (i % 70))
    lines.append(line); size += len(line); i += 1
open("page.html", "w", encoding="latin-1", newline="").write("".join(lines))
EOF
  printf 'earlier\n' >page.bak
  printf '<nav>\n<!--ORIGINALTEXT-->\n</nav>\n' >nav.txt
  chmod 640 page.html
  touch -d "$OLD_TIME" page.html page.bak
  mkdir -p "$SUITE_TMP/tmp.$BASHPID"
  export TMPDIR=$SUITE_TMP/tmp.$BASHPID
  record page.html page.bak
}

# Each case runs in a subshell of its own, so REC is the case's.
record() {
  local f
  : "${REC:=$(mktemp -d "$SUITE_TMP/rec.XXXXXX")}"
  for f in "$@"; do
    cp -p "$f" "$REC/$f"
    echo "$(mode_of "$f") $(mtime_of "$f")" >"$REC/$f.meta"
  done
}

# unchanged FILE...: content, mode and modification time as recorded.
unchanged() {
  local f
  for f in "$@"; do
    if [ ! -f "$f" ] || [ -L "$f" ]; then
      fail "$f is gone or no longer a regular file"
      continue
    fi
    cmp -s "$f" "$REC/$f" || fail "$f changed"
    [ "$(mode_of "$f") $(mtime_of "$f")" = "$(cat "$REC/$f.meta")" ] ||
      fail "$f: mode and time $(mode_of "$f") $(mtime_of "$f"), were $(cat "$REC/$f.meta")"
  done
}

# Runs a command with stdout through a pipe into OUT (a size limit must
# not hit the dots or the message); the command's status goes to RC.
run_via_pipe() {
  "$@" 2>"$ERR_FILE" | cat >"$OUT_FILE"
  RC=${PIPESTATUS[0]}
}

# Where stdout and stderr go; a case on a full disk moves them off it.
OUT_FILE=OUT
ERR_FILE=ERR

# expect_failure MESSAGE: status 1, stdout is the dots (if any), a newline
# after them and the message, byte for byte; nothing left behind.
expect_failure() {
  expect_status 1
  local want=$SUITE_TMP/want.$BASHPID dots
  dots=$(LC_ALL=C awk 'NR == 1 { match($0, /^\.*/); print RLENGTH; exit }' "$OUT_FILE")
  dots=${dots:-0}
  {
    head -c "$dots" /dev/zero | tr '\0' '.'
    [ "$dots" -gt 0 ] && printf '\n'
    printf "$1"
  } >"$want"
  cmp -s "$OUT_FILE" "$want" ||
    fail "stdout: $dots dots and $(tail -c +$((dots + 1)) "$OUT_FILE" | head -c 300 | od -An -c | tr -s ' ' | tr -d '\n'), expected: $1"
  no_leftovers
}

no_leftovers() {
  local left tmp=${TMPDIR:-/tmp}
  left=$(find . -maxdepth 1 -name "$STRAY_PATTERN")
  [ -z "$left" ] || fail "temporaries left: $left"
  # A private TMPDIR must stay empty; the shared /tmp can only be searched.
  if [ "$tmp" != /tmp ]; then
    [ -z "$(find "$tmp" -mindepth 1 2>/dev/null)" ] || fail "files left in TMPDIR: $(ls -A "$tmp")"
  fi
}

# Cases that act as nobody need root to set them up (CI runs as root).
need_root() {
  [ "$(id -u)" = 0 ] && return 0
  echo "SKIP $CURRENT: needs root to act as nobody"
  return 1
}

# --- writes that fail ------------------------------------------------------

# A file-size limit at many offsets of the new page, for both commands; the
# last limit is enough and must succeed, so the limit itself is proven.
test_write_fails_at_every_offset() {
  local cmd limit kib failures=0
  for cmd in t r; do
    setup 1200
    local args=(/t page.html nav neu)
    [ $cmd = r ] && args=(/r page.html nav nav.txt)
    # The size of the new page, from a run without a limit elsewhere.
    mkdir ref && cp -p page.html nav.txt ref/ && (cd ref && "$KLAMMERER" "${args[@]}" >/dev/null)
    kib=$((($(stat -c %s ref/page.html) + 1023) / 1024))
    rm -rf ref
    for limit in 0 1 3 $(seq 17 41 $((kib - 2))) $((kib - 1)); do
      run_via_pipe bash -c 'ulimit -f "$1" && shift && exec "$@"' _ "$limit" "$KLAMMERER" "${args[@]}"
      expect_failure "$WRITE_MSG"
      unchanged page.html page.bak
      failures=$((failures + 1))
    done
    run_via_pipe bash -c 'ulimit -f "$1" && shift && exec "$@"' _ "$kib" "$KLAMMERER" "${args[@]}"
    expect_status 0
    cmp -s page.bak "$REC/page.html" || fail "$cmd: backup is not the old page"
    rm -rf ./* "$TMPDIR"
  done
  echo "write limits tried: $failures failing, 2 sufficient"
}

# The old content of a large section goes aside in TMPDIR; when that fails
# the run fails the same way.
test_spill_fails() {
  python3 -c "
open('page.html', 'w').write('a<!--NAV-->\n' + 'old line\n' * 300000 + '<!--/NAV-->b\n')"
  printf 'earlier\n' >page.bak
  printf '[<!--ORIGINALTEXT-->]\n' >nav.txt
  touch -d "$OLD_TIME" page.html page.bak
  record page.html page.bak
  mkdir -p "$SUITE_TMP/tmp.$BASHPID"
  local how
  for how in limit missing-tmpdir; do
    if [ $how = limit ]; then
      # Enough for the new page's beginning, not for the 2.6 MB aside.
      TMPDIR=$SUITE_TMP/tmp.$BASHPID run_via_pipe bash -c 'ulimit -f 1500 && exec "$@"' _ \
        "$KLAMMERER" /r page.html nav nav.txt
    else
      TMPDIR=$PWD/no-such-dir run_via_pipe "$KLAMMERER" /r page.html nav nav.txt
    fi
    TMPDIR=$SUITE_TMP/tmp.$BASHPID expect_failure "$SPILL_MSG"
    expect_absent no-such-dir
    unchanged page.html page.bak
  done
}

# A small tmpfs for a full disk: the page and its new version must both fit,
# so the fill levels below leave too little room for the new one.
test_disk_full() {
  local mnt=$SUITE_TMP/small.$BASHPID
  mkdir "$mnt"
  if ! mount -t tmpfs -o size=2m tmpfs "$mnt" 2>/dev/null; then
    echo "SKIP test_disk_full: cannot mount a tmpfs here (not root, or no CAP_SYS_ADMIN)"
    return
  fi
  # shellcheck disable=SC2064
  trap "cd / && umount '$mnt'" EXIT
  OUT_FILE=$SUITE_TMP/out.$BASHPID ERR_FILE=$SUITE_TMP/err.$BASHPID
  cd "$mnt" || return
  setup 600
  local size free_kib
  size=$(stat -c %s page.html)
  for free_kib in 0 4 64 300 580; do
    rm -f filler
    local avail
    avail=$(df -k --output=avail . | tail -1)
    head -c $(((avail - free_kib) * 1024)) /dev/zero >filler 2>/dev/null
    run_via_pipe "$KLAMMERER" /t page.html nav neu
    expect_failure "$WRITE_MSG"
    unchanged page.html page.bak
    run_via_pipe "$KLAMMERER" /r page.html nav nav.txt
    expect_failure "$WRITE_MSG"
    unchanged page.html page.bak
  done
  rm -f filler
  run_via_pipe "$KLAMMERER" /t page.html nav neu
  expect_status 0
  [ "$(stat -c %s page.bak)" = "$size" ] || fail "with room the run should have worked"

  # The capture's scratch file on a full disk.
  cd "$OLDPWD" || return
  python3 -c "
open('page.html', 'w').write('a<!--NAV-->\n' + 'old line\n' * 300000 + '<!--/NAV-->b\n')"
  printf '[<!--ORIGINALTEXT-->]\n' >nav.txt
  printf 'earlier\n' >page.bak
  touch -d "$OLD_TIME" page.html page.bak
  record page.html page.bak
  rm -f "$mnt"/*
  head -c $((($(df -k --output=avail "$mnt" | tail -1) - 8) * 1024)) /dev/zero >"$mnt/filler" 2>/dev/null
  TMPDIR=$mnt run_via_pipe "$KLAMMERER" /r page.html nav nav.txt
  expect_failure "$SPILL_MSG"
  unchanged page.html page.bak
  [ "$(ls -A "$mnt")" = filler ] || fail "left on the full disk: $(ls -A "$mnt")"
}

# --- sources and backups that cannot be used --------------------------------

test_source_is_a_directory() {
  mkdir page.html && touch page.html/inside
  k /t page.html nav neu
  expect_failure "$MISSING_SOURCE_MSG"
  [ -d page.html ] && [ -e page.html/inside ] || fail "the directory changed"
  expect_absent page.bak
}

test_source_is_a_fifo() {
  mkfifo page.html
  printf 'earlier\n' >page.bak
  record page.bak
  run_via_pipe timeout 20 "$KLAMMERER" /t page.html nav neu
  expect_failure "$READ_MSG"
  [ -p page.html ] || fail "the FIFO is gone"
  unchanged page.bak
}

test_source_unreadable_as_nobody() {
  need_root || return
  setup
  chown nobody page.html && chmod 200 page.html
  record page.html
  chmod 777 .
  run_via_pipe as_nobody "$KLAMMERER" /t page.html nav neu
  expect_failure "$MISSING_SOURCE_MSG"
  unchanged page.html page.bak
}

# Holds the program in its run: its dots go to a pipe that is not read until
# the program blocks on it; then CHANGE runs, and the pipe is drained.
# The page must have well over 128 Ki lines before its first section.
run_held() {
  local change=$1
  shift
  local fifo=$SUITE_TMP/fifo.$BASHPID
  mkfifo "$fifo"
  exec {hold}<>"$fifo"
  "$@" >"$fifo" 2>ERR &
  local pid=$!
  exec {drain}<"$fifo"
  exec {hold}>&-
  local i state=""
  for ((i = 0; i < 3000; i++)); do
    state=$(cut -d' ' -f1,2 "/proc/$pid/syscall" 2>/dev/null)
    [ "$state" = "1 0x1" ] && break   # blocked in write(1, ...)
    [ -d "/proc/$pid" ] || break
    nap 0.01
  done
  [ "$state" = "1 0x1" ] || fail "the program never blocked on its output (state '$state')"
  eval "$change"
  cat <&"$drain" >OUT
  exec {drain}<&-
  wait "$pid"
  RC=$?
  rm -f "$fifo"
}

make_long_page() {
  python3 -c "
open('page.html', 'w').write('x\n' * 1500000 + '<p><!--NAV-->old<!--/NAV--></p>\n')"
  printf 'earlier\n' >page.bak
  printf '<nav>\n<!--ORIGINALTEXT-->\n</nav>\n' >nav.txt
  touch -d "$OLD_TIME" page.html page.bak
  record page.html page.bak
}

test_source_removed_during_the_run() {
  make_long_page
  run_held 'rm page.html' "$KLAMMERER" /t page.html nav neu
  expect_failure "$WRITE_MSG"
  expect_absent page.html
  unchanged page.bak
}

# Another program cuts the page short while it is read (the reader may map
# it: a shrinking mapped file faults). However much is left, the run must
# say it could not read the page, and leave no temporary.
test_source_truncated_during_the_run() {
  local size
  for size in 0 1000 500000 2000000; do
    python3 -c "
open('page.html', 'w').write('x\n' * 1500000 + 'y' * 5000000 + '\n<p><!--NAV-->old<!--/NAV--></p>\n')"
    printf 'earlier\n' >page.bak
    record page.bak
    run_held "truncate -s $size page.html" "$KLAMMERER" /t page.html nav neu
    CURRENT="test_source_truncated_during_the_run to $size bytes"
    expect_failure "$READ_MSG"
    [ "$(stat -c %s page.html)" = "$size" ] || fail "page.html is not as the other program left it"
    unchanged page.bak
  done
}

test_replace_file_removed_during_the_run() {
  make_long_page
  run_held 'rm nav.txt' "$KLAMMERER" /r page.html nav nav.txt
  expect_failure "$MISSING_REPLACE_MSG"
  unchanged page.html page.bak
}

test_replace_file_unreadable_during_the_run_as_nobody() {
  need_root || return
  make_long_page
  chown nobody page.html page.bak nav.txt
  chmod 777 .
  record page.html page.bak
  # As nobody, so that the lost right to read means something.
  run_held 'chmod 000 nav.txt' setpriv --reuid=nobody --regid=nogroup --clear-groups \
    "$KLAMMERER" /r page.html nav nav.txt
  expect_failure "$MISSING_REPLACE_MSG"
  unchanged page.html page.bak
}

test_unwritable_directory_as_nobody() {
  need_root || return
  setup
  chown nobody page.html page.bak nav.txt
  record page.html page.bak
  chmod 755 .   # root's: nobody may write the page, not the directory
  local cmd
  for cmd in "/t page.html nav neu" "/r page.html nav nav.txt"; do
    # shellcheck disable=SC2086
    run_via_pipe as_nobody "$KLAMMERER" $cmd
    expect_failure "$WRITE_MSG"
    unchanged page.html page.bak
  done
}

# In a sticky directory nobody may not replace root's backup.
test_foreign_backup_in_sticky_directory_as_nobody() {
  need_root || return
  setup
  chown nobody page.html nav.txt
  chmod 1777 .
  record page.html
  run_via_pipe as_nobody "$KLAMMERER" /t page.html nav neu
  expect_failure "$BACKUP_MSG"
  unchanged page.html page.bak
}

test_directory_where_the_backup_goes() {
  local content
  for content in empty full; do
    setup
    rm page.bak && mkdir page.bak
    [ $content = full ] && printf 'keep\n' >page.bak/file
    run_via_pipe "$KLAMMERER" /t page.html nav neu
    expect_failure "$BACKUP_MSG"
    unchanged page.html
    [ -d page.bak ] || fail "the directory page.bak is gone"
    [ $content = full ] && { [ "$(cat page.bak/file)" = keep ] || fail "page.bak/file changed"; }
    rm -rf ./*
  done
}

test_read_only_replace_file_as_nobody() {
  need_root || return
  setup
  chown nobody page.html page.bak
  chmod 444 nav.txt
  chmod 777 .
  record page.html page.bak
  run_via_pipe as_nobody "$KLAMMERER" /r page.html nav nav.txt
  expect_failure "$MISSING_REPLACE_MSG"
  unchanged page.html page.bak
}

test_replace_file_is_a_directory() {
  setup
  rm nav.txt && mkdir nav.txt
  run_via_pipe "$KLAMMERER" /r page.html nav nav.txt
  expect_failure "$MISSING_REPLACE_MSG"
  unchanged page.html page.bak
}

run_suite
