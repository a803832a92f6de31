#!/bin/sh
# Creating 1 GiB AES-256-XTS containers with `tarnwick create` (FAT32, exFAT
# and NTFS), each beside its peer in the same run: the same mkfs with the
# same arguments on a 1 GiB sparse file, followed by `tarnwick convert` of
# that image into a container. They alternate round by round, so a drift in
# the machine's speed falls on all; prints every time, the median of each
# and the ratio of the medians.
#
# `tarnwick convert` always writes the chunked v3 layout (16384-byte chunks,
# no compression), where chunks that are all zeros cost nothing, while a new
# container is salted by default: every sector encrypted, written, flushed
# and read back. So creation is timed twice: as it comes ("salted"), and
# with `--experimental-compression off 16384` ("v3"), the peer's own layout,
# which leaves the cost of creation itself.
#
# Creation is the whole road as a user meets it: the checks, the engine's
# unnamed raw image formatted with mkfs as the calling user, the libblkid
# check, then the encryption, verification and publishing of the container.
# No root and no broker are needed (none is started).
#
#   bench/create_perf.sh [ROUNDS] [FILESYSTEMS]   (default 5, "fat32 exfat ntfs")
#
# Environment: TW_BUILD_DIR (default build/release), BENCH_DIR (default
# /var/tmp; about 3 GiB there, on local ext4, XFS or Btrfs storage),
# BENCH_SIZE_MIB (default 1024).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TW_BUILD_DIR:-$root/build/release}
rounds=${1:-5}
filesystems=${2:-fat32 exfat ntfs}
size=${BENCH_SIZE_MIB:-1024}
bin=$build/bin
if [ ! -x "$bin/tarnwick" ] || [ ! -x "$bin/tarnwick-engine" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j2 --target tarnwick tarnwick-engine >/dev/null
fi

work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/tw-create-perf-XXXXXX")
chmod 0700 "$work"
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -m 0700 "$work/run"
export XDG_RUNTIME_DIR="$work/run" HOME="$work"
printf '{"newPassword":"bench-password","confirmation":"bench-password"}' >"$work/cred.json"
# A plain image has no current password.
printf '{"password":"","newPassword":"bench-password","confirmation":"bench-password"}' \
  >"$work/convert.json"

now() { date +%s%N; }
seconds() { # $1 start, $2 end (nanoseconds)
  echo "$1 $2" | awk '{ printf "%.3f", ($2 - $1) / 1e9 }'
}
median() { # the median of the numbers on standard input
  sort -n | awk '{ v[NR] = $1 } END { printf "%.3f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# The same tool and arguments the engine runs.
mkfs_plain() { # $1 filesystem, $2 image
  case $1 in
    fat32) mkfs.vfat -F 32 -n BENCH "$2" ;;
    exfat) mkfs.exfat -L BENCH "$2" ;;
    ntfs) mkntfs -Q -F -L BENCH "$2" ;;
  esac >/dev/null 2>&1
}
create_once() { # $1 filesystem, then options of create
  fs=$1
  shift
  "$bin/tarnwick" create "$work/created.zcx" "$size" "$fs" BENCH --credentials-stdin "$@" \
    <"$work/cred.json" >/dev/null
  rm -f "$work/created.zcx"
}
peer_once() { # $1 filesystem
  truncate -s "${size}M" "$work/plain.img"
  mkfs_plain "$1" "$work/plain.img"
  "$bin/tarnwick" convert "$work/plain.img" "$work/converted.zcx" --credentials-stdin \
    <"$work/convert.json" >/dev/null
  rm -f "$work/plain.img" "$work/converted.zcx"
}

echo "$(nproc) CPUs; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "$size MiB AES-256-XTS containers; $rounds rounds of each after one warm-up round"
summary=""
for fs in $filesystems; do
  create_once "$fs"
  peer_once "$fs"
  : >"$work/salted.times"
  : >"$work/v3.times"
  : >"$work/peer.times"
  for r in $(seq 1 "$rounds"); do
    t0=$(now)
    create_once "$fs"
    t1=$(now)
    create_once "$fs" --experimental-compression off 16384
    t2=$(now)
    peer_once "$fs"
    t3=$(now)
    echo "$(seconds "$t0" "$t1")" >>"$work/salted.times"
    echo "$(seconds "$t1" "$t2")" >>"$work/v3.times"
    echo "$(seconds "$t2" "$t3")" >>"$work/peer.times"
    echo "$fs round $r: create salted $(seconds "$t0" "$t1") s, create v3 $(seconds "$t1" "$t2")" \
      "s; mkfs + convert $(seconds "$t2" "$t3") s"
  done
  salted=$(median <"$work/salted.times")
  v3=$(median <"$work/v3.times")
  peer=$(median <"$work/peer.times")
  summary="$summary$(echo "$fs $salted $v3 $peer" |
    awk '{ printf "%s %s %s %s %.2fx %.2fx", $1, $2, $3, $4, $2 / $4, $3 / $4 }')
"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "medians in seconds; ratios to mkfs + convert"
echo "filesystem  create salted  create v3  mkfs + convert  salted/peer  v3/peer"
printf '%s' "$summary" |
  awk '{ printf "%-10s  %13s  %9s  %14s  %11s  %7s\n", $1, $2, $3, $4, $5, $6 }'
