/*
 * Checks the TLS configuration both by its stored values and by real handshakes with local test
 * servers. The suite creates its certificates and two servers once, while each test gets a fresh
 * log stream. Most tests change one field of a working device source and watch whether GetTLS
 * fails, only logs, or yields a configuration that the handshake then refuses. The last test feeds
 * handmade blocks to DecryptPEMBlock directly.
 */
#include "internal/orvanta/certmgmt/tls_certificate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>

#include "internal/base/file.h"
#include "internal/orvanta/certmgmt/logger.h"
#include "testing/mosquitto/pki.h"
#include "testing/mosquitto/process.h"
#include "testing/mosquitto/tls_server.h"

namespace voq::internal::orvanta::certmgmt {
namespace {

namespace tm = ::voq::testing::mosquitto;
using ::testing::AnyOf;
using ::testing::HasSubstr;

class TLSCertificateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder comes first, because the certificates are written into it, and the servers are
    // started with the paths of those certificates.
    dir_ = std::make_unique<tm::TempDir>("certmgmt-test");
    certs_ = std::make_unique<tm::Certificates>(tm::MakeCertificates(dir_->path()));
    // The default s_server offers TLS 1.3 and 1.2; the second one 1.2 only.
    server_ = std::make_unique<tm::TlsServer>(
        dir_->path(), tm::TlsServerOptions{C().server.cert, C().server.key, C().ca.cert, true, {}});
    server_12_ = std::make_unique<tm::TlsServer>(
        dir_->path(), tm::TlsServerOptions{C().server.cert, C().server.key, C().ca.cert, true, {"-tls1_2"}});
  }
  static void TearDownTestSuite() {
    // Goes backwards through the setup: the servers end before the certificates and the folder
    // they use are released.
    server_.reset();
    server_12_.reset();
    certs_.reset();
    dir_.reset();
  }
  void SetUp() override {
    log_ = std::make_shared<std::ostringstream>();
    // A new stream for each test, so a search in the log finds no lines of an earlier one.
    SetLoggerForTesting(util::LogNewWithSink(std::make_shared<spdlog::sinks::ostream_sink_mt>(*log_), true));
  }

  static const tm::Certificates& C() { return *certs_; }
  static TLSCertificate Device() { return {C().ca.cert, C().client.cert, C().client.key, std::nullopt}; }
  // An unreadable file gives an empty text, which then shows up as a failed check in the test that
  // uses it.
  static std::string Read(const std::filesystem::path& path) { return internal::base::ReadFile(path).value_or(""); }

  // Makes a context for "localhost" from the configuration and returns the name of the negotiated
  // protocol, such as "TLSv1.2", or the error of the step that failed.
  static Result<std::string> Dial(const pkg::voq::cert::TLSConfig& config, const tm::TlsServer& server) {
    auto ctx = config.NewContext("localhost");
    if (!ctx) return std::unexpected(ctx.error());
    return tm::Handshake(ctx->get(), "localhost", server.port());
  }

  std::shared_ptr<std::ostringstream> log_;
  static inline std::unique_ptr<tm::TempDir> dir_;
  static inline std::unique_ptr<tm::Certificates> certs_;
  static inline std::unique_ptr<tm::TlsServer> server_, server_12_;
};

TEST_F(TLSCertificateTest, GetTLSPinsExactlyOneVersion) {
  // The empty version and "1.4" stand for unknown texts, which end up at 1.2.
  struct Case {
    std::string version;
    int expected;
  } cases[] = {{"1.2", TLS1_2_VERSION}, {"", TLS1_2_VERSION},    {"1.4", TLS1_2_VERSION},
               {"1.3", TLS1_3_VERSION}, {"1.1", TLS1_1_VERSION}, {"1.0", TLS1_VERSION}};
  for (const auto& c : cases) {
    auto config = Device().GetTLS(8883, "localhost", c.version, true);
    ASSERT_TRUE(config) << c.version << ": " << config.error().message();
    EXPECT_EQ(config->MinVersion(), c.expected) << c.version;
    EXPECT_EQ(config->MaxVersion(), c.expected) << c.version;
    // Asks OpenSSL's own context as well, so the pin is checked where it takes effect and not only
    // in the values that the configuration reports.
    EXPECT_EQ(SSL_CTX_get_min_proto_version(config->ctx()), c.expected);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(config->ctx()), c.expected);
    ASSERT_TRUE(config->Certificate());
  }
}

TEST_F(TLSCertificateTest, GetTLSNegotiatesThePinnedVersionOnly) {
  auto v12 = Device().GetTLS(8883, "localhost", "1.2", true);
  ASSERT_TRUE(v12);
  // The server would take 1.3; the configuration insists on 1.2.
  auto version = Dial(*v12, *server_);
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_EQ(*version, "TLSv1.2");

  auto v13 = Device().GetTLS(8883, "localhost", "1.3", true);
  ASSERT_TRUE(v13);
  EXPECT_EQ(Dial(*v13, *server_).value_or(""), "TLSv1.3");
  // The client insists on 1.3 and this server offers only 1.2, so they share no version and the
  // handshake fails.
  EXPECT_FALSE(Dial(*v13, *server_12_));
}

TEST_F(TLSCertificateTest, WithoutTheCAFileTheServerIsNotTrusted) {
  TLSCertificate source = Device();
  // The system pool does not know the CA made for this suite. GetTLS therefore still succeeds, and
  // the refusal comes only when the server's certificate is verified.
  source.CaPath.clear();
  auto config = source.GetTLS(8883, "localhost", "1.2", true);
  ASSERT_TRUE(config);
  auto refused = Dial(*config, *server_);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("certificate verify failed"));

  // An unreadable CA file is only logged: the system pool alone is trusted.
  source.CaPath = (dir_->path() / "missing-ca.crt").string();
  config = source.GetTLS(8883, "localhost", "1.2", true);
  ASSERT_TRUE(config);
  EXPECT_FALSE(Dial(*config, *server_));
  EXPECT_THAT(log_->str(), HasSubstr("[INFO]"));
  EXPECT_THAT(log_->str(), HasSubstr(" - [origin:certificate mgmt] - get cert err, msg: open " + source.CaPath +
                                     ": no such file or directory\n"));
}

TEST_F(TLSCertificateTest, MissingKeyFileIsLoggedAndFailsTheKeyPair) {
  TLSCertificate source = Device();
  source.KeyPath = (dir_->path() / "missing.key").string();
  auto config = source.GetTLS(8883, "localhost", "1.2", true);
  ASSERT_FALSE(config);
  // The unread key file leaves an empty key text, so the returned error speaks of missing PEM
  // data; the path and the reason appear only in the log.
  EXPECT_EQ(config.error().message(), "tls: failed to find any PEM data in key input");
  EXPECT_THAT(log_->str(), HasSubstr("[origin:certificate mgmt] - get key err, msg: open " + source.KeyPath +
                                     ": no such file or directory\n"));

  // Without a certificate path no key pair is built at all.
  source.CertPath.clear();
  // The key path still names a missing file, yet the call succeeds: without both paths GetTLS
  // opens neither file.
  config = source.GetTLS(8883, "localhost", "1.2", true);
  ASSERT_TRUE(config);
  EXPECT_FALSE(config->Certificate());
}

TEST_F(TLSCertificateTest, EncryptedKeyWithPassphrase) {
  const TLSCertificate source{C().ca.cert, C().client.cert, C().client_key_encrypted, C().passphrase};
  const std::string cert = Read(C().client.cert), encrypted = Read(C().client_key_encrypted);
  // Makes sure that the test key has the legacy headers; a key encrypted in another format would
  // not reach the decryption under test.
  ASSERT_THAT(encrypted, HasSubstr("Proc-Type: 4,ENCRYPTED"));

  auto pair = source.X509KeyPair(cert, encrypted, C().passphrase);
  ASSERT_TRUE(pair) << pair.error().message();
  auto plain = pkg::voq::cert::X509KeyPair(cert, Read(C().client.key));
  ASSERT_TRUE(plain);
  // Compares the key objects and not the texts: a result of 1 means that the decrypted key equals
  // the one from the plain file.
  EXPECT_EQ(EVP_PKEY_eq(pair->PrivateKey.get(), plain->PrivateKey.get()), 1);

  // A wrong passphrase almost always breaks the padding; when it happens to look right, the
  // decrypted bytes are no key.
  auto wrong = source.X509KeyPair(cert, encrypted, "not-the-passphrase");
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().message(),
              AnyOf("x509: decryption password incorrect", "tls: failed to parse private key"));

  // A passphrase for a key that is not encrypted is a mistake too.
  auto unencrypted = source.X509KeyPair(cert, Read(C().client.key), C().passphrase);
  ASSERT_FALSE(unencrypted);
  EXPECT_EQ(unencrypted.error().message(), "x509: no DEK-Info header in block");
  // With no key text the certificate becomes the first block and lacks the encryption header; with
  // both texts empty there is no block at all.
  EXPECT_FALSE(source.X509KeyPair(cert, "", C().passphrase));
  EXPECT_FALSE(source.X509KeyPair("", "", C().passphrase));

  // End to end: the decrypted key authenticates the device.
  auto config = source.GetTLS(8883, "localhost", "1.2", true);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(Dial(*config, *server_12_).value_or("failed"), "TLSv1.2");
  TLSCertificate wrong_source = source;
  wrong_source.Passphrase = "wrong";
  EXPECT_FALSE(wrong_source.GetTLS(8883, "localhost", "1.2", true));
  // An empty passphrase counts as none.
  TLSCertificate empty_passphrase{C().ca.cert, C().client.cert, C().client.key, ""};
  EXPECT_TRUE(empty_passphrase.GetTLS(8883, "localhost", "1.2", true));
}

TEST(DecryptPEMBlock, RejectsMalformedHeaders) {
  using pkg::voq::cert::PemBlock;
  // Each row breaks one thing, in the order of the checks: no comma, an unknown cipher, an IV that
  // is not hex, an IV of 2 bytes, and data of 15 bytes.
  struct Case {
    std::string dek, bytes, error;
  } cases[] = {
      {"AES-256-CBC", std::string(16, 'x'), "x509: malformed DEK-Info header"},
      {"RC4,00", std::string(16, 'x'), "x509: unknown encryption mode"},
      {"AES-256-CBC,zz", std::string(16, 'x'), "x509: malformed DEK-Info header"},
      {"AES-256-CBC,0011", std::string(16, 'x'), "x509: incorrect IV size"},
      {"AES-256-CBC,00112233445566778899AABBCCDDEEFF", std::string(15, 'x'),
       "x509: encrypted PEM data is not a multiple of the block size"},
  };
  for (const auto& c : cases) {
    PemBlock block{"RSA PRIVATE KEY", {{"Proc-Type", "4,ENCRYPTED"}, {"DEK-Info", c.dek}}, c.bytes};
    // The passphrase plays no part here, since each row is refused before a key is derived from
    // it.
    auto plain = DecryptPEMBlock(block, "pass");
    ASSERT_FALSE(plain) << c.dek;
    EXPECT_EQ(plain.error().message(), c.error);
  }
}

}  // namespace
}  // namespace voq::internal::orvanta::certmgmt
