#!/usr/bin/env bash
# The VPN through a crash of the daemon, with the built daemon and the real openvpn reaching a real
# openvpn server in a network namespace of its own, inside a private sandbox (scripts/sandbox) with
# the fake platform on its real sockets. The profile adds a route through the device's own network,
# as the routes of a real profile do.
# - The daemon is killed (SIGKILL) with the VPN on: its openvpn ends with it and removes its route;
#   the daemon started again runs one openvpn, and the switch-off leaves none and no route.
# - An openvpn that an earlier run left (as a daemon that did not have openvpn end with it did) is
#   ended at the next start, the way a switch-off ends it, by its pid file and the profile copy it
#   runs on; a process of another kind that the pid file names is left alone.
# - A profile that has openvpn give up root's credentials (user nobody, group nogroup): the kernel
#   clears a parent-death signal at that change, yet openvpn and its tunnel still end with a killed
#   daemon, through the daemon's keeper, which goes with them.
# Skipped (exit 77), saying why, where there is no TUN device or no openvpn.
#   vpn_crash_e2e_test.sh VOQCLIENTD FAKEPLATFORM FAKEOPENVPN_FOLDER
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../testing/e2e/lib.sh
. "$here/../../testing/e2e/lib.sh"

voqclientd=$1 fakeplatform=$2 fakes=$3
require_built "$voqclientd" "$fakeplatform"
skip() {
  echo "SKIPPED: the daemon's crash test with the real openvpn $*"
  exit 77
}
[ -c /dev/net/tun ] || skip "needs a TUN device (/dev/net/tun)"
openvpn=$(command -v openvpn) || skip "needs openvpn (scripts/install-deps)"
command -v ip >/dev/null || skip "needs ip (iproute2)"

work=$(mktemp -d /tmp/voq-vpn-crash-e2e.XXXXXX)
sock=/run/ovx/voqclient/connMgmt.sock
vpn=/var/orvanta/data/voqclient/openvpn
folder=/boot_device/p4/orvanta/voqclient/voq_device_x509
copy=/run/openvpn/voqclient/profile.ovpn
pid_file=/var/run/openvpn/qz-ovpn.pid
server_ns=voq-vpn-crash-server server=192.168.78.1 client=192.168.78.2 lan=192.168.78.9
route="10.220.0.0/16 via $lan"

# Starting the client writes its log rotation rule: the host's rules stay out of reach. The hook
# scripts call the agent's `report` by name, and openvpn runs them without PATH: bash's built-in
# search path must find it, as it does on the device.
mkdir -p /etc/logrotate.d && mount -t tmpfs -o mode=0755 tmpfs /etc/logrotate.d
mount -t tmpfs -o mode=0755 tmpfs /usr/local/sbin
ln -s "$voqclientd" /usr/local/sbin/voqclientd
mkdir -p "$work/bin"
cp "$fakes/logrotate" "$work/bin/"
export PATH="$work/bin:$PATH"

quiet() { "$@" >>"$work/setup.out" 2>&1 || { echo "setup failed: $*"; cat "$work/setup.out"; exit 1; }; }
# The certificates: a CA, the server's and the client's.
pki() {  # pki NAME USAGE
  quiet openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/$1.key" \
    -out "$work/$1.csr" -subj "/CN=$1"
  printf 'keyUsage=critical,digitalSignature,keyAgreement\nextendedKeyUsage=%s\n' "$2" >"$work/$1.ext"
  quiet openssl x509 -req -in "$work/$1.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
    -out "$work/$1.crt" -extfile "$work/$1.ext"
}
quiet openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/ca.key" \
  -out "$work/ca.crt" -subj /CN=voq-test-ca -days 2
pki server serverAuth
pki client clientAuth
# The server's namespace behind a veth pair; the device's way out goes through it.
quiet ip netns add "$server_ns"
quiet ip link add veth-crash-c type veth peer name veth-crash-s
quiet ip link set veth-crash-s netns "$server_ns"
quiet ip addr add "$client/24" dev veth-crash-c
quiet ip link set veth-crash-c up
quiet ip netns exec "$server_ns" ip link set lo up
quiet ip netns exec "$server_ns" ip addr add "$server/24" dev veth-crash-s
quiet ip netns exec "$server_ns" ip link set veth-crash-s up
quiet ip route add default via "$server"

platform=
ip netns exec "$server_ns" "$openvpn" --dev tun --server 10.79.0.0 255.255.255.0 --topology subnet --proto udp \
  --local "$server" --port 1194 --ca "$work/ca.crt" --cert "$work/server.crt" --key "$work/server.key" --dh none \
  --log "$work/server.log" --verb 3 &
server_pid=$!
daemon=0 left=0 other=0 dropped=0
cleanup() {
  for pid in "$daemon" "$left" "$other" $dropped; do [ "$pid" != 0 ] && kill -KILL "$pid" 2>/dev/null; done
  kill "$platform" "$server_pid" 2>/dev/null
  wait 2>/dev/null
  ip netns del "$server_ns" 2>/dev/null
}
trap cleanup EXIT
start_platform

# The client openvpns of this sandbox: those on the profile copy in this network namespace (other
# sandboxes run theirs on a copy of the same name).
clients() {
  local pid own
  own=$(readlink /proc/self/ns/net)
  for pid in $(pgrep -x openvpn); do
    [ "$(readlink "/proc/$pid/ns/net" 2>/dev/null)" = "$own" ] || continue
    tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q -- "--config $copy " && echo "$pid"
  done
}
count_clients() { [ "$(clients | wc -l)" -eq "$1" ]; }
# The daemon's keepers of openvpn in this sandbox.
keepers() {
  local pid own
  own=$(readlink /proc/self/ns/net)
  for pid in $(pgrep -f -- "voqclientd-vpnkeeper [0-9]+ "); do
    [ "$(readlink "/proc/$pid/ns/net" 2>/dev/null)" = "$own" ] && echo "$pid"
  done
}
no_keeper() { [ -z "$(keepers)" ]; }
tunnel() { ip -o link show | grep -q ': tun[0-9]*[:@]'; }
no_tunnel() { ! tunnel; }
runs_as_nobody() { [ "$(awk '/^Uid:/ { print $2 }' "/proc/$1/status" 2>/dev/null)" = 65534 ]; }
routed() { ip route show | grep -q "^$route"; }
unrouted() { ! routed; }
gone() { ! [ -e "/proc/$1" ] || grep -q '^[0-9]* (.*) Z' "/proc/$1/stat"; }  # gone, or a zombie
connected() { [[ "$(request GET /api/v1/openvpn)" == *'"status":"connected"'* ]]; }
enabled() { [[ "$(request PUT /api/v1/openvpn '{"enable":true}')" == '200 {"message":"enable openvpn client"}' ]]; }
disabled() { [[ "$(request PUT /api/v1/openvpn '{"enable":false}')" == '200 {"message":"disable openvpn client"}' ]]; }

# The cloud connection off; the user's profile, with a route through the device's own network.
mkdir -p "$folder"
printf '{"ready":true,"connection":{"enable":false,"retryDelaySec":10,"jexTarget":"prod"}}' >"$folder/voq.json"
# A client profile for the test's server with its credentials inline; EXTRA is added as it stands.
profile() {  # profile EXTRA
  printf 'client\ndev tun\nproto udp\nremote %s 1194\nnobind\nremote-cert-tls server\nverb 3\n' "$server"
  printf '%s' "$1"
  printf '<ca>\n%s\n</ca>\n<cert>\n%s\n</cert>\n<key>\n%s\n</key>\n' \
    "$(cat "$work/ca.crt")" "$(cat "$work/client.crt")" "$(cat "$work/client.key")"
}
profile "route 10.220.0.0 255.255.0.0 $lan
" >"$work/office.ovpn"

start_daemon "$work/daemon1.out"
expect "the profile is taken" '200 {"message":"Upload config successfully"}' \
  POST /api/v1/openvpn/profile "" -F "filename=@$work/office.ovpn"
check "PUT /openvpn switches the VPN on" wait_for 10 enabled
check "the tunnel comes up" wait_for 60 connected
check "the profile's route is in place" wait_for 30 routed
first=$(clients)
check "one openvpn runs" count_clients 1

# 1. The daemon dies with the VPN on.
kill -KILL "$daemon"
wait "$daemon" 2>/dev/null
daemon=0
check "its openvpn ends with it" wait_for 60 gone "$first"
check "and removes its route" wait_for 30 unrouted
start_daemon "$work/daemon2.out"
check "started again, the daemon runs the VPN it had on" wait_for 60 connected
check "with one openvpn" count_clients 1
check "the route is back" wait_for 30 routed
check "PUT /openvpn switches the VPN off" wait_for 10 disabled
check "no openvpn is left" count_clients 0
check "no route is left" unrouted

# 2. An openvpn left by an earlier run: the daemon is gone (stopped with the VPN off), and openvpn
# runs on the profile copy as the daemon ran it, writing its pid file, but not as its child.
stop_daemon
printf '{"type":"openvpn","enable":false,"ready":true,"profile":"office.ovpn"}' >"$vpn/configuration.json"
mkdir -p -m 0700 /run/openvpn/voqclient
cp "$vpn/conf.d/office.ovpn" "$copy"
setsid "$openvpn" --management /run/openvpn/voqclient/management.sock unix --nobind --config "$copy" \
  --writepid "$pid_file" --log-append "$work/left.log" >/dev/null 2>&1 &
left=$!
check "the left openvpn runs" wait_for 30 test -s "$pid_file"
check "and routes" wait_for 60 routed
start_daemon "$work/daemon3.out"
check "the next start ends it" gone "$left"
left=0
check "which removed its route" unrouted
check "and says so" grep -q "^\[WARN\].*openvpn [0-9]*, left running by an earlier run, has ended" \
  "$work/daemon3.out"
check "no openvpn runs with the VPN off" count_clients 0
check "PUT /openvpn switches the VPN on" wait_for 10 enabled
check "the tunnel comes up" wait_for 60 connected
check "PUT /openvpn switches the VPN off" wait_for 10 disabled
check "no openvpn is left" count_clients 0
check "no route is left" unrouted

# A pid file that names another kind of process: it is none of the daemon's, and stays.
stop_daemon
sleep 1000 &
other=$!
echo "$other" >"$pid_file"
start_daemon "$work/daemon4.out"
check "a process of another kind is left alone" test -e "/proc/$other"
stop_daemon

# 3. A profile that has openvpn give up root's credentials once the tunnel is up.
kill -KILL "$other"
other=0
rm -f "$pid_file"
profile $'user nobody\ngroup nogroup\n' >"$work/dropping.ovpn"
start_daemon "$work/daemon5.out"
expect "a profile that gives up root's credentials is taken" '200 {"message":"Upload config successfully"}' \
  POST /api/v1/openvpn/profile "" -F "filename=@$work/dropping.ovpn"
check "PUT /openvpn switches the VPN on" wait_for 10 enabled
check "the tunnel comes up" wait_for 60 connected
dropped=$(clients)
check "one openvpn runs" count_clients 1
check "and it gives up root's credentials" wait_for 30 runs_as_nobody "$dropped"
check "with its tunnel" tunnel
kill -KILL "$daemon"
wait "$daemon" 2>/dev/null
daemon=0
check "a killed daemon's openvpn ends though it runs as nobody" wait_for 60 gone "$dropped"
check "and its tunnel goes" wait_for 30 no_tunnel
check "no keeper is left" wait_for 10 no_keeper
start_daemon "$work/daemon6.out"
check "started again, the daemon runs the VPN it had on" wait_for 60 connected
check "with one openvpn" count_clients 1
check "PUT /openvpn switches the VPN off" wait_for 10 disabled
check "no openvpn is left" count_clients 0
check "nor a keeper" wait_for 10 no_keeper
check "nor a tunnel" wait_for 30 no_tunnel
stop_daemon

finish_checks "$work/daemon1.out"
