#pragma once
// Which cloud the device talks to, and how: the hosts of the cloud's service API and registration
// service for each target, and the CA chains (PEM) trusted for them besides the system's roots.
// The built-in values are placeholders under the reserved domain "example" with empty chains; a
// build for a real cloud sets them here. Tests replace the record in-process.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/httpclient/client.h"
#include "internal/task/context.h"

namespace voq::pkg::voq {

struct CloudDefaults {
  // "host" or "host:port".
  std::string ProductionAPIHost = "api.voq.example";
  std::string StageAPIHost = "api.stage.voq.example";
  std::string DevelopAPIHost = "api.develop.voq.example";
  std::string ProductionRegisterHost = "api.voq.example";
  std::string StageRegisterHost = "api.stage.voq.example";
  std::string DevelopRegisterHost = "api.develop.voq.example";
  // Public CA certificates (root and intermediate) of the production cloud and of the two test
  // clouds, which share one chain. Empty: the system's roots alone.
  std::string ProductionCAChain{};
  std::string TestCloudCAChain{};
  // How long the registration may take: the service lock is held while it waits, so a silent
  // server must not hold it for ever. The platform's requests use the same bound.
  std::chrono::milliseconds RegisterBound{60000};
};

[[nodiscard]] std::shared_ptr<const CloudDefaults> CurrentCloudDefaults();

// Replaces the record for a scope (a test) and puts the previous one back afterwards.
class ScopedCloudDefaults {
 public:
  explicit ScopedCloudDefaults(CloudDefaults defaults);
  ~ScopedCloudDefaults();
  ScopedCloudDefaults(const ScopedCloudDefaults&) = delete;
  ScopedCloudDefaults& operator=(const ScopedCloudDefaults&) = delete;

 private:
  std::shared_ptr<const CloudDefaults> previous_;
};

struct CloudTarget {
  std::string Name;  // "stage", "develop" or "prod"
  std::string APIHost;
  std::string RegisterHost;
  std::string CAChain;
};

// "stage" and "develop" select the test clouds; every other value the production cloud ("prod").
[[nodiscard]] CloudTarget SelectCloudTarget(std::string_view jexTarget);

// One JSON request over HTTPS to "https://" + host + path, with "Content-Type: application/json"
// and the given headers, verified against the system's roots plus the chain. No time limit of its
// own: it ends with the context. Results like the agent's plain requests: status 400 and the
// transport's error when no answer arrived; a status outside 200 to 299 gives the error
// "code:%d, msg:%s" with the body; a body that did not arrive whole gives "code: %d".
[[nodiscard]] internal::httpclient::Reply CloudRequest(const internal::task::ContextPtr& context,
                                                       const std::string& host, const std::string& ca_chain,
                                                       std::string_view method, std::string_view path,
                                                       std::string_view body,
                                                       const std::map<std::string, std::string>& headers = {});

}  // namespace voq::pkg::voq
