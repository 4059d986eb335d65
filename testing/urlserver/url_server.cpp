/*
 * Runs one HTTP service on a loopback port that the system picks and puts a TLS front before it,
 * so the same scripted routes answer over both schemes. Start works in a fixed order, because the
 * front needs the certificate's files and the port on which the service listens. The functions
 * that make a place script its route and return its URL; uploads reads the recorded requests back
 * by the same path.
 */
#include "testing/urlserver/url_server.h"

#include <exception>

#include "testing/mosquitto/pki.h"

namespace voq::testing::urlserver {

Result<std::unique_ptr<UrlServer>> UrlServer::Start(const UrlServerOptions& options) {
  std::unique_ptr<UrlServer> server(new UrlServer());
  mosquitto::KeyFiles root;
  mosquitto::KeyFiles certificate;
  // The certificate helpers report failure by exception; it is turned into an error result here.
  try {
    mosquitto::TestPKI pki(options.folder);
    root = pki.MakeCA("url-root");
    certificate = pki.IssueServer(root, "url-server", {"DNS:localhost", "IP:127.0.0.1"});
  } catch (const std::exception& e) {
    return Fail(std::string("url server certificates: ") + e.what());
  }
  server->ca_file_ = root.cert.string();
  if (auto listening = server->service_.listen_tcp("127.0.0.1", 0); !listening) {
    // An early return destroys the server, and its destructor stops whatever was already started.
    return std::unexpected(listening.error());
  }
  server->service_.start();
  auto front = fakecloud::TlsFront::Start({.cert_file = certificate.cert.string(),
                                           .key_file = certificate.key.string(),
                                           .backend_port = server->service_.port()});
  if (!front) return std::unexpected(front.error());
  server->front_ = std::move(*front);
  return server;
}

UrlServer::~UrlServer() {
  stop();
}

void UrlServer::stop() {
  // The front is missing when Start failed before it was made.
  if (front_) front_->stop();
  service_.stop();
}

std::string UrlServer::Path(const std::string& name) {
  return "/files/" + name;
}

std::string UrlServer::url(const std::string& name, bool tls) const {
  const std::string origin = tls ? "https://localhost:" + std::to_string(front_->port())
                                 : "http://127.0.0.1:" + std::to_string(service_.port());
  return origin + Path(name) + "?X-Amz-Expires=300&X-Amz-Signature=5e1ec7ed";
}

std::string UrlServer::upload_url(const std::string& name, bool tls) {
  service_.routes().respond(
      "PUT", Path(name), [](const LoggedRequest&) { return fakeplatform::Answer{.status = 200, .content_type = ""}; });
  return url(name, tls);
}

std::string UrlServer::download_url(const std::string& name, std::string bytes, bool tls) {
  // The handler owns the bytes and copies them into each answer, so the place can be fetched
  // repeatedly.
  service_.routes().respond("GET", Path(name), [bytes = std::move(bytes)](const LoggedRequest&) {
    return fakeplatform::Answer{.status = 200, .body = bytes, .content_type = "application/octet-stream"};
  });
  return url(name, tls);
}

std::vector<LoggedRequest> UrlServer::uploads(const std::string& name) {
  return service_.routes().requests("PUT", Path(name));
}

}  // namespace voq::testing::urlserver
