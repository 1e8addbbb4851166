#!/usr/bin/env bash
# A list of pages in one run against one run per name: for every list of
# the table, every command and the options, the list form (with one
# worker, with eight, NUL-separated and one name a line) leaves every file
# with the bytes, the mode, the links and the kept times of the runs one
# per name in list order, prints their output concatenated and ends with
# the status they come to. The options of the list form itself and its
# own failures follow.
source "$(dirname "$0")/../lib/harness.sh"

# One page with a section for each command: the title (/t, /r), the tag
# (/nt, /nr), the date and the time.
page_text() {
  printf '<html><title><!--T-->%s<!--/T--></title>\n<T>alt</T>\n' "$1"
  printf '<p><!--FILEDATE-->?<!--/FILEDATE--> <!--FILETIME-->?<!--/FILETIME--></p>\n'
}
make_page() { page_text "$2" >"$1"; }

# --- the lists: each makes its files here and sets NAMES ------------------

list_folders() {
  mkdir -p a b/c
  make_page a/p.html a
  make_page b/p.html b
  make_page b/c/q.htm c
  make_page top.html top
  NAMES=(a/p.html b/p.html b/c/q.htm top.html)
}
list_same_page_twice() {
  make_page p.html p
  make_page q.html q
  NAMES=(p.html q.html p.html ./p.html q.html)
}
list_links() {
  make_page t.html t
  ln -s t.html s.html
  ln t.html h.html
  mkdir d && ln -s d e && make_page d/x.html x
  NAMES=(t.html s.html h.html t.html d/x.html e/x.html)
}
list_shared_backup() {
  make_page index.html html
  make_page index.htm htm
  NAMES=(index.html index.htm index.html)
}
# Two pages whose backup names differ in case alone: one backup file where
# names are compared without case (Windows), which the second run
# replaces. The first page is the longer one: a run beside it would end
# first.
list_backup_in_another_case() {
  { page_text upper; seq 300000; } >Index.html
  make_page index.htm lower
  NAMES=(Index.html index.htm)
}
list_missing_page() {
  make_page p.html p
  mkdir folder.html
  NAMES=(p.html nope.html p.html folder.html)
}
list_read_only_page() {
  make_page p.html p
  make_page r.html r
  chmod 444 r.html
  NAMES=(p.html r.html p.html)
}
list_unclosed_section() {
  make_page p.html p
  printf '<!--T-->open\n<T>open\n<!--FILEDATE-->\n<!--FILETIME-->\n' >u.html
  NAMES=(p.html u.html p.html)
}
list_empty_name() {
  make_page p.html p
  NAMES=(p.html "" p.html)
}
list_odd_names() {
  make_page 'with blank.html' blank
  make_page $'line\nfeed.html' lf
  make_page ' lead.html' lead
  NAMES=('with blank.html' $'line\nfeed.html' ' lead.html' 'with blank.html')
}
# Umlauts in the names of a page, a folder and a missing page: bytes of
# the ANSI code page 1252, which on Windows each encoding of a list must
# come to.
list_umlauts() {
  mkdir $'\xc4rger'
  make_page $'m\xfcll.html' m
  make_page $'\xc4rger/gr\xf6\xdfe.htm' g
  NAMES=($'m\xfcll.html' $'\xc4rger/gr\xf6\xdfe.htm' $'n\xe4.html' $'m\xfcll.html')
}
list_replace_file_in_list() {
  make_page p.html p
  make_page q.html q
  NAMES=(p.html repl.txt q.html p.html)
}
list_backup_is_the_replace_file() {
  make_page p.html p
  make_page r.html r
  make_page q.html q
  printf '<!--T-->aus r.bak<!--/T-->\n' >r.bak
  NAMES=(p.html r.html q.html p.html r.html)
}
# make_long_page FILE TEXT: a page whose run lasts, so that a run beside
# it overlaps.
make_long_page() { { page_text "$2" && seq 400000; } >"$1"; }
# A page that is a hard link of another page whose backup name a third
# page shares: the run of the third one renames its old page over that
# backup, which is the linked page's file by then.
list_link_of_a_shared_backup() {
  make_long_page p.html p
  make_page p.htm htm
  ln p.html h.html
  NAMES=(p.html p.htm h.html)
}
# Pages that are another page's backup under another name: a symbolic
# link to it, a hard link of it, a symbolic link to a backup not yet made.
list_pages_that_are_backups() {
  make_long_page q.html q
  printf '<!--T-->aus q.bak<!--/T-->\n' >q.bak
  ln -s q.bak s.html
  ln q.bak k.html
  make_long_page r.html r
  ln -s r.bak n.html
  NAMES=(q.html s.html k.html r.html n.html)
}
# A replace file that is a symbolic link to the backup of a page in the
# list: the pages after that page read the page it backed up.
list_replace_file_linked_to_a_backup() {
  make_long_page n.html n
  printf '<!--T-->aus n.bak<!--/T-->\n' >n.bak
  ln -s n.bak rl.txt
  make_long_page a.html a
  make_page b.html b
  NAMES=(a.html n.html a.html b.html)
}
list_million_lines() {
  { page_text big; seq 1000000; page_text end; } >big.html
  make_page small.html small
  NAMES=(small.html big.html small.html)
}

# Every tree also holds the replace file and an earlier backup.
make_tree() {
  mkdir -p "$1" && (cd "$1" && {
    printf '<!--T-->neu<!--/T-->\n<!--ORIGINALTEXT-->\nneu\n' >repl.txt
    printf 'earlier\n' >p.bak
    # The backups' own folder, where the options ask for one.
    [ -z "${BACKUP_FOLDER:-}" ] || mkdir "$BACKUP_FOLDER"
    "$2"
    printf '%s\0' "${NAMES[@]}" >"../names.$1"
    find . -exec touch -h -d "$OLD_TIME" {} +
  })
}

# The state of every file of a tree, one line each: name, type, mode,
# links, size, content, the link's target, and the modification time where
# it is the one the fixture gave (a kept time); a new file's time is the
# time of its run and differs between the ways.
tree_state() {
  local real
  real=$(cd "$1" && pwd -P)
  (cd "$1" && find . -mindepth 1 -print0 | LC_ALL=C sort -z |
    while IFS= read -r -d '' f; do
      local t target
      t=$(stat -c %Y "$f")
      printf '%q %s' "$f" "$(stat -c '%F %a %h' "$f")"
      # A link made from the root leads into its own tree: its size is its
      # target's length.
      target=$(readlink "$f")
      [ -L "$f" ] || printf ' %s' "$(stat -c %s "$f")"
      if [ -L "$f" ]; then printf ' -> %q' "${target/#$real/TREE}"; elif [ -f "$f" ]; then printf ' %s' "$(cksum <"$f")"; fi
      if [ "$t" -lt "$RUN_START" ]; then printf ' kept %s' "$(mtime_of "$f")"; else printf ' new'; fi
      printf '\n'
    done)
}

# flatten_backups TREE: the backups below the tree's backup folder, at the
# tree's real path there (on Windows below its drive letter, Wine's Z:),
# moved up to TREE/bk.flat, so that trees at other paths compare.
flatten_backups() {
  [ -n "${BACKUP_FOLDER:-}" ] || return 0
  local real below
  real=$(cd "$1" && pwd -P)
  below=$1/$BACKUP_FOLDER$real
  [[ ${KLAMMERER_PROGRAM:-} == *.exe ]] && below=$1/$BACKUP_FOLDER/Z$real
  if [ -d "$below" ]; then mv "$below" "$1/bk.flat"; fi
  rm -rf "${1:?}/$BACKUP_FOLDER"
}

# The ways of the list form, each "TREE FORM JOBS ENCODING": NUL-separated
# or (nl) one name a line, the workers, and how the list is written. On
# Linux a name is its bytes. klammerer.exe gets each encoding that
# Windows' own tools write, with their CR LF: cmd's OEM code page (850
# here), Windows PowerShell 5's UTF-16LE with its mark, PowerShell 7's
# UTF-8; the names are made from their bytes on its command line, the
# ANSI code page 1252, in which Wine keeps the names on disk too.
if [[ ${KLAMMERER_PROGRAM:-} == *.exe ]]; then
  WAYS=("j1 nul 1 CP850" "j8 nul 8 UTF-16LE" "nl nl 8 CP850" "nl8 nl 1 UTF-8")
else
  WAYS=("j1 nul 1 bytes" "j8 nul 8 bytes" "nl nl 8 bytes")
fi
WAY_TREES=()
for way in "${WAYS[@]}"; do WAY_TREES+=("${way%% *}"); done

# write_list FILE FORM ENCODING: the list of NAMES.
write_list() {
  local eol='\n'
  [ "$3" = bytes ] || eol='\r\n'
  {
    # shellcheck disable=SC2059
    if [ "$2" = nl ]; then printf "%s$eol" "${NAMES[@]}"; else printf '%s\0' "${NAMES[@]}"; fi
  } | case $3 in
    bytes) cat ;;
    UTF-16LE) printf '\xff\xfe' && iconv -f CP1252 -t UTF-16LE ;;
    *) iconv -f CP1252 -t "$3" ;;
  esac >"$1" || fail "the names cannot be written in $3"
}

# run_as: the program as root, or as nobody when AS is "nobody".
run_as() {
  if [ "${AS:-root}" = nobody ]; then "${AS_NOBODY[@]}" "$@"; else "$@"; fi
}

# One run per name in tree "each": the concatenated output in each.out,
# the status they come to in EACH_RC.
run_each() {
  local name rc check=0 opt
  for opt in "${OPTS[@]}"; do [ "$opt" = --check ] || [ "$opt" = --diff ] && check=1; done
  EACH_RC=0
  : >each.out
  for name in "${NAMES[@]}"; do
    (cd each && run_as "$KLAMMERER" "${OPTS[@]}" "${CMD[0]}" "$name" "${CMD[@]:1}") >>each.out 2>>each.err
    rc=$?
    if [ "$check" = 1 ]; then
      [ "$rc" -gt "$EACH_RC" ] && EACH_RC=$rc
    elif [ "$rc" != 0 ]; then
      EACH_RC=1
    fi
  done
}

# compare_row LIST CMD...: one row, with OPTS as the options.
compare_row() {
  local list=$1 row way form jobs encoding rc
  shift
  CMD=("$@")
  case_row "$list ${OPTS[*]} ${CMD[*]}"
  fresh_dir
  make_tree each "$list"
  for way in "${WAY_TREES[@]}"; do make_tree "$way" "$list"; done
  [ "${AS:-root}" = nobody ] && chown -R nobody: . && chmod 444 each/r.html "${WAY_TREES[@]/%//r.html}"
  mapfile -d '' NAMES <names.each
  # The fixture's times are years old. A new file's time comes from the
  # file system's coarser clock, which can be a tick behind the one date
  # reads: a file made right after this second began may show the second
  # before it.
  RUN_START=$(($(date +%s) - 60))
  run_each
  flatten_backups each
  for row in "${WAYS[@]}"; do
    read -r way form jobs encoding <<<"$row"
    # One name a line cannot hold a name with a newline.
    [ "$form" = nl ] && [[ "${NAMES[*]}" == *$'\n'* ]] && continue
    write_list "$way.list" "$form" "$encoding"
    local option=--files0-from=../$way.list
    [ "$form" = nl ] && option=--files-from=../$way.list
    (cd "$way" && run_as "$KLAMMERER" "$option" -j "$jobs" "${OPTS[@]}" "${CMD[@]}") >"$way.out" 2>"$way.err"
    rc=$?
    flatten_backups "$way"
    [ "$rc" = "$EACH_RC" ] || fail "$way: status $rc, one run per name $EACH_RC"
    cmp -s each.out "$way.out" ||
      fail "$way: output differs:"$'\n'"$(diff <(od -c each.out) <(od -c "$way.out") | head -8)"
    [ -s "$way.err" ] && fail "$way: stderr: $(head -3 "$way.err")"
    local a b
    a=$(tree_state each) b=$(tree_state "$way")
    [ "$a" = "$b" ] || fail "$way: the files differ:"$'\n'"$(diff <(echo "$a") <(echo "$b") | head -12)"
  done
}

COMMANDS=("/t t Neuer Titel" "/nt t Neu" "/r t repl.txt" "/nr t repl.txt" "/fd" "/ft")

test_every_list_and_command_as_one_run_per_name() {
  local list command
  for list in list_folders list_same_page_twice list_links list_shared_backup \
    list_backup_in_another_case list_missing_page list_read_only_page list_unclosed_section \
    list_empty_name list_odd_names list_umlauts list_replace_file_in_list; do
    for command in "${COMMANDS[@]}"; do
      OPTS=()
      # shellcheck disable=SC2086
      compare_row "$list" $command
    done
    OPTS=(-q)
    compare_row "$list" /t t neu
    compare_row "$list" /fd
    OPTS=(--check)
    compare_row "$list" /t t neu
    compare_row "$list" /r t repl.txt
    compare_row "$list" /fd
  done
}

# The backups below a folder of their own, and none: as one run per name,
# the backups' folders and links included.
test_backup_options_as_one_run_per_name() {
  local list lists=(list_folders list_same_page_twice list_links list_shared_backup
    list_backup_in_another_case list_missing_page list_odd_names list_umlauts)
  # Under Wine, where every run costs a tenth of a second, the lists that
  # Windows tells apart (folders, a backup shared in another case);
  # windows_test.sh has the paths below DIR there.
  [[ ${KLAMMERER_PROGRAM:-} == *.exe ]] && lists=(list_folders list_backup_in_another_case)
  for list in "${lists[@]}"; do
    BACKUP_FOLDER="" OPTS=(--no-backup)
    compare_row "$list" /t t neu
    compare_row "$list" /fd
    BACKUP_FOLDER=bk OPTS=(--backup-dir=bk)
    compare_row "$list" /t t neu
    compare_row "$list" /r t repl.txt
    compare_row "$list" /ft
    OPTS=(--check --backup-dir=bk)
    compare_row "$list" /t t neu
  done
  BACKUP_FOLDER=""
}

test_a_page_of_a_million_lines() {
  OPTS=()
  compare_row list_million_lines /t t neu
  compare_row list_million_lines /r t repl.txt
  OPTS=(--check)
  compare_row list_million_lines /fd
}

# "--diff" with a list: the diffs and messages of the runs, one after the
# other.
test_diffs_of_a_list() {
  OPTS=(--diff)
  compare_row list_folders /t t neu
  compare_row list_missing_page /fd
  compare_row list_unclosed_section /r t repl.txt
}

# The diffs of a list that names each page once make one patch: applied
# with patch -p1 to a copy of the tree, it gives every page the run gives.
test_diffs_of_a_list_patch_the_whole_tree() {
  command -v patch >/dev/null || skip_case "no patch (apt-get install patch)"
  mkdir -p tree/a tree/b/c
  printf 'x\r\n<!--T-->alt<!--/T-->\r\ny\r\n' >tree/a/p.html
  printf '1\n2\n3\n4\n5\n6\n7\n8\n<!--T-->\nalt\n<!--/T-->\n9\n<!--T--><!--/T-->' >tree/b/p.html
  printf 'kein Abschnitt\n' >tree/b/c/q.htm
  printf '<!--T-->neu<!--/T-->\n' >tree/top.html
  printf '\xe4\x00\xff<!--T-->alt<!--/T-->\xff' >"tree/b/c/mit blank.html"
  cp -a tree copy
  (cd tree && find . -name '*.htm*' -print0 | sort -z |
    "$KLAMMERER" --diff --files0-from=- -j 4 /t t neu) >all.diff 2>diff.err
  RC=$?
  expect_status 1
  [ -s diff.err ] && fail "stderr: $(head -3 diff.err)"
  (cd tree && find . -name '*.htm*' -print0 | "$KLAMMERER" -q --files0-from=- /t t neu) ||
    fail "the run failed"
  (cd copy && patch --binary -p1 --quiet <../all.diff) || fail "patch did not apply the diffs"
  local f
  for f in a/p.html b/p.html b/c/q.htm top.html "b/c/mit blank.html"; do
    cmp -s "tree/$f" "copy/$f" || fail "$f: the patched copy is not the run's page"
  done
  # What patch applied is all there is: no page changed that the run left.
  [ "$(find copy -name '*.orig' -o -name '*.rej' | wc -l)" = 0 ] || fail "patch left .orig or .rej files"
}

# A page whose backup is the replace file: the runs after it read the
# page it backed up.
test_a_page_whose_backup_is_the_replace_file() {
  OPTS=()
  compare_row list_backup_is_the_replace_file /r t r.bak
  compare_row list_backup_is_the_replace_file /nr t r.bak
  OPTS=(--check)
  compare_row list_backup_is_the_replace_file /r t r.bak
}

# Pages that reach each other's files through links and shared backup
# names run in list order.
test_pages_linked_to_backups_as_one_run_per_name() {
  local list command
  OPTS=()
  for list in list_link_of_a_shared_backup list_pages_that_are_backups; do
    for command in "${COMMANDS[@]}"; do
      # shellcheck disable=SC2086
      compare_row "$list" $command
    done
  done
  compare_row list_replace_file_linked_to_a_backup /r t rl.txt
  compare_row list_replace_file_linked_to_a_backup /nr t rl.txt
  OPTS=(--check)
  compare_row list_replace_file_linked_to_a_backup /r t rl.txt
}

test_a_read_only_page_as_another_user() {
  need_root
  AS=nobody
  OPTS=()
  compare_row list_read_only_page /t t neu
  compare_row list_read_only_page /fd
  OPTS=(--check)
  compare_row list_read_only_page /t t neu
}

# --- the list form's own options and failures -----------------------------

NO_COMMAND=$'Bitte geben Sie ein Kommando mit /... an.\n\n'

# gives STATUS BYTES ARG...: the run ends with STATUS and prints BYTES.
gives() {
  local status=$1 want=$2
  shift 2
  case_row "$*"
  k "$@"
  expect_status "$status"
  expect_output "$want"
  expect_no_stderr
}

# A page and a list of it, both as they were after the case.
page_and_list() {
  make_page p.html p
  printf 'p.html\0' >list
  snapshot p.html
}

test_option_spellings_that_are_refused() {
  local words check
  page_and_list
  for check in "" --check; do
    local status=1
    [ -n "$check" ] && status=2
    while IFS= read -r words; do
      # shellcheck disable=SC2086
      gives "$status" "$NO_COMMAND" $check $words /fd
    done <<'ROWS'
-j4 --files0-from=list
--jobs 4 --files0-from=list
-j 0 --files0-from=list
-j x --files0-from=list
-j +3 --files0-from=list
-j -3 --files0-from=list
--jobs= --files0-from=list
-j 2 -j 2 --files0-from=list
--jobs=2 -j 3 --files0-from=list
--files0-from list
--files0-from=list --files-from=list
--files0-from=list --files0-from=list
--files-from=list -j
ROWS
  done
  expect_unchanged p.html
}

test_jobs_without_a_list_change_nothing() {
  local option
  for option in "" "-j 3" "--jobs=7"; do
    rm -rf one two && mkdir one two
    (cd one && make_page p.html p && touch -d "$OLD_TIME" p.html)
    (cd two && make_page p.html p && touch -d "$OLD_TIME" p.html)
    # shellcheck disable=SC2086
    (cd one && "$KLAMMERER" $option /fd p.html >../one.out; echo $? >../one.rc)
    (cd two && "$KLAMMERER" /fd p.html >../two.out; echo $? >../two.rc)
    cmp -s one.out two.out || fail "$option: output $(od -c one.out | head -3)"
    cmp -s one.rc two.rc || fail "$option: status $(cat one.rc)"
    [ "$(stat -c '%s %Y' one/p.html one/p.bak)" = "$(stat -c '%s %Y' two/p.html two/p.bak)" ] ||
      fail "$option: the files differ"
    cmp -s one/p.html two/p.html || fail "$option: the page differs"
  done
  # The number is a word of its own; a missing page is still the first check.
  gives 1 $'Die Datei nope.html existiert nicht !\n\n' -j 2 /fd nope.html
}

test_the_command_line_is_checked_once_before_any_page() {
  local usage
  page_and_list
  k '/?'
  usage=$(stdout_text)$'\n'
  gives 1 "$usage" --files0-from=list
  gives 2 "$usage" --check --files0-from=list
  gives 1 "$usage" --files0-from=list '/?'
  gives 1 "$NO_COMMAND" --files0-from=list /x
  gives 1 $'Bitte geben Sie 1 Parameter an\n' --files0-from=list /fd p.html
  gives 2 $'Bitte geben Sie 1 Parameter an\n' --check --files0-from=list /ft x
  gives 1 $'Bitte geben Sie 4 Parameter an\n' --files0-from=list /r t
  gives 1 $'Bitte geben Sie 4 Parameter an\n' --files0-from=list /nr t a b
  gives 1 $'Bitte geben Sie mindestens 3 Parameter an\n' --files0-from=list /t t
  # Before the list is even opened.
  gives 1 $'Bitte geben Sie mindestens 3 Parameter an\n' --files0-from=nope /nt t
  expect_unchanged p.html
}

test_a_list_that_cannot_be_read() {
  page_and_list
  mkdir folder
  gives 1 $'Die Datei nope kann nicht gelesen werden !\n\n' --files0-from=nope /fd
  gives 2 $'Die Datei nope kann nicht gelesen werden !\n\n' --check --files-from=nope /fd
  gives 1 $'Die Datei folder kann nicht gelesen werden !\n\n' --files-from=folder -j 4 /fd
  gives 1 $'Die Datei - kann nicht gelesen werden !\n\n' --files0-from=- /fd <folder
  expect_unchanged p.html
}

test_an_empty_list() {
  : >empty
  gives 0 "" --files0-from=empty /t t neu
  gives 0 "" --check --files-from=- -j 8 /fd </dev/null
}

test_a_replace_file_that_is_a_pipe_is_refused_before_any_page() {
  page_and_list
  mkfifo pipe
  # Decided from its status: a run that opened the pipe would wait here.
  gives 1 $'Die Datei pipe kann nicht gelesen werden !\n\n' --files0-from=list /r t pipe
  gives 2 $'Die Datei pipe kann nicht gelesen werden !\n\n' --check --files0-from=list -j 3 /nr t pipe
  expect_unchanged p.html
  # The system's empty device is an empty replace file, for every page.
  printf 'p.html\0p.html\0' >list
  make_page one.html p
  k /r one.html t /dev/null
  gives 0 "$(cat "$OUT_FILE")$(cat "$OUT_FILE")" --files0-from=list /r t /dev/null
  grep -qF '<!--T--><!--/T-->' p.html || fail "not emptied: $(cat p.html)"
}

test_names_are_taken_verbatim() {
  make_page p.html p
  make_page q.html q
  # The last name needs no separator; a CR belongs to the name on a system
  # whose lines end in LF alone.
  printf 'p.html\nq.html' >list
  k /t p.html t neu
  local four
  four=$(cat "$OUT_FILE")
  make_page p.html p
  gives 0 "$four$four" --files-from=list /t t neu
  printf 'p.html\r\n' >list
  if crlf_stdout; then
    gives 0 "$four" --files-from=list /t t neu
  else
    gives 1 $'Die Datei p.html\r existiert nicht !\n\n' --files-from=list /t t neu
  fi
  # In the NUL form a newline is part of a name.
  printf 'p.html\n\0' >list
  gives 1 $'Die Datei p.html\n existiert nicht !\n\n' --files0-from=list /t t neu
  # In the newline form a NUL is part of a name, which no file has: not
  # the page named by the part before it.
  local row
  for row in 'p.h\0tml' 'p.h\0tml\0' 'p.h\0\0'; do
    case_row "a NUL: $row"
    rm -f ./*.h ./*.bak
    make_page p.h p
    cp p.h p.h.before
    # shellcheck disable=SC2059
    printf "$row\\n" >list
    k --files-from=list /t t neu
    expect_status 1
    expect_stdout "Die Datei $row existiert nicht !\n\n"
    expect_no_stderr
    cmp -s p.h p.h.before || fail "p.h was patched"
    [ ! -e p.bak ] || fail "a backup was made"
  done
}

# The list comes from a producer that names the second page only once the
# first one is patched: the run must not wait for the end of the list.
test_the_list_is_read_as_it_arrives() {
  local jobs
  for jobs in 1 8; do
    rm -f ./*.html ./*.bak seen
    make_page p.html p
    make_page q.html q
    {
      printf 'p.html\0'
      for _ in $(seq 200); do [ -e p.bak ] && break; nap 0.05; done
      [ -e p.bak ] && : >seen
      printf 'q.html\0'
    } | "$KLAMMERER" --files0-from=- -j "$jobs" /t t neu >"$OUT_FILE" 2>"$ERR_FILE"
    RC=${PIPESTATUS[1]}
    case_row "-j $jobs"
    expect_status 0
    [ -e seen ] || fail "the first page was patched only after the list ended"
    [ -e q.bak ] || fail "the second page was not patched"
  done
}

# --- limits that one run per name meets --------------------------------------

# under_limit KIND LIMIT COMMAND...: COMMAND under `ulimit -KIND LIMIT`.
under_limit() {
  local kind=$1 limit=$2
  shift 2
  (ulimit "-$kind" "$limit" && exec "$@")
}

# limited_row KIND LIMIT JOBS CMD...: the pages of tree "fixture" (listed
# in NAMES) patched by one run per name and by the list on JOBS workers,
# each under the limit: the same status, the same output and the same
# files, whatever the limit does to a run.
limited_row() {
  local kind=$1 limit=$2 jobs=$3 name rc each_rc=0 list_rc a b
  shift 3
  case_row "ulimit -$kind $limit, -j $jobs, $*"
  rm -rf each list && cp -a fixture each && cp -a fixture list
  : >each.out
  for name in "${NAMES[@]}"; do
    (cd each && under_limit "$kind" "$limit" "$KLAMMERER" "$1" "$name" "${@:2}") >>each.out 2>>each.err
    rc=$?
    [ "$rc" = 0 ] || each_rc=1
  done
  printf '%s\0' "${NAMES[@]}" >names
  (cd list && under_limit "$kind" "$limit" "$KLAMMERER" --files0-from=../names -j "$jobs" "$@") \
    >list.out 2>list.err
  list_rc=$?
  [ "$list_rc" = "$each_rc" ] || fail "status $list_rc, one run per name $each_rc"
  cmp -s each.out list.out ||
    fail "output differs: $(diff <(tr -d . <each.out | sort | uniq -c) <(tr -d . <list.out | sort | uniq -c) | head -6)"
  [ -s list.err ] && fail "stderr: $(head -3 list.err)"
  a=$(cd each && find . -type f -exec cksum {} + | sort)
  b=$(cd list && find . -type f -exec cksum {} + | sort)
  [ "$a" = "$b" ] || fail "the files differ: $(diff <(echo "$a") <(echo "$b") | head -6)"
  PATCHED=$(grep -c neu each/*.html | grep -vc ':0$')
}

# least_limit KIND FROM STEP CMD...: the least limit from FROM on, in
# steps of STEP, under which one run of CMD on the first page succeeds.
least_limit() {
  local kind=$1 limit=$2 step=$3 end=$(($2 + 400 * $3))
  shift 3
  for ((; limit < end; limit += step)); do
    rm -rf probe && cp -a fixture probe
    (cd probe && under_limit "$kind" "$limit" "$KLAMMERER" "$1" "${NAMES[0]}" "${@:2}") \
      >/dev/null 2>&1 && break
  done
  rm -rf probe
  echo "$limit"
}

# Descriptor limits from the least that one run needs (and one more, for
# the list itself): the list on eight workers runs fewer pages at once, or
# waits, where a worker finds no descriptor, and gives what one run per
# name gives: every page patched, no message that a file does not exist.
test_descriptor_limits_as_one_run_per_name() {
  local least limit i
  [[ ${KLAMMERER_PROGRAM:-} == *.exe ]] && skip_case "Windows has no limit of open files per process"
  sanitized_build && skip_case "the sanitizers need descriptors of their own (a sanitizer build)"
  mkdir fixture
  NAMES=()
  for i in $(seq 12); do
    make_page "fixture/p$i.html" "$i"
    NAMES+=("p$i.html")
  done
  printf '<!--T-->neu<!--/T-->\n<!--ORIGINALTEXT-->\n' >fixture/repl.txt
  least=$(least_limit n 4 1 /r t repl.txt)
  for limit in $((least + 1)) $((least + 2)) $((least + 6)) 24; do
    limited_row n "$limit" 8 /r t repl.txt
    [ "$PATCHED" = 12 ] || fail "one run per name patched $PATCHED pages"
    limited_row n "$limit" 8 /t t neu
  done
}

# Address-space limits above the least that one run of a large page
# needs: the list on 16 workers, each with the buffers of its page and a
# replace file of 1.5 MB, runs fewer pages at once where the limit cannot
# hold all of them, and gives what one run per name gives: every page
# patched.
test_address_space_limits_as_one_run_per_name() {
  local least limit i
  [[ ${KLAMMERER_PROGRAM:-} == *.exe ]] && skip_case "Wine needs more address space than the limits leave"
  mkdir fixture
  gen_page fixture/p1.html --tag T --parts markup:3M:0 section:2000 markup:1M:0
  NAMES=(p1.html)
  for i in $(seq 2 16); do
    cp fixture/p1.html "fixture/p$i.html"
    NAMES+=("p$i.html")
  done
  { printf '<!--T-->neu<!--/T-->\n'; head -c 1500000 /dev/zero | tr '\0' x | fold -w 99; printf '<!--ORIGINALTEXT-->\n'; } \
    >fixture/repl.txt
  least=$(least_limit v 8192 2048 /r t repl.txt)
  [ "$least" -lt $((8192 + 400 * 2048)) ] || skip_case "one run does not start within $least KiB (a sanitizer build?)"
  for limit in $((least + 32768)) 131072 262144 393216; do
    limited_row v "$limit" 16 /r t repl.txt
    [ "$PATCHED" = 16 ] || fail "one run per name patched $PATCHED pages"
  done
}

# The workers a run starts: as many as the processors it may run on, the
# number of -j, never more than 64, and of these at first no more than
# the processors on Linux (the others start once pages wait: the case
# after the next; Windows, where a page's processor time is not measured,
# starts them all); each with the reading thread and, on Linux, the one
# that takes the signals (Windows calls its console handler on a thread of
# its own). One worker is the reading thread alone.
test_the_number_of_workers() {
  local row cpus jobs want windows pid tasks signals=1
  [[ ${KLAMMERER_PROGRAM:-} == *.exe ]] && signals=0
  need_tool taskset util-linux
  [ -d /proc/self/task ] || skip_case "no /proc/PID/task to count threads in"
  for row in "0,1 - 4 4" "0 - 1 1" "0,1 3 4 5" "0,1 100 4 66" "0-2 2 4 4" "0,1 1 1 1"; do
    read -r cpus jobs want windows <<<"$row"
    [ "$signals" = 0 ] && want=$windows
    case_row "cpus $cpus, -j $jobs"
    rm -f ./*.html ./*.bak list && make_page p.html p && mkfifo list
    exec {hold}<>list
    local option=()
    [ "$jobs" = - ] || option=(-j "$jobs")
    taskset -c "$cpus" "$KLAMMERER" --files0-from=list "${option[@]}" /t t neu >out 2>&1 {hold}>&- &
    pid=$!
    printf 'p.html\0' >&"$hold"
    for _ in $(seq 200); do [ -e p.bak ] && break; nap 0.05; done
    nap 0.2
    tasks=$(ls "/proc/$pid/task" | wc -l)
    exec {hold}>&-
    wait "$pid"
    RC=$?
    expect_status 0
    [ "$want" -gt 1 ] && want=$((want - 1 + signals))
    [ "$tasks" = "$want" ] || fail "$tasks threads, expected $want"
  done
}

# More workers than processors: those beyond the processors are woken as
# far as the pages wait rather than keep a processor busy. Each page's
# switch is held up for 0.2 s (strace), as by a file system that answers
# slowly, on one processor: after the first pages, the eight workers have
# their exchanges under way at once, as many as they are. Measuring takes
# two calls a page (and one for the run), and none a page where the
# workers are no more than the processors.
test_workers_beyond_the_processors_wake_while_pages_wait() {
  local i most
  [[ ${KLAMMERER_PROGRAM:-} == *.exe ]] && skip_case "strace cannot hold a Windows program"
  need_tool strace strace
  need_tool taskset util-linux
  strace -o /dev/null true 2>/dev/null || skip_case "strace cannot trace here"
  for i in $(seq 1 24); do make_page "p$i.html" "$i"; done
  printf 'p%d.html\0' $(seq 1 24) >list
  RC=0
  leak_check_off taskset -c 0 strace -f -qq -o trace -e trace=renameat2,getrusage \
    -e inject=renameat2:delay_enter=200000 \
    "$KLAMMERER" -q --files0-from=list -j 8 /t t neu >out 2>&1 || RC=$?
  expect_status 0
  [ "$(ls ./*.bak | wc -l)" = 24 ] || fail "not every page was patched"
  grep -q RENAME_EXCHANGE trace || skip_case "no exchange of names on this file system"
  most=$(awk '/renameat2\(.*<unfinished/ { if (++n > m) m = n } /<\.\.\. renameat2 resumed>/ { n-- }
              END { print m + 0 }' trace)
  [ "$most" -ge 6 ] || fail "at most $most exchanges at once, expected 6 or more of 8"
  local calls
  calls=$(grep -c 'getrusage(RUSAGE_THREAD' trace)
  [ "$calls" = 49 ] || fail "$calls measuring calls for 24 pages on 8 workers, expected 49"
  rm -f ./*.bak
  leak_check_off taskset -c 0,1 strace -f -qq -o trace -e trace=getrusage \
    "$KLAMMERER" -q --files0-from=list -j 2 /t t neu >out 2>&1 || RC=$?
  expect_status 0
  calls=$(grep -c 'getrusage(RUSAGE_THREAD' trace)
  [ "$calls" = 1 ] || fail "$calls measuring calls for 24 pages on 2 workers, expected 1"
}

# A list longer than the block it is read in, with names that straddle the
# blocks' ends: every page is patched, once, in both forms.
test_a_list_longer_than_a_block() {
  local form i name one
  mkdir -p "a folder with a long name to make the list long"
  for i in $(seq 0 2999); do
    name=$(printf 'a folder with a long name to make the list long/page %04d.html' "$i")
    make_page "$name" "$i"
  done
  make_page one.html one
  k /t one.html t neu
  one=$(cat "$OUT_FILE")
  for form in nul nl; do
    case_row "$form"
    local names=()
    for i in $(seq 0 2999); do
      names+=("$(printf 'a folder with a long name to make the list long/page %04d.html' "$i")")
    done
    if [ "$form" = nul ]; then printf '%s\0' "${names[@]}" >list; else printf '%s\n' "${names[@]}" >list; fi
    [ "$(wc -c <list)" -gt 131072 ] || fail "the list is only $(wc -c <list) bytes"
    rm -f "a folder with a long name to make the list long"/*.bak
    local option=--files0-from=list
    [ "$form" = nl ] && option=--files-from=list
    k "$option" -j 1 /t t neu
    expect_status 0
    [ "$(wc -c <"$OUT_FILE")" = $((3000 * ${#one})) ] || fail "$(wc -c <"$OUT_FILE") dots"
    [ "$(ls "a folder with a long name to make the list long"/*.bak | wc -l)" = 3000 ] ||
      fail "not every page has its backup"
  done
}

# The window: while the output of the first page cannot be written (a
# reader that does not read yet), the workers go on only up to 4 pages
# each past it, and then wait; one thread alone waits in the first page,
# whose dots it writes as they come.
test_workers_stop_at_the_window_while_output_waits() {
  local row jobs want i count pid
  for row in "2 9" "3 13" "1 0"; do
    read -r jobs want <<<"$row"
    case_row "-j $jobs"
    rm -f ./*.html ./*.bak
    # Its dots fill any pipe.
    { page_text big; seq 200000; } >big.html
    for i in $(seq 10 49); do make_page "p$i.html" "$i"; done
    printf '%s\0' big.html p{10..49}.html >list
    "$KLAMMERER" --files0-from=list -j "$jobs" /t t neu > >(sleep 4; cat >/dev/null) &
    pid=$!
    nap 2.5
    count=$(find . -name "*.bak" | wc -l)
    wait "$pid"
    RC=$?
    expect_status 0
    [ "$count" = "$want" ] || fail "$count pages done while the output waited, expected $want"
    [ "$(ls ./*.bak | wc -l)" = 41 ] || fail "not every page was patched in the end"
  done
}

run_suite
