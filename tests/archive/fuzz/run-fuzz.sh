#!/usr/bin/env bash
# Runs the extraction fuzzer for a short while, seeded with the kept regression inputs.
# usage: run-fuzz.sh <fuzzer> <seed-dir> <work-dir> <seconds>
set -euo pipefail

fuzzer="$1"
seeds="$2"
work="$3"
seconds="$4"

if [ ! -x "$fuzzer" ]; then
    echo "run-fuzz: $fuzzer was not built; build the tests first" >&2
    exit 1
fi
rm -rf "$work"
mkdir -p "$work/corpus"
echo "run-fuzz: fuzzing for ${seconds}s; a finding is kept in $work (copy it to $seeds)"
cd "$work"
dict="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/tar.dict"
exec "$fuzzer" -dict="$dict" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$work/" -print_final_stats=1 "$work/corpus" "$seeds"
