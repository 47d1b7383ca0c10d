#!/usr/bin/env bash
# Sets everything up, builds, lays out an installation under $VENDREL_ROOT (default ./var) and
# runs the gateway in the foreground: the worker service QvxSrv (which starts the scanner
# workers) and vendrel-proxy with the VedraPlg.so plug-in on 127.0.0.1:$VENDREL_PROXY_PORT
# (default 8080). Ctrl-C or SIGTERM stops everything it started, also when run.sh was started in
# the background. A service that ends by itself is started again; a proxy that ends stops all.
#   ./run.sh [--no-build]     --no-build: use the programs already built in $BUILD_DIR (default build)
set -euo pipefail

# A script started in the background by another script inherits SIGINT ignored, and bash cannot
# trap a signal that was ignored on entry: start again with INT and TERM at their defaults.
ignored=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status)
if (( (16#${ignored:-0} & 0x4002) != 0 )); then
  exec env --default-signal=INT,TERM "$0" "$@"
fi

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
# Without VENDREL_NAMESPACE every program derives the kernel-object namespace from the root, so
# two installations on one machine never meet.
port=${VENDREL_PROXY_PORT:-8080}

# A trial on one machine has its origins on this machine too: the proxy may reach them (never
# its own ports). scripts/install writes deny for gateways.
scripts/install-root --local-destinations allow "$VENDREL_ROOT"
local_setting=$(sed -n 's/^[[:space:]]*local_destinations[[:space:]]*=[[:space:]]*\([a-z]*\).*/\1/p' \
  "$VENDREL_ROOT/etc/vendrel-proxy/proxy.conf" 2>/dev/null | tail -n 1 || true)
product="$VENDREL_ROOT/opt/vendrel"
# The service fetches engine updates through this run's own proxy.
"$build/bin/vendrel-reg" set 'SOFTWARE\Orlenz\Vendrel' UpdateProxy REG_SZ "127.0.0.1:$port"
logs="$VENDREL_ROOT/var/log/vendrel"

# The console logs of the previous run stay in previous/ for one more run.
mkdir -p "$logs"
rm -rf "$logs/previous"
mkdir "$logs/previous"
find "$logs" -mindepth 1 -maxdepth 1 ! -name previous -exec mv {} "$logs/previous/" \;

service_pid=
proxy_pid=
drain_pid=

# True while pid runs (a child that has ended but not been waited for counts as ended).
running() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  [[ "${stat##*) }" != Z* ]]
}

# Waits up to $2 tenths of a second for pid $1 to end, then kills it.
end_within() {
  local pid=$1 tenths=$2
  while (( tenths-- > 0 )) && running "$pid"; do sleep 0.1; done
  running "$pid" && kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null || true
}

# The scanner workers of this installation: their executables live in its product folder.
installation_workers() {
  local folder
  folder=$(printf '%s' "$product" | sed 's/[][*?\\]/\\&/g')  # a pattern matching the folder only
  find /proc -mindepth 2 -maxdepth 2 -name exe \
    \( -lname "$folder/QvxAvKScan" -o -lname "$folder/QvxAvScan" \) 2>/dev/null |
    sed 's|^/proc/\([0-9]*\)/exe$|\1|'
}

stop() {
  set +e
  trap - EXIT
  trap '' INT TERM
  echo "Stopping Vendrel..."
  # Downloads in flight get the proxy's grace time and are scanned in it: the engines stop only
  # once the proxy has ended (its grace, then as long again for threads inside the plug-in).
  [[ -n "$proxy_pid" ]] && kill -TERM "$proxy_pid" 2>/dev/null
  [[ -n "$proxy_pid" ]] && end_within "$proxy_pid" 250
  # The service asks its workers to stop; what is still there after it goes is ended.
  [[ -n "$service_pid" ]] && kill -TERM "$service_pid" 2>/dev/null
  [[ -n "$service_pid" ]] && end_within "$service_pid" 150
  local pid tenths=30
  while (( tenths-- > 0 )) && [[ -n "$(installation_workers)" ]]; do sleep 0.1; done
  for pid in $(installation_workers); do kill -KILL "$pid" 2>/dev/null || true; done
  [[ -n "$drain_pid" ]] && kill "$drain_pid" 2>/dev/null
  echo "Vendrel stopped."
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A program that did not start: its reason, from the end of its error output, on the console.
failed() {
  local what=$1 output=$2
  echo "$what" >&2
  if [[ -s "$output" ]]; then
    echo "  last lines of $output:" >&2
    tail -n 15 "$output" | sed 's/^/  | /' >&2
  fi
  exit 1
}

# The service creates the shared channel and starts the scanner workers from its own folder; it
# reports "started successfully" once it runs.
start_service() {
  local out="$logs/QvxSrv.out" from=0 tenths=600
  [[ -e "$out" ]] && from=$(wc -l <"$out")
  "$product/QvxSrv" -debug >>"$out" 2>&1 &
  service_pid=$!
  until awk -v from="$from" 'NR > from && /started successfully/ { found = 1 } END { exit !found }' "$out"; do
    running "$service_pid" || { wait "$service_pid" 2>/dev/null || true; service_pid=; return 1; }
    (( tenths-- > 0 )) || return 1
    sleep 0.1
  done
}
start_service || failed "QvxSrv did not start." "$logs/QvxSrv.out"

# The proxy prints "listening on ADDR:PORT" once it accepts connections; the plug-in has
# written its start-up report by then.
fifo=$(mktemp -u "${TMPDIR:-/tmp}/vendrel-run.XXXXXX")
mkfifo "$fifo"
"$build/bin/vendrel-proxy" --listen "127.0.0.1:$port" >"$fifo" 2>"$logs/vendrel-proxy.err" &
proxy_pid=$!
exec 3<"$fifo"
rm -f "$fifo"
listening=
early=
while read -r -t 30 line <&3; do
  if [[ "$line" == listening* ]]; then listening=1; break; fi
  echo "$line" >>"$logs/vendrel-proxy.out"
  early+="$line"$'\n'
done
[[ -n "$listening" ]] || failed "vendrel-proxy did not start on 127.0.0.1:$port." "$logs/vendrel-proxy.err"
echo "$line" >>"$logs/vendrel-proxy.out"
( cat <&3 >>"$logs/vendrel-proxy.out" ) &
drain_pid=$!
exec 3<&-

# What the proxy and the plug-in had to say while starting (warnings about settings that could
# not be read as expected among it) comes before "ready".
started=$(cat "$logs/vendrel-proxy.err"; printf '%s' "$early")
if [[ -n "$started" ]]; then
  echo "vendrel-proxy at start-up:"
  printf '%s
' "$started" | sed 's/^/  /'
fi

# The plug-in scans once the service has made a serving instance of each engine the active one.
for engine in kav bd; do
  name=Kaspersky; [[ $engine == bd ]] && name=BitDefender
  if ! "$build/bin/vendrel-status" --wait-$engine 60 >"$logs/engines.txt" 2>&1; then
    running "$service_pid" || failed "QvxSrv ended while starting." "$logs/QvxSrv.out"
    failed "No $name engine instance became active; see $product/debuglogs." "$logs/engines.txt"
  fi
done

cat <<TEXT
Vendrel is ready (installation under $VENDREL_ROOT).
  Proxy:      http://127.0.0.1:$port   e.g.  curl -x http://127.0.0.1:$port http://<site>/<file>
  Interface:  http://vendrel.invalid/56058monitor.isa through the proxy (a browser set to use it)
  Engines:    $build/bin/vendrel-status
  Local:      local_destinations = ${local_setting:-deny} in $VENDREL_ROOT/etc/vendrel-proxy/proxy.conf
              (allow: clients may reach other services of this machine through the proxy)
  Logs:       $logs (the run before: $logs/previous) and $product/debuglogs
Press Ctrl-C to stop.
TEXT

# Supervision: the service is started again when it ends (at most 5 times in 10 minutes); the
# proxy ending ends the run.
restarts=()
while :; do
  ended=
  status=0
  wait -n -p ended "$proxy_pid" "$service_pid" || status=$?
  if [[ "$ended" == "$proxy_pid" ]]; then
    proxy_pid=
    failed "vendrel-proxy ended (exit status $status); stopping Vendrel." "$logs/vendrel-proxy.err"
  elif [[ "$ended" == "$service_pid" ]]; then
    service_pid=
    now=$SECONDS
    recent=()
    for at in "${restarts[@]}"; do (( now - at < 600 )) && recent+=("$at"); done
    restarts=("${recent[@]}" "$now")
    if (( ${#restarts[@]} > 5 )); then
      failed "QvxSrv keeps ending (exit status $status); stopping Vendrel." "$logs/QvxSrv.out"
    fi
    echo "QvxSrv ended (exit status $status); starting it again."
    start_service || failed "QvxSrv did not start again." "$logs/QvxSrv.out"
  fi
done
