# shellcheck shell=bash
# Pages and the marker rules, sourced by harness.sh. Every page a suite
# generates comes from the one generator, bench/genpage.py; what the program
# should make of a page comes from tests/lib/rules.py. Both need python3: a
# case (or, before the cases, the suite) without it is skipped.
GENPAGE=$HARNESS_DIR/../../bench/genpage.py
RULES=$HARNESS_DIR/rules.py

# need_python3 [FOR WHAT]
need_python3() {
  command -v python3 >/dev/null || skip_case "no python3${1:+ for $1}"
}

# gen_page FILE [--crlf] [--latin1] [--no-final-newline] [--tag TAG]
#   [--seed N] --parts PART...: the page from its parts in order
#   (markup:SIZE:EVERY, lines:N:TEXT, line:N:C, section:N; see genpage.py).
gen_page() {
  need_python3 "the page generator"
  python3 "$GENPAGE" "$@" || fail "genpage.py $*: failed"
}

# rules WHAT ARG...: tests/lib/rules.py (see there).
rules() {
  need_python3 "the marker rules"
  python3 "$RULES" "$@"
}

# make_long_page: for a run held in the middle (run_held): page.html with
# 1.5 million lines before its one NAV section and its FILEDATE and FILETIME
# sections, an earlier backup page.bak, both with the old time and
# recorded (snapshot), and a replace file nav.txt with the token.
make_long_page() {
  gen_page page.html --parts lines:1500000:x section:0 \
    'lines:1:<!--FILEDATE-->?<!--/FILEDATE--> <!--FILETIME-->?<!--/FILETIME-->'
  printf 'earlier\n' >page.bak
  printf '<nav>\n<!--ORIGINALTEXT-->\n</nav>\n' >nav.txt
  set_old_time page.html page.bak
  snapshot page.html page.bak
}
