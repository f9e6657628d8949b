#!/usr/bin/env bash
# Builds docs/helmor-example the way its readers do, against the library as
# installed to a temporary prefix (through pkg-config or CMake's find_package),
# and runs it against a simulated desk on a private system bus.
# Usage: run-example.sh (pkg-config|cmake) BUILD_DIR SOURCE_DIR DESKSIM_BLUEZ [CFLAGS [LDFLAGS]]
set -euo pipefail
mode=$1 build=$2 source=$3 fake=$4 cflags=${5:-} ldflags=${6:-}
example=$source/docs/helmor-example
tmp=$(mktemp -d "${TMPDIR:-/tmp}/helmor-example.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

cmake --install "$build" --component helmor --prefix "$tmp/prefix" >/dev/null
case $mode in
  pkg-config)
    export PKG_CONFIG_PATH=$(dirname "$(find "$tmp/prefix" -name helmor.pc)")
    # shellcheck disable=SC2046,SC2086  # word splitting is what the flags need
    ${CC:-cc} $cflags $ldflags "$example/helmor-example.c" $(pkg-config --cflags --libs helmor) \
      -o "$tmp/helmor-example"
    run=(env "LD_LIBRARY_PATH=$(pkg-config --variable=libdir helmor)" "$tmp/helmor-example")
    target=1000 ;;  # no address: the example scans, and moves to its default height
  cmake)
    cmake -S "$example" -B "$tmp/build" -G Ninja -DCMAKE_PREFIX_PATH="$tmp/prefix" \
      -DCMAKE_C_FLAGS="$cflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
    cmake --build "$tmp/build" >/dev/null
    run=("$tmp/build/helmor-example" C0:FF:EE:00:00:01 850)
    target=850 ;;
  *) echo "usage: $0 (pkg-config|cmake) BUILD_DIR SOURCE_DIR DESKSIM_BLUEZ [CFLAGS [LDFLAGS]]" >&2; exit 2 ;;
esac

out=$("$source/tests/support/with-fake-bluez.sh" --fake "$fake" \
        --desk C0:FF:EE:00:00:01,height=700,speed=500 -- "${run[@]}")
echo "$out"
expect() { grep -qx -- "$1" <<<"$out" || { echo "run-example: no line \"$1\"" >&2; exit 1; }; }
[ "$mode" = cmake ] || expect 'found C0:FF:EE:00:00:01 "Yaasa Desk" (-[0-9]* dBm)'
expect 'connected to C0:FF:EE:00:00:01'
expect 'height 700\.0 mm'
moved=$(sed -n 's/^moved to \([0-9.]*\) mm$/\1/p' <<<"$out")
awk -v h="${moved:-0}" -v t="$target" 'BEGIN { exit !(h >= t - 2 && h <= t + 2) }' \
  || { echo "run-example: ended at \"${moved}\" mm, not within 2 mm of $target" >&2; exit 1; }
