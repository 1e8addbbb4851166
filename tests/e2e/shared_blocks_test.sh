#!/usr/bin/env bash
# Pages on file systems that share blocks between files (XFS with reflink
# and btrfs, each a loop-mounted image of its own): the new page must be
# byte for byte what the same run makes on a file system that shares
# nothing, whatever the edit, and the blocks it keeps unchanged must be
# shared with the old page (its backup) instead of written again.
# Needs root and loop devices: where an image cannot be mounted, its cases
# are skipped and say why.
source "$(dirname "$0")/../lib/harness.sh"

STAMP_LINE='<p>Stand: <!--FILEDATE-->2000-01-01<!--/FILEDATE--></p>'
NAV_LINE='<p><!--NAV-->ABCDEFGH<!--/NAV--></p>'

[ "$(id -u)" = 0 ] || skip_suite "not root: loop devices cannot be mounted"
mount_cow_fs xfs 512 && XFS=$COW_MOUNT || XFS_WHY=$COW_WHY
mount_cow_fs btrfs 256 && BTRFS=$COW_MOUNT || BTRFS_WHY=$COW_WHY
[ -n "${XFS:-}" ] || [ -n "${BTRFS:-}" ] || skip_suite "${XFS_WHY:-}; ${BTRFS_WHY:-}"

# The file system a case runs on: its mount point in FS_DIR, or the case
# is skipped.
on_fs() {
  case $1 in
    xfs) [ -n "${XFS:-}" ] || skip_case "$XFS_WHY"; FS_DIR=$XFS ;;
    btrfs) [ -n "${BTRFS:-}" ] || skip_case "$BTRFS_WHY"; FS_DIR=$BTRFS ;;
  esac
}

# make_page NAME PARTS...: the page NAME from genpage parts, "stamp" (the
# FILEDATE line) and "nav" (the NAV section, 8 bytes of old content).
make_page() {
  local name=$1 part parts=()
  shift
  for part in "$@"; do
    case $part in
      stamp) parts+=("lines:1:$STAMP_LINE") ;;
      nav) parts+=("lines:1:$NAV_LINE") ;;
      *) parts+=("$part") ;;
    esac
  done
  gen_page "$name" --parts "${parts[@]}"
}

# The edits: a name, the command (PAGE for the page), the page's parts, and
# how much of the new page must be shared with the old one at least (KiB).
EDITS='
stamp at the start|/fd PAGE|stamp markup:3M:0|2900
stamp in the middle|/fd PAGE|markup:1500K:0 stamp markup:1500K:0|2800
stamp at the end|/fd PAGE|markup:3M:0 stamp|2900
three stamps 600 KiB apart|/fd PAGE|markup:600K:0 stamp markup:600K:0 stamp markup:600K:0 stamp|1500
text of the same length in the middle|/t PAGE nav abcdefgh|markup:1M:0 nav markup:2M:0|2900
text of another length before a long tail|/t PAGE nav "ein viel laengerer Text"|nav markup:3M:0|0
shorter text after a long head|/t PAGE nav x|markup:3M:0 nav lines:3:tail|2900
longer text after a long head|/t PAGE nav "ein viel laengerer Text"|markup:3M:0 nav|2900
sections every 500 lines, a new text|/t PAGE nav neu|markup:3M:500|0
replace file of the token alone|/r PAGE nav token.txt|markup:1M:0 nav markup:2M:0|2900
a page smaller than a block|/fd PAGE|stamp|0
stamps 40 KiB apart, too close to share|/fd PAGE|line:40000:a stamp line:40000:b stamp line:40000:c stamp line:40000:d stamp line:40000:e stamp line:40000:f stamp line:40000:g stamp line:40000:h|0
stamps 100 KiB apart|/fd PAGE|line:100000:a stamp line:100000:b stamp line:100000:c stamp line:100000:d|250
'

# run_edit DIR CMD: CMD with PAGE for DIR/page.html, in DIR; leaves RC,
# DIR.out.
run_edit() {
  local dir=$1 cmd=${2//PAGE/page.html}
  printf '<!--ORIGINALTEXT-->' >"$dir/token.txt"
  (cd "$dir" && eval "\"\$KLAMMERER\" $cmd" >"$dir.out" 2>&1)
  RC=$?
}

# check_edits FS: every edit on FS against the same run in the case's own
# directory (the file system of TMPDIR, which shares nothing).
check_edits() {
  local name cmd parts least plain shared size
  on_fs "$1"
  while IFS='|' read -r name cmd parts least; do
    [ -n "$name" ] || continue
    case_row "$1: $name"
    plain=$PWD/plain
    rm -rf "$plain" "$FS_DIR/edit"
    mkdir "$plain" "$FS_DIR/edit"
    # shellcheck disable=SC2086
    make_page "$plain/page.html" $parts
    # The page must not share with its source before the run.
    cp --reflink=never -p "$plain/page.html" "$FS_DIR/edit/page.html"
    run_edit "$plain" "$cmd"
    local plain_rc=$RC
    run_edit "$FS_DIR/edit" "$cmd"
    [ "$plain_rc" = 0 ] || fail "the plain run failed: $(head -c 200 "$plain.out")"
    [ "$RC" = "$plain_rc" ] || fail "status $RC, plain $plain_rc: $(head -c 200 "$FS_DIR/edit.out")"
    cmp -s "$FS_DIR/edit.out" "$plain.out" || fail "stdout differs from the plain run's"
    cmp "$FS_DIR/edit/page.html" "$plain/page.html" || fail "the page differs from the plain run's"
    cmp -s "$FS_DIR/edit/page.bak" "$plain/page.bak" || fail "the backup differs from the old page"
    case $cmd in
      /r*) ;;  # the token alone gives the old page back
      *) cmp -s "$plain/page.bak" "$plain/page.html" && fail "the edit changed nothing: no test" ;;
    esac
    case $cmd in
      /fd*)
        [ "$(stat -c %y "$FS_DIR/edit/page.html")" = "$(stat -c %y "$plain/page.html")" ] ||
          fail "the page's time differs from the plain run's"
        ;;
    esac
    shared=$(shared_bytes "$FS_DIR/edit/page.html")
    size=$(stat -c %s "$FS_DIR/edit/page.html")
    if [ "$least" = 0 ]; then
      # Nothing at the same offset modulo a block, or nothing worth a clone.
      [ "$shared" = 0 ] || fail "$shared bytes shared, none expected"
    else
      [ "$shared" -ge $((least * 1024)) ] || fail "only $shared of $size bytes shared, at least ${least} KiB expected"
    fi
    [ -z "$(find "$FS_DIR/edit" -name '.klammerer.*')" ] || fail "a temporary was left"
  done <<<"$EDITS"
  rm -rf "$FS_DIR/edit"
}

test_edits_on_xfs() { check_edits xfs; }
test_edits_on_btrfs() { check_edits btrfs; }

# random_page FILE SEED: 200 KiB to 3 MiB of lines of random length, with
# NAV sections (old content of 8 bytes) and FILEDATE stamps at random
# places, some of them a few lines apart, some megabytes.
random_page() {
  need_python3 "random pages"
  python3 - "$1" "$2" <<'PY'
import random, sys
rng = random.Random(int(sys.argv[2]))
out, size = [], rng.randint(200 << 10, 3 << 20)
total = 0
while total < size:
    r = rng.random()
    if r < 0.008:
        line = b"<p><!--NAV-->ABCDEFGH<!--/NAV--></p>"
    elif r < 0.012:
        line = b"<p><!--FILEDATE-->2000-01-01<!--/FILEDATE--></p>"
    else:
        line = b"x" * rng.choice([0, 1, 7, 60, 61, 60, 61, 60, 61, 4095, 4096, 9000])
    out.append(line)
    total += len(line) + 1
    if rng.random() < 0.0005:  # a long run with nothing to patch
        out.append(b"y" * rng.randint(64 << 10, 1 << 20))
with open(sys.argv[1], "wb") as f:
    f.write(b"\n".join(out) + (b"\n" if rng.random() < 0.5 else b""))
PY
}

# Random pages and edits against the plain run: texts of the old length,
# of another one, and 512 bytes longer, so that after eight sections the
# offsets agree modulo the block again.
check_random_edits() {
  local seed cmd plain
  on_fs "$1"
  for seed in $(seq 1 24); do
    case $((seed % 4)) in
      0) cmd='/t PAGE nav abcdefgh' ;;
      1) cmd='/t PAGE nav abc' ;;
      2) cmd="/t PAGE nav $(head -c 520 /dev/zero | tr '\0' z)" ;;
      3) cmd='/fd PAGE' ;;
    esac
    case_row "$1: seed $seed, ${cmd:0:20}"
    plain=$PWD/plain
    rm -rf "$plain" "$FS_DIR/edit"
    mkdir "$plain" "$FS_DIR/edit"
    random_page "$plain/page.html" "$seed"
    cp --reflink=never -p "$plain/page.html" "$FS_DIR/edit/page.html"
    run_edit "$plain" "$cmd"
    local plain_rc=$RC
    run_edit "$FS_DIR/edit" "$cmd"
    [ "$RC" = "$plain_rc" ] || fail "status $RC, plain $plain_rc"
    cmp -s "$FS_DIR/edit.out" "$plain.out" || fail "stdout differs from the plain run's"
    cmp "$FS_DIR/edit/page.html" "$plain/page.html" || fail "the page differs from the plain run's"
    cmp -s "$FS_DIR/edit/page.bak" "$plain/page.bak" || fail "the backup differs from the old page"
  done
  rm -rf "$FS_DIR/edit"
}

test_random_edits_on_xfs() { check_random_edits xfs; }
test_random_edits_on_btrfs() { check_random_edits btrfs; }

# Pages whose length is a block or a multiple of it, stamped at the start
# and at the end, so that the last whole block is the page's end.
check_block_sized_pages() {
  local blocks where plain
  on_fs "$1"
  for blocks in 1 2 100; do
    for where in start end; do
      case_row "$1: $blocks blocks, stamp at the $where"
      plain=$PWD/plain
      rm -rf "$plain" "$FS_DIR/edit"
      mkdir "$plain" "$FS_DIR/edit"
      {
        [ "$where" = end ] || printf '%s\n' "$STAMP_LINE"
        head -c $((blocks * 4096 - ${#STAMP_LINE} - 2)) /dev/zero | tr '\0' 'x'
        printf '\n'
        [ "$where" = start ] || printf '%s\n' "$STAMP_LINE"
      } >"$plain/page.html"
      [ "$(stat -c %s "$plain/page.html")" = $((blocks * 4096)) ] || fail "the page is not $blocks blocks"
      cp --reflink=never -p "$plain/page.html" "$FS_DIR/edit/page.html"
      run_edit "$plain" /fd\ PAGE
      run_edit "$FS_DIR/edit" /fd\ PAGE
      [ "$RC" = 0 ] || fail "status $RC: $(head -c 200 "$FS_DIR/edit.out")"
      cmp "$FS_DIR/edit/page.html" "$plain/page.html" || fail "the page differs from the plain run's"
      cmp -s "$FS_DIR/edit/page.bak" "$plain/page.bak" || fail "the backup differs from the old page"
    done
  done
  rm -rf "$FS_DIR/edit"
}

test_block_sized_pages_on_xfs() { check_block_sized_pages xfs; }
test_block_sized_pages_on_btrfs() { check_block_sized_pages btrfs; }

# The first run on a large page (the one that makes its backup) takes
# hardly any new space: the new page shares all but its last blocks with
# the backup.
check_first_run_space() {
  local before after
  on_fs "$1"
  mkdir "$FS_DIR/space"
  make_page "$FS_DIR/space/page.html" markup:64M:0 stamp
  before=$(used_bytes "$FS_DIR")
  (cd "$FS_DIR/space" && "$KLAMMERER" /fd page.html >/dev/null) || fail "the run failed"
  after=$(used_bytes "$FS_DIR")
  [ $((after - before)) -lt $((1024 * 1024)) ] || fail "the run took $((after - before)) bytes of new space"
  [ "$(shared_bytes "$FS_DIR/space/page.html")" -ge $((63 * 1024 * 1024)) ] ||
    fail "only $(shared_bytes "$FS_DIR/space/page.html") bytes of the page shared"
  cmp -s "$FS_DIR/space/page.html" "$FS_DIR/space/page.bak" && fail "the page did not change"
  rm -rf "$FS_DIR/space"
}

test_first_run_space_on_xfs() { check_first_run_space xfs; }
test_first_run_space_on_btrfs() { check_first_run_space btrfs; }

# A check writes nothing, so it clones nothing either.
test_check_clones_nothing() {
  local before after
  on_fs xfs
  mkdir "$FS_DIR/check"
  make_page "$FS_DIR/check/page.html" markup:8M:0 stamp
  snapshot "$FS_DIR/check/page.html"
  before=$(used_bytes "$FS_DIR")
  local rc=0
  (cd "$FS_DIR/check" && "$KLAMMERER" --check /fd page.html >/dev/null) || rc=$?
  [ "$rc" = 1 ] || fail "the check ended with $rc, not 1 (the stamp is out of date)"
  after=$(used_bytes "$FS_DIR")
  [ "$after" = "$before" ] || fail "used space went from $before to $after"
  [ "$(shared_bytes "$FS_DIR/check/page.html")" = 0 ] || fail "the page shares blocks"
  [ "$(ls -A "$FS_DIR/check")" = page.html ] || fail "names afterwards: $(ls -A "$FS_DIR/check")"
  expect_unchanged "$FS_DIR/check/page.html"
  rm -rf "$FS_DIR/check"
}

# Another program cuts the page short or saves it while the run clones
# from it: the run changes nothing and leaves no temporary.
check_changed_during_run() {
  local change
  on_fs "$1"
  for change in 'truncate -s 1000000 page.html' 'printf "appended\n" >>page.html' \
    'printf "saved\n" >new.tmp && mv new.tmp page.html'; do
    case_row "$1: $change"
    rm -rf "$FS_DIR/held"
    mkdir "$FS_DIR/held"
    (
      cd "$FS_DIR/held" || exit 1
      make_page page.html lines:1500000:x stamp markup:2M:0
      printf 'earlier\n' >page.bak
      run_held "$change && snapshot page.html" "$KLAMMERER" /fd page.html
      [ "$RC" = 1 ] || fail "status $RC after: $change"
      grep -qE 'wurde waehrend des Laufs geaendert|kann nicht gelesen werden' "$OUT_FILE" ||
        fail "the message: $(tr -d . <"$OUT_FILE" | head -c 200)"
      expect_unchanged page.html
      [ "$(cat page.bak)" = earlier ] || fail "the earlier backup changed"
      [ -z "$(find . -name '.klammerer.*')" ] || fail "a temporary was left"
    )
  done
  rm -rf "$FS_DIR/held"
}

# A clone that would cross the limit on the size of files (which the file
# systems answer with EINVAL, as for a range beyond the old page's end):
# the new page cannot be written, and nothing changed the page. Limits
# below the first clone's end, inside the last clone and just before the
# page's end.
check_file_size_limit() {
  local limit
  on_fs "$1"
  for limit in 1024 2600 3499; do
    case_row "$1: ulimit -f $limit"
    rm -rf "$FS_DIR/limit"
    mkdir "$FS_DIR/limit"
    (
      cd "$FS_DIR/limit" || exit 1
      make_page page.html lines:1500000:x stamp markup:2M:0
      [ "$(stat -c %s page.html)" -gt $((limit * 1024)) ] || fail "the page is under the limit"
      printf 'earlier\n' >page.bak
      snapshot page.html
      k_file_size_limit "$limit" /fd page.html
      [ "$RC" = 1 ] || fail "status $RC"
      [ "$(sed '1s/^\.*//' "$OUT_FILE")" = "$(printf '\nDie Datei page.html kann nicht geschrieben werden !\n\n')" ] ||
        fail "the message: $(sed '1s/^\.*//' "$OUT_FILE" | head -c 200)"
      expect_unchanged page.html
      [ "$(cat page.bak)" = earlier ] || fail "the earlier backup changed"
      [ -z "$(find . -name '.klammerer.*')" ] || fail "a temporary was left"
    )
  done
  rm -rf "$FS_DIR/limit"
}

test_file_size_limit_on_xfs() { check_file_size_limit xfs; }
test_file_size_limit_on_btrfs() { check_file_size_limit btrfs; }

test_changed_during_run_on_xfs() { check_changed_during_run xfs; }
test_changed_during_run_on_btrfs() { check_changed_during_run btrfs; }

run_suite
