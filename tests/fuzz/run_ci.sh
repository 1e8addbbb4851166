#!/usr/bin/env bash
# Builds the patcher's fuzz target with clang in the given directory and
# runs it for about a minute from the corpus kept here. A failing input is
# left in BUILD_DIR as crash-* (or leak-*, timeout-*); an input that takes
# over ten seconds counts as a hang.
#   tests/fuzz/run_ci.sh BUILD_DIR [SECONDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build_dir=${1:?usage: $0 BUILD_DIR [SECONDS]}
seconds=${2:-60}

CC=clang CXX=clang++ cmake -S "$source_dir" -B "$build_dir" \
  -DKLAMMERER_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build_dir" --target patch_fuzzer -j"$(nproc)"
build_dir=$(cd "$build_dir" && pwd)

# New inputs go to a scratch corpus; the kept one is only read.
work=$(mktemp -d "${TMPDIR:-/tmp}/klammerer-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus"
cd "$work"
"$build_dir/tests/fuzz/patch_fuzzer" -dict="$here/patch.dict" -max_total_time="$seconds" -timeout=10 \
  -print_final_stats=1 -artifact_prefix="$build_dir/" "$work/corpus" "$here/corpus"
