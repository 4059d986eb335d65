#!/usr/bin/env bash
# The daemon's CPU while its broker is away, beside the same daemon connected and idle: enrolled
# and connected with its cloud (testing/e2e/cloud.sh; run through scripts/sandbox, as root), then
# the broker stopped as a service manager stops it. This is when store-and-forward works, on a
# device whose CPU the platform shares. The daemon is pinned to one core for both stretches; each
# is measured over several windows of one reconnect delay (10 s), from the process's clock ticks
# in /proc, and reported as min/median/max in percent of one core.
#   daemon_offline_cpu.sh VOQCLIENTD FAKEPLATFORM FAKECLOUD [WINDOWS]
set -uo pipefail

voqclientd=$1 fakeplatform=$2 fakecloud=$3 windows=${4:-3}
window_seconds=10
here=$(cd "$(dirname "$0")" && pwd)
cloud_work=$(mktemp -d /tmp/voq-daemon-offline-cpu.XXXXXX)
. "$here/../../testing/e2e/lib.sh"
. "$here/../../testing/e2e/cloud.sh"

# The last core: the peers and the shell run wherever the scheduler puts them.
core=${VOQ_BENCH_CORE:-$(($(nproc) - 1))}
daemon=
cleanup() {
  [ -n "$daemon" ] && kill -TERM "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null
  cloud_stop_all
  rm -rf "$cloud_work"
}
trap cleanup EXIT

ticks() {  # the daemon's user and system clock ticks so far
  awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$daemon/stat"
}
# windows_of LABEL: one line per window, the daemon's CPU in percent of one core.
windows_of() {
  local hz before after
  hz=$(getconf CLK_TCK)
  for _ in $(seq "$windows"); do
    before=$(ticks)
    sleep "$window_seconds"
    after=$(ticks)
    awk -v t=$((after - before)) -v hz="$hz" -v s="$window_seconds" 'BEGIN { printf "%.2f\n", 100 * t / hz / s }'
  done
}
# summary LABEL [GOAL]: min/median/max of the windows on standard input; the goal bounds the median.
summary() {
  sort -g | awk -v label="$1" -v goal="${2:-}" '
    { v[NR] = $1 }
    END {
      median = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "figure %s: %.2f / %.2f / %.2f %% of a core (min / median / max of %d windows)", label, v[1], median, v[NR], NR
      if (goal == "") printf "\n"
      else printf " [goal <= %s: %s]\n", goal, (median <= goal ? "met" : "missed")
    }'
}

cloud_up || { echo "the peers did not start"; cloud_logs; exit 1; }
rm -f /tmp/.ovx_module_voqclient.ready
taskset -c "$core" "$voqclientd" daemon >>"$cloud_work/daemon.out" 2>&1 &
daemon=$!
wait_for 60 test -e /tmp/.ovx_module_voqclient.ready || { echo "the daemon did not start"; cloud_logs; exit 1; }
reply=$(cloud_api PUT "/api/v1/voq/login?project=$cloud_project" \
  "{\"email\":\"$cloud_email\",\"password\":\"$cloud_password\"}")
if [[ $reply != "200 "* ]]; then
  echo "skipped: the figures need an enrolled, connected daemon; the login answered: $reply"
  exit 0
fi
connected() { grep -q "New client connected .* as $cloud_device " "$cloud_work/mosquitto.log"; }
groups_up() { [ "$(curl -s --unix-socket "$cloud_sock" -H 'connectionid: voq-1' \
  http://localhost/api/v1/remotectl/plugins/messages | grep -o '"outputTopic"' | wc -l)" -eq 3 ]; }
if ! wait_for 120 connected || ! wait_for 60 groups_up; then
  echo "the daemon did not connect and set up its groups"
  cloud_logs
  exit 1
fi
# The start-up's own work (provisioning, the first reports) is over before the idle figure.
sleep 10
windows_of >"$cloud_work/idle"

cloud_stop_broker
lost() { grep -q "disconnect, reason:" "$cloud_work/daemon.out"; }
wait_for 60 lost || { echo "the daemon did not notice the broker's end"; cloud_logs; exit 1; }
passes_before=$(grep -c "reconnect after" "$cloud_work/daemon.out")
windows_of >"$cloud_work/away"
passes=$(($(grep -c "reconnect after" "$cloud_work/daemon.out") - passes_before))

echo "daemon pinned to core $core; windows of $window_seconds s"
summary "daemon CPU, connected and idle" <"$cloud_work/idle"
summary "CPU while the broker is away" 5 <"$cloud_work/away"
figure_passes="failed reconnect passes while the broker was away"
printf 'figure %s: %d in %d s (one each reconnect delay of 10 s)\n' "$figure_passes" "$passes" \
  $((windows * window_seconds))
