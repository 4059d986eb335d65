#!/usr/bin/env bash
# The whole road through the untouched daemon, inside a private sandbox (scripts/sandbox) that
# looks like a device on a network with its cloud: the fake platform on its real sockets and ports,
# the fake cloud on 443 under the cloud's own names, mosquitto with TLS on 8883 as AWS IoT Core and
# the cloud's MQTT side (testing/e2e/cloud.sh). Everything the daemon is told comes through its own
# API: login and enrolment, registration over mutual TLS, the connection and its status stream,
# provisioning, desired and reported state, a job, messages through the store while the broker is
# away, and a clean stop.
#   scenario_e2e_test.sh VOQCLIENTD FAKEPLATFORM FAKECLOUD WSREAD STORE_TEST_PEER
set -uo pipefail
trap "" PIPE

voqclientd=$1 fakeplatform=$2 fakecloud=$3 wsread=$4 store_peer=$5
here=$(cd "$(dirname "$0")" && pwd)
cloud_work=$(mktemp -d /tmp/voq-scenario-e2e.XXXXXX)
. "$here/lib.sh"
. "$here/cloud.sh"
cloud_require "$voqclientd" "$fakeplatform" "$fakecloud" "$wsread" "$store_peer"

thing="\$aws/things/$cloud_device"
sysmsg="voq/$cloud_device/sysmsg"
database=/host$cloud_store_disk/orvanta_cloud_store/voq-1.db
daemon= status_reader=
gaps=()
gap() {  # gap STEP REASON: a step this run could not cover, said out loud
  gaps+=("$1 ($2)")
  echo "not covered - $1: $2"
}
# A route of the service that this build does not serve answers the router's plain 404.
served() { [[ $(cloud_api "$1" "$2" "${3:-}") != "404 404 page not found" ]]; }

cleanup() {
  [ -n "$status_reader" ] && { kill "$status_reader" 2>/dev/null; wait "$status_reader" 2>/dev/null; }
  [ -n "$daemon" ] && { kill -KILL "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null; }
  cloud_stop_all
}
trap cleanup EXIT
finish() {
  # VOQ_E2E_LOGS=1 prints them after a passing run too.
  if [ $failed -ne 0 ] || [ -n "${VOQ_E2E_LOGS:-}" ]; then
    cloud_logs
  fi
  echo "$passed passed, $failed failed"
  [ ${#gaps[@]} -eq 0 ] || printf 'not covered: %s\n' "${gaps[@]}"
  [ $failed -eq 0 ]
  exit
}

check "the cloud, the platform and the broker come up" cloud_up
[ $failed -eq 0 ] || finish
check "the system's trust and host names reach the fake cloud" \
  bash -c "curl -sS https://api.voq.example/api/v1/projects | grep -q unauthorized"

# The daemon and whatever it starts carry a mark of this run in their environment: other tests
# may run the same binary at the same time, so its name cannot tell this run's processes apart.
run_mark="VOQ_E2E_RUN=scenario-$$"
env "$run_mark" "$voqclientd" daemon >"$cloud_work/daemon.out" 2>&1 &
daemon=$!
check "the daemon starts" wait_for 60 test -e /tmp/.ovx_module_voqclient.ready
[ $failed -eq 0 ] || finish

# The status stream first, so that it sees every change from here on.
if served GET /api/v1/voq/monitor; then
  "$wsread" "$cloud_sock" /api/v1/voq/monitor >"$cloud_work/status.out" 2>&1 &
  status_reader=$!
  check "the status stream opens with the current status" wait_for 20 grep -q '"status":' "$cloud_work/status.out"
else
  gap "status stream" "GET /api/v1/voq/monitor is not served"
fi

# Short waits between the connection's passes, through the API as a user would set them.
if served GET /api/v1/voq; then
  reply=$(cloud_api PATCH /api/v1/voq '{"connection":{"retryDelaySec":2}}')
  check "PATCH sets the retry delay" bash -c "[[ '$reply' == '200 '*'\"retryDelaySec\":2'* ]]"
else
  gap "retry delay" "PATCH /api/v1/voq is not served; the built-in delay holds"
fi

login="/api/v1/voq/login?project=$cloud_project"
if ! served PUT "$login" '{}'; then
  gap "enrolment and everything after it" "PUT /api/v1/voq/login is not served"
  kill -TERM "$daemon"
  wait "$daemon"
  check "SIGTERM stops the daemon with status 0" test $? -eq 0
  daemon=
  finish
fi

# Enrolment: login, the project by name, the enrolment certificate.
reply=$(cloud_api PUT "$login" "{\"email\":\"$cloud_email\",\"password\":\"$cloud_password\"}")
check "login enrols the device" bash -c "[[ '$reply' == '200 '*'\"enable\":true'* ]]"
enrolled() { grep -q '"target":"/api/v1/projects/enroll"' "$cloud_work/cloud.jsonl"; }
check "the cloud saw the enrolment" enrolled

# Registration over mutual TLS, then the connection with the device certificate.
registered() { grep -q '"target":"/api/v1/register"' "$cloud_work/cloud.jsonl"; }
check "the device registers" wait_for 60 registered
connected() { grep -q "New client connected .* as $cloud_device " "$cloud_work/mosquitto.log"; }
check "the device connects with its certificate's common name as client id" wait_for 90 connected
if [ -n "$status_reader" ]; then
  stream_connected() { grep -q '"status":"connected"' "$cloud_work/status.out"; }
  check "the status stream shows connected" wait_for 60 stream_connected
  in_order() {
    local connecting connected_line
    connecting=$(grep -n '"status":"connecting"' "$cloud_work/status.out" | head -1 | cut -d: -f1)
    connected_line=$(grep -n '"status":"connected"' "$cloud_work/status.out" | head -1 | cut -d: -f1)
    [ -n "$connecting" ] && [ -n "$connected_line" ] && [ "$connecting" -lt "$connected_line" ]
  }
  check "connecting came before connected" in_order
fi
subscribed() { grep -q "Received SUBSCRIBE from $cloud_device" "$cloud_work/mosquitto.log" && grep -q 'jobs/notify-next' "$cloud_work/mosquitto.log"; }
check "the connection subscribes to its shadow and job topics" wait_for 60 subscribed

# Provisioning through the plugins' routes.
plugin() { curl -s --unix-socket "$cloud_sock" -H 'connectionid: voq-1' "http://localhost/api/v1/remotectl/plugins/$1"; }
twin_on() { plugin devicedb | grep -q '"connectionID":"voq-1","enable":true'; }
check "the twin setting is provisioned and on" wait_for 60 twin_on
three_groups() { [ "$(plugin messages | grep -o '"outputTopic"' | wc -l)" -eq 3 ]; }
check "the three built-in message groups are provisioned" wait_for 60 three_groups
store_on() { plugin stores | grep -q '"enable":true,"targetDiskName":"System"'; }
check "the store setting is provisioned" wait_for 60 store_on
check "the classic shadow was asked for" wait_for 30 grep -q "answered $thing/shadow/get" "$cloud_work/cloud-responder.log"

# Desired state from the cloud reaches the platform as the mapped write.
cloud_publish "$thing/shadow/update/delta" '{"state":{"sshserver":{"enable":true,"port":22}},"version":2}'
ssh_written() {
  grep '"target":"/api/v1/system/sshserver"' "$cloud_work/platform.jsonl" | grep -v '"method":"GET"' |
    grep -q '\\"enable\\":true'
}
check "a desired document on the classic shadow is written to the platform" wait_for 60 ssh_written

# A change on the platform comes back as a reported document.
curl -s -X PUT --data-binary '{"enable":false,"port":2222}' http://127.0.0.1:59000/api/v1/system/sshserver >/dev/null
curl -s -X PUT --data-binary 'data:{"system/sshserver":{}}' http://127.0.0.1:8082/fake/core-db/push >/dev/null
reported_2222() { cloud_received "$thing/shadow/update" | grep -q '"sshserver":{"enable":false,"port":2222}'; }
check "a platform change event is reported on the shadow" wait_for 60 reported_2222

# A job runs a command and its execution update carries the reply.
job='{"timestamp":1,"execution":{"jobId":"job-e2e-1","status":"QUEUED","versionNumber":1,"executionNumber":1,
 "jobDocument":{"name":"orvanta-api-v1","payload":{"path":"/system/sshserver","method":"GET"}}}}'
cloud_publish "$thing/jobs/notify-next" "$job"
job_answered() { cloud_received "$thing/jobs/job-e2e-1/update" | grep -q 'SUCCEEDED'; }
check "the job's execution update arrives" wait_for 60 job_answered
job_reply() { cloud_received "$thing/jobs/job-e2e-1/update" | grep -q '"statusDetails": *{"data":".*2222'; }
check "the execution update carries the command's reply" job_reply

# A platform event goes out through the built-in group "sysmsg".
event() {  # event DETAIL [CATEGORY NAME]: an audit event on the platform's stream
  printf 'data:{"id":1,"category":"%s","severity":"info","message":"%s","detail":"%s","source":"admin","createdAt":"%s"}\n\n' \
    "${2:-Maintenance}" "${3:-softwarePackageUpdate}" "$1" "$(date -u +%Y-%m-%dT%H:%M:%SZ)" |
    curl -s -X PUT --data-binary @- http://127.0.0.1:8082/fake/audits/push >/dev/null
}
event_stream_open() { grep -q '"target":"/api/v1/audits?monitor=true.*Maintenance' "$cloud_work/platform.jsonl"; }
check "the sysmsg group follows the audit events" wait_for 60 event_stream_open
event "e2e-first"
first_message() { cloud_received "$sysmsg" | grep -q '"message":"e2e-first"'; }
check "a platform event reaches the cloud through sysmsg" wait_for 60 first_message

# A group of the test's own, added and removed through the service's relay to the message plugin.
mine='{"outputTopic":"voq/e2e/events","enable":true,"tags":{"events":{"Security":[]}},"sendOutThreshold":{"mode":"immediately"},"samplingMode":"allValues"}'
reply=$(cloud_api POST /api/v1/voq/messages "$mine")
group=$(grep -o '"id":[0-9]*,"description":"[^"]*","outputTopic":"voq/e2e/events"' <<<"$reply" | cut -d, -f1 | cut -d: -f2)
check "a group is added through the service's relay" test -n "$group"
security_stream_open() { grep -q '"target":"/api/v1/audits?monitor=true&categories=Security"' "$cloud_work/platform.jsonl"; }
check "the added group follows its category of events" wait_for 60 security_stream_open
event "e2e-user-group" Security login
mine_arrived() { cloud_received voq/e2e/events | grep -q '"value":"e2e-user-group"'; }
check "its message reaches the cloud in the built-in layout" wait_for 60 mine_arrived
reply=$(cloud_api DELETE "/api/v1/voq/messages/${group:-0}")
check "the group is removed through the relay" bash -c "[[ '$reply' == '200 '* && '$reply' != *voq/e2e/events* ]]"
mine_stopped() { grep -q "message-group:voq-1:${group:-0}\] - stopped" "$cloud_work/daemon.out"; }
check "the removed group stops" wait_for 30 mine_stopped

# With the broker away the messages wait in SQLite; once it is back every one arrives, in order.
cloud_stop_broker
for n in 1 2 3 4 5; do event "e2e-stored-$n"; done
rows() { "$store_peer" count "$database" 2>/dev/null; }
five_rows() { [ "$(rows)" = 5 ]; }
check "the messages wait in the store's database while the broker is away" wait_for 90 five_rows
check "the broker comes back" cloud_start_broker
stored_order() {
  [ "$(cloud_received "$sysmsg" | grep -o '"message":"e2e-stored-[0-9]"' | tr -d '\n')" = \
    '"message":"e2e-stored-1""message":"e2e-stored-2""message":"e2e-stored-3""message":"e2e-stored-4""message":"e2e-stored-5"' ]
}
check "after the reconnection every stored message arrives once, in order" wait_for 120 stored_order
empty_store() { [ "$(rows)" = 0 ]; }
check "the store ends empty" wait_for 30 empty_store

# A clean stop. The worker gives its parts 10 s; a daemon still there long after that has hung, and
# the run says so with the logs instead of waiting for the test's time-out.
kill -TERM "$daemon"
gone() {
  local state
  state=$(awk '{ print $3 }' "/proc/$daemon/stat" 2>/dev/null)
  [ -z "$state" ] || [ "$state" = Z ]
}
status=hung
if wait_for 120 gone; then
  wait "$daemon"
  status=$?
  daemon=
fi
check "SIGTERM stops the daemon with status 0 (status: $status)" test "$status" = 0
check "the daemon says all stopped" grep -q 'all stopped' "$cloud_work/daemon.out"
check "the IPC socket is removed" test ! -e /run/ovx/voqclient/remotectrl.sock
check "no process of the daemon is left" bash -c "! grep -qsxzF '$run_mark' /proc/[0-9]*/environ"
finish
