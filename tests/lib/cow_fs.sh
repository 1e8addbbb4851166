# shellcheck shell=bash
# File systems that share blocks between files (XFS with reflink, btrfs),
# sourced by harness.sh. mount_cow_fs makes a sparse image in the suite's
# own directory, attaches it to a loop device of its own and mounts it on a
# directory of its own, so that suites running at once never meet; when the
# suite ends it is unmounted, the loop device detached and the image
# removed. It needs root, loop devices and mkfs.xfs or mkfs.btrfs.

# mount_cow_fs TYPE SIZE_MIB: TYPE is xfs or btrfs. Call it before the
# cases (not in a subshell). Sets COW_MOUNT to the mount point, or returns
# 1 with the reason in COW_WHY.
mount_cow_fs() {
  local type=$1 size=$2 dir device
  COW_MOUNT=""
  COW_WHY=""
  command -v "mkfs.$type" >/dev/null || { COW_WHY="no mkfs.$type"; return 1; }
  command -v losetup >/dev/null || { COW_WHY="no losetup"; return 1; }
  dir=$(mktemp -d "$SUITE_TMP/$type.XXXXXX")
  truncate -s "${size}M" "$dir/image"
  case $type in
    # mkfs.xfs refuses reflink on images under 300 MB.
    xfs) mkfs.xfs -q -m reflink=1 "$dir/image" ;;
    btrfs) mkfs.btrfs -q "$dir/image" ;;
  esac >"$dir/mkfs.log" 2>&1 || { COW_WHY="mkfs.$type failed: $(head -c 200 "$dir/mkfs.log")"; return 1; }
  if ! device=$(losetup --find --show "$dir/image" 2>"$dir/losetup.log"); then
    COW_WHY="no loop device: $(head -c 200 "$dir/losetup.log")"
    return 1
  fi
  on_exit "unmount_cow_fs '$dir' '$device'"
  mkdir "$dir/mnt"
  if ! mount -t "$type" "$device" "$dir/mnt" 2>"$dir/mount.log"; then
    COW_WHY="$type does not mount here: $(head -c 200 "$dir/mount.log")"
    return 1
  fi
  : >"$dir/mounted"
  # Cases that act as nobody reach it too.
  chmod 755 "$dir/mnt"
  COW_MOUNT=$dir/mnt
}

# unmount_cow_fs DIR DEVICE: what mount_cow_fs made, undone; a mount that is
# still busy is let go of lazily, and its device detaches once it is free.
unmount_cow_fs() {
  if [ -e "$1/mounted" ]; then
    umount "$1/mnt" 2>/dev/null || umount -l "$1/mnt" || echo "NOTE: $1/mnt could not be unmounted" >&2
  fi
  losetup -d "$2" 2>/dev/null
  rm -f "$1/image"
}

# shared_bytes FILE: how many bytes of FILE lie in extents that another file
# shares, as filefrag shows them.
shared_bytes() {
  filefrag -v "$1" | awk -F: '
    /blocks of [0-9]+ bytes/ { match($0, /of [0-9]+ bytes/); block = substr($0, RSTART + 3, RLENGTH - 9) }
    $1 ~ /^ *[0-9]+$/ && /shared/ { n += $4 }
    END { print n * block }'
}

# used_bytes DIR: the bytes in use on DIR's file system, once what is
# written is on the disk.
used_bytes() {
  sync -f "$1"
  stat -f -c '%b %f %S' "$1" | awk '{ print ($1 - $2) * $3 }'
}
