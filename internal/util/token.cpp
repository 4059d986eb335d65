#include <cstdlib>
#include <mutex>
#include <string>

#include "corvane/pkg/orvanta/orvanta.h"
#include "internal/gofmt/gofmt.h"
#include "internal/plainlog/plainlog.h"
#include "internal/util/settings.h"

namespace voq::internal::util {
namespace {

std::mutex g_token_mutex;
std::string g_token_cache;

}  // namespace

std::string getAPIToken(const std::string& name) {
  const char* module_id = std::getenv("IOTEDGE_MODULEID");
  if (module_id != nullptr && module_id[0] != '\0') {
    const char* key = std::getenv("SECRET_ACCESS_KEY");
    std::string token = key ? key : "";
    // Programs that the cloud asks the agent to run inherit its environment: the key must not.
    ::unsetenv("SECRET_ACCESS_KEY");
    return token;
  }

  std::lock_guard lock(g_token_mutex);
  if (!g_token_cache.empty()) return g_token_cache;

  auto answer = corvane::pkg::orvanta::PostServiceAuth(name);
  if (!answer) {
    plainlog::Print(gofmt::Sprintf("get token error2: %v", answer.error()));
    return g_token_cache;
  }
  if (answer->body_error) {
    // What was read may hold part of the token: only its size is logged.
    plainlog::Print(gofmt::Sprintf("get token error: %v", *answer->body_error));
    plainlog::Print(gofmt::Sprintf("       response: status %d, %d bytes read", answer->status, answer->body.size()));
    return g_token_cache;
  }
  if (answer->status == 200) {
    g_token_cache = corvane::pkg::orvanta::TokenFromAuthReply(answer->body);
    return g_token_cache;
  }
  if (answer->status < 200 || answer->status > 299) {
    plainlog::Print(gofmt::Sprintf("get token error, status code: %v", answer->status));
    plainlog::Print(gofmt::Sprintf("       response: %v", answer->body));
  }
  return g_token_cache;
}

void ResetAPITokenCacheForTesting() {
  std::lock_guard lock(g_token_mutex);
  g_token_cache.clear();
}

}  // namespace voq::internal::util
