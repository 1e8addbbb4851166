# Shared by the reliability suites; sourced after tests/e2e/lib.sh.

# A pause of fractional seconds without starting a process, so that short
# waits are not swamped by the cost of a fork.
exec {NAP_FD}<> <(:)
nap() { read -r -t "$1" -u "$NAP_FD" || true; }

# Seconds with microseconds for a count of microseconds.
usec_to_seconds() { printf '%d.%06d' $(($1 / 1000000)) $(($1 % 1000000)); }

now_usec() { echo $(($(date +%s%N) / 1000)); }

# make_page FILE MIB [TAG]: a page of about MIB MiB with a NAV section on
# every 50th line, one section of about a tenth of the page running over many
# lines (so that "/r" has to put its old content aside on disk), and a last
# line without a newline.
make_page() {
  python3 - "$1" "$2" "${3:-NAV}" <<'EOF'
import random, sys
path, mib, tag = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rnd = random.Random(4711)
target = mib << 20
parts, size, i, big_done = [], 0, 0, False
while size < target:
    if not big_done and size > target // 2:
        body = "".join("inside %07d %s\n" % (j, "y" * rnd.randint(5, 90))
                       for j in range(target // 10 // 55))
        line = "<div><!--%s-->start of a long section\n%sthe end <!--/%s--></div>\n" % (tag, body, tag)
        big_done = True
    elif i % 50 == 0:
        line = "<p><!--%s-->old nav %d<!--/%s--> tail\n" % (tag, i, tag)
    else:
        line = "line %07d %s \xe4\xff\r\n" % (i, "x" * rnd.randint(10, 120))
    parts.append(line)
    size += len(line)
    i += 1
parts.append("last line without newline")
with open(path, "w", encoding="latin-1", newline="") as f:
    f.write("".join(parts))
EOF
}

# Names the program may leave behind after SIGKILL.
STRAY_PATTERN='.klammerer.*'

strays_in() { find "$1" -maxdepth 1 -name "$STRAY_PATTERN" | sort; }
