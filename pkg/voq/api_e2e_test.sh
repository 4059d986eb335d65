#!/usr/bin/env bash
# The service's HTTP API in the built daemon, with curl on its socket, on the device's real paths
# inside a private sandbox (scripts/sandbox), with the fake platform on its real sockets and ports:
# requests that are refused before they change anything, the enrolment pair uploaded as JSON and as
# a multipart form (secrets, files, record, audit), enrolment files that are refused and change
# nothing (a binary, a script after the certificate, a certificate that is not the stored key's),
# bodies past an upload route's bound answered 413 without the daemon ever holding them (its peak
# memory grows by far less than the body), the busy flag, the monitor route without an upgrade, the
# relays to the uploader, the dashboard groups, the largest profile the cloud sends, and a clean
# stop.
#   api_e2e_test.sh VOQCLIENTD FAKEPLATFORM
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../testing/e2e/lib.sh
. "$here/../../testing/e2e/lib.sh"

voqclientd=$1 fakeplatform=$2
require_built "$voqclientd" "$fakeplatform"
work=$(mktemp -d /tmp/voq-api-e2e.XXXXXX)
sock=/run/ovx/voqclient/connMgmt.sock
folder=/boot_device/p4/orvanta/voqclient/voq_device_x509
profiles=/var/orvanta/data/voqclient/openvpn/conf.d

audits() {  # the number of audit events of that id the platform received
  grep '"service":"audit"' "$work/platform.jsonl" | grep -c "$1" || true
}

platform=
daemon=0
cleanup() {
  [ "$daemon" != 0 ] && kill -TERM "$daemon" 2>/dev/null
  kill "$platform" 2>/dev/null
  wait 2>/dev/null
}
trap cleanup EXIT
start_platform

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

# The pair as a form: a retry that is no number is refused, a number taken.
expect "POST /voq as a form with a retry that is no number" \
  "400 $bad\"invalid retryDelaySec: need an integer, got \\\"abc\\\"\"" \
  POST /api/v1/voq "" -F "caCertFile=@$work/enroll.crt" -F "caPkFile=@$work/enroll.key" -F enable=false \
  -F retryDelaySec=abc
expect "POST /voq as a multipart form" '200 {"data":{"ready":true,"connection":{"enable":false,"retryDelaySec":0' \
  POST /api/v1/voq "" -F "caCertFile=@$work/enroll.crt" -F "caPkFile=@$work/enroll.key" -F enable=false \
  -F retryDelaySec=0
check "the form is audited too" bash -c "[ \"\$(grep '\"service\":\"audit\"' '$work/platform.jsonl' | grep -c CU01)\" -ge 2 ]"

# A binary as the enrolment certificate: refused by name, nothing stored.
snapshot() { (cd "$folder" && ls -la --time-style=+%s.%N . && sha256sum -- *) 2>&1; }
snapshot >"$work/folder.before"
expect "POST /voq with a binary as caCertFile" "400 $bad\"caCertFile is not a PEM text file\"" POST /api/v1/voq "" \
  -F "caCertFile=@$(type -P true)" -F "caPkFile=@$work/enroll.key" -F enable=false
# A script after a good certificate, and a certificate of another key sent alone.
{ cat "$work/enroll.crt"; printf '#!/bin/sh\nreboot\n'; } >"$work/script.crt"
expect "POST /voq with a script after the certificate" \
  "400 $bad\"caCertFile holds more than certificates: text outside its PEM blocks\"" POST /api/v1/voq "" \
  -F "caCertFile=@$work/script.crt" -F "caPkFile=@$work/enroll.key" -F enable=false
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/O=Acme/CN=E2E-DEVICE" \
  -keyout "$work/other.key" -out "$work/other.crt" 2>"$work/openssl.log" || { cat "$work/openssl.log"; exit 1; }
expect "POST /voq with the certificate of another key alone" \
  "400 $bad\"caCertFile does not belong to the stored key\"" POST /api/v1/voq "" -F "caCertFile=@$work/other.crt" \
  -F enable=false
snapshot >"$work/folder.after"
check "the certificate folder is unchanged" cmp -s "$work/folder.before" "$work/folder.after"

# The daemon's peak resident memory (kB) since the last reset.
reset_peak() { echo 5 >"/proc/$daemon/clear_refs"; }
peak_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$daemon/status"; }
mib=$((1024 * 1024))
# A bound well below any of the bodies below: whoever holds one has grown by more.
growth_kb=$((32 * 1024))

# over_bound NAME METHOD PATH CONTENT-TYPE SOURCE: 127 MiB from a sparse file with its length given
# (SOURCE "length"), or from a pipe in chunks ("chunked"), is answered 413 without the daemon's
# peak memory growing by the body.
over_bound() {
  local name=$1 method=$2 path=$3 type=$4 source=$5 code before after
  reset_peak
  before=$(peak_kb)
  if [ "$source" = length ]; then
    code=$(curl -s -o /dev/null -w '%{http_code}' --unix-socket "$sock" -X "$method" -H "Content-Type: $type" \
      -T "$work/big" "http://x$path")
  else
    code=$(head -c $((127 * mib)) /dev/zero | curl -s -o /dev/null -w '%{http_code}' --unix-socket "$sock" \
      -X "$method" -H "Content-Type: $type" -T - "http://x$path")
  fi
  after=$(peak_kb)
  check "$name: 127 MiB ($source) is answered 413 (got $code)" test "$code" = 413
  check "$name: the daemon's peak memory grew by $((after - before)) kB, under $growth_kb kB" \
    test $((after - before)) -lt $growth_kb
}
truncate -s $((127 * mib)) "$work/big"
form='multipart/form-data; boundary=x'
over_bound "POST /openvpn/profile" POST /api/v1/openvpn/profile "$form" length
over_bound "POST /openvpn/profile" POST /api/v1/openvpn/profile "$form" chunked
over_bound "POST /voq" POST /api/v1/voq "$form" length
over_bound "POST /voq" POST /api/v1/voq "$form" chunked
over_bound "PATCH /openvpn/voq" PATCH /api/v1/openvpn/voq application/json chunked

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

# The cloud's profile as Base64 in JSON, on the route that takes it while the connection is on: one
# of 200 KiB and one of nearly 1 MiB, the most a profile may hold.
expect "POST /voq switches the connection on" '200 {"data":{"ready":true,"connection":{"enable":true' POST \
  /api/v1/voq "" -F enable=true
# profile FILE SIZE: a client profile of exactly SIZE bytes, padded with comment lines.
profile() {
  { printf 'client\ndev tun\nproto udp\nremote vpn.example.net 1194\nnobind\n'
    yes '# padding of the remote-access profile for the upload test, no directive here' | head -c "$2"
  } | head -c "$2" >"$1"
}
for size in 204800 1040000; do
  profile "$work/voq-$size.ovpn" $size
  printf '{"profile":"%s"}' "$(base64 -w0 "$work/voq-$size.ovpn")" >"$work/patch-$size.json"
  expect "PATCH /openvpn/voq with a $size-byte profile" '200 {"data":{' PATCH /api/v1/openvpn/voq "" \
    -H 'Content-Type: application/json' --data-binary "@$work/patch-$size.json"
  check "the $size-byte profile is stored whole" cmp -s "$work/voq-$size.ovpn" "$profiles/voq.ovpn"
done
# A user's profile of nearly 1 MiB in its form reaches the handler (which refuses it while the
# cloud connection is on), not the bound.
profile "$work/user.ovpn" 1040000
expect "POST /openvpn/profile with a 1040000-byte profile passes the bound" \
  '400 {"message":"please disable service before upload"}' POST /api/v1/openvpn/profile "" \
  -F "filename=@$work/user.ovpn"

kill -TERM $daemon
wait $daemon
status=$?
daemon=0
check "SIGTERM stops the daemon with status 0" test $status -eq 0
check "the daemon stopped completely" grep -q 'all stopped' "$work/daemon.out"

finish_checks "$work/daemon.out"
