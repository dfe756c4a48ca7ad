#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for SECONDS each, starting from its
# committed seed corpus. New inputs go to a scratch corpus in the build
# folder; a crash leaves its input in BUILD/fuzz-artifacts/ and fails.
#   scripts/run-fuzz.sh BUILD SECONDS
set -euo pipefail
build=$1
seconds=$2
top=$(cd "$(dirname "$0")/.." && pwd)
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
shopt -s nullglob
targets=("$build"/bin/*_fuzz)
[[ ${#targets[@]} -gt 0 ]] || { echo "run-fuzz: no fuzz targets in $build/bin" >&2; exit 1; }
for target in "${targets[@]}"; do
  name=$(basename "$target")
  seeds="$top/tests/fuzz/corpus/$name"
  scratch="$build/fuzz-corpus/$name"
  mkdir -p "$scratch"
  echo "fuzz: $name for ${seconds}s"
  "$target" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts/$name-" \
    "$scratch" "$seeds" 2>"$build/fuzz-$name.log" || { tail -50 "$build/fuzz-$name.log"; exit 1; }
  grep -E '^stat::number_of_executed_units' "$build/fuzz-$name.log" | sed "s/^/fuzz: $name /"
done
