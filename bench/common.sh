# Shared by the benchmark scripts: a release build of tovrel, Debian's stock kernel unpacked (from
# scripts/fetch-kernel, cached), and a sandbox with an init program and a tiny backend archive.
# Runs of the binary bind the kernel's tree at /lib/modules in a private mount namespace, so this
# needs root. Sourced, not run.

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${TOVREL_BENCH_BUILD:-$repo/build-bench}"

bench_setup() {
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTOVREL_TESTS=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" --target tovrel "$@" >/dev/null  # "$@": further targets
  { read -r kernel_root; read -r kver; } < <("$repo/scripts/fetch-kernel")
  sandbox=$(mktemp -d /tmp/tovrel-bench-XXXXXX)
  trap 'rm -rf "$sandbox"' EXIT
  mkdir -p "$sandbox/work" "$sandbox/userland/bin" "$sandbox/backends"
  printf '#!/bin/sh\n' > "$sandbox/init"
  printf 'toybox\n' > "$sandbox/userland/bin/toybox"
  tar -cJf "$sandbox/backends/toybox.tar.xz" -C "$sandbox/userland" bin
}

# One whole run on the kernel's tree, timed by /usr/bin/time -v into the file $1.
timed_tovrel() {
  (cd "$sandbox/work" && TOVREL_BACKEND_DIR="$sandbox/backends" TOVREL_CONFIG=/nonexistent \
    unshare --mount --propagation private sh -c \
      'mount --bind "$0/lib/modules" /lib/modules && exec /usr/bin/time -v -o "$1" "$2" "$3" --no-auto-root-modules --init-bin "$4" >/dev/null' \
      "$kernel_root" "$1" "$build/tovrel" "$kver" "$sandbox/init")
}

# Fields of a /usr/bin/time -v report: wall seconds and peak resident set size in KiB.
wall_seconds() {
  awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s }' "$1"
}
cpu_seconds() {
  awk -F': ' '/User time|System time/ { s += $2 } END { print s }' "$1"
}
peak_kib() {
  awk -F': ' '/Maximum resident set size/ { print $2 }' "$1"
}

# The median of the numbers on standard input.
median() {
  sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
