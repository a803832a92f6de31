#!/bin/sh
# Mount and unmount through the per-user mount service, as people do it,
# beside the plain way of reaching the same files: `tarnwick mount` of an
# AES-256-XTS container read-only plus the first `ls` of its mount point,
# then `tarnwick unmount` of its session; and, in the same round, `losetup`
# of the plain image plus the same FUSE driver with the broker's options
# plus `ls`, then its `umount` and `losetup -d`. Two containers: 64 MiB
# FAT32 and 512 MiB exFAT. The first mount also starts the service; it is
# not counted. Prints every time and the median of each.
#
#   bench/session_mount.sh [ROUNDS]     (default 5)
#
# Needs root: a private mount namespace with tmpfs over /run and /var/lib,
# where the broker and its initiator run as root; the service and its
# command line run as the user BENCH_UID (default 65534). Environment:
# TW_BUILD_DIR (default build/release).
set -eu
if [ "$(id -u)" -ne 0 ]; then
  echo "session_mount: needs root" >&2
  exit 1
fi
if [ "${TW_BENCH_NAMESPACE:-}" != 1 ]; then
  exec env TW_BENCH_NAMESPACE=1 unshare -m --propagation private "$0" "$@"
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TW_BUILD_DIR:-$root/build/release}
rounds=${1:-5}
user=${BENCH_UID:-65534}
bin=$build/bin

mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -m 0755 /run/tarnwick
mount -t tmpfs -o mode=0755 tmpfs /var/lib
mkdir -m 0700 /var/lib/tarnwick

work=$(mktemp -d /tmp/tw-session-bench-XXXXXX)
chmod 0755 "$work"
home=$work/home
mkdir -m 0700 "$home" "$home/runtime"
chown -R "$user:$user" "$home"
as_user() {
  setpriv --reuid="$user" --regid="$user" --clear-groups \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$home" XDG_DATA_HOME="$home/data" \
    XDG_RUNTIME_DIR="$home/runtime" "$@"
}
broker_pid=
loop=
cleanup() {
  mountpoint -q "$work/plain" 2>/dev/null && umount "$work/plain"
  [ -n "$loop" ] && losetup -d "$loop" 2>/dev/null
  as_user "$bin/tarnwick" stop-service >/dev/null 2>&1 || true
  [ -n "$broker_pid" ] && kill "$broker_pid" 2>/dev/null && wait "$broker_pid" 2>/dev/null || true
  if [ -f /run/tarnwick/initiator.pid ]; then kill "$(cat /run/tarnwick/initiator.pid)" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The plain images, each with one file, and their containers.
printf 'bench\n' > "$work/hello.txt"
truncate -s 64M "$work/fat32.img"
mkfs.vfat -F 32 -n BENCH "$work/fat32.img" >/dev/null
MTOOLS_SKIP_CHECK=1 mcopy -i "$work/fat32.img" "$work/hello.txt" ::/HELLO.TXT
truncate -s 512M "$work/exfat.img"
mkfs.exfat -L BENCH "$work/exfat.img" >/dev/null
mkdir "$work/plain"
loop=$(losetup -f --show "$work/exfat.img")
mount.exfat-fuse "$loop" "$work/plain" >/dev/null 2>&1
cp "$work/hello.txt" "$work/plain/HELLO.TXT"
umount "$work/plain"
losetup -d "$loop"
loop=
for fs in fat32 exfat; do
  chown "$user:$user" "$work/$fs.img"
  printf '{"password":"","newPassword":"bench password","confirmation":"bench password"}' |
    as_user "$bin/tarnwick" convert "$work/$fs.img" "$home/$fs.zcx" --credentials-stdin >/dev/null
done

"$bin/tarnwick-broker" >/dev/null 2>&1 &
broker_pid=$!
i=0
while [ ! -S /run/tarnwick/Tarnwick.Broker ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done

now_ms() { echo $(($(date +%s%N) / 1000000)); }
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
session_id() { sed -n 's/.*"id":"\([0-9a-f-]*\)".*/\1/p' | head -n 1; }
mount_point() { sed -n 's/.*"mountPoint":"\([^"]*\)".*/\1/p' | head -n 1; }

# The first mount starts the service and the initiator; it is shown, not
# counted.
first=$(now_ms)
printf 'bench password' | as_user "$bin/tarnwick" mount "$home/fat32.zcx" --password-stdin --json \
  > "$work/first.json"
echo "first mount (starts the service and the initiator): $(($(now_ms) - first)) ms"
as_user "$bin/tarnwick" unmount "$(session_id < "$work/first.json")" >/dev/null

# The machine's load beside the figures: on a shared machine they follow it.
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for fs in fat32 exfat; do
  case $fs in
    fat32) driver=fusefat; options=ro,nosuid,nodev,allow_other,default_permissions,umask=077,noexec ;;
    exfat) driver=mount.exfat-fuse; options=ro,nosuid,nodev,allow_other,default_permissions,fmask=0177,dmask=0077 ;;
  esac
  : > "$work/mount.ms"; : > "$work/unmount.ms"; : > "$work/pmount.ms"; : > "$work/punmount.ms"
  n=1
  while [ $n -le "$rounds" ]; do
    start=$(now_ms)
    printf 'bench password' |
      as_user "$bin/tarnwick" mount "$home/$fs.zcx" --password-stdin --json > "$work/mounted.json"
    point=$(mount_point < "$work/mounted.json")
    as_user ls "$point" >/dev/null
    mounted=$(now_ms)
    id=$(session_id < "$work/mounted.json")
    [ -n "$id" ] || { echo "session_mount: mount failed: $(cat "$work/mounted.json")" >&2; exit 1; }
    as_user "$bin/tarnwick" unmount "$id" >/dev/null
    unmounted=$(now_ms)
    # The peer: the plain image through a loop device and the same driver.
    loop=$(losetup -r -f --show "$work/$fs.img")
    "$driver" -o "$options,uid=$user,gid=$user" "$loop" "$work/plain" >/dev/null 2>&1
    as_user ls "$work/plain" >/dev/null
    pmounted=$(now_ms)
    umount "$work/plain"
    losetup -d "$loop"
    loop=
    punmounted=$(now_ms)
    echo $((mounted - start)) >> "$work/mount.ms"
    echo $((unmounted - mounted)) >> "$work/unmount.ms"
    echo $((pmounted - unmounted)) >> "$work/pmount.ms"
    echo $((punmounted - pmounted)) >> "$work/punmount.ms"
    echo "$fs round $n: mount+ls $((mounted - start)) ms, unmount $((unmounted - mounted)) ms;" \
      "plain losetup+$driver+ls $((pmounted - unmounted)) ms, umount+losetup -d $((punmounted - pmounted)) ms"
    n=$((n + 1))
  done
  echo "$fs median: mount+ls $(median < "$work/mount.ms") ms, unmount $(median < "$work/unmount.ms") ms;" \
    "plain $(median < "$work/pmount.ms") ms, $(median < "$work/punmount.ms") ms"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
