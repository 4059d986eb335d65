/*
 * Runs an openssl s_server child on loopback, and makes client handshakes against a loopback port.
 * The TlsServer constructor waits for the child to listen and tries another port when it exits
 * early; the child then belongs to the object. Handshake is independent of the class: the caller
 * brings the context with its checks, and gets the outcome as a Result instead of an exception.
 */
#include "testing/mosquitto/tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "internal/base/file.h"

namespace voq::testing::mosquitto {

TlsServer::TlsServer(std::filesystem::path folder, TlsServerOptions options) {
  // A port that was free when picked can be taken before s_server binds it. The child then exits
  // and the next round picks again; the fifth failure throws with the child's output.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreePort();
    std::vector<std::string> args = {"openssl", "s_server",
                                     "-accept", "127.0.0.1:" + std::to_string(port_),
                                     "-cert",   options.cert_file.string(),
                                     "-key",    options.key_file.string(),
                                     "-www"};
    if (!options.ca_file.empty()) args.insert(args.end(), {"-CAfile", options.ca_file.string()});
    // The capital letter matters: -Verify makes a client certificate mandatory, while -verify only
    // asks for one. The 1 is the depth of the chain.
    if (options.require_certificate) args.insert(args.end(), {"-Verify", "1"});
    args.insert(args.end(), options.versions.begin(), options.versions.end());
    const auto output = folder / ("s_server-" + std::to_string(port_) + ".log");
    process_ = std::make_unique<ChildProcess>(args, output);
    // s_server prints ACCEPT once it listens.
    WaitUntil([&] {
      return !process_->Running() || internal::base::ReadFile(output).value_or("").find("ACCEPT") != std::string::npos;
    });
    if (process_->Running()) return;
    if (attempt == 4)
      throw std::runtime_error("openssl s_server did not start:\n" + internal::base::ReadFile(output).value_or(""));
  }
}

Result<std::string> Handshake(SSL_CTX* ctx, const std::string& host, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail("socket failed");
  // Bounds each blocking read and write to 10 seconds, so a silent peer fails the handshake
  // instead of hanging the test.
  timeval bound{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return Fail("connect failed");
  }
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx), &SSL_free);
  SSL_set_fd(ssl.get(), fd);
  in6_addr ignored;
  if (inet_pton(AF_INET, host.c_str(), &ignored) != 1 && inet_pton(AF_INET6, host.c_str(), &ignored) != 1) {
    // SSL_set_tlsext_host_name, without the macro's C cast.
    SSL_ctrl(ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str()));
  }
  // OpenSSL's error queue belongs to the thread and outlives a call. Emptying it first keeps an
  // older error from being reported as this handshake's reason.
  ERR_clear_error();
  Result<std::string> result;
  if (SSL_connect(ssl.get()) == 1) {
    result = SSL_get_version(ssl.get());
    SSL_shutdown(ssl.get());
  } else {
    long verify = SSL_get_verify_result(ssl.get());
    unsigned long code = ERR_get_error();
    std::string reason =
        code != 0 && ERR_reason_error_string(code) ? ERR_reason_error_string(code) : "handshake failed";
    if (verify != X509_V_OK) reason += std::string(": ") + X509_verify_cert_error_string(verify);
    result = Fail(reason);
  }
  ERR_clear_error();
  // SSL_set_fd leaves the descriptor with the caller, so it is closed separately, once the SSL
  // that uses it is gone.
  ssl.reset();
  close(fd);
  return result;
}

}  // namespace voq::testing::mosquitto
