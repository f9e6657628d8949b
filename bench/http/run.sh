#!/usr/bin/env bash
# Benchmark of the local HTTP interface (not a test, not run by ctest): the real
# orvane program, with its HTTP interface on, the simulated desk behind a fake
# BlueZ and its diagnostic lines going to a file, against nginx (one worker,
# access log off) serving a JSON file of the same size, in the same run and
# interleaved, with wrk as the load generator (one connection per request). It
# then measures a working client with and without 5,000 idle connections open,
# and the program's memory before, during and 30 s after them.
#
# Everything runs in a network namespace of its own, so the interface's fixed
# port 51423 meets no other program on this machine.
#
# Usage: bench/http/run.sh [options of bench/http/bench.py]
#   ORVANE=path/to/orvane   the program to measure (default build/default/app/orvane)
#   bench/http/bench.py --help   lists the options (rounds, duration, clients, ...)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [[ "${ORVANE_HTTP_BENCH_NETNS:-}" != 1 ]]; then
  unshare_args=(-n)
  [[ $(id -u) == 0 ]] || unshare_args=(-r -n)  # a user namespace grants the network one
  exec env ORVANE_HTTP_BENCH_NETNS=1 unshare "${unshare_args[@]}" -- "$0" "$@"
fi
ip link set lo up
# 5,000 idle connections and the clients need descriptors on both sides.
ulimit -n "$(ulimit -Hn)"
exec /usr/bin/python3 "$here/bench.py" "$@"
