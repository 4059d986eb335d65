#!/usr/bin/env bash
# The daemon's own memory on the device's paths, inside a private sandbox (run through
# scripts/sandbox, as root): idle with no plugins, while 100 connection/group pairs of another
# process send through it, and after they have left. Beside each settled figure the peak: the
# kernel's record of the highest resident memory the daemon has had so far (VmHWM), which the goal
# bounds: a device must have room for the peak, not only for what the trimmed heap keeps.
#   daemon_memory.sh VOQCLIENTD FAKEPLATFORM BENCH_AGENT [PAIRS]
set -uo pipefail

voqclientd=$1 fakeplatform=$2 bench_agent=$3 pairs=${4:-100}
work=$(mktemp -d /tmp/voq-daemon-memory.XXXXXX)
settle=3
# The worker gives memory back after a quiet interval of 2 s with no activity, so up to 4 s after
# the last message: the figure after the clients have left is taken past that.
trimmed=6

wait_for() {  # wait_for SECONDS TEST...
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.1
  done
}
field() {  # field FILE NAME: the number after NAME
  awk -v name="$2" '$1 == name { print $2; exit }' "$1" 2>/dev/null
}
sample() {  # sample PID: "rss_kb pss_kb threads"
  echo "$(field /proc/$1/smaps_rollup Rss:) $(field /proc/$1/smaps_rollup Pss:) $(field /proc/$1/status Threads:)"
}
figure() {  # figure LABEL VALUE UNIT [GOAL_KIND GOAL]
  local label=$1 value=$2 unit=$3 kind=${4:-} goal=${5:-}
  if [ -z "$kind" ]; then
    printf 'figure %s: %s %s\n' "$label" "$value" "$unit"
    return
  fi
  local met
  met=$(awk -v v="$value" -v g="$goal" -v k="$kind" 'BEGIN { print ((k == "<=" ? v <= g : v >= g) ? "met" : "missed") }')
  printf 'figure %s: %s %s [goal %s %s: %s]\n' "$label" "$value" "$unit" "$kind" "$goal" "$met"
}
mb() { awk -v kb="$1" 'BEGIN { printf "%.1f", kb / 1024 }'; }

"$fakeplatform" --socket-dir /run/ovx --token voqclient=bench-token >"$work/platform.out" 2>&1 &
platform=$!
daemon=
cleanup() {
  [ -n "$daemon" ] && kill -TERM "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null
  kill "$platform" 2>/dev/null
  wait "$platform" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
wait_for 20 test -S /run/ovx/services.sock || { echo "the fake platform did not start"; exit 1; }

"$voqclientd" daemon >"$work/daemon.out" 2>&1 &
daemon=$!
wait_for 30 test -S /run/ovx/voqclient/remotectrl.sock || { echo "the daemon did not start"; cat "$work/daemon.out"; exit 1; }
sleep "$settle"
read -r idle_rss idle_pss idle_threads <<<"$(sample $daemon)"
idle_peak=$(field /proc/$daemon/status VmHWM:)

"$bench_agent" --attach /run/ovx/voqclient/remotectrl.sock --pairs "$pairs" --seconds 5 >"$work/clients.out" 2>"$work/clients.log" &
clients=$!
load_rss=0 load_pss=0 load_threads=0
while kill -0 "$clients" 2>/dev/null; do
  read -r rss pss threads <<<"$(sample $daemon)"
  [ "${rss:-0}" -gt "$load_rss" ] && load_rss=$rss
  [ "${pss:-0}" -gt "$load_pss" ] && load_pss=$pss
  [ "${threads:-0}" -gt "$load_threads" ] && load_threads=$threads
  sleep 0.2
done
wait "$clients" || { echo "the clients failed"; tail -20 "$work/clients.log"; }
sleep "$trimmed"
read -r left_rss left_pss left_threads <<<"$(sample $daemon)"
load_peak=$(field /proc/$daemon/status VmHWM:)

figure "daemon idle RSS" "$(mb "$idle_rss")" MB
figure "daemon idle peak RSS (start-up and idle)" "$(mb "$idle_peak")" MB "<=" 15
figure "daemon idle PSS" "$(mb "$idle_pss")" MB
figure "daemon idle threads" "$idle_threads" ""
figure "daemon under load from $pairs pairs RSS (highest sample)" "$(mb "$load_rss")" MB
figure "daemon under load from $pairs pairs peak RSS" "$(mb "$load_peak")" MB
figure "daemon under load from $pairs pairs PSS" "$(mb "$load_pss")" MB
figure "daemon under load from $pairs pairs threads" "$load_threads" ""
figure "daemon after $pairs pairs have left RSS" "$(mb "$left_rss")" MB
figure "daemon after $pairs pairs have left PSS" "$(mb "$left_pss")" MB
figure "daemon after $pairs pairs have left threads" "$left_threads" ""
figure "daemon RSS after $pairs pairs have left / idle" "$(awk -v a="$left_rss" -v b="$idle_rss" 'BEGIN { printf "%.2f", a / b }')" "" "<=" 1.1
grep -h '^loaded' "$work/clients.out" | sed 's/^/clients: /'
