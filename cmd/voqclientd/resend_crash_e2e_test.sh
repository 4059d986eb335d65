#!/usr/bin/env bash
# Stored messages through a power cut, with the untouched daemon in a private sandbox with its
# cloud (testing/e2e/cloud.sh). A few thousand messages go to the worker's message route while the
# broker is away, so the store keeps them; the broker comes back and the store sends them again,
# and the daemon is killed with SIGKILL at several moments of that re-send, each time started again
# at once. Every message the route acknowledged reaches the cloud: a message may arrive twice (the
# daemon says at its next start how many may), never not at all.
#   resend_crash_e2e_test.sh VOQCLIENTD FAKEPLATFORM FAKECLOUD STORE_TEST_PEER
set -uo pipefail
trap "" PIPE

voqclientd=$1 fakeplatform=$2 fakecloud=$3 peer=$4
here=$(cd "$(dirname "$0")/../../testing/e2e" && pwd)
. "$here/lib.sh"
. "$here/cloud.sh"
cloud_require "$voqclientd" "$fakeplatform" "$fakecloud" "$peer"
cloud_work=$(mktemp -d /tmp/voq-resend-crash-e2e.XXXXXX)

topic=voq/e2e/crash
count=${VOQ_E2E_CRASH_MESSAGES:-3000}
# The kills: once the cloud has received this many messages of the re-send, in turn.
kill_points="300 1100 1900"
database=/host$cloud_store_disk/orvanta_cloud_store/voq-1.db
daemon=
cleanup() {
  [ -n "$daemon" ] && { kill -KILL "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null; }
  cloud_stop_all
}
trap cleanup EXIT
finish() { cloud_finish; }
start_daemon() { cloud_start_daemon "$@"; }

check "the cloud, the platform and the broker come up" cloud_up
[ $failed -eq 0 ] || finish
cloud_stop_broker
check "the daemon starts" start_daemon first
[ $failed -eq 0 ] || finish

check "store-and-forward is on" cloud_store_on 50
check "the retry delay is 3 s" cloud_retry_delay 3
check "login enrols the device" cloud_login
store_registered() { grep -q 'register receiver success' "$cloud_work/daemon.out"; }
check "the store registers with the connection" wait_for 90 store_registered
[ $failed -eq 0 ] || finish

# The messages, in batches over one connection each; the route's answer to each is kept. While a
# connection is made anew (one pass every 3 s without the broker) the route refuses for a moment:
# the sender tries the refused ones again, as a sender does.
: >"$cloud_work/acknowledged"
seq 1 "$count" >"$cloud_work/pending"
batch=500
for ((round = 1; round <= 200; round++)); do
  [ -s "$cloud_work/pending" ] || break
  : >"$cloud_work/batch.curl"
  # "next" goes between two requests: one after the last would start a request without a URL.
  head -n $batch "$cloud_work/pending" | while read -r i; do
    [ -s "$cloud_work/batch.curl" ] && echo next >>"$cloud_work/batch.curl"
    cat >>"$cloud_work/batch.curl" <<CURL
url = "http://localhost/api/v1/remotectl/connections/voq-1/message"
unix-socket = "$cloud_sock"
request = "PUT"
data-binary = "{\"MessageID\":$i,\"Topic\":\"$topic\",\"Data\":\"c-$i\"}"
output = "/dev/null"
write-out = "$i %{http_code}\\n"
silent
CURL
  done
  curl -K "$cloud_work/batch.curl" >"$cloud_work/answers"
  awk '$2 == 200 { print "c-" $1 }' "$cloud_work/answers" >>"$cloud_work/acknowledged"
  awk '$2 == 200 { print $1 }' "$cloud_work/answers" | sort >"$cloud_work/taken"
  sort "$cloud_work/pending" | comm -23 - "$cloud_work/taken" | sort -n >"$cloud_work/left"
  mv "$cloud_work/left" "$cloud_work/pending"
  grep -qv ' 200$' "$cloud_work/answers" && sleep 0.5
done
acknowledged=$(wc -l <"$cloud_work/acknowledged")
echo "# $count messages sent, $acknowledged acknowledged after $round rounds"
check "the route acknowledged every message in the end" test "$acknowledged" -eq "$count"
rows() { "$peer" count "$database" 2>/dev/null || echo 0; }
all_stored() { [ "$(rows)" -ge "$acknowledged" ]; }
check "the store holds every acknowledged message" wait_for 120 all_stored
[ $failed -eq 0 ] || finish

received() { cloud_received "$topic" | sort; }
distinct() { received | uniq | wc -l; }
at_least() { [ "$(distinct)" -ge "$1" ]; }
check "the broker comes back" cloud_start_broker
kills=0
for point in $kill_points; do
  [ "$point" -lt "$acknowledged" ] || continue
  if wait_for 180 at_least "$point"; then
    kill -KILL "$daemon"
    wait "$daemon" 2>/dev/null
    kills=$((kills + 1))
    echo "# killed with $(distinct) distinct messages at the cloud and $(rows) rows in the store"
    check "the daemon starts again after kill $kills" start_daemon "after kill $kills"
  else
    check "the re-send reached $point messages before kill $((kills + 1))" false
    break
  fi
done

missing() { received | uniq | comm -13 - <(sort "$cloud_work/acknowledged"); }
none_missing() { [ -z "$(missing)" ]; }
check "every acknowledged message reaches the cloud" wait_for 300 none_missing
lost=$(missing | wc -l)
duplicates=$(received | uniq -d | wc -l)
counted=$(grep -o 'the cloud may receive them twice, count:[0-9]*' "$cloud_work/daemon.out" |
  awk -F: '{ n += $NF } END { print n + 0 }')
echo "# $kills kills; $lost acknowledged messages lost; $duplicates arrived more than once;" \
  "the restarts counted $counted as possibly sent twice"
[ "$lost" -eq 0 ] || echo "# lost: $(missing | head -50 | tr '\n' ' ')"
check "the restarts count what they send again" test "$counted" -ge "$duplicates"
store_empty() { [ "$(rows)" = 0 ]; }
check "the store is empty once everything arrived" wait_for 60 store_empty

kill -TERM "$daemon"
wait "$daemon"
status=$?
daemon=
check "SIGTERM stops the daemon with status 0" test "$status" = 0
finish
