#include "pkg/voq/cert/tls_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "internal/base/file.h"
#include "pkg/voq/cert/key_pair.h"
#include "pkg/voq/cert/new_tls_config.h"
#include "testing/mosquitto/pki.h"
#include "testing/mosquitto/process.h"
#include "testing/mosquitto/tls_server.h"

namespace voq::pkg::voq::cert {
namespace {

namespace tm = ::voq::testing::mosquitto;
using ::testing::HasSubstr;

class CertTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<tm::TempDir>("cert-test");
    certs_ = std::make_unique<tm::Certificates>(tm::MakeCertificates(dir_->path()));
  }
  static void TearDownTestSuite() {
    certs_.reset();
    dir_.reset();
  }
  static std::string Read(const std::filesystem::path& path) { return internal::base::ReadFile(path).value_or(""); }
  static const tm::Certificates& C() { return *certs_; }

  // A server that wants a client certificate signed by the test CA.
  static std::unique_ptr<tm::TlsServer> Server(const tm::KeyFiles& server, std::vector<std::string> versions = {}) {
    return std::make_unique<tm::TlsServer>(
        dir_->path(), tm::TlsServerOptions{server.cert, server.key, C().ca.cert, true, std::move(versions)});
  }

  static inline std::unique_ptr<tm::TempDir> dir_;
  static inline std::unique_ptr<tm::Certificates> certs_;
};

TEST_F(CertTest, KeyPairReadsChainsAndKeysOfEitherKind) {
  auto ec = X509KeyPair(Read(C().client.cert), Read(C().client.key));
  ASSERT_TRUE(ec) << ec.error().message();
  EXPECT_EQ(ec->Certificate.size(), 1u);
  auto rsa = X509KeyPair(Read(C().client_rsa.cert), Read(C().client_rsa.key));
  ASSERT_TRUE(rsa) << rsa.error().message();
  // A chain file: the leaf, then the CA; text and other blocks around them are skipped.
  auto chain = X509KeyPair("comment\n" + Read(C().client.cert) + Read(C().ca.cert), Read(C().client.key));
  ASSERT_TRUE(chain) << chain.error().message();
  ASSERT_EQ(chain->Certificate.size(), 2u);
  EXPECT_EQ(X509_cmp(chain->Certificate[0].get(), ec->Certificate[0].get()), 0);
}

TEST_F(CertTest, KeyPairErrors) {
  const std::string cert = Read(C().client.cert), key = Read(C().client.key);
  struct Case {
    std::string cert, key, error;
  } cases[] = {
      {"", key, "tls: failed to find any PEM data in certificate input"},
      {key, cert, "PEM inputs may have been switched"},
      {cert, "", "tls: failed to find any PEM data in key input"},
      {cert, cert, "tls: found a certificate rather than a key"},
      {cert, Read(C().client_rsa.key), "tls: private key does not match public key"},
      // Without the passphrase an encrypted key is unreadable (and never prompts for one).
      {cert, Read(C().client_key_encrypted), "tls: failed to parse private key"},
      {"-----BEGIN CERTIFICATE-----\naGk=\n-----END CERTIFICATE-----\n", key, "x509: malformed certificate"},
  };
  for (const auto& c : cases) {
    auto pair = X509KeyPair(c.cert, c.key);
    ASSERT_FALSE(pair) << c.error;
    EXPECT_THAT(pair.error().message(), HasSubstr(c.error));
  }
}

TEST_F(CertTest, NewTLSConfigTrustsTheSystemPoolPlusTheGivenCAs) {
  auto server = Server(C().server);
  auto config = NewTLSConfig(Read(C().ca.cert), Read(C().client.cert), Read(C().client.key));
  ASSERT_TRUE(config) << config.error().message();
  ASSERT_TRUE(config->Certificate());
  // The library's default range: the newest version both sides speak.
  EXPECT_EQ(config->MinVersion(), 0);
  EXPECT_EQ(config->MaxVersion(), 0);
  for (std::string host : {"localhost", "127.0.0.1"}) {
    auto ctx = config->NewContext(host);
    ASSERT_TRUE(ctx);
    auto version = tm::Handshake(ctx->get(), host, server->port());
    ASSERT_TRUE(version) << host << ": " << version.error().message();
    EXPECT_EQ(*version, "TLSv1.3");
  }

  // The system pool alone does not know the test CA.
  auto untrusting = NewTLSConfig("", Read(C().client.cert), Read(C().client.key));
  ASSERT_TRUE(untrusting);
  auto refused = tm::Handshake(untrusting->NewContext("localhost")->get(), "localhost", server->port());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("certificate verify failed"));
}

TEST_F(CertTest, ServerNameMustMatchTheHostDialled) {
  auto wrong_name = Server(C().wrong_name_server);
  auto config = NewTLSConfig(Read(C().ca.cert), Read(C().client.cert), Read(C().client.key));
  ASSERT_TRUE(config);
  auto refused = tm::Handshake(config->NewContext("localhost")->get(), "localhost", wrong_name->port());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("hostname mismatch"));
  EXPECT_TRUE(tm::Handshake(config->NewContext("elsewhere.example")->get(), "elsewhere.example", wrong_name->port()));

  // An IP address is matched against the certificate's IP addresses only.
  auto ip_refused = tm::Handshake(config->NewContext("127.0.0.2")->get(), "127.0.0.2", Server(C().server)->port());
  ASSERT_FALSE(ip_refused);
  EXPECT_THAT(ip_refused.error().message(), HasSubstr("IP address mismatch"));

  EXPECT_FALSE(config->NewContext(""));

  // The shared context checks a name only once a connection is given one.
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(config->ctx()), &SSL_free);
  ASSERT_TRUE(TLSConfig::ConfigureConnection(ssl.get(), "localhost"));
  EXPECT_EQ(X509_VERIFY_PARAM_get0_host(SSL_get0_param(ssl.get()), 0), std::string("localhost"));
}

TEST_F(CertTest, NewTLSConfigWithoutCertificateTextHasNoClientCertificate) {
  auto config = NewTLSConfig(Read(C().ca.cert), "", Read(C().client.key));
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_FALSE(config->Certificate());
  EXPECT_EQ(SSL_CTX_get0_certificate(config->ctx()), nullptr);

  auto bad = NewTLSConfig("", Read(C().client.cert), Read(C().client_rsa.key));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "tls: private key does not match public key");
}

TEST_F(CertTest, CurlTransfersUseTheConfiguration) {
  auto server = Server(C().server);
  auto config = NewTLSConfig(Read(C().ca.cert), Read(C().client.cert), Read(C().client.key));
  ASSERT_TRUE(config);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto get = [&](const TLSConfig* use) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    std::string url = "https://localhost:" + std::to_string(server->port()) + "/";
    std::string body;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(
        curl.get(), CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
          static_cast<std::string*>(out)->append(data, size * count);
          return size * count;
        });
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 20000L);
    if (use != nullptr) {
      EXPECT_EQ(use->UseWithCurl(curl.get()), CURLE_OK);
    }
    CURLcode code = curl_easy_perform(curl.get());
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    return std::make_pair(code, status);
  };
  auto with = get(&*config);
  EXPECT_EQ(with.first, CURLE_OK);
  EXPECT_EQ(with.second, 200);
  // Without it curl knows neither the CA nor a client certificate.
  EXPECT_NE(get(nullptr).first, CURLE_OK);
}

}  // namespace
}  // namespace voq::pkg::voq::cert
