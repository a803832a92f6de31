#!/bin/sh
# A user's own mount (no root: `tarnwick mount --user`, the worker's FUSE
# file under the user's mount of mount.exfat-fuse at ~/Tarnwick/NAME) beside
# the broker's mount of the same container and beside mount.exfat-fuse over
# the plain image (through a read-write loop device: as root the driver asks
# for a block device), in one run. Each round and set-up: mount + first
# `ls`, a cold read of a 256 MiB file (nothing of the fresh mount cached),
# and a 256 MiB write ending in fsync; the mounts are writable
# (--experimental-write) so that one mount serves all three. The container
# is AES-256-XTS (convert: the chunked layout, compression off); container
# and image stay in the host's page cache.
#
#   bench/user_mount_perf.sh [ROUNDS]     (default 3)
#
# Needs root: a private mount namespace with tmpfs over /run and /var/lib,
# where the broker and its initiator run as root; the mount service, its
# command line and the user's mounts run as BENCH_UID (default 65534).
# /dev/fuse gets its usual mode 0666 for the run and its own back after.
# Environment: TW_BUILD_DIR (default build/release), BENCH_DIR (default a
# new folder in /var/tmp; about 1 GiB).
set -eu
if [ "$(id -u)" -ne 0 ]; then
  echo "user_mount_perf: needs root" >&2
  exit 1
fi
if [ "${TW_BENCH_NAMESPACE:-}" != 1 ]; then
  exec env TW_BENCH_NAMESPACE=1 unshare -m --propagation private "$0" "$@"
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TW_BUILD_DIR:-$root/build/release}
rounds=${1:-3}
user=${BENCH_UID:-65534}
bin=$build/bin
if [ ! -x "$bin/tarnwick" ] || [ ! -x "$bin/tarnwick-service" ] ||
   [ ! -x "$bin/tarnwick-worker" ] || [ ! -x "$bin/tarnwick-broker" ] ||
   [ ! -x "$bin/tarnwick-initiator" ] || [ ! -x "$bin/tarnwick-engine" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j2 --target tarnwick tarnwick-service tarnwick-worker \
    tarnwick-engine tarnwick-broker tarnwick-initiator >/dev/null
fi

mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -m 0755 /run/tarnwick
mount -t tmpfs -o mode=0755 tmpfs /var/lib
mkdir -m 0700 /var/lib/tarnwick

work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/tw-user-mount-perf-XXXXXX")
chmod 0755 "$work"
home=$work/home
mkdir -m 0700 "$home" "$home/runtime"
chown -R "$user:$user" "$home"
fuse_mode=$(stat -c %a /dev/fuse)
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
  # Sessions a failed round left go through the service, which then stops.
  for id in $(as_user "$bin/tarnwick" sessions --json 2>/dev/null |
              sed -n 's/.*"id":"\([0-9a-f-]*\)".*/\1/p'); do
    as_user "$bin/tarnwick" unmount "$id" >/dev/null 2>&1 || true
  done
  as_user "$bin/tarnwick" stop-service >/dev/null 2>&1 || true
  [ -n "$broker_pid" ] && kill "$broker_pid" 2>/dev/null && wait "$broker_pid" 2>/dev/null || true
  if [ -f /run/tarnwick/initiator.pid ]; then kill "$(cat /run/tarnwick/initiator.pid)" || true; fi
  chmod "$fuse_mode" /dev/fuse
  rm -rf "$work"
}
trap cleanup EXIT
chmod 0666 /dev/fuse

# A 640 MiB exFAT image holding one 256 MiB file of random bytes (room for
# the written one beside it), and its container.
truncate -s 640M "$work/exfat.img"
mkfs.exfat -L BENCH "$work/exfat.img" >/dev/null
mkdir "$work/plain"
loop=$(losetup -f --show "$work/exfat.img")
mount.exfat-fuse "$loop" "$work/plain" >/dev/null 2>&1
dd if=/dev/urandom of="$work/plain/BIG.BIN" bs=1M count=256 status=none
umount "$work/plain"
losetup -d "$loop"
loop=
chown "$user:$user" "$work/exfat.img"
printf '{"password":"","newPassword":"bench password","confirmation":"bench password"}' |
  as_user "$bin/tarnwick" convert "$work/exfat.img" "$home/exfat.zcx" --credentials-stdin \
  >/dev/null
cat "$work/exfat.img" "$home/exfat.zcx" >/dev/null

"$bin/tarnwick-broker" >/dev/null 2>&1 &
broker_pid=$!
i=0
while [ ! -S /run/tarnwick/Tarnwick.Broker ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done

now_ns() { date +%s%N; }
ms_since() { echo $((($(now_ns) - $1) / 1000000)); }
mib_s() { # bytes, start ns, end ns
  echo "$1 $2 $3" | awk '{ printf "%.1f", ($1 / 1048576) / (($3 - $2) / 1e9) }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
session_id() { sed -n 's/.*"id":"\([0-9a-f-]*\)".*/\1/p' | head -n 1; }
mount_point() { sed -n 's/.*"mountPoint":"\([^"]*\)".*/\1/p' | head -n 1; }

# Read and write at the mount point $1; prints "READ WRITE" in MiB/s.
measure() {
  t0=$(now_ns)
  as_user dd if="$1/BIG.BIN" of=/dev/null bs=1M status=none
  t1=$(now_ns)
  as_user dd if=/dev/zero of="$1/WRITE.BIN" bs=1M count=256 conv=fsync status=none
  t2=$(now_ns)
  as_user rm "$1/WRITE.BIN"
  echo "$(mib_s 268435456 "$t0" "$t1") $(mib_s 268435456 "$t1" "$t2")"
}

# The first mount starts the service and is not counted.
printf 'bench password' | as_user "$bin/tarnwick" mount "$home/exfat.zcx" --password-stdin \
  --json > "$work/first.json"
as_user "$bin/tarnwick" unmount "$(session_id < "$work/first.json")" >/dev/null

echo "exFAT, 256 MiB file; AES-256-XTS container; writable mounts; $rounds rounds"
for kind in user broker plain; do : > "$work/$kind.ms"; : > "$work/$kind.read"; : > "$work/$kind.write"; done
n=1
while [ "$n" -le "$rounds" ]; do
  line="round $n:"
  for kind in user broker plain; do
    start=$(now_ns)
    if [ "$kind" = plain ]; then
      loop=$(losetup -f --show "$work/exfat.img")
      mount.exfat-fuse -o rw,nosuid,nodev,default_permissions,uid="$user",gid="$user",fmask=0177,dmask=0077 \
        "$loop" "$work/plain" >/dev/null 2>&1
      point=$work/plain
    else
      flag=; [ "$kind" = user ] && flag=--user
      printf 'bench password' | as_user "$bin/tarnwick" mount "$home/exfat.zcx" --password-stdin \
        --experimental-write $flag --json > "$work/mounted.json"
      point=$(mount_point < "$work/mounted.json")
      [ -n "$point" ] || { echo "user_mount_perf: mount failed: $(cat "$work/mounted.json")" >&2; exit 1; }
    fi
    as_user ls "$point" >/dev/null
    mounted=$(ms_since "$start")
    rates=$(measure "$point")
    if [ "$kind" = plain ]; then
      umount "$work/plain"
      losetup -d "$loop"
      loop=
    else
      as_user "$bin/tarnwick" unmount "$(session_id < "$work/mounted.json")" >/dev/null
    fi
    echo "$mounted" >> "$work/$kind.ms"
    echo "${rates% *}" >> "$work/$kind.read"
    echo "${rates#* }" >> "$work/$kind.write"
    line="$line $kind mount+ls ${mounted} ms read ${rates% *} write ${rates#* } MiB/s;"
  done
  echo "$line"
  n=$((n + 1))
done
for kind in user broker plain; do
  echo "$kind median: mount+ls $(median < "$work/$kind.ms") ms," \
    "cold read $(median < "$work/$kind.read") MiB/s, write+fsync $(median < "$work/$kind.write") MiB/s"
done
