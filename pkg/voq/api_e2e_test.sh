#!/usr/bin/env bash
# The service's HTTP API in the built daemon, with curl on its socket, on the device's real paths
# inside a private sandbox (scripts/sandbox), with the fake platform on its real sockets and ports:
# requests that are refused before they change anything, the enrolment pair uploaded as JSON and as
# a multipart form (secrets, files, record, audit), the busy flag, the monitor route without an
# upgrade, the relays to the uploader, the dashboard groups, and a clean stop.
#   api_e2e_test.sh VOQCLIENTD FAKEPLATFORM
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../testing/e2e/lib.sh
. "$here/../../testing/e2e/lib.sh"

voqclientd=$1 fakeplatform=$2
work=$(mktemp -d /tmp/voq-api-e2e.XXXXXX)
sock=/run/ovx/voqclient/connMgmt.sock
folder=/boot_device/p4/orvanta/voqclient/voq_device_x509

audits() {  # the number of audit events of that id the platform received
  grep '"service":"audit"' "$work/platform.jsonl" | grep -c "$1" || true
}

"$fakeplatform" --socket-dir /run/ovx --token voqclient=e2e-token --log "$work/platform.jsonl" \
  >"$work/platform.out" 2>&1 &
platform=$!
daemon=0
cleanup() {
  [ "$daemon" != 0 ] && kill -TERM "$daemon" 2>/dev/null
  kill "$platform" 2>/dev/null
  wait 2>/dev/null
}
trap cleanup EXIT
wait_for 20 test -S /run/ovx/services.sock || { echo "fake platform did not start"; cat "$work/platform.out"; exit 1; }

# Not enrolled, the connection off, ready to be configured.
mkdir -p "$folder"
printf '{"ready":true,"connection":{"enable":false,"retryDelaySec":10,"jexTarget":"prod"}}' >"$folder/voq.json"
# An enrolment pair of the device's own making.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/O=Acme/CN=E2E-DEVICE" \
  -keyout "$work/enroll.key" -out "$work/enroll.crt" 2>"$work/openssl.log" || { cat "$work/openssl.log"; exit 1; }

"$voqclientd" daemon >"$work/daemon.out" 2>&1 &
daemon=$!
check "the daemon starts" wait_for 30 test -e /tmp/.ovx_module_voqclient.ready

bad='{"error":{"code":400,"message":'
expect "PUT /voq without an action" "400 $bad\"action is not support\"" PUT /api/v1/voq
expect "PUT /voq with Decommission" "400 $bad\"action is not support\"" PUT "/api/v1/voq?action=Decommission"
expect "PUT /voq/control reboot" "400 $bad\"request:reboot is not support\"" PUT /api/v1/voq/control \
  '{"status":"reboot"}'
expect "PUT /voq/registration with an empty email" \
  "400 $bad\"incorrect registration content, err:Key: 'registrationRequest.Email'" PUT /api/v1/voq/registration \
  '{"email":"","password":"pw"}'
expect "PUT /voq/login without a project" "400 $bad\"incorrect project name, err\"" PUT /api/v1/voq/login \
  '{"email":"a@b.c","password":"pw"}'
expect "PUT /openvpn without enable" "400 $bad\"input invalid\"" PUT /api/v1/openvpn '{}'
expect "GET /openvpn answers the VPN's record" '200 {"data":{"type":"openvpn",' GET /api/v1/openvpn
expect "GET /voq/_/device before enrolment" '200 {"data":""}' GET /api/v1/voq/_/device
expect "GET /voq/edition" '200 {"data":{"edition":"1.2"}}' GET /api/v1/voq/edition
check "GET /voq/apps names the agent" bash -c "[[ \"\$(curl -s --unix-socket $sock http://x/api/v1/voq/apps)\" == \
*'\"voqclient\":{\"enable\":true,\"name\":\"voqclient\",\"displayName\":\"VOQ Client Application\",\"version\":\"3.0.0\",\"status\":\"good\"}'* ]]"
check "GET /voq/general carries the platform's data and the version" \
  bash -c "curl -s --unix-socket $sock http://x/api/v1/voq/general | grep -q '\"orvantaVersion\":\"3.0.0\"'"
for upgrade in "" "WebSocket"; do
  expect "GET /voq/monitor${upgrade:+ with Upgrade: $upgrade} answers the record" '200 {"data":{"ready":true' \
    GET /api/v1/voq/monitor "" ${upgrade:+-H "Upgrade: $upgrade" -H "Connection: Upgrade"}
done

# The pair as JSON: into the secrets service, the files and the record; one configuration change.
json=$(printf '{"cert":"%s","key":"%s","retryDelaySec":7}' "$(awk '{printf "%s\\n", $0}' "$work/enroll.crt")" \
  "$(awk '{printf "%s\\n", $0}' "$work/enroll.key")")
expect "POST /voq as JSON" '200 {"data":{"ready":true,"connection":{"enable":false,"retryDelaySec":7' \
  POST /api/v1/voq "$json" -H 'Content-Type: application/json'
check "the certificate file holds the upload" cmp -s "$work/enroll.crt" "$folder/enroll.crt"
check "the key file holds the upload, for its owner only" \
  bash -c "cmp -s '$work/enroll.key' '$folder/enroll.key' && [ \"\$(stat -c %a '$folder/enroll.key')\" = 600 ]"
check "the record names the secrets entries" grep -Eq '"caCertID": ?"[^"]+"' "$folder/voq.json"
check "the device id comes from the certificate" \
  bash -c "curl -s --unix-socket $sock http://x/api/v1/voq/_/device | grep -q '\"data\":\"E2E-DEVICE\"'"
check "the change is audited (CU01)" wait_for 10 bash -c "[ \"\$(grep '\"service\":\"audit\"' '$work/platform.jsonl' | grep -c CU01)\" -ge 1 ]"
check "no private key in the log" bash -c "! grep -q 'PRIVATE KEY' '$work/daemon.out'"

# The pair as a form, with a retry that is no number.
expect "POST /voq as a multipart form" '200 {"data":{"ready":true,"connection":{"enable":false,"retryDelaySec":0' \
  POST /api/v1/voq "" -F "caCertFile=@$work/enroll.crt" -F "caPkFile=@$work/enroll.key" -F enable=false \
  -F retryDelaySec=abc
check "the form is audited too" bash -c "[ \"\$(grep '\"service\":\"audit\"' '$work/platform.jsonl' | grep -c CU01)\" -ge 2 ]"

# The busy flag keeps a second change and the VPN switch out for a while (3 s after each of them:
# the refused PUT /openvpn above set it too).
sleep 3.5
expect "PATCH /voq" '200 {"data":{"ready":true,"connection":{"enable":false,"retryDelaySec":4' PATCH /api/v1/voq \
  '{"connection":{"retryDelaySec":4}}'
expect "a second PATCH at once is refused" "400 $bad\"service is busy, please try again later.\"" PATCH \
  /api/v1/voq '{"connection":{"retryDelaySec":5}}'
expect "PUT /openvpn then too" "400 $bad\"service is busy, please try again later.\"" PUT /api/v1/openvpn \
  '{"enable":false}'
check "the record keeps the first change" grep -Eq '"retryDelaySec": ?4' "$folder/voq.json"

# The relays reach the uploader for the service's connection; the dashboard groups.
expect "PUT /voq/messages/test reaches the format test" '200 {"data":{"t":' PUT /api/v1/voq/messages/test \
  '{"format":"{(.tagName): .dataValue}","tags":[{"prvdName":"p","srcName":"s","tagName":"t","dataType":"uint16"}]}'
expect "PUT /voq/dashboard with [] makes the default group" \
  '200 {"data":[{"id":0,"description":"","outputTopic":"voq/E2E-DEVICE/dashboard"' PUT /api/v1/voq/dashboard '[]'
check "the group is stored for voq-1" grep -q 'voq/E2E-DEVICE/dashboard' /var/orvanta/data/voqclient/messages/voq-1.json
expect "a topic of one part is refused" "400 $bad\"messages topic is invalid\"" PUT /api/v1/voq/dashboard \
  '[{"outputTopic":"dashboard","sendOutThreshold":{"mode":"immediately"}}]'
expect "and the dashboard group stays" '200 {"data":[{"id":' GET /api/v1/voq/dashboard
check "exactly one dashboard group" bash -c "[ \"\$(grep -o 'voq/E2E-DEVICE/dashboard' '$work/body' | wc -l)\" = 1 ]"

kill -TERM $daemon
wait $daemon
status=$?
daemon=0
check "SIGTERM stops the daemon with status 0" test $status -eq 0
check "the daemon stopped completely" grep -q 'all stopped' "$work/daemon.out"

finish_checks "$work/daemon.out"
