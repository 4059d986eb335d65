#pragma once
// The client of the platform's application manager, reached over plain HTTP at the settings'
// AppmanIP. Every call has its own connection and no deadline but its context's.
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/httpclient/client.h"
#include "internal/task/context.h"
#include "internal/util/log.h"
#include "types/types.h"

namespace voq::plugin::apps {

// The package's logger (origin "appman").
const internal::util::Entry& Log();

// "http://" + AppmanIP + path.
[[nodiscard]] std::string AppmanURL(std::string_view path);

// One call to the application manager with the API token as a bearer token: (400, the error's
// text, the error) when it cannot be sent or its answer cannot be read whole; (200, body) for any
// 2xx status; otherwise (status, body, an error whose text is the body).
[[nodiscard]] internal::httpclient::Reply AppmanCall(const internal::task::ContextPtr& ctx, std::string_view method,
                                                     std::string_view path, std::optional<std::string> body);

class appman {
 public:
  explicit appman(types::RemoteWorker& worker) : worker_(worker) {}

  // POST "/api/v1/Installations" with the body and the API token in "zk-api-token"; an error when
  // it cannot be sent, cannot be read, or is answered outside 2xx (its text then is the answer).
  [[nodiscard]] Result<> Installation(const internal::task::ContextPtr& ctx, std::string_view body) const;

 private:
  types::RemoteWorker& worker_;
};

appman appNew(types::RemoteWorker& worker);

}  // namespace voq::plugin::apps
