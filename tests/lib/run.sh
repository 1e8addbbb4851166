# shellcheck shell=bash
# Running the program in a case, sourced by harness.sh. A run's stdout goes
# to the file OUT_FILE, its stderr to ERR_FILE (in the case's directory
# unless a case moves them), its status to RC.
OUT_FILE=OUT
ERR_FILE=ERR

k() {
  "$KLAMMERER" "$@" >"$OUT_FILE" 2>"$ERR_FILE"
  RC=$?
}

# disk_state: what a run that writes nothing must leave as it was: the
# directory itself (a temporary made and removed again changes its times),
# and each entry's type, inode, mode, links, size, modification and change
# time and content. Access times are left out: reading the page may set
# them.
disk_state() {
  local f
  stat -c '. %i %a %.9Y %.9Z' .
  for f in * .[!.]* ..?*; do
    [ -e "$f" ] || [ -L "$f" ] || continue
    case $f in "$OUT_FILE" | "$ERR_FILE") continue ;; esac
    stat -c '%n %F %i %a %h %s %.9Y %.9Z' "$f"
    [ -f "$f" ] && cksum <"$f"
  done
}

# k_leaving_disk OPTION ARG...: "klammerer OPTION ARG..." as k runs it; fails
# the case when anything in the directory is different afterwards or
# stderr is not empty.
k_leaving_disk() {
  local before after
  # The run's stdout and stderr files exist before, so that writing them
  # changes no time of the directory.
  : >"$OUT_FILE"
  : >"$ERR_FILE"
  before=$(disk_state)
  k "$@"
  after=$(disk_state)
  [ "$before" = "$after" ] ||
    fail "$1 changed the disk:"$'\n'"$(diff <(echo "$before") <(echo "$after"))"
  expect_no_stderr
}

# program_on_path: the program under test as "klammerer" on PATH, for
# recipes and hooks that call it by its name.
program_on_path() {
  mkdir "$SUITE_TMP/bin"
  ln -s "$KLAMMERER" "$SUITE_TMP/bin/klammerer"
  export PATH="$SUITE_TMP/bin:$PATH"
}

# sanitized_build: the program is built with the sanitizers, whose
# runtime checks memory through descriptors of its own (UBSan tests a
# pointer by writing it into a pipe: with no descriptor left it reports
# "invalid vptr") and stops the process when one of its own allocations fails.
sanitized_build() { ldd "${KLAMMERER_PROGRAM:-$KLAMMERER}" 2>/dev/null | grep -q 'libasan\|libubsan'; }

# leak_check_off COMMAND...: LeakSanitizer cannot work under a tracer, and
# ends a sanitizer build's run with status 1 there.
leak_check_off() { ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 "$@"; }

# close_inherited_descriptors: in a subshell, closes every descriptor but
# standard input, output and error, so that a limit on their number counts
# the program's own alone.
close_inherited_descriptors() {
  local fd
  for fd in $(ls "/proc/$BASHPID/fd"); do
    [ "$fd" -gt 2 ] && eval "exec $fd>&-"
  done
  return 0
}

# need_root [REASON]: skips the case unless it runs as root.
need_root() {
  [ "$(id -u)" = 0 ] || skip_case "${1:-needs root to act as nobody}"
}

# Runs a command as the unprivileged user nobody (permission tests are
# meaningless as root, and only root can become nobody). AS_NOBODY is the
# command itself, for a caller that needs it to become the program's
# process (after need_root).
AS_NOBODY=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
as_nobody() {
  need_root
  "${AS_NOBODY[@]}" "$@"
}

# need_tool TOOL PACKAGE: skips the case when TOOL is missing.
need_tool() {
  command -v "$1" >/dev/null || skip_case "$1 is missing (apt-get install $2)"
}

# private_tmpdir: a TMPDIR of the case's own, for expect_tmpdir_empty.
private_tmpdir() {
  mkdir -p "$SUITE_TMP/tmp.$BASHPID"
  export TMPDIR=$SUITE_TMP/tmp.$BASHPID
}

# Runs the program as nobody.
k_nobody() {
  as_nobody "$KLAMMERER" "$@" >"$OUT_FILE" 2>"$ERR_FILE"
  RC=$?
}

# run_via_pipe COMMAND...: stdout goes through a pipe into OUT_FILE, which a
# limit on the size of files does not touch; the command's status to RC.
run_via_pipe() {
  "$@" 2>"$ERR_FILE" | cat >"$OUT_FILE"
  RC=${PIPESTATUS[0]}
}

# file_size_limited BLOCKS COMMAND...: COMMAND with files limited to BLOCKS
# blocks of 1024 bytes (ulimit -f).
file_size_limited() {
  (ulimit -f "$1" && shift && exec "$@")
}

# k_file_size_limit BLOCKS ARG...: the program under that limit, its stdout
# through a pipe, so that the message is seen whatever the limit.
k_file_size_limit() {
  local blocks=$1
  shift
  run_via_pipe file_size_limited "$blocks" "$KLAMMERER" "$@"
}

# measure_rss COMMAND...: runs COMMAND like k, and puts its peak resident
# memory in kilobytes in RSS_KB.
measure_rss() {
  /usr/bin/time -f '%M' -o RSS "$@" >"$OUT_FILE" 2>"$ERR_FILE"
  RC=$?
  RSS_KB=$(tail -n 1 RSS)
}

# A pause of fractional seconds without starting a process, so that short
# waits are not swamped by the cost of a fork.
exec {NAP_FD}<> <(:)
nap() { read -r -t "$1" -u "$NAP_FD" || true; }

# Seconds with microseconds for a count of microseconds.
usec_to_seconds() { printf '%d.%06d' $(($1 / 1000000)) $(($1 % 1000000)); }

now_usec() { echo $(($(date +%s%N) / 1000)); }

# --- runs held in the middle, and other programs' locks --------------------

# The numbers (x86-64) of the system calls a case waits for a run to sit in.
SYS_WRITE=1
SYS_LINKAT=265
SYS_CLOCK_NANOSLEEP=230
SYS_OPENAT=257

# wait_in_call PID NUMBER...: waits (10 s at most) until the process sits in
# one of these system calls; false when it never does or ends first.
wait_in_call() {
  local pid=$1 i call n
  shift
  for ((i = 0; i < 1000; i++)); do
    [ -d "/proc/$pid" ] || return 1
    call=$(cut -d' ' -f1 "/proc/$pid/syscall" 2>/dev/null)
    for n in "$@"; do [ "$call" = "$n" ] && return 0; done
    nap 0.01
  done
  return 1
}

# writing_to PID FILE: true while the process sits in write(2) on a
# descriptor of FILE. Not descriptor 1 alone: Wine writes a program's
# standard output through a descriptor of its own for the same file.
# STATE is what the process was found in.
writing_to() {
  local call fd
  STATE=$(cut -d' ' -f1,2 "/proc/$1/syscall" 2>/dev/null)
  read -r call fd <<<"$STATE"
  [ "$call" = "$SYS_WRITE" ] && [[ $fd == 0x* ]] && [ "/proc/$1/fd/$((fd))" -ef "$2" ]
}

# run_held CHANGE COMMAND...: holds COMMAND in its run: its stdout goes to
# a pipe that is not read until the command blocks writing to it (dots of
# the program: the page must have well over 128 Ki lines before its first
# section). Then CHANGE runs (eval; the held process is HELD_PID), and the
# pipe is drained into OUT_FILE; the status goes to RC.
run_held() {
  local change=$1 fifo=$SUITE_TMP/fifo.$BASHPID hold drain pid i held=""
  shift
  mkfifo "$fifo"
  exec {hold}<>"$fifo"
  "$@" >"$fifo" 2>"$ERR_FILE" &
  pid=$!
  exec {drain}<"$fifo"
  exec {hold}>&-
  STATE=""
  for ((i = 0; i < 3000; i++)); do
    writing_to "$pid" "$fifo" && held=1 && break
    [ -d "/proc/$pid" ] || break
    nap 0.01
  done
  [ -n "$held" ] || fail "the program never blocked on its output (state '$STATE')"
  HELD_PID=$pid
  eval "$change"
  cat <&"$drain" >"$OUT_FILE"
  exec {drain}<&-
  wait "$pid"
  RC=$?
  rm -f "$fifo"
}

# make_driverless_device NAME: a character device at NAME whose number no
# driver has, so that every open of it fails; skips the case where none can
# be made.
make_driverless_device() {
  need_root "mknod needs root"
  local major
  for major in 60 61 62 63 120 121 122 123 124 125 126 127 0; do
    grep -Eq "^ *$major " /proc/devices || break
  done
  [ "$major" != 0 ] || skip_case "every experimental device number has a driver"
  mknod "$1" c "$major" 0 2>/dev/null || skip_case "mknod is not permitted here"
  chmod 666 "$1"
}

# The program of hold_lock: KIND FILE READY DEVICE:INODE; READY is made once
# the lock is held.
# shellcheck disable=SC2016
LOCK_HOLDER='
import fcntl, os, struct, sys, time
F_OFD_SETLK = getattr(fcntl, "F_OFD_SETLK", 37)
def ofd_lock(fd, kind, start, length):
    fcntl.fcntl(fd, F_OFD_SETLK, struct.pack("hhqqi4x", kind, os.SEEK_SET, start, length, 0))
kind, path = sys.argv[1], sys.argv[2]
if kind == "old-peer-lock":
    device, inode = sys.argv[4].split(":")
    fd = os.open("/tmp/klammerer-turns-%x" % int(device), os.O_RDWR | os.O_CREAT, 0o666)
    os.fchmod(fd, 0o666)
    ofd_lock(fd, fcntl.F_WRLCK, int(inode) & ((1 << 62) - 1), 1)
else:
    reading = kind in ("ofd-read", "turn-read")
    fd = os.open(path, os.O_RDONLY if reading else os.O_RDWR)
if kind == "peer":
    ofd_lock(fd, fcntl.F_WRLCK, 1 << 62, 1)
elif kind == "turn-read":
    ofd_lock(fd, fcntl.F_RDLCK, 1 << 62, 1)
elif kind == "ofd":
    ofd_lock(fd, fcntl.F_WRLCK, 0, 0)
elif kind == "ofd-read":
    ofd_lock(fd, fcntl.F_RDLCK, 0, 0)
elif kind == "stranger":
    fcntl.lockf(fd, fcntl.LOCK_EX)
open(sys.argv[3], "w").close()
time.sleep(600)
'

# hold_lock KIND FILE: another process holds a lock on FILE until it is
# killed (its pid in HOLDER) or the case ends; as the user HOLD_AS (a
# command prefix such as "${AS_NOBODY[@]}") where it is set. peer: the lock
# another run of the program takes (an open-file-description write lock on
# the byte 2^62 alone); turn-read: a read lock on that byte alone, which a
# user who may only read the file can take; the locks other programs take
# over the whole file: stranger, lockf(); ofd, an open-file-description
# lock; ofd-read, one for reading. old-peer-lock: the lock among peers of
# an older build, the byte at FILE's inode number in the mode-666 file
# /tmp/klammerer-turns-DEVICE (made where it is missing), which needs no
# access to FILE at all.
hold_lock() {
  local ready=$SUITE_TMP/holders/ready.$BASHPID i python=python3
  need_python3 "a lock held by another process"
  mkdir -p "$SUITE_TMP/holders"
  chmod 1777 "$SUITE_TMP/holders"
  if [ -n "${HOLD_AS:-}" ]; then
    # One the other user may run (not one in root's home).
    python=/usr/bin/python3
    "${HOLD_AS[@]}" "$python" -c '' 2>/dev/null || skip_case "no python3 that ${HOLD_AS[*]} may run"
  fi
  ${HOLD_AS:+"${HOLD_AS[@]}"} "$python" -c "$LOCK_HOLDER" \
    "$1" "$2" "$ready" "$(stat -c %d:%i "$2" 2>/dev/null)" &
  HOLDER=$!
  for ((i = 0; i < 500; i++)); do
    [ -e "$ready" ] && break
    nap 0.01
  done
  [ -e "$ready" ] || fail "the lock on $2 was never taken"
  rm -f "$ready"
  # shellcheck disable=SC2064
  trap "kill $HOLDER 2>/dev/null" EXIT
}

# in_private_tmp COMMAND...: COMMAND in a mount namespace of its own with
# an empty tmpfs over /tmp, as systemd's PrivateTmp or `unshare -m` give a
# service; skips the case where no namespace can be made.
# PRIVATE_TMP is that prefix itself, for a caller that runs it (flock).
# A program built below /tmp (a clone in /tmp/x) stays where it is: its
# folder is bound back over the new tmpfs, as the case's folder stays the
# current one.
KLAMMERER_FOLDER=${KLAMMERER%/*}
export KLAMMERER_FOLDER
PRIVATE_TMP=(unshare -m sh -c 'exec 3<. 4<"$KLAMMERER_FOLDER" && mount -t tmpfs klammerer-tmp /tmp &&
  case $KLAMMERER_FOLDER in /tmp/*) mkdir -p "$KLAMMERER_FOLDER" && cd /proc/self/fd/4 &&
    mount --no-canonicalize --bind /proc/self/cwd "$KLAMMERER_FOLDER" ;; esac &&
  cd /proc/self/fd/3 && exec 3<&- 4<&- "$@"' sh)
in_private_tmp() { "${PRIVATE_TMP[@]}" "$@"; }

need_private_tmp() {
  need_root "a mount namespace needs root"
  in_private_tmp true 2>/dev/null || skip_case "no mount namespace with a tmpfs here"
}

# in_call PID NUMBER...: the process sits in one of these system calls now.
in_call() {
  local call n
  call=$(cut -d' ' -f1 "/proc/$1/syscall" 2>/dev/null)
  shift
  for n in "$@"; do [ "$call" = "$n" ] && return 0; done
  return 1
}

# youngest_descendant PID: the last process down the line of first children.
youngest_descendant() {
  local pid=$1 child
  while child=$(cut -d' ' -f1 "/proc/$pid/task/$pid/children" 2>/dev/null) && [ -n "$child" ]; do
    pid=$child
  done
  echo "$pid"
}

# The number (x86-64) of renameat2, the exchange of the switch.
SYS_RENAMEAT2=316

# run_in_switch CHANGE COMMAND...: COMMAND held for SWITCH_HOLD seconds (2
# unless set) at the start of its switch, its first link (the page's
# second name) or exchange of names, by strace; CHANGE runs (eval) while
# it is held. Output to OUT_FILE and ERR_FILE, the status to RC. Skips the
# case where strace cannot trace here.
run_in_switch() {
  local change=$1 tracer pid i
  shift
  command -v strace >/dev/null || skip_case "no strace"
  strace -qq -o /dev/null true 2>/dev/null || skip_case "strace cannot trace here"
  strace -f -qq -o /dev/null -e trace=linkat,renameat2 \
    -e inject=linkat,renameat2:delay_enter=$((${SWITCH_HOLD:-2} * 1000000)):when=1 \
    "$@" >"$OUT_FILE" 2>"$ERR_FILE" &
  tracer=$!
  for ((i = 0; i < 1000; i++)); do
    pid=$(youngest_descendant "$tracer")
    [ -n "$pid" ] && [ "$pid" != "$tracer" ] && in_call "$pid" "$SYS_LINKAT" "$SYS_RENAMEAT2" &&
      break
    [ -d "/proc/$tracer" ] || break
    nap 0.01
  done
  ((i < 1000)) && [ -d "/proc/$tracer" ] || fail "the run never came to its switch"
  eval "$change"
  wait "$tracer"
  RC=$?
}

# private_tmp: a mount namespace for the rest of the case with an empty
# tmpfs over /tmp, in which SUITE_TMP stays where it is (bound into it);
# in_private_tmp_of_case COMMAND... runs there, in the current directory.
# Skips the case where no namespace can be made.
private_tmp() {
  local ready=$SUITE_TMP/ns.ready.$BASHPID case_shell=$BASHPID i
  need_private_tmp
  command -v nsenter >/dev/null || skip_case "no nsenter"
  unshare -m sh -c 'exec 4<"$4" && cd "$1" && mount -t tmpfs klammerer-tmp /tmp && mkdir -p "$1" &&
    mount --no-canonicalize --bind /proc/self/cwd "$1" &&
    case $4 in /tmp/*) mkdir -p "$4" && cd /proc/self/fd/4 &&
      mount --no-canonicalize --bind /proc/self/cwd "$4" ;; esac &&
    exec 4<&- && : >"$2" && while kill -0 "$3" 2>/dev/null; do sleep 0.2; done' \
    sh "$SUITE_TMP" "$ready" "$case_shell" "$KLAMMERER_FOLDER" &
  NAMESPACE=$!
  for ((i = 0; i < 500; i++)); do
    [ -e "$ready" ] && break
    nap 0.01
  done
  [ -e "$ready" ] || fail "no namespace with a private /tmp was made"
}

in_private_tmp_of_case() {
  nsenter -t "$NAMESPACE" -m --wd="$PWD" -- "$@"
}
