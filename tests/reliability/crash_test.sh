#!/usr/bin/env bash
# Kills "/t" and "/r" on a large page at many moments of their run and checks
# that the page is never lost: the source is the complete old or the complete
# new page, the old page survives in the source or the backup, the backup is
# never half a file. SIGKILL may leave temporaries (reported, recognisable by
# name); SIGINT and SIGTERM must leave nothing, and the source stays the old
# page unless the new one was already in place.
#   bash crash_test.sh PATH/TO/klammerer [KILLS_PER_COMMAND]
source "$(dirname "$0")/../lib/harness.sh"

KILLS=${2:-50}      # SIGKILL trials per command
SOFT_KILLS=20       # SIGINT and SIGTERM trials each, per command
WORKERS=4
SEED=${CRASH_SEED:-$$}

DATA=$SUITE_TMP/data
mkdir -p "$DATA"
# About 32 MiB with a NAV section on every 50th line, one section of some
# 3 MB over many lines in the middle (so that "/r" has to put its old
# content aside on disk), CR LF, Latin-1 bytes, and a last line without a
# newline.
gen_page "$DATA/old.html" --crlf --latin1 --no-final-newline \
  --parts markup:15M:50 section:230000 markup:15M:50
printf 'earlier backup, neither old nor new\n' >"$DATA/earlier.bak"
printf '<ul>\n<!--ORIGINALTEXT-->\n</ul><!--ORIGINALTEXT-->\n' >"$DATA/nav.txt"
chmod 444 "$DATA"/*
OLD_SUM=$(cksum <"$DATA/old.html")

# The command line of each command, run inside the trial directory.
args_for() {
  case $1 in
    t) echo "/t page.html nav neue Navigation" ;;
    r) echo "/r page.html nav nav.txt" ;;
  esac
}

# With BACKUP_ROOT set, every trial keeps its backups below a folder of
# its own there (--backup-dir), on another file system.
BACKUP_ROOT=""
backup_dir_of() { echo "$BACKUP_ROOT/$(basename "$1")"; }
# backup_of DIR: where the trial in DIR keeps its backup.
backup_of() {
  if [ -z "$BACKUP_ROOT" ]; then
    echo "$1/page.bak"
  else
    echo "$(backup_dir_of "$1")$(readlink -f "$1")/page.bak"
  fi
}
backup_option() { [ -z "$BACKUP_ROOT" ] || echo "--backup-dir=$(backup_dir_of "$1")"; }

# Sets up a trial directory with the old page, the replace file, a private
# TMPDIR for the capture and, if asked, an earlier backup.
setup_trial() {
  local dir=$1 earlier=$2
  mkdir -p "$dir/tmp"
  cp "$DATA/old.html" "$dir/page.html"
  chmod 640 "$dir/page.html"
  cp "$DATA/nav.txt" "$dir/nav.txt"
  if [ -n "$BACKUP_ROOT" ]; then
    mkdir -p "$(dirname "$(backup_of "$dir")")"
    chmod -R 700 "$(backup_dir_of "$dir")"
  fi
  [ "$earlier" = 1 ] && cp "$DATA/earlier.bak" "$(backup_of "$dir")"
  return 0
}

# Starts the program in DIR in the background; PID is set. The default
# dispositions matter: a background job of a script ignores SIGINT.
start_in() {
  local dir=$1 cmd=$2
  # shellcheck disable=SC2046
  (cd "$dir" && TMPDIR=$dir/tmp exec env --default-signal=INT,QUIT "$KLAMMERER" $(backup_option "$dir") $(args_for "$cmd") \
    >"$dir.out" 2>&1) &
  PID=$!
}

# Classifies FILE against the known versions.
version_of() {
  local file=$1 cmd=$2
  if [ ! -e "$file" ] && [ ! -L "$file" ]; then echo none
  elif [ -L "$file" ] || [ ! -f "$file" ]; then echo not-a-file
  elif cmp -s "$file" "$DATA/old.html"; then echo old
  elif cmp -s "$file" "$DATA/new_$cmd.html"; then echo new
  elif cmp -s "$file" "$DATA/earlier.bak"; then echo earlier
  else echo broken
  fi
}

# One trial: kill after FRACTION of the measured run time; prints one line
# of results, and "FAIL ..." lines for every broken promise.
trial() {
  local cmd=$1 sig=$2 fraction=$3 earlier=$4 dir=$5 run_usec=$6
  local wait_usec rc src bak strays tmp_left problems=""
  setup_trial "$dir" "$earlier"
  wait_usec=$(awk -v f="$fraction" -v t="$run_usec" 'BEGIN { printf "%d", f * t }')
  start_in "$dir" "$cmd"
  nap "$(usec_to_seconds "$wait_usec")"
  kill -s "$sig" "$PID" 2>/dev/null
  # (the shell's "Killed" notice is noise here)
  { wait "$PID"; } 2>/dev/null
  rc=$?
  src=$(version_of "$dir/page.html" "$cmd")
  local backup backup_folder
  backup=$(backup_of "$dir")
  backup_folder=$(dirname "$backup")
  bak=$(version_of "$backup" "$cmd")
  # Strays in the page's folder, and in the backup's where that is another.
  trial_strays() {
    strays_in "$dir"
    [ "$backup_folder" = "$dir" ] || strays_in "$backup_folder"
  }
  strays=$(trial_strays | wc -l)
  tmp_left=$(find "$dir/tmp" -mindepth 1 | wc -l)
  local before=old/none
  [ "$earlier" = 1 ] && before=old/earlier
  local state=$src/$bak allowed
  case $sig in
    KILL) allowed="$before old/old new/old" ;;
    *) allowed="$before new/old" ;;
  esac
  case " $allowed " in *" $state "*) ;; *) problems+=" state $state not one of: $allowed;" ;; esac
  local signal_rc=$((128 + $(kill -l "$sig")))
  if [ "$rc" = 0 ]; then
    [ "$state" = new/old ] || problems+=" status 0 but state $state;"
  elif [ "$rc" != "$signal_rc" ]; then
    problems+=" status $rc (expected 0 or $signal_rc): $(head -c 200 "$dir.out");"
  fi
  if [ "$sig" != KILL ] || [ "$rc" = 0 ]; then
    [ "$strays" = 0 ] || problems+=" temporaries left: $(trial_strays | tr '\n' ' ');"
    [ "$tmp_left" = 0 ] || problems+=" files left in TMPDIR;"
  fi
  # A new page in place keeps the old one's mode.
  if [ "$src" = new ] && [ "$(stat -c %a "$dir/page.html")" != 640 ]; then
    problems+=" the new page has mode $(stat -c %a "$dir/page.html"), the old one had 640;"
  fi
  # Nothing else may appear, whatever the signal.
  local others
  others=$(find "$dir" -mindepth 1 -maxdepth 1 ! -name page.html ! -name page.bak ! -name nav.txt \
    ! -name tmp ! -name "$STRAY_PATTERN" | tr '\n' ' ')
  if [ "$backup_folder" != "$dir" ]; then
    [ ! -e "$dir/page.bak" ] || others+="$dir/page.bak "
    others+=$(find "$backup_folder" -mindepth 1 -maxdepth 1 ! -name page.bak ! -name "$STRAY_PATTERN" | tr '\n' ' ')
  fi
  [ -z "$others" ] || problems+=" unexpected files: $others;"
  # What a stray holds: the partial new page, or a second name of the old one.
  local kinds=""
  if [ "$strays" != 0 ]; then
    local s
    while read -r s; do
      case $(version_of "$s" "$cmd") in
        old | earlier) kinds+=" link" ;;
        *) kinds+=" partial" ;;
      esac
    done < <(trial_strays)
  fi
  [ -n "$problems" ] && printf 'FAIL %s %s at %s of the run: %s\n' "$cmd" "$sig" "$fraction" "$problems"
  printf 'RESULT %s %s %s rc=%s %s strays=%s%s tmp=%s\n' \
    "$cmd" "$sig" "$fraction" "$rc" "$state" "$strays" "$kinds" "$tmp_left"
  rm -rf "$dir" "$dir.out"
  [ -z "$BACKUP_ROOT" ] || rm -rf "$(backup_dir_of "$dir")"
}

# The median of three undisturbed runs, in microseconds.
measure() {
  local cmd=$1 i t0 t1 times=()
  for i in 1 2 3; do
    setup_trial "$SUITE_TMP/measure" 0
    t0=$(now_usec)
    (cd "$SUITE_TMP/measure" && "$KLAMMERER" $(backup_option "$SUITE_TMP/measure") $(args_for "$cmd") >/dev/null)
    t1=$(now_usec)
    times+=($((t1 - t0)))
    rm -rf "$SUITE_TMP/measure"
    [ -z "$BACKUP_ROOT" ] || rm -rf "$(backup_dir_of "$SUITE_TMP/measure")"
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n 2p
}

# The kill moments: graded over 0 to 1.25 times the run, each jittered
# within its step, so that the whole run and a little after is covered.
fractions() {
  awk -v n="$1" -v seed="$2" 'BEGIN { srand(seed); for (i = 0; i < n; i++) printf "%.4f\n", (i + rand()) / n * 1.25 }'
}

crash_command() {
  local cmd=$1
  # The new page, from an undisturbed run.
  local ref=$SUITE_TMP/ref_$cmd
  setup_trial "$ref" 0
  (cd "$ref" && "$KLAMMERER" $(args_for "$cmd") >/dev/null) || { fail "$cmd: reference run failed"; return; }
  cmp -s "$ref/page.html" "$DATA/old.html" && { fail "$cmd: reference run changed nothing"; return; }
  cp "$ref/page.html" "$DATA/new_$cmd.html"
  rm -rf "$ref"
  local run_usec
  run_usec=$(measure "$cmd")
  echo "$cmd: undisturbed run ${run_usec} us"

  local plan=$SUITE_TMP/plan_$cmd sig n k=0
  : >"$plan"
  for sig in KILL INT TERM; do
    n=$SOFT_KILLS
    [ "$sig" = KILL ] && n=$KILLS
    while read -r f; do
      echo "$sig $f $((k % 2))" >>"$plan"
      k=$((k + 1))
    done < <(fractions "$n" "$((SEED + k))")
  done

  local w results=$SUITE_TMP/results_$cmd
  for ((w = 0; w < WORKERS; w++)); do
    awk -v w="$w" -v n="$WORKERS" 'NR % n == w' "$plan" | {
      j=0
      while read -r sig f earlier; do
        trial "$cmd" "$sig" "$f" "$earlier" "$SUITE_TMP/trial_${cmd}_${w}_$j" "$run_usec"
        j=$((j + 1))
      done
    } >"$results.$w" &
  done
  wait
  cat "$results".* >"$results"

  local planned ran
  planned=$(wc -l <"$plan")
  ran=$(grep -c '^RESULT' "$results")
  [ "$ran" = "$planned" ] || fail "$cmd: $ran of $planned trials ran"
  grep '^FAIL' "$results" | while read -r line; do echo "$line" >&2; done
  grep -q '^FAIL' "$results" && fail "$cmd: broken trials above"
  # The spread of outcomes, for the log.
  for sig in KILL INT TERM; do
    printf '%s %-4s %3d trials:' "$cmd" "$sig" "$(grep -c "^RESULT $cmd $sig " "$results")"
    grep "^RESULT $cmd $sig " "$results" | awk '{ s[$6 ($5 == "rc=0" ? " (finished)" : "")]++ }
      END { for (k in s) printf "  %s x%d", k, s[k] }'
    echo
  done
  printf '%s strays after SIGKILL: %d (partial new page %d, second name of an old file %d), in TMPDIR %d\n' \
    "$cmd" "$(awk '/^RESULT/ { split($7, a, "="); n += a[2] } END { print n + 0 }' "$results")" \
    "$(grep -o ' partial' "$results" | wc -l)" "$(grep -o ' link' "$results" | wc -l)" \
    "$(awk '/^RESULT/ { split($NF, a, "="); n += a[2] } END { print n + 0 }' "$results")"
}

test_crash_text() { crash_command t; }
test_crash_replace() { crash_command r; }
# The backups on a tmpfs: the copy of the old page made there, then the
# switch, with a temporary in either folder.
test_crash_text_with_backup_dir_on_another_file_system() {
  [ "$(id -u)" = 0 ] || skip_case "mounts a tmpfs"
  mkdir -p "$SUITE_TMP/backups"
  mount -t tmpfs -o size=1g tmpfs "$SUITE_TMP/backups" 2>/dev/null || skip_case "no tmpfs to be had"
  BACKUP_ROOT=$SUITE_TMP/backups
  crash_command t
  umount -l "$SUITE_TMP/backups"
}
test_zz_master_page_unchanged() {
  [ "$(cksum <"$DATA/old.html")" = "$OLD_SUM" ] || fail "the master copy of the page changed"
}

echo "seed $SEED (CRASH_SEED=$SEED to repeat the kill moments)"
run_suite
