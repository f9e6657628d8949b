#!/usr/bin/env bash
# Benchmark of the local HTTP interface (not a test): GET /v1/info, one
# connection per request, 16 concurrent clients, 100,000 requests with
# ApacheBench, against orvane_http_host (the application's controller over a
# simulated desk behind a fake BlueZ) and, in the same run, against nginx
# serving a static JSON file of the same size on another loopback port, as the
# ceiling for this kind of traffic on this machine.
# Usage: bench/http/run.sh [build dir] [requests] [concurrency]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/default}
requests=${2:-100000}
concurrency=${3:-16}
host_port=${HTTP_BENCH_PORT:-51523}
nginx_port=${NGINX_BENCH_PORT:-51524}
desk=C0:FF:EE:00:00:01

dir=$(mktemp -d "${TMPDIR:-/tmp}/orvane-http-bench.XXXXXX")
pids=()
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

await_ok() {  # url
  for _ in $(seq 300); do
    curl -sf -o /dev/null "$1" && return 0
    sleep 0.05
  done
  echo "run.sh: $1 does not answer" >&2
  return 1
}

# The interface, its diagnostics discarded.
QT_QPA_PLATFORM=offscreen "$root/tests/support/with-keyring.sh" \
  "$root/tests/support/with-fake-bluez.sh" --fake "$build/tools/desksim/desksim-bluez" \
  --desk "$desk,known" -- sh -c 'echo $$ > "$0"; exec "$@"' "$dir/host.pid" \
  "$build/bench/orvane_http_host" --port "$host_port" --desk "$desk" \
  > /dev/null 2> "$dir/host.err" &
pids+=($!)
await_ok "http://127.0.0.1:$host_port/v1/info"
# The wrappers end (and stop their daemons) once the host itself has ended.
pids+=("$(cat "$dir/host.pid")")
for _ in $(seq 200); do  # until the desk is connected, so the body has its final size
  curl -s "http://127.0.0.1:$host_port/v1/info" | grep -q '"connected":true' && break
  sleep 0.1
done
curl -s "http://127.0.0.1:$host_port/v1/info" > "$dir/info.json"

# nginx with a static file of the same size.
mkdir -p "$dir/nginx/www"
chmod 755 "$dir" "$dir/nginx" "$dir/nginx/www"  # nginx's workers run as an unprivileged user
cp "$dir/info.json" "$dir/nginx/www/info"
workers=${NGINX_WORKERS:-1}
cat > "$dir/nginx/nginx.conf" <<CONF
daemon off;
worker_processes $workers;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $dir/nginx/body;
  proxy_temp_path $dir/nginx/proxy;
  fastcgi_temp_path $dir/nginx/fastcgi;
  uwsgi_temp_path $dir/nginx/uwsgi;
  scgi_temp_path $dir/nginx/scgi;
  keepalive_timeout 0;
  server {
    listen 127.0.0.1:$nginx_port;
    root $dir/nginx/www;
    location /v1/ { alias $dir/nginx/www/; default_type application/json; }
  }
}
CONF
nginx -p "$dir/nginx" -c "$dir/nginx/nginx.conf" &
pids+=($!)
await_ok "http://127.0.0.1:$nginx_port/v1/info"

measure() {  # name url
  local csv=$dir/$1.csv
  ab -q -n "$requests" -c "$concurrency" -e "$csv" "$2" > "$dir/$1.ab" 2>&1
  local rps failed p99
  rps=$(awk '/^Requests per second/ {print $4}' "$dir/$1.ab")
  failed=$(awk '/^Failed requests/ {print $3}' "$dir/$1.ab")
  p99=$(awk -F, '$1 == "99" {print $2}' "$csv")
  printf '%-8s %10s req/s   p99 %6s ms   failed %s   (%s requests, %s concurrent, body %s B)\n' \
    "$1" "$rps" "$p99" "$failed" "$requests" "$concurrency" "$(stat -c %s "$dir/info.json")"
}
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); nginx workers: $workers"
measure orvane "http://127.0.0.1:$host_port/v1/info"
measure nginx "http://127.0.0.1:$nginx_port/v1/info"
