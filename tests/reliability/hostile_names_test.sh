#!/usr/bin/env bash
# Symbolic links planted where the program writes, sources that are links,
# and names that tools often get wrong. Nothing outside the page's directory
# may change; odd names work or fail with a message, never with a signal.
source "$(dirname "$0")/../lib/harness.sh"

PAGE='a<!--NAV-->old<!--/NAV-->b\nline two\n'
NEW='a<!--NAV-->neu<!--/NAV-->b\nline two\n'

# An outside directory with a file, and a record of everything in it, so
# that any change there shows.
make_outside() {
  OUTSIDE=$SUITE_TMP/outside.$BASHPID
  mkdir -p "$OUTSIDE/dir"
  printf 'outside, must not change\n' >"$OUTSIDE/target"
  touch -d '2002-03-04 05:06:07' "$OUTSIDE/target"
  OUTSIDE_WAS=$OUTSIDE.was
  outside_state >"$OUTSIDE_WAS"
}
outside_state() {
  (cd "$OUTSIDE" && find . -printf '%p %y %m %s %T@ %l\n' | LC_ALL=C sort &&
    find . -type f -exec cksum {} + | LC_ALL=C sort)
}
outside_unchanged() {
  outside_state | cmp -s - "$OUTSIDE_WAS" ||
    fail "outside the directory: $(outside_state | diff - "$OUTSIDE_WAS" | head -5)"
}

# A link at the backup name, to a file, a directory, and nowhere, outside:
# the backup replaces the link itself and the outside stays as it was.
test_link_at_the_backup_name_is_not_followed() {
  make_outside
  local to
  for to in "$OUTSIDE/target" "$OUTSIDE/dir" "$OUTSIDE/missing"; do
    printf "$PAGE" >page.html
    ln -sfn "$to" page.bak
    k /t page.html nav neu
    expect_status 0
    expect_file page.html "$NEW"
    [ -f page.bak ] && [ ! -L page.bak ] || fail "page.bak is still a link (to $to)"
    expect_file page.bak "$PAGE"
    outside_unchanged
    expect_absent "$OUTSIDE/missing"
    expect_no_temp
    rm -f page.bak
  done
}

# plant_links DIR: links at 400 random names of the temporaries' pattern
# in DIR, to a file, a directory and nowhere, outside.
plant_links() {
  local i j name target chars=abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789
  for ((i = 0; i < 400; i++)); do
    name=.klammerer.
    for ((j = 0; j < 6; j++)); do name+=${chars:RANDOM % 62:1}; done
    case $((i % 3)) in
      0) target=target ;;
      1) target=dir ;;
      2) target=missing$i ;;
    esac
    ln -s "$OUTSIDE/$target" "$1/$name" 2>/dev/null
  done
}

# The temporary names are random, so links are planted at many names of
# the pattern, beside the page and in TMPDIR; none may be followed or taken.
test_links_at_temporary_names_are_not_followed() {
  make_outside
  mkdir tmp
  RANDOM=7
  plant_links .
  plant_links tmp
  local planted
  planted=$(find . -name "$STRAY_PATTERN" -printf '%p %l\n' | sort)
  # A section large enough to go aside in TMPDIR.
  gen_page page.html --parts section:110000
  printf '[<!--ORIGINALTEXT-->]\n' >nav.txt
  rules replace '<!--NAV-->' '<!--/NAV-->' page.html nav.txt "$SUITE_TMP/want.$BASHPID" >/dev/null
  TMPDIR=$PWD/tmp k /r page.html nav nav.txt
  expect_status 0
  expect_same page.html "$SUITE_TMP/want.$BASHPID"
  [ "$(find . -name "$STRAY_PATTERN" -printf '%p %l\n' | sort)" = "$planted" ] ||
    fail "the planted links changed"
  outside_unchanged
  k /t page.html nav neu
  expect_status 0
  [ "$(find . -name "$STRAY_PATTERN" -printf '%p %l\n' | sort)" = "$planted" ] ||
    fail "the planted links changed"
  outside_unchanged
}

# A backup name that is a link to the source is the source itself.
test_link_from_the_backup_name_to_the_source() {
  printf "$PAGE" >page.html
  ln -s page.html page.bak
  k /t page.html nav neu
  expect_status 1
  expect_stdout 'Die Sicherungsdatei page.bak ist die Datei selbst !\n\n'
  expect_file page.html "$PAGE"
  [ -L page.bak ] || fail "the link page.bak is gone"
}

# The rename puts a regular file where the link stood, as sed -i does; the
# link's target keeps the old page and the old link becomes the backup.
test_source_that_is_a_symbolic_link() {
  make_outside
  printf "$PAGE" >"$OUTSIDE/page.html"
  chmod 600 "$OUTSIDE/page.html"
  outside_state >"$OUTSIDE_WAS"
  ln -s "$OUTSIDE/page.html" page.html
  k /t page.html nav neu
  expect_status 0
  [ -f page.html ] && [ ! -L page.html ] || fail "page.html is still a link"
  expect_file page.html "$NEW"
  [ "$(mode_of page.html)" = 600 ] || fail "page.html has mode $(mode_of page.html), the target had 600"
  [ "$(readlink page.bak)" = "$OUTSIDE/page.html" ] || fail "page.bak is not the old link"
  outside_unchanged
  expect_no_temp
}

# The new page is a new file: the other names of the old one keep the old
# content, and the backup is one of them.
test_source_with_hard_links() {
  printf "$PAGE" >page.html
  ln page.html other.html
  mkdir sub && ln page.html sub/third.html
  k /t page.html nav neu
  expect_status 0
  expect_file page.html "$NEW"
  expect_file other.html "$PAGE"
  expect_file sub/third.html "$PAGE"
  [ "$(stat -c %i page.bak)" = "$(stat -c %i other.html)" ] || fail "page.bak is not the old file"
  [ "$(stat -c %h page.html)" = 1 ] || fail "the new page.html has other names"
  expect_no_temp
}

# backup_of NAME: the backup name by the rule, from the first "." of the
# file's own name.
backup_of() {
  local dir="" base=$1
  if [[ $1 == */* ]]; then dir=${1%/*}/ base=${1##*/}; fi
  if [[ $base == *.* ]]; then printf '%s%sbak' "$dir" "${base%%.*}."; else printf '%s%s.bak' "$dir" "$base"; fi
}

# Runs /t and /r on NAME (created with its directories); status 0 with the
# right files, or 1 with a German message; never a signal.
try_name() {
  local name=$1 replace=$2 must_work=${3:-yes} bak
  bak=$(backup_of "$name")
  mkdir -p -- "$(dirname -- "$name")" 2>/dev/null
  if ! printf "$PAGE" 2>/dev/null >"$name"; then
    # The system refuses the name itself: the program must say so.
    [ "$must_work" = yes ] && fail "the system refuses $(printf %q "$name" | head -c 80)"
    k /t "$name" nav neu
    case $RC in 1) stdout_text | grep -q '^Die Datei .* existiert nicht !$' || fail "status 1 without the message" ;;
      *) fail "status $RC for a name the system refuses" ;; esac
    return
  fi
  printf 'vor<!--ORIGINALTEXT-->nach' >"$replace"
  # The program gets the name as it is; the checks get ./ in front so that
  # a leading dash is no option to them.
  k /t "$name" nav neu
  expect_status 0
  expect_file "./$name" "$NEW"
  expect_file "./$bak" "$PAGE"
  k /r "$name" nav "$replace"
  expect_status 0
  expect_file "./$name" 'a<!--NAV-->vorneunach<!--/NAV-->b\nline two\n'
  expect_file "./$bak" "$NEW"
  [ -z "$(find . -name "$STRAY_PATTERN")" ] || fail "temporaries left for $(printf %q "$name")"
}

test_odd_names() {
  local name i=0
  local names=(
    'with blanks in it.html'
    '-leading-dash.html'
    '--.html'
    $'new\nline.html'
    $'\xff\xfe not utf-8.html'
    $'caf\xe9.html'
    'star*and?[x].html'
    'back\slash.html'
    'site.v2/index'
    '.htaccess'
    "$(printf 'n%.0s' {1..250}).html"
  )
  for name in "${names[@]}"; do
    CURRENT="test_odd_names $(printf %q "$name")"
    mkdir "n$i" && (cd "n$i" && try_name "$name" $'-rep \xfc\n.txt'; exit "$CASE_FAILED") || CASE_FAILED=1
    i=$((i + 1))
  done
}

# Deep directories: a path of about 4,000 bytes works; one past the
# system's limit fails with a message.
test_long_paths() {
  local seg path="" bytes
  seg=$(printf 'd%.0s' {1..199})
  local must_work
  for bytes in 4000 4300; do
    must_work=yes
    ((bytes > 4095)) && must_work=no
    path=""
    while ((${#path} + 200 + 12 < bytes)); do path+=$seg/; done
    path+=$(printf 'p%.0s' $(seq $((bytes - ${#path} - 5)))).html
    mkdir "len$bytes" && (cd "len$bytes" && try_name "$path" rep.txt "$must_work"
      echo "path of ${#path} bytes: status $RC $(tr -d . <OUT | head -c 12)"; exit "$CASE_FAILED") ||
      fail "path of ${#path} bytes"
  done
}

run_suite
