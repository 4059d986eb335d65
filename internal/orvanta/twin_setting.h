#pragma once
// The twin plugin's setting of one connection, read and written through the agent's own HTTP API
// (the plugin's group "/devicedb"), as the device-management service keeps the twin in step with
// its own connection.
#include <optional>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/task/context.h"
#include "plugin/devicedb/setting.h"

namespace voq::internal::orvanta {

// What GetProperties read: the setting (empty when reading or decoding failed) and the error.
struct TwinSettingReply {
  plugin::devicedb::Setting setting;
  std::optional<Error> error;
};

// PUT "/devicedb" with a copy of the setting whose connection id and enable flag are the ones given.
// Error "set twin setting failed, error:%s".
[[nodiscard]] Result<> UpdateTwinSetting(const task::ContextPtr& ctx, std::string_view connection_id,
                                         const plugin::devicedb::Setting& setting, bool enable);

// GET "/devicedb" for the connection. Errors "get twin setting failed, error:%s" and "get twin
// setting, decode messages failed, error:%s".
[[nodiscard]] TwinSettingReply GetProperties(const task::ContextPtr& ctx, std::string_view connection_id);

}  // namespace voq::internal::orvanta
