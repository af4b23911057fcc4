#!/usr/bin/env bash
# The module index's share of a whole run: loading Debian's stock kernel's modules.dep and
# modules.builtin, resolving the default module list and walking it (median of many repetitions
# in one process), against the median wall time of whole runs of tovrel on the same kernel.
# Usage: bench/module_index.sh [whole runs, default 5]. Needs root (a mount namespace).
set -euo pipefail
source "$(dirname "$0")/common.sh"
runs="${1:-5}"
bench_setup tovrel_bench_module_index

index_ms=$("$build/bench/tovrel_bench_module_index" "$kernel_root" "/lib/modules/$kver" 51)
for i in $(seq "$runs"); do
  timed_tovrel "$sandbox/tovrel.$i.time"
  wall_seconds "$sandbox/tovrel.$i.time"
done | median > "$sandbox/whole"
awk -v i="$index_ms" -v w="$(cat "$sandbox/whole")" -v k="$kver" 'BEGIN {
  printf "kernel %s: index load + default list resolution %.2f ms, whole run %.2f s: %.3f%% of the run\n", k, i, w, 100 * i / (w * 1000)
}'
