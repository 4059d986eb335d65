/*
 * Runs the HTTP client's three calls, Do, Stream and Receive, against peers that write raw bytes
 * on real sockets, so each test decides exactly what the client reads and when the connection
 * ends. A test gives a script to a listening peer, calls the client with that peer's base URL,
 * then checks both the result and the requests the peer recorded. Two kinds of failure are kept
 * apart throughout: without an answer head the result itself is an error, while trouble after the
 * head leaves a valid response with body_error set. Tests of waiting calls rely on scripts that
 * hold the connection open until the client leaves.
 */
#include "internal/httpclient/client.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/fakeplatform/raw_peer.h"

namespace voq::internal::httpclient {
namespace {

using namespace std::chrono_literals;
using testing::fakeplatform::RawConnection;
using testing::fakeplatform::RawPeer;
using testing::fakeplatform::RawRequest;

// Builds a whole answer whose Content-Length is counted from the body. Each extra header must
// bring its own "\r\n", because the blank line that ends the head follows directly: Reply(201,
// "made", "X-Id: 7\r\n") gives the status line "HTTP/1.1 201 X", a length of 4, Connection: close,
// X-Id, the blank line and "made".
std::string Reply(int status, std::string_view body, std::string_view extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + std::string(extra_headers) + "\r\n" + std::string(body);
}

// A folder of its own per test, removed afterwards.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp replaces the six X's in place, so the pattern has to be a writable string and not a
    // literal.
    std::string pattern = (std::filesystem::temp_directory_path() / "httpclient-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  // Tests that need a folder declare it before their peer. Destruction runs in reverse, so the
  // peer is gone before its socket or certificate files are removed.
  ~TempFolder() { std::filesystem::remove_all(path_); }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Unwraps the listening result so that a test holds the peer itself. The returned pointer owns it,
// and the test must keep it alive for as long as it makes calls.
std::unique_ptr<RawPeer> Listen(testing::fakeplatform::RawScript script) {
  auto peer = RawPeer::ListenTcp(std::move(script));
  EXPECT_TRUE(peer) << peer.error().message();
  return std::move(*peer);
}

// A peer that answers "/finite" with `finite` and closes, and any other target with `held` and
// then holds the connection open until the client leaves.
std::unique_ptr<RawPeer> ListenFiniteAndHeld(std::string finite, std::string held) {
  // Both answers are moved into the script, which runs after this function has returned and so
  // cannot refer to its parameters.
  return Listen([finite = std::move(finite), held = std::move(held)](RawConnection& c, const RawRequest& r) {
    if (r.target == "/finite") {
      c.write(finite);
      return;
    }
    c.write(held);
    c.wait_closed();
  });
}

TEST(HttpClient, SendsMethodHeadersBodyAndReadsAnswer) {
  auto peer = Listen([](RawConnection& c, const RawRequest&) { c.write(Reply(201, "made", "X-Id: 7\r\n")); });
  // The two X-Twice entries check that a repeated name is sent as two headers in the given order,
  // neither merged nor overwritten. Turning keep_alive off is what produces the "Connection:
  // close" checked below.
  auto response = Do({.method = "PUT",
                      .url = peer->base_url() + "/a?b=c",
                      .headers = {{"Authorization", "Bearer "}, {"X-Twice", "1"}, {"X-Twice", "2"}},
                      .body = "{}",
                      .keep_alive = false});
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 201);
  // The status text joins the code and the reason from the status line, here "201" and "X".
  EXPECT_EQ(response->status_text, "201 X");
  EXPECT_EQ(response->body, "made");
  // The peer sent "X-Id", so this lookup also shows that header names match without regard to
  // case.
  EXPECT_EQ(response->Header("x-id"), "7");
  EXPECT_FALSE(response->body_error);

  const auto requests = peer->requests();
  ASSERT_EQ(requests.size(), 1u);
  const RawRequest& seen = requests[0];
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.target, "/a?b=c");
  EXPECT_EQ(seen.body, "{}");
  EXPECT_EQ(seen.header("Authorization"), "Bearer");  // the blank after it is optional white space
  EXPECT_EQ(seen.header_values("X-Twice"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(seen.header("Connection"), "close");
  // curl's form-urlencoded guess must not label a body the caller did not label.
  EXPECT_EQ(seen.header("Content-Type"), "");
  // curl can add "Expect: 100-continue" to an upload and then hold the body back for an interim
  // answer, which this peer does not send.
  EXPECT_EQ(seen.header("Expect"), "");
}

TEST(HttpClient, EmptyPostSendsZeroLengthAndGetSendsNoBody) {
  auto peer = Listen([](RawConnection& c, const RawRequest&) { c.write(Reply(204, "")); });
  ASSERT_TRUE(Do({.method = "POST", .url = peer->base_url() + "/p"}));
  // No method is set here, and the request must go out as GET.
  ASSERT_TRUE(Do({.url = peer->base_url() + "/g"}));
  const auto requests = peer->requests();
  ASSERT_EQ(requests.size(), 2u);
  // A POST without a body still has to state a length of zero. For the GET below, the empty string
  // means that the header was not sent.
  EXPECT_EQ(requests[0].header("Content-Length"), "0");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].header("Content-Length"), "");
}

TEST(HttpClient, UnixSocket) {
  TempFolder folder;
  const std::string socket = folder.path() + "/s.sock";
  // Echoing the target as the body lets the test see which path arrived through the socket.
  auto peer = RawPeer::ListenUnix(socket, [](RawConnection& c, const RawRequest& r) { c.write(Reply(200, r.target)); });
  ASSERT_TRUE(peer);
  // The connection goes to the socket path, while the URL still supplies the request target; its
  // host "unix" is not looked up.
  auto response = Do({.method = "POST", .url = "http://unix/services/auth", .unix_socket = socket, .body = "x"});
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->body, "/services/auth");
  // The folder exists but the socket file does not, so connecting fails and the result is an
  // error. Its text names the method and URL, as for a TCP call.
  auto refused = Do({.url = "http://unix/x", .unix_socket = folder.path() + "/missing.sock"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("Get \"http://unix/x\": "), std::string::npos);
}

TEST(HttpClient, TransportFailuresAndBrokenBodies) {
  // The peer promises ten bytes, sends three and hangs up: the answer arrived, its body did not.
  auto peer =
      Listen([](RawConnection& c, const RawRequest&) { c.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"); });
  auto partial = Do({.url = peer->base_url()});
  ASSERT_TRUE(partial) << partial.error().message();
  EXPECT_EQ(partial->status, 200);
  EXPECT_EQ(partial->body, "abc");
  ASSERT_TRUE(partial->body_error);
  EXPECT_EQ(partial->body_error->message(), "unexpected EOF");

  // After the stop nothing listens on that port, so the same base URL now gives a connection
  // failure and no response at all.
  peer->stop();
  auto refused = Do({.url = peer->base_url() + "/x"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Get \"" + peer->base_url() + "/x\": "))
      << refused.error().message();
}

TEST(HttpClient, RefusesOtherProtocolsAndInjection) {
  auto redirect =
      Listen([](RawConnection& c, const RawRequest&) { c.write(Reply(302, "", "Location: file:///etc/passwd\r\n")); });
  // The last three requests name the live peer but carry a line break in the method, a line break
  // in a header value, or a blank in the URL. They must be refused before anything is sent,
  // otherwise the peer would count more than the one request from "/r".
  const std::vector<Request> refused = {
      {.url = "file:///etc/passwd"},
      {.url = "ftp://127.0.0.1/x"},
      {.url = "/api/v1/x"},
      {.url = redirect->base_url() + "/r"},
      {.method = "GET /x HTTP/1.1\r\nX:", .url = redirect->base_url()},
      {.url = redirect->base_url(), .headers = {{"X", "a\r\nInjected: 1"}}},
      {.url = redirect->base_url() + "/ /x"},
  };
  for (const auto& request : refused) {
    auto response = Do(request);
    EXPECT_FALSE(response) << request.method << " " << request.url;
  }
  // Only the redirect reached the peer, and nothing followed it.
  EXPECT_EQ(redirect->requests().size(), 1u);
}

TEST(HttpClient, ContextAndTimeoutAbortAWaitingCall) {
  // The script never answers, so a call can end only through its context or its timeout.
  auto peer = Listen([](RawConnection& c, const RawRequest&) { c.wait_closed(); });
  auto context = task::Context::WithTimeout(task::Context::Background(), 100ms);
  auto late = Do({.url = peer->base_url(), .context = context});
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().message().ends_with(": context deadline exceeded")) << late.error().message();

  auto timed = Do({.url = peer->base_url(), .timeout = 100ms});
  ASSERT_FALSE(timed);

  auto cancelled = task::Context::WithCancel(nullptr);
  // The context is already cancelled when the call starts, so this covers a call that must fail
  // without waiting for a deadline.
  cancelled->cancel();
  auto early = Do({.url = peer->base_url(), .context = cancelled});
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().message().ends_with(": context canceled"));
}

TEST(HttpClient, StreamsLinesAndStopsOnRequest) {
  // The finite answer has neither a length nor chunks, so its body ends when the connection
  // closes. The held one sends two chunks of 4 bytes, "one\n" and "two\n", but no closing zero
  // chunk, so the client cannot take the body as complete.
  auto peer = ListenFiniteAndHeld("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\na\r\nb\n\nlast",
                                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\none\n\r\n4\r\ntwo\n\r\n");
  std::vector<std::string> lines;
  int head_status = 0;
  StreamHandlers collect{.on_head =
                             [&](const Response& head) {
                               head_status = head.status;
                               return true;
                             },
                         .on_line =
                             [&](std::string_view line) {
                               lines.emplace_back(line);
                               return true;
                             }};
  auto finite = Stream({.url = peer->base_url() + "/finite"}, collect);
  ASSERT_TRUE(finite) << finite.error().message();
  EXPECT_EQ(head_status, 200);
  // The body "a\r\nb\n\nlast" splits into four lines: the "\r" before a line feed is dropped, an
  // empty line is still delivered, and the unterminated "last" is handed over when the body ends.
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "", "last"}));
  // Lines go to the callback only and are not gathered in the response as well.
  EXPECT_TRUE(finite->body.empty());

  // A callback that says stop ends an endless stream at once, without error.
  lines.clear();
  auto stopped = Stream({.url = peer->base_url() + "/endless"}, {.on_line = [&](std::string_view line) {
                          lines.emplace_back(line);
                          // Returns true after "one" (1 < 2) and false after "two" (2 < 2), which
                          // stops the stream there.
                          return lines.size() < 2;
                        }});
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->body_error);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));

  // Cancelling from another thread while the stream waits for data ends it with the context's error.
  lines.clear();
  auto context = task::Context::WithCancel(nullptr);
  // Declared outside the callback because a jthread joins when destroyed. As a local of the
  // callback it would finish the cancel before the callback returned, and the stream would not be
  // waiting for data.
  std::jthread canceller;
  auto cancelled =
      Stream({.url = peer->base_url() + "/endless", .context = context}, {.on_line = [&](std::string_view line) {
               lines.emplace_back(line);
               if (lines.size() == 2) canceller = std::jthread([context] { context->cancel(); });
               return true;
             }});
  // The head had arrived before the cancel, so the call counts as answered and the cancellation
  // shows up in body_error.
  ASSERT_TRUE(cancelled);
  ASSERT_TRUE(cancelled->body_error);
  EXPECT_EQ(cancelled->body_error->message(), "context canceled");
  EXPECT_EQ(lines.size(), 2u);
}

TEST(HttpClient, ReceiveHandsTheBodyToASinkAsItArrives) {
  // The held answer is a head and a first piece: only a client that hands pieces over as they
  // arrive ever sees that piece.
  auto peer = ListenFiniteAndHeld("HTTP/1.1 200\r\nContent-Length: 10\r\nConnection: close\r\n\r\n0123456789",
                                  "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
  std::string received;
  int head_status = 0;
  const BodySink collect{.on_head =
                             [&](const Response& head) {
                               head_status = head.status;
                               return true;
                             },
                         .on_data = [&](std::string_view bytes) -> Result<> {
                           received.append(bytes);
                           return {};
                         }};
  auto whole = Receive({.url = peer->base_url() + "/finite"}, collect);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(head_status, 200);
  EXPECT_EQ(received, "0123456789");
  EXPECT_TRUE(whole->body.empty());
  EXPECT_FALSE(whole->body_error);
  EXPECT_EQ(whole->status_text, "200 OK");  // the usual reason where the server gave none

  // A sink that refuses a piece ends the call with its error at once.
  received.clear();
  // No on_head is given: the head callback is optional, and without it the body is delivered
  // whatever the status. The target "/held" gets the unfinished answer, so the call can return
  // only because the sink refuses the piece.
  auto refused = Receive({.url = peer->base_url() + "/held"}, {.on_data = [&](std::string_view bytes) -> Result<> {
                           received.append(bytes);
                           return Fail("no space left on device");
                         }});
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->status_text, "201 Created");
  ASSERT_TRUE(refused->body_error);
  EXPECT_EQ(refused->body_error->message(), "no space left on device");
  EXPECT_EQ(received, "first");

  // A head that the caller does not want ends the call before the body, and that is no error.
  bool data_seen = false;
  // The answer is 201, so on_head returns false. The peer has already sent "first", which must
  // still not reach on_data.
  auto declined =
      Receive({.url = peer->base_url() + "/held"}, {.on_head = [](const Response& head) { return head.status == 200; },
                                                    .on_data = [&](std::string_view) -> Result<> {
                                                      data_seen = true;
                                                      return {};
                                                    }});
  ASSERT_TRUE(declined) << declined.error().message();
  EXPECT_EQ(declined->status, 201);
  EXPECT_FALSE(declined->body_error);
  EXPECT_FALSE(data_seen);
}

TEST(HttpClient, AnOutsideCancelCutsAReceiveOff) {
  // Ended from another thread while the body is held up: the call ends at once, the piece that
  // arrived delivered, the context's error as the body's.
  auto peer = Listen([](RawConnection& c, const RawRequest&) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst");
    c.wait_closed();
  });
  auto context = task::Context::WithCancel(nullptr);
  std::string received;
  std::jthread canceller;
  auto cut =
      Receive({.url = peer->base_url(), .context = context}, {.on_data = [&](std::string_view bytes) -> Result<> {
                received.append(bytes);
                // The comparison is with everything received so far, so it holds once, when all
                // five bytes are there, even if they come in several pieces.
                if (received == "first") canceller = std::jthread([context] { context->cancel(); });
                return {};
              }});
  ASSERT_TRUE(cut) << cut.error().message();
  ASSERT_TRUE(cut->body_error);
  EXPECT_EQ(cut->body_error->message(), "context canceled");
  EXPECT_EQ(received, "first");

  // Ended while the call still waits for the head: no answer arrived.
  auto waiting = task::Context::WithCancel(nullptr);
  // The script cancels only after the peer has read the request, so the call is certainly past
  // connecting and sending when the context ends.
  auto silent = Listen([waiting](RawConnection& c, const RawRequest&) {
    waiting->cancel();
    c.wait_closed();
  });
  // With no callbacks at all the call is still valid. As no head came, the error is in the result
  // itself and carries the method and URL, unlike the bare "context canceled" in body_error above.
  auto early = Receive({.url = silent->base_url() + "/f", .context = waiting}, {});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "Get \"" + silent->base_url() + "/f\": context canceled");
}

TEST(HttpClient, MultipartKeepsPartOrder) {
  TempFolder folder;
  const std::string file = folder.path() + "/key.pem";
  // The temporary stream is closed at the end of this statement, so the content is on disk before
  // the upload reads it.
  std::ofstream(file) << "FILE-CONTENT";
  auto peer = Listen([](RawConnection& c, const RawRequest&) { c.write(Reply(200, "")); });
  // The caller's "application/json" must give way to the multipart type: without the boundary in
  // that header the server could not split the body.
  auto response = Do({.method = "PUT",
                      .url = peer->base_url() + "/upload",
                      .headers = {{"Content-Type", "application/json"}},
                      .form = {FormPart::Field("first", "1"), FormPart::File("file", file),
                               FormPart::FileData("mem", "b.txt", "MEM"), FormPart::Field("last", "z")}});
  ASSERT_TRUE(response) << response.error().message();
  const RawRequest seen = peer->requests().at(0);
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_TRUE(seen.header("Content-Type").starts_with("multipart/form-data; boundary=")) << seen.header("Content-Type");
  const std::string& body = seen.body;
  const auto first = body.find("name=\"first\"");
  // Only the last component of the path is sent as the file name, not the folder.
  const auto file_part = body.find("name=\"file\"; filename=\"key.pem\"");
  const auto memory_part = body.find("name=\"mem\"; filename=\"b.txt\"");
  const auto last = body.find("name=\"last\"");
  // These checks must come before the comparisons. npos is the largest value, so a missing last
  // part would otherwise pass as coming after all the others.
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(file_part, std::string::npos);
  ASSERT_NE(memory_part, std::string::npos);
  ASSERT_NE(last, std::string::npos);
  EXPECT_LT(first, file_part);
  EXPECT_LT(file_part, memory_part);
  EXPECT_LT(memory_part, last);
  EXPECT_NE(body.find("FILE-CONTENT"), std::string::npos);

  // A file that cannot be opened fails the whole call with the system's error text; the part is
  // not sent empty or left out.
  auto missing =
      Do({.method = "POST", .url = peer->base_url(), .form = {FormPart::File("f", folder.path() + "/none")}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("No such file or directory"), std::string::npos);
}

TEST(HttpClient, VerifiesServerAgainstPoolAndExtraCA) {
  TempFolder folder;
  auto identity = testing::fakeplatform::MakeSelfSignedIdentity(folder.path(), "server");
  ASSERT_TRUE(identity) << identity.error().message();
  auto peer =
      RawPeer::ListenTcp([](RawConnection& c, const RawRequest&) { c.write(Reply(200, "secure")); }, &*identity);
  ASSERT_TRUE(peer);
  // The certificate is self-signed and not among the system's authorities, so verification has to
  // fail until the caller supplies it.
  auto untrusted = Do({.url = (*peer)->base_url()});
  EXPECT_FALSE(untrusted);
  // Being self-signed, the certificate serves as its own authority, so naming it as the CA file is
  // enough.
  auto trusted = Do({.url = (*peer)->base_url(), .tls = {.ca_file = identity->cert_file}});
  ASSERT_TRUE(trusted) << trusted.error().message();
  EXPECT_EQ(trusted->body, "secure");

  // A configuration of the caller's own decides as well: here it trusts the server by adding its
  // certificate to the context's store; a failing one fails the call.
  auto trust_server = [&](void* ssl_context) -> Result<> {
    auto* context = static_cast<SSL_CTX*>(ssl_context);
    // OpenSSL returns 1 on success here; anything else is turned into an error of the hook.
    if (SSL_CTX_load_verify_locations(context, identity->cert_file.c_str(), nullptr) != 1) return Fail("cannot load");
    return {};
  };
  auto configured = Do({.url = (*peer)->base_url(), .tls = {.configure_context = trust_server}});
  ASSERT_TRUE(configured) << configured.error().message();
  EXPECT_EQ(configured->body, "secure");

  // One hook returns an error and the other throws. Both have to end as a failed result, as an
  // exception that left Do would fail the test.
  const std::function<Result<>(void*)> failing[] = {
      [](void*) -> Result<> { return Fail("refused"); },
      [](void*) -> Result<> { throw std::runtime_error("thrown"); },
  };
  for (const auto& configure : failing) {
    // The CA file that made the earlier call succeed is given again, so only the hook can be the
    // reason for the failure.
    auto refused =
        Do({.url = (*peer)->base_url(), .tls = {.ca_file = identity->cert_file, .configure_context = configure}});
    EXPECT_FALSE(refused);
  }
}

}  // namespace
}  // namespace voq::internal::httpclient
