#!/usr/bin/env bash
# The local API while many senders wait on the message route: the real daemon, its fake cloud and
# the TLS broker in a private sandbox (testing/e2e/cloud.sh; run through scripts/sandbox, as root).
# With store-and-forward off and the broker frozen (SIGSTOP: the link stays up and acknowledges
# nothing, so every route request waits for its message's fate), WAITING (400) route requests are
# sent at once (route_waiters, a connection each); once every one is written, GET /api/v1/voq is
# timed GETS (5) times, one after another, while they wait.
# Each GET's time is printed as "figure LABEL: VALUE s [goal <= 1: met|missed]" for scripts/bench,
# which runs the script VOQ_BENCH_REPEATS times and gives min / median / max. How the route
# requests were answered is noted after the broker is thawed.
#   route_waiters.sh VOQCLIENTD FAKEPLATFORM FAKECLOUD ROUTE_WAITERS [WAITING]
# VOQ_BENCH_KEEP_WORK (a folder the sandbox keeps) gets a copy of the run's logs.
set -uo pipefail
trap "" PIPE

voqclientd=$1 fakeplatform=$2 fakecloud=$3 route_waiters=$4 waiting=${5:-400}
gets=5 goal_s=1
label="GET /api/v1/voq while $waiting message-route requests wait (store off, broker frozen), answered in"
# The figure before waiting senders were bounded, from the same measurement by hand.
[ "$waiting" = 400 ] && label="$label (23.7 s before)"

here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../testing/e2e/lib.sh"
. "$here/../../testing/e2e/cloud.sh"
cloud_require "$voqclientd" "$fakeplatform" "$fakecloud" "$route_waiters"
cloud_work=$(mktemp -d /tmp/voq-route-waiters.XXXXXX)

daemon='' senders=''
cleanup() {
  [ -n "$cloud_broker_pid" ] && kill -CONT "$cloud_broker_pid" 2>/dev/null
  [ -n "$senders" ] && { kill "$senders" 2>/dev/null; wait "$senders" 2>/dev/null; }
  [ -n "$daemon" ] && { kill -TERM "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null; }
  cloud_bench_cleanup
}
trap cleanup EXIT
fail() { cloud_bench_fail "route waiters" "$1"; }
figure() {  # figure LABEL VALUE UNIT GOAL: the goal is an upper bound
  local met
  met=$(awk -v v="$2" -v g="$4" 'BEGIN { print (v <= g ? "met" : "missed") }')
  printf 'figure %s: %s %s [goal <= %s: %s]\n' "$1" "$2" "$3" "$4" "$met"
}

cloud_up || fail "the peers did not start"
cloud_start_daemon route-waiters || fail "the daemon did not start"
cloud_login || fail "the login did not enrol the device"
connected() { grep -q "New client connected .* as $cloud_device " "$cloud_work/mosquitto.log"; }
wait_for 120 connected || fail "the daemon did not connect"
route_up() { [[ "$(cloud_api PUT /api/v1/remotectl/connections/voq-1/message '{"Topic":"voq/bench/w","Data":"up"}')" == "200 "* ]]; }
wait_for 60 route_up || fail "the route did not take a message while connected"
# Store-and-forward off (the login switches it on): nothing takes a message back.
store_registered() { grep -q 'register receiver success' "$cloud_work/daemon.out"; }
wait_for 60 store_registered || fail "the store did not register with the connection"
store_off() {
  curl -s --unix-socket "$cloud_sock" -X PUT -H 'connectionid: voq-1' -H 'Content-Type: application/json' \
    -d '{"enable":false}' http://localhost/api/v1/remotectl/plugins/stores | grep -q '"enable":false'
}
store_off || fail "store-and-forward did not switch off"
store_gone() { grep -q 'stop store message' "$cloud_work/daemon.out"; }
wait_for 30 store_gone || fail "the store did not give up its registration"

kill -STOP "$cloud_broker_pid"
"$route_waiters" "$cloud_sock" "$waiting" /api/v1/remotectl/connections/voq-1/message >"$cloud_work/senders.out" 2>&1 &
senders=$!
wait_for 60 grep -q '^sent ' "$cloud_work/senders.out" || fail "the senders did not send"
grep -qx "sent $waiting" "$cloud_work/senders.out" || echo "note: not all were sent: $(head -n 1 "$cloud_work/senders.out")"
# Until the daemon has taken them all in: the answers it gives at once (those it sends away) have
# stopped coming for a second; then the rest wait for their answer, well within the link's
# acknowledgement time-out (10 s), which would end the link and answer them all.
answered() { awk '/^answered / { n = $2 } END { print n + 0 }' "$cloud_work/senders.out"; }
for ((n = 0, last = -1; n < 6; n++)); do
  now=$(answered)
  [ "$now" = "$last" ] && break
  last=$now
  sleep 1
done
echo "# $(answered) of $waiting route requests answered at once, the rest waiting"

for ((n = 1; n <= gets; n++)); do
  result=$(curl -s -o "$cloud_work/get.body" -w '%{http_code} %{time_total}' --max-time 60 --unix-socket "$cloud_sock" \
    http://localhost/api/v1/voq)
  read -r status seconds <<<"$result"
  figure "$label" "$seconds" s "$goal_s"
  [ "$status" = 200 ] || echo "note: the GET was answered $status: $(head -c 200 "$cloud_work/get.body")"
done

kill -CONT "$cloud_broker_pid"
wait "$senders"
senders=
echo "# the route requests, once the broker was thawed: $(grep -E '^(status|unanswered) ' "$cloud_work/senders.out" | paste -sd, - | sed 's/,/, /g')"
