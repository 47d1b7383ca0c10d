#!/usr/bin/env bash
# Sets everything up, builds, lays out an installation under $VENDREL_ROOT (default ./var) and
# runs the gateway in the foreground: the worker service QvxSrv (which starts the scanner
# workers) and vendrel-proxy with the VedraPlg.so plug-in on 127.0.0.1:$VENDREL_PROXY_PORT
# (default 8080). Ctrl-C or SIGTERM stops everything it started, also when run.sh was started in
# the background. A service or proxy that ends by itself is started again. A root already run
# by a gateway is left alone: "already running (pid N)", exit status 1.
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

export VENDREL_ROOT=${VENDREL_ROOT:-$repo/var}
mkdir -p "$VENDREL_ROOT"
VENDREL_ROOT=$(cd "$VENDREL_ROOT" && pwd)

# One gateway per installation root, before anything is touched (the build included): a second
# run.sh would end the first one's workers and move its console logs away. The lock is on a file
# in the root (flock), held by this script alone (its children are started with it closed) and
# let go by the kernel however the script ends; the file keeps the holder's pid. QvxSrv and
# vendrel-proxy take locks of their own there (platform/process, instance_lock.h): they may
# still run when the run.sh that started them was killed.
locks="$VENDREL_ROOT/var/lib/vendrel"
mkdir -p "$locks"
# The pid written in a lock file; its holder writes it right after locking.
lock_holder() {
  local pid= looks=20
  while (( looks-- > 0 )); do
    pid=$(head -n 1 "$1" 2>/dev/null || true)
    [[ -n "$pid" ]] && break
    sleep 0.05
  done
  echo "${pid:-?}"
}
exec 9<>"$locks/gateway.lock"
if ! flock -n 9; then
  echo "Vendrel is already running (pid $(lock_holder "$locks/gateway.lock")) under $VENDREL_ROOT; nothing was changed." >&2
  exit 1
fi
printf '%s\n' "$$" >"$locks/gateway.lock"
for role in QvxSrv vendrel-proxy; do
  if ! flock -n "$locks/$role.lock" true; then
    echo "$role: already running (pid $(lock_holder "$locks/$role.lock")) under $VENDREL_ROOT; nothing was changed." >&2
    exit 1
  fi
done

if [[ "${1:-}" != "--no-build" ]]; then
  scripts/setup
  scripts/build
fi
build=${BUILD_DIR:-build}
case "$build" in /*) ;; *) build="$repo/$build" ;; esac
export BUILD_DIR=$build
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
  "$product/QvxSrv" -debug >>"$out" 2>&1 9>&- &
  service_pid=$!
  until awk -v from="$from" 'NR > from && /started successfully/ { found = 1 } END { exit !found }' "$out"; do
    running "$service_pid" || { wait "$service_pid" 2>/dev/null || true; service_pid=; return 1; }
    (( tenths-- > 0 )) || return 1
    sleep 0.1
  done
}
start_service || failed "QvxSrv did not start." "$logs/QvxSrv.out"

# The proxy prints "listening on ADDR:PORT" once it accepts connections; the plug-in has
# written its start-up report by then. What it wrote before is kept in proxy_early.
start_proxy() {
  local fifo line listening=
  fifo=$(mktemp -u "${TMPDIR:-/tmp}/vendrel-run.XXXXXX")
  mkfifo "$fifo"
  "$build/bin/vendrel-proxy" --listen "127.0.0.1:$port" >"$fifo" 2>>"$logs/vendrel-proxy.err" 9>&- &
  proxy_pid=$!
  exec 3<"$fifo"
  rm -f "$fifo"
  proxy_early=
  while read -r -t 30 line <&3; do
    if [[ "$line" == listening* ]]; then listening=1; break; fi
    echo "$line" >>"$logs/vendrel-proxy.out"
    proxy_early+="$line"$'\n'
  done
  if [[ -z "$listening" ]]; then
    exec 3<&-
    return 1
  fi
  echo "$line" >>"$logs/vendrel-proxy.out"
  ( cat <&3 >>"$logs/vendrel-proxy.out" ) 9>&- &
  drain_pid=$!
  exec 3<&-
}
start_proxy || failed "vendrel-proxy did not start on 127.0.0.1:$port." "$logs/vendrel-proxy.err"

# What the proxy and the plug-in had to say while starting (warnings about settings that could
# not be read as expected among it) comes before "ready".
started=$(cat "$logs/vendrel-proxy.err"; printf '%s' "$proxy_early")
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
  Interface:  http://vendrel.invalid/ (the start page) through the proxy, with a browser set to use it
  Engines:    $build/bin/vendrel-status
  Local:      local_destinations = ${local_setting:-deny} in $VENDREL_ROOT/etc/vendrel-proxy/proxy.conf
              (allow: clients may reach other services of this machine through the proxy)
  Logs:       $logs (the run before: $logs/previous) and $product/debuglogs
Press Ctrl-C to stop.
TEXT

# Supervision: the service and the proxy are started again when they end, each at most 5 times
# in 10 minutes (then everything stops).
service_ends=()
proxy_ends=()
# Counts an end of a program into the array named $1; true when it ended too often.
ends_too_often() {
  local -n ends=$1
  local now=$SECONDS at recent=()
  for at in "${ends[@]}"; do (( now - at < 600 )) && recent+=("$at"); done
  ends=("${recent[@]}" "$now")
  (( ${#ends[@]} > 5 ))
}
while :; do
  ended=
  status=0
  # Both are looked at every second: `wait -n` takes a child that ended before it began for "no
  # such job" and then waits for the other one alone. The traps still run at once (`wait` on the
  # sleep returns when a signal comes); the sleep gets no lock, which it would hold for up to a
  # second after run.sh ended.
  while running "$proxy_pid" && running "$service_pid"; do
    sleep 1 9>&- &
    wait $! || true
  done
  if ! running "$proxy_pid"; then
    ended=$proxy_pid
    wait "$proxy_pid" 2>/dev/null || status=$?
  else
    ended=$service_pid
    wait "$service_pid" 2>/dev/null || status=$?
  fi
  if [[ "$ended" == "$proxy_pid" ]]; then
    proxy_pid=
    if ends_too_often proxy_ends; then
      failed "vendrel-proxy keeps ending (exit status $status); stopping Vendrel." "$logs/vendrel-proxy.err"
    fi
    echo "vendrel-proxy ended (exit status $status); starting it again."
    start_proxy || failed "vendrel-proxy did not start again on 127.0.0.1:$port." "$logs/vendrel-proxy.err"
    echo "vendrel-proxy serves again on 127.0.0.1:$port."
  elif [[ "$ended" == "$service_pid" ]]; then
    service_pid=
    if ends_too_often service_ends; then
      failed "QvxSrv keeps ending (exit status $status); stopping Vendrel." "$logs/QvxSrv.out"
    fi
    echo "QvxSrv ended (exit status $status); starting it again."
    start_service || failed "QvxSrv did not start again." "$logs/QvxSrv.out"
  fi
done
