#!/usr/bin/env bash
# "/t" and "/nt": which sections are replaced and how, the dots, the backup
# and what the rewritten file keeps of the old one.
source "$(dirname "$0")/../lib/harness.sh"

# patched CMD TAG TEXT INPUT WANT: INPUT and WANT are printf formats. The
# page must come out as WANT with status 0 and nothing but the dots, and the
# backup must be the old file itself.
patched() {
  local cmd=$1 tag=$2 text=$3 input=$4 want=$5 inode
  case_row "$cmd $tag $input"
  fresh_dir
  # shellcheck disable=SC2059
  printf "$input" >page.html
  cp page.html old
  inode=$(stat -c %i page.html)
  k "$cmd" page.html "$tag" "$text"
  expect_status 0
  expect_dots_for old
  expect_no_stderr
  expect_file page.html "$want"
  expect_same page.bak old
  [ "$(stat -c %i page.bak)" = "$inode" ] || fail "the backup is not the old file"
  [ "$(stat -c %i page.html)" != "$inode" ] || fail "the page was not written anew"
  expect_no_temp_anywhere
}

test_sections_in_comment_markers() {
  patched /t title new 'x<!--TITLE-->old<!--/TITLE-->y\nz\n' 'x<!--TITLE-->new<!--/TITLE-->y\nz\n'
  patched /t TiTlE new '<!--TITLE-->old<!--/TITLE-->\n' '<!--TITLE-->new<!--/TITLE-->\n'
  # Over several lines: the lines between are dropped whole.
  patched /t t T 'a<!--T-->b\nc\nd<!--/T-->e\nf\n' 'a<!--T-->T<!--/T-->e\nf\n'
  # Two on one line: after the first the rest of the line is copied.
  patched /t t N '<!--T-->a<!--/T--> <!--T-->b<!--/T-->\n' '<!--T-->N<!--/T--> <!--T-->b<!--/T-->\n'
  patched /t t N '<!--T-->a<!--/T-->\n<!--T-->b<!--/T-->\n' '<!--T-->N<!--/T-->\n<!--T-->N<!--/T-->\n'
  patched /t t N '<!--T-->a\nb<!--/T--><!--T-->c<!--/T-->\n<!--T-->d<!--/T-->\n' \
    '<!--T-->N<!--/T--><!--T-->c<!--/T-->\n<!--T-->N<!--/T-->\n'
  # A start marker inside a section goes with the old content.
  patched /t t N '<!--T-->a<!--T-->b<!--/T-->c\n' '<!--T-->N<!--/T-->c\n'
  patched /t t N '<!--T-->a\n<!--T-->b\n<!--/T-->c<!--/T-->d\n' '<!--T-->N<!--/T-->c<!--/T-->d\n'
  # An end marker outside a section is text.
  patched /t t N 'x<!--/T-->y\n<!--/T--><!--T-->a<!--/T-->\n<!--/T-->\n' \
    'x<!--/T-->y\n<!--/T--><!--T-->N<!--/T-->\n<!--/T-->\n'
  patched /t t N '<!--T--><!--/T-->\n' '<!--T-->N<!--/T-->\n'
  patched /t t '' '<!--T-->a\nb<!--/T-->\n' '<!--T--><!--/T-->\n'
  # Near misses and overlaps around the markers.
  patched /t t N '<!--<!--T-->a<!--/T-->\n' '<!--<!--T-->N<!--/T-->\n'
  patched /t t N '<!--T-->a<!--/T<!--/TT--><!--/T-->z\n' '<!--T-->N<!--/T-->z\n'
  patched /t t N '<!--TT-->a<!--/TT-->\n' '<!--TT-->a<!--/TT-->\n'
  # The text is written as it is: markers in it are not looked at again.
  patched /t t '<!--/T--><!--T-->' '<!--T-->a<!--/T-->\n<!--T-->b<!--/T-->\n' \
    '<!--T--><!--/T--><!--T--><!--/T-->\n<!--T--><!--/T--><!--T--><!--/T-->\n'
  patched /t t $'l1\nl2' 'a<!--T-->o<!--/T-->b\n' 'a<!--T-->l1\nl2<!--/T-->b\n'
  # Last line without a newline, as a section and as its end.
  patched /t t N '<!--T-->o<!--/T-->' '<!--T-->N<!--/T-->'
  patched /t t N 'a<!--T-->\nb<!--/T-->' 'a<!--T-->N<!--/T-->'
}

test_markers_that_are_not_found() {
  # Not found, the page is still written anew and backed up.
  patched /t title N '<!--title-->old<!--/title-->\n' '<!--title-->old<!--/title-->\n'
  patched /t title N '<!-- TITLE -->old<!-- /TITLE -->\n' '<!-- TITLE -->old<!-- /TITLE -->\n'
  patched /t t N '<!--T\n-->a<!--/T-->\n' '<!--T\n-->a<!--/T-->\n'
  patched /t t N '<T>a</T>\n' '<T>a</T>\n'
  patched /nt t N '<!--T-->a<!--/T-->\n' '<!--T-->a<!--/T-->\n'
  patched /nt b N '<b>x</b>\n' '<b>x</b>\n'
  patched /nt b N '<B class="x">old</B>\n' '<B class="x">old</B>\n'
  patched /nt b N '<B >old</B >\n' '<B >old</B >\n'
}

test_sections_in_tag_markers() {
  patched /nt title new '<TITLE>old</TITLE>\n' '<TITLE>new</TITLE>\n'
  patched /nt b N '<b>x</b> <B>y</B>\n<B class="c">z</B>\n' '<b>x</b> <B>N</B>\n<B class="c">z</B>\n'
  patched /nt b N '<B>a\nb\n</B>c\n' '<B>N</B>c\n'
  patched /nt b N '<B>a</B><B>b</B>\n<B>c</B>\n' '<B>N</B><B>b</B>\n<B>N</B>\n'
}

test_tag_letters_raised_ascii_only() {
  # Latin-1 a-umlaut stays as it is; its capital in the page is no match.
  patched /t $'t\xe4g' N '<!--T\xe4G-->o<!--/T\xe4G-->\n' '<!--T\xe4G-->N<!--/T\xe4G-->\n'
  patched /t $'t\xe4g' N '<!--T\xc4G-->o<!--/T\xc4G-->\n' '<!--T\xc4G-->o<!--/T\xc4G-->\n'
  # UTF-8: the bytes of the umlauts are kept.
  patched /nt 'grüße' N '<GRüßE>o</GRüßE>\n' '<GRüßE>N</GRüßE>\n'
  patched /nt 'grüße' N '<GRÜSSE>o</GRÜSSE>\n' '<GRÜSSE>o</GRÜSSE>\n'
  patched /t 'a-b_1.z@[`{' N '<!--A-B_1.Z@[`{-->o<!--/A-B_1.Z@[`{-->\n' \
    '<!--A-B_1.Z@[`{-->N<!--/A-B_1.Z@[`{-->\n'
  patched /nt 'ß' N '<ß>o</ß>\n' '<ß>N</ß>\n'
}

test_empty_tag() {
  patched /t '' N 'a<!---->o<!--/-->b\n' 'a<!---->N<!--/-->b\n'
  patched /nt '' N 'a<>o</>b\n<B>x</B>\n' 'a<>N</>b\n<B>x</B>\n'
}

test_tag_holding_a_newline_never_matches() {
  patched /t $'a\nb' N '<!--A\nB-->o<!--/A\nB-->\n' '<!--A\nB-->o<!--/A\nB-->\n'
  patched /nt $'a\nb' N '<A\nB>o</A\nB>\n' '<A\nB>o</A\nB>\n'
  patched /nt $'\n' N '<\n>o</\n>\n' '<\n>o</\n>\n'
}

test_dots_are_lines_plus_one() {
  patched /t t N '' ''
  patched /t t N '\n' '\n'
  patched /t t N '\n\n\n' '\n\n\n'
  patched /t t N 'abc' 'abc'
  patched /t t N 'a\nb' 'a\nb'
  patched /t t N 'a\nb\n' 'a\nb\n'
  patched /t t N 'a\rb\rc\r' 'a\rb\rc\r'
}

test_many_lines_give_one_dot_each() {
  # More dots than any buffer of them would hold at once.
  seq 1 300000 >page.html
  printf '<!--T-->old\n%s\n<!--/T-->tail\n' "$(seq 1 1000)" >>page.html
  cp page.html old
  k /t page.html t N
  expect_status 0
  expect_dots_for old
  [ "$(wc -c <OUT)" = 301003 ] || fail "$(wc -c <OUT) dots for 301002 lines"
  { seq 1 300000; printf '<!--T-->N<!--/T-->tail\n'; } >want
  expect_same page.html want
}

test_every_byte_passes_through() {
  # NUL, 0xFF, CR, CRLF and Ctrl-Z are data, in and around a section.
  patched /t t N 'a\0b\xff\r\n<!--T-->\x1a\0old\r\nx<!--/T-->\r\x1a\n\xff\x1a' \
    'a\0b\xff\r\n<!--T-->N<!--/T-->\r\x1a\n\xff\x1a'
  patched /t t $'\xff\x1a\r' '\x1a<!--T-->o<!--/T-->\x1a\r\n\x1a' '\x1a<!--T-->\xff\x1a\r<!--/T-->\x1a\r\n\x1a'
}

test_page_without_sections_comes_back_byte_identical() {
  local i
  for i in $(seq 0 255) $(seq 255 -1 0) 0 26 13 10 13 26 255; do
    # shellcheck disable=SC2059
    printf "\\x$(printf %02x "$i")"
  done >page.html
  cp page.html old
  k /t page.html t N
  expect_status 0
  expect_dots_for old
  expect_same page.html old
  expect_same page.bak old
}

# A line of megabytes: the markers near its end, and markers that stand
# across the places where a reader in blocks of a power of two would cut.
big_line() {
  local start=$1 inner=$2 tag=$3 text=$4
  {
    head -c "$start" /dev/zero | tr '\0' x
    printf '<!--%s-->' "$tag"
    head -c "$inner" /dev/zero | tr '\0' o
    printf '<!--/%s-->z\n' "$tag"
  } >page.html
  {
    head -c "$start" /dev/zero | tr '\0' x
    printf '<!--%s-->%s<!--/%s-->z\n' "$tag" "$text" "$tag"
  } >want
}

test_long_line_with_markers_near_its_end() {
  big_line 5000000 10 NAV new
  cp page.html old
  k /t page.html nav new
  expect_status 0
  expect_dots 2
  expect_same page.html want
  expect_same page.bak old
}

test_markers_across_block_edges() {
  local start inner
  for start in 65533 131070 262140 262144 524285 1048572 1048576; do
    for inner in 0 262144 1048570; do
      case_row "start $start inner $inner"
      fresh_dir
      big_line "$start" "$inner" T N
      k /t page.html t N
      expect_status 0
      expect_dots 2
      expect_same page.html want
    done
  done
}

test_tag_of_ten_thousand_bytes() {
  local tag big
  tag=$(head -c 10000 /dev/zero | tr '\0' q)
  big=${tag^^}
  patched /t "$tag" N "a<!--$big-->o\np<!--/$big-->b\n" "a<!--$big-->N<!--/$big-->b\n"
  patched /nt "$tag" N "<$big>o</$big>\n" "<$big>N</$big>\n"
  # One character short is no match.
  patched /nt "$tag" N "<${big:1}>o</${big:1}>\n" "<${big:1}>o</${big:1}>\n"
  # Across a block edge of the reader.
  case_row "long tag across a block edge"
  fresh_dir
  big_line 257000 300000 "$big" N
  k /t page.html "$tag" N
  expect_status 0
  expect_dots 2
  expect_same page.html want
}

# backup_named SOURCE BACKUP: patching SOURCE leaves exactly one new file,
# BACKUP, holding the old content.
backup_named() {
  local source=$1 backup=$2 before after
  case_row "$source"
  fresh_dir
  mkdir -p "$(dirname "$source")"
  printf '<!--T-->old<!--/T-->\n' >"$source"
  before=$(find . -type f | sort)
  k /t "$source" t new
  expect_status 0
  expect_dots 2
  expect_file "$source" '<!--T-->new<!--/T-->\n'
  expect_file "$backup" '<!--T-->old<!--/T-->\n'
  after=$(find . -type f ! -name OUT ! -name ERR | sort)
  [ "$after" = "$(printf '%s\n' $before "./${backup#./}" | sort)" ] ||
    fail "files after the run: $after"
  expect_no_temp_anywhere
}

test_backup_names() {
  backup_named index.html index.bak
  backup_named index.htm index.bak
  backup_named readme readme.bak
  backup_named page.en.html page.bak
  backup_named .htaccess .bak
  backup_named site.v2/index.html site.v2/index.bak
  backup_named ./index.html ./index.bak
  backup_named site.v2/readme site.v2/readme.bak
  backup_named a.b/c.d/e.f.g a.b/c.d/e.bak
}

test_index_html_and_htm_share_their_backup() {
  printf '<!--T-->html<!--/T-->\n' >index.html
  printf '<!--T-->htm<!--/T-->\n' >index.htm
  k /t index.html t one
  expect_status 0
  expect_file index.bak '<!--T-->html<!--/T-->\n'
  k /t index.htm t two
  expect_status 0
  expect_file index.bak '<!--T-->htm<!--/T-->\n'
  expect_file index.html '<!--T-->one<!--/T-->\n'
  expect_file index.htm '<!--T-->two<!--/T-->\n'
}

test_backup_is_the_old_file_with_its_time() {
  printf 'earlier\n' >page.bak
  printf '<!--T-->old<!--/T-->\n' >page.html
  set_old_time page.html
  cp -p page.html old
  k /t page.html t new
  expect_status 0
  expect_same page.bak old
  expect_mtime page.bak 1000000000.123456789
  [ "$(mtime_of page.html)" != 1000000000.123456789 ] || fail "the new page kept the old time"
  # The next run backs up what the first one wrote.
  cp page.html first
  k /t page.html t newer
  expect_status 0
  expect_same page.bak first
  expect_file page.html '<!--T-->newer<!--/T-->\n'
}

test_earlier_backup_is_replaced_not_written_through() {
  local kind
  # A backup name that is a symbolic link or a second name of another file:
  # the name gets the old page, the other file keeps its content.
  for kind in symlink hardlink; do
    case_row "$kind"
    fresh_dir
    printf 'other\n' >other.html
    if [ "$kind" = symlink ]; then ln -s other.html page.bak; else ln other.html page.bak; fi
    printf '<!--T-->old<!--/T-->\n' >page.html
    k /t page.html t new
    expect_status 0
    expect_file other.html 'other\n'
    [ -f page.bak ] && [ ! -L page.bak ] || fail "page.bak is no plain file"
    expect_file page.bak '<!--T-->old<!--/T-->\n'
    expect_file page.html '<!--T-->new<!--/T-->\n'
  done
}

test_closed_standard_streams() {
  # With stdin, stdout and stderr closed no dot may end up in the page,
  # whatever descriptor the new file gets.
  printf '<!--T-->old<!--/T-->\n' >page.html
  "$KLAMMERER" /t page.html t new <&- >&- 2>&-
  RC=$?
  expect_status 0
  expect_file page.html '<!--T-->new<!--/T-->\n'
  expect_file page.bak '<!--T-->old<!--/T-->\n'
  expect_no_temp_anywhere
}

test_mode_bits_kept() {
  local row mode mask
  # A read-only page opens for update only as root: that row comes last.
  for row in 600:022 755:022 640:022 644:077 600:000 4755:022 1777:022 444:022; do
    mode=${row%:*} mask=${row#*:}
    case_row "mode $mode umask $mask"
    [ "$mode" != 444 ] || need_root "a read-only page is opened for update only by root"
    fresh_dir
    printf '<!--T-->old<!--/T-->\n' >page.html
    chmod "$mode" page.html
    (umask "$mask"; k /t page.html t new; exit "$RC")
    RC=$?
    expect_status 0
    expect_file page.html '<!--T-->new<!--/T-->\n'
    expect_mode page.html "$mode"
    expect_mode page.bak "$mode"
  done
}

test_owner_and_group_kept_when_run_as_root() {
  local owner
  need_root "needs root to give a page to other owners"
  for owner in nobody:nogroup root:nogroup nobody:root; do
    case_row "$owner"
    fresh_dir
    printf '<!--T-->old<!--/T-->\n' >page.html
    chown "$owner" page.html
    # After chown, which would clear them: set-user and set-group bits must
    # survive the change of owner of the new file too.
    chmod 6750 page.html
    k /t page.html t new
    expect_status 0
    expect_file page.html '<!--T-->new<!--/T-->\n'
    [ "$(stat -c %U:%G page.html)" = "$owner" ] || fail "owner $(stat -c %U:%G page.html)"
    expect_mode page.html 6750
  done
}

test_unprivileged_user_patches_own_page() {
  # nobody owns the directory and the page, and must keep both afterwards.
  need_root
  mkdir site
  printf '<!--T-->old<!--/T-->\n' >site/page.html
  chmod 600 site/page.html
  chown -R nobody:nogroup site
  k_nobody /t site/page.html t new
  expect_status 0
  expect_dots 2
  expect_file site/page.html '<!--T-->new<!--/T-->\n'
  expect_file site/page.bak '<!--T-->old<!--/T-->\n'
  [ "$(stat -c %U:%G:%a site/page.html)" = nobody:nogroup:600 ] ||
    fail "page is $(stat -c %U:%G:%a site/page.html)"
  expect_no_temp_anywhere
}

run_suite
