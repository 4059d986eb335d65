/*
 * Checks the multipart parser on hand-written bodies and then through a running server with curl
 * as the client. The direct tests feed literal bytes to ParseMultipartParts and ReadMultipartForm
 * and compare names, data, error texts and where a file's content ended up. Most bodies are put
 * together from Part() and closed by the caller with "--x--", matching the boundary in kType. The
 * last test needs curl on the path and a writable temporary directory.
 */
#include "internal/web/multipart.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "internal/web/test_client.h"
#include "internal/web/web.h"

namespace voq::internal::web {
namespace {

using namespace std::chrono_literals;

const std::string kType = "multipart/form-data; boundary=x";

// Ends with the line end that the next delimiter needs, so results can be joined directly:
// Part(...) + Part(...) + "--x--" is a complete body. The disposition text goes in as it stands,
// so callers write the quotes themselves.
std::string Part(std::string_view disposition, std::string_view data) {
  return "--x\r\nContent-Disposition: form-data; " + std::string(disposition) + "\r\n\r\n" + std::string(data) + "\r\n";
}

TEST(Multipart, PartsInOrder) {
  const std::string type = R"(multipart/form-data; boundary="b-1")";
  // Packs several edge cases into one body: a preamble before the first delimiter, blanks after a
  // delimiter, a lower-case header name, escaped quotes in a filename, and a data line "--b-" that
  // is only the beginning of the boundary and so must stay data.
  const std::string body =
      "preamble\r\n"
      "--b-1\r\n"
      "Content-Disposition: form-data; name=\"sourceName\"\r\n\r\n"
      "Zelkor VOQ Client\r\n"
      "--b-1  \r\n"
      "content-disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".pem\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n"
      "line 1\r\n--b-\r\nline 2\r\n"
      "--b-1\r\n"
      "Content-Disposition: attachment; name=\"skipped\"\r\n\r\n"
      "\r\n"
      "--b-1--\r\n";
  auto parts = ParseMultipartParts(type, body);
  ASSERT_TRUE(parts) << parts.error().message();
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ((*parts)[0].name, "sourceName");
  EXPECT_FALSE((*parts)[0].file_name);
  EXPECT_EQ((*parts)[0].data, "Zelkor VOQ Client");
  EXPECT_EQ((*parts)[1].name, "file");
  EXPECT_EQ((*parts)[1].file_name, "a \"b\".pem");
  EXPECT_EQ((*parts)[1].content_type, "application/octet-stream");
  EXPECT_EQ((*parts)[1].headers.size(), 2u);
  EXPECT_EQ((*parts)[1].data, "line 1\r\n--b-\r\nline 2");
  // Only form-data parts have a form name.
  EXPECT_EQ((*parts)[2].name, "");
  // The single line end after the blank line belongs to the closing delimiter, which leaves no
  // data.
  EXPECT_EQ((*parts)[2].data, "");
}

TEST(Multipart, RefusesBrokenForms) {
  const std::string part = Part("name=\"a\"", "v");
  struct Case {
    std::string type, body, error;
  };
  // Each body goes through both functions, which must refuse it with the same message. The first
  // two cases fail on the type before the body is looked at, so their otherwise well-formed bodies
  // don't matter. "--xjunk" does begin with the delimiter "--x", and fails because neither "--"
  // nor a line end follows it.
  for (const Case& broken : {
           Case{"application/json", part + "--x--", "request Content-Type isn't multipart/form-data"},
           Case{"multipart/form-data", part + "--x--", "no multipart boundary param in Content-Type"},
           Case{kType, part, "multipart: NextPart: EOF"},  // never closed
           Case{kType, "", "multipart: NextPart: EOF"},
           Case{kType, "--x\r\nno colon\r\n\r\nv\r\n--x--", "multipart: malformed MIME header line"},
           Case{kType, "--xjunk\r\n", "multipart: malformed delimiter line"},
       }) {
    auto parts = ParseMultipartParts(broken.type, broken.body);
    ASSERT_FALSE(parts) << broken.body;
    EXPECT_EQ(parts.error().message(), broken.error);
    auto form = ReadMultipartForm(broken.type, broken.body);
    ASSERT_FALSE(form) << broken.body;
    EXPECT_EQ(form.error().message(), broken.error);
  }
  // A closing delimiter right at the start is a valid form without parts, unlike the empty body
  // above.
  auto empty = ReadMultipartForm(kType, "--x--\r\n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->value.empty() && empty->file.empty());
}

TEST(Multipart, FormValuesAndFiles) {
  const std::string body = Part("name=\"enable\"", "true") + Part("name=\"enable\"", "false") +
                           Part("name=\"caCertFile\"; filename=\"../../etc/enroll.crt\"", "CERT") +
                           Part("name=\"caCertFile\"; filename=\"second.crt\"", "2") +
                           Part("name=\"empty\"; filename=\"\"", "a value after all") +  //
                           Part("filename=\"nameless.bin\"", "skipped") + "--x--";
  auto form = ReadMultipartForm(kType, body);
  ASSERT_TRUE(form) << form.error().message();
  EXPECT_EQ(form->value.at("enable"), (std::vector<std::string>{"true", "false"}));
  ASSERT_NE(form->first_value("empty"), nullptr);
  EXPECT_EQ(*form->first_value("empty"), "a value after all");
  EXPECT_EQ(form->first_value("none"), nullptr);
  EXPECT_EQ(form->first_file("none"), nullptr);
  // Only caCertFile is a file entry: the part with an empty filename became a value, and the one
  // without a name was dropped.
  EXPECT_EQ(form->file.size(), 1u);
  ASSERT_EQ(form->file.at("caCertFile").size(), 2u);
  const FormFile* cert = form->first_file("caCertFile");
  ASSERT_NE(cert, nullptr);
  // A client's directories never reach a name that a handler may store a file under.
  EXPECT_EQ(cert->filename(), "enroll.crt");
  EXPECT_EQ(cert->size(), 4u);
  EXPECT_TRUE(cert->in_memory());
  EXPECT_EQ(cert->read().value_or("<error>"), "CERT");
}

TEST(Multipart, FilesBeyondTheMemoryBudgetGoToTemporaryFiles) {
  const std::string big(3000, 'b');
  const std::string body = Part("name=\"small\"; filename=\"s\"", "0123456789") +
                           Part("name=\"big\"; filename=\"b\"", big) +
                           Part("name=\"fits\"; filename=\"f\"", std::string(90, 'f')) + "--x--";
  // With a budget of 100, the 10 bytes of "small" leave 90, the 3000 of "big" go to a temporary
  // file without using any of it, and the 90 of "fits" take exactly what is left.
  auto form = ReadMultipartForm(kType, body, 100);
  ASSERT_TRUE(form) << form.error().message();
  const FormFile* small = form->first_file("small");
  const FormFile* spilled = form->first_file("big");
  const FormFile* fits = form->first_file("fits");
  ASSERT_TRUE(small && spilled && fits);
  EXPECT_TRUE(small->in_memory());
  EXPECT_FALSE(spilled->in_memory());
  EXPECT_TRUE(fits->in_memory());  // the rest of the budget still takes it
  EXPECT_EQ(spilled->size(), big.size());
  EXPECT_EQ(spilled->read().value_or("<error>"), big);
  // Copies share the file; it outlives the form while a copy is held.
  FormFile copy = *spilled;
  // Assigning the error destroys the form, so `small`, `spilled` and `fits` dangle from here on;
  // only `copy` may be used, as it holds its own reference to the temporary file.
  form = Fail("gone");
  EXPECT_EQ(copy.read().value_or("<error>"), big);
}

TEST(Multipart, BoundsValuesAndParts) {
  // Text values may take the budget plus 10 MiB, no more.
  const std::string value((std::size_t{10} << 20) + 101, 'v');
  auto too_big = ReadMultipartForm(kType, Part("name=\"v\"", value) + "--x--", 100);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(), "multipart: message too large");
  EXPECT_TRUE(ReadMultipartForm(kType, Part("name=\"v\"", value.substr(1)) + "--x--", 100));

  std::string many;
  // The limit is 1,000 parts, so the last of these 1,001 trips it, although their values add up to
  // only 1,001 bytes.
  for (int i = 0; i < 1001; ++i) many += Part("name=\"n\"", "1");
  auto too_many = ReadMultipartForm(kType, many + "--x--");
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message(), "multipart: message too large");
}

// A real client's upload through the server, read by a handler.
TEST(Multipart, HandlerReadsCurlUpload) {
  std::string pattern = (std::filesystem::temp_directory_path() / "web-multipart-XXXXXX").string();
  // mkdtemp replaces the X's in `pattern` itself, so it needs a writable buffer and returns the
  // finished path.
  const std::string dir = ::mkdtemp(pattern.data());
  const std::string socket = dir + "/api.sock";
  const std::string upload = dir + "/client.ovpn";
  std::ofstream(upload) << "remote example 1194\n";

  auto router = std::make_shared<Router>();
  router->set_request_log(false);
  router->POST("/upload", [](Call& call) {
    auto form = call.multipart_form();
    if (!form) return call.text(400, "wrong format: " + form.error().message());
    auto again = call.multipart_form();  // read once, the same form after
    const FormFile* file = (*form)->first_file("filename");
    const std::string* enable = (*form)->first_value("enable");
    // `*again != *form` compares pointers: the second call must give the very same form, not a
    // second parse of the body.
    if (!file || !enable || !again || *again != *form) return call.text(400, "invalid input");
    call.text(200, file->filename() + " " + *enable + " " + file->read().value_or("<error>"));
  });
  Server server(router);
  ASSERT_TRUE(server.listen_unix(socket, 0700));
  server.start();

  auto run = [&](const std::string& arguments) {
    // The connection goes through the socket, so the host "unix" in the URL is only a filler that
    // is never looked up. The arguments pass through a shell, which is why the header and JSON
    // below carry single quotes.
    const std::string command = "curl -s --unix-socket " + socket + " " + arguments + " http://unix/upload";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[256];
      while (auto n = std::fread(buffer, 1, sizeof(buffer), pipe)) output.append(buffer, n);
      ::pclose(pipe);
    }
    return output;
  };
  // The line feed at the end comes from the uploaded file, not from the handler.
  EXPECT_EQ(run("-F enable=true -F filename=@" + upload), "client.ovpn true remote example 1194\n");
  EXPECT_EQ(run("-H 'Content-Type: application/json' -d '{}'"),
            "wrong format: request Content-Type isn't multipart/form-data");

  // The server is stopped before the directory that holds its socket is removed.
  EXPECT_TRUE(server.shutdown(task::Context::WithTimeout(task::Context::Background(), 10s)));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace voq::internal::web
