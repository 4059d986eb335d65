#include "internal/httpclient/client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include "internal/base/text.h"

namespace voq::internal::httpclient {
namespace {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;
using MimeHandle = std::unique_ptr<curl_mime, MimeDeleter>;

// Keeps an easy handle attached to a multi handle for the life of the transfer.
class Attachment {
 public:
  Attachment(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) { curl_multi_add_handle(multi_, easy_); }
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;
  ~Attachment() { curl_multi_remove_handle(multi_, easy_); }

 private:
  CURLM* multi_;
  CURL* easy_;
};

bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return IsTokenChar(c); });
}

bool IsHeaderValue(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

struct Transfer {
  const Request& request;
  const StreamHandlers* stream = nullptr;  // null: collect the body
  CURL* easy = nullptr;
  Response response{};
  bool head_done = false;  // the final status and headers are in
  bool body_started = false;
  bool stopped = false;  // a callback asked to end the call
  std::string pending_line{};
  std::optional<Error> local_error{};
  std::exception_ptr exception{};
};

// Marks the headers of the answer that will not be followed as complete, once.
bool FinishHead(Transfer& transfer) {
  if (transfer.head_done) return true;
  long status = 0;
  curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = static_cast<int>(status);
  transfer.head_done = true;
  if (transfer.stream != nullptr && transfer.stream->on_head) {
    try {
      if (!transfer.stream->on_head(transfer.response)) {
        transfer.stopped = true;
        return false;
      }
    } catch (...) {
      transfer.exception = std::current_exception();
      return false;
    }
  }
  return true;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (base::StartsWithNoCase(line, "HTTP/")) {
    // A new answer (after 100 Continue or a redirect) starts over.
    transfer.response.headers.clear();
    transfer.head_done = false;
    return line.size();
  }
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    const bool followed =
        transfer.request.follow_redirects && IsRedirect(status) && !transfer.response.Header("Location").empty();
    if (status >= 200 && !followed && !FinishHead(transfer)) return 0;
    return line.size();
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    transfer.response.headers.emplace_back(std::string(base::TrimSet(line.substr(0, colon), " \t\r\n")),
                                           std::string(base::TrimSet(line.substr(colon + 1), " \t\r\n")));
  }
  return line.size();
}

bool DeliverLine(Transfer& transfer, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!transfer.stream->on_line) return true;
  try {
    if (!transfer.stream->on_line(line)) {
      transfer.stopped = true;
      return false;
    }
  } catch (...) {
    transfer.exception = std::current_exception();
    return false;
  }
  return true;
}

size_t OnWrite(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  transfer.body_started = true;
  if (!transfer.head_done && !FinishHead(transfer)) return CURL_WRITEFUNC_ERROR;
  const auto& context = transfer.request.context;
  if (context && context->done()) return CURL_WRITEFUNC_ERROR;
  if (transfer.stream == nullptr) {
    transfer.response.body.append(data, length);
    return length;
  }
  std::string_view chunk(data, length);
  while (!chunk.empty()) {
    const auto newline = chunk.find('\n');
    if (newline == std::string_view::npos) {
      transfer.pending_line.append(chunk);
      break;
    }
    bool delivered;
    if (transfer.pending_line.empty()) {
      delivered = DeliverLine(transfer, chunk.substr(0, newline));
    } else {
      transfer.pending_line.append(chunk.substr(0, newline));
      delivered = DeliverLine(transfer, transfer.pending_line);
      transfer.pending_line.clear();
    }
    if (!delivered) return CURL_WRITEFUNC_ERROR;
    chunk.remove_prefix(newline + 1);
  }
  if (transfer.pending_line.size() > transfer.request.max_line_bytes) {
    transfer.local_error = Error("line too long");
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

CURLcode ConfigureContext(CURL*, void* ssl_context, void* user) {
  const auto* tls = static_cast<const TlsOptions*>(user);
  // Adds to the store that already holds the system pool, rather than replacing it.
  if (!tls->ca_file.empty() &&
      SSL_CTX_load_verify_locations(static_cast<SSL_CTX*>(ssl_context), tls->ca_file.c_str(), nullptr) != 1) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  if (tls->configure_context) {
    // Nothing may unwind through curl's C frames.
    try {
      if (!tls->configure_context(ssl_context)) return CURLE_SSL_CERTPROBLEM;
    } catch (...) {
      return CURLE_SSL_CERTPROBLEM;
    }
  }
  return CURLE_OK;
}

Result<void> CheckReadable(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return Fail("open " + path + ": " + std::strerror(errno));
  std::fclose(file);
  return {};
}

Result<void> Validate(const Request& request, const std::string& method) {
  if (!IsToken(method)) return Fail("invalid method \"" + method + "\"");
  if (!base::StartsWithNoCase(request.url, "http://") && !base::StartsWithNoCase(request.url, "https://")) {
    const auto colon = request.url.find("://");
    return Fail("unsupported protocol scheme \"" + (colon == std::string::npos ? "" : request.url.substr(0, colon)) +
                "\"");
  }
  if (!IsHeaderValue(request.url) || request.url.find(' ') != std::string::npos) {
    return Fail("invalid URL \"" + request.url + "\"");
  }
  for (const auto& [name, value] : request.headers) {
    if (!IsToken(name)) return Fail("invalid header field name \"" + name + "\"");
    if (!IsHeaderValue(value)) return Fail("invalid header field value for \"" + name + "\"");
  }
  for (const auto& part : request.form) {
    if (!IsHeaderValue(part.name) || !IsHeaderValue(part.file_name) || !IsHeaderValue(part.content_type)) {
      return Fail("invalid form part \"" + part.name + "\"");
    }
    if (!part.file_path.empty()) {
      if (auto readable = CheckReadable(part.file_path); !readable) return readable;
    }
  }
  return {};
}

Result<Response> Run(const Request& request, const StreamHandlers* stream) {
  GlobalInit();
  const std::string method = request.method.empty() ? "GET" : request.method;
  const std::string op = Operation(method);
  if (auto valid = Validate(request, method); !valid) {
    return Fail(op + " \"" + request.url + "\": " + valid.error().message());
  }
  if (request.context && request.context->done())
    return Fail(op + " \"" + request.url + "\": " + request.context->err());

  HeaderList headers;
  MimeHandle mime;
  EasyHandle easy(curl_easy_init());
  MultiHandle multi(curl_multi_init());
  if (!easy || !multi) return Fail(op + " \"" + request.url + "\": cannot create a transfer");
  CURL* const handle = easy.get();

  Transfer transfer{.request = request, .stream = stream, .easy = handle};
  char error_text[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_PROXY, "");
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &OnWrite);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.unix_socket.empty()) curl_easy_setopt(handle, CURLOPT_UNIX_SOCKET_PATH, request.unix_socket.c_str());
  if (request.timeout.count() > 0) curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, long(request.timeout.count()));
  if (request.follow_redirects) {
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
  }
  if (!request.keep_alive) curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);

  const TlsOptions& tls = request.tls;
  if (!tls.ca_file.empty() || tls.configure_context) {
    // The extra trust goes into this transfer's own store; a shared cached store must not see it.
    curl_easy_setopt(handle, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &ConfigureContext);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &tls);
  }
  curl_blob cert_blob{const_cast<char*>(tls.cert_pem.data()), tls.cert_pem.size(), CURL_BLOB_COPY};
  curl_blob key_blob{const_cast<char*>(tls.key_pem.data()), tls.key_pem.size(), CURL_BLOB_COPY};
  if (!tls.cert_pem.empty()) {
    curl_easy_setopt(handle, CURLOPT_SSLCERT_BLOB, &cert_blob);
  } else if (!tls.cert_file.empty()) {
    curl_easy_setopt(handle, CURLOPT_SSLCERT, tls.cert_file.c_str());
  }
  if (!tls.key_pem.empty()) {
    curl_easy_setopt(handle, CURLOPT_SSLKEY_BLOB, &key_blob);
  } else if (!tls.key_file.empty()) {
    curl_easy_setopt(handle, CURLOPT_SSLKEY, tls.key_file.c_str());
  }
  if (!tls.cert_pem.empty() || !tls.cert_file.empty()) curl_easy_setopt(handle, CURLOPT_SSLCERTTYPE, "PEM");
  if (!tls.key_password.empty()) curl_easy_setopt(handle, CURLOPT_KEYPASSWD, tls.key_password.c_str());

  // The method. POST goes through curl's own POST so that a 303 turns into a GET as it should.
  const bool has_form = !request.form.empty();
  const bool wants_body = request.body.has_value() || method == "POST" || method == "PUT" || method == "PATCH";
  static const std::string kEmpty;
  const std::string& body = request.body ? *request.body : kEmpty;
  if (has_form) {
    mime.reset(curl_mime_init(handle));
    for (const auto& form_part : request.form) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      curl_mime_name(part, form_part.name.c_str());
      if (!form_part.file_path.empty()) {
        curl_mime_filedata(part, form_part.file_path.c_str());
      } else {
        curl_mime_data(part, form_part.data.data(), form_part.data.size());
      }
      if (!form_part.file_name.empty()) curl_mime_filename(part, form_part.file_name.c_str());
      if (!form_part.content_type.empty()) {
        curl_mime_type(part, form_part.content_type.c_str());
      } else if (!form_part.file_path.empty() || !form_part.file_name.empty()) {
        curl_mime_type(part, "application/octet-stream");
      }
    }
    curl_easy_setopt(handle, CURLOPT_MIMEPOST, mime.get());
    if (method != "POST") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else if (wants_body) {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
    if (method != "POST") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // Headers: the caller's, in order; curl's own defaults only where they do no harm.
  bool has_content_type = false;
  auto append = [&headers](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown != nullptr) {
      (void)headers.release();
      headers.reset(grown);
    }
  };
  for (const auto& [name, value] : request.headers) {
    if (base::EqualFold(name, "Content-Type")) {
      if (has_form) continue;  // curl writes the multipart type with its boundary
      has_content_type = true;
    }
    // "Name;" is curl's way to send a header whose value is empty.
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!has_form && !has_content_type && wants_body) append("Content-Type:");  // no form-urlencoded guess
  append("Expect:");
  if (!request.keep_alive) append("Connection: close");
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());

  // Drive the transfer; ending the context wakes the poll at once.
  const task::ContextPtr& context = request.context;
  Attachment attachment(multi.get(), handle);
  task::Context::Hook wake;
  if (context) {
    CURLM* const waker = multi.get();
    wake = context->on_cancel([waker] { curl_multi_wakeup(waker); });
  }
  CURLcode result = CURLE_OK;
  bool finished = false;
  bool aborted = false;
  while (true) {
    int running = 0;
    const CURLMcode multi_code = curl_multi_perform(multi.get(), &running);
    if (multi_code != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      std::snprintf(error_text, sizeof error_text, "%s", curl_multi_strerror(multi_code));
      finished = true;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
      if (message->msg == CURLMSG_DONE) {
        result = message->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    if (context && context->done()) {
      aborted = true;
      break;
    }
    curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
  }
  wake.reset();
  if (transfer.exception) std::rethrow_exception(transfer.exception);

  if (!transfer.head_done && result == CURLE_OK && !aborted) FinishHead(transfer);
  if (transfer.exception) std::rethrow_exception(transfer.exception);
  if (transfer.stopped) return std::move(transfer.response);

  std::optional<std::string> failure;
  if (aborted || (context && context->done() && result != CURLE_OK)) {
    failure = context->err();
  } else if (transfer.local_error) {
    failure = transfer.local_error->message();
  } else if (result != CURLE_OK) {
    failure = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(result));
  }
  if (failure) {
    if (!transfer.head_done) return Fail(op + " \"" + request.url + "\": " + *failure);
    transfer.response.body_error = Error(*failure);
    return std::move(transfer.response);
  }
  if (stream != nullptr && !transfer.pending_line.empty()) {
    std::string last = std::move(transfer.pending_line);
    DeliverLine(transfer, last);
    if (transfer.exception) std::rethrow_exception(transfer.exception);
  }
  return std::move(transfer.response);
}

}  // namespace

FormPart FormPart::Field(std::string name, std::string value) {
  return FormPart{.name = std::move(name), .data = std::move(value)};
}

FormPart FormPart::File(std::string name, std::string path) {
  const auto slash = path.find_last_of('/');
  std::string file_name = slash == std::string::npos ? path : path.substr(slash + 1);
  return FormPart{.name = std::move(name), .file_path = std::move(path), .file_name = std::move(file_name)};
}

FormPart FormPart::FileData(std::string name, std::string file_name, std::string content) {
  return FormPart{.name = std::move(name), .data = std::move(content), .file_name = std::move(file_name)};
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (base::EqualFold(key, name)) return value;
  }
  return {};
}

std::string Operation(std::string_view method) {
  std::string op(method);
  for (std::size_t i = 0; i < op.size(); ++i) {
    const auto c = static_cast<unsigned char>(op[i]);
    op[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return op;
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

Result<Response> Do(const Request& request) {
  return Run(request, nullptr);
}

Result<Response> Stream(const Request& request, const StreamHandlers& handlers) {
  return Run(request, &handlers);
}

}  // namespace voq::internal::httpclient
