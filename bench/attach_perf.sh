#!/bin/sh
# An attached container beside a loop device over its plain image, in one
# run, round after round so that a busy machine disturbs both alike:
#
#   disk   fio on the attached disk's block device and on a loop device over
#          the plain FAT32 image: 1 MiB sequential reads at depth 16, 4 KiB
#          random reads at depth 1 and 16 (all O_DIRECT, 5 s each), from a
#          salted AES-256-XTS container; 1 MiB reads at depth 16 also from a
#          v3 container of 16384-byte compressed chunks (its share of the
#          salted rate is printed); the worker's and the initiator's RSS and
#          locked bytes sampled during the 1 MiB and the 4 KiB depth-16 runs;
#          with perf, their processor time and context switches per request.
#   files  exFAT and NTFS: writing a 256 MiB file (dd, 1 MiB writes, fsync)
#          on a writable attach of a salted container and on the plain image,
#          then reading it back cold (a fresh mount) through the same
#          filesystem driver with the broker's options.
#
# The attached set-up is the whole road: tarnwick-worker serving the
# container, the broker's "attach" logging the initiator service in, its
# loop device over the FUSE file of the LUN, and the volume's own loop
# device under the mount. The plain loop devices are losetup's defaults.
#
#   bench/attach_perf.sh [ROUNDS [PARTS]]   (default 5 rounds of "disk files";
#                                           medians come last)
#
# Needs root (a private mount namespace with tmpfs over /run/tarnwick,
# /run/media and /var/lib/tarnwick) and fio. Environment: TW_BUILD_DIR
# (default build/rel), BENCH_DIR (default a new folder in /var/tmp; about
# 2.5 GiB).
set -eu
if [ "$(id -u)" -ne 0 ]; then
  echo "attach_perf: needs root" >&2
  exit 1
fi
if [ "${TW_BENCH_NAMESPACE:-}" != 1 ]; then
  exec env TW_BENCH_NAMESPACE=1 unshare -m --propagation private "$0" "$@"
fi
for folder in /run/tarnwick /run/media /var/lib/tarnwick; do
  mkdir -p "$folder"
  mount -t tmpfs -o mode=0755 tmpfs "$folder"
done

root=$(cd "$(dirname "$0")/.." && pwd)
build=${TW_BUILD_DIR:-$root/build/rel}
rounds=${1:-5}
parts=${2:-disk files}
bin=$build/bin
if [ ! -x "$bin/tarnwick-worker" ] || [ ! -x "$bin/tarnwick-broker" ] ||
   [ ! -x "$bin/tarnwick-initiator" ] || [ ! -x "$bin/tarnwick-engine" ] ||
   [ ! -x "$build/bench/bench_salted_container" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j2 --target tarnwick-worker tarnwick-engine tarnwick-broker \
    tarnwick-initiator bench_salted_container >/dev/null
fi
command -v fio >/dev/null || { echo "attach_perf: needs fio" >&2; exit 1; }

work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/tw-attach-perf-XXXXXX")
worker_pid=
broker_pid=
loop=
cleanup() {
  for m in "$work/plain-mount" /run/media/root/*; do
    mountpoint -q "$m" 2>/dev/null && umount "$m"
  done
  [ -n "$loop" ] && losetup -d "$loop" 2>/dev/null
  # The worker's own failure (its exit status) must not end the clean-up.
  [ -n "$worker_pid" ] && kill "$worker_pid" 2>/dev/null && { wait "$worker_pid" 2>/dev/null || true; }
  if [ -n "$broker_pid" ]; then
    kill -TERM "$broker_pid" 2>/dev/null && wait "$broker_pid" 2>/dev/null
  fi
  if [ -s /run/tarnwick/initiator.pid ]; then
    kill -TERM "$(cat /run/tarnwick/initiator.pid)" 2>/dev/null || true
    sleep 1
  fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
mkdir -m 0700 "$work/run" "$work/plain-mount"
export XDG_RUNTIME_DIR="$work/run"
password=bench-password
id=5d1c7a0e-3b6f-4e55-9a6b-2f0c8e4d1a20

request() { # $1 kind, $2 current, $3 new
  python3 -c '
import struct, sys
kind, cur, new = int(sys.argv[1]), sys.argv[2].encode(), sys.argv[3].encode()
head = struct.pack("<IIII", kind, 255, len(cur), 0)
if kind == 2:
    head += struct.pack("<I", len(new))
sys.stdout.buffer.write(head + cur + (new if kind == 2 else b""))' "$@"
}

# The images: FAT32 with one 256 MiB file of random bytes for the disk
# measurements, empty exFAT and NTFS ones for the files.
dd if=/dev/urandom of="$work/big.bin" bs=1M count=256 status=none
truncate -s 320M "$work/fat.img" "$work/exfat.img" "$work/ntfs.img"
mkfs.vfat -F 32 -n BENCH "$work/fat.img" >/dev/null
MTOOLS_SKIP_CHECK=1 mcopy -i "$work/fat.img" "$work/big.bin" ::/BIG.BIN
mkfs.exfat -L BENCHX "$work/exfat.img" >/dev/null
mkntfs -Q -F -L BENCHN "$work/ntfs.img" >/dev/null 2>&1
for fs in fat exfat ntfs; do
  printf '%s' "$password" |
    "$build/bench/bench_salted_container" "$work/$fs.img" "$work/$fs-salted.zcx"
done
request 2 "" "$password" | "$bin/tarnwick-engine" convert "$work/fat.img" "$work/fat-v3c.zcx" 9 \
  fast 16384 >/dev/null
# Everything in the page cache, so that no set-up reads the host's disk.
cat "$work"/*.img "$work"/*.zcx "$work/big.bin" >/dev/null

# One framed JSON request to the broker and its reply on standard output.
broker() { # $1 request text
  python3 -c '
import json, socket, struct, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect("/run/tarnwick/Tarnwick.Broker")
body = sys.argv[1].encode()
s.sendall(struct.pack("<I", len(body)) + body)
def take(n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            sys.exit("the broker closed the connection")
        data += chunk
    return data
(length,) = struct.unpack("<I", take(4))
print(take(length).decode())' "$1"
}
member() { # $1 member, $2 JSON text
  python3 -c 'import json, sys; print(json.loads(sys.argv[2]).get(sys.argv[1], ""))' "$1" "$2"
}

"$bin/tarnwick-broker" 2>"$work/broker.err" &
broker_pid=$!
for _ in $(seq 1 100); do
  [ -S /run/tarnwick/Tarnwick.Broker ] && break
  sleep 0.1
done

attach() { # $1 container, $2 read-only|read-write
  head -c 80 /dev/zero >"$work/status.bin"
  request 1 "$password" "" | "$bin/tarnwick-worker" serve "$id" "$1" \
    "$work/status.bin" "$2" >"$work/ready" 2>"$work/worker.log" &
  worker_pid=$!
  # A loaded machine may take a while to derive the key.
  for _ in $(seq 1 600); do
    [ -s "$work/ready" ] && break
    sleep 0.1
  done
  ready=$(cat "$work/ready")
  if [ -z "$ready" ]; then
    # kill -0 also succeeds for an ended worker not yet waited for: its
    # state tells.
    state=$(awk '{ print $3 }' "/proc/$worker_pid/stat" 2>/dev/null || true)
    if [ -n "$state" ] && [ "$state" != Z ]; then
      echo "the worker did not start in 60 s (it still runs):" >&2
    else
      status=0
      wait "$worker_pid" || status=$?
      echo "the worker did not start (exit status $status):" >&2
    fi
    cat "$work/worker.log" "$work/broker.err" >&2
    exit 1
  fi
  read_only=true
  [ "$2" = read-write ] && read_only=false
  # The start time is computed from btime, which a loaded virtual machine's
  # clock can move by a second between here and the broker's own reading:
  # a refused caller check is tried again.
  for _ in 1 2 3 4 5; do
    start=$(python3 -c '
import os, sys
fields = open("/proc/%s/stat" % sys.argv[1]).read().rsplit(")", 1)[1].split()
ticks = int(fields[19])
boot = [l for l in open("/proc/stat") if l.startswith("btime")][0].split()[1]
hz = os.sysconf("SC_CLK_TCK")
print(int(boot) * 10000000 + ticks * 10000000 // hz)' "$worker_pid")
    record=$(broker "{\"action\":\"attach\",\"version\":1,\"id\":\"$id\",\"workerPid\":$worker_pid,\
\"workerStart\":$start,\"port\":$(member port "$ready"),\"target\":\"$(member target "$ready")\",\
\"chapName\":\"tarnwick\",\"chapSecret\":\"$(member chapSecret "$ready")\",\"readOnly\":$read_only}")
    case "$record" in
      *"not a Tarnwick program"*) sleep 0.5 ;;
      *) break ;;
    esac
  done
  device=$(member device "$record")
  mount_point=$(member mountPoint "$record")
  if [ -z "$mount_point" ]; then
    echo "attach failed: $record" >&2
    cat "$work/worker.log" "$work/broker.err" >&2
    exit 1
  fi
  # The driver and type the broker mounted with, for the plain peer.
  fstype=$(awk -v m="$mount_point" '$2 == m { print $3 }' /proc/self/mounts)
}
detach() {
  broker "{\"action\":\"unmount\",\"version\":1,\"id\":\"$id\"}" >/dev/null
  broker "{\"action\":\"finalize\",\"version\":1,\"id\":\"$id\"}" >/dev/null
  kill -TERM "$worker_pid"
  wait "$worker_pid" || true
  worker_pid=
}
# A loop device over the plain image ($2: -r for read-only), mounted (when $3
# names the filesystem) with the driver and options of the last attach.
plain_attach() { # $1 image, $2 losetup flag, $3 exFAT|NTFS or nothing
  loop=$(losetup $2 -f --show "$1")
  device=$loop
  [ -z "${3:-}" ] && return 0
  mount_point=$work/plain-mount
  masks="nosuid,nodev,allow_other,default_permissions,uid=0,gid=0,fmask=0177,dmask=0077"
  case "$fstype" in
    exfat|ntfs3) mount -t "$fstype" -o "nosuid,nodev,uid=0,gid=0,fmask=0177,dmask=0077" \
                   "$loop" "$mount_point" ;;
    *) if [ "$3" = exFAT ]; then
         mount.exfat-fuse -o "rw,$masks,fsname=$loop" "$loop" "$mount_point" >/dev/null 2>&1
       else
         ntfs-3g -o "rw,$masks" "$loop" "$mount_point" >/dev/null 2>&1
       fi ;;
  esac
}
plain_detach() {
  if mountpoint -q "$work/plain-mount"; then
    umount "$work/plain-mount"
    sleep 0.2
  fi
  losetup -d "$loop"
  loop=
}

# fio on a block device: $1 device, $2 rw, $3 block size, $4 depth; prints
# "MiB/s IOPS".
fio_run() {
  fio --name=bench --filename="$1" --readonly --rw="$2" --bs="$3" --iodepth="$4" \
    --ioengine=libaio --direct=1 --runtime=5 --time_based --size=256M \
    --output-format=json 2>/dev/null |
    python3 -c '
import json, sys
job = json.load(sys.stdin)["jobs"][0]["read"]
print("%.0f %.0f" % (job["bw_bytes"] / 1048576, job["iops"]))'
}
# Resident and locked resident memory of a process in KiB, as
# "RSS/LOCKED" (smaps_rollup's Locked: VmLck would count whole locked
# mappings, thread stacks and malloc arenas included, of which a process
# under mlockall(MCL_ONFAULT) holds only the pages it touched).
memory_of() {
  awk '/^Rss:/ { r = $2 } /^Locked:/ { l = $2 } END { printf "%s/%s", r, l }' \
    "/proc/$1/smaps_rollup"
}
# MiB/s of dd from $1 to $2 with 1 MiB blocks; $3 extra flags.
dd_rate() {
  t0=$(date +%s%N)
  dd if="$1" of="$2" bs=1M $3 status=none
  t1=$(date +%s%N)
  echo "$t0 $t1" | awk '{ printf "%.0f", 256 / (($2 - $1) / 1e9) }'
}

# One round of the disk measurements of the set-up just attached: "SEQ
# RAND1 RAND16" (MiB/s, IOPS, IOPS), and the memory sample in $memory when
# $1 is "sample".
disk_round() {
  sample "${1:-}" memory-seq
  counting "${1:-}"
  seq=$(fio_run "$device" read 1M 16)
  counted seq "$seq"
  [ -n "$sampler" ] && wait "$sampler"
  counting "${1:-}"
  rand1=$(fio_run "$device" randread 4k 1)
  counted rand1 "$rand1"
  sample "${1:-}" memory
  counting "${1:-}"
  rand16=$(fio_run "$device" randread 4k 16)
  counted rand16 "$rand16"
  [ -n "$sampler" ] && wait "$sampler"
  echo "${seq% *} ${rand1#* } ${rand16#* }"
}
# With perf, the processor time and the context switches of the worker and
# the initiator during the next run (when $1 is "sample"), per request:
# unlike the rates, these hardly move with the machine's load.
counters=
counting() {
  counters=
  [ "$1" = sample ] && command -v perf >/dev/null || return 0
  perf stat -x, -e task-clock,context-switches -p "$worker_pid" -o "$work/perf-worker" &
  counters=$!
  perf stat -x, -e task-clock,context-switches -p "$(cat /run/tarnwick/initiator.pid)" \
    -o "$work/perf-initiator" &
  counters="$counters $!"
}
counted() { # $1 name, $2 "MiB/s IOPS" of the run
  [ -n "$counters" ] || return 0
  kill -INT $counters
  wait $counters 2>/dev/null || true
  echo "$1 $2 $(awk -F, '$3 == "task-clock" { c = $1 } $3 == "context-switches" { s = $1 }
    END { printf "%s %s", c, s }' "$work/perf-worker") $(awk -F, '$3 == "task-clock" { c = $1 }
    $3 == "context-switches" { s = $1 } END { printf "%s %s", c, s }' "$work/perf-initiator")" |
    awk '{ n = $3 * 5; printf "  %s: worker %.1f us %.2f switches, initiator %.1f us %.2f switches per request\n",
      $1, $4 * 1000 / n, $5 / n, $6 * 1000 / n, $7 / n }' >>"$work/counts"
}
# When $1 is "sample": the worker's and the initiator's memory 3 s into the
# next run, into $work/$2, by the background job $sampler.
sample() {
  sampler=
  [ "$1" = sample ] || return 0
  (sleep 3; echo "worker $(memory_of "$worker_pid") initiator \
$(memory_of "$(cat /run/tarnwick/initiator.pid)")" >"$work/$2") &
  sampler=$!
}
# Writing and then cold reading the 256 MiB file: $f_write and $f_read
# (MiB/s). Runs in this shell: the plain peer takes the attach's driver.
file_round() { # $1 attached|plain, $2 image or container, $3 exFAT|NTFS
  if [ "$1" = attached ]; then attach "$2" read-write; else plain_attach "$2" "" "$3"; fi
  rm -f "$mount_point/BIG.BIN"
  # What the last round left dirty is written back first, not while this
  # round is timed.
  sync
  write=$(dd_rate "$work/big.bin" "$mount_point/BIG.BIN" conv=fsync)
  if [ "$1" = attached ]; then detach; attach "$2" read-write; else
    plain_detach
    plain_attach "$2" "" "$3"
  fi
  sync
  read=$(dd_rate "$mount_point/BIG.BIN" /dev/null "")
  if [ "$1" = attached ]; then detach; else plain_detach; fi
  f_write=$write
  f_read=$read
}

echo "attach_perf: 320 MiB images, $rounds rounds, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
: >"$work/results"
for r in $(seq 1 "$rounds"); do
  line=
  memory=- memory_seq=-
  case " $parts " in *" disk "*)
    attach "$work/fat-salted.zcx" read-only
    set -- $(disk_round sample)
    a_seq=$1 a_r1=$2 a_r16=$3
    memory=$(cat "$work/memory")
    memory_seq=$(cat "$work/memory-seq")
    [ -s "$work/counts" ] && cat "$work/counts" && : >"$work/counts"
    detach
    attach "$work/fat-v3c.zcx" read-only
    counting sample
    v3c=$(fio_run "$device" read 1M 16)
    counted v3c_seq "$v3c"
    v3c_seq=${v3c% *}
    [ -s "$work/counts" ] && cat "$work/counts" && : >"$work/counts"
    detach
    plain_attach "$work/fat.img" -r
    set -- $(disk_round)
    p_seq=$1 p_r1=$2 p_r16=$3
    plain_detach
    line="disk_seq $a_seq $p_seq rand1 $a_r1 $p_r1 rand16 $a_r16 $p_r16 v3c_seq $v3c_seq $a_seq"
  esac
  case " $parts " in *" files "*)
    for fs in exfat ntfs; do
      name=exFAT
      [ "$fs" = ntfs ] && name=NTFS
      file_round attached "$work/$fs-salted.zcx" "$name"
      a_w=$f_write a_rd=$f_read
      file_round plain "$work/$fs.img" "$name"
      line="$line ${fs}_write $a_w $f_write ${fs}_read $a_rd $f_read"
    done
  esac
  echo "$line" >>"$work/results"
  echo "round $r: $line; memory KiB (RSS/locked) at 4 KiB QD16: $memory, \
at 1 MiB QD16: $memory_seq (load \
$(cut -d' ' -f1 /proc/loadavg))"
done

# Medians of each measure, attached beside plain, and their ratio.
python3 - "$work/results" <<'EOF'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
names = rows[0][0::3]
print("medians of %d rounds (attached, plain loop, ratio):" % len(rows))
for i, name in enumerate(names):
    a = statistics.median(float(r[3 * i + 1]) for r in rows)
    p = statistics.median(float(r[3 * i + 2]) for r in rows)
    unit = "IOPS" if name.startswith("rand") else "MiB/s"
    label = {"disk_seq": "disk 1 MiB reads QD16", "rand1": "disk 4 KiB random QD1",
             "rand16": "disk 4 KiB random QD16",
             "v3c_seq": "v3 compressed vs salted, 1 MiB QD16"}.get(name, name)
    print("  %-40s %9.0f %9.0f %s  %.2f" % (label, a, p, unit, a / p if p else 0))
EOF
