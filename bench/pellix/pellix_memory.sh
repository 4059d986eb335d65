#!/usr/bin/env bash
# The tag hub daemon's memory on the device's paths, inside a private sandbox (run through
# scripts/sandbox, as root): `pellix daemon` idle, then in cache mode while TOPICS topics change
# RATE times a second, beside `pellix sub -a` taking the same stream; each measured with
# /usr/bin/time -v (maximum resident size) and sampled from /proc while it runs.
#   pellix_memory.sh PELLIXROOT FAKEPLATFORM PELLIX_LOAD [TOPICS [RATE [SECONDS]]]
set -uo pipefail

pellixroot=$1 fakeplatform=$2 load=$3 topics=${4:-10000} rate=${5:-5000} seconds=${6:-10}
work=$(mktemp -d /tmp/pellix-memory.XXXXXX)
socket=/run/ovx/pellix.sock
settle=3

. "$(dirname "$0")/../../testing/e2e/lib.sh"
rss() { awk '$1 == "VmRSS:" { print $2; exit }' "/proc/$1/status" 2>/dev/null || echo 0; }
# The private part: the rest is the bus's shared entries (one mapped file per topic).
anon() { awk '$1 == "RssAnon:" { print $2; exit }' "/proc/$1/status" 2>/dev/null || echo 0; }
mb() { awk -v kb="$1" 'BEGIN { printf "%.1f", kb / 1024 }'; }
max_rss() { awk -F': ' '/Maximum resident set size/ { print $2 }' "$1"; }
# The program's own process under /usr/bin/time.
child_of() { pgrep -P "$1" | head -1; }

"$fakeplatform" --socket-dir /run/ovx --token core=bench >"$work/platform.out" 2>&1 &
platform=$!
daemon= sub=
cleanup() {
  for process in $sub $daemon; do kill -TERM "$(child_of "$process")" 2>/dev/null; wait "$process" 2>/dev/null; done
  kill "$platform" 2>/dev/null
  wait "$platform" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
wait_for 20 test -S /run/ovx/services.sock || { echo "the fake platform did not start"; exit 1; }

# Cache mode: the hub subscribes to every tag and keeps its latest value.
mkdir -p /var/orvanta/tmp/tag/monitor
echo '{"mode":"cache","timeToLive":60,"watchList":{}}' >/var/orvanta/tmp/tag/monitor/configuration.json

PELLIX_SOCKET=$socket /usr/bin/time -v -o "$work/daemon.time" "$pellixroot" pellix daemon >"$work/daemon.out" 2>"$work/daemon.err" &
daemon=$!
wait_for 30 test -S "$socket" || { echo "the daemon did not start"; cat "$work/daemon.err"; exit 1; }
daemon_pid=$(child_of $daemon)
sleep "$settle"
idle=$(rss "$daemon_pid")
idle_anon=$(anon "$daemon_pid")

/usr/bin/time -v -o "$work/sub.time" "$pellixroot" pellix sub -a >"$work/sub.out" 2>"$work/sub.err" &
sub=$!
sleep 1
sub_pid=$(child_of $sub)

"$load" "$topics" "$rate" "$seconds" >"$work/load.out" 2>&1 &
generator=$!
load_peak=0 sub_peak=0 load_anon=0 sub_anon=0
while kill -0 "$generator" 2>/dev/null; do
  value=$(rss "$daemon_pid")
  [ "${value:-0}" -gt "$load_peak" ] && load_peak=$value
  value=$(rss "$sub_pid")
  [ "${value:-0}" -gt "$sub_peak" ] && sub_peak=$value
  value=$(anon "$daemon_pid")
  [ "${value:-0}" -gt "$load_anon" ] && load_anon=$value
  value=$(anon "$sub_pid")
  [ "${value:-0}" -gt "$sub_anon" ] && sub_anon=$value
  sleep 0.5
done
wait "$generator"
sleep 1
after=$(rss "$daemon_pid")
lines=$(wc -l <"$work/sub.out")
cached=$(curl -s --unix-socket "$socket" 'http://x/api/v1/tags/monitor/bench/s0?tags=t0' | head -c 200)

kill -TERM "$sub_pid"
wait "$sub"
sub=
kill -TERM "$daemon_pid"
wait "$daemon"
daemon=

echo "load: $(cat "$work/load.out")"
echo "figure pellix daemon idle rss: $(mb "$idle") MB"
echo "figure pellix daemon idle private rss: $(mb "$idle_anon") MB"
echo "figure pellix daemon rss in cache mode with $topics topics at $rate changes/s (highest sample): $(mb "$load_peak") MB"
echo "figure pellix daemon private rss in cache mode (highest sample): $(mb "$load_anon") MB"
echo "figure pellix daemon rss after the stream: $(mb "$after") MB"
echo "figure pellix daemon max rss (time -v): $(mb "$(max_rss "$work/daemon.time")") MB"
echo "figure pellix sub -a rss under the stream (highest sample): $(mb "$sub_peak") MB"
echo "figure pellix sub -a private rss under the stream (highest sample): $(mb "$sub_anon") MB"
echo "figure pellix sub -a max rss (time -v): $(mb "$(max_rss "$work/sub.time")") MB"
echo "figure pellix sub -a lines printed: $lines"
echo "one-shot read after the stream: $cached"
