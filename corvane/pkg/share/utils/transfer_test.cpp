/*
 * Drives the download and upload helpers against a scripted raw peer, so a test chooses the exact
 * bytes of the answer, even ones that stall or lie about their length. The fixture supplies a
 * scratch folder and sends the plain log to a temporary file, where the stall and progress lines
 * can be read back. A typical test starts a peer, runs one helper against its base URL, then
 * checks the returned error, the file on disk and the requests the peer recorded. Error texts are
 * compared literally, so rewording them in the helpers breaks these tests.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "corvane/pkg/share/utils/utils.h"
#include "internal/plainlog/plainlog.h"
#include "testing/fakeplatform/multipart.h"
#include "testing/fakeplatform/raw_peer.h"
#include "testing/support/support.h"

namespace voq::corvane::pkg::share::utils {
namespace {

using namespace std::chrono_literals;
using testing::fakeplatform::RawConnection;
using testing::fakeplatform::RawPeer;
using testing::fakeplatform::RawRequest;
using testing::support::Eventually;

// Builds an answer head up to and including the blank line. The length is what gets declared, not
// what is sent, so a script can promise more than it delivers: Head("200 OK", 100) followed by ten
// bytes leaves the client waiting for 90. Lines passed as extra must each bring their own "\r\n".
std::string Head(std::string_view status_line, std::uint64_t length, std::string_view extra = "") {
  return "HTTP/1.1 " + std::string(status_line) + "\r\nContent-Length: " + std::to_string(length) +
         "\r\nConnection: close\r\n" + std::string(extra) + "\r\n";
}

// A file that cannot be opened reads as an empty string, so a check for emptiness needs a separate
// check that the file exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

class TransferTest : public ::testing::Test {
 protected:
  // mkdtemp writes the chosen name over the X's in place, which is why the pattern is a mutable
  // string and not a literal. The log is redirected here, before a test body runs, so its first
  // line is caught too.
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "share-utils-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
    plain_log_ = std::tmpfile();
    voq::internal::plainlog::SetOutput(plain_log_, false);
  }
  void TearDown() override {
    // Output goes back to stderr before the file is closed; the other way round the logger would
    // still hold a closed stream.
    voq::internal::plainlog::SetOutput(stderr, true);
    std::fclose(plain_log_);
    std::filesystem::remove_all(folder_);
  }

  // Returns the whole log so far through the stream itself. It moves the stream's position, so
  // call it once the transfer has returned; while one is still logging, PlainLogSoFar is the one
  // to use.
  std::string PlainLog() {
    std::fflush(plain_log_);
    std::rewind(plain_log_);
    std::string text;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, plain_log_)) text.append(buffer, n);
    // C requires a repositioning call between reading a stream and writing to it again, and going
    // to the end makes later log lines append instead of overwriting.
    std::fseek(plain_log_, 0, SEEK_END);
    return text;
  }

  static std::unique_ptr<RawPeer> Listen(testing::fakeplatform::RawScript script) {
    auto peer = RawPeer::ListenTcp(std::move(script));
    EXPECT_TRUE(peer) << peer.error().message();
    return std::move(*peer);
  }

  // What the log holds now, read from another thread while downloads write it: pread leaves the
  // stream's own position alone.
  std::string PlainLogSoFar() const {
    std::string text;
    char buffer[4096];
    for (;;) {
      // The text gathered so far doubles as the file offset, so each round continues where the
      // last one ended. After 4096 bytes the next read starts at 4096; a read of zero bytes means
      // the end has been reached.
      const ssize_t n = ::pread(::fileno(plain_log_), buffer, sizeof buffer, static_cast<off_t>(text.size()));
      if (n <= 0) return text;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }

  std::string Path(const std::string& name) const { return folder_ + "/" + name; }

  std::string folder_;
  std::FILE* plain_log_ = nullptr;
};

TEST_F(TransferTest, DownloadWritesBodyAndSendsHeadersReplacingByCanonicalName) {
  auto peer = Listen([](RawConnection& c, const RawRequest&) { c.write(Head("200 OK", 5) + "hello"); });
  const std::string path = Path("file");
  // The map compares keys byte by byte, so "x-token" and "X-Token" are two entries. They share one
  // canonical name, and the request must therefore carry a single X-Token header.
  auto done = DownloadFile(path, peer->base_url() + "/f?sig=1", {{"x-token", "a"}, {"X-Token", "b"}});
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(ReadFile(path), "hello");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: readable and writable by the
  // owner, nothing for anyone else.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const auto requests = peer->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/f?sig=1");
  EXPECT_EQ(requests[0].header_values("X-Token").size(), 1u);
}

TEST_F(TransferTest, DownloadStallIsCutOffKeepingTheBytes) {
  auto peer = Listen([](RawConnection& c, const RawRequest&) {
    // Ten of the 100 declared bytes arrive, then wait_closed keeps the connection open in silence.
    // Closing it instead would test a truncated body, not a stall.
    c.write(Head("200 OK", 100) + "0123456789");
    c.wait_closed();
  });
  const std::string path = Path("stalled");
  // A short period keeps the test quick: the watchdog needs one full period without a new byte
  // before it cuts the transfer off.
  auto done = DownloadFile(path, peer->base_url() + "/f", {}, {.watchdog_period = 150ms});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "http: read on closed response body");
  EXPECT_EQ(ReadFile(path), "0123456789");
  EXPECT_NE(PlainLog().find("download stopped\n"), std::string::npos);
}

TEST_F(TransferTest, DownloadTrickleCompletesWithProgressLines) {
  // One byte at a time, each sent once the last has reached the file, until the watchdog has logged
  // progress: every watchdog period sees new bytes, however long the machine keeps either side
  // waiting for its turn.
  const std::string path = Path("trickle");
  // Counts the bytes sent. The peer's script raises it while the main thread is inside
  // DownloadFile, and it later tells how long the file must be.
  std::atomic<std::size_t> sent{0};
  auto peer = Listen([&](RawConnection& c, const RawRequest&) {
    if (!c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n")) return;
    // An upper limit for a download that never logs progress: after 20 seconds the script ends the
    // body normally, so the test fails on its log check instead of hanging.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (PlainLogSoFar().find("Downloading... ") == std::string::npos && std::chrono::steady_clock::now() < until) {
      // One chunk in chunked coding: the size 1 in hex, then the single byte "x".
      if (!c.write("1\r\nx\r\n")) return;
      ++sent;
      const bool arrived = Eventually([&] {
        std::error_code error;
        // The file may not exist yet when this first runs. The error_code overload then reports
        // the error instead of throwing, and the wait goes on.
        return std::filesystem::file_size(path, error) == sent.load() && !error;
      });
      if (!arrived) return;
    }
    // The zero-size chunk marks the end of the body; without it the closing connection would look
    // like a cut-off transfer.
    c.write("0\r\n\r\n");
  });
  auto done = DownloadFile(path, peer->base_url() + "/f", {}, {.watchdog_period = 1s});
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(ReadFile(path), std::string(sent.load(), 'x'));
  const std::string log = PlainLog();
  EXPECT_NE(log.find("Downloading... "), std::string::npos) << log;
  EXPECT_NE(log.find(" B complete\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("download stopped"), std::string::npos) << log;
}

TEST_F(TransferTest, DownloadFailuresAndTheirTexts) {
  auto peer = Listen([](RawConnection& c, const RawRequest&) { c.write(Head("404 Not Found", 4) + "nope"); });
  const std::string path = Path("missing");
  auto not_found = DownloadFile(path, peer->base_url() + "/f");
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error().message(), "code:404");
  // The target is created even though the answer is refused, and the four bytes of "nope" must not
  // end up in it.
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);

  // A control character in the path and an IPv6 host without its closing bracket: both fail while
  // the URL is parsed, so no server is needed.
  for (const std::string url : {"http://host/a\x01", "http://[::1/x"}) {
    auto bad = DownloadFile(Path("bad"), url);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with("CreateFormFile request fail. msg:parse \"" + url + "\": "))
        << bad.error().message();
  }

  auto refused = DownloadFile(Path("refused"), "http://127.0.0.1:1/f");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Get \"http://127.0.0.1:1/f\": ")) << refused.error().message();

  // The parent folder "none" does not exist, so opening the target fails, and the error names the
  // path.
  auto no_folder = DownloadFile(Path("none/file"), peer->base_url() + "/f");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().message(), "open " + Path("none/file") + ": no such file or directory");
}

TEST_F(TransferTest, DownloadNeverFollowsALinkAtTheTarget) {
  auto peer = Listen([](RawConnection& c, const RawRequest&) { c.write(Head("200 OK", 3) + "new"); });
  const std::string victim = Path("victim");
  // The link's target holds known content. Had the download written through the link, "keep" would
  // have become "new".
  std::ofstream(victim) << "keep";
  const std::string path = Path("link");
  std::filesystem::create_symlink(victim, path);

  auto done = DownloadFile(path, peer->base_url() + "/f");
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(ReadFile(victim), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(ReadFile(path), "new");
}

TEST_F(TransferTest, DownloadEndsWithItsContext) {
  auto context = voq::internal::task::Context::WithCancel(voq::internal::task::Context::Background());
  // The context ends while the body is under way.
  auto peer = Listen([&](RawConnection& c, const RawRequest&) {
    // One byte of 100 is sent before the cancel, so the body cannot have completed and the only
    // way out is the context. The error must then be the context's own text, not the stall text or
    // a short-body error.
    c.write(Head("200 OK", 100) + "x");
    context->cancel();
    c.wait_closed();
  });
  auto done = DownloadFile(Path("cancelled"), peer->base_url() + "/f", {}, {.context = context});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "context canceled");
}

// A server that declares a huge body or streams zeros without end cannot fill the folder: the
// download stops at its bound and takes its file with it.
TEST_F(TransferTest, DownloadPastItsBoundIsRefusedAndLeavesNoFile) {
  // 1048576 bytes, the number the expected error texts spell out.
  constexpr std::uint64_t kBound = 1024 * 1024;
  // Zeros in chunks until the client hangs up.
  auto endless = [](RawConnection& c) {
    const std::string zeros(64 * 1024, '\0');
    // The chunk size is hexadecimal: 10000 is 65536, the 64 KiB of zeros that follow. Sixteen such
    // chunks reach the bound exactly, and the seventeenth runs past it.
    const std::string chunk = "10000\r\n" + zeros + "\r\n";
    while (c.write(chunk)) {
    }
  };
  // One server behaviour and the error it must produce. The two refusals have different texts
  // because one is decided from the declared length and the other while the body arrives.
  struct Case {
    const char* name;
    testing::fakeplatform::RawScript script;
    std::string error;  // empty: the download succeeds
  };
  const Case cases[] = {
      {"a declared length past the bound",
       [](RawConnection& c, const RawRequest&) {
         // 1 << 40 is 1099511627776, the declared size quoted in the expected error.
         if (!c.write(Head("200 OK", std::uint64_t{1} << 40))) return;
         const std::string zeros(64 * 1024, '\0');
         while (c.write(zeros)) {
         }
       },
       "download too large: the answer declares 1099511627776 bytes, more than the limit of 1048576 bytes"},
      {"an endless stream without a length",
       [&](RawConnection& c, const RawRequest&) {
         if (c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n")) endless(c);
       },
       "download too large: the body runs past the limit of 1048576 bytes"},
      {"a body of exactly the bound",
       [](RawConnection& c, const RawRequest&) { c.write(Head("200 OK", kBound) + std::string(kBound, 'z')); }, ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto peer = Listen(test.script);
    const std::string path = Path("bounded");
    auto done = DownloadFile(path, peer->base_url() + "/f", {}, {.max_bytes = kBound});
    if (test.error.empty()) {
      ASSERT_TRUE(done) << done.error().message();
      // The bound is inclusive: a body of exactly 1048576 bytes is accepted and kept whole.
      EXPECT_EQ(std::filesystem::file_size(path), kBound);
      std::filesystem::remove(path);
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message(), test.error);
      // Unlike a stalled download, which keeps what arrived, a refused one must not leave a
      // partial file behind.
      EXPECT_FALSE(std::filesystem::exists(path));
    }
    peer->stop();
  }
}

TEST_F(TransferTest, TarUploadPutsTheFileAndWantsExactly200) {
  const std::string path = Path("conf.tar.gz");
  // The explicit length of 8 counts the NUL in the middle; without it the string would end after
  // "tar", and the test could not show that binary content survives.
  std::ofstream(path, std::ios::binary) << std::string("tar\0data", 8);
  for (const auto& [status, expected] : std::vector<std::pair<std::string, std::string>>{
           {"200 OK", ""}, {"201 Created", "bad status: 201 Created"}, {"500 Oops", "bad status: 500 Oops"}}) {
    // A new peer for each status, so the request count below starts from zero. The status is
    // captured by value because the script runs during the upload.
    auto peer = Listen([status](RawConnection& c, const RawRequest&) { c.write(Head(status, 0)); });
    auto done = TarFileUploadRequest(peer->base_url() + "/up", path);
    if (expected.empty()) {
      EXPECT_TRUE(done) << done.error().message();
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message(), expected);
    }
    const auto requests = peer->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/x-compressed-tar");
    EXPECT_EQ(requests[0].body, std::string("tar\0data", 8));
  }
  // The file is read before anything is sent, so the error is about the file although nothing
  // answers at that address either.
  auto missing = TarFileUploadRequest("http://127.0.0.1:1/up", Path("absent"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + Path("absent") + ": no such file or directory");
}

TEST_F(TransferTest, FormUploadSendsFileFirstThenFields) {
  const std::string path = Path("cert.pem");
  std::ofstream(path) << "PEM";
  auto peer = Listen([](RawConnection& c, const RawRequest&) { c.write(Head("200 OK", 0)); });
  // The fields are given as b, a but travel in a map sorted by name, so the parts arrive as file,
  // a, b.
  auto done = NewfileUploadRequest(peer->base_url() + "/form", "POST", path, {{"authorization", "Bearer t"}},
                                   {{"b", "2"}, {"a", "1"}});
  ASSERT_TRUE(done) << done.error().message();
  const auto requests = peer->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer t");
  auto parts = testing::fakeplatform::ParseMultipartForm(requests[0].header("Content-Type"), requests[0].body);
  ASSERT_TRUE(parts) << parts.error().message();
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ((*parts)[0].name, "file");
  EXPECT_EQ((*parts)[0].file_name, "cert.pem");
  EXPECT_EQ((*parts)[0].data, "PEM");
  EXPECT_EQ((*parts)[1].name, "a");
  EXPECT_EQ((*parts)[1].data, "1");
  EXPECT_EQ((*parts)[2].name, "b");
}

TEST_F(TransferTest, FormUploadFailureTexts) {
  const std::string path = Path("x");
  std::ofstream(path) << "x";
  auto peer =
      Listen([](RawConnection& c, const RawRequest&) { c.write(Head("500 Internal Server Error", 4) + "boom"); });
  auto failed = NewfileUploadRequest(peer->base_url() + "/form", "PUT", path);
  ASSERT_FALSE(failed);
  // The outer text wraps an inner error made of the status line and the answer's body, here
  // "boom".
  EXPECT_EQ(failed.error().message(),
            "CreateFormFile request fail. err:bad status: 500 Internal Server Error, msg: boom");

  auto refused = NewfileUploadRequest("http://127.0.0.1:1/form", "PUT", path);
  ASSERT_FALSE(refused);
  // The operation in the text is the method with only its first letter in upper case: PUT becomes
  // Put.
  EXPECT_TRUE(
      refused.error().message().starts_with("CreateFormFile request fail. msg:Put \"http://127.0.0.1:1/form\": "))
      << refused.error().message();
}

}  // namespace
}  // namespace voq::corvane::pkg::share::utils
