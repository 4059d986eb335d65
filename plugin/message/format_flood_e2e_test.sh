#!/usr/bin/env bash
# Format tests cannot starve the message groups: the untouched daemon, connected to its cloud
# (testing/e2e/cloud.sh) in a private sandbox (scripts/sandbox), meets a flood of endless format
# tests whose clients give up after a second. An audit event still reaches the cloud in its usual
# time, the service's API answers at once, tests past the queue are told so at once, an ordinary
# test runs once the flood's clients have gone, and SIGTERM with a flood in flight ends the daemon
# at once.
#   format_flood_e2e_test.sh VOQCLIENTD FAKEPLATFORM FAKECLOUD
set -uo pipefail
trap "" PIPE

voqclientd=$1 fakeplatform=$2 fakecloud=$3
# The built programs and the tools the cloud needs (command -v also takes a path).
here=$(cd "$(dirname "$0")" && pwd)
cloud_work=$(mktemp -d /tmp/voq-format-flood-e2e.XXXXXX)
. "$here/../../testing/e2e/lib.sh"
. "$here/../../testing/e2e/cloud.sh"
cloud_require "$voqclientd" "$fakeplatform" "$fakecloud"

sysmsg="voq/$cloud_device/sysmsg"
daemon=
flood=()
cleanup() {
  local pid
  for pid in "${flood[@]}"; do kill "$pid" 2>/dev/null; done
  [ -n "$daemon" ] && { kill -KILL "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null; }
  cloud_stop_all
}
trap cleanup EXIT
finish() {
  [ $failed -ne 0 ] && cloud_logs
  echo "$passed passed, $failed failed"
  [ $failed -eq 0 ]
  exit
}

format_test() {  # format_test MAX_SECONDS PROGRAM: the format test's status and body for one int tag
  curl -s -m "$1" -o - -w ' %{http_code}\n' --unix-socket "$cloud_sock" -X PUT -H 'Content-Type: application/json' \
    --data-binary "{\"format\":\"$2\",\"tags\":[{\"prvdName\":\"p\",\"srcName\":\"s\",\"tagName\":\"t\",\"dataType\":\"int\"}]}" \
    http://localhost/api/v1/remotectl/plugins/messages/test
}
start_flood() {  # start_flood NAME COUNT MAX_SECONDS: endless format tests whose clients leave after MAX_SECONDS
  local i
  mkdir -p "$cloud_work/$1"
  for ((i = 0; i < $2; i++)); do
    format_test "$3" 'last(repeat(1))' >"$cloud_work/$1/$i" 2>&1 &
    flood+=($!)
  done
}
end_flood() {
  local pid
  for pid in "${flood[@]}"; do wait "$pid" 2>/dev/null; done
  flood=()
}
event() {  # event DETAIL: an audit event on the platform's stream
  printf 'data:{"id":1,"category":"Maintenance","severity":"info","message":"softwarePackageUpdate","detail":"%s","source":"admin","createdAt":"%s"}\n\n' \
    "$1" "$(date -u +%Y-%m-%dT%H:%M:%SZ)" |
    curl -s -X PUT --data-binary @- http://127.0.0.1:8082/fake/audits/push >/dev/null
}
arrived() { cloud_received "$sysmsg" | grep -q "\"message\":\"$1\""; }
# Seconds (with tenths) that an event takes to reach the cloud; 99 when it does not within 60 s.
event_time() {
  local start=$EPOCHREALTIME
  event "$1"
  wait_for 60 arrived "$1" || { echo 99; return; }
  awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }'
}
api_answers_within() {  # api_answers_within SECONDS: GET /api/v1/voq answers 200 in time
  [ "$(curl -s -m "$1" -o /dev/null -w '%{http_code}' --unix-socket "$cloud_sock" http://localhost/api/v1/voq)" = 200 ]
}

check "the cloud, the platform and the broker come up" cloud_up
[ $failed -eq 0 ] || finish
"$voqclientd" daemon >"$cloud_work/daemon.out" 2>&1 &
daemon=$!
check "the daemon starts" wait_for 60 test -e /tmp/.ovx_module_voqclient.ready
reply=$(cloud_api PATCH /api/v1/voq '{"connection":{"retryDelaySec":2}}')
reply=$(cloud_api PUT "/api/v1/voq/login?project=$cloud_project" "{\"email\":\"$cloud_email\",\"password\":\"$cloud_password\"}")
check "login enrols the device" bash -c "[[ '$reply' == '200 '* ]]"
connected() { grep -q "New client connected .* as $cloud_device " "$cloud_work/mosquitto.log"; }
check "the device connects" wait_for 90 connected
event_stream_open() { grep -q '"target":"/api/v1/audits?monitor=true.*Maintenance' "$cloud_work/platform.jsonl"; }
check "the sysmsg group follows the audit events" wait_for 60 event_stream_open
[ $failed -eq 0 ] || finish

usual=$(event_time flood-e2e-before)
check "an event reaches the cloud before the flood ($usual s)" test "${usual%.*}" -lt 60

# Three hundred endless format tests whose clients leave after a second.
start_flood first 300 1
wait_for 20 grep -q 'test format:last(repeat(1))' "$cloud_work/daemon.out"
# "At once" with room for a loaded machine (eight runs of this test at a time, each with its 300
# clients, answer within about 5 s): the flood once kept it waiting for half a minute.
check "the service's API answers at once during the flood" api_answers_within 10
during=$(event_time flood-e2e-during)
# Its usual time, with room for a loaded machine (7 s with the whole test suite running beside it),
# far below the minutes the groups once waited.
check "an event reaches the cloud during the flood in its usual time ($during s, before $usual s)" \
  awk -v d="$during" -v u="$usual" 'BEGIN { exit !(d <= u + 20) }'
end_flood
refused=$(grep -lx '{"error":{"code":503,"message":"too many format tests at once, try again later"}} 503' \
  "$cloud_work"/first/* | wc -l)
gave_up=$(grep -lx ' 000' "$cloud_work"/first/* | wc -l)
check "tests past the queue were refused at once, with a clear text ($refused of 300)" test "$refused" -ge 1
check "every other client gave up before an answer ($gave_up of 300)" test $((refused + gave_up)) -eq 300
# The flood's endless programs ended their helpers: the ordinary test waits for a new one to start.
ordinary() { [ "$(format_test 20 '{v: .dataValue}')" = '{"data":{"v":11}} 200' ]; }
check "an ordinary test runs once the flood's clients have gone" wait_for 60 ordinary
check "the service's API answers at once after the flood" api_answers_within 10

# SIGTERM with a flood in flight whose clients stay: the stop ends queued and running tests at once.
logged=$(grep -c 'test format:last(repeat(1))' "$cloud_work/daemon.out")
start_flood second 50 30
running() { [ "$(grep -c 'test format:last(repeat(1))' "$cloud_work/daemon.out")" -ge $((logged + 5)) ]; }
check "the second flood runs" wait_for 20 running
stop_start=$EPOCHREALTIME
kill -TERM "$daemon"
# Gone once it is a zombie: its parent (this script) has not collected it yet.
gone() { [ "$(cut -d' ' -f3 "/proc/$daemon/stat" 2>/dev/null)" = Z ] || [ ! -e "/proc/$daemon" ]; }
# Measured to the tenth: wait_for counts whole seconds.
gone_within() {  # gone_within SECONDS: the daemon is gone before SECONDS have passed since the signal
  until gone; do
    awk -v a="$stop_start" -v b="$EPOCHREALTIME" -v bound="$1" 'BEGIN { exit !(b - a > bound) }' && return 1
    sleep 0.05
  done
}
# About a second on an idle machine, up to three with eight runs of this test at a time and four with
# the whole test suite beside it; a stop that waits for the tests takes 10 s.
check "the daemon ends within 7 s of SIGTERM" gone_within 7
wait "$daemon"
status=$?
awk -v a="$stop_start" -v b="$EPOCHREALTIME" 'BEGIN { printf "the stop took %.1f s\n", b - a }'

check "with status 0" test $status -eq 0
daemon=
end_flood
finish
