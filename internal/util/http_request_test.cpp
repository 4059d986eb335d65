/*
 * Runs the request helpers against a local raw peer that writes its answers byte for byte and
 * records what it received. The tests compare the status, body and error of each outcome, then the
 * headers that went over the wire. The last one gives the peer a self-signed certificate and
 * expects the call to fail before a request is sent.
 */
#include "internal/util/http_request.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "testing/fakeplatform/raw_peer.h"

namespace voq::internal::util {
namespace {

using testing::fakeplatform::RawConnection;
using testing::fakeplatform::RawPeer;
using testing::fakeplatform::RawRequest;

// Content-Length is taken from the body, so a client knows where the answer ends even on a
// connection that stays open.
std::string Answer(int status, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// The path of the request selects the answer, which lets one peer serve every case of a test.
std::unique_ptr<RawPeer> Peer() {
  auto peer = RawPeer::ListenTcp([](RawConnection& c, const RawRequest& r) {
    if (r.target == "/missing") c.write(Answer(404, "404 page not found"));
    if (r.target == "/empty") c.write(Answer(204, ""));
    if (r.target == "/ok") c.write(Answer(200, "{\"a\":1}"));
    // The status arrives, the promised body does not.
    if (r.target == "/broken") c.write("HTTP/1.1 500 X\r\nContent-Length: 9\r\n\r\nabc");
  });
  EXPECT_TRUE(peer);
  return std::move(*peer);
}

TEST(HTTPRequest, OutcomesByAnswer) {
  auto peer = Peer();
  const std::string base = peer->base_url();
  struct Case {
    std::string path;
    int status;
    std::string body;
    std::string error;  // empty: none
  };
  const Case cases[] = {
      {"/ok", 200, "{\"a\":1}", ""},
      {"/empty", 204, "", ""},
      {"/missing", 404, "404 page not found", "code:404, msg:404 page not found"},
      {"/broken", 500, "", "code: 500"},
  };
  for (const auto& c : cases) {
    const auto [status, body, error] = HTTPRequest("POST", base + c.path, "{}");
    EXPECT_EQ(status, c.status) << c.path;
    EXPECT_EQ(body, c.body) << c.path;
    EXPECT_EQ(error ? error->message() : "", c.error) << c.path;
  }

  // With the peer stopped, nothing accepts at the old address. The 400 below is therefore the
  // helper's own status for a failed transport, not one that a server sent.
  peer->stop();
  const auto [status, body, error] = HTTPRequest("GET", base + "/ok", "");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body, "");
  ASSERT_TRUE(error);
  EXPECT_NE(error->message().find("Couldn't connect to server"), std::string::npos) << error->message();
}

TEST(HTTPRequest, HeadersAndKeepAlive) {
  auto peer = Peer();
  (void)HTTPRequest("PUT", peer->base_url() + "/ok", "{\"x\":1}");
  (void)HTTPRequestV2("GET", peer->base_url() + "/ok", "", {{"authorization", "Bearer t"}, {"content-type", "text/x"}});
  // The calls above ran one after the other, so index 0 is the PUT and index 1 the GET.
  const auto requests = peer->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].body, "{\"x\":1}");
  EXPECT_EQ(requests[0].header("Connection"), "close");
  EXPECT_EQ(requests[0].header_values("Content-Type"), (std::vector<std::string>{"application/json"}));

  // A request with keep-alive carries no Connection header at all, where the first one asked for
  // "close".
  EXPECT_EQ(requests[1].header("Connection"), "");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer t");
  EXPECT_EQ(requests[1].header_values("Content-Type"), (std::vector<std::string>{"application/json", "text/x"}));
  EXPECT_EQ(CanonicalHeaderKey("x-api-KEY"), "X-Api-Key");
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");
}

TEST(HTTPRequest, UntrustedServerCertificateFails) {
  // The process id keeps test processes that run at the same time out of each other's folder.
  const auto folder = std::filesystem::temp_directory_path() / ("http-request-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  auto identity = testing::fakeplatform::MakeSelfSignedIdentity(folder.string(), "cloud");
  ASSERT_TRUE(identity) << identity.error().message();
  auto peer =
      RawPeer::ListenTcp([](RawConnection& c, const RawRequest&) { c.write(Answer(200, "secret")); }, &*identity);
  ASSERT_TRUE(peer);
  const auto [status, body, error] = HTTPRequest("GET", (*peer)->base_url() + "/", "");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body, "");
  EXPECT_TRUE(error);
  // The handshake fails on the certificate, so the peer never gets to read a request.
  EXPECT_TRUE((*peer)->requests().empty());
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace voq::internal::util
