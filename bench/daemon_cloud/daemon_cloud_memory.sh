#!/usr/bin/env bash
# The daemon's memory on a device-like sandbox with its cloud (testing/e2e/cloud.sh; run through
# scripts/sandbox, as root): first started disabled (no connection, no groups) as the baseline,
# then enrolled and connected through its API with the built-in groups, idle, and under a fixed
# load of platform events with 1 KiB details that the fake platform feeds at a fixed rate through
# the group "sysmsg" to the broker. VmRSS and PSS are sampled each second; the peak RSS of each
# run comes from /usr/bin/time -v. Prints each figure, the ratios to the baseline and the goals;
# the memory goals bound the highest sample and the peak, not the mean.
#   daemon_cloud_memory.sh VOQCLIENTD FAKEPLATFORM FAKECLOUD [RATE [SECONDS]]
set -uo pipefail

voqclientd=$1 fakeplatform=$2 fakecloud=$3 rate=${4:-20} seconds=${5:-20}
here=$(cd "$(dirname "$0")" && pwd)
cloud_work=$(mktemp -d /tmp/voq-daemon-cloud-memory.XXXXXX)
. "$here/../../testing/e2e/lib.sh"
. "$here/../../testing/e2e/cloud.sh"

time_pid= daemon=
stop_daemon() {
  [ -n "$daemon" ] && kill -TERM "$daemon" 2>/dev/null
  [ -n "$time_pid" ] && wait "$time_pid" 2>/dev/null
  daemon= time_pid=
}
cleanup() {
  curl -s -X PUT 'http://127.0.0.1:8082/fake/audits/feed?rate=0' >/dev/null 2>&1
  stop_daemon
  cloud_stop_all
  rm -rf "$cloud_work"
}
trap cleanup EXIT

field() {  # field FILE NAME: the number after NAME
  awk -v name="$2" '$1 == name { print $2; exit }' "$1" 2>/dev/null
}
mb() { awk -v kb="$1" 'BEGIN { printf "%.1f", kb / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
figure() {  # figure LABEL VALUE UNIT [GOAL]: a goal is an upper bound
  if [ -z "${4:-}" ]; then
    printf 'figure %s: %s %s\n' "$1" "$2" "$3"
    return
  fi
  local met
  met=$(awk -v v="$2" -v g="$4" 'BEGIN { print (v <= g ? "met" : "missed") }')
  printf 'figure %s: %s %s [goal <= %s: %s]\n' "$1" "$2" "$3" "$4" "$met"
}

# start_daemon LABEL: the daemon under /usr/bin/time -v; its own pid in $daemon.
start_daemon() {
  rm -f /tmp/.ovx_module_voqclient.ready
  /usr/bin/time -v -o "$cloud_work/time-$1.txt" "$voqclientd" daemon >>"$cloud_work/daemon.out" 2>&1 &
  time_pid=$!
  wait_for 10 bash -c "ps -o pid= --ppid $time_pid | grep -q ." || return 1
  daemon=$(ps -o pid= --ppid "$time_pid" | tr -d ' ')
  wait_for 60 test -e /tmp/.ovx_module_voqclient.ready
}
# sample SECONDS: the mean and the highest VmRSS and PSS (kB) over one sample a second.
sample() {
  local rss pss sum_rss=0 sum_pss=0 max_rss=0 max_pss=0 n=0
  for _ in $(seq "$1"); do
    rss=$(field "/proc/$daemon/status" VmRSS:) pss=$(field "/proc/$daemon/smaps_rollup" Pss:)
    if [ -n "$rss" ] && [ -n "$pss" ]; then
      sum_rss=$((sum_rss + rss)) sum_pss=$((sum_pss + pss)) n=$((n + 1))
      [ "$rss" -gt "$max_rss" ] && max_rss=$rss
      [ "$pss" -gt "$max_pss" ] && max_pss=$pss
    fi
    sleep 1
  done
  [ $n -gt 0 ] || n=1
  echo "$((sum_rss / n)) $max_rss $((sum_pss / n)) $max_pss"
}
peak() {  # peak LABEL: the highest RSS (kB) of that run, as /usr/bin/time saw it
  local kb
  kb=$(awk '/Maximum resident set size/ { print $NF }' "$cloud_work/time-$1.txt" 2>/dev/null)
  echo "${kb:-0}"
}

cloud_up || { echo "the peers did not start"; cloud_logs; exit 1; }

# Baseline: the daemon as it starts on a device that never enrolled (the connection off).
start_daemon baseline || { echo "the daemon did not start"; cloud_logs; exit 1; }
sleep 3
read -r base_rss base_rss_max base_pss base_pss_max <<<"$(sample 10)"
stop_daemon
figure "daemon disabled (baseline) RSS" "$(mb "$base_rss")" MB
figure "daemon disabled (baseline) PSS" "$(mb "$base_pss")" MB
figure "daemon disabled (baseline) peak RSS" "$(mb "$(peak baseline)")" MB

start_daemon enrolled || { echo "the daemon did not start again"; cloud_logs; exit 1; }
reply=$(cloud_api PUT "/api/v1/voq/login?project=$cloud_project" \
  "{\"email\":\"$cloud_email\",\"password\":\"$cloud_password\"}")
if [[ $reply != "200 "* ]]; then
  echo "skipped: idle and load need an enrolled, connected daemon; the login answered: $reply"
  exit 0
fi
groups_up() { [ "$(curl -s --unix-socket "$cloud_sock" -H 'connectionid: voq-1' \
  http://localhost/api/v1/remotectl/plugins/messages | grep -o '"outputTopic"' | wc -l)" -eq 3 ]; }
connected() { grep -q "New client connected .* as $cloud_device " "$cloud_work/mosquitto.log"; }
if ! wait_for 120 connected || ! wait_for 60 groups_up; then
  echo "the daemon did not connect and set up its groups"
  cloud_logs
  exit 1
fi
sleep 10
read -r idle_rss idle_rss_max idle_pss idle_pss_max <<<"$(sample 10)"

sent_before=$(cloud_received "voq/$cloud_device/sysmsg" | wc -l)
curl -s -X PUT "http://127.0.0.1:8082/fake/audits/feed?rate=$rate&bytes=1024" >/dev/null
read -r load_rss load_rss_max load_pss load_pss_max <<<"$(sample "$seconds")"
curl -s -X PUT 'http://127.0.0.1:8082/fake/audits/feed?rate=0' >/dev/null
sleep 3
arrived=$(($(cloud_received "voq/$cloud_device/sysmsg" | wc -l) - sent_before))
stop_daemon

figure "daemon idle, connected with its groups, RSS (mean)" "$(mb "$idle_rss")" MB
figure "daemon idle, connected with its groups, RSS (highest sample)" "$(mb "$idle_rss_max")" MB 15
figure "daemon idle, connected with its groups, PSS" "$(mb "$idle_pss")" MB
figure "daemon under $rate messages/s of 1 KiB RSS (mean)" "$(mb "$load_rss")" MB
figure "daemon under $rate messages/s of 1 KiB RSS (highest sample)" "$(mb "$load_rss_max")" MB 40
figure "daemon under $rate messages/s of 1 KiB PSS (mean)" "$(mb "$load_pss")" MB
figure "daemon enrolled run peak RSS (time -v)" "$(mb "$(peak enrolled)")" MB 40
figure "messages that reached the broker's subscriber during the load" "$arrived" "of about $((rate * seconds))"
figure "ratio idle RSS / baseline RSS" "$(ratio "$idle_rss" "$base_rss")" ""
figure "ratio load RSS / baseline RSS" "$(ratio "$load_rss" "$base_rss")" ""
figure "ratio idle PSS / baseline PSS" "$(ratio "$idle_pss" "$base_pss")" ""
figure "ratio load PSS / baseline PSS" "$(ratio "$load_pss" "$base_pss")" ""
