#!/usr/bin/env bash
# "/fd" and "/ft": the page's own modification date or time of day, in UTC,
# written into its FILEDATE or FILETIME sections, and the page's time put
# back to the nanosecond.
source "$(dirname "$0")/../lib/harness.sh"

# stamped CMD TIME INPUT WANT [TZ]: the page INPUT (a printf format) with the
# modification time TIME (as touch -d takes it, read in the zone TZ) must come
# out as WANT with status 0 and nothing but the dots; its modification time
# must be what it was and its access time the same; the backup must be the
# old file with its modification time.
stamped() {
  local cmd=$1 time=$2 input=$3 want=$4 zone=${5:-UTC} inode before
  case_row "$cmd $time $zone $input"
  fresh_dir
  # shellcheck disable=SC2059
  printf -- "$input" >page.html
  cp page.html old
  TZ=$zone touch -d "$time" page.html
  # An access time apart from the modification time, to see it set.
  touch -a -d '2010-01-01 00:00:00.5 UTC' page.html
  before=$(mtime_of page.html)
  inode=$(stat -c %i page.html)
  TZ=$zone k "$cmd" page.html
  expect_status 0
  # The times before the content: reading the page moves its access time.
  [ "$(mtime_of page.html)" = "$before" ] || fail "modification time $(mtime_of page.html), was $before"
  [ "$(atime_of page.html)" = "$before" ] || fail "access time $(atime_of page.html), expected $before"
  expect_dots_for old
  expect_no_stderr
  expect_file page.html "$want"
  expect_same page.bak old
  [ "$(stat -c %i page.bak)" = "$inode" ] || fail "the backup is not the old file"
  [ "$(mtime_of page.bak)" = "$before" ] || fail "backup time $(mtime_of page.bak), was $before"
  [ "$(stat -c %i page.html)" != "$inode" ] || fail "the page was not written anew"
  expect_no_temp_anywhere
}

D='<!--FILEDATE-->'
DE='<!--/FILEDATE-->'
T='<!--FILETIME-->'
TE='<!--/FILETIME-->'

test_date_and_time_of_a_fixed_modification_time() {
  local at='2021-03-04 05:06:07.123456789 UTC'
  stamped /fd "$at" "x${D}old${DE}y\n" "x${D}2021-03-04${DE}y\n"
  stamped /ft "$at" "x${T}old${TE}y\n" "x${T}05:06:07${TE}y\n"
  # Only the command's own sections, every one of them, over several lines too.
  stamped /fd "$at" "${D}a${DE} ${T}b${TE}\n${D}\nc\n${DE}\n" \
    "${D}2021-03-04${DE} ${T}b${TE}\n${D}2021-03-04${DE}\n"
  stamped /ft "$at" "${D}a${DE} ${T}b${TE}\n<p>${T}${TE}</p>" \
    "${D}a${DE} ${T}05:06:07${TE}\n<p>${T}05:06:07${TE}</p>"
  # The whole second, never rounded up; hours of 24.
  stamped /ft '2021-12-31 23:59:59.999999999 UTC' "${T}${TE}\n" "${T}23:59:59${TE}\n"
  stamped /fd '2021-12-31 23:59:59.999999999 UTC' "${D}${DE}\n" "${D}2021-12-31${DE}\n"
  stamped /ft '2000-02-29 17:08:09 UTC' "${T}x${TE}\n" "${T}17:08:09${TE}\n"
  stamped /fd '2000-02-29 17:08:09 UTC' "${D}x${DE}\n" "${D}2000-02-29${DE}\n"
  stamped /ft '2021-03-04 00:00:00 UTC' "${T}x${TE}\n" "${T}00:00:00${TE}\n"
}

test_zone_east_of_utc_stamps_the_utc_day() {
  # Half past midnight local time is still the day before in UTC.
  stamped /fd '2021-03-04 00:30:00.25' "${D}x${DE}\n" "${D}2021-03-03${DE}\n" CET-1
  stamped /ft '2021-03-04 00:30:00.25' "${T}x${TE}\n" "${T}23:30:00${TE}\n" CET-1
  stamped /fd '2021-01-01 00:30:00' "${D}x${DE}\n" "${D}2020-12-31${DE}\n" Europe/Berlin
  # Summer time: two hours ahead.
  stamped /fd '2021-07-01 01:30:00' "${D}x${DE}\n" "${D}2021-06-30${DE}\n" Europe/Berlin
  stamped /ft '2021-07-01 01:30:00' "${T}x${TE}\n" "${T}23:30:00${TE}\n" Europe/Berlin
  # West of UTC the evening is the next day already.
  stamped /fd '2021-03-04 23:30:00' "${D}x${DE}\n" "${D}2021-03-05${DE}\n" EST5
}

test_times_before_1970() {
  stamped /fd '1969-12-31 23:00:00 UTC' "${D}x${DE}\n" "${D}1969-12-31${DE}\n"
  stamped /ft '1969-12-31 23:00:00 UTC' "${T}x${TE}\n" "${T}23:00:00${TE}\n"
  # A quarter of a second before 1970 lies in its last whole second.
  stamped /ft '1969-12-31 23:59:59.75 UTC' "${T}x${TE}\n" "${T}23:59:59${TE}\n"
  stamped /fd '1970-01-01 00:00:00 UTC' "${D}x${DE}\n" "${D}1970-01-01${DE}\n"
  stamped /fd '1901-12-14 20:45:52 UTC' "${D}x${DE}\n" "${D}1901-12-14${DE}\n"
}

test_markers_that_are_not_found() {
  local at='2021-03-04 05:06:07.123456789 UTC'
  # The page is still written anew, backed up and given its time back.
  stamped /fd "$at" '<p>no stamp</p>\n' '<p>no stamp</p>\n'
  stamped /fd "$at" '' ''
  stamped /fd "$at" '<!--filedate-->x<!--/filedate-->\n' '<!--filedate-->x<!--/filedate-->\n'
  stamped /ft "$at" '<!--filetime-->x<!--/filetime-->\n' '<!--filetime-->x<!--/filetime-->\n'
  stamped /fd "$at" "${T}x${TE}\n" "${T}x${TE}\n"
  stamped /fd "$at" '<FILEDATE>x</FILEDATE>\n' '<FILEDATE>x</FILEDATE>\n'
  stamped /fd "$at" '\xff\r\n\x1a<!-- FILEDATE -->x<!--/FILEDATE-->\r\n' '\xff\r\n\x1a<!-- FILEDATE -->x<!--/FILEDATE-->\r\n'
}

test_second_run_writes_the_same_stamp() {
  local cmd want
  for cmd in /fd /ft; do
    case_row "$cmd"
    fresh_dir
    printf '<p>%sold%s %sold%s</p>\n' "$D" "$DE" "$T" "$TE" >page.html
    touch -d '2021-03-04 05:06:07.123456789 UTC' page.html
    k "$cmd" page.html
    expect_status 0
    cp -p page.html first
    k "$cmd" page.html
    expect_status 0
    expect_dots 2
    expect_same page.html first
    expect_mtime page.html 1614834367.123456789
    # The second backup is the stamped page of the first run, with its time.
    expect_same page.bak first
    expect_mtime page.bak 1614834367.123456789
  done
  # Date and time, one after the other, both from the same modification time.
  k /fd page.html
  expect_status 0
  expect_file page.html "<p>${D}2021-03-04${DE} ${T}05:06:07${TE}</p>\n"
  expect_mtime page.html 1614834367.123456789
}

test_unclosed_section_changes_nothing() {
  local cmd start end
  for cmd in /fd /ft; do
    case_row "$cmd"
    fresh_dir
    if [ "$cmd" = /fd ]; then start=$D end=$DE; else start=$T end=$TE; fi
    printf '%sa%s\n%sb\nc\n' "$start" "$end" "$start" >page.html
    printf 'earlier backup\n' >page.bak
    touch -d '2021-03-04 05:06:07.123456789 UTC' page.html page.bak
    snapshot page.html
    snapshot page.bak
    k "$cmd" page.html
    expect_status 1
    expect_output $'....\n'"Die Datei page.html enthaelt $start ohne $end !"$'\n\n'
    expect_unchanged page.html
    expect_unchanged page.bak
    expect_no_temp_anywhere
  done
}

test_write_failure_changes_nothing() {
  # A page of 2 MB against a limit of 1 MB per file.
  { printf '%sx%s\n' "$D" "$DE"; seq 1 300000; } >page.html
  touch -d '2021-03-04 05:06:07.123456789 UTC' page.html
  snapshot page.html
  k_file_size_limit 1024 /fd page.html
  expect_status 1
  expect_message_after_dots $'Die Datei page.html kann nicht geschrieben werden !\n\n'
  expect_unchanged page.html
  expect_absent page.bak
  expect_no_temp_anywhere
}

test_mode_is_kept() {
  printf '%sx%s\n' "$D" "$DE" >page.html
  chmod 640 page.html
  touch -d '2021-03-04 05:06:07.5 UTC' page.html
  k /fd page.html
  expect_status 0
  expect_file page.html "${D}2021-03-04${DE}\n"
  expect_mode page.html 640
  expect_mtime page.html 1614834367.500000000
}

# A year that gmtime cannot break down. Only a file system that keeps such a
# time can hold it; tmpfs does.
test_time_that_cannot_be_broken_down() {
  local dir
  dir=$(mktemp -d /dev/shm/klammerer-e2e.XXXXXX 2>/dev/null) ||
    skip_case "no tmpfs at /dev/shm for a time beyond the year 2^31"
  printf '%sx%s\n' "$D" "$DE" >"$dir/page.html"
  if ! touch -d @99999999999999999 "$dir/page.html" 2>/dev/null ||
    [ "$(stat -c %Y "$dir/page.html")" != 99999999999999999 ]; then
    rm -rf "$dir"
    skip_case "/dev/shm keeps no time beyond the year 2^31"
  fi
  cd "$dir" || exit 2
  snapshot page.html
  k /fd page.html
  expect_status 1
  expect_output $'Das Dateidatum von page.html kann nicht dargestellt werden !\n\n'
  expect_unchanged page.html
  expect_absent page.bak
  expect_no_temp_anywhere
  cd / && rm -rf "$dir"
}

run_suite
