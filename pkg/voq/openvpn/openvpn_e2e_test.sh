#!/usr/bin/env bash
# The VPN against a real openvpn server, in private namespaces (scripts/sandbox): the server runs in
# a network namespace of its own behind a veth pair. Skipped (exit 77) where namespaces or TUN are
# missing.
#   openvpn_e2e_test.sh E2E_TEST_BINARY VOQCLIENTD
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
. "$root/testing/e2e/lib.sh"
require_built "$1" "$2"

if [ "${VOQ_IN_SANDBOX:-}" != 1 ]; then
  skip() {
    echo "SKIPPED: the real-openvpn test $*"
    exit 77
  }
  [ "$(id -u)" = 0 ] || skip "needs root for network namespaces"
  [ -c /dev/net/tun ] || skip "needs a TUN device (/dev/net/tun)"
  command -v openvpn >/dev/null || skip "needs openvpn (scripts/install-deps)"
  command -v ip >/dev/null || skip "needs ip (iproute2)"
  unshare --mount --net --fork true 2>/dev/null || skip "cannot make namespaces here"
  exec "$root/scripts/sandbox" "$0" "$@"
fi

# The host's logs, log rotation rules and state stay out of reach of the run.
mount -t tmpfs -o mode=0755 tmpfs /var/log
mkdir -p /etc/logrotate.d /var/lib/logrotate
mount -t tmpfs -o mode=0755 tmpfs /etc/logrotate.d
mount -t tmpfs -o mode=0755 tmpfs /var/lib/logrotate
# The hook scripts call the agent's `report` by name, and openvpn runs them with an environment of
# its own, without PATH: bash's built-in search path must find it, as it does on the device.
mount -t tmpfs -o mode=0755 tmpfs /usr/local/sbin
ln -s "$2" /usr/local/sbin/voqclientd
exec "$1"
