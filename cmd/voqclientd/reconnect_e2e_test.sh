#!/usr/bin/env bash
# Messages across reconnects, through the untouched daemon in a private sandbox with its cloud
# (testing/e2e/cloud.sh). The daemon is enrolled while the broker is away, with store-and-forward
# on, so each pass of its connection makes a new connection and ends the previous one. A steady
# stream of messages goes through the worker's message route across several passes; once the
# broker is back, every message that the route acknowledged (200) reaches the cloud. Duplicates are
# allowed, and counted.
#   reconnect_e2e_test.sh VOQCLIENTD FAKEPLATFORM FAKECLOUD
set -uo pipefail
trap "" PIPE

voqclientd=$1 fakeplatform=$2 fakecloud=$3
here=$(cd "$(dirname "$0")/../../testing/e2e" && pwd)
. "$here/lib.sh"
. "$here/cloud.sh"
cloud_require "$voqclientd" "$fakeplatform" "$fakecloud"
cloud_work=$(mktemp -d /tmp/voq-reconnect-e2e.XXXXXX)

topic=voq/e2e/reconnect
# The stream lasts until the connection has made several passes (one every 3 s at the least)
# while the broker is away, however slow the machine; at most this long.
stream_bound=${VOQ_E2E_STREAM_SECONDS:-120}
stream_passes=3
daemon=
cleanup() {
  [ -n "$daemon" ] && { kill -KILL "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null; }
  cloud_stop_all
}
trap cleanup EXIT
finish() {
  # VOQ_E2E_LOGS=1 prints the logs after a passing run too.
  [ $failed -eq 0 ] && [ -z "${VOQ_E2E_LOGS:-}" ] || cloud_logs
  echo "$passed passed, $failed failed"
  exit $((failed != 0))
}

check "the cloud, the platform and the broker come up" cloud_up
[ $failed -eq 0 ] || finish
# Away before the daemon ever connects: every pass fails, and makes its connection anew.
cloud_stop_broker

"$voqclientd" daemon >"$cloud_work/daemon.out" 2>&1 &
daemon=$!
check "the daemon starts" wait_for 60 test -e /tmp/.ovx_module_voqclient.ready
[ $failed -eq 0 ] || finish

check "store-and-forward is on" cloud_store_on
check "the retry delay is 3 s" cloud_retry_delay 3
check "login enrols the device" cloud_login
registered() { grep -q '"target":"/api/v1/register"' "$cloud_work/cloud.jsonl"; }
check "the device registers" wait_for 60 registered
passes() { grep -c 'name:connect to target, result:' "$cloud_work/daemon.out"; }
first_pass_failed() { grep -q 'name:connect to target, result:failed' "$cloud_work/daemon.out"; }
check "the first pass fails without the broker" wait_for 60 first_pass_failed
[ $failed -eq 0 ] || finish

# The stream: one message every 0.1 s, each with its own id; what the route acknowledged is kept,
# with the number of passes made before it was sent.
: >"$cloud_work/acknowledged"
: >"$cloud_work/acknowledged_passes"
: >"$cloud_work/refused"
passes_before=$(passes)
end=$((SECONDS + stream_bound))
i=0
while [ $SECONDS -lt $end ]; do
  pass=$(($(passes) - passes_before))
  [ "$pass" -lt $stream_passes ] || break
  i=$((i + 1))
  code=$(curl -s -o "$cloud_work/route.body" -w '%{http_code}' --unix-socket "$cloud_sock" -X PUT \
    --data-binary "{\"MessageID\":$i,\"Topic\":\"$topic\",\"Data\":\"r-$i\"}" \
    http://localhost/api/v1/remotectl/connections/voq-1/message)
  if [ "$code" = 200 ]; then
    echo "r-$i" >>"$cloud_work/acknowledged"
    echo "$pass" >>"$cloud_work/acknowledged_passes"
  else
    echo "r-$i $code $(cat "$cloud_work/route.body")" >>"$cloud_work/refused"
  fi
  sleep 0.1
done
passes_during=$(($(passes) - passes_before))
acknowledged=$(wc -l <"$cloud_work/acknowledged")
refused=$(wc -l <"$cloud_work/refused")
echo "# $i messages sent, $acknowledged acknowledged, $refused refused (for the sender to retry)," \
  "$passes_during connection passes meanwhile"
check "the stream spans several connection passes" test "$passes_during" -ge $stream_passes
# Each failed pass leaves the connection waiting its retry delay with the store registered; the
# route takes messages then. (Between the passes the connection is rebuilt, which takes as long as
# the machine makes it take: the route refuses meanwhile, for the sender to retry.)
between=$(sort -u "$cloud_work/acknowledged_passes" | awk -v last=$((stream_passes - 1)) '$1 >= 1 && $1 <= last' | wc -l)
check "the route acknowledged messages after each pass" test "$between" -eq $((stream_passes - 1))

check "the broker comes back" cloud_start_broker
received() { cloud_received "$topic" | sort; }
missing() { received | uniq | comm -13 - <(sort "$cloud_work/acknowledged"); }
none_missing() { [ -z "$(missing)" ]; }
check "every acknowledged message reaches the cloud" wait_for 120 none_missing
lost=$(missing | wc -l)
duplicates=$(received | uniq -d | wc -l)
echo "# $lost acknowledged messages lost; $duplicates arrived more than once"
[ "$lost" -eq 0 ] || echo "# lost: $(missing | tr '\n' ' ')"
[ "$duplicates" -eq 0 ] || echo "# duplicates: $(received | uniq -d | tr '\n' ' ')"

kill -TERM "$daemon"
wait "$daemon"
status=$?
daemon=
check "SIGTERM stops the daemon with status 0" test "$status" = 0
finish
