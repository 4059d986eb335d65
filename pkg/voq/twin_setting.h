#pragma once
// The twin plugin's setting of one connection, read and written through the plugin's routes on
// the worker's own HTTP API.
#include <optional>
#include <string>

#include "internal/errors/error.h"
#include "internal/task/context.h"
#include "plugin/devicedb/setting.h"

namespace voq::pkg::voq {

struct TwinSettingRead {
  // Empty, or what was decoded before a failure.
  plugin::devicedb::Setting setting{};
  std::optional<Error> error{};
};

// GET "/devicedb" for the connection. Errors "get twin setting failed, error:%s" and "get twin
// setting, decode messages failed, error:%s".
[[nodiscard]] TwinSettingRead GetProperties(const internal::task::ContextPtr& ctx, const std::string& connectionID);

// Sets the setting's connection id and enable flag and sends it with PUT "/devicedb" for that
// connection. Error "set twin setting failed, error:%s".
[[nodiscard]] Result<> UpdateTwinSetting(const internal::task::ContextPtr& ctx, const std::string& connectionID,
                                         plugin::devicedb::Setting setting, bool enable);

}  // namespace voq::pkg::voq
