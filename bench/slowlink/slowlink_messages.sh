#!/usr/bin/env bash
# Messages through the daemon's message route with store-and-forward on: the real daemon, its fake
# cloud and the TLS broker in a private sandbox (testing/e2e/cloud.sh; run through scripts/sandbox,
# as root). One measurement a run:
#   drain  COUNT small messages (1000) stored while the link to the broker is away, then the link
#          back through testing/slowlink with DELAY ms (100) each way, a round trip of twice that:
#          distinct messages at the cloud per second from the link's return to the last first
#          arrival, and the same from the device's connection through the link (its retry delay of
#          3 s is not the link's). The broker and the cloud's clients stay up throughout: only the
#          link goes, so the arrivals are timed by a subscriber that never left.
#   route  COUNT messages (10000) from SENDERS senders (4) at once, each a curl -K batch, over a plain
#          link (the broker on 8883 itself) while connected: messages acknowledged (200) per second
#          over the senders' time, and distinct messages at the cloud per second from the start to
#          the last arrival.
# Each prints its figures as "figure LABEL: VALUE UNIT" for scripts/bench, which runs it
# VOQ_BENCH_REPEATS times and gives min / median / max. A goal, once set below, is printed as
# "[goal >= N: met|missed]" and checked by scripts/bench on the median.
#   slowlink_messages.sh drain|route VOQCLIENTD FAKEPLATFORM FAKECLOUD STORE_TEST_PEER SLOWLINK [COUNT]
# VOQ_BENCH_SLOWLINK_DELAY_MS and VOQ_BENCH_SLOWLINK_SENDERS change the delay and the senders;
# VOQ_BENCH_KEEP_WORK (a folder the sandbox keeps, such as one in the build tree) gets a copy of the
# run's logs: the daemon's, the broker's, the link's connections and the timed arrivals.
set -uo pipefail
trap "" PIPE

mode=$1 voqclientd=$2 fakeplatform=$3 fakecloud=$4 peer=$5 slowlink=$6
delay=${VOQ_BENCH_SLOWLINK_DELAY_MS:-100}
senders=${VOQ_BENCH_SLOWLINK_SENDERS:-4}
case $mode in
drain) count=${7:-1000} ;;
route) count=${7:-10000} ;;
*)
  echo "usage: slowlink_messages.sh drain|route VOQCLIENTD FAKEPLATFORM FAKECLOUD STORE_TEST_PEER SLOWLINK [COUNT]"
  exit 2
  ;;
esac
# The goals (a lower bound on the median). The drain: ten times its rate before the connection
# kept several publishes on their way. The route: what the cloud receives, within 0.8 of before. (The
# route's acknowledged rate before counted answers given before the messages were safe: most of
# them were only in memory when the last answer came. Now an answer waits for the broker's
# acknowledgement or the store's write, so it has no goal of its own; it matches what arrives.)
drain_goal=48
route_goal=
route_received_goal=2467
drain_label="slow-link drain, $count messages over a $((2 * delay)) ms round trip"
route_label="fast route acknowledged, $count messages from $senders senders with the store on"
route_received_label="fast route received by the cloud, $count messages from $senders senders with the store on"
# The medians measured before, beside the figures of the same measurement (the default count, delay
# and senders) so that the table shows both: the drain before the ack time-out allowed for a slow
# hop (and before the core kept several publishes in flight), the route before the latter.
drain_before= route_before= route_received_before=
[ "$count" = 1000 ] && [ "$delay" = 100 ] &&
  drain_before=" (168 before the ack time-out allowed for a slow hop, 4.8 before the windowed send)"
if [ "$count" = 10000 ] && [ "$senders" = 4 ]; then
  route_before=" (6296 before the windowed send)"
  route_received_before=" (3084 before the windowed send)"
fi

here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../testing/e2e/lib.sh"
. "$here/../../testing/e2e/cloud.sh"
cloud_require "$voqclientd" "$fakeplatform" "$fakecloud" "$peer" "$slowlink"
cloud_work=$(mktemp -d /tmp/voq-slowlink-bench.XXXXXX)
topic=voq/bench/$mode
database=/host$cloud_store_disk/orvanta_cloud_store/voq-1.db

daemon=
cleanup() {
  [ -n "$daemon" ] && { kill -TERM "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null; }
  cloud_bench_cleanup
}
trap cleanup EXIT
fail() { cloud_bench_fail "$mode" "$1"; }
now() { date +%s.%N; }
figure() {  # figure LABEL VALUE UNIT [GOAL]: a goal is a lower bound
  if [ -z "${4:-}" ]; then
    printf 'figure %s: %s %s\n' "$1" "$2" "$3"
    return
  fi
  local met
  met=$(awk -v v="$2" -v g="$4" 'BEGIN { print (v >= g ? "met" : "missed") }')
  printf 'figure %s: %s %s [goal >= %s: %s]\n' "$1" "$2" "$3" "$4" "$met"
}
rate() { awk -v n="$1" -v from="$2" -v to="$3" 'BEGIN { if (to > from) printf "%.1f", n / (to - from); else print "n/a" }'; }
seconds() { awk -v from="$1" -v to="$2" 'BEGIN { printf "%.2f", to - from }'; }

start_daemon() {
  rm -f /tmp/.ovx_module_voqclient.ready
  "$voqclientd" daemon >>"$cloud_work/daemon.out" 2>&1 &
  daemon=$!
  wait_for 60 test -e /tmp/.ovx_module_voqclient.ready
}

# curl_batch FILE FIRST LAST PREFIX: one curl -K configuration that sends the messages FIRST..LAST
# (ids from the list in FILE.ids when it exists) over one connection, printing "ID STATUS" each.
# Written by one awk: a process per message would take longer than the sending on a loaded machine.
curl_batch() {
  local file=$1
  {
    if [ -s "$file.ids" ]; then cat "$file.ids"; else seq "$2" "$3"; fi
  } | awk -v sock="$cloud_sock" -v topic="$topic" -v prefix="$4" '
    # "next" goes between two requests only: one after the last would be a request without a URL.
    NR > 1 { print "next" }
    {
      print "url = \"http://localhost/api/v1/remotectl/connections/voq-1/message\""
      print "unix-socket = \"" sock "\""
      print "request = \"PUT\""
      printf "data-binary = \"{\\\"MessageID\\\":%s,\\\"Topic\\\":\\\"%s\\\",\\\"Data\\\":\\\"%s-%s\\\"}\"\n", $1, topic, prefix, $1
      print "output = \"/dev/null\""
      print "write-out = \"" $1 " %{http_code}\\n\""
      print "silent"
    }' >"$file"
}

# The arrivals of the topic: each distinct payload once, with the time it first came, oldest first.
first_arrivals() {
  awk '!($2 in seen) { seen[$2] = 1; print }' "$cloud_work/arrivals" 2>/dev/null
}
distinct() { first_arrivals | wc -l; }
# Waits until every payload in FILE has arrived, or until nothing new came for STALL seconds.
wait_arrivals() {  # wait_arrivals FILE STALL
  local expected last=-1 seen still=$SECONDS
  expected=$(wc -l <"$1")
  while :; do
    seen=$(distinct)
    [ "$seen" -ge "$expected" ] && return 0
    if [ "$seen" != "$last" ]; then
      last=$seen still=$SECONDS
    elif [ $((SECONDS - still)) -ge "$2" ]; then
      return 1
    fi
    sleep 0.2
  done
}
# Payloads of FILE that never arrived.
missing() { first_arrivals | awk '{ print $2 }' | sort | comm -13 - <(sort "$1"); }
copies() { awk '{ print $2 }' "$cloud_work/arrivals" 2>/dev/null | sort | uniq -d -c | awk '{ n += $1 - 1 } END { print n + 0 }'; }
last_arrival() { first_arrivals | awk '$1 > last { last = $1 } END { printf "%.6f", last }'; }

login_with_store() {
  start_daemon || fail "the daemon did not start"
  cloud_store_on 50 || fail "store-and-forward did not switch on"
  cloud_retry_delay 3 || fail "the retry delay was not taken"
  cloud_login || fail "the login did not enrol the device"
  store_registered() { grep -q 'register receiver success' "$cloud_work/daemon.out"; }
  wait_for 90 store_registered || fail "the store did not register with the connection"
}

drain() {
  cloud_slow_link "$delay"
  cloud_up || fail "the peers did not start"
  cloud_stop_link
  login_with_store
  cloud_record_arrivals "$topic" "$cloud_work/arrivals" || fail "no arrivals recorder"

  # Stored while the link is away: the route answers 200 once the store takes them, and refuses
  # for a moment while the connection is made anew (a pass every 3 s); the refused are sent again.
  : >"$cloud_work/acknowledged"
  local round taken
  seq 1 "$count" >"$cloud_work/pending"
  for ((round = 1; round <= 200; round++)); do
    [ -s "$cloud_work/pending" ] || break
    head -n 500 "$cloud_work/pending" >"$cloud_work/batch.ids"
    curl_batch "$cloud_work/batch" 0 0 d
    curl -K "$cloud_work/batch" >"$cloud_work/answers"
    awk '$2 == 200 { print "d-" $1 }' "$cloud_work/answers" >>"$cloud_work/acknowledged"
    awk '$2 == 200 { print $1 }' "$cloud_work/answers" | sort >"$cloud_work/taken"
    sort "$cloud_work/pending" | comm -23 - "$cloud_work/taken" | sort -n >"$cloud_work/left"
    mv "$cloud_work/left" "$cloud_work/pending"
    grep -qv ' 200$' "$cloud_work/answers" && sleep 0.5
  done
  taken=$(wc -l <"$cloud_work/acknowledged")
  [ "$taken" -eq "$count" ] || fail "the route acknowledged $taken of $count messages"
  rows() { "$peer" count "$database" 2>/dev/null || echo 0; }
  all_stored() { [ "$(rows)" -ge "$count" ]; }
  wait_for 120 all_stored || fail "the store holds $(rows) of $count messages"

  local returned_at connected_at last
  returned_at=$(now)
  cloud_start_link || fail "the slow link did not come back"
  # Up to two minutes without a new arrival before giving up: a page of 100 rows takes 100 round trips.
  wait_arrivals "$cloud_work/acknowledged" 120 || echo "# gave up waiting: nothing new arrived for 120 s"
  last=$(last_arrival)
  connected_at=$(awk -v after="$returned_at" '$2 == "open" && $1 >= after { print $1; exit }' "$cloud_work/slowlink.out")
  local arrived lost
  arrived=$(distinct)
  lost=$(missing "$cloud_work/acknowledged" | wc -l)
  echo "# $arrived of $count stored messages arrived in $(seconds "$returned_at" "$last") s after the link's return;" \
    "the device connected through it after $(seconds "$returned_at" "${connected_at:-$returned_at}") s;" \
    "$(copies) copies beyond the first; $lost never arrived; $(rows) rows left in the store"
  figure "$drain_label$drain_before" "$(rate "$arrived" "$returned_at" "$last")" messages/s "$drain_goal"
  figure "$drain_label, from the device's connection" "$(rate "$arrived" "${connected_at:-$returned_at}" "$last")" messages/s
  figure "$drain_label, acknowledged and never arrived" "$lost" messages
}

route() {
  cloud_up || fail "the peers did not start"
  login_with_store
  connected() { grep -q "New client connected .* as $cloud_device " "$cloud_work/mosquitto.log"; }
  groups_up() { [ "$(curl -s --unix-socket "$cloud_sock" -H 'connectionid: voq-1' \
    http://localhost/api/v1/remotectl/plugins/messages | grep -o '"outputTopic"' | wc -l)" -eq 3 ]; }
  wait_for 120 connected || fail "the daemon did not connect"
  wait_for 60 groups_up || fail "the daemon did not set up its groups"
  cloud_record_arrivals "$topic" "$cloud_work/arrivals" || fail "no arrivals recorder"

  local sender share=$((count / senders)) started ended pids=()
  for ((sender = 0; sender < senders; sender++)); do
    curl_batch "$cloud_work/sender-$sender" $((sender * share + 1)) $(((sender + 1) * share)) f
  done
  started=$(now)
  for ((sender = 0; sender < senders; sender++)); do
    curl -K "$cloud_work/sender-$sender" >"$cloud_work/answers-$sender" &
    pids+=($!)
  done
  wait "${pids[@]}"
  ended=$(now)
  cat "$cloud_work"/answers-* | awk '$2 == 200 { print "f-" $1 }' >"$cloud_work/acknowledged"
  local acknowledged refused
  acknowledged=$(wc -l <"$cloud_work/acknowledged")
  refused=$(cat "$cloud_work"/answers-* | awk '$2 != 200' | wc -l)
  wait_arrivals "$cloud_work/acknowledged" 60 || echo "# gave up waiting: nothing new arrived for 60 s"
  local last arrived lost behind
  last=$(last_arrival)
  arrived=$(distinct)
  lost=$(missing "$cloud_work/acknowledged" | wc -l)
  # Acknowledged but not yet at the broker when the last answer came: held in the daemon's memory.
  behind=$(first_arrivals | awk -v ended="$ended" -v acknowledged="$acknowledged" '$1 <= ended { n++ } END { print acknowledged - n }')
  echo "# $acknowledged of $share x $senders messages acknowledged in $(seconds "$started" "$ended") s, $refused refused;" \
    "$behind of them not yet at the cloud then; $arrived arrived by $(seconds "$started" "$last") s;" \
    "$(copies) copies beyond the first; $lost acknowledged never arrived"
  figure "$route_label$route_before" "$(rate "$acknowledged" "$started" "$ended")" messages/s "$route_goal"
  figure "$route_received_label$route_received_before" "$(rate "$arrived" "$started" "$last")" messages/s \
    "$route_received_goal"
  figure "fast route, acknowledged and never arrived" "$lost" messages
}

"$mode"
