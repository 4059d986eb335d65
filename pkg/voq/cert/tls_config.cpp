#include "pkg/voq/cert/tls_config.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <string>

#include "pkg/voq/cert/pem.h"

namespace voq::pkg::voq::cert {
namespace {

bool IsIPAddress(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

std::string BareHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

Result<void> SetExpectedName(X509_VERIFY_PARAM* param, std::string_view host) {
  std::string name = BareHost(host);
  if (name.empty()) return Fail("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
  int ok = 0;
  if (IsIPAddress(name)) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  }
  if (ok != 1) return Fail(OpenSSLFailure("tls: cannot verify the server name " + name));
  return {};
}

CURLcode CurlContextCallback(CURL* /*curl*/, void* ssl_ctx, void* userptr) {
  const auto* config = static_cast<const TLSConfig*>(userptr);
  if (config == nullptr || !config->ConfigureContext(static_cast<SSL_CTX*>(ssl_ctx))) return CURLE_SSL_CERTPROBLEM;
  return CURLE_OK;
}

}  // namespace

std::string TakeOpenSSLError() {
  unsigned long code = ERR_get_error();
  std::string text;
  if (code != 0) {
    // The reason alone ("certificate verify failed") reads better than the whole error line.
    if (const char* reason = ERR_reason_error_string(code); reason != nullptr) {
      text = reason;
    } else {
      char buffer[256];
      ERR_error_string_n(code, buffer, sizeof buffer);
      text = buffer;
    }
  }
  ERR_clear_error();
  return text;
}

std::string OpenSSLFailure(std::string_view what) {
  std::string reason = TakeOpenSSLError();
  std::string text(what);
  if (!reason.empty()) text.append(": ").append(reason);
  return text;
}

Result<CertPoolRef> SystemCertPool() {
  CertPoolRef pool(X509_STORE_new());
  if (!pool) return Fail(OpenSSLFailure("x509: cannot make a certificate pool"));
  if (X509_STORE_set_default_paths(pool.get()) != 1) {
    return Fail(OpenSSLFailure("x509: failed to load system roots"));
  }
  return pool;
}

bool AppendCertsFromPEM(X509_STORE* pool, std::string_view pem) {
  bool added = false;
  for (const auto& block : DecodeAllPem(pem)) {
    if (block.Type != "CERTIFICATE" || !block.Headers.empty()) continue;
    const auto* p = reinterpret_cast<const unsigned char*>(block.Bytes.data());
    X509Ref certificate(d2i_X509(nullptr, &p, static_cast<long>(block.Bytes.size())));
    if (certificate && X509_STORE_add_cert(pool, certificate.get()) == 1) added = true;
  }
  ERR_clear_error();
  return added;
}

Result<TLSConfig> TLSConfig::Make(CertPoolRef roots, std::optional<KeyPair> certificate, int min_version,
                                  int max_version) {
  TLSConfig config;
  if (!roots) {
    roots = CertPoolRef(X509_STORE_new());
    if (!roots) return Fail(OpenSSLFailure("x509: cannot make a certificate pool"));
  }
  config.roots_ = std::move(roots);
  config.certificate_ = std::move(certificate);
  config.min_version_ = min_version;
  config.max_version_ = max_version;
  config.ctx_ = SslCtxRef(SSL_CTX_new(TLS_client_method()));
  if (!config.ctx_) return Fail(OpenSSLFailure("tls: cannot make a client context"));
  if (auto applied = config.ConfigureContext(config.ctx_.get()); !applied) return std::unexpected(applied.error());
  return config;
}

Result<void> TLSConfig::ConfigureContext(SSL_CTX* ctx) const {
  SSL_CTX_set1_cert_store(ctx, roots_.get());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_min_proto_version(ctx, min_version_) != 1 || SSL_CTX_set_max_proto_version(ctx, max_version_) != 1) {
    return Fail(OpenSSLFailure("tls: unsupported protocol version"));
  }
  if (certificate_) {
    const auto& chain = certificate_->Certificate;
    if (chain.empty() || !certificate_->PrivateKey) return Fail("tls: incomplete client certificate");
    if (SSL_CTX_use_certificate(ctx, chain.front().get()) != 1 || SSL_CTX_clear_chain_certs(ctx) != 1) {
      return Fail(OpenSSLFailure("tls: cannot use the client certificate"));
    }
    for (std::size_t i = 1; i < chain.size(); ++i) {
      if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1) {
        return Fail(OpenSSLFailure("tls: cannot use the client certificate chain"));
      }
    }
    if (SSL_CTX_use_PrivateKey(ctx, certificate_->PrivateKey.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
      return Fail(OpenSSLFailure("tls: cannot use the client key"));
    }
  }
  return {};
}

Result<SslCtxRef> TLSConfig::NewContext(std::string_view host) const {
  SslCtxRef ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Fail(OpenSSLFailure("tls: cannot make a client context"));
  if (auto applied = ConfigureContext(ctx.get()); !applied) return std::unexpected(applied.error());
  if (auto named = SetExpectedName(SSL_CTX_get0_param(ctx.get()), host); !named) {
    return std::unexpected(named.error());
  }
  return ctx;
}

Result<void> TLSConfig::ConfigureConnection(SSL* ssl, std::string_view host) {
  if (auto named = SetExpectedName(SSL_get0_param(ssl), host); !named) return named;
  std::string name = BareHost(host);
  if (!IsIPAddress(name) && SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, name.data()) != 1) {
    return Fail(OpenSSLFailure("tls: cannot set the server name"));
  }
  return {};
}

CURLcode TLSConfig::UseWithCurl(CURL* curl) const {
  CURLcode code = curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &CurlContextCallback);
  if (code != CURLE_OK) return code;
  return curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, static_cast<const void*>(this));
}

}  // namespace voq::pkg::voq::cert
