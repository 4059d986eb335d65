// The profile check reads a profile as openvpn does: what it refuses, it names with its line; what
// openvpn takes as data (inline blocks, comments) it lets through.
#include "pkg/voq/openvpn/profile_check.h"

#include <gtest/gtest.h>

#include <string>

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

TEST(ProfileCheckTest, ProfilesThatOnlyDescribeATunnelPass) {
  const struct {
    const char* name;
    std::string profile;
  } cases[] = {
      {"a client with inline keys", kClient},
      {"comments and trailing comments", "# plugin /x.so\n; up /bin/sh\n  # down x\nremote a 1194 # up /x\n"},
      {"an inline block's content is data", "<ca>\nplugin /x.so\nup /bin/sh\n<connection>\n</ca>\n"},
      {"an indented closing tag", "<key>\nk\n   </key>\n"},
      {"connection blocks with their own inline credentials",
       "<connection>\nremote a 1194 udp\nhttp-proxy p 8080 auto\n<http-proxy-user-pass>\nu\np\n"
       "</http-proxy-user-pass>\n</connection>\n<connection>\nremote b 443 tcp\n</connection>\n"},
      {"data inside a block inside a connection", "<connection>\nremote a\n<ca>\nplugin x\n</ca>\n</connection>\n"},
      {"credentials asked for, and no Diffie-Hellman file",
       "auth-user-pass\naskpass\ndh none\nhttp-proxy p 3128 stdin\n"},
      {"CRLF lines and a byte-order mark",
       "\xEF\xBB\xBF"
       "client\r\ndev tun\r\n"},
      {"the last line without its line feed", "client\nremote a 1194"},
      {"quoted and escaped arguments", "remote \"a b\" 1194\nverify-x509-name 'CN=x y' subject\nsetenv-safe A b\\ c\n"},
      {"an empty profile", ""},
  };
  for (const auto& c : cases) {
    const auto checked = CheckProfile(c.profile);
    EXPECT_TRUE(checked) << c.name << ": " << checked.error().message();
  }
}

TEST(ProfileCheckTest, DirectivesThatRunCodeOrTouchFilesAreRefusedByName) {
  const struct {
    const char* name;
    std::string profile;
    std::string error;
  } cases[] = {
      {"a plugin", "client\nplugin /path/x.so\n",
       R"(profile directive "plugin" is not allowed (line 2): it runs a program or loads code as root)"},
      {"a plugin behind a double dash", "--plugin /x.so\n", R"(directive "plugin" is not allowed (line 1))"},
      {"a quoted directive", "  \"plugin\" /x.so\n", R"(directive "plugin" is not allowed (line 1))"},
      {"upper case", "PLUGIN /x.so\n", R"(directive "plugin" is not allowed)"},
      {"a hook as an inline block", "<up>\n/bin/sh\n</up>\n", R"(directive "up" is not allowed (line 1))"},
      {"a hook inside a connection block", "client\n<connection>\nremote a\nroute-up /x\n</connection>\n",
       R"(directive "route-up" is not allowed (line 4, inside <connection>))"},
      {"a hook after a connection block", "<connection>\nremote a\n</connection>\nipchange /x\n",
       R"(directive "ipchange" is not allowed (line 4))"},
      {"a directive behind setenv opt", "setenv opt plugin /x.so\n",
       R"(directive "setenv" is not allowed (line 1): it sets the environment)"},
      {"the management interface's options", "management-client-user root\n",
       R"(directive "management-client-user" is not allowed (line 1): the agent sets it)"},
      {"a certificate from a file", "ca /etc/ssl/ca.crt\n",
       R"(profile directive "ca" names a file (line 1): give its content inline as <ca>...</ca>)"},
      {"credentials from a file", "auth-user-pass /root/pass\n", R"(directive "auth-user-pass" names a file)"},
      {"proxy credentials from a file", "http-proxy p 8080 /root/creds\n",
       R"(directive "http-proxy" names a file (line 1))"},
      {"a port share's journal folder", "port-share 127.0.0.1 443 /tmp/j\n", R"(directive "port-share")"},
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

TEST(ProfileCheckTest, EveryDirectiveOfTheList) {
  for (const char* directive : {"plugin",
                                "up",
                                "down",
                                "route-up",
                                "route-pre-down",
                                "ipchange",
                                "tls-verify",
                                "tls-crypt-v2-verify",
                                "client-connect",
                                "client-disconnect",
                                "client-crresponse",
                                "learn-address",
                                "auth-user-pass-verify",
                                "iproute",
                                "providers",
                                "engine",
                                "pkcs11-providers",
                                "script-security",
                                "config",
                                "cd",
                                "chroot",
                                "daemon",
                                "log",
                                "log-append",
                                "syslog",
                                "status",
                                "writepid",
                                "management",
                                "tmp-dir",
                                "capath",
                                "dev-node",
                                "client-config-dir",
                                "ifconfig-pool-persist",
                                "replay-persist",
                                "tls-export-cert",
                                "genkey"}) {
    const std::string expected = std::string("profile directive \"") + directive + "\" is not allowed (line 2)";
    for (const std::string& profile : {"client\n" + std::string(directive) + " x\n",
                                       "client\n<" + std::string(directive) + ">\nx\n</" + directive + ">\n"}) {
      const auto checked = CheckProfile(profile);
      ASSERT_FALSE(checked) << profile;
      EXPECT_EQ(checked.error().message().rfind(expected, 0), 0u) << checked.error().message();
    }
  }
}

}  // namespace
}  // namespace voq::pkg::voq::openvpn
