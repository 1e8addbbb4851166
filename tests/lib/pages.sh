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
