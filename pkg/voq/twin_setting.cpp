/*
 * Both directions make one plugin request on "/devicedb" for a connection and wrap a failure in a
 * text of their own: a read decodes the reply's body into a setting, and a write sends the whole
 * setting as compact JSON.
 */
#include "pkg/voq/twin_setting.h"

#include "internal/gofmt/gofmt.h"
#include "internal/orvanta/requests.h"

namespace voq::pkg::voq {

namespace devicedb = plugin::devicedb;
using internal::gofmt::Errorf;

TwinSettingRead GetProperties(const internal::task::ContextPtr& ctx, const std::string& connectionID) {
  const auto reply = internal::orvanta::PluginReq(ctx, connectionID, "GET", "/devicedb", "");
  if (reply.error) return {.error = Errorf("get twin setting failed, error:%s", *reply.error)};
  auto decoded = devicedb::DecodeSetting(reply.body);
  if (!decoded) return {.error = Errorf("get twin setting, decode messages failed, error:%s", decoded.error())};
  return {.setting = std::move(*decoded)};
}

Result<> UpdateTwinSetting(const internal::task::ContextPtr& ctx, const std::string& connectionID,
                           devicedb::Setting setting, bool enable) {
  // The setting is this function's own copy, and the arguments win over whatever connection id and
  // flag it carried.
  setting.ConnectionID = connectionID;
  setting.Enable = enable;
  const std::string body = devicedb::CompactText(devicedb::ToJSON(setting));
  const auto reply = internal::orvanta::PluginReq(ctx, connectionID, "PUT", "/devicedb", body);
  if (reply.error) return std::unexpected(Errorf("set twin setting failed, error:%s", *reply.error));
  return {};
}

}  // namespace voq::pkg::voq
