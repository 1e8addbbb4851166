#!/usr/bin/env bash
# Makes writes and reads fail in every way we can arrange and checks the
# same promise each time: a German message, status 1, the source exactly as
# it was (content, mode, modification time), the earlier backup untouched,
# and no temporary left, neither beside the page nor in TMPDIR.
source "$(dirname "$0")/../lib/harness.sh"

WRITE_MSG='Die Datei page.html kann nicht geschrieben werden !\n\n'
READ_MSG='Die Datei page.html kann nicht gelesen werden !\n\n'
BACKUP_MSG='Die Sicherungsdatei page.bak kann nicht angelegt werden !\n\n'
SPILL_MSG='Die Hilfsdatei kann nicht angelegt werden !\n\n'
MISSING_REPLACE_MSG='Die Datei nav.txt existiert nicht !\n\n'
MISSING_SOURCE_MSG='Die Datei page.html existiert nicht !\n\n'

# What must stay of a file: its content, mode and modification time.
SNAPSHOT_STATE='%a %.9Y'

# A page of about KIB KiB with a few NAV sections, an earlier backup, a
# replace file with the token, and a private TMPDIR; all of it recorded so
# that expect_unchanged can compare.
setup() {
  local kib=${1:-64}
  gen_page page.html --latin1 --parts "markup:${kib}K:500"
  printf 'earlier\n' >page.bak
  printf '<nav>\n<!--ORIGINALTEXT-->\n</nav>\n' >nav.txt
  chmod 640 page.html
  set_old_time page.html page.bak
  private_tmpdir
  snapshot page.html page.bak
}

# A page whose one section is large enough to go aside in TMPDIR (some
# 2.6 MB), an earlier backup and a replace file with the token, recorded.
setup_large_section() {
  gen_page page.html --parts section:180000
  printf 'earlier\n' >page.bak
  printf '[<!--ORIGINALTEXT-->]\n' >nav.txt
  set_old_time page.html page.bak
  snapshot page.html page.bak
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
      k_file_size_limit "$limit" "${args[@]}"
      expect_failure "$WRITE_MSG"
      expect_unchanged page.html page.bak
      failures=$((failures + 1))
    done
    k_file_size_limit "$kib" "${args[@]}"
    expect_status 0
    cmp -s page.bak "$(snapshot_of page.html).data" || fail "$cmd: backup is not the old page"
    rm -rf ./* "$TMPDIR"
  done
  echo "write limits tried: $failures failing, 2 sufficient"
}

# The old content of a large section goes aside in TMPDIR; when that fails
# the run fails the same way.
test_spill_fails() {
  setup_large_section
  mkdir -p "$SUITE_TMP/tmp.$BASHPID"
  local how
  for how in limit missing-tmpdir; do
    if [ $how = limit ]; then
      # Enough for the new page's beginning, not for the 2.6 MB aside.
      TMPDIR=$SUITE_TMP/tmp.$BASHPID k_file_size_limit 1500 /r page.html nav nav.txt
    else
      TMPDIR=$PWD/no-such-dir run_via_pipe "$KLAMMERER" /r page.html nav nav.txt
    fi
    TMPDIR=$SUITE_TMP/tmp.$BASHPID expect_failure "$SPILL_MSG"
    expect_absent no-such-dir
    expect_unchanged page.html page.bak
  done
}

# A small tmpfs for a full disk: the page and its new version must both fit,
# so the fill levels below leave too little room for the new one.
test_disk_full() {
  local mnt=$SUITE_TMP/small.$BASHPID
  mkdir "$mnt"
  if ! mount -t tmpfs -o size=2m tmpfs "$mnt" 2>/dev/null; then
    skip_case "cannot mount a tmpfs here (not root, or no CAP_SYS_ADMIN)"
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
    expect_unchanged page.html page.bak
    run_via_pipe "$KLAMMERER" /r page.html nav nav.txt
    expect_failure "$WRITE_MSG"
    expect_unchanged page.html page.bak
  done
  rm -f filler
  run_via_pipe "$KLAMMERER" /t page.html nav neu
  expect_status 0
  [ "$(stat -c %s page.bak)" = "$size" ] || fail "with room the run should have worked"

  # The capture's scratch file on a full disk.
  cd "$OLDPWD" || return
  setup_large_section
  rm -f "$mnt"/*
  head -c $((($(df -k --output=avail "$mnt" | tail -1) - 8) * 1024)) /dev/zero >"$mnt/filler" 2>/dev/null
  TMPDIR=$mnt run_via_pipe "$KLAMMERER" /r page.html nav nav.txt
  expect_failure "$SPILL_MSG"
  expect_unchanged page.html page.bak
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
  snapshot page.bak
  run_via_pipe timeout 20 "$KLAMMERER" /t page.html nav neu
  expect_failure "$READ_MSG"
  [ -p page.html ] || fail "the FIFO is gone"
  expect_unchanged page.bak
}

test_source_unreadable_as_nobody() {
  need_root
  setup
  chown nobody page.html && chmod 200 page.html
  snapshot page.html
  chmod 777 .
  run_via_pipe as_nobody "$KLAMMERER" /t page.html nav neu
  expect_failure "$MISSING_SOURCE_MSG"
  expect_unchanged page.html page.bak
}

test_source_removed_during_the_run() {
  make_long_page
  run_held 'rm page.html' "$KLAMMERER" /t page.html nav neu
  expect_failure "$WRITE_MSG"
  expect_absent page.html
  expect_unchanged page.bak
}

# Another program cuts the page short while it is read (the reader may map
# it: a shrinking mapped file faults). However much is left, the run must
# say it could not read the page, and leave no temporary.
test_source_truncated_during_the_run() {
  local size
  for size in 0 1000 500000 2000000; do
    gen_page page.html --parts lines:1500000:x line:5000000:y section:0
    printf 'earlier\n' >page.bak
    snapshot page.bak
    run_held "truncate -s $size page.html" "$KLAMMERER" /t page.html nav neu
    CURRENT="test_source_truncated_during_the_run to $size bytes"
    expect_failure "$READ_MSG"
    [ "$(stat -c %s page.html)" = "$size" ] || fail "page.html is not as the other program left it"
    expect_unchanged page.bak
  done
}

test_replace_file_removed_during_the_run() {
  make_long_page
  run_held 'rm nav.txt' "$KLAMMERER" /r page.html nav nav.txt
  expect_failure "$MISSING_REPLACE_MSG"
  expect_unchanged page.html page.bak
}

# A replace file that another program turns into a device while the page
# is read is refused from its status when it is needed, without an open
# (which this device would fail, as missing).
test_replace_file_turned_device_during_the_run() {
  make_long_page
  make_driverless_device dev.node
  run_held 'mv dev.node nav.txt' "$KLAMMERER" /r page.html nav nav.txt
  expect_failure 'Die Datei nav.txt kann nicht gelesen werden !\n\n'
  expect_unchanged page.html page.bak
  [ -c nav.txt ] || fail "nav.txt is no longer the device"
}

test_replace_file_unreadable_during_the_run_as_nobody() {
  need_root
  make_long_page
  chown nobody page.html page.bak nav.txt
  chmod 777 .
  snapshot page.html page.bak
  # As nobody, so that the lost right to read means something.
  run_held 'chmod 000 nav.txt' "${AS_NOBODY[@]}" "$KLAMMERER" /r page.html nav nav.txt
  expect_failure "$MISSING_REPLACE_MSG"
  expect_unchanged page.html page.bak
}

test_unwritable_directory_as_nobody() {
  need_root
  setup
  chown nobody page.html page.bak nav.txt
  snapshot page.html page.bak
  chmod 755 .   # root's: nobody may write the page, not the directory
  local cmd
  for cmd in "/t page.html nav neu" "/r page.html nav nav.txt"; do
    # shellcheck disable=SC2086
    run_via_pipe as_nobody "$KLAMMERER" $cmd
    expect_failure "$WRITE_MSG"
    expect_unchanged page.html page.bak
  done
}

# In a sticky directory nobody may not replace root's backup.
test_foreign_backup_in_sticky_directory_as_nobody() {
  need_root
  setup
  chown nobody page.html nav.txt
  chmod 1777 .
  snapshot page.html
  run_via_pipe as_nobody "$KLAMMERER" /t page.html nav neu
  expect_failure "$BACKUP_MSG"
  expect_unchanged page.html page.bak
}

test_directory_where_the_backup_goes() {
  local content
  for content in empty full; do
    setup
    rm page.bak && mkdir page.bak
    [ $content = full ] && printf 'keep\n' >page.bak/file
    run_via_pipe "$KLAMMERER" /t page.html nav neu
    expect_failure "$BACKUP_MSG"
    expect_unchanged page.html
    [ -d page.bak ] || fail "the directory page.bak is gone"
    [ $content = full ] && { [ "$(cat page.bak/file)" = keep ] || fail "page.bak/file changed"; }
    rm -rf ./*
  done
}

test_read_only_replace_file_as_nobody() {
  need_root
  setup
  chown nobody page.html page.bak
  chmod 444 nav.txt
  chmod 777 .
  snapshot page.html page.bak
  run_via_pipe as_nobody "$KLAMMERER" /r page.html nav nav.txt
  expect_failure "$MISSING_REPLACE_MSG"
  expect_unchanged page.html page.bak
}

test_replace_file_is_a_directory() {
  setup
  rm nav.txt && mkdir nav.txt
  run_via_pipe "$KLAMMERER" /r page.html nav nav.txt
  expect_failure "$MISSING_REPLACE_MSG"
  expect_unchanged page.html page.bak
}

run_suite
