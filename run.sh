#!/usr/bin/env bash
# Sets everything up, builds, lays out an installation under $VENDREL_ROOT (default ./var) and
# runs the gateway in the foreground: the worker service QvxSrv (which starts the scanner
# workers) and vendrel-proxy with the VedraPlg.so plug-in on 127.0.0.1:$VENDREL_PROXY_PORT
# (default 8080). Ctrl-C or SIGTERM stops everything it started.
#   ./run.sh [--no-build]     --no-build: use the programs already built in $BUILD_DIR (default build)
set -euo pipefail
cd "$(dirname "$0")"
repo=$PWD

if [[ "${1:-}" != "--no-build" ]]; then
  scripts/setup
  scripts/build
fi
build=${BUILD_DIR:-build}
case "$build" in /*) ;; *) build="$repo/$build" ;; esac
export BUILD_DIR=$build

export VENDREL_ROOT=${VENDREL_ROOT:-$repo/var}
mkdir -p "$VENDREL_ROOT"
VENDREL_ROOT=$(cd "$VENDREL_ROOT" && pwd)
port=${VENDREL_PROXY_PORT:-8080}

scripts/install-root "$VENDREL_ROOT"
product="$VENDREL_ROOT/opt/vendrel"
logs="$VENDREL_ROOT/var/log/vendrel"
mkdir -p "$logs"

service_pid=
proxy_pid=
stop() {
  trap - INT TERM EXIT
  echo "Stopping Vendrel..."
  [[ -n "$proxy_pid" ]] && kill -TERM "$proxy_pid" 2>/dev/null || true
  [[ -n "$service_pid" ]] && kill -TERM "$service_pid" 2>/dev/null || true
  [[ -n "$proxy_pid" ]] && wait "$proxy_pid" 2>/dev/null || true
  [[ -n "$service_pid" ]] && wait "$service_pid" 2>/dev/null || true
  echo "Vendrel stopped."
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The service creates the shared channel and starts the scanner workers from its own folder.
"$product/QvxSrv" -debug >"$logs/QvxSrv.out" 2>&1 &
service_pid=$!

# The proxy prints "listening on ADDR:PORT" once it accepts connections.
fifo=$(mktemp -u "${TMPDIR:-/tmp}/vendrel-run.XXXXXX")
mkfifo "$fifo"
"$build/bin/vendrel-proxy" --listen "127.0.0.1:$port" >"$fifo" 2>"$logs/vendrel-proxy.err" &
proxy_pid=$!
exec 3<"$fifo"
rm -f "$fifo"
if ! read -r -t 30 line <&3 || [[ "$line" != listening* ]]; then
  echo "vendrel-proxy did not start; see $logs/vendrel-proxy.err" >&2
  exit 1
fi
( cat <&3 >>"$logs/vendrel-proxy.out" ) &

# The plug-in scans once the service has made a Kaspersky instance the active one.
if ! "$build/bin/vendrel-status" --wait-kav 60 >"$logs/engines.txt"; then
  kill -0 "$service_pid" 2>/dev/null || { echo "QvxSrv ended; see $logs/QvxSrv.out" >&2; exit 1; }
  echo "No Kaspersky engine instance became active; see $product/debuglogs" >&2
  exit 1
fi

cat <<TEXT
Vendrel is ready (installation under $VENDREL_ROOT).
  Proxy:      http://127.0.0.1:$port   e.g.  curl -x http://127.0.0.1:$port http://<site>/<file>
  Interface:  http://vendrel.invalid/56058monitor.isa through the proxy (a browser set to use it)
  Engines:    $build/bin/vendrel-status
  Logs:       $logs and $product/debuglogs
Press Ctrl-C to stop.
TEXT
wait -n "$proxy_pid" "$service_pid" || true
