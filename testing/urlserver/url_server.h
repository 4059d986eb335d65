#pragma once
// The places that the cloud hands the device for configuration transfers, faked: one HTTP service
// on loopback that is also reachable over HTTPS with a server certificate of a test root. It hands
// out upload places (the "jsonUrl" and "tarUrl" of an export), keeps every PUT to them and answers
// 200, and download places (the "downloadUrl" of an import) that serve given bytes. Each URL
// carries a query, as a pre-signed link does. The routes are the fakes' scripted routes, so a test
// scripts another status, a delay or a hang for any place by its path.
//
//   auto urls = UrlServer::Start({.folder = temp});
//   const std::string tar = (*urls)->upload_url("tar", /*tls=*/true);
//   ... the client trusts (*urls)->ca_file() ...
//   auto puts = (*urls)->uploads("tar");
#include <memory>
#include <string>
#include <vector>

#include "internal/errors/error.h"
#include "testing/fakecloud/tls_front.h"
#include "testing/fakeplatform/service.h"

namespace voq::testing::urlserver {

using fakeplatform::LoggedRequest;
using fakeplatform::ScriptedService;

struct UrlServerOptions {
  // An existing folder for the test root and the server certificate (made with openssl).
  std::string folder;
};

class UrlServer {
 public:
  [[nodiscard]] static Result<std::unique_ptr<UrlServer>> Start(const UrlServerOptions& options);
  ~UrlServer();
  UrlServer(const UrlServer&) = delete;
  UrlServer& operator=(const UrlServer&) = delete;

  // The route path of a place: "/files/" + name.
  [[nodiscard]] static std::string Path(const std::string& name);

  // An upload place: every PUT to it is kept and answered 200 with an empty body.
  [[nodiscard]] std::string upload_url(const std::string& name, bool tls = false);
  // A download place that answers GET with the bytes.
  [[nodiscard]] std::string download_url(const std::string& name, std::string bytes, bool tls = false);
  // The PUTs that reached the place, in order.
  [[nodiscard]] std::vector<LoggedRequest> uploads(const std::string& name);

  // The test root that signed the HTTPS certificate (names "localhost" and 127.0.0.1).
  [[nodiscard]] const std::string& ca_file() const { return ca_file_; }
  [[nodiscard]] ScriptedService& service() { return service_; }
  // Closes both listeners; safe to call more than once.
  void stop();

 private:
  UrlServer() = default;
  [[nodiscard]] std::string url(const std::string& name, bool tls) const;

  ScriptedService service_{"urls"};
  std::unique_ptr<fakecloud::TlsFront> front_;
  std::string ca_file_;
};

}  // namespace voq::testing::urlserver
