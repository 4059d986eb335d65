#!/usr/bin/env bash
# Uploads to the service's routes in the built daemon, with curl on its socket, on the device's real
# paths inside a private sandbox (scripts/sandbox): a body past its route's bound is answered 413
# without the daemon ever holding it (its peak memory grows by far less than the body), whether the
# client states its length or sends it in chunks; the largest files that legitimate callers send
# still fit (a profile of nearly 1 MiB as the cloud's Base64 in JSON, and as a user's form); and an
# enrolment certificate that is no certificate is refused and changes nothing.
#   upload_e2e_test.sh VOQCLIENTD FAKEPLATFORM
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../testing/e2e/lib.sh
. "$here/../../testing/e2e/lib.sh"

voqclientd=$1 fakeplatform=$2
work=$(mktemp -d /tmp/voq-upload-e2e.XXXXXX)
sock=/run/ovx/voqclient/connMgmt.sock
folder=/boot_device/p4/orvanta/voqclient/voq_device_x509
profiles=/var/orvanta/data/voqclient/openvpn/conf.d

"$fakeplatform" --socket-dir /run/ovx --token voqclient=e2e-token >"$work/platform.out" 2>&1 &
platform=$!
daemon=0
cleanup() {
  [ "$daemon" != 0 ] && kill -TERM "$daemon" 2>/dev/null
  kill "$platform" 2>/dev/null
  wait 2>/dev/null
}
trap cleanup EXIT
wait_for 20 test -S /run/ovx/services.sock || { echo "fake platform did not start"; cat "$work/platform.out"; exit 1; }

# The cloud connection on (so the route that installs the cloud's profile is open), not enrolled.
mkdir -p "$folder"
printf '{"ready":true,"connection":{"enable":true,"retryDelaySec":60,"jexTarget":"prod"}}' >"$folder/voq.json"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/O=Acme/CN=E2E-DEVICE" \
  -keyout "$work/enroll.key" -out "$work/enroll.crt" 2>"$work/openssl.log" || { cat "$work/openssl.log"; exit 1; }

"$voqclientd" daemon >"$work/daemon.out" 2>&1 &
daemon=$!
check "the daemon starts" wait_for 30 test -e /tmp/.ovx_module_voqclient.ready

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

# profile FILE SIZE: a client profile of exactly SIZE bytes, padded with comment lines.
profile() {
  { printf 'client\ndev tun\nproto udp\nremote vpn.example.net 1194\nnobind\n'
    yes '# padding of the remote-access profile for the upload test, no directive here' | head -c "$2"
  } | head -c "$2" >"$1"
}
# The cloud's profile as Base64 in JSON: 200 KiB (over the old 64 KiB bound) and nearly 1 MiB.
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

# A binary as the enrolment certificate: refused by name, nothing stored.
snapshot() { (cd "$folder" && ls -la --time-style=+%s.%N . && sha256sum -- *) 2>&1; }
snapshot >"$work/folder.before"
bad='{"error":{"code":400,"message":'
expect "POST /voq with a binary as caCertFile" "400 $bad\"caCertFile is not a PEM text file\"" POST /api/v1/voq "" \
  -F "caCertFile=@$(type -P true)" -F "caPkFile=@$work/enroll.key" -F enable=false
snapshot >"$work/folder.after"
check "the certificate folder is unchanged" cmp -s "$work/folder.before" "$work/folder.after"
expect "POST /voq with the pair in a form" '200 {"data":{"ready":true,"connection":{"enable":false' POST /api/v1/voq \
  "" -F "caCertFile=@$work/enroll.crt" -F "caPkFile=@$work/enroll.key" -F enable=false
check "the certificate file holds the upload" cmp -s "$work/enroll.crt" "$folder/enroll.crt"

kill -TERM $daemon
wait $daemon
status=$?
daemon=0
check "SIGTERM stops the daemon with status 0" test $status -eq 0
check "the daemon stopped completely" grep -q 'all stopped' "$work/daemon.out"

finish_checks "$work/daemon.out"
