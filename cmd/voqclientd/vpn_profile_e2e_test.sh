#!/usr/bin/env bash
# VPN profiles that would have openvpn act as root beyond the tunnel, against the built daemon and
# the real openvpn, inside a private sandbox (scripts/sandbox) with the fake platform on its real
# sockets. Each profile is one that openvpn(8) acts on: it truncates a file it names (memstats),
# sends a file's first lines to a proxy of the profile's choosing (socks-proxy, http-proxy), or
# loads a library while it reads the profile (show-pkcs11-ids, plugin). Such a profile is refused
# where it enters (upload, the cloud's profile) and again right before openvpn would start with it
# (one already in the folder, left by an older version); every switch on then fails and says why,
# the service's routes keep answering, and nothing was loaded, changed or sent. A profile that passed
# its check and is then replaced in the folder (as the platform's restore of a configuration
# archive would) does not reach openvpn's reruns: openvpn runs on a copy of what was checked. A
# profile that has openvpn log at a debugging level is refused; openvpn's log is root's alone and
# still handed out; an openvpn that ends at once on a profile it cannot use reads "connect failed".
#   vpn_profile_e2e_test.sh VOQCLIENTD FAKEPLATFORM FAKEOPENVPN_FOLDER PROXY_RECORDER LOAD_MARKER_LIBRARY
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../testing/e2e/lib.sh
. "$here/../../testing/e2e/lib.sh"

voqclientd=$1 fakeplatform=$2 fakes=$3 recorder=$4 library=$5
require_built "$voqclientd" "$fakeplatform" "$recorder" "$library"
openvpn=$(command -v openvpn) || { echo "SKIPPED: needs openvpn (scripts/install-deps)"; exit 77; }
# A start of the client writes its log rotation rule: the host's rules stay out of reach.
mkdir -p /etc/logrotate.d && mount -t tmpfs -o mode=0755 tmpfs /etc/logrotate.d
work=$(mktemp -d /tmp/voq-vpn-profile-e2e.XXXXXX)
sock=/run/ovx/voqclient/connMgmt.sock vpn=/var/orvanta/data/voqclient/openvpn
folder=/boot_device/p4/orvanta/voqclient/voq_device_x509
# openvpn is the real one behind a wrapper that records every run but the version probe.
mkdir -p "$work/bin"
cp "$fakes/logrotate" "$work/bin/"
cat >"$work/bin/openvpn" <<EOF
#!/bin/bash
[ "\$1" = --version ] || printf '%s\n' "\$*" >>"$work/openvpn.runs"
exec "$openvpn" "\$@"
EOF
chmod 0755 "$work/bin/openvpn"
export PATH="$work/bin:$PATH"
# The library tells here when anything loads it; openvpn would inherit this from the daemon.
export VOQ_LOAD_MARKER="$work/loaded"

# What the profiles aim at: a root-only file of 1,900 bytes, and credentials that a proxy must not see.
victim=/var/orvanta/data/victim
secret=/var/orvanta/data/secret
mkdir -p /var/orvanta/data
head -c 1900 /dev/zero | tr '\0' 'v' >"$victim"
printf 'operator\nhunter2\n' >"$secret"
chmod 0600 "$victim" "$secret"
victim_sum=$(sha256sum "$victim")

# A self-signed certificate stands in for the CA, the client's certificate and its key: with them
# openvpn gets past its checks of the options and acts on the rest of the profile.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=vpn.example.net \
  -keyout "$work/client.key" -out "$work/client.crt" 2>"$work/openssl.out" || { cat "$work/openssl.out"; exit 1; }
tls=$(printf '<ca>\n%s\n</ca>\n<cert>\n%s\n</cert>\n<key>\n%s\n</key>' \
  "$(cat "$work/client.crt")" "$(cat "$work/client.crt")" "$(cat "$work/client.key")")
profile() {  # profile NAME: the text of one profile that openvpn would act on
  local head='client\ndev tun\nnobind\nproto tcp-client\n'
  case $1 in
  memstats) printf "${head}remote 127.0.0.1 1194\nmemstats %s\n" "$victim" ;;
  socks-proxy) printf "${head}<connection>\nremote 127.0.0.1 1194\nsocks-proxy 127.0.0.1 1080 %s\n</connection>\n" "$secret" ;;
  socks-proxy-top) printf "${head}remote 127.0.0.1 1194\nsocks-proxy 127.0.0.1 1080 %s\n" "$secret" ;;
  http-proxy) printf "${head}remote 127.0.0.1 1194\nhttp-proxy 127.0.0.1 3128 %s basic\n" "$secret" ;;
  show-pkcs11-ids) printf "${head}remote 127.0.0.1 1194\nshow-pkcs11-ids %s\n" "$library" ;;
  plugin) printf "${head}remote 127.0.0.1 1194\nplugin %s\n" "$library" ;;
  esac
  printf '%s\n' "$tls"
}
refusal() {  # refusal NAME: how the refusal of a profile starts, as JSON text
  local directive=${1%-top} verb="is not allowed" where="line 6"
  case $1 in socks-proxy*|http-proxy) verb="names a file" ;; esac
  [ "$1" = socks-proxy ] && where="line 7, inside \\u003cconnection\\u003e"
  echo "profile directive \\\"$directive\\\" $verb ($where)"
}
names=(memstats socks-proxy socks-proxy-top http-proxy show-pkcs11-ids plugin)

"$recorder" 1080 "$work/socks.bytes" >"$work/socks.out" 2>&1 &
socks=$!
"$recorder" 3128 "$work/http.bytes" >"$work/http.out" 2>&1 &
http=$!
platform=
daemon=0
cleanup() {
  [ "$daemon" != 0 ] && kill -KILL "$daemon" 2>/dev/null
  kill "$platform" "$socks" "$http" 2>/dev/null
  wait 2>/dev/null
}
trap cleanup EXIT
start_platform
wait_for 20 test -e "$work/socks.bytes" -a -e "$work/http.bytes" || { echo "the proxies did not start"; exit 1; }

nothing_happened() {  # nothing_happened WHEN
  check "$1: openvpn never ran with a profile" test ! -s "$work/openvpn.runs"
  check "$1: the file memstats names keeps its content" bash -c "[ \"\$(sha256sum '$victim')\" = '$victim_sum' ]"
  check "$1: no library was loaded" test ! -e "$work/loaded"
  check "$1: nothing reached the SOCKS proxy" test ! -s "$work/socks.bytes"
  check "$1: nothing reached the HTTP proxy" test ! -s "$work/http.bytes"
}

# 1. The cloud connection on (not enrolled: each pass fails), the VPN switched on with the service's
# profile, which an older version left in the folder.
mkdir -p "$folder" "$vpn/conf.d"
printf '{"connection":{"enable":true,"retryDelaySec":10,"jexTarget":"prod"}}' >"$folder/voq.json"
printf '{"type":"openvpn","enable":true,"ready":false,"profile":"voq.ovpn"}' >"$vpn/configuration.json"
profile memstats >"$vpn/conf.d/voq.ovpn"
start_daemon "$work/daemon1.out"
check "the refusal at start is logged at error level, with the profile, directive and line" \
  grep -q '^\[ERRO\].*enable OpenVPN failed, error: voq.ovpn: profile directive "memstats" is not allowed (line 6)' \
  "$work/daemon1.out"
expect "the service's routes answer" '200 {"data":{' GET /api/v1/voq
expect "the VPN's status says the switch failed" '200 {"type":"openvpn","version":"2.6' GET /api/v1/openvpn/voq
check "  with the status \"connect failed\"" grep -q '"status":"connect failed"' "$work/body"

# The cloud switches the service profile on again, each time with another one left in the folder.
for name in "${names[@]}"; do
  profile "$name" >"$vpn/conf.d/voq.ovpn"
  expect "the cloud's switch to an old $name profile is refused by name" \
    "400 {\"message\":\"voq.ovpn: $(refusal "$name")" \
    PATCH /api/v1/openvpn/voq '{"enable":true}'
  expect "  and the status says the switch failed" '200 {"type":"openvpn"' GET /api/v1/openvpn/voq
  check "  with the status \"connect failed\"" grep -q '"status":"connect failed"' "$work/body"
done
# The cloud's own profile is checked where it enters: the old one stays as it was.
cp "$vpn/conf.d/voq.ovpn" "$work/voq.before"
for name in "${names[@]}"; do
  body="{\"profile\":\"$(profile "$name" | base64 -w0)\",\"enable\":true}"
  expect "the cloud's $name profile is refused by name" \
    "400 {\"message\":\"$(refusal "$name")" PATCH /api/v1/openvpn/voq "$body"
done
check "the profile in the folder is unchanged" cmp -s "$vpn/conf.d/voq.ovpn" "$work/voq.before"
expect "the service's routes still answer" '200 {"data":{' GET /api/v1/voq
stop_daemon
nothing_happened "with the service's profile"

# 2. The cloud connection off: the user uploads each profile and switches the VPN on.
rm -f "$vpn/conf.d/voq.ovpn"
printf '{"connection":{"enable":false,"retryDelaySec":10,"jexTarget":"prod"}}' >"$folder/voq.json"
printf '{"type":"openvpn","enable":false,"ready":true,"profile":""}' >"$vpn/configuration.json"
start_daemon "$work/daemon2.out"
for name in "${names[@]}"; do
  profile "$name" >"$work/$name.ovpn"
  expect "an uploaded $name profile is refused by name" \
    "400 {\"message\":\"$(refusal "$name")" \
    POST /api/v1/openvpn/profile "" -F "filename=@$work/$name.ovpn"
done
check "the uploads left nothing in the profile folder" test "$(ls -A "$vpn/conf.d" | tr '\n' ' ')" = "sample.ovpn "
switch_refused() { [[ "$(request PUT /api/v1/openvpn '{"enable":true}')" == '400 '*'"invalid profile"'* ]]; }
check "switching the VPN on finds no profile to run" wait_for 10 switch_refused
expect "the service's routes answer" '200 {"data":{' GET /api/v1/voq
stop_daemon
nothing_happened "with the user's uploads"

# 3. A checked profile whose openvpn ends by itself (ping-exit, with no server there) and so runs
# again; between its runs the file in the profile folder is replaced with one that adds memstats.
start_daemon "$work/daemon3.out"
ran() { [ -e "$work/openvpn.runs" ] && [ "$(wc -l <"$work/openvpn.runs")" -ge "$1" ]; }  # ran TIMES
enabled() { [[ "$(request PUT /api/v1/openvpn '{"enable":true}')" == '200 {"message":"enable openvpn client"}' ]]; }
printf 'client\ndev tun\nproto udp\nremote 127.0.0.1 1194\nping-exit 2\n%s\n' "$tls" >"$work/rerun.ovpn"
expect "a profile that ends by itself is taken" '200 {"message":"Upload config successfully"}' \
  POST /api/v1/openvpn/profile "" -F "filename=@$work/rerun.ovpn"
check "PUT /openvpn switches the VPN on with it" wait_for 10 enabled
check "openvpn runs" wait_for 20 ran 1
{ cat "$work/rerun.ovpn"; printf 'memstats %s\n' "$victim"; } >"$vpn/conf.d/rerun.ovpn"
# The third run starts once the second, the first after the file changed, has ended.
check "openvpn runs again after each clean end" wait_for 60 ran 3
check "the reruns acted on the checked profile: the file memstats names keeps its content" \
  bash -c "[ \"\$(sha256sum '$victim')\" = '$victim_sum' ]"
check "every run read the private copy, never the profile folder" \
  bash -c "! grep -v -- '--config /run/openvpn/voqclient/profile.ovpn ' '$work/openvpn.runs'"
expect "PUT /openvpn switches it off" '200 {"message":"disable openvpn client"}' PUT /api/v1/openvpn \
  '{"enable":false}'
check "the copy went with openvpn" test ! -e /run/openvpn/voqclient/profile.ovpn
stop_daemon

# 4. What openvpn writes to its log, and an openvpn that refuses a profile the check takes.
start_daemon "$work/daemon4.out"
printf 'client\ndev tun\nremote 127.0.0.1 1194\nverb 7\n%s\n' "$tls" >"$work/verbose.ovpn"
expect "a profile that has openvpn log at a debugging level (its keys among it) is refused" \
  '400 {"message":"profile directive \"verb\" is not allowed with \"7\" (line 4)' \
  POST /api/v1/openvpn/profile "" -F "filename=@$work/verbose.ovpn"
# Without a client certificate, key or credentials openvpn ends at once with an options error.
printf 'client\ndev tun\nproto udp\nremote 127.0.0.1 1194\n<ca>\n%s\n</ca>\n' "$(cat "$work/client.crt")" \
  >"$work/nokey.ovpn"
expect "a profile that openvpn refuses is taken" '200 {"message":"Upload config successfully"}' \
  POST /api/v1/openvpn/profile "" -F "filename=@$work/nokey.ovpn"
runs_before=$(wc -l <"$work/openvpn.runs")
check "PUT /openvpn switches the VPN on with it" wait_for 10 enabled
failed() { [[ "$(request GET /api/v1/openvpn)" == *'"enable":true,"connected":false,"status":"connect failed"'* ]]; }
check "GET /openvpn says the connection failed once openvpn has ended" wait_for 30 failed
check "the daemon logs how openvpn ended and why" grep -q '^\[ERRO\].*openvpn ended by itself (exit status 1), its last error line: Options error: No client-side authentication method is specified' "$work/daemon4.out"
ran_once() {
  [ "$(wc -l <"$work/openvpn.runs")" -eq $((runs_before + 1)) ] && return 0
  echo "# openvpn's runs since the switch:"
  tail -n +$((runs_before + 1)) "$work/openvpn.runs" | cut -c1-200 | sed 's/^/#   /'
  grep -v '^\[GIN\]' "$work/daemon4.out" | tail -40 | cut -c1-300 | sed 's/^/# /'
  return 1
}
check "openvpn ran once" ran_once
check "openvpn's log is root's alone" test "$(stat -c '%U %a' /var/log/openvpn/openvpn.log)" = "root 600"
check "GET /openvpn/log hands out the log" \
  test "$(curl -s --unix-socket "$sock" -o "$work/log.zip" -w '%{http_code}' http://x/api/v1/openvpn/log)" = 200
check "  as a zip that holds openvpn.log" bash -c "head -c 2 '$work/log.zip' | grep -q PK && grep -aq '/openvpn.log' '$work/log.zip'"
stop_daemon

finish_checks "$work/daemon1.out"
