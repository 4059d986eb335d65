#!/usr/bin/env bash
# Messages acknowledged over a slow link, with the untouched daemon in a private sandbox with its
# cloud (testing/e2e/cloud.sh) and the tests' delaying proxy between the device and the broker. The
# worker's message route is fed by many senders at once while the built-in group "sysmsg" sends
# platform events; then, in turn, over a 200 ms round trip the daemon is killed (SIGKILL), over a
# 100 ms round trip it is stopped (SIGTERM), and with the broker frozen (SIGSTOP, before its
# acknowledgements) it is killed again. It is started again each time. Every message the route
# answered 200 reaches the cloud: at the broker, or in the store's file and sent again from there.
#   slow_link_e2e_test.sh VOQCLIENTD FAKEPLATFORM FAKECLOUD SLOWLINK
set -uo pipefail
trap "" PIPE

voqclientd=$1 fakeplatform=$2 fakecloud=$3 slowlink=$4
here=$(cd "$(dirname "$0")/../../testing/e2e" && pwd)
. "$here/lib.sh"
. "$here/cloud.sh"
cloud_require "$voqclientd" "$fakeplatform" "$fakecloud" "$slowlink"
cloud_work=$(mktemp -d /tmp/voq-slow-link-e2e.XXXXXX)

topic=voq/e2e/slow
daemon=
senders=()
cleanup() {
  local pid
  for pid in "${senders[@]}"; do kill "$pid" 2>/dev/null; done
  [ -n "$cloud_broker_pid" ] && kill -CONT "$cloud_broker_pid" 2>/dev/null
  [ -n "$daemon" ] && { kill -KILL "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null; }
  cloud_stop_all
}
trap cleanup EXIT
finish() { cloud_finish; }
start_daemon() { cloud_start_daemon "$@"; }
# Lines of the daemon's log since its last start.
since_start() { awk '/^--- start / { n = NR } { line[NR] = $0 } END { for (i = n; i <= NR; i++) print line[i] }' \
  "$cloud_work/daemon.out"; }
connected() { since_start | grep -q 'connection\[voq-1\] connection status: true'; }
store_registered() { since_start | grep -q 'register receiver success'; }

cloud_slow_link 100
check "the cloud, the platform, the broker and the slow link come up" cloud_up
[ $failed -eq 0 ] || finish
check "the daemon starts" start_daemon first
[ $failed -eq 0 ] || finish
check "the retry delay is 3 s" cloud_retry_delay 3
check "login enrols the device" cloud_login
plugin() { curl -s --unix-socket "$cloud_sock" -H 'connectionid: voq-1' "http://localhost/api/v1/remotectl/plugins/$1"; }
store_on() { plugin stores | grep -q '"enable":true,"targetDiskName":"System"'; }
check "the store is provisioned on the first connection" wait_for 120 store_on
check "the store registers with the connection" wait_for 90 store_registered
[ $failed -eq 0 ] || finish

: >"$cloud_work/acknowledged"
# The route's senders: many requests at once, each one answered when its message is safe. A round's
# messages carry its name; the ids it acknowledged are kept (as the payloads the cloud must get).
route_senders() {  # route_senders ROUND COUNT
  local round=$1 count=$2
  awk -v round="$round" -v count="$count" -v topic="$topic" -v sock="$cloud_sock" 'BEGIN {
    for (i = 1; i <= count; i++) {
      printf "url = \"http://localhost/api/v1/remotectl/connections/voq-1/message\"\n"
      printf "unix-socket = \"%s\"\nrequest = \"PUT\"\n", sock
      printf "data-binary = \"{\\\"MessageID\\\":%d,\\\"Topic\\\":\\\"%s\\\",\\\"Data\\\":\\\"%s-%d\\\"}\"\n", i, topic, round, i
      printf "output = \"/dev/null\"\nwrite-out = \"%s-%d %%{http_code}\\n\"\nsilent\nnext\n", round, i
    }
  }' >"$cloud_work/$round.curl"
  stdbuf -oL curl -s --parallel --parallel-max 48 -K "$cloud_work/$round.curl" |
    stdbuf -oL awk '$2 == 200 { print $1 }' >>"$cloud_work/acknowledged"
}
# Platform events for the group, one after another, while the daemon runs.
event_sender() {
  local n=0
  while kill -0 "$daemon" 2>/dev/null; do
    n=$((n + 1))
    printf 'data:{"id":%d,"category":"Maintenance","severity":"info","message":"softwarePackageUpdate","detail":"e2e-slow-%d","source":"admin","createdAt":"%s"}\n\n' \
      "$n" "$n" "$(date -u +%Y-%m-%dT%H:%M:%SZ)" |
      curl -s -X PUT --data-binary @- http://127.0.0.1:8082/fake/audits/push >/dev/null || break
    sleep 0.05
  done
}
acknowledged_in() { grep -c "^$1-" "$cloud_work/acknowledged"; }
at_least() { [ "$(acknowledged_in "$1")" -ge "$2" ]; }
stop_senders() {
  local pid
  for pid in "${senders[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  senders=()
}
received() { cloud_received "$topic" | sort -u; }
missing() { grep "^$1-" "$cloud_work/acknowledged" | sort -u | comm -23 - <(received); }
none_missing() { [ -z "$(missing "$1")" ]; }
# One round: senders and events over the link as it is, the fault once enough was acknowledged,
# the daemon started again, and every acknowledged message of the round at the cloud.
round() {  # round NAME FAULT (kill, term or frozen)
  local name=$1 fault=$2 status
  route_senders "$name" 4000 &
  senders+=($!)
  event_sender &
  senders+=($!)
  check "$name: the route acknowledges messages over the slow link" wait_for 240 at_least "$name" 300
  case $fault in
    kill)
      kill -KILL "$daemon"
      ;;
    term)
      kill -TERM "$daemon"
      ;;
    frozen)
      # The broker takes the link's data and answers nothing: what the route acknowledges from here
      # on went to the store (the window was full, or the link was given up).
      local before
      before=$(acknowledged_in "$name")
      kill -STOP "$cloud_broker_pid"
      check "$name: the route still acknowledges while the broker is frozen" \
        wait_for 120 at_least "$name" $((before + 100))
      kill -KILL "$daemon"
      ;;
  esac
  wait "$daemon"
  status=$?
  daemon=
  stop_senders
  [ "$fault" = term ] && check "$name: SIGTERM stops the daemon with status 0" test "$status" = 0
  [ "$fault" = frozen ] && kill -CONT "$cloud_broker_pid"
  echo "# $name: $(acknowledged_in "$name") acknowledged, $(received | grep -c "^$name-") at the cloud at the $fault"
  check "$name: the daemon starts again" start_daemon "after $name"
  check "$name: it connects again" wait_for 120 connected
  check "$name: every acknowledged message reaches the cloud" wait_for 300 none_missing "$name"
  local lost
  lost=$(missing "$name" | wc -l)
  [ "$lost" -eq 0 ] || echo "# $name: lost $lost: $(missing "$name" | head -20 | tr '\n' ' ')"
}

round kill200 kill
# The link again, with half the delay: the device drops its link and connects over the new one.
links=$(since_start | grep -c 'connection\[voq-1\] connection status: true')
cloud_start_link 50
connected_again() { [ "$(since_start | grep -c 'connection\[voq-1\] connection status: true')" -gt "$links" ]; }
check "the device connects over the faster link" wait_for 120 connected_again
round term100 term
round frozen100 frozen

duplicates=$(cloud_received "$topic" | sort | uniq -d | wc -l)
echo "# $(wc -l <"$cloud_work/acknowledged") acknowledged in all; $duplicates arrived more than once"
kill -TERM "$daemon"
wait "$daemon"
status=$?
daemon=
check "SIGTERM stops the daemon with status 0 at the end" test "$status" = 0
finish
