#pragma once
// The agent's one HTTP client, over libcurl. Every call builds its own transfer and closes it before
// returning, so calls share nothing and may run on any thread at the same time.
//
// libcurl is initialised process-wide (curl_global_init) on the first call, under std::call_once;
// GlobalInit() may be called at the top of main to do it before any thread starts. The same step
// ignores SIGPIPE for the process: a peer that closes a TLS connection must not kill the daemon
// (OpenSSL writes with plain write(2)).
//
// Only http and https are spoken, also after a redirect. Proxies from the environment are used only
// where a request asks for them. TLS always verifies the server against the system pool and, when
// given, an extra CA file.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/error.h"
#include "internal/task/context.h"

namespace voq::internal::httpclient {

// Header lines in the order they are sent or were received; a name may repeat.
using Headers = std::vector<std::pair<std::string, std::string>>;

// One part of a multipart/form-data body. Parts are sent in the order given.
struct FormPart {
  std::string name{};
  std::string data{};          // a field's value, or a file part's content given in memory
  std::string file_path{};     // when set, the part's content is read from this file
  std::string file_name{};     // when set (or file_path is), the part carries filename=
  std::string content_type{};  // empty: none for fields, application/octet-stream for files

  static FormPart Field(std::string name, std::string value);
  // A file part read from disk; the file name sent is the path's last element.
  static FormPart File(std::string name, std::string path);
  // A file part whose content is in memory.
  static FormPart FileData(std::string name, std::string file_name, std::string content);
};

struct TlsOptions {
  std::string ca_file{};  // trusted in addition to the system pool
  // Client certificate and key, as files or as PEM text (the text wins when both are set).
  std::string cert_file{};
  std::string key_file{};
  std::string cert_pem{};
  std::string key_pem{};
  std::string key_password{};
  // A TLS configuration of the caller's own, applied to each OpenSSL context (an SSL_CTX*) that the
  // transfer makes, after the CA file: it may set the trusted roots, a client certificate and the
  // protocol versions. curl still checks the host name. An error fails the call's handshake. It
  // runs on the calling thread.
  std::function<Result<>(void* ssl_context)> configure_context{};
};

struct Request {
  std::string method = "GET";  // empty means GET
  std::string url{};           // http:// or https:// only
  std::string unix_socket{};   // when set, every connection dials this socket; the URL's host is a placeholder
  Headers headers{};
  std::optional<std::string> body{};     // none: no body (POST, PUT and PATCH then send an empty one)
  std::vector<FormPart> form{};          // when not empty, a multipart/form-data body replaces `body`
  bool keep_alive = true;                // false: "Connection: close" and no reuse
  bool follow_redirects = true;          // up to 10, http and https only
  bool environment_proxy = false;        // true: the proxy that http_proxy, https_proxy, ... name
  std::chrono::milliseconds timeout{0};  // bound on the whole call; 0 for none
  TlsOptions tls{};
  // The outside cancel: ending it, from any thread, aborts the transfer promptly; null for none.
  task::ContextPtr context{};
  // A streamed line longer than this fails the stream rather than growing without bound.
  std::size_t max_line_bytes = 16 * 1024 * 1024;
};

struct Response {
  int status = 0;
  // "201 Created": the code and the reason the server gave, or the usual reason where it gave none.
  std::string status_text{};
  Headers headers{};
  std::string body{};  // empty for streamed calls and calls with a byte sink
  // Set when the status and headers arrived but the body did not arrive whole (the peer closed the
  // connection, the context ended, ...). `body` then holds what was read.
  std::optional<Error> body_error{};

  // The first value of a header, by case-insensitive name; empty when absent.
  [[nodiscard]] std::string Header(std::string_view name) const;
};

// One call. An error means no answer arrived (bad request, refused, no such host, TLS failure, the
// context ended or the time limit passed before the headers); its text names the method and URL and
// gives curl's reason, e.g. `Get "http://127.0.0.1:1/x": Failed to connect to ...`.
[[nodiscard]] Result<Response> Do(const Request& request);

// A long-lived answer read line by line. on_head runs once when the status and headers are in;
// on_line runs for each line of the body without its line end ("\n" or "\r\n"), and for a last line
// without one. Either returning false ends the call early, which is not an error. The stream also
// ends when the context ends (body_error is then the context's error). Both callbacks run on the
// calling thread; an exception they throw ends the call and propagates.
struct StreamHandlers {
  std::function<bool(const Response& head)> on_head{};
  std::function<bool(std::string_view line)> on_line{};
};
[[nodiscard]] Result<Response> Stream(const Request& request, const StreamHandlers& handlers);

// An answer whose body goes to a sink as it arrives instead of into memory (whole files). on_head
// runs once when the status and headers are in; false ends the call there, which is not an error.
// on_data receives the body piece by piece; an error it returns ends the call with that error as
// body_error. Without on_data the body is collected in `body`. Ending the request's context cuts the
// transfer off (body_error is then the context's error). Both callbacks run on the calling thread;
// an exception they throw ends the call and propagates.
struct BodySink {
  std::function<bool(const Response& head)> on_head{};
  std::function<Result<>(std::string_view bytes)> on_data{};
};
[[nodiscard]] Result<Response> Receive(const Request& request, const BodySink& sink);

// The (status, text, error) triple that the request helpers built on this client return.
struct Reply {
  int status = 0;
  std::string body{};
  std::optional<Error> error{};
};

// Initialises libcurl once for the process; safe to call many times.
void GlobalInit();

// The word that opens a failed transfer's error text, as the agent's logs have always shown it:
// "Get", "Post", ... (the method with only its first letter in upper case).
[[nodiscard]] std::string Operation(std::string_view method);
// Whether an answer with this status is a redirect that a followed transfer goes on from.
[[nodiscard]] bool IsRedirect(long status);
// Whether the text is an HTTP token, as a method and a header name must be.
[[nodiscard]] bool IsToken(std::string_view text);
// Whether a request may carry this header: a token for a name, a value without line breaks or NUL.
// Do and its siblings refuse a request with any other header.
[[nodiscard]] bool IsValidHeader(std::string_view name, std::string_view value);

}  // namespace voq::internal::httpclient
