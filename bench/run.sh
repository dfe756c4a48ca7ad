#!/usr/bin/env bash
# The benchmarks of make bench, which calls it as "bench/run.sh build" after
# building build/ with TEXT_EDITOR_BENCH=ON.
#   bench/run.sh BUILD           full run; rewrites bench/RESULTS.md
#   bench/run.sh BUILD --smoke   tiny inputs and a few iterations, for the
#                                test suite; prints the tables, writes nothing
# First bench_micro (Google Benchmark: codec, converter, request parser,
# each beside its peer), then bench/requests.sh in a private mount
# namespace (whole CGI requests beside their floor, as fresh processes in
# alternating pairs). Then bench/report.py turns both into tables of medians
# and ratios. Needs root (for the mount namespace), GNU time and python3; runs
# on any number of cores (the pairs run one process at a time).
set -euo pipefail

[[ $# -ge 1 && $# -le 2 ]] || { echo "usage: bench/run.sh BUILD [--smoke]" >&2; exit 2; }
mkdir -p "$1"
build=$(cd "$1" && pwd)
mode=${2:-}
[[ -z "$mode" || "$mode" == "--smoke" ]] || { echo "run.sh: unknown option $mode" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
command_line="bench/run.sh $*"

die() { echo "run.sh: $*" >&2; exit 1; }
if [[ $(id -u) -ne 0 ]]; then
  echo "run.sh: needs root: the requests run in a private mount namespace" >&2
  # The test suite counts exit status 77 as skipped.
  exit 77
fi
for tool in python3 unshare iconv base64 dd; do
  command -v "$tool" >/dev/null || die "$tool is missing (make deps-bench)"
done
[[ -x /usr/bin/time ]] || die "/usr/bin/time is missing (Debian package time)"
# The program and the benchmark's own tools; whichever is missing is built
# here, in BUILD configured with the benchmarks, after saying so.
missing=()
for target in txt_editor bench_pairs bench_micro bench_make_text; do
  binary=$target
  [[ "$target" == txt_editor ]] && binary=txt_editor.cgi
  [[ -x "$build/bin/$binary" ]] || missing+=("$target")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  top=$(cd "$here/.." && pwd)
  echo "run.sh: missing in $build/bin: ${missing[*]}; building them with:" >&2
  echo "  cmake -S $top -B $build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTEXT_EDITOR_BENCH=ON" >&2
  echo "  cmake --build $build --target ${missing[*]}" >&2
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTEXT_EDITOR_BENCH=ON >/dev/null &&
    cmake --build "$build" -j "$(nproc)" --target "${missing[@]}" ||
    die "the build failed; 'make build-all' (or 'make bench') builds everything the benchmark runs"
fi

work=$(mktemp -d /tmp/text-editor-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
started=$(date -u '+%Y-%m-%d %H:%M:%S UTC')
cat /proc/loadavg >"$work/load.txt"

echo "== micro benchmarks"
micro_flags=(--benchmark_out="$work/micro.json" --benchmark_out_format=json)
if [[ "$mode" == "--smoke" ]]; then
  micro_flags+=(--smoke)
else
  # Repetitions interleaved at random, so that a noisy moment hits program
  # and peer alike; medians are taken over the repetitions.
  micro_flags+=(--benchmark_repetitions=7 --benchmark_enable_random_interleaving=true)
fi
"$build/bin/bench_micro" "${micro_flags[@]}" | tee "$work/micro.log"

echo "== whole requests"
# The volume's mount point is the one change on the host, as in the tests.
mkdir -p /volume1
unshare --mount -- bash "$here/requests.sh" "$build" "$work" $mode

cat /proc/loadavg >>"$work/load.txt"
report_flags=(--work "$work" --command "$command_line" --started "$started")
if [[ "$mode" == "--smoke" ]]; then
  python3 "$here/report.py" "${report_flags[@]}" --smoke
else
  python3 "$here/report.py" "${report_flags[@]}" >"$work/RESULTS.md"
  cp "$work/RESULTS.md" "$here/RESULTS.md"
  echo "== wrote bench/RESULTS.md"
fi
