/*
 * Wraps one libcurl easy handle and turns each blocking request into a value that holds status,
 * headers, body and error text. A request clears the handle's options, sets them again from its
 * arguments, and lets two callbacks fill the reply while the transfer runs. The handle outlives
 * the request, and with it libcurl's connection cache. Failures are reported in the reply rather
 * than thrown.
 */
#pragma once
// A small libcurl client for tests of servers built on this package: plain requests over a Unix
// socket or TCP, with keep-alive when one client is reused, and streamed reads that the caller
// can end early (the client then closes its connection).
#include <curl/curl.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace voq::internal::web::testing {

struct Reply {
  long status = 0;
  std::string body;
  std::string raw_headers;
  std::string error;  // libcurl's text when the transfer failed

  // Returns the first match, ignoring case, or an empty string both for a missing header and for
  // an empty value. The colon's position doubles as the length check: "content-type" has 12
  // characters, so only a line with its first colon at index 12 is compared.
  [[nodiscard]] std::string header(std::string_view name) const {
    std::string_view rest = raw_headers;
    while (!rest.empty()) {
      auto end = rest.find("\r\n");
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
      auto colon = line.find(':');
      if (colon == std::string_view::npos || colon != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < colon; ++i) {
        same = same &&
               std::tolower(static_cast<unsigned char>(line[i])) == std::tolower(static_cast<unsigned char>(name[i]));
      }
      if (!same) continue;
      auto value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    return {};
  }
};

class Client {
 public:
  // Either a Unix socket path (host ignored) or a TCP port on 127.0.0.1.
  static Client Unix(std::string path) { return Client(std::move(path), 0); }
  static Client Tcp(int port) { return Client({}, port); }

  // Nulls the source's handle so that only one destructor frees it; a moved-from client can't make
  // requests.
  Client(Client&& other) noexcept : unix_path_(std::move(other.unix_path_)), port_(other.port_), curl_(other.curl_) {
    other.curl_ = nullptr;
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() {
    if (curl_) curl_easy_cleanup(curl_);
  }

  // `on_data` may return false to end the transfer early (the connection is then closed).
  Reply request(std::string_view method, std::string_view path, std::string_view body = {},
                std::vector<std::string> headers = {}, std::function<bool(std::string_view)> on_data = {}) {
    Reply reply;
    // Drops the previous request's options, including pointers to its dead locals, but keeps open
    // connections.
    curl_easy_reset(curl_);
    const std::string url =
        (unix_path_.empty() ? "http://127.0.0.1:" + std::to_string(port_) : std::string("http://unix")) +
        std::string(path);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http");
    if (!unix_path_.empty()) curl_easy_setopt(curl_, CURLOPT_UNIX_SOCKET_PATH, unix_path_.c_str());
    const std::string verb(method);
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, verb.c_str());
    // An empty POST or PUT still takes this branch, so it sends an explicit zero length. libcurl
    // doesn't copy the body, which must stay alive until the transfer ends.
    if (!body.empty() || method == "POST" || method == "PUT") {
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_slist* list = nullptr;
    for (const auto& header : headers) list = curl_slist_append(list, header.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
    struct Sink {
      Reply* reply;
      std::function<bool(std::string_view)>* on_data;
    } sink{&reply, &on_data};
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &sink);
    // The unary plus makes the lambda a plain function pointer, which the variadic
    // curl_easy_setopt needs.
    curl_easy_setopt(
        curl_, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* user) -> size_t {
          auto* s = static_cast<Sink*>(user);
          std::string_view chunk(data, size * count);
          s->reply->body.append(chunk);
          // A count short of the chunk's size makes libcurl abort with a write error, so a
          // deliberate stop also sets `error`. The refused chunk is already in `body`.
          if (*s->on_data && !(*s->on_data)(chunk)) return 0;
          return size * count;
        });
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &reply.raw_headers);
    curl_easy_setopt(
        curl_, CURLOPT_HEADERFUNCTION, +[](char* data, size_t size, size_t count, void* user) -> size_t {
          static_cast<std::string*>(user)->append(data, size * count);
          return size * count;
        });
    const CURLcode rc = curl_easy_perform(curl_);
    if (rc != CURLE_OK) reply.error = curl_easy_strerror(rc);
    // Read after failures too: a stream stopped early keeps its status, while 0 means no response
    // arrived.
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(list);
    return reply;
  }

  Reply get(std::string_view path) { return request("GET", path); }

 private:
  Client(std::string unix_path, int port) : unix_path_(std::move(unix_path)), port_(port), curl_(curl_easy_init()) {}

  // Empty selects TCP and `port_`.
  std::string unix_path_;
  int port_ = 0;
  CURL* curl_ = nullptr;
};

}  // namespace voq::internal::web::testing
