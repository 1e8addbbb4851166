#!/usr/bin/env bash
# Where the old page goes with "--backup-dir=DIR" and "--no-backup": the
# path below DIR for every spelling of a page, a link or a copy on the
# page's file system and on another one, folders made for the user alone
# and never through a planted link or another user's folder, a DIR that
# cannot be used, no backup at all, and the option rules.
source "$(dirname "$0")/../lib/harness.sh"

OLD_PAGE='<html><!--T-->alt<!--/T-->\n<T>alt</T>\n<!--FILEDATE-->?<!--/FILEDATE--><!--FILETIME-->?<!--/FILETIME-->\n'

# Another file system for backups: a tmpfs of the suite's own (root only).
OTHER_FS=""
if [ "$(id -u)" = 0 ] && mkdir "$SUITE_TMP/other" &&
  mount -t tmpfs -o size=64m,mode=755 tmpfs "$SUITE_TMP/other" 2>/dev/null; then
  OTHER_FS=$SUITE_TMP/other
  on_exit "umount -l '$OTHER_FS'"
fi

# The site here: www/site/a/index.html (mode 640, owned by nobody where
# root can give it away, the old time), a folder link lnk -> www/site/a,
# and in www/other a link to the page and a second (hard) name of it.
make_site() {
  mkdir -p www/site/a www/other
  printf -- "$OLD_PAGE" >www/site/a/index.html
  chmod 640 www/site/a/index.html
  [ "$(id -u)" = 0 ] && chown nobody:nogroup www/site/a/index.html
  set_old_time www/site/a/index.html
  ln -s www/site/a lnk
  ln -s ../site/a/index.html www/other/link.html
  ln www/site/a/index.html www/other/hard.html
  REAL=$(pwd -P)
}

# backup_dir_on SAME|OTHER: a fresh DIR on the page's file system or on
# the other one, in BK.
backup_dir_on() {
  if [ "$1" = same ]; then
    BK=$PWD/bk
  else
    [ -n "$OTHER_FS" ] || skip_case "no second file system (needs root and tmpfs)"
    BK=$(mktemp -d "$OTHER_FS/bk.XXXXXX")
  fi
  mkdir -p "$BK"
}

# expect_backup FILE OLD_INODE SAME|OTHER: FILE is the old page: its bytes,
# mode, owner, time; on the same file system a second name of it, on
# another a copy.
expect_backup() {
  [ -f "$1" ] && [ ! -L "$1" ] || {
    fail "no backup at $1: $(cd "$BK" && find . | head -8)"
    return
  }
  expect_file "$1" "$OLD_PAGE"
  expect_mode "$1" 640
  expect_mtime "$1" "${OLD_TIME#@}"
  if [ "$(id -u)" = 0 ]; then
    [ "$(stat -c %U:%G "$1")" = nobody:nogroup ] || fail "$1 belongs to $(stat -c %U:%G "$1")"
  fi
  if [ "$3" = same ]; then
    [ "$(stat -c %i "$1")" = "$2" ] || fail "$1 is no second name of the old page"
  else
    [ "$(stat -c %d "$1")" != "$(stat -c %d www/site/a)" ] || fail "$1 is not on the other file system"
  fi
}

# expect_own_folders PATH: every folder below BK down to PATH's folder is
# the user's, mode 700.
expect_own_folders() {
  local dir
  dir=$(dirname "$1")
  while [ "$dir" != "$BK" ] && [ "$dir" != / ]; do
    [ "$(stat -c '%a %u' "$dir")" = "700 $(id -u)" ] ||
      fail "$dir is $(stat -c '%a %u' "$dir"), expected 700 $(id -u)"
    dir=$(dirname "$dir")
  done
}

expect_no_temp_in_either() {
  [ -z "$(find "$BK" . -name "$STRAY_PATTERN" | head -3)" ] ||
    fail "temporaries left: $(find "$BK" . -name "$STRAY_PATTERN" | head -3)"
}

# Each row: how the page is named, then where its backup must be below BK
# (REAL is the case's folder as the system resolves it).
PAGE_ROWS=(
  "relative|www/site/a/index.html|www/site/a/index.bak"
  "absolute|ABS/www/site/a/index.html|www/site/a/index.bak"
  "dotdot|www/other/../site/./a/index.html|www/site/a/index.bak"
  "folder-link|lnk/index.html|www/site/a/index.bak"
  "hard-link|www/other/hard.html|www/other/hard.bak"
)

test_where_a_backup_goes() {
  local fs row how page want inode
  for fs in same other; do
    for row in "${PAGE_ROWS[@]}"; do
      IFS='|' read -r how page want <<<"$row"
      case_row "$fs $how"
      (
        fresh_dir
        make_site
        backup_dir_on "$fs"
        page=${page/ABS/$REAL}
        inode=$(stat -c %i www/site/a/index.html)
        k --backup-dir="$BK" /t "$page" T neu
        expect_status 0
        expect_file "$page" '<html><!--T-->neu<!--/T-->\n<T>alt</T>\n<!--FILEDATE-->?<!--/FILEDATE--><!--FILETIME-->?<!--/FILETIME-->\n'
        expect_mode "$page" 640
        expect_backup "$BK$REAL/$want" "$inode" "$fs"
        expect_own_folders "$BK$REAL/$want"
        # Nothing beside the page.
        expect_absent "$(dirname "$page")/$(basename "${want}")"
        expect_no_temp_in_either
        [ "$(find "$BK" -type f | wc -l)" = 1 ] || fail "more than one backup: $(find "$BK" -type f)"
      )
    done
  done
}

# A copy on another file system keeps the extended attributes and the
# access ACL that file system keeps, and the old file's access time as the
# run leaves it (its other name, www/other/hard.html, shows it).
test_a_copy_keeps_attributes_and_times() {
  need_tool setfattr attr
  need_tool setfacl acl
  fresh_dir
  make_site
  backup_dir_on other
  local page=www/site/a/index.html probe
  probe=$BK/probe && : >"$probe"
  setfattr -n user.note -v kept "$probe" 2>/dev/null && setfacl -m u:daemon:r "$probe" 2>/dev/null ||
    skip_case "the other file system keeps no user attributes or ACLs"
  rm -f "$probe"
  setfattr -n user.note -v kept "$page"
  setfacl -m u:daemon:r "$page"
  local acl
  acl=$(getfacl -c "$page" 2>/dev/null)
  k --backup-dir="$BK" /t "$page" T neu
  expect_status 0
  local backup=$BK$REAL/www/site/a/index.bak
  [ "$(getfattr --only-values -n user.note "$backup" 2>/dev/null)" = kept ] || fail "user.note lost"
  [ "$(getfacl -c "$backup" 2>/dev/null)" = "$acl" ] || fail "the ACL is $(getfacl -c "$backup")"
  [ "$(stat -c %.9X "$backup")" = "$(stat -c %.9X www/other/hard.html)" ] ||
    fail "the access time is $(stat -c %.9X "$backup"), the old file's $(stat -c %.9X www/other/hard.html)"
  expect_mtime "$backup" "${OLD_TIME#@}"
}

# A page that is a symbolic link is backed up as that link: below DIR a
# link to the same target, written from the root.
test_a_page_that_is_a_link() {
  local fs
  for fs in same other; do
    case_row "$fs"
    (
      fresh_dir
      make_site
      backup_dir_on "$fs"
      k --backup-dir="$BK" /t www/other/link.html T neu
      expect_status 0
      local backup=$BK$REAL/www/other/link.bak
      [ -L "$backup" ] || fail "$backup is no symbolic link"
      [ "$(readlink "$backup")" = "$REAL/www/other/../site/a/index.html" ] ||
        fail "$backup leads to $(readlink "$backup")"
      expect_file "$backup" "$OLD_PAGE"
      # The page itself is a file of its own now, the link's target as it was.
      [ -L www/other/link.html ] && fail "the page is still a link"
      expect_file www/site/a/index.html "$OLD_PAGE"
      expect_no_temp_in_either
    )
  done
}

# An earlier backup in DIR gives way to the new one; a page named like its
# own backup ("x.bak") has it below DIR.
test_earlier_backup_and_a_page_named_like_it() {
  local fs
  for fs in same other; do
    case_row "$fs"
    (
      fresh_dir
      make_site
      backup_dir_on "$fs"
      k --backup-dir="$BK" /t www/site/a/index.html T eins
      k --backup-dir="$BK" /t www/site/a/index.html T zwei
      expect_status 0
      expect_file "$BK$REAL/www/site/a/index.bak" '<html><!--T-->eins<!--/T-->\n<T>alt</T>\n<!--FILEDATE-->?<!--/FILEDATE--><!--FILETIME-->?<!--/FILETIME-->\n'
      printf -- "$OLD_PAGE" >www/x.bak
      k --backup-dir="$BK" /t www/x.bak T neu
      expect_status 0
      expect_file "$BK$REAL/www/x.bak" "$OLD_PAGE"
      expect_no_temp_in_either
    )
  done
}

# Pages whose backup paths are the same take turns in list order, also
# spelt through a linked folder; the last one's old page is the backup.
test_pages_that_share_a_backup_run_in_list_order() {
  local fs
  for fs in same other; do
    case_row "$fs"
    (
      fresh_dir
      make_site
      backup_dir_on "$fs"
      printf '<!--T-->htm<!--/T-->\n' >www/site/a/index.htm
      printf '<!--T-->shtml<!--/T-->\n' >www/site/a/index.shtml
      printf '%s\0' www/site/a/index.html lnk/index.htm www/site/a/index.shtml lnk/index.html >list
      k --files0-from=list -j 8 --backup-dir="$BK" /t T neu
      expect_status 0
      expect_file "$BK$REAL/www/site/a/index.bak" '<html><!--T-->neu<!--/T-->\n<T>alt</T>\n<!--FILEDATE-->?<!--/FILEDATE--><!--FILETIME-->?<!--/FILETIME-->\n'
      [ "$(find "$BK" -type f | wc -l)" = 1 ] || fail "backups: $(find "$BK" -type f)"
      expect_no_temp_in_either
    )
  done
}

# A DIR that cannot be used: the message with the backup's would-be name,
# status 1 (2 with --check), nothing changed, checked once for a list.
unusable_missing() { BK=$PWD/none; }
unusable_a_file() { BK=$PWD/file && : >"$BK"; }
unusable_read_only_mount() {
  need_root "mounts a read-only file system"
  BK=$PWD/ro && mkdir "$BK"
  mount -t tmpfs -o ro,size=1m tmpfs "$BK" 2>/dev/null || skip_case "no read-only tmpfs"
  UNMOUNT=$BK
}
unusable_not_writable_as_nobody() {
  need_root
  BK=$PWD/ro && mkdir -m 555 "$BK"
  chown -R nobody: . && AS=nobody
}

test_a_backup_dir_that_cannot_be_used() {
  local kind
  for kind in missing a_file read_only_mount not_writable_as_nobody; do
    case_row "$kind"
    (
      fresh_dir
      make_site
      AS=root UNMOUNT=""
      "unusable_$kind"
      snapshot www/site/a/index.html
      local before
      printf '%s\0' www/site/a/index.html www/other/hard.html >list
      before=$(find . -path ./OUT -prune -o -path ./ERR -prune -o -print | sort)
      run() { if [ "$AS" = nobody ]; then k_nobody "$@"; else k "$@"; fi; }
      run --backup-dir="$BK" /t www/site/a/index.html T neu
      expect_failure "Die Sicherungsdatei $BK$REAL/www/site/a/index.bak kann nicht angelegt werden !\n\n"
      run --check --backup-dir="$BK" /t www/site/a/index.html T neu
      expect_status 2
      expect_stdout "Die Sicherungsdatei $BK$REAL/www/site/a/index.bak kann nicht angelegt werden !\n\n"
      run --backup-dir="$BK" /fd www/site/a/index.html
      expect_failure "Die Sicherungsdatei $BK$REAL/www/site/a/index.bak kann nicht angelegt werden !\n\n"
      run --files0-from=list --backup-dir="$BK" /t T neu
      expect_failure "Die Sicherungsdatei $BK kann nicht angelegt werden !\n\n"
      run --files0-from=list --diff --backup-dir="$BK" /t T neu
      expect_status 2
      expect_stdout "Die Sicherungsdatei $BK kann nicht angelegt werden !\n\n"
      expect_unchanged www/site/a/index.html
      local after
      after=$(find . -path ./OUT -prune -o -path ./ERR -prune -o -print | sort)
      [ "$after" = "$before" ] || fail "the tree changed: $(diff <(echo "$before") <(echo "$after"))"
      [ -z "$UNMOUNT" ] || umount "$UNMOUNT"
    )
  done
}

# A list asks once whether DIR can be used, not for every page.
test_a_list_checks_the_backup_dir_once() {
  need_tool strace strace
  fresh_dir
  make_site
  backup_dir_on same
  printf '%s\0' www/site/a/index.html www/other/hard.html www/site/a/index.html >list
  strace -f -qq -o trace -e trace=access,faccessat,faccessat2,stat,newfstatat,statx \
    "$KLAMMERER" --files0-from=list --backup-dir="$BK" /t T neu >OUT 2>ERR
  [ "$(grep -c "\"$BK\"" trace)" = 2 ] ||
    fail "DIR looked at other than once (a status and an access check): $(grep -F "\"$BK\"" trace)"
  [ -f "$BK$REAL/www/other/hard.bak" ] || fail "the list made no backups"
}

# Below a DIR that users share, a folder on a backup's way that is a link
# or another user's refuses the run: nothing is written through it.
planted_link_deeper() { mkdir -p "$BK$REAL/www/site" && ln -s "$ELSEWHERE" "$BK$REAL/www/site/a"; }
planted_folder_of_nobody() { mkdir -p "$BK$REAL/www" && chown nobody: "$BK$REAL/www"; }

test_a_link_or_another_users_folder_planted_below_a_shared_dir() {
  local plant
  for plant in link_on_top link_deeper folder_of_nobody; do
    case_row "$plant"
    (
      need_root "plants another user's folder"
      fresh_dir
      make_site
      BK=$PWD/shared && mkdir -m 1777 "$BK"
      ELSEWHERE=$PWD/elsewhere && mkdir "$ELSEWHERE"
      # The top folder of the backup path, as a user would plant it.
      local top
      top=$(echo "${REAL#/}" | cut -d/ -f1)
      if [ "$plant" = link_on_top ]; then ln -s "$ELSEWHERE" "$BK/$top"; else "planted_$plant"; fi
      snapshot www/site/a/index.html
      k --backup-dir="$BK" /t www/site/a/index.html T neu
      expect_failure "Die Sicherungsdatei $BK$REAL/www/site/a/index.bak kann nicht angelegt werden !\n\n"
      k --check --backup-dir="$BK" /t www/site/a/index.html T neu
      expect_status 2
      expect_unchanged www/site/a/index.html
      expect_empty_dir "$ELSEWHERE"
      expect_no_temp_in_either
    )
  done
}

# --no-backup: no backup, an earlier one left exactly as it was, the rest
# of the run as always.
test_no_backup() {
  local earlier command
  for earlier in without with; do
    for command in /t /fd; do
      case_row "$earlier earlier backup, $command"
      (
        fresh_dir
        make_site
        # Left exactly: not even its change time, which a new name would touch.
        SNAPSHOT_STATE="$SNAPSHOT_STATE %.9Z"
        [ "$earlier" = with ] && add_earlier_backup www/site/a/index.html www/site/a/index.bak
        local inode
        inode=$(stat -c %i www/site/a/index.html)
        if [ "$command" = /t ]; then
          k --no-backup /t www/site/a/index.html T neu
        else
          k --no-backup /fd www/site/a/index.html
        fi
        expect_status 0
        expect_mode www/site/a/index.html 640
        [ "$(id -u)" = 0 ] && { [ "$(stat -c %U www/site/a/index.html)" = nobody ] || fail "owner lost"; }
        [ "$command" = /fd ] && expect_mtime www/site/a/index.html "${OLD_TIME#@}"
        [ "$(stat -c %i www/site/a/index.html)" != "$inode" ] || fail "the page was written in place"
        if [ "$earlier" = with ]; then
          expect_unchanged www/site/a/index.bak
        else
          expect_absent www/site/a/index.bak
        fi
        # The old page's other name still holds it.
        expect_file www/other/hard.html "$OLD_PAGE"
        expect_no_temp_anywhere
      )
    done
  done
}

# With no backup there is no backup that could be the page itself.
test_no_backup_of_a_page_named_like_its_backup() {
  fresh_dir
  printf '<!--T-->alt<!--/T-->\n' >x.bak
  k /t x.bak T neu
  expect_status 1
  expect_stdout 'Die Sicherungsdatei x.bak ist die Datei selbst !\n\n'
  k --no-backup /t x.bak T neu
  expect_status 0
  expect_file x.bak '<!--T-->neu<!--/T-->\n'
  expect_no_temp
}

# Every command, and --check and --diff, which make no folder.
test_every_command_check_and_diff() {
  local command
  printf '<!--T-->neu<!--/T-->\n<!--ORIGINALTEXT-->\nneu\n' >"$SUITE_TMP/repl.txt"
  for command in "/t T neu" "/nt T neu" "/r T $SUITE_TMP/repl.txt" "/nr T $SUITE_TMP/repl.txt" "/fd" "/ft"; do
    case_row "$command"
    (
      fresh_dir
      make_site
      backup_dir_on same
      set -- $command
      local cmd=$1
      shift
      local inode mode
      inode=$(stat -c %i www/site/a/index.html)
      for mode in --check --diff; do
        k "$mode" --backup-dir="$BK" "$cmd" www/site/a/index.html "$@"
        expect_status 1
        cp OUT with.out
        k "$mode" "$cmd" www/site/a/index.html "$@"
        expect_same with.out OUT
        grep -q . OUT || fail "$mode printed nothing"
      done
      expect_empty_dir "$BK"
      k --backup-dir="$BK" "$cmd" www/site/a/index.html "$@"
      expect_status 0
      expect_backup "$BK$REAL/www/site/a/index.bak" "$inode" same
      cmp -s www/site/a/index.html www/other/hard.html && fail "the page is as it was"
      k --no-backup "$cmd" www/other/hard.html "$@"
      expect_status 0
      expect_same www/site/a/index.html www/other/hard.html
      expect_absent www/other/hard.bak
      expect_no_temp_in_either
    )
  done
}

# A list over several folders with -j 8 leaves below DIR what the runs one
# page at a time leave.
test_a_list_as_the_runs_one_page_at_a_time() {
  local fs way
  for fs in same other; do
    case_row "$fs"
    (
      fresh_dir
      [ "$fs" = other ] && { [ -n "$OTHER_FS" ] || skip_case "no second file system"; }
      OUT_FILE=$PWD/OUT ERR_FILE=$PWD/ERR
      for way in each list; do
        mkdir -p "$way"/d1/d2 "$way"/d3
        (cd "$way" && for p in a.html d1/b.html d1/d2/c.htm d1/d2/c.html d3/e.html; do
          printf '<!--T-->%s<!--/T-->\n' "$p" >"$p"
        done && ln -s d1 l && set_old_time a.html d1/b.html d1/d2/* d3/e.html)
      done
      local names=(a.html d1/b.html l/d2/c.htm d1/d2/c.html d3/e.html l/b.html)
      local base=$PWD
      [ "$fs" = other ] && base=$(mktemp -d "$OTHER_FS/list.XXXXXX")
      mkdir "$base/bk.each" "$base/bk.list"
      for p in "${names[@]}"; do
        cd each && k --backup-dir="$base/bk.each" /t "$p" T neu && cd ..
        expect_status 0
      done
      printf '%s\0' "${names[@]}" >names
      cd list && k --files0-from=../names -j 8 --backup-dir="$base/bk.list" /t T neu && cd ..
      expect_status 0
      # Folders with their mode, files with their bytes, mode, links and time.
      state() {
        (cd "$1" && find . -printf '%p %y %m %n\n' | LC_ALL=C sort &&
          find . -type f ! -newermt '@1500000000' -printf '%p kept %T@\n' | LC_ALL=C sort &&
          find . -type f -exec cksum {} \; | LC_ALL=C sort)
      }
      local a b
      a=$(state "$base/bk.each$(cd each && pwd -P)") b=$(state "$base/bk.list$(cd list && pwd -P)")
      [ -n "$a" ] && [ "$a" = "$b" ] || fail "the backups differ:"$'\n'"$(diff <(echo "$a") <(echo "$b"))"
      a=$(cd each && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 cksum)
      b=$(cd list && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 cksum)
      [ "$a" = "$b" ] || fail "the pages differ"
      BK=$base expect_no_temp_in_either
    )
  done
}

# The options stand before the command word, once, with "=", and not both.
test_option_rules() {
  local row
  fresh_dir
  make_site
  mkdir bk
  snapshot www/site/a/index.html
  for row in "--backup-dir bk" "--backup-dir=" "--backup-dir=bk --backup-dir=bk" \
    "--no-backup --no-backup" "--no-backup --backup-dir=bk" "--backup-dir=bk --no-backup" \
    "--no-backup=yes" "--backup_dir=bk"; do
    case_row "$row"
    # shellcheck disable=SC2086
    k $row /t www/site/a/index.html T neu
    expect_status 1
    expect_stdout 'Bitte geben Sie ein Kommando mit /... an.\n\n'
    expect_unchanged www/site/a/index.html
  done
  expect_empty_dir bk
  # With the other options, in any order before the command word.
  k -q --backup-dir=bk --check /t www/site/a/index.html T neu
  expect_status 1
  k --no-backup -q /t www/site/a/index.html T neu
  expect_status 0
  expect_stdout ''
  expect_absent www/site/a/index.bak
}

run_suite
