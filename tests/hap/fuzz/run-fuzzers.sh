#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into BUILD_DIR and runs each for
# SECONDS seconds (a short smoke run in CI; longer runs by hand).
#
# Usage: run-fuzzers.sh BUILD_DIR [SECONDS]
set -euo pipefail
[ $# -ge 1 ] || { sed -n '2,5p' "$0" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
build=$1 seconds=${2:-5}
launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None "${launcher[@]}" \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "${FUZZ_JOBS:-2}" >/dev/null
status=0
for target in Tlv8Fuzz SessionFuzz; do
    corpus="$build/corpus-$target"
    mkdir -p "$corpus"
    log="$build/$target.log"
    if "$build/hap_$target" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$build/$target-" "$corpus" >"$log" 2>&1; then
        echo "$target: $(grep -o 'number_of_executed_units: *[0-9]*' "$log")"
    else
        echo "$target: failed" >&2
        tail -n 40 "$log" >&2
        status=1
    fi
done
exit $status
