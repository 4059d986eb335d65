// The profile check reads a profile as openvpn does and takes only what a client's tunnel needs:
// what it refuses, it names with its line; what openvpn takes as data (inline blocks, comments) it
// lets through. The refusals below come from openvpn(8) of openvpn 2.6, each a directive that runs
// a program, loads code, or reads or writes a file it names.
#include "pkg/voq/openvpn/profile_check.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/voq/openvpn/files.h"

namespace voq::pkg::voq::openvpn {
namespace {

constexpr const char* kClient =
    "client\n"
    "dev tun\n"
    "proto udp\n"
    "remote vpn.example.net 1194\n"
    "resolv-retry infinite\n"
    "nobind\n"
    "persist-key\n"
    "persist-tun\n"
    "remote-cert-tls server\n"
    "auth-user-pass\n"
    "key-direction 1\n"
    "verb 3\n"
    "<ca>\n"
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBszCCAVmgAwIBAgIUQ2x5\n"
    "-----END CERTIFICATE-----\n"
    "</ca>\n"
    "<tls-auth>\n"
    "-----BEGIN OpenVPN Static key V1-----\n"
    "0123456789abcdef0123456789abcdef\n"
    "-----END OpenVPN Static key V1-----\n"
    "</tls-auth>\n";

constexpr const char* kInlineClient =
    "client\n"
    "dev tun\n"
    "proto udp4\n"
    "remote gw1.example.net 1194\n"
    "remote gw2.example.net 443 tcp-client\n"
    "remote-random\n"
    "resolv-retry infinite\n"
    "nobind\n"
    "persist-key\n"
    "persist-tun\n"
    "remote-cert-tls server\n"
    "verify-x509-name vpn.example.net name\n"
    "tls-version-min 1.2\n"
    "data-ciphers AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305\n"
    "data-ciphers-fallback AES-256-CBC\n"
    "auth SHA256\n"
    "cipher AES-256-GCM\n"
    "keepalive 10 60\n"
    "ping-timer-rem\n"
    "reneg-sec 0\n"
    "compress lz4-v2\n"
    "allow-compression asym\n"
    "comp-lzo no\n"
    "auth-nocache\n"
    "auth-retry nointeract\n"
    "verb 3\n"
    "mute 20\n"
    "<ca>\n-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUQ2x5\n-----END CERTIFICATE-----\n</ca>\n"
    "<cert>\n-----BEGIN CERTIFICATE-----\nMIIBtDCCAVqgAwIBAgIUQ2x6\n-----END CERTIFICATE-----\n</cert>\n"
    "<key>\n-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEG\n-----END PRIVATE KEY-----\n</key>\n"
    "<tls-crypt>\n-----BEGIN OpenVPN Static key V1-----\n0123456789abcdef\n"
    "-----END OpenVPN Static key V1-----\n</tls-crypt>\n";

constexpr const char* kConnectionsClient =
    "client\n"
    "dev tun\n"
    "connect-retry 5 60\n"
    "server-poll-timeout 10\n"
    "<connection>\n"
    "remote gw1.example.net 1194 udp\n"
    "explicit-exit-notify 2\n"
    "</connection>\n"
    "<connection>\n"
    "remote gw1.example.net 443 tcp\n"
    "http-proxy proxy.example.net 3128 \"\" basic\n"
    "http-proxy-option AGENT voq-agent\n"
    "<http-proxy-user-pass>\nuser\nsecret\n</http-proxy-user-pass>\n"
    "</connection>\n"
    "<connection>\n"
    "remote gw2.example.net 443 tcp\n"
    "socks-proxy socks.example.net 1080\n"
    "</connection>\n"
    "<connection>\n"
    "remote gw3.example.net 443 tcp\n"
    "http-proxy proxy.example.net 8080 auto-nct\n"
    "</connection>\n"
    "<auth-user-pass>\nuser\nsecret\n</auth-user-pass>\n"
    "<peer-fingerprint>\nAB:CD:EF\n</peer-fingerprint>\n"
    "<tls-crypt-v2>\n-----BEGIN OpenVPN tls-crypt-v2 client key-----\nAAAA\n"
    "-----END OpenVPN tls-crypt-v2 client key-----\n</tls-crypt-v2>\n";

constexpr const char* kRoutedClient =
    "pull\n"
    "remote vpn.example.net 443 tcp-client\n"
    "tls-client\n"
    "dev tun7\n"
    "dev-type tun\n"
    "topology subnet\n"
    "tun-mtu 1400\n"
    "mssfix 1360\n"
    "route-nopull\n"
    "pull-filter ignore \"redirect-gateway\"\n"
    "route 10.20.0.0 255.255.0.0\n"
    "route-ipv6 fd00:20::/64\n"
    "route-metric 50\n"
    "redirect-gateway def1 bypass-dhcp\n"
    "dhcp-option DNS 10.20.0.1\n"
    "dns server 1 address 10.20.0.1\n"
    "block-ipv6\n"
    "script-security 2\n"
    "user nobody\n"
    "group nogroup\n"
    "dh none\n"
    "askpass\n"
    "<pkcs12>\nMIIKcQIBAzCCCjcGCSqGSIb3\n</pkcs12>\n";

TEST(ProfileCheckTest, ProfilesThatOnlyDescribeATunnelPass) {
  const struct {
    const char* name;
    std::string profile;
  } cases[] = {
      {"a client with inline keys", kClient},
      {"comments and trailing comments", "# plugin /x.so\n; up /bin/sh\n  # down x\nremote a 1194 # up /x\n"},
      {"an inline block's content is data", "remote a\n<ca>\nplugin /x.so\nup /bin/sh\n<connection>\n</ca>\n"},
      {"an indented closing tag", "remote a\n<key>\nk\n   </key>\n"},
      {"connection blocks with their own inline credentials",
       "<connection>\nremote a 1194 udp\nhttp-proxy p 8080 auto\n<http-proxy-user-pass>\nu\np\n"
       "</http-proxy-user-pass>\n</connection>\n<connection>\nremote b 443 tcp\n</connection>\n"},
      {"data inside a block inside a connection", "<connection>\nremote a\n<ca>\nplugin x\n</ca>\n</connection>\n"},
      {"credentials asked for, and no Diffie-Hellman file",
       "remote a\nauth-user-pass\naskpass\ndh none\nhttp-proxy p 3128 stdin\n"},
      {"CRLF lines and a byte-order mark",
       "\xEF\xBB\xBF"
       "client\r\ndev tun\r\nremote a\r\n"},
      {"the last line without its line feed", "client\nremote a 1194"},
      {"quoted and escaped arguments",
       "remote \"a b\" 1194\nverify-x509-name 'CN=x y' subject\ndhcp-option DOMAIN b\\ c\n"},
      {"the agent's own sample", std::string(SampleProfile())},
      {"a client with its certificate, key and tls-crypt key inline", kInlineClient},
      {"connection blocks with a tls-crypt-v2 key", kConnectionsClient},
      {"the device and the routes", kRoutedClient},
      {"directives an older openvpn may not know",
       "remote a\nsetenv opt block-outside-dns\nignore-unknown-option dns\n"},
  };
  for (const auto& c : cases) {
    const auto checked = CheckProfile(c.profile);
    EXPECT_TRUE(checked) << c.name << ": " << checked.error().message();
  }
}

// From openvpn(8): directives that run a program, load code, open or write a file or folder they
// name, or act on their own while openvpn reads the profile. Each is refused by name, with its
// line, whether or not a client could use it otherwise.
TEST(ProfileCheckTest, DirectivesThatRunCodeOrTouchFilesAreRefusedByName) {
  const struct {
    const char* line;
    const char* directive;
  } cases[] = {
      // Programs and hooks.
      {"up /bin/sh", "up"},
      {"down /bin/sh", "down"},
      {"route-up /usr/local/bin/r", "route-up"},
      {"route-pre-down /usr/local/bin/r", "route-pre-down"},
      {"ipchange /usr/local/bin/r", "ipchange"},
      {"tls-verify /usr/local/bin/r", "tls-verify"},
      {"tls-crypt-v2-verify /usr/local/bin/r", "tls-crypt-v2-verify"},
      {"client-connect /usr/local/bin/r", "client-connect"},
      {"client-disconnect /usr/local/bin/r", "client-disconnect"},
      {"client-crresponse /usr/local/bin/r", "client-crresponse"},
      {"learn-address /usr/local/bin/r", "learn-address"},
      {"auth-user-pass-verify /usr/local/bin/r via-file", "auth-user-pass-verify"},
      {"iproute /usr/local/bin/ip", "iproute"},
      {"script-security 3", "script-security"},
      // Code loaded into openvpn, some of it while the profile is read.
      {"plugin /usr/lib/x.so", "plugin"},
      {"show-pkcs11-ids /usr/lib/x.so", "show-pkcs11-ids"},
      {"pkcs11-providers /usr/lib/x.so", "pkcs11-providers"},
      {"engine dynamic", "engine"},
      {"show-engines", "show-engines"},
      {"providers legacy default", "providers"},
      // Files and folders of the device, read or written.
      {"memstats /var/orvanta/data", "memstats"},
      {"config /etc/openvpn/other.conf", "config"},
      {"cd /etc", "cd"},
      {"chroot /var/empty", "chroot"},
      {"status /etc/passwd 10", "status"},
      {"log /etc/passwd", "log"},
      {"log-append /etc/passwd", "log-append"},
      {"writepid /etc/passwd", "writepid"},
      {"tmp-dir /etc", "tmp-dir"},
      {"capath /etc/ssl/certs", "capath"},
      {"dev-node /dev/sda", "dev-node"},
      {"client-config-dir /etc", "client-config-dir"},
      {"ifconfig-pool-persist /etc/passwd", "ifconfig-pool-persist"},
      {"replay-persist /etc/passwd", "replay-persist"},
      {"tls-export-cert /etc", "tls-export-cert"},
      {"genkey secret /etc/passwd", "genkey"},
      {"port-share 127.0.0.1 443 /etc", "port-share"},
      {"win-sys C:\\\\Windows", "win-sys"},
      {"management /run/x.sock unix /root/pw", "management"},
      {"management-client-user root", "management-client-user"},
      {"ca /etc/ssl/private/ca.pem", "ca"},
      {"cert /etc/ssl/private/c.pem", "cert"},
      {"key /etc/ssl/private/k.pem", "key"},
      {"extra-certs /etc/ssl/private/e.pem", "extra-certs"},
      {"pkcs12 /root/c.p12", "pkcs12"},
      {"dh /etc/dh.pem", "dh"},
      {"secret /root/static.key 1", "secret"},
      {"tls-auth /root/ta.key 1", "tls-auth"},
      {"tls-crypt /root/tc.key", "tls-crypt"},
      {"tls-crypt-v2 /root/tc2.key", "tls-crypt-v2"},
      {"crl-verify /etc dir", "crl-verify"},
      {"auth-gen-token-secret /root/s", "auth-gen-token-secret"},
      {"auth-user-pass /root/up", "auth-user-pass"},
      {"askpass /root/pass", "askpass"},
      {"http-proxy-user-pass /root/up", "http-proxy-user-pass"},
      // Credentials read from a file and sent to a proxy that the profile names.
      {"http-proxy proxy.example.net 3128 /root/up", "http-proxy"},
      {"http-proxy proxy.example.net 3128 /root/up ntlm2", "http-proxy"},
      {"socks-proxy socks.example.net 1080 /root/up", "socks-proxy"},
      // Process-wide settings that belong to the agent.
      {"daemon", "daemon"},
      {"syslog x", "syslog"},
      {"setcon system_u:system_r:x", "setcon"},
      // The environment of the hook scripts, and directives behind "setenv opt".
      {"setenv LD_PRELOAD /usr/lib/x.so", "setenv"},
      {"setenv opt plugin /usr/lib/x.so", "plugin"},
      {"setenv opt memstats /etc/passwd", "memstats"},
  };
  for (const auto& c : cases) {
    const std::string prefix = std::string("profile directive \"") + c.directive + "\" ";
    for (const std::string& profile :
         {"client\n" + std::string(c.line) + "\n",
          "client\n<connection>\nremote a 1194\n" + std::string(c.line) + "\n</connection>\n"}) {
      const auto checked = CheckProfile(profile);
      ASSERT_FALSE(checked) << profile;
      const std::string& message = checked.error().message();
      EXPECT_EQ(message.rfind(prefix, 0), 0u) << c.line << ": " << message;
      const bool in_connection = profile.find("<connection>") != std::string::npos;
      EXPECT_NE(message.find(in_connection ? "(line 4, inside <connection>)" : "(line 2)"), std::string::npos)
          << c.line << ": " << message;
    }
  }
  // The same directives as inline blocks, whose content would be their file.
  for (const char* directive : {"up", "plugin", "config", "memstats", "auth-gen-token-secret", "status", "remote"}) {
    const std::string profile =
        "client\n<" + std::string(directive) + ">\n/usr/lib/x.so\n</" + std::string(directive) + ">\n";
    const auto checked = CheckProfile(profile);
    ASSERT_FALSE(checked) << profile;
    EXPECT_EQ(checked.error().message().rfind(
                  std::string("profile directive \"") + directive + "\" is not allowed (line 2)", 0),
              0u)
        << checked.error().message();
  }
}

// From openvpn(8): proto's and remote's "tcp-server" protocols wait for an incoming connection,
// local binds the address (and, in 2.6, the port) it names, lport and bind bind a local port, and
// without a remote openvpn listens for packets from any address. A profile dials out: each of these
// is refused, at top level, inside <connection> and behind "setenv opt".
TEST(ProfileCheckTest, AProfileDialsItsServersAndBindsNothing) {
  const struct {
    const char* line;
    const char* refusal;
  } cases[] = {
      {"proto tcp-server", R"(profile directive "proto" is not allowed with "tcp-server")"},
      {"proto tcp4-server", R"(profile directive "proto" is not allowed with "tcp4-server")"},
      {"proto tcp6-server", R"(profile directive "proto" is not allowed with "tcp6-server")"},
      {"remote vpn.example.net 443 tcp-server", R"(profile directive "remote" is not allowed with "tcp-server")"},
      {"remote vpn.example.net 443 tcp6-server", R"(profile directive "remote" is not allowed with "tcp6-server")"},
      {"setenv opt proto tcp-server", R"(profile directive "proto" is not allowed with "tcp-server")"},
      {"local 0.0.0.0", R"(profile directive "local" is not allowed)"},
      {"local 192.0.2.10 53 udp", R"(profile directive "local" is not allowed)"},
      {"setenv opt local 0.0.0.0", R"(profile directive "local" is not allowed)"},
      {"lport 53", R"(profile directive "lport" is not allowed)"},
      {"bind", R"(profile directive "bind" is not allowed)"},
      {"bind ipv6only", R"(profile directive "bind" is not allowed)"},
  };
  for (const auto& c : cases) {
    for (const std::string& profile :
         {"client\nremote vpn.example.net 1194\n" + std::string(c.line) + "\n",
          "client\n<connection>\nremote vpn.example.net 1194\n" + std::string(c.line) + "\n</connection>\n"}) {
      const auto checked = CheckProfile(profile);
      ASSERT_FALSE(checked) << profile;
      const bool in_connection = profile.find("<connection>") != std::string::npos;
      EXPECT_EQ(checked.error().message().rfind(
                    std::string(c.refusal) + (in_connection ? " (line 4, inside <connection>)" : " (line 3)"), 0),
                0u)
          << c.line << ": " << checked.error().message();
    }
  }

  // Whole profiles that openvpn would run as a server or a listening peer.
  const std::string secret =
      "<secret>\n-----BEGIN OpenVPN Static key V1-----\n00ff\n-----END OpenVPN Static key V1-----\n"
      "</secret>\n";
  const std::string tls = "<ca>\nc\n</ca>\n<cert>\nc\n</cert>\n<key>\nk\n</key>\n";
  const struct {
    const char* name;
    std::string profile;
    const char* refusal;
  } listeners[] = {
      {"a TCP server peer", "dev tun\nproto tcp-server\nport 4444\nifconfig 10.9.0.1 10.9.0.2\n" + secret,
       R"(profile directive "proto" is not allowed with "tcp-server" (line 2): a profile dials its servers over )"
       "udp or tcp and never waits for a peer"},
      {"a client that listens", "client\ndev tun\nproto tcp-server\nlocal 0.0.0.0\nport 8443\n" + tls,
       R"(profile directive "proto" is not allowed with "tcp-server" (line 3))"},
      {"a client bound to a port", "client\ndev tun\nproto udp\nlocal 0.0.0.0\nport 53\nremote vpn.example.net\n" + tls,
       R"(profile directive "local" is not allowed (line 4))"},
      {"a UDP peer that waits for anyone", "dev tun\nproto udp\nifconfig 10.9.0.1 10.9.0.2\n" + secret,
       "profile has no remote: a profile dials its servers over udp or tcp and never waits for a peer"},
      {"no remote at all", "client\ndev tun\n" + tls, "profile has no remote"},
      {"an empty profile", "", "profile has no remote"},
  };
  for (const auto& c : listeners) {
    const auto checked = CheckProfile(c.profile);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().message().rfind(c.refusal, 0), 0u) << c.name << ": " << checked.error().message();
  }

  // What a client needs stays: protocols that dial, the servers' ports (openvpn runs with --nobind,
  // so port names no local one), and servers named only in <connection> blocks.
  for (const std::string& profile : {
           "client\ndev tun\nproto udp\nport 53\nremote vpn.example.net 1194\n" + tls,
           std::string("client\nproto tcp-client\nrport 443\nremote vpn.example.net\n"),
           std::string("client\nproto udp6\nremote vpn.example.net 1194 udp4\nremote vpn.example.net 443 tcp6-client\n"
                       "remote vpn.example.net 443 tcp\nremote vpn.example.net 443 tcp4\n"),
           std::string("client\nport 1194\nnobind\n<connection>\nremote vpn.example.net 1194 udp\n</connection>\n"),
           "dev tun\nproto udp\nremote peer.example.net 1194\nifconfig 10.9.0.1 10.9.0.2\n" + secret,
       }) {
    const auto checked = CheckProfile(profile);
    EXPECT_TRUE(checked) << profile << checked.error().message();
  }
}

// openvpn(8): verb 1 to 4 is the range for normal use, 0 shows fatal errors only, 5 and up debug; at
// the debugging levels openvpn writes the session's keys to its log. A profile logs within the
// normal range, however the level is written.
TEST(ProfileCheckTest, AProfileLogsWithinTheLevelsForNormalUse) {
  for (const char* level : {"0", "1", "3", "4"}) {
    const auto checked = CheckProfile(std::string("client\nremote a 1194\nverb ") + level + "\nmute 20\n");
    EXPECT_TRUE(checked) << level << ": " << checked.error().message();
  }
  const struct {
    std::string line;
    std::string level;
  } refused[] = {{"verb 5", "5"},   {"verb 7", "7"},   {"verb 11", "11"},
                 {"verb 04", "04"}, {"verb -1", "-1"}, {"setenv opt verb 9", "9"},
                 {"--verb 6", "6"}};
  for (const auto& c : refused) {
    const auto checked = CheckProfile("client\nremote a 1194\n" + c.line + "\n");
    ASSERT_FALSE(checked) << c.line;
    EXPECT_EQ(checked.error().message(),
              R"(profile directive "verb" is not allowed with ")" + c.level +
                  R"(" (line 3): openvpn logs at levels 0 to 4 for normal use; 5 and up debug)");
  }
}

TEST(ProfileCheckTest, ARefusalSaysWhatToDoInstead) {
  const struct {
    const char* name;
    std::string profile;
    std::string error;
  } cases[] = {
      {"a plugin, inside a connection block", "client\n<connection>\nremote a 1194\nplugin /x.so\n</connection>\n",
       R"(profile directive "plugin" is not allowed (line 4, inside <connection>): a profile may hold only what )"
       R"(a client's tunnel needs)"},
      {"behind a double dash", "--plugin /x.so\n", R"(profile directive "plugin" is not allowed (line 1))"},
      {"quoted", "  \"plugin\" /x.so\n", R"(profile directive "plugin" is not allowed (line 1))"},
      {"in another case, which openvpn does not know", "Remote a 1194\n",
       R"(profile directive "Remote" is not allowed (line 1))"},
      {"after a connection block", "<connection>\nremote a\n</connection>\nipchange /x\n",
       R"(profile directive "ipchange" is not allowed (line 4))"},
      {"a connection that is no block", "connection x\n", R"(profile directive "connection" is not allowed (line 1))"},
      {"a certificate from a file", "ca /etc/ssl/ca.crt\n",
       R"(profile directive "ca" names a file (line 1): give its content inline as <ca>...</ca>)"},
      {"proxy credentials from a file", "http-proxy p 8080 /root/creds\n",
       R"(profile directive "http-proxy" names a file (line 1): give the credentials inline as )"
       R"(<http-proxy-user-pass>...</http-proxy-user-pass>)"},
      {"SOCKS credentials from a file", "socks-proxy p 1080 /root/creds\n",
       R"(profile directive "socks-proxy" names a file (line 1): a profile may not name a file of the device)"},
      {"a script level above the agent's", "script-security 3\n",
       R"(profile directive "script-security" is not allowed with "3" (line 1): the agent runs openvpn with level 2)"},
      {"a device name that is a path", "dev ../../x\n",
       R"(profile directive "dev" is not allowed with "../../x" (line 1))"},
      {"a device name that reads as an option", "dev -r\n",
       R"(profile directive "dev" is not allowed with "-r" (line 1))"},
      {"a device name longer than the kernel's", "dev tun0123456789abc\n", R"(profile directive "dev" is not allowed)"},
      {"an environment variable", "setenv PATH /tmp\n", R"(profile directive "setenv" is not allowed (line 1))"},
      {"setenv opt twice", "setenv opt setenv opt plugin x\n", R"(profile directive "setenv" is not allowed (line 1))"},
      {"a block without its end", "client\n<ca>\nx\n", "profile block <ca> (line 2) has no closing </ca>"},
      {"a long line that openvpn would split", "<ca>\n" + std::string(300, 'x') + "</ca>\nplugin /x.so\n</ca>\n",
       "profile line 2 is longer than 254 characters"},
      {"a NUL byte", std::string("client\0\nplugin /x\n", 18), "profile holds a NUL byte"},
      {"an escape openvpn refuses", "pl\\ugin /x.so\n", "profile line 1 cannot be read"},
      {"an open quote", "\"plugin /x.so\n", "profile line 1 cannot be read"},
      {"too large", std::string(kMaxProfileSize + 1, '#'), "profile is too large"},
  };
  for (const auto& c : cases) {
    const auto checked = CheckProfile(c.profile);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_NE(checked.error().message().find(c.error), std::string::npos)
        << c.name << ": " << checked.error().message();
  }
}

}  // namespace
}  // namespace voq::pkg::voq::openvpn
