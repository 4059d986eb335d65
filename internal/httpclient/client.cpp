/*
 * Carries out HTTP requests over libcurl and hands the answer back whole, line by line or piece by
 * piece. Do, Stream and Receive differ only in the BodyHandling they pass to Run, which makes one
 * Call per request. The Call checks the request, sets up an easy handle and drives it through a
 * multi handle of its own, while curl calls back into OnHeader and OnWrite on the same thread.
 * Those callbacks cannot return an error or throw through curl, so they leave the outcome in the
 * Call's fields, and conclude() turns it into a Response, an Error or a rethrown exception.
 */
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

// The deleters give each curl object to the function that frees its kind; unique_ptr skips them
// for a null pointer, so a handle that could not be created needs no special case.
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
  // A copy would detach the same easy handle a second time.
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;
  // curl wants an easy handle taken out of its multi handle before either is cleaned up, and this
  // does it on every way out of the scope.
  ~Attachment() { curl_multi_remove_handle(multi_, easy_); }

 private:
  CURLM* multi_;
  CURL* easy_;
};

bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  // strchr also finds the string's closing NUL, so a NUL character has to be ruled out by hand.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// A line break inside a value would end the header and start another one, and a NUL would cut the
// text short when it is passed on as a C string.
bool IsHeaderValue(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// "HTTP/1.1 201 Created" gives "201 Created"; a status line without a reason (HTTP/2) gets the usual
// one, as Go's client fills it in.
std::string_view ReasonPhrase(long status) {
  // A status not listed gives an empty phrase, which StatusText answers with the bare number.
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

// Drops everything up to the first blank, then looks for a second one to tell whether a reason is
// present. "HTTP/1.1 201 Created" leaves "201 Created" and is returned as it stands; "HTTP/2 404"
// leaves "404", so the result is built as "404 Not Found". Status 299 without a reason gives
// "299".
std::string StatusText(std::string_view status_line, long status) {
  constexpr std::string_view kBlanks = " \t\r\n";
  std::string_view text = base::TrimSet(status_line, kBlanks);
  const auto blank = text.find(' ');
  text = blank == std::string_view::npos ? std::string_view() : base::TrimSet(text.substr(blank + 1), kBlanks);
  if (text.find(' ') != std::string_view::npos) return std::string(text);
  std::string code = std::to_string(status);
  const std::string_view reason = ReasonPhrase(status);
  return reason.empty() ? code : code + " " + std::string(reason);
}

// What a body consumer says after a piece: go on, or end the call early, which is not an error.
enum class Next { kGoOn, kStop };

// What a call does with the answer: on_head once the final status and headers are in (false ends
// the call there); on_body with each piece of the body (none: the body is collected in the
// response); on_end once the whole body has arrived.
struct BodyHandling {
  std::function<bool(const Response& head)> on_head{};
  std::function<Result<Next>(std::string_view piece)> on_body{};
  std::function<void()> on_end{};
  bool whole_file = false;  // read in larger pieces
};

// Cuts a streamed body into lines for StreamHandlers::on_line.
class LineSplitter {
 public:
  // Keeps a reference to the handlers, which must outlive the splitter.
  LineSplitter(const StreamHandlers& handlers, std::size_t max_line_bytes)
      : handlers_(handlers), max_line_bytes_(max_line_bytes) {}

  // Pieces break anywhere, so an unfinished line waits in pending_ for the next call. Given
  // "ab\ncd" and then "e\n", the first call delivers "ab" and keeps "cd", and the second delivers
  // "cde". An empty line is delivered too.
  Result<Next> feed(std::string_view chunk) {
    while (!chunk.empty()) {
      const auto newline = chunk.find('\n');
      if (newline == std::string_view::npos) {
        pending_.append(chunk);
        break;
      }
      Next next;
      // A line that lies whole within the piece is passed on as a view, without a copy; the view
      // is valid only during the callback.
      if (pending_.empty()) {
        next = deliver(chunk.substr(0, newline));
      } else {
        pending_.append(chunk.substr(0, newline));
        next = deliver(pending_);
        pending_.clear();
      }
      // The rest of the piece is dropped once the consumer has asked to stop.
      if (next == Next::kStop) return next;
      chunk.remove_prefix(newline + 1);
    }
    // Measured after the complete lines are gone, so the limit bounds what is carried over to the
    // next piece.
    if (pending_.size() > max_line_bytes_) return Fail("line too long");
    return Next::kGoOn;
  }

  // The last line, which had no line end.
  void flush() {
    // A body that ended in a line end leaves nothing here, so no extra empty line is reported.
    if (pending_.empty()) return;
    const std::string last = std::move(pending_);
    // A moved-from string has an unspecified value; clearing it makes the splitter empty for
    // certain.
    pending_.clear();
    deliver(last);
  }

 private:
  // Strips one '\r', so "a\r\n" arrives as "a". Without an on_line handler the lines are discarded
  // and the stream runs on to its end.
  Next deliver(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!handlers_.on_line) return Next::kGoOn;
    return handlers_.on_line(line) ? Next::kGoOn : Next::kStop;
  }

  const StreamHandlers& handlers_;
  const std::size_t max_line_bytes_;
  std::string pending_;
};

// curl calls this for an SSL context it has just made, before the handshake; a code other than
// CURLE_OK fails the connection. The CA file is loaded first, so the caller's own configuration
// sees it and has the last word.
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

// Opens the file once before the transfer starts, so that a missing or forbidden file is reported
// with the system's reason rather than as a failure in the middle of sending.
Result<void> CheckReadable(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return Fail("open " + path + ": " + std::strerror(errno));
  std::fclose(file);
  return {};
}

// Runs before a curl handle exists, so a refused request causes no traffic. The first problem
// found is the one reported: method, scheme, URL, headers, then form parts.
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

// One transfer from its request to its answer: the handles it owns, what has arrived, and how it
// ended. The curl callbacks reach it through their user pointer.
class Call {
 public:
  // The request and the handling are held by reference and must outlive the Call. An empty method
  // becomes GET here, and the rest of the class reads method_ instead of the request's field.
  Call(const Request& request, const BodyHandling& handling)
      : request_(request),
        handling_(handling),
        method_(request.method.empty() ? "GET" : request.method),
        prefix_(Operation(method_) + " \"" + request.url + "\": "),
        has_form_(!request.form.empty()),
        wants_body_(request.body.has_value() || method_ == "POST" || method_ == "PUT" || method_ == "PATCH") {}
  // curl holds pointers to this object and to its error buffer, so it must stay where it is.
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // The order matters: the options need the handles, drive() needs the options, and conclude()
  // reads what the callbacks left behind during drive(). Failures before drive() carry the same
  // prefix as a failed transfer.
  Result<Response> run() {
    if (auto valid = Validate(request_, method_); !valid) return Fail(prefix_ + valid.error().message());
    // A context that has already ended fails the call without opening a connection.
    if (request_.context && request_.context->done()) return Fail(prefix_ + request_.context->err());
    easy_.reset(curl_easy_init());
    multi_.reset(curl_multi_init());
    if (!easy_ || !multi_) return Fail(prefix_ + "cannot create a transfer");
    setTransferOptions();
    setTlsOptions();
    setMethodAndBody();
    setHeaders();
    drive();
    return conclude();
  }

 private:
  void setTransferOptions() {
    CURL* const handle = easy_.get();
    curl_easy_setopt(handle, CURLOPT_URL, request_.url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for its time limits, which does not work in a process with
    // several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // An empty string switches proxies off; leaving the option unset would let curl read the
    // environment variables.
    if (!request_.environment_proxy) curl_easy_setopt(handle, CURLOPT_PROXY, "");
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text_);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &Call::OnHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Call::OnWrite);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 asks curl to match the certificate against the host name; verifying the chain alone does
    // not do that.
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request_.unix_socket.empty()) curl_easy_setopt(handle, CURLOPT_UNIX_SOCKET_PATH, request_.unix_socket.c_str());
    // Zero or less leaves the option unset, which means no limit.
    if (request_.timeout.count() > 0) curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, long(request_.timeout.count()));
    if (request_.follow_redirects) {
      curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
    }
    // Closes the connection after the transfer; setHeaders tells the server the same with
    // "Connection: close".
    if (!request_.keep_alive) curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
    // Large files: let the socket hand over more than curl's 16 KiB at a time.
    if (handling_.whole_file) curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 256L * 1024L);
  }

  void setTlsOptions() {
    CURL* const handle = easy_.get();
    const TlsOptions& tls = request_.tls;
    if (!tls.ca_file.empty() || tls.configure_context) {
      // The extra trust goes into this transfer's own store; a shared cached store must not see it.
      curl_easy_setopt(handle, CURLOPT_CA_CACHE_TIMEOUT, 0L);
      curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &ConfigureContext);
      curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &tls);
    }
    // curl copies the PEM texts (CURL_BLOB_COPY), so the blobs need not outlive this call.
    curl_blob cert_blob{const_cast<char*>(tls.cert_pem.data()), tls.cert_pem.size(), CURL_BLOB_COPY};
    // The casts are needed because curl_blob takes a non-const pointer.
    curl_blob key_blob{const_cast<char*>(tls.key_pem.data()), tls.key_pem.size(), CURL_BLOB_COPY};
    // Certificate and key are chosen separately, so PEM text for one may be combined with a file
    // for the other.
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
  }

  // POST goes through curl's own POST so that a 303 turns into a GET as it should.
  void setMethodAndBody() {
    CURL* const handle = easy_.get();
    // The branches are tried in order: a form wins over a body, and HEAD is settled before a body
    // is looked at. A GET that carries a body reaches the wants_body_ branch and is sent as a POST
    // with its verb replaced.
    if (has_form_) {
      setForm();
      if (method_ != "POST") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method_.c_str());
    } else if (method_ == "HEAD") {
      // Tells curl not to wait for a body; replacing the verb alone would leave it expecting the
      // bytes that Content-Length announces.
      curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else if (wants_body_) {
      static const std::string kEmpty;
      const std::string& body = request_.body ? *request_.body : kEmpty;
      // The size is given explicitly because a body may contain NUL bytes, at which curl would
      // otherwise stop counting.
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
      if (method_ != "POST") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method_.c_str());
    } else if (method_ != "GET") {
      curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method_.c_str());
    }
  }

  void setForm() {
    mime_.reset(curl_mime_init(easy_.get()));
    for (const auto& form_part : request_.form) {
      curl_mimepart* part = curl_mime_addpart(mime_.get());
      curl_mime_name(part, form_part.name.c_str());
      if (!form_part.file_path.empty()) {
        curl_mime_filedata(part, form_part.file_path.c_str());
      } else {
        // The length is passed so that content with NUL bytes goes out whole.
        curl_mime_data(part, form_part.data.data(), form_part.data.size());
      }
      // Comes after curl_mime_filedata, which sets a file name of its own from the path; the
      // caller's name has to replace it.
      if (!form_part.file_name.empty()) curl_mime_filename(part, form_part.file_name.c_str());
      if (!form_part.content_type.empty()) {
        curl_mime_type(part, form_part.content_type.c_str());
      } else if (!form_part.file_path.empty() || !form_part.file_name.empty()) {
        curl_mime_type(part, "application/octet-stream");
      }
    }
    curl_easy_setopt(easy_.get(), CURLOPT_MIMEPOST, mime_.get());
  }

  // The caller's headers, in order; curl's own defaults only where they do no harm.
  void setHeaders() {
    auto append = [this](const std::string& line) {
      // curl_slist_append returns the head of the list, which for a list that is not empty is the
      // pointer already owned. Ownership is therefore released before the reset, which would
      // otherwise free the list it is about to keep. On null the old list is still owned.
      curl_slist* grown = curl_slist_append(headers_.get(), line.c_str());
      if (grown != nullptr) {
        (void)headers_.release();
        headers_.reset(grown);
      }
    };
    bool has_content_type = false;
    for (const auto& [name, value] : request_.headers) {
      if (base::EqualFold(name, "Content-Type")) {
        if (has_form_) continue;  // curl writes the multipart type with its boundary
        has_content_type = true;
      }
      // "Name;" is curl's way to send a header whose value is empty.
      append(value.empty() ? name + ";" : name + ": " + value);
    }
    // A name with a colon and no value removes the header curl would add by itself.
    if (!has_form_ && !has_content_type && wants_body_) append("Content-Type:");  // no form-urlencoded guess
    // Stops curl from sending "Expect: 100-continue" with larger bodies and then waiting for the
    // server's go-ahead.
    append("Expect:");
    if (!request_.keep_alive) append("Connection: close");
    // curl keeps the pointer without copying the list, which is why headers_ is a member and is
    // set here only once it is complete.
    curl_easy_setopt(easy_.get(), CURLOPT_HTTPHEADER, headers_.get());
  }

  // Runs the transfer to its end; ending the context wakes the poll at once.
  void drive() {
    const task::ContextPtr& context = request_.context;
    Attachment attachment(multi_.get(), easy_.get());
    // Declared outside the if, so that the hook lives until the loop is left.
    task::Context::Hook wake;
    if (context) {
      // curl_multi_wakeup is the one multi function that may be called from another thread, so the
      // hook does nothing else and leaves the abort to the loop.
      CURLM* const waker = multi_.get();
      wake = context->on_cancel([waker] { curl_multi_wakeup(waker); });
    }
    bool finished = false;
    while (true) {
      int running = 0;
      if (const CURLMcode code = curl_multi_perform(multi_.get(), &running); code != CURLM_OK) {
        // A failure of the multi handle has no CURLcode of its own. A general code marks the call
        // as failed, and the text goes into the error buffer, which failureText prefers to the
        // code's own description.
        result_ = CURLE_FAILED_INIT;
        std::snprintf(error_text_, sizeof error_text_, "%s", curl_multi_strerror(code));
        finished = true;
      }
      int queued = 0;
      // The result is copied out at once, since the message belongs to curl and does not outlive
      // the handle's removal.
      while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
        if (message->msg == CURLMSG_DONE) {
          result_ = message->data.result;
          finished = true;
        }
      }
      // Tested before the context, so a transfer that has just completed keeps its result even if
      // the context ended in the same round.
      if (finished || running == 0) return;
      if (context && context->done()) {
        aborted_ = true;
        return;
      }
      // Sleeps until a socket is ready, a wakeup comes or a second has passed; after that the
      // context is looked at again.
      curl_multi_poll(multi_.get(), nullptr, 0, 1000, nullptr);
    }
  }

  // Sorts out the outcome by rank: an exception from a callback, then a requested stop, then a
  // failure, then success. A stop has to come before the failure test, because curl reports it as
  // a write error.
  Result<Response> conclude() {
    if (exception_) std::rethrow_exception(exception_);
    // curl succeeded but no callback completed the head, so it is completed here; otherwise the
    // status would stay 0 and on_head would not run. That on_head may throw as well, hence the
    // second exception test.
    if (!head_done_ && result_ == CURLE_OK && !aborted_) finishHead();
    if (exception_) std::rethrow_exception(exception_);
    if (stopped_) return std::move(response_);
    if (auto failure = failureText()) {
      // Before the head there is no answer to return, so the failure becomes the call's error.
      // After it the caller gets the response, with the failure in body_error and without the
      // prefix.
      if (!head_done_) return Fail(prefix_ + *failure);
      response_.body_error = Error(*failure);
      return std::move(response_);
    }
    // Reached only when the body arrived whole, so a stream cut short does not deliver its
    // unfinished last line.
    if (handling_.on_end) handling_.on_end();
    return std::move(response_);
  }

  [[nodiscard]] std::optional<std::string> failureText() const {
    const task::ContextPtr& context = request_.context;
    // OnWrite may notice the ended context before drive() does, which leaves aborted_ false and a
    // write error in result_; the second half covers that. If curl finished with CURLE_OK, the
    // ended context is ignored. aborted_ is set only where a context exists, so the pointer is not
    // null here.
    if (aborted_ || (context && context->done() && result_ != CURLE_OK)) return context->err();
    // The sink's own error explains more than the write error curl reports for it.
    if (body_error_) return body_error_->message();
    // A body cut short, in the words of Go's reader.
    if (result_ == CURLE_PARTIAL_FILE && head_done_) return "unexpected EOF";
    if (result_ == CURLE_OK) return std::nullopt;
    // The buffer holds the details of this failure, such as the host and port; the general text
    // serves when curl wrote none.
    return error_text_[0] != '\0' ? std::string(error_text_) : std::string(curl_easy_strerror(result_));
  }

  // Marks the headers of the answer that will not be followed as complete, once.
  bool finishHead() {
    if (head_done_) return true;
    long status = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
    response_.status = static_cast<int>(status);
    response_.status_text = StatusText(status_line_, status);
    // Set before on_head runs, so that a stop or an exception in it cannot lead to a second call.
    head_done_ = true;
    if (!handling_.on_head) return true;
    // This often runs inside a curl callback, so the exception is stored and rethrown by
    // conclude().
    try {
      if (handling_.on_head(response_)) return true;
      stopped_ = true;
    } catch (...) {
      exception_ = std::current_exception();
    }
    return false;
  }

  // curl passes one complete header line per call, line end included. Returning a count other than
  // the line's length ends the transfer; that is how a false from finishHead stops the call.
  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto& call = *static_cast<Call*>(user);
    const std::string_view line(data, size * count);
    if (base::StartsWithNoCase(line, "HTTP/")) {
      // A new answer (after 100 Continue or a redirect) starts over.
      call.response_.headers.clear();
      call.status_line_ = line;
      call.head_done_ = false;
      return line.size();
    }
    // The blank line closes a header block, though not necessarily the final one.
    if (line == "\r\n" || line == "\n") {
      long status = 0;
      curl_easy_getinfo(call.easy_.get(), CURLINFO_RESPONSE_CODE, &status);
      // Mirrors the condition under which curl goes on to another address. While following, a 302
      // with a Location is passed over and the next answer counts; a 302 without one is final and
      // reaches on_head.
      const bool followed =
          call.request_.follow_redirects && IsRedirect(status) && !call.response_.Header("Location").empty();
      if (status >= 200 && !followed && !call.finishHead()) return 0;
      return line.size();
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      call.response_.headers.emplace_back(std::string(base::TrimSet(line.substr(0, colon), " \t\r\n")),
                                          std::string(base::TrimSet(line.substr(colon + 1), " \t\r\n")));
    }
    return line.size();
  }

  // Each early exit returns CURL_WRITEFUNC_ERROR, so curl sees the same write error whatever the
  // cause; the field set beforehand tells conclude() which one it was.
  static size_t OnWrite(char* data, size_t size, size_t count, void* user) {
    auto& call = *static_cast<Call*>(user);
    const std::size_t length = size * count;
    if (!call.head_done_ && !call.finishHead()) return CURL_WRITEFUNC_ERROR;
    // Lets an ended context cut off a body that arrives without pause, when the loop in drive()
    // may be slow to get its turn.
    if (call.request_.context && call.request_.context->done()) return CURL_WRITEFUNC_ERROR;
    if (!call.handling_.on_body) {
      call.response_.body.append(data, length);
      return length;
    }
    // Nothing may unwind through curl's C frames.
    try {
      auto next = call.handling_.on_body(std::string_view(data, length));
      if (!next) {
        call.body_error_ = next.error();
        return CURL_WRITEFUNC_ERROR;
      }
      if (*next == Next::kStop) {
        call.stopped_ = true;
        return CURL_WRITEFUNC_ERROR;
      }
    } catch (...) {
      call.exception_ = std::current_exception();
      return CURL_WRITEFUNC_ERROR;
    }
    return length;
  }

  const Request& request_;
  const BodyHandling& handling_;
  // Must stay ahead of the three members below: members are initialised in the order of
  // declaration, and these are computed from method_.
  const std::string method_;
  const std::string prefix_;  // `Get "<url>": `, which opens every error text of the call
  const bool has_form_;
  const bool wants_body_;

  // Freed in the reverse order: the easy handle before the header list and the form it points to.
  HeaderList headers_;
  MimeHandle mime_;
  EasyHandle easy_;
  MultiHandle multi_;
  // Starts out empty, which failureText reads as "no details from curl".
  char error_text_[CURL_ERROR_SIZE] = {};

  Response response_{};
  std::string status_line_{};
  bool head_done_ = false;  // the final status and headers are in
  bool stopped_ = false;    // a callback asked to end the call
  std::optional<Error> body_error_{};
  std::exception_ptr exception_{};
  CURLcode result_ = CURLE_OK;
  bool aborted_ = false;  // the context ended while the transfer ran
};

// GlobalInit comes first because curl's global state must be ready before a handle is made. The
// call is finished when this returns, so the arguments need not live longer.
Result<Response> Run(const Request& request, const BodyHandling& handling) {
  GlobalInit();
  Call call(request, handling);
  return call.run();
}

}  // namespace

FormPart FormPart::Field(std::string name, std::string value) {
  return FormPart{.name = std::move(name), .data = std::move(value)};
}

FormPart FormPart::File(std::string name, std::string path) {
  const auto slash = path.find_last_of('/');
  // Taken before path is moved into the part: "/tmp/a.txt" gives "a.txt", and a path without a
  // slash is used whole.
  std::string file_name = slash == std::string::npos ? path : path.substr(slash + 1);
  return FormPart{.name = std::move(name), .file_path = std::move(path), .file_name = std::move(file_name)};
}

FormPart FormPart::FileData(std::string name, std::string file_name, std::string content) {
  return FormPart{.name = std::move(name), .data = std::move(content), .file_name = std::move(file_name)};
}

// Headers that repeat are kept apart in the list, so callers that need the later values must walk
// it themselves. An absent header and one with an empty value look the same here.
std::string Response::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (base::EqualFold(key, name)) return value;
  }
  return {};
}

// "POST" becomes "Post". The cast to unsigned char is needed because toupper and tolower are
// undefined for negative values.
std::string Operation(std::string_view method) {
  std::string op(method);
  for (std::size_t i = 0; i < op.size(); ++i) {
    const auto c = static_cast<unsigned char>(op[i]);
    op[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return op;
}

// 300 and 304 are left out, so such an answer is final even when it carries a Location.
bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void GlobalInit() {
  // A thread that arrives while another is initialising waits for it to finish, so no caller goes
  // on with curl half set up.
  static std::once_flag once;
  std::call_once(once, [] {
    std::signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return IsTokenChar(c); });
}

bool IsValidHeader(std::string_view name, std::string_view value) {
  return IsToken(name) && IsHeaderValue(value);
}

// Without handlers OnWrite gathers the whole body in memory, in Response::body.
Result<Response> Do(const Request& request) {
  return Run(request, {});
}

Result<Response> Stream(const Request& request, const StreamHandlers& handlers) {
  // Lives on this stack frame and is captured by reference, which holds because Run returns only
  // after the transfer is over.
  LineSplitter lines(handlers, request.max_line_bytes);
  return Run(request, {.on_head = handlers.on_head,
                       .on_body = [&lines](std::string_view piece) { return lines.feed(piece); },
                       .on_end = [&lines] { lines.flush(); }});
}

Result<Response> Receive(const Request& request, const BodySink& sink) {
  BodyHandling handling{.on_head = sink.on_head, .whole_file = true};
  // Leaving on_body unset, rather than giving it a function that does nothing, is what makes
  // OnWrite collect the body in the response.
  if (sink.on_data) {
    handling.on_body = [&sink](std::string_view piece) -> Result<Next> {
      if (auto taken = sink.on_data(piece); !taken) return std::unexpected(taken.error());
      return Next::kGoOn;
    };
  }
  return Run(request, handling);
}

}  // namespace voq::internal::httpclient
