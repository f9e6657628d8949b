#!/usr/bin/env bash
# Runs a command on a private X display (Xvfb) managed by openbox, and stops
# everything it started when the command ends. Run it inside with-keyring.sh, whose
# private session bus keeps Qt from starting a stray one for the display.
# Usage: with-openbox.sh COMMAND [ARG...]
set -euo pipefail
dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
pids+=($!)
until [ -s "$dir/display" ]; do sleep 0.05; done
export DISPLAY=:$(cat "$dir/display")

openbox --sm-disable >"$dir/openbox.log" 2>&1 &
pids+=($!)
until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do sleep 0.05; done

status=0
"$@" || status=$?
exit $status
