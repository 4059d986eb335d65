#include "corvane/pkg/share/utils/transfer.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <sstream>

#include "internal/base/text.h"
#include "internal/httpclient/client.h"

namespace voq::corvane::pkg::share::utils {
namespace {

namespace base = voq::internal::base;
namespace httpclient = voq::internal::httpclient;

// What surrounds the parts of a status line and a header's value.
constexpr std::string_view kHeaderBlanks = " \t\r\n";

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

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

class CutterAttachment {
 public:
  CutterAttachment(Cutter* cutter, CURLM* multi) : cutter_(cutter) {
    if (cutter_ != nullptr) cutter_->attach([multi] { curl_multi_wakeup(multi); });
  }
  CutterAttachment(const CutterAttachment&) = delete;
  CutterAttachment& operator=(const CutterAttachment&) = delete;
  ~CutterAttachment() {
    if (cutter_ != nullptr) cutter_->detach();
  }

 private:
  Cutter* cutter_;
};

// The reason phrase of a status, for answers whose status line carries none (HTTP/2).
std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

struct State {
  const Exchange& exchange;
  CURL* easy = nullptr;
  Outcome outcome{};
  bool head_done = false;
  bool stopped = false;  // on_head asked to end the exchange
  std::string status_line{};
  std::string location{};
  std::optional<Error> data_error{};
  std::exception_ptr exception{};
};

bool FinishHead(State& state) {
  if (state.head_done) return true;
  long status = 0;
  curl_easy_getinfo(state.easy, CURLINFO_RESPONSE_CODE, &status);
  state.head_done = true;
  state.outcome.status = static_cast<int>(status);
  // "HTTP/1.1 201 Created" gives "201 Created"; a bare code gets the standard phrase.
  std::string text = std::string(base::TrimSet(state.status_line, kHeaderBlanks));
  const auto blank = text.find(' ');
  text = blank == std::string::npos
             ? std::string()
             : std::string(base::TrimSet(std::string_view(text).substr(blank + 1), kHeaderBlanks));
  if (text.find(' ') == std::string::npos) {
    text = std::to_string(status);
    if (const auto reason = ReasonPhrase(static_cast<int>(status)); !reason.empty()) text += " " + std::string(reason);
  }
  state.outcome.status_text = std::move(text);
  if (state.exchange.on_head) {
    try {
      if (!state.exchange.on_head(state.outcome.status)) {
        state.stopped = true;
        return false;
      }
    } catch (...) {
      state.exception = std::current_exception();
      return false;
    }
  }
  return true;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto& state = *static_cast<State*>(user);
  const std::string_view line(data, size * count);
  if (base::StartsWithNoCase(line, "HTTP/")) {
    state.status_line = std::string(line);
    state.location.clear();
    state.head_done = false;
    return line.size();
  }
  if (base::StartsWithNoCase(line, "location:")) state.location = base::TrimSet(line.substr(9), kHeaderBlanks);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(state.easy, CURLINFO_RESPONSE_CODE, &status);
    const bool followed = httpclient::IsRedirect(status) && !state.location.empty();
    if (status >= 200 && !followed && !FinishHead(state)) return 0;
  }
  return line.size();
}

size_t OnWrite(char* data, size_t size, size_t count, void* user) {
  auto& state = *static_cast<State*>(user);
  const std::size_t length = size * count;
  if (!state.head_done && !FinishHead(state)) return CURL_WRITEFUNC_ERROR;
  const Exchange& exchange = state.exchange;
  if (exchange.cutter != nullptr && exchange.cutter->cut_off()) return CURL_WRITEFUNC_ERROR;
  if (exchange.context && exchange.context->done()) return CURL_WRITEFUNC_ERROR;
  if (!exchange.on_data) {
    state.outcome.body.append(data, length);
    return length;
  }
  try {
    if (auto accepted = exchange.on_data(std::string_view(data, length)); !accepted) {
      state.data_error = accepted.error();
      return CURL_WRITEFUNC_ERROR;
    }
  } catch (...) {
    state.exception = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

// Adds the exchange's CA file to the store that already holds the system pool.
CURLcode AddTrust(CURL*, void* ssl_context, void* user) {
  const auto* ca_file = static_cast<const std::string*>(user);
  if (SSL_CTX_load_verify_locations(static_cast<SSL_CTX*>(ssl_context), ca_file->c_str(), nullptr) != 1) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

}  // namespace

void Cutter::cut() {
  cut_.store(true);
  std::lock_guard lock(mutex_);
  if (wake_) wake_();
}

void Cutter::attach(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

void Cutter::detach() {
  std::lock_guard lock(mutex_);
  wake_ = nullptr;
}

std::optional<Error> CheckRequest(std::string_view method, std::string_view url) {
  const bool token = !method.empty() && std::all_of(method.begin(), method.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || (u != 0 && std::strchr("!#$%&'*+-.^_`|~", u) != nullptr);
  });
  if (!token) return Error("net/http: invalid method \"" + std::string(method) + "\"");
  const std::string quoted = "parse \"" + std::string(url) + "\": ";
  if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return Error(quoted + "net/url: invalid control character in URL");
  }
  if (url.empty()) return Error(quoted + "empty url");
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return Error(quoted + "out of memory");
  const std::string text(url);
  const CURLUcode code =
      curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE);
  if (code != CURLUE_OK) {
    std::string reason = curl_url_strerror(code);
    if (!reason.empty()) reason.front() = static_cast<char>(std::tolower(static_cast<unsigned char>(reason.front())));
    return Error(quoted + reason);
  }
  return std::nullopt;
}

Result<Outcome> Perform(const Exchange& exchange) {
  internal::httpclient::GlobalInit();
  const std::string op = httpclient::Operation(exchange.method);
  const std::string prefix = op + " \"" + exchange.url + "\": ";
  if (!base::StartsWithNoCase(exchange.url, "http://") && !base::StartsWithNoCase(exchange.url, "https://")) {
    const auto colon = exchange.url.find("://");
    return Fail(prefix + "unsupported protocol scheme \"" +
                (colon == std::string::npos ? std::string() : exchange.url.substr(0, colon)) + "\"");
  }
  if (exchange.context && exchange.context->done()) return Fail(prefix + exchange.context->err());

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return Fail(prefix + "cannot create a transfer");
  CURL* const handle = easy.get();
  State state{.exchange = exchange, .easy = handle};
  char error_text[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(handle, CURLOPT_URL, exchange.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  if (!exchange.environment_proxy) curl_easy_setopt(handle, CURLOPT_PROXY, "");
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &OnWrite);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!exchange.ca_file.empty()) {
    // The extra trust goes into this transfer's own store; a shared cached store must not see it.
    curl_easy_setopt(handle, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &AddTrust);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &exchange.ca_file);
  }
  // Large files: let the socket buffer more than curl's 16 KiB default per callback.
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 256L * 1024L);

  const std::string& method = exchange.method;
  if (exchange.body) {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(exchange.body->size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, exchange.body->data());
    if (method != "POST") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto append = [&headers](const std::string& line) {
    if (curl_slist* grown = curl_slist_append(headers.get(), line.c_str())) {
      (void)headers.release();
      headers.reset(grown);
    }
  };
  bool has_content_type = false;
  for (const auto& [name, value] : exchange.headers) {
    // A header that would split the request is dropped rather than sent.
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) continue;
    if (base::StartsWithNoCase(name, "content-type") && name.size() == 12) has_content_type = true;
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  if (exchange.body && !has_content_type) append("Content-Type:");
  append("Expect:");
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());

  Attachment attachment(multi.get(), handle);
  CutterAttachment cut_wake(exchange.cutter, multi.get());
  internal::task::Context::Hook context_wake;
  if (exchange.context) {
    CURLM* const waker = multi.get();
    context_wake = exchange.context->on_cancel([waker] { curl_multi_wakeup(waker); });
  }
  CURLcode result = CURLE_OK;
  bool finished = false;
  bool aborted = false;
  while (true) {
    int running = 0;
    if (const CURLMcode code = curl_multi_perform(multi.get(), &running); code != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      std::snprintf(error_text, sizeof error_text, "%s", curl_multi_strerror(code));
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
    if ((exchange.context && exchange.context->done()) || (exchange.cutter && exchange.cutter->cut_off())) {
      aborted = true;
      break;
    }
    curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
  }
  context_wake.reset();
  if (state.exception) std::rethrow_exception(state.exception);
  if (!state.head_done && result == CURLE_OK && !aborted) FinishHead(state);
  if (state.exception) std::rethrow_exception(state.exception);
  if (state.stopped) return std::move(state.outcome);

  std::optional<std::string> failure;
  if (exchange.context && exchange.context->done() && (aborted || result != CURLE_OK)) {
    failure = exchange.context->err();
  } else if (exchange.cutter && exchange.cutter->cut_off() && (aborted || result != CURLE_OK)) {
    failure = "http: read on closed response body";
  } else if (state.data_error) {
    failure = state.data_error->message();
  } else if (result == CURLE_PARTIAL_FILE && state.head_done) {
    failure = "unexpected EOF";
  } else if (result != CURLE_OK) {
    failure = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(result));
  }
  if (failure) {
    if (!state.head_done) return Fail(prefix + *failure);
    state.outcome.body_error = Error(*failure);
  }
  return std::move(state.outcome);
}

}  // namespace voq::corvane::pkg::share::utils
