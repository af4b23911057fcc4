#!/usr/bin/env bash
# What reading compressed modules costs a build: whole runs of tovrel (default modules, no
# detection) on Debian 13's stock kernel, whose modules are all .ko.xz as Debian ships them, against
# the same runs on a copy of its tree in which the modules of the image are decompressed (.ko,
# depmod run again), the reference. Runs alternate; prints the medians of wall time, CPU time and
# peak memory, the image sizes and the ratios to the reference.
#
# With OTHER=<tovrel binary> (and OTHER_ENV="NAME=value ..." for its environment) a third
# contestant runs on the .ko.xz tree too, e.g. a build that keeps the modules compressed.
# Usage: bench/module_forms.sh [runs, default 5]. Needs root (a mount namespace) and /usr/bin/time.
set -euo pipefail
source "$(dirname "$0")/common.sh"
runs="${1:-5}"
bench_setup
{ read -r kernel_root; read -r kver; } < <("$repo/scripts/fetch-kernel" trixie)

# The reference tree: the kernel's own, with the image's modules decompressed.
plain="$sandbox/plain"
src="$kernel_root/lib/modules/$kver"
mkdir -p "$plain/lib/modules"
cp -al "$src" "$plain/lib/modules/$kver"
find "$plain/lib/modules/$kver" -maxdepth 1 -name 'modules.*' -delete
cp "$src/modules.builtin" "$src/modules.builtin.modinfo" "$src/modules.order" "$plain/lib/modules/$kver/"
timed_run() {  # FILE TREE BINARY [NAME=value...]: one run, timed into FILE, its image kept as FILE.img
  local file=$1 tree=$2 binary=$3
  shift 3
  (cd "$sandbox/work" && env TOVREL_BACKEND_DIR="$sandbox/backends" TOVREL_CONFIG=/nonexistent "$@" \
    unshare --mount --propagation private sh -c \
      'mount --bind "$0/lib/modules" /lib/modules && exec /usr/bin/time -v -o "$1" "$2" "$3" --no-auto-root-modules --init-bin "$4" >/dev/null' \
      "$tree" "$file" "$binary" "$kver" "$sandbox/init")
  mv "$sandbox/work/initramfs-linux-$kver.img" "$file.img"
}
timed_run "$sandbox/warmup.time" "$kernel_root" "$build/tovrel"
zstd -q -dc "$sandbox/warmup.time.img" | (cd "$sandbox" && cpio -i --quiet --to-stdout etc/initramfs/modules.load) |
  while read -r path; do
    rel=${path#/lib/modules/"$kver"/}
    rm "$plain/lib/modules/$kver/$rel.xz"
    xz -dc "$src/$rel.xz" > "$plain/lib/modules/$kver/$rel"
  done
depmod -b "$plain" "$kver"

contestants=(plain xz)
[ -n "${OTHER:-}" ] && contestants+=(other)
for i in $(seq "$runs"); do
  for c in "${contestants[@]}"; do
    case $c in
      plain) timed_run "$sandbox/$c.$i.time" "$plain" "$build/tovrel" ;;
      xz) timed_run "$sandbox/$c.$i.time" "$kernel_root" "$build/tovrel" ;;
      # shellcheck disable=SC2086
      other) timed_run "$sandbox/$c.$i.time" "$kernel_root" "$OTHER" ${OTHER_ENV:-} ;;
    esac
    echo "run $i $c: $(wall_seconds "$sandbox/$c.$i.time") s, $(peak_kib "$sandbox/$c.$i.time") KiB," \
         "image $(stat -c %s "$sandbox/$c.$i.time.img") bytes" >&2
  done
done

med() { for i in $(seq "$runs"); do "$1" "$sandbox/$2.$i.time"; done | median; }
echo "kernel $kver, medians of $runs interleaved runs; ratios to plain (.ko, the reference)"
for c in "${contestants[@]}"; do
  awk -v c="$c" -v w="$(med wall_seconds "$c")" -v rw="$(med wall_seconds plain)" \
      -v u="$(med cpu_seconds "$c")" -v ru="$(med cpu_seconds plain)" \
      -v p="$(med peak_kib "$c")" -v rp="$(med peak_kib plain)" \
      -v s="$(stat -c %s "$sandbox/$c.1.time.img")" -v rs="$(stat -c %s "$sandbox/plain.1.time.img")" 'BEGIN {
    printf "%-6s wall %.2f s (%.3f)  cpu %.2f s (%.3f)  peak %d KiB (%.3f)  image %d bytes (%.3f)\n",
           c, w, w / rw, u, u / ru, p, p / rp, s, s / rs
  }'
done
