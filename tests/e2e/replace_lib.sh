# Helpers of the "/r" and "/nr" suites, sourced after lib.sh.

TOKEN='<!--ORIGINALTEXT-->'

# sections_of FILE START END: one line per closed section of FILE, the
# number of lines its old content has as a line reader counts them. A start
# marker is looked for from the start of each line, the first end marker
# after it closes the section, and the rest of that line is not searched.
sections_of() {
  python3 - "$1" "$2" "$3" <<'EOF'
import sys
data = open(sys.argv[1], 'rb').read()
start, end = sys.argv[2].encode(), sys.argv[3].encode()

def lines(b):
    return b.count(b'\n') + (1 if b and not b.endswith(b'\n') else 0)

pos = 0
while pos < len(data):
    nl = data.find(b'\n', pos)
    line_end = len(data) if nl < 0 else nl + 1
    s = data.find(start, pos, line_end)
    if s < 0:
        pos = line_end
        continue
    s += len(start)
    e = data.find(end, s)
    if e < 0:
        break  # an unclosed section: its content never reaches the token
    print(lines(data[s:e]))
    nl = data.find(b'\n', e + len(end))
    pos = len(data) if nl < 0 else nl + 1
EOF
}

# token_lines FILE: the lines of FILE that hold the token.
token_lines() {
  grep -c -F -- "$TOKEN" "$1"
}

# replace_dots SOURCE REPLACE START END: the dots of "/r": the source's lines
# plus one; for every section the replace file's lines plus one; at the
# first token line of a section the old content's lines plus one, and one
# at each later token line.
replace_dots() {
  local source=$1 replace=$2 start=$3 end=$4 total per tokens captured
  total=$(($(lines_of "$source") + 1))
  per=$(($(lines_of "$replace") + 1))
  tokens=$(token_lines "$replace")
  for captured in $(sections_of "$source" "$start" "$end"); do
    total=$((total + per))
    [ "$tokens" -gt 0 ] && total=$((total + captured + 1 + tokens - 1))
  done
  echo "$total"
}

# markers_of CMD TAG: the start and the end marker, as START and END.
markers_of() {
  local tag=${2^^}
  case $1 in
    /r) START="<!--$tag-->" END="<!--/$tag-->" ;;
    /nr) START="<$tag>" END="</$tag>" ;;
  esac
}

# A scratch file under the old fixed name must never be touched: its
# content, inode, and its access, modification and change times stay.
plant_old_scratch_file() {
  printf 'old scratch content\n' >'tempfile.$$$'
  touch -d '2001-02-03 04:05:06.5 UTC' 'tempfile.$$$'
  # Let the change time lie in the past, so that a write would move it.
  sleep 0.01
  stat -c '%i %.9X %.9Y %.9Z' 'tempfile.$$$' >.scratch_state
}
expect_old_scratch_file_untouched() {
  # The times first: comparing the content reads the file.
  [ "$(stat -c '%i %.9X %.9Y %.9Z' 'tempfile.$$$')" = "$(cat .scratch_state)" ] ||
    fail "tempfile.\$\$\$ was touched: $(stat -c '%i %.9X %.9Y %.9Z' 'tempfile.$$$'), was $(cat .scratch_state)"
  expect_file 'tempfile.$$$' 'old scratch content\n'
}

# expect_empty_dir DIR: nothing was left in DIR.
expect_empty_dir() {
  local left
  left=$(find "$1" -mindepth 1 | head -3)
  [ -z "$left" ] || fail "left in $1: $left"
}

# measure_rss CMD...: runs CMD with its stdout in OUT and its status in RC,
# and its peak resident memory in kilobytes in RSS_KB.
measure_rss() {
  /usr/bin/time -f '%M' -o RSS "$@" >OUT 2>ERR
  RC=$?
  RSS_KB=$(tail -n 1 RSS)
}
