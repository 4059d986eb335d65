#include "pkg/voq/cloud.h"

#include <filesystem>
#include <mutex>

#include "internal/gofmt/gofmt.h"
#include "pkg/voq/conf/files.h"

namespace voq::pkg::voq {
namespace {

std::mutex g_mutex;
std::shared_ptr<const CloudDefaults> g_defaults = std::make_shared<const CloudDefaults>();

void Replace(std::shared_ptr<const CloudDefaults> defaults) {
  std::lock_guard lock(g_mutex);
  g_defaults = std::move(defaults);
}

// The chain in a private temporary file for the lifetime of one request: the HTTP client takes
// extra CA certificates as a file.
class ChainFile {
 public:
  explicit ChainFile(const std::string& chain) {
    if (chain.empty()) return;
    const std::string near = (std::filesystem::temp_directory_path() / "voq-cloud-ca.pem").string();
    auto temp = conf::CreateTempFile(near);
    if (!temp) {
      error_ = temp.error();
      return;
    }
    path_ = std::move(*temp);
    if (auto written = conf::WriteFileAtomic(path_, chain, std::filesystem::perms(0600)); !written) {
      error_ = written.error();
    }
  }
  ~ChainFile() {
    if (!path_.empty()) std::filesystem::remove(path_, ignored_);
  }
  ChainFile(const ChainFile&) = delete;
  ChainFile& operator=(const ChainFile&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] const std::optional<Error>& error() const { return error_; }

 private:
  std::string path_;
  std::optional<Error> error_;
  std::error_code ignored_;
};

}  // namespace

std::shared_ptr<const CloudDefaults> CurrentCloudDefaults() {
  std::lock_guard lock(g_mutex);
  return g_defaults;
}

ScopedCloudDefaults::ScopedCloudDefaults(CloudDefaults defaults) : previous_(CurrentCloudDefaults()) {
  Replace(std::make_shared<const CloudDefaults>(std::move(defaults)));
}

ScopedCloudDefaults::~ScopedCloudDefaults() {
  Replace(std::move(previous_));
}

CloudTarget SelectCloudTarget(std::string_view jexTarget) {
  const auto defaults = CurrentCloudDefaults();
  if (jexTarget == "stage") {
    return {"stage", defaults->StageAPIHost, defaults->StageRegisterHost, defaults->TestCloudCAChain};
  }
  if (jexTarget == "develop") {
    return {"develop", defaults->DevelopAPIHost, defaults->DevelopRegisterHost, defaults->TestCloudCAChain};
  }
  return {"prod", defaults->ProductionAPIHost, defaults->ProductionRegisterHost, defaults->ProductionCAChain};
}

internal::httpclient::Reply CloudRequest(const internal::task::ContextPtr& context, const std::string& host,
                                         const std::string& ca_chain, std::string_view method, std::string_view path,
                                         std::string_view body, const std::map<std::string, std::string>& headers) {
  namespace http = internal::httpclient;
  const ChainFile chain(ca_chain);
  if (chain.error()) return {400, "", chain.error()};
  http::Request request{
      .method = std::string(method),
      .url = "https://" + host + std::string(path),
      .headers = {{"Content-Type", "application/json"}},
      .keep_alive = false,
      .tls = {.ca_file = chain.path()},
      .context = context,
  };
  for (const auto& [name, value] : headers) request.headers.emplace_back(name, value);
  if (!body.empty()) request.body = std::string(body);
  auto answer = http::Do(request);
  if (!answer) return {400, "", answer.error()};
  const int status = answer->status;
  if (answer->body_error) return {status, "", internal::gofmt::Errorf("code: %d", status)};
  if (status >= 200 && status <= 299) return {status, std::move(answer->body), std::nullopt};
  Error error = internal::gofmt::Errorf("code:%d, msg:%s", status, answer->body);
  return {status, std::move(answer->body), std::move(error)};
}

}  // namespace voq::pkg::voq
