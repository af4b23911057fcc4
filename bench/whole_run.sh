#!/usr/bin/env bash
# Times a whole run of tovrel on Debian's stock kernel (default modules, no detection) against the
# floor it cannot beat: `zstd -22 --ultra --check` compressing the same uncompressed archive.
# Runs alternate between the two; prints the medians of wall time and peak memory and the ratios
# against the targets (wall <= 1.05 x floor; peak <= 1.1 x floor's peak + archive size), and the
# medians of CPU time, which vary less than wall time when others share the machine.
# Usage: bench/whole_run.sh [runs, default 5]. Needs root (a mount namespace) and /usr/bin/time.
set -euo pipefail
source "$(dirname "$0")/common.sh"
runs="${1:-5}"
bench_setup

# The floor's input: the archive of one run, decompressed.
timed_tovrel "$sandbox/warmup.time"
image="$sandbox/work/initramfs-linux-$kver.img"
zstd -q -dc "$image" > "$sandbox/archive.cpio"
archive_kib=$(( $(stat -c %s "$sandbox/archive.cpio") / 1024 ))

for i in $(seq "$runs"); do
  timed_tovrel "$sandbox/tovrel.$i.time"
  /usr/bin/time -v -o "$sandbox/floor.$i.time" zstd -q -22 --ultra --check -f "$sandbox/archive.cpio" -o "$sandbox/floor.zst"
  echo "run $i: tovrel $(wall_seconds "$sandbox/tovrel.$i.time") s $(peak_kib "$sandbox/tovrel.$i.time") KiB," \
       "floor $(wall_seconds "$sandbox/floor.$i.time") s $(peak_kib "$sandbox/floor.$i.time") KiB" >&2
done

med() { for i in $(seq "$runs"); do "$1" "$sandbox/$2.$i.time"; done | median; }
tovrel_wall=$(med wall_seconds tovrel) floor_wall=$(med wall_seconds floor)
tovrel_peak=$(med peak_kib tovrel) floor_peak=$(med peak_kib floor)
tovrel_cpu=$(med cpu_seconds tovrel) floor_cpu=$(med cpu_seconds floor)
awk -v tw="$tovrel_wall" -v fw="$floor_wall" -v tp="$tovrel_peak" -v fp="$floor_peak" -v tc="$tovrel_cpu" -v fc="$floor_cpu" -v a="$archive_kib" \
    -v image="$(stat -c %s "$image")" -v floor="$(stat -c %s "$sandbox/floor.zst")" -v k="$kver" -v n="$runs" 'BEGIN {
  printf "kernel %s, archive %d KiB, image %d bytes (floor %d bytes), medians of %d interleaved runs\n", k, a, image, floor, n
  printf "wall: tovrel %.2f s, floor %.2f s, ratio %.3f (target <= 1.05)\n", tw, fw, tw / fw
  printf "cpu (user + system, steadier on a busy machine): tovrel %.2f s, floor %.2f s, ratio %.3f\n", tc, fc, tc / fc
  printf "peak: tovrel %d KiB, floor %d KiB, ratio to 1.1 x floor + archive %.3f (target <= 1); tovrel / floor %.3f\n",
         tp, fp, tp / (1.1 * fp + a), tp / fp
}'
