/*
 * Stores and fetches a connection's twin setting through PluginReq, with PUT or GET on the same
 * path. A request error is wrapped with a prefix naming the operation, and decoding is tried only
 * after a successful GET.
 */
#include "internal/orvanta/twin_setting.h"

#include <string>

#include "internal/gofmt/gofmt.h"
#include "internal/orvanta/requests.h"

namespace voq::internal::orvanta {

namespace devicedb = ::voq::plugin::devicedb;

Result<> UpdateTwinSetting(const task::ContextPtr& ctx, std::string_view connection_id,
                           const devicedb::Setting& setting, bool enable) {
  // Works on a copy because the caller's setting is const. The given id goes into both the body
  // and the connectionid header, so the two cannot disagree.
  devicedb::Setting copy = setting;
  copy.ConnectionID = std::string(connection_id);
  copy.Enable = enable;
  const auto answer = PluginReq(ctx, connection_id, "PUT", "/devicedb", devicedb::CompactText(devicedb::ToJSON(copy)));
  if (answer.error) return std::unexpected(gofmt::Errorf("set twin setting failed, error:%s", answer.error->message()));
  return {};
}

TwinSettingReply GetProperties(const task::ContextPtr& ctx, std::string_view connection_id) {
  const auto answer = PluginReq(ctx, connection_id, "GET", "/devicedb", "");
  if (answer.error) return {{}, gofmt::Errorf("get twin setting failed, error:%s", answer.error->message())};
  auto decoded = devicedb::DecodeSetting(answer.body);
  if (!decoded) {
    return {{}, gofmt::Errorf("get twin setting, decode messages failed, error:%s", decoded.error().message())};
  }
  return {std::move(*decoded), std::nullopt};
}

}  // namespace voq::internal::orvanta
